// The statements of one row as a procedure the server runs: the look-up, the new identifier,
// the department and the access level under their guards, the insert or update of the user
// columns and the cards, in the order and with the NULL rules of the statement path in
// writer.cpp. A row then costs one call to the server instead of one per statement.
#pragma once

#include <cstddef>
#include <string>

namespace lomaxit::db {

// The inputs of one row, in their order: HAS_ID, ID (the offset already added), the 16 user
// columns FAMILY to DEACTIVATE (texts cut as the statement path cuts them, dates as their
// text), the department name, the access-level name, the card code (-1: no card column).
inline constexpr size_t kBlockRowInputs = 21;
// The outputs of one row: FLAGS (see below), USER_ID, the card's previous holder (0: none).
inline constexpr size_t kBlockRowOutputs = 3;
inline constexpr int kBlockInserted = 1;
inline constexpr int kBlockDepartmentCreated = 2;
inline constexpr int kBlockAccessLevelUnknown = 4;
inline constexpr int kBlockCardExisted = 8;
// Department and access-level names travel as VARCHAR of this many bytes (their columns are
// shorter; a longer name would fail the whole call, so such a row takes the statement path).
inline constexpr size_t kBlockNameWidth = 255;
// Rows per call in batches. Firebird 3.0.11 here prepares and runs calls of up to 1000 rows
// (1.1 MB of text, 21,000 inputs): its limits (10 MB of statement text, 64 KB for one value)
// do not bind. 32 rows make a round trip cost 1/32 of a line while the call's text (40 KB,
// prepared once per connection) and the inputs built for every call stay small, and a row that
// fails makes the rows after it wait for one more call only.
inline constexpr size_t kChunkRows = 32;
// Date texts longer than this take a call of their own.
inline constexpr size_t kChunkDateWidth = 64;

namespace block_detail {

inline const char* const kRowProcedure = R"(DECLARE PROCEDURE LOMAXIT_ROW (
  I_HAS_ID SMALLINT, I_ID INTEGER,
  I_FAMILY TYPE OF COLUMN USERS.FAMILY, I_NAME TYPE OF COLUMN USERS.NAME,
  I_FNAME TYPE OF COLUMN USERS.FNAME, I_GROUP INTEGER,
  I_PHONE TYPE OF COLUMN USERS.PHONE, I_MOBIL_PHONE TYPE OF COLUMN USERS.MOBIL_PHONE,
  I_PASP_SERIES TYPE OF COLUMN USERS.PASP_SERIES, I_PASP_NUMBER TYPE OF COLUMN USERS.PASP_NUMBER,
  I_PASP_COMMENT TYPE OF COLUMN USERS.PASP_COMMENT, I_BIRTHDAY DATE,
  I_COMMENT TYPE OF COLUMN USERS.COMMENT, I_ADDRESS TYPE OF COLUMN USERS.ADDRESS,
  I_POSITION TYPE OF COLUMN USERS."POSITION", I_TA_MARK TYPE OF COLUMN USERS.TA_MARK,
  I_ACTIVATE DATE, I_DEACTIVATE DATE,
  I_DEPT VARCHAR(255), I_ACL VARCHAR(255), I_CARD INTEGER, I_KU INTEGER, I_KD INTEGER)
RETURNS (O_FLAGS INTEGER, O_USER_ID INTEGER, O_HOLDER INTEGER, O_KU INTEGER, O_KD INTEGER)
AS
DECLARE USER_FOUND SMALLINT = 0;
DECLARE ACL_FOUND SMALLINT = 0;
DECLARE CARD_FOUND SMALLINT = 0;
DECLARE DEPT INTEGER = 0;
DECLARE ACL INTEGER = 0;
DECLARE DEPT_NAME TYPE OF COLUMN DEPARTMENTS.NAME;
DECLARE LEVEL_NAME TYPE OF COLUMN ACC_LEVELS.ACL_NAME;
DECLARE M INTEGER;
DECLARE NEXT_ID INTEGER;
BEGIN
  O_FLAGS = 0; O_USER_ID = 0; O_HOLDER = 0; O_KU = I_KU; O_KD = I_KD;
  IF (I_HAS_ID = 1) THEN
    FOR SELECT USER_ID FROM USERS WHERE USER_ID = :I_ID INTO :O_USER_ID DO
    BEGIN USER_FOUND = 1; LEAVE; END
  ELSE
    FOR SELECT USER_ID FROM USERS WHERE FAMILY = :I_FAMILY AND NAME = :I_NAME AND FNAME = :I_FNAME
    INTO :O_USER_ID DO
    BEGIN USER_FOUND = 1; LEAVE; END
  O_USER_ID = COALESCE(O_USER_ID, 0);
  IF (USER_FOUND = 0) THEN
  BEGIN
    IF (I_HAS_ID = 1) THEN
      O_USER_ID = I_ID;
    ELSE
    BEGIN
      M = NULL;
      IF (O_KU <> 0) THEN
        SELECT MAX(USER_ID) AS MAX_ID FROM USERS WHERE USER_ID >= :O_KU INTO :M;
      IF (M IS NULL) THEN
      BEGIN
        SELECT MAX(USER_ID) AS MAX_ID FROM USERS INTO :M;
        M = COALESCE(M, 0);
      END
      O_KU = M;
      IF (M = 2147483647) THEN O_USER_ID = -2147483648; ELSE O_USER_ID = M + 1;
    END
  END
  IF (CHAR_LENGTH(I_DEPT) > 0) THEN
  BEGIN
    DEPT_NAME = I_DEPT;
    FOR SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = :DEPT_NAME INTO :DEPT DO LEAVE;
    DEPT = COALESCE(DEPT, 0);
    IF (DEPT = 0) THEN
    BEGIN
      M = NULL;
      IF (O_KD <> 0) THEN
        SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS WHERE DEPT_ID >= :O_KD INTO :M;
      IF (M IS NULL) THEN
      BEGIN
        SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS INTO :M;
        M = COALESCE(M, 0);
      END
      O_KD = M;
      IF (M = 2147483647) THEN NEXT_ID = -2147483648; ELSE NEXT_ID = M + 1;
      INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (:NEXT_ID, NULL, :DEPT_NAME);
      DEPT = NEXT_ID;
      O_FLAGS = BIN_OR(O_FLAGS, 2);
    END
    WHEN ANY DO DEPT = COALESCE(DEPT, 0);
  END
  IF (CHAR_LENGTH(I_ACL) > 0) THEN
  BEGIN
    LEVEL_NAME = I_ACL;
    FOR SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = :LEVEL_NAME INTO :ACL DO
    BEGIN ACL_FOUND = 1; LEAVE; END
    IF (ACL_FOUND = 0) THEN O_FLAGS = BIN_OR(O_FLAGS, 4);
    ACL = COALESCE(ACL, 0);
    WHEN ANY DO ACL = COALESCE(ACL, 0);
  END
  IF (USER_FOUND = 0) THEN
  BEGIN
    INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, "GROUP", PHONE, MOBIL_PHONE,
      PASP_SERIES, PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, "POSITION",
      TA_MARK, ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL)
    VALUES (:O_USER_ID, :I_FAMILY, :I_NAME, :I_FNAME, :I_GROUP, :I_PHONE, :I_MOBIL_PHONE,
      :I_PASP_SERIES, :I_PASP_NUMBER, :I_PASP_COMMENT, :I_BIRTHDAY, :I_COMMENT, :I_ADDRESS,
      :I_POSITION, :I_TA_MARK, :I_ACTIVATE, :I_DEACTIVATE, NULLIF(:DEPT, 0), NULLIF(:ACL, 0));
    O_FLAGS = BIN_OR(O_FLAGS, 1);
  END
  ELSE
    UPDATE USERS SET FAMILY = :I_FAMILY, NAME = :I_NAME, FNAME = :I_FNAME, "GROUP" = :I_GROUP,
      PHONE = :I_PHONE, MOBIL_PHONE = :I_MOBIL_PHONE, PASP_SERIES = :I_PASP_SERIES,
      PASP_NUMBER = :I_PASP_NUMBER, PASP_COMMENT = :I_PASP_COMMENT, BIRTHDAY = :I_BIRTHDAY,
      COMMENT = :I_COMMENT, ADDRESS = :I_ADDRESS, "POSITION" = :I_POSITION,
      TA_MARK = :I_TA_MARK, ACTIVATE = :I_ACTIVATE, DEACTIVATE = :I_DEACTIVATE,
      DEPT_ID = NULLIF(:DEPT, 0), ACC_LVL = NULLIF(:ACL, 0) WHERE USER_ID = :O_USER_ID;
  IF (I_CARD <> -1) THEN
  BEGIN
    DELETE FROM CARDS WHERE USER_ID = :O_USER_ID AND STATUS = 1;
    IF (I_CARD <> 0) THEN
    BEGIN
      FOR SELECT USER_ID FROM (SELECT * FROM CARDS WHERE CARD_NUM = :I_CARD) INTO :O_HOLDER DO
      BEGIN CARD_FOUND = 1; LEAVE; END
      IF (CARD_FOUND = 0) THEN
        INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS)
        VALUES (:I_CARD, 0, 1, :O_USER_ID, 1);
      ELSE
      BEGIN
        UPDATE CARDS SET USER_ID = :O_USER_ID, STATUS = 1 WHERE CARD_NUM = :I_CARD;
        O_FLAGS = BIN_OR(O_FLAGS, 8);
      END
    END
  END
  O_HOLDER = COALESCE(O_HOLDER, 0);
END
)";

inline const char* const kInputTypes[kBlockRowInputs] = {
    "SMALLINT",
    "INTEGER",
    "TYPE OF COLUMN USERS.FAMILY",
    "TYPE OF COLUMN USERS.NAME",
    "TYPE OF COLUMN USERS.FNAME",
    "INTEGER",
    "TYPE OF COLUMN USERS.PHONE",
    "TYPE OF COLUMN USERS.MOBIL_PHONE",
    "TYPE OF COLUMN USERS.PASP_SERIES",
    "TYPE OF COLUMN USERS.PASP_NUMBER",
    "TYPE OF COLUMN USERS.PASP_COMMENT",
    "DATE",
    "TYPE OF COLUMN USERS.COMMENT",
    "TYPE OF COLUMN USERS.ADDRESS",
    "TYPE OF COLUMN USERS.\"POSITION\"",
    "TYPE OF COLUMN USERS.TA_MARK",
    "DATE",
    "DATE",
    "VARCHAR(255)",
    "VARCHAR(255)",
    "INTEGER",
};

// Row r's inputs P<r>_0 .. P<r>_20 as a parameter list, and the call of the procedure with
// them, its outputs into R<r>_FLAGS, R<r>_USER_ID, R<r>_HOLDER.
// `textDates`: the dates travel as text and become dates when the procedure is called, inside
// the row's own handler, so that a date the server refuses fails its row and not the call.
inline std::string Inputs(size_t r, bool textDates) {
  std::string s;
  for (size_t i = 0; i < kBlockRowInputs; ++i) {
    const std::string type = kInputTypes[i];
    s += ", P" + std::to_string(r) + "_" + std::to_string(i) + " " +
         (textDates && type == "DATE" ? "VARCHAR(64)" : type) + " = ?";
  }
  return s;
}
inline std::string Outputs(size_t r) {
  std::string p(1, 'R');
  p += std::to_string(r);
  std::string s = ", ";
  s.append(p).append("_FLAGS INTEGER, ").append(p).append("_USER_ID INTEGER, ");
  s.append(p).append("_HOLDER INTEGER");
  return s;
}
inline std::string Call(size_t r) {
  const std::string n = std::to_string(r);
  std::string s = "EXECUTE PROCEDURE LOMAXIT_ROW (";
  for (size_t i = 0; i < kBlockRowInputs; ++i) s += ":P" + n + "_" + std::to_string(i) + ", ";
  s += ":KU, :KD) RETURNING_VALUES :R" + n + "_FLAGS, :R" + n + "_USER_ID, :R" + n +
       "_HOLDER, :KU, :KD;";
  return s;
}

}  // namespace block_detail

// One row: parameters KU, KD (the highest USER_ID and DEPT_ID known from earlier rows, 0 for
// none), then the row's inputs. Outputs KU, KD, then the row's outputs. An error of the row
// reaches the client (with the block's context lines, which the writer strips).
inline std::string RowBlockSql() {
  using namespace block_detail;
  return "EXECUTE BLOCK (KU INTEGER = ?, KD INTEGER = ?" + Inputs(1, false) +
         ")\nRETURNS (O_KU INTEGER, O_KD INTEGER" + Outputs(1) + ")\nAS\n" + kRowProcedure +
         "BEGIN\n  " + Call(1) + "\n  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
}

// Up to `rows` rows: parameters N (how many are given), KU, KD, then each row's inputs (rows
// past N are NULL; dates as text of at most kChunkDateWidth bytes). Each row runs in a block of its
// own with a handler, so a failing row is undone alone; the rows after it do not run. Outputs
// FAILED (the failing row counted from 1, 0 when none), KU, KD, then each row's outputs.
inline std::string ChunkBlockSql(size_t rows) {
  using namespace block_detail;
  std::string in = "EXECUTE BLOCK (N INTEGER = ?, KU INTEGER = ?, KD INTEGER = ?";
  std::string out = "\nRETURNS (FAILED INTEGER, O_KU INTEGER, O_KD INTEGER";
  std::string body = "BEGIN\n  FAILED = 0;\n";
  for (size_t r = 1; r <= rows; ++r) {
    in += Inputs(r, true);
    out += Outputs(r);
    body += "  IF (FAILED = 0 AND N >= " + std::to_string(r) + ") THEN\n  BEGIN\n    " + Call(r) +
            "\n    WHEN ANY DO FAILED = " + std::to_string(r) + ";\n  END\n";
  }
  body += "  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
  return in + ")" + out + ")\nAS\n" + kRowProcedure + body;
}

}  // namespace lomaxit::db
