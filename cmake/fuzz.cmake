# Fuzz targets: built with clang (libFuzzer, ASan and UBSan) apart from the rest of the build,
# which may use another compiler, and run for a bounded time as tests of the ASan+UBSan leg
# (the leg that runs the native tests). Each target is compiled from the few sources it needs, so
# it stays cheap. Off with -DKS_FUZZ=OFF;
# skipped where clang is missing.
option(KS_FUZZ "build and run the fuzz targets (ASan+UBSan leg, needs clang)" ON)
if(KS_FUZZ AND NOT CMAKE_CROSSCOMPILING AND KS_SANITIZE STREQUAL "address")
  find_program(KS_CLANGXX NAMES clang++ clang++-14)
endif()

# ks_fuzz_target(name SECONDS n SOURCES ... HEADERS ... SEEDS dir [INCLUDES dir...] [LIBS -lx...])
# INCLUDES (relative to the source tree) are searched before src; LIBS are passed to the link.
function(ks_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;SEEDS" "SOURCES;HEADERS;INCLUDES;LIBS" ${ARGN})
  if(NOT KS_CLANGXX)
    return()
  endif()
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  list(TRANSFORM F_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/)
  list(TRANSFORM F_INCLUDES PREPEND -I${CMAKE_SOURCE_DIR}/)
  set(dir ${CMAKE_BINARY_DIR}/fuzz)
  set(exe ${dir}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${name}.corpus
    COMMAND ${KS_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${F_INCLUDES} -I${CMAKE_SOURCE_DIR}/src ${F_SOURCES} ${F_LIBS} -o ${exe}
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
# The CQL decoder's request and response handlers and its value rendering. The decoder's log calls
# go to a header of the target's own (clang's library here lacks what the log's header needs).
ks_fuzz_target(cql_body_fuzz SECONDS 30
  SOURCES tests/proto/cstar/body_fuzz.cpp src/proto/cstar/body.cpp src/proto/cstar/response.cpp
          src/proto/cstar/request.cpp src/proto/cstar/render.cpp src/proto/cstar/opcode.cpp
          src/proto/cstar/event.cpp src/queryagent/sample.cpp src/config/value.cpp src/core/strings.cpp
          src/core/digest/comments.cpp src/core/digest/digest.cpp src/core/digest/lists.cpp
          src/core/digest/normaliser.cpp src/core/digest/regexp_windows.cpp src/core/digest/scan.cpp
          src/core/digest/settings.cpp src/core/digest/strip.cpp
          src/core/error.cpp src/core/fmt.cpp src/core/duration.cpp src/core/strconv.cpp src/core/utf8.cpp
          src/core/ident/ident.cpp src/core/hash.cpp src/core/hash_posix.cpp src/core/panic.cpp src/core/exit.cpp
          src/core/stack_posix.cpp src/core/clock.cpp src/core/chan.cpp src/core/localtime_posix.cpp src/tethra/ip.cpp
  HEADERS src/proto/cstar/body.h src/proto/cstar/frame.h src/proto/cstar/opcode.h src/proto/cstar/request.h
          src/proto/cstar/response.h src/proto/cstar/render.h src/proto/cstar/event.h src/proto/query/query_event.h
          src/queryagent/sample.h tests/fuzz-include/log/log.h
  INCLUDES tests/fuzz-include
  LIBS -lcrypto
  SEEDS tests/proto/cstar/fuzz-seeds)
# The Redis probe's reply reader, fed in pieces of every size.
ks_fuzz_target(resp_reply_fuzz SECONDS 20
  SOURCES tests/discover/drivers/redis/resp_fuzz.cpp src/discover/drivers/redis/resp.cpp src/core/error.cpp
  HEADERS src/discover/drivers/redis/resp.h src/core/error.h
  SEEDS tests/discover/drivers/redis/fuzz-seeds)
# The CQL probe's decoding and judging of the answer's header.
ks_fuzz_target(cql_answer_fuzz SECONDS 10
  SOURCES tests/discover/drivers/cstar/answer_fuzz.cpp src/discover/drivers/cstar/frame.cpp
  HEADERS src/discover/drivers/cstar/frame.h
  SEEDS tests/discover/drivers/cstar/fuzz-seeds)

# The conventions kit as most fuzz targets need it.
set(KS_FUZZ_CORE src/core/error.cpp src/core/fmt.cpp src/core/duration.cpp src/core/strconv.cpp src/core/strings.cpp
    src/core/utf8.cpp src/core/panic.cpp src/core/exit.cpp src/core/stack_posix.cpp src/core/clock.cpp src/core/chan.cpp
    src/core/localtime_posix.cpp)
# The network layer beneath connections and proxies.
set(KS_FUZZ_NET src/tethra/url.cpp src/tethra/conn.cpp src/tethra/context.cpp src/tethra/ip.cpp src/tethra/hostport.cpp
    src/tethra/socket_posix.cpp)
ks_fuzz_target(url_fuzz SECONDS 15
  SOURCES tests/tethra/url_fuzz.cpp src/tethra/url.cpp ${KS_FUZZ_CORE}
  HEADERS src/tethra/url.h
  SEEDS tests/tethra/fuzz-seeds)
ks_fuzz_target(host_uri_fuzz SECONDS 15
  SOURCES tests/discover/drivers/manual/uri_fuzz.cpp src/discover/drivers/manual/uri.cpp
          src/discover/drivers/common/host_agents.cpp src/config/mask.cpp src/proto/cstar/url.cpp
          src/tethra/service_port_posix.cpp ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  HEADERS src/discover/drivers/manual/uri.h src/tethra/url.h
  INCLUDES tests/fuzz-include
  SEEDS tests/discover/drivers/manual/fuzz-seeds)
ks_fuzz_target(socks5_reply_fuzz SECONDS 15
  SOURCES tests/tethra/proxy/socks5_fuzz.cpp src/tethra/proxy/socks5.cpp ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  HEADERS src/tethra/proxy/socks5.h tests/tethra/replay_conn.h
  INCLUDES tests
  SEEDS tests/tethra/proxy/fuzz-seeds)
ks_fuzz_target(http_response_fuzz SECONDS 20
  SOURCES tests/tethra_http/response_fuzz.cpp src/tethra_http/transport.cpp src/tethra_http/http.cpp
          src/tethra_http/tls.cpp src/tethra_http/roots_posix.cpp src/tethra_http/proxyfunc.cpp
          src/tethra/proxy/proxy.cpp src/tethra/proxy/socks5.cpp src/tethra/proxy/choice.cpp src/tethra/dial.cpp
          src/core/uptime/uptime.cpp
          ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  HEADERS src/tethra_http/http.h src/tethra_http/tls.h tests/tethra/replay_conn.h
  INCLUDES tests/fuzz-include tests
  LIBS -lssl -lcrypto -lz
  SEEDS tests/tethra_http/fuzz-seeds)
ks_fuzz_target(aws_answer_fuzz SECONDS 15
  SOURCES tests/aws/answer_fuzz.cpp src/aws/xml.cpp src/aws/credentials.cpp src/aws/imds.cpp src/aws/profile.cpp
          src/tethra/url.cpp ${KS_FUZZ_CORE}
  HEADERS src/aws/xml.h src/aws/credentials.h src/aws/imds.h
  SEEDS tests/aws/fuzz-seeds)
ks_fuzz_target(api_records_fuzz SECONDS 20
  SOURCES tests/api-client/records_fuzz.cpp src/api-client/records.cpp src/api-client/json.cpp
          ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  HEADERS src/api-client/records.h src/api-client/json.h
  SEEDS tests/api-client/fuzz-seeds)
ks_fuzz_target(cfgfile_fuzz SECONDS 15
  SOURCES tests/config/cfgfile_fuzz.cpp src/config/cfgfile.cpp src/config/config.cpp src/config/flagset.cpp
          src/config/value.cpp src/config/usage.cpp src/config/mask.cpp src/config/parameter_store.cpp
          src/config/process_linux.cpp ${KS_FUZZ_CORE}
  HEADERS src/config/config.h src/config/flagset.h src/config/option.h src/config/value.h
  SEEDS tests/config/fuzz-seeds)
