"""A WHERE means the same whatever access path reads its table.

Key lookups, IN lists, ranges and index scans may leave out of the row filter
only the terms they enforce themselves. Every WHERE form below (repeated,
contradictory and overlapping terms on primary-key, composite-key, UNIQUE,
indexed and partial-index columns, NOCASE and BINARY text keys, parameters)
runs through each statement kind that reaches those paths, on the indexed
table and on a copy of it keyed by an extra surrogate column with no other
index; both must give the same answer.
"""

import pytest

from rerevuziz import _core
from conftest import KEY


class Sql(str):
    """A row value written as SQL text."""


# name -> (columns with their types, constraints and indexes of the indexed
# table, rows, output columns, the integer column joins and subqueries use,
# the ORDER BY key, the column UPDATE sets). The copy `<name>_ref` has the
# same columns behind a surrogate key `rid`.
TABLES = {
    "t": (
        "id INTEGER, c INTEGER, u TEXT, g INTEGER, n TEXT COLLATE NOCASE",
        ["PRIMARY KEY (id)", "UNIQUE (u)"],
        [
            "CREATE INDEX t_g ON t (g)",
            "CREATE INDEX t_c ON t (c) WHERE c > 10",
            "CREATE INDEX t_n ON t (n)",
            "CREATE INDEX t_ug ON t (u, g)",
            "CREATE INDEX t_lu ON t (lower(u))",
        ],
        [
            (1, 5, "x", 1, "a"),
            (2, 20, "y", 1, "A"),
            (3, 30, "z", 2, "b"),
            (4, None, None, None, None),
            (5, 40, "w", 2, "B"),
            (6, 25, "v", 3, "c"),
        ],
        "id, c, u, g, n",
        "id",
        "id",
        "c",
    ),
    # No secondary index: UPDATE and DELETE take their compiled key and range forms.
    "s": (
        "id INTEGER, c INTEGER NOT NULL",
        ["PRIMARY KEY (id)"],
        [],
        [(1, 10), (2, 20), (3, 30), (5, 50)],
        "id, c",
        "id",
        "id",
        "c",
    ),
    "p": (
        "a INTEGER, b INTEGER, v INTEGER",
        ["PRIMARY KEY (a, b)"],
        ["CREATE INDEX p_v ON p (v)"],
        [(1, 1, 5), (1, 2, 6), (2, 1, 7), (2, 2, 8)],
        "a, b, v",
        "a",
        "a, b",
        "v",
    ),
    "kn": (
        "k TEXT COLLATE NOCASE, v INTEGER",
        ["PRIMARY KEY (k)"],
        [],
        [("A", 1), ("b", 2), ("C", 3)],
        "k, v",
        "v",
        "v",
        "v",
    ),
    "kb": (
        "k TEXT, v INTEGER",
        ["PRIMARY KEY (k)"],
        [],
        [("A", 1), ("a", 2), ("b", 3)],
        "k, v",
        "v",
        "v",
        "v",
    ),
    # An ANN index with an attribute filter on g.
    "av": (
        "id INTEGER, g INTEGER, v VECTOR(2)",
        ["PRIMARY KEY (id)"],
        ["CREATE INDEX av_v ON av USING ann (v) WITH (filters = 'g')"],
        [(i, i % 3, Sql(f"'[{i},0]'::vector(2)")) for i in range(1, 8)],
        "id, g",
        "id",
        "id",
        "g",
    ),
}

KEY_FORMS = [
    ("id = 1", []),
    ("id = 1 AND id = 2", []),
    ("id = 1 AND id = 1", []),
    ("id = 1 AND id = 1.5", []),
    ("id = 1.0 AND id = 1", []),
    ("id = '1'", []),
    ("1 = id AND 2 = id", []),
    ("id = $1 AND id = $2", [1, 2]),
    ("id = $1 AND id = $2", [2, 2]),
    ("id = $1 AND id = 3", [3]),
    ("id = 1 AND id IN (2, 3)", []),
    ("id IN (1, 2) AND id = 2", []),
    ("id IN (1, 2) AND id IN (2, 3)", []),
    ("id IN ($1, $2) AND id = $3", [1, 2, 3]),
    ("id IN (NULL, 1)", []),
    ("id = NULL", []),
    ("id = 1 AND id > 1", []),
    ("id > 1 AND id = 1", []),
    ("id = 2 AND id >= 2 AND id < 3", []),
    ("id > NULL", []),
    ("id BETWEEN 1 AND 3 AND id = 5", []),
    ("id BETWEEN 1 AND 3 AND id BETWEEN 3 AND 5", []),
    ("id BETWEEN NULL AND 3", []),
    ("id > 1 AND id < 4 AND id <> 2", []),
    ("id > 1.5 AND id < 3", []),
    ("id >= 2 AND id >= 3", []),
    ("id < 3 AND id < 2", []),
    ("id > $1 AND id < $2", [1, 3]),
    ("id = 1 OR id = 2 AND id = 3", []),
]

# table -> [(WHERE, parameters)]
FORMS = {
    "t": KEY_FORMS + [
        ("id = 1 AND c = 99", []),
        ("u = 'x'", []),
        ("u = 'x' AND u = 'y'", []),
        ("u = 'x' AND u IN ('y', 'z')", []),
        ("u IN ('v', 'z')", []),
        ("g IN (2, 3) AND u IN ('v', 'z', 'w')", []),
        ("u = $1 AND u = $2", ["y", "z"]),
        ("u = 'y' AND id = 1", []),
        ("g = 1 AND g = 2", []),
        ("g = 1 AND g > 1", []),
        ("g = 2 AND g = 2", []),
        ("g BETWEEN 1 AND 2 AND g = 3", []),
        ("g IN (1, 2) AND g = 3", []),
        ("g = $1 AND g = $2", [1, 2]),
        ("g = 1 AND id = 2 AND id = 1", []),
        ("g < 3", []),
        ("g < 3 AND g < 2", []),
        ("g > NULL", []),
        ("g = CAST('2' AS INTEGER) AND g = 1", []),
        ("g = 1 AND g = CAST('2' AS INTEGER)", []),
        ("u = 'y' AND g = 1 AND g = 2", []),
        ("u = 'y' AND g > 0 AND g = 5", []),
        ("u IN ('x', 'y') AND g = 1 AND g = 2", []),
        ("u = 'x' AND g IN (1, 2) AND g = 2", []),
        ("u = 'v' AND u = 'v' AND g >= 3", []),
        ("lower(u) = 'x' AND lower(u) = 'y'", []),
        ("lower(u) = 'x' AND u = 'y'", []),
        ("c > 10 AND c = 5", []),
        ("c = 20 AND c = 30", []),
        ("c = 30 AND c > 25", []),
        ("c > 10 AND c < 35 AND c > 25", []),
        ("n = 'a'", []),
        ("n = 'a' AND n = 'B'", []),
        ("n = 'a' AND n = 'A'", []),
        ("n = 'a' AND n > 'a'", []),
        ("n = 'a' COLLATE BINARY", []),
        ("n = 'A' AND n = 'a' COLLATE BINARY", []),
    ],
    "p": [
        ("a = 1 AND b = 1", []),
        ("a = 1 AND b = 1 AND b = 2", []),
        ("a = 1 AND a = 2 AND b = 1", []),
        ("a = 1 AND b = 1 AND a = 1", []),
        ("a = $1 AND b = $2 AND b = $3", [1, 1, 2]),
        ("a = 1 AND b IN (1, 2) AND b = 3", []),
        ("a = 1 AND b > 1 AND b = 1", []),
        ("a IN (1, 2) AND b = 1 AND a = 3", []),
        ("a = 1 AND b BETWEEN 1 AND 2 AND b = 3", []),
        ("a = 1 AND v = 6 AND v = 5", []),
    ],
    "kn": [
        ("k = 'a'", []),
        ("k = 'a' AND k = 'B'", []),
        ("k = 'a' AND k = 'A'", []),
        ("k = $1 AND k = $2", ["a", "b"]),
        ("k IN ('a', 'b') AND k = 'c'", []),
        ("k = 'b' AND k > 'b'", []),
        ("k = 'a' COLLATE BINARY", []),
        ("k = 'A' COLLATE BINARY AND k = 'a'", []),
    ],
    "kb": [
        ("k = 'a'", []),
        ("k = 'a' AND k = 'A'", []),
        ("k = 'A' AND k = 'A'", []),
        ("k = $1 AND k = $2", ["a", "A"]),
        ("k IN ('a', 'b') AND k = 'A'", []),
        ("k = 'a' AND k >= 'b'", []),
        ("k = 'a' COLLATE NOCASE", []),
        ("k = 'a' COLLATE NOCASE AND k = 'A'", []),
    ],
    "s": KEY_FORMS,
    "av": [
        ("g = 1", []),
        ("g = 1 AND g = 2", []),
        ("g = 1 AND g = 1", []),
        ("g IN (1, 2) AND g = 2", []),
        ("g = $1 AND g = $2", [1, 2]),
        ("g = 1 AND id = 4 AND id = 1", []),
        ("g = 1 AND id > 4", []),
    ],
}

# name -> (statement over the table {t} with the WHERE {w}, the output columns
# {cols}, the join column {j} and the ORDER BY key {o}; whether row order counts)
SELECTS = {
    "select": ("SELECT {cols} FROM {t} WHERE {w}", False),
    "qualified": ("SELECT x.{j} FROM {t} x WHERE {w}", False),
    "count": ("SELECT count(*) FROM {t} WHERE {w}", False),
    "aggregates": ("SELECT count({j}), min({j}), max({j}), sum({j}) FROM {t} WHERE {w}", False),
    "group by": ("SELECT {j}, count(*) FROM {t} WHERE {w} GROUP BY {j}", False),
    "distinct": ("SELECT DISTINCT {j} FROM {t} WHERE {w}", False),
    "order limit": ("SELECT {cols} FROM {t} WHERE {w} ORDER BY {o} DESC LIMIT 2", True),
    "order limit asc": ("SELECT {cols} FROM {t} WHERE {w} ORDER BY {o} LIMIT 2 OFFSET 1", True),
    "join outer": ("SELECT {cols}, o.k FROM {t} JOIN o ON o.k = {j} WHERE {w}", False),
    "join inner": ("SELECT o.k, {cols} FROM o JOIN {t} ON {j} = o.k WHERE {w}", False),
    "in subquery": ("SELECT k FROM o WHERE k IN (SELECT {j} FROM {t} WHERE {w})", False),
    "exists": ("SELECT k FROM o WHERE EXISTS (SELECT 1 FROM {t} WHERE {j} = o.k AND {w})", False),
    "not in": ("SELECT k FROM o WHERE k NOT IN (SELECT {j} FROM {t} WHERE {w})", False),
    "scalar": ("SELECT (SELECT count(*) FROM {t} WHERE {w}) AS c", False),
    "correlated": ("SELECT k, (SELECT count(*) FROM {t} WHERE {j} = o.k AND {w}) AS c FROM o", False),
    "lateral": ("SELECT * FROM o, LATERAL (SELECT {cols} FROM {t} WHERE {j} = o.k AND {w}) l", False),
    "derived": ("SELECT * FROM (SELECT {cols} FROM {t} WHERE {w}) d", False),
    "union": ("SELECT {cols} FROM {t} WHERE {w} UNION SELECT {cols} FROM {t} WHERE {w}", False),
    "cte": ("WITH q AS (SELECT {cols} FROM {t} WHERE {w}) SELECT * FROM q", False),
    "nearest": ("SELECT {cols} FROM {t} WHERE {w} ORDER BY v <-> '[0,0]'::vector(2) LIMIT 3", True),
}

# (statement, whether it returns rows); the table's contents are compared after it too.
WRITES = [
    ("UPDATE {t} SET {s} = {s} + 100 WHERE {w} RETURNING {cols}", True),
    ("UPDATE {t} SET {s} = {s} + 100 WHERE {w}", False),
    ("DELETE FROM {t} WHERE {w} RETURNING {cols}", True),
    ("DELETE FROM {t} WHERE {w}", False),
]

# Where a SELECT runs: autocommit (repeated, so that the prepared and
# compiled forms run too), a read-only transaction, the write transaction.
MODES = ["autocommit", "read only", "write"]


def make_db():
    db = _core.connect(key=KEY, options=_core.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE o (k INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO o VALUES (1), (2), (3), (5)")
    for name, (columns, constraints, indexes, rows, *_rest) in TABLES.items():
        db.execute(f"CREATE TABLE {name} ({columns}, {', '.join(constraints)})")
        db.execute(f"CREATE TABLE {name}_ref (rid INTEGER PRIMARY KEY, {columns})")
        for ddl in indexes:
            db.execute(ddl)
        fill(db, name)
    return db


def fill(db, name):
    def sql(v):
        return "NULL" if v is None else v if isinstance(v, Sql) else repr(v)

    for i, row in enumerate(TABLES[name][3]):
        values = ", ".join(sql(v) for v in row)
        db.execute(f"INSERT INTO {name} VALUES ({values})")
        db.execute(f"INSERT INTO {name}_ref VALUES ({i + 1}, {values})")


def answer(db, sql, params, ordered=False):
    try:
        r = db.query(sql, params)
    except _core.QuorvelError as e:  # the error is the answer
        return ("error", str(e))
    rows = list(r.rows) if ordered else sorted(r.rows, key=repr)
    return (list(r.columns), rows)


def statement(template, name, where):
    _, _, _, _, cols, join_col, order, set_col = TABLES[name]
    return template.format(w=where, cols=cols, j=join_col, o=order, s=set_col, t="{t}")


def on(sql, name, ref):
    return sql.replace("{t}", f"{name}_ref" if ref else name)


@pytest.fixture(scope="module")
def db():
    d = make_db()
    yield d
    d.close()


def run_select(db, mode, sql, params, ordered):
    if mode == "autocommit":
        return [answer(db, sql, params, ordered) for _ in range(3)]
    db.execute("BEGIN READ ONLY" if mode == "read only" else "BEGIN")
    try:
        return [answer(db, sql, params, ordered) for _ in range(2)]
    finally:
        db.execute("ROLLBACK")


def test_selects_answer_as_on_an_unindexed_copy(db):
    failures = []
    for name, forms in FORMS.items():
        for where, params in forms:
            for template, ordered in SELECTS.values():
                if "<->" in template and "VECTOR" not in TABLES[name][0]:
                    continue
                sql = statement(template, name, where)
                for mode in MODES:
                    want = run_select(db, mode, on(sql, name, True), params, ordered)
                    got = run_select(db, mode, on(sql, name, False), params, ordered)
                    if got != want:
                        failures.append((on(sql, name, False), params, mode, want[0], got))
    report = "\n".join(f"{s} {p} [{m}]\n  want {w}\n  got  {g}" for s, p, m, w, g in failures[:30])
    assert not failures, f"{len(failures)} statements differ:\n{report}"


def table_rows(db, name, ref):
    cols = TABLES[name][4]
    return sorted(db.query(f"SELECT {cols} FROM {name}{'_ref' if ref else ''}").rows, key=repr)


def write(db, sql, params, returns):
    if returns:
        return answer(db, sql, params)
    try:
        return db.execute(sql, params)
    except _core.QuorvelError as e:
        return ("error", str(e))


def test_writes_touch_the_rows_an_unindexed_copy_does(db):
    failures = []
    for name, forms in FORMS.items():
        for where, params in forms:
            for template, returns in WRITES:
                sql = statement(template, name, where)
                # Autocommit twice (so the compiled form runs), then inside a
                # transaction; each run starts from the same rows.
                for in_txn in (False, False, True):
                    db.execute(f"DELETE FROM {name}_ref")
                    db.execute(f"DELETE FROM {name}")
                    fill(db, name)
                    if in_txn:
                        db.execute("BEGIN")
                    want, got = (
                        (write(db, on(sql, name, ref), params, returns), table_rows(db, name, ref))
                        for ref in (True, False)
                    )
                    if in_txn:
                        db.execute("COMMIT")
                    if got != want:
                        failures.append((on(sql, name, False), params, in_txn, want, got))
    for name in TABLES:
        db.execute(f"DELETE FROM {name}_ref")
        db.execute(f"DELETE FROM {name}")
        fill(db, name)
    report = "\n".join(f"{s} {p} [in BEGIN: {t}]\n  want {w}\n  got  {g}" for s, p, t, w, g in failures[:30])
    assert not failures, f"{len(failures)} statements differ:\n{report}"
