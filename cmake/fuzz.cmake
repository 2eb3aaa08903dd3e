# Fuzz targets: built with clang (libFuzzer, ASan and UBSan) apart from the rest of the build,
# which may use another compiler, and run for a bounded time as tests of the ASan+UBSan leg
# (the leg that runs the native tests). Each target is linked from the few sources it needs, so
# it stays cheap. Off with -DKS_FUZZ=OFF; skipped where clang is missing.
option(KS_FUZZ "build and run the fuzz targets (ASan+UBSan leg, needs clang)" ON)
if(KS_FUZZ AND NOT CMAKE_CROSSCOMPILING AND KS_SANITIZE STREQUAL "address")
  find_program(KS_CLANGXX NAMES clang++ clang++-14)
endif()

# Each source is compiled once into an object of its own (through ccache where there is one),
# shared by every target that lists it, and its headers are followed through the compiler's
# dependency file; a target is only the link of its objects.
set(KS_FUZZ_FLAGS -std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
set(KS_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)

# Every target has the same search path: tests/fuzz-include first (the stand-in log, which the
# targets' sources that log need), then src, then tests (the tests' helpers, which never shadow a
# source header).
set(KS_FUZZ_INCLUDES -I${CMAKE_SOURCE_DIR}/tests/fuzz-include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests)

# ks_fuzz_objects(out SOURCES ... [DEFINES X...]): out is the sources' objects; objects with
# DEFINES are kept apart from those without.
function(ks_fuzz_objects out)
  cmake_parse_arguments(F "" "" "SOURCES;DEFINES" ${ARGN})
  list(TRANSFORM F_DEFINES PREPEND -D)
  set(flags ${F_DEFINES} ${KS_FUZZ_INCLUDES})
  set(key plain)
  if(F_DEFINES)
    string(MD5 key "${F_DEFINES}")
    string(SUBSTRING ${key} 0 8 key)
  endif()
  set(objects "")
  foreach(src IN LISTS F_SOURCES)
    set(obj ${KS_FUZZ_DIR}/obj/${key}/${src}.o)
    list(APPEND objects ${obj})
    get_property(made GLOBAL PROPERTY KS_FUZZ_OBJ_${key}_${src})
    if(made)
      continue()
    endif()
    set_property(GLOBAL PROPERTY KS_FUZZ_OBJ_${key}_${src} TRUE)
    # The dependency file's paths are relative to the build folder, as Ninja wants them.
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CCACHE} ${KS_CLANGXX} ${KS_FUZZ_FLAGS} ${flags} -MD -MF ${rel}.d -MT ${rel}
              -c ${CMAKE_SOURCE_DIR}/${src} -o ${rel}
      DEPENDS ${CMAKE_SOURCE_DIR}/${src}
      DEPFILE ${obj}.d
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      COMMENT "fuzz object ${src}"
      VERBATIM)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# ks_fuzz_exploration(command...): one line of ${KS_FUZZ_DIR}/explore, the commands that `make fuzz`
# runs (with @SECONDS@ filled in), written once every target is known.
function(ks_fuzz_exploration)
  list(JOIN ARGN " " line)
  set_property(GLOBAL APPEND PROPERTY KS_FUZZ_EXPLORE "${line}")
endfunction()
function(ks_fuzz_write_exploration)
  get_property(lines GLOBAL PROPERTY KS_FUZZ_EXPLORE)
  list(JOIN lines "\n" text)
  file(WRITE ${KS_FUZZ_DIR}/explore.new "${text}\n")
  file(COPY_FILE ${KS_FUZZ_DIR}/explore.new ${KS_FUZZ_DIR}/explore ONLY_IF_DIFFERENT)
endfunction()
if(KS_CLANGXX)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ks_fuzz_write_exploration)
endif()

# ks_fuzz_target(name SECONDS n SOURCES ... SEEDS dir [LIBS -lx...] [MAX_LEN bytes]): LIBS are
# passed to the link; MAX_LEN is the longest input the fuzzer makes (libFuzzer's default: the
# longest seed, at least 4096).
function(ks_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;SEEDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  set(max_len "")
  if(F_MAX_LEN)
    set(max_len -max_len=${F_MAX_LEN})
  endif()
  if(NOT KS_CLANGXX)
    return()
  endif()
  ks_fuzz_objects(objects SOURCES ${F_SOURCES})
  set(exe ${KS_FUZZ_DIR}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${KS_CLANGXX} ${KS_FUZZ_FLAGS} ${objects} ${F_LIBS} -o ${exe}
    DEPENDS ${objects}
    COMMENT "fuzz target ${name} (clang, libFuzzer + ASan + UBSan)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  if(TARGET ks_tests_all)
    add_dependencies(ks_tests_all ${name})
  endif()
  # The test replays the kept seeds and fuzzes from them for its bounded time with a fixed seed
  # (scripts/fuzz); `make fuzz` explores longer with random seeds.
  add_test(NAME ${KS_LEG}fuzz:${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz ${exe} ${KS_FUZZ_DIR}/${name}.work ${F_SECONDS} 1 ${max_len}
            ${CMAKE_SOURCE_DIR}/${F_SEEDS})
  ks_fuzz_exploration(${CMAKE_SOURCE_DIR}/scripts/fuzz ${exe} ${KS_FUZZ_DIR}/${name}.work @SECONDS@ random ${max_len}
                      ${CMAKE_SOURCE_DIR}/${F_SEEDS})
  # COST: a first run (no timings of an earlier one) starts the long entries first.
  set_tests_properties(${KS_LEG}fuzz:${name} PROPERTIES TIMEOUT 300 COST ${F_SECONDS})
endfunction()

ks_fuzz_target(pkt_decode_fuzz SECONDS 20
  SOURCES tests/proto/pcap/pkt/decode_fuzz.cpp src/proto/pcap/pkt/packet.cpp src/tethra/ip.cpp
  SEEDS tests/proto/pcap/pkt/fuzz-seeds)
# The digester's sources, also its own fuzzer's (digest_fuzz.cmake).
file(GLOB KS_DIGEST_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/core/digest/*.cpp)
# The CQL decoder's connection steps, request and response handlers and value rendering, over
# inputs long enough to show a rule that is not linear. The decoder's log calls go to a header of
# the target's own (clang's library here lacks what the log's header needs).
ks_fuzz_target(cql_body_fuzz SECONDS 30 MAX_LEN 65536
  SOURCES tests/proto/cstar/body_fuzz.cpp src/proto/cstar/connection.cpp src/proto/cstar/body.cpp src/proto/cstar/response.cpp
          src/proto/cstar/request.cpp src/proto/cstar/render.cpp src/proto/cstar/opcode.cpp
          src/proto/cstar/event.cpp src/queryagent/sample.cpp src/config/value.cpp src/core/strings.cpp
          ${KS_DIGEST_SOURCES}
          src/core/error.cpp src/core/fmt.cpp src/core/duration.cpp src/core/strconv.cpp src/core/utf8.cpp
          src/core/ident/ident.cpp src/core/hash.cpp src/core/hash_posix.cpp src/core/panic.cpp src/core/textline.cpp src/core/exit.cpp src/core/exit_posix.cpp
          src/core/stack_posix.cpp src/core/clock.cpp src/core/chan.cpp src/core/localtime_posix.cpp src/tethra/ip.cpp
  LIBS -lcrypto -lre2
  SEEDS tests/proto/cstar/fuzz-seeds)
# The Redis probe's reply reader, fed in pieces of every size.
ks_fuzz_target(resp_reply_fuzz SECONDS 20
  SOURCES tests/discover/drivers/redis/resp_fuzz.cpp src/discover/drivers/redis/resp.cpp src/core/error.cpp
  SEEDS tests/discover/drivers/redis/fuzz-seeds)
# The CQL probe's decoding and judging of the answer's header.
ks_fuzz_target(cql_answer_fuzz SECONDS 10
  SOURCES tests/discover/drivers/cstar/answer_fuzz.cpp src/discover/drivers/cstar/frame.cpp
  SEEDS tests/discover/drivers/cstar/fuzz-seeds)

# The conventions kit as most fuzz targets need it.
set(KS_FUZZ_CORE src/core/error.cpp src/core/fmt.cpp src/core/duration.cpp src/core/strconv.cpp src/core/strings.cpp
    src/core/utf8.cpp src/core/panic.cpp src/core/textline.cpp src/core/exit.cpp src/core/exit_posix.cpp src/core/stack_posix.cpp src/core/clock.cpp src/core/chan.cpp
    src/core/localtime_posix.cpp)
# The network layer beneath connections and proxies.
set(KS_FUZZ_NET src/tethra/url.cpp src/tethra/conn.cpp src/tethra/context.cpp src/tethra/ip.cpp src/tethra/hostport.cpp
    src/tethra/socket_posix.cpp)
ks_fuzz_target(url_fuzz SECONDS 15
  SOURCES tests/tethra/url_fuzz.cpp src/tethra/url.cpp ${KS_FUZZ_CORE}
  SEEDS tests/tethra/fuzz-seeds)
ks_fuzz_target(host_uri_fuzz SECONDS 15
  SOURCES tests/discover/drivers/manual/uri_fuzz.cpp src/discover/drivers/manual/uri.cpp
          src/discover/drivers/common/host_agents.cpp src/config/mask.cpp src/proto/cstar/url.cpp
          src/tethra/service_port_posix.cpp ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  SEEDS tests/discover/drivers/manual/fuzz-seeds)
ks_fuzz_target(socks5_reply_fuzz SECONDS 15
  SOURCES tests/tethra/proxy/socks5_fuzz.cpp src/tethra/proxy/socks5.cpp ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  SEEDS tests/tethra/proxy/fuzz-seeds)
# The HTTP transport and what it links, for the targets over its reading.
set(KS_FUZZ_HTTP src/tethra_http/transport.cpp src/tethra_http/http.cpp
    src/tethra_http/tls.cpp src/tethra_http/roots_posix.cpp src/tethra_http/proxyfunc.cpp
    src/tethra/proxy/proxy.cpp src/tethra/proxy/socks5.cpp src/tethra/proxy/choice.cpp src/tethra/dial.cpp
    src/core/uptime/uptime.cpp)
ks_fuzz_target(http_response_fuzz SECONDS 20
  SOURCES tests/tethra_http/response_fuzz.cpp ${KS_FUZZ_HTTP} ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  LIBS -lssl -lcrypto -lz
  SEEDS tests/tethra_http/fuzz-seeds)
# Whole answers that the target builds from its input (long and many fields, chunked and gzip
# bodies) through the transport's reading: any exception that escapes it fails.
ks_fuzz_target(http_answer_fuzz SECONDS 20
  SOURCES tests/tethra_http/answer_fuzz.cpp ${KS_FUZZ_HTTP} ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  LIBS -lssl -lcrypto -lz
  SEEDS tests/tethra_http/answer-fuzz-seeds)
ks_fuzz_target(aws_answer_fuzz SECONDS 15
  SOURCES tests/aws/answer_fuzz.cpp src/aws/xml.cpp src/aws/credentials.cpp src/aws/imds.cpp src/aws/profile.cpp
          src/tethra/url.cpp ${KS_FUZZ_CORE}
  SEEDS tests/aws/fuzz-seeds)
ks_fuzz_target(api_records_fuzz SECONDS 20
  SOURCES tests/api-client/records_fuzz.cpp src/api-client/records.cpp src/api-client/json.cpp src/api-client/json_doc.cpp
          ${KS_FUZZ_NET} ${KS_FUZZ_CORE}
  SEEDS tests/api-client/fuzz-seeds)
ks_fuzz_target(cfgfile_fuzz SECONDS 15
  SOURCES tests/config/cfgfile_fuzz.cpp src/config/cfgfile.cpp src/config/config.cpp src/config/flagset.cpp
          src/config/value.cpp src/config/usage.cpp src/config/mask.cpp src/config/parameter_store.cpp
          src/config/process_linux.cpp ${KS_FUZZ_CORE}
  SEEDS tests/config/fuzz-seeds)
