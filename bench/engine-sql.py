#!/usr/bin/env python3
"""The engine's bound for the importer's row: the CSV's rows staged in a table (stage.sql, not
timed), then one EXECUTE BLOCK (engine.sql) that runs the importer's own row procedure
(db/row/row_procedure.sql) for every staged row, each in its own WHEN ANY block, and one COMMIT. Values
are staged as the importer sends them: names, cuts to 8, 8, 128 and 16 bytes, card codes,
dates as their text.

ENGINE_EVERY_SQL, when given, is the same work with a COMMIT after every 1000 rows (one block
for each 1000 staged rows), the engine's bound for --commit-every 1000.

usage: engine-sql.py ROW_PROCEDURE_SQL STAGE_SQL ENGINE_SQL [ENGINE_EVERY_SQL] < people.csv
(bytes stay Windows-1251)"""
import sys

row_block, stage_path, engine_path = sys.argv[1:4]
every_path = sys.argv[4] if len(sys.argv) > 4 else None
# The procedure as the importer declares it: its file without the comment lines of its head.
text = open(row_block, encoding='utf-8').read()
procedure = ''.join(l for l in text.splitlines(True) if not l.startswith('--'))
procedure = procedure.replace('CREATE PROCEDURE', 'DECLARE PROCEDURE', 1)
# Its outputs, in order, each taken into a variable of its own type (the last two, the largest
# identifiers known, go on to the next row).
returns = procedure[procedure.index('RETURNS (') + len('RETURNS ('):]
returns = returns[:returns.index(')\n')]
outputs = [o.strip().split(' ', 1) for o in returns.split(',\n')]
assert [name for name, _ in outputs[-2:]] == ['O_KU', 'O_KD'], outputs[-2:]
outputs = outputs[:-2]


def card_code(t):
    t = t.strip()
    if not t:
        return b'0'
    if b',' in t or b'/' in t:
        a, b = t.replace(b'/', b',').split(b',', 1)
        v = (int(a) & 0xFFFF) << 16 | (int(b) & 0xFFFF)
        return str(v - (1 << 32) if v >= 1 << 31 else v).encode()
    return str(int(t)).encode()


def lit(v):
    return b"'" + v.replace(b"'", b"''") + b"'"


def date(v):
    return b'NULL' if v == b'' else lit(v)


columns = ['HAS_ID SMALLINT', 'ID INTEGER', 'FAMILY VARCHAR(300)', 'NAME VARCHAR(300)',
           'FNAME VARCHAR(300)', 'GRP INTEGER', 'PHONE VARCHAR(300)', 'MOBIL VARCHAR(300)',
           'SER VARCHAR(300)', 'NUM VARCHAR(300)', 'PLACE VARCHAR(300)', 'BIRTH VARCHAR(32)',
           'CODE VARCHAR(300)', 'ADDR VARCHAR(300)', 'POS VARCHAR(300)', 'TAM VARCHAR(300)',
           'ACT VARCHAR(32)', 'DEACT VARCHAR(32)', 'DEPT VARCHAR(300)', 'ACL VARCHAR(300)',
           'CARD INTEGER']
names = [c.split()[0] for c in columns]

with open(stage_path, 'wb') as out:
    out.write(b'SET NAMES WIN1251;\nCREATE TABLE STAGE (N INTEGER NOT NULL PRIMARY KEY, ' +
              ', '.join(columns).encode() + b');\nCOMMIT;\n')
    n = 0
    for line in sys.stdin.buffer.read().split(b'\n')[1:]:
        line = line.rstrip(b'\r')
        if not line:
            continue
        f = line.split(b';')
        if len(f) < 20 or not f[0]:
            continue
        n += 1
        vals = [b'1', f[0], lit(f[1]), lit(f[2] or b' '), lit(f[3] or b' '), b'1', lit(f[5]),
                lit(f[6]), lit(f[7][:8]), lit(f[8][:8]), lit(f[9]), date(f[10]), lit(f[11]),
                lit(f[12]), lit(f[13][:128]), lit(f[14][:16]), date(f[15]), date(f[16]),
                lit(f[17]), lit(f[18]), card_code(f[19])]
        out.write(b'INSERT INTO STAGE VALUES (' + str(n).encode() + b', ' + b', '.join(vals) +
                  b');\n')
    out.write(b'COMMIT;\n')


def block(where):
    """One EXECUTE BLOCK over the staged rows that `where` selects, in their order."""
    text = 'EXECUTE BLOCK AS\n'
    for i, c in enumerate(columns):
        text += 'DECLARE V%d %s;\n' % (i, c.split(' ', 1)[1])
    for name, kind in outputs:
        text += 'DECLARE R_%s %s;\n' % (name, kind)
    text += 'DECLARE KU INTEGER = 0;\nDECLARE KD INTEGER = 0;\n'
    text += procedure
    text += ('BEGIN\n  FOR SELECT %s FROM STAGE%s ORDER BY N INTO %s DO\n  BEGIN\n'
             '    EXECUTE PROCEDURE LOMAXIT_ROW (%s, :KU, :KD)\n'
             '      RETURNING_VALUES %s, :KU, :KD;\n'
             '    WHEN ANY DO R_O_FLAGS = 0;\n  END\nEND^\n' %
             (', '.join(names), where, ', '.join(':V%d' % i for i in range(len(names))),
              ', '.join(':V%d' % i for i in range(len(names))),
              ', '.join(':R_%s' % name for name, _ in outputs)))
    return text


with open(engine_path, 'w', encoding='utf-8') as out:
    out.write('SET TERM ^;\n' + block('') + 'SET TERM ;^\nCOMMIT;\n')

if every_path:
    with open(every_path, 'w', encoding='utf-8') as out:
        for first in range(1, n + 1, 1000):
            out.write('SET TERM ^;\n' + block(' WHERE N BETWEEN %d AND %d' % (first, first + 999)) +
                      'SET TERM ;^\nCOMMIT;\n')
