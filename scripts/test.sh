#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. the plain build in build/ with every test,
#   2. the concurrency tests again under ThreadSanitizer (build-tsan/),
#   3. the whole suite again under AddressSanitizer and UBSan (build-asan/), then a 20-second soak
#      of that build with leak detection.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# LENSQUIRE_JOBS: parallel build and test jobs (default: one a core), e.g. fewer on a shared machine.
jobs=${LENSQUIRE_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "LENSQUIRE_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

build_and_test() {  # build directory, sanitizer, ctest arguments...
  local dir=$1 sanitize=$2
  shift 2
  cmake -S . -B "$dir" -DLENSQUIRE_SANITIZE="$sanitize" -DLENSQUIRE_BUILD_BENCHMARKS=$([ -z "$sanitize" ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

build_and_test build ""
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build_and_test build-tsan thread -L concurrency
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" build_and_test build-asan address
# A 20-second soak of the AddressSanitizer build with leak detection (see scripts/soak.sh); full
# stacks, which the suppressions of what the capture back ends keep need (see tests/lsan.supp).
ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0" LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1" \
  LENSQUIRE_JOBS="$jobs" bash scripts/soak.sh 20s build-asan
bash scripts/fuzz.sh 30  # 4. every fuzz target for 30 s (build-fuzz/, clang 14)
