#include "import/row.h"

#include <limits>

#include "import/text.h"

namespace lomaxit {
namespace {

const std::string kEmpty;

}  // namespace

namespace {

// The two numbers of a card text "a,b" (or "a/b" when there is no comma), blanks around each
// allowed. False when there is no separator or a part is not an integer.
bool CardParts(std::string_view text, int32_t& first, int32_t& second) {
  size_t p = text.find(',');
  if (p == std::string_view::npos) p = text.find('/');
  if (p == std::string_view::npos) return false;
  return TryStrToInt(Trim(text.substr(0, p)), first) &&
         TryStrToInt(Trim(text.substr(p + 1)), second);
}

}  // namespace

int32_t ParseCardNumber(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  int32_t first, second;
  if (t.find_first_of(",/") == std::string::npos) return TryStrToInt(t, first) ? first : -1;
  if (!CardParts(t, first, second)) return -1;
  // Low 16 bits of each number; the first one becomes the high half.
  const uint32_t code =
      (static_cast<uint32_t>(first) & 0xFFFFu) << 16 | (static_cast<uint32_t>(second) & 0xFFFFu);
  return static_cast<int32_t>(code);
}

std::string CardNumberText(int32_t code) {
  const auto u = static_cast<uint32_t>(code);
  return std::to_string(u >> 16) + "," + std::to_string(u & 0xFFFFu);
}

bool CardNumberWraps(std::string_view text) {
  int32_t first, second;
  auto outside = [](int32_t v) { return v < 0 || v > 0xFFFF; };
  return CardParts(text, first, second) && (outside(first) || outside(second));
}

std::string ExtractWord(std::string_view text, int32_t skip) {
  std::string s(text);
  while (skip > 0) {
    s = Trim(s);
    const size_t space = s.find(' ');
    if (space == std::string::npos) break;
    s.erase(0, space + 1);
    --skip;
  }
  s = Trim(s);
  const size_t space = s.find(' ');
  if (space != std::string::npos) s.resize(space);
  return s;
}

void Row::Clear() {
  for (std::string& f : RowFields) f.clear();
  id_ = 0;
  card_code_ = 0;
  reason_ = RejectReason::kNone;
}

Status Row::ParseLine(std::string_view line) {
  Clear();

  // Split at semicolons outside double quotes; a quote belongs to the field and toggles the
  // state. Fields are cut straight out of the line, trimmed on the way.
  size_t start = 0;
  int k = 0;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      TrimInto(RowFields[k], line.substr(start, i - start));
      start = i + 1;
      if (++k == kFieldCount) break;
    }
  }
  if (k < kFieldCount && start < line.size()) TrimInto(RowFields[k], line.substr(start));

  // Only one quote at each end is removed; doubled quotes inside stay as they are. A trimmed
  // field without a quote at either end is already clean.
  for (std::string& f : RowFields) {
    if (f.size() < 2 || (f.front() != '"' && f.back() != '"')) continue;
    if (f.front() == '"') f.erase(0, 1);
    if (!f.empty() && f.back() == '"') f.pop_back();
    TrimInto(f, f);
  }
  return Validate();
}

Status Row::ParseCells(const std::vector<std::string>& cells,
                       const std::vector<int32_t>& notWhole) {
  Clear();
  for (size_t k = 0; k < cells.size() && k < kFieldCount; ++k) RowFields[k] = cells[k];
  const TImportProfile& p = *profile_;
  for (const int32_t column : notWhole) {
    const char* name = column == p.Id ? "Id" : column == p.Card ? "Card" : nullptr;
    if (name == nullptr || column == -1) continue;
    reason_ = RejectReason::kSheetNumber;
    return Status::Rejected(std::string("the ") + name + " cell holds the number " +
                            FieldRef(column) + ", which is not whole: format the " + name +
                            " column as text in the spreadsheet");
  }
  return Validate();
}

Status Row::Validate() {
  const TImportProfile& p = *profile_;
  auto reject = [this](RejectReason reason, std::string message) {
    reason_ = reason;
    return Status::Rejected(std::move(message));
  };
  if (p.Id != -1) {
    const std::string& text = FieldRef(p.Id);
    if (!TryStrToInt(text, id_)) return reject(RejectReason::kBadId, NotAnIntegerMessage(text));
    // The stored USER_ID is the identifier plus the offset: one outside the 32-bit range would
    // wrap round to somebody else's.
    const int64_t userId = int64_t{id_} + p.UserIdOffset;
    if (userId > std::numeric_limits<int32_t>::max() ||
        userId < std::numeric_limits<int32_t>::min())
      return reject(RejectReason::kIdOutOfRange,
                    "Id " + std::to_string(id_) + " plus UserIdOffset " +
                        std::to_string(p.UserIdOffset) + " is " + std::to_string(userId) +
                        ", outside the range of USER_ID (-2147483648 to 2147483647)");
  }
  if (FieldRef(p.LastName).empty() && FieldRef(p.FullName).empty())
    return reject(RejectReason::kNoName, "Wrong FIO!");
  if (p.Card != -1) {
    card_code_ = ParseCardNumber(FieldRef(p.Card));
    if (card_code_ == -1) return reject(RejectReason::kBadCard, "Wrong card num!");
  }
  return Status::OK();
}

const std::string& Row::FieldRef(int32_t column) const {
  return column >= 0 && column < kFieldCount ? RowFields[column] : kEmpty;
}

std::string Row::GetField(int32_t column) const {
  return FieldRef(column);
}

std::string Row::GetLastName() const {
  const std::string& own = FieldRef(profile_->LastName);
  return own.empty() ? ExtractWord(FieldRef(profile_->FullName), 0) : own;
}

std::string Row::GetFirstName() const {
  std::string s = FieldRef(profile_->FirstName);
  if (s.empty()) s = ExtractWord(FieldRef(profile_->FullName), 1);
  return s.empty() ? " " : s;
}

std::string Row::GetMiddleName() const {
  std::string s = FieldRef(profile_->MiddleName);
  if (s.empty()) s = ExtractWord(FieldRef(profile_->FullName), 2);
  return s.empty() ? " " : s;
}

std::string Row::BuildAddress() const {
  std::string a = FieldRef(profile_->Zip);
  for (int32_t column :
       {profile_->Country, profile_->Region, profile_->Area, profile_->City, profile_->Address}) {
    const std::string& f = FieldRef(column);
    if (f.empty()) continue;
    if (!a.empty()) a += ", ";
    a += f;
  }
  return a;
}

}  // namespace lomaxit
