// Connections: the one model for every socket of the program. A Conn is blocking; a read or a
// write waits (in poll or select) until it can go on, its deadline passes, the connection is
// closed from another thread, or the context it watches is cancelled.
//
// Errors: a passed deadline gives an error whose text ends in "i/o timeout" and which Is()
// ErrTimeout (IsTimeout); a read at the end of the stream gives ErrEOF; an operation on a closed
// connection gives one that Is() ErrClosed, and so does a second Close: there is one real close,
// ever. Closing wakes a thread blocked in a read or a write of the same connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "tethra/context.h"
#include "tethra/ip.h"
#include "tethra/socket.h"

namespace ks::tethra {

extern const core::Error ErrTimeout;  // "i/o timeout"
extern const core::Error ErrClosed;   // "use of closed network connection"
extern const core::Error ErrEOF;      // "EOF"
extern const core::Error ErrUnexpectedEOF;  // "unexpected EOF"

// Whether err is (or wraps) a time-out of the connection layer.
bool IsTimeout(const core::Error& err);

// A network address: "127.0.0.1:80", "[::1]:80".
struct Addr {
  std::string network = "tcp";
  IP ip;
  uint16_t port = 0;
  std::string String() const;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual core::Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // At least one byte, or an error (ErrEOF at the end of the stream); 0 bytes for n == 0.
  virtual core::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual Addr RemoteAddr() const = 0;
  // Absolute deadlines; the zero Time (epoch) means none. A deadline moved while an operation
  // waits applies from that operation's next wait.
  virtual core::Error SetDeadline(core::Time t) = 0;
  virtual core::Error SetReadDeadline(core::Time t) = 0;
  virtual core::Error SetWriteDeadline(core::Time t) = 0;
  // Writes all n bytes, or returns how many went out with the error.
  virtual core::Result<size_t> Write(const void* buf, size_t n) = 0;
  // Whether a read would end at once: bytes or the end of the stream have arrived, or the
  // connection failed or was closed. Never waits and takes nothing from the stream. An idle
  // kept-alive connection that is ready for a read has been given up by its peer.
  virtual bool ReadReady() = 0;
  // From now on reads and writes also end once ctx is cancelled, with an error that Is()
  // ErrCanceled, and the connection stays unusable for them; null stops watching. Not to be called
  // while a read or write of the connection is under way.
  virtual void WatchCancel(ContextPtr ctx) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly n bytes: ErrEOF when the stream ended before the first, ErrUnexpectedEOF when it
// ended later, or the read's error.
core::Error ReadFull(Conn& c, void* buf, size_t n);

// A TCP connection over a connected non-blocking socket.
class TCPConn final : public Conn {
 public:
  // Takes the socket and the wake-up pair (sock::NewWaker).
  TCPConn(sock::Handle h, sock::Handle wakeRead, sock::Handle wakeWrite);
  ~TCPConn() override;

  core::Error Close() override;
  Addr LocalAddr() const override { return local_; }
  core::Result<size_t> Read(void* buf, size_t n) override;
  Addr RemoteAddr() const override { return remote_; }
  core::Error SetDeadline(core::Time t) override;
  core::Error SetReadDeadline(core::Time t) override;
  core::Error SetWriteDeadline(core::Time t) override;
  core::Result<size_t> Write(const void* buf, size_t n) override;
  bool ReadReady() override;
  void WatchCancel(ContextPtr ctx) override;

  // Lingering on close for whole seconds.
  core::Error SetLinger(int seconds);

 private:
  class Op;
  core::Error OpError(const char* op, const core::Error& cause) const;
  core::Error SysError(const char* op, int code) const;
  // The wait in ms until the deadline (-1: none); false when it has passed.
  static bool Remaining(const std::atomic<int64_t>& deadline, int* ms);
  void StopWatching();

  sock::Handle h_, wakeRead_, wakeWrite_;
  Addr local_, remote_;
  std::atomic<int64_t> rdDeadline_{0}, wrDeadline_{0};  // Unix ns, 0: none
  std::atomic<bool> closing_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;  // reads and writes under way; the socket is released when none is left
  ContextPtr ctx_;
  uint64_t ctxID_ = 0;
};

}  // namespace ks::tethra
