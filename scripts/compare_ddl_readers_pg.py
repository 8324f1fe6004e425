"""Compares which DDL statements this engine and PostgreSQL accept where a
reader depends on a table's columns (DROP COLUMN and ADD COLUMN under views
and materialized views, `*` readers among them) and where a CHECK cannot be
typed. Each case runs in a fresh database on both sides; the script prints
one line per case and the count of differences.

    PYTHONPATH=build/dev/py .venv/bin/python scripts/compare_ddl_readers_pg.py

PostgreSQL: host=/tmp port=5433 user=postgres (a scratch database is made
and dropped). Not part of `make test`.
"""
import sys

import psycopg

from rerevuziz import _core

BASE = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
        "CREATE TABLE u (uid INTEGER PRIMARY KEY, c INTEGER)",
        "INSERT INTO t VALUES (1, 10, 100)", "INSERT INTO u VALUES (1, 7)"]

CASES = [
    # (readers, statement, expected difference: None when both must agree)
    (["CREATE VIEW v AS SELECT * FROM t"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT * FROM t JOIN u ON u.uid = t.id"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT d.id, d.a FROM (SELECT * FROM t) AS d"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT * FROM t", "CREATE VIEW w AS SELECT id, a FROM v"], "ALTER TABLE t DROP COLUMN b",
     None),
    (["CREATE MATERIALIZED VIEW m AS SELECT * FROM t"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT id, a FROM t"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT id, b FROM t"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT * FROM u", "CREATE VIEW w AS SELECT u.uid, t.a FROM u JOIN t ON u.uid = t.id"],
     "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE MATERIALIZED VIEW m AS SELECT count(*) AS n FROM t"], "ALTER TABLE t DROP COLUMN b", None),
    (["CREATE VIEW v AS SELECT * FROM t"], "ALTER TABLE t ADD COLUMN c INTEGER", None),
    (["CREATE MATERIALIZED VIEW m AS SELECT id, a FROM t"], "ALTER TABLE t ADD COLUMN c INTEGER", None),
    # PostgreSQL fixes a materialized view's * when it is created; here the
    # ADD COLUMN is refused instead.
    (["CREATE MATERIALIZED VIEW m AS SELECT * FROM t"], "ALTER TABLE t ADD COLUMN c INTEGER", "refused here"),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, b TEXT CHECK (b + 1 > 0))", None),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, b TEXT, CHECK (b * 2 > 1))", None),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, b INTEGER CHECK (-b < 0))", None),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, b TEXT CHECK (b || 'x' <> ''))", None),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, b INTEGER, r REAL CHECK (b * r > 0))", None),
    ([], "CREATE TABLE x3 (id INTEGER PRIMARY KEY, d DATE CHECK (d + 1 > d))", None),
    (["CREATE TABLE x4 (id INTEGER PRIMARY KEY, s TEXT)"], "ALTER TABLE x4 ADD COLUMN n INTEGER CHECK (s - n > 0)",
     None),
]


def ours(readers, statement):
    db = _core.connect(key="pw")  # in memory
    try:
        for s in BASE + readers:
            db.execute(s)
    except _core.QuorvelError as e:
        db.close()
        return f"setup failed: {e}"
    try:
        db.execute(statement)
        return "accepted"
    except _core.QuorvelError:
        return "refused"
    finally:
        db.close()


def theirs(admin, readers, statement):
    admin.execute("DROP DATABASE IF EXISTS ddl_readers_cmp")
    admin.execute("CREATE DATABASE ddl_readers_cmp")
    with psycopg.connect("host=/tmp port=5433 user=postgres dbname=ddl_readers_cmp", autocommit=True) as c:
        for s in BASE + readers:
            c.execute(s)
        try:
            c.execute(statement)
            return "accepted"
        except psycopg.Error:
            return "refused"


def main():
    differ = 0
    with psycopg.connect("host=/tmp port=5433 user=postgres dbname=postgres", autocommit=True) as admin:
        for readers, statement, expected in CASES:
            a, b = ours(readers, statement), theirs(admin, readers, statement)
            mark = "same" if a == b else ("differs as designed" if expected else "DIFFERS")
            if a != b and not expected:
                differ += 1
            print(f"{mark:20} here {a:8} pg {b:8} {'; '.join(readers + [statement])}")
        admin.execute("DROP DATABASE IF EXISTS ddl_readers_cmp")
    print(f"{len(CASES)} cases, {differ} unexpected differences")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
