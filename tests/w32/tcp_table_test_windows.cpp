// The TCP tables under Windows (and Wine): a listening socket of the test shows in them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <process.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "w32/live_tables_windows.h"
#include "w32/under_wine_windows.h"
#include "w32/types.h"

namespace ks::w32 {
// Declared without w32.h, which must not meet <windows.h> (see there).
TcpTable<MIB_TCPROW2> GetTcpTable2(bool order);
TcpTable<MIB_TCP6ROW2> GetTcp6Table2(bool order);

namespace {

// Wine (as of 8.0) fills the tables from the host's sockets without their owning process ids.
bool WineWithoutOwners(uint32_t pid) { return pid == 0 && UnderWine(); }

// Under Wine a pid of 0 is noted as a test property instead of failing; a nonzero pid is compared
// there too.
void ExpectOwnPid(uint32_t pid) {
  if (WineWithoutOwners(pid)) {
    testing::Test::RecordProperty("pid", "not reported by Wine");
    return;
  }
  EXPECT_EQ(pid, static_cast<uint32_t>(_getpid()));
}

// Keeps Winsock started for a scope. Declare it before any Listener: locals are destroyed in
// reverse order, so the socket is closed before the cleanup.
struct Winsock {
  Winsock() {
    WSADATA d;
    ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~Winsock() { WSACleanup(); }
  bool ok = false;
};

// A socket listening on the loopback address of the family, on a port the system picks.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  // Reports failure through port, which stays 0 if any step fails; the destructor still closes a
  // socket that was created.
  explicit Listener(int family) {
    s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    // Zeroed so that the port field is 0, which asks bind to pick a free port.
    sockaddr_storage ss{};
    int len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 4) != 0) return;
    // The picked port is known only after bind, so it is read back from the socket. len goes in as
    // the address size and may be changed by the call.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

TEST(TcpTableWindows, OwnListeningSocketShowsWithPortAddressAndPid) {
  Winsock ws;
  ASSERT_TRUE(ws.ok);
  Listener l(AF_INET);
  ASSERT_NE(l.port, 0);
  std::string failures;
  auto t = live::ReadSettled([] { return GetTcpTable2(false); }, &failures);
  ASSERT_EQ(t.status, 0u) << "failed reads: " << failures;
  EXPECT_EQ(t.count, t.rows.size());
  // Both ports are in host order by now, so they compare directly. The state is checked as well
  // because a connection can share the local port number.
  auto row = std::find_if(t.rows.begin(), t.rows.end(), [&](const MIB_TCPROW2& r) {
    return r.State == kMibTcpStateListen && r.LocalPort == l.port;
  });
  ASSERT_NE(row, t.rows.end()) << "port " << l.port << " among " << t.count << " rows";
  EXPECT_EQ(row->LocalAddr & 0xFF, 127u);
  EXPECT_EQ(row->LocalAddr, 0x0100007Fu);
  ExpectOwnPid(row->Pid);
}

TEST(TcpTableWindows, Ipv6ListeningSocketShows) {
  Winsock ws;
  ASSERT_TRUE(ws.ok);
  Listener l(AF_INET6);
  // A port of 0 is taken as a host without IPv6 and skips the test, whereas the IPv4 test treats
  // it as a failure.
  if (l.port == 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  std::string failures;
  auto t = live::ReadSettled([] { return GetTcp6Table2(false); }, &failures);
  ASSERT_EQ(t.status, 0u) << "failed reads: " << failures;
  auto row = std::find_if(t.rows.begin(), t.rows.end(), [&](const MIB_TCP6ROW2& r) {
    return r.State == kMibTcpStateListen && r.LocalPort == l.port;
  });
  ASSERT_NE(row, t.rows.end()) << "port " << l.port << " among " << t.count << " rows";
  EXPECT_EQ(row->LocalAddr[15], 1) << "::1";
  ExpectOwnPid(row->Pid);
}

}  // namespace
}  // namespace ks::w32
