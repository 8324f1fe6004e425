"""Names of join-made columns, dotted names and output aliases, case by case.

Each statement answers as PostgreSQL 15 does over the same tables (the
expected rows were taken from it); the materialized-view cases, which
PostgreSQL cannot store (their names repeat), answer as their view and
derived forms do, and keep answering so after REFRESH, a reopen, and a
rename of a source column.
"""

import os
import shutil
import sys

import pytest

from rerevuziz import _core
from conftest import KEY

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
        ('SELECT "t3.z" FROM mj', "not found"),  # a shown name is not a name
    ]
    db = names_db
    for m in ("m7", "mz", "mvm", "mj"):
        db.execute(f"REFRESH MATERIALIZED VIEW {m}")
    for sql, want in stated:
        check(db, sql, want)
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    for sql, want in stated:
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
    targets and in NEW / OLD, as PostgreSQL 15 does."""
    db = names_db
    for sql in [
        "CREATE TABLE log (k INTEGER PRIMARY KEY, z INTEGER)",
        "CREATE TRIGGER vu INSTEAD OF UPDATE ON v7 BEGIN UPDATE t3 SET z = new.z WHERE k3 = old.k3; END",
        "CREATE TRIGGER vi INSTEAD OF INSERT ON v7 BEGIN INSERT INTO log VALUES (new.k3, new.z); END",
        "CREATE TRIGGER vd INSTEAD OF DELETE ON v7 BEGIN INSERT INTO log VALUES (old.k3, -old.z); END",
        "UPDATE v7 SET z = z + 1 WHERE a = 1",
        "INSERT INTO v7 (k3, z) VALUES (9, 90)",
        "DELETE FROM v7 WHERE b = 'q'",
    ]:
        db.execute(sql)
    with pytest.raises(_core.QuorvelError, match="not found"):
        db.execute('UPDATE v7 SET "t3.z" = 5')
    assert db.query("SELECT k3, z FROM t3 ORDER BY k3").rows == [(1, 3), (2, 10), (3, None), (7, 70)]
    assert db.query("SELECT k, z FROM log ORDER BY k").rows == [(2, -10), (9, 90)]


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


@pytest.mark.parametrize("commit", OLD_BUILDS)
@pytest.mark.skipif(not all(os.path.exists(os.path.join(DATA, f"old_names_{c}.qdb")) for c in OLD_BUILDS),
                    reason="the older builds' files are not made yet (data/make_old_name_fixtures.py)")
def test_old_files_answer_alike(commit, tmp_path, fast):
    here = DATA
    sys.path.insert(0, here)
    try:
        import make_old_name_fixtures as maker
    finally:
        sys.path.remove(here)
    name = f"old_names_{commit}.qdb"
    old = str(tmp_path / name)
    for suffix in ("", ".quorvel-keys", ".quorvel-audit"):
        shutil.copy(os.path.join(here, name + suffix), old + suffix)
    fresh = str(tmp_path / "fresh.qdb")
    db = _core.connect(fresh, key="pw", create=True, options=fast)
    for sql in maker.SCRIPT:
        db.execute(sql)
    db.close()
    assert old_file_answers(old) == old_file_answers(fresh, fast)
