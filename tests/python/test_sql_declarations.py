"""A column's DEFAULT and generation expression is refused where it is
declared, naming the column, unless the values it gives can be stored in the
column; a declaration that is accepted then works for every write. Where a
value still does not fit its column at a write, the error names the column."""
import re

import pytest

from rerevuziz import _core

TYPES = ["BOOLEAN", "INTEGER", "REAL", "TEXT", "BLOB", "TIME", "DATE", "TIMESTAMP", "INTERVAL", "JSON", "JSONB",
         "VECTOR(2)"]

# Values that change from call to call: a clock, chance, and what is built
# from them (text, a CASE of two texts or of a number and a text, JSON).
VOLATILE = ["now()", "(random())", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIMESTAMP",
            "(CAST(now() AS TEXT) || 'x')", "(CASE WHEN random() < 2 THEN 'a' ELSE 'b' END)",
            "('x' || CAST(random() AS TEXT))", "(age(CAST('2000-01-01' AS TIMESTAMP)))", "(random() % 2 = 0)",
            "(to_jsonb(random()))", "(CASE WHEN random() < 0 THEN 1 ELSE 'x' END)"]

# Values read from the row (id INTEGER, a INTEGER, s TEXT, r REAL, d DATE).
OVER_COLUMNS = ["('x' || id)", "(a + 1)", "(upper(s))", "(concat(s, 'x'))", "(a * r)", "(d + a)",
                "(CASE WHEN a > 0 THEN s ELSE 'n' END)", "(COALESCE(a, 0))", "(length(s))", "(d)", "(a > 0)",
                "(to_jsonb(s))"]
ROWS = [(1, 1, "a", 1.5, "2024-01-01"), (2, None, None, None, None), (3, -5, "2024-02-03", -2.0, "1999-12-31"),
        (4, 0, "", 0.0, "2000-02-29")]
BASE = "id INTEGER PRIMARY KEY, a INTEGER, s TEXT, r REAL, d DATE"


def outcome(db, sql):
    """None when the statement runs, else the error's text."""
    try:
        db.execute(sql)
        return None
    except _core.QuorvelError as e:
        return str(e)


def refusal(what, column):
    return re.compile(r"^unsupported: %s of column '%s' is refused: type mismatch: expected \S+, got \S+$"
                      % (what, column))


def check_declaration(mem_db, n, table, column, what, rows):
    """Refused alike at CREATE TABLE and ADD COLUMN, naming the column, or
    accepted by both with every write working."""
    created = outcome(mem_db, f"CREATE TABLE c{n} ({BASE}, {column})")
    mem_db.execute(f"CREATE TABLE a{n} ({BASE})")
    added = outcome(mem_db, f"ALTER TABLE a{n} ADD COLUMN {column}")
    assert created == added, column
    if created is not None:
        assert refusal(what, "x").match(created), (column, created)
        return created
    for t in (f"c{n}", f"a{n}"):
        for row in rows:
            mem_db.execute(f"INSERT INTO {t} (id, a, s, r, d) VALUES ($1, $2, $3, $4, $5)", list(row))
        mem_db.execute(f"UPDATE {t} SET a = a")
        assert mem_db.execute(f"SELECT count(x) FROM {t}").rows[0][0] >= 0
    return None


def test_volatile_defaults_are_refused_or_work_for_every_insert(mem_db):
    refused = {}
    for n, (type_, expr) in enumerate((t, e) for t in TYPES for e in VOLATILE):
        rows = [(k, None, None, None, None) for k in range(1, 21)]
        refused[(type_, expr)] = check_declaration(mem_db, n, "t", f"x {type_} DEFAULT {expr}", "DEFAULT", rows)
    # What the issue named: refused, each by the type it gives.
    for type_, expr, got in [("BOOLEAN", "now()", "TIMESTAMP"), ("REAL", "now()", "TIMESTAMP"),
                             ("TIME", "now()", "TIMESTAMP"), ("JSONB", "(random())", "INTEGER"),
                             ("DATE", "(random())", "INTEGER"), ("TEXT", "(random())", "INTEGER"),
                             ("INTEGER", "(CAST(now() AS TEXT) || 'x')", "TEXT"),
                             ("INTEGER", "(CASE WHEN random() < 2 THEN 'a' ELSE 'b' END)", "TEXT"),
                             ("INTEGER", "(CASE WHEN random() < 0 THEN 1 ELSE 'x' END)", "TEXT")]:
        assert refused[(type_, expr)] == (f"unsupported: DEFAULT of column 'x' is refused: type mismatch: "
                                          f"expected {type_}, got {got}"), (type_, expr)
    # ... and what works stays accepted.
    for type_, expr in [("TIMESTAMP", "now()"), ("REAL", "(random())"), ("DATE", "CURRENT_DATE"),
                        ("TEXT", "('x' || CAST(random() AS TEXT))"), ("INTEGER", "now()"), ("DATE", "now()"),
                        ("TIMESTAMP", "CURRENT_DATE"), ("TEXT", "(age(CAST('2000-01-01' AS TIMESTAMP)))"),
                        ("JSON", "(to_jsonb(random()))"), ("BOOLEAN", "(random())")]:
        assert refused[(type_, expr)] is None, (type_, expr)


@pytest.mark.parametrize("kind", ["STORED", "VIRTUAL"])
def test_generated_columns_are_refused_or_work_for_every_insert(mem_db, kind):
    refused = {}
    for n, (type_, expr) in enumerate((t, e) for t in TYPES for e in OVER_COLUMNS):
        column = f"x {type_} GENERATED ALWAYS AS {expr} {kind}"
        refused[(type_, expr)] = check_declaration(mem_db, n, "t", column, "GENERATED expression", ROWS)
    for type_, expr in [("INTEGER", "('x' || id)"), ("TEXT", "(a + 1)"), ("INTEGER", "(upper(s))"),
                        ("INTEGER", "(concat(s, 'x'))"), ("DATE", "(upper(s))"), ("TIME", "(a + 1)")]:
        assert refused[(type_, expr)] is not None, (type_, expr)
    for type_, expr in [("INTEGER", "(a + 1)"), ("TEXT", "(upper(s))"), ("TIMESTAMP", "(d + a)"),
                        ("INTEGER", "(a * r)"), ("TEXT", "(d)"), ("JSON", "(to_jsonb(s))")]:
        assert refused[(type_, expr)] is None, (type_, expr)


def test_strict_tables_keep_their_lossless_conversions(mem_db):
    # A strict REAL keeps only integers it holds exactly: random() is refused,
    # an INTEGER column's value too (CAST says what is meant).
    for column in ["x REAL DEFAULT (random())", "x REAL GENERATED ALWAYS AS (a)",
                   "x DATE GENERATED ALWAYS AS (CAST(d AS TIMESTAMP))"]:
        assert outcome(mem_db, f"CREATE TABLE s ({BASE}, {column}) STRICT").startswith(
            "unsupported: "), column
    mem_db.execute(f"CREATE TABLE s ({BASE}, x REAL GENERATED ALWAYS AS (CAST(a AS REAL)), "
                   f"y TIMESTAMP DEFAULT CURRENT_DATE) STRICT")
    mem_db.execute("INSERT INTO s (id, a) VALUES (1, 9007199254740993)")
    assert mem_db.execute("SELECT x, y IS NOT NULL FROM s").rows == [(9007199254740992.0, True)]


# A value that does not fit its column names the column wherever it comes
# from, and the parameter that gave it.
@pytest.mark.parametrize("setup, sql, params, message", [
    ([], "INSERT INTO w (id, n) VALUES (1, 'x')", [],
     "type mismatch: expected INTEGER, got TEXT (column 'n')"),
    ([], "INSERT INTO w (id, n) VALUES (1, $1)", ["x"],
     "type mismatch: expected INTEGER, got TEXT (column 'n', parameter $1)"),
    ([], "INSERT INTO w (id, n, j) VALUES ($2, 5, $1)", [b"\x00", 1],
     "type mismatch: expected JSON, got BLOB (column 'j', parameter $1)"),
    ([], "INSERT INTO w (id, n) SELECT 1, 'x'", [],
     "type mismatch: expected INTEGER, got TEXT (column 'n')"),
    (["INSERT INTO w (id, n, e) VALUES (1, 1, 0)"], "UPDATE w SET n = 'x'", [],
     "type mismatch: expected INTEGER, got TEXT (column 'n')"),
    (["INSERT INTO w (id, n, e) VALUES (1, 1, 0)"], "UPDATE w SET n = $1 WHERE id = 1", ["x"],
     "type mismatch: expected INTEGER, got TEXT (column 'n', parameter $1)"),
    (["INSERT INTO w (id, n, e) VALUES (1, 1, 0)"], "INSERT INTO w (id, n, e) VALUES (1, 2, 0) ON CONFLICT (id) DO UPDATE SET n = $1",
     ["x"], "type mismatch: expected INTEGER, got TEXT (column 'n', parameter $1)"),
    # Types no declaration can tell: a JSON member's kind is the data's.
    ([], "INSERT INTO w (id, j, e) VALUES (1, '{\"a\": \"t\"}', 0)", [],
     "type mismatch: expected INTEGER, got TEXT (column 'g')"),
    ([], "INSERT INTO w (id) VALUES (1)", [],
     "type mismatch: expected INTEGER, got TEXT (column 'e')"),
])
def test_type_mismatch_names_the_column(mem_db, setup, sql, params, message):
    mem_db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER, j JSON, "
                   "g INTEGER GENERATED ALWAYS AS (json_extract(j, '$.a')) STORED, "
                   "e INTEGER DEFAULT (json_extract(to_json(CAST(random() AS TEXT)), '$')))")
    for s in setup:
        mem_db.execute(s)
    with pytest.raises(_core.QuorvelError) as info:
        mem_db.execute(sql, params)
    assert str(info.value) == message
    # The same statement again, as a cached plan runs it.
    with pytest.raises(_core.QuorvelError) as info:
        mem_db.execute(sql, params)
    assert str(info.value) == message


def test_plain_table_insert_names_the_column_on_every_path(mem_db):
    # A table with nothing to compute: parameters go straight to their
    # columns, and a literal INSERT runs as the same statement with them.
    mem_db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER)")
    for _ in range(2):
        with pytest.raises(_core.QuorvelError, match=r"^type mismatch: expected INTEGER, got TEXT "
                                                     r"\(column 'n', parameter \$2\)$"):
            mem_db.execute("INSERT INTO p (id, n) VALUES ($1, $2)", [1, "x"])
        with pytest.raises(_core.QuorvelError, match=r"^type mismatch: expected INTEGER, got TEXT \(column 'n'\)$"):
            mem_db.execute("INSERT INTO p (id, n) VALUES (1, 'x')")


# VIRTUAL values no row can fail (u, d, s) are not computed by an INSERT
# that does not read them; one that can (i overflows) always is. Each reader
# of the row still sees every value, on the cached fast paths as on the
# general one.
VIRTUAL_TABLE = ("id INTEGER PRIMARY KEY, a INTEGER, b TEXT, u TEXT GENERATED ALWAYS AS (upper(b)) VIRTUAL, "
                 "d REAL GENERATED ALWAYS AS (a * 0.5) VIRTUAL, s TEXT GENERATED ALWAYS AS (b || '-x') VIRTUAL, "
                 "i INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL")
VALUES = "INSERT INTO t (id, a, b) VALUES ($1, $2, $3)"
READ_BACK = [[1, 4, "bc", "BC", 2.0, "bc-x", 5]]


@pytest.mark.parametrize("trigger, sql, seen", [
    (None, VALUES + " RETURNING id, a, b, u, d, s, i", READ_BACK),
    (None, VALUES + " RETURNING *", READ_BACK),
    (None, "INSERT INTO t (id, a, b) SELECT $1, $2, $3 RETURNING *", READ_BACK),
    ("AFTER", VALUES, [[1, "BC", 2.0, "bc-x"]]),
    ("BEFORE", VALUES, [[1, "BC", 2.0, "bc-x"]]),
    (None, VALUES + " ON CONFLICT (id) DO UPDATE SET b = excluded.u || excluded.s RETURNING b, u",
     [["BCbc-x", "BCBC-X"]]),
])
def test_virtual_values_reach_every_reader_of_the_row(mem_db, trigger, sql, seen):
    mem_db.execute(f"CREATE TABLE t ({VIRTUAL_TABLE})")
    mem_db.execute("CREATE TABLE lg (id INTEGER PRIMARY KEY, u TEXT, d REAL, s TEXT)")
    if trigger:
        mem_db.execute(f"CREATE TRIGGER tr {trigger} INSERT ON t FOR EACH ROW BEGIN "
                       "INSERT INTO lg VALUES (NEW.id, NEW.u, NEW.d, NEW.s); END")
    for _ in range(2):  # the second run takes the statement cache's plan
        if "CONFLICT" in sql:
            mem_db.execute("INSERT INTO t (id, a, b) VALUES (1, 0, 'zz')")
        done = mem_db.execute(sql, [1, 4, "bc"])
        rows = mem_db.query("SELECT * FROM lg").rows if trigger else done.rows
        assert [list(r) for r in rows] == seen
        mem_db.execute("DELETE FROM t")
        mem_db.execute("DELETE FROM lg")


@pytest.mark.parametrize("index, found", [
    ("CREATE INDEX tu ON t (lower(u))", "SELECT id FROM t WHERE lower(u) = 'b7'"),
    ("CREATE INDEX ts ON t (upper(s))", "SELECT id FROM t WHERE upper(s) = 'B7-X'"),
    ("CREATE INDEX td ON t (id) WHERE d > 3", "SELECT id FROM t WHERE d > 3"),
])
def test_indexes_over_virtual_values_hold_them(mem_db, index, found):
    mem_db.execute(f"CREATE TABLE t ({VIRTUAL_TABLE})")
    mem_db.execute(index)
    for k in range(10):
        mem_db.execute(VALUES, [k, k, f"b{k}"])
    assert [r[0] for r in mem_db.query(found).rows] == ([7] if "'" in found else [7, 8, 9])


@pytest.mark.parametrize("extra, params, message", [
    ("", [1, 9223372036854775807, "b"], "integer overflow"),
    (", CHECK (length(u) < 3)", [1, 1, "abc"], "CHECK constraint failed"),
    (", CHECK (s <> 'b-x')", [1, 1, "b"], "CHECK constraint failed"),
])
def test_virtual_values_still_refuse_rows(mem_db, extra, params, message):
    mem_db.execute(f"CREATE TABLE t ({VIRTUAL_TABLE}{extra})")
    for _ in range(2):
        with pytest.raises(_core.QuorvelError, match=message):
            mem_db.execute(VALUES, params)
    assert mem_db.query("SELECT count(*) FROM t").rows[0][0] == 0


# An integer overflow in a generated value names the column, as a type
# mismatch does, on every path a write takes: parameters (the compiled
# single-row program and its general path alike), several rows, INSERT ...
# SELECT, UPDATE and ON CONFLICT DO UPDATE; each statement twice, the second
# time from the statement cache.
@pytest.mark.parametrize("kind", ["STORED", "VIRTUAL"])
@pytest.mark.parametrize("sql, params", [
    ("INSERT INTO o (id, a) VALUES ($1, $2)", [2, 10000000000000]),
    ("INSERT INTO o (id, a) VALUES (2, 10000000000000)", []),
    ("INSERT INTO o (id, a) VALUES (2, 1), (3, 10000000000000)", []),
    ("INSERT INTO o (id, a) SELECT 2, 10000000000000", []),
    ("UPDATE o SET a = $1 WHERE id = 1", [10000000000000]),
    ("INSERT INTO o (id, a) VALUES (1, 5) ON CONFLICT (id) DO UPDATE SET a = 10000000000000", []),
])
def test_integer_overflow_in_a_generated_value_names_the_column(mem_db, kind, sql, params):
    stored = "" if kind == "VIRTUAL" else ", s INTEGER GENERATED ALWAYS AS (a + 1) STORED"
    mem_db.execute(f"CREATE TABLE o (id INTEGER PRIMARY KEY, a INTEGER, "
                   f"g INTEGER GENERATED ALWAYS AS (a * 1000000000) {kind}{stored})")
    mem_db.execute("INSERT INTO o (id, a) VALUES (1, 1)")
    for _ in range(2):
        with pytest.raises(_core.QuorvelError) as info:
            mem_db.execute(sql, params)
        assert str(info.value) == "integer overflow (column 'g')"
    assert mem_db.execute("SELECT id, a, g FROM o").rows == [(1, 1, 1000000000)]


# A CHECK is judged by the rule of expression types where it is declared, as
# DEFAULTs and generations are: one with an operator that refuses every value
# its operands can have fails each write where they are not NULL, so it is
# refused at CREATE TABLE and at ADD COLUMN alike, naming the constraint and
# giving the error each write would give. Operators that take some of their
# operands' values stay accepted.
CHECK_BASE = "id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, d DATE, j JSONB"


@pytest.mark.parametrize("check, refused", [
    ("b TEXT CHECK (b + 1 > 0)", "CHECK constraint of column 'b' is refused: type mismatch: expected numeric, got "
                                 "TEXT and INTEGER"),
    ("b INTEGER CONSTRAINT pos CHECK (b > 0 AND s * 2 > 1)", "CHECK constraint 'pos' is refused: type mismatch: "
                                                             "expected numeric, got TEXT and INTEGER"),
    ("b INTEGER CHECK (-s = 'x' OR b IS NULL)", "CHECK constraint of column 'b' is refused: "),
    ("b DATE CHECK (b + r > d)", "CHECK constraint of column 'b' is refused: "),
    ("b TEXT CHECK (b || 'x' <> '')", None),
    ("b INTEGER CHECK (b + a > 0)", None),
    ("b INTEGER CHECK (d + b > d)", None),
    ("b REAL CHECK (b * 2 < r)", None),
    ("b INTEGER CHECK (CAST(s AS INTEGER) + b > 0)", None),
    ("b INTEGER CHECK (j->>'k' <> '' OR b > 0)", None),
])
def test_checks_are_judged_by_the_types_of_their_operands(mem_db, check, refused):
    created = outcome(mem_db, f"CREATE TABLE c ({CHECK_BASE}, {check})")
    mem_db.execute(f"CREATE TABLE t ({CHECK_BASE})")
    mem_db.execute("INSERT INTO t (id) VALUES (1)")
    added = outcome(mem_db, f"ALTER TABLE t ADD COLUMN {check}")
    assert created == added
    if refused is None:
        assert created is None
    else:
        assert created is not None and created.startswith("unsupported: " + refused), created
        assert mem_db.execute("SELECT count(*) FROM information_schema.columns WHERE table_name = 't'").rows == [(6,)]
