/*
 * Ends one process by pid after proving that it is the one meant. Run parses all three arguments
 * before it looks anything up, then compares the name and the host id on the found handle, and
 * only then passes that handle to kill. The host compared is the one in the arguments; the
 * notice's host and agent are ignored.
 */
#include "service/command/killproc.h"

#include "core/fmt.h"
#include "core/strconv.h"
#include "log/log.h"
#include "service/command/agent_process.h"

namespace ks::service::command::killproc {

namespace ps = provider::ps;

namespace {
constexpr const char* kName = "killproc";
}

core::Error kill(ps::Process& p) {
  if (core::Error err = p.Kill(ps::kSigKill)) {
    // Already gone is the result that was wanted, so there is nothing to wait for.
    if (err.Is(ps::ErrNoSuchProcess)) return {};
    // Refused (access denied): the process goes on running, and waiting would never end.
    return core::Errorf("failed to terminate process %d: %s", p.Pid(), err);
  }
  return awaitEnd(p, killWait);
}

Failure Run(uint64_t, const std::string&, const std::vector<std::string>& args,
            const std::shared_ptr<supervisor::Supervisor>&, const Config&) {
  if (args.size() != 3) return core::Errorf("invalid number of arguments for %s", kName);
  const std::string& name = args[0];
  auto [host, herr] = core::ParseUint(args[1], 10, 64);
  if (herr) return Failf("invalid host for %s: %s", kName, Given(args[1]));
  // The limit of 32 bits makes the cast below lossless: "4294967297" is refused here instead of
  // turning into pid 1.
  auto [pid64, perr] = core::ParseInt(args[2], 10, 32);
  if (perr || pid64 <= 0) return Failf("invalid pid for %s: %s", kName, Given(args[2]));
  const int pid = static_cast<int>(pid64);

  log::Printf("instructed to kill %.200q, pid %d%s", name, pid, host != 0 ? core::Sprintf(", host %d", host) : "");
  auto [p, ferr] = ps::FindProcess(pid);
  // Not found comes in two shapes, the error or an empty handle without one; both count as
  // success.
  if (ferr.Is(ps::ErrNoSuchProcess) || (!ferr && !p)) {
    log::Warnf("unable to find pid %d", pid);
    return {};
  }
  // Not gone, only out of reach (access denied, an image without a path): not killed either.
  if (ferr) return core::Errorf("unable to find pid %d: %s", pid, ferr);
  // A pid can be reused after its process ended, so the base name must match exactly before
  // anything is signalled.
  if (const std::string base = p->BaseName(); base != name) {
    return Failf("wrong process name in %s: pid %d is %s, not %s", kName, pid, Given(base), Given(name));
  }
  // Host 0 skips this check, and the name alone decides.
  if (host != 0) {
    std::optional<uint64_t> found = hostIDArg(p->Args());
    if (!found) return core::Errorf("no host id found for pid %d", pid);
    if (*found != host) return core::Errorf("bad host %d for pid %d; running with %d", host, pid, *found);
  }
  return kill(*p);
}

}  // namespace ks::service::command::killproc
