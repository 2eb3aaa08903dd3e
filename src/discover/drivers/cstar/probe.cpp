/*
 * Asks one address a single CQL question and turns the outcome into yes or no. The bind is made
 * connectable, dialled, sent the OPTIONS header and read once; frame.h's functions then judge the
 * bytes.
 */
#include "discover/drivers/cstar/probe.h"

#include "core/fmt.h"
#include "discover/drivers/common/connectable.h"
#include "log/log.h"

namespace ks::discover::cstar {

core::Duration cqlProbeTimeout = std::chrono::seconds(1);
core::Duration cqlProbeBudget = std::chrono::seconds(5);

// Starts a budget of its own; callers probing several addresses pass a shared one instead.
bool validCqlBind(const std::string& bind) { return validCqlBind(bind, common::ProbeBudget(cqlProbeBudget)); }

bool validCqlBind(const std::string& bind, const common::ProbeBudget& budget) {
  auto [address, perr] = common::GetConnectableHostAndPort(bind);
  if (perr) return false;
  auto [conn, err] = common::ProbeConn::Dial(address, cqlProbeTimeout, budget);
  if (err) {
    log::Debugln("validCqlBind dial failed:", err);
    return false;
  }

  const auto request = optionsRequest().getBytes();
  if (core::Error werr = conn->Request({reinterpret_cast<const char*>(request.data()), request.size()}, cqlProbeTimeout)) {
    log::Debugln("validCqlBind write failed:", werr);
    return false;
  }
  std::array<uint8_t, 9> buf{};
  // A single read may bring fewer than 9 bytes. No second read follows: the short count makes
  // decodeProbeAnswer return no header, and the probe answers false.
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
