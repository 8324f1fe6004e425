"""Makes the database files beside this script that hold what an older build
stored and this one refuses, for the shell's tests (test_cli_dump.py):

Made with the module of commit c672501, which accepted all of it:

- old_virtual.qdb: rows whose VIRTUAL values this build cannot compute (an
  overflow, a text its INTEGER column refuses, rows added under ADD COLUMN
  ... VIRTUAL), with a view over one of the tables;
- old_views.qdb: views over joins that the name check now refuses;
- old_triggers.qdb: BEFORE and AFTER triggers on a view that still exists,
  which never fire.

Made with the module of commit bb07e1c:

- old_generated.qdb: a DATE column generated from an INTEGER expression
  (VIRTUAL), which a declaration now refuses while this build still reads
  its values (that build refused rows whose value it could not compute).

Each file is made by the build named above, its module on the path and the
commit given:

    PYTHONPATH=<build of COMMIT>/py python3 tests/python/data/make_old_dump_fixtures.py COMMIT

Each file's passphrase is "pw", a test key and no secret; its key file
(.quorvel-keys) and audit log lie beside it. The files are small and kept
in the repository; run this again only to remake them.
"""

import os
import sys

from rerevuziz import _core

HERE = os.path.dirname(os.path.abspath(__file__))
PASSPHRASE = "pw"

FILES = {"c672501": {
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
    "old_triggers.qdb": [
        "CREATE TABLE b (id INTEGER PRIMARY KEY, n INTEGER)",
        "INSERT INTO b VALUES (1, 10)",
        "CREATE VIEW v AS SELECT id, n FROM b",
        "CREATE TRIGGER v_before BEFORE UPDATE ON v BEGIN SELECT 1; END",
        "CREATE TRIGGER v_after AFTER INSERT ON v BEGIN SELECT 1; END",
    ],
}, "bb07e1c": {
    "old_generated.qdb": [
        "CREATE TABLE dt (id INTEGER PRIMARY KEY, a INTEGER, g DATE GENERATED ALWAYS AS (a + 1) VIRTUAL)",
        "INSERT INTO dt (id, a) VALUES (1, 5), (2, 20000), (3, NULL)",
    ],
}}


def make_file(path, script, then=None):
    """A new file at `path` holding what `script` makes, cut after its last
    written page; `then`, given, is called with the connection before it
    closes."""
    for old in (path, path + ".quorvel-keys", path + ".quorvel-audit"):
        if os.path.exists(old):
            os.remove(old)
    db = _core.connect(path, key=PASSPHRASE, create=True)
    try:
        for statement in script:
            db.execute(statement)
        if then:
            then(db)
    finally:
        db.close()
    cut_zero_pages(path)


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in FILES:
        print(f"usage: {sys.argv[0]} {'|'.join(FILES)}", file=sys.stderr)
        return 2
    for name, script in FILES[sys.argv[1]].items():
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
