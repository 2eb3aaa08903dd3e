# The built-in root bundle of ks_http: Debian's ca-certificates (the public roots, one PEM file
# each), joined into one text that a generated source holds.
file(GLOB KS_ROOT_CERTS /usr/share/ca-certificates/mozilla/*.crt)
list(SORT KS_ROOT_CERTS)
if(NOT KS_ROOT_CERTS)
  message(FATAL_ERROR "no root certificates in /usr/share/ca-certificates/mozilla (package ca-certificates)")
endif()
set(KS_ROOTS_PEM "")
foreach(f IN LISTS KS_ROOT_CERTS)
  file(READ ${f} pem)
  string(APPEND KS_ROOTS_PEM "${pem}")
endforeach()
set(KS_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/roots_pem.cpp)
file(CONFIGURE OUTPUT ${KS_ROOTS_CPP} CONTENT
"// Generated from the ca-certificates bundle; do not edit.
#include <string_view>
namespace ks::tethra::detail {
extern const std::string_view kRootsPEM;
const std::string_view kRootsPEM = R\"pem(@KS_ROOTS_PEM@)pem\";
}
" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KS_ROOT_CERTS})
target_sources(ks_http PRIVATE ${KS_ROOTS_CPP})
