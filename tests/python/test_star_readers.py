"""ADD COLUMN and DROP COLUMN never break a reader.

Views, materialized views and trigger bodies read tables through `*` in set
operations, WITH queries, derived tables and subqueries. After each random
ADD COLUMN or DROP COLUMN, every reader answers as before on the columns it
had (a reader whose `*` takes the new column along shows it too), or the
statement was refused naming a reader and changed nothing.
"""

import random
import re

import pytest

from rerevuziz import _core
from conftest import KEY
from rename_readers import read

TABLES = ["t", "u", "w", "q"]

# Over two tables t1 and t2 of the same width; {r} a reader made before.
FORMS = [
    "SELECT * FROM {t1} UNION ALL SELECT * FROM {t2}",
    "SELECT id FROM (SELECT * FROM {t1} UNION SELECT * FROM {t2}) AS s",
    "WITH c AS (SELECT * FROM {t1} EXCEPT SELECT * FROM {t2}) SELECT count(*) AS n FROM c",
    "WITH c AS (SELECT * FROM {t1}) SELECT * FROM c WHERE c.id > 1",
    "SELECT * FROM (SELECT * FROM {t1}) AS s WHERE s.id < 5",
    "SELECT id, (SELECT count(*) FROM (SELECT * FROM {t2} INTERSECT SELECT * FROM {t1}) AS q "
    "WHERE q.id >= {t1}.id) AS n FROM {t1}",
    "SELECT * FROM {t1} JOIN {t2} ON {t1}.id = {t2}.id",
    "SELECT id FROM {t1} WHERE id IN (SELECT id FROM (SELECT * FROM {t2} UNION ALL SELECT * FROM {t1}) AS s)",
    "SELECT * FROM {t1}",
    "SELECT * FROM {r} UNION ALL SELECT * FROM {t1}",
    "SELECT * FROM {r}",
]
# Trigger bodies writing into lg when the probe table p is updated.
BODIES = [
    "INSERT INTO lg SELECT {n} + count(*), 0 FROM (SELECT * FROM {t1} UNION ALL SELECT * FROM {t2}) AS s",
    "INSERT INTO lg SELECT {n} + id, 1 FROM (SELECT * FROM {t1} EXCEPT SELECT * FROM {t2}) AS s",
    "INSERT INTO lg WITH c AS (SELECT * FROM {t1}) SELECT {n} + count(*), 2 FROM c",
    "INSERT INTO lg SELECT {n} + id, 3 FROM {t1} WHERE id IN (SELECT id FROM (SELECT * FROM {t2}) AS s)",
]


def make_probe(db):
    """lg, which trigger bodies write, and p, whose UPDATE fires them."""
    db.execute("CREATE TABLE lg (n INTEGER PRIMARY KEY, k INTEGER)")
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO p VALUES (1)")


def setup(rnd, db):
    for t in TABLES:
        db.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)")
        rows = ", ".join(f"({i}, {rnd.randint(0, 3)}, {rnd.randint(0, 3)})" for i in range(1, 6))
        db.execute(f"INSERT INTO {t} VALUES {rows}")
    make_probe(db)
    readers = []
    for i in range(rnd.randint(2, 5)):
        t1, t2 = rnd.sample(TABLES, 2)
        form = rnd.choice(FORMS if readers else FORMS[:-2])
        text = form.format(t1=t1, t2=t2, r=rnd.choice(readers) if readers else "")
        kind = "MATERIALIZED VIEW" if rnd.random() < 0.3 else "VIEW"
        try:
            db.execute(f"CREATE {kind} r{i} AS {text}")
        except Exception:  # noqa: BLE001 - a body the engine refuses is no reader
            continue
        if read(db, f"SELECT * FROM r{i}")[0] == "error":  # sides of other widths: never a reader
            db.execute(f"DROP VIEW r{i}")
            continue
        readers.append(f"r{i}")
    for i, body in enumerate(rnd.sample(BODIES, 2)):
        t1, t2 = rnd.sample(TABLES, 2)
        db.execute(f"CREATE TRIGGER tr{i} AFTER UPDATE ON p FOR EACH ROW BEGIN "
                   f"{body.format(t1=t1, t2=t2, n=(i + 1) * 100)}; END")
    return readers


def answers(db, readers, updated=("p",)):
    """Each reader's rows (a materialized view's again after a refresh), and
    what the triggers write into lg when each of `updated` is updated."""
    out = {}
    for r in readers:
        cols, rows = read(db, f"SELECT * FROM {r}")
        if cols == "error":
            out[r] = (cols, rows)
            continue
        kept = {}
        for i, c in enumerate(cols):
            kept.setdefault(c, i)
        out[r] = (cols, rows, kept)
        if r in matviews(db):
            db.execute(f"REFRESH MATERIALIZED VIEW {r}")
            out[r + " refreshed"] = read(db, f"SELECT * FROM {r}")
    db.execute("BEGIN")
    try:
        for name in updated:
            db.execute(f"UPDATE {name} SET id = id")
        out["triggers"] = read(db, "SELECT * FROM lg")
    except Exception as e:  # noqa: BLE001 - a failing trigger is an answer
        out["triggers"] = ("error", str(e))
    db.execute("ROLLBACK")
    return out


def matviews(db):
    return {row[0] for row in db.query("SELECT matviewname FROM pg_matviews").rows}


def as_before(before, now):
    """The answer now, on the columns the reader had before (by name, in
    their order), is the answer it gave."""
    if before[0] == "error" or now[0] == "error":
        return before[:2] == now[:2]
    cols, rows = before[0], before[1]
    if len(now) == 2:
        return now == (cols, rows)
    at = [now[2].get(c) for c in cols]
    if None in at or len(set(cols)) != len(cols):
        return now[0] == cols and now[1] == rows
    projected = sorted((tuple(r[i] for i in at) for r in now[1]), key=lambda r: [(v is None, repr(v)) for v in r])
    return projected == rows


def catalog(db):
    return (read(db, "SELECT * FROM information_schema.columns ORDER BY table_name, ordinal_position"),
            read(db, "SELECT * FROM information_schema.views ORDER BY 1, 2, 3"))


def changes_or_is_refused(db, sql, readers, before, seed, updated=("p",)):
    """Runs an ALTER TABLE: either every reader answers as before after it,
    or it was refused naming a reader and changed nothing. Whether it ran."""
    cat = catalog(db)
    try:
        db.execute(sql)
    except Exception as e:  # noqa: BLE001 - a refusal names the reader
        assert re.search(r"'(r\d+|tr\d+)'", str(e)), (seed, sql, str(e))
        assert catalog(db) == cat, (seed, sql)
        return False
    now = answers(db, readers, updated)
    for r in before:
        assert as_before(before[r], now[r]), (seed, sql, r, before[r], now[r])
    return True


@pytest.mark.parametrize("seed", range(40))
def test_added_and_dropped_columns_leave_every_star_reader_answering(seed, fast):
    rnd = random.Random(seed)
    db = _core.connect(key=KEY, options=fast)
    readers = setup(rnd, db)
    before = answers(db, readers)
    assert before["triggers"][0] != "error", before["triggers"]
    columns = {t: ["a", "b"] for t in TABLES}
    for step in range(8):
        t = rnd.choice(TABLES)
        if rnd.random() < 0.6 or not columns[t]:
            c = f"c{step}"
            sql = f"ALTER TABLE {t} ADD COLUMN {c} INTEGER DEFAULT {step}"
        else:
            c = rnd.choice(columns[t])
            sql = f"ALTER TABLE {t} DROP COLUMN {c}"
        if not changes_or_is_refused(db, sql, readers, before, seed):
            continue
        if "ADD" in sql:
            columns[t].append(c)
        else:
            columns[t].remove(c)
    db.close()


# Readers naming columns bare across levels, over o (k, x) and t (id, y), u
# (id, z); {c} is {t}'s own column.
BARE_FORMS = [
    "SELECT k FROM o WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.id = x)",
    "SELECT k, (SELECT count(*) FROM {t} WHERE id <= x) AS n FROM o",
    "SELECT k, {c} FROM o JOIN {t} ON {t}.id = o.k",
    "SELECT x, count(*) AS n FROM o JOIN {t} ON {t}.id = o.k GROUP BY x",
    "SELECT k FROM o WHERE x IN (SELECT {c} FROM {t})",
    "SELECT k AS {c} FROM o JOIN {t} ON {t}.id = o.k ORDER BY {c}",
    "SELECT k FROM o WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.id = o.x)",
]
BARE_BODY = "INSERT INTO lg SELECT {n} + count(*), 0 FROM o WHERE EXISTS (SELECT 1 FROM {t} WHERE {t}.id = x)"
OWN = {"t": "y", "u": "z"}
# A join's * over o and {t}: the view r8, and readers naming {t}'s own
# column {c} in it, bare or qualified, or in such a * of a derived table or
# WITH query. A column of that name added to o would make it ambiguous.
JOIN_STAR = "SELECT * FROM o JOIN {t} ON {t}.id = o.k"
JOIN_FORMS = [
    "SELECT k, {c} FROM r8",
    "SELECT k FROM r8 WHERE r8.{c} >= 0",
    "SELECT k, {c} FROM (SELECT * FROM o JOIN {t} ON {t}.id = o.k) AS d",
    "WITH d AS (SELECT * FROM o JOIN {t} ON {t}.id = o.k) SELECT k, {c} FROM d",
]
# A body writing {t}'s columns by position, without a column list, fired by
# an UPDATE of p or, instead of it, of the view pv of p.
POSITIONAL_BODY = "INSERT INTO {t} VALUES (NEW.id + {n}, NEW.id)"
POSITIONAL_TRIGGERS = ["AFTER UPDATE ON p", "INSTEAD OF UPDATE ON pv"]


@pytest.mark.parametrize("seed", range(40))
def test_added_columns_never_take_a_readers_bare_name(seed, fast):
    """A column added to an inner level's table would take a bare name that
    an outer level's column answered, or make a join's name ambiguous (also
    through a join's * under a reader), or give a body's INSERT without a
    column list one value too few: after
    each random ADD COLUMN every reader answers as before, or the statement
    was refused naming a reader and changed nothing."""
    rnd = random.Random(seed)
    db = _core.connect(key=KEY, options=fast)
    db.execute("CREATE TABLE o (k INTEGER PRIMARY KEY, x INTEGER)")
    for t, c in OWN.items():
        db.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, {c} INTEGER)")
    for t in ["o", *OWN]:
        rows = ", ".join(f"({i}, {rnd.randint(0, 6)})" for i in range(1, 6))
        db.execute(f"INSERT INTO {t} VALUES {rows}")
    make_probe(db)
    readers = []
    joined = rnd.choice(list(OWN))
    db.execute(f"CREATE VIEW r8 AS {JOIN_STAR.format(t=joined)}")
    forms = [(f, rnd.choice(list(OWN))) for f in rnd.sample(BARE_FORMS, 4)]
    forms += [(f, joined) for f in rnd.sample(JOIN_FORMS, 2)]
    for i, (form, t) in enumerate(forms):
        kind = "MATERIALIZED VIEW" if rnd.random() < 0.3 else "VIEW"
        db.execute(f"CREATE {kind} r{i} AS {form.format(t=t, c=OWN[t])}")
        readers.append(f"r{i}")
    readers.append("r8")
    db.execute(f"CREATE TRIGGER tr0 AFTER UPDATE ON p FOR EACH ROW BEGIN "
               f"{BARE_BODY.format(t=rnd.choice(list(OWN)), n=100)}; END")
    db.execute("CREATE VIEW pv AS SELECT id FROM p")
    db.execute("CREATE TRIGGER tr2 INSTEAD OF UPDATE ON pv FOR EACH ROW BEGIN "
               "INSERT INTO lg VALUES (NEW.id + 900, 9); END")
    if rnd.random() < 0.6:
        db.execute(f"CREATE TRIGGER tr1 {rnd.choice(POSITIONAL_TRIGGERS)} FOR EACH ROW BEGIN "
                   f"{POSITIONAL_BODY.format(t=rnd.choice(list(OWN)), n=100)}; END")
    updated = ("p", "pv")
    before = answers(db, readers, updated)
    columns = {"o": {"k", "x"}, "t": {"id", "y"}, "u": {"id", "z"}}
    for step in range(6):
        t = rnd.choice(list(columns))
        c = rnd.choice(sorted({"k", "x", "y", "z", f"c{step}"} - columns[t]))
        sql = f"ALTER TABLE {t} ADD COLUMN {c} INTEGER DEFAULT {step}"
        if changes_or_is_refused(db, sql, readers, before, seed, updated):
            columns[t].add(c)
    db.close()
