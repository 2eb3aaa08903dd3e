/*
 * Runs blocking reads and writes over a non-blocking socket: a loop tries the call and, when it
 * would block, waits for the socket or the waker, then checks closing, cancellation and deadline
 * again. Another thread ends a wait by setting an atomic flag first and signalling the waker
 * second. An Op counts each operation in, so that Close can hold back the release of the handles
 * until the count is zero.
 */
#include "tethra/conn.h"

#include <climits>

#include "core/fmt.h"

namespace ks::tethra {

const core::Error ErrTimeout = core::Error::Sentinel("i/o timeout");
const core::Error ErrClosed = core::Error::Sentinel("use of closed network connection");
const core::Error ErrEOF = core::Error::Sentinel("EOF");
const core::Error ErrUnexpectedEOF = core::Error::Sentinel("unexpected EOF");

bool IsTimeout(const core::Error& err) { return err.Is(ErrTimeout); }

std::string Addr::String() const {
  if (!ip.valid()) return "";
  if (ip.is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

core::Error ReadFull(Conn& c, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = c.Read(static_cast<char*>(buf) + got, n - got);
    got += k;
    // The bytes that came with an error count first: a full buffer is a success, whatever the
    // error. For n = 8, an end of stream after 5 bytes gives ErrUnexpectedEOF, after none ErrEOF.
    if (err) {
      if (err.Is(ErrEOF) && got > 0 && got < n) return ErrUnexpectedEOF;
      if (got == n) return {};
      return err;
    }
  }
  return {};
}

// One read or write under way: holds the socket open until the operation ends.
class TCPConn::Op {
 public:
  explicit Op(TCPConn& c) : c_(c) {
    // The flag is tested and the count raised under one lock. Close sets the flag before it takes
    // this lock, so an operation is either counted before Close waits or turned away here.
    std::lock_guard<std::mutex> lock(c_.mu_);
    ok_ = !c_.closing_.load();
    if (ok_) ++c_.users_;
  }
  ~Op() {
    if (!ok_) return;
    std::lock_guard<std::mutex> lock(c_.mu_);
    if (--c_.users_ == 0) c_.cv_.notify_all();
  }
  bool ok() const { return ok_; }

 private:
  TCPConn& c_;
  bool ok_ = false;
};

TCPConn::TCPConn(sock::Handle h, sock::Handle wakeRead, sock::Handle wakeWrite)
    : h_(h), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
  sock::Endpoint e;
  if (sock::LocalEndpoint(h_, &e) == 0) local_.ip = e.ip, local_.port = e.port;
  if (sock::PeerEndpoint(h_, &e) == 0) remote_.ip = e.ip, remote_.port = e.port;
}

TCPConn::~TCPConn() {
  if (!closing_.load()) Close();
}

core::Error TCPConn::OpError(const char* op, const core::Error& cause) const {
  return core::Error::Wrap(
      core::Sprintf("%s tcp %s->%s: %s", op, local_.String(), remote_.String(), cause.message()), cause);
}

// Carries no cause, so unlike an OpError it matches none of the sentinels through Is().
core::Error TCPConn::SysError(const char* op, int code) const {
  return core::Error::New(
      core::Sprintf("%s tcp %s->%s: %s", op, local_.String(), remote_.String(), sock::ErrorText(code)));
}

bool TCPConn::Remaining(const std::atomic<int64_t>& deadline, int* ms) {
  int64_t d = deadline.load();
  if (d == 0) {
    *ms = -1;
    return true;
  }
  int64_t left = d - core::UnixNano(core::Now());
  if (left <= 0) return false;
  // Rounds up, so 1 ns left waits 1 ms and 1.5 ms waits 2 ms; rounding down would give waits of 0
  // ms and a busy loop just before the deadline.
  int64_t m = (left + 999'999) / 1'000'000;
  *ms = m > INT_MAX ? INT_MAX : static_cast<int>(m);
  return true;
}

core::Result<size_t> TCPConn::Read(void* buf, size_t n) {
  Op op(*this);
  if (!op.ok()) return {0, OpError("read", ErrClosed)};
  // Receiving into an empty buffer could return 0, which the loop would take for the end of the
  // stream.
  if (n == 0) return {0, {}};
  for (;;) {
    if (closing_.load()) return {0, OpError("read", ErrClosed)};
    if (cancelled_.load()) return {0, OpError("read", ErrCanceled)};
    int ms;
    if (!Remaining(rdDeadline_, &ms)) return {0, OpError("read", ErrTimeout)};
    int err = 0;
    long r = sock::Recv(h_, buf, n, &err);
    if (r > 0) return {static_cast<size_t>(r), {}};
    // Close shuts the socket down, which can make the receive return 0; testing the flag first
    // keeps that from passing for ErrEOF.
    if (closing_.load()) return {0, OpError("read", ErrClosed)};
    if (r == 0) return {0, ErrEOF};
    if (!sock::WouldBlock(err)) return {0, SysError("read", err)};
    if (sock::Wait(h_, false, wakeRead_, ms, &err) == sock::WaitResult::kError) return {0, SysError("read", err)};
  }
}

core::Result<size_t> TCPConn::Write(const void* buf, size_t n) {
  Op op(*this);
  if (!op.ok()) return {0, OpError("write", ErrClosed)};
  size_t done = 0;
  while (done < n) {
    if (closing_.load()) return {done, OpError("write", ErrClosed)};
    if (cancelled_.load()) return {done, OpError("write", ErrCanceled)};
    int ms;
    if (!Remaining(wrDeadline_, &ms)) return {done, OpError("write", ErrTimeout)};
    int err = 0;
    long r = sock::Send(h_, static_cast<const char*>(buf) + done, n - done, &err);
    if (r >= 0) {
      // A send may take only a part: if 4 of 10 bytes go out, the next pass sends from offset 4,
      // and an error then reports 4.
      done += static_cast<size_t>(r);
      continue;
    }
    if (closing_.load()) return {done, OpError("write", ErrClosed)};
    if (!sock::WouldBlock(err)) return {done, SysError("write", err)};
    if (sock::Wait(h_, true, wakeRead_, ms, &err) == sock::WaitResult::kError) return {done, SysError("write", err)};
  }
  return {done, {}};
}

bool TCPConn::ReadReady() {
  Op op(*this);
  if (!op.ok() || closing_.load() || cancelled_.load()) return true;
  int err = 0;
  return sock::Wait(h_, false, wakeRead_, 0, &err) != sock::WaitResult::kTimeout;
}

core::Error TCPConn::SetDeadline(core::Time t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

core::Error TCPConn::SetReadDeadline(core::Time t) {
  if (closing_.load()) return OpError("set", ErrClosed);
  rdDeadline_.store(t == core::Time{} ? 0 : core::UnixNano(t));
  return {};
}

core::Error TCPConn::SetWriteDeadline(core::Time t) {
  if (closing_.load()) return OpError("set", ErrClosed);
  wrDeadline_.store(t == core::Time{} ? 0 : core::UnixNano(t));
  return {};
}

void TCPConn::StopWatching() {
  if (ctx_) ctx_->Remove(ctxID_);
  ctx_.reset();
}

void TCPConn::WatchCancel(ContextPtr ctx) {
  StopWatching();
  if (!ctx || closing_.load()) return;
  ctx_ = std::move(ctx);
  ctxID_ = ctx_->OnCancel([this] {
    // Flag before wake-up: the loop that wakes must find cancelled_ set, or it would go back to
    // waiting.
    cancelled_.store(true);
    sock::Wake(wakeWrite_);
  });
}

core::Error TCPConn::SetLinger(int seconds) {
  Op op(*this);
  if (!op.ok()) return OpError("set", ErrClosed);
  if (int err = sock::SetLinger(h_, seconds)) return SysError("set", err);
  return {};
}

core::Error TCPConn::Close() {
  if (closing_.exchange(true)) return OpError("close", ErrClosed);
  // Wake the operations under way first; the socket is released once they have left.
  sock::Shutdown(h_);
  sock::Wake(wakeWrite_);
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return users_ == 0; });
  }
  // The order matters: with no operation left the handles have no user, and once StopWatching
  // returns no cancel callback can signal the waker that is closed next.
  StopWatching();
  sock::Close(h_);
  sock::CloseWaker(wakeRead_, wakeWrite_);
  return {};
}

}  // namespace ks::tethra
