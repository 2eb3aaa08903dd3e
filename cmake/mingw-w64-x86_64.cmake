# Cross-build for Windows x86-64 with mingw-w64 (posix thread model: std::thread needs it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# The links and the static libraries are made by LLVM's linker (lld): GNU ld and ar take many times
# longer over the unoptimised objects of the test code (the symbol index of one 13 MB object took
# GNU ar 15 s, and it builds it twice; lld-link's library mode takes 0.03 s; one test program's link
# took GNU ld 15 s, lld 0.1 s). This GCC takes no -fuse-ld=lld for this target: a file of driver
# settings (mingw-lld-linker.txt, given with -specs=) names lld as the driver's linker.
find_program(KS_MINGW_LLD ld.lld)
find_program(KS_MINGW_LIB lld-link)
if(NOT KS_MINGW_LLD OR NOT KS_MINGW_LIB)
  message(FATAL_ERROR "no ld.lld or lld-link (Debian's lld): run scripts/install-deps, which installs it")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${CMAKE_CURRENT_LIST_DIR}/mingw-lld-linker.txt")
# (CMake's rules for this platform set the archive commands after this file: they are replaced
# afterwards.)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-rules.cmake)

# OpenSSL and RE2 for Windows: the static builds that scripts/install-deps keeps in its cache
# (KS_CACHE, default /var/cache/ks-steward), under the names of the current builds.
if(DEFINED ENV{KS_CACHE})
  set(KS_WINDOWS_CACHE $ENV{KS_CACHE})
else()
  set(KS_WINDOWS_CACHE /var/cache/ks-steward)
endif()
set(KS_WINDOWS_OPENSSL ${KS_WINDOWS_CACHE}/openssl-mingw64)
set(KS_WINDOWS_RE2 ${KS_WINDOWS_CACHE}/re2-mingw64)
if(NOT EXISTS ${KS_WINDOWS_OPENSSL}/include/openssl/ssl.h)
  message(FATAL_ERROR "no OpenSSL for Windows in ${KS_WINDOWS_OPENSSL}: run scripts/install-deps, which builds it")
endif()
if(NOT EXISTS ${KS_WINDOWS_RE2}/include/re2/re2.h)
  message(FATAL_ERROR "no RE2 for Windows in ${KS_WINDOWS_RE2}: run scripts/install-deps, which builds it")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KS_WINDOWS_OPENSSL} ${KS_WINDOWS_RE2})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
