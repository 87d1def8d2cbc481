-- The access-level part of row_procedure.sql where ACC_LEVELS cannot be read (no right, no
-- such table or column): the look-up would fail, which gives "none" (ACC_LVL NULL) and no
-- warning of an unknown name.
ACL = 0;
