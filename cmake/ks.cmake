# Helpers that keep the top-level list short: a library is the sources of its directories, with
# platform halves picked by their file-name ending; a test program is the tests of a library.
#
#   name.cpp          portable, built everywhere
#   name_posix.cpp    built on Linux
#   name_linux.cpp    built on Linux
#   name_windows.cpp  built on Windows

set(KS_LIBRARIES "" CACHE INTERNAL "")
# KS_SKIP_STATUS: the status of a test entry that skipped some of what it ran and failed nothing
# (scripts/gtest-run, the unittest scripts and the fault matrix end with it); every entry that can
# skip has it as its SKIP_RETURN_CODE, so that ctest's summary lists it as skipped, never passed.
# (Not SKIP_REGULAR_EXPRESSION: a match of it makes a failed entry read as skipped too.)
set(KS_SKIP_STATUS 77)
set(KS_TEST_SUPPORT_SOURCES "" CACHE INTERNAL "")

# KS_PCH: the test programs share one precompiled header of GoogleTest and GoogleMock (made for
# ks_testmain), which every test source includes. ccache caches such compiles only with these
# sloppiness settings and -fpch-preprocess.
option(KS_PCH "precompile the test framework's headers" ON)
if(KS_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fpch-preprocess)
  if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  endif()
endif()

# KS_UNITY: the legs that only run the tests (ASan+UBSan, TSan, Windows; the Makefile sets it)
# compile every target's sources in batches, KS_UNITY_BATCH files per compiler run (CMake's unity
# build): the headers each batch shares are parsed once, which is most of a cold build's time.
# It applies to every target made after this point, so new libraries and tests get it too.
# A batch is one translation unit, so its files must not clash: two files of one target that
# define the same name in an anonymous namespace (or as static), a macro one file defines and
# another uses as a name, or a using-directive that makes a later file's names ambiguous (the
# Windows halves, name_windows.cpp, are batched only among themselves: see
# ks_windows_unity_groups). When a unity
# build fails in build/<leg>/CMakeFiles/<target>.dir/Unity/unity_N_cxx.cxx, the error names both
# files: the fix is to give the helper a file-specific name (or put it in the file's own named
# namespace), or, where that is not worth it, to list the file in ks_no_unity(...) in
# CMakeLists.txt, which compiles it on its own. The plain build (make run, benchmarks) compiles
# each file on its own, so clashes show only in the test legs.
option(KS_UNITY "compile each target's sources in batches (unity build)" OFF)
set(KS_UNITY_BATCH 16 CACHE STRING "source files per unity batch")
if(KS_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KS_UNITY_BATCH})
  if(WIN32)
    # Once every target and its sources are known (the end of the top-level CMakeLists.txt).
    cmake_language(DEFER CALL ks_windows_unity_groups)
  endif()
endif()

# ks_windows_unity_groups(): batches the Windows halves of each unity target apart from its
# portable files. <windows.h> (and <winsock2.h>, which includes it) defines macros over many
# ordinary names (MoveFile, QueryFullProcessImageName, ...), which would rename names in the
# files after it in a batch, and its types (HANDLE, ...) would meet the wrappers' own portable
# ones (w32/types.h) in a batch. So a target with Windows halves is built in CMake's GROUP mode:
#   - its portable files in chunks of KS_UNITY_BATCH in the order of its sources, the batches
#     the default (BATCH) mode would make of them;
#   - the Windows halves that include <windows.h> or <winsock2.h> themselves in chunks of their
#     own, where every file sees those macros anyway;
#   - the other Windows halves (the wrappers of src/w32 and their callers, which must not see
#     <windows.h>; see w32/w32.h) in chunks of their own.
# A Windows half alone of its kind in its target and a file listed in ks_no_unity(...) are
# compiled on their own (see ks_unity_chunks for a file that several targets share). Targets
# without Windows halves keep the default mode.
function(ks_windows_unity_groups)
  ks_unity_targets(targets ${CMAKE_SOURCE_DIR})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(unity ${t} UNITY_BUILD)
    get_target_property(sources ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT unity OR NOT sources)
      continue()
    endif()
    set(portable "")
    set(syshalves "")
    set(halves "")
    foreach(s IN LISTS sources)
      if(s MATCHES "\\$<" OR NOT s MATCHES "\\.(c|cc|cpp|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE f)
      get_source_file_property(skip ${f} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        continue()
      endif()
      if(f MATCHES "_windows\\.cpp$")
        file(STRINGS ${f} sys REGEX "^[ \t]*#[ \t]*include[ \t]*<(windows|winsock2)\\.h>")
        if(sys)
          list(APPEND syshalves ${f})
        else()
          list(APPEND halves ${f})
        endif()
      else()
        list(APPEND portable ${f})
      endif()
    endforeach()
    if(NOT syshalves AND NOT halves)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD_MODE GROUP)
    ks_unity_chunks(${t} ${t}_ ${portable})
    list(LENGTH syshalves n)
    if(n GREATER 1)
      ks_unity_chunks(${t} ${t}_windows_sys_ ${syshalves})
    endif()
    list(LENGTH halves n)
    if(n GREATER 1)
      ks_unity_chunks(${t} ${t}_windows_ ${halves})
    endif()
  endforeach()
endfunction()

# ks_unity_chunks(target prefix files...): puts the files in batches of KS_UNITY_BATCH files, in
# their order, named prefix0, prefix1, ... (A file's batch is a property of the file: a file that
# two targets of one directory share takes the later target's name, which only splits a batch.)
function(ks_unity_chunks target prefix)
  set(files ${ARGN})
  list(LENGTH files n)
  set(start 0)
  set(chunk 0)
  while(start LESS n)
    list(SUBLIST files ${start} ${KS_UNITY_BATCH} members)
    set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${prefix}${chunk})
    math(EXPR start "${start} + ${KS_UNITY_BATCH}")
    math(EXPR chunk "${chunk} + 1")
  endwhile()
endfunction()

# ks_unity_targets(out dir): the targets of the directory and of those below it.
function(ks_unity_targets out dir)
  get_property(all DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    ks_unity_targets(below ${d})
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# KS_TEST_OPT: the optimisation of the tests' own code (the test programs, their helpers and the
# framework, its precompiled header), which the test legs set to -O0: optimising the test
# framework's macros is half their compile time and buys the tests nothing, while the libraries
# they test keep the leg's optimisation.
set(KS_TEST_OPT "" CACHE STRING "optimisation flag of the tests' own code (empty: the build's)")
function(ks_test_code target)
  if(KS_TEST_OPT)
    target_compile_options(${target} PRIVATE ${KS_TEST_OPT})
  endif()
endfunction()

# ks_no_unity(files...): source files (relative to the source tree) that a unity build compiles
# on their own, because they clash with their neighbours (see KS_UNITY above).
function(ks_no_unity)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(ks_platform_filter out)
  set(kept "")
  foreach(f IN LISTS ARGN)
    if(WIN32 AND f MATCHES "_(linux|posix)\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows\\.cpp$")
      continue()
    endif()
    # The Windows halves are batched apart from the portable files: see ks_windows_unity_groups.
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# FLAT: the directories' own sources only, not those of their subdirectories (which belong to
# other libraries).
function(ks_library name)
  # EXCLUDE: directories below DIRS that another library owns.
  cmake_parse_arguments(L "NATIVE_ONLY;FLAT" "" "DIRS;EXCLUDE;DEPS;LIBS;LINUX_LIBS;WINDOWS_LIBS" ${ARGN})
  # NATIVE_ONLY: a library that needs what the Windows cross-build does not have.
  if(WIN32 AND L_NATIVE_ONLY)
    return()
  endif()
  set(sources "")
  set(glob GLOB_RECURSE)
  if(L_FLAT)
    set(glob GLOB)
  endif()
  foreach(d IN LISTS L_DIRS)
    file(${glob} s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND sources ${s})
  endforeach()
  foreach(x IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${x}/")
  endforeach()
  ks_platform_filter(sources ${sources})
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_LIBS} Threads::Threads)
  if(WIN32)
    target_link_libraries(${name} PUBLIC ${L_WINDOWS_LIBS})
  else()
    target_link_libraries(${name} PUBLIC ${L_LINUX_LIBS})
  endif()
  set(KS_LIBRARIES ${KS_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

macro(ks_setup_gtest)
  if(WIN32)
    # Debian ships GoogleTest as sources only for other targets: build it with the cross compiler.
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(KS_GTEST_LIBS gmock gtest)
    ks_test_code(gtest)
    ks_test_code(gmock)
  else()
    find_package(GTest REQUIRED)
    set(KS_GTEST_LIBS GTest::gmock GTest::gtest)
  endif()
  # Test programs link ks_testmain (tests/testmain.cpp): it installs the panic handler first.
  add_library(ks_testmain STATIC ${CMAKE_SOURCE_DIR}/tests/testmain.cpp)
  target_link_libraries(ks_testmain PUBLIC ks_core ${KS_GTEST_LIBS})
  target_include_directories(ks_testmain PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  ks_test_code(ks_testmain)
  if(KS_PCH)
    target_precompile_headers(ks_testmain PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endmacro()

# ks_test_support(name [NATIVE_ONLY] SOURCES files... DEPS libs...): helpers that several test
# programs (and the benchmarks) share, compiled once into a static library; a test program takes
# it with ks_tests(... DEPS name). Its sources are left out of the test programs' own lists.
# Missing dependencies (a library this build does not make) leave the library out.
function(ks_test_support name)
  cmake_parse_arguments(S "NATIVE_ONLY" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT KS_BUILD_TESTS OR (WIN32 AND S_NATIVE_ONLY))
    return()
  endif()
  set(sources "")
  foreach(f IN LISTS S_SOURCES)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  set(KS_TEST_SUPPORT_SOURCES ${KS_TEST_SUPPORT_SOURCES} ${sources} CACHE INTERNAL "")
  ks_platform_filter(sources ${sources})
  foreach(d IN LISTS S_DEPS)
    if(d MATCHES "^ks_" AND NOT TARGET ${d})
      return()
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${S_DEPS} ks_testmain)
  target_include_directories(${name} SYSTEM PRIVATE ${S_INCLUDES})
  ks_test_code(${name})
  if(KS_PCH)
    target_precompile_headers(${name} REUSE_FROM ks_testmain)
  endif()
endfunction()

# ks_tests(lib DIRS ... [EXCLUDE dirs or files...]): one test program, <lib>_tests, from the test
# sources of the directories, less those below the EXCLUDE directories (another program's) and
# the EXCLUDE files.
# Natively each test suite is its own ctest entry (with CASES each test case: for programs whose
# cases run for seconds each, which then run side by side); under Wine the whole program is one
# entry, since starting Wine per suite would cost more than the tests (WINE_ARGS: its arguments
# there), which must reach GoogleTest's summary.
function(ks_tests lib)
  cmake_parse_arguments(T "FLAT;CASES" "" "DIRS;EXCLUDE;DEPS;WINE_ARGS;LOCKS" ${ARGN})
  if(NOT KS_BUILD_TESTS OR NOT TARGET ${lib})
    return()
  endif()
  if(KS_TEST_LIBS AND NOT lib IN_LIST KS_TEST_LIBS)
    return()
  endif()
  set(sources "")
  set(glob GLOB_RECURSE)
  if(T_FLAT)
    set(glob GLOB)
  endif()
  foreach(d IN LISTS T_DIRS)
    file(${glob} s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*_test.cpp ${CMAKE_SOURCE_DIR}/${d}/*_test_*.cpp)
    list(APPEND sources ${s})
  endforeach()
  foreach(x IN LISTS T_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${x}(/|$)")
  endforeach()
  ks_platform_filter(sources ${sources})
  if(KS_TEST_SUPPORT_SOURCES)
    list(REMOVE_ITEM sources ${KS_TEST_SUPPORT_SOURCES})
  endif()
  if(NOT sources)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${sources})
  # ks_tests_all: every test program and what it needs, and nothing else (the sanitizer legs
  # build only this).
  if(NOT TARGET ks_tests_all)
    add_custom_target(ks_tests_all)
  endif()
  add_dependencies(ks_tests_all ${exe})
  target_link_libraries(${exe} PRIVATE ${lib} ${T_DEPS} ks_testmain)
  ks_test_code(${exe})
  if(KS_PCH)
    target_precompile_headers(${exe} REUSE_FROM ks_testmain)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # The entry passes only when the program ran to GoogleTest's summary with every test passed
    # and status 0 (scripts/gtest-run): one that ends early would otherwise hide the rest.
    add_test(NAME ${KS_LEG}${exe} COMMAND ${CMAKE_SOURCE_DIR}/scripts/gtest-run ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:${exe}> ${T_WINE_ARGS})
    set_tests_properties(${KS_LEG}${exe} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE ${KS_SKIP_STATUS})
    # One entry runs every suite: it takes every lock of them.
    set(locks "")
    foreach(l IN LISTS T_LOCKS)
      string(REGEX REPLACE "^[^=]*=" "" lock ${l})
      list(APPEND locks ${lock})
    endforeach()
    list(REMOVE_DUPLICATES locks)
    if(locks)
      set_property(TEST ${KS_LEG}${exe} PROPERTY RESOURCE_LOCK ${locks})
    endif()
  else()
    # One entry per test suite, listed from the program once it is linked: a process per suite
    # rather than per case (a sanitized process's start and end cost a few tenths of a second,
    # over a thousand times), while the suites still run side by side.
    set(suites ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
    string(REGEX REPLACE "^ks_" "" short ${lib})
    string(REPLACE ";" "," locks "${T_LOCKS}")
    add_custom_command(TARGET ${exe} POST_BUILD BYPRODUCTS ${suites}
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${suites} -D PREFIX=${KS_LEG}${short}: -D TIMEOUT=900
              -D SKIPPED=${KS_SKIP_STATUS} -D CASES=${T_CASES} -D RUN=${CMAKE_SOURCE_DIR}/scripts/gtest-run
              -D LOCKS=${locks}
              -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
      VERBATIM)
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
    file(WRITE ${wrapper} "if(EXISTS [=[${suites}]=])\n  include([=[${suites}]=])\nelse()\n"
                          "  add_test([=[${KS_LEG}${exe}_NOT_BUILT]=] [=[${exe}_NOT_BUILT]=])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${wrapper})
  endif()
endfunction()
