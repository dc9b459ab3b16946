#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs the whole test suite:
#   0. every C++ file of the tree formatted as .clang-format says,
#   1. the plain build in build/ with every test,
#   2. the concurrency tests again under ThreadSanitizer (build-tsan/),
#   3. the whole suite again under AddressSanitizer and UBSan (build-asan/), then a 20-second soak
#      of that build with leak detection,
#   4. every fuzz target for 30 seconds (build-fuzz/, clang 14).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# LENSQUIRE_JOBS: parallel build and test jobs (default: one a core), e.g. fewer on a shared machine.
jobs=${LENSQUIRE_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "LENSQUIRE_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

# Every tracked C++ file as clang-format writes it; the list of those that differ otherwise.
check_formatting() {
  local unformatted
  unformatted=$(git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u || true)
  if [ -n "$unformatted" ]; then
    echo "== formatting: these files differ from what clang-format-14 writes (clang-format-14 -i FILE):" >&2
    echo "$unformatted" >&2
    return 1
  fi
  echo "== formatting: every C++ file as clang-format-14 writes it"
}

# Debug information is line tables only (-g1): enough for the stacks of a failed test and for the
# sanitizers' reports, and the builds take a fifth less time than with full debug information.
build_and_test() {  # build directory, sanitizer, [label: only the tests with it, and their programs]
  local dir=$1 sanitize=$2 label=${3:-} TIMEFORMAT
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DLENSQUIRE_SANITIZE="$sanitize" -DLENSQUIRE_BUILD_BENCHMARKS=$([ -z "$sanitize" ] && echo ON || echo OFF) >/dev/null
  # Each step's elapsed and processor time, and the load beside them, which the elapsed time grows with.
  TIMEFORMAT="== $dir: built in %0R s, processor time %0U s user + %0S s system"
  time cmake --build "$dir" -j "$jobs" ${label:+--target "lensquire_tests_$label"}
  echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
  TIMEFORMAT="== $dir: tested in %0R s, processor time %0U s user + %0S s system"
  time ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${label:+-L "$label"}
  echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
}

check_formatting
build_and_test build ""
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build_and_test build-tsan thread concurrency
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" build_and_test build-asan address
# A 20-second soak of the AddressSanitizer build with leak detection (see scripts/soak.sh); full
# stacks, which the suppressions of what the capture back ends keep need (see tests/lsan.supp).
ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0" LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1" \
  LENSQUIRE_JOBS="$jobs" bash scripts/soak.sh 20s build-asan
bash scripts/fuzz.sh 30
