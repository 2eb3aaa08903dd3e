// Host identity read from this Linux host for real.
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/hash.h"
#include "sys/os.h"

namespace ks::sys {
namespace {

// Each field is compared with the same fact fetched independently through uname, gethostname and
// the machine-id file.
TEST(HostInfoLinux, FromTheSystem) {
  auto [info, err] = GetOsHostInfo("");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Architecture, "amd64");
#endif
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(info.Version, u.release);
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(info.Hostname, name);

  std::ifstream in("/etc/machine-id");
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto id = MachineIdToUuid(raw);
  // The checks above have already run by now; the skip covers just the identifier.
  if (id.err) GTEST_SKIP() << "this host has no usable /etc/machine-id";
  ASSERT_EQ(info.uuid().size(), 36u);
  EXPECT_EQ(info.uuid(), id.value);
  EXPECT_EQ(info.GetUUID(), core::Md5Hex(id.value));
}

}  // namespace
}  // namespace ks::sys
