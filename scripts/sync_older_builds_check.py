"""Pushes between this build's shell and the shells of earlier builds (their
Python modules, given as directories) and prints both sides' summaries:

- a new materialized view that its query cannot refresh over the receiver's
  rows as they were, with rows that the session's table patch makes
  refreshable (it lands) or not (it is refused, named);
- a sender holding back v1, which both sides define otherwise, with v2 over
  v1 and `fine` over a view both define alike, over a receiver whose views
  fill one page or several;
- both ways, a table each side defines otherwise (with a view over it), rows
  refused under a UNIQUE value, a table only the receiver holds and one only
  the sender holds: this build asks a receiver for its verdict after the last
  table, which a receiver of an earlier build answers as an unexpected
  message; the sender then keeps its own summary and names what it held back
  as before.

Run from the worktree, after `make build`:
  PYTHONPATH=build/dev/py .venv/bin/python scripts/sync_older_builds_check.py \\
      /work/ref-c672501/build/py /work/ref-bb07e1c/build/py
"""
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import test_cli_sync as T  # noqa: E402

NEW = os.path.abspath("build/dev/py")


def shell_of(module_dir):
    return ["env", f"PYTHONPATH={module_dir}", sys.executable, "-c",
            "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]


def push(sender, receiver, a_script, b_script, query):
    d = pathlib.Path(tempfile.mkdtemp())
    T.SHELL = shell_of(sender)
    a = T.create(d / "a.db", a_script)
    T.SHELL = shell_of(receiver)
    b = T.create(d / "b.db", b_script)
    listener = T.Listener(b)
    r = subprocess.run(shell_of(sender) + ["--passphrase", "pw", a],
                       input=f".sync 127.0.0.1:{listener.port} {T.KEY}\n", stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=60)
    heard = listener.output()
    print(f"--- sender {sender} (exit {r.returncode})\n{r.stdout.replace(T.PASS_WARNING, '')}"
          f"--- receiver {receiver} (exit {listener.proc.returncode})\n{heard}--- receiver's {query!r}:\n"
          f"{T.csv(b, query)}")


def main(old_builds):
    t = "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n"
    sender_mv = (t + "INSERT INTO t VALUES (1, 5), (2, 6);\nCREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t;\n"
                 "CREATE VIEW over_mv AS SELECT g FROM mv;\nCREATE TABLE later (id INTEGER PRIMARY KEY);\n")
    for old in old_builds:
        for rows in ("(1, 5), (2, 5), (3, 7)", "(1, 5), (2, 5), (3, 5)"):
            for sender, receiver in ((old, NEW), (NEW, old)):
                push(sender, receiver, sender_mv, t + f"INSERT INTO t VALUES {rows};\n",
                     "SELECT * FROM mv ORDER BY g;\n")
        for padding in (0, 120):
            both = ("CREATE TABLE t (id INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1), (20);\n"
                    "CREATE VIEW same AS SELECT id FROM t;\n"
                    + "".join(f"CREATE VIEW pad_{i:03d} AS SELECT id, {i} AS n, 'text to fill pages' AS p FROM t;\n"
                              for i in range(padding)))
            push(old, NEW, both + "CREATE VIEW v1 AS SELECT id FROM t WHERE id > 5;\n"
                                  "CREATE VIEW v2 AS SELECT id FROM v1 WHERE id > 10;\n"
                                  "CREATE VIEW fine AS SELECT id FROM same;\n",
                 both + "CREATE VIEW v1 AS SELECT id FROM t;\n",
                 "SELECT count(*) FROM v2;\nSELECT count(*) FROM fine;\n")


        both = "CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE);\n"
        for sender, receiver in ((old, NEW), (NEW, old)):
            push(sender, receiver,
                 both + "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\n"
                        "CREATE VIEW v AS SELECT id, extra FROM t;\nINSERT INTO u VALUES (1, 'q');\n"
                        "CREATE TABLE fresh (id INTEGER PRIMARY KEY);\nINSERT INTO fresh VALUES (1);\n",
                 both + "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nINSERT INTO u VALUES (2, 'q');\n"
                        "CREATE TABLE only_b (id INTEGER PRIMARY KEY);\n",
                 "SELECT * FROM fresh;\nSELECT * FROM u;\n")


if __name__ == "__main__":
    main(sys.argv[1:])
