// The Iphlpapi.dll wrappers.
#include "w32/binding.h"
#include "w32/protocol.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

constinit Proc<uint32_t (*)(void*, uint32_t*, int32_t)> pGetTcpTable2{kIphlpapi, "GetTcpTable2"};
constinit Proc<uint32_t (*)(void*, uint32_t*, int32_t)> pGetTcp6Table2{kIphlpapi, "GetTcp6Table2"};
constinit Proc<uint32_t (*)(uint32_t, uint32_t, void*, void*, uint32_t*)> pGetAdaptersAddresses{kIphlpapi,
                                                                                                "GetAdaptersAddresses"};

}  // namespace

TcpTable<MIB_TCPROW2> GetTcpTable2(bool order) { return GetTcpTable2With(pGetTcpTable2(), order); }

TcpTable<MIB_TCP6ROW2> GetTcp6Table2(bool order) { return GetTcp6Table2With(pGetTcp6Table2(), order); }

// Fills buffer with the system's linked adapter records and returns its status; the records point
// into buffer, so it must not be resized while they are read.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, std::vector<uint8_t>& buffer) {
  constexpr uint32_t kBufferOverflow = 111;
  if (buffer.size() < 16 * 1024) buffer.resize(16 * 1024);
  // The list can grow between calls, so an overflow is retried with the size the system just wrote
  // back, for four calls in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<uint32_t>(buffer.size());
    uint32_t status = pGetAdaptersAddresses()(family, flags, nullptr, buffer.data(), &size);
    if (status != kBufferOverflow) return status;
    buffer.resize(size);
  }
  // The buffer's contents are not a usable list here.
  return kBufferOverflow;
}

}  // namespace ks::w32
