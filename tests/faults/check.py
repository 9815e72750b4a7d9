#!/usr/bin/env python3
"""Database fixtures and checks for faults.sh.

  check.py make DB            a database in WAL mode with a settings table (state "A")
  check.py change DB          a different content (state "B")
  check.py digest DB          integrity_check, then a digest of every row; fails when damaged
  check.py finals DIR PREFIX  each file in DIR whose name starts with PREFIX passes
                              integrity_check; prints their digests, one per line
"""

import hashlib
import os
import sqlite3
import sys


def make(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)")
    db.execute("CREATE TABLE leads (id INTEGER PRIMARY KEY, name TEXT, notes TEXT)")
    db.executemany("INSERT INTO settings VALUES (?, ?)", [("k%d" % i, "A" * 50) for i in range(50)])
    db.executemany("INSERT INTO leads VALUES (?, ?, ?)", [(i, "lead %d" % i, "n" * 400) for i in range(300)])
    db.commit()
    db.close()


def change(path):
    db = sqlite3.connect(path)
    db.execute("UPDATE settings SET value = 'B'")
    db.execute("DELETE FROM leads WHERE id % 3 = 0")
    db.commit()
    db.close()


def digest(path):
    # Read-only, so checking never changes what it checks (a WAL left beside it is still read).
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        rows = db.execute("PRAGMA integrity_check").fetchall()
        if rows != [("ok",)]:
            raise SystemExit("%s: integrity_check: %r" % (path, rows[:3]))
        h = hashlib.sha256()
        for line in db.iterdump():
            h.update(line.encode() + b"\n")
        return h.hexdigest()
    except sqlite3.DatabaseError as e:
        raise SystemExit("%s: %s" % (path, e))
    finally:
        db.close()


def main():
    what, *args = sys.argv[1:]
    if what == "make":
        make(args[0])
    elif what == "change":
        change(args[0])
    elif what == "digest":
        print(digest(args[0]))
    elif what == "finals":
        folder, prefix = args
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith(prefix):
                print(digest(os.path.join(folder, name)))
    else:
        raise SystemExit("unknown: " + what)


main()
