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

- the cases of a mixed-build session that once ended it or left a side
  claiming what the other refused: a view both define alike with a column
  named whole `"l.a"`; views over a renamed column sent to an older
  receiver (which gives no verdict back: the sender lists what it sent as
  not confirmed and fails); a matview with a view over it; rows refused
  under a matview both define alike, with a new matview and trigger over it;
- with `--random N`, N random pairs of schemas (whole-name aliases, views
  and matviews over renamed columns, triggers, rows the receiver refuses)
  pushed both ways between this build and each earlier one. Each push is
  checked against the same push between two peers of this build: the
  receiver must end with the same definitions and rows (with those its
  .dump leaves out, written as comments), and the two sides' lines must
  agree unless the sender says it cannot know. The figures are printed at
  the end.

Run from the worktree, after `make build`, with the earlier builds' modules
made by scripts/build_module_at.sh:
  scripts/build_module_at.sh 943f1941 /tmp/ref-943f1941
  scripts/build_module_at.sh 5737de9 /tmp/ref-5737de9
  PYTHONPATH=build/dev/py .venv/bin/python scripts/sync_older_builds_check.py \\
      [--random N] /tmp/ref-943f1941/build/py /tmp/ref-5737de9/build/py

Figures with --random 30 (per direction: sessions, summaries printed on
both sides, receiver as after this build's clean push, lines agreeing,
same names and exit, sender saying it cannot know):
  943f1941 sending: 30, 30, 28, 23, 30, 0; this build sending: 30, 30, 23, 3, 4, 26
  5737de9 sending:  30, 30, 27, 21, 26, 0; this build sending: 30, 30, 23, 3, 4, 26
What is left of them is not the session's doing:
- each side renamed a column under a view with its own build, and the
  builds wrote the renamed item otherwise (943f1941 `l.z AS a`, 5737de9
  `l.z AS "l.a"`, this build `l.z AS l.a`): the view is named as defined
  otherwise on both sides, so the receiver differs from a clean push of
  one build, where it lands;
- an earlier receiver cannot read this build's renamed item (`AS l.a` does
  not parse there) and refuses the view; the sender, which gets no verdict
  back, says it cannot know;
- an earlier sender words its lines its own way, 5737de9 names as not
  synced a new materialized view over a table whose rows were refused
  (which landed here, its records sent), and names nothing it holds back
  when it holds nothing back, so the receiver takes a view of its own that
  the sender's catalog patch did not carry as held back, and leaves out a
  new view over it;
- an earlier receiver does not list the tables it alone holds, which this
  build's sender lists.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import test_cli_sync as T  # noqa: E402

NEW = os.path.abspath("build/dev/py")


def shell_of(module_dir):
    return ["env", f"PYTHONPATH={module_dir}", sys.executable, "-c",
            "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]


def session(sender, receiver, a_script, b_script):
    """One push: the receiver's file, and each side's exit code and lines."""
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
    return b, (r.returncode, r.stdout.replace(T.PASS_WARNING, "")), (listener.proc.returncode, heard)


def push(sender, receiver, a_script, b_script, query):
    b, (code, out), (heard_code, heard) = session(sender, receiver, a_script, b_script)
    print(f"--- sender {sender} (exit {code})\n{out}--- receiver {receiver} (exit {heard_code})\n{heard}"
          f"--- receiver's {query!r}:\n{T.csv(b, query)}")


def state(db):
    """What a push leaves on the receiver, read by this build's shell: the
    objects it holds by kind and name, and the rows each relation gives
    (column names aside: builds name a qualified item differently), with
    whether each materialized view is populated."""
    T.SHELL = shell_of(NEW)
    code, dump = T.shell_code(db, ".dump\n")
    # With those the dump leaves out, written as comments.
    objects = sorted(set(re.findall(r"^(?:-- )?CREATE (TABLE|VIEW|MATERIALIZED VIEW|TRIGGER) \"?(\w+)", dump, re.M)))
    relations = [name for kind, name in objects if kind != "TRIGGER"]
    rows = T.csv(db, "".join(f"SELECT * FROM {name} ORDER BY 1;\n" for name in relations)) if relations else ""
    return (objects, rows, T.csv(db, "SELECT matviewname, ispopulated FROM pg_matviews ORDER BY 1;\n"))


UNSURE = "not confirmed: the receiver, of an earlier build"


def random_scripts(rng):
    """Both sides' statements: tables both hold, views with whole-name
    aliases, views and matviews over a column one side renamed, triggers,
    and rows the receiver refuses (a UNIQUE value it holds elsewhere)."""
    both = ["CREATE TABLE l (id INTEGER PRIMARY KEY, a INTEGER, s TEXT UNIQUE);",
            "CREATE TABLE log (id INTEGER PRIMARY KEY);"]
    a, b = [], []
    for i in range(rng.randint(1, 4)):
        kind = rng.choice(["whole", "plain", "matview"])
        text = {"whole": f'CREATE VIEW w{i} AS SELECT l.id AS "l.a" FROM l;',
                "plain": f"CREATE VIEW p{i} AS SELECT l.a FROM l;",
                "matview": f"CREATE MATERIALIZED VIEW m{i} AS SELECT id, a FROM l;"}[kind]
        where = rng.choice(["both", "a", "b"])
        (both if where == "both" else a if where == "a" else b).append(text)
        if kind != "whole" and rng.random() < 0.5:
            name = {"plain": f"p{i}", "matview": f"m{i}"}[kind]
            a.append(f"CREATE VIEW over{i} AS SELECT * FROM {name};")
        if rng.random() < 0.4:
            a.append(f"CREATE TRIGGER tg{i} AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM l; END;")
    rename = rng.random() < 0.5
    rows_a = [f"INSERT INTO l VALUES ({k}, {k * 10}, 's{k}');" for k in range(1, rng.randint(2, 5))]
    rows_b = ["INSERT INTO l VALUES (100, 1, 's1');"] if rng.random() < 0.4 else []
    tail = ["ALTER TABLE l RENAME COLUMN a TO z;"] if rename else []
    return ("\n".join(both + a + rows_a + tail) + "\n", "\n".join(both + b + rows_b + tail) + "\n")


def named(text):
    """The objects a side's Error lines name (the first quoted name of each)."""
    return {m.group(1) for m in re.finditer(r"^Error: [^']*'([^']*)'", text, re.M)}


def random_check(old_builds, count):
    """Per direction: sessions; both sides printed a summary (no session cut
    short); the receiver holding the same objects and rows as after this
    build's clean push; the two sides' lines agree; they name the same
    objects and exit alike; the sender says it cannot know (and fails)."""
    import random
    figures = {}
    for seed in range(count):
        a_script, b_script = random_scripts(random.Random(seed))
        clean_b, _, _ = session(NEW, NEW, a_script, b_script)
        want = state(clean_b)
        for old in old_builds:
            for sender, receiver in ((old, NEW), (NEW, old)):
                f = figures.setdefault(f"{'older' if sender == old else 'this'} build sending ({old})",
                                       dict.fromkeys(["sessions", "summaries", "same receiver", "lines agree",
                                                     "same names and exit", "sender cannot know"], 0))
                b, (code, out), (heard_code, heard) = session(sender, receiver, a_script, b_script)
                f["sessions"] += 1
                f["summaries"] += all(re.search(r"^(Synced \d+ table|No tables synced)", text, re.M)
                                      for text in (out, heard))
                same = state(b) == want
                f["same receiver"] += same
                agree = T.summary_lines(out) == T.summary_lines(heard) and code == heard_code
                f["lines agree"] += agree
                # An earlier build words its lines its own way: the same
                # objects named on both sides, the same exit.
                f["same names and exit"] += named(out) == named(heard) and code == heard_code
                f["sender cannot know"] += not agree and UNSURE in out and code != 0
                if not same or not agree:
                    print(f"--- seed {seed}: {sender} -> {receiver}{'' if same else ' (receiver differs)'}\n"
                          f"{a_script}--\n{b_script}--- sender (exit {code})\n{out}"
                          f"--- receiver (exit {heard_code})\n{heard}")
    for name, f in figures.items():
        print(f"figures, {name}:", ", ".join(f"{k} {v}" for k, v in f.items()))


def main(old_builds):
    if old_builds[:1] == ["--random"]:
        return random_check(old_builds[2:], int(old_builds[1]))
    issue_cases(old_builds)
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


def issue_cases(old_builds):
    both = "CREATE TABLE l (id INTEGER PRIMARY KEY, a INTEGER);\nCREATE VIEW lv AS SELECT l.id AS \"l.a\" FROM l;\n"
    t = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n"
    for old in old_builds:
        for sender, receiver in ((old, NEW), (NEW, old)):
            push(sender, receiver, both + "INSERT INTO l VALUES (1, 5);\n", both, "SELECT * FROM l;\n")
            push(sender, receiver, t + "CREATE VIEW lv AS SELECT t.a FROM t;\nALTER TABLE t RENAME COLUMN a TO z;\n"
                 "INSERT INTO t VALUES (1, 5);\n",
                 t + "CREATE VIEW lv AS SELECT t.a FROM t;\nALTER TABLE t RENAME COLUMN a TO z;\n",
                 "SELECT * FROM t;\n")
            push(sender, receiver, t + "CREATE VIEW rv AS SELECT t.a FROM t;\nCREATE VIEW rv2 AS SELECT a FROM rv;\n"
                 "CREATE MATERIALIZED VIEW rm AS SELECT id, a FROM t;\nCREATE VIEW rmv AS SELECT a FROM rm;\n"
                 "ALTER TABLE t RENAME COLUMN a TO z;\nINSERT INTO t VALUES (1, 5);\n",
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, z INTEGER);\n", "SELECT * FROM t;\n")
            ms = ("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n"
                  "CREATE MATERIALIZED VIEW ms AS SELECT id, g FROM t;\n")
            push(sender, receiver,
                 ms + "INSERT INTO t VALUES (2, 5);\nCREATE MATERIALIZED VIEW nm AS SELECT count(*) AS n FROM ms;\n"
                 "CREATE TABLE log (id INTEGER PRIMARY KEY);\n"
                 "CREATE TRIGGER tg AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM ms; END;\n",
                 ms + "INSERT INTO t VALUES (1, 5);\nCREATE MATERIALIZED VIEW only_b AS SELECT g, id FROM t;\n",
                 "SELECT * FROM nm;\n")


if __name__ == "__main__":
    main(sys.argv[1:])
