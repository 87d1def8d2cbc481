// The import profile: which column of the text file holds which attribute of a person.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lomaxit {

// Column members hold a 0-based column number, or -1 when the file has no such column. Any
// other value counts as mapped, even one outside 0..99 (its field then always reads empty).
struct TImportProfile {
  int32_t Id = -1;
  int32_t LastName = -1;
  int32_t FirstName = -1;
  int32_t MiddleName = -1;
  int32_t FullName = -1;
  int32_t Code = -1;
  int32_t DocKind = -1;
  int32_t DocSer = -1;
  int32_t DocNumber = -1;
  int32_t DocPlace = -1;
  int32_t DocAddress = -1;
  int32_t Phone = -1;
  int32_t MobilePhone = -1;
  int32_t BirthDay = -1;
  int32_t BirthPlace = -1;
  int32_t Address = -1;
  int32_t City = -1;
  int32_t Area = -1;
  int32_t Region = -1;
  int32_t Country = -1;
  int32_t Zip = -1;
  int32_t Position = -1;
  int32_t Department = -1;
  int32_t TAMark = -1;
  int32_t Activate = -1;
  int32_t Deactivate = -1;
  int32_t UserIdOffset = 0;  // never negative
  int32_t GroupId = 1;       // always 1 or 2
  int32_t Card = -1;
  int32_t Acl = -1;

  // Replaces all 30 members from the INI file `fileName` (sections "Columns" and "Options").
  // A key that is missing or does not convert gives the member's default; the options are
  // clamped. When no such file exists (empty name and folders included) nothing changes.
  // A name without a folder is looked up in the current directory.
  void LoadProfile(const std::string& fileName);

  // True while no column is mapped: the profile is not configured and no run may start.
  bool IsEmpty() const;

  // The keys of the file whose value LoadProfile could not use as written, each as
  // "Key=value: what was taken instead". Loading itself says nothing of them; the checks that
  // show a run before it is made list them.
  static std::vector<std::string> UnusableValues(const std::string& fileName);

  bool operator==(const TImportProfile&) const = default;
};

// The 28 column members with their keys in section "Columns", in the order of the record.
struct ProfileColumn {
  const char* key;
  int32_t TImportProfile::*member;
};
extern const std::array<ProfileColumn, 28> kProfileColumns;

}  // namespace lomaxit
