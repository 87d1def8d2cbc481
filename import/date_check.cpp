/*
 * Splits a trimmed text at its first separator and at the next occurrence of that same character,
 * then checks the length and digits of the three groups. The warning path goes on to read the
 * first two groups in both orders, testing each against the calendar, and puts both results into
 * one sentence. The shape test stops at the digit groups and never consults the calendar.
 */
#include "import/date_check.h"

#include <array>

#include "import/text.h"

namespace lomaxit {
namespace {

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

bool IsDigits(std::string_view s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Has no overflow or digit check: callers pass text that IsDigits has accepted, at most four
// digits, so 9999 is the largest result.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// `month` must be 1 to 12, as it indexes the table; Reading checks that first.
int DaysInMonth(int month, int year, bool yearKnown) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  // A two-digit year is completed by the server; take a leap day as possible then.
  const bool leap = !yearKnown || (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0));
  return leap ? 29 : 28;
}

// "4 March 1980", or why there is no such date.
struct Read {
  bool exists;
  std::string text;
};
Read Reading(int day, int month, std::string_view yearText) {
  const bool yearKnown = yearText.size() == 4;
  if (month < 1 || month > 12)
    return {false, "no date (there is no month " + std::to_string(month) + ")"};
  if (day < 1 || day > DaysInMonth(month, ToInt(yearText), yearKnown))
    return {false,
            "no date (there is no day " + std::to_string(day) + " in " + kMonths[month - 1] + ")"};
  return {true, std::to_string(day) + " " + kMonths[month - 1] + " " + std::string(yearText)};
}

}  // namespace

std::optional<std::string> MonthFirstWarning(std::string_view text) {
  const std::string t = Trim(text);
  // A dot is not looked for, so "03.04.1980" leaves at the next line without a warning.
  const size_t p1 = t.find_first_of("/-");
  if (p1 == std::string::npos) return std::nullopt;
  const char sep = t[p1];
  const size_t p2 = t.find(sep, p1 + 1);
  if (p2 == std::string::npos) return std::nullopt;
  const std::string_view all(t);
  const std::string_view a = all.substr(0, p1);
  const std::string_view b = all.substr(p1 + 1, p2 - p1 - 1);
  const std::string_view y = all.substr(p2 + 1);
  // An ISO date such as "1980-03-04" drops out here, its first group being four digits long.
  if (!IsDigits(a, 1, 2) || !IsDigits(b, 1, 2) || !IsDigits(y, 1, 4)) return std::nullopt;
  const int first = ToInt(a), second = ToInt(b);
  if (first == second) return std::nullopt;
  // For "25/12/1980" this gives "no date (there is no month 25)", while the day-first reading
  // gives "25 December 1980".
  const Read monthFirst = Reading(second, first, y);
  const Read dayFirst = Reading(first, second, y);
  std::string w = "\"" + t + "\" is read month-first";
  if (!monthFirst.exists)
    w += ", where it is " + monthFirst.text + " and the server refuses it";
  else
    w += " as " + monthFirst.text;
  return w + "; day-first it would be " + dayFirst.text;
}

bool LooksLikeDate(std::string_view text) {
  const std::string t = Trim(text);
  const size_t p1 = t.find_first_of("./-");
  if (p1 == std::string::npos) return false;
  const size_t p2 = t.find(t[p1], p1 + 1);
  if (p2 == std::string::npos) return false;
  const std::string_view all(t);
  const std::string_view a = all.substr(0, p1);
  const std::string_view b = all.substr(p1 + 1, p2 - p1 - 1);
  const std::string_view c = all.substr(p2 + 1);
  if (IsDigits(a, 4, 4)) return IsDigits(b, 1, 2) && IsDigits(c, 1, 2);  // year first
  // A three-digit last group fails: "3/9/957" is no date, "3/9/57" is.
  return IsDigits(a, 1, 2) && IsDigits(b, 1, 2) && (IsDigits(c, 2, 2) || IsDigits(c, 4, 4));
}

}  // namespace lomaxit
