# The demo's single-camera calibration of the bundled sample, one command for scripts/demo.sh and
# scripts/docs-pictures.sh (the README's pictures are figures of this run). Sourced; then
#   demo_camera BIN_DIR SAMPLE_FOLDER OUTPUT_NAME [MORE_OPTIONS...]
# runs BIN_DIR/lensquire-batch on SAMPLE_FOLDER/sample.avi and writes OUTPUT_NAME.json and the rest.
demo_camera() {
  local bin=$1 sample=$2 output=$3
  shift 3
  "$bin/lensquire-batch" --video "$sample/sample.avi" --hdist 0.02 --max_views 20 --refine \
    --undistort 3 --output "$output" \
    --export_opencv "$output.opencv.yml" --export_ros "$output.ros.yaml" "$@"
}
