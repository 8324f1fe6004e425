"""Reading scripts through the shell's statement splitter: this build against a
reference build, interleaved on the same cores, as ratios.

    PYTHONPATH=build/dev/py .venv/bin/python bench/script_split_bench.py /work/ref-bb07e1c/build/py

Workloads, each piped into the shell (`rerevuziz --passphrase-fd 3 DB < script`):
  comments   BENCH_COMMENT_MB [200] MB of comment lines and one INSERT: the
             splitter alone, no statement to run
  triggers   BENCH_TRIGGERS [300] CREATE TRIGGER statements of three body
             statements each, with their tables: the parser's check at each
             semicolon of a trigger. Creating a trigger costs the engine far
             more than reading it, so each build also runs the same statements
             through `connect().execute` ("direct"), and "piped/direct" is
             what reading them through the splitter adds.
  body       one CREATE TRIGGER whose body holds BENCH_BODY_MB [40] MB of
             statements: the splitter's reading of one long body, shown as the
             shell's CPU (user + system) as well
Environment: BENCH_REPEATS [3] timed runs of each (median shown), BENCH_DIR
[a temp dir], BENCH_WORKLOADS [comments,triggers,body] the workloads to run.
The reference is given as the directory holding its `rerevuziz` package;
without one only this build's figures are printed.
"""

import glob
import json
import os
import resource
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
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = subprocess.run([sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), *args], stdin=stdin,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, pass_fds=(rfd,))
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            elapsed = time.perf_counter() - start
    finally:
        os.close(rfd)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace")[-500:])
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return elapsed, cpu


def new_db(py_path, path):
    for old in glob.glob(glob.escape(path)) + glob.glob(glob.escape(path) + ".*"):  # the file and its side files
        os.remove(old)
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
    statements = ["CREATE TABLE ev (id INTEGER PRIMARY KEY, \"begin\" INTEGER)",
                  "CREATE TABLE log (n INTEGER, m TEXT, PRIMARY KEY (n, m))"]
    for i in range(n):
        statements.append(f"CREATE TRIGGER tr{i} AFTER INSERT ON ev FOR EACH ROW BEGIN\n"
                          f"  INSERT INTO log SELECT NEW.id, 'a; END' AS case;\n"
                          f"  UPDATE log SET m = 'b' WHERE n = NEW.begin;\n"
                          f"  DELETE FROM log WHERE m = 'c';\nEND")
    with open(path, "w") as f:
        f.write("".join(s + ";\n" for s in statements))
    with open(path + ".json", "w") as f:
        json.dump(statements, f)


def write_body(path, mb):
    line = "  INSERT INTO log SELECT NEW.id, 'a; END' AS case;\n"
    with open(path, "w") as f:
        f.write("CREATE TABLE ev (id INTEGER PRIMARY KEY);\n"
                "CREATE TABLE log (n INTEGER, m TEXT, PRIMARY KEY (n, m));\n"
                "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW BEGIN\n")
        block = line * 1000
        for _ in range(mb * 1_000_000 // len(block)):
            f.write(block)
        f.write("END;\n")


def direct(py_path, db, statements_path):
    """The script's statements run one by one without the shell's splitter."""
    env = dict(os.environ, PYTHONPATH=py_path)
    code = ("import json, sys, time; from rerevuziz import _core\n"
            "db = _core.connect(sys.argv[1], key=sys.argv[2])\n"
            "statements = json.load(open(sys.argv[3]))\n"
            "t = time.perf_counter()\n"
            "for q in statements: db.execute(q)\n"
            "print(time.perf_counter() - t)\n")
    r = subprocess.run([sys.executable, "-c", code, db, KEY, statements_path], env=env, capture_output=True, text=True,
                       check=True)
    return float(r.stdout)


def main():
    ours = os.environ.get("PYTHONPATH", "")
    ref = sys.argv[1] if len(sys.argv) > 1 else None
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="split_bench_")
    writers = {"comments": lambda p: write_comments(p, int(os.environ.get("BENCH_COMMENT_MB", "200"))),
               "triggers": lambda p: write_triggers(p, int(os.environ.get("BENCH_TRIGGERS", "300"))),
               "body": lambda p: write_body(p, int(os.environ.get("BENCH_BODY_MB", "40")))}
    builds = [("this", ours)] + ([("ref", ref)] if ref else [])
    for name in os.environ.get("BENCH_WORKLOADS", "comments,triggers,body").split(","):
        script = os.path.join(base, f"{name}.sql")
        writers[name](script)
        times = {b: [] for b, _ in builds}
        cpus = {b: [] for b, _ in builds}
        for _ in range(repeats):
            for b, py in builds:  # interleaved
                db = os.path.join(base, f"{b}.qdb")
                new_db(py, db)
                elapsed, cpu = shell(py, [db], script)
                times[b].append(elapsed)
                cpus[b].append(cpu)
        med = {b: statistics.median(t) for b, t in times.items()}
        cpu = {b: statistics.median(t) for b, t in cpus.items()}
        line = f"{name:9} {os.path.getsize(script) / 1e6:7.1f} MB  this {med['this']:.2f} s ({cpu['this']:.2f} s CPU)"
        if ref:
            line += (f"  ref {med['ref']:.2f} s ({cpu['ref']:.2f} s CPU)  this/ref {med['this'] / med['ref']:.2f}"
                     f" (CPU {cpu['this'] / cpu['ref']:.2f})")
        print(line, flush=True)
        if name == "triggers":
            for b, py in builds:
                runs = []
                for _ in range(repeats):
                    db = os.path.join(base, f"{b}.qdb")
                    new_db(py, db)
                    runs.append(direct(py, db, script + ".json"))
                d = statistics.median(runs)
                print(f"{'':9} {b}: direct {d:.2f} s  piped/direct {med[b] / d:.2f}", flush=True)


if __name__ == "__main__":
    main()
