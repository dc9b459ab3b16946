#!/usr/bin/env bash
# Checks that the shared library exports its public face and none of its internal helpers:
# check_library_exports.sh LIBRARY
set -euo pipefail
library=$1
exports=$(nm -DC --defined-only "$library" | cut -d' ' -f3-)
status=0
# The public classes, the facade, Base64, the Java bridge and the natives of the Java layer.
for expected in 'Calibrator::Calibrator(' 'Calibrator::DetectPoints(' 'CalibAssistant::CheckValidity(' \
  'JSON::load(' 'Log::error(' 'Calibration::NewCalibrator(' 'Calibration::GetStatus_Oxa' 'base64_decode(' \
  'Java_com_vestrano_harrowpine_sdk_Calibration_nNewCalibrator' 'Java_com_vestrano_harrowpine_sdk_NativeExtras_nSetLogHandler'; do
  if ! grep -qF -- "$expected" <<<"$exports"; then
    echo "not exported: $expected"
    status=1
  fi
done
# Functions and data of the layers behind the public headers (class templates' thread states aside,
# which the standard library's own instantiations carry).
internal=$(grep -E '(^|[^A-Za-z_])(SolveInput|ReprojectionReview|PreviewWindow|SourceOptions|InfoOverlay|OxaReply|RawFrame|ModifiedUtf8|BridgeErrors|StereoIntrinsics|Base64Image|JavaThreadAttachment|JavaListener|FrameGrabber<[^>]*>|solver|Calibration::Lease|Calibration::registry)(::|[^A-Za-z_])' <<<"$exports" |
  grep -vE '^(typeinfo|typeinfo name|vtable) for std::' || true)
if [ -n "$internal" ]; then
  echo "internal symbols exported:"
  echo "$internal"
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <<<"$exports") symbols exported, none of them internal"
exit $status
