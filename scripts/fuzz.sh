#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ in build-fuzz/ (clang 14: libFuzzer, AddressSanitizer, UBSan)
# and runs each for SECONDS (default 30), several at once, each on a scratch copy of its seed
# corpus, so the committed corpus stays as it is. Prints one line a target; exits 1 when any target
# finds a crash, a hang, a leak or an out-of-memory, with the path of the input that reproduces it.
#   bash scripts/fuzz.sh [SECONDS]
# LENSQUIRE_JOBS: targets run at once and build jobs (default: one a core).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "SECONDS must be a positive number, not '$seconds'" >&2
  exit 2
fi
jobs=${LENSQUIRE_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "LENSQUIRE_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

targets=()
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  targets+=("$name")
done

# Line tables only (-g1), as in the other builds: what the sanitizers' reports need.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DLENSQUIRE_BUILD_TESTS=OFF -DLENSQUIRE_BUILD_BENCHMARKS=OFF -DLENSQUIRE_BUILD_FUZZERS=ON >/dev/null
TIMEFORMAT="== build-fuzz: built in %0R s, processor time %0U s user + %0S s system"
time cmake --build build-fuzz -j "$jobs" --target lensquire_fuzzers

# The dictionary of a target: the JSON readers share one.
dictionary_of() {
  case $1 in
    fuzz_result_document | fuzz_pose_model | fuzz_stereo_results) echo fuzz/dict/json.dict ;;
    *) echo "fuzz/dict/${1#fuzz_}.dict" ;;
  esac
}

work=build-fuzz/runs
rm -rf "$work"
mkdir -p "$work"

# One target's run; its outcome goes to its summary file, its output to its log.
run_target() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -r "fuzz/corpus/$name/." "$dir/corpus/"
  local options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$dir/findings/")
  local dictionary
  dictionary=$(dictionary_of "$name")
  if [ -f "$dictionary" ]; then options+=(-dict="$dictionary"); fi
  local status=0
  "build-fuzz/bin/$name" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1 || status=$?

  local runs finding reproducer
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  finding=$(grep -m1 -oE 'ERROR: libFuzzer: [a-z][a-z -]*[a-z]|ERROR: (Address|Leak)Sanitizer: [a-z-]+|runtime error: .{0,80}' \
            "$dir/log" || true)
  reproducer=$(sed -n 's/.*Test unit written to //p' "$dir/log" | head -n 1)
  if [ "$status" -eq 0 ] && [ -z "$reproducer" ]; then
    printf '%-24s %10s runs  no finding\n' "$name" "${runs:-?}" >"$dir/summary"
  else
    printf '%-24s %10s runs  FINDING (%s): %s (log: %s)\n' "$name" "${runs:-?}" "${finding:-exit status $status}" \
      "${reproducer:-no reproducer written}" "$dir/log" >"$dir/summary"
  fi
}

echo "Fuzzing ${#targets[@]} targets for $seconds s each, $jobs at once"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for name in "${targets[@]}"; do
  cat "$work/$name/summary"
  if grep -q FINDING "$work/$name/summary"; then failed=1; fi
done
exit "$failed"
