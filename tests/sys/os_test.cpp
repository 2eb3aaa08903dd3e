/*
 * Turns raw machine identifiers into one lower-case dashed form and builds host records from them.
 * The tests hand MakeOsHostInfo an identifier result, a forced host name and a callback for the
 * system's name, so failures can be staged without touching the host. The record's GetUUID is an
 * MD5 of the identifier, or of the host name where identifiers are unsupported.
 */
#include "sys/os.h"

#include <gtest/gtest.h>

#include "core/hash.h"

namespace ks::sys {
namespace {

const std::string kGuid = "6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

TEST(MachineGuid, BracesBlanksAndCaseGiveTheSameUuid) {
  // Spaces and braces are stripped from both ends in whatever order and number they come, so even
  // reversed braces pass.
  for (const char* raw : {"6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", "{6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8}",
                          " { 6f1a2b3c-4d5e-6f70-8192-A3B4C5D6E7F8 } ", "}}6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8{"}) {
    auto [id, err] = NormalizeMachineGuid(raw);
    EXPECT_FALSE(err) << raw;
    EXPECT_EQ(id, kGuid) << raw;
  }
}

TEST(MachineGuid, AnythingElseIsNotAMachineUuid) {
  // Tabs and quotes are not stripped, and the length must be exact: the last two texts have 35 and
  // 37 characters instead of 36.
  for (const char* raw :
       {"", "{}", "\t6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", "\"6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8\"",
        "6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f", "6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f80"}) {
    auto [id, err] = NormalizeMachineGuid(raw);
    ASSERT_TRUE(err) << raw;
    EXPECT_EQ(err.message(), "Cannot fetch MachineGuid");
    EXPECT_EQ(id, "");
  }
}

TEST(MachineGuid, LinuxMachineIdInTheDashedForm) {
  // The 32 hex digits are lowered and dashed, and the final newline of the file is tolerated.
  auto [id, err] = MachineIdToUuid("6F1A2B3C4D5E6F708192A3B4C5D6E7F8\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(id, kGuid);
  for (const char* raw :
       {"", "uninitialized\n", "6f1a2b3c4d5e6f708192a3b4c5d6e7f", "6f1a2b3c4d5e6f708192a3b4c5d6e7fg"}) {
    EXPECT_EQ(MachineIdToUuid(raw).err.message(), "Cannot fetch MachineGuid") << raw;
  }
}

TEST(ReleaseText, PackedNumbersWithoutLeadingZeros) {
  // The major number sits in the low byte, the minor in the next byte and the build in the upper
  // 16 bits.
  EXPECT_EQ(PackedReleaseText(6u | 1u << 8 | 7600u << 16), "6.1.7600");
  EXPECT_EQ(PackedReleaseText(10u | 0u << 8 | 19045u << 16), "10.0.19045");
  EXPECT_EQ(PackedReleaseText(0xFFFFFFFFu), "255.255.65535");
}

// Passed where the system's name must not be needed: calling it fails the test, although it
// returns no error.
core::Result<std::string> NoSystemHostname() {
  ADD_FAILURE() << "the system was asked for its host name";
  return {"", {}};
}

TEST(HostInfo, ForcedHostnameReplacesTheSystemsButNotTheUuid) {
  auto [forced, err] = internal::MakeOsHostInfo({kGuid, {}}, "forced", NoSystemHostname);
  ASSERT_FALSE(err);
  EXPECT_EQ(forced.Hostname, "forced");
  auto [plain, err2] = internal::MakeOsHostInfo({kGuid, {}}, "", [] {
    return core::Result<std::string>{"system", {}};
  });
  ASSERT_FALSE(err2);
  EXPECT_EQ(plain.Hostname, "system");
  // Renaming a host must not change its identity, so the hash covers the identifier and leaves the
  // name out.
  EXPECT_EQ(forced.GetUUID(), plain.GetUUID());
  EXPECT_EQ(forced.GetUUID(), core::Md5Hex(kGuid));
  EXPECT_EQ(forced.Version, ReleaseText());
  EXPECT_FALSE(forced.OS.empty());
  EXPECT_FALSE(forced.Architecture.empty());
}

TEST(HostInfo, WithoutMachineIdentifierTheHostNameIsHashed) {
  // ErrUUIDUnsupported is tolerated, unlike the error in the next test: the identifier stays empty
  // and the name is hashed in its place.
  auto [info, err] = internal::MakeOsHostInfo({"", ErrUUIDUnsupported}, "db-7", NoSystemHostname);
  ASSERT_FALSE(err);
  EXPECT_EQ(info.uuid(), "");
  EXPECT_EQ(info.GetUUID(), core::Md5Hex("db-7"));
  EXPECT_EQ(OsHostInfo{}.GetUUID(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HostInfo, FailuresGiveAnEmptyRecord) {
  auto [a, errA] = internal::MakeOsHostInfo({"", core::Error::New("Cannot fetch MachineGuid")}, "h", NoSystemHostname);
  EXPECT_EQ(errA.message(), "Cannot fetch MachineGuid");
  EXPECT_EQ(a.Hostname, "");
  EXPECT_EQ(a.OS, "");

  // An empty identifier that arrives without an error is turned into an error of its own, so it
  // cannot pass for a valid one.
  auto [b, errB] = internal::MakeOsHostInfo({"", {}}, "h", NoSystemHostname);
  EXPECT_EQ(errB.message(), "getOsUUID returned an empty UUID");
  EXPECT_EQ(b.Hostname, "");

  const core::Error down = core::Error::New("host name unavailable");
  auto [c, errC] = internal::MakeOsHostInfo({kGuid, {}}, "", [&] { return core::Result<std::string>{"", down}; });
  EXPECT_EQ(errC, down) << "the system's error unchanged";
}

}  // namespace
}  // namespace ks::sys
