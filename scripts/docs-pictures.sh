#!/usr/bin/env bash
# The README's pictures: the coverage and projection-uncertainty figures of the demo's single-camera
# calibration of the bundled sample (scripts/demo.sh, scripts/demo-camera.sh), scaled down to 640
# pixels across:
#   bash scripts/docs-pictures.sh [BUILD_DIR]           writes docs/demo-coverage.png and docs/demo-uncertainty.png
#   bash scripts/docs-pictures.sh --check [BUILD_DIR]   fails when they are not what the build makes now
# BUILD_DIR (default build/) holds the built lensquire-batch, MakeBatchSample and DocsPicture. The
# check allows 2 grey levels a channel: OpenCV's code paths for other processors shift the sample's
# frames by one level here and there, which the coverage figure shows faintly.
set -euo pipefail
check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
if [ $# -gt 1 ]; then
  echo "usage: bash scripts/docs-pictures.sh [--check] [BUILD_DIR]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
for program in lensquire-batch MakeBatchSample DocsPicture; do
  if [ ! -x "$bin/$program" ]; then
    echo "docs-pictures: $bin/$program is missing; build it first:" \
      "cmake --build $build --target lensquire-batch MakeBatchSample DocsPicture" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/MakeBatchSample" "$work/sample" >/dev/null
# shellcheck source=demo-camera.sh
source "$root/scripts/demo-camera.sh"
demo_camera "$bin" "$work/sample" "$work/camera" --quiet >/dev/null

status=0
for figure in coverage uncertainty; do
  picture=$root/docs/demo-$figure.png
  if $check; then
    "$bin/DocsPicture" shrink "$work/camera.$figure.png" "$work/$figure.png" 640
    "$bin/DocsPicture" compare "$picture" "$work/$figure.png" 2 || status=1
  else
    mkdir -p "$root/docs"
    "$bin/DocsPicture" shrink "$work/camera.$figure.png" "$picture" 640
    echo "docs/demo-$figure.png"
  fi
done
if [ $status -ne 0 ]; then
  echo "docs-pictures: the pictures in docs/ are not the demo's figures any more:" \
    "run bash scripts/docs-pictures.sh and commit them" >&2
fi
exit $status
