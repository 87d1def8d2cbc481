-- A representative access-control installation database, for development, tests and the demo.
-- The import relies only on the tables, columns and domain it writes; everything else here
-- (widths, defaults, extra columns) stands for what real installations carry.
--
-- Create with:  isql-fb -q -ch UTF8 -i schema/installation.sql
-- after a CREATE DATABASE line for the target file (scripts and tests prepend one).

CREATE DOMAIN VCHAR255 AS VARCHAR(255);

CREATE TABLE DEPARTMENTS (
  DEPT_ID    INTEGER NOT NULL PRIMARY KEY,
  PARENT_ID  INTEGER,
  NAME       VARCHAR(100),
  SORT_ORDER INTEGER DEFAULT 0
);

CREATE TABLE ACC_LEVELS (
  ACC_LVL   INTEGER NOT NULL PRIMARY KEY,
  ACL_NAME  VARCHAR(64),
  DOORS     VARCHAR(255) DEFAULT ''
);

CREATE TABLE USERS (
  USER_ID      INTEGER NOT NULL PRIMARY KEY,
  FAMILY       VARCHAR(50),
  NAME         VARCHAR(50),
  FNAME        VARCHAR(50),
  "GROUP"      INTEGER,
  PHONE        VARCHAR(32),
  MOBIL_PHONE  VARCHAR(32),
  PASP_SERIES  VARCHAR(8),
  PASP_NUMBER  VARCHAR(8),
  PASP_COMMENT VARCHAR(100),
  BIRTHDAY     DATE,
  COMMENT      VARCHAR(255),
  ADDRESS      VARCHAR(255),
  "POSITION"   VARCHAR(128),
  TA_MARK      VARCHAR(16),
  ACTIVATE     DATE,
  DEACTIVATE   DATE,
  DEPT_ID      INTEGER,
  ACC_LVL      INTEGER,
  PHOTO_FILE   VARCHAR(255) DEFAULT '',
  CREATED_AT   TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX USERS_NAMES ON USERS (FAMILY, NAME, FNAME);

CREATE TABLE CARDS (
  CARD_NUM   INTEGER NOT NULL PRIMARY KEY,
  CARD_TYPE  INTEGER,
  DB_SEG     INTEGER,
  USER_ID    INTEGER,
  STATUS     INTEGER,
  ISSUED_AT  TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX CARDS_USER ON CARDS (USER_ID);

INSERT INTO ACC_LEVELS (ACC_LVL, ACL_NAME) VALUES (1, 'Полный доступ');
INSERT INTO ACC_LEVELS (ACC_LVL, ACL_NAME) VALUES (2, 'Офис');
INSERT INTO ACC_LEVELS (ACC_LVL, ACL_NAME) VALUES (3, 'Склад');
INSERT INTO ACC_LEVELS (ACC_LVL, ACL_NAME) VALUES (4, 'Посетитель');

COMMIT;

-- The importer's account of a typical installation: it reads and writes these tables but does
-- not own them, so it may not alter them.
GRANT ALL ON USERS TO APPL;
GRANT ALL ON CARDS TO APPL;
GRANT ALL ON DEPARTMENTS TO APPL;
GRANT SELECT ON ACC_LEVELS TO APPL;
COMMIT;
