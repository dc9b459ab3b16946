# What `cmake --install build --prefix P` puts under P (the GNU layout, as on Debian):
#   bin/                  the programs of LENSQUIRE_INSTALLED_PROGRAMS
#   lib/                  libCalibration.so.5.1.0, its SONAME link libCalibration.so.5 and
#                         libCalibration.so; the libraries of both library lists
#   include/lensquire/    the public headers, found as #include <lensquire/Calibrator.h>
#   lib/cmake/Lensquire/  the CMake package: find_package(Lensquire 5.1) gives Lensquire::Calibration
#   lib/pkgconfig/        lensquire.pc
#   share/lensquire/      the default pose model
#   share/java/           the Java jars of LENSQUIRE_INSTALLED_JARS, the SDK's sources and Javadoc jars and POM
# Nothing test-only: the tests, the test-support library and the tools built on it stay in the
# build tree.
#
# To install a new program, library or jar, add its target name to the lists below; a target that
# the build does not define (an option turned off, a part not there yet) is skipped.

set(LENSQUIRE_INSTALLED_PROGRAMS Lensquire lensquire-pattern lensquire-batch)
set(LENSQUIRE_INSTALLED_LIBRARIES Calibration)  # also exported in the CMake package
set(LENSQUIRE_INSTALLED_RUNTIME_LIBRARIES "")   # loaded at run time only (a JNI bridge of its own)
set(LENSQUIRE_INSTALLED_JARS lensquire_sdk_java)
# The library's public headers; each must compile on its own with only the others beside it.
set(LENSQUIRE_PUBLIC_HEADERS Calibrator.h CalibAssistant.h Calibration.h JSON.h base64.h Log.h AsymmetricGrid.h
  LensquireExport.h JniTypes.h FrameGrabber.h JavaListener.h)  # the last two: members of Calibrator

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LENSQUIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lensquire)
set(LENSQUIRE_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/lensquire)

# Programs find the library beside them in every prefix, without LD_LIBRARY_PATH.
file(RELATIVE_PATH lensquire_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

foreach(program IN LISTS LENSQUIRE_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${lensquire_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

foreach(library IN LISTS LENSQUIRE_INSTALLED_LIBRARIES)
  if(TARGET ${library})
    install(TARGETS ${library} EXPORT LensquireTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()

foreach(library IN LISTS LENSQUIRE_INSTALLED_RUNTIME_LIBRARIES)
  if(TARGET ${library})
    install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

foreach(header IN LISTS LENSQUIRE_PUBLIC_HEADERS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/Calibration/src/${header})
    install(FILES ${PROJECT_SOURCE_DIR}/src/Calibration/src/${header} DESTINATION ${LENSQUIRE_HEADER_DIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/share/pose_model_640x480.json DESTINATION ${CMAKE_INSTALL_DATADIR}/lensquire)

foreach(jar IN LISTS LENSQUIRE_INSTALLED_JARS)
  if(TARGET ${jar})
    include(UseJava)
    install_jar(${jar} DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  endif()
endforeach()
# The SDK jar's companions for Gradle and Maven builds: its sources, its Javadoc and its POM.
install(FILES ${LENSQUIRE_SDK_EXTRA_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

# The CMake package. Its dependencies are found again with the OpenCV modules the library links.
list(TRANSFORM OpenCV_LIBS REPLACE "^opencv_" "" OUTPUT_VARIABLE lensquire_opencv_modules)
list(JOIN lensquire_opencv_modules " " LENSQUIRE_OPENCV_COMPONENTS)
set(LENSQUIRE_OPENCV_VERSION ${OpenCV_VERSION_MAJOR}.${OpenCV_VERSION_MINOR})
install(EXPORT LensquireTargets NAMESPACE Lensquire:: DESTINATION ${LENSQUIRE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LensquireConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/LensquireConfig.cmake
  INSTALL_DESTINATION ${LENSQUIRE_CMAKE_DIR})
# 5.x.y answers every request for 5.0 up to its own version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/LensquireConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/LensquireConfig.cmake
  ${PROJECT_BINARY_DIR}/package/LensquireConfigVersion.cmake
  DESTINATION ${LENSQUIRE_CMAKE_DIR})

# The pkg-config file names its folders relative to itself, so it is right in every prefix.
file(RELATIVE_PATH LENSQUIRE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" LENSQUIRE_PC_TO_PREFIX "${LENSQUIRE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lensquire.pc.in ${PROJECT_BINARY_DIR}/package/lensquire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/lensquire.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
