// Warnings about date texts that the server reads month-first: Firebird takes "03.04.1980" as
// 3 April but "03/04/1980" and "03-04-1980" as 4 March, while a Russian file nearly always
// means day-first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lomaxit {

// For a text of the form A/B/Y or A-B-Y (A and B of one or two digits, the same separator
// twice) whose two readings differ, the warning text naming both readings, e.g.
// "\"03/04/1980\" is read month-first as 4 March 1980; day-first it would be 3 April 1980".
// Nothing for any other text (day-first "dd.mm.yyyy", ISO "yyyy-mm-dd", empty) and for
// texts like "05/05/1980" that read the same either way.
std::optional<std::string> MonthFirstWarning(std::string_view text);

// True for a text shaped like a date: three groups of digits joined by the same separator,
// ".", "/" or "-", as in "09.03.1957", "1957-03-09" or "3/9/57". The shape only: "2023-13-01"
// counts, since what the server makes of it is its own check.
bool LooksLikeDate(std::string_view text);

}  // namespace lomaxit
