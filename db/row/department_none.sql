-- The department part of row_procedure.sql where DEPARTMENTS cannot be read (no right, no such
-- table or column): "none" (DEPT_ID NULL), told as a look-up left out.
DEPT = 0;
O_FLAGS = BIN_OR(O_FLAGS, FLAG_DEPARTMENT_UNREADABLE);
