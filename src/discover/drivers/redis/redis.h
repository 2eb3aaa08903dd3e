// The Redis driver "redis": finds processes named "redis-server" and reports each whose listening
// addresses hold a Redis server that is not in sentinel mode.
//
// The probe (validator) tries the process's addresses in order: PING on one connection to see
// that a Redis server answers (a server that demands a password counts as found, unprobed
// further), then ECHO on another, whose "unknown command" answer marks a sentinel, which is not
// reported. A process that passes is reported with its whole bindings text.
//
// Runs only inside a discovery round, on the round's thread: no lock.
#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "discover/drivers/redis/client.h"
#include "discover/drivers/common/finder_driver.h"
#include "discover/service/registry.h"
#include "discover/util/procname/finder.h"

namespace ks::discover {
class Registry;
}

namespace ks::discover::redis {

// "Authentication required": the server answered PING by asking for a password. By identity.
extern const core::Error ErrAuthRequired;

// The probe's connect time-out and the time-out of each reply (counted from when its command was
// written), 10 seconds each; and the budget of one validator call, all addresses and connections
// included, 30 seconds. Tests shorten them; nothing else writes them.
extern core::Duration probeTimeout;
extern core::Duration probeBudget;

// A pool for one listening address (a wildcard host at the loopback address) whose server has
// answered PING; or the reason why not: the bind's parse error, ErrAuthRequired, the PING's
// failure, or "panic prev=<error>" when the client failed unexpectedly. The pool's connections
// share the budget (a new one of probeBudget when none is given).
core::Result<std::unique_ptr<Pool>> connect(const std::string& bind, const common::ProbeBudget& budget);
core::Result<std::unique_ptr<Pool>> connect(const std::string& bind);

// The finder's bindings validator: the bindings unchanged when one address passes, else "" with
// the reason ("sentinel mode", "can't connect to {<address>}: <error>", "unexpected EOF").
core::Result<std::string> validator(const std::string& bindings);

class redisDriver : public drivers::FinderDriver {
 public:
  // Its finder, handed the host options {"query-capture": "sniff"} and the Redis agent set.
  redisDriver();
};

// Registers the driver (agents ks-redis-metrics, ks-redis-query; the finder's options); returns it.
std::shared_ptr<redisDriver> RegisterRedis(Registry& registry);

}  // namespace ks::discover::redis
