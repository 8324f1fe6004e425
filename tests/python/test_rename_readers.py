"""A rename never changes what a reader answers.

Views, materialized views, triggers, CHECKs, generated columns and index
expressions read a table's columns; ALTER TABLE RENAME COLUMN and RENAME TO
rewrite their stored texts. After a rename every reader gives the rows it
gave, under the column names it had (a derived name `t.b` keeps the name b;
a join's `*` keeps `t.a`), also after the file is opened again and after
`.dump` restored into a new file; a new name never captures a reference
(an inner level's column, a joined source's, an ORDER BY output alias), and
a keyword as the new name is written quoted. A rename that no text can
follow is refused and changes nothing.
"""

import random

import pytest

from rerevuziz import _core
from conftest import KEY
from rename_readers import random_case, random_rename, reader_answers, read, same_answers
from test_cli_dump import PW, restore, shell

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER CHECK (b > 0), "
    "g INTEGER GENERATED ALWAYS AS (b * 2) VIRTUAL)",
    "CREATE INDEX t_b1 ON t ((b + 1))",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE TABLE lg (n INTEGER PRIMARY KEY, v INTEGER, c INTEGER)",
    "INSERT INTO t (id, a, b) VALUES (1, 30, 100), (2, 20, 200), (3, 10, 999)",
    "INSERT INTO u VALUES (1, 1, 100), (2, 2, 200), (3, 3, 5)",
    # The subquery's bare b is the updated row's table's column.
    "CREATE TRIGGER tr AFTER UPDATE ON t FOR EACH ROW BEGIN INSERT INTO lg "
    "SELECT NEW.id, NEW.b, (SELECT count(*) FROM u WHERE u.y = b) FROM t WHERE t.id = NEW.id; END",
]

READERS = {
    "v_derived": "SELECT t.b FROM t",
    "m_derived": "SELECT t.id, t.b FROM t",
    "v_exists": "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.y = b)",
    "v_in": "SELECT id FROM t WHERE id IN (SELECT u.id FROM u WHERE u.y = b)",
    "v_scalar": "SELECT id, (SELECT max(u.x) FROM u WHERE u.y = b) AS m FROM t",
    "v_lateral": "SELECT t.id, l.y FROM t, LATERAL (SELECT u.y FROM u WHERE u.y = b) AS l",
    "v_lateral_item": "SELECT u.id, l.b FROM u, LATERAL (SELECT t.b FROM t WHERE t.id = u.id) AS l",
    "v_join": "SELECT a, y FROM t JOIN u ON t.id = u.id",
    "v_star": "SELECT * FROM t",
    "v_join_star": "SELECT * FROM t JOIN u ON t.id = u.id",
    "m_join_star": "SELECT * FROM t JOIN u ON t.id = u.id",
    # No reference names t here, but the `*` names its columns t.a, t.b, ...
    "v_cross_star": "SELECT * FROM t, u",
    "v_alias": "SELECT x.id, x.b FROM t x",
    "v_over": "SELECT id, b FROM v_alias",
    "v_order": "SELECT id, a AS y FROM t ORDER BY b DESC LIMIT 2",
    "v_group": "SELECT b, count(*) AS n FROM t GROUP BY b",
    # An inner source takes the outer table's name as its alias: a bare outer
    # name it would capture is qualified once that source is aliased afresh,
    # at one level or two, and the outer items keep the names they showed.
    "v_hidden": "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u AS t WHERE t.y = b)",
    "v_hidden_twice": "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u AS t WHERE EXISTS "
    "(SELECT 1 FROM u AS t WHERE t.y = b))",
    "m_hidden_items": "SELECT t.id, t.b, (SELECT max(t.x) FROM u AS t WHERE t.y <> b) AS m FROM t",
    "v_hidden_lateral": "SELECT t.id, l.y FROM t, LATERAL (SELECT t.y FROM u AS t WHERE t.y = b) AS l",
}

RENAMES = [
    # t's b takes the name of u's column: every bare b read under u would read u.y.
    ("t", "ALTER TABLE t RENAME COLUMN b TO y"),
    # u's column takes the name of the outer b.
    ("t", "ALTER TABLE u RENAME COLUMN x TO b"),
    # A joined reference made ambiguous.
    ("t", "ALTER TABLE u RENAME COLUMN y TO a"),
    ("t", 'ALTER TABLE t RENAME COLUMN b TO "order"'),
    ("t", 'ALTER TABLE t RENAME COLUMN b TO "select"'),
    ("t", 'ALTER TABLE t RENAME COLUMN b TO "end"'),
    ("q", "ALTER TABLE t RENAME TO q"),
    ("t", 'ALTER TABLE u RENAME TO "select"'),
]


def create(db):
    for s in SCHEMA:
        db.execute(s)
    for name, sql in READERS.items():
        kind = "MATERIALIZED VIEW" if name.startswith("m_") else "VIEW"
        db.execute(f"CREATE {kind} {name} AS {sql}")


def answers(db, table):
    """Every reader's answers; the materialized views' again after REFRESH;
    what the trigger writes for an UPDATE of `table` (rolled back)."""
    out = {name: reader_answers(db, name) for name in READERS}
    for name in READERS:
        if name.startswith("m_"):
            db.execute(f"REFRESH MATERIALIZED VIEW {name}")
            out[name + " refreshed"] = reader_answers(db, name)
    db.execute("BEGIN")
    db.execute(f"UPDATE {table} SET a = a + 1")
    out["trigger"] = read(db, "SELECT * FROM lg")
    db.execute("ROLLBACK")
    return out


def assert_same(before, after, when):
    for key in before:
        assert same_answers(before[key], after[key]), (when, key, before[key], after[key])


@pytest.mark.parametrize("table,rename", RENAMES, ids=[r for _, r in RENAMES])
def test_readers_answer_alike_after_a_rename_a_reopen_and_a_dump(tmp_path, table, rename):
    path = str(tmp_path / "r.qdb")
    db = _core.connect(path, key=PW, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    create(db)
    before = answers(db, "t")
    assert "error" not in [a[0] for a in before.values()], before
    db.execute(rename)
    assert_same(before, answers(db, table), "after")
    db.close()
    db = _core.connect(path, key=PW)
    assert_same(before, answers(db, table), "reopened")
    db.close()

    dump = shell(path, ".dump\n")
    assert dump.returncode == 0, dump.stderr
    copy, r = restore(tmp_path, dump.stdout)
    assert r.returncode == 0, r.stderr
    db = _core.connect(copy, key=PW)
    assert_same(before, answers(db, table), "restored")
    db.close()


def test_a_rename_no_reader_can_follow_is_refused_and_changes_nothing(mem_db):
    db = mem_db
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
    # Under its new name the table would be the WITH query of that name there.
    db.execute("CREATE VIEW v AS WITH q AS (SELECT 7 AS k) SELECT t.id, t.b, q.k FROM t, q")
    before = read(db, "SELECT * FROM v")
    with pytest.raises(Exception, match="view 'v' reads it and cannot follow it"):
        db.execute("ALTER TABLE t RENAME TO q")
    assert read(db, "SELECT * FROM v") == before
    assert read(db, "SELECT * FROM t")[1] == [(1, 1), (2, 2)]


def apply_rename(db, rnd, schema):
    """Draws a rename and runs it; returns (statement, accepted or the error)."""
    sql, apply = random_rename(rnd, schema)
    try:
        db.execute(sql)
    except Exception as e:  # noqa: BLE001 - a refusal is an answer
        return sql, str(e)
    apply()
    return sql, None


def catalog(db):
    return (read(db, "SELECT * FROM information_schema.columns ORDER BY table_name, ordinal_position"),
            read(db, "SELECT * FROM pg_matviews ORDER BY 1, 2"))


@pytest.mark.parametrize("seed", range(16))
def test_random_readers_keep_their_answers_through_rename_histories(seed, fast):
    rnd, schema, ddl, texts = random_case(seed)
    db = _core.connect(key=KEY, options=fast)
    for s in ddl + schema.own_readers():
        db.execute(s)
    readers = []
    for i, text in enumerate(texts):
        kind = "MATERIALIZED VIEW" if i % 3 == 2 else "VIEW"
        try:
            db.execute(f"CREATE {kind} r{i} AS {text}")
        except Exception:  # noqa: BLE001 - a body the engine refuses is no reader
            continue
        readers.append(f"r{i}")

    def answers():
        out = {r: reader_answers(db, r) for r in readers}
        db.execute("BEGIN")
        db.execute(schema.trigger_probe())
        out["trigger"] = read(db, "SELECT * FROM lg")
        db.execute("ROLLBACK")
        return out

    before = answers()
    assert before["trigger"][0] != "error" and len(before["trigger"][1]) == 11
    for _ in range(10):
        cat = catalog(db)
        sql, refused = apply_rename(db, rnd, schema)
        now = answers()
        for r in before:
            assert same_answers(before[r], now[r]), (seed, sql, r, before[r], now[r])
        if refused:
            assert catalog(db) == cat, (seed, sql)
    db.close()


def test_a_star_reader_keeps_its_names_when_a_source_column_is_renamed(tmp_path):
    """A join's `*` names t3's column `t3.z`; after t3's z is renamed, readers
    of the join (and of views over it, joined again) still answer to z, also
    after the file is opened again."""
    path = str(tmp_path / "s.qdb")
    db = _core.connect(path, key=PW, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in [
        "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
        "CREATE TABLE t3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
        "CREATE TABLE o (k INTEGER PRIMARY KEY, i INTEGER)",
        "INSERT INTO t0 VALUES (1, 10, 'p'), (2, 20, 'q')",
        "INSERT INTO t3 VALUES (1, 2), (2, 10), (7, 70)",
        "INSERT INTO o VALUES (1, 5)",
        "CREATE VIEW v7 AS SELECT * FROM t0 JOIN t3 ON t3.k3 = t0.id",
        "CREATE MATERIALIZED VIEW m7 AS SELECT * FROM t0 JOIN t3 ON t3.k3 = t0.id",
        "CREATE VIEW vs AS SELECT * FROM v7",
        # v7's columns joined again, beside the renamed table itself.
        "CREATE MATERIALIZED VIEW mz AS SELECT * FROM v7 AS iq JOIN t3 ON t3.k3 = 7",
        "CREATE VIEW vo AS SELECT * FROM v7 AS iq JOIN o ON o.k = 1",
    ]:
        db.execute(s)
    readers = ["v7", "m7", "vs", "mz", "vo"]
    probes = ["SELECT z FROM v7", "SELECT v7.z FROM v7", "SELECT z FROM vs", "SELECT a, b FROM mz",
              "SELECT z FROM (SELECT * FROM v7 AS iq JOIN o ON o.k = 1) AS s"]

    def answers(db):
        return {**{r: reader_answers(db, r) for r in readers}, **{p: read(db, p) for p in probes}}

    before = answers(db)
    assert all(a[0] != "error" for a in before.values()), before
    db.execute("ALTER TABLE t3 RENAME COLUMN z TO zz")
    assert_same(before, answers(db), "after")
    db.close()
    db = _core.connect(path, key=PW)
    try:
        assert_same(before, answers(db), "reopened")
    finally:
        db.close()


def test_a_bare_name_binds_where_the_engine_binds_it(mem_db):
    """w's column "x.b" is named whole: a bare b inside the subquery is t's
    (as the engine reads it), so renaming t's b rewrites that b."""
    db = mem_db
    for s in [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)",
        'CREATE TABLE w (id INTEGER PRIMARY KEY, "x.b" INTEGER)',
        "INSERT INTO t VALUES (1, 1), (2, 0), (3, 5)",
        'INSERT INTO w VALUES (1, -1), (2, 9)',
        "CREATE VIEW v AS SELECT id, (SELECT count(*) FROM w WHERE w.id = t.id AND b > 0) AS n FROM t",
    ]:
        db.execute(s)
    before = reader_answers(db, "v")
    assert before[1] == [(1, 1), (2, 0), (3, 0)]
    db.execute("ALTER TABLE t RENAME COLUMN b TO z")
    assert reader_answers(db, "v") == before


def test_a_transition_table_is_no_relation_a_rename_follows(mem_db):
    """The trigger's NEW TABLE nt is its statement's rows: renaming the table
    nt, or a column of it, leaves the trigger reading those rows."""
    db = mem_db
    for s in [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)",
        "CREATE TABLE nt (id INTEGER PRIMARY KEY, b INTEGER)",
        "CREATE TABLE lg (n INTEGER PRIMARY KEY, v INTEGER)",
        "INSERT INTO nt VALUES (100, 100)",
        "CREATE TRIGGER tr AFTER INSERT ON t REFERENCING NEW TABLE AS nt FOR EACH STATEMENT "
        "BEGIN INSERT INTO lg SELECT count(*), sum(b) FROM nt; END",
    ]:
        db.execute(s)
    db.execute("ALTER TABLE nt RENAME COLUMN b TO c")
    db.execute("ALTER TABLE nt RENAME TO nt2")
    db.execute("INSERT INTO t VALUES (1, 2), (2, 3)")
    assert read(db, "SELECT * FROM lg")[1] == [(2, 5)]


def test_new_and_old_stay_the_trigger_rows_whatever_a_table_is_called(mem_db):
    """A table renamed "old" or "new" that a trigger body reads keeps its
    rows apart from the trigger's OLD and NEW; renamed to the name of the
    trigger's transition table, it is refused, naming the trigger."""
    db = mem_db
    for s in [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
        "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)",
        "CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER)",
        "CREATE TABLE s (id INTEGER PRIMARY KEY, b INTEGER)",
        "CREATE TABLE lg (n INTEGER PRIMARY KEY, v TEXT)",
        "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three')",
        "INSERT INTO u VALUES (1, 1), (2, 2), (3, 2)",
        "INSERT INTO s VALUES (1, 50)",
        "INSERT INTO t VALUES (3, 1)",
        "CREATE TRIGGER td AFTER DELETE ON t FOR EACH ROW BEGIN "
        "INSERT INTO lg SELECT OLD.id, max(v) FROM items WHERE id = OLD.id; END",
        "CREATE TRIGGER ti AFTER INSERT ON t FOR EACH ROW BEGIN "
        "INSERT INTO lg VALUES (NEW.id, CAST((SELECT count(*) FROM u WHERE u.x = NEW.a) AS TEXT)); END",
        "CREATE TRIGGER ts AFTER UPDATE ON t REFERENCING NEW TABLE AS nt FOR EACH STATEMENT BEGIN "
        "INSERT INTO lg SELECT 100 + count(*), CAST((SELECT sum(b) FROM s) AS TEXT) FROM nt; END",
    ]:
        db.execute(s)
    db.execute('ALTER TABLE items RENAME TO "old"')
    db.execute('ALTER TABLE u RENAME TO "new"')
    db.execute("DELETE FROM t WHERE id = 3")
    db.execute("INSERT INTO t VALUES (1, 2)")
    db.execute("ALTER TABLE t RENAME COLUMN a TO z")
    db.execute('ALTER TABLE "new" RENAME COLUMN x TO a')
    db.execute("INSERT INTO t VALUES (2, 1)")
    db.execute('ALTER TABLE "old" RENAME TO "new_items"')
    db.execute('ALTER TABLE "new" RENAME TO "old"')
    db.execute("INSERT INTO t VALUES (4, 2)")
    assert read(db, "SELECT * FROM lg")[1] == [(1, "2"), (2, "1"), (3, "three"), (4, "2")]
    with pytest.raises(Exception, match="cannot rename table 's': trigger 'ts' reads it and cannot follow it"):
        db.execute("ALTER TABLE s RENAME TO nt")
    db.execute("UPDATE t SET z = z WHERE id < 3")
    assert read(db, "SELECT * FROM lg WHERE n > 100")[1] == [(102, "50")]


@pytest.mark.parametrize("renames", [
    "BEGIN; ALTER TABLE items RENAME TO y; ALTER TABLE y RENAME TO items; COMMIT",
    "BEGIN; ALTER TABLE items RENAME TO y; ALTER TABLE y RENAME TO z; ALTER TABLE z RENAME TO items; COMMIT",
    "BEGIN; SAVEPOINT a; ALTER TABLE items RENAME TO y; ALTER TABLE y RENAME TO items; RELEASE a; COMMIT",
    "BEGIN; ALTER TABLE items RENAME TO y; SAVEPOINT a; ALTER TABLE y RENAME TO items; RELEASE a; COMMIT",
    "BEGIN; ALTER TABLE items RENAME TO y; ALTER TABLE y RENAME TO items; ROLLBACK",
    "ALTER TABLE items RENAME TO y; ALTER TABLE y RENAME TO items",
])
def test_a_table_renamed_away_and_back_keeps_its_rows_and_index(tmp_path, fast, renames):
    path = str(tmp_path / "back.qdb")
    db = _core.connect(path, key=KEY, create=True, options=fast)
    for s in ["CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX iv ON items (v)",
              "INSERT INTO items VALUES (1, 'one'), (2, 'two')"] + renames.split("; "):
        db.execute(s)
    for when in ("committed", "reopened"):
        assert read(db, "SELECT * FROM items") == (["id", "v"], [(1, "one"), (2, "two")]), when
        assert read(db, "SELECT id FROM items WHERE v = 'two'")[1] == [(2,)], when
        assert db.integrity_check(quiet=True)["ok"], when
        db.close()
        db = _core.connect(path, key=KEY)
    db.close()


# ---- tables renamed inside transactions, beside twins never renamed ----

RENAMED = ["t", "s"]  # each has a twin `<name>_twin` that takes the same writes
NAME_POOL = ["t", "s", "x", "y"]


def table_answers(db, name):
    """A table's rows and what its primary key and indexes find."""
    return (read(db, f"SELECT * FROM {name} ORDER BY id"),
            [read(db, f"SELECT id FROM {name} WHERE v = 'v{i}'") for i in range(3)],
            [read(db, f"SELECT id FROM {name} WHERE n = {i}") for i in range(3)],
            read(db, f"SELECT v, n FROM {name} WHERE id = 2"))


def random_write(rnd, fresh):
    """An INSERT, UPDATE or DELETE written for a table `{}`."""
    kind = rnd.randrange(3)
    if kind == 0:
        return f"INSERT INTO {{}} VALUES ({fresh}, 'v{rnd.randrange(3)}', {rnd.randrange(3)})"
    if kind == 1:
        return f"UPDATE {{}} SET v = 'v{rnd.randrange(3)}', n = n + 1 WHERE id % 3 = {rnd.randrange(3)}"
    return f"DELETE FROM {{}} WHERE id = {rnd.randrange(1, fresh)}"


@pytest.mark.parametrize("seed", range(12))
def test_tables_renamed_away_and_back_in_transactions_answer_as_their_twins(tmp_path, fast, seed):
    """Tables renamed to other names and back inside transactions and
    savepoints (released, rolled back to, the whole transaction committed or
    rolled back), with reads and writes between or none, give the rows and
    index lookups of twins never renamed, under the names the statements
    left, also after the file is opened again."""
    rnd = random.Random(seed)
    path = str(tmp_path / "twins.qdb")
    db = _core.connect(path, key=KEY, create=True, options=fast)
    for base in RENAMED:
        for name in (base, base + "_twin"):
            db.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)")
            db.execute(f"CREATE INDEX {name}_v ON {name} (v)")
            db.execute(f"CREATE INDEX {name}_n ON {name} (n)")
            db.execute(f"INSERT INTO {name} VALUES (1, 'v0', 0), (2, 'v1', 1), (3, 'v2', 1)")
    now = {base: base for base in RENAMED}  # each table's name now
    at_begin, savepoints = None, []  # the names at BEGIN and at each open savepoint
    fresh, history = 4, []

    def check(when):
        for base in RENAMED:
            assert table_answers(db, now[base]) == table_answers(db, base + "_twin"), (seed, when, history)
        for name in set(NAME_POOL) - set(now.values()):
            assert read(db, f"SELECT * FROM {name}")[0] == "error", (seed, when, name, history)

    for step in range(60):
        roll = rnd.random()
        if roll < 0.45:
            base = rnd.choice(RENAMED)
            new = rnd.choice([n for n in NAME_POOL if n != now[base]])
            if at_begin is not None and at_begin[base] != now[base] and rnd.random() < 0.5:
                new = at_begin[base]  # back to the name the transaction found
            sql = f"ALTER TABLE {now[base]} RENAME TO {new}"
            history.append(sql)
            taken = new in now.values()
            try:
                db.execute(sql)
            except _core.QuorvelError as e:
                assert taken, (seed, history, str(e))
            else:
                assert not taken, (seed, history)
                now[base] = new
        elif roll < 0.6:
            base, write = rnd.choice(RENAMED), random_write(rnd, fresh)
            fresh += 1
            history.append(write.format(now[base]))
            assert db.execute(write.format(now[base])) == db.execute(write.format(base + "_twin"))
        elif roll < 0.7:
            check(step)
        elif at_begin is None:
            history.append("BEGIN")
            db.execute("BEGIN")
            at_begin = dict(now)
        else:
            choice = rnd.choice(["COMMIT", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "ROLLBACK TO"])
            if choice in ("RELEASE", "ROLLBACK TO") and not savepoints:
                choice = "SAVEPOINT"
            if choice == "SAVEPOINT":
                savepoints.append((f"sp{step}", dict(now)))
                sql = f"SAVEPOINT sp{step}"
            elif choice in ("RELEASE", "ROLLBACK TO"):
                i = rnd.randrange(len(savepoints))
                name, names = savepoints[i]
                sql = f"{choice} {name}"
                if choice == "RELEASE":
                    del savepoints[i:]
                else:
                    del savepoints[i + 1:]
                    now = dict(names)
            else:
                sql = choice
                if choice == "ROLLBACK":
                    now = dict(at_begin)
                at_begin, savepoints = None, []
            history.append(sql)
            db.execute(sql)
    if at_begin is not None:
        db.execute("COMMIT")
    check("end")
    db.close()
    db = _core.connect(path, key=KEY)
    try:
        check("reopened")
    finally:
        db.close()
