"""A name finds the same column in every clause of every kind of source.

Each body is read through every kind of source (a materialized view, a
derived table, a CTE and, for a body of a table's own columns, the table
itself), and each clause over that source must answer as it does over a view
of the same body: the same rows, or the same error. A join's `*` names its
columns after their sources (shown as t.x, w.z), so the bodies over a join
test that `x` finds those columns, and so does the full name written as one
quoted name (`"t.x"`), in the select list, WHERE, GROUP BY,
HAVING, ORDER BY and JOIN ON alike, on the fast paths (pushed-down filters,
fused aggregates, DISTINCT and top-k scans, key lookups) as on the general
one. A quoted name is one name, dots and all ("w.z" is not the joined w's z), and a
qualified one reads only its own source: a qualifier naming a source without
the column is refused in every clause of every form, the view's included. A
materialized view is asked fresh, after REFRESH and after the file is opened
again; every statement runs twice (the second from the statement cache) and
inside a write and a read-only transaction. The CTE of an UPDATE and of a DELETE is
read by their subqueries: each clause, counted there, counts as over the
view.
"""

import pytest

from rerevuziz import _core
from conftest import KEY

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)",
    "CREATE TABLE w (wid INTEGER PRIMARY KEY, z INTEGER)",
    "INSERT INTO t VALUES (1, 10), (2, 20), (3, NULL), (4, 40)",
    "INSERT INTO w VALUES (1, 30), (2, 40), (3, NULL), (4, 40)",
    "CREATE TABLE tw (id INTEGER PRIMARY KEY, x INTEGER, wid INTEGER, z INTEGER)",
    "INSERT INTO tw SELECT * FROM t JOIN w ON t.id = w.wid",
    "CREATE TABLE u (k INTEGER PRIMARY KEY)",
    "INSERT INTO u VALUES (20), (40)",
    # What the UPDATE and DELETE forms write: a count of the clause's rows.
    "CREATE TABLE one (k INTEGER PRIMARY KEY, n INTEGER)",
    "INSERT INTO one VALUES (1, -1)",
    "CREATE TABLE counts (n INTEGER PRIMARY KEY)",
    "INSERT INTO counts VALUES " + ", ".join(f"({n})" for n in range(20)),
    # Names holding dots, one of them starting with another source's name.
    'CREATE TABLE dq (id INTEGER PRIMARY KEY, "w.z" INTEGER, "q.w.z" INTEGER, "q.z" INTEGER)',
    "INSERT INTO dq VALUES (1, 11, 12, 13), (2, 21, 22, 23), (3, NULL, 32, 33), (4, 41, NULL, 43)",
]

# The data-changing forms: a statement whose CTE `c` holds the body, and
# whose subquery counts the clause's rows over `c`; each answers the count.
DML_FORMS = {
    "cte of update": "WITH c AS ({body}) UPDATE one SET n = (SELECT COUNT(*) FROM ({clause}) q) RETURNING n",
    "cte of delete": "WITH c AS ({body}) DELETE FROM counts WHERE n IN (SELECT COUNT(*) FROM ({clause}) q) "
                     "RETURNING n",
}

# name -> (the body, the table that holds its rows under its names, if any)
BODIES = {
    "join star": ("SELECT * FROM t JOIN w ON t.id = w.wid", None),
    "self join star": ("SELECT * FROM t x JOIN t y ON x.id = y.id", None),
    "ordinary columns": ("SELECT * FROM tw", "tw"),
    "dotted names": ("SELECT * FROM dq", "dq"),
}

# Each clause reads the source `{s}`, aliased s (with its parameters, if any).
CLAUSES = [
    # A join's columns read by their bare and qualified names.
    "SELECT COUNT(*) FROM {s} WHERE x = 20",
    "SELECT x FROM {s} WHERE z = 40",
    "SELECT COUNT(*) FROM {s} WHERE z IS NULL",
    "SELECT s.x FROM {s} WHERE s.x = 20",
    'SELECT "x.id" FROM {s}',
    'SELECT s."x.id", "y.x" FROM {s} WHERE "x.id" > 1 ORDER BY "y.x"',
    # Every clause, plain and qualified.
    "SELECT * FROM {s}",
    "SELECT x, z FROM {s} ORDER BY z DESC, x",
    "SELECT z, COUNT(*) FROM {s} GROUP BY z HAVING max(x) > 10",
    "SELECT s.z, sum(s.x) FROM {s} GROUP BY s.z ORDER BY s.z",
    "SELECT u.k, s.x FROM {s} JOIN u ON u.k = x",
    "SELECT u.k FROM u JOIN {s} ON s.z = u.k AND x IS NOT NULL",
    "SELECT u.k FROM u WHERE EXISTS (SELECT 1 FROM {s} WHERE s.z = u.k AND x > 30)",
    "SELECT u.k FROM u WHERE u.k IN (SELECT x FROM {s})",
    "SELECT k, (SELECT max(z) FROM {s} WHERE x = u.k) FROM u",
    'SELECT "t.x", "w.z" FROM {s} WHERE "t.x" > 10',
    # Quoted names with dots beside a source named as their prefix.
    'SELECT "w.z", w.z FROM {s} JOIN w ON w.wid = 2',
    'SELECT COUNT(*) FROM {s} JOIN w ON w.wid > 1 WHERE "w.z" > 20',
    'SELECT "q.z", s."q.z", "q.w.z" FROM {s} ORDER BY "q.w.z"',
    'SELECT s.z FROM {s} JOIN w ON w.wid = s.id',
    # The fast paths: key and range filters, IN sets, fused aggregates,
    # DISTINCT and top-k scans.
    "SELECT id FROM {s} WHERE id = 2",
    "SELECT x FROM {s} WHERE id BETWEEN 2 AND 3",
    "SELECT x FROM {s} WHERE x IN (10, 40)",
    "SELECT x FROM {s} WHERE x BETWEEN 15 AND 45 AND z > 35",
    "SELECT COUNT(*), max(x), sum(z) FROM {s} WHERE x > 10",
    "SELECT max(x), min(z) FROM {s}",
    "SELECT DISTINCT z FROM {s}",
    "SELECT x FROM {s} ORDER BY x DESC LIMIT 2",
    "SELECT id, x FROM {s} WHERE x + 1 > 20",
    ("SELECT x FROM {s} WHERE z = $1", [40]),
    ("SELECT COUNT(*) FROM {s} WHERE x > $1 AND s.z IS NOT NULL", [15]),
    # Names that find nothing, or several columns, are refused.
    "SELECT nosuch FROM {s}",
    "SELECT COUNT(*) FROM {s} WHERE nosuch = 1",
    "SELECT x FROM {s} ORDER BY nosuch",
    "SELECT id FROM {s}",
]


# A qualifier naming a source that lacks the column, in each clause: refused
# on every form of every body (no body has a column k, u has only k).
WRONG_SOURCE = [
    ("SELECT u.x FROM {s} JOIN u ON true", "u.x"),
    ("SELECT COUNT(*) FROM {s} JOIN u ON true WHERE u.x = 20", "u.x"),
    ("SELECT u.k FROM {s} JOIN u ON true ORDER BY u.x", "u.x"),
    ("SELECT u.x, COUNT(*) FROM {s} JOIN u ON true GROUP BY u.x", "u.x"),
    ("SELECT COUNT(*) FROM {s} JOIN u ON true HAVING max(u.x) > 0", "u.x"),
    ("SELECT DISTINCT u.z FROM {s} JOIN u ON true", "u.z"),
    ("SELECT u.k FROM {s} JOIN u ON true ORDER BY u.z LIMIT 1", "u.z"),
    ("SELECT COUNT(*) FROM {s} JOIN u ON s.k = u.k", "s.k"),
    ("SELECT s.k FROM {s} JOIN u ON true", "s.k"),
    ("SELECT COUNT(*) FROM {s} JOIN u ON u.k > 0 WHERE s.k IS NULL", "s.k"),
    ("SELECT u.k FROM {s} JOIN u ON true WHERE s.k = $1", "s.k", [20]),
    ("SELECT s.k FROM {s} WHERE s.k > 0", "s.k"),
    ("SELECT u.k FROM {s} JOIN u ON true WHERE false AND u.x = 1", "u.x"),
    ("SELECT u.k FROM u WHERE EXISTS (SELECT 1 FROM {s} WHERE s.k = u.k)", "s.k"),
    ("SELECT u.k FROM u JOIN {s} ON true WHERE u.k IN (SELECT u.x FROM u)", "u.x"),
]

# Answers stated outright: (body, clause, rows in any order or an error).
STATED = [
    ("dotted names", 'SELECT "w.z" FROM {s} JOIN w ON w.wid = 1', [(None,), (11,), (21,), (41,)]),
    ("dotted names", 'SELECT w.z FROM {s} JOIN w ON w.wid = 2 WHERE s.id = 1', [(40,)]),
    ("dotted names", 'SELECT COUNT(*) FROM {s} JOIN w ON w.wid > 0 WHERE "w.z" = 21', [(4,)]),
    ("dotted names", 'SELECT "q.z", s."q.z" FROM {s} WHERE s.id = 2', [(23, 23)]),
    ("join star", "SELECT s.z FROM {s} JOIN w ON w.wid = 4 WHERE s.id = 1", [(30,)]),
    # The full name a join's `*` shows (w.z), written as one name, finds s's
    # column z, not the joined w's.
    ("join star", 'SELECT "w.z" FROM {s} JOIN w ON w.wid = 4', [(30,), (40,), (40,), (None,)]),
    ("join star", "SELECT w.z FROM {s} JOIN w ON w.wid = 4 WHERE s.id = 1", [(40,)]),
]


def source_kinds(name, body, table):
    """name -> (WITH clause, FROM item) of each source of the body."""
    kinds = {
        "materialized view": ("", f"m_{name} s"),
        "derived table": ("", f"({body}) s"),
        "cte": (f"WITH c AS ({body}) ", "c s"),
    }
    if table:
        kinds["table"] = ("", f"{table} s")
    return kinds


def answer(db, sql, params=()):
    try:
        r = db.query(sql, list(params))
    except _core.QuorvelError as e:  # the error is the answer
        return ("error", str(e))
    return (list(r.columns), sorted(r.rows, key=repr))


def answers(db, sql, params):
    """The answer on each path: first run, cached run, inside a write and a
    read-only transaction."""
    out = [answer(db, sql, params), answer(db, sql, params)]
    for begin in ("BEGIN", "BEGIN READ ONLY"):
        db.execute(begin)
        try:
            out.append(answer(db, sql, params))
        finally:
            db.execute("ROLLBACK")
    return out


def key(name):
    return name.replace(" ", "_")


def differences(db, kinds=None):
    found = []
    for name, (body, table) in BODIES.items():
        for clause in CLAUSES:
            clause, params = clause if isinstance(clause, tuple) else (clause, ())
            want = answers(db, clause.format(s=f"v_{key(name)} s"), params)
            for kind, (with_, item) in source_kinds(key(name), body, table).items():
                if kinds is not None and kind not in kinds:
                    continue
                got = answers(db, with_ + clause.format(s=item), params)
                if got != want:
                    found.append((name, kind, clause, want[0], got))
    return found


def dml_differences(db):
    """Each clause counted in the subquery of an UPDATE or DELETE whose CTE
    holds the body, against the count over the view; each statement runs
    twice (the second from the cache) in a transaction rolled back."""
    found = []
    for name, (body, _) in BODIES.items():
        for clause in CLAUSES:
            clause, params = clause if isinstance(clause, tuple) else (clause, ())
            counted = "SELECT COUNT(*) FROM ({}) q".format(clause.format(s=f"v_{key(name)} s"))
            want = answer(db, counted, params)
            want = want if want[0] == "error" else want[1]
            for kind, form in DML_FORMS.items():
                sql = form.format(body=body, clause=clause.format(s="c s"))
                for _ in range(2):
                    db.execute("BEGIN")
                    try:
                        got = answer(db, sql, params)
                    finally:
                        db.execute("ROLLBACK")
                    got = got if got[0] == "error" else got[1]
                    if got != want:
                        found.append((name, kind, clause, want, got))
    return found


def stated_cases():
    """(body, clause, parameters, the rows or error every form gives)."""
    for name in BODIES:
        for clause, missing, *params in WRONG_SOURCE:
            yield name, clause, params[0] if params else [], ("error", f"column '{missing}' not found")
    for name, clause, rows in STATED:
        yield name, clause, [], rows if isinstance(rows, tuple) else sorted(rows, key=repr)


def wrong_answers(db, kinds=None):
    found = []
    for name, clause, params, want in stated_cases():
        body, table = BODIES[name]
        forms = {"view": ("", f"v_{key(name)} s"), **source_kinds(key(name), body, table)}
        for kind, (with_, item) in forms.items():
            if kinds is not None and kind not in kinds:
                continue
            for got in answers(db, with_ + clause.format(s=item), params):
                got = got if got[0] == "error" else got[1]
                if got != want:
                    found.append((name, kind, clause, want, got))
                    break
    return found


def report(found):
    return "\n".join(f"{n} | {k} | {c}\n  want {w}\n  got  {g}" for n, k, c, w, g in found[:30])


@pytest.fixture
def names_db(db_path):
    options = _core.DatabaseOptions(argon2_profile="iot")
    db = _core.connect(db_path, key=KEY, create=True, options=options)
    for s in SCHEMA:
        db.execute(s)
    for name, (body, _) in BODIES.items():
        db.execute(f"CREATE VIEW v_{key(name)} AS {body}")
        db.execute(f"CREATE MATERIALIZED VIEW m_{key(name)} AS {body}")
    yield db, lambda: _core.connect(db_path, key=KEY, options=options)
    db.close()


def check_every_state(names_db, find, what):
    """`find` over every form, then over the materialized views after REFRESH
    and after the file is opened again."""
    db, reopen = names_db
    found = find(db)
    assert not found, f"{len(found)} {what} (fresh):\n{report(found)}"
    for name in BODIES:
        db.execute(f"REFRESH MATERIALIZED VIEW m_{key(name)}")
    found = find(db, {"materialized view"})
    assert not found, f"{len(found)} {what} (after REFRESH):\n{report(found)}"
    db.close()
    db = reopen()
    try:
        found = find(db, {"materialized view"})
    finally:
        db.close()
    assert not found, f"{len(found)} {what} (after reopen):\n{report(found)}"


def test_every_form_gives_the_stated_answers(names_db):
    check_every_state(names_db, wrong_answers, "wrong")


def test_every_source_answers_every_clause_as_a_view_of_its_body(names_db):
    check_every_state(names_db, differences, "differ")


def test_the_reported_answers(names_db):
    # The answers themselves, not only their agreement.
    db, _ = names_db
    for source in ("m_join_star", "v_join_star", "(SELECT * FROM t JOIN w ON t.id = w.wid) s"):
        assert db.query(f"SELECT COUNT(*) FROM {source} WHERE x = 20").rows == [(1,)], source
        assert db.query(f"SELECT x FROM {source} WHERE z = 40 ORDER BY x").rows == [(20,), (40,)], source
        assert db.query(f"SELECT COUNT(*) FROM {source} WHERE z IS NULL").rows == [(1,)], source
    assert db.query("SELECT m.x FROM m_join_star m WHERE m.x = 20").rows == [(20,)]
    for source in ("v_self_join_star", "(SELECT * FROM t x JOIN t y ON x.id = y.id) w",
                   "m_self_join_star"):
        # The full name the join's `*` shows, as one name, finds one of the ids.
        assert db.query(f'SELECT "x.id" FROM {source} ORDER BY 1').rows == [(1,), (2,), (3,), (4,)], source
    assert db.query('WITH w AS (SELECT * FROM t x JOIN t y ON x.id = y.id) SELECT "y.id" FROM w ORDER BY 1').rows == [
        (1,), (2,), (3,), (4,)]
    with pytest.raises(_core.QuorvelError, match="column 'nosuch' not found"):
        db.query("SELECT COUNT(*) FROM m_join_star WHERE nosuch = 1")
    with pytest.raises(_core.QuorvelError, match="column 'id' is ambiguous"):
        db.query("SELECT id FROM m_self_join_star")


def test_the_cte_of_an_update_or_delete_answers_as_a_view_of_its_body(names_db):
    db, _ = names_db
    found = dml_differences(db)
    assert not found, f"{len(found)} differ:\n{report(found)}"
    assert db.query("SELECT n FROM one").rows == [(-1,)]
    assert db.query("SELECT COUNT(*) FROM counts").rows == [(20,)]


def test_a_qualifier_reads_only_its_source_and_a_quoted_name_is_one_name(db_path):
    db = _core.connect(db_path, key=KEY, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    try:
        for s in [
            "CREATE TABLE t1 (a INTEGER PRIMARY KEY, b INTEGER)",
            "CREATE TABLE t3 (x INTEGER PRIMARY KEY, y INTEGER)",
            "INSERT INTO t1 VALUES (5, 10), (15, 20)",
            "INSERT INTO t3 VALUES (5, 20), (6, 7)",
            "CREATE VIEW v AS SELECT a, b FROM t1",
            'CREATE TABLE tq (id INTEGER PRIMARY KEY, "r.x" INTEGER)',
            "INSERT INTO tq VALUES (1, 10)",
            "CREATE TABLE r (id INTEGER PRIMARY KEY, x INTEGER)",
            "INSERT INTO r VALUES (2, 99)",
            "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
            "INSERT INTO t VALUES (1, 10)",
            'CREATE VIEW vq AS SELECT id, a AS "r.x" FROM t',
            "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER)",
            "INSERT INTO t0 VALUES (1, 10)",
            "CREATE TABLE t2 (id INTEGER PRIMARY KEY, b INTEGER)",
            "INSERT INTO t2 VALUES (1, 20), (2, 30)",
            "CREATE VIEW vj AS SELECT t0.a, t2.b FROM t0 JOIN t2 ON t0.id = t2.id",
            "CREATE MATERIALIZED VIEW mj AS SELECT t0.a, t2.b FROM t0 JOIN t2 ON t0.id = t2.id",
            'CREATE VIEW v1 AS SELECT 1 AS "q.r.x", 2 AS "q.x"',
        ]:
            db.execute(s)
        for sql, missing, params in [
            ("SELECT t1.y FROM t1, t3", "t1.y", []),
            ("SELECT a FROM t1 JOIN t3 ON t1.a = t3.x WHERE t1.y = 20", "t1.y", []),
            ("SELECT a FROM t1 JOIN t3 ON t1.a = t3.x ORDER BY t1.y", "t1.y", []),
            ("SELECT t1.y, count(*) FROM t1 JOIN t3 ON t1.a = t3.x GROUP BY t1.y", "t1.y", []),
            ("SELECT v.y FROM v JOIN t3 ON v.a = t3.x", "v.y", []),
            ("SELECT d.y FROM (SELECT a FROM t1) d JOIN t3 ON d.a = t3.x", "d.y", []),
            ("SELECT t1.y FROM t1, t3 WHERE t1.a = $1", "t1.y", [5]),
            ("SELECT a FROM t1 JOIN t3 ON t1.y = t3.y", "t1.y", []),
            ("SELECT t1.x FROM t1 JOIN t3 ON (t1.a = t3.x)", "t1.x", []),
        ]:
            for _ in range(2):
                with pytest.raises(_core.QuorvelError, match=f"^column '{missing}' not found$"):
                    db.query(sql, params)
        for sql, rows in [
            ('SELECT "r.x" FROM tq', [(10,)]),
            ('SELECT "r.x" FROM tq LEFT JOIN r ON r.id = tq.id', [(10,)]),
            ('SELECT "r.x", r.x FROM tq LEFT JOIN r ON r.id = tq.id', [(10, None)]),
            ('SELECT "r.x" FROM vq AS q JOIN r ON true', [(10,)]),
            ("SELECT vj.b FROM vj JOIN t2 ON t2.id > 0", [(20,), (20,)]),
            ("SELECT count(*) FROM vj JOIN t2 ON t2.id > 0 WHERE vj.b = 20", [(2,)]),
            ("SELECT count(*) FROM mj JOIN t2 ON t2.id > 0 WHERE mj.b = 20", [(2,)]),
            ("SELECT count(*) FROM (SELECT t0.a, t2.b FROM t0 JOIN t2 ON t0.id = t2.id) d JOIN t2 ON t2.id > 0 "
             "WHERE d.b = 20", [(2,)]),
            ("WITH c AS (SELECT t0.a, t2.b FROM t0 JOIN t2 ON t0.id = t2.id) SELECT count(*) FROM c JOIN t2 "
             "ON t2.id > 0 WHERE c.b = 20", [(2,)]),
            ('SELECT "q.x" FROM v1', [(2,)]),
            ('SELECT v1."q.x", "q.r.x" FROM v1', [(2, 1)]),
        ]:
            for _ in range(2):
                assert db.query(sql).rows == rows, sql
        # The full name an unaliased `t2.b` shows, as one name, finds it in
        # every form (not the joined t2's b).
        for source in ("vj", "mj", "(SELECT t0.a, t2.b FROM t0 JOIN t2 ON t0.id = t2.id) d"):
            assert db.query(f'SELECT count(*) FROM {source} JOIN t2 ON t2.id > 0 WHERE "t2.b" = 20').rows == [(2,)]
    finally:
        db.close()


# A statement's CTE named like the table an UPDATE or DELETE writes: the
# target is the stored table, and every FROM item of that name in the
# statement's subqueries reads the CTE. Stored w: (1, 0), (2, 0), (4, 0),
# (5, 7). Each case: the statement, its RETURNING rows, and w's rows after it.
W_ROWS = [(1, 0), (2, 0), (4, 0), (5, 7)]
TARGET_NAMED_CTES = [
    # WHERE IN, EXISTS and a scalar subquery, plain and correlated.
    ("WITH w AS (SELECT 2 AS id) DELETE FROM w WHERE id IN (SELECT id FROM w) RETURNING id",
     [(2,)], [(1, 0), (4, 0), (5, 7)]),
    ("WITH w AS (SELECT 2 AS k) DELETE FROM w WHERE id IN (SELECT k FROM w) RETURNING id",
     [(2,)], [(1, 0), (4, 0), (5, 7)]),
    ("WITH w AS (SELECT 2 AS id) DELETE FROM w WHERE EXISTS (SELECT 1 FROM w AS q WHERE q.id = w.id) RETURNING id",
     [(2,)], [(1, 0), (4, 0), (5, 7)]),
    ("WITH w AS (SELECT 4 AS id) DELETE FROM w AS d WHERE EXISTS (SELECT 1 FROM w WHERE w.id = d.id) RETURNING id",
     [(4,)], [(1, 0), (2, 0), (5, 7)]),
    ("WITH w AS (SELECT 5 AS id, 7 AS n) UPDATE w SET n = 9 WHERE n = (SELECT c.n FROM w AS c WHERE c.id = w.id) "
     "RETURNING id, n", [(5, 9)], [(1, 0), (2, 0), (4, 0), (5, 9)]),
    # SET: a scalar subquery, plain and correlated.
    ("WITH w AS (SELECT 2 AS id, 100 AS n) UPDATE w SET n = (SELECT max(n) FROM w) RETURNING id, n",
     [(1, 100), (2, 100), (4, 100), (5, 100)], [(1, 100), (2, 100), (4, 100), (5, 100)]),
    ("WITH w AS (SELECT 1 AS id, 50 AS n UNION ALL SELECT 5, 60) UPDATE w SET n = "
     "(SELECT c.n FROM w AS c WHERE c.id = w.id) WHERE id <> 2 RETURNING id, n",
     [(1, 50), (4, None), (5, 60)], [(1, 50), (2, 0), (4, None), (5, 60)]),
    # The target aliased.
    ("WITH w AS (SELECT 2 AS id) UPDATE w AS z SET n = 1 WHERE z.id IN (SELECT id FROM w) RETURNING id, n",
     [(2, 1)], [(1, 0), (2, 1), (4, 0), (5, 7)]),
    ("WITH w AS (SELECT 2 AS id) UPDATE w AS z SET n = (SELECT count(*) FROM w) + z.n RETURNING id, n",
     [(1, 1), (2, 1), (4, 1), (5, 8)], [(1, 1), (2, 1), (4, 1), (5, 8)]),
    # Nested subqueries, a join, a derived table, and a WITH of its own that
    # hides the statement's.
    ("WITH w AS (SELECT 2 AS id UNION ALL SELECT 4) DELETE FROM w WHERE id IN "
     "(SELECT id FROM w WHERE id IN (SELECT max(id) FROM w)) RETURNING id", [(4,)], [(1, 0), (2, 0), (5, 7)]),
    ("WITH w AS (SELECT 2 AS id) DELETE FROM w WHERE id IN (SELECT w.id FROM w JOIN w AS x ON x.id = w.id) "
     "RETURNING id", [(2,)], [(1, 0), (4, 0), (5, 7)]),
    ("WITH w AS (SELECT 4 AS id) DELETE FROM w WHERE id IN (SELECT id FROM (SELECT id FROM w) s) RETURNING id",
     [(4,)], [(1, 0), (2, 0), (5, 7)]),
    ("WITH w AS (SELECT 4 AS id) DELETE FROM w WHERE id IN "
     "(SELECT id FROM (WITH w AS (SELECT 5 AS id) SELECT id FROM w) s) RETURNING id", [(5,)], [(1, 0), (2, 0), (4, 0)]),
    # Without RETURNING, and as a data-changing CTE of a SELECT.
    ("WITH w AS (SELECT 1 AS id) DELETE FROM w WHERE id NOT IN (SELECT id FROM w)", None, [(1, 0)]),
    ("WITH w AS (SELECT 5 AS id), d AS (DELETE FROM w WHERE id IN (SELECT id FROM w) RETURNING id) SELECT * FROM d",
     [(5,)], [(1, 0), (2, 0), (4, 0)]),
]


@pytest.mark.parametrize("sql,returned,after", TARGET_NAMED_CTES)
def test_a_cte_named_like_the_target_is_read_by_the_statements_subqueries(db_path, sql, returned, after):
    db = _core.connect(db_path, key=KEY, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    try:
        db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER)")
        for run in range(2):  # the second from the statement cache
            db.execute("BEGIN")
            try:
                db.execute("DELETE FROM w")
                db.execute("INSERT INTO w VALUES " + ", ".join(f"({i}, {n})" for i, n in W_ROWS))
                r = db.query(sql)
                if returned is not None:
                    assert sorted(r.rows, key=repr) == sorted(returned, key=repr), (run, sql)
                assert db.query("SELECT id, n FROM w ORDER BY id").rows == after, (run, sql)
            finally:
                db.execute("ROLLBACK")
    finally:
        db.close()


# Names holding a '.' that a table stores (t2's "t0.a") or a view's alias
# gives ("l.a", "r.a") are one name each: found only whole, never as `a` or
# as the column a of a source named t0; a bare `a` then reads the enclosing
# level's o.a. t0 (id, b), t2 (id, "t0.a"), o (k, a).
DOTTED_SCHEMA = [
    "CREATE TABLE t0 (id INTEGER PRIMARY KEY, b INTEGER)",
    'CREATE TABLE t2 (id INTEGER PRIMARY KEY, "t0.a" INTEGER)',
    "CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER)",
    "INSERT INTO t0 VALUES (1, 10), (2, 20)",
    "INSERT INTO t2 VALUES (1, 100), (2, 200), (3, NULL)",
    "INSERT INTO o VALUES (1, 1), (2, NULL)",
    'CREATE VIEW lr AS SELECT l.id AS "l.a", r.id AS "r.a" FROM t2 l JOIN t2 r ON l.id = r.id',
]

DOTTED_MISSING = [
    ("SELECT t0.a FROM t0 JOIN t2 ON true", "t0.a"),
    ("SELECT t0.id FROM t0 JOIN t2 ON true WHERE t0.a = 100", "t0.a"),
    ("SELECT t0.a FROM (SELECT * FROM t0) t0 JOIN t2 ON true", "t0.a"),
    ("SELECT t0.id FROM t0 JOIN t2 ON t0.a = t2.id", "t0.a"),
    ("SELECT a FROM t2", "a"),
    ("SELECT t2.a FROM t2", "t2.a"),
    ("SELECT x.a FROM t2 AS x", "x.a"),
    ("SELECT id FROM t2 WHERE a = 100", "a"),
    ("SELECT count(*) FROM t2 GROUP BY a", "a"),
    ("SELECT id FROM t2 ORDER BY a", "a"),
    ("SELECT a FROM (SELECT * FROM t2) s", "a"),
    ("WITH c AS (SELECT * FROM t2) SELECT a FROM c", "a"),
    ("SELECT a FROM lr", "a"),
    ("SELECT a FROM (SELECT * FROM t0 JOIN t2 ON true) s", "a"),
    ("SELECT t0.id FROM t0 WHERE EXISTS (SELECT 1 FROM t2 WHERE t0.a = 100)", "t0.a"),
]

DOTTED_ANSWERS = [
    # Whole, quoted, in every clause.
    ('SELECT "t0.a" FROM t2 ORDER BY 1', [(None,), (100,), (200,)]),
    ('SELECT t2."t0.a", x."t0.a" FROM t2 JOIN t2 AS x ON x.id = t2.id WHERE t2.id = 1', [(100, 100)]),
    ('SELECT t0.b FROM t0 JOIN t2 ON "t0.a" = t0.id * 100 ORDER BY 1', [(10,), (20,)]),
    ('SELECT "t0.a", count(*) FROM t2 GROUP BY "t0.a" ORDER BY "t0.a" DESC', [(200, 1), (100, 1), (None, 1)]),
    ('SELECT "t0.a" FROM (SELECT * FROM t0 JOIN t2 ON t0.id = t2.id) s ORDER BY 1', [(100,), (200,)]),
    ('SELECT b FROM (SELECT * FROM t0 JOIN t2 ON t0.id = t2.id) s ORDER BY 1', [(10,), (20,)]),
    # A bare a is the enclosing level's o.a: in WHERE, ON, GROUP BY, ORDER BY
    # and subqueries, correlated and not.
    ("SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM t2 WHERE a IS NOT NULL)", [(1,)]),
    ("SELECT k FROM o WHERE k IN (SELECT a FROM t2)", [(1,)]),
    ("SELECT k, (SELECT count(*) FROM t2 WHERE t2.id = a) FROM o ORDER BY k", [(1, 1), (2, 0)]),
    ("SELECT k, (SELECT max(a) FROM t2) FROM o ORDER BY k", [(1, 1), (2, None)]),
    ("SELECT o.k, t2.id FROM o JOIN t2 ON a = t2.id", [(1, 1)]),
    ("SELECT a, count(*) FROM o JOIN t2 ON true GROUP BY a ORDER BY a", [(1, 3), (None, 3)]),
    ("SELECT k FROM o JOIN t2 ON t2.id = o.k ORDER BY a, k", [(1,), (2,)]),
    ("SELECT k FROM o WHERE EXISTS (SELECT 1 FROM (SELECT * FROM t2) s WHERE s.id = a)", [(1,)]),
    ('SELECT k FROM o WHERE EXISTS (SELECT 1 FROM lr WHERE "l.a" = a)', [(1,)]),
    ('SELECT k FROM o WHERE EXISTS (SELECT 1 FROM lr WHERE a IS NOT NULL AND "r.a" = 2)', [(1,)]),
    ('SELECT k, (SELECT count(*) FROM lr WHERE lr."l.a" = a) FROM o ORDER BY k', [(1, 1), (2, 0)]),
]


def test_a_stored_name_holding_a_dot_is_found_only_whole(db_path):
    db = _core.connect(db_path, key=KEY, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    try:
        for s in DOTTED_SCHEMA:
            db.execute(s)
        wrong = []
        for sql, missing in DOTTED_MISSING:
            for _ in range(2):
                got = answer(db, sql)
                if got != ("error", f"column '{missing}' not found"):
                    wrong.append((sql, got))
        for sql, rows in DOTTED_ANSWERS:
            for _ in range(2):
                got = answer(db, sql)
                if got[0] == "error" or got[1] != sorted(rows, key=repr):
                    wrong.append((sql, got))
        assert not wrong, "\n".join(f"{s}\n  got {g}" for s, g in wrong)
    finally:
        db.close()
