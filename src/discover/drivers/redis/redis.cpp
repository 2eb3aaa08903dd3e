/*
 * Decides whether a redis-server process is to be reported by talking to its listening addresses.
 * The validator walks the addresses under one budget, lets connect send PING, then sends ECHO on a
 * second connection to tell a plain server from a sentinel. The driver hands this validator to its
 * finder and has a fixed capture mode.
 */
#include "discover/drivers/redis/redis.h"

#include <exception>

#include "core/fmt.h"
#include "core/strings.h"
#include "discover/drivers/common/connectable.h"
#include "discover/drivers/common/host_agents.h"
#include "tethra/conn.h"

namespace ks::discover::redis {

const core::Error ErrAuthRequired = core::Error::Sentinel("Authentication required");

core::Duration probeTimeout = std::chrono::seconds(10);
core::Duration probeBudget = std::chrono::seconds(30);

namespace {

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

core::Result<std::unique_ptr<Pool>> connect(const std::string& bind) {
  return connect(bind, common::ProbeBudget(probeBudget));
}

core::Result<std::unique_ptr<Pool>> connect(const std::string& bind, const common::ProbeBudget& budget) {
  auto [address, perr] = common::GetConnectableHostAndPort(bind);
  if (perr) return {nullptr, perr};
  auto pool = std::make_unique<Pool>(address, probeTimeout, probeTimeout, budget);
  // Placeholder for an exception thrown before PING has a result; it then becomes the "prev" part
  // of the panic text.
  core::Error result = tethra::ErrEOF;
  try {
    auto conn = pool->Get();
    result = conn->Do({"PING"}).err;
    // The server's wording is matched case-sensitively: "NOAUTH Authentication required." contains
    // "Authentication" and becomes ErrAuthRequired, which the validator can recognise.
    if (result && (Contains(result.message(), "Authentication") || Contains(result.message(), "operation not permitted"))) {
      result = ErrAuthRequired;
    }
  } catch (const std::exception&) {
    result = core::Errorf("panic prev=%v", result);
  }
  if (result) {
    pool->Close();
    return {nullptr, result};
  }
  return {std::move(pool), {}};
}

core::Result<std::string> validator(const std::string& bindings) {
  core::Error giveBack = tethra::ErrUnexpectedEOF;
  // Created once outside the loop, so many slow addresses cannot each claim a full budget.
  const common::ProbeBudget budget(probeBudget);
  for (const std::string& piece : core::Split(bindings, ",")) {
    auto [pool, err] = connect(piece, budget);
    if (err.Is(ErrAuthRequired)) return {bindings, {}};
    if (err) {
      // A later connect failure replaces an earlier one, so the caller sees only the last.
      giveBack = core::Errorf("can't connect to {%s}: %v", piece, err);
      continue;
    }
    auto conn = pool->Get();
    auto echo = conn->Do({"ECHO", "blah"});
    conn->Close();
    pool->Close();
    if (!echo.err) return {bindings, {}};
    // A sentinel answer ends the search at once, even with addresses left; other ECHO errors move
    // on to the next address and leave giveBack as it was.
    if (Contains(echo.err.message(), "unknown command")) return {"", core::Error::New("sentinel mode")};
  }
  return {"", giveBack};
}

redisDriver::redisDriver()
    : FinderDriver(procname::NewFinder("Redis", {"redis-server"}, {}, {}, validator), drivers::kRedisAgents,
                   [] { return std::string("sniff"); }) {}

std::shared_ptr<redisDriver> RegisterRedis(Registry& registry) {
  auto d = std::make_shared<redisDriver>();
  drivers::RegisterFinderDriver(registry, "redis", d, drivers::kRedisAgents, {}, false);
  return d;
}

}  // namespace ks::discover::redis
