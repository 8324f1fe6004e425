"""Makes the database file beside this script whose definitions an earlier
build stored, for the sync tests (test_cli_sync.py):

- old_definitions.qdb: the tables, views, materialized views (one made over
  an empty table) and triggers of `OLD_DEFINITIONS`, as commit bb07e1c stored
  them (names quoted in the stored texts), with a few rows.

Made with the module of commit bb07e1c:

    PYTHONPATH=<build of bb07e1c>/py python3 tests/python/data/make_old_sync_fixtures.py

The passphrase is "pw", a test key and no secret; the key file
(.quorvel-keys) and audit log lie beside the file. Run this again only to
remake it.
"""

import os
import sys

from rerevuziz import _core

HERE = os.path.dirname(os.path.abspath(__file__))
PASSPHRASE = "pw"

# The same statements make the other side's file in the tests.
OLD_DEFINITIONS = [
    "CREATE TABLE zb (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE ze (id INTEGER PRIMARY KEY, a INTEGER)",
    "CREATE TABLE zlog (id INTEGER PRIMARY KEY, n INTEGER)",
    'CREATE VIEW vz AS SELECT id AS "x", a FROM "zb" WHERE a > 1',
    "CREATE MATERIALIZED VIEW mq AS SELECT count(*) AS n, coalesce(sum(a), 0) AS s FROM zb",
    "CREATE MATERIALIZED VIEW me AS SELECT id, a FROM ze",
    "CREATE TRIGGER tz AFTER INSERT ON zb FOR EACH ROW BEGIN UPDATE zlog SET n = n + 1 WHERE id = NEW.a; END",
    "CREATE TRIGGER tzs AFTER INSERT ON zb REFERENCING NEW TABLE AS added FOR EACH STATEMENT "
    "BEGIN INSERT INTO zlog SELECT max(id) + 1000, count(*) FROM added ON CONFLICT DO NOTHING; END",
]
OLD_ROWS = ["INSERT INTO zb VALUES (1, 5), (2, 7)"]


def main():
    from make_old_dump_fixtures import cut_zero_pages  # beside this script

    path = os.path.join(HERE, "old_definitions.qdb")
    for old in (path, path + ".quorvel-keys", path + ".quorvel-audit"):
        if os.path.exists(old):
            os.remove(old)
    db = _core.connect(path, key=PASSPHRASE, create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    try:
        for statement in OLD_DEFINITIONS + OLD_ROWS:
            db.execute(statement)
    finally:
        db.close()
    cut_zero_pages(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
