# The digester's fuzzer, in the ASan+UBSan leg. libFuzzer needs clang while the program builds
# with g++, so the fuzzer is compiled by a command of its own from the digester's sources (with
# its write-behind-read check on), and one ctest entry runs it for a bounded time
# (tests/core/digest/fuzz/run-fuzz).
find_program(KS_CLANGXX NAMES clang++ clang++-14)
if(NOT KS_CLANGXX OR NOT TARGET ks_tests_all)
  return()
endif()
file(GLOB KS_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/digest/*.cpp)
list(FILTER KS_FUZZ_SOURCES EXCLUDE REGEX "_windows\\.cpp$")
file(GLOB KS_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/digest/*.h)
set(KS_FUZZ_TARGET ${CMAKE_SOURCE_DIR}/tests/core/digest/fuzz/digest_fuzz.cpp)
set(KS_FUZZ_EXE ${CMAKE_BINARY_DIR}/digest-fuzzer)
add_custom_command(OUTPUT ${KS_FUZZ_EXE}
  COMMAND ${KS_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DKS_DIGEST_CHECKS
    -I${CMAKE_SOURCE_DIR}/src ${KS_FUZZ_TARGET} ${KS_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/src/core/error.cpp
    -lre2 -o ${KS_FUZZ_EXE}
  DEPENDS ${KS_FUZZ_TARGET} ${KS_FUZZ_SOURCES} ${KS_FUZZ_HEADERS} ${CMAKE_SOURCE_DIR}/src/core/error.cpp
  COMMENT "Building the digest fuzzer with clang")
add_custom_target(ks_digest_fuzz DEPENDS ${KS_FUZZ_EXE})
add_dependencies(ks_tests_all ks_digest_fuzz)
add_test(NAME ${KS_LEG}digest_fuzz
  COMMAND ${CMAKE_SOURCE_DIR}/tests/core/digest/fuzz/run-fuzz ${KS_FUZZ_EXE} ${CMAKE_BINARY_DIR}/digest-fuzz 60)
set_tests_properties(${KS_LEG}digest_fuzz PROPERTIES TIMEOUT 300)
