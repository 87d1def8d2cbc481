// A profile guessed from a file's header line: each header's words point to one of the 28
// column keys, and the values below the header must fit that key where its values have a form
// (identifiers, dates, card numbers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "import/profile.h"
#include "import/profile_writer.h"

namespace lomaxit {

// What the words of one header say.
struct HeaderReading {
  std::string key;                // the key the words point to; empty when none or several do
  std::vector<std::string> tied;  // two or more keys that the words point to equally
  std::string words;              // the words that decided, e.g. "таб* + a number word" (UTF-8)
};

// Reads one header text (Windows-1251). Case, blanks and punctuation do not count; "№", "#",
// "No.", "Nr", "номер" are all the same number word; a pattern that names more words of the
// header wins over one that names fewer ("Табельный номер" is an identifier, "Табель" a
// time-attendance mark).
HeaderReading ReadHeader(std::string_view header);

// The form the values of a key's column must have: integers for Id, dates for BirthDay,
// Activate and Deactivate, card numbers in any form ParseCardNumber reads for Card.
enum class ValueForm { kAny, kInteger, kDate, kCard };
ValueForm ValueFormOf(std::string_view key);

struct ValueCheck {
  int checked = 0;           // values that were not empty
  int passed = 0;            // values of the form
  std::string firstBad;      // the first value not of the form (Windows-1251)
  size_t firstBadIndex = 0;  // its index in `values`
  // True when nothing was checked or at least nine values in ten have the form: an export
  // may hold a slip, which the import rejects line by line.
  bool Fits() const { return checked == 0 || passed * 10 >= checked * 9; }
};
ValueCheck CheckValues(ValueForm form, const std::vector<std::string>& values);

struct ProfileGuess {
  TImportProfile profile;    // the columns guessed; the options at their defaults
  ProfileComments comments;  // why each key was taken, and what was not placed
  bool HasName() const { return profile.LastName != -1 || profile.FullName != -1; }
};

// Guesses from `header`, the file's first line, and `data`, the lines after it (Windows-1251,
// without line ends; data[i] is line i + 2 of the file). `fileName` goes into the heading.
ProfileGuess GuessProfile(std::string_view header, const std::vector<std::string>& data,
                          const std::string& fileName);

}  // namespace lomaxit
