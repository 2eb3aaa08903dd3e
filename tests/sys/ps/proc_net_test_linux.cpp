/*
 * Feeds literal text to the parser of the kernel's TCP socket tables and to the parser of links
 * such as socket:[12345], and compares the fields that come out. One function, parseProcNetTcp,
 * takes both table formats, IPv4 and IPv6, and returns rows in the order of the text. The inode is
 * what ties the two parsers together: a link names a socket by the number its table row carries.
 */
#include "sys/ps/proc_net_linux.h"

#include <gtest/gtest.h>

namespace ks::sys::ps {
namespace {

TEST(ProcNetTcp, RowsOfBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0500000A:0CEA 0600000A:D431 01 00000000:00000000 00:00000000 00000000     0        0 4343 1 0\n"
      "   2: garbage\n";
  auto rows = parseProcNetTcp(tcp);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local.String(), "127.0.0.1");
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_TRUE(rows[0].listening);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].local.String(), "10.0.0.5");
  EXPECT_FALSE(rows[1].listening);

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   0 0 77 1 0\n"
      "   1: 0000000000000000FFFF00000500000A:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   0 0 78 1 0\n"
      "   2: 00000000000000000000000000000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   0 0 79 1 0\n";
  // An IPv6 address is four 32-bit words, each byte-swapped on its own: the last word 01000000
  // reads as 00000001, which makes row 0 ::1. Row 1 ends in FFFF0000 0500000A, an IPv4-mapped
  // address, and comes out in its IPv4 form.
  rows = parseProcNetTcp(tcp6);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local.String(), "::1");
  EXPECT_EQ(rows[1].local.String(), "10.0.0.5");
  EXPECT_EQ(rows[2].local.String(), "::");
  EXPECT_EQ(rows[2].port, 3306);
}

// A table read while sockets came and went lists a socket twice; those of no inode are distinct.
TEST(ProcNetTcp, ASocketListedTwiceIsOneRow) {
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   0 0 77 1 0\n"
      "   1: 00000000000000000000000001000000:0CEB 00000000000000000000000001000000:D431 06 00000000:00000000 00:00000000 00000000   0 0 0 1 0\n"
      "   2: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   0 0 77 1 0\n"
      "   3: 00000000000000000000000001000000:0CEB 00000000000000000000000001000000:D432 06 00000000:00000000 00:00000000 00000000   0 0 0 1 0\n";
  auto rows = parseProcNetTcp(tcp6);
  // Of four lines the second one with inode 77 is dropped, and both lines with inode 0 stay.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].inode, 77u);
  EXPECT_EQ(rows[1].inode, 0u);
  EXPECT_EQ(rows[2].inode, 0u);
}

// The kind must match and the brackets must close around digits alone. 4026531840 is too large for
// a signed 32-bit integer, so that row also checks the width of the result.
TEST(ProcNetTcp, InodeLinks) {
  const struct {
    const char* link;
    const char* kind;
    uint64_t inode;  // 0: refused
  } cases[] = {
      {"socket:[12345]", "socket", 12345},
      {"net:[4026531840]", "net", 4026531840},
      {"socket:[12345]", "net", 0},
      {"pipe:[12]", "socket", 0},
      {"socket:[]", "socket", 0},
      {"socket:[12", "socket", 0},
      {"socket[12]", "socket", 0},
      {"/dev/null", "socket", 0},
      {"socket:[1x]", "socket", 0},
  };
  for (const auto& tc : cases) {
    uint64_t inode = 0;
    EXPECT_EQ(parseInodeLink(tc.link, tc.kind, &inode), tc.inode != 0) << tc.link << " " << tc.kind;
    if (tc.inode != 0) EXPECT_EQ(inode, tc.inode) << tc.link;
  }
}

}  // namespace
}  // namespace ks::sys::ps
