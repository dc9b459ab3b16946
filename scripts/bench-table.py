#!/usr/bin/env python3
"""Prints the benchmark report's table from the Google Benchmark JSON files in a folder
(NAME.json, one a benchmark program, as scripts/bench-report.sh writes them): each figure beside
its bare OpenCV floor measured in the same run, their ratio (also of CPU time), and the target
where one was set.

    scripts/bench-table.py FOLDER
"""
import json
import os
import re
import sys

# Figure, its program and benchmark, the floor and its benchmark (same program), the target ratio.
ROWS = [
    ("DetectPoints with overlay", "DetectionBench", "BM_DetectPointsWithOverlay",
     "findCirclesGrid", "BM_BareFindCirclesGrid", 1.15),
    ("DetectPoints, assistant active", "AssistantBench", "BM_DetectPointsWithAssistant/showInfo:1",
     "findCirclesGrid", "BM_BareFindCirclesGrid", None),
    ("DetectPoints, no assistant", "AssistantBench", "BM_DetectPointsPlain/showInfo:1",
     "findCirclesGrid", "BM_BareFindCirclesGrid", None),
    ("Base64 push to the listener", "PushPathBench", "BM_Base64PushPath",
     "imdecode+findCirclesGrid+imencode", "BM_Base64BareSteps", 1.15),
    ("Matrix push to the listener", "PushPathBench", "BM_MatrixPushPath",
     "findCirclesGrid+imencode", "BM_MatrixBareSteps", 1.15),
    ("nNextFrame NV21 to the listener", "BridgeBench", "BM_BridgeNextFrameNV21",
     "cvtColor+findCirclesGrid+imencode", "BM_NV21BareSteps", None),
    ("nNextFrame NV21 (vs native push)", "BridgeBench", "BM_BridgeNextFrameNV21",
     "native BGR push (library)", "BM_NativePushBGR", 1.05),
    ("NV21 conversion of the bridge", "BridgeBench", "BM_DecodeNV21",
     "cvtColor NV21", "BM_BareCvtColorNV21", None),
    ("Solve rational, 20 views", "CalibrationBench", "BM_ComputeCalibration/model:20/snapshots:20",
     "calibrateCamera", "BM_BareCalibrateCamera/model:20/snapshots:20", None),
    ("Solve rational, 40 views", "CalibrationBench", "BM_ComputeCalibration/model:20/snapshots:40",
     "calibrateCamera", "BM_BareCalibrateCamera/model:20/snapshots:40", 1 / 30),
    ("Solve rational, 80 views", "CalibrationBench", "BM_ComputeCalibration/model:20/snapshots:80",
     "calibrateCamera", "BM_BareCalibrateCamera/model:20/snapshots:80", 1 / 100),
    ("Solve classic, 40 views", "CalibrationBench", "BM_ComputeCalibration/model:10/snapshots:40",
     "calibrateCamera", "BM_BareCalibrateCamera/model:10/snapshots:40", 1 / 20),
    ("Solve classic, 80 views", "CalibrationBench", "BM_ComputeCalibration/model:10/snapshots:80",
     "calibrateCamera", "BM_BareCalibrateCamera/model:10/snapshots:80", None),
    ("Stereo solve, 20 views", "CalibrationBench", "BM_ComputeCalibrationStereo/snapshots:20",
     "stereoCalibrate", "BM_BareStereoCalibrate/snapshots:20", None),
    ("Stereo solve, 40 views", "CalibrationBench", "BM_ComputeCalibrationStereo/snapshots:40",
     "stereoCalibrate", "BM_BareStereoCalibrate/snapshots:40", 1 / 10),
    ("lensquire-batch on the sample", "BatchBench", "BM_BatchTool/refine:0",
     "read+findCirclesGrid+calibrateCamera", "BM_BareDetectAndCalibrate", None),
    ("lensquire-batch --refine on it", "BatchBench", "BM_BatchTool/refine:1",
     "read+findCirclesGrid+calibrateCamera", "BM_BareDetectAndCalibrate", None),
]

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
# Name parts that say how a case was run, not what it measures.
RUN_PARTS = re.compile(r"/(repeats|iterations|min_time|threads):[^/]*|/real_time|/process_time")


def case_name(entry):
    return RUN_PARTS.sub("", entry.get("run_name", entry["name"]))


def medians(path):
    """(real, CPU) time in ms of every case: the medians of its repetitions, or the means of its runs."""
    try:
        with open(path) as file:
            document = json.load(file)
    except ValueError:  # a program that ended before it finished writing
        return {}, set(), {}
    runs, result, failed = {}, {}, set()
    for entry in document.get("benchmarks", []):
        name = case_name(entry)
        if entry.get("error_occurred"):
            failed.add(name)
            continue
        unit = TO_MS[entry.get("time_unit", "ns")]
        time = (entry["real_time"] * unit, entry["cpu_time"] * unit)
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                result[name] = time
        else:
            runs.setdefault(name, []).append(time)
    for name, times in runs.items():
        result.setdefault(name, tuple(sum(part) / len(times) for part in zip(*times)))
    for name in failed:
        result.pop(name, None)
    return result, failed, document.get("context", {})


def ms(value):
    if value is None:
        return "-"
    return f"{value:.3f}" if value < 10 else f"{value:.1f}"


def ratio_text(value):
    if value is None:
        return "-"
    return f"{value:.2f}" if value >= 0.25 else f"1/{1 / value:.0f}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = sys.argv[1]
    programs, failures, loads, cpus = {}, {}, [], "?"
    for program in sorted({row[1] for row in ROWS}):
        path = os.path.join(folder, program + ".json")
        if os.path.exists(path):
            figures, failed, context = medians(path)
            if figures:
                programs[program], failures[program] = figures, failed
                loads += context.get("load_avg", [])[:1]
                cpus = context.get("num_cpus", cpus)

    header = ("Figure", "ms", "Bare OpenCV floor", "ms", "Ratio", "CPU ratio", "Target", "")
    lines = []
    above = []
    for label, program, case, floor_label, floor_case, target in ROWS:
        figures = programs.get(program, {})
        figure, floor = figures.get(case), figures.get(floor_case)
        ratio = figure[0] / floor[0] if figure and floor and floor[0] else None
        cpu_ratio = figure[1] / floor[1] if figure and floor and floor[1] else None
        verdict = ""
        if ratio is not None and target is not None:
            verdict = "within" if ratio <= target else "ABOVE"
            if ratio > target:
                above.append(label)
        elif ratio is None:
            missing = [name for name in (case, floor_case) if name in failures.get(program, set())]
            verdict = "failed: " + ", ".join(missing) if missing else "not measured"
        lines.append((label, ms(figure and figure[0]), floor_label, ms(floor and floor[0]), ratio_text(ratio),
                      ratio_text(cpu_ratio), "-" if target is None else "<= " + ratio_text(target), verdict))

    widths = [max(len(str(line[i])) for line in [header] + lines) for i in range(len(header))]
    right = {1, 3, 4, 5}
    def show(line):
        cells = [str(cell).rjust(widths[i]) if i in right else str(cell).ljust(widths[i])
                 for i, cell in enumerate(line)]
        print("  ".join(cells).rstrip())
    show(header)
    show(tuple("-" * width for width in widths))
    for line in lines:
        show(line)
    print()
    print("Medians of real time, each beside its floor from the same program run; the CPU ratio is that of")
    print("the medians of the calling thread's CPU time, which a loaded machine disturbs less. Targets apply")
    print("to the real time.", end=" ")
    if loads:
        print(f"{cpus} CPUs; one-minute load average {min(loads):.0f} to {max(loads):.0f} as the programs ended.")
    else:
        print()
    grabber = None
    path = os.path.join(folder, "PushPathBench.json")
    if "PushPathBench" in programs:
        with open(path) as file:
            for entry in json.load(file).get("benchmarks", []):
                if case_name(entry) == "BM_MatrixGrabberThroughput" and entry.get("aggregate_name") == "median":
                    grabber = entry.get("frames")
    if grabber is not None:
        print(f"The matrix grabber sustained {grabber:.1f} frames/s while frames kept arriving.")
    if above:
        print("Above their targets: " + "; ".join(above) + ".")
    return 0


if __name__ == "__main__":
    sys.exit(main())
