// Loopback servers for the network tests: a listener on 127.0.0.1 whose accepted connections are
// the package's own TCPConn, and a captured log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/fmt.h"
#include "tethra/conn.h"
#include "log/capture.h"
#include "log/log.h"
#include "tethra/socket.h"

namespace ks::tethra::testing {

class Listener {
 public:
  explicit Listener(int backlog = 16) {
    sock::Endpoint at{IP::V4(127, 0, 0, 1), 0};
    if (int err = sock::Listen(at, backlog, &h_)) throw std::runtime_error("listen: " + sock::ErrorText(err));
    sock::Endpoint e;
    sock::LocalEndpoint(h_, &e);
    port_ = e.port;
    sock::NewWaker(&wakeRead_, &wakeWrite_);
  }
  ~Listener() { Close(); }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection, or null when none came within the time or Stop was called and none is
  // waiting.
  ConnPtr Accept(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + within;
    for (bool stopped = false;; ) {
      sock::Handle c;
      if (sock::Accept(h_, &c) == 0) {
        sock::Handle r, w;
        sock::NewWaker(&r, &w);
        return std::make_shared<TCPConn>(c, r, w);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (stopped || left.count() <= 0) return nullptr;
      int err = 0;
      stopped = sock::Wait(h_, false, wakeRead_, static_cast<int>(left.count()), &err) == sock::WaitResult::kWoken;
    }
  }

  // Ends waiting Accepts (from another thread), for good; the socket is released by the destructor.
  void Stop() { sock::Wake(wakeWrite_); }

  void Close() {
    if (h_ == sock::kNoHandle) return;
    sock::Close(h_);
    sock::CloseWaker(wakeRead_, wakeWrite_);
    h_ = sock::kNoHandle;
  }

 private:
  sock::Handle h_ = sock::kNoHandle;
  sock::Handle wakeRead_ = sock::kNoHandle, wakeWrite_ = sock::kNoHandle;
  uint16_t port_ = 0;
};

// Captures the log for the life of the object, at the DEBUG level: each entry is one line,
// "[LEVEL] pid[N] message".
class CapturedLog : public log::testing::LogCapture {
 public:
  CapturedLog() : log::testing::LogCapture(log::kDebug) {}

  // The lines that contain text.
  std::vector<std::string> Matching(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(this->text());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

inline std::string ReadSome(Conn& c) {
  char buf[256];
  auto [n, err] = c.Read(buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace ks::tethra::testing
