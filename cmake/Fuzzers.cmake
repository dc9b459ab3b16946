# LENSQUIRE_BUILD_FUZZERS builds the fuzz targets of fuzz/ with clang's libFuzzer. Everything the
# targets link (the library, the tools' option readers) is compiled with the fuzzer's coverage
# instrumentation, AddressSanitizer and UBSan; only the targets link libFuzzer's main.
if(LENSQUIRE_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LENSQUIRE_BUILD_FUZZERS needs clang (CXX=clang++-14), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT LENSQUIRE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "LENSQUIRE_BUILD_FUZZERS brings its own sanitizers; leave LENSQUIRE_SANITIZE empty")
  endif()
  # An undefined behaviour aborts the run, so the fuzzer keeps the input as a crash.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
