#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure beside its bare OpenCV floor measured in
# the same run, their ratio and the target where one was set.
#   scripts/bench-report.sh [BUILD_DIR]
# BUILD_DIR (default build/) must be a build with benchmarks; it is configured as a Release build
# when it does not exist. The JSON output of each program, its console output and the rendered
# batch sample go to BUILD_DIR/bench-report/; the table is made from the JSON by
# scripts/bench-table.py. Takes about ten minutes, most of it OpenCV's own solves. LENSQUIRE_JOBS
# sets the build's job count (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
jobs=${LENSQUIRE_JOBS:-4}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "LENSQUIRE_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

if [ ! -f "$dir/CMakeCache.txt" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if grep -q '^LENSQUIRE_BUILD_BENCHMARKS:BOOL=OFF' "$dir/CMakeCache.txt"; then
  echo "$dir is configured without benchmarks (LENSQUIRE_BUILD_BENCHMARKS=OFF)" >&2
  exit 2
fi

programs=(DetectionBench AssistantBench PushPathBench BridgeBench CalibrationBench)
cmake --build "$dir" -j "$jobs" --target "${programs[@]}" BatchBench MakeBatchSample >/dev/null

out=$dir/bench-report
mkdir -p "$out"
rm -f "$out"/*.json

run() {  # program, arguments...
  local program=$1
  shift
  echo "Running $program ..." >&2
  if ! "$dir/bin/$program" "$@" --benchmark_out="$out/$program.json" --benchmark_out_format=json \
      >"$out/$program.txt" 2>&1; then
    echo "$program failed; its output is in $out/$program.txt" >&2
  fi
}

# The repetitions of a figure and of its floor take turns in random order, so that a change of load
# on a shared machine falls on both sides. The frame benchmarks that set no repetitions of their own
# get five; the solves keep theirs (OpenCV's take minutes).
for program in "${programs[@]}"; do
  if [ "$program" = CalibrationBench ]; then
    run "$program" --benchmark_enable_random_interleaving=true
  else
    run "$program" --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true
  fi
done

if [ ! -f "$out/sample/sample.avi" ]; then
  "$dir/bin/MakeBatchSample" "$out/sample" >/dev/null
fi
run BatchBench "$out/sample"

echo >&2
python3 scripts/bench-table.py "$out"
