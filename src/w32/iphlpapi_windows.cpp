// The Iphlpapi.dll wrappers.
#include "w32/binding.h"
#include "w32/protocol.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

constinit Proc<uint32_t (*)(void*, uint32_t*, int32_t)> pGetTcpTable2{kIphlpapi, "GetTcpTable2"};
constinit Proc<uint32_t (*)(void*, uint32_t*, int32_t)> pGetTcp6Table2{kIphlpapi, "GetTcp6Table2"};

}  // namespace

TcpTable<MIB_TCPROW2> GetTcpTable2(bool order) { return GetTcpTable2With(pGetTcpTable2(), order); }

TcpTable<MIB_TCP6ROW2> GetTcp6Table2(bool order) { return GetTcp6Table2With(pGetTcp6Table2(), order); }

}  // namespace ks::w32
