// The Redis probe's client: a pool that keeps no idle connection, so every connection taken from
// it is a new dial with the pool's time-outs and is closed when it is released. Commands and
// replies are never logged (a command may carry a password); the network layer logs only the
// address of each connection it opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "discover/drivers/redis/resp.h"
#include "tethra/conn.h"

namespace ks::discover::redis {

// One connection of the pool. A failed dial shows as the error of the first command sent on it.
class PoolConn {
 public:
  PoolConn(tethra::ConnPtr conn, core::Error dialErr);
  ~PoolConn();
  PoolConn(const PoolConn&) = delete;
  PoolConn& operator=(const PoolConn&) = delete;

  // Sends the command and reads its reply. An error reply of the server is an error whose text
  // is the server's message ("NOAUTH Authentication required."); so is every failure of the
  // connection or of the reply's form, after which the connection is closed.
  core::Result<Reply> Do(const std::vector<std::string>& args);
  void Close();

 private:
  tethra::ConnPtr conn_;
  core::Error err_;
  ReplyReader reader_;
};

class Pool {
 public:
  // Connections to address ("host:port") over TCP: each dial within connectTimeout, each read and
  // write within rwTimeout.
  Pool(std::string address, core::Duration connectTimeout, core::Duration rwTimeout);

  // A new connection; never absent.
  std::unique_ptr<PoolConn> Get();
  // Nothing is held between calls, so there is nothing to close; kept for the callers' shape.
  void Close() {}

 private:
  std::string address_;
  core::Duration connectTimeout_, rwTimeout_;
};

}  // namespace ks::discover::redis
