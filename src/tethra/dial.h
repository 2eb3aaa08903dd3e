// Dial: the time-out dialer. A connection is opened within the dial time-out with TCP keep-alive
// at three quarters of it; with a read/write time-out above 1 ns it comes wrapped in a toConn,
// which moves each direction's deadline at most once per counted second of the uptime counter, closes
// the connection when a read or write times out, numbers the wrapped connections and traces their
// opening and closing in the log. A wrapper ignores the deadlines its caller sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/hook.h"
#include "tethra/conn.h"
#include "tethra/context.h"
#include "tethra/proxy/dialer.h"

namespace ks::tethra {

// Opens a connection to address ("host:port") on network ("tcp", "tcp4", "tcp6"). ctx may be null;
// cancelling it abandons the name lookup and aborts the connect. The addresses of a name are tried
// one after another, each with its share of what is left of dialTimeout (0: no limit).
core::Result<ConnPtr> Dial(const ContextPtr& ctx, const std::string& network, const std::string& address,
                           core::Duration dialTimeout, core::Duration rwTimeout);

// The keep-alive period for a dial time-out: three quarters, on whole nanoseconds.
core::Duration KeepAlivePeriod(core::Duration dialTimeout);

// Dial behind the proxy package's Dialer, with rwTimeout read at every dial.
class timeoutCapableDialer : public proxy::Dialer {
 public:
  timeoutCapableDialer(core::Duration dialTimeout, const core::Duration* rwTimeout)
      : dialTimeout_(dialTimeout), rwTimeout_(rwTimeout) {}
  core::Result<ConnPtr> DialContext(const ContextPtr& ctx, const std::string& network,
                                    const std::string& address) override;
  core::Duration DialTimeout() const override { return dialTimeout_; }

 private:
  core::Duration dialTimeout_;
  const core::Duration* rwTimeout_;
};

// A connection wrapped with a read/write time-out (made by Dial only).
class toConn final : public Conn {
 public:
  toConn(ConnPtr conn, std::string head, core::Duration rwTimeout);
  // Closes as Close does; a failure of that close is swallowed.
  ~toConn() override;

  core::Error Close() override;
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  core::Result<size_t> Read(void* buf, size_t n) override;
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  core::Error SetDeadline(core::Time) override { return {}; }
  core::Error SetReadDeadline(core::Time) override { return {}; }
  core::Error SetWriteDeadline(core::Time) override { return {}; }
  core::Result<size_t> Write(const void* buf, size_t n) override;
  bool ReadReady() override { return conn_->ReadReady(); }
  void WatchCancel(ContextPtr ctx) override { conn_->WatchCancel(std::move(ctx)); }

  const std::string& head() const { return head_; }

 private:
  void handleError(const core::Error& err, const char* op);

  ConnPtr conn_;
  std::string head_;
  core::Duration rwTimeout_;
  std::atomic<uint32_t> uptimeOnRdDeadline_{0};
  std::atomic<uint32_t> uptimeOnWrDeadline_{0};
  std::atomic<uint32_t> closed_{0};
};

namespace detail {
// The process-wide counters of wrapped connections.
extern std::atomic<uint32_t> connIDCounter;
extern std::atomic<uint32_t> openConnCounter;
// The head text: "{conn:7 (20240102030405.25) addr:10.0.0.5:9042 tout:1s}".
std::string MakeHead(uint32_t id, core::Time dialTime, const std::string& address, core::Duration rwTimeout);
// The name resolver of Dial (sock::Resolve): all addresses of a name, 0 or an error code.
extern core::Hook<int(const std::string& host, std::vector<IP>* out)> resolveHook;
// The plain dial, without the wrapper and its log lines.
core::Result<ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& network, const std::string& address,
                              core::Duration dialTimeout, core::Duration keepAlive);
}  // namespace detail

}  // namespace ks::tethra
