// The parts of a plain workbook the sheet fuzz targets put their input beside: one sheet "A",
// a zeros format and a date format among the styles, two shared strings (one of text runs).
#pragma once

namespace lomaxit::fuzz {

inline constexpr const char* kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><workbookPr date1904="false"/><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>)";
inline constexpr const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
inline constexpr const char* kStyles =
    R"(<?xml version="1.0"?><styleSheet><numFmts count="2"><numFmt numFmtId="164" formatCode="000000"/><numFmt numFmtId="165" formatCode="DD.MM.YYYY"/></numFmts><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
inline constexpr const char* kShared =
    R"(<?xml version="1.0"?><sst><si><t>Иванов</t></si><si><r><t>a;</t></r><r><t xml:space="preserve"> "b"
</t></r></si></sst>)";

}  // namespace lomaxit::fuzz
