/*
 * Feeds the wrappers that take the system procedure as an argument with lambdas standing in for
 * Windows calls, then checks both the arguments each lambda receives and the value the wrapper
 * makes of its answer. The stateful fakes (FakeTable, FakeRegistry, FakeLoader) record calls
 * through a captured this, so each must outlive the callables it hands out. A recurring rule is
 * that a success code alone is not enough: sizes, counts and out values must agree too, or the
 * result is empty. The last tests cover text conversion and the binder, which loads libraries and
 * resolves procedures on first use.
 */
#include "w32/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/panic.h"
#include "w32/binding.h"
#include "w32/utf16.h"

namespace ks::w32 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes v lowest byte first whatever the host's byte order; the caller must have sized b to hold
// at + 4 bytes.
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fake TCP-table procedure: answers the size query with `needed` (status 122), then fills the
// buffer with `table` when it fits. Records every call's size location and order flag.
struct FakeTable {
  std::vector<uint8_t> table;
  // The default of 122 is what makes the wrapper go on to a second call; a test that wants the
  // read to end early sets something else.
  uint32_t firstStatus = kErrorInsufficientBuffer;
  uint32_t secondStatus = kErrorSuccess;
  // Kept apart from table.size() so that a test can report a size that does not match the bytes it
  // later delivers.
  uint32_t needed = 0;
  std::vector<uint32_t> sizesGiven;
  std::vector<int32_t> orders;

  GetTcpTableFn Fn() {
    return [this](void* buf, uint32_t* size, int32_t order) -> uint32_t {
      sizesGiven.push_back(*size);
      orders.push_back(order);
      // The size query is recognised by its null buffer. It writes needed back even when
      // firstStatus is not a shortage, so a wrapper that looked at the size instead of the status
      // would be caught.
      if (buf == nullptr) {
        *size = needed;
        return firstStatus;
      }
      // A failing second call leaves the buffer and *size untouched, so nothing usable reaches the
      // wrapper besides the status.
      if (secondStatus != kErrorSuccess) return secondStatus;
      // Bounded by both sides: a table longer than the buffer is cut and still reported as
      // success, and a shorter one leaves the rest of the buffer as it was.
      std::memcpy(buf, table.data(), std::min<size_t>(table.size(), *size));
      return kErrorSuccess;
    };
  }
};

// An IPv4 table of rows, as the system lays it out.
std::vector<uint8_t> Table4(uint32_t claimed, const std::vector<std::array<uint32_t, 7>>& rows) {
  // Four bytes of row count, then rows of seven 32-bit fields, 28 bytes each. The claimed count is
  // written as given and may disagree with the number of rows.
  std::vector<uint8_t> b(4 + rows.size() * kTcpRow2Bytes);
  PutLe32(b, 0, claimed);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t f = 0; f < 7; ++f) PutLe32(b, 4 + i * kTcpRow2Bytes + 4 * f, rows[i][f]);
  }
  return b;
}

// The system's port field: the port in network byte order in the low 16 bits.
uint32_t NetPort(uint16_t port) { return static_cast<uint32_t>((port >> 8) | ((port & 0xFF) << 8)); }

// Only 122 leads to a second call. Success on the size query means there is nothing to fetch, and
// 87 is an error passed on in status; in both cases the result has no rows.
TEST(TcpTable, SizeQueryWithoutShortageEndsTheRead) {
  for (uint32_t status : {kErrorSuccess, 87u}) {
    FakeTable fake;
    fake.firstStatus = status;
    auto t = GetTcpTable2With(fake.Fn(), false);
    EXPECT_EQ(t.count, 0u);
    EXPECT_TRUE(t.rows.empty());
    EXPECT_EQ(t.status, status);
    EXPECT_EQ(fake.sizesGiven, std::vector<uint32_t>{0}) << "one call only";
  }
}

// A table can grow between the two calls. The wrapper then reports 122 and leaves any retry to its
// caller, so its own work stays bounded at two calls.
TEST(TcpTable, ShortageTwiceGivesUpWithTheStatus) {
  FakeTable fake;
  fake.needed = 4 + 28;
  fake.secondStatus = kErrorInsufficientBuffer;
  auto t = GetTcpTable2With(fake.Fn(), false);
  EXPECT_EQ(t.status, kErrorInsufficientBuffer);
  EXPECT_EQ(t.count, 0u);
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(fake.sizesGiven.size(), 2u) << "no third attempt";
}

TEST(TcpTable, SecondCallGetsTheReportedSizePlusRoomAndTheOrderFlag) {
  FakeTable four;
  four.needed = 100;
  four.table = Table4(0, {});
  GetTcpTable2With(four.Fn(), true);
  // The room added to the reported size absorbs rows that appear between the calls: 560 bytes are
  // twenty IPv4 rows of 28 bytes, so 100 becomes 660. For IPv6 the addition is 1600 bytes.
  EXPECT_THAT(four.sizesGiven, ElementsAre(0u, 100u + 560u));
  // The bool order arrives as 1 or 0, and the same value goes to the size query and to the read.
  EXPECT_THAT(four.orders, ElementsAre(1, 1));

  FakeTable six;
  six.needed = 100;
  six.table = Table4(0, {});
  GetTcp6Table2With(six.Fn(), false);
  EXPECT_THAT(six.sizesGiven, ElementsAre(0u, 100u + 1600u));
  EXPECT_THAT(six.orders, ElementsAre(0, 0));
}

TEST(TcpTable, EmptyTable) {
  FakeTable fake;
  // Four bytes hold just the count, which is 0 here. This differs from a failed read only in that
  // both calls were made and the status is 0.
  fake.needed = 4;
  fake.table = Table4(0, {});
  auto t = GetTcpTable2With(fake.Fn(), false);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.count, 0u);
  EXPECT_TRUE(t.rows.empty());
}

TEST(TcpTable, RowsDecodePortsInHostOrderAndAddressesAsStored) {
  // 127.0.0.1 as the system stores it: bytes 127, 0, 0, 1.
  const uint32_t loopback = 127u | 1u << 24;
  FakeTable fake;
  // Port 3306 is 0x0CEA, which NetPort stores as 0xEA0C and the decoder must swap back. In the
  // second row the remote port is stored as 0xFFFFCDAB, so the decoder has to drop the upper half
  // before swapping to get 0xABCD.
  fake.table = Table4(2, {{{2, loopback, NetPort(3306), 0, 0, 4242, 0}},
                          {{5, 0x0100000Au, NetPort(443), 0x04030201u, NetPort(0xABCD) | 0xFFFF0000u, 7, 1}}});
  fake.needed = static_cast<uint32_t>(fake.table.size());
  auto t = GetTcpTable2With(fake.Fn(), false);
  ASSERT_EQ(t.status, 0u);
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(t.rows[0], (MIB_TCPROW2{2, loopback, 3306, 0, 0, 4242, 0}));
  // Addresses are not swapped: the first octet stays in the lowest byte of the integer.
  EXPECT_EQ(t.rows[0].LocalAddr & 0xFF, 127u);
  // The upper half of a port field is not part of the port.
  EXPECT_EQ(t.rows[1], (MIB_TCPROW2{5, 0x0100000Au, 443, 0x04030201u, 0xABCD, 7, 1}));
}

TEST(TcpTable, RowsAreBoundedByTheBytesNotOnlyByTheClaimedCount) {
  // The table claims a thousand rows but the bytes hold one.
  std::vector<uint8_t> b = Table4(1000, {{{2, 0, NetPort(80), 0, 0, 1, 0}}});
  // The row count is the smaller of the claim and what fits: (32 - 4) / 28 is 1, while one byte
  // less gives 27 / 28, which is 0. Three bytes cannot even hold the count field.
  EXPECT_EQ(DecodeTcpTable2(b.data(), b.size()).size(), 1u);
  EXPECT_EQ(DecodeTcpTable2(b.data(), b.size() - 1).size(), 0u) << "a partial row is no row";
  EXPECT_TRUE(DecodeTcpTable2(b.data(), 3).empty());

  // Through the wrapper: the claimed count cannot run past the buffer either.
  FakeTable fake;
  fake.table = b;
  // The buffer becomes 4 + 560 bytes, so the claim of 1000 is cut to the twenty rows that fit. The
  // fake fills only 32 of those bytes, which is why the counts are checked and not the contents.
  fake.needed = 4;
  auto t = GetTcpTable2With(fake.Fn(), false);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.count, t.rows.size());
  EXPECT_EQ(t.count, (4u + 560u - 4u) / 28u);
}

TEST(TcpTable, Ipv6RowsCopyTheirAddressesAndDecodeEveryField) {
  // Offsets within a row: local address 0, its scope 16, local port 20, remote address 24, its
  // scope 40, remote port 44, state 48, pid 52, offload state 56. Distinct values in each field
  // make a swapped pair show up.
  std::vector<uint8_t> b(4 + kTcp6Row2Bytes);
  PutLe32(b, 0, 1);
  uint8_t* row = b.data() + 4;
  for (int i = 0; i < 16; ++i) row[i] = static_cast<uint8_t>(i);             // local address
  for (int i = 0; i < 16; ++i) row[24 + i] = static_cast<uint8_t>(0xF0 + i);  // remote address
  PutLe32(b, 4 + 16, 3);
  PutLe32(b, 4 + 20, NetPort(3306));
  PutLe32(b, 4 + 40, 9);
  PutLe32(b, 4 + 44, NetPort(8080));
  PutLe32(b, 4 + 48, kMibTcpStateListen);
  PutLe32(b, 4 + 52, 4242);
  PutLe32(b, 4 + 56, 2);
  FakeTable fake;
  fake.table = b;
  fake.needed = static_cast<uint32_t>(b.size());
  auto t = GetTcp6Table2With(fake.Fn(), false);
  ASSERT_EQ(t.count, 1u);
  const MIB_TCP6ROW2& r = t.rows[0];
  EXPECT_EQ(r.LocalAddr[0], 0);
  EXPECT_EQ(r.LocalAddr[15], 15);
  EXPECT_EQ(r.RemoteAddr[15], 0xFF);
  // Scope ids are taken as stored, while the port fields beside them are swapped to host order.
  EXPECT_EQ(r.LocalScopeId, 3u);
  EXPECT_EQ(r.LocalPort, 3306);
  EXPECT_EQ(r.RemoteScopeId, 9u);
  EXPECT_EQ(r.RemotePort, 8080);
  EXPECT_EQ(r.State, kMibTcpStateListen);
  EXPECT_EQ(r.Pid, 4242u);
  EXPECT_EQ(r.OffloadState, 2u);
}

// A fake registry holding one value as UTF-16 bytes (with its NUL unless told otherwise).
struct FakeRegistry {
  std::u16string value;
  bool present = true;
  bool failSecond = false;
  std::vector<uint32_t> flags;
  std::vector<uint32_t> sizesGiven;

  // Acts as size query when data is null and as the read otherwise. Sizes are in bytes, two for
  // each UTF-16 unit, and each call logs its flags and incoming size before anything can fail.
  RegGetValueFn Fn() {
    return [this](HKEY, const char16_t*, const char16_t*, uint32_t f, uint32_t* type, void* data,
                  uint32_t* size) -> uint32_t {
      EXPECT_EQ(type, nullptr);
      flags.push_back(f);
      sizesGiven.push_back(*size);
      // Returns without touching *size, so the wrapper's initial 0 remains.
      if (!present) return 2;  // ERROR_FILE_NOT_FOUND
      const uint32_t bytes = static_cast<uint32_t>(value.size() * 2);
      if (data == nullptr) {
        *size = bytes;
        return 0;
      }
      if (failSecond) return 13;
      // Copies no more than the buffer holds but still reports the full size, so a wrapper must
      // not take the reported size as the number of bytes it owns.
      std::memcpy(data, value.data(), std::min(bytes, *size));
      *size = bytes;
      return 0;
    };
  }
};

TEST(RegGetString, TwoCallsReadTheTextUpToItsFirstNul) {
  FakeRegistry reg;
  // Seven units of text, a NUL and four units of junk make 12 units, so the second call must offer
  // exactly 24 bytes. The result stops at the NUL, keeps its letter case and turns the accented
  // letter into two UTF-8 bytes.
  reg.value = u"{AbC-\u00e9}";
  reg.value.push_back(0);
  reg.value += u"junk";
  EXPECT_EQ(RegGetStringWith(reg.Fn(), kHkeyLocalMachine, "k", "v"), "{AbC-\xc3\xa9}");
  EXPECT_THAT(reg.flags, ElementsAre(2u, 2u));
  EXPECT_EQ(reg.sizesGiven, (std::vector<uint32_t>{0, static_cast<uint32_t>(reg.value.size() * 2)}));
}

TEST(RegGetString, FailuresGiveTheEmptyText) {
  FakeRegistry missing;
  missing.present = false;
  EXPECT_EQ(RegGetStringWith(missing.Fn(), kHkeyLocalMachine, "k", "v"), "");
  EXPECT_EQ(missing.flags.size(), 1u) << "a size of 0 ends the read";

  FakeRegistry failing;
  failing.value = u"abc";
  // The size query succeeds with 6 bytes and only the read fails; the wrapper must not return
  // whatever the buffer holds at that point.
  failing.failSecond = true;
  EXPECT_EQ(RegGetStringWith(failing.Fn(), kHkeyLocalMachine, "k", "v"), "");

  // A value stored without its NUL still ends inside the buffer.
  FakeRegistry unterminated;
  unterminated.value = u"abc";
  EXPECT_EQ(RegGetStringWith(unterminated.Fn(), kHkeyLocalMachine, "k", "v"), "abc");
}

TEST(RegGetUint32, OneCallWithDwordFlagsAndItsStatus) {
  // Builds a fake from the status to return and the number to store. The number is written only on
  // success, so the failing case below shows that value is 0 even though 1 was on offer.
  auto fn = [](uint32_t status, uint32_t stored) {
    return [=](HKEY key, const char16_t* sub, const char16_t* name, uint32_t f, uint32_t*, void* data,
               uint32_t* size) -> uint32_t {
      EXPECT_EQ(key, kHkeyLocalMachine);
      EXPECT_EQ(std::u16string(sub), u"SOFTWARE\\x");
      EXPECT_EQ(std::u16string(name), u"EnableLUA");
      EXPECT_EQ(f, 16u);
      // The location size must be preset to the four bytes of the number, since a single call both
      // asks and reads.
      EXPECT_EQ(*size, 4u);
      if (status == 0) std::memcpy(data, &stored, 4);
      return status;
    };
  };
  RegNumber ok = RegGetUint32With(fn(0, 1), kHkeyLocalMachine, "SOFTWARE\\x", "EnableLUA");
  EXPECT_EQ(ok.value, 1u);
  EXPECT_EQ(ok.status, 0u);
  RegNumber missing = RegGetUint32With(fn(2, 1), kHkeyLocalMachine, "SOFTWARE\\x", "EnableLUA");
  EXPECT_EQ(missing.value, 0u);
  EXPECT_EQ(missing.status, 2u);
}

TEST(Privileges, PackedInTheSystemsLayout) {
  // The packed form is 32-bit words: the count, then low half, high half and attributes for each
  // privilege. 0x0000000500000014 becomes 0x14, 5. The count of 2 decides, so the third entry is
  // left out and 1 + 2 * 3 = 7 words remain.
  TOKEN_PRIVILEGES state{2, {{0x0000000500000014ull, 2}, {0x21, 0}, {0x99, 1}}};
  EXPECT_THAT(PackTokenPrivileges(state), ElementsAre(2u, 0x14u, 5u, 2u, 0x21u, 0u, 0u));

  // A count larger than the list panics; otherwise the packed block would promise the system
  // entries that are not there.
  TOKEN_PRIVILEGES tooMany{2, {{1, 2}}};
  EXPECT_THROW(PackTokenPrivileges(tooMany), core::Panic);

  std::vector<uint32_t> seen;
  int32_t disableAll = -1;
  auto raw = [&](HANDLE token, int32_t disable, const void* st, uint32_t len, void* prev, uint32_t* ret) -> int32_t {
    EXPECT_EQ(token, 7u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(ret, nullptr);
    disableAll = disable;
    const uint32_t* w = static_cast<const uint32_t*>(st);
    // Four words are the count plus one privilege, which is all this test passes; copying more
    // would read past the packed block.
    seen.assign(w, w + 4);
    return 1;
  };
  EXPECT_TRUE(AdjustTokenPrivilegesWith(raw, 7, false, TOKEN_PRIVILEGES{1, {{20, kSePrivilegeEnabled}}}));
  EXPECT_EQ(disableAll, 0);
  EXPECT_THAT(seen, ElementsAre(1u, 20u, 0u, 2u));
}

TEST(ResultMapping, WaitResults) {
  // Three results pass through unchanged and the others tried, including the neighbours 257 and
  // 259, become kWaitFailed, so callers need to handle just four values.
  EXPECT_EQ(MapWaitResult(0), 0u);
  EXPECT_EQ(MapWaitResult(128), 128u);
  EXPECT_EQ(MapWaitResult(258), 258u);
  for (uint32_t other : {1u, 257u, 259u, 0xFFFFFFFFu}) EXPECT_EQ(MapWaitResult(other), kWaitFailed) << other;
}

TEST(ResultMapping, ImageName) {
  // ok, text and len are what the fake returns, and want is the resulting name. The reported
  // length decides: 8 units cut the second text after ".exe". A failed call, a length of 0, a
  // leading NUL and a length equal to the whole buffer all give the empty name.
  struct Case {
    int32_t ok;
    std::u16string text;
    uint32_t len;
    std::string want;
  } cases[] = {
      {1, u"C:\\Program Files\\\u00e9.exe", 22, "C:\\Program Files\\\xc3\xa9.exe"},
      {1, u"C:\\a.exe and more", 8, "C:\\a.exe"},  // only the first n units
      {0, u"C:\\a.exe", 8, ""},
      {1, u"C:\\a.exe", 0, ""},
      {1, std::u16string(1, u'\0') + u"abc", 4, ""},
      {1, u"C:\\a.exe", kImageNameUnits, ""},
  };
  for (const Case& c : cases) {
    auto raw = [&](HANDLE, uint32_t flags, char16_t* buf, uint32_t* len) -> int32_t {
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(*len, kImageNameUnits);
      // Copied without a terminator, so the wrapper cannot depend on finding a NUL right after the
      // name.
      std::memcpy(buf, c.text.data(), c.text.size() * 2);
      *len = c.len;
      return c.ok;
    };
    EXPECT_EQ(QueryFullProcessImageNameWith(raw, 5, 0), c.want) << c.len;
  }
}

TEST(ResultMapping, MemoryAndInformationReadsAreExactOrNothing) {
  // Each fake claims success and fills the whole buffer, but reports got bytes as read; the
  // wrapper has to compare that number with the requested size.
  auto rpm = [](uintptr_t got) {
    return [=](HANDLE, uintptr_t address, void* buf, uintptr_t size, uintptr_t* read) -> int32_t {
      EXPECT_EQ(address, 0x1000u);
      std::memset(buf, 0xAB, size);
      *read = got;
      return 1;
    };
  };
  EXPECT_THAT(ReadProcessMemoryWith(rpm(3), 1, 0x1000, 3), ElementsAre(0xAB, 0xAB, 0xAB));
  EXPECT_TRUE(ReadProcessMemoryWith(rpm(2), 1, 0x1000, 3).empty()) << "a short read is nothing";
  bool called = false;
  // A request for zero bytes is answered without a call. The generic lambda accepts whatever
  // arguments it is given and would both record the call and report success.
  EXPECT_TRUE(ReadProcessMemoryWith([&](auto...) { return called = true, 1; }, 1, 0x1000, 0).empty());
  EXPECT_FALSE(called);

  auto ntq = [](int32_t status, uintptr_t returned) {
    return [=](HANDLE, uintptr_t cls, void* buf, uint32_t size, uintptr_t* ret) -> int32_t {
      EXPECT_EQ(cls, 0u);
      // The returned length is preset to 0, so a procedure that leaves it alone cannot seem to
      // have filled the buffer.
      EXPECT_EQ(*ret, 0u);
      std::memset(buf, 1, size);
      *ret = returned;
      return status;
    };
  };
  EXPECT_EQ(NtQueryInformationProcessWith(ntq(0, 48), 1, 0, 48).size(), 48u);
  EXPECT_TRUE(NtQueryInformationProcessWith(ntq(0, 40), 1, 0, 48).empty());
  // The length matches here, so it is the negative status alone that empties the result.
  EXPECT_TRUE(NtQueryInformationProcessWith(ntq(static_cast<int32_t>(0xC0000004u), 48), 1, 0, 48).empty());
}

TEST(ResultMapping, TokenInformation) {
  auto raw = [](int32_t ok, uint32_t returned, uint64_t value) {
    return [=](HANDLE, uint32_t cls, void* buf, uint32_t size, uint32_t* ret) -> int32_t {
      // The buffer size follows the class: four bytes for the elevation type, eight for the linked
      // token's handle. Copying from the 64-bit value yields its low half in the four-byte case.
      EXPECT_EQ(size, cls == kTokenElevationType ? 4u : 8u);
      std::memcpy(buf, &value, size);
      *ret = returned;
      return ok;
    };
  };
  using Kind = TokenInformation::Kind;
  for (uint32_t type : {1u, 2u, 3u}) {
    TokenInformation t = GetTokenInformationWith(raw(1, 4, type), 1, kTokenElevationType);
    EXPECT_EQ(t.kind, Kind::kElevationType);
    EXPECT_EQ(t.elevation, type);
  }
  // Four ways to get nothing: a type below the range 1 to 3, one above it, a failed call, and a
  // success that returned 2 of the 4 bytes.
  EXPECT_EQ(GetTokenInformationWith(raw(1, 4, 0), 1, kTokenElevationType).kind, Kind::kNone);
  EXPECT_EQ(GetTokenInformationWith(raw(1, 4, 4), 1, kTokenElevationType).kind, Kind::kNone);
  EXPECT_EQ(GetTokenInformationWith(raw(0, 4, 2), 1, kTokenElevationType).kind, Kind::kNone);
  EXPECT_EQ(GetTokenInformationWith(raw(1, 2, 2), 1, kTokenElevationType).kind, Kind::kNone);

  TokenInformation linked = GetTokenInformationWith(raw(1, 8, 0x1234), 1, kTokenLinkedToken);
  EXPECT_EQ(linked.kind, Kind::kHandle);
  EXPECT_EQ(linked.handle, 0x1234u);
  EXPECT_EQ(GetTokenInformationWith(raw(1, 4, 0x1234), 1, kTokenLinkedToken).kind, Kind::kNone);

  bool called = false;
  auto spy = [&](auto...) { return called = true, 1; };
  EXPECT_EQ(GetTokenInformationWith(spy, 1, 1).kind, Kind::kNone);
  EXPECT_FALSE(called) << "other classes make no call";
}

TEST(ResultMapping, WellKnownSidAndMembership) {
  // The wrapper offers 69 bytes and the fake fills them all, so the length of the result can only
  // come from the reported size. Sizes of 16 and 68 are accepted; 0 and the full 69 give an empty
  // SID.
  auto sid = [](int32_t ok, uint32_t n) {
    return [=](uint32_t type, const void* domain, void* buf, uint32_t* size) -> int32_t {
      EXPECT_EQ(type, 26u);
      EXPECT_EQ(domain, nullptr);
      EXPECT_EQ(*size, 69u);
      std::memset(buf, 7, 69);
      *size = n;
      return ok;
    };
  };
  EXPECT_EQ(CreateWellKnownSidWith(sid(1, 16), 26), SID(16, 7));
  EXPECT_EQ(CreateWellKnownSidWith(sid(1, 68), 26).size(), 68u);
  EXPECT_TRUE(CreateWellKnownSidWith(sid(1, 0), 26).empty());
  EXPECT_TRUE(CreateWellKnownSidWith(sid(1, 69), 26).empty());
  EXPECT_TRUE(CreateWellKnownSidWith(sid(0, 16), 26).empty());

  auto member = [](int32_t ok, int32_t answer) {
    return [=](HANDLE, const void*, int32_t* is) -> int32_t {
      EXPECT_EQ(*is, 9) << "preset";
      // A negative answer leaves the location at its preset 9. The wrapper must then say no, which
      // a plain test for nonzero would get wrong.
      if (answer >= 0) *is = answer;
      return ok;
    };
  };
  const SID admins(16, 1);
  EXPECT_TRUE(CheckTokenMembershipWith(member(1, 1), 0, admins));
  EXPECT_FALSE(CheckTokenMembershipWith(member(1, 0), 0, admins));
  EXPECT_FALSE(CheckTokenMembershipWith(member(1, -1), 0, admins)) << "an untouched location is no answer";
  EXPECT_FALSE(CheckTokenMembershipWith(member(0, 1), 0, admins));
  EXPECT_FALSE(CheckTokenMembershipWith(member(1, 1), 0, SID{})) << "no SID, no call";
}

TEST(ResultMapping, TokenAndPrivilegeLookups) {
  try {
    // No procedure is passed, which shows that the null out pointer is caught before the call is
    // attempted.
    OpenProcessTokenWith(nullptr, 1, 8, nullptr);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.value(), "OpenProcessToken: lpTokenHandle cannot be nil");
  }
  try {
    LookupPrivilegeValueWith(nullptr, "", "SeDebugPrivilege", nullptr);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.value(), "LookupPrivilegeValue: lpLUID cannot be nil");
  }

  // Starts as 99 to prove that the location is cleared first: the lambda succeeds only if it sees
  // 0. It then writes no token, and the wrapper turns that success into a failure.
  HANDLE token = 99;
  EXPECT_FALSE(OpenProcessTokenWith([](HANDLE, uint32_t, HANDLE* t) { return *t == 0 ? 1 : 0; }, 1, 8, &token))
      << "success without a token is failure";
  EXPECT_EQ(token, 0u);
  EXPECT_TRUE(OpenProcessTokenWith([](HANDLE, uint32_t, HANDLE* t) { return *t = 5, 1; }, 1, 8, &token));
  EXPECT_EQ(token, 5u);

  LUID luid = 1;
  auto lookup = [](uint32_t low, uint32_t high) {
    return [=](const char16_t* sys, const char16_t* name, uint32_t* l) -> int32_t {
      EXPECT_NE(sys, nullptr) << "the local system is an empty text";
      EXPECT_EQ(std::u16string(sys), u"");
      EXPECT_EQ(std::u16string(name), u"SeDebugPrivilege");
      l[0] = low;
      l[1] = high;
      return 1;
    };
  };
  EXPECT_TRUE(LookupPrivilegeValueWith(lookup(20, 1), "", "SeDebugPrivilege", &luid));
  // The two 32-bit halves are joined low first: 20 and 1 give 1 * 2^32 + 20. If both are 0 the
  // lookup counts as failed despite the success code.
  EXPECT_EQ(luid, 0x100000014ull);
  EXPECT_FALSE(LookupPrivilegeValueWith(lookup(0, 0), "", "SeDebugPrivilege", &luid));
}

TEST(ResultMapping, FileLockRangesAreSplitIntoHalves) {
  std::vector<uint32_t> got;
  auto lock = [&](HANDLE, uint32_t a, uint32_t b, uint32_t c, uint32_t d) -> int32_t {
    got = {a, b, c, d};
    return 1;
  };
  // A length of 4 GiB is 2^32, so its low half is 0 and its high half 1. Dropping the high half
  // would ask for a lock on zero bytes.
  EXPECT_TRUE(LockFileWith(lock, 3, 0, 4294967296ull));
  EXPECT_THAT(got, ElementsAre(0u, 0u, 0u, 1u));
  LockFileWith(lock, 3, 0x0000000700000009ull, 0xFFFFFFFFull);
  EXPECT_THAT(got, ElementsAre(9u, 7u, 0xFFFFFFFFu, 0u));

  auto lockEx = [&](HANDLE, uint32_t flags, uint32_t reserved, uint32_t lenLow, uint32_t lenHigh,
                    Overlapped* ov) -> int32_t {
    // This variant takes the length as arguments but the offset through the Overlapped block.
    // Or-ing the two internal fields lets a single expected 0 cover both; the event must be 0 as
    // well.
    got = {flags, reserved, lenLow, lenHigh, ov->Offset, ov->OffsetHigh, static_cast<uint32_t>(ov->hEvent),
           static_cast<uint32_t>(ov->Internal | ov->InternalHigh)};
    return 0;
  };
  EXPECT_FALSE(LockFileExWith(lockEx, 3, 0x0000000200000001ull, 4294967296ull));
  EXPECT_THAT(got, ElementsAre(2u, 0u, 0u, 1u, 1u, 2u, 0u, 0u));
}

TEST(Utf16, ConversionsBothWays) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, é, €, 😀
  // Sequences of one, two, three and four bytes; the last needs a surrogate pair, so four
  // characters become five units.
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide.data(), wide.size()), text);
  // Invalid input is replaced by U+FFFD and the text around it survives. The literal is split in
  // two because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  EXPECT_EQ(Utf16ToUtf8(lone, 3), "x\xef\xbf\xbdy");
  const char16_t z[] = {u'a', u'b', 0, u'c'};
  EXPECT_EQ(Utf16ZToUtf8(z, 4), "ab");
}

// A loader that counts what it loads and resolves.
struct FakeLoader {
  // Atomic because several threads may reach the loader at once in the concurrency test.
  std::atomic<int> loads{0}, finds{0};
  int lib = 1;
  Binder Make() {
    return Binder(
        [this](const std::string& name) -> Loaded {
          ++loads;
          if (name == "missing.dll") return {nullptr, "The specified module could not be found"};
          return {&lib, ""};
        },
        [this](void* l, const std::string& proc) -> Loaded {
          EXPECT_EQ(l, &lib);
          ++finds;
          if (proc == "Nope") return {nullptr, "The specified procedure could not be found"};
          // The address is invented from the length of the name, so tests can predict it and names
          // of different length differ. It is compared but must not be called.
          return {reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + proc.size())), ""};
        });
  }
};

TEST(Binding, EachLibraryLoadsOnceAndEachProcedureResolvesOnce) {
  FakeLoader fake;
  Binder binder = fake.Make();
  ProcSlot a{"kernel32.dll", "GetVersion"}, b{"kernel32.dll", "CloseHandle"};
  EXPECT_EQ(fake.loads, 0) << "nothing is loaded before a first call";
  // The first call loads the library and resolves the procedure, the second is answered from the
  // slot. Slot b shares the library, hence one load but two lookups.
  void* first = binder.Address(a);
  EXPECT_EQ(binder.Address(a), first);
  binder.Address(b);
  EXPECT_EQ(fake.loads, 1);
  EXPECT_EQ(fake.finds, 2);
}

TEST(Binding, ALibraryAskedForIsLoadedOnceOrItsReasonGivenWithoutPanic) {
  FakeLoader fake;
  Binder binder = fake.Make();
  const Loaded missing = binder.Library("missing.dll");
  EXPECT_EQ(missing.address, nullptr);
  EXPECT_EQ(missing.reason, "The specified module could not be found");
  // Failures are not remembered, so this is load number two. The Npcap library makes three, and
  // resolving a procedure from it adds none, because Library and Address share the loaded
  // libraries.
  binder.Library("missing.dll");
  EXPECT_EQ(fake.loads, 2) << "a failed load is tried again";
  EXPECT_EQ(binder.Library("Npcap\\wpcap.dll").address, &fake.lib);
  ProcSlot slot{"Npcap\\wpcap.dll", "pcap_create"};
  binder.Address(slot);
  EXPECT_EQ(fake.loads, 3) << "the procedure's library was loaded already";
}

TEST(Binding, ConcurrentFirstCallsResolveOnce) {
  FakeLoader fake;
  Binder binder = fake.Make();
  ProcSlot slot{"advapi32.dll", "OpenProcessToken"};
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // Eight threads race on one empty slot. "OpenProcessToken" has 16 letters, so each must get
  // 0x1000 + 16, with one load and one lookup between them.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (binder.Address(slot) == reinterpret_cast<void*>(uintptr_t{0x1000 + 16})) ++same;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(fake.loads, 1);
  EXPECT_EQ(fake.finds, 1);
}

TEST(Binding, MissingLibraryOrProcedurePanicsWithNameAndReason) {
  FakeLoader fake;
  Binder binder = fake.Make();
  // One slot fails at the library and the other at the procedure. The panic text names what was
  // missing, and for a procedure also the library searched.
  ProcSlot lib{"missing.dll", "Anything"}, proc{"kernel32.dll", "Nope"};
  try {
    binder.Address(lib);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_THAT(p.value(), HasSubstr("missing.dll"));
    EXPECT_THAT(p.value(), HasSubstr("could not be found"));
  }
  try {
    binder.Address(proc);
    FAIL() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_THAT(p.value(), HasSubstr("Nope"));
    EXPECT_THAT(p.value(), HasSubstr("kernel32.dll"));
  }
  EXPECT_EQ(proc.address.load(), nullptr) << "a failed lookup is not stored";
}

}  // namespace
}  // namespace ks::w32
