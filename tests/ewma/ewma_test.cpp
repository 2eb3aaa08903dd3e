/*
 * Checks that the age given to NewMovingAverage picks the kind of average, and that one kind
 * starts from its first sample while the other needs ten.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace ks::ewma {
namespace {

TEST(Ewma, AgeSelectsTheKind) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(1);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  EXPECT_EQ(dynamic_cast<VariableEWMA*>(v.get())->decay(), 1.0);
}

TEST(Ewma, SimpleSeedsFromZeroThenDecays) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
  a.Add(36);
  EXPECT_DOUBLE_EQ(a.Value(), 36 * 2.0 / 31 + 5 * (1 - 2.0 / 31));
  // Zero counts as not yet seeded, so the 7 is taken whole.
  a.Set(0);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
}

TEST(Ewma, VariableWarmsUpOnTenSamples) {
  VariableEWMA a(9);  // decay 0.2
  for (int i = 0; i < 10; ++i) a.Add(1);
  EXPECT_EQ(a.Value(), 0);
  // The ten ones average 1, so this gives 2 * 0.2 + 1 * 0.8 = 1.2.
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), 1.2);
  VariableEWMA latest(1);
  for (int i = 0; i < 10; ++i) latest.Add(100);
  latest.Add(3);
  EXPECT_EQ(latest.Value(), 3);
  VariableEWMA set(9);
  set.Set(4);  // ends the warm-up
  EXPECT_EQ(set.Value(), 4);
}

}  // namespace
}  // namespace ks::ewma
