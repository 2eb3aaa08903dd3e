// The Redis probe's client: a pool that keeps no idle connection, so every connection taken from
// it is a new dial (a probe connection: common/probe_conn.h) and is closed when it is released.
// Each reply must come within the reply time-out counted from when its command was written, and
// all connections of one pool share the pool's budget. Commands and replies are never logged (a
// command may carry a password).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "discover/drivers/common/probe_conn.h"
#include "discover/drivers/redis/resp.h"

namespace ks::discover::redis {

// One connection of the pool. A failed dial shows as the error of the first command sent on it.
class PoolConn {
 public:
  PoolConn(std::unique_ptr<common::ProbeConn> conn, core::Error dialErr, core::Duration replyTimeout);
  ~PoolConn();
  PoolConn(const PoolConn&) = delete;
  PoolConn& operator=(const PoolConn&) = delete;

  // Sends the command and reads its reply. An error reply of the server is an error whose text
  // is the server's message ("NOAUTH Authentication required."); so is every failure of the
  // connection or of the reply's form, after which the connection is closed.
  core::Result<Reply> Do(const std::vector<std::string>& args);
  void Close();

 private:
  std::unique_ptr<common::ProbeConn> conn_;
  core::Error err_;
  core::Duration replyTimeout_;
  ReplyReader reader_;
};

class Pool {
 public:
  // Connections to address ("host:port") over TCP: each dial within connectTimeout, each reply
  // within replyTimeout of its command, everything within the budget.
  Pool(std::string address, core::Duration connectTimeout, core::Duration replyTimeout, common::ProbeBudget budget);

  // A new connection; never absent.
  std::unique_ptr<PoolConn> Get();
  // Nothing is held between calls, so there is nothing to close; kept for the callers' shape.
  void Close() {}

 private:
  std::string address_;
  core::Duration connectTimeout_, replyTimeout_;
  common::ProbeBudget budget_;
};

}  // namespace ks::discover::redis
