"""Makes the database files beside this script whose views, materialized
views, triggers and indexes name join-made columns by their full names
written as one quoted name ("b.id", mj."b.id"), with columns renamed under
them, as older builds stored them; and beside each file what that build
answered to each reader, for test_old_build_readers.py:

    PYTHONPATH=<build of COMMIT>/py python3 tests/python/data/make_old_reader_fixtures.py COMMIT

writes old_readers_<COMMIT>.qdb (made with 5737de9 and c672501), with the
passphrase and the key file of make_old_dump_fixtures.py, and
old_readers_<COMMIT>.json: for each reader its column names and rows, or
the refusal the making build gave, in the session that made the file and,
where it differs, after that build reopened it (a reader that build could
not answer either time is not asked of later builds). Run this again only to remake them.
"""

import json
import os
import sys

from make_old_dump_fixtures import HERE, PASSPHRASE, cut_zero_pages, make_file

from rerevuziz import _core

SCRIPT = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER, x INTEGER)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE t3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "CREATE TABLE t7 (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE k (id INTEGER PRIMARY KEY)",
    "CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE lg (n INTEGER PRIMARY KEY)",
    "INSERT INTO a VALUES (1, 10), (2, 20)",
    "INSERT INTO b VALUES (5, 1, 50), (6, 2, 60), (7, 1, 70)",
    "INSERT INTO t VALUES (1, 10), (2, 20)",
    "INSERT INTO t0 VALUES (1, 1, 'p'), (2, 2, 'q'), (3, 3, 'r')",
    "INSERT INTO t3 VALUES (1, 5), (2, 6), (3, NULL)",
    "INSERT INTO t7 VALUES (1, 3), (2, 4)",
    "INSERT INTO k VALUES (1), (2), (3)",
    "INSERT INTO o VALUES (1, 100), (2, 200)",
    # Views reading a join's columns by their quoted full names, in the
    # select list, WHERE and ORDER BY.
    'CREATE VIEW vb AS SELECT "b.id", "a.x" FROM (SELECT * FROM b JOIN a ON a.id = b.aid) AS s',
    'CREATE VIEW v3 AS SELECT "t3.z" FROM (SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3) AS s',
    "CREATE VIEW v AS SELECT t.id, t.a FROM t",
    'CREATE VIEW w1 AS SELECT "t.a" FROM v',
    "CREATE VIEW v5 AS SELECT * FROM t7, (SELECT count(*) AS cnt FROM k) s",
    'CREATE VIEW w5 AS SELECT "t7.a" FROM v5',
    "CREATE VIEW va (p) AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    # A matview of a join, indexed by a full name, and matviews and views
    # over it (a matview of a matview of a join among them).
    "CREATE MATERIALIZED VIEW mj AS SELECT * FROM b JOIN a ON a.id = b.aid",
    'CREATE INDEX mj_bid ON mj ("b.id")',
    'CREATE INDEX mj_ax ON mj ("a.x") WHERE "b.id" > 5',
    'CREATE MATERIALIZED VIEW mjj AS SELECT "b.id", "a.x" FROM mj WHERE "b.id" > 5',
    "CREATE MATERIALIZED VIEW mjs AS SELECT * FROM mj",
    'CREATE MATERIALIZED VIEW mjo AS SELECT "b.id" FROM mjs WHERE "a.id" = 1 ORDER BY "b.x"',
    'CREATE VIEW vw AS SELECT "b.id" FROM mj WHERE "b.id" > 5 ORDER BY "a.id"',
    # A trigger body reading a view's column by the full name it shows.
    "CREATE VIEW m AS SELECT t.a FROM t",
    'CREATE TRIGGER tk AFTER INSERT ON k BEGIN INSERT INTO lg SELECT m."t.a" + NEW.id FROM m; END',
    # A matview of a join's `*`, and readers of it by short names.
    "CREATE MATERIALIZED VIEW m7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    'CREATE INDEX m7_z ON m7 ("t3.z")',
    "CREATE INDEX m7_ze ON m7 ((z + 1))",
    "CREATE MATERIALIZED VIEW mm AS SELECT * FROM m7 AS iq WHERE z IS NOT NULL",
    "CREATE VIEW vmm AS SELECT id, z FROM mm",
    "CREATE VIEW v7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE MATERIALIZED VIEW mo AS SELECT * FROM v7 AS iq JOIN o ON o.k = iq.id",
    "CREATE VIEW vo AS SELECT z, k FROM mo",
    # Columns renamed under a view of `tn.a` and under a matview of a join.
    "CREATE TABLE tn (id INTEGER PRIMARY KEY, a INTEGER)",
    "INSERT INTO tn VALUES (1, 10), (2, 20)",
    "CREATE VIEW mn AS SELECT tn.a FROM tn",
    "CREATE VIEW vmn AS SELECT a FROM mn",
    "CREATE TABLE b2 (id INTEGER PRIMARY KEY, aid INTEGER, z INTEGER)",
    "CREATE TABLE a2 (id INTEGER PRIMARY KEY, y INTEGER)",
    "INSERT INTO b2 VALUES (5, 1, 50), (6, 2, 60)",
    "INSERT INTO a2 VALUES (1, 7), (2, 8)",
    "CREATE MATERIALIZED VIEW mj2 AS SELECT * FROM b2 JOIN a2 ON a2.id = b2.aid",
    "CREATE VIEW vj2 AS SELECT aid, z, y FROM mj2",
    "ALTER TABLE tn RENAME COLUMN a TO z",
    "ALTER TABLE b2 RENAME COLUMN z TO zz",
]

# Each reader: its statements; the answer of the last SELECT is recorded and
# what the others wrote is rolled back.
READERS = [
    ["SELECT * FROM vb"],
    ["SELECT * FROM v3"],
    ["SELECT * FROM w1"],
    ["SELECT * FROM w5"],
    ["SELECT * FROM va"],
    ["SELECT z FROM va"],
    ['SELECT "t3.z" FROM va'],
    ["SELECT * FROM mj"],
    ['SELECT "b.id", mj."a.x" AS ax FROM mj'],
    ['SELECT "b.id" FROM mj WHERE "b.id" = 6'],
    ['SELECT "a.x" FROM mj WHERE "b.id" > 5'],
    ['SELECT "a.id", count(*) AS n FROM mj GROUP BY "a.id"'],
    ["SELECT aid, x FROM mj"],
    ["SELECT * FROM mjj"],
    ["SELECT * FROM mjs"],
    ['SELECT "b.id" FROM mjs WHERE "a.id" = 1'],
    ["SELECT * FROM mjo"],
    ["SELECT * FROM vw"],
    ["SELECT * FROM m"],
    ["SELECT a FROM m"],
    ["SELECT * FROM m7"],
    ['SELECT "t3.k3" FROM m7 WHERE "t3.z" = 6'],
    ['SELECT "t3.k3" FROM m7 WHERE z + 1 = 6'],
    ["SELECT * FROM mm"],
    ["SELECT id, z FROM mm"],
    ["SELECT * FROM vmm"],
    ["SELECT * FROM mo"],
    ["SELECT * FROM vo"],
    ["SELECT * FROM mn"],
    ["SELECT a FROM mn"],
    ['SELECT "tn.a" FROM mn'],
    ["SELECT * FROM vmn"],
    ["SELECT * FROM mj2"],
    ["SELECT aid, z, y FROM mj2"],
    ["SELECT * FROM vj2"],
    # Last: a ROLLBACK reads the catalog back as a reopen does.
    ["BEGIN", "INSERT INTO k VALUES (9)", "SELECT n FROM lg", "ROLLBACK"],
]


def answer(db, statements):
    """The reader's column names and rows, or the refusal it met."""
    out = None
    try:
        for sql in statements:
            result = db.query(sql)
            if sql.startswith(("SELECT", "WITH")):
                out = {"columns": list(result.columns), "rows": [list(r) for r in result.rows]}
    except Exception as e:  # the refusal is what is recorded
        if statements[0] == "BEGIN":
            db.execute("ROLLBACK")
        return {"error": str(e)}
    return out


def main(commit):
    path = os.path.join(HERE, f"old_readers_{commit}.qdb")
    refused = {}
    made = []
    # What this build refuses of the script is left out, and named.
    for sql in SCRIPT:
        probe = _core.connect(key=PASSPHRASE)
        try:
            for done in made + [sql]:
                probe.execute(done)
            made.append(sql)
        except Exception as e:
            refused[sql] = str(e)
        finally:
            probe.close()
    # Answers as the build gives them in the session that made the file,
    # and again after it reopens the file where that differs.
    answers = []
    make_file(path, made, then=lambda db: answers.extend(dict(sql=r, **answer(db, r)) for r in READERS))
    matviews = [s.split()[3] for s in made if s.startswith("CREATE MATERIALIZED VIEW")]
    record_answers(path, os.path.join(HERE, f"old_readers_{commit}.json"), refused, matviews, answers)
    return 0


def record_answers(path, json_path, refused, matviews, answers):
    """Adds to each answer given in the session that made the file what the
    build answers after it reopens the file, where that differs; cuts the
    file, and writes the answers beside it, a reader a line."""
    db = _core.connect(path, key=PASSPHRASE)
    try:
        for recorded in answers:
            again = answer(db, recorded["sql"])
            if again != {k: v for k, v in recorded.items() if k != "sql"}:
                recorded["reopened"] = again
    finally:
        db.close()
    cut_zero_pages(path)
    write_answers(json_path, {"refused": refused, "matviews": matviews, "readers": answers})


def write_answers(json_path, recorded):
    with open(json_path, "w") as f:
        f.write('{"refused": %s,\n "matviews": %s,\n "readers": [\n  %s\n]}\n' % (
            json.dumps(recorded["refused"]), json.dumps(recorded["matviews"]),
            ",\n  ".join(json.dumps(r) for r in recorded["readers"])))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
