// The check-in service: tells the API once in every check-in interval that the supervisor on
// this host is alive, and sends the supervisor's start-up event. The status a check-in carries and
// the call itself belong to the check-in functions, reached through the system provider's hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/config/views.h"
#include "core/hook.h"
#include "service/service.h"

namespace ks::service::checkin {

// AppName, CheckinInterval, SturdilyRunOpts, Version.
using Config = app::config::CheckinConfig;

class CheckinService : public Service {
 public:
  // Records the task "Started" as "OK" and sends one check-in, on the calling thread.
  void Init() override = 0;
  // One check-in.
  virtual void Send() = 0;
  // The agent start-up event (a failure is logged by the check-in functions).
  virtual void SendStartupEvent() = 0;
  // After Start: nothing until the next multiple of the interval since the Unix epoch, then one
  // check-in in every window of the interval's whole seconds, at the second the host and the
  // window decide. A start after a stop goes on with the same tick source.
  void Start() override = 0;
  // Calls off a periodic check-in in flight (its request ends at once) and starts no more.
  void Stop() override = 0;
};

// newCheckin(host id, build text, options): the service, not started, with the check-in status
// set up for the program's name and version and the build text. An interval below one second is
// used as one second (with a WARN line).
extern core::Hook<std::shared_ptr<CheckinService>(uint64_t hostID, const std::string& deps,
                                                  std::shared_ptr<const Config> cfg)>
    NewCheckin;

}  // namespace ks::service::checkin
