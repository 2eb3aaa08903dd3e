// The main of every test program: the panic handler first, so that a panic escaping a thread of
// the code under test ends the run with its text instead of a bare abort.
#include <gtest/gtest.h>

#include "core/panic.h"

int main(int argc, char** argv) {
  ks::core::InstallPanicHandler();
  testing::InitGoogleTest(&argc, argv);
  // Death tests re-run the program; "threadsafe" keeps them correct while other threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
