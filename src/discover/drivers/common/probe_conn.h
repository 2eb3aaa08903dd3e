// The probes' connection: how the Redis and CQL probes reach a listening address, which any local
// process may hold. Nothing the server does can keep a probe longer than its bounds:
//   - the dial waits no longer than the connect time-out, nor past the probe's budget;
//   - a reply must come within the reply time-out counted from when its request was written: the
//     deadline is set once then, so a server that trickles a byte now and then does not move it,
//     and it never lies past the budget;
//   - the connection watches the cancel signal of the discovery round (RoundContext): raising it
//     ends a dial, read or write under way at once, and later dials fail at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "tethra/conn.h"

namespace ks::discover::common {

// The end of a probe's budget: every connection of one probe shares it.
class ProbeBudget {
 public:
  explicit ProbeBudget(core::Duration total) : end_(core::Now() + total) {}
  core::Time end() const { return end_; }
  // The earlier of now + d and the budget's end.
  core::Time Cap(core::Duration d) const;

 private:
  core::Time end_;
};

class ProbeConn {
 public:
  // A TCP connection to address ("host:port").
  static core::Result<std::unique_ptr<ProbeConn>> Dial(const std::string& address, core::Duration connectTimeout,
                                                       const ProbeBudget& budget);
  ~ProbeConn();
  ProbeConn(const ProbeConn&) = delete;
  ProbeConn& operator=(const ProbeConn&) = delete;

  // Writes the whole request and fixes the deadline of everything up to the end of its reply:
  // replyTimeout from now, at most the budget's end.
  core::Error Request(std::string_view bytes, core::Duration replyTimeout);
  // At least one byte of the reply, or an error: the end of the stream, the passed deadline
  // (IsTimeout), the round's cancel signal (ErrCanceled).
  core::Result<size_t> Read(void* buf, size_t n);
  void Close();

 private:
  ProbeConn(tethra::ConnPtr conn, const ProbeBudget& budget) : conn_(std::move(conn)), budget_(budget) {}

  tethra::ConnPtr conn_;
  ProbeBudget budget_;
};

}  // namespace ks::discover::common
