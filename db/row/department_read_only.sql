-- The department part of row_procedure.sql for a user who may read DEPARTMENTS but not insert
-- into it: a missing department gives "none" (DEPT_ID NULL), told as one not created.
DEPT_NAME = CAST(I_DEPT AS TYPE OF COLUMN DEPARTMENTS.NAME);
FOR SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = :DEPT_NAME INTO :DEPT DO LEAVE;
DEPT = COALESCE(DEPT, 0);
IF (DEPT = 0) THEN O_FLAGS = BIN_OR(O_FLAGS, FLAG_DEPARTMENT_NOT_CREATED);
