"""One body answers alike in every form, over random schemas.

Each seed makes a few tables whose columns share names (`a`, `id`) and hold
dots (`"t0.a"`, `"x.id"`), and bodies that name their columns through a
join's `*`, unaliased `t.x` items and quoted dotted aliases, one level deep
(over tables) and two (over a view, a materialized view or a derived table of
a first-level body, aliased or joined again). Each body is read as a view, a
materialized view (fresh, after REFRESH, after the file is opened again), a
derived table and a CTE, by clauses that name a column in the select list,
WHERE, ORDER BY, GROUP BY, a join's ON and a correlated subquery; every form
must give the same column names and rows, or the same refusal. The
materialized views then answer the same after a source column is renamed,
a source table is renamed and the file is opened again.
"""

import random
import re

import pytest

from rerevuziz import _core
from conftest import KEY

SEEDS = range(24)

# Column names beside `id`: shared plain names, and names holding a dot,
# some of them spelling another table's qualified column.
COLUMN_POOL = ["a", "b", "z", "k", '"t0.a"', '"x.id"', '"t1.b"']

CLAUSES = [
    "SELECT {r} FROM {s}",
    "SELECT COUNT(*) FROM {s} WHERE {r} IS NOT NULL",
    "SELECT {r} FROM {s} ORDER BY {r} DESC",
    "SELECT {r}, COUNT(*) FROM {s} GROUP BY {r}",
    "SELECT o.k FROM o JOIN {s} ON o.k = {r}",
    "SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM {s} WHERE {r} = o.i)",
    "SELECT o.k FROM o WHERE o.k IN (SELECT {r} FROM {s})",
]


def make_schema(rng):
    """Three tables t0..t2 (id and two or three more columns) and o."""
    stmts, tables = [], {}
    for t in range(3):
        cols = rng.sample(COLUMN_POOL, rng.randint(2, 3))
        tables[f"t{t}"] = ["id"] + cols
        stmts.append(f"CREATE TABLE t{t} (id INTEGER PRIMARY KEY, " + ", ".join(f"{c} INTEGER" for c in cols) + ")")
        rows = []
        for i in range(1, 5):
            vals = [str(i)] + [rng.choice(["NULL", str(rng.randint(0, 4))]) for _ in cols]
            rows.append("(" + ", ".join(vals) + ")")
        stmts.append(f"INSERT INTO t{t} VALUES " + ", ".join(rows))
    stmts.append("CREATE TABLE o (k INTEGER PRIMARY KEY, a INTEGER, i INTEGER)")
    stmts.append("INSERT INTO o VALUES (1, 1, 2), (2, NULL, 3), (3, 3, 1), (4, 0, 4)")
    return stmts, tables


def first_level(rng, tables):
    """(body, names its clauses may try) over two of the tables."""
    ta, tb = rng.sample(sorted(tables), 2)
    qa = rng.choice([ta, "l"])
    qb = rng.choice([tb, "r"])
    src = f"{ta}{'' if qa == ta else ' AS ' + qa} JOIN {tb}{'' if qb == tb else ' ' + qb} ON {qa}.id = {qb}.id"
    ca, cb = rng.choice(tables[ta]), rng.choice(tables[tb])
    shape = rng.choice(["star", "items", "dotted", "one"])
    if shape == "star":
        body = f"SELECT * FROM {src}"
    elif shape == "items":
        body = f"SELECT {qa}.id, {qa}.{ca}, {qb}.{cb} FROM {src}"
    elif shape == "dotted":
        body = f'SELECT {qb}.id, {qa}.{ca} AS "{qa}.c", {qb}.{cb} AS "x.id" FROM {src}'
    else:
        body = f"SELECT {qa}.id, {qa}.{ca} FROM {ta}{'' if qa == ta else ' AS ' + qa}"
    names = set(tables[ta]) | set(tables[tb]) | {f'"{qa}.{c}"' for c in tables[ta] if '"' not in c}
    names |= {f'"{qb}.{c}"' for c in tables[tb] if '"' not in c} | {f'"{qa}.c"', f"{qa}.id", f"{qb}.id"}
    return body, names


def second_level(rng, tables, inner, inner_names):
    """A body over a form of a first-level body (`inner`: a FROM text)."""
    tc = rng.choice(sorted(tables))
    # A name the inner rows may answer to: a plain one or a stored dotted one.
    col = rng.choice(sorted(n for n in inner_names if "." not in n or n in COLUMN_POOL))
    shape = rng.choice(["star join", "star where", "items"])
    if shape == "star join":
        body = f"SELECT * FROM {inner} AS iq JOIN {tc} ON {tc}.id = 2"
    elif shape == "star where":
        body = f"SELECT * FROM {inner} AS iq WHERE {col} IS NOT NULL"
    else:
        body = f"SELECT iq.{col}, {tc}.id FROM {inner} AS iq JOIN {tc} ON {tc}.id = 2"
    names = inner_names | set(tables[tc]) | {f'"{tc}.{c}"' for c in tables[tc] if '"' not in c}
    return body, names | {"iq.id", f"{tc}.id", '"iq.id"'}


def answer(db, sql):
    try:
        r = db.query(sql)
    except _core.QuorvelError as e:  # the refusal is the answer
        return ("error", str(e))
    rows = r.rows if "ORDER BY" in sql else sorted(r.rows, key=repr)
    return (list(r.columns), rows)


def plan(seed):
    rng = random.Random(seed)
    schema, tables = make_schema(rng)
    bodies = []  # (name, body, names)
    for n in range(3):
        body, names = first_level(rng, tables)
        bodies.append((f"b{n}", body, names))
    for n, (name, body, names) in enumerate(list(bodies)):
        for inner in (f"v_{name}", f"m_{name}", f"({body})"):
            b2, names2 = second_level(rng, tables, inner, names)
            bodies.append((f"b{n}{len(bodies)}", b2, names2))
    refs = {}
    for name, _, names in bodies:
        picked = rng.sample(sorted(names), min(6, len(names)))
        refs[name] = picked + ["s." + rng.choice(sorted(n for n in names if "." not in n)), "nosuch"]
    return schema, tables, bodies, refs


def statements(name, body, refs):
    """(clause key, {form: statement}) for every clause of one body."""
    for clause in CLAUSES:
        for r in refs:
            forms = {
                "view": clause.format(r=r, s=f"v_{name} s"),
                "matview": clause.format(r=r, s=f"m_{name} s"),
                "derived": clause.format(r=r, s=f"({body}) s"),
                "cte": f"WITH c AS ({body}) " + clause.format(r=r, s="c s"),
            }
            yield clause.format(r=r, s="{s}"), forms


def run_seed(seed, path, fast):
    schema, tables, bodies, refs = plan(seed)
    db = _core.connect(path, key=KEY, create=True, options=fast)
    for sql in schema:
        db.execute(sql)
    viewed, stored = set(), set()
    for name, body, _ in bodies:
        inner = re.search(r"\b([vm])_(b\d+)\b", body)
        if inner and inner.group(2) not in (viewed if inner.group(1) == "v" else stored):
            continue  # its inner relation was refused
        # A body whose view is refused (a name it reads is ambiguous) is left
        # out; one whose matview is refused (its `*` repeats a name, as a
        # join's `*` of two `id` does) is asked in the other forms.
        try:
            db.execute(f"CREATE VIEW v_{name} AS {body}")
            viewed.add(name)
            db.execute(f"CREATE MATERIALIZED VIEW m_{name} AS {body}")
            stored.add(name)
        except _core.QuorvelError:
            pass
    bodies = [b for b in bodies if b[0] in viewed]
    found, fresh = [], {}
    for name, body, _ in bodies:
        for clause, forms in statements(name, body, refs[name]):
            got = {f: answer(db, sql) for f, sql in forms.items() if f != "matview" or name in stored}
            if name in stored:
                fresh[(name, clause)] = got["matview"]
            for f, a in got.items():
                if a != got["view"]:
                    found.append((seed, body, clause, f, got["view"], a))
    bodies = [b for b in bodies if b[0] in stored]
    for name, _, _ in bodies:
        db.execute(f"REFRESH MATERIALIZED VIEW m_{name}")

    def matviews_again(when):
        for name, body, _ in bodies:
            for clause, forms in statements(name, body, refs[name]):
                a = answer(db, forms["matview"])
                if a != fresh[(name, clause)]:
                    found.append((seed, body, clause, when, fresh[(name, clause)], a))

    matviews_again("matview refreshed")
    db.close()
    db = _core.connect(path, key=KEY, options=fast)
    matviews_again("matview reopened")
    # A source column renamed and a source table renamed: the stored rows
    # and their names stay what CREATE made, after a reopen too.
    rng = random.Random(seed + 1000)
    t = rng.choice(sorted(tables))
    col = rng.choice(tables[t][1:])
    for sql in (f'ALTER TABLE {t} RENAME COLUMN {col} TO "renamed"',
                f"ALTER TABLE {rng.choice(sorted(tables))} RENAME TO t_renamed"):
        try:
            db.execute(sql)
        except _core.QuorvelError:
            pass
    db.close()
    db = _core.connect(path, key=KEY, options=fast)
    matviews_again("matview after renames, reopened")
    db.close()
    return found


@pytest.mark.parametrize("seed", SEEDS)
def test_every_form_answers_alike(seed, tmp_path, fast):
    found = run_seed(seed, str(tmp_path / "forms.qdb"), fast)
    assert not found, f"{len(found)} disagreements, first: {found[0]}"


# LATERAL inside a subquery that has an outer row: a bare name of the LATERAL
# query is its own FROM's, else the items' before it in the same FROM, else
# the enclosing queries'. The outer table `o` shares names with the tables
# (`a`, `k`), so a LATERAL that took the outer row's column would answer
# otherwise than the same FROM read through a CTE or a view, where no outer
# row is in sight.

LATERAL_JOINS = ["CROSS JOIN LATERAL {q} AS l", ", LATERAL {q} AS l", "LEFT JOIN LATERAL {q} AS l ON true",
                 "JOIN LATERAL {q} AS l ON lv IS NOT NULL"]

# Each reads the FROM as {src}; the outer row is o(k, a, i).
LATERAL_CLAUSES = [
    "SELECT o.k, (SELECT max(lv) FROM {src}) FROM o",
    "SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM {src} WHERE lv = o.a)",
    "SELECT o.k FROM o WHERE o.i IN (SELECT lv FROM {src})",
    "SELECT o.k FROM o WHERE (SELECT count(*) FROM {src} WHERE lv <= o.k) > 1",
    # Two levels up: the enclosing subquery's t0 shares names with the tables too.
    "SELECT o.k FROM o WHERE EXISTS (SELECT 1 FROM t0 AS e WHERE e.id = o.k AND e.id IN (SELECT lv FROM {src}))",
]
LATERAL_WRITES = [
    "UPDATE o SET a = (SELECT sum(lv) FROM {src} WHERE lv <> o.k)",
    "UPDATE o SET i = -1 WHERE a IN (SELECT lv FROM {src})",
    "DELETE FROM o WHERE EXISTS (SELECT 1 FROM {src} WHERE lv = o.i)",
]


def lateral_from(rng, tables):
    """A FROM list `left <join> LATERAL (SELECT x AS lv [FROM own ...])` whose
    name x only the left item or the LATERAL's own FROM has (the outer row
    may have it too)."""
    left, own = rng.sample(sorted(tables), 2)
    lq = rng.choice([left, "lt"])
    left_text = left if lq == left else f"{left} AS {lq}"
    if rng.random() < 0.5:
        x = rng.choice(tables[left])
        q = f"(SELECT {x} AS lv)" if rng.random() < 0.7 else f"(SELECT {x} AS lv WHERE {x} IS NOT NULL)"
    else:
        x = rng.choice(tables[left] + tables[own])
        # A left name the own table lacks ties the two, else the qualified id.
        ties = [c for c in tables[left] if c not in tables[own]]
        tie = rng.choice(ties) if ties else f"{lq}.id"
        q = f"(SELECT {x} AS lv FROM {own} WHERE {own}.id <= {tie})"
    return f"{left_text} " + rng.choice(LATERAL_JOINS).format(q=q)


def lateral_plan(seed):
    """The schema and the LATERAL FROM lists of one seed."""
    rng = random.Random(seed + 5000)
    schema, tables = make_schema(rng)
    return schema, [lateral_from(rng, tables) for _ in range(4)]


def lateral_statements(n, src):
    """(clause, {form: statement}) for one FROM list `src`, numbered `n`; its
    view is `v_lat{n}`."""
    for clause in LATERAL_CLAUSES + LATERAL_WRITES:
        yield clause, {
            "inline": clause.format(src=src),
            "cte": f"WITH c AS (SELECT lv FROM {src}) " + clause.format(src="c"),
            "view": clause.format(src=f"v_lat{n}"),
        }


def lateral_answer(db, clause, sql):
    """The rows of a read; for a write, o's rows after it (rolled back)."""
    if clause not in LATERAL_WRITES:
        return answer(db, sql)
    db.execute("BEGIN")
    try:
        db.execute(sql)
        return answer(db, "SELECT * FROM o")
    except _core.QuorvelError as e:
        return ("error", str(e))
    finally:
        db.execute("ROLLBACK")


def run_lateral_seed(seed, fast):
    schema, froms = lateral_plan(seed)
    db = _core.connect(key=KEY, options=fast)
    for sql in schema:
        db.execute(sql)
    found = []
    for n, src in enumerate(froms):
        try:
            db.execute(f"CREATE VIEW v_lat{n} AS SELECT lv FROM {src}")
        except _core.QuorvelError:
            continue  # a name the FROM reads is ambiguous or missing
        for clause, forms in lateral_statements(n, src):
            got = {f: lateral_answer(db, clause, sql) for f, sql in forms.items()}
            for f, a in got.items():
                if a != got["view"]:
                    found.append((seed, clause, forms[f], got["view"], a))
    db.close()
    return found


@pytest.mark.parametrize("seed", SEEDS)
def test_lateral_in_subquery_answers_as_its_view(seed, fast):
    found = run_lateral_seed(seed, fast)
    assert not found, f"{len(found)} disagreements, first: {found[0]}"


# Bodies whose columns show a qualifier (`t.a`, a join's `*`) or not, stored
# as views and materialized views.
RENAMED_BODIES = [
    "SELECT t.a, t.id FROM t",
    "SELECT * FROM t JOIN u ON u.id = t.id",
    "SELECT s.a, s.b FROM (SELECT t.a, t.b FROM t) AS s",
    "SELECT id, a FROM t WHERE b > 0",
]


def test_renames_keep_the_names_readers_show(fast):
    """RENAME TO and RENAME COLUMN leave every name a stored reader shows as
    it was (`t.a` stays `t.a`, the old name its qualifier), the rows it gave,
    and each column answering to its own name and to its quoted full name."""
    db = _core.connect(key=KEY, options=fast)
    for s in ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
              "CREATE TABLE u (id INTEGER PRIMARY KEY, c INTEGER)",
              "INSERT INTO t VALUES (1, 10, 1), (2, 20, 0)", "INSERT INTO u VALUES (1, 5), (2, 6)"]:
        db.execute(s)
    for i, body in enumerate(RENAMED_BODIES):
        db.execute(f"CREATE VIEW v{i} AS {body}")
        db.execute(f"CREATE MATERIALIZED VIEW m{i} AS {body}")
    stored = [f"{k}{i}" for i in range(len(RENAMED_BODIES)) for k in "vm"]

    def shown():
        return {r: answer(db, f"SELECT * FROM {r}") for r in stored}

    def by_own_name(names):
        return {r: [answer(db, f'SELECT "{n.rpartition(".")[2]}" FROM {r}')[1] for n in names[r][0]
                    if [m.rpartition(".")[2] for m in names[r][0]].count(n.rpartition(".")[2]) == 1]
                for r in stored}

    def by_full_name(names):
        return {r: [answer(db, f'SELECT {r}."{n}" FROM {r}') for n in names[r][0] if "." in n] for r in stored}

    before = shown()
    assert all(a[0] != "error" for a in before.values()), before
    owns = by_own_name(before)
    fulls = by_full_name(before)
    assert all(a[0] != "error" for r in stored for a in fulls[r]), fulls
    db.execute("ALTER TABLE t RENAME TO q")
    assert shown() == before
    db.execute("ALTER TABLE q RENAME COLUMN a TO z")
    assert shown() == before
    assert by_own_name(before) == owns
    assert by_full_name(before) == fulls
    db.close()


def full_names(db, relation):
    """The quoted full names a relation's columns show, and their own names."""
    shown = db.query(f"SELECT * FROM {relation} LIMIT 0").columns
    return sorted({f'"{c}"' for c in shown if "." in c} | {c.rsplit(".", 1)[-1] for c in shown if '"' not in c})


def full_name_statements(name, body, refs):
    """(clause key, {form: statement}): each name read from the body's rows
    as a view and materialized view (after a reopen too), a derived table and
    a CTE; with a column list naming only the first column, as a view and a
    CTE; and as a compound's ORDER BY over an output `s.x` of the body."""
    for clause in CLAUSES:
        for r in refs:
            yield clause.format(r=r, s="{s}"), {
                "view": clause.format(r=r, s=f"v_{name} s"),
                "matview": clause.format(r=r, s=f"m_{name} s"),
                "derived": clause.format(r=r, s=f"({body}) s"),
                "cte": f"WITH c AS ({body}) " + clause.format(r=r, s="c s"),
            }
            yield "short list: " + clause.format(r=r, s="{s}"), {
                "view": clause.format(r=r, s=f"vs_{name} s"),
                "matview": clause.format(r=r, s=f"ms_{name} s"),
                "derived": clause.format(r=r, s=f"(SELECT * FROM vs_{name}) s"),
                "cte": f"WITH c AS (SELECT * FROM vs_{name}) " + clause.format(r=r, s="c s"),
            }
    for r in refs:
        if "." in r:
            continue
        compound = "SELECT s.{r} FROM {s} UNION SELECT s.{r} FROM {s} ORDER BY {o} DESC"
        for o in (r, f"s.{r}", f'"s.{r}"'):
            yield compound.format(r=r, s="{s}", o=o), {
                "view": compound.format(r=r, s=f"v_{name} s", o=o),
                "matview": compound.format(r=r, s=f"m_{name} s", o=o),
                "derived": compound.format(r=r, s=f"({body}) s", o=o),
                "cte": f"WITH c AS ({body}) " + compound.format(r=r, s="c s", o=o),
            }


@pytest.mark.parametrize("seed", SEEDS)
def test_full_names_short_column_lists_and_compound_order_answer_alike(seed, tmp_path, fast):
    """Join-made columns read by their quoted full names (`"t0.a"`), through
    a column list shorter than the select list and in a compound's ORDER BY:
    every form answers alike."""
    schema, _, bodies, _ = plan(seed)
    path = str(tmp_path / "full.qdb")
    db = _core.connect(path, key=KEY, create=True, options=fast)
    for sql in schema:
        db.execute(sql)
    kept = []
    for name, body, _ in bodies[:3]:  # the first-level bodies, over tables
        try:
            db.execute(f"CREATE VIEW v_{name} AS {body}")
            db.execute(f"CREATE VIEW vs_{name} (p) AS {body}")
        except _core.QuorvelError:
            continue  # a name it reads is ambiguous
        try:
            db.execute(f"CREATE MATERIALIZED VIEW m_{name} AS {body}")
            db.execute(f"CREATE MATERIALIZED VIEW ms_{name} AS SELECT * FROM vs_{name}")
        except _core.QuorvelError:
            stored = False  # its `*` shows a name twice
        else:
            stored = True
        kept.append((name, body, stored, full_names(db, f"v_{name}") + ["nosuch"]))
    found, asked = [], 0

    def ask_all(when):
        nonlocal asked
        for name, body, stored, refs in kept:
            for clause, forms in full_name_statements(name, body, refs):
                got = {f: answer(db, sql) for f, sql in forms.items() if f != "matview" or stored}
                asked += 1
                first = got["view"]
                found.extend((seed, when, body, clause, f, first, a) for f, a in got.items() if a != first)

    ask_all("fresh")
    db.close()
    db = _core.connect(path, key=KEY, options=fast)
    ask_all("reopened")
    db.close()
    assert kept and asked
    assert not found, f"{len(found)} disagreements, first: {found[0]}"
