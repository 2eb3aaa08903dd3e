// The advapi32.dll wrappers.
#include "w32/binding.h"
#include "w32/protocol.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

// Binds procedures of advapi32 and wraps them in functions with C++ argument types. Each wrapper
// normally gets a function pointer by calling its Proc object and hands it to the matching
// function ending in With, which takes the procedure as a parameter. Some wrappers test their
// arguments first, so that a rejected call never touches the Proc. The Proc objects are constinit,
// so they need no dynamic initialization and other static initializers can use them.
constinit Proc<uint32_t (*)(HKEY, const char16_t*, const char16_t*, uint32_t, uint32_t*, void*, uint32_t*)>
    pRegGetValueW{kAdvapi32, "RegGetValueW"};
// This and the procedures below return a BOOL, nonzero for success, while RegGetValueW returns an
// error code, zero for success.
constinit Proc<int32_t (*)(HANDLE, uint32_t, HANDLE*)> pOpenProcessToken{kAdvapi32, "OpenProcessToken"};
constinit Proc<int32_t (*)(const char16_t*, const char16_t*, uint32_t*)> pLookupPrivilegeValueW{
    kAdvapi32, "LookupPrivilegeValueW"};
constinit Proc<int32_t (*)(HANDLE, int32_t, const void*, uint32_t, void*, uint32_t*)> pAdjustTokenPrivileges{
    kAdvapi32, "AdjustTokenPrivileges"};
constinit Proc<int32_t (*)(HANDLE, uint32_t, void*, uint32_t, uint32_t*)> pGetTokenInformation{kAdvapi32,
                                                                                               "GetTokenInformation"};
constinit Proc<int32_t (*)(uint32_t, const void*, void*, uint32_t*)> pCreateWellKnownSid{kAdvapi32,
                                                                                         "CreateWellKnownSid"};
// The return value only says whether the check ran; membership itself comes back through the
// int32_t pointer.
constinit Proc<int32_t (*)(HANDLE, const void*, int32_t*)> pCheckTokenMembership{kAdvapi32, "CheckTokenMembership"};

}  // namespace

std::string RegGetString(HKEY key, std::string_view subkey, std::string_view value) {
  return RegGetStringWith(pRegGetValueW(), key, subkey, value);
}

RegNumber RegGetUint32(HKEY key, std::string_view subkey, std::string_view value) {
  return RegGetUint32With(pRegGetValueW(), key, subkey, value);
}

bool OpenProcessToken(HANDLE process, uint32_t access, HANDLE* token) {
  // The nil check comes before binding, so that it holds even where the procedure is missing.
  if (token == nullptr) return OpenProcessTokenWith(nullptr, process, access, token);
  return OpenProcessTokenWith(pOpenProcessToken(), process, access, token);
}

bool LookupPrivilegeValue(std::string_view systemName, std::string_view name, LUID* luid) {
  // A null luid takes the path without binding, as a null token does in OpenProcessToken.
  if (luid == nullptr) return LookupPrivilegeValueWith(nullptr, systemName, name, luid);
  return LookupPrivilegeValueWith(pLookupPrivilegeValueW(), systemName, name, luid);
}

bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES& newState) {
  return AdjustTokenPrivilegesWith(pAdjustTokenPrivileges(), token, disableAll, newState);
}

TokenInformation GetTokenInformation(HANDLE token, TokenInformationClass cls) {
  // Only these two classes reach the system; any other gives a default TokenInformation before
  // binding. Supporting another class means extending this test too.
  if (cls != kTokenElevationType && cls != kTokenLinkedToken) return {};
  return GetTokenInformationWith(pGetTokenInformation(), token, cls);
}

SID CreateWellKnownSid(WellKnownSidType type) { return CreateWellKnownSidWith(pCreateWellKnownSid(), type); }

bool CheckTokenMembership(HANDLE token, const SID& sid) {
  // An empty SID counts as not a member, decided before binding, so false alone does not show that
  // the token was checked.
  if (sid.empty()) return false;
  return CheckTokenMembershipWith(pCheckTokenMembership(), token, sid);
}

}  // namespace ks::w32
