"""Programs whose threads are inside the module's calls when the program ends
or forks: every kind of work that runs engine code or calls back into
Python, the binding's conversions of the program's objects (a parameter of
each Python kind given to each entry that takes one), every way a program
ends, forks while another thread connects or queries, and exits that wait
for such a thread (atexit handlers registered before the module's import:
logging's shutdown, a queue listener's stop, a join, a thread that
connects). Each program is a child process; it must end as its main thread
asked, within TIMEOUT, print nothing else, lose nothing it acknowledged, and
its forked children must finish. `make test-asan` runs this file against the
module built with the sanitizers, where any report fails the program.

QUORVEL_EXIT_MATRIX_RUNS sets how many times each program runs (1 by
default); scripts/exit_matrix.py runs the matrix many times and counts."""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = int(os.environ.get("QUORVEL_EXIT_MATRIX_RUNS", "1"))
KINDS = ["query", "recall", "rerank", "agent"]
# The binding's conversions of the program's objects (BINDING in PROGRAM):
# each entry that takes them, given an object of each Python kind.
BINDING_KINDS = ["param_dict", "param_dict_subclass", "param_index", "param_float", "param_del", "result_index",
                 "result_slice", "recall_k_index", "remember_float", "region_dim_property", "agent_model_property",
                 "tool_name_property", "tool_path_fspath", "proposer_del", "model_del"]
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
# gcc 12's sanitizer runtime does not hold its allocator across fork: a child
# forked from a thread while another thread allocates can wait for good as its
# thread ends (the thread's allocator cache goes back under a lock the fork
# copied held). The release build's allocator has no such wait, so `make test`
# checks forks from a thread there; under that runtime such a child may hang.
UNDER_SANITIZER_RUNTIME = "libasan" in os.environ.get("LD_PRELOAD", "")

# Sends the program SIGINT once its main thread is in the module's exit hook
# (called by the programs that end so, after the module's import).
INTERRUPT_AT_EXIT = r"""
def interrupt_at_exit():
    import atexit, os, signal, sys, threading, time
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
"""

PROGRAM = INTERRUPT_AT_EXIT + r'''
import atexit, os, sys, threading, time
from rerevuziz import _core

KIND, ENDING, BASE = sys.argv[1], sys.argv[2], sys.argv[3]
if ENDING == "sigint":
    import signal
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        sys.exit("SIGINT is not Python's own: Ctrl-C would not reach the program")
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

# The exit refuses a callback of another thread with this text, and the
# engine ends that call with its error: a documented refusal, which the
# thread meets or not as fast as the machine gets there.
SHUTTING_DOWN = "the Python interpreter is shutting down"

def start(make_work, daemon, rounds=None):
    def loop():
        work = make_work()
        n = 0
        while rounds is None or n < rounds:
            try:
                work()
            except Exception as e:
                if not daemon or SHUTTING_DOWN not in str(e):
                    raise
                return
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

# The binding's own conversions of the program's objects, on threads that
# run them while the program ends: each object's code (a property, __index__,
# __float__, a dict subclass's items(), __del__) sleeps a millisecond at a
# time, for most of each call, so CPython ends the thread there once the
# interpreter finalizes.
def program_code():
    for _ in range(10):
        time.sleep(0.001)

class SlowIndex:
    def __index__(self):
        program_code()
        return 3

class SlowFloat:
    def __float__(self):
        program_code()
        return 0.5

class SlowItems(dict):
    def items(self):
        program_code()
        return super().items()

class SlowDrop(int):
    def __del__(self):
        program_code()

class FreshItems:
    """A parameter sequence (neither list nor tuple) whose items the binding
    holds the last references to."""
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return SlowDrop(i)

class PropertyEmbedder:
    metric, model_id = "cosine", "py"
    @property
    def dim(self):
        program_code()
        return DIM
    def embed_with_cancel(self, texts, cancel_token):
        return _core.MockEmbedder(DIM).embed(texts)

class PropertyModel(PyModel):
    @property
    def model_id(self):
        program_code()
        return "py-model"

class PropertyTool:
    description, input_schema = "a tool", {"type": "object"}
    @property
    def name(self):
        program_code()
        return "t"
    def call(self, args):
        return "done"

class SlowPath:
    def __fspath__(self):
        program_code()
        return os.path.dirname(BASE)

class DroppedProposer:
    def propose(self, ctx, llm):
        return []
    def __del__(self):
        program_code()

class DroppedModel(PyModel):
    def __del__(self):
        program_code()

def query_params(params):
    def make():
        db = _core.connect(key="k", options=options)
        sql = "SELECT " + ", ".join("$%d" % (i + 1) for i in range(len(params())))
        return lambda: db.query(sql, params())
    return make

def rows_read(read):
    def make():
        db = _core.connect(key="k", options=options)
        result = db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                          "SELECT x FROM c")
        return lambda: read(result)
    return make

def with_memory(work, encrypted=False):
    # One file, one region a thread: made on the thread that uses them.
    def make(i):
        db = _core.connect(f"{BASE}.b{i}", key="k", create=True, region_keys=encrypted, options=options)
        m = db.memory()
        if encrypted:
            m.create_encrypted_region("r", _core.MockEmbedder(8))
        else:
            m.create_region("r", _core.MockEmbedder(DIM))
            m.remember("r", dict(kind="note", text="a note", payload={}))
        count = [0]
        def call():
            count[0] += 1
            work(m, count[0])
        return call
    return make

def new_config(proposer):
    config = _core.AgentConfig()
    config.set_proposal_operator(proposer)

BINDING = {
    "param_dict": query_params(lambda: [{"n": i, "l": [1, 2]} for i in range(40)]),
    "param_dict_subclass": query_params(lambda: [SlowItems(n=1)]),
    "param_index": query_params(lambda: [SlowIndex()]),
    "param_float": query_params(lambda: [SlowFloat()]),
    "param_del": query_params(FreshItems),
    "result_index": rows_read(lambda result: result[SlowIndex()]),
    "result_slice": rows_read(lambda result: result[SlowIndex():]),
    "recall_k_index": with_memory(lambda m, n: m.recall("r", text="note", k=SlowIndex())),
    "remember_float": with_memory(lambda m, n: m.remember("r", dict(kind="n", text="x", payload={},
                                                                    importance=SlowFloat()))),
    "region_dim_property": with_memory(lambda m, n: m.create_region(f"p{n}", PropertyEmbedder())),
    "agent_model_property": with_memory(lambda m, n: _core.Agent(m, "r", PropertyModel()), encrypted=True),
    "tool_name_property": lambda: lambda: _core.ToolRegistry().register(PropertyTool()),
    "tool_path_fspath": lambda: lambda: _core.ToolRegistry().add_file_read([SlowPath()]),
    "proposer_del": lambda: lambda: new_config(DroppedProposer()),
    "model_del": lambda: lambda: _core._py_llm_client(DroppedModel()),
}
if KIND in BINDING:
    make = BINDING[KIND]
    ready = [(lambda i=i: make(i)) if make.__code__.co_argcount else make for i in range(DAEMONS + 1)]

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
        interrupt_at_exit()
    time.sleep(0.4)
    if ENDING == "sigint":
        linger_at_exit.set()
    if ENDING == "sys_exit":
        sys.exit(3)
    if ENDING == "exception":
        raise RuntimeError("the program failed")
'''

# Programs whose daemon thread is in the program's code, inside a callback,
# when the exit ends its wait for it: each kind a place where the engine runs
# that code (a method raising an exception whose __str__ is slow, a result's
# conversion, the last reference to a result dropped). The slow code sleeps a
# millisecond at a time, so CPython ends the thread there once the
# interpreter finalizes. Endings: "sigint" (Ctrl-C during the exit's wait)
# and "late" (the code returns a few milliseconds after the wait gave up).
CALLBACK_PROGRAM = INTERRUPT_AT_EXIT + r"""
import atexit, os, signal, sys, threading, time

KIND, ENDING, BASE = sys.argv[1], sys.argv[2], sys.argv[3]
if ENDING == "sigint" and signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
    sys.exit("SIGINT is not Python's own: Ctrl-C would not reach the program")
if ENDING == "late":
    # Registered before the module's import: runs after its exit hook.
    hook_over = threading.Event()
    atexit.register(hook_over.set)

from rerevuziz import _core

DIM = 16
options = _core.DatabaseOptions(argon2_profile="iot")
inside = threading.Event()

def slow():
    inside.set()
    if ENDING == "late":
        hook_over.wait()
        for _ in range(3):
            time.sleep(0.001)
        return
    while True:
        time.sleep(0.001)

class SlowText(Exception):
    def __str__(self):
        slow()
        return "slow text"

class SlowFloat:
    def __float__(self):
        slow()
        return 0.5

class SlowSequence:
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        return self.items[i]
    def __iter__(self):
        slow()
        return iter(self.items)

class SlowItems(dict):
    def items(self):
        slow()
        return super().items()

class SlowBool:
    def __bool__(self):
        slow()
        return False
SlowBool.__name__ = "numpy.bool_"  # taken for NumPy's boolean

class SlowDrop(list):
    def __del__(self):
        slow()

class Embedder:
    dim, model_id, metric = DIM, "py", "cosine"
    armed = None
    def __init__(self):
        self.inner = _core.MockEmbedder(DIM)
    def embed_with_cancel(self, texts, cancel_token):
        vectors = self.inner.embed(texts)
        return self.armed(vectors) if self.armed else vectors

def raise_slow(*_):
    raise SlowText()

def remembering(armed):
    m = _core.connect(f"{BASE}.m", key="k", create=True, options=options).memory()
    embedder = Embedder()
    m.create_region("r", embedder)
    embedder.armed = armed
    return lambda: m.remember("r", dict(kind="note", text="a note", payload={}))

def reranking(scores):
    m = _core.connect(f"{BASE}.m", key="k", create=True, options=options).memory()
    m.create_region("r", _core.MockEmbedder(DIM))
    m.remember_batch("r", [dict(kind="note", text=f"note {i}", payload={}) for i in range(5)])
    class Reranker:
        model_id = "py-reranker"
        def rerank_with_cancel(self, query, passages, cancel_token):
            return scores(passages)
    m.set_reranker(Reranker())
    return lambda: m.recall("r", text="note", k=3)

# A tool's arguments with many objects: the engine builds them for the call
# and drops them after, in the callback's thread.
MANY_ROWS = {"rows": [[i, str(i), {"n": i}] for i in range(3000)]}

def calling_tool(result, args={}):
    class Tool:
        name, description, input_schema = "t", "a tool", {"type": "object"}
        def call(self, args):
            return result()
    tools = _core.ToolRegistry()
    tools.register(Tool())
    return lambda: _core._tool_registry_call(tools, "t", args)

def completing(result):
    class Model:
        model_id = "py-model"
        def complete(self, request):
            return result()
    client = _core._py_llm_client(Model())
    return lambda: client.complete({"messages": [{"role": "user", "content": "hi"}]})

def proposing(propose):
    class Proposer:
        def propose(self, ctx, llm):
            return propose(llm)
    return lambda: _core._proposal_operator_run(Proposer(), _core.LLMClient.mock(), "sys")

def verifying():
    class Verifier:
        def verify(self, request):
            raise SlowText()
    goal = {"prompt": "p", "acceptance_criteria": ["a"], "constraints": [], "target": None}
    request = {"kind": "constraint", "goal": goal, "tool_calls": [], "evidence": [["candidate", "{}"]]}
    return lambda: _core._verifier_run(Verifier(), "verify", [request])

def ask_with_a_slow_truth(llm):
    llm.complete({"messages": [{"role": "tool", "call_id": "c", "content": "x", "is_error": SlowBool()}]})
    return []

MAKE = {
    "tool_raises": lambda: calling_tool(raise_slow),
    "model_raises": lambda: completing(raise_slow),
    "verifier_raises": verifying,
    "proposer_raises": lambda: proposing(raise_slow),
    "embedder_raises": lambda: remembering(raise_slow),
    "vector_float": lambda: remembering(lambda vs: [v[:-1] + [SlowFloat()] for v in vs]),
    "score_float": lambda: reranking(lambda passages: [SlowFloat() for _ in passages]),
    "usage_float": lambda: completing(lambda: {"content": "x", "usage": {
        "input_tokens": 1, "output_tokens": 1, "cost_usd": SlowFloat()}}),
    "sequence_iter": lambda: remembering(SlowSequence),
    "dict_items": lambda: calling_tool(lambda: SlowItems(a=1), MANY_ROWS),
    "truth_value": lambda: proposing(ask_with_a_slow_truth),
    "returned_del": lambda: remembering(SlowDrop),
}

def keep_calling():
    work = MAKE[KIND]()
    while True:
        try:
            work()
        except Exception:
            pass

threading.Thread(target=keep_calling, daemon=True).start()
if ENDING == "late":
    _core._set_exit_wait_limit(0.2)
else:
    interrupt_at_exit()
if not inside.wait(60):
    sys.exit("the daemon thread never reached the slow code")
"""
CALLBACK_KINDS = ["tool_raises", "model_raises", "verifier_raises", "proposer_raises", "embedder_raises",
                  "vector_float", "score_float", "usage_float", "sequence_iter", "dict_items", "truth_value",
                  "returned_del"]
CALLBACK_ENDINGS = ["sigint", "late"]
# The one line the late ending may leave: the exit gave up its wait once.
GAVE_UP = ("rerevuziz: 1 thread(s) still inside database calls after 0.2 s; the interpreter exits without "
           "waiting for them\n")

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


# Starts the interpreter with SIGINT at its default, so that Python installs
# its handler: a process started in the background inherits it ignored.
WITH_SIGINT = ["env", "--default-signal=INT"]


def run_program(kind, ending, base, env=None):
    """Runs one program; returns (exit status, stdout, stderr), the status
    None for a program that did not end within TIMEOUT."""
    program = WAITER_PROGRAM if kind in WAITERS else CALLBACK_PROGRAM if kind in CALLBACK_KINDS else PROGRAM
    try:
        child = subprocess.run([*WITH_SIGINT, sys.executable, "-c", program, kind, ending, str(base)],
                               capture_output=True, text=True, timeout=TIMEOUT, env=env)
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
    if "forked children hung" in err and not (UNDER_SANITIZER_RUNTIME and kind == "fork_from_thread"):
        found.append("forked children hung")
    if "SIGINT is not Python's own" in err:
        found.append("SIGINT was ignored in the program")
    if ending == "sigint":
        if rc not in SIGINT_STATUSES:
            found.append(f"exit status {rc}, expected one of {SIGINT_STATUSES}")
        if fatal_after_interrupt(err):
            found.append("stderr:\n" + err)
        # A callback program's thread stays in its callback, so the exit's
        # hook is still waiting when Ctrl-C comes: the interrupt ends that
        # wait, and the interpreter reports it. (Elsewhere it may come once
        # the hook is over, and nothing reports it; each program checks that
        # Python's handler is in place.)
        if kind in CALLBACK_KINDS and "KeyboardInterrupt" not in err:
            found.append("the interrupt did not arrive; stderr:\n" + err)
    elif ending == "late":
        if rc != 0 or fatal_after_interrupt(err) or err not in ("", GAVE_UP):
            found.append(f"exit status {rc}, stderr:\n" + err)
    else:
        want_rc, last_line = ENDINGS.get(ending, (0, None))
        if rc != want_rc:
            found.append(f"exit status {rc}, expected {want_rc}")
        if last_line is None:
            if err:
                found.append("stderr:\n" + err)
        elif err.strip().splitlines()[-1:] != [last_line] or err.count("Traceback") != 1:
            found.append("stderr:\n" + err)
    if kind in CALLBACK_KINDS:
        return found
    if kind not in FORKS and kind not in BINDING_KINDS:
        found += lost_writes(kind, base, out)
        if kind != "agent" and not acknowledged(out):
            found.append("no write finished before the exit")
    return found


CALLBACK_CASES = [(kind, ending) for kind in CALLBACK_KINDS for ending in CALLBACK_ENDINGS]
CASES = ([(kind, ending) for kind in KINDS + BINDING_KINDS for ending in EXITS]
         + [(kind, "return") for kind in FORKS + WAITERS] + CALLBACK_CASES)


@pytest.mark.parametrize("kind,ending", CASES)
def test_threads_inside_calls_at_exit_and_fork(kind, ending, tmp_path):
    # Where the thread is ended varies from run to run: the callback
    # programs run twice each.
    runs = 2 * RUNS if kind in CALLBACK_KINDS else RUNS
    for run in range(runs):
        assert problems(kind, ending, tmp_path / f"run{run}") == []
