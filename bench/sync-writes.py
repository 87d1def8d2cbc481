#!/usr/bin/env python3
"""Synchronous writes in an strace log, counted the same way for any program that runs the
engine in its own process (strace -f -o LOG -e trace=open,openat,close,dup,dup2,dup3,
write,pwrite64,pwritev,fsync,fdatasync): writes to a database file (*.fdb) opened for
synchronous writes (O_SYNC or O_DSYNC), plus every fsync and fdatasync of a database file.
  bench/sync-writes.py LOG  -> prints the count"""
import re
import sys

start = re.compile(r'^(\d+)\s+(\w+)\((-?\d+|"[^"]*"|AT_FDCWD)?,?\s*(.*)$')
result = re.compile(r'=\s*(-?\d+)')
fdb = {}  # (pid, fd) -> opened for synchronous writes
count = 0
for line in open(sys.argv[1], errors="replace"):
    m = start.match(line)
    if not m or "resumed>" in line:
        continue
    pid, name, first, rest = m.groups()
    r = result.search(rest.split(")")[-1] if ")" in rest else "")
    if name in ("open", "openat"):
        text = line
        if r and int(r.group(1)) >= 0 and re.search(r'\.fdb"', text):
            fdb[(pid, int(r.group(1)))] = "O_SYNC" in text or "O_DSYNC" in text
        elif r and int(r.group(1)) >= 0:
            fdb.pop((pid, int(r.group(1))), None)
    elif name in ("dup", "dup2", "dup3") and r and first and (pid, int(first)) in fdb:
        fdb[(pid, int(r.group(1)))] = fdb[(pid, int(first))]
    elif name == "close" and first:
        fdb.pop((pid, int(first)), None)
    elif name in ("write", "pwrite64", "pwritev") and first and fdb.get((pid, int(first))):
        count += 1
    elif name in ("fsync", "fdatasync") and first and (pid, int(first)) in fdb:
        count += 1
print(count)
