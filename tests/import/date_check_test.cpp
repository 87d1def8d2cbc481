// Warnings about dates that the server reads month-first.
#include "import/date_check.h"

#include <gtest/gtest.h>

#include <string>

namespace lomaxit {
namespace {

TEST(DateCheck, NoWarningForDayFirstIsoAndEmpty) {
  // Equal day and month, as in 05/05/1980, give the same date in both readings, so there is
  // nothing to warn about. Mixed separators, a missing year, a three-digit part or a stray letter
  // also give no warning.
  for (const char* text :
       {"03.04.1980", "3.4.1980", "1980-04-03", "", "   ", "today", "15-MAR-1980", "05/05/1980",
        "05-05-1980", "1/2", "03/04-1980", "003/04/1980", "a3/04/1980"})
    EXPECT_FALSE(MonthFirstWarning(text).has_value()) << text;
}

TEST(DateCheck, SlashesAndDashesNameBothReadings) {
  auto w = MonthFirstWarning("03/04/1980");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w,
            "\"03/04/1980\" is read month-first as 4 March 1980; day-first it would be "
            "3 April 1980");
  // Single digits and dashes count too, and the quoted text comes back without the surrounding
  // blanks.
  w = MonthFirstWarning(" 3-4-1980 ");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w,
            "\"3-4-1980\" is read month-first as 4 March 1980; day-first it would be "
            "3 April 1980");
}

TEST(DateCheck, MonthFirstReadingThatIsNoDate) {
  auto w = MonthFirstWarning("15/03/1980");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w,
            "\"15/03/1980\" is read month-first, where it is no date (there is no month "
            "15) and the server refuses it; day-first it would be 15 March 1980");
  // Neither reading is a date here: April has 30 days, and day-first 31 would be the month. The
  // warning still comes, with a reason for each reading.
  w = MonthFirstWarning("04/31/1980");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w,
            "\"04/31/1980\" is read month-first, where it is no date (there is no day 31 "
            "in April) and the server refuses it; day-first it would be no date (there is "
            "no month 31)");
}

TEST(DateCheck, LeapDays) {
  auto w = MonthFirstWarning("02/29/1980");
  ASSERT_TRUE(w.has_value());
  EXPECT_NE(w->find("month-first as 29 February 1980"), std::string::npos) << *w;
  // 1981 is not divisible by 4, so February ends at 28 and the same day that passed for 1980 is
  // refused.
  w = MonthFirstWarning("02/29/1981");
  ASSERT_TRUE(w.has_value());
  EXPECT_NE(w->find("no day 29 in February"), std::string::npos) << *w;
}

}  // namespace
}  // namespace lomaxit
