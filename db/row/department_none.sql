-- The department part of row_procedure.sql where DEPARTMENTS cannot be read (no right, no such
-- table or column): the look-up would fail, which gives "none" (DEPT_ID NULL).
DEPT = 0;
