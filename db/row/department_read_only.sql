-- The department part of row_procedure.sql for a user who may read DEPARTMENTS but not insert
-- into it: a missing department would fail its insert, which gives "none" (DEPT_ID NULL).
DEPT_NAME = CAST(I_DEPT AS TYPE OF COLUMN DEPARTMENTS.NAME);
FOR SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = :DEPT_NAME INTO :DEPT DO LEAVE;
DEPT = COALESCE(DEPT, 0);
