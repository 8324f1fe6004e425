"""Programs whose threads are inside the module's calls when the program ends
or forks: every kind of work that runs engine code or calls back into Python,
every way a program ends, forks while another thread connects or queries,
and exits that wait for such a thread (atexit handlers registered before the
module's import: logging's shutdown, a queue listener's stop, a join, a
thread that connects). Each program is a child process; it must end as its
main thread asked, within TIMEOUT, print nothing else, lose nothing it
acknowledged, and its forked children must finish. `make test-asan` runs this file against the module
built with the sanitizers, where any report fails the program.

QUORVEL_EXIT_MATRIX_RUNS sets how many times each program runs (1 by
default); scripts/exit_matrix.py runs the matrix many times and counts."""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = int(os.environ.get("QUORVEL_EXIT_MATRIX_RUNS", "1"))
KINDS = ["query", "recall", "rerank", "agent"]
EXITS = ["return", "sys_exit", "exception", "late_atexit", "sigint"]
FORKS = ["fork_connect", "fork_query", "fork_from_thread"]
# Programs whose exit waits for a thread inside the module's calls: code the
# atexit handlers registered before the module's import run, after its own.
WAITERS = ["logging_handler", "queue_listener", "join_daemon", "connect_in_atexit"]
if sys.version_info >= (3, 12):
    WAITERS.remove("connect_in_atexit")  # a thread can no longer be started from an atexit handler
# What each way of ending leaves: the exit status, and the last line of
# stderr (only the main thread's traceback may be there).
ENDINGS = {"return": (0, None), "sys_exit": (3, None), "exception": (1, "RuntimeError: the program failed"),
           "late_atexit": (0, None)}
# Ctrl-C once the exit has begun (the program sends itself SIGINT while its
# main thread is in the module's exit hook or past it): any of these
# statuses, and nothing on stderr that tells of a death (below).
SIGINT_STATUSES = (0, 1, 130)
# Generous: a program runs for about a second, far longer under the sanitizers.
TIMEOUT = int(os.environ.get("QUORVEL_EXIT_MATRIX_TIMEOUT", "600"))
SANITIZER_MARKS = ("Sanitizer", "runtime error:", "AddressSanitizer", "LeakSanitizer")

PROGRAM = r'''
import atexit, os, sys, threading, time
from rerevuziz import _core

KIND, ENDING, BASE = sys.argv[1], sys.argv[2], sys.argv[3]
DAEMONS = int(os.environ.get("QUORVEL_EXIT_MATRIX_DAEMONS", "3"))
options = _core.DatabaseOptions(argon2_profile="iot")
DIM = 16

def ack(*fields):
    # One write of the whole line: threads' lines never interleave.
    os.write(1, (" ".join(map(str, fields)) + "\n").encode())

# Set as the main thread ends when Ctrl-C is to come: from then on a daemon
# thread's callback stays under way (the program's code runs, a millisecond
# at a time), so the exit's wait for it is what the interrupt stops.
linger_at_exit = threading.Event()

def linger():
    while linger_at_exit.is_set() and threading.current_thread().daemon:
        time.sleep(0.001)

class PyEmbedder:
    dim, model_id, metric = DIM, "py", "cosine"
    def __init__(self):
        self.inner = _core.MockEmbedder(DIM)
    def embed_with_cancel(self, texts, cancel_token):
        linger()
        return self.inner.embed(texts)

class PyReranker:
    model_id = "py-reranker"
    def rerank_with_cancel(self, query, passages, cancel_token):
        linger()
        return [float(len(p) % 7) for p in passages]

class PyModel:
    model_id = "py-model"
    def complete(self, request):
        linger()
        return {"content": "done", "usage": {"input_tokens": 3, "output_tokens": 1, "cost_usd": 0.0}}

def start(make_work, daemon, rounds=None):
    def loop():
        work = make_work()
        n = 0
        while rounds is None or n < rounds:
            work()
            n += 1
    t = threading.Thread(target=loop, daemon=daemon)
    t.start()
    return t

def query_worker(i):
    # Each thread its own file, opened on the thread (a Database belongs to
    # the thread that opened it): `work` is made there.
    db = _core.connect(f"{BASE}.q{i}", key="k", create=True, options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")
    db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
               "SELECT x, x % 13, x FROM c")
    count = [3000]
    def work():
        db.query("SELECT g, count(*), sum(v) FROM t GROUP BY g")
        count[0] += 1
        db.execute("INSERT INTO t VALUES ($1, 0, 0)", [count[0]])
        ack("q", i, count[0])
    return work

def memory_work(m, i, region):
    count = [0]
    def work():
        m.recall(region, text="note", k=5)
        count[0] += 1
        m.remember(region, dict(kind=f"w{i}", text=f"note {i} {count[0]}", payload={}))
        ack("m", region, i, count[0])
    return work

ready = []
if KIND == "query":
    ready = [lambda i=i: query_worker(i) for i in range(DAEMONS + 1)]
elif KIND in ("recall", "rerank"):
    db = _core.connect(f"{BASE}.m", key="k", create=True, options=options)
    m = db.memory()
    m.create_region("r", PyEmbedder())
    m.remember_batch("r", [dict(kind="note", text=f"note {i}", payload={}) for i in range(50)])
    if KIND == "rerank":
        m.set_reranker(PyReranker())
    ready = [lambda i=i: memory_work(m, i, "r") for i in range(DAEMONS + 1)]
elif KIND == "agent":
    db = _core.connect(f"{BASE}.m", key="k", create=True, region_keys=True, options=options)
    m = db.memory()
    for i in range(DAEMONS + 1):
        m.create_encrypted_region(f"a{i}", _core.MockEmbedder(8))
    def agent_work(i):
        def work():
            _core.Agent(m, f"a{i}", PyModel()).run("state the answer")
        return work
    ready = [lambda i=i: agent_work(i) for i in range(DAEMONS + 1)]

def fork_while(busy, child, in_thread=False):
    # Forks while `busy` is in its call; the forked child must finish. Forked
    # from a thread other than the main one, the child ends as that thread
    # ends: through exit(), which the interpreter never prepares for.
    hung = 0
    for _ in range(3):
        busy.wait()
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            try:
                child()
            except BaseException as e:
                print("child failed:", repr(e), file=sys.stderr, flush=True)
                os._exit(1)
            if in_thread:
                sys.exit(0)
            os._exit(0)
        deadline = time.monotonic() + 120
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if status != 0:
                    print("forked child ended with status", status, file=sys.stderr, flush=True)
                break
            if time.monotonic() > deadline:
                hung += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
    if hung:
        print("forked children hung:", hung, file=sys.stderr, flush=True)

def child_connects():
    db = _core.connect(f"{BASE}.child{os.getpid()}", key="k", create=True, options=options)
    assert db.query("SELECT 1 + 1").rows == [(2,)]
    db.close()

if KIND == "fork_connect":
    busy = threading.Event()
    def connect_loop():
        n = 0
        while True:
            n += 1
            busy.set()
            _core.connect(f"{BASE}.c{n}", key="k", create=True, options=options).close()
    threading.Thread(target=connect_loop, daemon=True).start()
    fork_while(busy, child_connects)
elif KIND in ("fork_query", "fork_from_thread"):
    busy = threading.Event()
    def query_loop():
        work = query_worker(0)
        while True:
            busy.set()
            work()
    threading.Thread(target=query_loop, daemon=True).start()
    if KIND == "fork_query":
        fork_while(busy, child_connects)
    else:
        forker = threading.Thread(target=fork_while, args=(busy, child_connects, True))
        forker.start()
        forker.join()
else:
    # One thread that ends on its own (joined at exit), the rest daemons.
    start(ready[0], daemon=False, rounds=5)
    for work in ready[1:]:
        start(work, daemon=True)
    if ENDING == "late_atexit":
        def late():
            time.sleep(0.05)
            own = _core.connect(key="k", options=options)
            own.execute("CREATE TABLE late (x INTEGER PRIMARY KEY)")
            own.execute("INSERT INTO late VALUES (1), (2)")
            own.query("SELECT count(*) FROM late")
        atexit.register(late)
    if ENDING == "sigint":
        import signal
        exit_begun = threading.Event()
        def interrupt_the_exit():
            exit_begun.wait()
            # The main thread runs no Python frame of its own in the hook.
            while threading.main_thread().ident in sys._current_frames():
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_the_exit, daemon=True).start()
        # Registered after the module's import: runs right before its hook.
        atexit.register(exit_begun.set)
    time.sleep(0.4)
    if ENDING == "sigint":
        linger_at_exit.set()
    if ENDING == "sys_exit":
        sys.exit(3)
    if ENDING == "exception":
        raise RuntimeError("the program failed")
'''

# The waiting programs. Each imports the module only after what must run
# after its exit hook, writes rows 1, 2, ... into table t of BASE.q0 (one
# acknowledgement per row), and ends once one row is acknowledged.
WAITER_PROGRAM = r'''
import atexit, logging, logging.handlers, os, queue, sys, threading, time

KIND, ENDING, BASE = sys.argv[1], sys.argv[2], sys.argv[3]
first = threading.Event()

def ack(n):
    os.write(1, f"q 0 {n}\n".encode())
    first.set()

class RowHandler(logging.Handler):
    """Writes each record as a row, through a database opened on the thread
    that first emits (a Database belongs to the thread that opened it)."""
    def __init__(self):
        super().__init__()
        self.db, self.count = None, 0
    def emit(self, record):
        if self.db is None:
            self.db = open_table()
        self.count += 1
        self.db.execute("INSERT INTO t VALUES ($1, $2)", [self.count, record.getMessage()])
        ack(self.count)

def open_table():
    db = _core.connect(f"{BASE}.q0", key="k", create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, msg TEXT)")
    return db

def log_forever(logger, backlog=lambda: 0):
    def loop():
        while True:
            # Always inside a record's handling; for a listener, a short
            # backlog, which it drains within its stop.
            if backlog() < 5:
                logger.info("a record")
            else:
                time.sleep(0.001)
    threading.Thread(target=loop, daemon=True).start()

worker = None
if KIND == "queue_listener":
    records = queue.Queue()
    listener = logging.handlers.QueueListener(records, RowHandler())
    listener.start()
    atexit.register(listener.stop)
elif KIND == "join_daemon":
    atexit.register(lambda: worker.join())
elif KIND == "connect_in_atexit":
    def connect_on_a_thread():
        def run():
            db = open_table()
            db.execute("INSERT INTO t VALUES (1, 'at exit')")
            db.query("SELECT count(*) FROM t")
            ack(1)
            db.close()
        t = threading.Thread(target=run)
        t.start()
        t.join()
    atexit.register(connect_on_a_thread)

from rerevuziz import _core

if KIND == "logging_handler":
    logger = logging.getLogger("rows")
    logger.addHandler(RowHandler())
    logger.propagate = False
    logger.setLevel(logging.INFO)
    log_forever(logger)
    first.wait(60)
elif KIND == "queue_listener":
    logger = logging.getLogger("rows")
    logger.addHandler(logging.handlers.QueueHandler(records))
    logger.propagate = False
    logger.setLevel(logging.INFO)
    log_forever(logger, records.qsize)
    first.wait(60)
elif KIND == "join_daemon":
    # Ends by itself after two short queries, which it reaches once the
    # program has begun to exit.
    def work():
        db = open_table()
        time.sleep(0.3)
        db.execute("INSERT INTO t VALUES (1, 'late')")
        db.query("SELECT count(*) FROM t")
        ack(1)
    worker = threading.Thread(target=work, daemon=True)
    worker.start()
'''


class ProgramEmbedder:
    """The programs' embedder, to read their region back."""
    dim, model_id, metric = 16, "py", "cosine"

    def __init__(self):
        from rerevuziz import _core
        self.inner = _core.MockEmbedder(16)

    def embed_with_cancel(self, texts, cancel_token):
        return self.inner.embed(texts)


def run_program(kind, ending, base, env=None):
    """Runs one program; returns (exit status, stdout, stderr), the status
    None for a program that did not end within TIMEOUT."""
    program = WAITER_PROGRAM if kind in WAITERS else PROGRAM
    try:
        child = subprocess.run([sys.executable, "-c", program, kind, ending, str(base)], capture_output=True,
                               text=True, timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or "", e.stderr or ""
    return child.returncode, child.stdout, child.stderr


def acknowledged(out):
    """The last count each writer acknowledged: {(file or region, writer): count}."""
    last = {}
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] in ("q", "m"):
            last[tuple(fields[:-1])] = int(fields[-1])
    return last


def lost_writes(kind, base, out):
    """Acknowledged writes not found after the program ended, as texts."""
    from rerevuziz import _core
    lost = []
    acks = acknowledged(out)
    if kind == "query" or kind in WAITERS:
        for (_, i), count in acks.items():
            db = _core.connect(f"{base}.q{i}", key="k")
            try:
                have = db.query("SELECT max(id) FROM t").rows[0][0]
            finally:
                db.close()
            if have < count:
                lost.append(f"{base}.q{i}: acknowledged row {count}, found up to {have}")
    elif kind in ("recall", "rerank") and acks:
        db = _core.connect(f"{base}.m", key="k")
        try:
            m = db.memory()
            m.attach_existing_region("r", ProgramEmbedder())
            for (_, region, i), count in acks.items():
                have = m.count(region, f"w{i}")
                if have < count:
                    lost.append(f"{region}: writer {i} acknowledged {count} atoms, {have} found")
        finally:
            db.close()
    return lost


def fatal_after_interrupt(err):
    """What on stderr says the process died rather than ended, after Ctrl-C
    at exit. Nothing else there can be checked line by line: the interrupt
    stops whichever atexit handler runs (the module's hook or one after it)
    and its report is written while daemon threads whose callbacks the exit
    refused come back to Python and report their failures, the two
    interleaved and cut short by the process's end."""
    return [mark for mark in ("Fatal Python error", "terminate called", "Segmentation fault", "Aborted")
            if mark in err]


def problems(kind, ending, base, env=None):
    """What is wrong with one run of a program: an empty list when nothing."""
    rc, out, err = run_program(kind, ending, base, env)
    found = []
    if rc is None:
        return [f"did not exit within {TIMEOUT} s"]
    if any(mark in err for mark in SANITIZER_MARKS):
        found.append("sanitizer report:\n" + err)
    if "forked children hung" in err:
        found.append("forked children hung")
    if ending == "sigint":
        if rc not in SIGINT_STATUSES:
            found.append(f"exit status {rc}, expected one of {SIGINT_STATUSES}")
        if fatal_after_interrupt(err):
            found.append("stderr:\n" + err)
    else:
        want_rc, last_line = ENDINGS.get(ending, (0, None))
        if rc != want_rc:
            found.append(f"exit status {rc}, expected {want_rc}")
        if last_line is None:
            if err:
                found.append("stderr:\n" + err)
        elif err.strip().splitlines()[-1:] != [last_line] or err.count("Traceback") != 1:
            found.append("stderr:\n" + err)
    if kind not in FORKS:
        found += lost_writes(kind, base, out)
        if kind != "agent" and not acknowledged(out):
            found.append("no write finished before the exit")
    return found


CASES = [(kind, ending) for kind in KINDS for ending in EXITS] + [(kind, "return") for kind in FORKS + WAITERS]


@pytest.mark.parametrize("kind,ending", CASES)
def test_threads_inside_calls_at_exit_and_fork(kind, ending, tmp_path):
    for run in range(RUNS):
        assert problems(kind, ending, tmp_path / f"run{run}") == []
