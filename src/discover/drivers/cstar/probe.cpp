#include "discover/drivers/cstar/probe.h"

#include "core/fmt.h"
#include "discover/drivers/common/connectable.h"
#include "log/log.h"
#include "tethra/dial.h"

namespace ks::discover::cstar {

core::Duration cqlProbeTimeout = std::chrono::seconds(1);

bool validCqlBind(const std::string& bind) {
  auto [address, perr] = common::GetConnectableHostAndPort(bind);
  if (perr) return false;
  auto [conn, err] = tethra::Dial(nullptr, "tcp", address, cqlProbeTimeout, cqlProbeTimeout);
  if (err) {
    log::Debugln("validCqlBind dial failed:", err);
    return false;
  }
  struct Closer {
    tethra::Conn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};

  const auto request = optionsRequest().getBytes();
  auto wrote = conn->Write(request.data(), request.size());
  if (wrote.err || wrote.value < request.size()) {
    log::Debugln("validCqlBind write failed:", wrote.err);
    return false;
  }
  std::array<uint8_t, 9> buf{};
  auto got = conn->Read(buf.data(), buf.size());
  if (got.err || got.value == 0) {
    log::Debugln("validCqlBind read failed:", got.err);
    return false;
  }
  const auto header = decodeProbeAnswer(buf.data(), got.value);
  if (isSupportedAnswer(header)) return true;
  log::Debugf("validCqlBind invalid frame[%d] %v %v", got.value, formatHeader(header), formatBytes(buf.data(), got.value));
  return false;
}

}  // namespace ks::discover::cstar
