/*
 * Opens TCP connections within a time limit and wraps them so that stalled reads and writes time
 * out. Dial calls DialTCP, which parses the address, looks up a name on a detached thread, filters
 * the addresses by family and connects to them in turn; one deadline spans the lookup and the
 * attempts. The resulting TCPConn takes over the socket and the waker that the connect waits used.
 * With a read/write time-out, Dial adds a toConn, whose closed_ flag lets just one closing path
 * lower the open count.
 */
#include "tethra/dial.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/timeutil/timeutil.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "tethra/hostport.h"
#include "tethra/socket.h"

namespace ks::tethra {

namespace detail {

std::atomic<uint32_t> connIDCounter{0};
std::atomic<uint32_t> openConnCounter{0};

core::Hook<int(const std::string&, std::vector<IP>*)> resolveHook(sock::Resolve);

std::string MakeHead(uint32_t id, core::Time dialTime, const std::string& address, core::Duration rwTimeout) {
  core::LocalTm tm = core::ToLocal(dialTime);
  int64_t ns = core::UnixNano(dialTime) % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  std::string when = core::Sprintf("%04d%02d%02d%02d%02d%02d", tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second);
  // Hundredths of a second, cut and not rounded, without trailing zeros: 250 ms gives ".25", 500
  // ms ".5", 50 ms ".05", and less than 10 ms nothing, not even the dot.
  std::string frac = core::Sprintf("%02d", static_cast<int>(ns / 10'000'000));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) when += "." + frac;
  return core::Sprintf("{conn:%d (%s) addr:%s tout:%s}", id, when, address, rwTimeout);
}

namespace {

core::Error DialError(const std::string& network, const std::string& address, const core::Error& cause) {
  return core::Error::Wrap("dial " + network + " " + address + ": " + cause.message(), cause);
}

const core::Error& CanceledOp() {
  // Built on first use: ErrCanceled is defined in another source file, and the order in which
  // globals of different files are initialized is not fixed.
  static const core::Error e = core::Error::Wrap("operation was canceled", ErrCanceled);
  return e;
}

// The shared state of a name lookup, which a cancelled or timed-out dial leaves behind: the
// lookup thread finishes on its own and drops its answer.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  int rc = 0;
  std::vector<IP> ips;
};

core::Result<std::vector<IP>> Resolve(const ContextPtr& ctx, const std::string& network, const std::string& host,
                                      bool hasDeadline, core::SteadyTime deadline) {
  auto st = std::make_shared<Lookup>();
  // The thread shares ownership of st, so it can finish after the dial has returned. The resolver
  // runs before the lock is taken, so a slow lookup does not keep the waiter from timing out.
  if (core::Error err = core::TrySpawnDetached([st, host, resolve = resolveHook.get()] {
        std::vector<IP> ips;
        int rc = resolve(host, &ips);
        std::lock_guard<std::mutex> lock(st->mu);
        st->rc = rc;
        st->ips = std::move(ips);
        st->done = true;
        st->cv.notify_all();
      })) {
    return {{}, core::Error::New("dial " + network + ": lookup " + host + ": " + err.message())};
  }
  uint64_t id = 0;
  if (ctx) {
    // Registered before st->mu is taken: an already cancelled context runs the callback at once,
    // and the callback locks that mutex.
    id = ctx->OnCancel([st] {
      std::lock_guard<std::mutex> lock(st->mu);
      st->cancelled = true;
      st->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(st->mu);
  auto ready = [&] { return st->done || st->cancelled; };
  bool got = hasDeadline ? st->cv.wait_until(lock, deadline, ready) : (st->cv.wait(lock, ready), true);
  bool done = st->done, cancelled = st->cancelled;
  int rc = st->rc;
  std::vector<IP> ips = st->ips;
  // Cancel holds the context's lock while the callback takes st->mu, so calling Remove with st->mu
  // held could deadlock.
  lock.unlock();
  if (ctx) ctx->Remove(id);
  std::string what = "dial " + network + ": lookup " + host + ": ";
  // An answer that has arrived counts even if the cancel came too; DialTCP tests the context again
  // later.
  if (cancelled && !done) return {{}, core::Error::Wrap(what + CanceledOp().message(), ErrCanceled)};
  if (!got || !done) return {{}, core::Error::Wrap(what + ErrTimeout.message(), ErrTimeout)};
  if (rc != 0) return {{}, core::Error::New(what + sock::ResolveErrorText(rc))};
  return {std::move(ips), {}};
}

// One connect attempt on a socket whose waits also watch the waker.
int ConnectOne(sock::Handle h, const sock::Endpoint& to, sock::Handle wakeRead, bool hasDeadline,
               core::SteadyTime deadline, bool* timedOut, bool* woken) {
  // The result is 0 also when timedOut or woken is set, so the caller must look at those before it
  // takes 0 for a connection.
  int err = sock::Connect(h, to);
  if (err == 0) return 0;
  if (!sock::InProgress(err)) return err;
  for (;;) {
    int ms = -1;
    if (hasDeadline) {
      // Rounded up, so 0.4 ms left waits 1 ms and not 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Steady()).count();
      if (left <= 0) {
        *timedOut = true;
        return 0;
      }
      ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    switch (sock::Wait(h, true, wakeRead, ms, &err)) {
      case sock::WaitResult::kReady:
        // Writable means only that the attempt has ended; the socket's own result tells whether it
        // succeeded.
        return sock::ConnectResult(h);
      case sock::WaitResult::kWoken:
        *woken = true;
        return 0;
      case sock::WaitResult::kError:
        return err;
      case sock::WaitResult::kTimeout:
        break;  // the deadline is checked again
    }
  }
}

}  // namespace

core::Result<ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& network, const std::string& address,
                              core::Duration dialTimeout, core::Duration keepAlive) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return {nullptr, core::Error::New("dial " + network + " " + address + ": unknown network " + network)};
  }
  auto split = SplitHostPort(address);
  if (split.err) return {nullptr, core::Error::New("dial " + network + ": " + split.err.message())};
  int port = 0;
  if (!ParseDecimalPort(split.port, &port)) {
    return {nullptr, core::Error::New("dial " + network + ": lookup " + network + "/" + split.port + ": unknown port")};
  }
  if (ctx && ctx->Done()) return {nullptr, DialError(network, address, CanceledOp())};
  bool hasDeadline = dialTimeout > core::Duration::zero();
  // Fixed before the lookup, so a lookup of 3 s leaves 7 s of a 10 s limit for connecting. Without
  // a limit the value is not used.
  core::SteadyTime deadline = core::Steady() + dialTimeout;

  std::vector<IP> ips;
  std::string host = split.host.empty() ? "127.0.0.1" : split.host;
  IP literal = ParseIP(host);
  if (literal.valid()) {
    ips.push_back(literal);
  } else {
    auto [found, err] = Resolve(ctx, network, host, hasDeadline, deadline);
    if (err) return {nullptr, err};
    ips = std::move(found);
  }
  std::vector<IP> usable;
  for (const IP& ip : ips) {
    if (network == "tcp" || (network == "tcp4") == ip.is4()) usable.push_back(ip);
  }
  if (usable.empty()) {
    return {nullptr, DialError(network, address, core::Error::New("no suitable address found"))};
  }

  sock::Handle wakeRead, wakeWrite;
  if (int err = sock::NewWaker(&wakeRead, &wakeWrite)) {
    return {nullptr, DialError(network, address, core::Error::New("socket: " + sock::ErrorText(err)))};
  }
  uint64_t id = 0;
  // One waker serves all the attempts. The callback uses wakeWrite, so it is removed below before
  // the pair is closed or handed to the TCPConn.
  if (ctx) id = ctx->OnCancel([wakeWrite] { sock::Wake(wakeWrite); });

  core::Error first;
  sock::Handle connected = sock::kNoHandle;
  for (size_t i = 0; i < usable.size() && connected == sock::kNoHandle; ++i) {
    // Each address gets its share of the time left, at least 2 s when that much is left.
    bool partial = hasDeadline;
    core::SteadyTime until = deadline;
    if (hasDeadline) {
      auto now = core::Steady();
      auto left = deadline - now;
      if (left <= core::Duration::zero()) {
        if (!first) first = DialError(network, address, ErrTimeout);
        break;
      }
      auto share = left / static_cast<int64_t>(usable.size() - i);
      constexpr auto kSaneMinimum = std::chrono::seconds(2);
      // With 10 s left and 4 addresses, the first gets 2.5 s. With 3 s left and 3 addresses, the
      // share of 1 s becomes 2 s; if that is used up, the second address gets the last 1 s, and if
      // that goes too, the third is not tried.
      if (share < kSaneMinimum) share = left < kSaneMinimum ? left : core::Duration(kSaneMinimum);
      until = now + share;
    }
    sock::Endpoint to{usable[i], static_cast<uint16_t>(port)};
    std::string target = Addr{"tcp", to.ip, to.port}.String();
    sock::Handle h;
    if (int err = sock::Open(to.ip, &h)) {
      if (!first) first = DialError(network, target, core::Error::New("socket: " + sock::ErrorText(err)));
      continue;
    }
    bool timedOut = false, woken = false;
    int err = ConnectOne(h, to, wakeRead, partial, until, &timedOut, &woken);
    // Tested before err, which is 0 here too; a cancel ends the whole dial, so the other addresses
    // are not tried.
    if (woken) {
      sock::Close(h);
      if (!first) first = DialError(network, target, CanceledOp());
      break;
    }
    if (timedOut || err != 0) {
      sock::Close(h);
      if (!first) {
        first = timedOut ? DialError(network, target, ErrTimeout)
                         : DialError(network, target, core::Error::New("connect: " + sock::ErrorText(err)));
      }
      continue;
    }
    connected = h;
  }
  if (ctx) ctx->Remove(id);
  // A cancel that raced with a finished connect still fails the dial, and leaves the waker
  // signalled only on this failed path.
  if (connected != sock::kNoHandle && ctx && ctx->Done()) {
    sock::Close(connected);
    connected = sock::kNoHandle;
    first = DialError(network, address, CanceledOp());
  }
  if (connected == sock::kNoHandle) {
    sock::CloseWaker(wakeRead, wakeWrite);
    return {nullptr, first};
  }
  if (keepAlive > core::Duration::zero()) sock::SetKeepAlive(connected, keepAlive);
  return {std::make_shared<TCPConn>(connected, wakeRead, wakeWrite), {}};
}

}  // namespace detail

// A dial time-out of 10 s gives 7.5 s; 0 gives 0, for which DialTCP does not call SetKeepAlive.
core::Duration KeepAlivePeriod(core::Duration dialTimeout) { return dialTimeout * 3 / 4; }

core::Result<ConnPtr> Dial(const ContextPtr& ctx, const std::string& network, const std::string& address,
                           core::Duration dialTimeout, core::Duration rwTimeout) {
  core::Time dialTime = core::Now();
  auto [conn, err] = detail::DialTCP(ctx, network, address, dialTimeout, KeepAlivePeriod(dialTimeout));
  if (err) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address, dialTimeout, rwTimeout, err);
    return {nullptr, err};
  }
  if (rwTimeout <= core::Duration(1)) return {conn, {}};
  uint32_t id = detail::connIDCounter.fetch_add(1) + 1;
  uint32_t open = detail::openConnCounter.fetch_add(1) + 1;
  std::string head = detail::MakeHead(id, dialTime, address, rwTimeout);
  log::Debugln(head, "dial;", open, "open");
  if (auto* tcp = dynamic_cast<TCPConn*>(conn.get())) {
    // Whole seconds, cut: 2.7 s lingers for 2 s, while 500 ms, which would cut to 0, is raised to
    // 1 s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rwTimeout).count();
    tcp->SetLinger(secs < 1 ? 1 : static_cast<int>(secs));
  }
  return {std::make_shared<toConn>(std::move(conn), std::move(head), rwTimeout), {}};
}

core::Result<ConnPtr> timeoutCapableDialer::DialContext(const ContextPtr& ctx, const std::string& network,
                                                        const std::string& address) {
  // The pointer is read at each dial, so a changed value applies to later connections only, and
  // its target must outlive the dialer.
  return tethra::Dial(ctx, network, address, dialTimeout_, *rwTimeout_);
}

namespace {

// Whether the uptime counter has moved on since `last` was stored; stores it then. Only the thread of
// one direction touches its `last`.
bool NewSecond(std::atomic<uint32_t>& last) {
  const uint32_t now = uptime::Seconds();
  if (now == last.load(std::memory_order_relaxed)) return false;
  last.store(now, std::memory_order_relaxed);
  return true;
}

}  // namespace

toConn::toConn(ConnPtr conn, std::string head, core::Duration rwTimeout)
    : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rwTimeout) {}

toConn::~toConn() {
  if (closed_.load() == 0) Close();
}

core::Result<size_t> toConn::Read(void* buf, size_t n) {
  // Calls within the same counted second keep the older deadline, so with a 10 s time-out a read
  // may be given somewhat less than 10 s.
  if (NewSecond(uptimeOnRdDeadline_)) conn_->SetReadDeadline(core::Now() + rwTimeout_);
  auto r = conn_->Read(buf, n);
  if (r.err) handleError(r.err, "read");
  return r;
}

core::Result<size_t> toConn::Write(const void* buf, size_t n) {
  if (NewSecond(uptimeOnWrDeadline_)) conn_->SetWriteDeadline(core::Now() + rwTimeout_);
  auto r = conn_->Write(buf, n);
  if (r.err) handleError(r.err, "write");
  return r;
}

void toConn::handleError(const core::Error& err, const char* op) {
  // Other errors leave the connection open for its owner to close.
  if (!IsTimeout(err)) return;
  if (closed_.exchange(1) == 0) {
    uint32_t open = detail::openConnCounter.fetch_sub(1) - 1;
    log::Println(head_, op, "timeout, closing;", open, "open");
    // The failed operation has already returned and is no longer counted in the TCPConn, so this
    // Close does not wait for its own caller. It does wake an operation still blocked in the other
    // direction.
    conn_->Close();
  } else {
    log::Println(head_, op, "timeout");
  }
}

core::Error toConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t open = detail::openConnCounter.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  // The inner Close runs even when closed_ was already set, so a second call, or one after a
  // time-out, returns the inner connection's ErrClosed error.
  return conn_->Close();
}

}  // namespace ks::tethra
