"""Names inside a LATERAL query, at the top level and inside subqueries.

A bare name of a LATERAL query is found in the LATERAL's own FROM first, then
among the items before it in the same FROM, then in the enclosing queries,
innermost first. The outer table `o` shares the name `a` with `t` (the item
the LATERAL follows) and `u`, so a LATERAL inside a subquery of `o` that took
the outer row's column answers otherwise. The expected rows were taken from
PostgreSQL 15 over the same tables; a write's answer is `o` after it.
"""

import pytest

from rerevuziz import _core

SCHEMA = [
    "CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER)",
    "INSERT INTO o VALUES (1, 1), (2, 2), (3, 10)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
    "INSERT INTO t VALUES (1, 5), (2, 10)",
    "CREATE TABLE u (uid INTEGER PRIMARY KEY, tid INTEGER, a INTEGER)",
    "INSERT INTO u VALUES (1, 1, 100), (2, 2, 200), (3, 2, 300)",
]

LAT = "t CROSS JOIN LATERAL (SELECT a AS lv) AS l"
TENS = [(1, 10), (2, 10), (3, 10)]
O_ROWS = [(1, 1), (2, 2), (3, 10)]

READS = [
    # Scalar subqueries, by the form of the LATERAL item.
    (f"SELECT o.k, (SELECT max(lv) FROM {LAT}) FROM o", TENS),
    ("SELECT o.k, (SELECT max(lv) FROM t, LATERAL (SELECT a AS lv) AS l) FROM o", TENS),
    ("SELECT o.k, (SELECT count(lv) FROM t LEFT JOIN LATERAL (SELECT a AS lv WHERE a > 6) AS l ON true) FROM o",
     [(1, 1), (2, 1), (3, 1)]),
    ("SELECT o.k, (SELECT max(lv) FROM (SELECT a FROM t) AS d CROSS JOIN LATERAL (SELECT a AS lv) AS l) FROM o",
     TENS),
    # Its own FROM first (u's a), then the item before it (t's id).
    ("SELECT o.k, (SELECT sum(lv) FROM t CROSS JOIN LATERAL (SELECT a AS lv FROM u WHERE tid = id) AS l) FROM o",
     [(1, 600), (2, 600), (3, 600)]),
    ("SELECT o.k, (SELECT max(lv) FROM t CROSS JOIN LATERAL (SELECT a + w.n AS lv FROM (SELECT 1 AS n) AS w) AS l)"
     " FROM o", [(1, 11), (2, 11), (3, 11)]),
    # Names only the outer row has still read it, bare or qualified.
    ("SELECT o.k, (SELECT max(lv) FROM t CROSS JOIN LATERAL (SELECT a + o.k AS lv) AS l) FROM o",
     [(1, 11), (2, 12), (3, 13)]),
    ("SELECT o.k, (SELECT max(lv) FROM t CROSS JOIN LATERAL (SELECT k AS lv) AS l) FROM o", [(1, 1), (2, 2), (3, 3)]),
    # Two levels: the inner LATERAL's a is its left item's (t), before the
    # enclosing subquery's u (w) and the outer o.
    ("SELECT o.k, (SELECT max(x) FROM u AS w CROSS JOIN LATERAL (SELECT (SELECT max(lv) FROM t CROSS JOIN LATERAL"
     " (SELECT a + w.uid AS lv) AS l2) AS x) AS l1) FROM o", [(1, 13), (2, 13), (3, 13)]),
    # Two items before it with an a: ambiguous, not the outer row's.
    ("SELECT o.k, (SELECT max(lv) FROM t JOIN u ON u.tid = t.id CROSS JOIN LATERAL (SELECT a AS lv) AS l) FROM o",
     "ambiguous"),
    # WHERE: scalar, EXISTS, NOT EXISTS, IN.
    (f"SELECT o.k FROM o WHERE (SELECT max(lv) FROM {LAT}) = 10", [(1,), (2,), (3,)]),
    (f"SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM {LAT} WHERE lv = 2)", []),
    (f"SELECT o.k FROM o WHERE NOT EXISTS (SELECT 1 FROM {LAT} WHERE lv = o.a)", [(1,), (2,)]),
    ("SELECT o.k FROM o WHERE a IN (SELECT lv FROM t, LATERAL (SELECT a AS lv) AS l)", [(3,)]),
    # At the top level, in a view, a CTE body and a derived table.
    (f"SELECT t.id, lv FROM {LAT}", [(1, 5), (2, 10)]),
    ("SELECT * FROM vl", TENS),
    (f"WITH c AS (SELECT o.k, (SELECT max(lv) FROM {LAT}) AS m FROM o) SELECT * FROM c", TENS),
    (f"SELECT * FROM (SELECT o.k, (SELECT max(lv) FROM {LAT}) AS m FROM o) AS s", TENS),
]

WRITES = [
    (f"UPDATE o SET a = (SELECT max(lv) FROM {LAT})", TENS),
    ("UPDATE o SET a = (SELECT sum(lv) FROM t LEFT JOIN LATERAL (SELECT a + o.k AS lv WHERE a > 6) AS l ON true)",
     [(1, 11), (2, 12), (3, 13)]),
    ("UPDATE o SET a = 0 WHERE a IN (SELECT lv FROM t, LATERAL (SELECT a AS lv) AS l)", [(1, 1), (2, 2), (3, 0)]),
    (f"DELETE FROM o WHERE EXISTS (SELECT 1 FROM {LAT} WHERE lv = 2)", O_ROWS),
    (f"DELETE FROM o WHERE a = (SELECT min(lv) FROM {LAT})", O_ROWS),
    ("DELETE FROM o WHERE k IN (SELECT lv FROM t CROSS JOIN LATERAL (SELECT id AS lv) AS l)", [(3, 10)]),
    (f"INSERT INTO o SELECT k + 10, (SELECT max(lv) FROM {LAT}) FROM o", O_ROWS + [(11, 10), (12, 10), (13, 10)]),
]


@pytest.fixture
def lat_db(mem_db):
    for sql in SCHEMA:
        mem_db.execute(sql)
    mem_db.execute(f"CREATE VIEW vl AS SELECT o.k, (SELECT max(lv) FROM {LAT}) AS m FROM o")
    return mem_db


def rows(db, sql):
    return sorted((tuple(r) for r in db.query(sql).rows), key=repr)


@pytest.mark.parametrize("sql,want", READS, ids=[c[0][:70] for c in READS])
def test_lateral_names_read_as_postgresql(lat_db, sql, want):
    if isinstance(want, str):
        with pytest.raises(_core.QuorvelError, match=want):
            lat_db.query(sql)
    else:
        assert rows(lat_db, sql) == sorted(want, key=repr)


@pytest.mark.parametrize("sql,want", WRITES, ids=[c[0][:70] for c in WRITES])
def test_lateral_names_write_as_postgresql(lat_db, sql, want):
    lat_db.execute(sql)
    assert rows(lat_db, "SELECT k, a FROM o") == sorted(want, key=repr)
