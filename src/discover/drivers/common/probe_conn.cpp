/*
 * A connection for short probes whose dialing and requests are held to a shared time budget. Dial
 * opens it, Request sets a deadline and sends, and Read takes the reply under the deadline already
 * set.
 */
#include "discover/drivers/common/probe_conn.h"

#include <algorithm>

#include "discover/service/round.h"
#include "tethra/dial.h"

namespace ks::discover::common {

// The earlier instant wins: a 5 s request with 2 s of budget left ends after 2 s.
core::Time ProbeBudget::Cap(core::Duration d) const { return std::min(core::Now() + d, end_); }

core::Result<std::unique_ptr<ProbeConn>> ProbeConn::Dial(const std::string& address, core::Duration connectTimeout,
                                                         const ProbeBudget& budget) {
  const auto left = std::chrono::duration_cast<core::Duration>(budget.end() - core::Now());
  // A spent budget fails as a time-out without dialing.
  if (left <= core::Duration::zero()) return {nullptr, tethra::ErrTimeout};
  tethra::ContextPtr ctx = RoundContext();
  // No read/write time-out of the dialer's: its deadlines move with every read, these do not.
  auto [conn, err] = tethra::Dial(ctx, "tcp", address, std::min(connectTimeout, left), core::Duration::zero());
  if (err) return {nullptr, err};
  // The round's context may be null; otherwise its cancellation is tied to the connection.
  if (ctx) conn->WatchCancel(ctx);
  return {std::unique_ptr<ProbeConn>(new ProbeConn(std::move(conn), budget)), {}};
}

ProbeConn::~ProbeConn() { Close(); }

void ProbeConn::Close() {
  if (conn_) conn_->Close();
  // Clearing the pointer makes a second Close harmless and later calls return ErrClosed.
  conn_.reset();
}

core::Error ProbeConn::Request(std::string_view bytes, core::Duration replyTimeout) {
  if (!conn_) return tethra::ErrClosed;
  conn_->SetDeadline(budget_.Cap(replyTimeout));
  auto wrote = conn_->Write(bytes.data(), bytes.size());
  if (wrote.err) return wrote.err;
  if (wrote.value < bytes.size()) return tethra::ErrUnexpectedEOF;
  return {};
}

core::Result<size_t> ProbeConn::Read(void* buf, size_t n) {
  if (!conn_) return {0, tethra::ErrClosed};
  return conn_->Read(buf, n);
}

}  // namespace ks::discover::common
