"""What a reader answers, read the same way before and after a rename: the
rows and column names of each view and materialized view, and what a
trigger writes. Shared by the rename tests and scripts/rename_pg_compare.py,
whose random readers and rename histories come from `random_case`."""

import random

KEYWORDS = ["order", "select", "end"]
# Names a trigger body gives its own rows: NEW and OLD, and the transition
# table of the statement trigger (`own_readers`).
ROW_NAMES = ["old", "new", "nt"]


def split_name(name):
    """A shown column name as (qualifier, own name): `t.b` answers to b."""
    q, dot, own = name.rpartition(".")
    return (q, own) if dot else ("", name)


def names_kept(before, after):
    """Each column keeps its own name; a qualifier it showed may be dropped
    (`t.z AS b` shows b) but never changed (a join's `*` keeps `t.a`)."""
    if len(before) != len(after):
        return False
    for b, a in zip(before, after):
        (bq, bo), (aq, ao) = split_name(b), split_name(a)
        if bo != ao or (aq and aq != bq):
            return False
    return True


def sort_key(row):
    return [(v is None, repr(v)) for v in row]


def read(db, sql):
    """(column names, rows in a fixed order), or the error's text."""
    try:
        r = db.query(sql)
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return ("error", str(e))
    return (list(r.columns), sorted(r.rows, key=sort_key))


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def reader_answers(db, name):
    """A reader's rows and column names, and the rows each column gives when
    read by its own name (where that name is its alone)."""
    cols, rows = read(db, f"SELECT * FROM {quoted(name)}")
    if cols == "error":
        return (cols, rows)
    owns = [split_name(c)[1] for c in cols]
    by_name = {}
    for own in owns:
        if owns.count(own) == 1:
            by_name[own] = read(db, f"SELECT {quoted(own)} FROM {quoted(name)}")[1]
    return (cols, rows, by_name)


def same_answers(before, after):
    if before[0] == "error" or after[0] == "error":
        return before == after
    return names_kept(before[0], after[0]) and before[1:] == after[1:]


# ---- random readers and renames ----

POOL = ["a", "b", "c", "x", "y", "id2", "k"] + KEYWORDS
TABLE_POOL = ["t", "u", "w", "q", "r"] + KEYWORDS + ROW_NAMES


class Schema:
    """The tables and their columns as the renames leave them, for making
    statements; readers are stored texts and keep their own names."""

    def __init__(self, rnd, tables=3):
        self.rnd = rnd
        self.tables = {}
        names = ["t", "u", "w"][:tables]
        for n in names:
            cols = rnd.sample(["a", "b", "c", "x", "y"], 3)
            self.tables[n] = ["id"] + cols
        self.current = {n: n for n in names}  # each table's first name -> its name now

    def ddl(self):
        out = []
        for t, cols in self.tables.items():
            out.append(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, " + ", ".join(f"{c} INTEGER" for c in cols[1:]) + ")")
            rows = []
            for i in range(1, 6):
                vals = [str(i)] + [("NULL" if self.rnd.random() < 0.1 else str(self.rnd.randint(0, 4))) for _ in cols[1:]]
                rows.append("(" + ", ".join(vals) + ")")
            out.append(f"INSERT INTO {t} VALUES " + ", ".join(rows))
        return out

    def own_readers(self):
        """A generated column, an index expression and triggers over the
        first two tables (this engine's forms: not run in PostgreSQL); the
        triggers write into lg for every row an UPDATE touches, reading NEW
        and OLD beside the other table, and once for the statement, reading
        its transition tables beside the other table."""
        (t, tc), (u, uc) = list(self.tables.items())[:2]
        a, b = tc[1], tc[2]
        x = self.rnd.choice(uc[1:])
        return [
            f"ALTER TABLE {t} ADD COLUMN g INTEGER GENERATED ALWAYS AS ({a} * 10 + {b}) VIRTUAL",
            f"CREATE INDEX {t}_e ON {t} (({b} + 1))",
            "CREATE TABLE lg (n INTEGER PRIMARY KEY, v INTEGER)",
            f"CREATE TRIGGER tr AFTER UPDATE ON {t} FOR EACH ROW BEGIN INSERT INTO lg "
            f"SELECT NEW.id, (SELECT count(*) FROM {u} WHERE {u}.{x} = {a}) FROM {t} WHERE {t}.id = NEW.id; END",
            f"CREATE TRIGGER tro AFTER UPDATE ON {t} FOR EACH ROW BEGIN INSERT INTO lg "
            f"SELECT OLD.id + 100, (SELECT count(*) FROM {u} WHERE {u}.{x} = NEW.{b}) * 10 + count(*) FROM {u} "
            f"WHERE {u}.id <= OLD.id; END",
            f"CREATE TRIGGER trs AFTER UPDATE ON {t} REFERENCING OLD TABLE AS ot NEW TABLE AS nt FOR EACH STATEMENT "
            f"BEGIN INSERT INTO lg SELECT 1000, (SELECT count(*) FROM nt JOIN {u} ON {u}.id = nt.id) * 10 "
            f"+ (SELECT count(*) FROM ot WHERE ot.{a} IS NOT NULL); END",
        ]

    def trigger_probe(self):
        """The statements that make the trigger write, by the table's name now."""
        return f"UPDATE {w(self.current[list(self.current)[0]])} SET id = id"


def w(name):
    return quoted(name) if name in KEYWORDS or name in ROW_NAMES else name


# The reader forms, over two tables t1 and t2: a and b are t1's columns, x
# and y t2's, k a name for an alias.
FORMS = [
    "SELECT {t1}.{a}, {t1}.id FROM {t1}",
    "SELECT s.id, s.{a}, {b} + 1 AS p FROM {t1} s WHERE s.{b} IS NOT NULL",
    "SELECT {t1}.id, {a}, {x} FROM {t1} JOIN {t2} ON {t1}.id = {t2}.id",
    "SELECT * FROM {t1} JOIN {t2} ON {t1}.id = {t2}.id",
    "SELECT * FROM {t1} WHERE {a} > 1",
    "SELECT id FROM {t1} WHERE EXISTS (SELECT 1 FROM {t2} WHERE {t2}.{x} = {a})",
    "SELECT id FROM {t1} WHERE {a} IN (SELECT {t2}.{x} FROM {t2} WHERE {t2}.id <> {b})",
    "SELECT id, (SELECT count(*) FROM {t2} WHERE {t2}.{x} = {a}) AS n FROM {t1}",
    "SELECT {t1}.id, l.{x} FROM {t1}, LATERAL (SELECT {t2}.{x} FROM {t2} WHERE {t2}.id = {a}) AS l",
    "SELECT id, {a} AS {k} FROM {t1} WHERE {b} IS NOT NULL ORDER BY {b}, id LIMIT 3",
    "SELECT * FROM {t1}, {t2} WHERE {a} < {x}",
    "SELECT {t1}.id, {a} FROM {t1} WHERE {t1}.id IN (SELECT {t2}.id FROM {t2} WHERE {x} = {b})",
    # An inner alias takes the outer table's name: a bare outer name that a
    # rename lets the inner source capture is qualified once that source is
    # aliased afresh.
    "SELECT id FROM {t1} WHERE EXISTS (SELECT 1 FROM {t2} AS {t1} WHERE {t1}.{x} = {a})",
    # The same two levels down, and beside outer items that show their qualifier.
    "SELECT id FROM {t1} WHERE EXISTS (SELECT 1 FROM {t2} AS {t1} WHERE EXISTS "
    "(SELECT 1 FROM {t2} AS {t1} WHERE {t1}.{x} = {a}))",
    "SELECT {t1}.id, {t1}.{a}, (SELECT max({t1}.{x}) FROM {t2} AS {t1} WHERE {t1}.{y} <> {b}) AS {k} FROM {t1}",
]


def random_reader(rnd, schema):
    """One SELECT over two tables in one of the forms a rename must keep:
    derived names, aliases, joins, `*`, correlated EXISTS / IN / scalar /
    LATERAL subqueries with bare outer names, ORDER BY under an alias."""
    t1, t2 = rnd.sample(list(schema.tables), 2)
    c1, c2 = schema.tables[t1][1:], schema.tables[t2][1:]
    names = dict(t1=t1, t2=t2, a=rnd.choice(c1), b=rnd.choice(c1), x=rnd.choice(c2), y=rnd.choice(c2),
                 k=w(rnd.choice(POOL)))
    return rnd.choice(FORMS).format(**names)


def random_rename(rnd, schema):
    """An ALTER TABLE statement and, when it is accepted, how it changes
    `schema` (a function)."""
    t = rnd.choice(list(schema.tables))
    if rnd.random() < 0.3:
        new = rnd.choice(TABLE_POOL)

        def apply():
            schema.tables[new] = schema.tables.pop(t)
            for first, now in schema.current.items():
                if now == t:
                    schema.current[first] = new

        return f"ALTER TABLE {w(t)} RENAME TO {w(new)}", apply
    cols = schema.tables[t]
    old = rnd.choice(cols[1:])
    new = rnd.choice(POOL)

    def apply():
        cols[cols.index(old)] = new

    return f"ALTER TABLE {w(t)} RENAME COLUMN {w(old)} TO {w(new)}", apply


def random_case(seed, readers=14):
    """A seed's generator, schema, schema statements and reader texts; the
    renames are drawn one at a time (`random_rename`) against the names the
    accepted ones left."""
    rnd = random.Random(seed)
    schema = Schema(rnd)
    ddl = schema.ddl()
    texts = [random_reader(rnd, schema) for _ in range(readers)]
    return rnd, schema, ddl, texts
