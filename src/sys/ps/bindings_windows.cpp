// The listening addresses of a process on Windows: the IPv4 and IPv6 TCP tables with owning
// process ids, each read once per snapshot (a lone look-up is a snapshot of its own).
#include <array>
#include <optional>

#include "log/log.h"
#include "sys/ps/bindings.h"
#include "w32/w32.h"

namespace ks::sys::ps {

namespace {

tableStatus tcp4Status;
tableStatus tcp6Status;

// The rows of the family's table, or none (warned about as the table's status says).
std::optional<std::vector<TcpRow>> readRows(Family family) {
  std::vector<TcpRow> rows;
  if (family == Family::kIPv4) {
    w32::TcpTable<w32::MIB_TCPROW2> t4 = w32::GetTcpTable2(false);
    if (t4.status != 0) {
      if (tcp4Status.Note(t4.status)) log::Warnf("GetTcpTable2 failed %v", t4.status);
      return std::nullopt;
    }
    tcp4Status.Note(0);
    for (const w32::MIB_TCPROW2& r : t4.rows) {
      const uint32_t a = r.LocalAddr;  // the address's first byte is the number's lowest
      rows.push_back({r.State, r.Pid,
                      tethra::IP::V4(static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                     static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24)),
                      r.LocalPort});
    }
    return rows;
  }
  w32::TcpTable<w32::MIB_TCP6ROW2> t6 = w32::GetTcp6Table2(false);
  if (t6.status != 0) {
    if (tcp6Status.Note(t6.status)) log::Warnf("GetTcp6Table2 failed %v", t6.status);
    return std::nullopt;
  }
  tcp6Status.Note(0);
  for (const w32::MIB_TCP6ROW2& r : t6.rows) rows.push_back({r.State, r.Pid, tethra::IP::V6(r.LocalAddr), r.LocalPort});
  return rows;
}

}  // namespace

struct ListeningSockets::Impl {
  // By family, read when first needed; an empty optional inside: the read failed.
  std::optional<std::optional<std::vector<TcpRow>>> tables[2];
  const std::optional<std::vector<TcpRow>>& of(Family family) {
    auto& t = tables[family == Family::kIPv4 ? 0 : 1];
    if (!t) t = readRows(family);
    return *t;
  }
};

// The tables are read whole, at once: there is nothing to stop between processes.
ListeningSockets::ListeningSockets(tethra::ContextPtr) : impl_(std::make_unique<Impl>()) {}
ListeningSockets::~ListeningSockets() = default;

Bindings ListeningSockets::Of(uint32_t pid, const std::string& name, int families) {
  std::vector<std::string> texts;
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    if (!(families & (family == Family::kIPv4 ? kFamilyIPv4 : kFamilyIPv6))) continue;
    if (const auto& rows = impl_->of(family)) appendListening(texts, *rows, pid, family, name);
  }
  return newSortedBindings(texts, "");
}

Bindings GetProcessBindings(uint32_t pid, const std::string& name, int families) {
  return ListeningSockets().Of(pid, name, families);
}

}  // namespace ks::sys::ps
