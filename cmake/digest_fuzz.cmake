# The digester's fuzzer, in the ASan+UBSan leg: the digester's sources with its write-behind-read
# check on, compiled and linked as the other fuzz targets are (cmake/fuzz.cmake), and one ctest
# entry that runs it for a bounded time with a fixed seed (tests/core/digest/fuzz/run-fuzz).
if(NOT KS_CLANGXX OR NOT TARGET ks_tests_all)
  return()
endif()
set(KS_DIGEST_FUZZ_EXE ${CMAKE_BINARY_DIR}/digest-fuzzer)
ks_fuzz_program(${KS_DIGEST_FUZZ_EXE} ks_digest_fuzz DEFINES KS_DIGEST_CHECKS
  SOURCES tests/core/digest/fuzz/digest_fuzz.cpp ${KS_DIGEST_SOURCES} src/core/error.cpp LIBS -lre2)
add_test(NAME ${KS_LEG}digest_fuzz
  COMMAND ${CMAKE_SOURCE_DIR}/tests/core/digest/fuzz/run-fuzz ${KS_DIGEST_FUZZ_EXE} ${CMAKE_BINARY_DIR}/digest-fuzz 60 1)
ks_fuzz_exploration(${CMAKE_SOURCE_DIR}/tests/core/digest/fuzz/run-fuzz ${KS_DIGEST_FUZZ_EXE}
                    ${CMAKE_BINARY_DIR}/digest-fuzz @SECONDS@ random)
set_tests_properties(${KS_LEG}digest_fuzz PROPERTIES TIMEOUT 300 COST 70)
