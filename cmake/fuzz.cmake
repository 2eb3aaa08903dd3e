# Fuzz targets: built with clang (libFuzzer, ASan and UBSan) apart from the rest of the build,
# which may use another compiler, and run for a bounded time as tests of the ASan+UBSan leg
# (the leg that runs the native tests). Each target is compiled from the few sources it needs, so
# it stays cheap. Off with -DKS_FUZZ=OFF;
# skipped where clang is missing.
option(KS_FUZZ "build and run the fuzz targets (ASan+UBSan leg, needs clang)" ON)
if(KS_FUZZ AND NOT CMAKE_CROSSCOMPILING AND KS_SANITIZE STREQUAL "address")
  find_program(KS_CLANGXX NAMES clang++ clang++-14)
endif()

# ks_fuzz_target(name SECONDS n SOURCES ... HEADERS ... SEEDS dir)
function(ks_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;SEEDS" "SOURCES;HEADERS" ${ARGN})
  if(NOT KS_CLANGXX)
    return()
  endif()
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  list(TRANSFORM F_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/)
  set(dir ${CMAKE_BINARY_DIR}/fuzz)
  set(exe ${dir}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${name}.corpus
    COMMAND ${KS_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src ${F_SOURCES} -o ${exe}
    DEPENDS ${F_SOURCES} ${F_HEADERS}
    COMMENT "fuzz target ${name} (clang, libFuzzer + ASan + UBSan)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  if(TARGET ks_tests_all)
    add_dependencies(ks_tests_all ${name})
  endif()
  # New inputs go to the build's corpus (the first directory); the seeds are only read.
  add_test(NAME ${KS_LEG}fuzz:${name}
    COMMAND ${exe} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            ${dir}/${name}.corpus ${CMAKE_SOURCE_DIR}/${F_SEEDS})
  set_tests_properties(${KS_LEG}fuzz:${name} PROPERTIES TIMEOUT 300)
endfunction()

ks_fuzz_target(pkt_decode_fuzz SECONDS 20
  SOURCES tests/proto/pcap/pkt/decode_fuzz.cpp src/proto/pcap/pkt/packet.cpp src/tethra/ip.cpp
  HEADERS src/proto/pcap/pkt/packet.h src/proto/pcap/libpcap.h src/tethra/ip.h src/tethra/addr.h
  SEEDS tests/proto/pcap/pkt/fuzz-seeds)
