"""One query, one answer, whatever shape it is read through.

Each base query reads its table through a FROM item written `{t}`; the source
shapes put in its place the table itself, derived tables one to three levels
deep, CTEs, views (over the table, over a view, over a join, over a derived
table), a derived table over a view, and joins, a LEFT JOIN and a LATERAL
join with a one-row table. The wrappers then read the whole query through a
derived table, a CTE, a view or a set operation. Every combination must give
the rows and the column names the query gives over the plain table: the
collations of the columns (NOCASE, RTRIM) decide comparisons, grouping,
DISTINCT and set operations in every shape, and an item keeps the name its
text gives it.
"""

import pytest

from rerevuziz import _core
from conftest import KEY

COLUMNS = "id, n, r, b, x, j, v"

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, b TEXT,"
    " x REAL, j JSONB, v VECTOR(3))",
    "INSERT INTO t VALUES (1, 'a', 'a', 'a', 1.5, '{\"k\": 1}', '[1,0,0]'::vector(3)),"
    " (2, 'A', 'a  ', 'A', NULL, NULL, '[0,1,0]'::vector(3)),"
    " (3, 'B', 'b', 'b', -2.0, '{\"k\": \"z\"}', NULL),"
    " (4, NULL, NULL, NULL, 0.25, '[1, 2]', '[0,0,1]'::vector(3))",
    "CREATE TABLE one (k INTEGER PRIMARY KEY, tag TEXT)",
    "INSERT INTO one VALUES (1, 'A')",
    "CREATE TABLE u (id INTEGER PRIMARY KEY)",
    "INSERT INTO u VALUES (1), (2), (3), (5)",
    "CREATE TABLE o (id INTEGER PRIMARY KEY, tn TEXT COLLATE NOCASE)",
    "INSERT INTO o VALUES (1, 'a')",
    "CREATE TABLE e (id INTEGER PRIMARY KEY)",
    "CREATE VIEW v1 AS SELECT * FROM t",
    "CREATE VIEW v2 AS SELECT * FROM v1",
    "CREATE VIEW vd AS SELECT * FROM (SELECT * FROM t) d",
    "CREATE VIEW vj AS SELECT " + ", ".join(f"t.{c} AS {c}" for c in COLUMNS.split(", "))
    + " FROM t JOIN one ON one.k = 1",
]

QUALIFIED = ", ".join(f"t.{c}" for c in COLUMNS.split(", "))
ALIASED = ", ".join(f"t.{c} AS {c}" for c in COLUMNS.split(", "))
FROM_LATERAL = ", ".join(f"l.{c} AS {c}" for c in COLUMNS.split(", "))

# name -> (WITH definitions the shape needs, the FROM item, whether its
# columns keep the table's names: a join's items without aliases are named
# t.id, ..., so `*` over them is named so too).
SOURCES = {
    "table": ([], "t", True),
    "derived": ([], "(SELECT * FROM t) t", True),
    "derived2": ([], "(SELECT * FROM (SELECT * FROM t) d1) t", True),
    "derived3": ([], "(SELECT * FROM (SELECT * FROM (SELECT * FROM t) d1) d2) t", True),
    "cte": ([("ct", "SELECT * FROM t")], "ct t", True),
    "cte over join": ([("cj", f"SELECT {QUALIFIED} FROM t JOIN one ON true")], "cj t", False),
    "view": ([], "v1 t", True),
    "view over view": ([], "v2 t", True),
    "view over join": ([], "vj t", True),
    "view over derived": ([], "vd t", True),
    "derived over view": ([], "(SELECT * FROM v1) t", True),
    "derived over view over view": ([], "(SELECT * FROM (SELECT * FROM v2) d) t", True),
    "join": ([], f"(SELECT {QUALIFIED} FROM t JOIN one ON true) t", False),
    "join aliased": ([], f"(SELECT {ALIASED} FROM t JOIN one ON one.k = 1) t", True),
    "left join": ([], f"(SELECT {ALIASED} FROM t LEFT JOIN one ON one.k = 1) t", True),
    "lateral": ([], f"(SELECT {FROM_LATERAL} FROM one, LATERAL (SELECT * FROM t) l) t", True),
}

# (query over {t}, whether it has a `*` item)
BASES = [
    ("SELECT * FROM {t}", True),
    ("SELECT id, n, r, b FROM {t} WHERE n = 'A'", False),
    ("SELECT id FROM {t} WHERE n < 'B'", False),
    ("SELECT id FROM {t} WHERE n IN ('A', 'z')", False),
    ("SELECT id FROM {t} WHERE n BETWEEN 'A' AND 'A'", False),
    ("SELECT id, CASE WHEN n = 'A' THEN 1 ELSE 0 END AS hit FROM {t}", False),
    ("SELECT id FROM {t} WHERE n IS NOT NULL ORDER BY n DESC, id LIMIT 1", False),
    ("SELECT count(*) FROM {t} GROUP BY n", False),
    ("SELECT count(*) AS c FROM (SELECT DISTINCT n FROM {t}) q", False),
    ("SELECT count(DISTINCT n) FROM {t}", False),
    ("SELECT max(n), count(*) FROM {t}", False),
    ("SELECT id, count(*) OVER (PARTITION BY n) FROM {t}", False),
    ("SELECT id FROM {t} WHERE EXISTS (SELECT 1 FROM one WHERE one.tag = t.n)", False),
    ("SELECT id, (SELECT count(*) FROM one WHERE one.tag = t.n) AS c FROM {t}", False),
    ("SELECT t.id FROM {t} JOIN one ON t.n = one.tag", False),
    ("SELECT id FROM {t} WHERE n IN (SELECT tag FROM one)", False),
    ("SELECT id FROM {t} WHERE r = 'a'", False),
    ("SELECT count(*) FROM {t} WHERE t.n = 'A'", False),
    ("SELECT t.id, n || 'x', id + 1 FROM {t}", False),
    ("SELECT id, x * 2, j -> 'k', v FROM {t} WHERE v IS NOT NULL", False),
    ("SELECT id FROM {t} WHERE x IS NULL", False),
    # The table read inside a subquery whose outer row has a column of the same name.
    ("SELECT id FROM u WHERE id IN (SELECT id FROM {t} WHERE n = 'A')", False),
    # LATERAL: the left row's NOCASE column compared with a BINARY one; a bare
    # name both sides have is the inner one's.
    ("SELECT l.id FROM o, LATERAL (SELECT id FROM {t} WHERE o.tn = t.b) l", False),
    ("SELECT * FROM o, LATERAL (SELECT o.id + x, id FROM {t}) d", True),
    ("SELECT * FROM e, LATERAL (SELECT e.id + x, id FROM {t}) d", True),
    ("SELECT n FROM {t} UNION SELECT n FROM {t}", False),
    ("SELECT n FROM {t} EXCEPT SELECT 'A'", False),
    ("SELECT n FROM {t} INTERSECT SELECT 'a'", False),
    ("SELECT r FROM {t} UNION SELECT r FROM t", False),
    ("SELECT n FROM {t} UNION SELECT 'ab'", False),
]

# name -> (wrap the query's body, whether it keeps the query's rows: a set
# operation of the query with itself is compared with the same operation
# over the plain table).
WRAPPERS = {
    "as is": (lambda q: q, True),
    "derived": (lambda q: f"SELECT * FROM ({q}) w", True),
    "derived2": (lambda q: f"SELECT * FROM (SELECT * FROM ({q}) w1) w", True),
    "cte": ("cte", True),
    "view": ("view", True),
    "union": (lambda q: f"SELECT * FROM ({q}) w1 UNION SELECT * FROM ({q}) w2", False),
    "except": (lambda q: f"SELECT * FROM ({q}) w1 EXCEPT SELECT * FROM ({q}) w2 WHERE false", False),
}


def with_clause(ctes):
    if not ctes:
        return ""
    return "WITH " + ", ".join(f"{name} AS ({sql})" for name, sql in ctes) + " "


def wrapped(db, wrapper, ctes, body):
    """The statement of one wrapper over (WITH list, body); a view wrapper
    makes its view first."""
    wrap, _ = WRAPPERS[wrapper]
    if wrap == "cte":
        return with_clause(ctes + [("w", body)]) + "SELECT * FROM w"
    if wrap == "view":
        db.execute("DROP VIEW IF EXISTS vw")
        db.execute(f"CREATE VIEW vw AS {with_clause(ctes)}{body}")
        return "SELECT * FROM vw"
    return with_clause(ctes) + wrap(body)


def answer(db, sql):
    try:
        r = db.query(sql)
    except _core.QuorvelError as e:  # the error is the answer
        return ("error", str(e))
    return (list(r.columns), sorted(r.rows, key=repr))


@pytest.fixture(scope="module")
def db():
    d = _core.connect(key=KEY, options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in SCHEMA:
        d.execute(s)
    yield d
    d.close()


def test_every_shape_gives_the_base_querys_rows_and_names(db):
    failures = []
    for base, star in BASES:
        for wrapper, (_, keeps_rows) in WRAPPERS.items():
            expected = None
            for source, (ctes, item, keeps_names) in SOURCES.items():
                body = base.replace("{t}", item)
                got = answer(db, wrapped(db, wrapper, ctes, body))
                if expected is None:
                    plain = answer(db, base.replace("{t}", "t"))
                    expected = plain if keeps_rows else got
                    if got != expected:
                        failures.append((base, wrapper, source, expected, got))
                    continue
                if star and not keeps_names and got[0] != "error" and expected[0] != "error":
                    got = (expected[0], got[1])
                if got != expected:
                    failures.append((base, wrapper, source, expected, got))
    report = "\n".join(f"{b!r} | {w} | {s}\n  want {e}\n  got  {g}" for b, w, s, e, g in failures[:40])
    assert not failures, f"{len(failures)} shapes differ:\n{report}"


# Every path a statement may take: the first run in autocommit (which
# compiles it), a later one (its cached plan), inside a write transaction
# and inside a read-only one.
def names_on_every_path(db, sql):
    out = {}
    out["autocommit"] = list(db.query(sql).columns)
    out["cached"] = list(db.query(sql).columns)
    for begin in ("BEGIN", "BEGIN READ ONLY"):
        db.execute(begin)
        try:
            out[begin] = list(db.query(sql).columns)
        finally:
            db.execute("ROLLBACK")
    return out


@pytest.mark.parametrize("op", ["UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"])
def test_a_set_operation_names_its_columns_alike_on_every_path(db, op):
    # Two single-table operands run through the cached compound plan; a
    # WHERE sends the same items through the general path.
    for left, right in [
        ("s.n", "s.b"),
        ("s.n, s.id", "s.b, s.id"),
        ("s.n AS m, id", "b, s.id"),
        ("n, S.ID", "b, id"),
        ("*", "*"),
    ]:
        names = {}
        for where in ("", " WHERE true"):
            sql = f"SELECT {left} FROM t s{where} {op} SELECT {right} FROM t s"
            names.update({f"{path}{where}": cols for path, cols in names_on_every_path(db, sql).items()})
        alone = list(db.query(f"SELECT {left} FROM t s").columns)
        assert names == {path: alone for path in names}, (op, left)


@pytest.fixture()
def named_db(db):
    db.execute("CREATE TABLE mixed (\"MixedCase\" INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO mixed VALUES (1)")
    db.execute("CREATE VIEW vnames AS SELECT count(*), n AS \"MixedCase\", n || 'X' FROM t GROUP BY n")
    yield db
    db.execute("DROP VIEW vnames")
    db.execute("DROP TABLE mixed")


def test_a_joins_star_keeps_the_names_each_source_gives(named_db):
    # A derived table, a CTE and a view keep their items' names as written
    # (an expression's text, a quoted alias), qualified by the source.
    db = named_db
    items = "count(*), n AS \"MixedCase\", n || 'X', max(id) AS Lower"
    sources = {
        "derived": ("", f"(SELECT {items} FROM t GROUP BY n) d", "d"),
        "cte": (f"WITH c AS (SELECT {items} FROM t GROUP BY n) ", "c", "c"),
        "view": ("", "vnames", "vnames"),
        "table": ("", "mixed", "mixed"),
    }
    for name, (with_, source, qualifier) in sources.items():
        alone = list(db.query(f"{with_}SELECT * FROM {source}").columns)
        want = [f"{qualifier}.{c}" for c in alone]
        for join in ("JOIN one ON true", "LEFT JOIN one ON one.k = 1", ", one"):
            sql = f"{with_}SELECT * FROM {source} {join}"
            for path, cols in names_on_every_path(db, sql).items():
                assert cols == want + ["one.k", "one.tag"], (name, join, path)
            # The joined source second, and a LATERAL over it.
            sql = f"{with_}SELECT * FROM one JOIN {source} ON true"
            for path, cols in names_on_every_path(db, sql).items():
                assert cols == ["one.k", "one.tag"] + want, (name, path)
    lateral = list(db.query(f"SELECT * FROM one, LATERAL (SELECT {items} FROM t GROUP BY n) d").columns)
    assert lateral == ["one.k", "one.tag"] + [f"d.{c}" for c in db.query(f"SELECT {items} FROM t GROUP BY n").columns]
