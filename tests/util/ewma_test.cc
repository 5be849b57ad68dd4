#include "util/ewma.h"

#include <gtest/gtest.h>

namespace zurid::util {
namespace {

TEST(NewMovingAverage, ChoosesKindByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(5).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(30.5).get()), nullptr);
}

TEST(SimpleEWMA, FirstValueSeedsThenDecays) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(41);
  EXPECT_DOUBLE_EQ(e.Value(), 41 * (2.0 / 31) + 10 * (1 - 2.0 / 31));
  // Falling back to exactly 0 makes the next value seed the average again.
  e.Set(0);
  e.Add(7);
  EXPECT_EQ(e.Value(), 7);
}

TEST(VariableEWMA, WarmUpAveragesTheFirstTenAndIgnoresTheEleventh) {
  auto e = NewMovingAverage(10);
  for (int i = 1; i <= 10; i++) {
    e->Add(i);
    EXPECT_EQ(e->Value(), 0) << "after " << i << " values";
  }
  e->Add(1000);  // ends the warm-up; its own value is not counted
  EXPECT_DOUBLE_EQ(e->Value(), 5.5);
  e->Add(16.5);
  const double decay = 2.0 / 11;
  EXPECT_DOUBLE_EQ(e->Value(), 5.5 * (1 - decay) + 16.5 * decay);
}

TEST(VariableEWMA, DecayForRunnerTimeout) {
  // The runner's default time-out of five seconds gives decay 1/3.
  auto e = NewMovingAverage(5);
  for (int i = 0; i < 11; i++) e->Add(3);
  EXPECT_DOUBLE_EQ(e->Value(), 3);
  e->Add(0);
  EXPECT_DOUBLE_EQ(e->Value(), 2);
}

TEST(VariableEWMA, SetEndsWarmUpAtOnce) {
  VariableEWMA e(0.5);
  e.Add(100);
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(8);
  EXPECT_DOUBLE_EQ(e.Value(), 6);
  // Many more values do not wrap the small counter back into warm-up.
  for (int i = 0; i < 600; i++) e.Add(6);
  EXPECT_DOUBLE_EQ(e.Value(), 6);
}

}  // namespace
}  // namespace zurid::util
