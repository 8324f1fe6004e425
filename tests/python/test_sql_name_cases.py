"""Names of join-made columns, dotted names and output aliases, case by case.

Each statement answers as PostgreSQL 15 does over the same tables (the
expected rows were taken from it); the materialized-view cases, which
PostgreSQL cannot store (their names repeat), answer as their view and
derived forms do, and keep answering so after REFRESH, a reopen, and a
rename of a source column.
"""

import importlib
import json
import os
import shutil
import subprocess
import sys

import pytest

from rerevuziz import _core
from conftest import KEY, new_file
from test_cli import SHELL

SCHEMA = [
    "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER, c INTEGER)",
    'CREATE TABLE t2 (id INTEGER PRIMARY KEY, "t0.a" INTEGER, x INTEGER)',
    "CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER, i INTEGER)",
    "CREATE TABLE t3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER)",
    "INSERT INTO t0 VALUES (1, 1, 'p'), (2, 2, 'q'), (3, 3, 'r')",
    "INSERT INTO t1 VALUES (1, 10, 100), (2, 20, 200)",
    "INSERT INTO t2 VALUES (1, 5, 50), (2, 6, 60), (4, 8, 80)",
    "INSERT INTO o VALUES (1, 1, 2), (2, 2, 3), (3, NULL, 1), (4, 9, 4)",
    "INSERT INTO t3 VALUES (1, 2), (2, 10), (3, NULL), (7, 70)",
    "INSERT INTO w VALUES (1, 0), (2, 0), (3, 0), (4, 1)",
    "CREATE VIEW v7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE VIEW v9 AS SELECT t0.a, t3.z, t0.id FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE MATERIALIZED VIEW m7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE MATERIALIZED VIEW mz AS SELECT * FROM v7 AS iq JOIN t3 ON t3.k3 = 7",
    "CREATE VIEW vm AS SELECT * FROM m7 AS iq WHERE z IS NOT NULL",
    "CREATE MATERIALIZED VIEW mvm AS SELECT * FROM m7 AS iq WHERE z IS NOT NULL",
    "CREATE MATERIALIZED VIEW mj AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
]

Z_ROWS = [(10,), (2,), (None,)]
AMBIGUOUS = "is ambiguous"

# (statement, rows in any order, or the text its refusal holds)
CASES = [
    # A join's `*` over a relation whose names a join made.
    ("SELECT z FROM (SELECT * FROM v7 AS iq JOIN o ON o.k = 1) AS s", Z_ROWS),
    ("SELECT s.z FROM (SELECT * FROM v7 AS iq JOIN o ON o.k = 1) AS s", Z_ROWS),
    ("WITH s AS (SELECT * FROM v7 AS iq JOIN o ON o.k = 1) SELECT z FROM s", Z_ROWS),
    ("SELECT z FROM (SELECT * FROM m7 AS iq JOIN o ON o.k = 1) AS s", Z_ROWS),
    ("WITH s AS (SELECT * FROM m7 AS iq JOIN o ON o.k = 1) SELECT s.z FROM s", Z_ROWS),
    # Two sources' z: ambiguous in every form.
    ("SELECT z FROM (SELECT * FROM v7 AS iq JOIN t3 ON t3.k3 = 7) AS s", AMBIGUOUS),
    ("WITH s AS (SELECT * FROM v7 AS iq JOIN t3 ON t3.k3 = 7) SELECT z FROM s", AMBIGUOUS),
    ("SELECT z FROM mz", AMBIGUOUS),
    ("SELECT id FROM v9 JOIN t1 ON t1.id = 1", AMBIGUOUS),
    # A view or matview over a matview of a join's `*`.
    ("SELECT b FROM vm", [("p",), ("q",)]),
    ("SELECT b FROM mvm", [("p",), ("q",)]),
    ("SELECT b FROM (SELECT * FROM v7 AS iq WHERE z IS NOT NULL) AS s", [("p",), ("q",)]),
    # A CTE's dotted column is one name; a bare name reads the outer row.
    ("WITH c AS (SELECT * FROM t2) SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM c WHERE c.id = a)", [(1,), (2,)]),
    ('SELECT a FROM (SELECT t0.a, t2."t0.a" FROM t0 JOIN t2 ON t0.id = t2.id) AS d', [(1,), (2,)]),
    ('WITH d AS (SELECT t0.a, t2."t0.a" FROM t0 JOIN t2 ON t0.id = t2.id) SELECT a FROM d', [(1,), (2,)]),
    # An item aliased with the outer column's own name reads that column.
    ("SELECT (SELECT k3 AS k3) FROM t3", [(1,), (2,), (3,), (7,)]),
    ("SELECT t3.k3, l.z FROM t3, LATERAL (SELECT z AS z) AS l", [(1, 2), (2, 10), (3, None), (7, 70)]),
    # A derived table's own WITH.
    ("SELECT id FROM w WHERE id IN (SELECT d.id FROM (WITH x AS (SELECT 4 AS id) SELECT id FROM x) AS d)", [(4,)]),
    # Data-changing statements: the rows they change.
    ('WITH c AS (SELECT 2 AS "x.id") DELETE FROM w WHERE EXISTS (SELECT 1 FROM c WHERE c."x.id" = id) RETURNING id',
     [(2,)]),
    ('WITH c AS (SELECT 2 AS "x.n") UPDATE w SET n = 9 WHERE EXISTS (SELECT 1 FROM c WHERE n = 0) RETURNING id',
     [(1,), (2,), (3,)]),
    ("UPDATE w SET n = (SELECT n AS n FROM t1 WHERE t1.id = 1) RETURNING id, n", [(1, 0), (2, 0), (3, 0), (4, 1)]),
]


def answer(db, sql):
    db.execute("BEGIN")
    try:
        return sorted(db.query(sql).rows, key=repr)
    except _core.QuorvelError as e:
        return str(e)
    finally:
        db.execute("ROLLBACK")


def check(db, sql, want):
    got = answer(db, sql)
    if isinstance(want, str):
        assert isinstance(got, str) and want in got, (sql, got)
    else:
        assert got == sorted(want, key=repr), (sql, got)


@pytest.fixture
def names_db(db_path, fast):
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    for sql in SCHEMA:
        db.execute(sql)
    yield db
    db.close()


@pytest.mark.parametrize("sql,want", CASES, ids=[c[0][:60] for c in CASES])
def test_case_answers_as_postgresql(names_db, sql, want):
    check(names_db, sql, want)


def test_matviews_keep_their_names_through_refresh_reopen_and_renames(names_db, db_path, fast):
    stated = [
        ("SELECT z FROM mz", AMBIGUOUS),
        ("SELECT b FROM vm", [("p",), ("q",)]),
        ("SELECT a FROM mj", [(1,), (2,), (3,)]),
        ("SELECT mj.k3 FROM mj", [(1,), (2,), (3,)]),
    ]
    # Its full names, shown before any rename.
    full = [('SELECT "t3.z", "t0.id" FROM mj', [(2, 1), (10, 2), (None, 3)])]
    db = names_db
    for m in ("m7", "mz", "mvm", "mj"):
        db.execute(f"REFRESH MATERIALIZED VIEW {m}")
    for sql, want in stated + full:
        check(db, sql, want)
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    for sql, want in stated + full:
        check(db, sql, want)
    db.execute("ALTER TABLE t3 RENAME COLUMN z TO zz")
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    try:
        for sql, want in stated:
            check(db, sql, want)
        db.execute("REFRESH MATERIALIZED VIEW mj")
        for sql, want in stated:
            check(db, sql, want)
    finally:
        db.close()


def test_a_view_of_a_joins_star_is_written_through_by_its_column_names(names_db):
    """INSTEAD OF triggers of a view over a join's `*` see its columns by the
    names they answer to (`z`, not the shown `t3.z`), in SET and INSERT
    targets and in NEW / OLD, as PostgreSQL 15 does; a SET or INSERT target is
    found as every clause finds a column, by its quoted full name too."""
    db = names_db
    for sql in [
        "CREATE TABLE log (k INTEGER PRIMARY KEY, z INTEGER)",
        "CREATE TRIGGER vu INSTEAD OF UPDATE ON v7 BEGIN UPDATE t3 SET z = new.z WHERE k3 = old.k3; END",
        "CREATE TRIGGER vi INSTEAD OF INSERT ON v7 BEGIN INSERT INTO log VALUES (new.k3, new.z); END",
        "CREATE TRIGGER vd INSTEAD OF DELETE ON v7 BEGIN INSERT INTO log VALUES (old.k3, -old.z); END",
        "UPDATE v7 SET z = z + 1 WHERE a = 1",
        "INSERT INTO v7 (k3, z) VALUES (9, 90)",
        "DELETE FROM v7 WHERE b = 'q'",
        'UPDATE v7 SET "t3.z" = 5 WHERE "t3.k3" = 3',
        'INSERT INTO v7 ("t3.k3", "T3.Z") VALUES (8, 80)',
        'UPDATE v7 SET "T3.Z" = "t3.z" * 2 WHERE "t0.id" = 1',
    ]:
        db.execute(sql)
    assert db.query("SELECT k3, z FROM t3 ORDER BY k3").rows == [(1, 6), (2, 10), (3, 5), (7, 70)]
    assert db.query("SELECT k, z FROM log ORDER BY k").rows == [(2, -10), (8, 80), (9, 90)]


# A join-made column answers to its own name where that is unambiguous and to
# its full name written as one quoted name, alike in every form of the same
# join's `*` and in every clause; two columns answering to one name make it
# ambiguous.
JOIN_STAR = "SELECT * FROM t0 JOIN t1 ON t1.id = t0.id"
FULL_NAME_FORMS = {
    "matview": "mb AS s",
    "view": "vb AS s",
    "derived": f"({JOIN_STAR}) AS s",
    "cte": "c AS s",
}
FULL_NAME_CASES = [
    ('SELECT "t1.id", "t0.a" FROM {s}', [(1, 1), (2, 2)]),
    ('SELECT s."t1.a", c FROM {s}', [(10, 100), (20, 200)]),
    ('SELECT c FROM {s} WHERE "t1.a" = 20', [(200,)]),
    ('SELECT "t0.b" FROM {s} ORDER BY "t1.a" DESC LIMIT 1', [("q",)]),
    ('SELECT "t1.a", count(*) FROM {s} GROUP BY "t1.a"', [(10, 1), (20, 1)]),
    ('SELECT o.k, s."t1.a" FROM o JOIN {s} ON o.k = s."t1.id"', [(1, 10), (2, 20)]),
    ('SELECT o.k FROM o JOIN {s} ON "t0.id" = o.k WHERE "t1.a" > 10', [(2,)]),
    ('SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM {s} WHERE "t1.a" = o.a * 10)', [(1,), (2,)]),
    ("SELECT b, s.c FROM {s} WHERE c > 100", [("q", 200)]),
    ("SELECT id FROM {s}", AMBIGUOUS),
    ("SELECT s.a FROM {s}", AMBIGUOUS),
    ('SELECT "t1.b" FROM {s}', "not found"),
]


@pytest.mark.parametrize("form", sorted(FULL_NAME_FORMS))
def test_join_made_columns_answer_to_their_full_names(names_db, form):
    db = names_db
    db.execute(f"CREATE VIEW vb AS {JOIN_STAR}")
    db.execute(f"CREATE MATERIALIZED VIEW mb AS {JOIN_STAR}")
    for sql, want in FULL_NAME_CASES:
        sql = sql.format(s=FULL_NAME_FORMS[form])
        if form == "cte":
            sql = f"WITH c AS ({JOIN_STAR}) {sql}"
        check(db, sql, want)


def test_full_names_beside_stored_dotted_names_are_ambiguous(names_db):
    db = names_db
    # t2 has a column named "t0.a": beside t0's shown t0.a both answer to it.
    body = "SELECT * FROM t0 JOIN t2 ON t0.id = t2.id"
    db.execute(f"CREATE MATERIALIZED VIEW m2 AS {body}")
    for s in ("m2", f"({body}) AS s"):
        check(db, f'SELECT "t0.a" FROM {s}', AMBIGUOUS)
        check(db, f'SELECT "t2.t0.a", "t2.x" FROM {s}', [(5, 50), (6, 60)])
        check(db, f"SELECT b FROM {s}", [("p",), ("q",)])


def test_matview_indexes_name_columns_by_the_same_rule(names_db):
    """A materialized view of a join's `*`: an index's column list, its
    expressions and a partial index's WHERE take the column's own name and
    its quoted full name alike; an ambiguous name is refused."""
    db = names_db
    db.execute(f"CREATE MATERIALIZED VIEW mb AS {JOIN_STAR}")
    for sql in [
        "CREATE INDEX mz1 ON m7 (z)",
        'CREATE INDEX mz2 ON m7 ("t3.z")',
        "CREATE INDEX mz3 ON m7 ((z + 1)) WHERE z > 1",
        'CREATE INDEX mz4 ON m7 (("t3.z" * 2)) WHERE "t3.z" > 1',
        'CREATE INDEX mb1 ON mb ("t1.a", c) WHERE "t0.a" > 1',
        'CREATE UNIQUE INDEX mb2 ON mb (("t1.id" + c))',
    ]:
        db.execute(sql)
    for sql in ["CREATE INDEX mb3 ON mb (a)", "CREATE INDEX mb4 ON mb ((id + 1))", "CREATE INDEX mb5 ON mb (c) WHERE id > 1"]:
        with pytest.raises(_core.QuorvelError, match=AMBIGUOUS):
            db.execute(sql)
    db.execute("REFRESH MATERIALIZED VIEW m7")
    db.execute("REFRESH MATERIALIZED VIEW mb")
    check(db, "SELECT k3 FROM m7 WHERE z + 1 = 11", [(2,)])
    check(db, 'SELECT c FROM mb WHERE "t1.a" = 20 AND "t0.a" > 1', [(200,)])


def test_trigger_bodies_read_full_names(names_db):
    db = names_db
    db.execute(f"CREATE MATERIALIZED VIEW mb AS {JOIN_STAR}")
    db.execute("CREATE TABLE lg (k INTEGER PRIMARY KEY, v INTEGER)")
    db.execute('CREATE TRIGGER tw AFTER INSERT ON w FOR EACH ROW BEGIN '
               'INSERT INTO lg SELECT NEW.id, m."t1.a" + (SELECT "t3.z" FROM m7 WHERE "t0.id" = NEW.id) '
               'FROM mb AS m WHERE m."t1.id" = NEW.id; END')
    db.execute("DELETE FROM w")
    db.execute("INSERT INTO w VALUES (1, 0), (2, 0), (3, 0)")
    check(db, "SELECT k, v FROM lg", [(1, 12), (2, 30)])


def test_a_views_short_column_list_names_its_first_columns(names_db):
    db = names_db
    db.execute("CREATE VIEW va (p) AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3")
    db.execute("CREATE VIEW vz AS SELECT z, p FROM va")
    for sql, want in [
        ("SELECT z FROM va", Z_ROWS),
        ("SELECT va.z, p FROM va WHERE k3 = 2", [(10, 2)]),
        ("SELECT \"t3.z\" FROM va WHERE \"t0.b\" = 'q'", [(10,)]),
        ("SELECT z FROM vz WHERE p = 1", [(2,)]),
        ("SELECT id FROM va", "not found"),
        ('SELECT "t0.id" FROM va', "not found"),
    ]:
        check(db, sql, want)
    assert db.query("SELECT * FROM va WHERE p = 1").columns == ["p", "t0.a", "t0.b", "t3.k3", "t3.z"]


@pytest.mark.parametrize("name", ["a", "t0.a", '"t0.a"'])
def test_a_compounds_order_by_names_a_qualified_output(names_db, name):
    sql = f"SELECT t0.a FROM t0 UNION SELECT z FROM t3 WHERE z IS NOT NULL ORDER BY {name} DESC LIMIT 2"
    assert names_db.query(sql).rows == [(70,), (10,)]


# Files made by earlier builds (tests/python/data/make_old_name_fixtures.py):
# their materialized views of joins, and the views over them, answer as the
# same script's do in a file this build made, fresh, after REFRESH and after
# a source column is renamed.
OLD_BUILDS = ["c672501", "bb07e1c"]
OLD_QUERIES = [
    "SELECT a, z FROM m7",
    "SELECT m7.k3, b FROM m7 WHERE z IS NOT NULL",
    'SELECT "t3.z" FROM m7',
    "SELECT k3 FROM (SELECT * FROM m7 AS iq JOIN t3 ON t3.k3 = 7) AS s",
    "SELECT z FROM (SELECT * FROM m7 AS iq JOIN t3 ON t3.k3 = 7) AS s",
    "SELECT a, z, id FROM mi",
    "SELECT mi.a FROM mi JOIN t3 ON t3.k3 = mi.id",
    'SELECT a, "t0.a", "q.x" FROM md',
    "SELECT x FROM md",
    "SELECT z FROM mz",
    "SELECT iq.k3 FROM mz AS iq",
    "SELECT b FROM vm",
    "SELECT * FROM vmi",
]


def old_file_answers(path, fast=None):
    """Each query's rows (or refusal) as opened, after REFRESH, after a
    rename of a source column and a reopen."""
    def ask(db):
        return [answer(db, q) for q in OLD_QUERIES]

    opts = {"options": fast} if fast is not None else {}
    db = _core.connect(path, key="pw", **opts)
    out = [ask(db)]
    for m in ("m7", "mi", "md", "mz"):
        db.execute(f"REFRESH MATERIALIZED VIEW {m}")
    out.append(ask(db))
    db.execute("ALTER TABLE t0 RENAME COLUMN b TO bb")
    db.close()
    db = _core.connect(path, key="pw", **opts)
    try:
        out.append(ask(db))
    finally:
        db.close()
    return out


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def old_fixture(module, name, tmp_path):
    """The script module that made a file of data/, and a copy of the file
    (with its key file and audit log) in tmp_path."""
    sys.path.insert(0, DATA)
    try:
        maker = importlib.import_module(module)
    finally:
        sys.path.remove(DATA)
    path = str(tmp_path / name)
    for suffix in ("", ".quorvel-keys", ".quorvel-audit"):
        shutil.copy(os.path.join(DATA, name + suffix), path + suffix)
    return maker, path


@pytest.mark.parametrize("commit", OLD_BUILDS)
@pytest.mark.skipif(not all(os.path.exists(os.path.join(DATA, f"old_names_{c}.qdb")) for c in OLD_BUILDS),
                    reason="the older builds' files are not made yet (data/make_old_name_fixtures.py)")
def test_old_files_answer_alike(commit, tmp_path, fast):
    maker, old = old_fixture("make_old_name_fixtures", f"old_names_{commit}.qdb", tmp_path)
    fresh = str(tmp_path / "fresh.qdb")
    db = _core.connect(fresh, key="pw", create=True, options=fast)
    for sql in maker.SCRIPT:
        db.execute(sql)
    db.close()
    had, made = old_file_answers(old), old_file_answers(fresh, fast)
    # The earlier build's stored name "q.x" (an alias given whole) also
    # answered to x there, after any other name, and still does; a matview
    # this build makes names it whole.
    at = OLD_QUERIES.index("SELECT x FROM md")
    for h, m in zip(had, made):
        assert (h[at], m[at]) == ([(50,), (60,)], "column 'x' not found")
        h[at] = m[at] = None
    assert had == made


# Files whose readers name join-made columns by their quoted full names, with
# columns renamed by the build that made them
# (tests/python/data/make_old_full_name_fixtures.py): each reader answers
# what it answered in that build, opened here, after REFRESH, after a reopen,
# after a rename of a column no reader names, and after the shell's .dump is
# restored into a new file.
FULL_NAME_BUILDS = ["5737de9", "c672501"]


def full_name_fixture(commit, tmp_path):
    maker, path = old_fixture("make_old_full_name_fixtures", f"old_full_names_{commit}.qdb", tmp_path)
    with open(os.path.join(DATA, f"old_full_names_{commit}.json")) as f:
        want = json.load(f)
    return maker, path, want


def full_name_answers(maker, path):
    db = _core.connect(path, key="pw")
    try:
        # Rows as lists, as the recorded answers hold them.
        return json.loads(json.dumps(maker.answers(db)))
    finally:
        db.close()


@pytest.mark.parametrize("commit", FULL_NAME_BUILDS)
@pytest.mark.skipif(not all(os.path.exists(os.path.join(DATA, f"old_full_names_{c}.qdb")) for c in FULL_NAME_BUILDS),
                    reason="the older builds' files are not made yet (data/make_old_full_name_fixtures.py)")
def test_old_readers_of_full_names_answer_as_their_build_did(commit, tmp_path):
    maker, path, want = full_name_fixture(commit, tmp_path)
    labels = maker.QUERIES + maker.FIRE[1:]
    steps = []

    def same(when):
        got = full_name_answers(maker, path)
        # What that build refused may answer now (5737de9 lost `mm`'s `id`).
        steps.extend((when, q, w, g) for q, w, g in zip(labels, want, got) if w != g and w[0] != "error")

    same("opened")
    db = _core.connect(path, key="pw")
    for m in maker.MATVIEWS:
        db.execute(f"REFRESH MATERIALIZED VIEW {m}")
    db.close()
    same("refreshed and reopened")
    db = _core.connect(path, key="pw")
    db.execute("ALTER TABLE k RENAME COLUMN id TO kid")
    db.close()
    same("after a rename")
    # A reader an earlier build renamed is recreated by its query's text,
    # which names its columns whole now: only the others are asked.
    r = subprocess.run(SHELL + ["--passphrase", "pw", path], input=".dump\n", capture_output=True, text=True,
                       timeout=60)
    copy = str(tmp_path / "restored.qdb")
    new_file(copy, "pw")
    subprocess.run(SHELL + ["--passphrase", "pw", copy], input=r.stdout, capture_output=True, text=True, timeout=60)
    got = full_name_answers(maker, copy)
    steps.extend(("dumped and restored", q, w, g) for q, w, g in zip(labels, want, got)
                 if w != g and w[0] != "error" and not any(f" {n} " in q + " " for n in maker.RENAMED))
    assert not steps, steps
