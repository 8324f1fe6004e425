"""Makes the database files beside this script that hold materialized views
of joins, and views over them, as older builds stored them, for the tests
of their names (test_sql_name_cases.py): each build named a join's columns
in its own way, and this build must read every one of them back alike.

    PYTHONPATH=<build of COMMIT>/py python3 tests/python/data/make_old_name_fixtures.py COMMIT

writes old_names_<COMMIT>.qdb (made with c672501 and bb07e1c), with the
passphrase and the key file of make_old_dump_fixtures.py. Run this again only to remake them.
"""

import os
import sys

from make_old_dump_fixtures import HERE, make_file

SCRIPT = [
    "CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    'CREATE TABLE t2 (id INTEGER PRIMARY KEY, "t0.a" INTEGER, x INTEGER)',
    "CREATE TABLE t3 (k3 INTEGER PRIMARY KEY, z INTEGER)",
    "INSERT INTO t0 VALUES (1, 1, 'p'), (2, 2, 'q'), (3, 3, 'r')",
    "INSERT INTO t2 VALUES (1, 5, 50), (2, 6, 60), (4, 8, 80)",
    "INSERT INTO t3 VALUES (1, 2), (2, 10), (3, NULL), (7, 70)",
    "CREATE VIEW v7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE MATERIALIZED VIEW m7 AS SELECT * FROM t0 JOIN t3 ON t0.id = t3.k3",
    "CREATE MATERIALIZED VIEW mi AS SELECT t0.a, t3.z, t0.id FROM t0 JOIN t3 ON t0.id = t3.k3",
    'CREATE MATERIALIZED VIEW md AS SELECT t0.a, t2."t0.a", t2.x AS "q.x" FROM t0 JOIN t2 ON t0.id = t2.id',
    "CREATE MATERIALIZED VIEW mz AS SELECT * FROM v7 AS iq JOIN t3 ON t3.k3 = 7",
    "CREATE VIEW vm AS SELECT * FROM m7 AS iq WHERE z IS NOT NULL",
    "CREATE VIEW vmi AS SELECT a, z FROM mi",
]


def main(commit):
    make_file(os.path.join(HERE, f"old_names_{commit}.qdb"), SCRIPT)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
