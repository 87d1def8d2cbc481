-- One row of an import as a procedure the server runs: the person looked up (by identifier or
-- by the three names), a new identifier when needed, the department (created when missing)
-- and the access level, the insert or update of the user columns, then the cards. A look-up
-- fails the row like any other statement; only what this user may not do gives "none", in
-- the variants of this folder. The order, the cuts and the NULL rules are those of
-- the statement path in db/writer.cpp, which tests compare this procedure with.
--
-- The program declares it inside EXECUTE BLOCK ("CREATE PROCEDURE" becomes "DECLARE
-- PROCEDURE") and builds its constants from this text: the inputs and outputs below (names,
-- types, the widths of the VARCHARs), the user columns (the inputs I_FAMILY to I_DEACTIVATE
-- name them) and the flags (the FLAG_ variables). The parts between "begin" and "end"
-- comments have variants in this folder, chosen when the importing user may not read or write
-- a look-up table.
--
-- Inputs: HAS_ID and ID (the offset already added), the user columns (texts cut as the
-- statement path cuts them, dates as their text, which the server converts), the department
-- and access-level names, the card code (-1: no card column), and KU, KD: the highest USER_ID
-- and DEPT_ID known from earlier rows (0: none yet), which spare a scan of the whole table.
--
-- Outputs, besides the flags, the person and the card's previous holder: what the row changed,
-- read by the statements that changed it, for the journal of the run. O_CARD_STATUS is the
-- STATUS the re-pointed card had; O_CARDS the person's released cards, every stored column of
-- each; O_B_ the user columns before an update (NULL after an insert), O_A_ the same columns as
-- the row left them.
CREATE PROCEDURE LOMAXIT_ROW (
  I_HAS_ID SMALLINT,
  I_ID INTEGER,
  I_FAMILY TYPE OF COLUMN USERS.FAMILY,
  I_NAME TYPE OF COLUMN USERS.NAME,
  I_FNAME TYPE OF COLUMN USERS.FNAME,
  I_GROUP INTEGER,
  I_PHONE TYPE OF COLUMN USERS.PHONE,
  I_MOBIL_PHONE TYPE OF COLUMN USERS.MOBIL_PHONE,
  I_PASP_SERIES TYPE OF COLUMN USERS.PASP_SERIES,
  I_PASP_NUMBER TYPE OF COLUMN USERS.PASP_NUMBER,
  I_PASP_COMMENT TYPE OF COLUMN USERS.PASP_COMMENT,
  I_BIRTHDAY VARCHAR(64),
  I_COMMENT TYPE OF COLUMN USERS.COMMENT,
  I_ADDRESS TYPE OF COLUMN USERS.ADDRESS,
  I_POSITION TYPE OF COLUMN USERS."POSITION",
  I_TA_MARK TYPE OF COLUMN USERS.TA_MARK,
  I_ACTIVATE VARCHAR(64),
  I_DEACTIVATE VARCHAR(64),
  I_DEPT VARCHAR(255),
  I_ACL VARCHAR(255),
  I_CARD INTEGER,
  I_KU INTEGER,
  I_KD INTEGER)
RETURNS (
  O_FLAGS INTEGER,
  O_USER_ID INTEGER,
  O_HOLDER INTEGER,
  O_CARD_STATUS INTEGER,
  O_CARDS VARCHAR(2000) CHARACTER SET OCTETS,
  O_B_FAMILY TYPE OF COLUMN USERS.FAMILY,
  O_B_NAME TYPE OF COLUMN USERS.NAME,
  O_B_FNAME TYPE OF COLUMN USERS.FNAME,
  O_B_GROUP TYPE OF COLUMN USERS."GROUP",
  O_B_PHONE TYPE OF COLUMN USERS.PHONE,
  O_B_MOBIL_PHONE TYPE OF COLUMN USERS.MOBIL_PHONE,
  O_B_PASP_SERIES TYPE OF COLUMN USERS.PASP_SERIES,
  O_B_PASP_NUMBER TYPE OF COLUMN USERS.PASP_NUMBER,
  O_B_PASP_COMMENT TYPE OF COLUMN USERS.PASP_COMMENT,
  O_B_BIRTHDAY TYPE OF COLUMN USERS.BIRTHDAY,
  O_B_COMMENT TYPE OF COLUMN USERS.COMMENT,
  O_B_ADDRESS TYPE OF COLUMN USERS.ADDRESS,
  O_B_POSITION TYPE OF COLUMN USERS."POSITION",
  O_B_TA_MARK TYPE OF COLUMN USERS.TA_MARK,
  O_B_ACTIVATE TYPE OF COLUMN USERS.ACTIVATE,
  O_B_DEACTIVATE TYPE OF COLUMN USERS.DEACTIVATE,
  O_B_DEPT_ID TYPE OF COLUMN USERS.DEPT_ID,
  O_B_ACC_LVL TYPE OF COLUMN USERS.ACC_LVL,
  O_A_FAMILY TYPE OF COLUMN USERS.FAMILY,
  O_A_NAME TYPE OF COLUMN USERS.NAME,
  O_A_FNAME TYPE OF COLUMN USERS.FNAME,
  O_A_GROUP TYPE OF COLUMN USERS."GROUP",
  O_A_PHONE TYPE OF COLUMN USERS.PHONE,
  O_A_MOBIL_PHONE TYPE OF COLUMN USERS.MOBIL_PHONE,
  O_A_PASP_SERIES TYPE OF COLUMN USERS.PASP_SERIES,
  O_A_PASP_NUMBER TYPE OF COLUMN USERS.PASP_NUMBER,
  O_A_PASP_COMMENT TYPE OF COLUMN USERS.PASP_COMMENT,
  O_A_BIRTHDAY TYPE OF COLUMN USERS.BIRTHDAY,
  O_A_COMMENT TYPE OF COLUMN USERS.COMMENT,
  O_A_ADDRESS TYPE OF COLUMN USERS.ADDRESS,
  O_A_POSITION TYPE OF COLUMN USERS."POSITION",
  O_A_TA_MARK TYPE OF COLUMN USERS.TA_MARK,
  O_A_ACTIVATE TYPE OF COLUMN USERS.ACTIVATE,
  O_A_DEACTIVATE TYPE OF COLUMN USERS.DEACTIVATE,
  O_A_DEPT_ID TYPE OF COLUMN USERS.DEPT_ID,
  O_A_ACC_LVL TYPE OF COLUMN USERS.ACC_LVL,
  O_KU INTEGER,
  O_KD INTEGER)
AS
DECLARE FLAG_INSERTED INTEGER = 1;
DECLARE FLAG_DEPARTMENT_CREATED INTEGER = 2;
DECLARE FLAG_ACCESS_LEVEL_UNKNOWN INTEGER = 4;
DECLARE FLAG_CARD_EXISTED INTEGER = 8;
DECLARE FLAG_CARD_UNHELD INTEGER = 16;
DECLARE FLAG_CARDS_UNRECORDED INTEGER = 32;
DECLARE FLAG_DEPARTMENT_UNREADABLE INTEGER = 64;
DECLARE FLAG_DEPARTMENT_NOT_CREATED INTEGER = 128;
DECLARE FLAG_ACCESS_LEVEL_UNREADABLE INTEGER = 256;
DECLARE USER_FOUND SMALLINT = 0;
DECLARE ACL_FOUND SMALLINT = 0;
DECLARE CARD_FOUND SMALLINT = 0;
DECLARE DEPT INTEGER = 0;
DECLARE ACL INTEGER = 0;
DECLARE DEPT_NAME VARCHAR(255);
DECLARE LEVEL_NAME VARCHAR(255);
DECLARE M INTEGER;
DECLARE NEXT_ID INTEGER;
DECLARE DEPARTMENT_TRIES INTEGER = 8;
DECLARE TRIES INTEGER;
DECLARE CREATED SMALLINT;
DECLARE LEVEL_FITS SMALLINT = 1;
DECLARE C_ITEM VARCHAR(32000) CHARACTER SET OCTETS;
DECLARE GIVEN_ID INTEGER;
BEGIN
  O_FLAGS = 0; O_USER_ID = 0; O_HOLDER = 0; O_KU = I_KU; O_KD = I_KD; O_CARDS = '';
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
      -- Past 2147483647 the row fails: numeric value is out of range.
      O_USER_ID = M + 1;
    END
  END
  IF (CHAR_LENGTH(I_DEPT) > 0) THEN
  BEGIN
    /* begin department */
    -- A name longer than the column fails the row here, as the statement path's look-up does.
    DEPT_NAME = CAST(I_DEPT AS TYPE OF COLUMN DEPARTMENTS.NAME);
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
      -- An identifier another transaction holds (committed or not) is passed over for the next
      -- one, a few times; any other failure of the insert fails the row, and past 2147483647
      -- the row fails too (numeric value is out of range).
      NEXT_ID = M;
      TRIES = 0;
      CREATED = 0;
      WHILE (CREATED = 0) DO
      BEGIN
        NEXT_ID = NEXT_ID + 1;
        TRIES = TRIES + 1;
        BEGIN
          INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (:NEXT_ID, NULL, :DEPT_NAME);
          CREATED = 1;
          WHEN GDSCODE unique_key_violation, GDSCODE lock_conflict, GDSCODE deadlock,
            GDSCODE update_conflict DO
          BEGIN
            IF (TRIES >= DEPARTMENT_TRIES) THEN EXCEPTION;
          END
        END
      END
      DEPT = NEXT_ID;
      O_FLAGS = BIN_OR(O_FLAGS, FLAG_DEPARTMENT_CREATED);
    END
    /* end department */
  END
  IF (CHAR_LENGTH(I_ACL) > 0) THEN
  BEGIN
    /* begin access level */
    -- A name longer than the column names no access level.
    BEGIN
      LEVEL_NAME = CAST(I_ACL AS TYPE OF COLUMN ACC_LEVELS.ACL_NAME);
      WHEN GDSCODE arith_except DO LEVEL_FITS = 0;
    END
    IF (LEVEL_FITS = 1) THEN
      FOR SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = :LEVEL_NAME INTO :ACL DO
      BEGIN ACL_FOUND = 1; LEAVE; END
    IF (ACL_FOUND = 0) THEN O_FLAGS = BIN_OR(O_FLAGS, FLAG_ACCESS_LEVEL_UNKNOWN);
    ACL = COALESCE(ACL, 0);
    /* end access level */
  END
  IF (USER_FOUND = 0) THEN
  BEGIN
    INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, "GROUP", PHONE, MOBIL_PHONE,
      PASP_SERIES, PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, "POSITION",
      TA_MARK, ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL)
    VALUES (:O_USER_ID, :I_FAMILY, :I_NAME, :I_FNAME, :I_GROUP, :I_PHONE, :I_MOBIL_PHONE,
      :I_PASP_SERIES, :I_PASP_NUMBER, :I_PASP_COMMENT, :I_BIRTHDAY, :I_COMMENT, :I_ADDRESS,
      :I_POSITION, :I_TA_MARK, :I_ACTIVATE, :I_DEACTIVATE, NULLIF(:DEPT, 0), NULLIF(:ACL, 0))
    RETURNING FAMILY, NAME, FNAME, "GROUP", PHONE, MOBIL_PHONE, PASP_SERIES, PASP_NUMBER,
      PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, "POSITION", TA_MARK, ACTIVATE, DEACTIVATE, DEPT_ID,
      ACC_LVL, USER_ID
    INTO :O_A_FAMILY, :O_A_NAME, :O_A_FNAME, :O_A_GROUP, :O_A_PHONE, :O_A_MOBIL_PHONE,
      :O_A_PASP_SERIES, :O_A_PASP_NUMBER, :O_A_PASP_COMMENT, :O_A_BIRTHDAY, :O_A_COMMENT,
      :O_A_ADDRESS, :O_A_POSITION, :O_A_TA_MARK, :O_A_ACTIVATE, :O_A_DEACTIVATE, :O_A_DEPT_ID,
      :O_A_ACC_LVL, :GIVEN_ID;
    -- A trigger that put another USER_ID in place of the row's fails the row: its card would
    -- go to another number. PSQL can raise only an exception declared in the database, and the import
    -- declares nothing there; a context namespace that does not exist fails with a code no
    -- other statement of a row gives (isc_ctx_namespace_invalid), by which the writer knows it
    -- and writes the row again by statements for the reason in words.
    IF (GIVEN_ID IS DISTINCT FROM O_USER_ID) THEN
      GIVEN_ID = RDB$GET_CONTEXT('LOMAXIT_USER_ID_REPLACED', 'USER_ID');
    O_FLAGS = BIN_OR(O_FLAGS, FLAG_INSERTED);
  END
  ELSE
    UPDATE USERS SET FAMILY = :I_FAMILY, NAME = :I_NAME, FNAME = :I_FNAME, "GROUP" = :I_GROUP,
      PHONE = :I_PHONE, MOBIL_PHONE = :I_MOBIL_PHONE, PASP_SERIES = :I_PASP_SERIES,
      PASP_NUMBER = :I_PASP_NUMBER, PASP_COMMENT = :I_PASP_COMMENT, BIRTHDAY = :I_BIRTHDAY,
      COMMENT = :I_COMMENT, ADDRESS = :I_ADDRESS, "POSITION" = :I_POSITION,
      TA_MARK = :I_TA_MARK, ACTIVATE = :I_ACTIVATE, DEACTIVATE = :I_DEACTIVATE,
      DEPT_ID = NULLIF(:DEPT, 0), ACC_LVL = NULLIF(:ACL, 0) WHERE USER_ID = :O_USER_ID
    RETURNING OLD.FAMILY, OLD.NAME, OLD.FNAME, OLD."GROUP", OLD.PHONE, OLD.MOBIL_PHONE,
      OLD.PASP_SERIES, OLD.PASP_NUMBER, OLD.PASP_COMMENT, OLD.BIRTHDAY, OLD.COMMENT, OLD.ADDRESS,
      OLD."POSITION", OLD.TA_MARK, OLD.ACTIVATE, OLD.DEACTIVATE, OLD.DEPT_ID, OLD.ACC_LVL,
      NEW.FAMILY, NEW.NAME, NEW.FNAME, NEW."GROUP", NEW.PHONE, NEW.MOBIL_PHONE, NEW.PASP_SERIES,
        NEW.PASP_NUMBER, NEW.PASP_COMMENT, NEW.BIRTHDAY, NEW.COMMENT, NEW.ADDRESS, NEW."POSITION",
        NEW.TA_MARK, NEW.ACTIVATE, NEW.DEACTIVATE, NEW.DEPT_ID, NEW.ACC_LVL
    INTO :O_B_FAMILY, :O_B_NAME, :O_B_FNAME, :O_B_GROUP, :O_B_PHONE, :O_B_MOBIL_PHONE,
      :O_B_PASP_SERIES, :O_B_PASP_NUMBER, :O_B_PASP_COMMENT, :O_B_BIRTHDAY, :O_B_COMMENT,
      :O_B_ADDRESS, :O_B_POSITION, :O_B_TA_MARK, :O_B_ACTIVATE, :O_B_DEACTIVATE, :O_B_DEPT_ID,
      :O_B_ACC_LVL,
      :O_A_FAMILY, :O_A_NAME, :O_A_FNAME, :O_A_GROUP, :O_A_PHONE, :O_A_MOBIL_PHONE,
        :O_A_PASP_SERIES, :O_A_PASP_NUMBER, :O_A_PASP_COMMENT, :O_A_BIRTHDAY, :O_A_COMMENT,
        :O_A_ADDRESS, :O_A_POSITION, :O_A_TA_MARK, :O_A_ACTIVATE, :O_A_DEACTIVATE, :O_A_DEPT_ID,
        :O_A_ACC_LVL;
  IF (I_CARD <> -1) THEN
  BEGIN
    -- Each released card is told whole before it goes, so that the journal can put it back:
    -- every stored column in the table's order, "=" the length of its text in bytes, ":" the
    -- text, or "-" for NULL. The program puts the installation's own columns in place of the
    -- part below, which names those of the schema the import writes.
    FOR SELECT
      /* begin released card */
      COALESCE('=' || OCTET_LENGTH(CAST(CARD_NUM AS VARCHAR(64))) || ':' ||
        CAST(CARD_NUM AS VARCHAR(64)), '-') ||
      COALESCE('=' || OCTET_LENGTH(CAST(CARD_TYPE AS VARCHAR(64))) || ':' ||
        CAST(CARD_TYPE AS VARCHAR(64)), '-') ||
      COALESCE('=' || OCTET_LENGTH(CAST(DB_SEG AS VARCHAR(64))) || ':' ||
        CAST(DB_SEG AS VARCHAR(64)), '-') ||
      COALESCE('=' || OCTET_LENGTH(CAST(USER_ID AS VARCHAR(64))) || ':' ||
        CAST(USER_ID AS VARCHAR(64)), '-') ||
      COALESCE('=' || OCTET_LENGTH(CAST(STATUS AS VARCHAR(64))) || ':' ||
        CAST(STATUS AS VARCHAR(64)), '-')
      /* end released card */
      AS ITEM FROM CARDS WHERE USER_ID = :O_USER_ID AND STATUS = 1
    INTO :C_ITEM AS CURSOR RELEASED DO
    BEGIN
      IF (OCTET_LENGTH(O_CARDS) + OCTET_LENGTH(C_ITEM) <= 2000) THEN
        O_CARDS = O_CARDS || C_ITEM;
      ELSE
        O_FLAGS = BIN_OR(O_FLAGS, FLAG_CARDS_UNRECORDED);
      DELETE FROM CARDS WHERE CURRENT OF RELEASED;
    END
    IF (I_CARD <> 0) THEN
    BEGIN
      FOR SELECT USER_ID FROM (SELECT * FROM CARDS WHERE CARD_NUM = :I_CARD) INTO :O_HOLDER DO
      BEGIN CARD_FOUND = 1; LEAVE; END
      IF (CARD_FOUND = 0) THEN
        INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS)
        VALUES (:I_CARD, 0, 1, :O_USER_ID, 1);
      ELSE
      BEGIN
        UPDATE CARDS SET USER_ID = :O_USER_ID, STATUS = 1 WHERE CARD_NUM = :I_CARD
        RETURNING OLD.USER_ID, OLD.STATUS INTO :O_HOLDER, :O_CARD_STATUS;
        O_FLAGS = BIN_OR(O_FLAGS, FLAG_CARD_EXISTED);
        -- A row without a holder, told apart from one held by USER_ID 0.
        IF (O_HOLDER IS NULL) THEN O_FLAGS = BIN_OR(O_FLAGS, FLAG_CARD_UNHELD);
      END
    END
  END
  O_HOLDER = COALESCE(O_HOLDER, 0);
END
