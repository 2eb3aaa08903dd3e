# Fuzz targets: built with clang (libFuzzer, ASan and UBSan) apart from the rest of the build,
# which may use another compiler, and run for a bounded time as tests of the ASan+UBSan leg
# (the leg that runs the native tests). Each target is linked from the few sources it needs, so
# it stays cheap. Off with -DKS_FUZZ=OFF; skipped where clang is missing.
option(KS_FUZZ "build and run the fuzz targets (ASan+UBSan leg, needs clang)" ON)
if(KS_FUZZ AND NOT CMAKE_CROSSCOMPILING AND KS_SANITIZE STREQUAL "address")
  find_program(KS_CLANGXX NAMES clang++ clang++-14)
endif()

# The sources are compiled in batches (through ccache where there is one), and their headers are
# followed through the compiler's dependency file; a target is only the link of its objects. A
# batch is one translation unit of sources that the same targets link (at most KS_UNITY_BATCH of
# them), so that each target still links exactly the code it lists while the headers the batch
# shares are parsed once. Its sources must not clash, as in the unity legs (KS_UNITY in
# cmake/ks.cmake): a source listed in ks_no_unity(...) is compiled on its own.
set(KS_FUZZ_FLAGS -std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
set(KS_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)

# Every target has the same search path: tests/fuzz-include first (the stand-in log, which the
# targets' sources that log need), then src, then tests (the tests' helpers, which never shadow a
# source header).
set(KS_FUZZ_INCLUDES -I${CMAKE_SOURCE_DIR}/tests/fuzz-include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests)

# ks_fuzz_program(exe target SOURCES ... [DEFINES X...] [LIBS -lx...]): the fuzz program exe,
# linked from the sources (compiled with DEFINES; sources with DEFINES are batched apart from
# those without) and LIBS, made by the custom target `target`, which ks_tests_all depends on. Its
# batches and its link are set up once every program is known (ks_fuzz_build).
function(ks_fuzz_program exe target)
  cmake_parse_arguments(F "" "" "SOURCES;DEFINES;LIBS" ${ARGN})
  list(TRANSFORM F_DEFINES PREPEND -D)
  set(key plain)
  if(F_DEFINES)
    string(MD5 key "${F_DEFINES}")
    string(SUBSTRING ${key} 0 8 key)
  endif()
  set_property(GLOBAL PROPERTY KS_FUZZ_DEFINES_${key} "${F_DEFINES}")
  set_property(GLOBAL APPEND PROPERTY KS_FUZZ_KEYS ${key})
  set_property(GLOBAL APPEND PROPERTY KS_FUZZ_PROGRAMS ${target})
  set_property(GLOBAL PROPERTY KS_FUZZ_EXE_${target} ${exe})
  set_property(GLOBAL PROPERTY KS_FUZZ_LIBS_${target} "${F_LIBS}")
  list(REMOVE_DUPLICATES F_SOURCES)
  foreach(src IN LISTS F_SOURCES)
    set_property(GLOBAL APPEND PROPERTY KS_FUZZ_SOURCES_${key} ${src})
    set_property(GLOBAL APPEND PROPERTY KS_FUZZ_USERS_${key}_${src} ${target})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${exe})
  if(TARGET ks_tests_all)
    add_dependencies(ks_tests_all ${target})
  endif()
endfunction()

# ks_fuzz_object(obj key sources...): the command that compiles the sources (with the DEFINES of
# key) into obj: one source directly, several through a batch file beside obj.
function(ks_fuzz_object obj key)
  get_property(defines GLOBAL PROPERTY KS_FUZZ_DEFINES_${key})
  set(paths ${ARGN})
  list(TRANSFORM paths PREPEND ${CMAKE_SOURCE_DIR}/)
  list(LENGTH paths n)
  if(n EQUAL 1)
    set(input ${paths})
  else()
    set(input ${obj}.cpp)
    set(text "")
    foreach(f IN LISTS paths)
      string(APPEND text "#include \"${f}\"\n")
    endforeach()
    file(WRITE ${input}.new "${text}")
    file(COPY_FILE ${input}.new ${input} ONLY_IF_DIFFERENT)
    file(REMOVE ${input}.new)
  endif()
  # The dependency file's paths are relative to the build folder, as Ninja wants them.
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${obj})
  list(JOIN ARGN " " names)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CCACHE} ${KS_CLANGXX} ${KS_FUZZ_FLAGS} ${defines} ${KS_FUZZ_INCLUDES} -MD -MF ${rel}.d -MT ${rel}
            -c ${input} -o ${rel}
    DEPENDS ${input} ${paths}
    DEPFILE ${obj}.d
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "fuzz object ${names}"
    VERBATIM)
endfunction()

# ks_fuzz_build(): every fuzz program's batches and link.
function(ks_fuzz_build)
  get_property(keys GLOBAL PROPERTY KS_FUZZ_KEYS)
  list(REMOVE_DUPLICATES keys)
  foreach(key IN LISTS keys)
    get_property(sources GLOBAL PROPERTY KS_FUZZ_SOURCES_${key})
    list(REMOVE_DUPLICATES sources)
    # The sources by the programs that link them (a class per set of programs; a source that is
    # compiled on its own, a class of its own), in their order.
    set(classes "")
    foreach(src IN LISTS sources)
      get_property(users GLOBAL PROPERTY KS_FUZZ_USERS_${key}_${src})
      string(REPLACE ";" "," class "${users}")
      get_source_file_property(alone ${CMAKE_SOURCE_DIR}/${src} DIRECTORY ${CMAKE_SOURCE_DIR} SKIP_UNITY_BUILD_INCLUSION)
      if(alone)
        string(APPEND class " ${src}")
      endif()
      list(FIND classes "${class}" i)
      if(i LESS 0)
        list(LENGTH classes i)
        list(APPEND classes "${class}")
      endif()
      list(APPEND class_${i} ${src})
    endforeach()
    list(LENGTH classes n)
    set(i 0)
    while(i LESS n)
      list(GET classes ${i} class)
      string(REGEX REPLACE " .*" "" users "${class}")
      string(REPLACE "," ";" users "${users}")
      list(LENGTH class_${i} count)
      set(start 0)
      while(start LESS count)
        list(SUBLIST class_${i} ${start} ${KS_UNITY_BATCH} members)
        set(obj ${KS_FUZZ_DIR}/obj/${key}/batch_${i}_${start}.o)
        ks_fuzz_object(${obj} ${key} ${members})
        foreach(t IN LISTS users)
          set_property(GLOBAL APPEND PROPERTY KS_FUZZ_OBJECTS_${t} ${obj})
        endforeach()
        math(EXPR start "${start} + ${KS_UNITY_BATCH}")
      endwhile()
      unset(class_${i})
      math(EXPR i "${i} + 1")
    endwhile()
  endforeach()
  get_property(programs GLOBAL PROPERTY KS_FUZZ_PROGRAMS)
  foreach(t IN LISTS programs)
    get_property(exe GLOBAL PROPERTY KS_FUZZ_EXE_${t})
    get_property(libs GLOBAL PROPERTY KS_FUZZ_LIBS_${t})
    get_property(objects GLOBAL PROPERTY KS_FUZZ_OBJECTS_${t})
    add_custom_command(OUTPUT ${exe}
      COMMAND ${KS_CLANGXX} ${KS_FUZZ_FLAGS} ${objects} ${libs} -o ${exe}
      DEPENDS ${objects}
      COMMENT "fuzz target ${t} (clang, libFuzzer + ASan + UBSan)"
      VERBATIM)
  endforeach()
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
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ks_fuzz_build)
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
  set(exe ${KS_FUZZ_DIR}/${name})
  ks_fuzz_program(${exe} ${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS})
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
