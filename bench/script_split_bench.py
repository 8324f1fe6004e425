"""Reading scripts through the shell's statement splitter: this build against a
reference build, interleaved on the same cores, as ratios.

    PYTHONPATH=build/dev/py .venv/bin/python bench/script_split_bench.py /work/ref-bb07e1c/build/py

Workloads, each piped into the shell (`rerevuziz --passphrase-fd 3 DB < script`):
  comments   BENCH_COMMENT_MB [200] MB of comment lines and one INSERT: the
             splitter alone, no statement to run
  triggers   BENCH_TRIGGERS [2000] CREATE TRIGGER statements of three body
             statements each, with their tables: the parser's check at each
             semicolon of a trigger
Environment: BENCH_REPEATS [3] timed runs of each (median shown), BENCH_DIR
[a temp dir]. The reference is given as the directory holding its `rerevuziz`
package; without one only this build's figures are printed.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench"
CODE = "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"


def shell(py_path, args, stdin_path):
    env = dict(os.environ, PYTHONPATH=py_path)
    rfd, wfd = os.pipe()
    os.write(wfd, KEY.encode() + b"\n")
    os.close(wfd)
    try:
        with open(stdin_path, "rb") as stdin:
            start = time.perf_counter()
            r = subprocess.run([sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), *args], stdin=stdin,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, pass_fds=(rfd,))
            elapsed = time.perf_counter() - start
    finally:
        os.close(rfd)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace")[-500:])
    return elapsed


def new_db(py_path, path):
    if os.path.exists(path):
        os.remove(path)
    for side in (path + ".key",):
        if os.path.exists(side):
            os.remove(side)
    env = dict(os.environ, PYTHONPATH=py_path)
    code = ("import sys; from rerevuziz import _core; _core.connect(sys.argv[1], key=sys.argv[2], create=True, "
            "options=_core.DatabaseOptions(argon2_profile='iot')).close()")
    subprocess.run([sys.executable, "-c", code, path, KEY], check=True, env=env)


def write_comments(path, mb):
    line = "-- " + "x" * 76 + "\n"
    block = line * 1000
    with open(path, "w") as f:
        for _ in range(mb * 1_000_000 // len(block)):
            f.write(block)
        f.write("CREATE TABLE t (id INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1);\n")


def write_triggers(path, n):
    with open(path, "w") as f:
        f.write("CREATE TABLE ev (id INTEGER PRIMARY KEY, \"begin\" INTEGER);\nCREATE TABLE log (n INTEGER, m TEXT);\n")
        for i in range(n):
            f.write(f"CREATE TRIGGER tr{i} AFTER INSERT ON ev FOR EACH ROW BEGIN\n"
                    f"  INSERT INTO log SELECT NEW.id, 'a; END' AS case;\n"
                    f"  UPDATE log SET m = 'b' WHERE n = NEW.begin;\n"
                    f"  DELETE FROM log WHERE m = 'c';\nEND;\n")


def main():
    ours = os.environ.get("PYTHONPATH", "")
    ref = sys.argv[1] if len(sys.argv) > 1 else None
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="split_bench_")
    comments = os.path.join(base, "comments.sql")
    triggers = os.path.join(base, "triggers.sql")
    write_comments(comments, int(os.environ.get("BENCH_COMMENT_MB", "200")))
    write_triggers(triggers, int(os.environ.get("BENCH_TRIGGERS", "2000")))
    builds = [("this", ours)] + ([("ref", ref)] if ref else [])
    for name, script in (("comments", comments), ("triggers", triggers)):
        times = {b: [] for b, _ in builds}
        for _ in range(repeats):
            for b, py in builds:  # interleaved
                db = os.path.join(base, f"{b}.qdb")
                new_db(py, db)
                times[b].append(shell(py, [db], script))
        med = {b: statistics.median(t) for b, t in times.items()}
        line = f"{name:9} {os.path.getsize(script) / 1e6:7.1f} MB  this {med['this']:.2f} s"
        if ref:
            line += f"  ref {med['ref']:.2f} s  this/ref {med['this'] / med['ref']:.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
