// Elevation and the debug privilege under Windows (and Wine), through the real wrappers.
#include <gtest/gtest.h>

#include "sys/privileges.h"
#include "w32/under_wine_windows.h"

namespace ks::sys {
namespace {

// On a real host the answer depends on how the test was started, so there the answers are only
// checked against the administrator test. Wine 8 gives the process an elevated administrator's
// token in which SeDebugPrivilege can be enabled, so there every answer is yes.
TEST(PrivilegesWindows, AnswersAgreeWithTheAdministratorTest) {
  const internal::adminType verdict = platform::IsAdmin();
  EXPECT_EQ(CurrentProcessHasPrivileges(1), verdict == internal::kElevatedAdmin);
  const bool debug = CurrentProcessHasPrivileges(4);
  EXPECT_EQ(CurrentProcessHasPrivileges(5), verdict == internal::kElevatedAdmin && debug);
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  if (w32::UnderWine()) {
    EXPECT_EQ(verdict, internal::kElevatedAdmin);
    EXPECT_TRUE(CurrentProcessHasPrivileges(5));
  }
}

}  // namespace
}  // namespace ks::sys
