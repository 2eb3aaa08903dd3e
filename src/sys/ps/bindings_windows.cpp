// The listening addresses of a process on Windows: the IPv4 and IPv6 TCP tables with owning
// process ids.
#include <array>

#include "log/log.h"
#include "sys/ps/bindings.h"
#include "w32/w32.h"

namespace ks::sys::ps {

namespace {

tableStatus tcp4Status;
tableStatus tcp6Status;

}  // namespace

Bindings GetProcessBindings(uint32_t pid, const std::string& name, int families) {
  std::vector<std::string> texts;

  if (families & kFamilyIPv4) {
    w32::TcpTable<w32::MIB_TCPROW2> t4 = w32::GetTcpTable2(false);
    if (t4.status == 0) {
      tcp4Status.Note(0);
      std::vector<TcpRow> rows;
      for (const w32::MIB_TCPROW2& r : t4.rows) {
        const uint32_t a = r.LocalAddr;  // the address's first byte is the number's lowest
        rows.push_back({r.State, r.Pid,
                        tethra::IP::V4(static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                       static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24)),
                        r.LocalPort});
      }
      appendListening(texts, rows, pid, Family::kIPv4, name);
    } else if (tcp4Status.Note(t4.status)) {
      log::Warnf("GetTcpTable2 failed %v", t4.status);
    }
  }

  if (families & kFamilyIPv6) {
    w32::TcpTable<w32::MIB_TCP6ROW2> t6 = w32::GetTcp6Table2(false);
    if (t6.status == 0) {
      tcp6Status.Note(0);
      std::vector<TcpRow> rows;
      for (const w32::MIB_TCP6ROW2& r : t6.rows) {
        rows.push_back({r.State, r.Pid, tethra::IP::V6(r.LocalAddr), r.LocalPort});
      }
      appendListening(texts, rows, pid, Family::kIPv6, name);
    } else if (tcp6Status.Note(t6.status)) {
      log::Warnf("GetTcp6Table2 failed %v", t6.status);
    }
  }

  return newSortedBindings(texts, "");
}

}  // namespace ks::sys::ps
