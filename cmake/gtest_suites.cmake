# Run after a test program is linked (cmake -P): writes the program's ctest entries to OUT, one
# entry per test suite (PREFIX<suite>, the suite's cases in one process of the program), or with
# CASES one per test case (PREFIX<suite>.<case>), for programs whose cases run for seconds each.
# PREFIX names the leg and the program, since two programs may have suites of one name. Each entry
# runs the program through RUN (scripts/gtest-run), which passes only a run that reached
# GoogleTest's summary with every test passed and status 0: a suite that ends the process early
# would otherwise pass. An entry that skipped a test ends with SKIPPED, which ctest shows as skipped.
# LOCKS pairs suites with a ctest resource lock (SUITE=LOCK, one a suite): a machine-wide resource that
# the suite takes (a fixed port), which no other entry holding that lock uses meanwhile.
#   -D EXE=program -D OUT=file -D PREFIX=asan:lifecycle: -D TIMEOUT=seconds -D SKIPPED=status -D RUN=gtest-run
#   [-D CASES=ON] [-D LOCKS=Suite=lock,...]
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
set(entries "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot at the line's start, its cases the indented lines below
  # it; a comment may follow either.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite ${CMAKE_MATCH_1})
    if(NOT CASES)
      set(name ${suite})
      set(filter ${suite}.*)
    endif()
  elseif(CASES AND line MATCHES "^  ([^ #]+)")
    set(name ${suite}.${CMAKE_MATCH_1})
    set(filter ${name})
  else()
    continue()
  endif()
  set(lock "")
  string(REPLACE "," ";" locks "${LOCKS}")
  foreach(l IN LISTS locks)
    if(l MATCHES "^${suite}=(.+)$")
      set(lock " RESOURCE_LOCK ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  string(APPEND entries "add_test([=[${PREFIX}${name}]=] [=[${RUN}]=] [=[${EXE}]=] [=[--gtest_filter=${filter}]=])\n"
                        "set_tests_properties([=[${PREFIX}${name}]=] PROPERTIES TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE ${SKIPPED}${lock})\n")
endforeach()
file(WRITE ${OUT} "${entries}")
