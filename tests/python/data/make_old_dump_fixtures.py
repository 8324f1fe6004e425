"""Makes the database files beside this script that hold what an older build
stored and this one refuses, for the dump tests (test_cli_dump.py):

- old_virtual.qdb: rows whose VIRTUAL values this build cannot compute (an
  overflow, a text its INTEGER column refuses, rows added under ADD COLUMN
  ... VIRTUAL), with a view over one of the tables;
- old_views.qdb: views over joins that the name check now refuses.

Made with the module of commit c672501, which accepted all of it:

    PYTHONPATH=<build of c672501>/py python3 tests/python/data/make_old_dump_fixtures.py

Each file's passphrase is "pw", a test key and no secret; its key file
(.quorvel-keys) and audit log lie beside it. The files are small and kept
in the repository; run this again only to remake them.
"""

import os
import sys

from rerevuziz import _core

HERE = os.path.dirname(os.path.abspath(__file__))
PASSPHRASE = "pw"

FILES = {
    "old_virtual.qdb": [
        "CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, "
        "g INTEGER GENERATED ALWAYS AS (a * 1000000000) VIRTUAL)",
        "INSERT INTO big (id, a) VALUES (1, 5), (2, 10000000000000)",
        "CREATE TABLE dbl (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL)",
        "INSERT INTO dbl (id, a) VALUES (1, 1), (2, 9223372036854775807)",
        "CREATE TABLE txt (id INTEGER PRIMARY KEY, a INTEGER, "
        "g INTEGER GENERATED ALWAYS AS (CAST(a AS TEXT) || 'x') VIRTUAL)",
        "INSERT INTO txt (id, a) VALUES (1, 7)",
        "CREATE TABLE added (id INTEGER PRIMARY KEY, a INTEGER)",
        "INSERT INTO added VALUES (1, 3), (2, 40000000000000)",
        "ALTER TABLE added ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 1000000000) VIRTUAL",
        "CREATE VIEW big_ids AS SELECT id, a FROM big",
    ],
    "old_views.qdb": [
        "CREATE TABLE tq (id INTEGER PRIMARY KEY, x INTEGER)",
        "CREATE TABLE r (id INTEGER PRIMARY KEY, y INTEGER)",
        "INSERT INTO tq VALUES (1, 10), (2, 20)",
        "INSERT INTO r VALUES (1, 100)",
        "CREATE VIEW vj2 AS SELECT * FROM tq JOIN r ON tq.id = r.id",
        "CREATE VIEW vj4 AS SELECT id, x FROM vj2",
        "CREATE VIEW vd AS SELECT d.id FROM (SELECT * FROM tq JOIN r ON tq.id = r.id) d",
        "CREATE VIEW v_ok AS SELECT id, x FROM tq",
    ],
}


def make_file(path, script):
    """A new file at `path` holding what `script` makes, cut after its last
    written page."""
    for old in (path, path + ".quorvel-keys", path + ".quorvel-audit"):
        if os.path.exists(old):
            os.remove(old)
    db = _core.connect(path, key=PASSPHRASE, create=True)
    try:
        for statement in script:
            db.execute(statement)
    finally:
        db.close()
    cut_zero_pages(path)


def main():
    for name, script in FILES.items():
        make_file(os.path.join(HERE, name), script)
    return 0


def cut_zero_pages(path):
    """A new file is made at a fixed size; the pages past the last one
    written hold only zeros, and the engine reads a file without them the
    same. Cut, the file stays a few KB."""
    with open(path, "rb") as f:
        data = f.read()
    used = (len(data.rstrip(b"\0")) + 4095) // 4096 * 4096
    with open(path, "wb") as f:
        f.write(data[:used])
    print(os.path.basename(path), os.path.getsize(path), "bytes")


if __name__ == "__main__":
    sys.exit(main())
