// Why the import refuses a line, as a value: the front ends word it in their own language,
// and nothing is decided by comparing message texts.
#pragma once

namespace lomaxit {

enum class RejectReason {
  kNone,
  kTooLong,       // longer than 32768 bytes (the line reader)
  kNotConverted,  // a UTF-8 line that is malformed or holds a character Windows-1251 lacks
  kNulByte,       // a NUL byte: no text holds one (a UTF-16 file read as bytes, say)
  kBadId,         // the identifier is not an integer
  kIdOutOfRange,  // the identifier plus UserIdOffset is outside the 32-bit USER_ID
  kNoName,        // neither a last name nor a full name ("Wrong FIO!")
  kBadCard,       // the card field is not a card number ("Wrong card num!")
  kSheetNumber,   // a spreadsheet's Id or Card cell is a number that is not whole
  kSheetFormula,  // a spreadsheet's cell is a formula without a value kept with it
};

}  // namespace lomaxit
