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

# lensquire_test_code(target): a test program's own code (its cases and assertions). In the
# AddressSanitizer build it carries AddressSanitizer but not UBSan, whose checks double the time GCC
# takes to compile the test framework's and the JSON library's templates; in the other builds it is
# optimised at -O1, which compiles a fifth quicker than -O2 and runs the assertions as fast. The
# product's code the program calls is built as everywhere else.
function(lensquire_test_code target)
  if(LENSQUIRE_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,float-cast-overflow)
  else()
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# lensquire_fixture_code(target): the test fixtures (the renderer of the test footage, the tools
# that render with it, the tests' Java VM) are built without the sanitizers and optimised as in the
# plain build, so that the sanitizer build spends its time checking the product's code rather than
# rendering frames at a third of the speed. Programs linking such a target are still linked with the
# sanitizers, and everything of the product they call stays checked.
function(lensquire_fixture_code target)
  if(LENSQUIRE_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -O2 -fno-sanitize=all)
  endif()
endfunction()
