"""A program whose daemon threads are inside the module when its main thread
ends exits cleanly, and what those threads committed stays committed."""
import subprocess
import sys
import textwrap
import time

import pytest

from rerevuziz import _core

from conftest import KEY

# Several children of each program run at once: the crash this guards against
# depends on where the daemon threads are when the interpreter starts to exit.
RUNS = 6

PREAMBLE = """
import sys, threading, time
from rerevuziz import _core
options = _core.DatabaseOptions(argon2_profile="iot")

class SlowEmbedder:
    dim, model_id, metric = 16, "slow", "cosine"
    def __init__(self):
        self.inner = _core.MockEmbedder(16)
    def embed_with_cancel(self, texts, cancel_token):
        time.sleep(0.001)
        return self.inner.embed(texts)

class ArmedEmbedder(SlowEmbedder):
    armed = None
    def embed_with_cancel(self, texts, cancel_token):
        if self.armed:
            self.armed()
        return self.inner.embed(texts)

# Remembers one atom through an embedder that, once its region is made, runs then() first.
def remember_through(then):
    m = _core.connect(key="k", options=options).memory()
    embedder = ArmedEmbedder()
    m.create_region("r", embedder)
    embedder.armed = then
    m.remember("r", dict(kind="note", text="armed", payload={}))

def forever(call):
    def loop():
        while True:
            call()
    threading.Thread(target=loop, daemon=True).start()
"""

PROGRAMS = {
    # Two threads recalling through a Python embedder: the engine calls back
    # into Python from inside the call.
    "recall": """
db = _core.connect(key="k", options=options)
m = db.memory()
m.create_region("r", SlowEmbedder())
m.remember_batch("r", [dict(kind="note", text=f"note {i}", payload={}) for i in range(50)])
for _ in range(2):
    forever(lambda: m.recall("r", text="note", k=5))
time.sleep(0.7)
""",
    # A thread in long engine work that takes the interpreter lock back after.
    "query": """
ready = threading.Event()
def run():
    db = _core.connect(key="k", options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")
    for b in range(5):
        db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                   f"SELECT x + {b * 10000}, x % 97, x FROM c")
    ready.set()
    while True:
        db.query("SELECT g, count(*), sum(v) FROM t GROUP BY g")
threading.Thread(target=run, daemon=True).start()
ready.wait()
time.sleep(0.3)
""",
    # A thread remembering into a file, reporting each acknowledged atom.
    "remember": """
m = _core.connect(sys.argv[1], key="k", create=True, options=options).memory()
m.create_region("r", SlowEmbedder())
count = 0
acknowledged = threading.Event()
def remember():
    global count
    m.remember("r", dict(kind="note", text=f"note {count}", payload={}))
    count += 1
    print(count, flush=True)
    acknowledged.set()
forever(remember)
# Exits with the thread inside a call, after at least one acknowledgement
# however slow the machine is.
acknowledged.wait(60)
time.sleep(0.7)
""",
    # A thread in a query that runs until cancelled, with a token of its
    # own when argv[2] is "token", and the exit hook's wait limit argv[3].
    "long query": """
_core._set_exit_wait_limit(float(sys.argv[3]))
started = threading.Event()
def run():
    db = _core.connect(key="k", options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
               "SELECT x FROM c")
    if sys.argv[2] == "token":
        db.set_cancel(_core.CancelToken())
    started.set()
    db.query("SELECT count(*) FROM t a, t b, t c WHERE a.id + b.id + c.id = 7")
    print("the query ended", flush=True)
threading.Thread(target=run, daemon=True).start()
started.wait()
time.sleep(0.2)
""",
    # A thread that calls back into Python once the exit has begun, joined
    # by an atexit handler that runs after the module's own: the callback
    # fails, and the call returns with that failure instead of waiting.
    "late callback": """
started = threading.Event()
def remember_late():
    m = _core.connect(key="k", options=options).memory()
    m.create_region("r", SlowEmbedder())
    started.set()
    time.sleep(0.3)
    try:
        m.remember("r", dict(kind="note", text="late", payload={}))
        print("remembered", flush=True)
    except Exception as e:
        print(type(e).__name__, e, flush=True)
worker = threading.Thread(target=remember_late, daemon=True)
worker.start()
started.wait()
""",
    # A thread that holds a Python lock across a query, and another whose
    # callback, under way when the exit begins, waits for that lock: the
    # query, cancelled once the exit hook waits, returns to Python at once,
    # so the callback and the exit go on.
    "held lock": """
import atexit
_core._set_exit_wait_limit(60)
lock = threading.Lock()
holding, in_callback, exit_begun = threading.Event(), threading.Event(), threading.Event()
token = _core.CancelToken()
def wait_for_the_lock():
    in_callback.set()
    with lock:
        pass
def query_holding_the_lock():
    db = _core.connect(key="k", options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
               "SELECT x FROM c")
    db.set_cancel(token)
    with lock:
        holding.set()
        try:
            db.query("SELECT count(*) FROM t a, t b, t c WHERE a.id + b.id + c.id = 7")
        except _core.OperationalError:
            pass
def cancel_once_the_hook_waits():
    exit_begun.wait()
    # Once the handler below has run, the main thread lets other threads run
    # with no Python frame of its own only while the module's hook waits.
    while threading.main_thread().ident in sys._current_frames():
        time.sleep(0.001)
    token.cancel()
threading.Thread(target=query_holding_the_lock, daemon=True).start()
holding.wait()
threading.Thread(target=remember_through, args=(wait_for_the_lock,), daemon=True).start()
in_callback.wait()
threading.Thread(target=cancel_once_the_hook_waits, daemon=True).start()
# Registered after the module's import: runs right before its exit hook.
atexit.register(exit_begun.set)
""",
    # A thread whose callback never returns: the exit waits for it once, up
    # to the limit argv[2], and says so once. The handler registered after
    # the module's import runs right before its exit hook and tells when
    # the exit began.
    "stuck callback": """
import atexit
_core._set_exit_wait_limit(float(sys.argv[2]))
in_callback = threading.Event()
def stay():
    in_callback.set()
    threading.Event().wait()
threading.Thread(target=remember_through, args=(stay,), daemon=True).start()
in_callback.wait()
atexit.register(lambda: print(time.monotonic(), flush=True))
""",
    # A thread whose callback is under way when Ctrl-C interrupts the exit's
    # wait for it: the hook gives up, the interpreter finalizes, and the
    # callback's thread is ended by CPython the next time it takes the
    # interpreter lock (here within a millisecond), inside the callback.
    "interrupted wait": """
import atexit, os, signal
in_callback, exit_begun = threading.Event(), threading.Event()
def poll():
    in_callback.set()
    while True:
        time.sleep(0.001)
def interrupt_the_wait():
    exit_begun.wait()
    # The main thread runs no Python frame of its own while the hook waits.
    while threading.main_thread().ident in sys._current_frames():
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=remember_through, args=(poll,), daemon=True).start()
in_callback.wait()
threading.Thread(target=interrupt_the_wait, daemon=True).start()
# Registered after the module's import: runs right before its exit hook.
atexit.register(exit_begun.set)
""",
    # A callback that returns once the exit's wait for it is over (the
    # handler registered before the module's import, which runs after its
    # hook, tells it): it returns as the interpreter finalizes.
    "late return": """
_core._set_exit_wait_limit(0.2)
in_callback = threading.Event()
def return_once_the_wait_is_over():
    in_callback.set()
    hook_over.wait()
threading.Thread(target=remember_through, args=(return_once_the_wait_is_over,), daemon=True).start()
in_callback.wait()
""",
}


def run_children(name, tmp_path, runs=RUNS, args=(), before_import=""):
    program = before_import + textwrap.dedent(PREAMBLE) + textwrap.dedent(PROGRAMS[name])
    # SIGINT at its default when the interpreter starts, so that Python
    # installs its handler: a process started in the background inherits it
    # ignored, and a child's Ctrl-C would then reach nothing.
    children = [subprocess.Popen(["env", "--default-signal=INT", sys.executable, "-c", program,
                                  str(tmp_path / f"{name}{i}.qdb"), *args],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(runs)]
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        outcomes.append((child.returncode, out, err))
    return outcomes


@pytest.mark.parametrize("name", ["recall", "query"])
def test_daemon_threads_inside_calls_let_the_interpreter_exit(name, tmp_path):
    for rc, _, err in run_children(name, tmp_path):
        assert (rc, err) == (0, "")


def test_atoms_acknowledged_before_exit_stay_remembered(tmp_path):
    for i, (rc, out, err) in enumerate(run_children("remember", tmp_path)):
        assert (rc, err) == (0, "")
        acknowledged = int(out.split()[-1]) if out.split() else 0
        db = _core.connect(str(tmp_path / f"remember{i}.qdb"), key="k")
        try:
            assert db.memory_maintenance().count("r") >= acknowledged > 0
        finally:
            db.close()


def test_exit_cancels_a_call_that_carries_a_token_and_waits_for_it(tmp_path):
    # The wait limit is far beyond the test's time-out: the exit ends only
    # because the query was cancelled, and its thread reports nothing.
    [(rc, out, err)] = run_children("long query", tmp_path, runs=1, args=("token", "3600"))
    assert (rc, out, err) == (0, "", "")


def test_exit_says_when_it_stops_waiting_for_a_call(tmp_path):
    [(_, out, err)] = run_children("long query", tmp_path, runs=1, args=("none", "0.5"))
    assert out == ""
    assert ("rerevuziz: 1 thread(s) still inside database calls after 0.5 s; the interpreter exits without "
            "waiting for them\n") in err


def test_a_callback_after_the_exit_began_fails_and_its_call_returns(tmp_path):
    join_at_exit = "import atexit\natexit.register(lambda: worker.join())\n"
    [(rc, out, err)] = run_children("late callback", tmp_path, runs=1, before_import=join_at_exit)
    assert (rc, err) == (0, "")
    assert "the Python interpreter is shutting down" in out


def test_exit_does_not_stall_on_a_lock_a_returning_call_holds(tmp_path):
    [(rc, out, err)] = run_children("held lock", tmp_path, runs=1)
    assert (rc, out, err) == (0, "", "")


def test_exit_waits_its_limit_once_for_a_thread_stuck_in_a_callback(tmp_path):
    # The thread is in its call and in that call's callback: one thread, one
    # line, and the exit's two waits (its hook's and the last one) share the
    # limit, so the exit ends well before twice the limit has passed.
    limit = 4
    [(rc, out, err)] = run_children("stuck callback", tmp_path, runs=1, args=(str(limit),))
    ended = time.monotonic()
    assert (rc, err) == (0, f"rerevuziz: 1 thread(s) still inside database calls after {limit} s; the interpreter "
                            "exits without waiting for them\n")
    assert limit <= ended - float(out) < 2 * limit


# What the interrupted hook leaves on stderr: the interpreter's report of the
# KeyboardInterrupt that ended it, nothing else.
INTERRUPTED_HOOK = "Exception ignored in atexit callback: <built-in function _close_callbacks_at_exit>\nKeyboardInterrupt: \n"


def test_ctrl_c_during_the_exits_wait_ends_the_process_cleanly(tmp_path):
    for rc, out, err in run_children("interrupted wait", tmp_path):
        assert rc in (0, 1, 130), err
        assert (out, err) == ("", INTERRUPTED_HOOK)


def test_a_callback_returning_after_the_exits_wait_gave_up_drops_nothing(tmp_path):
    # Dropping a reference there crashed a third of the runs, as where the
    # interpreter's teardown has come when the thread is ended decides.
    hook_over = "import atexit, threading\nhook_over = threading.Event()\natexit.register(hook_over.set)\n"
    for rc, out, err in run_children("late return", tmp_path, runs=2 * RUNS, before_import=hook_over):
        assert rc == 0, err
        # The last wait may still see the thread inside, or not any more.
        assert err in ("", "rerevuziz: 1 thread(s) still inside database calls after 0.2 s; the interpreter "
                           "exits without waiting for them\n"), err
        assert out == ""
