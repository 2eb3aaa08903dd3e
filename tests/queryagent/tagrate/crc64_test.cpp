#include "queryagent/tagrate/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace ks::queryagent::tagrate {
namespace {

TEST(Crc64Table, GivesTheStandardCheckValue) {
  std::string check = "123456789";  // at run time as well as in the compiler
  EXPECT_EQ(Checksum(check), 0x995DC9BBDF1939FAu);
  EXPECT_EQ(crc64Table[0], 0u);
  EXPECT_EQ(crc64Table[128], kEcmaReversed);
}

}  // namespace
}  // namespace ks::queryagent::tagrate
