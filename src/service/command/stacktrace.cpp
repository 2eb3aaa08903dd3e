/*
 * Aborts an agent's process so that it can write its trace, then makes sure that it ends. Run
 * refuses arguments and unsuitable names before identify looks for the process, and dump sends the
 * signals through the handle found.
 */
#include "service/command/stacktrace.h"

#include <chrono>

#include "core/fmt.h"
#include "core/strings.h"
#include "provider/sys/sys.h"
#include "service/command/agent_process.h"

namespace ks::service::command::stacktrace {

namespace ps = provider::ps;

core::Error dump(ps::Process& p) {
  // A destructor does the final kill, so it runs on both returns below, also when the abort signal
  // could not be sent.
  struct finally {
    ps::Process& p;
    ~finally() {
      core::Error err = p.Kill(ps::kSigKill);
      // After a refused signal the process may run on, so it is not waited for. The wait's error
      // is dropped because dump reports only the abort's.
      if (!err || err.Is(ps::ErrNoSuchProcess)) static_cast<void>(awaitEnd(p, killWait));
    }
  } last{p};
  if (core::Error err = p.Kill(ps::kSigAbort)) return err;
  provider::sys::Sleep(std::chrono::seconds(3));
  return {};
}

Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
            const std::shared_ptr<supervisor::Supervisor>& super, const Config&) {
  const Text prefix = Textf("%s [%s %d]:", "stacktrace", agent, host);
  if (!args.empty()) return Failf("%s invalid args %v", prefix, Given(args));
  if (!core::HasPrefix(agent, "ks-") || agent == "ks-steward") return Failf("%s invalid agent", prefix);
  auto [p, err] = identify(prefix, host, agent, super);
  if (err) return err;
  if (core::Error derr = dump(*p)) return Failf("%s SIGABRT failed: %v", prefix, derr);
  return {};
}

}  // namespace ks::service::command::stacktrace
