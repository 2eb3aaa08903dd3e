// The real SOCKS5 server of the Linux tests (microsocks) is a Linux program.
#include <gtest/gtest.h>

TEST(Microsocks, NotOnThisPlatform) {
  GTEST_SKIP() << "microsocks is a Linux program; on Windows the scripted proxy tests cover the SOCKS5 client";
}
