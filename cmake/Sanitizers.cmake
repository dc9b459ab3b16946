# LENSQUIRE_SANITIZE=address builds everything with AddressSanitizer and UBSan (with the check of
# float-to-integer conversions, which GCC's undefined set leaves out), LENSQUIRE_SANITIZE=thread
# with ThreadSanitizer.
# AddressSanitizer builds at -O1, the level it is made for: at -O2 its instrumented build takes
# twice as long, for tests that spend their time in the uninstrumented OpenCV libraries anyway.
if(LENSQUIRE_SANITIZE STREQUAL "address")
  add_compile_options(-O1 -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(LENSQUIRE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT LENSQUIRE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LENSQUIRE_SANITIZE must be empty, address or thread, not '${LENSQUIRE_SANITIZE}'")
endif()
