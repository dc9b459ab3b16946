#!/usr/bin/env bash
# Calibrates the bundled sample footage with lensquire-batch, with no camera and no display:
# installs the Debian packages that are missing, builds the two programs it needs, renders the
# sample (a single-camera video and a stereo pair) and writes results, reports and pictures into
# build/demo/. LENSQUIRE_JOBS sets the build's job count (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "${LENSQUIRE_JOBS:-4}" --target lensquire-batch MakeBatchSample >/dev/null

demo=build/demo
mkdir -p "$demo"
build/bin/MakeBatchSample "$demo/sample"

echo
echo "== Single camera: $demo/sample/sample.avi"
source scripts/demo-camera.sh
demo_camera build/bin "$demo/sample" "$demo/camera"

echo
echo "== Stereo pair: $demo/sample/left.avi and $demo/sample/right.avi"
build/bin/lensquire-batch --video "$demo/sample/left.avi" --video_right "$demo/sample/right.avi" \
  --hdist 0.02 --max_views 15 --undistort 2 --output "$demo/stereo"

echo
echo "Done. Open $demo/camera.report.html and $demo/stereo.report.html in a browser;"
echo "the result files are $demo/camera.json and $demo/stereo.json."
