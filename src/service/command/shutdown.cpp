/*
 * Turns an API command into a call of the supervisor's Stop, once the argument count, the
 * addressee and the flag have passed.
 */
#include "service/command/shutdown.h"

#include "core/fmt.h"
#include "core/strconv.h"

namespace ks::service::command::shutdown {

namespace {
constexpr const char* kName = "shutdown";
}

Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
            const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg) {
  if (args.size() > 1) return core::Errorf("invalid number of arguments for %s", kName);
  // The null test must stay ahead of HostID(), which is read through the pointer. Both agent and
  // host have to match.
  if (!super || agent != cfg.AppName() || host != super->HostID()) {
    return core::Errorf("%s valid only for the supervisor", kName);
  }
  bool flag = true;
  if (args.size() == 1) {
    auto [v, err] = core::ParseBool(args[0]);
    // An unreadable flag returns before Stop is called; it does not fall back to true.
    if (err) return Failf("wrong argument for %s: %s", kName, Given(args[0]));
    flag = v;
  }
  super->Stop(flag, "requested from API");
  return {};
}

}  // namespace ks::service::command::shutdown
