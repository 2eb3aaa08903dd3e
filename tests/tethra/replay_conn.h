// A connection whose peer's bytes are given in advance, for the fuzz targets of the readers of
// network answers: reads return the bytes in chunks of at most `chunk` bytes, then ErrEOF; writes
// are accepted and dropped. ReplayDialer gives each dial such a connection over the same bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tethra/conn.h"
#include "tethra/proxy/dialer.h"

namespace ks::tethra::testing {

class ReplayConn final : public Conn {
 public:
  explicit ReplayConn(std::string in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(std::max<size_t>(chunk, 1)) {}
  core::Error Close() override {
    closed_ = true;
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  core::Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return {0, {}};
    if (closed_) return {0, ErrClosed};
    if (pos_ >= in_.size()) return {0, ErrEOF};
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  Addr RemoteAddr() const override { return {}; }
  core::Error SetDeadline(core::Time) override { return {}; }
  core::Error SetReadDeadline(core::Time) override { return {}; }
  core::Error SetWriteDeadline(core::Time) override { return {}; }
  core::Result<size_t> Write(const void*, size_t n) override {
    if (closed_) return {0, ErrClosed};
    return {n, {}};
  }
  bool ReadReady() override { return true; }  // bytes or the end are always there
  void WatchCancel(ContextPtr) override {}

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class ReplayDialer final : public proxy::Dialer {
 public:
  explicit ReplayDialer(std::string in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  core::Result<ConnPtr> DialContext(const ContextPtr&, const std::string&, const std::string&) override {
    return {std::make_shared<ReplayConn>(in_, chunk_), {}};
  }

 private:
  std::string in_;
  size_t chunk_;
};

}  // namespace ks::tethra::testing
