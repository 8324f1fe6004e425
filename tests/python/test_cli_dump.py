"""The shell's .dump restored as a user restores it: the script piped into a
shell over a new file. The new file has the same catalog and rows."""

import math
import os
import random
import re
import shutil

import pytest

from rerevuziz import _core
from conftest import new_file
from test_cli import run, stderr_lines

PW = "pw"

SCHEMA = [
    # Every kind of constraint: UNIQUE on a column, over two columns and
    # named; CHECK on a column and on the table; DEFAULT; generated columns;
    # collations; foreign keys with actions, to another table and to itself.
    "CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE, a INTEGER, b INTEGER, "
    "tag TEXT COLLATE RTRIM DEFAULT ('none'), score REAL CHECK (score >= 0), "
    "doubled REAL GENERATED ALWAYS AS (score * 2) STORED, plus INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL, "
    "UNIQUE (a, b), CONSTRAINT b_once UNIQUE (b), CONSTRAINT ab_order CHECK (a IS NULL OR b IS NULL OR a <= b))",
    "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE "
    "ON UPDATE SET NULL, parent_code TEXT, doc JSONB, emb VECTOR(3), kind INTEGER, body TEXT, at TIMESTAMP, "
    "iv INTERVAL, raw BLOB, "
    "CONSTRAINT by_code FOREIGN KEY (parent_code) REFERENCES parent (code) ON DELETE SET NULL)",
    "CREATE TABLE node (id INTEGER PRIMARY KEY, name TEXT UNIQUE, up TEXT REFERENCES node (name))",
    "CREATE TABLE log (n INTEGER PRIMARY KEY, msg TEXT)",
    # Indexes of each kind.
    "CREATE INDEX child_kind ON child (kind DESC, id)",
    "CREATE UNIQUE INDEX child_body ON child (body) WHERE body IS NOT NULL",
    "CREATE INDEX child_expr ON child ((kind * 2))",
    "CREATE INDEX child_doc ON child USING gin (doc)",
    "CREATE INDEX child_fts ON child USING fts (body) WITH (config = 'english')",
    "CREATE INDEX child_emb ON child USING ann (emb) WITH (metric = 'cosine')",
    # Views over views, named so that name order is the wrong order.
    "CREATE VIEW z_base AS SELECT id, code, a FROM parent WHERE a > 0",
    "CREATE VIEW m_mid (ident, c) AS SELECT id, code FROM z_base",
    "CREATE VIEW a_top AS SELECT ident FROM m_mid",
    # Triggers, INSTEAD OF on a view among them.
    "CREATE TRIGGER child_in AFTER INSERT ON child FOR EACH ROW WHEN (NEW.kind > 1) "
    "BEGIN INSERT INTO log VALUES (NEW.id + 1000, 'child'); END",
    "CREATE TRIGGER parent_up BEFORE UPDATE OF score ON parent FOR EACH STATEMENT "
    "BEGIN INSERT INTO log VALUES (9999, 'parent; updated'); END",
    "CREATE TRIGGER base_del INSTEAD OF DELETE ON z_base FOR EACH ROW "
    "BEGIN INSERT INTO log VALUES (OLD.id + 2000, 'via view'); END",
]

ROWS = [
    "INSERT INTO parent (id, code, a, b, score) VALUES (1, 'Ab', 1, 2, 0.5), (2, 'cd', 2, 3, -0.0), "
    "(3, 'O''Brien', NULL, NULL, NULL), (4, 'multi\nline -- not a comment', 5, 8, 1e300)",
    "INSERT INTO parent (id, code, tag) VALUES (5, NULL, 'x  ')",
    "INSERT INTO child VALUES (1, 1, 'Ab', '{\"k\": [1, \"a''b\", null], \"n\": -0.0}', '[0.25,-1,3]'::VECTOR(3), "
    "2, 'the quick brown fox', TIMESTAMP '2024-01-02 03:04:05.25', INTERVAL '1 day 2 hours', X'00FF')",
    "INSERT INTO child (id, parent_id, kind) VALUES (2, 2, 1), (3, NULL, 0)",
    "INSERT INTO node VALUES (1, 'root', NULL), (2, 'leaf', 'root')",
    # A materialized view takes its column types from its first rows.
    "CREATE MATERIALIZED VIEW b_counts AS SELECT kind, count(*) AS n FROM child GROUP BY kind",
    "CREATE VIEW a_over_mat AS SELECT kind FROM b_counts",
]

CATALOG = [
    "SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name",
    "SELECT table_name, column_name, ordinal_position, data_type, is_nullable, column_default "
    "FROM information_schema.columns ORDER BY table_name, ordinal_position",
    "SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
    "ORDER BY table_name, constraint_name",
    "SELECT * FROM information_schema.key_column_usage ORDER BY table_name, constraint_name, ordinal_position",
    "SELECT trigger_name, event_manipulation, event_object_table, action_condition, action_statement, "
    "action_orientation, action_timing FROM information_schema.triggers ORDER BY trigger_name, event_manipulation",
    "SELECT * FROM pg_matviews ORDER BY 1, 2",
]

TABLE_ROWS = ["parent", "child", "node", "log", "z_base", "m_mid", "a_top", "b_counts", "a_over_mat"]


def shell(path, stdin, create=False):
    """The script piped into the shell; `create` runs it over a new empty file
    (the shell's own --create is tested in test_cli.py)."""
    if create:
        new_file(path, PW)
    return run(["--passphrase", PW, path], stdin=stdin)


def snapshot(path):
    db = _core.connect(path, key=PW)
    try:
        catalog = [db.query(q).rows for q in CATALOG]
        rows = {t: db.query(f"SELECT * FROM {t} ORDER BY 1").rows for t in TABLE_ROWS}
    finally:
        db.close()
    return catalog, rows


def signed(rows):
    # -0.0 == 0.0: compare signs too.
    return [tuple((v, math.copysign(1, v)) if isinstance(v, float) else v for v in r) for r in rows]


def restore(tmp_path, dump):
    copy = str(tmp_path / "restored.qdb")
    r = shell(copy, dump, create=True)
    return copy, r


def test_dump_restores_every_object_and_constraint(tmp_path):
    src = str(tmp_path / "source.qdb")
    r = shell(src, ";\n".join(SCHEMA + ROWS) + ";\n", create=True)
    assert r.returncode == 0, r.stderr
    r = shell(src, ".dump\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    dump = r.stdout
    copy, r = restore(tmp_path, dump)
    assert (r.returncode, stderr_lines(r)) == (0, ""), dump

    (cat_a, rows_a), (cat_b, rows_b) = snapshot(src), snapshot(copy)
    for q, a, b in zip(CATALOG, cat_a, cat_b):
        assert b == a, q
    for t in TABLE_ROWS:
        assert signed(rows_b[t]) == signed(rows_a[t]), t
    assert rows_b["parent"][1][5] == 0.0 and math.copysign(1, rows_b["parent"][1][5]) == -1
    indexes = shell(src, ".indexes\n").stdout
    assert "child_emb" in indexes and "__uq_parent_0 UNIQUE ON parent (code)" in indexes
    assert shell(copy, ".indexes\n").stdout == indexes

    # The constraints hold in the copy as in the original.
    db = _core.connect(copy, key=PW)
    try:
        for bad in ["INSERT INTO parent (id, code) VALUES (10, 'AB')",  # NOCASE
                    "INSERT INTO parent (id, a, b) VALUES (10, 1, 2)",
                    "INSERT INTO parent (id, b) VALUES (10, 8)",
                    "INSERT INTO child (id, body) VALUES (10, 'the quick brown fox')",
                    "INSERT INTO node VALUES (3, 'leaf', NULL)",
                    "INSERT INTO node VALUES (3, 'other', 'nowhere')",
                    "INSERT INTO parent (id, a, b) VALUES (10, 3, 2)",
                    "INSERT INTO parent (id, score) VALUES (10, -1)"]:
            with pytest.raises(_core.IntegrityError):
                db.execute(bad)
        db.execute("DELETE FROM z_base WHERE id = 1")  # the INSTEAD OF trigger
        db.execute("INSERT INTO child (id, kind) VALUES (20, 5)")
        assert db.query("SELECT n FROM log ORDER BY n").rows == [(1001,), (1020,), (2001,)]
        db.execute("DELETE FROM parent WHERE id = 1")  # ON DELETE CASCADE
        assert db.query("SELECT id FROM child WHERE id = 1").rows == []
        assert db.query("SELECT id FROM child WHERE body @@ to_tsquery('english', 'foxes')").rows == []
    finally:
        db.close()


@pytest.mark.parametrize("rows_as", ["added", "m_gone"])
def test_a_trigger_reading_its_transition_table_is_dumped_whatever_its_name(tmp_path, rows_as):
    # The statement's rows, named like no relation or like one the dump
    # leaves out: the trigger reads its own rows, never that relation.
    src = str(tmp_path / "source.qdb")
    r = shell(src, "CREATE TABLE gone (id INTEGER PRIMARY KEY);\nCREATE TABLE kept (id INTEGER PRIMARY KEY);\n"
                   "CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER);\nCREATE MATERIALIZED VIEW m_gone AS SELECT id FROM gone;\n"
                   "DROP TABLE gone;\n"
                   f"CREATE TRIGGER tr AFTER INSERT ON kept REFERENCING NEW TABLE AS {rows_as} FOR EACH STATEMENT "
                   f"BEGIN INSERT INTO log SELECT max(id), count(*) FROM {rows_as}; END;\n", create=True)
    assert r.returncode == 0, r.stderr
    r = shell(src, ".dump\n")
    assert stderr_lines(r) == ("Error: .dump left out materialized view 'm_gone', written as comments: it cannot be "
                               "recreated: table 'gone' not found\n"), r.stderr
    copy, restored = restore(tmp_path, r.stdout)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
    db = _core.connect(copy, key=PW)
    try:
        db.execute("INSERT INTO kept VALUES (1), (2)")
        assert db.query("SELECT n FROM log").rows == [(2,)]
    finally:
        db.close()


def test_a_materialized_view_that_no_longer_runs_is_written_as_a_comment(tmp_path):
    # A view over a dropped table comes back as it is (its CREATE runs
    # nothing); a materialized view's CREATE runs its query, which fails.
    src = str(tmp_path / "source.qdb")
    r = shell(src, "CREATE TABLE gone (id INTEGER PRIMARY KEY);\nCREATE TABLE kept (id INTEGER PRIMARY KEY);\n"
                   "INSERT INTO kept VALUES (1);\nCREATE VIEW orphan AS SELECT id FROM gone;\n"
                   "CREATE MATERIALIZED VIEW m_gone AS SELECT id FROM gone;\n"
                   "CREATE MATERIALIZED VIEW m_kept AS SELECT id FROM kept;\nDROP TABLE gone;\n", create=True)
    assert r.returncode == 0, r.stderr
    r = shell(src, ".dump\n")
    # The dump says what it left out, in the script and on standard error,
    # and ends as a failure.
    assert r.returncode == 1
    assert stderr_lines(r) == ("Error: .dump left out materialized view 'm_gone', written as comments: it cannot be "
                               "recreated: table 'gone' not found\n")
    dump = r.stdout
    assert dump.endswith("-- Error: materialized view 'm_gone' cannot be recreated: table 'gone' not found\n"
                         "-- CREATE MATERIALIZED VIEW m_gone AS SELECT id FROM gone;\n"
                         "COMMIT;\n"), dump
    # Everything else comes back.
    copy, r = restore(tmp_path, dump)
    assert (r.returncode, stderr_lines(r)) == (0, ""), dump
    db = _core.connect(copy, key=PW)
    try:
        assert db.query("SELECT * FROM m_kept").rows == [(1,)]
        assert db.query("SELECT table_name, table_type FROM information_schema.tables ORDER BY 1").rows == [
            ("kept", "BASE TABLE"), ("m_kept", "MATERIALIZED VIEW"), ("orphan", "VIEW")]
    finally:
        db.close()


# Databases that a plain dump in key order and creation order did not bring
# back whole: rows referring to later rows, foreign keys in a cycle,
# materialized views whose query no longer gives what they hold, disabled
# triggers, a unique index on a self-referencing key, constraint names kept
# across RENAME TO.
HARD_SCHEMA = [
    # A row refers to a larger key of its own table, with a cascading child.
    "CREATE TABLE p (k TEXT PRIMARY KEY, parent TEXT REFERENCES p (k))",
    "CREATE TABLE p_child (id INTEGER PRIMARY KEY, pk TEXT REFERENCES p (k) ON DELETE CASCADE)",
    "INSERT INTO p VALUES ('z', NULL)",
    "INSERT INTO p VALUES ('a', 'z')",
    "INSERT INTO p_child VALUES (1, 'a'), (2, 'z')",
    "CREATE TABLE chain (id INTEGER PRIMARY KEY, nxt INTEGER REFERENCES chain (id))",
    "INSERT INTO chain VALUES (3, NULL)",
    "INSERT INTO chain VALUES (2, 3)",
    "INSERT INTO chain VALUES (1, 2)",
    # Two tables whose keys form a cycle, one row using it.
    "CREATE TABLE cyc_a (id INTEGER PRIMARY KEY)",
    "CREATE TABLE cyc_b (id INTEGER PRIMARY KEY, aid INTEGER REFERENCES cyc_a (id))",
    "ALTER TABLE cyc_a ADD COLUMN bid INTEGER REFERENCES cyc_b (id)",
    "INSERT INTO cyc_a VALUES (1, NULL)",
    "INSERT INTO cyc_b VALUES (1, 1)",
    "UPDATE cyc_a SET bid = 1 WHERE id = 1",
    # A unique index on the key of a self-referencing table.
    "CREATE TABLE sref (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES sref (id))",
    "CREATE UNIQUE INDEX sref_ix ON sref (id)",
    "INSERT INTO sref VALUES (2, NULL)",
    "INSERT INTO sref VALUES (1, 2)",
    # A constraint's index keeps its name across RENAME TO.
    "CREATE TABLE d (id INTEGER PRIMARY KEY, x TEXT UNIQUE)",
    "INSERT INTO d VALUES (1, 'one')",
    "ALTER TABLE d RENAME TO d2",
    # A disabled trigger.
    "CREATE TABLE audit (n INTEGER PRIMARY KEY)",
    "CREATE TABLE t3 (id INTEGER PRIMARY KEY)",
    "CREATE TRIGGER t3_on AFTER INSERT ON t3 FOR EACH ROW BEGIN INSERT INTO audit VALUES (NEW.id); END",
    "CREATE TRIGGER t3_off AFTER INSERT ON t3 FOR EACH ROW BEGIN INSERT INTO audit VALUES (NEW.id + 100); END",
    "ALTER TABLE t3 DISABLE TRIGGER t3_off",
    # A materialized view made over an empty table takes the types its query
    # declares and keeps them through REFRESH.
    "CREATE TABLE et (id INTEGER PRIMARY KEY, v REAL)",
    "CREATE MATERIALIZED VIEW m_text AS SELECT id, v FROM et",
    "INSERT INTO et VALUES (1, 2.5), (2, NULL)",
    "REFRESH MATERIALIZED VIEW m_text",
    "CREATE INDEX m_text_v ON m_text (v)",
    # Materialized views whose query no longer gives what they hold: a
    # repeated and a NULL first column, a stale unique index, a column added
    # to a view it reads. (A column renamed in the base table is renamed in
    # the query too: that one comes back.)
    "CREATE TABLE mt (id INTEGER PRIMARY KEY, g INTEGER)",
    "CREATE MATERIALIZED VIEW m_dup AS SELECT g, id FROM mt",
    "CREATE INDEX m_dup_id ON m_dup (id)",
    "CREATE MATERIALIZED VIEW m_null AS SELECT g, id FROM mt",
    "CREATE MATERIALIZED VIEW m_uq AS SELECT id, g FROM mt",
    "CREATE UNIQUE INDEX m_uq_g ON m_uq (g)",
    "INSERT INTO mt VALUES (1, 5), (2, 5), (3, NULL)",
    "CREATE TABLE wide (a INTEGER PRIMARY KEY)",
    "INSERT INTO wide VALUES (1)",
    "CREATE VIEW a_wide AS SELECT * FROM wide",
    "CREATE MATERIALIZED VIEW m_star AS SELECT * FROM a_wide",
    "CREATE OR REPLACE VIEW a_wide AS SELECT a, 'x' AS b FROM wide",
    "CREATE TABLE ren (a INTEGER PRIMARY KEY)",
    "INSERT INTO ren VALUES (1)",
    "CREATE MATERIALIZED VIEW m_ren AS SELECT a FROM ren",
    "CREATE INDEX m_ren_a ON m_ren (a)",
    "ALTER TABLE ren RENAME COLUMN a TO b",
]

# Left out of the dump as comments, the dump failing: their rows cannot be
# made again from their definitions.
LEFT_OUT = ["m_dup", "m_null", "m_star", "m_uq"]

HARD_ROWS = ["p", "p_child", "chain", "cyc_a", "cyc_b", "sref", "d2", "audit", "t3", "m_text", "mt", "m_ren"]


def without_left_out(dump):
    # The comment block that names what was left out, and its statements.
    return "".join(line for line in dump.splitlines(keepends=True) if not line.startswith("-- "))


def test_dump_restores_rows_keys_and_objects_that_need_an_order(tmp_path):
    src = str(tmp_path / "source.qdb")
    r = shell(src, ";\n".join(SCHEMA + ROWS + HARD_SCHEMA) + ";\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    r = shell(src, ".dump\n")
    assert r.returncode == 1, r.stderr
    dump = r.stdout
    for m in LEFT_OUT:
        assert f"-- Error: materialized view '{m}' cannot be recreated: " in dump, (m, dump)
        assert f"Error: .dump left out materialized view '{m}', written as comments: " in r.stderr, (m, r.stderr)
    assert "-- Error: materialized view 'm_star' cannot be recreated: its query now gives the columns (a, b), " \
           "not (a)\n" in dump
    copy, r = restore(tmp_path, dump)
    assert (r.returncode, stderr_lines(r)) == (0, ""), dump

    # The same catalog, rows and indexes, less the views left out.
    db = _core.connect(src, key=PW)
    try:
        for m in LEFT_OUT:
            db.execute(f"DROP MATERIALIZED VIEW {m}")
    finally:
        db.close()
    (cat_a, rows_a), (cat_b, rows_b) = snapshot(src), snapshot(copy)
    for q, a, b in zip(CATALOG, cat_a, cat_b):
        assert b == a, q
    for t in TABLE_ROWS:
        assert signed(rows_b[t]) == signed(rows_a[t]), t
    a, b = _core.connect(src, key=PW), _core.connect(copy, key=PW)
    try:
        for t in HARD_ROWS:
            q = f"SELECT * FROM {t} ORDER BY 1"
            assert b.query(q).rows == a.query(q).rows, t
        assert b.query("SELECT * FROM p ORDER BY 1").rows == [("a", "z"), ("z", None)]
        assert b.query("SELECT data_type FROM information_schema.columns WHERE table_name = 'm_text' "
                       "ORDER BY ordinal_position").rows == [("INTEGER",), ("REAL",)]
    finally:
        a.close()
        b.close()
    indexes = shell(src, ".indexes\n").stdout
    assert "sref_ix UNIQUE ON sref (id)" in indexes and "__uq_d_0 UNIQUE ON d2 (x)" in indexes, indexes
    assert shell(copy, ".indexes\n").stdout == indexes

    # A second dump of the copy is the first.
    r = shell(copy, ".dump\n")
    assert r.returncode == 0, r.stdout
    assert r.stdout == without_left_out(dump)

    # The same statements fail and succeed on both: keys, cascades, triggers.
    for path in (src, copy):
        db = _core.connect(path, key=PW)
        try:
            for bad in ["INSERT INTO p VALUES ('b', 'nowhere')",
                        "INSERT INTO chain VALUES (9, 8)",
                        "INSERT INTO cyc_a VALUES (2, 7)",
                        "INSERT INTO cyc_b VALUES (2, 7)",
                        "DELETE FROM cyc_b WHERE id = 1",
                        "INSERT INTO sref VALUES (5, 6)",
                        "INSERT INTO d2 VALUES (2, 'one')"]:
                with pytest.raises(_core.IntegrityError):
                    db.execute(bad)
            db.execute("DELETE FROM p WHERE k = 'a'")
            assert db.query("SELECT id FROM p_child").rows == [(2,)]
            db.execute("INSERT INTO t3 VALUES (7)")
            assert db.query("SELECT n FROM audit").rows == [(7,)]
        finally:
            db.close()


def test_a_materialized_view_holding_negative_zero_restores(tmp_path):
    src = str(tmp_path / "z.qdb")
    r = shell(src, "CREATE TABLE t (id INTEGER PRIMARY KEY, x REAL);\n"
                   "INSERT INTO t VALUES (1, -0.0), (2, 1.5);\n"
                   "CREATE MATERIALIZED VIEW mz AS SELECT x AS z, id FROM t;\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    r = shell(src, ".dump\n")
    assert r.returncode == 0 and "CREATE MATERIALIZED VIEW" in r.stdout, r.stdout
    copy, r = restore(tmp_path, r.stdout)
    assert (r.returncode, stderr_lines(r)) == (0, "")
    a, b = _core.connect(src, key=PW), _core.connect(copy, key=PW)
    try:
        q = "SELECT z, id FROM mz ORDER BY id"
        assert b.query(q).rows == a.query(q).rows
    finally:
        a.close()
        b.close()


# Materialized views made while their tables were empty (the types their
# queries declare, TEXT for an expression, kept through REFRESH), some over others, refreshed in order once the tables had
# rows. Names out of dependency order.
EMPTY_CHAINS = [
    pytest.param(["CREATE MATERIALIZED VIEW m1 AS SELECT id, b * 1.5 AS r FROM t WHERE b > 100",
                  "CREATE MATERIALIZED VIEW m2 AS SELECT id, r FROM m1",
                  "CREATE INDEX m2_r ON m2 (r)"],
                 ["m1", "m2"], id="expression-under-a-view"),
    pytest.param(["CREATE MATERIALIZED VIEW z_first AS SELECT id, b * 1.5 AS r, 'k' || b AS s FROM t WHERE b > 100",
                  "CREATE MATERIALIZED VIEW m_mid AS SELECT z.id AS id, z.r * 2 AS r2, t.b AS b FROM z_first z JOIN t "
                  "ON t.id = z.id",
                  "CREATE MATERIALIZED VIEW a_last AS SELECT id, r2 + b AS total FROM m_mid"],
                 ["z_first", "m_mid", "a_last"], id="chain-of-three"),
    # The last one never refreshed: it stays empty and unpopulated.
    pytest.param(["CREATE MATERIALIZED VIEW m1 AS SELECT id, b FROM t WHERE b > 100",
                  "CREATE MATERIALIZED VIEW m2 AS SELECT id, b FROM m1 WITH NO DATA"],
                 ["m1"], id="leaf-never-refreshed"),
]


def typed(rows):
    # 1 == 1.0: compare the values' types too.
    return [tuple((type(v), v) for v in r) for r in rows]


@pytest.mark.parametrize("views, refreshed", EMPTY_CHAINS)
def test_materialized_views_made_over_empty_ones_restore(tmp_path, views, refreshed):
    src = str(tmp_path / "chain.qdb")
    script = ["CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)", "INSERT INTO t VALUES (1, 10), (2, 60)"] + views + \
             ["INSERT INTO t VALUES (3, 170), (4, 230)"] + [f"REFRESH MATERIALIZED VIEW {m}" for m in refreshed]
    r = shell(src, ";\n".join(script) + ";\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    r = shell(src, ".dump\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stdout
    dump = r.stdout
    copy, r = restore(tmp_path, dump)
    assert (r.returncode, stderr_lines(r)) == (0, ""), dump

    names = [v.split()[3] for v in views if v.startswith("CREATE MATERIALIZED VIEW")]
    queries = ["SELECT table_name, column_name, data_type FROM information_schema.columns "
               "WHERE table_name <> 't' ORDER BY 1, ordinal_position",
               "SELECT * FROM pg_matviews ORDER BY 1, 2"] + [f"SELECT * FROM {n} ORDER BY 1" for n in names]
    a, b = _core.connect(src, key=PW), _core.connect(copy, key=PW)
    try:
        for q in queries:
            assert typed(b.query(q).rows) == typed(a.query(q).rows), q
        assert b.query(f"SELECT count(*) FROM {refreshed[-1]}").rows == [(2,)]
    finally:
        a.close()
        b.close()
    assert shell(copy, ".indexes\n").stdout == shell(src, ".indexes\n").stdout
    # A second dump of the copy is the first.
    assert shell(copy, ".dump\n").stdout == dump


# Dates and timestamps at both ends of what a literal reads (years 9999 BC to
# 9999) and past them, where date arithmetic takes them.
FAR_DATES = [
    ("DATE '9999-12-31'", "TIMESTAMP '9999-12-31 23:59:59.999999'"),
    ("DATE '9999-12-31' + 1", "TIMESTAMP '9999-12-31 23:59:59.999999' + INTERVAL '1 microsecond'"),
    ("'9999-12-31'::date + 1000000", "'9999-12-31 23:00'::timestamp + INTERVAL '2 hours'"),
    ("DATE '9999-01-01 BC'", "TIMESTAMP '9999-01-01 00:00:00 BC'"),
    ("DATE '9999-01-01 BC' - 1", "TIMESTAMP '9999-01-01 00:00:00 BC' - INTERVAL '1 microsecond'"),
    ("DATE '1970-01-01' + 2147483646", "TIMESTAMP '9999-12-31 00:00:00' + INTERVAL '100000000 days'"),
    ("DATE '1970-01-01' - 2147483647", "TIMESTAMP '9999-01-01 00:00:00 BC' - INTERVAL '96000000 days'"),
    ("DATE 'infinity'", "TIMESTAMP '-infinity'"),
    ("NULL", "NULL"),
]


def test_dates_and_timestamps_past_what_a_literal_reads_restore(tmp_path):
    src = str(tmp_path / "far.qdb")
    rows = ", ".join(f"({i}, {d}, {t}, {t})" for i, (d, t) in enumerate(FAR_DATES))
    r = shell(src, "CREATE TABLE far (id INTEGER PRIMARY KEY, d DATE, ts TIMESTAMP, tz TIMESTAMPTZ);\n"
                   f"INSERT INTO far VALUES {rows};\n"
                   "CREATE MATERIALIZED VIEW far_m AS SELECT id, d, ts FROM far;\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    r = shell(src, ".dump\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    dump = r.stdout
    # What a literal reads is written as one.
    assert "DATE '9999-12-31', TIMESTAMP '9999-12-31 23:59:59.999999'" in dump, dump
    assert "DATE '9999-01-01 BC', TIMESTAMP '9999-01-01 00:00:00 BC'" in dump, dump
    copy, r = restore(tmp_path, dump)
    assert (r.returncode, stderr_lines(r)) == (0, ""), dump
    a, b = _core.connect(src, key=PW), _core.connect(copy, key=PW)
    try:
        for t in ("far", "far_m"):
            q = f"SELECT id, CAST(d AS TEXT), CAST(ts AS TEXT), d = DATE 'infinity' FROM {t} ORDER BY id"
            assert b.query(q).rows == a.query(q).rows, t
            assert len(a.query(q).rows) == len(FAR_DATES)
        q = "SELECT CAST(tz AS TEXT), ts = tz FROM far ORDER BY id"
        assert b.query(q).rows == a.query(q).rows
        assert a.query("SELECT CAST(d AS TEXT), CAST(ts AS TEXT) FROM far WHERE id = 2").rows == [
            ("12737-11-27", "10000-01-01 01:00:00")]
    finally:
        a.close()
        b.close()
    # A second dump of the copy is the first.
    r = shell(copy, ".dump\n")
    assert (r.returncode, r.stdout) == (0, dump)


# Values of every column type, at the limits each can hold: for each column
# the SQL that makes them.
EVERY_TYPE = {
    "i INTEGER": ["0", "-1", "9223372036854775807", "-9223372036854775808", "4611686018427387904"],
    "r REAL": ["0.1", "-0.0", "1e300", "-1e-300", "5e-324", "1.7976931348623157e308", "CAST('NaN' AS REAL)",
               "CAST('inf' AS REAL)", "CAST('-inf' AS REAL)", "-123456.789"],
    "t TEXT": ["''", "'O''Brien'", "'two\nlines -- no comment; at all'", "'na\u00efve \u2603 \U0001F600'",
               "'back\\slash \"quoted\"'", "'  padded  '"],
    "b BLOB": ["X''", "X'00FF'", "X'DEADBEEF00'"],
    "bo BOOLEAN": ["TRUE", "FALSE"],
    "tm TIME": ["TIME '00:00:00'", "TIME '23:59:59.999999'", "TIME '24:00:00'", "TIME '12:00:00.5'"],
    "d DATE": [d for d, _ in FAR_DATES if d != "NULL"] + ["DATE '-infinity'", "DATE '2000-02-29'"],
    "ts TIMESTAMP": [t for _, t in FAR_DATES if t != "NULL"] + ["TIMESTAMP 'infinity'"],
    "iv INTERVAL": ["INTERVAL '0 seconds'", "INTERVAL '1 year 2 months 3 days 04:05:06.789'",
                    "INTERVAL '-1 day' + INTERVAL '2 hours'", "INTERVAL '-1 microsecond'",
                    "INTERVAL '178000000 years'", "INTERVAL '-178000000 years'", "INTERVAL '2147483647 days'",
                    "INTERVAL '-2147483648 days' - INTERVAL '1 hour'"],
    "j JSON": ["'  [ 1 , {\"k\" : \"it''s\"} ]  '", "'1e400'", "'\"\\u00e9\"'", "'null'", "'{}'"],
    "jb JSONB": ["'{\"k\": -0.0, \"big\": 12345678901234567890, \"s\": \"it''s\\n\"}'", "'[]'",
                 "'\"\\u0001\"'", "'[1.5, true, null, {\"a\": {\"b\": []}}]'"],
    "tv TSVECTOR": ["to_tsvector('simple', 'it''s rock''n''roll a\\b x:y')", "to_tsvector('simple', '')",
                    "setweight(to_tsvector('english', 'the cats sat on the mats'), 'A')",
                    "strip(to_tsvector('simple', 'one two two'))",
                    "to_tsvector('simple', 'a b a') || setweight(to_tsvector('simple', 'c d'), 'B', ARRAY['d'])",
                    "setweight(to_tsvector('simple', 'x y'), 'C')",
                    # Words past the last position set the value's overflow flag.
                    "to_tsvector('simple', '" + "w " * 16384 + "end')"],
    "tq TSQUERY": ["to_tsquery('simple', '!(a & b) <-> c')", "to_tsquery('simple', 'sup:*AB | (x <3> y)')",
                   "to_tsquery('simple', 'a & (b | c) & !!d')", "to_tsquery('simple', '(a <-> b) <2> (c & d)')",
                   "plainto_tsquery('simple', 'it''s rock''n''roll')", "phraseto_tsquery('english', 'the fat cats')",
                   "websearch_to_tsquery('simple', '\"a b\" or -c')", "to_tsquery('english', 'x:C & !(y | z:*)')"],
    "v VECTOR(3)": ["'[1,0.5,-2]'::VECTOR(3)", "'[3.4028235e38,-1e-45,0]'::VECTOR(3)",
                    "'[-0,1.1754944e-38,0.1]'::VECTOR(3)"],
}


def every_type_rows(rng):
    """Each value of each column in some row, NULL in others, mixed at random."""
    cols = list(EVERY_TYPE.values())
    rows = []
    for k in range(max(map(len, cols)) + 8):
        rows.append([c[k] if k < len(c) else ("NULL" if rng.random() < 0.3 else rng.choice(c)) for c in cols])
    rng.shuffle(rows)
    return rows


def exact(rows):
    # NaN is no equal of itself and -0.0 equals 0.0: compare what repr shows.
    return [tuple(repr(v) for v in r) for r in rows]


@pytest.mark.parametrize("seed", range(2))
def test_values_of_every_type_dump_and_restore(tmp_path, seed):
    src = str(tmp_path / "every.qdb")
    rows = every_type_rows(random.Random(seed))
    script = f"CREATE TABLE every (id INTEGER PRIMARY KEY, {', '.join(EVERY_TYPE)});\n"
    script += "".join(f"INSERT INTO every VALUES ({k}, {', '.join(r)});\n" for k, r in enumerate(rows))
    # Arrays are no column type; a materialized view holds them.
    script += ("CREATE MATERIALIZED VIEW every_arrays AS SELECT id, ARRAY[i, NULL] AS ai, ARRAY[t, 'x'] AS at, "
               "ARRAY[tv] AS atv, ARRAY[tq, tq] AS atq, ARRAY[v] AS av, ARRAY[jb] AS ajb FROM every;\n")
    r = shell(src, script, create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    r = shell(src, ".dump\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    dump = r.stdout
    copy, restored = restore(tmp_path, dump)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), restored.stderr
    a, b = _core.connect(src, key=PW), _core.connect(copy, key=PW)
    try:
        for t in ("every", "every_arrays"):
            q = f"SELECT * FROM {t} ORDER BY id"
            assert exact(b.query(q).rows) == exact(a.query(q).rows), t
            assert len(a.query(q).rows) == len(rows)
        # The text forms too, which show what the binary forms mean.
        q = "SELECT id, CAST(tv AS TEXT), CAST(tq AS TEXT), CAST(jb AS TEXT), CAST(iv AS TEXT) FROM every ORDER BY id"
        assert b.query(q).rows == a.query(q).rows
    finally:
        a.close()
        b.close()
    # A second dump of the copy is the first.
    r = shell(copy, ".dump\n")
    assert (r.returncode, r.stdout) == (0, dump)


def test_restore_errors_name_the_line_of_the_statement(tmp_path):
    script = ("CREATE TABLE t (id INTEGER PRIMARY KEY);\n\nINSERT INTO t VALUES (1);\n"
              "INSERT INTO t\n  VALUES (1);\nSELECT 1; SELECT nope;\n")
    path = str(tmp_path / "s.qdb")
    r = shell(path, script, create=True)
    assert r.returncode == 1
    errors = stderr_lines(r).splitlines()
    assert errors[0].startswith("Error: near line 4: ") and "duplicate" in errors[0], errors
    assert errors[1].startswith("Error: near line 6: "), errors
    (tmp_path / "s.sql").write_text(script.replace("CREATE TABLE t (id INTEGER PRIMARY KEY);\n", "-- again\n"))
    r = shell(path, f".read {tmp_path / 's.sql'}\n")
    assert r.returncode == 1
    assert [line.split(": ")[0:2] for line in r.stdout.splitlines() if line.startswith("Error")] == [
        ["Error", "near line 3"], ["Error", "near line 4"], ["Error", "near line 6"]], r.stdout

    # Comments before a statement are not its line, piped or read.
    script = "SELECT 1;\n-- c; d\nSELECT nope;\n/* a\n b; */ SELECT nope2;\n"
    r = shell(path, script)
    assert [line.split(": ")[1] for line in stderr_lines(r).splitlines()] == ["near line 3", "near line 5"], r.stderr
    (tmp_path / "c.sql").write_text(script)
    r = shell(path, f".read {tmp_path / 'c.sql'}\n")
    assert [line.split(": ")[1] for line in r.stdout.splitlines() if line.startswith("Error")] == [
        "near line 3", "near line 5"], r.stdout


def test_errors_name_the_line_of_each_statement_sharing_a_text(tmp_path):
    # Several statements in one text that spans lines (a string holds a line
    # break): each error names the line its own statement starts on.
    script = "SELECT 1;\nSELECT nope1; SELECT 'a\nb'; SELECT nope2; SELECT 'c\n\nd'; SELECT nope3;\nSELECT nope4;\n"
    path = str(tmp_path / "m.qdb")
    r = shell(path, script, create=True)
    assert r.returncode == 1
    assert [line.split(": ")[1] for line in stderr_lines(r).splitlines() if line.startswith("Error")] == [
        "near line 2", "near line 3", "near line 5", "near line 6"], r.stderr
    (tmp_path / "m.sql").write_text(script)
    r = shell(path, f".read {tmp_path / 'm.sql'}\n")
    assert r.returncode == 1
    assert [line.split(": ")[1] for line in r.stdout.splitlines() if line.startswith("Error")] == [
        "near line 2", "near line 3", "near line 5", "near line 6"], r.stdout


def test_a_default_that_changes_from_call_to_call_restores_with_its_children(tmp_path):
    # random() is a 64-bit integer: most products overflow. The DEFAULT is
    # judged by its type, so every dump keeps it and every restore takes it,
    # with the tables whose foreign keys reference its table.
    src = str(tmp_path / "source.qdb")
    setup = ["CREATE TABLE p (id INTEGER PRIMARY KEY, r INTEGER DEFAULT (CAST(random() * 10 AS INTEGER)), "
             "at TIMESTAMP DEFAULT now())",
             "INSERT INTO p (id, r) VALUES (1, 7), (2, 8)",
             "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id))",
             "INSERT INTO c VALUES (1, 1), (2, 2)"]
    r = shell(src, ";\n".join(setup) + ";\n", create=True)
    assert r.returncode == 0, r.stderr
    expected = [("p", "id", None), ("p", "r", "CAST(random() * 10 AS INTEGER)"), ("p", "at", "now()")]
    for attempt in range(2):
        r = shell(src, ".dump\n")
        assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
        copy = str(tmp_path / f"restored{attempt}.qdb")
        restored = shell(copy, r.stdout, create=True)
        assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
        db = _core.connect(copy, key=PW)
        try:
            assert db.query("SELECT table_name, column_name, column_default FROM information_schema.columns "
                            "WHERE table_name = 'p' ORDER BY ordinal_position").rows == expected
            assert db.query("SELECT c.id, p.r FROM c JOIN p ON c.pid = p.id ORDER BY c.id").rows == [(1, 7), (2, 8)]
        finally:
            db.close()


def relation_rows(path):
    """Every relation of the file with its rows in order; None for a relation
    whose query fails there (a view over a dropped table)."""
    db = _core.connect(path, key=PW)
    try:
        out = {}
        for name, kind in db.query("SELECT table_name, table_type FROM information_schema.tables").rows:
            try:
                out[name] = (kind, sorted(db.query(f'SELECT * FROM "{name}"').rows, key=repr))
            except Exception:
                out[name] = (kind, None)
        return out
    finally:
        db.close()


LEFT_OUT_LINE = re.compile(r"^Error: \.dump left out (?:materialized view|view|trigger) '([^']+)'", re.M)


def dump_and_restore(tmp_path, src):
    """Dumps `src` and restores the script into a new file: the dump's exit
    code, its standard error, what it names as left out, the dump, and the
    relations of both files."""
    r = shell(src, ".dump\n")
    named = set(LEFT_OUT_LINE.findall(stderr_lines(r)))
    copy = str(tmp_path / f"restored_{len(list(tmp_path.iterdir()))}.qdb")
    restored = shell(copy, r.stdout, create=True)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
    return r.returncode, stderr_lines(r), named, r.stdout, relation_rows(src), relation_rows(copy)


def assert_restored_whole_or_named(code, named, before, after, label=""):
    """A dump that exits 0 restores every relation and row; one that exits 1
    names every relation it did not bring back, and brings back the others."""
    if code == 0:
        assert after == before, label
        return
    assert code == 1, label
    assert set(before) - set(after) <= named, (label, set(before) - set(after), named)
    for name, (kind, rows) in after.items():
        assert before[name] == (kind, rows), (label, name)


# Each: the statements, and the relations the dump must leave out (named on
# standard error, exit 1); none left out means exit 0 and a whole restore.
READ_GRAPHS = [
    # m1 reads a; a is renamed and a matview of its old name reads m1. m1
    # follows the rename, so no circle is made.
    pytest.param("CREATE TABLE a (id INTEGER PRIMARY KEY); INSERT INTO a VALUES (1);"
                 "CREATE MATERIALIZED VIEW m1 AS SELECT id FROM a; ALTER TABLE a RENAME TO a2;"
                 "CREATE MATERIALIZED VIEW a AS SELECT id FROM m1; REFRESH MATERIALIZED VIEW m1;", set(),
                 id="rename-under-a-matview"),
    # "Zz" is found as zz, which aa reads: zz goes first.
    pytest.param("CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1), (2);"
                 "CREATE MATERIALIZED VIEW \"Zz\" AS SELECT id FROM b;"
                 "CREATE MATERIALIZED VIEW aa AS SELECT id FROM \"Zz\";"
                 "CREATE VIEW a_v AS SELECT id FROM \"ZZ\" WHERE id IN (SELECT id FROM aa);", set(),
                 id="quoted-name-in-another-case"),
    # m1 is stale: everything that reads it, however named, goes with it.
    pytest.param("CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1);"
                 "CREATE MATERIALIZED VIEW m1 AS SELECT id FROM b;"
                 "CREATE MATERIALIZED VIEW m2 AS SELECT id FROM m1;"
                 "CREATE MATERIALIZED VIEW m3 AS SELECT id FROM \"M1\";"
                 "CREATE VIEW v_over AS SELECT b.id FROM b, m3 WHERE b.id = m3.id;"
                 "CREATE MATERIALIZED VIEW m4 AS SELECT id FROM v_over;"
                 "CREATE MATERIALIZED VIEW fresh AS SELECT id FROM b WHERE id > 5;"
                 "CREATE TRIGGER b_reads AFTER INSERT ON b BEGIN SELECT count(*) FROM m4; END;"
                 "INSERT INTO b VALUES (2);", {"m1", "m2", "m3", "v_over", "m4", "b_reads"},
                 id="stale-chain"),
    # Readers of a renamed column through WITH queries (one named like the
    # table), a `*` and qualifiers keep reading it and keep their column
    # names, also after another column takes the old name.
    pytest.param("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 10, 100);"
                 "CREATE VIEW v_cte AS WITH t AS (SELECT 42 AS a) SELECT a FROM t;"
                 "CREATE VIEW v_self AS WITH t AS (SELECT a + 1000 AS a FROM t) SELECT a FROM t;"
                 "CREATE VIEW v_star AS WITH c AS (SELECT * FROM t) SELECT c.a FROM c;"
                 "CREATE MATERIALIZED VIEW m_qual AS SELECT t.a, t.id FROM t;"
                 "CREATE MATERIALIZED VIEW m_all AS SELECT * FROM t;"
                 "ALTER TABLE t RENAME COLUMN a TO z; ALTER TABLE t RENAME COLUMN b TO a;", set(),
                 id="rename-column-readers"),
    # CASCADE takes the readers of readers with it.
    pytest.param("CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1);"
                 "CREATE MATERIALIZED VIEW m AS SELECT id FROM b; CREATE VIEW v1 AS SELECT id FROM m;"
                 "CREATE VIEW v2 AS SELECT id FROM v1; CREATE MATERIALIZED VIEW m2 AS SELECT id FROM v1;"
                 "DROP MATERIALIZED VIEW m CASCADE;", set(), id="cascade-at-depth"),
]


def test_dump_restores_readers_of_a_renamed_table(tmp_path):
    # Readers that qualify columns by the table's old name, at any depth, and
    # a view over a materialized view over a view of it: each reads the
    # renamed table, and the dump brings all back with their rows.
    src = str(tmp_path / "src.qdb")
    script = ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER); INSERT INTO t VALUES (1, 10), (2, 20);"
              "CREATE TABLE lg (n INTEGER PRIMARY KEY);"
              "CREATE VIEW v_derived AS SELECT d.a FROM (SELECT t.a FROM t) AS d;"
              "CREATE VIEW v_cte AS WITH c AS (SELECT t.a FROM t) SELECT c.a FROM c;"
              "CREATE VIEW v_lateral AS SELECT x.id, y.a FROM t AS x, LATERAL (SELECT t.a FROM t WHERE t.id = x.id) y;"
              "CREATE VIEW v_union AS SELECT t.a FROM t UNION SELECT t.id FROM t WHERE t.id IN (SELECT t.id FROM t);"
              "CREATE VIEW z_view AS SELECT t.id, t.a FROM t;"
              "CREATE MATERIALIZED VIEW m_mid AS SELECT id, a FROM z_view;"
              "CREATE VIEW a_over AS SELECT a FROM m_mid;"
              "CREATE TRIGGER lg_t AFTER INSERT ON lg BEGIN UPDATE t SET a = t.a + NEW.n WHERE t.id = 1; END;"
              "ALTER TABLE t RENAME TO t2;")
    r = shell(src, script.replace(";", ";\n"), create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert (code, err, named) == (0, "", set()), dump
    assert all(rows is not None for _, rows in before.values()), before
    assert after == before
    restored = str(next(tmp_path.glob("restored_*.qdb")))
    r = shell(restored, "INSERT INTO lg VALUES (5);\nSELECT a FROM t2 WHERE id = 1;\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    assert "15" in r.stdout


@pytest.mark.parametrize("script, left_out", READ_GRAPHS)
def test_dump_writes_what_each_relation_reads_first_and_leaves_out_its_readers(tmp_path, script, left_out):
    src = str(tmp_path / "src.qdb")
    r = shell(src, script.replace(";", ";\n"), create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert (code, named) == ((1, left_out) if left_out else (0, set())), err
    assert_restored_whole_or_named(code, named, before, after)
    assert set(before) - set(after) == left_out & set(before)
    if "m1" in left_out:
        # The stale one says how to keep it.
        assert ("Error: .dump left out materialized view 'm1', written as comments: it cannot be recreated: its "
                "rows are not the rows its query gives now; REFRESH MATERIALIZED VIEW m1 first keeps it\n") in err
        assert "it reads 'm1', which cannot be recreated" in err
        # Refreshed in order, the chain comes back whole.
        r = shell(src, "".join(f"REFRESH MATERIALIZED VIEW {m};\n" for m in ("m1", "m2", "M3", "m4")))
        assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
        code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
        assert (code, err) == (0, "")
        assert after == before


def test_triggers_on_views_are_refused_and_a_stored_one_is_named(tmp_path):
    src = str(tmp_path / "v.qdb")
    r = shell(src, "CREATE TABLE b (id INTEGER PRIMARY KEY);\nCREATE VIEW v AS SELECT id FROM b;\n"
                   "CREATE TRIGGER t1 BEFORE UPDATE ON v BEGIN SELECT 1; END;\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (1, "Error: near line 3: unsupported: view 'v' cannot have BEFORE or "
                                                  "AFTER triggers (use INSTEAD OF)\n")
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert (code, err, after) == (0, "", before)


# Random histories of DDL and writes: tables renamed (their old names taken
# again), names written quoted in another letter case, views over
# materialized views and the other way round, rows written after the
# materialized views that read them (stale chains), refreshes and drops.
def random_history(rng):
    tables, derived, out = [], [], []
    counter = iter(range(1000))

    def written(name):
        # As a lookup finds it: bare, upper case, or quoted in another case.
        return rng.choice([name, name.upper(), '"' + name.upper() + '"', '"' + name.capitalize() + '"'])

    def some_relation():
        return rng.choice(tables + derived) if tables + derived else None

    for _ in range(rng.randrange(10, 26)):
        op = rng.randrange(8)
        if op == 0 or not tables:
            name = rng.choice(["a", "b", "t"]) + str(next(counter) % 4)
            out.append(f"CREATE TABLE {written(name)} (id INTEGER PRIMARY KEY, a INTEGER)")
            out.append(f"INSERT INTO {written(name)} VALUES (1, 10), (2, 20)")
            tables.append(name)
        elif op == 1:
            t = rng.choice(tables)
            out.append(f"INSERT INTO {written(t)} VALUES ({rng.randrange(3, 40)}, {rng.randrange(30)})")
        elif op in (2, 3):
            src = some_relation()
            name = rng.choice(["m", "z", "q"]) + str(next(counter) % 5)
            where = rng.choice(["", " WHERE a > 5", f" WHERE id IN (SELECT id FROM {written(src)})"])
            out.append(f"CREATE MATERIALIZED VIEW {written(name)} AS SELECT id, a FROM {written(src)}{where}")
            derived.append(name)
        elif op == 4:
            src = some_relation()
            name = rng.choice(["v", "w"]) + str(next(counter) % 5)
            out.append(f"CREATE VIEW {written(name)} AS SELECT x.id, x.a FROM {written(src)} x")
            derived.append(name)
        elif op == 5:
            t = rng.choice(tables)
            new = rng.choice(["a", "b", "t", "m", "v"]) + str(next(counter) % 4)
            out.append(f"ALTER TABLE {written(t)} RENAME TO {written(new)}")
            tables[tables.index(t)] = new
        elif op == 6 and derived:
            out.append(f"REFRESH MATERIALIZED VIEW {written(rng.choice(derived))}")
        elif op == 7 and rng.random() < 0.3:
            out.append(f"DROP TABLE {written(rng.choice(tables))}")
    return "".join(s + ";\n" for s in out)


@pytest.mark.parametrize("seed", range(8))
def test_random_ddl_histories_dump_and_restore_whole_or_say_what_is_left_out(tmp_path, seed):
    rng = random.Random(seed)
    src = str(tmp_path / "src.qdb")
    script = random_history(rng)
    shell(src, script, create=True)  # refused statements are just not there
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert_restored_whole_or_named(code, named, before, after, (script, err, dump))


def test_quoted_names_with_dots_survive_the_dump(tmp_path):
    # "r.x" is one name beside a source named r: the stored definitions keep
    # it quoted, and read again (reopened, restored) it still finds tq's column.
    src = str(tmp_path / "source.qdb")
    r = shell(src, "CREATE TABLE r (id INTEGER PRIMARY KEY, x INTEGER);\nINSERT INTO r VALUES (1, 99);\n"
                   'CREATE TABLE tq (id INTEGER PRIMARY KEY, "r.x" INTEGER DEFAULT 7 CHECK ("r.x" > 0), '
                   '"g.y" INTEGER GENERATED ALWAYS AS ("r.x" * 2) VIRTUAL);\n'
                   "CREATE TABLE log (k INTEGER PRIMARY KEY, v INTEGER);\n"
                   'CREATE TRIGGER trg AFTER INSERT ON tq WHEN (NEW."r.x" > 0) '
                   'BEGIN INSERT INTO log VALUES (NEW.id, NEW."r.x"); END;\n'
                   'INSERT INTO tq (id) VALUES (1);\nINSERT INTO tq (id, "r.x") VALUES (2, 10);\n'
                   'CREATE VIEW vq AS SELECT tq.id, "r.x", r.x AS rx FROM tq LEFT JOIN r ON r.id = tq.id;\n'
                   'CREATE MATERIALIZED VIEW mq AS SELECT tq.id, "r.x", r.x AS rx FROM tq LEFT JOIN r ON r.id = tq.id;\n',
              create=True)
    assert r.returncode == 0, r.stderr
    r = shell(src, ".dump\n")
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    copy, restored = restore(tmp_path, r.stdout)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
    for path in (src, copy):
        db = _core.connect(path, key=PW)
        try:
            db.execute("REFRESH MATERIALIZED VIEW mq")
            for rel in ("vq", "mq"):
                assert db.query(f'SELECT "r.x", rx FROM {rel} ORDER BY 1').rows == [(7, 99), (10, None)], (path, rel)
            assert db.query('SELECT id, "r.x", "g.y" FROM tq ORDER BY 1').rows == [(1, 7, 14), (2, 10, 20)]
            db.execute("INSERT INTO tq (id) VALUES (3)")
            assert db.query("SELECT v FROM log ORDER BY k").rows == [(7,), (10,), (7,)]
            with pytest.raises(_core.IntegrityError):
                db.execute('INSERT INTO tq (id, "r.x") VALUES (4, -1)')
        finally:
            db.close()


def q(name):
    return '"' + name.replace('"', '""') + '"'


def assert_same_catalog(src, restored, label):
    """The triggers, and every column with its type, are those of the source."""
    query = ("SELECT trigger_name, event_object_table FROM information_schema.triggers UNION ALL "
             "SELECT table_name, column_name || ' ' || data_type FROM information_schema.columns ORDER BY 1, 2")
    assert rows_of(restored, query) == rows_of(src, query), label


# Names a dump must quote to read them back: the parser's keywords (as column,
# table, trigger and index names, and in the dump's own row query), letter
# case, blanks, quotes and dots.
def test_keyword_and_odd_names_dump_and_restore(tmp_path):
    src = str(tmp_path / "names.qdb")
    script = [
        'CREATE TABLE k ("case" INTEGER PRIMARY KEY, "end" TEXT, "select" INTEGER DEFAULT 3, "Mixed Col" REAL, '
        '"q""t" TEXT CHECK ("q""t" <> \'\'), "a.b" INTEGER GENERATED ALWAYS AS ("select" * 2) STORED)',
        'INSERT INTO k ("case", "end", "Mixed Col", "q""t") VALUES (1, \'x\', 1.5, \'y\'), (2, NULL, NULL, NULL)',
        'CREATE INDEX "order" ON k ("end")',
        'CREATE TABLE "Begin" (id INTEGER PRIMARY KEY, "from" INTEGER)',
        'INSERT INTO "Begin" VALUES (1, 10), (2, 20)',
        'CREATE TABLE lg ("key" INTEGER PRIMARY KEY)',
        'CREATE TRIGGER "End" AFTER INSERT ON "Begin" BEGIN INSERT INTO lg VALUES (NEW."from"); END',
        'CREATE TRIGGER "current_date" AFTER UPDATE OF "from" ON "Begin" BEGIN DELETE FROM lg; END',
        'CREATE VIEW "group" ("limit", "Where") AS SELECT "case", "end" FROM k',
        'CREATE VIEW "With Space" AS SELECT "limit" AS "Table" FROM "group" AS "join"',
        'CREATE MATERIALIZED VIEW "values" AS SELECT "case", "select" AS "null" FROM k',
    ]
    r = shell(src, ";\n".join(script) + ";\n", create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert (code, err) == (0, ""), dump
    assert after == before
    assert all(rows is not None for _, rows in before.values()), before
    restored = str(next(tmp_path.glob("restored_*.qdb")))
    assert_same_catalog(src, restored, dump)
    # The restored trigger on "Begin" fires.
    r = shell(restored, 'INSERT INTO "Begin" VALUES (3, 30);\nSELECT "key" FROM lg;\n')
    assert (r.returncode, stderr_lines(r)) == (0, "") and "30" in r.stdout.split(), r.stdout


# A materialized view refreshed to no rows keeps its types, which are those
# its query declares (a column it names, a CAST); created empty, it takes
# them too. Each dumps whole, with a view over it.
@pytest.mark.parametrize("script", [
    "INSERT INTO u VALUES (1, 10, 'a'), (2, 3, 'b');"
    "CREATE MATERIALIZED VIEW m9 AS SELECT id, s, CAST(x * 2 AS INTEGER) AS x2 FROM u WHERE x > 5;"
    "DELETE FROM u; REFRESH MATERIALIZED VIEW m9;",
    "CREATE MATERIALIZED VIEW m9 AS SELECT id, s, CAST(x * 2 AS INTEGER) AS x2 FROM u WHERE x > 5;",
    "CREATE MATERIALIZED VIEW m9 AS SELECT id, s, CAST(x * 2 AS INTEGER) AS x2 FROM u WHERE x > 5;"
    "INSERT INTO u VALUES (1, 10, 'a'); REFRESH MATERIALIZED VIEW m9;",
], ids=["refreshed-empty", "created-empty", "created-empty-then-filled"])
def test_an_empty_materialized_view_dumps_whole(tmp_path, script):
    src = str(tmp_path / "m.qdb")
    r = shell(src, ("CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER, s TEXT);" + script +
                    "CREATE VIEW v9 AS SELECT id FROM m9;").replace(";", ";\n"), create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), r.stderr
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert (code, err, after) == (0, "", before), dump
    restored = str(next(tmp_path.glob("restored_*.qdb")))
    query = ("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'm9' "
             "ORDER BY ordinal_position")
    a, b = _core.connect(src, key=PW), _core.connect(restored, key=PW)
    try:
        assert b.query(query).rows == a.query(query).rows
        assert a.query(query).rows == [("id", "INTEGER"), ("s", "TEXT"), ("x2", "INTEGER")]
    finally:
        a.close()
        b.close()


# Names of every kind a user may give, each written quoted: keywords of the
# parser in any letter case, blanks, quotes, dots and non-ASCII letters.
ODD_NAMES = ["select", "Case", "END", "Begin", "order", "group", "key", "data", "with", "table", "from", "year",
             "current_date", "left", "values", "My Col", 'q"t', "a.b", "na\u00efve", "x", "Up", "_tz", "no"]


def random_database(rng):
    """A script making a small database: tables, columns, indexes, views,
    materialized views and triggers named from ODD_NAMES, and the materialized
    views whose rows may no longer be what their query gives (a table they
    read written after their last refresh)."""
    pool = rng.sample(ODD_NAMES, len(ODD_NAMES))
    used = set()

    def fresh():
        # Relation and column names fold to lower case: one of each fold.
        while True:
            name = pool.pop() if pool else f"n{rng.randrange(10**6)}"
            if name.lower() not in used:
                used.add(name.lower())
                return name

    out, tables, relations, stale = [], [], [], set()
    root = {}  # relation -> the table it reads rows of
    matviews = []

    def written(table):
        stale.update(m for m in matviews if root[m] == table)

    for _ in range(rng.randrange(2, 4)):
        t, key = fresh(), fresh()
        cols = [(fresh(), rng.choice(["INTEGER", "TEXT", "REAL"])) for _ in range(rng.randrange(1, 3))]
        defs = [f"{q(key)} INTEGER PRIMARY KEY"] + [f"{q(c)} {ty}" for c, ty in cols]
        ints = [c for c, ty in cols if ty == "INTEGER"]
        if ints and rng.random() < 0.6:
            defs.append(f"{q(fresh())} INTEGER GENERATED ALWAYS AS ({q(ints[0])} + 1) "
                        f"{rng.choice(['STORED', 'VIRTUAL'])}")
        if ints and rng.random() < 0.4:
            defs.append(f"CHECK ({q(ints[0])} IS NULL OR {q(ints[0])} > -100)")
        out.append(f"CREATE TABLE {q(t)} ({', '.join(defs)})")
        if rng.random() < 0.5:
            out.append(f"CREATE INDEX {q(fresh())} ON {q(t)} ({q(cols[0][0])})")
        for k in rng.sample(range(1, 20), rng.randrange(0, 4)):
            vals = [str(k)] + [rng.choice([str(rng.randrange(-50, 50)), "NULL"]) if ty == "INTEGER" else
                               rng.choice(["'s''1'", "NULL", "'two'"]) if ty == "TEXT" else
                               rng.choice(["1.5", "NULL", "-0.25"]) for _, ty in cols]
            out.append(f"INSERT INTO {q(t)} ({q(key)}, {', '.join(q(c) for c, _ in cols)}) VALUES ({', '.join(vals)})")
        tables.append((t, key))
        relations.append((t, key))
        root[t] = t
    for _ in range(rng.randrange(2, 6)):
        src, key = rng.choice(relations)
        name, alias = fresh(), fresh()
        root[name] = root[src]
        base = [tb for tb in tables if tb[0] == root[src]][0]
        if rng.random() < 0.5:
            # A view over a table or another view, with aliases.
            s_alias = fresh()
            out.append(f"CREATE VIEW {q(name)} ({q(alias)}) AS SELECT {q(s_alias)}.{q(key)} FROM {q(src)} AS "
                       f"{q(s_alias)}")
        else:
            # A materialized view: made empty (no rows pass its WHERE) or
            # not, then maybe filled and refreshed, emptied and refreshed,
            # or left stale.
            out.append(f"CREATE MATERIALIZED VIEW {q(name)} AS SELECT {q(key)} AS {q(alias)} FROM {q(src)} "
                       f"WHERE {q(key)} > {rng.choice([0, 100])}")
            matviews.append(name)
            change = rng.randrange(3)
            if change == 1:
                out.append(f"INSERT INTO {q(base[0])} ({q(base[1])}) VALUES ({rng.randrange(200, 300)})")
            elif change == 2:
                out.append(f"DELETE FROM {q(base[0])}")
            if change:
                written(base[0])
                if rng.random() < 0.6:
                    out.append(f"REFRESH MATERIALIZED VIEW {q(name)}")
                    stale.discard(name)
        relations.append((name, alias))
    t, key = rng.choice(tables)
    log = fresh()
    out.append(f"CREATE TABLE {q(log)} ({q(key)} INTEGER PRIMARY KEY)")
    out.append(f"CREATE TRIGGER {q(fresh())} AFTER INSERT ON {q(t)} BEGIN INSERT INTO {q(log)} VALUES "
               f"(NEW.{q(key)}); END")
    return "".join(s + ";\n" for s in out), stale


@pytest.mark.parametrize("seed", range(6))
def test_random_databases_with_odd_names_dump_and_restore(tmp_path, seed):
    script, stale = random_database(random.Random(seed))
    src = str(tmp_path / "src.qdb")
    r = shell(src, script, create=True)
    assert (r.returncode, stderr_lines(r)) == (0, ""), (script, r.stderr)
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert_restored_whole_or_named(code, named, before, after, (script, err, dump))
    # Only a materialized view whose rows may no longer match its query is
    # left out, with what reads it.
    assert code == 0 or stale, (script, err)
    for line in err.splitlines():
        assert ("its rows are not the rows its query gives now" in line or
                "which cannot be recreated" in line), (script, err)
    if code == 0:
        assert_same_catalog(src, str(next(tmp_path.glob("restored_*.qdb"))), dump)


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def old_file(tmp_path, name):
    """A copy of a file an older build made (data/make_old_dump_fixtures.py)."""
    source = os.path.join(DATA, name)
    path = str(tmp_path / name)
    for side in ("", ".quorvel-keys", ".quorvel-audit"):
        shutil.copyfile(source + side, path + side)
    return path


def rows_of(path, query):
    db = _core.connect(path, key=PW)
    try:
        return sorted(db.query(query).rows, key=repr)
    finally:
        db.close()


# VIRTUAL values the older build stored rows for and this one cannot compute:
# the column comes back plain, holding the values that can be computed, every
# row comes back, and the dump names each such column and fails.
def test_virtual_values_this_build_cannot_compute_keep_their_rows(tmp_path):
    src = old_file(tmp_path, "old_virtual.qdb")
    r = shell(src, ".dump\n")
    assert r.returncode == 1
    err = stderr_lines(r)
    for table in ("big", "dbl", "txt", "added"):
        assert f"Error: .dump left out the GENERATED expression of column 'g' of table '{table}', written without it" \
               in err, err
    copy, restored = restore(tmp_path, r.stdout)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
    for table, values in {"big": [(1, 5, 5000000000), (2, 10000000000000, None)],
                          "dbl": [(1, 1, 2), (2, 9223372036854775807, None)],
                          "txt": [(1, 7, None)],
                          "added": [(1, 3, 3000000000), (2, 40000000000000, None)]}.items():
        assert rows_of(src, f"SELECT id, a FROM {table}") == [v[:2] for v in values], table
        assert rows_of(copy, f"SELECT id, a, g FROM {table}") == values, table
    assert rows_of(copy, "SELECT * FROM big_ids") == rows_of(src, "SELECT * FROM big_ids") == [(1, 5),
                                                                                             (2, 10000000000000)]


# Views the older build accepted and the name check now refuses: the dump
# names them and writes them as comments; everything else comes back.
def test_views_this_build_refuses_are_named_and_the_rest_restores(tmp_path):
    src = old_file(tmp_path, "old_views.qdb")
    code, err, named, dump, before, after = dump_and_restore(tmp_path, src)
    assert code == 1 and {"vj4", "vd"} <= named, err
    assert_restored_whole_or_named(code, named, before, after)
    assert {"tq", "r", "v_ok"} <= set(after)
    assert "-- Error: view 'vj4' cannot be recreated: " in dump


# A file of bb07e1c holds a DATE column generated from an INTEGER
# expression, VIRTUAL: a declaration now refuses that generation, while this
# build still reads the column's values. The dump writes it as a plain
# column holding the values this build reads (NULL only in a row whose value
# cannot be computed, which the dump tests of the shell's C++ suite cover),
# and names it.
def test_virtual_values_this_build_reads_are_dumped_as_it_reads_them(tmp_path):
    src = old_file(tmp_path, "old_generated.qdb")
    readable = rows_of(src, "SELECT id, a, g FROM dt")
    assert [r[2].isoformat() if r[2] else None for r in readable] == ["1970-01-07", "2024-10-05", None]
    r = shell(src, ".dump\n")
    assert r.returncode == 1
    err = stderr_lines(r)
    assert ("Error: .dump left out the GENERATED expression of column 'g' of table 'dt', written without it (the "
            "values this build reads, NULL where they cannot be computed): type mismatch: expected DATE, got "
            "INTEGER\n") in err, err
    assert "written as NULL" not in err, err
    copy, restored = restore(tmp_path, r.stdout)
    assert (restored.returncode, stderr_lines(restored)) == (0, ""), r.stdout
    assert rows_of(copy, "SELECT id, a, g FROM dt") == readable


# A file of c672501 holds BEFORE and AFTER triggers on a view that still
# exists, which never fire: .verify names them as what they are, not as
# triggers whose view was dropped, and .upgrade removes them.
def test_verify_names_triggers_on_a_view_that_never_fire(tmp_path):
    src = old_file(tmp_path, "old_triggers.qdb")
    r = shell(src, ".verify\n")
    assert r.returncode == 1
    for name, timing in (("v_after", "an AFTER"), ("v_before", "a BEFORE")):
        assert (f"  trigger '{name}' is {timing} trigger on view 'v', which an older build accepted and which "
                f"never fires; remove it with .upgrade or DROP TRIGGER {name}\n") in r.stdout, r.stdout
    assert "was dropped" not in r.stdout
    r = shell(src, ".upgrade\n.verify\n")
    assert "Removed trigger 'v_before', left on 'v' by an older build\n" in r.stdout, r.stdout
    assert r.stdout.endswith("No errors found.\n"), r.stdout
    assert rows_of(src, "SELECT * FROM v") == [(1, 10)]
