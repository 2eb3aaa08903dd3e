// A loopback server for the probes' tests: listens on 127.0.0.1 or ::1 on a port the system
// picks and hands each accepted connection, one after another, to the test's handler on a thread
// of its own. The destructor stops accepting and joins the thread, so a handler must end once its
// peer has closed (Hold and the reads of Conn do).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/panic.h"
#include "tethra/conn.h"
#include "tethra/socket.h"

namespace ks::discover::testing {

class Responder {
 public:
  using Handler = std::function<void(tethra::Conn&)>;

  Responder(bool v6, Handler handler) : handler_(std::move(handler)) {
    tethra::IP ip = v6 ? tethra::ParseIP("::1") : tethra::IP::V4(127, 0, 0, 1);
    if (int err = tethra::sock::Listen({ip, 0}, 16, &h_)) core::ThrowPanic("listen: " + tethra::sock::ErrorText(err));
    tethra::sock::Endpoint e;
    tethra::sock::LocalEndpoint(h_, &e);
    port_ = e.port;
    tethra::sock::NewWaker(&wakeRead_, &wakeWrite_);
    thread_ = core::Spawn([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    tethra::sock::Wake(wakeWrite_);
    thread_.join();
    tethra::sock::Close(h_);
    tethra::sock::CloseWaker(wakeRead_, wakeWrite_);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Reads until the peer closes (or 20 s pass), keeping what came.
  static std::string Hold(tethra::Conn& c) {
    c.SetReadDeadline(core::Now() + std::chrono::seconds(20));
    std::string got;
    char buf[4096];
    for (;;) {
      auto r = c.Read(buf, sizeof buf);
      if (r.err) return got;
      got.append(buf, r.value);
    }
  }

  // Reads exactly n bytes (what came when the peer closed sooner).
  static std::string ReadN(tethra::Conn& c, size_t n) {
    c.SetReadDeadline(core::Now() + std::chrono::seconds(20));
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      auto r = c.Read(got.data() + have, n - have);
      if (r.err) break;
      have += r.value;
    }
    got.resize(have);
    return got;
  }

 private:
  void Run() {
    while (!stop_) {
      tethra::sock::Handle c;
      if (tethra::sock::Accept(h_, &c) == 0) {
        tethra::sock::Handle r, w;
        tethra::sock::NewWaker(&r, &w);
        tethra::TCPConn conn(c, r, w);
        ++accepted_;
        handler_(conn);
        conn.Close();
        continue;
      }
      int err = 0;
      tethra::sock::Wait(h_, false, wakeRead_, 1000, &err);
    }
  }

  Handler handler_;
  tethra::sock::Handle h_ = tethra::sock::kNoHandle;
  tethra::sock::Handle wakeRead_ = tethra::sock::kNoHandle, wakeWrite_ = tethra::sock::kNoHandle;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether the loopback port can be listened on now (v6: ::1).
inline bool PortFree(bool v6, int port) {
  tethra::sock::Handle h;
  tethra::IP ip = v6 ? tethra::ParseIP("::1") : tethra::IP::V4(127, 0, 0, 1);
  if (tethra::sock::Listen({ip, static_cast<uint16_t>(port)}, 1, &h) != 0) return false;
  tethra::sock::Close(h);
  return true;
}

// A port the system has just handed out on 127.0.0.1 (free again when this returns).
inline int FreePort() {
  tethra::sock::Handle h;
  if (tethra::sock::Listen({tethra::IP::V4(127, 0, 0, 1), 0}, 1, &h) != 0) core::ThrowPanic("listen");
  tethra::sock::Endpoint e;
  tethra::sock::LocalEndpoint(h, &e);
  tethra::sock::Close(h);
  return e.port;
}

}  // namespace ks::discover::testing
