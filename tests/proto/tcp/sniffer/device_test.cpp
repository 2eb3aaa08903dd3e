#include "proto/tcp/sniffer/device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "proto/tcp/sniffer/offset.h"
#include "proto/tcp/sniffer/sync_mode.h"
#include "tethra/ip.h"

namespace ks::sniffer {
namespace {

std::shared_ptr<TcpAddr> Addr(const char* ip, int port, const char* zone = "") {
  return std::make_shared<TcpAddr>(TcpAddr{tethra::ParseIP(ip), port, zone});
}

std::vector<std::string> Texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b->String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Netdevice, Text) {
  const core::Error failed = core::Error::New("no addresses");
  struct Case {
    Netdevice d;
    const char* want;
  } cases[] = {
      {{"lo", {Addr("127.0.0.1", 3306)}, true, {}}, "lo(IsLoopback 127.0.0.1:3306)"},
      {{"lo", {Addr("127.0.0.1", 3306)}, true, failed}, "lo(Error IsLoopback 127.0.0.1:3306)"},
      {{"eth0", {}, false, {}}, "eth0()"},
      {{"eth0", {}, false, failed}, "eth0(Error )"},
      {{"eth0", {Addr("10.0.0.5", 5432), Addr("fe80::1", 5432, "eth0"), Addr("2001:db8::7", 9042)}, false, {}},
       "eth0(10.0.0.5:5432 | [fe80::1%eth0]:5432 | [2001:db8::7]:9042)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
  EXPECT_EQ(cases[4].d.Port(), 5432);
  EXPECT_EQ(cases[2].d.Port(), 0);
}

TEST(Netdevice, LoopbacksGetTheOtherDevicesAddresses) {
  std::vector<Netdevice> devs = {
      {"eth0", {Addr("10.0.0.5", 3306), Addr("fe80::1", 3306, "eth0")}, false, {}},
      {"eth1", {Addr("10.0.0.5", 3306), Addr("10.0.1.5", 3306)}, false, {}},  // the same address twice
      {"bad", {Addr("10.9.9.9", 1)}, false, core::Error::New("x")},          // no source
      {"lo", {Addr("127.0.0.1", 3306), Addr("10.0.1.5", 3306)}, true, {}},   // already lists one
      {"lo2", {}, true, {}},
      {"lo3", {}, true, core::Error::New("x")},  // no target
  };
  denormalizeHook(devs);
  EXPECT_EQ(Texts(devs[3]), (std::vector<std::string>{"10.0.0.5:3306", "10.0.1.5:3306", "127.0.0.1:3306",
                                                      "[fe80::1%eth0]:3306"}));
  EXPECT_EQ(Texts(devs[4]), (std::vector<std::string>{"10.0.0.5:3306", "10.0.1.5:3306", "[fe80::1%eth0]:3306"}));
  EXPECT_TRUE(devs[5].Binds.empty());
  EXPECT_EQ(devs[0].Binds.size(), 2u);
  EXPECT_EQ(devs[1].Binds.size(), 2u);
  // The loopbacks hold copies, not the other devices' records.
  for (const auto& b : devs[4].Binds) {
    EXPECT_NE(b.get(), devs[0].Binds[0].get());
    EXPECT_NE(b.get(), devs[1].Binds[0].get());
  }
}

TEST(Netdevice, WithoutLoopbacksNothingChanges) {
  std::vector<Netdevice> devs = {{"eth0", {Addr("10.0.0.5", 3306)}, false, {}}, {"eth1", {}, false, {}}};
  addAddressesToLoopbacks(devs);
  EXPECT_EQ(devs[0].String(), "eth0(10.0.0.5:3306)");
  EXPECT_EQ(devs[1].String(), "eth1()");
}

TEST(Offset, ResetAndStart) {
  Offset o{5, 120};
  EXPECT_FALSE(o.AtStart());
  o.Reset();
  EXPECT_EQ(o, (Offset{0, 0}));
  EXPECT_TRUE(o.AtStart());
}

TEST(CapSyncMode, Names) {
  EXPECT_EQ(capSyncModeNames.size(), 3u);
  EXPECT_EQ(capSyncModeNames.at(kCapSyncSync), "sync");
  EXPECT_EQ(capSyncModeNames.at(kCapSyncAsync), "async");
  EXPECT_EQ(capSyncModeNames.at(kCapSyncAuto), "auto");
}

}  // namespace
}  // namespace ks::sniffer
