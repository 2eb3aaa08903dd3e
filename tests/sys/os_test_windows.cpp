// Host identity read from Windows (and Wine) for real.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "sys/os.h"
#include "w32/w32.h"

namespace ks::sys {
namespace {

TEST(HostInfoWindows, FromTheSystem) {
  auto [info, err] = GetOsHostInfo("");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.OS, "windows");
  EXPECT_EQ(info.Architecture, "amd64");
  // The expected text comes from the packed number of the system call, so both routes to the
  // release must agree.
  EXPECT_EQ(info.Version, PackedReleaseText(w32::GetVersion()));
  EXPECT_FALSE(info.Hostname.empty());
  // The registry value is read directly and normalised here, giving an expected identifier that
  // does not come from the record under test.
  auto guid = NormalizeMachineGuid(
      w32::RegGetString(w32::kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
  ASSERT_FALSE(guid.err);
  EXPECT_EQ(info.uuid(), guid.value);
  EXPECT_EQ(info.GetUUID(), core::Md5Hex(guid.value));

  auto [forced, err2] = GetOsHostInfo("forced-name");
  ASSERT_FALSE(err2);
  EXPECT_EQ(forced.Hostname, "forced-name");
  // The hash follows the registry identifier, so forcing a name leaves it unchanged.
  EXPECT_EQ(forced.GetUUID(), info.GetUUID());
}

}  // namespace
}  // namespace ks::sys
