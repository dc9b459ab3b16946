# The Debian package: `cpack -G DEB` in the build folder writes lensquire_5.1.0_<arch>.deb with
# exactly what `cmake --install` installs, under /usr.
set(LENSQUIRE_PACKAGE_MAINTAINER "Lensquire developers <lensquire@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lensquire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lensquire")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera calibration from pictures of a circle grid")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Without the debugging information of the build.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LENSQUIRE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the Description field, this text the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lensquire calibrates a single camera (intrinsic matrix and distortion
coefficients) or a stereo pair from pictures of a flat asymmetric circle
grid of 4 circles a row and 11 rows.
.
This package holds the library libCalibration with its headers, CMake
package and pkg-config file, the interactive tool Lensquire (webcams, video
files, GStreamer TCP and RTMP streams) and lensquire-pattern, which writes
the target sheet to print at true scale.")
# The run-time libraries come from the binaries (dpkg-shlibdeps): the OpenCV 4.6 modules, cairo,
# libpng and the C++ run time. The GStreamer plugins are loaded at run time, so they are named:
# tcpclientsrc, videoconvert and appsink (base), rtph264depay, multipartdemux and jpegdec (good),
# gdpdepay and rtmpsrc (bad), avdec_h264 (libav).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
# What building against the library takes.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libopencv-dev, nlohmann-json3-dev, pkg-config")

include(CPack)
