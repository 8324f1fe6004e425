#!/usr/bin/env python3
"""Random readers and rename histories run here and in PostgreSQL 15 side by
side (the generator of tests/python/test_rename_readers.py). PostgreSQL keeps
a view's bindings by identity, so after each rename both must give each
reader the same rows and the same column names (own names: `t.b` shows b in
PostgreSQL). Prints the counts and every difference.

    .venv/bin/python scripts/rename_pg_compare.py [seeds] [first seed] [--dsn CONNINFO]

PostgreSQL: a throwaway server of the installed one, or a running one given
by --dsn (scripts/pg_oracle.py).
"""

import argparse
import os
import sys

import pg_oracle

sys.path.insert(0, os.path.join(pg_oracle.ROOT, "tests", "python"))

DB = "quorvel_rename_cmp"


def pg_run(pg, sql):
    try:
        pg.execute(sql)
    except psycopg.Error as e:
        return str(e).splitlines()[0]
    return None


def pg_answers(pg, name):
    cur = pg.execute(f'SELECT * FROM "{name}"')
    return ([d.name for d in cur.description], sorted(cur.fetchall(), key=sort_key))


def ours_run(db, sql):
    try:
        db.execute(sql)
    except Exception as e:  # noqa: BLE001 - a refusal is an answer
        return str(e)
    return None


def main(dsn, seeds, first):
    c = dict(readers_differ_before=0, readers_both=0, readers_ours_only=0, readers_pg_only=0, renames=0, accepted_both=0,
             refused_both=0, refused_ours_only=0, refused_pg_only=0, comparisons=0,
             rows_differ=0, names_differ=0, refresh_fails=0, own_answers_changed=0)
    refused_ours = {}
    for seed in range(first, first + seeds):
        rnd, schema, ddl, texts = random_case(seed)
        pg = pg_oracle.scratch_database(dsn, DB)
        db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
        for s in ddl:
            db.execute(s)
            pg.execute(s)
        readers = []
        for i, text in enumerate(texts):
            kind = "MATERIALIZED VIEW" if i % 3 == 2 else "VIEW"
            ours = ours_run(db, f"CREATE {kind} r{i} AS {text}")
            theirs = pg_run(pg, f"CREATE {kind} r{i} AS {text}")
            if ours is None and theirs is None:
                readers.append(f"r{i}")
                c["readers_both"] += 1
            else:
                if ours is None:
                    c["readers_ours_only"] += 1
                elif theirs is None:
                    c["readers_pg_only"] += 1
                # a reader only one side made is left out of the other
                if ours is None:
                    db.execute(f"DROP {kind} r{i}")
                if theirs is None:
                    pg.execute(f"DROP {kind} r{i}")
        before = {r: reader_answers(db, r) for r in readers}
        # Only readers that answer as PostgreSQL does before any rename are compared.
        for r in list(readers):
            if before[r][0] == "error" or before[r][1] != pg_answers(pg, r)[1]:
                c["readers_differ_before"] += 1
                print(f"seed {seed}: {r} answers otherwise before any rename: {texts[int(r[1:])]}")
                readers.remove(r)
        for _ in range(10):
            sql, apply = random_rename(rnd, schema)
            c["renames"] += 1
            ours, theirs = ours_run(db, sql), pg_run(pg, sql)
            if ours is not None and theirs is not None:
                c["refused_both"] += 1
                continue
            if ours is not None:
                c["refused_ours_only"] += 1
                why = ours.split("cannot follow it (")[-1].rstrip(")")
                refused_ours.setdefault(why, []).append((seed, sql, ours))
                break  # the two schemas part here
            if theirs is not None:
                c["refused_pg_only"] += 1
                print(f"seed {seed}: PostgreSQL refuses {sql}: {theirs}")
                break
            c["accepted_both"] += 1
            apply()
            for r in readers:
                mv = r[1:].isdigit() and int(r[1:]) % 3 == 2
                if mv:
                    failed = ours_run(db, f"REFRESH MATERIALIZED VIEW {r}")
                    if failed:
                        c["refresh_fails"] += 1
                        print(f"seed {seed} {sql}: REFRESH {r} fails here: {failed}")
                    pg.execute(f"REFRESH MATERIALIZED VIEW {r}")
                c["comparisons"] += 1
                mine = reader_answers(db, r)
                if not same_answers(before[r], mine):
                    c["own_answers_changed"] += 1
                    print(f"seed {seed} {sql}: {r} changed: {before[r]} -> {mine}")
                cols, rows = pg_answers(pg, r)
                if mine[0] == "error":
                    c["rows_differ"] += 1
                    print(f"seed {seed} {sql}: {r} fails here: {mine[1]}")
                    continue
                if [split_name(n)[1] for n in mine[0]] != cols:
                    c["names_differ"] += 1
                    print(f"seed {seed} {sql}: {r} names {mine[0]} vs {cols}")
                if mine[1] != rows:
                    c["rows_differ"] += 1
                    print(f"seed {seed} {sql}: {r} rows {mine[1]} vs {rows}")
        db.close()
        pg.close()
    for k, v in c.items():
        print(f"{k}: {v}")
    for why, cases in sorted(refused_ours.items(), key=lambda kv: -len(kv[1])):
        print(f"refused here only ({len(cases)}): {why}; e.g. seed {cases[0][0]}: {cases[0][1]}: {cases[0][2]}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seeds", nargs="?", type=int, default=100, help="how many seeds (default 100)")
    parser.add_argument("first", nargs="?", type=int, default=0, help="the first seed (default 0)")
    pg_oracle.add_server_options(parser)
    args, psycopg, _core = pg_oracle.start(parser)
    from rename_readers import random_case, random_rename, reader_answers, same_answers, sort_key, split_name
    with pg_oracle.server(args.dsn) as dsn:
        main(dsn, args.seeds, args.first)
        pg_oracle.drop_database(dsn, DB)
