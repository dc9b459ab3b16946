#!/usr/bin/env bash
# Runs the soak program lensquire-soak for a while and prints its report:
#   scripts/soak.sh MINUTES [BUILD_DIR] [-- SOAK OPTIONS...]
# MINUTES is a number of minutes (10, 0.5) or of seconds with an s (20s). BUILD_DIR (or the
# environment variable LENSQUIRE_SOAK_BUILD) names the build to use, for example build-asan for the
# AddressSanitizer build; it is configured as it is. Without one the plain Release build in build/
# is used, configured first when it does not exist. Only the soak program and what it needs are
# built. LENSQUIRE_JOBS sets the build's job count (default 4). Exits with the soak's status.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "Usage: scripts/soak.sh MINUTES|SECONDSs [BUILD_DIR] [-- lensquire-soak options]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
duration=$1
shift
if [[ $duration =~ ^([0-9]+)s$ ]]; then
  seconds=${BASH_REMATCH[1]}
elif [[ $duration =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  seconds=$(awk -v minutes="$duration" 'BEGIN { printf "%d", minutes * 60 + 0.5 }')
else
  usage
fi
[ "$seconds" -ge 1 ] || usage

dir=${LENSQUIRE_SOAK_BUILD:-build}
if [ $# -ge 1 ] && [ "$1" != "--" ]; then
  dir=$1
  shift
fi
if [ $# -ge 1 ]; then
  [ "$1" = "--" ] || usage
  shift
fi

jobs=${LENSQUIRE_JOBS:-4}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "LENSQUIRE_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

if [ ! -f "$dir/CMakeCache.txt" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target lensquire-soak >/dev/null

"$dir/bin/lensquire-soak" --seconds "$seconds" "$@"
