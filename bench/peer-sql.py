#!/usr/bin/env python3
"""Turns the peer's benchmark CSV into an isql script of plain statements that make the same
data changes per row as the importer (person insert or update, card release, card insert or
re-assignment), with a COMMIT after every row (each) or one at the end (once). This is the
engine's bound: no look-ups, no client logic, nothing but the writes.

usage: peer-sql.py each|once < peer.csv > script.sql   (bytes stay Windows-1251)"""
import sys

mode = sys.argv[1]
out = sys.stdout.buffer
cols = (b'FAMILY, NAME, FNAME, "GROUP", PHONE, MOBIL_PHONE, PASP_SERIES, PASP_NUMBER, '
        b'PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, "POSITION", TA_MARK, ACTIVATE, DEACTIVATE, '
        b'DEPT_ID, ACC_LVL')


def card_code(text):
    """The importer's card code: "a,b" packs the low 16 bits of a and b."""
    t = text.strip()
    if b',' in t or b'/' in t:
        a, b = t.replace(b'/', b',').split(b',', 1)
        v = (int(a) & 0xFFFF) << 16 | (int(b) & 0xFFFF)
        return str(v - (1 << 32) if v >= 1 << 31 else v).encode()
    return str(int(t)).encode()


def lit(v, integer=False):
    if v == b'':
        return b'NULL'
    if integer:
        return v
    return b"'" + v.replace(b"'", b"''") + b"'"


out.write(b'SET NAMES WIN1251;\nSET BAIL OFF;\n')
out.write(b"INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (1, 'Bench');\nCOMMIT;\n")
seen = set()
next_id = 0
lines = sys.stdin.buffer.read().split(b'\n')[1:]
for line in lines:
    line = line.rstrip(b'\r')
    if not line:
        continue
    f = line.split(b';')
    if len(f) < 20:
        continue
    uid = f[0] if f[0] else str(len(seen) + 100000).encode()
    vals = [lit(f[1]), lit(f[2]), lit(f[3]), b'1', lit(f[5]), lit(f[6]),
            lit(f[7][:8]), lit(f[8][:8]), lit(f[9]), lit(f[10]), lit(f[11]), lit(f[12]),
            lit(f[13][:128]), lit(f[14][:16]), lit(f[15]), lit(f[16]), b'1', b'1']
    if uid in seen:
        sets = b', '.join(c.strip() + b' = ' + v for c, v in zip(cols.split(b','), vals))
        out.write(b'UPDATE USERS SET ' + sets + b' WHERE USER_ID = ' + uid + b';\n')
    else:
        seen.add(uid)
        out.write(b'INSERT INTO USERS (USER_ID, ' + cols + b') VALUES (' + uid + b', ' +
                  b', '.join(vals) + b');\n')
    if f[19]:
        out.write(b'DELETE FROM CARDS WHERE USER_ID = ' + uid + b' AND STATUS = 1;\n')
        out.write(b'UPDATE OR INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) '
                  b'VALUES (' + card_code(f[19]) + b', 0, 1, ' + uid + b', 1) MATCHING (CARD_NUM);\n')
    if mode == 'each':
        out.write(b'COMMIT;\n')
out.write(b'COMMIT;\n')
