#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Lensquire need.
# Quick when everything is present: apt-get runs only for what is missing.
set -euo pipefail

packages=(
  cmake g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # The Java tests of the SDK: JUnit 5 and its console launcher.
  junit5
  libopencv-dev nlohmann-json3-dev libeigen3-dev
  # libxcb1-dev: the tool's display check, and the tests' window captures.
  xvfb xdotool libxcb1-dev
  # The tool's stream sources and their test servers: tcpclientsrc, gdpdepay, rtph264depay,
  # avdec_h264, multipartdemux, jpegdec, rtmpsrc, videoconvert, appsink; gst-launch-1.0, x264enc.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  # lensquire-pattern draws the sheet with cairo and writes PNGs with libpng; its tests read the
  # sheets back with poppler (pdfinfo, pdftoppm, pdftotext) and librsvg (rsvg-convert).
  libcairo2-dev libpng-dev poppler-utils librsvg2-bin
  # The tests read the exported YAML files with libyaml as well as with OpenCV.
  libyaml-dev
  # The Debian package (cpack -G DEB): dpkg-shlibdeps and file find its run-time dependencies.
  dpkg-dev file
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' run-time libraries.
  clang-14 libclang-rt-14-dev
  # The formatting check of scripts/test.sh.
  clang-format-14
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
