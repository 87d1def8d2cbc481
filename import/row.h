// One line of the text file split into fields, validated, and the person's name parts and
// address composed from those fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/profile.h"
#include "import/reject.h"
#include "import/status.h"

namespace lomaxit {

constexpr int kFieldCount = 100;

// Card code of a card field: 0 for an empty text, -1 for a text that is not a card number.
// "a,b" or "a/b" gives the low 16 bits of a as the high half and those of b as the low half.
int32_t ParseCardNumber(std::string_view text);

// A card code as it is written, "a,b": its high and low 16 bits, which ParseCardNumber reads
// back to the same code.
std::string CardNumberText(int32_t code);

// True when `text` is a card number of two parts ("a,b" or "a/b") and a part lies outside
// 0..65535: only its low 16 bits reach the code, so the card stored is not the one written.
bool CardNumberWraps(std::string_view text);

// Picks a word (runs of spaces separate words) after skipping `skip` words; when the text has
// too few words, the last word. Empty for an empty or blank text.
std::string ExtractWord(std::string_view text, int32_t skip);

class Row {
 public:
  // The profile must outlive the row; it is read at every call, never copied.
  explicit Row(const TImportProfile& profile) : profile_(&profile) {}

  // Splits `line` (without its line end) at unquoted semicolons into RowFields, cleans the
  // fields and validates them. Every call overwrites all 100 fields. OK when the line is
  // valid; otherwise Rejected with the integer conversion's text, the identifier that the
  // profile's UserIdOffset would carry out of the 32-bit range, "Wrong FIO!" or
  // "Wrong card num!". Reason() tells which.
  Status ParseLine(std::string_view line);
  // As ParseLine, for a spreadsheet's row: `cells` are the fields as they are (already
  // trimmed; a semicolon or a quote in one is part of it), validated alike. A column in
  // `notWhole` holds a number that is not whole: in the Id or the Card column that rejects
  // the line (kSheetNumber), since its digits are not what the sheet shows.
  Status ParseCells(const std::vector<std::string>& cells, const std::vector<int32_t>& notWhole);
  // Why the last ParseLine rejected its line; kNone when it took it.
  RejectReason Reason() const { return reason_; }
  // Empties every field: a line that never reached the splitter leaves none of the previous
  // line's fields behind.
  void Clear();

  // What validation read, so that the writer never converts a field a second time. Only
  // meaningful after ParseLine returned OK. The identifier is the Id column's integer (the
  // profile's offset not added), 0 when the profile has no Id column; the card code is 0
  // when the profile has no card column.
  bool HasId() const { return profile_->Id != -1; }
  int32_t Id() const { return id_; }
  int32_t CardCode() const { return card_code_; }

  // Field `column`, or the empty text for any column outside 0..99 (-1 included).
  std::string GetField(int32_t column) const;
  const std::string& FieldRef(int32_t column) const;

  // Name parts: the part's own field wins; otherwise a word of the full name. First and
  // middle names are a single space " " when there is none, so that the lookup by name and
  // the stored values agree.
  std::string GetLastName() const;
  std::string GetFirstName() const;
  std::string GetMiddleName() const;

  // Zip, Country, Region, Area, City, Address joined by ", ", empty ones skipped.
  std::string BuildAddress() const;

  const TImportProfile& profile() const { return *profile_; }

  std::array<std::string, kFieldCount> RowFields;

 private:
  Status Validate();
  const TImportProfile* profile_;
  int32_t id_ = 0;
  int32_t card_code_ = 0;
  RejectReason reason_ = RejectReason::kNone;
};

}  // namespace lomaxit
