-- The access-level part of row_procedure.sql where ACC_LEVELS cannot be read (no right, no
-- such table or column): "none" (ACC_LVL NULL), told as a look-up left out, not as an
-- unknown name.
ACL = 0;
O_FLAGS = BIN_OR(O_FLAGS, FLAG_ACCESS_LEVEL_UNREADABLE);
