# The Windows leg's static libraries, made by lld-link's library mode (see mingw-w64-x86_64.cmake),
# which writes the symbol index too.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "${KS_MINGW_LIB} -lib -out:<TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${KS_MINGW_LIB} -lib -out:<TARGET> <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()
