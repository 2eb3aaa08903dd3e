// The Windows side of the process provider's signals: there is no abort request to send.
#include <gtest/gtest.h>

#include "child.h"
#include "provider/ps/process.h"

namespace ks::provider::ps {
namespace {

using namespace ks::provider::ps::testing;

TEST(ProcessWindows, AbortIsRefusedAndEndsNothing) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Kill(kSigAbort).message(), "unknown signal 6");
  EXPECT_TRUE(child->IsAlive());
  EXPECT_FALSE(child->Kill(kSigKill));
  child->Wait();
}

}  // namespace
}  // namespace ks::provider::ps
