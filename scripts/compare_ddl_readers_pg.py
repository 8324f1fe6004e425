"""Compares which DDL statements this engine and PostgreSQL accept where a
reader depends on a table's columns (DROP COLUMN and ADD COLUMN under views
and materialized views, `*` readers among them) and where a CHECK cannot be
typed. Each case runs in a fresh database on both sides; the script prints
one line per case and the count of differences.

    .venv/bin/python scripts/compare_ddl_readers_pg.py [--dsn CONNINFO]

PostgreSQL: a throwaway server of the installed one, or a running one given
by --dsn (scripts/pg_oracle.py); a scratch database is made and dropped. Not
part of `make test`.
"""
import argparse
import sys

import pg_oracle

DB = "ddl_readers_cmp"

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
    # PostgreSQL binds a view's names when it is created; here a stored text
    # is bound when read, so a new column that would take a bare name of it
    # is refused instead.
    (["CREATE VIEW v AS SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.uid = a)"],
     "ALTER TABLE u ADD COLUMN a INTEGER", "refused here"),
    (["CREATE VIEW v AS SELECT id, c FROM t JOIN u ON u.uid = t.id"], "ALTER TABLE t ADD COLUMN c INTEGER",
     "refused here"),
    (["CREATE VIEW v AS SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.uid = t.a)"],
     "ALTER TABLE u ADD COLUMN a INTEGER", None),
    # A join's * read at each read gives the new column beside u.c: a name
    # read through it would find two columns.
    (["CREATE VIEW v1 AS SELECT * FROM t JOIN u ON u.uid = t.id", "CREATE VIEW v AS SELECT id, c FROM v1"],
     "ALTER TABLE t ADD COLUMN c INTEGER", "refused here"),
    (["CREATE VIEW v AS SELECT d.c FROM (SELECT * FROM t JOIN u ON u.uid = t.id) AS d"],
     "ALTER TABLE t ADD COLUMN c INTEGER", "refused here"),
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


def theirs(dsn, readers, statement):
    with pg_oracle.scratch_database(dsn, DB) as c:
        for s in BASE + readers:
            c.execute(s)
        try:
            c.execute(statement)
            return "accepted"
        except psycopg.Error:
            return "refused"


def main(dsn):
    differ = 0
    for readers, statement, expected in CASES:
        a, b = ours(readers, statement), theirs(dsn, readers, statement)
        mark = "same" if a == b else ("differs as designed" if expected else "DIFFERS")
        if a != b and not expected:
            differ += 1
        print(f"{mark:20} here {a:8} pg {b:8} {'; '.join(readers + [statement])}")
    pg_oracle.drop_database(dsn, DB)
    print(f"{len(CASES)} cases, {differ} unexpected differences")
    return 1 if differ else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    pg_oracle.add_server_options(parser)
    args, psycopg, _core = pg_oracle.start(parser)
    with pg_oracle.server(args.dsn) as dsn:
        status = main(dsn)
    sys.exit(status)
