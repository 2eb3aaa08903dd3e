/*
 * Answers privilege questions from a bit field that is filled on demand.
 * CurrentProcessHasPrivileges hands the platform's two probes to one process-wide PrivilegeState,
 * whose Has runs each at most once under its mutex and then answers from the stored bits. isAdmin
 * and tryToGetSeDebugPrivilege hold the token logic, reach the system through a TokenApi table and
 * write one log line per call.
 */
#include "sys/privileges.h"

#include "log/log.h"

namespace ks::sys {

namespace internal {

namespace {

// Closes a handle on every way out of a scope.
struct Closer {
  // Held by reference, so the table must outlive the Closer.
  const TokenApi& api;
  w32::HANDLE h;
  ~Closer() { api.CloseHandle(h); }
};

}  // namespace

bool PrivilegeState::Has(Privilege asked, const PrivilegeProbe& probe) {
  if (asked == 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // 0 means not yet evaluated. kEvaluated keeps the field non-zero even for a non-administrator (1
  // + 8 = 9), so the test is not repeated.
  if (elevationBitflag_ == 0) {
    elevationBitflag_ = kEvaluated | kDebugUntried;
    switch (probe.isAdmin()) {
      case kUnelevatedAdmin:
        elevationBitflag_ |= kUnelevated;
        break;
      case kElevatedAdmin:
        elevationBitflag_ |= kElevated;
        break;
      default:
        break;
    }
  }
  if (asked & kPrivilegeDebug) {
    if (elevationBitflag_ & kDebugUntried) {
      // Cleared before the attempt, so a failure is remembered and not retried. An elevated
      // administrator goes from 13 to 5, then to 21 on success.
      elevationBitflag_ &= ~kDebugUntried;
      if (probe.tryToGetSeDebugPrivilege()) elevationBitflag_ |= kDebugHeld;
    }
    // A held debug privilege does not end the check: asked = 5 goes on to need elevation as well.
    if (!(elevationBitflag_ & kDebugHeld)) return false;
  }
  // An unelevated administrator fails here, since only kElevated counts.
  if (asked & (kPrivilegeElevatedAdmin | kPrivilegeAdmin)) return (elevationBitflag_ & kElevated) != 0;
  return true;
}

void LogPrivilegeLine(bool debug, const std::string& message) {
  if (debug) {
    // The message is an argument and not the format, so a percent sign in it is printed as it
    // stands.
    log::Debugf("%s", message);
  } else {
    log::Printf("%s", message);
  }
}

// A value that cannot be read counts as disabled. The answer only goes into isAdmin's log text and
// does not affect its verdict.
bool isUacEnabled(const TokenApi& api) {
  w32::RegNumber v =
      api.RegGetUint32(w32::kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                       "EnableLUA");
  return v.status == w32::kErrorSuccess && v.value == 1;
}

adminType isAdmin(const TokenApi& api, const PrivilegeLogFn& log) {
  std::string text = isUacEnabled(api) ? "isAdmin: UAC enabled;" : "isAdmin: UAC disabled;";
  // Captures text by reference, so the line includes what was appended after this point.
  auto verdict = [&](bool debug, const char* v, adminType result) {
    log(debug, text + " " + v);
    return result;
  };
  w32::HANDLE token = 0;
  if (!api.OpenProcessToken(api.GetCurrentProcess(), w32::kTokenQuery, &token)) {
    return verdict(false, "not an admin (OpenProcessToken failed)", kNotAdmin);
  }
  Closer closeToken{api, token};

  // The elevation type is for the log only; the verdict rests on the membership checks below.
  w32::TokenInformation type = api.GetTokenInformation(token, w32::kTokenElevationType);
  if (type.kind != w32::TokenInformation::Kind::kElevationType) {
    text += " TokenElevationType failed;";
  } else if (type.elevation == 1) {
    text += " TokenElevationTypeDefault;";
  } else if (type.elevation == 2) {
    text += " TokenElevationTypeFull;";
  } else {
    text += " TokenElevationTypeLimited;";
  }

  w32::SID admins = api.CreateWellKnownSid(w32::kWinBuiltinAdministratorsSid);
  if (admins.empty()) return verdict(false, "not an admin (CreateWellKnownSid failed)", kNotAdmin);
  // Under UAC an unelevated administrator's token holds the group for denial only, so this check
  // fails and the linked token is asked next.
  if (api.CheckTokenMembership(0, admins)) return verdict(true, "elevated admin", kElevatedAdmin);

  // A linked handle of 0 is no token: asking with 0 would test the effective token again.
  w32::TokenInformation linked = api.GetTokenInformation(token, w32::kTokenLinkedToken);
  if (linked.kind == w32::TokenInformation::Kind::kHandle && linked.handle != 0) {
    // Declared after closeToken, so the linked handle is closed first.
    Closer closeLinked{api, linked.handle};
    if (api.CheckTokenMembership(linked.handle, admins)) return verdict(false, "unelevated admin", kUnelevatedAdmin);
  }
  return verdict(false, "not an admin", kNotAdmin);
}

bool tryToGetSeDebugPrivilege(const TokenApi& api, const PrivilegeLogFn& log) {
  w32::HANDLE token = 0;
  if (!api.OpenProcessToken(api.GetCurrentProcess(), w32::kTokenAdjustPrivileges, &token)) {
    log(false, "tryToGetSeDebugPrivilege: OpenProcessToken failed");
    return false;
  }
  Closer closeToken{api, token};
  w32::LUID luid = 0;
  // The privilege's LUID is looked up by name because its value belongs to the running system.
  if (!api.LookupPrivilegeValue("", "SeDebugPrivilege", &luid)) {
    log(false, "tryToGetSeDebugPrivilege: LookupPrivilegeValue failed");
    return false;
  }
  w32::TOKEN_PRIVILEGES state{1, {{luid, w32::kSePrivilegeEnabled}}};
  if (!api.AdjustTokenPrivileges(token, false, state)) {
    log(false, "tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
    return false;
  }
  log(true, "tryToGetSeDebugPrivilege: success");
  return true;
}

}  // namespace internal

bool CurrentProcessHasPrivileges(Privilege asked) {
  static internal::PrivilegeState state;
  static const internal::PrivilegeProbe probe{platform::IsAdmin, platform::TryToGetSeDebugPrivilege};
  return state.Has(asked, probe);
}

}  // namespace ks::sys
