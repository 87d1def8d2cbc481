/*
 * Splits a sample of lines into fields once, without regard to the profile, and judges a line
 * afresh on each request against the current profile, skip option and catalog. Setting the sample
 * also fixes the width against which mapped keys are checked. Judging goes through stages that can
 * each end it: header skip, reading status, row validation, then the catalog's word on the dates.
 * Warnings are left only on a line that passes them all.
 */
#include "import/profile_preview.h"

#include <map>

#include "import/date_check.h"

namespace lomaxit {
namespace {

// Field returns a reference, so its out-of-range answer must be an object that outlives the call.
const std::string kEmpty;

// The pointer leads into `p`, so writing through it changes that profile. A key that is not in the
// table gives nullptr.
int32_t* MemberOf(TImportProfile& p, std::string_view key) {
  for (const ProfileColumn& c : kProfileColumns)
    if (key == c.key) return &(p.*c.member);
  return nullptr;
}

}  // namespace

void ProfilePreview::SetSample(Sample sample) {
  sample_ = std::move(sample);
  fields_.clear();
  columns_ = 0;
  // With nothing mapped, validation rejects every row for want of a name, but only after RowFields
  // is filled, so the status is dropped.
  TImportProfile none;
  Row row(none);
  for (size_t i = 0; i < sample_.lines.size(); ++i) {
    const SampleLine& line = sample_.lines[i];
    (void)(i < sample_.cells.size() ? row.ParseCells(sample_.cells[i].cells, {})
                                    : row.ParseLine(line.text));
    fields_.push_back(row.RowFields);
    // Searching from the right and stopping at the width found so far means columns_ only grows:
    // at 5, a line whose last filled field has index 7 makes it 8.
    for (int c = kFieldCount; c > columns_; --c)
      if (!row.RowFields[c - 1].empty()) {
        columns_ = c;
        break;
      }
  }
}

const std::string& ProfilePreview::Field(size_t index, int column) const {
  if (index >= fields_.size() || column < 0 || column >= kFieldCount) return kEmpty;
  return fields_[index][column];
}

std::string ProfilePreview::KeyOfColumn(int column) const {
  for (const ProfileColumn& c : kProfileColumns)
    if (profile_.*c.member == column) return c.key;
  return "";
}

void ProfilePreview::Assign(int column, std::string_view key) {
  // Clearing comes first, or the key just placed would be lost again. With Id at 0 and Phone at 3,
  // Assign(3, "Id") sets Phone to -1 and Id to 3, which leaves column 0 without a key.
  for (const ProfileColumn& c : kProfileColumns)
    if (profile_.*c.member == column) profile_.*c.member = -1;
  if (int32_t* member = MemberOf(profile_, key)) *member = column;
}

std::vector<std::string> ProfilePreview::KeysOutsideTheFile() const {
  std::vector<std::string> keys;
  for (const ProfileColumn& c : kProfileColumns)
    if (const int32_t v = profile_.*c.member; v != -1 && (v < 0 || v >= columns_))
      keys.emplace_back(c.key);
  return keys;
}

PreviewRow ProfilePreview::Judge(size_t index) const {
  PreviewRow out;
  if (index >= sample_.lines.size()) return out;
  const SampleLine& line = sample_.lines[index];
  out.lineNumber = line.number;
  // Tested before the reading status, so an unreadable header is skipped, not rejected.
  if (index == 0 && skipFirstLine_) {
    out.verdict = Verdict::kSkipped;
    return out;
  }
  if (!line.status.ok()) {
    out.verdict = Verdict::kRejected;
    out.issues.push_back(
        {line.reason == RejectReason::kNulByte ? Finding::kNulByte : Finding::kUnreadable, "",
         line.status.message()});
    return out;
  }
  Row row(profile_);
  const SampleCells* cells = index < sample_.cells.size() ? &sample_.cells[index] : nullptr;
  if (const Status s = cells != nullptr ? row.ParseCells(cells->cells, cells->notWhole)
                                        : row.ParseLine(line.text);
      !s.ok()) {
    out.verdict = Verdict::kRejected;
    // A rejected row keeps its fields, so the cases below can still quote the offending text.
    switch (row.Reason()) {
      case RejectReason::kSheetNumber:
        out.issues.push_back({Finding::kUnreadable, "", s.message()});
        break;
      case RejectReason::kNoName:
        out.issues.push_back({Finding::kNoName, "", ""});
        break;
      case RejectReason::kBadCard:
        out.issues.push_back({Finding::kBadCard, "Card", row.GetField(profile_.Card)});
        break;
      case RejectReason::kIdOutOfRange:
        out.issues.push_back({Finding::kIdOutOfRange, "Id", row.GetField(profile_.Id)});
        break;
      default:
        out.issues.push_back({Finding::kBadId, "Id", row.GetField(profile_.Id)});
        break;
    }
    return out;
  }
  out.lastName = row.GetLastName();
  out.firstName = row.GetFirstName();
  out.middleName = row.GetMiddleName();
  out.address = row.BuildAddress();
  out.hasCard = profile_.Card != -1;
  out.cardCode = row.CardCode();
  out.birthDay = row.GetField(profile_.BirthDay);
  out.activate = row.GetField(profile_.Activate);
  out.deactivate = row.GetField(profile_.Deactivate);
  out.department = row.GetField(profile_.Department);
  out.accessLevel = row.GetField(profile_.Acl);

  const std::pair<const char*, const std::string*> dates[] = {
      {"BirthDay", &out.birthDay}, {"Activate", &out.activate}, {"Deactivate", &out.deactivate}};
  // The server converts a date as the row is written, and a date it refuses fails the row
  // before any look-up runs.
  for (const auto& [key, text] : dates) {
    if (text->empty()) continue;
    const std::optional<Status> accepted =
        catalog_ != nullptr ? catalog_->DateAccepted(*text) : std::nullopt;
    if (!accepted) {
      out.notes.push_back({Finding::kDateUnchecked, key, *text});
    } else if (!accepted->ok()) {
      // A fresh row drops the names, address and notes gathered so far. The first refused date
      // ends the judging, so later dates are not asked about.
      PreviewRow refused;
      refused.lineNumber = out.lineNumber;
      refused.verdict = Verdict::kRejected;
      refused.issues.push_back({Finding::kDateRefused, key, *text, accepted->message()});
      return refused;
    }
  }
  for (const auto& [key, text] : dates)
    if (MonthFirstWarning(*text)) out.issues.push_back({Finding::kMonthFirstDate, key, *text});
  // For "70000,5" the low 16 bits of 70000 are 4464, so the code would stand for 4464,5.
  if (out.hasCard && CardNumberWraps(row.GetField(profile_.Card)))
    out.issues.push_back({Finding::kCardWraps, "Card", row.GetField(profile_.Card)});
  if (catalog_ != nullptr) {
    // Comparing the optional with false holds only for a definite no; an empty answer raises no
    // warning.
    if (!out.department.empty() && catalog_->DepartmentExists(out.department) == false)
      out.issues.push_back({Finding::kNewDepartment, "Department", out.department});
    if (!out.accessLevel.empty() && catalog_->AccessLevelExists(out.accessLevel) == false)
      out.issues.push_back({Finding::kUnknownAccessLevel, "Acl", out.accessLevel});
  }
  out.verdict = out.issues.empty() ? Verdict::kFine : Verdict::kWarning;
  return out;
}

std::vector<PreviewRow> ProfilePreview::JudgeAll() const {
  std::vector<PreviewRow> rows;
  rows.reserve(sample_.lines.size());
  for (size_t i = 0; i < sample_.lines.size(); ++i) rows.push_back(Judge(i));
  return rows;
}

}  // namespace lomaxit
