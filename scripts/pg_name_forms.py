"""Names of join-made, dotted and aliased columns beside PostgreSQL 15.

Runs the random statements of tests/python/test_sql_name_forms.py (derived
table and CTE forms, one and two levels deep; LATERAL queries inside
subqueries, reads and writes, inline, as a CTE and as a view) on this build
and on PostgreSQL, and counts the statements whose rows differ or that one
refuses and the other answers. PostgreSQL: a throwaway server of the installed one,
or a running one given by --dsn (scripts/pg_oracle.py).

  .venv/bin/python scripts/pg_name_forms.py [seeds] [--first N] [--dsn CONNINFO]

Rows are compared in any order (NULLs sort last here under DESC, first in
PostgreSQL). A quoted name spelling a join-made column's shown name ("t0.a" for t0's a
in a join's `*`, shown so here and as `a` by PostgreSQL) names nothing in
either; those statements are also counted apart.
"""

import argparse
import os
import sys
import tempfile

import pg_oracle

sys.path.insert(0, os.path.join(pg_oracle.ROOT, "tests", "python"))


def pg_answer(conn, sql):
    try:
        with conn.transaction():
            rows = conn.execute(sql).fetchall()
    except psycopg.Error:
        return "error"
    return sorted(rows, key=repr)


def engine_answer(db, sql):
    try:
        rows = [tuple(r) for r in db.query(sql).rows]
    except _core.QuorvelError:
        return "error"
    return sorted(rows, key=repr)


def shown_name_ref(ref):
    """A quoted ref spelling qualifier.column of a join-made name: not a
    stored dotted column, nor a dotted alias the bodies give ("l.c")."""
    inner = ref[2:] if ref.startswith("s.") else ref
    return inner.startswith('"') and inner not in forms.COLUMN_POOL and not inner.endswith('.c"')


def difference(want, got):
    """How two answers differ: the kind counted, or None when alike."""
    if want == got:
        return None
    if got == "error":
        return "refused here only"
    if want == "error":
        return "refused by PostgreSQL only"
    return "rows differ"


DIFFERENCES = ("refused here only", "refused by PostgreSQL only", "rows differ")


def main(dsn, seeds):
    totals = {"statements": 0, "same": 0, "different": 0, "shown-name refs": 0, "shown-name different": 0}
    split = {kind: 0 for kind in DIFFERENCES}
    examples = []
    conn = pg_oracle.scratch_database(dsn, "names_forms")
    opts = _core.DatabaseOptions(argon2_profile="iot")
    for seed in seeds:
        schema, tables, bodies, refs = forms.plan(seed)
        conn.execute("DROP SCHEMA IF EXISTS s CASCADE")
        conn.execute("CREATE SCHEMA s")
        conn.execute("SET search_path TO s")
        for sql in schema:
            conn.execute(sql)
        # Each seed's file (and its key and audit files) goes with its folder,
        # also when the script is stopped.
        with tempfile.TemporaryDirectory(prefix="quorvel-names-") as folder:
            db = _core.connect(os.path.join(folder, "pg.qdb"), key=forms.KEY, create=True, options=opts)
            try:
                for sql in schema:
                    db.execute(sql)
                for name, body, _ in bodies:
                    if "v_b" in body or "m_b" in body:
                        continue  # PostgreSQL cannot store bodies whose names repeat
                    for clause, stmts in forms.statements(name, body, refs[name]):
                        for form in ("derived", "cte"):
                            sql = stmts[form]
                            want, got = pg_answer(conn, sql), engine_answer(db, sql)
                            shown = any(shown_name_ref(r) and r in clause for r in refs[name])
                            totals["statements"] += 1
                            if shown:
                                totals["shown-name refs"] += 1
                            kind = difference(want, got)
                            if kind is None:
                                totals["same"] += 1
                            elif shown:
                                totals["shown-name different"] += 1
                            else:
                                totals["different"] += 1
                                split[kind] += 1
                                if len(examples) < 10:
                                    examples.append((sql, want, got))
            finally:
                db.close()
    conn.close()
    pg_oracle.drop_database(dsn, "names_forms")
    for k, v in totals.items():
        print(f"{k}: {v}")
        if k == "different":
            for kind in DIFFERENCES:
                print(f"  {kind}: {split[kind]}")
    for sql, want, got in examples:
        print("---", sql, "\n  postgres:", want, "\n  engine:  ", got)


def pg_lateral_answer(conn, clause, sql):
    """As the self-consistency test reads a statement: a write's answer is o
    after it, rolled back."""
    if clause not in forms.LATERAL_WRITES:
        return pg_answer(conn, sql)
    rows = "error"
    try:
        with conn.transaction():
            conn.execute(sql)
            rows = sorted(conn.execute("SELECT * FROM o").fetchall(), key=repr)
            raise psycopg.Rollback()
    except psycopg.Error:
        pass
    return rows


def engine_lateral_answer(db, clause, sql):
    a = forms.lateral_answer(db, clause, sql)
    return "error" if a[0] == "error" else sorted((tuple(r) for r in a[1]), key=repr)


def compare_lateral(dsn, seeds):
    """LATERAL inside subqueries (reads and writes), in the inline, CTE and
    view forms of the self-consistency test."""
    totals = {"statements": 0, "accepted by both": 0, "refused by both": 0, "refused here only": 0,
              "refused by PostgreSQL only": 0, "rows differ": 0}
    examples = []
    conn = pg_oracle.scratch_database(dsn, "names_lateral")
    opts = _core.DatabaseOptions(argon2_profile="iot")
    for seed in seeds:
        schema, froms = forms.lateral_plan(seed)
        conn.execute("DROP SCHEMA IF EXISTS s CASCADE")
        conn.execute("CREATE SCHEMA s")
        conn.execute("SET search_path TO s")
        db = _core.connect(key=forms.KEY, options=opts)
        for sql in schema:
            conn.execute(sql)
            db.execute(sql)
        for n, src in enumerate(froms):
            view = f"CREATE VIEW v_lat{n} AS SELECT lv FROM {src}"
            try:
                with conn.transaction():
                    conn.execute(view)
                pg_view = True
            except psycopg.Error:
                pg_view = False
            try:
                db.execute(view)
                our_view = True
            except _core.QuorvelError:
                our_view = False
            for clause, stmts in forms.lateral_statements(n, src):
                for form, sql in stmts.items():
                    if form == "view" and not (pg_view and our_view):
                        continue
                    want, got = pg_lateral_answer(conn, clause, sql), engine_lateral_answer(db, clause, sql)
                    totals["statements"] += 1
                    if want == "error" and got == "error":
                        totals["refused by both"] += 1
                    elif got == "error":
                        totals["refused here only"] += 1
                    elif want == "error":
                        totals["refused by PostgreSQL only"] += 1
                    else:
                        totals["accepted by both"] += 1
                        if want != got:
                            totals["rows differ"] += 1
                    if want != got and len(examples) < 10:
                        examples.append((sql, want, got))
        db.close()
    conn.close()
    pg_oracle.drop_database(dsn, "names_lateral")
    print("LATERAL inside subqueries:")
    for k, v in totals.items():
        print(f"  {k}: {v}")
    for sql, want, got in examples:
        print("---", sql, "\n  postgres:", want, "\n  engine:  ", got)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seeds", nargs="?", type=int, default=40, help="how many seeds (default 40)")
    parser.add_argument("--first", type=int, default=1000, help="the first seed (default 1000)")
    parser.add_argument("--only", choices=["bodies", "lateral"],
                        help="run only the bodies' clauses, or only the LATERAL subqueries")
    pg_oracle.add_server_options(parser)
    args, psycopg, _core = pg_oracle.start(parser)
    import test_sql_name_forms as forms
    seeds = range(args.first, args.first + args.seeds)
    with pg_oracle.server(args.dsn) as dsn:
        if args.only != "lateral":
            main(dsn, seeds)
        if args.only != "bodies":
            compare_lateral(dsn, seeds)
