"""Makes the database files beside this script whose views hold names given
whole with a '.': users' own aliases (`l.id AS "l.a"`, beside a `*` too) and
the aliases the making build's RENAME COLUMN wrote, with random readers of
them made before the renames (views, materialized views, DELETE and UPDATE,
trigger bodies; correlated subqueries, joins, compounds, CTEs, derived
tables), and beside each file what that build answered to each reader, for
test_old_build_readers.py:

    PYTHONPATH=<build of COMMIT>/py python3 tests/python/data/make_old_alias_fixtures.py COMMIT

writes old_aliases_<COMMIT>.qdb (made with 943f1941, 5737de9 and c672501)
and old_aliases_<COMMIT>.json: the statements the build refused, the
materialized views, and each reader's answer (as
make_old_reader_fixtures.answer records it, REFRESH of each materialized
view among the readers) in the session that made the file and, where it
differs, after that build reopened it. The cases come from SEEDS, the same
for every build. The passphrase and key file are those of
make_old_dump_fixtures.py. Then, for c672501's file, what 5737de9 answers
over it (the records do not say which of them wrote them):

    PYTHONPATH=<build of 5737de9>/py python3 tests/python/data/make_old_alias_fixtures.py c672501 --read-by 5737de9

Run this again only to remake them.
"""

import os
import random
import sys

import json
import shutil
import tempfile

from make_old_dump_fixtures import HERE, PASSPHRASE, make_file
from make_old_reader_fixtures import answer, record_answers, write_answers

from rerevuziz import _core

SEEDS = [1, 2, 3, 4, 5, 6]

# Names a reader may read ({l} and {u}: the seed's tables); the views'
# columns answer to some of them, whole or by their last part, and the
# tables beside them to others.
NAMES = ["a", "c", "id", "x", "k", '"{l}.a"', '"{l}.c"', '"{l}.id"', '"q.x"', '"{u}.x"']


def case(seed):
    """The script of one seed (tables, views, readers, then renames) and its
    readers' statements. Every name ends in the seed."""
    rnd = random.Random(seed)
    s = seed
    script = [
        f"CREATE TABLE l{s} (id INTEGER PRIMARY KEY, a INTEGER, c INTEGER)",
        f"CREATE TABLE n{s} (k INTEGER PRIMARY KEY, a INTEGER, x INTEGER)",
        f"CREATE TABLE u{s} (id INTEGER PRIMARY KEY, a INTEGER, x INTEGER)",
        f"CREATE TABLE ev{s} (k INTEGER PRIMARY KEY)",
    ]
    for t, key in ((f"l{s}", "id"), (f"n{s}", "k"), (f"u{s}", "id")):
        rows = ", ".join(f"({i}, {rnd.randint(1, 3)}, {rnd.choice(['NULL', 1, 2, 3, 30])})" for i in (1, 2, 3))
        script.append(f"INSERT INTO {t} VALUES {rows}")
    l, n, u = f"l{s}", f"n{s}", f"u{s}"
    # Views holding names given whole: users' own aliases, and items a
    # rename below rewrites.
    views = {
        f"va{s}": f'SELECT {l}.id AS "{l}.a" FROM {l}',
        f"vb{s}": f'SELECT {l}.id AS "{l}.a", * FROM {l}',
        f"vc{s}": f'SELECT {l}.c AS "q.x", {l}.a FROM {l}',
        f"vd{s}": f'SELECT {u}.id AS "{u}.x", {l}.a FROM {l} JOIN {u} ON {u}.id = {l}.id',
        f"ve{s}": f"SELECT {l}.c, {l}.id FROM {l}",
        f"vf{s}": f"SELECT * FROM {l} JOIN {u} ON {u}.id = {l}.id",
    }
    names = [name.format(l=l, u=u) for name in NAMES]
    for name, body in views.items():
        script.append(f"CREATE VIEW {name} AS {body}")
    readers = []
    view_names = list(views)
    for i in range(14):
        v = rnd.choice(view_names)
        col = rnd.choice(names)
        other = rnd.choice(names)
        shape = rnd.randrange(8)
        if shape == 0:  # a correlated subquery: the name is the view's or the outer row's
            body = f"SELECT {n}.k FROM {n} WHERE EXISTS (SELECT 1 FROM {v} WHERE {col} = {rnd.randint(1, 3)})"
        elif shape == 1:  # a join
            body = f"SELECT {col}, {u}.x AS ux FROM {v} JOIN {u} ON {u}.id = {rnd.randint(1, 3)}"
        elif shape == 2:  # a compound
            body = f"SELECT {col} FROM {v} UNION SELECT a FROM {u}"
        elif shape == 3:  # a CTE
            body = f"WITH c AS (SELECT * FROM {v}) SELECT {col} FROM c WHERE {other} IS NOT NULL"
        elif shape == 4:  # a derived table
            body = f"SELECT s.{col} FROM (SELECT * FROM {v}) AS s"
        elif shape == 5:  # a scalar subquery per outer row
            body = f"SELECT {n}.k, (SELECT count(*) FROM {v} WHERE {col} = {n}.a) AS m FROM {n}"
        elif shape == 6:
            body = f"SELECT {col} FROM {v} WHERE {other} > 1"
        else:
            body = f"SELECT * FROM {v} WHERE {col} IN (SELECT a FROM {n})"
        kind = rnd.choice(["view", "view", "matview", "trigger", "delete", "update"])
        name = f"r{i}_{s}"
        if kind == "view":
            script.append(f"CREATE VIEW {name} AS {body}")
            readers.append([f"SELECT * FROM {name}"])
        elif kind == "matview":
            script.append(f"CREATE MATERIALIZED VIEW {name} AS {body}")
            readers.append([f"SELECT * FROM {name}"])
        elif kind == "trigger":
            script.append(f"CREATE TABLE lg{name} (k INTEGER PRIMARY KEY, m INTEGER)")
            script.append(f"CREATE TRIGGER tg{name} AFTER INSERT ON ev{s} FOR EACH ROW BEGIN "
                          f"INSERT INTO lg{name} SELECT NEW.k, count(*) FROM ({body}) AS b; END")
            readers.append(["BEGIN", f"INSERT INTO ev{s} VALUES (7)", f"SELECT * FROM lg{name}", "ROLLBACK"])
        else:
            where = f"EXISTS (SELECT 1 FROM {v} WHERE {col} = {rnd.randint(1, 3)})"
            change = (f"DELETE FROM {n} WHERE {where}" if kind == "delete"
                      else f"UPDATE {n} SET x = -k WHERE {where}")
            readers.append(["BEGIN", change, f"SELECT * FROM {n}", "ROLLBACK"])
        # The same query asked directly.
        readers.append([body])
    # Renamed under the views: the build rewrites their items as it did.
    script.append(f"ALTER TABLE {l} RENAME COLUMN {rnd.choice(['a', 'c'])} TO z")
    if rnd.random() < 0.5:
        script.append(f"ALTER TABLE {u} RENAME COLUMN x TO y")
    for v in view_names:
        readers.append([f"SELECT * FROM {v}"])
    return script, readers


# Materialized views whose names an earlier build gave otherwise than a
# query names them now: a join inside a derived table (over a view renamed
# under it, and not), a matview of a join's `*` matview after a rename, a
# matview of a join matview read through an alias after a rename; and the
# readers asked of them.
OLDER_MATVIEWS = [
    "CREATE TABLE f0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE f3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "CREATE TABLE fo (k INTEGER PRIMARY KEY, a INTEGER)",
    "INSERT INTO f0 VALUES (1, 1, 'p'), (2, 2, 'q'), (3, 3, 'r')",
    "INSERT INTO f3 VALUES (1, 5), (2, 6), (3, NULL)",
    "INSERT INTO fo VALUES (1, 100), (2, 200)",
    "CREATE VIEW fv7 AS SELECT * FROM f0 JOIN f3 ON f0.id = f3.k3",
    "CREATE MATERIALIZED VIEW fmd AS SELECT * FROM (SELECT * FROM fv7 AS a1 JOIN fo ON fo.k = a1.id) AS a2 "
    "WHERE k IS NOT NULL",
    "CREATE MATERIALIZED VIEW fm7 AS SELECT * FROM f0 JOIN f3 ON f0.id = f3.k3",
    "CREATE MATERIALIZED VIEW fmm AS SELECT * FROM fm7",
    "CREATE MATERIALIZED VIEW fmi AS SELECT * FROM fm7 AS iq WHERE z IS NOT NULL",
    "ALTER TABLE f0 RENAME COLUMN b TO bb",
    "ALTER TABLE f3 RENAME COLUMN z TO zz",
    "CREATE TABLE g0 (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE g3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "INSERT INTO g0 VALUES (1, 1), (2, 2)",
    "INSERT INTO g3 VALUES (1, 5), (2, 6)",
    "CREATE VIEW gv7 AS SELECT * FROM g0 JOIN g3 ON g0.id = g3.k3",
    "CREATE MATERIALIZED VIEW gmd AS SELECT * FROM (SELECT * FROM gv7 AS a1 JOIN fo ON fo.k = a1.id) AS a2 "
    "WHERE k IS NOT NULL",
]
# A user's own alias "il.a" beside a table with a column a: readers whose a
# is the outer row's, a `*`'s or a joined table's, never the alias's.
OWN_ALIAS = [
    "CREATE TABLE il (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE inn (k INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE iu (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE ilg (k INTEGER PRIMARY KEY, m INTEGER)",
    "INSERT INTO il VALUES (1, 30), (2, 20), (3, 10)",
    "INSERT INTO inn VALUES (1, 1), (2, 2), (3, 3)",
    "INSERT INTO iu VALUES (1, 7), (2, 8)",
    'CREATE VIEW iv AS SELECT il.id AS "il.a" FROM il',
    "CREATE VIEW ir AS SELECT inn.k FROM inn WHERE EXISTS (SELECT 1 FROM iv WHERE a = 1)",
    "CREATE MATERIALIZED VIEW irm AS SELECT inn.k FROM inn WHERE EXISTS (SELECT 1 FROM iv WHERE a = 1)",
    'CREATE VIEW ivx AS SELECT il.id AS "il.a", il.id AS x FROM il',
    "CREATE VIEW ij AS SELECT a, x FROM ivx JOIN iu ON iu.id = ivx.x",
    'CREATE VIEW ivs AS SELECT il.id AS "il.a", * FROM il',
    "CREATE TRIGGER itg AFTER INSERT ON inn FOR EACH ROW BEGIN "
    "INSERT INTO ilg SELECT NEW.k, count(*) FROM inn WHERE EXISTS (SELECT 1 FROM iv WHERE a = NEW.a); END",
]
OWN_ALIAS_READERS = [
    ["SELECT * FROM ir"], ["SELECT * FROM irm"], ["SELECT * FROM ij"], ["SELECT a, x FROM ivx JOIN iu ON iu.id = ivx.x"],
    ["SELECT a FROM ivs"], ["SELECT * FROM ivs"],
    ["BEGIN", "DELETE FROM inn WHERE EXISTS (SELECT 1 FROM iv WHERE a = 1)", "SELECT * FROM inn", "ROLLBACK"],
    ["BEGIN", "INSERT INTO inn VALUES (4, 2)", "SELECT * FROM ilg", "ROLLBACK"],
]
OLDER_READERS = [["SELECT * FROM fmd"], ["SELECT k, z FROM fmd"], ["SELECT * FROM fmm"], ["SELECT a, z FROM fmm"],
                 ["SELECT * FROM fmi"], ["SELECT a, z FROM fmi"], ["SELECT * FROM gmd"], ["SELECT k, z FROM gmd"]]


def matviews(scripts, refused):
    return [sql.split()[3] for script in scripts for sql in script
            if sql.startswith("CREATE MATERIALIZED VIEW") and sql not in refused]


def read_by(commit, reader):
    """Adds to each reader of COMMIT's file what the build on the path
    (READER) answers over a copy of that file, as `read_by_READER`."""
    json_path = os.path.join(HERE, f"old_aliases_{commit}.json")
    with open(json_path) as f:
        recorded = json.load(f)
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "copy.qdb")
        for side in ("", ".quorvel-keys", ".quorvel-audit"):
            shutil.copyfile(os.path.join(HERE, f"old_aliases_{commit}.qdb{side}"), copy + side)
        db = _core.connect(copy, key=PASSPHRASE)
        try:
            for r in recorded["readers"]:
                r[f"read_by_{reader}"] = answer(db, r["sql"])
        finally:
            db.close()
    write_answers(json_path, recorded)
    return 0


def main(commit):
    path = os.path.join(HERE, f"old_aliases_{commit}.qdb")
    refused = {}
    readers = []
    scripts = [case(seed)[0] for seed in SEEDS] + [OLDER_MATVIEWS, OWN_ALIAS]
    for seed in SEEDS:
        readers += case(seed)[1]
    readers += OLDER_READERS + OWN_ALIAS_READERS
    answers = []

    def build(db):
        for script in scripts:
            for sql in script:
                try:
                    db.execute(sql)
                except _core.QuorvelError as e:  # that build refused it: its readers say so
                    refused[sql] = str(e)
        # Each materialized view refreshed, in a transaction rolled back.
        readers.extend(["BEGIN", f"REFRESH MATERIALIZED VIEW {m}", f"SELECT * FROM {m}", "ROLLBACK"]
                       for m in matviews(scripts, refused))
        answers.extend(dict(sql=r, **answer(db, r)) for r in readers)

    make_file(path, [], then=build)
    record_answers(path, os.path.join(HERE, f"old_aliases_{commit}.json"), refused, matviews(scripts, refused),
                   answers)
    return 0


if __name__ == "__main__":
    # COMMIT, or COMMIT --read-by READER with READER's module on the path.
    sys.exit(read_by(sys.argv[1], sys.argv[3]) if sys.argv[2:3] == ["--read-by"] else main(sys.argv[1]))
