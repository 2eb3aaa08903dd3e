// The administrator test and the debug-privilege attempt over the w32 wrappers.
#include "sys/privileges.h"
#include "w32/w32.h"

namespace ks::sys::platform {

namespace {

// Binds the calls to the w32 wrappers. The table is built at the first call and lasts as long as
// the process, so the references that the Closers keep stay valid. The lambdas fix the parameter
// types and pass their arguments on unchanged.
const internal::TokenApi& Api() {
  static const internal::TokenApi api{
      w32::GetCurrentProcess,
      w32::OpenProcessToken,
      w32::CloseHandle,
      w32::GetTokenInformation,
      w32::CreateWellKnownSid,
      w32::CheckTokenMembership,
      [](w32::HKEY k, const std::string& sub, const std::string& v) { return w32::RegGetUint32(k, sub, v); },
      [](const std::string& sys, const std::string& name, w32::LUID* luid) {
        return w32::LookupPrivilegeValue(sys, name, luid);
      },
      w32::AdjustTokenPrivileges,
  };
  return api;
}

}  // namespace

// The decision is made in internal::isAdmin; this supplies the real calls and log.
internal::adminType IsAdmin() { return internal::isAdmin(Api(), internal::LogPrivilegeLine); }

bool TryToGetSeDebugPrivilege() { return internal::tryToGetSeDebugPrivilege(Api(), internal::LogPrivilegeLine); }

}  // namespace ks::sys::platform
