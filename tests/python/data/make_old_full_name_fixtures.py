"""Makes the database files beside this script whose readers (views,
materialized views, a matview of a matview of a join, a trigger body and
indexes) name join-made columns by their quoted full names (`"b.id"`), with
columns renamed by the build that made the file, and records what each
reader answered in that build, for test_sql_name_cases.py:

    PYTHONPATH=<build of COMMIT>/py python3 tests/python/data/make_old_full_name_fixtures.py COMMIT

writes old_full_names_<COMMIT>.qdb (made with 5737de9 and c672501) and
old_full_names_<COMMIT>.json: the build's answers to QUERIES, asked in the
session that made the file (some of those builds lost them once the file
was opened again). A statement a build refuses is left out (it says so). The passphrase and key file are those of
make_old_dump_fixtures.py. Run this again only to remake them.
"""

import json
import os
import sys

from make_old_dump_fixtures import HERE, make_file

SCRIPT = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER, x INTEGER)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE t3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "CREATE TABLE t7 (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE k (id INTEGER PRIMARY KEY)",
    "CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE lg (k INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TABLE tr (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE ar (id INTEGER PRIMARY KEY, y INTEGER)",
    "CREATE TABLE br (id INTEGER PRIMARY KEY, aid INTEGER, z INTEGER)",
    "INSERT INTO a VALUES (1, 10), (2, 20)",
    "INSERT INTO b VALUES (5, 1, 50), (6, 2, NULL), (7, 1, 70)",
    "INSERT INTO t VALUES (1, 11), (2, 12)",
    "INSERT INTO t0 VALUES (1, 1, 'p'), (2, 2, 'q'), (3, 3, 'r')",
    "INSERT INTO t3 VALUES (1, 5), (2, 6), (3, NULL)",
    "INSERT INTO t7 VALUES (1, 71), (2, 72)",
    "INSERT INTO k VALUES (1), (2), (3)",
    "INSERT INTO o VALUES (1, 1)",
    "INSERT INTO tr VALUES (1, 31), (2, 32)",
    "INSERT INTO ar VALUES (1, 100), (2, 200)",
    "INSERT INTO br VALUES (1, 1, 41), (2, 2, 42)",
    # Join-made columns named by their full names.
    "CREATE MATERIALIZED VIEW mj AS SELECT * FROM b JOIN a ON a.id = b.aid",
    'CREATE VIEW vmj AS SELECT "b.id", "a.x" FROM mj WHERE "b.id" > 5 ORDER BY "a.id"',
    'CREATE MATERIALIZED VIEW mmj AS SELECT * FROM mj WHERE "b.x" IS NOT NULL',
    'CREATE MATERIALIZED VIEW m3 AS SELECT "b.id", "a.x" FROM mmj',
    'CREATE INDEX mj_bid ON mj ("b.id")',
    'CREATE INDEX mj_ax ON mj (("a.x" + 1)) WHERE "b.x" > 0',
    "CREATE VIEW v AS SELECT t.id, t.a FROM t",
    'CREATE VIEW w1 AS SELECT "t.a" FROM v',
    "CREATE VIEW v5 AS SELECT * FROM t7, (SELECT count(*) AS cnt FROM k) s",
    'CREATE VIEW w5 AS SELECT "t7.a", cnt FROM v5',
    "CREATE MATERIALIZED VIEW m7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    'CREATE VIEW vz AS SELECT "t3.z" FROM m7 WHERE "t0.id" < 3',
    "CREATE MATERIALIZED VIEW mm AS SELECT * FROM m7 AS iq WHERE z IS NOT NULL",
    "CREATE VIEW vmm AS SELECT id, z FROM mm",
    "CREATE MATERIALIZED VIEW m AS SELECT t.id, t.a FROM t",
    'CREATE TRIGGER tg AFTER INSERT ON o FOR EACH ROW BEGIN '
    'INSERT INTO lg SELECT NEW.k, m."t.a" FROM m WHERE m."t.id" = NEW.k; END',
    # Renamed by the build that made the file: its readers keep the names
    # they showed.
    "CREATE VIEW vr AS SELECT tr.a FROM tr",
    "CREATE MATERIALIZED VIEW mr AS SELECT tr.id, tr.a FROM tr",
    "CREATE MATERIALIZED VIEW mjr AS SELECT * FROM br JOIN ar ON ar.id = br.aid",
    "CREATE VIEW vjr AS SELECT aid, z, y FROM mjr",
    "ALTER TABLE tr RENAME COLUMN a TO z",
    "ALTER TABLE br RENAME COLUMN z TO zz",
]

# The readers of the columns the script renames.
RENAMED = ["vr", "mr", "mjr", "vjr"]

# Materialized views in an order that refreshes each after those it reads.
MATVIEWS = ["mj", "mmj", "m3", "m7", "mm", "m", "mr", "mjr"]

QUERIES = [
    'SELECT "b.id", "a.id", "b.x" FROM mj ORDER BY 1',
    'SELECT mj."b.id" FROM mj WHERE "a.x" = 10 ORDER BY 1',
    "SELECT * FROM vmj",
    'SELECT "b.id" FROM mmj ORDER BY 1',
    "SELECT * FROM m3 ORDER BY 1",
    "SELECT * FROM w1 ORDER BY 1",
    "SELECT * FROM w5 ORDER BY 1",
    "SELECT * FROM vz ORDER BY 1",
    "SELECT id, z FROM mm ORDER BY 1",
    "SELECT * FROM vmm ORDER BY 1",
    "SELECT * FROM vr ORDER BY 1",
    "SELECT a FROM mr ORDER BY 1",
    "SELECT * FROM vjr ORDER BY 1",
    "SELECT * FROM mjr ORDER BY 1",
]
# Fires the trigger; the log shows what its body read.
FIRE = ["INSERT INTO o VALUES (2, 0)", "SELECT * FROM lg ORDER BY 1"]


def answer(db, sql):
    try:
        r = db.query(sql)
    except Exception as e:  # the refusal is the answer
        return ["error", str(e)]
    return [list(r.columns), [list(row) for row in r.rows]]


def answers(db):
    """Each query's columns and rows (or refusal), then what the trigger
    logged, the statement that fired it rolled back."""
    out = [answer(db, q) for q in QUERIES]
    db.execute("BEGIN")
    try:
        db.execute(FIRE[0])
        out.append(answer(db, FIRE[1]))
    except Exception as e:
        out.append(["error", str(e)])
    finally:
        db.execute("ROLLBACK")
    return out


def main(commit):
    def refused(statement, e):  # that build refused it: its readers' answers say so
        print(f"{commit} refused {statement}: {e}", file=sys.stderr)

    got = make_file(os.path.join(HERE, f"old_full_names_{commit}.qdb"), SCRIPT, on_refusal=refused, after=answers)
    with open(os.path.join(HERE, f"old_full_names_{commit}.json"), "w") as f:
        json.dump(got, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
