"""Names of join-made, dotted and aliased columns beside PostgreSQL 15.

Runs the random statements of tests/python/test_sql_name_forms.py (derived
table and CTE forms, one and two levels deep) on this build and on
PostgreSQL, and counts the statements whose rows differ or that one refuses
and the other answers. PostgreSQL: a throwaway server of the installed one,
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
psycopg = pg_oracle.require_psycopg()
_core = pg_oracle.require_engine()

import test_sql_name_forms as forms  # noqa: E402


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


def main(dsn, seeds):
    totals = {"statements": 0, "same": 0, "different": 0, "shown-name refs": 0, "shown-name different": 0}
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
        path = os.path.join(tempfile.mkdtemp(), "pg.qdb")
        db = _core.connect(path, key=forms.KEY, create=True, options=opts)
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
                    if want == got:
                        totals["same"] += 1
                    elif shown:
                        totals["shown-name different"] += 1
                    else:
                        totals["different"] += 1
                        if len(examples) < 10:
                            examples.append((sql, want, got))
        db.close()
    conn.close()
    pg_oracle.drop_database(dsn, "names_forms")
    for k, v in totals.items():
        print(f"{k}: {v}")
    for sql, want, got in examples:
        print("---", sql, "\n  postgres:", want, "\n  engine:  ", got)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seeds", nargs="?", type=int, default=40, help="how many seeds (default 40)")
    parser.add_argument("--first", type=int, default=1000, help="the first seed (default 1000)")
    pg_oracle.add_server_options(parser)
    args = parser.parse_args()
    with pg_oracle.server(args.dsn) as dsn:
        main(dsn, range(args.first, args.first + args.seeds))
