// Listening bindings of a real child under Windows and Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "child.h"
#include "core/strings.h"
#include "provider/ps/process.h"
#include "w32/live_tables_windows.h"
#include "w32/under_wine_windows.h"
#include "w32/types.h"

namespace ks::w32 {
// Declared without w32.h, which must not meet <windows.h> (see there).
TcpTable<MIB_TCPROW2> GetTcpTable2(bool order);
}  // namespace ks::w32

namespace ks::provider::ps {
namespace {

using namespace ks::provider::ps::testing;

TEST(TCPBindingsWindows, ChildListeningSocketsInTheTcpTables) {
  TempDir d;
  Listening l = StartListening(d);
  ASSERT_NE(l.child, nullptr);
  const std::vector<std::string>& ports = l.ports;
  ASSERT_NE(ports[0], "0");

  // The row of the child's 127.0.0.1 socket, whatever process the table names as its owner.
  const uint16_t port = static_cast<uint16_t>(std::stoi(ports[0]));
  std::string failures;
  auto table = w32::live::ReadSettled([] { return w32::GetTcpTable2(false); }, &failures);
  ASSERT_EQ(table.status, 0u) << "failed reads: " << failures;
  auto row = std::find_if(table.rows.begin(), table.rows.end(),
                          [&](const w32::MIB_TCPROW2& r) { return r.LocalPort == port && r.State == 2; });
  ASSERT_NE(row, table.rows.end());
  if (row->Pid == 0 && w32::UnderWine()) {
    GTEST_SKIP() << "Wine fills the TCP tables without the owning process ids, so no process has bindings";
  }

  EXPECT_EQ(l.child->TCPBindings(3), core::Join(l.binds, ","));
}

}  // namespace
}  // namespace ks::provider::ps
