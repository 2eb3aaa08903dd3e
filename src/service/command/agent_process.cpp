/*
 * Finds the process of an agent instance and confirms its identity before a command acts on it,
 * then offers a bounded wait for its end. identify goes from supervisor to instance to pid to
 * process, and checks the executable name and the host id that hostIDArg parses from the
 * arguments. The first failed step returns a null process with its reason.
 */
#include "service/command/agent_process.h"

#include <chrono>
#include <thread>

#include "core/duration.h"
#include "core/fmt.h"
#include "core/strings.h"

namespace ks::service::command {

namespace ps = provider::ps;

std::optional<uint64_t> hostIDArg(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--host-id=";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!core::HasPrefix(a, kPrefix)) continue;
    a.remove_prefix(kPrefix.size());
    size_t digits = 0;
    while (digits < a.size() && a[digits] >= '0' && a[digits] <= '9') ++digits;
    // An argument without digits does not end the search; a later one may still count.
    if (digits == 0) continue;
    uint64_t v = 0;
    bool fits = true;
    for (size_t k = 0; k < digits; ++k) {
      const auto d = static_cast<uint64_t>(a[k] - '0');
      // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a next digit of 5
      // still fits, 6 does not.
      if (v > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits) return v;
  }
  return std::nullopt;
}

bool isAgentExecutable(const std::string& baseName, const std::string& agent) {
  return baseName == agent || baseName == agent + ".exe";
}

Identified identify(const Text& prefix, uint64_t host, const std::string& agent,
                    const std::shared_ptr<supervisor::Supervisor>& super) {
  // Zero is refused up front, because "--host-id=0" parses as a valid number and would otherwise
  // match.
  if (host == 0) return {nullptr, Failf("%s invalid host zero", prefix)};
  if (!super) return {nullptr, Failf("%s nil instance", prefix)};
  auto [inst, ierr] = super->GetInstance(host, agent);
  if (ierr) return {nullptr, Failf("%s cannot find instance: %v", prefix, ierr)};
  if (!inst) return {nullptr, Failf("%s nil instance", prefix)};
  auto [pid, perr] = inst->Pid();
  if (perr) return {nullptr, Failf("%s cannot determine pid: %v", prefix, perr)};
  if (pid == 0) return {nullptr, Failf("%s pid is zero", prefix)};
  auto [p, ferr] = ps::FindProcess(pid);
  if (ferr || !p) return {nullptr, Failf("%s unable to find pid", prefix)};
  // Name and arguments are read from the process found, so a stale pid now held by another program
  // is rejected here.
  if (const std::string base = p->BaseName(); !isAgentExecutable(base, agent)) {
    return {nullptr, Failf("%s wrong process name %q", prefix, base)};
  }
  std::optional<uint64_t> found = hostIDArg(p->Args());
  if (!found) return {nullptr, Failf("%s host not found", prefix)};
  if (*found != host) return {nullptr, Failf("%s bad host %d", prefix, *found)};
  return {p, {}};
}

core::Duration killWait = std::chrono::seconds(10);

core::Error awaitEnd(ps::Process& p, core::Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // Liveness is tested before the deadline, so an already ended process succeeds even with a zero
  // bound. The steady clock keeps wall-clock changes from altering the wait.
  while (p.IsAlive()) {
    if (std::chrono::steady_clock::now() >= end) {
      return core::Errorf("process %d did not end within %s", p.Pid(), core::FormatDuration(bound));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace ks::service::command
