"""Replication between two shell processes on 127.0.0.1: .keygen, .nodeid,
.listen on one side and .sync on the other, directly and through a TCP proxy
that cuts, corrupts, drops, replays and alters the sender's frames."""

import importlib.util
import os
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import new_file

SHELL = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]
PASS_WARNING = "Warning: --passphrase can be read by other local users; prefer --passphrase-fd or the prompt\n"
KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
OTHER_KEY = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
TIMEOUT = 60
TAG = 16  # AEAD tag of every encrypted chunk


def shell(db, script, *options):
    """Runs a piped script; stdout and stderr in one stream, in order."""
    r = subprocess.run(SHELL + ["--passphrase", "pw", *options, db], input=script, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    return r.stdout.replace(PASS_WARNING, "")


def create(path, script=""):
    new_file(path, "pw")
    if script:
        out = shell(str(path), script)
        assert "Error" not in out, out
    return str(path)


class Listener:
    """A shell process running `.listen 0 KEY`; `port` is the one it printed."""

    def __init__(self, db, key=KEY, env=None):
        self.proc = subprocess.Popen(SHELL + ["--passphrase", "pw", db], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.proc.stdin.write(f".listen 0 {key}\n")
        self.proc.stdin.close()  # the shell exits once the one session ends
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=TIMEOUT)
        m = re.fullmatch(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.\n", first)
        assert m, first
        self.port = int(m.group(1))

    def _read(self):
        for line in self.proc.stdout:
            if line != PASS_WARNING:
                self.lines.put(line)
        self.lines.put(None)

    def output(self):
        """Everything printed after the Listening line, once the shell ended."""
        self.proc.wait(timeout=TIMEOUT)
        out = []
        while (line := self.lines.get(timeout=TIMEOUT)) is not None:
            out.append(line)
        return "".join(out)


def push(db, port, key=KEY):
    return shell(db, f".sync 127.0.0.1:{port} {key}\n")


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return bytes(buf)


class Cut(bytes):
    """What a fault returns to forward these bytes and then cut the connection."""


class Stall(bytes):
    """What a fault returns to forward these bytes and then forward nothing
    more, while still taking in what the sender sends, until it gives up."""


class Proxy:
    """Relays one connection to a listener. The sender's stream is read frame
    by frame (the handshake message, then per sync message its cleartext u32
    length and its u16-framed chunks) and every unit passes through `fault`,
    which returns the bytes to forward (a `Cut` to end the connection after
    them). `back_limit` cuts the listener's stream after that many bytes,
    then calls `on_back_cut` when given."""

    def __init__(self, target_port, fault=None, back_limit=None, on_back_cut=None):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(TIMEOUT)
        self.port = self.server.getsockname()[1]
        self.target_port = target_port
        self.fault = fault or (lambda unit: unit["data"])
        self.back_limit = back_limit
        self.on_back_cut = on_back_cut
        self.sent = bytearray()  # the sender's bytes as they reached the listener
        self.message_ends = []  # where each of the sender's messages ended in `sent`
        self.received = bytearray()  # the listener's bytes as they reached the sender
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _units(self, sock):
        n = struct.unpack("<H", recv_exact(sock, 2))[0]
        yield {"kind": "handshake", "message": -1, "chunk": -1, "chunks": 0, "data": struct.pack("<H", n) + recv_exact(sock, n)}
        message = 0
        while True:
            prefix = recv_exact(sock, 4)
            declared = struct.unpack("<I", prefix)[0]
            chunks, have = [], 0
            while have < declared:
                c = struct.unpack("<H", recv_exact(sock, 2))[0]
                chunks.append(struct.pack("<H", c) + recv_exact(sock, c))
                have += c - TAG
            yield {"kind": "prefix", "message": message, "chunk": -1, "chunks": len(chunks), "data": prefix}
            for i, chunk in enumerate(chunks):
                yield {"kind": "chunk", "message": message, "chunk": i, "chunks": len(chunks), "data": chunk}
            message += 1

    def _run(self):
        client, _ = self.server.accept()
        upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=TIMEOUT)
        client.settimeout(TIMEOUT)

        def close_both():
            for s in (client, upstream):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def back():
            left = self.back_limit
            try:
                while data := upstream.recv(65536):
                    if left is not None:
                        data, left = data[:left], left - len(data[:left])
                    client.sendall(data)
                    self.received += data
                    if left == 0:
                        if self.on_back_cut:
                            self.on_back_cut()
                        break
            except OSError:
                pass
            if not stalled.is_set():  # a stalled sender is left to give up by itself
                close_both()

        stalled = threading.Event()
        backward = threading.Thread(target=back, daemon=True)
        backward.start()
        try:
            for unit in self._units(client):
                data = self.fault(unit)
                upstream.sendall(data)
                self.sent += data
                if unit["chunk"] == unit["chunks"] - 1:
                    self.message_ends.append(len(self.sent))
                if isinstance(data, Cut):
                    break
                if isinstance(data, Stall):
                    stalled.set()
                    while client.recv(65536):
                        pass
                    # Each side gives up on its own clock: the listener's
                    # connection stays open until the listener closes it, so
                    # the sender giving up first never reaches it as an end
                    # of input.
                    backward.join(TIMEOUT)
                    break
        except (EOFError, OSError):
            pass
        close_both()


def first_long_message(unit):
    """Whether the unit belongs to a message of several chunks (a big patch)."""
    return unit["kind"] in ("prefix", "chunk") and unit["chunks"] >= 2


def on_first_long_message(change):
    """A fault that rewrites the first unit of the first multi-chunk message
    for which `change` returns bytes (not the unit's own)."""
    state = {"done": False}

    def fault(unit):
        if not state["done"] and first_long_message(unit):
            out = change(unit)
            if out is not unit["data"]:
                state["done"] = True
                return out
        return unit["data"]

    return fault


def cut_at(n_units, keep_bytes=0):
    """Forwards `n_units` whole units, then `keep_bytes` of the next, then cuts."""
    count = {"n": 0}

    def fault(unit):
        count["n"] += 1
        return unit["data"] if count["n"] <= n_units else Cut(unit["data"][:keep_bytes])

    return fault


def cut_after_bytes(n, then=None):
    """Forwards the sender's first `n` bytes, then cuts (after calling `then`
    when given)."""
    sent = {"n": 0}

    def fault(unit):
        data = unit["data"]
        if sent["n"] + len(data) < n:
            sent["n"] += len(data)
            return data
        if then:
            then()
        return Cut(data[:n - sent["n"]])

    return fault


CHECKS = [
    ("t", ["SELECT id, name, n, length(body) AS b FROM t ORDER BY id",
           "SELECT id FROM t WHERE n = 3 ORDER BY id",
           "SELECT id FROM t WHERE name = 'name42'",
           "SELECT id FROM t WHERE n * 10 + id = 45",
           "SELECT id FROM t WHERE body @@ to_tsquery('word17') ORDER BY id",
           "SELECT id FROM t ORDER BY v <-> CAST('[10, 1, 0]' AS VECTOR(3)) LIMIT 3"]),
    ("u", ["SELECT * FROM u ORDER BY k"]),
    ("mine", ["SELECT * FROM mine ORDER BY k"]),
]


def snapshot(db):
    """Per table, the answers of its queries (errors included), and the
    integrity check's verdict."""
    script = ""
    for name, queries in CHECKS:
        script += f"SELECT '#{name}' AS table_marker;\n" + "".join(q + ";\n" for q in queries)
    script += "SELECT '#verify' AS table_marker;\n.verify\n"
    out = shell(db, script, "--mode", "csv", "--header", "off")
    parts = re.split(r"^#(\w+)\n", out, flags=re.M)
    assert parts[0] == "", out
    return dict(zip(parts[1::2], parts[2::2]))


def rows_sql(first, last, n_of=lambda i: i % 7):
    values = ", ".join(
        f"({i}, 'name{i}', {n_of(i)}, '{('word%d ' % i) * 60}', CAST('[{i}, 1, 0]' AS VECTOR(3)))"
        for i in range(first, last))
    return f"INSERT INTO t VALUES {values};\n"


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("sync")
    sender = create(d / "a.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, body TEXT,"
                                " v VECTOR(3));\n"
                                "CREATE INDEX t_n ON t (n);\n"
                                "CREATE INDEX t_expr ON t ((n * 10 + id));\n"
                                "CREATE INDEX t_body ON t USING fts (body);\n"
                                "CREATE INDEX t_v ON t USING ann (v);\n" + rows_sql(0, 200))
    receiver = create(d / "b.db", "CREATE TABLE mine (k INTEGER PRIMARY KEY, s TEXT);\n"
                                  "INSERT INTO mine VALUES (1, 'x'), (2, 'y');\n")
    return sender, receiver


def test_keygen_and_nodeid(pair):
    sender, _ = pair
    keys = shell(sender, ".keygen\n.keygen ignored words\n").splitlines()
    assert len(keys) == 2 and keys[0] != keys[1]
    for k in keys:
        assert re.fullmatch(r"[A-Za-z0-9+/]{43}=", k), k
    ids = [shell(sender, ".nodeid\n") for _ in range(2)]
    assert re.fullmatch(r"[0-9a-f]{16}\n", ids[0]) and ids[0] == ids[1]


def test_sync_copies_tables_with_their_indexes_and_survives_faults(pair, tmp_path):
    sender, receiver = pair
    before = snapshot(receiver)
    assert before["verify"].endswith("No errors found.\n")

    # A clean first copy, through a proxy that records what the sender sent.
    listener = Listener(receiver)
    recorder = Proxy(listener.port)
    out = push(sender, recorder.port)
    assert out == (f"Syncing to 127.0.0.1:{recorder.port}...\n"
                   "  catalog (definitions): 1 entries\n  t: 200 entries\n"
                   "Synced 1 table(s), 201 total entries.\n"
                   "Kept as they are on the receiver, which alone holds them (a sync never drops a table): mine\n"), out
    heard = listener.output()
    assert re.match(r"Connection from 127\.0\.0\.1:\d+\n", heard), heard
    assert summary_lines(heard) == summary_lines(out), heard
    recorder.thread.join(TIMEOUT)
    mine, theirs = snapshot(sender), snapshot(receiver)
    assert theirs["t"] == mine["t"] and "\n" in theirs["t"]
    assert theirs["mine"] == before["mine"] and theirs["verify"].endswith("No errors found.\n")
    assert shell(receiver, "INSERT INTO t VALUES (999, 'name7', 0, '', CAST('[0, 0, 0]' AS VECTOR(3)));\n") \
        .startswith("Error: ")

    # Nothing changed in t: a second run leaves it alone (the catalog leaf
    # shared with the receiver's own table still differs, so it travels).
    listener = Listener(receiver)
    out = push(sender, listener.port)
    assert "  t: " not in out and "Error" not in out, out
    assert "  t: " not in listener.output()

    # The sender moves on: changed rows, new rows (a patch of several chunks), a new table.
    assert "Error" not in shell(sender, "UPDATE t SET n = n + 1 WHERE id < 50;\n" + rows_sql(200, 400) +
                                "CREATE TABLE u (k INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO u VALUES (1, 'u1');\n")
    old, new = snapshot(receiver), snapshot(sender)

    def check_receiver(label):
        now = snapshot(receiver)
        assert now["verify"].endswith("No errors found.\n"), (label, now["verify"])
        for name, _ in CHECKS:
            # The catalog is a table of its own and commits before u's rows:
            # in between, u exists and is empty.
            between = ("",) if name == "u" else ()
            assert now[name] in (old[name], new[name], *between), (label, name, now[name][:300])
        return now

    # Faults inside the big patch of t come first: they leave t unpatched, so
    # each of them meets that patch again.
    def in_chunk(index, change):
        return on_first_long_message(lambda u: change(u["data"]) if u["chunk"] == index else u["data"])

    faults = [
        ("cut inside a long patch", in_chunk(1, lambda d: Cut())),
        ("cut halfway through a chunk", in_chunk(0, lambda d: Cut(d[:1000]))),
        ("flipped bit", in_chunk(0, lambda d: d[:40] + bytes([d[40] ^ 0x04]) + d[41:])),
        ("replayed chunk", in_chunk(0, lambda d: d * 2)),
        ("dropped chunk", in_chunk(0, lambda d: b"")),
        ("altered chunk", in_chunk(0, lambda d: d[:-1] + bytes([d[-1] ^ 0x80]))),
        ("altered chunk length", in_chunk(0, lambda d: struct.pack("<H", struct.unpack("<H", d[:2])[0] - 1) + d[2:])),
        ("altered length prefix", on_first_long_message(
            lambda u: struct.pack("<I", struct.unpack("<I", u["data"])[0] - 1) if u["kind"] == "prefix" else u["data"])),
        ("oversized length prefix", on_first_long_message(
            lambda u: struct.pack("<I", 0xFFFFFFF0) if u["kind"] == "prefix" else u["data"])),
        ("cut in the handshake", cut_at(0, keep_bytes=20)),
        ("cut after the handshake", cut_at(1)),
        ("cut inside the table list request", cut_at(2)),
        ("cut after three messages", cut_at(7)),
        ("cut after ten units", cut_at(10)),
        ("cut after twenty units", cut_at(20)),
    ]
    receiver_errors = {
        "altered length prefix": "Error: I/O error: Noise chunk exceeds the declared message length\n",
        "oversized length prefix": "Error: I/O error: message too large: 4294967280 bytes\n",
    }
    for label, fault in faults:
        listener = Listener(receiver)
        proxy = Proxy(listener.port, fault)
        sent = push(sender, proxy.port)
        heard = listener.output()
        proxy.thread.join(TIMEOUT)
        # Both sides end with one error line and nothing after it; the sender
        # first lists what it had done.
        assert re.fullmatch(r"Syncing to 127\.0\.0\.1:\d+\.\.\.\n(?:(?!Error: ).*\n)*Error: .+\n", sent), (label, sent)
        assert re.search(r"\nError: .+\n$", "\n" + heard) and "Synced" not in heard, (label, heard)
        if label in receiver_errors:
            assert heard.endswith(receiver_errors[label]), (label, heard)
        elif not label.startswith("cut"):
            assert heard.endswith("Error: sync error: handshake failed: decrypt error\n"), (label, heard)
        check_receiver(label)

    # A recorded session played to a new listener is refused: the listener's
    # fresh ephemeral key makes the old transport keys useless.
    listener = Listener(receiver)
    with socket.create_connection(("127.0.0.1", listener.port), timeout=TIMEOUT) as s:
        try:
            s.sendall(recorder.sent)
            while s.recv(65536):
                pass
        except OSError:
            pass
    heard = listener.output()
    assert "Error: sync error: handshake failed: " in heard, heard
    check_receiver("replayed session")

    # A cut on the way back, inside the listener's table list.
    listener = Listener(receiver)
    proxy = Proxy(listener.port, back_limit=60)
    assert "Error: " in push(sender, proxy.port)
    assert "Error: " in listener.output()
    check_receiver("cut on the way back")

    # A clean run completes the copy, indexes and all.
    listener = Listener(receiver)
    out = push(sender, listener.port)
    assert re.search(r"Synced \d+ table\(s\), \d+ total entries\.\nKept .*: mine\n$", out), out
    listener.output()
    final = snapshot(receiver)
    for name in ("t", "u"):
        assert final[name] == new[name], name
    assert final["mine"] == old["mine"] and final["verify"].endswith("No errors found.\n")


def test_wrong_key_fails_on_both_sides(pair):
    sender, receiver = pair
    listener = Listener(receiver, key=OTHER_KEY)
    out = push(sender, listener.port)
    assert out.endswith("Error: sync error: handshake failed: connection lost (wrong sync key?)\n"), out
    assert listener.output().endswith("Error: sync error: handshake failed: decryption failed (wrong sync key?)\n")


def test_listen_ends_on_ctrl_c(pair):
    _, receiver = pair
    listener = Listener(receiver)
    listener.proc.send_signal(signal.SIGINT)
    assert listener.output() == "Error accepting connection: Interrupted system call (os error 4)\n"


def test_sync_lines_stay_out_of_history(pair, tmp_path):
    pexpect = pytest.importorskip("pexpect")
    sender, _ = pair
    home = tmp_path / "home"
    home.mkdir()
    child = pexpect.spawn(SHELL[0], SHELL[1:] + ["--passphrase", "pw", sender], encoding="utf-8", timeout=TIMEOUT,
                          env=dict(os.environ, HOME=str(home), TERM="xterm"), dimensions=(24, 200))
    # The prompt drawn for a new line, after the previous output's line end:
    # the bare prompt also begins the redraw of a line handed over to run, and
    # a key sent then reaches a terminal in line mode.
    prompt = "\r\n\r\x1b[Jquorvel> "
    child.expect_exact(prompt)
    # Upper case and other Unicode white space still name the commands.
    for line in (f".sync 127.0.0.1:1 {KEY}", f"  .SYNC\u3000127.0.0.1:1 {KEY}", f".listen\u00a0+70000 {KEY}"):
        child.send(line + "\r")
        child.expect_exact(prompt)
    child.send("SELECT 1 AS kept;\r")
    child.expect_exact("(1 row)")
    child.expect_exact(prompt)
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    text = (home / ".local" / "share" / "quorvel" / "history").read_text()
    assert "SELECT 1 AS kept;" in text and KEY not in text


def test_sync_refuses_what_would_break_the_receiver(tmp_path):
    """A table defined differently on each side keeps the receiver's definition
    and rows while the other tables sync; a unique clash refuses the parent
    before any child row goes, the child whose rows need it is refused in
    turn, and the tables that do not depend on them still sync."""
    common = ("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT);\nINSERT INTO t VALUES (1, 'one');\n"
              "CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT);\n"
              "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE);\n"
              "CREATE TABLE item (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent (id));\n")
    a = create(tmp_path / "a.db", common + "ALTER TABLE t ADD COLUMN extra TEXT;\n"
                                           "UPDATE t SET extra = 'keep me' WHERE id = 1;\n"
                                           "INSERT INTO t VALUES (2, 'two', 'also keep');\n"
                                           "INSERT INTO parent VALUES (8, 'sHARED');\n")
    b = create(tmp_path / "b.db", common + "INSERT INTO t VALUES (3, 'three');\nINSERT INTO u VALUES (1, 'from b');\n"
                                           "INSERT INTO parent VALUES (7, 'Shared');\nINSERT INTO item VALUES (70, 7);\n")

    # B -> A: t is refused; parent, sent before the item that references it,
    # clashes, so the item row that needs it is refused too; u still syncs.
    listener = Listener(a)
    r = subprocess.run(SHELL + ["--passphrase", "pw", b], input=f".sync 127.0.0.1:{listener.port} {KEY}\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    heard = listener.output()
    out = r.stdout.replace(PASS_WARNING, "")
    assert r.returncode == 1, out
    t_refused = ("Error: table 't' not synced: its definition differs between the two databases (columns only the "
                 "receiver has: extra TEXT); the receiver keeps its own definition and rows. " + MAKE_MATCH + "\n")
    clash = ("Error: table 'parent' not synced: the row with key 7 has (name) = 'Shared', which the receiver's row "
             "with key 8 already holds as 'sHARED' under a UNIQUE constraint; change the value on one side, then sync "
             "again\n")
    orphan = ("Error: table 'item' not synced: the row with key 70 refers to (pid) = 7 in table 'parent', which the "
              "receiver does not hold; change the value on one side, then sync again\n")
    assert out.endswith("  u: 1 entries\nSynced 1 table(s), 1 total entries.\n" + t_refused + clash + orphan), out
    # The receiver names the table the sender held back, with the sender's
    # reason, and fails as the sender does: both print its verdict.
    assert summary_lines(heard) == summary_lines(out), heard
    assert listener.proc.returncode == 1, heard
    check = "SELECT * FROM t ORDER BY id;\nSELECT * FROM u;\nSELECT count(*) FROM item;\n"
    assert shell(a, check, "--mode", "csv", "--header", "off") == "1,one,keep me\n2,two,also keep\n1,from b\n0\n"
    assert shell(a, ".verify\n").endswith("No errors found.\n")

    # Resolved on one side, the next sync copies everything but the refused table.
    assert "Error" not in shell(a, "UPDATE parent SET name = 'other' WHERE id = 8;\n")
    listener = Listener(a)
    r = subprocess.run(SHELL + ["--passphrase", "pw", b], input=f".sync 127.0.0.1:{listener.port} {KEY}\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    listener.output()
    out = r.stdout.replace(PASS_WARNING, "")
    assert r.returncode == 1, out
    assert out.endswith("  parent: 1 entries\n  item: 1 entries\nSynced 2 table(s), 2 total entries.\n" + t_refused), out
    assert shell(a, check + "SELECT * FROM parent ORDER BY id;\n", "--mode", "csv", "--header", "off") == (
        "1,one,keep me\n2,two,also keep\n1,from b\n1\n7,Shared\n8,other\n")
    assert shell(a, ".verify\n").endswith("No errors found.\n")


def run_push_both(sender, receiver, proxy_fault=None, env=None):
    """One session from `sender` into `receiver` (through a proxy applying
    `proxy_fault` when given, both shells with environment `env`): the
    sender's exit code and output, and the listener's."""
    listener = Listener(receiver, env=env)
    proxy = Proxy(listener.port, proxy_fault) if proxy_fault else None
    r = subprocess.run(SHELL + ["--passphrase", "pw", sender],
                       input=f".sync 127.0.0.1:{proxy.port if proxy else listener.port} {KEY}\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT, env=env)
    heard = listener.output()
    if proxy:
        proxy.thread.join(TIMEOUT)
    return r.returncode, r.stdout.replace(PASS_WARNING, ""), listener.proc.returncode, heard


def run_push(sender, receiver, proxy_fault=None):
    """The same, without the listener's exit code."""
    code, out, _, heard = run_push_both(sender, receiver, proxy_fault)
    return code, out, heard


def summary_lines(output):
    """A shell's sync summary and Error lines, less the line naming the peer."""
    return [line for line in output.splitlines(keepends=True)
            if not line.startswith(("Syncing to ", "Connection from "))]


def synced_line(summary, name):
    """Whether the summary lists `name` as synced (a table or a materialized view)."""
    return re.search(rf"^  {name}( \(materialized view\))?: \d+ entries$", summary, flags=re.M) is not None


def csv(db, sql):
    return shell(db, sql, "--mode", "csv", "--header", "off")


MAKE_MATCH = "Compare the two definitions (.dump on each side shows them whole), make them match, then sync again"
T_ROWS = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nINSERT INTO t VALUES (1, 10), (2, 20);\n"


@pytest.mark.parametrize("a_script, b_script, receiver_rows, refusal", [
    # The same name over another query: the receiver's rows are its own query's.
    (T_ROWS + "CREATE MATERIALIZED VIEW mv AS SELECT id, a AS x FROM t;\n",
     T_ROWS + "CREATE MATERIALIZED VIEW mv AS SELECT id, a * 100 AS x FROM t;\n",
     "1,1000\n2,2000\n",
     "materialized view 'mv' not synced: its query differs between the two databases (the sender's: SELECT id, a AS "
     "x FROM t; the receiver's: SELECT id, a * 100 AS x FROM t); the receiver keeps its own definition and rows. "
     + MAKE_MATCH),
    # The same query over a table the sync refuses: the sender's rows of it
    # never reach the receiver, nor do the view's rows made from them.
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\nINSERT INTO t VALUES (1, 111, 'A');\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t;\n",
     "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nINSERT INTO t VALUES (1, 999);\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t;\n",
     "1,999\n",
     "materialized view 'mv' not synced: it reads 't', which is not synced; the receiver keeps its own rows, which "
     "its query made from its own tables"),
    # Through a view over the refused table.
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\nINSERT INTO t VALUES (1, 111, 'A');\n"
     "CREATE VIEW v AS SELECT id, a FROM t;\nCREATE MATERIALIZED VIEW mv AS SELECT id, a FROM v;\n",
     "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nINSERT INTO t VALUES (1, 999);\n"
     "CREATE VIEW v AS SELECT id, a FROM t;\nCREATE MATERIALIZED VIEW mv AS SELECT id, a FROM v;\n",
     "1,999\n",
     "materialized view 'mv' not synced: it reads 't', which is not synced"),
    # Over a materialized view that reads the refused table, named so that it
    # is looked at before the view it reads is refused.
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\nINSERT INTO t VALUES (1, 111, 'A');\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t;\nCREATE MATERIALIZED VIEW amv AS SELECT id, a FROM mv;\n",
     "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nINSERT INTO t VALUES (1, 999);\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t;\nCREATE MATERIALIZED VIEW amv AS SELECT id, a FROM mv;\n",
     "1,999\n",
     "materialized view 'amv' not synced: it reads 'mv', which is not synced"),
    # Over a table whose rows the receiver refuses (a UNIQUE clash): the view,
    # defined alike, is the receiver's own, over the receiver's rows; only
    # the rows are named.
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE);\nINSERT INTO t VALUES (1, 'x');\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t;\n",
     "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE);\nINSERT INTO t VALUES (2, 'x');\n"
     "CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t;\n",
     "2,x\n",
     "table 't' not synced: the row with key 1 has (v) = 'x'"),
])
def test_refused_materialized_view_keeps_the_receivers_rows(tmp_path, a_script, b_script, receiver_rows, refusal):
    a = create(tmp_path / "a.db", a_script)
    b = create(tmp_path / "b.db", b_script)
    code, out, heard = run_push(a, b)
    assert code == 1, out
    assert f"Error: {refusal}" in out and not synced_line(out, "mv"), out
    assert summary_lines(heard) == summary_lines(out), heard
    assert csv(b, "SELECT * FROM mv ORDER BY id;\n") == receiver_rows
    assert shell(b, ".verify\n").endswith("No errors found.\n")


def test_identical_materialized_view_syncs_with_its_table(tmp_path):
    common = T_ROWS + "CREATE MATERIALIZED VIEW mv AS SELECT id, a * 2 AS x FROM t;\n"
    a = create(tmp_path / "a.db", common + "INSERT INTO t VALUES (3, 30);\nREFRESH MATERIALIZED VIEW mv;\n")
    b = create(tmp_path / "b.db", common)
    code, out, _ = run_push(a, b)
    # The receiver refreshes its own materialized view once t changed: its
    # rows do not travel.
    assert code == 0 and "Error" not in out and not synced_line(out, "mv") and "  t: " in out, out
    assert csv(b, "SELECT * FROM mv ORDER BY id;\n") == "1,20\n2,40\n3,60\n"


BASE = "CREATE TABLE base (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO base VALUES (1, 'base row');\n"


@pytest.mark.parametrize("a_object, b_object, refusal, b_answer", [
    ("CREATE TABLE zz (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO zz VALUES (9, 'sender row');\n",
     "CREATE VIEW zz AS SELECT id, s FROM base;\n",
     "table 'zz' not synced: the receiver holds a view of that name", "1,base row\n"),
    ("CREATE VIEW zz AS SELECT id, s FROM base WHERE id > 5;\n",
     "CREATE TABLE zz (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO zz VALUES (7, 'receiver row');\n",
     "view 'zz' not synced: the receiver holds a table of that name", "7,receiver row\n"),
    ("CREATE MATERIALIZED VIEW zz AS SELECT id, s FROM base;\n",
     "CREATE TABLE zz (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO zz VALUES (7, 'receiver row');\n",
     "materialized view 'zz' not synced: the receiver holds a table of that name", "7,receiver row\n"),
    ("CREATE TABLE zz (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO zz VALUES (9, 'sender row');\n",
     "CREATE MATERIALIZED VIEW zz AS SELECT id, s FROM base;\n",
     "table 'zz' not synced: the receiver holds a materialized view of that name", "1,base row\n"),
])
def test_object_under_a_name_the_receiver_uses_for_another_kind(tmp_path, a_object, b_object, refusal, b_answer):
    a = create(tmp_path / "a.db", BASE + a_object)
    b = create(tmp_path / "b.db", BASE + b_object)
    code, out, _ = run_push(a, b)
    assert code == 1, out
    assert (f"Error: {refusal}; the receiver keeps its own. Drop or rename one of them, then sync again\n") in out, out
    assert csv(b, "SELECT * FROM zz ORDER BY id;\n") == b_answer
    # One definition of the name, so the dump restores.
    dump = shell(b, ".dump\n")
    assert len(re.findall(r"^CREATE (?:MATERIALIZED VIEW|TABLE|VIEW) \"?zz\"? ", dump, flags=re.M)) == 1, dump
    restored = create(tmp_path / "c.db")
    assert "Error" not in shell(restored, dump)
    assert csv(restored, "SELECT * FROM zz ORDER BY id;\n") == b_answer


CYCLE = ("CREATE TABLE x (id INTEGER PRIMARY KEY, code TEXT UNIQUE);\n"
         "CREATE TABLE y (id INTEGER PRIMARY KEY, xcode TEXT REFERENCES x (code));\n"
         "ALTER TABLE x ADD COLUMN yid INTEGER REFERENCES y (id);\n"
         "CREATE TABLE zed (id INTEGER PRIMARY KEY);\n")


def test_tables_in_a_foreign_key_cycle_sync_together(tmp_path):
    a = create(tmp_path / "a.db", CYCLE + "INSERT INTO x (id, code) VALUES (1, 'a');\nINSERT INTO y VALUES (1, 'a');\n"
                                          "UPDATE x SET yid = 1 WHERE id = 1;\nINSERT INTO zed VALUES (5);\n")
    b = create(tmp_path / "b.db", CYCLE)
    code, out, heard = run_push(a, b)
    assert code == 0, out
    assert out.endswith("  x: 1 entries\n  y: 1 entries\n  zed: 1 entries\nSynced 3 table(s), 3 total entries.\n"), out
    assert "Error" not in heard, heard
    assert csv(b, "SELECT * FROM x;\nSELECT * FROM y;\nSELECT * FROM zed;\n") == "1,a,1\n1,a\n5\n"
    assert shell(b, ".verify\n").endswith("No errors found.\n")


def test_a_refused_foreign_key_cycle_writes_none_of_its_tables(tmp_path):
    # The sender's x row 7 changes the code the receiver's y row 7 refers to;
    # zed depends on neither and still syncs.
    a = create(tmp_path / "a.db", CYCLE + "INSERT INTO x (id, code) VALUES (1, 'a'), (7, 'm');\n"
                                          "INSERT INTO y VALUES (1, 'a');\nUPDATE x SET yid = 1 WHERE id = 1;\n"
                                          "INSERT INTO zed VALUES (5);\n")
    b = create(tmp_path / "b.db", CYCLE + "INSERT INTO x (id, code) VALUES (7, 'k');\nINSERT INTO y VALUES (7, 'k');\n")
    code, out, heard = run_push(a, b)
    assert code == 1, out
    refused = ("  zed: 1 entries\nSynced 1 table(s), 1 total entries.\n"
               "Error: table 'x' not synced: the row with key 7: the patch changes (code) from 'k' to 'm', but the "
               "receiver's table 'y' still refers to 'k'; change the value on one side, then sync again\n"
               "Error: table 'y' not synced: its foreign keys form a cycle with table 'x', which is not synced\n")
    assert out.endswith(refused), out
    assert heard.endswith(refused), heard
    assert csv(b, "SELECT * FROM x;\nSELECT * FROM y;\nSELECT * FROM zed;\n") == "7,k,NULL\n7,k\n5\n"
    assert shell(b, ".verify\n").endswith("No errors found.\n")


def test_table_dropped_on_the_sender_stays_on_the_receiver(tmp_path):
    common = "CREATE TABLE keep (id INTEGER PRIMARY KEY);\nCREATE TABLE old (id INTEGER PRIMARY KEY);\n" \
             "INSERT INTO old VALUES (1), (2);\n"
    a = create(tmp_path / "a.db", common + "DROP TABLE old;\nINSERT INTO keep VALUES (1);\n")
    b = create(tmp_path / "b.db", common)
    code, out, _ = run_push(a, b)
    assert code == 0, out
    assert out.endswith("  keep: 1 entries\nSynced 1 table(s), 1 total entries.\n"
                        "Kept as they are on the receiver, which alone holds them (a sync never drops a table): old\n"),\
        out
    assert csv(b, "SELECT * FROM old ORDER BY id;\n") == "1\n2\n"


@pytest.mark.parametrize("index, a_row, b_row, clash", [
    ("CREATE UNIQUE INDEX pu_v ON t (v) WHERE v <> ''", "(1, 'same')", "(2, 'same')",
     "the row with key 1 has (v) = 'same', which the receiver's row with key 2 already holds as 'same' under the "
     "unique index 'pu_v'"),
    ("CREATE UNIQUE INDEX eu_v ON t (lower(v))", "(1, 'Same')", "(2, 'sAME')",
     "the row with key 1 has (lower(v)) = 'same', which the receiver's row with key 2 already holds as 'same' under "
     "the unique index 'eu_v'"),
])
def test_partial_and_expression_unique_clash_names_the_rows(tmp_path, index, a_row, b_row, clash):
    common = f"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\n{index};\nINSERT INTO t VALUES (3, '');\n"
    a = create(tmp_path / "a.db", common + f"INSERT INTO t VALUES {a_row};\n")
    b = create(tmp_path / "b.db", common + f"INSERT INTO t VALUES {b_row};\n")
    code, out, _ = run_push(a, b)
    assert code == 1, out
    assert out.endswith(f"Error: table 't' not synced: {clash}; change the value on one side, then sync again\n"), out


def test_listen_refused_inside_an_open_transaction(tmp_path):
    b = create(tmp_path / "b.db", "CREATE TABLE t (id INTEGER PRIMARY KEY);\n")
    r = subprocess.run(SHELL + ["--passphrase", "pw", b], input=f"BEGIN;\nINSERT INTO t VALUES (1);\n.listen 0 {KEY}\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    out = r.stdout.replace(PASS_WARNING, "")
    assert "Listening" not in out, out
    assert "Error: .listen cannot receive inside an open transaction: COMMIT or ROLLBACK first\n" in out, out


def test_peer_closing_mid_sync_says_what_was_applied(tmp_path):
    # The receiver has none of the tables: the session is the catalog's
    # patch, then each table's, and the connection ends before b's.
    a = create(tmp_path / "a.db", "CREATE TABLE a (id INTEGER PRIMARY KEY);\nINSERT INTO a VALUES (1);\n"
                                  "CREATE TABLE b (id INTEGER PRIMARY KEY);\nINSERT INTO b VALUES (1);\n")
    b = create(tmp_path / "b.db")

    def cut_before_b(unit):
        # Messages: list request; the catalog's begin, patch, end; the
        # confirmation of its commit (begin, digest request, end); per table
        # begin, patch, end. b's patch is the twelfth (0-based 11) message.
        if unit["message"] == 11:
            return Cut()
        return unit["data"]

    code, out, _ = run_push(a, b, cut_before_b)
    assert code == 1, out
    assert out.endswith("  catalog (definitions): 2 entries\n  a: 1 entries\n"
                        "Synced 1 table(s), 3 total entries.\n"
                        "Error: the peer closed the connection during the sync (I/O error: failed to fill whole "
                        "buffer); the tables reported above were applied on it; the others were not, except perhaps "
                        "the table (or the tables of a foreign-key cycle) being sent when it closed\n"), out
    assert csv(b, "SELECT * FROM a;\n") == "1\n"
    assert csv(b, "SELECT count(*) FROM b;\n") == "0\n"


def shell_code(db, script, *options):
    """Runs a piped script: its exit code and its output."""
    r = subprocess.run(SHELL + ["--passphrase", "pw", *options, db], input=script, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.replace(PASS_WARNING, "")


MV_T = "CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER);\n"
MV = "CREATE MATERIALIZED VIEW mv AS SELECT id, b FROM t WHERE b > 50;\n"


@pytest.mark.parametrize("receiver_script", ["", MV_T], ids=["empty", "holding t"])
def test_materialized_view_new_to_the_receiver_arrives_as_one(tmp_path, receiver_script):
    a = create(tmp_path / "a.db", MV_T + "INSERT INTO t VALUES (1, 10), (2, 60);\n" + MV)
    b = create(tmp_path / "b.db", receiver_script)
    for _ in range(2):
        code, out, heard = run_push(a, b)
        assert code == 0 and "Error" not in out + heard, (out, heard)
        assert csv(b, "SELECT * FROM t ORDER BY id;\nSELECT * FROM mv ORDER BY id;\n") == "1,10\n2,60\n2,60\n"
    code, dump = shell_code(b, ".dump\n")
    assert code == 0, dump
    assert re.search(r"^CREATE MATERIALIZED VIEW \"?mv\"? ", dump, flags=re.M), dump
    assert not re.search(r"^CREATE TABLE \"?mv\"? ", dump, flags=re.M), dump


def test_a_refused_materialized_view_leaves_no_half_of_it(tmp_path):
    # The receiver holds a table named as the sender's materialized view:
    # nothing of the view lands, whatever else the catalog brings.
    a = create(tmp_path / "a.db", MV_T + "INSERT INTO t VALUES (2, 60);\n" + MV)
    b = create(tmp_path / "b.db", "CREATE TABLE mv (id INTEGER PRIMARY KEY, b INTEGER);\nINSERT INTO mv VALUES (7, 7);\n")
    code, out, _ = run_push(a, b)
    assert code == 1 and "materialized view 'mv' not synced: the receiver holds a table of that name" in out, out
    assert csv(b, "SELECT * FROM t;\nSELECT * FROM mv;\n") == "2,60\n7,7\n"
    code, dump = shell_code(b, ".dump\n")
    assert code == 0 and "MATERIALIZED" not in dump, dump


def test_materialized_view_holds_its_query_over_the_receivers_rows(tmp_path):
    a = create(tmp_path / "a.db", MV_T + "INSERT INTO t VALUES (1, 10), (2, 90);\n" + MV)
    b = create(tmp_path / "b.db", MV_T + "INSERT INTO t VALUES (1, 80);\n" + MV)
    code, out, heard = run_push(a, b)
    assert code == 0 and "Error" not in out + heard and not synced_line(out, "mv"), (out, heard)
    assert csv(b, "SELECT * FROM t ORDER BY id;\nSELECT * FROM mv ORDER BY id;\n") == "1,10\n2,90\n2,90\n"
    code, dump = shell_code(b, ".dump\n")
    assert code == 0, dump
    restored = create(tmp_path / "c.db")
    assert "Error" not in shell(restored, dump)
    assert csv(restored, "SELECT * FROM mv ORDER BY id;\n") == "2,90\n"


POP_T = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n"
POP_MV = "CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t WHERE a > 10"


@pytest.mark.parametrize("sender_no_data", [True, False], ids=["sender with no data", "receiver with no data"])
def test_whether_a_materialized_view_is_populated_is_the_receivers(tmp_path, sender_no_data):
    """The same view on both sides, one of them created WITH NO DATA: a sync
    never changes whether the receiver's is populated, and a populated one
    holds its query's rows over the receiver's tables after every push."""
    no_data = " WITH NO DATA"
    a = create(tmp_path / "a.db", POP_T + "INSERT INTO t VALUES (1, 20), (2, 30), (3, 40);\n" + POP_MV +
               (no_data if sender_no_data else "") + ";\n")
    b = create(tmp_path / "b.db", POP_T + "INSERT INTO t VALUES (1, 20);\n" + POP_MV +
               ("" if sender_no_data else no_data) + ";\n")
    for _ in range(2):
        code, out, heard_code, heard = run_push_both(a, b)
        assert code == 0 and heard_code == 0 and "Error" not in out + heard, (out, heard)
        assert csv(b, "SELECT ispopulated FROM pg_matviews WHERE matviewname = 'mv';\n") == (
            "true\n" if sender_no_data else "false\n")
    code, dump = shell_code(b, ".dump\n")
    assert code == 0, dump
    restored = create(tmp_path / "c.db")
    assert "Error" not in shell(restored, dump)
    if sender_no_data:
        assert "WITH NO DATA" not in dump, dump
        for db in (b, restored):
            assert csv(db, "SELECT * FROM mv ORDER BY id;\n") == "1,20\n2,30\n3,40\n"
    else:
        assert re.search(r"^CREATE MATERIALIZED VIEW \"?mv\"? AS .* WITH NO DATA;$", dump, flags=re.M), dump
        assert csv(restored, "SELECT ispopulated FROM pg_matviews;\n") == "false\n"


def test_a_view_over_a_refused_table_is_refused_with_it(tmp_path):
    """A view (and a view over it) that reads a table
    the sync refuses is refused by name on both sides; both fail, the other
    tables sync and the receiver's dump restores."""
    a = create(tmp_path / "a.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\n"
                                  "INSERT INTO t VALUES (1, 2, 'x');\nCREATE VIEW v AS SELECT id, extra FROM t;\n"
                                  "CREATE VIEW w AS SELECT extra FROM v;\nCREATE VIEW plain AS SELECT 1 AS one;\n"
                                  "CREATE TABLE u (id INTEGER PRIMARY KEY);\nINSERT INTO u VALUES (5);\n")
    b = create(tmp_path / "b.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert code == 1 and heard_code == 1, (out, heard)
    for view, source in (("v", "t"), ("w", "v")):
        assert (f"Error: view '{view}' not synced: it reads '{source}', which is not synced; once '{source}' syncs, "
                f"the view will too\n") in out, out
    # The receiver names what the sender held back, with its reasons.
    assert summary_lines(heard) == summary_lines(out), heard
    assert "  u: 1 entries\n" in heard and "plain" not in out + heard, heard
    assert csv(b, "SELECT * FROM u;\nSELECT * FROM plain;\n") == "5\n1\n"
    assert "not found" in shell(b, "SELECT * FROM v;\n")
    code, dump = shell_code(b, ".dump\n")
    assert code == 0 and "extra" not in dump, dump
    restored = create(tmp_path / "c.db")
    assert "Error" not in shell(restored, dump)


def test_a_new_materialized_view_the_receiver_cannot_refresh_is_refused_by_name(tmp_path):
    """The receiver's rows give the sender's new view two rows under one key:
    the view (and the view over it) is refused by name, push after push, and
    every other definition and table syncs."""
    t = "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\nCREATE TABLE u (id INTEGER PRIMARY KEY);\n"
    a = create(tmp_path / "a.db", t + "INSERT INTO t VALUES (3, 7);\nINSERT INTO u VALUES (1), (2);\n"
                                      "CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t;\n"
                                      "CREATE VIEW over_mv AS SELECT g FROM mv;\n"
                                      "CREATE TABLE later (id INTEGER PRIMARY KEY);\nINSERT INTO later VALUES (9);\n")
    b = create(tmp_path / "b.db", t + "INSERT INTO t VALUES (1, 5), (2, 5);\n")
    refusal = ("Error: materialized view 'mv' not synced: the receiver cannot refresh it over its own rows "
               "(duplicate primary key); change the rows on one side, then sync again\n")
    for _ in range(2):
        code, out, heard_code, heard = run_push_both(a, b)
        assert code == 1 and heard_code == 1 and "sync error" not in out + heard, (out, heard)
        assert refusal in out and refusal in heard, (out, heard)
        assert "Error: view 'over_mv' not synced: it reads 'mv', which is not synced\n" in out, out
        assert "(materialized view)" not in out + heard, out
        assert summary_lines(heard) == summary_lines(out), (out, heard)
    assert csv(b, "SELECT * FROM t ORDER BY id;\nSELECT count(*) FROM u;\nSELECT * FROM later;\n") == (
        "1,5\n2,5\n3,7\n2\n9\n")
    code, dump = shell_code(b, ".dump\n")
    assert code == 0 and "mv" not in dump, dump
    # Once the rows allow it, the view arrives, holding its query's rows over
    # the receiver's tables (two, where the sender stored one): both sides
    # count those.
    assert "Error" not in shell(b, "DELETE FROM t WHERE id = 2;\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert code == 0 and heard_code == 0, (out, heard)
    for summary in (out, heard):
        assert "  mv (materialized view): 2 entries\n" in summary, summary
        assert re.search(r"^Synced \d+ table\(s\), \d+ total entries\.$", summary, flags=re.M), summary
    assert csv(b, "SELECT * FROM mv ORDER BY g;\nSELECT * FROM over_mv ORDER BY g;\n") == "5,1\n7,3\n5\n7\n"


def synced_totals(summary):
    """The summary's catalog and total lines."""
    return re.findall(r"^(?:  catalog \(definitions\): \d+ entries|Synced .*)$", summary, flags=re.M)


def two_sides(tmp_path, both, a_script, b_script):
    """Files a and b made by `both`, then each by its own script."""
    return create(tmp_path / "a.db", both + a_script), create(tmp_path / "b.db", both + b_script)


@pytest.mark.parametrize("receiver_rows, lands", [("(1, 5), (2, 5), (3, 7)", True), ("(1, 5), (2, 5), (3, 5)", False)])
def test_a_new_materialized_view_is_judged_over_the_rows_the_session_leaves(tmp_path, receiver_rows, lands):
    """Over the receiver's rows as they were, mv would hold two rows under
    one key; the rows the session brings make it one each, or not. It lands
    in one push, with what reads it (agg, whose name sorts before it, and a
    view), holding its query over the rows the session left; or it is
    refused with them, named on both sides."""
    a, b = two_sides(tmp_path, "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n",
                     "INSERT INTO t VALUES (1, 5), (2, 6);\nCREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t;\n"
                     "CREATE MATERIALIZED VIEW agg AS SELECT g, count(*) AS n FROM mv GROUP BY g;\n"
                     "CREATE VIEW over_mv AS SELECT g FROM mv;\n",
                     f"INSERT INTO t VALUES {receiver_rows};\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert synced_totals(out) == synced_totals(heard), (out, heard)
    if lands:
        assert (code, heard_code) == (0, 0), (out, heard)
        for summary in (out, heard):
            assert "  mv (materialized view): 3 entries\n  agg (materialized view): 3 entries\n" in summary, summary
        assert csv(b, "SELECT * FROM mv ORDER BY g;\nSELECT * FROM agg ORDER BY g;\nSELECT count(*) FROM over_mv;\n") \
            == "5,1\n6,2\n7,3\n5,1\n6,1\n7,1\n3\n"
        return
    assert (code, heard_code) == (1, 1) and "sync error" not in out + heard, (out, heard)
    for summary in (out, heard):
        assert ("Error: materialized view 'mv' not synced: the receiver cannot refresh it over its own rows (duplicate "
                "primary key); change the rows on one side, then sync again\n") in summary, summary
        for reader in ("materialized view 'agg'", "view 'over_mv'"):
            assert f"Error: {reader} not synced: it reads 'mv', which is not synced" in summary, summary
        assert "(materialized view)" not in summary and "  t: 1 entries\n" in summary, summary
    code, dump = shell_code(b, ".dump\n")
    assert code == 0 and "mv" not in dump and "agg" not in dump, dump


def test_a_new_materialized_view_arrives_though_the_rows_it_reads_are_refused(tmp_path):
    """The view is new to the receiver and lands with the catalog, holding
    its query over the receiver's rows; the rows of u it reads are then
    refused. Both sides say that it arrived, and neither that it was held
    back."""
    u = "CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE);\n"
    a = create(tmp_path / "a.db", u + "INSERT INTO u VALUES (1, 'x');\n"
                                      "CREATE MATERIALIZED VIEW mv AS SELECT id, s FROM u;\n")
    b = create(tmp_path / "b.db", u + "INSERT INTO u VALUES (2, 'x');\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert code == 1 and heard_code == 1 and "sync error" not in out + heard, (out, heard)
    for summary in (out, heard):
        assert "Error: table 'u' not synced: the row with key 1 has (s) = 'x'" in summary, summary
        assert "  mv (materialized view): 1 entries\n" in summary, summary
        assert "'mv' not synced" not in summary, summary
    assert csv(b, "SELECT * FROM mv;\n") == "2,x\n"


def test_a_new_view_over_a_view_both_sides_define_alike_arrives(tmp_path):
    """The sender holds back v1, which the two sides define otherwise, and
    names it; same, defined alike, is not in its patch, since the receiver
    holds it already. What reads v1 stays behind; what reads same arrives."""
    a, b = two_sides(tmp_path, "CREATE TABLE t (id INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1), (20);\n"
                               "CREATE VIEW same AS SELECT id FROM t;\n",
                     "CREATE VIEW v1 AS SELECT id FROM t WHERE id > 5;\nCREATE VIEW v2 AS SELECT id FROM v1 WHERE id > 10;\n"
                     "CREATE VIEW fine AS SELECT id FROM same;\n",
                     "CREATE VIEW v1 AS SELECT id FROM t;\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert (code, heard_code) == (1, 1), (out, heard)
    assert "'fine' not synced" not in out + heard, (out, heard)
    assert "Error: view 'v2' not synced: it reads 'v1', which is not synced" in heard, heard
    assert summary_lines(heard) == summary_lines(out), (out, heard)
    assert synced_totals(out) == ["  catalog (definitions): 1 entries", "Synced 0 table(s), 1 total entries."], out
    assert csv(b, "SELECT count(*) FROM fine;\n") == "2\n"


def test_a_catalog_whose_every_record_is_held_back_is_not_sent(tmp_path):
    """The receiver has no views: the sender's only view reads the refused
    table, so its catalog brings nothing, and both sides say so as the
    shell always does."""
    a = create(tmp_path / "a.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, extra TEXT);\n"
                                  "CREATE VIEW v AS SELECT id, extra FROM t;\n")
    b = create(tmp_path / "b.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert code == 1 and heard_code == 1, (out, heard)
    assert re.fullmatch(r"Syncing to 127\.0\.0\.1:\d+\.\.\.\nNo tables synced\.\nError: table 't' not synced: .*\n"
                        r"Error: view 'v' not synced: it reads 't', .*\n", out), out
    assert summary_lines(heard) == summary_lines(out), heard


def test_the_receiver_leaves_out_new_definitions_that_cannot_work_there(tmp_path):
    """The receiver applies its own rules to what it is sent, as it must for
    a sender of an older build that held back a table but sent what reads
    it. Simulated by definitions over a relation neither side holds: the
    receiver leaves each out (and what reads it), names it, and fails; its
    own writes run and its dump restores. The sender prints the receiver's
    verdict: the same lines, the same failure. A trigger writing a plain
    view without an INSTEAD OF trigger fails on the sender too."""
    a = create(tmp_path / "a.db", "CREATE TABLE u (id INTEGER PRIMARY KEY);\nINSERT INTO u VALUES (1);\n"
                                  "CREATE VIEW w AS SELECT * FROM nothere;\n"
                                  "CREATE VIEW over_w AS SELECT 1 AS one FROM w;\n"
                                  "CREATE TRIGGER into_nothere AFTER INSERT ON u FOR EACH ROW "
                                  "BEGIN INSERT INTO nothere VALUES (NEW.id); END;\n"
                                  "CREATE VIEW pv AS SELECT id FROM u;\n"
                                  "CREATE TRIGGER into_pv AFTER INSERT ON u FOR EACH ROW "
                                  "BEGIN INSERT INTO pv VALUES (NEW.id); END;\n")
    b = create(tmp_path / "b.db")
    code, out, heard_code, heard = run_push_both(a, b)
    assert (code, heard_code) == (1, 1), (out, heard)
    for refusal in ("view 'w' not synced: it reads 'nothere', which the receiver does not hold",
                    "view 'over_w' not synced: it reads 'w', which is not synced",
                    "trigger 'into_nothere' not synced: its body reads or writes 'nothere', which the receiver does "
                    "not hold"):
        assert f"\nError: {refusal}\n" in heard, heard
    assert "\nError: trigger 'into_pv' not synced: the receiver cannot run it (" in heard, heard
    assert "  catalog (definitions): 2 entries\n  u: 1 entries\n" in heard, heard
    assert summary_lines(heard) == summary_lines(out), (out, heard)
    assert "Error" not in shell(b, "INSERT INTO u VALUES (2);\n")
    code, dump = shell_code(b, ".dump\n")
    assert code == 0 and "nothere" not in dump and "over_w" not in dump, dump
    restored = create(tmp_path / "c.db")
    assert "Error" not in shell(restored, dump)


BOTH_WITH_TRIGGER = ("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER);\n"
                     "CREATE TABLE log (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n"
                     "CREATE TABLE u (id INTEGER PRIMARY KEY);\n"
                     "CREATE MATERIALIZED VIEW mx AS SELECT g, id FROM log;\n"
                     "CREATE TRIGGER {name} AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id, NEW.g); "
                     "END;\n")


@pytest.mark.parametrize("name", ["log", "mx"])
def test_a_trigger_named_like_a_table_or_materialized_view_changes_no_rows(tmp_path, name):
    """Both sides alike, each trigger made at its own time, so its record
    travels; the receiver's own rows of log repeat mx's key, and mx, not
    refreshed since, may stay as it is: the trigger's record changes no
    relation, so nothing refreshes mx and every push brings u."""
    both = BOTH_WITH_TRIGGER.format(name=name)
    a = create(tmp_path / "a.db", both + "INSERT INTO u VALUES (1), (2);\n")
    b = create(tmp_path / "b.db", both + "INSERT INTO log VALUES (1, 5), (2, 5);\n")
    for round_no in range(2):
        code, out, heard_code, heard = run_push_both(a, b)
        assert code == 0 and heard_code == 0 and "Error" not in out + heard, (out, heard)
        if round_no == 0:
            assert "  u: 2 entries\n" in out and "  u: 2 entries\n" in heard, (out, heard)
        assert csv(b, "SELECT * FROM u ORDER BY id;\nSELECT count(*) FROM mx;\n") == "1\n2\n0\n"
    assert "Error" not in shell(b, "INSERT INTO t VALUES (7, 9);\n")
    assert csv(b, "SELECT * FROM log ORDER BY id;\n") == "1,5\n2,5\n7,9\n"


@pytest.mark.parametrize("sender, receiver, refusals, trigger", [
    # Named like the table it writes, which each side defines otherwise.
    ("ALTER TABLE t2 ADD COLUMN extra TEXT;\n"
     "CREATE TRIGGER t2 AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO t2 VALUES (NEW.id, NEW.a, 'x'); END;\n",
     "",
     ["table 't2' not synced: its definition differs",
      "trigger 't2' not synced: its body reads or writes 't2', which is not synced\n"],
     "t2"),
    # Reading a new materialized view the receiver cannot refresh over its rows.
    ("INSERT INTO d VALUES (3, 7);\nCREATE MATERIALIZED VIEW mvb AS SELECT g, id FROM d;\n"
     "CREATE TRIGGER count_mvb AFTER INSERT ON t FOR EACH ROW BEGIN SELECT count(*) FROM mvb; END;\n",
     "INSERT INTO d VALUES (1, 5), (2, 5);\n",
     ["materialized view 'mvb' not synced: the receiver cannot refresh it over its own rows",
      "trigger 'count_mvb' not synced: its body reads or writes 'mvb', which is not synced\n"],
     "count_mvb"),
])
def test_a_trigger_over_a_refused_relation_is_refused_with_it(tmp_path, sender, receiver, refusals, trigger):
    both = ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\nCREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER);\n"
            "CREATE TABLE d (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n")
    a = create(tmp_path / "a.db", both + sender)
    b = create(tmp_path / "b.db", both + receiver)
    code, out, heard_code, heard = run_push_both(a, b)
    assert code == 1 and heard_code == 1 and "sync error" not in out + heard, (out, heard)
    for refusal in refusals:
        assert "\nError: " + refusal in out, out
    # The receiver names it too: held back by the sender, or, over the view
    # it judged once the view's rows came, left out with that view.
    assert summary_lines(heard) == summary_lines(out), (out, heard)
    # The receiver's own writes run as before.
    assert "Error" not in shell(b, "INSERT INTO t VALUES (1, 2);\n")
    assert shell(b, f"DROP TRIGGER {trigger};\n").startswith("Error: ")


ATOP = ("CREATE MATERIALIZED VIEW zbase AS SELECT id, a FROM t WHERE a > 10;\n"
        "CREATE VIEW vz AS SELECT id, a FROM zbase;\n"
        "CREATE MATERIALIZED VIEW atop AS SELECT count(*) AS n, sum(a) AS s FROM vz;\n")


def test_a_matview_reading_another_through_a_view_is_refreshed_after_it(tmp_path):
    a = create(tmp_path / "a.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n"
                                  "INSERT INTO t VALUES (1, 20), (2, 30), (3, 40);\n" + ATOP)
    b = create(tmp_path / "b.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);\n"
                                  "INSERT INTO t VALUES (1, 20);\n" + ATOP)
    for _ in range(2):
        code, out, heard = run_push(a, b)
        assert code == 0 and "Error" not in out + heard, (out, heard)
        assert csv(b, "SELECT count(*) FROM zbase;\nSELECT * FROM vz ORDER BY id;\nSELECT * FROM atop;\n") == \
            "3\n1,20\n2,30\n3,40\n3,90\n"


CYCLE_ROWS = "".join(f"INSERT INTO x (id, code) VALUES ({i}, 'c{i}');\nINSERT INTO y VALUES ({i}, 'c{i}');\n"
                     for i in range(1, 30)) + "UPDATE x SET yid = id;\n"
CYCLE_ONLY = CYCLE.replace("CREATE TABLE zed (id INTEGER PRIMARY KEY);\n", "")


@pytest.mark.parametrize("receiver_script", ["", CYCLE_ONLY], ids=["empty", "holding x and y"])
def test_cut_while_pushing_a_foreign_key_cycle(tmp_path, receiver_script):
    """Whatever byte the connection is cut at, the sender lists as applied
    only tables the receiver committed, and ends with exit code 0 only when
    all of them are there; x and y land together or not at all."""
    a = create(tmp_path / "a.db", CYCLE_ONLY + CYCLE_ROWS)
    # A clean session into a scratch receiver gives the sender's stream.
    recorder_db = create(tmp_path / "r.db", receiver_script)
    listener = Listener(recorder_db)
    recorder = Proxy(listener.port)
    assert "Error" not in push(a, recorder.port)
    listener.output()
    recorder.thread.join(TIMEOUT)
    total = len(recorder.sent)
    # Points in the last 60 bytes (the end of the last table, the
    # confirmation of the cycle's commit, Done), and points spread over the rest.
    offsets = sorted(set(range(total - 60, total, 5)) | set(range(60, total - 60, max(1, (total - 120) // 6))))
    for n in offsets:
        b = create(tmp_path / f"b{n}.db", receiver_script)
        code, out, heard = run_push(a, b, cut_after_bytes(n))
        listed = dict(re.findall(r"^  (\w+): (\d+) entries$", out, flags=re.M))
        # A table the receiver does not hold yet counts as empty.
        counts = ["0" if line.startswith("Error: ") else line
                  for line in csv(b, "SELECT count(*) FROM x;\nSELECT count(*) FROM y;\n").splitlines()]
        assert counts in (["0", "0"], ["29", "29"]), (n, counts, out, heard)
        for table in ("x", "y"):
            if table in listed:
                assert counts == ["29", "29"], (n, out, heard)
        if code == 0:
            assert counts == ["29", "29"] and "Error" not in out, (n, out, heard)
        else:
            assert "Error: " in out, (n, out)


# A session that leaves new materialized views waiting on the receiver until
# the rows they read have come: mv cannot be refreshed over the rows the
# session leaves (two of them repeat its key g), mw can once u's rows came;
# a view and a trigger over each.
WAITING_BOTH = ("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n"
                "CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n")
WAITING_SENDER = ("INSERT INTO t VALUES (1, 5), (2, 6);\nINSERT INTO u VALUES (1, 5), (2, 6);\n"
                  "CREATE MATERIALIZED VIEW mv AS SELECT g, id FROM t;\nCREATE VIEW vr AS SELECT g FROM mv;\n"
                  "CREATE MATERIALIZED VIEW mw AS SELECT g, id FROM u;\nCREATE VIEW vw AS SELECT g FROM mw;\n"
                  "CREATE TABLE log (id INTEGER PRIMARY KEY);\n"
                  "CREATE TRIGGER on_mv AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM mv; END;\n"
                  "CREATE TRIGGER on_mw AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM vw; END;\n")
WAITING_RECEIVER = "INSERT INTO t VALUES (1, 5), (2, 5), (3, 5);\nINSERT INTO u VALUES (1, 5), (2, 5), (3, 7);\n"


def receiver_state(db):
    """What a sync leaves: every definition, row and populated flag."""
    code, dump = shell_code(db, ".dump\n")
    assert code == 0, dump
    return dump + csv(db, "SELECT matviewname, ispopulated FROM pg_matviews ORDER BY 1;\n"
                          "SELECT * FROM mw ORDER BY g;\n")


def push_cut(sender, receiver, direction, kind, n):
    """One session cut at byte `n` of the sender's stream ("forward") or of
    the receiver's ("back"): the proxy closes the connection there ("fin"),
    or the process the stream goes to is killed ("kill")."""
    listener = Listener(receiver)
    procs, started = {"receiver": listener.proc}, threading.Event()

    def kill():
        if kind == "kill":
            started.wait(TIMEOUT)
            procs["receiver" if direction == "forward" else "sender"].kill()

    proxy = (Proxy(listener.port, cut_after_bytes(n, kill)) if direction == "forward"
             else Proxy(listener.port, back_limit=n, on_back_cut=kill))
    procs["sender"] = subprocess.Popen(SHELL + ["--passphrase", "pw", sender], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    started.set()
    procs["sender"].communicate(f".sync 127.0.0.1:{proxy.port} {KEY}\n", timeout=TIMEOUT)
    listener.output()
    proxy.thread.join(TIMEOUT)


@pytest.mark.parametrize("direction, kind", [("forward", "fin"), ("forward", "kill"), ("back", "fin"),
                                             ("back", "kill")])
def test_a_session_cut_while_views_wait_ends_as_the_clean_push_once_synced_again(tmp_path, direction, kind):
    """Wherever a session is cut, in either stream, by a closed connection or
    a killed process, the next session ends the receiver exactly as one clean
    push does (mv, vr and on_mv left out, mw populated over the rows the
    session left, with vw and on_mw), and both sides print the same lines."""
    a = create(tmp_path / "a.db", WAITING_BOTH + WAITING_SENDER)
    clean = create(tmp_path / "clean.db", WAITING_BOTH + WAITING_RECEIVER)
    listener = Listener(clean)
    recorder = Proxy(listener.port)
    code, out = shell_code(a, f".sync 127.0.0.1:{recorder.port} {KEY}\n")
    heard = listener.output()
    recorder.thread.join(TIMEOUT)
    assert (code, listener.proc.returncode) == (1, 1) and summary_lines(out) == summary_lines(heard), (out, heard)
    assert "Error: materialized view 'mv' not synced: the receiver cannot refresh it" in out, out
    want = receiver_state(clean)
    assert "vw" in want and "vr" not in want and "on_mv" not in want and "mv,true" not in want, want
    # A sample of points: message ends spread over the sender's stream and
    # its last bytes; spread over the receiver's, and its last byte.
    if direction == "forward":
        ends = recorder.message_ends[1:]
        offsets = sorted(set(ends[::max(1, len(ends) // 5)] + [ends[-2] - 3, len(recorder.sent) - 1]))
    else:
        total = len(recorder.received)
        offsets = sorted({total * k // 10 for k in (2, 4, 6, 8, 9)} | {total - 1})
    waiting = 0
    for n in offsets:
        b = create(tmp_path / f"b{n}.db", WAITING_BOTH + WAITING_RECEIVER)
        push_cut(a, b, direction, kind, n)
        restored = []
        if "mv" in unpopulated(b):
            waiting += 1
            # A dump of it names what waits and leaves it out, so that the
            # next sync brings it as new. A rename there and back rewrites
            # mv's text on b; it still waits, and the next sync judges it.
            restored.append(restored_copy(b, tmp_path / f"r{n}.db", "mv"))
            for db in (b, restored[0]):
                assert "Error" not in shell(db, "ALTER TABLE t RENAME COLUMN g TO z;\n"
                                                "ALTER TABLE t RENAME COLUMN z TO g;\n")
            assert "mv" in unpopulated(b)
        for db in [b] + restored:
            code, out, heard_code, heard = run_push_both(a, db)
            assert (code, heard_code) == (1, 1) and summary_lines(out) == summary_lines(heard), (n, out, heard)
            assert receiver_state(db) == want, (n, db, out, heard)
    assert waiting > 0, offsets  # some cuts came while mv waited


def restored_copy(db, path, waiting):
    """A new file made from `.dump` of `db`, which names the materialized
    view `waiting` as left out and fails."""
    r = subprocess.run(SHELL + ["--passphrase", "pw", db], input=".dump\n", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    assert r.returncode == 1 and (f"-- Error: materialized view '{waiting}' cannot be recreated: an unfinished sync "
                                  "left it waiting for its rows") in r.stdout, (r.stdout, r.stderr)
    assert f"Error: .dump left out materialized view '{waiting}'" in r.stderr, r.stderr
    script = path.with_suffix(".sql")
    script.write_text(r.stdout)
    return create(path, f".read {script}\n")


def cut_leaving_mv_waiting(tmp_path):
    """A receiver of a push of WAITING_SENDER cut while mv waited there."""
    a = create(tmp_path / "a.db", WAITING_BOTH + WAITING_SENDER)
    listener = Listener(create(tmp_path / "clean.db", WAITING_BOTH + WAITING_RECEIVER))
    recorder = Proxy(listener.port)
    shell_code(a, f".sync 127.0.0.1:{recorder.port} {KEY}\n")
    listener.output()
    recorder.thread.join(TIMEOUT)
    ends = recorder.message_ends
    for i, n in enumerate(ends[len(ends) // 2:]):
        b = create(tmp_path / f"b{i}.db", WAITING_BOTH + WAITING_RECEIVER)
        push_cut(a, b, "forward", "fin", n)
        if "mv" in unpopulated(b):
            break
    assert "mv" in unpopulated(b)
    return b


def test_a_waiting_view_the_receiver_leaves_out_is_not_listed_as_kept(tmp_path):
    """A sender holding nothing pushes to the cut receiver, which judges mv
    at the session's end and leaves it out: it is not among the tables the
    receiver keeps as it alone holds them."""
    b = cut_leaving_mv_waiting(tmp_path)
    code, out, heard_code, heard = run_push_both(create(tmp_path / "c.db"), b)
    assert (code, heard_code) == (1, 1) and summary_lines(out) == summary_lines(heard), (out, heard)
    kept = next(line for line in out.splitlines() if line.startswith("Kept as they are on the receiver"))
    assert kept.endswith(": log, t, u"), out
    assert "Error: materialized view 'mv' not synced" in out, out


def test_a_database_holding_waiting_views_judges_them_before_it_sends(tmp_path):
    """A cut leaves mv waiting on b; when b next sends, it first judges mv
    over its own rows: it cannot be refreshed there, so it is left out with
    what reads it, named on both sides, and nothing of it travels."""
    b = cut_leaving_mv_waiting(tmp_path)
    c = create(tmp_path / "c.db")
    code, out, heard_code, heard = run_push_both(b, c)
    assert (code, heard_code) == (1, 1) and summary_lines(out) == summary_lines(heard), (out, heard)
    assert ("Error: materialized view 'mv' not synced: an unfinished earlier sync left it waiting on the sender, which "
            "cannot refresh it over its own rows (duplicate primary key)") in out, out
    assert "Error: view 'vr' not synced: it reads 'mv', which is not synced\n" in out, out
    for db in (b, c):
        dump = shell_code(db, ".dump\n")[1]
        assert "mv " not in dump and "vr" not in dump and "on_mv" not in dump, dump


def test_a_new_object_over_a_view_both_define_alike_lands_though_its_rows_are_refused(tmp_path):
    """ms is defined alike on both sides; the receiver refuses t's rows (its
    own only_b could not be refreshed over them). ms stays the receiver's own,
    so what is new over it lands and works, and both sides say so alike."""
    a, b = two_sides(tmp_path, "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n"
                               "CREATE MATERIALIZED VIEW ms AS SELECT id, g FROM t;\n",
                     "INSERT INTO t VALUES (2, 5);\nCREATE MATERIALIZED VIEW nm AS SELECT count(*) AS n FROM ms;\n"
                     "CREATE TABLE log (id INTEGER PRIMARY KEY);\n"
                     "CREATE TRIGGER tg AFTER INSERT ON log FOR EACH ROW BEGIN SELECT count(*) FROM ms; END;\n",
                     "INSERT INTO t VALUES (1, 5);\nCREATE MATERIALIZED VIEW only_b AS SELECT g, id FROM t;\n")
    code, out, heard_code, heard = run_push_both(a, b)
    assert (code, heard_code) == (1, 1) and summary_lines(out) == summary_lines(heard), (out, heard)
    assert "Error: table 't' not synced: the receiver's materialized view 'only_b' cannot be refreshed" in out, out
    assert "  nm (materialized view): 1 entries\n" in out and out.count("Error: ") == 1, out
    # nm holds its query over the receiver's ms (not refreshed since t had no rows).
    assert csv(b, "SELECT * FROM nm;\nINSERT INTO log VALUES (1);\nSELECT count(*) FROM log;\n") == "0\n1\n"
    assert "Error" not in shell(b, "DROP TRIGGER tg;\n")


@pytest.mark.parametrize("stall", [
    lambda unit: Stall(b"") if unit["kind"] == "handshake" else unit["data"],  # the first handshake message
    lambda unit: Stall(unit["data"]) if unit["message"] == 0 and unit["kind"] == "chunk" else unit["data"],
], ids=["in the handshake", "after the list request"])
def test_a_silent_peer_is_named_on_both_sides(tmp_path, stall):
    # A short time-out of the sockets (the default is 30 seconds); long
    # enough for a loaded machine to get through what comes before the stall.
    a = create(tmp_path / "a.db", MV_T + "INSERT INTO t VALUES (1, 10);\n")
    b = create(tmp_path / "b.db")
    code, out, heard_code, heard = run_push_both(a, b, stall, env={**os.environ, "QUORVEL_SYNC_TIMEOUT": "5"})
    silent = "Error: I/O error: the peer did not answer for 5 seconds\n"
    assert code == 1 and out.endswith(silent), out
    assert heard_code == 1 and heard.endswith(silent), heard


def matview_queries(dump):
    """The materialized views a dump defines (or names as not recreated), with their queries."""
    return dict(re.findall(r"^(?:-- )?CREATE MATERIALIZED VIEW \"?(\w+)\"? AS (.+?)(?: WITH NO DATA)?;$", dump, flags=re.M))


def random_side(rng, side, tr_extra, k, no_data, dup_side):
    """One side's schema: tables both sides define alike, a foreign-key
    cycle, a table the two sides define differently (refused both ways), and
    materialized views that are identical on both sides (one of them WITH NO
    DATA on side `no_data`), differ, exist on one side only, or read the
    refused table; views over the refused table (b's reads the column only
    b's table has) and over a table that syncs; and on the side that is not
    `dup_side` a materialized view whose key the rows of `dup_side` repeat,
    so that side cannot refresh it when it arrives new; and a materialized
    view that reads another through a view. Triggers: on both sides one named
    like a table and one named like a materialized view (each made at its
    side's own time, so their records travel), and new to the other side a
    trigger writing the refused table (on a, named like it) and one reading
    m_dup where the other side cannot refresh it."""
    script = ("CREATE TABLE t0 (id INTEGER PRIMARY KEY, a INTEGER, s TEXT UNIQUE);\n"
              "CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER);\n" + CYCLE_ONLY +
              f"CREATE TABLE tr (id INTEGER PRIMARY KEY, a INTEGER{tr_extra});\n"
              "CREATE TABLE td (id INTEGER PRIMARY KEY, g INTEGER NOT NULL);\n")
    script += "INSERT INTO td VALUES (2, 1), (3, 1);\n" if side == dup_side else "INSERT INTO td VALUES (1, 1);\n"
    views = {
        "m_same": f"SELECT id, a FROM t0 WHERE a > {k}",
        "m_nodata": f"SELECT id, a FROM t1 WHERE a < {k + 3}",
        "m_cycle": "SELECT id, code FROM x WHERE id % 2 = 0",
        "m_diff": "SELECT id, a FROM t1" if side == "a" else "SELECT id, a * 2 AS a FROM t1",
        "m_ref": "SELECT id, a FROM tr",
        f"m_only_{side}": "SELECT id, s FROM t0 WHERE a % 3 = 0" if side == "a" else "SELECT id, a FROM t1 WHERE a > 5",
        f"m_only_ref_{side}": "SELECT id, a FROM tr WHERE a > 1",
    }
    if side != dup_side:
        views["m_dup"] = "SELECT g, id FROM td"
    for name, query in views.items():
        if name in ("m_same", "m_nodata", "m_dup") or rng.random() < 0.7:
            suffix = " WITH NO DATA" if name == "m_nodata" and side == no_data else ""
            script += f"CREATE MATERIALIZED VIEW {name} AS {query}{suffix};\n"
    if rng.random() < 0.7:
        script += f"CREATE VIEW v_ref_{side} AS SELECT id, {'a' if side == 'a' else 'extra'} FROM tr;\n"
    if rng.random() < 0.7:
        script += f"CREATE VIEW v_ok_{side} AS SELECT id, a FROM t1 WHERE a > {k};\n"
    if side != dup_side and rng.random() < 0.7:
        script += "CREATE VIEW v_dup AS SELECT g FROM m_dup;\n"
    # A matview reading another through a view, named so that name order is
    # the wrong order: it is refreshed after the one it reads (its sum is
    # never NULL, so its columns take their types at creation over no rows).
    script += ("CREATE VIEW v_same AS SELECT id, a FROM m_same;\n"
               "CREATE MATERIALIZED VIEW a_top AS SELECT count(*) AS n, coalesce(sum(a), 0) AS s FROM v_same;\n")
    script += ("CREATE TRIGGER t1 AFTER UPDATE ON t0 FOR EACH ROW BEGIN SELECT NEW.id; END;\n"
               "CREATE TRIGGER m_same AFTER INSERT ON t1 FOR EACH ROW BEGIN SELECT count(*) FROM m_same; END;\n")
    tr_row = "NEW.id + 1000, NEW.a" + (", 'x'" if side == "b" else "")
    script += (f"CREATE TRIGGER {'tr' if side == 'a' else 'tr_b'} AFTER INSERT ON t1 FOR EACH ROW "
               f"BEGIN INSERT INTO tr VALUES ({tr_row}); END;\n")
    if side != dup_side:
        script += "CREATE TRIGGER on_dup AFTER INSERT ON t0 FOR EACH ROW BEGIN SELECT count(*) FROM m_dup; END;\n"
    # A statement trigger new to the other side, reading its transition
    # table through an alias (it syncs and fires there), and one reading a
    # column only this side's tr has (b's extra) or its own a.
    script += ("CREATE TABLE tl (id INTEGER PRIMARY KEY, n INTEGER);\n"
               f"CREATE TRIGGER st_{side} AFTER INSERT ON t1 REFERENCING NEW TABLE AS added FOR EACH STATEMENT "
               f"BEGIN INSERT INTO tl SELECT max(n.id) * 10 + {1 if side == 'a' else 2}, count(*) FROM added AS n "
               "ON CONFLICT DO NOTHING; END;\n")
    column = "extra" if side == "b" else "a"
    script += (f"CREATE TRIGGER rd_{side} AFTER UPDATE ON t1 FOR EACH ROW "
               f"BEGIN SELECT 1 WHERE EXISTS (SELECT 1 FROM tr WHERE tr.{column} IS NOT NULL); END;\n")
    # Rows refused in every push (the two sides' rows of tq clash under its
    # UNIQUE value), under a materialized view both define alike: it is the
    # receiver's own, so what is new over it (a materialized view, a trigger)
    # lands though tq's rows do not.
    script += ("CREATE TABLE tq (id INTEGER PRIMARY KEY, s TEXT UNIQUE);\n"
               f"INSERT INTO tq VALUES ({1 if side == 'a' else 2}, 'q');\n"
               "CREATE MATERIALIZED VIEW mq_same AS SELECT id, s FROM tq;\n"
               f"CREATE MATERIALIZED VIEW mq_over_{side} AS SELECT count(*) AS n, min(s) AS s FROM mq_same;\n"
               f"CREATE TRIGGER tq_{side} AFTER INSERT ON t1 FOR EACH ROW BEGIN SELECT count(*) FROM mq_same; END;\n")
    return script


# A row of its own written, changed and deleted on every table both sides
# sync (the receiver's triggers fire), after every push.
OWN_WRITES = {
    "t0": ("INSERT INTO t0 VALUES ({i}, 1, 'own{i}')", "UPDATE t0 SET a = 2 WHERE id = {i}"),
    "t1": ("INSERT INTO t1 VALUES ({i}, 1)", "UPDATE t1 SET a = 2 WHERE id = {i}"),
    "td": ("INSERT INTO td VALUES ({i}, 1)", "UPDATE td SET g = 2 WHERE id = {i}"),
    "tl": ("INSERT INTO tl VALUES ({i}, 1)", "UPDATE tl SET n = 2 WHERE id = {i}"),
    "x": ("INSERT INTO x (id, code) VALUES ({i}, 'own{i}')", "UPDATE x SET code = 'own{i}b' WHERE id = {i}"),
    "y": ("INSERT INTO y VALUES ({i}, NULL)", "UPDATE y SET xcode = NULL WHERE id = {i}"),
}


def check_own_writes(db, i, label, writes=None):
    for table, (insert, update) in (writes or OWN_WRITES).items():
        wrote = shell(db, f"{insert.format(i=i)};\n{update.format(i=i)};\nDELETE FROM {table} WHERE id = {i};\n")
        assert "Error" not in wrote, (label, table, wrote)


def random_changes(rng, ids, t0_ids):
    """Rows written on one side: values drawn from small ranges, so that the
    two sides' rows meet under a key or a UNIQUE value now and then (t0's
    rows under the UNIQUE value only: each side has keys of its own)."""
    out = []
    for _ in range(rng.randrange(6, 14)):
        i = rng.randrange(1, 20)
        kind = rng.randrange(5)
        if kind == 0:
            out.append(f"INSERT INTO t0 VALUES ({i + t0_ids}, {rng.randrange(10)}, 's{rng.randrange(12)}');")
        elif kind == 1:
            out.append(f"INSERT INTO t1 VALUES ({i}, {rng.randrange(10)});")
        elif kind == 2:
            out.append(f"UPDATE t0 SET a = {rng.randrange(10)} WHERE id = {i};")
        elif kind == 3:
            out.append(f"INSERT INTO tr (id, a) VALUES ({i}, {rng.randrange(10)});")
        elif i not in ids:
            ids.add(i)
            code = f"c{i}_{rng.randrange(3)}"
            out.append(f"INSERT INTO x (id, code) VALUES ({i}, '{code}');\nINSERT INTO y VALUES ({i}, '{code}');\n"
                       f"UPDATE x SET yid = {i} WHERE id = {i};")
    return "".join(line + "\n" for line in out)


def unpopulated(db):
    """The materialized views of `db` created or left WITH NO DATA."""
    return set(csv(db, "SELECT matviewname FROM pg_matviews WHERE NOT ispopulated;\n").split())


def refresh_all(db):
    """Refreshes every populated materialized view of `db`."""
    left = unpopulated(db)
    out = shell(db, "".join(f"REFRESH MATERIALIZED VIEW {n};\n" for n in matview_queries(shell(db, ".dump\n"))
                            if n not in left))
    assert "Error" not in out, out


def check_receiver_matviews(tmp_path, db, label):
    """The receiver's dump restores, and every populated materialized view
    holds exactly what its query gives over the receiver's tables. Returns
    the unpopulated ones."""
    code, dump = shell_code(db, ".dump\n")
    assert code == 0, (label, dump)
    left = unpopulated(db)
    views = {n: q for n, q in matview_queries(dump).items() if n not in left}
    script = "".join(f"SELECT '#{n}';\nSELECT * FROM {n} ORDER BY 1, 2;\nSELECT '#{n}_query';\n"
                     f"{q} ORDER BY 1, 2;\n" for n, q in views.items())
    answers = dict(zip(*[iter(re.split(r"^#(\w+)\n", csv(db, script), flags=re.M)[1:])] * 2))
    for n in views:
        assert answers[n] == answers[f"{n}_query"], (label, n, answers[n], answers[f"{n}_query"])
    restored = create(tmp_path / f"restored_{label}.db")
    out = shell(restored, dump)
    assert "Error" not in out, (label, out)
    assert unpopulated(restored) == left, label
    again = dict(zip(*[iter(re.split(r"^#(\w+)\n", csv(restored, script), flags=re.M)[1:])] * 2))
    assert again == answers, label
    return left


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def old_definitions():
    """The statements behind the file an earlier build made, and a copy of it."""
    spec = importlib.util.spec_from_file_location("make_old_sync_fixtures",
                                                  os.path.join(DATA, "make_old_sync_fixtures.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.OLD_DEFINITIONS


def old_file(tmp_path):
    path = str(tmp_path / "old.db")
    for side in ("", ".quorvel-keys", ".quorvel-audit"):
        shutil.copyfile(os.path.join(DATA, "old_definitions.qdb" + side), path + side)
    return path


OLD_OWN_WRITES = {
    "zb": ("INSERT INTO zb VALUES ({i}, 5)", "UPDATE zb SET a = 6 WHERE id = {i}"),
    "ze": ("INSERT INTO ze VALUES ({i}, 5)", "UPDATE ze SET a = 6 WHERE id = {i}"),
    "zlog": ("INSERT INTO zlog VALUES ({i}, 0)", "UPDATE zlog SET n = 1 WHERE id = {i}"),
}


@pytest.mark.parametrize("seed", [11, 29])
def test_random_schemas_with_materialized_views_pushed_both_ways(tmp_path, seed):
    rng = random.Random(seed)
    k = rng.randrange(0, 6)
    no_data, dup_side = rng.choice("ab"), rng.choice("ab")
    scripts = {"a": random_side(rng, "a", "", k, no_data, dup_side),
               "b": random_side(rng, "b", ", extra TEXT", k, no_data, dup_side)}
    sides = {side: create(tmp_path / f"{side}.db", script) for side, script in scripts.items()}
    # The same definitions, made by this build on a and by an earlier one in
    # a file of its own: they compare equal, so nothing of them is refused.
    assert "Error" not in shell(sides["a"], "".join(f"{q};\n" for q in old_definitions()))
    old = old_file(tmp_path)
    # Whether a materialized view is populated is each side's own: the view
    # created WITH NO DATA stays so, and the other side's stays populated.
    left = {side: unpopulated(db) for side, db in sides.items()}
    assert left[no_data] == {"m_nodata"}
    cycle_ids = {"a": set(), "b": set()}
    for round_no in range(3):
        for side, db in sides.items():
            shell(db, random_changes(rng, cycle_ids[side], 0 if side == "a" else 20))  # rows refused locally are just not written
            refresh_all(db)
        for sender, receiver in (("a", "b"), ("b", "a")):
            code, out, heard = run_push(sides[sender], sides[receiver])
            label = f"{seed}_{round_no}_{sender}{receiver}"
            assert "I/O error" not in out + heard and "sync error" not in out + heard, (label, out, heard)
            # Both sides print the receiver's verdict, line for line.
            assert summary_lines(heard) == summary_lines(out), (label, out, heard)
            assert "Error: table 'tq' not synced: the row with key " in out, (label, out)
            assert "'mq_same' not synced" not in out and "'tq_" not in out and "'mq_over" not in out, (label, out)
            assert csv(sides[receiver], f"SELECT n FROM mq_over_{sender};\n") == "1\n", label
            assert check_receiver_matviews(tmp_path, sides[receiver], label) == left[receiver], label
            if receiver == dup_side:
                # The other side's view over rows this side repeats under its key.
                assert ("Error: materialized view 'm_dup' not synced: the receiver cannot refresh it over its own "
                        "rows") in out, (label, out)
            if sender == "b" and "v_ref_b" in scripts["b"]:
                assert "Error: view 'v_ref_b' not synced: it reads 'tr'" in out, (label, out)
            # The triggers new to the receiver over what it does not take.
            writer = "tr" if sender == "a" else "tr_b"
            assert (f"Error: trigger '{writer}' not synced: its body reads or writes 'tr', which is not "
                    "synced\n") in out, (label, out)
            if receiver == dup_side:
                assert ("Error: trigger 'on_dup' not synced: its body reads or writes 'm_dup', which is not "
                        "synced\n") in out, (label, out)
            if sender == "b":
                assert ("Error: trigger 'rd_b' not synced: its body reads or writes 'tr', which is not "
                        "synced\n") in out, (label, out)
            # The receiver's own writes fire only triggers that work there.
            check_own_writes(sides[receiver], 900 + round_no, label)
        for sender, receiver in ((sides["a"], old), (old, sides["a"])):
            shell(sender, f"INSERT INTO zb VALUES ({rng.randrange(3, 60)}, {rng.randrange(10)});\n"
                          f"INSERT INTO ze VALUES ({rng.randrange(1, 60)}, {rng.randrange(10)});\n")
            code, out, heard = run_push(sender, receiver)
            label = f"{seed}_{round_no}_old"
            assert "sync error" not in out + heard, (label, out, heard)
            assert summary_lines(heard) == summary_lines(out), (label, out, heard)
            for name in ("zb", "ze", "zlog", "vz", "mq", "me", "tz", "tzs"):
                assert f"'{name}' not synced" not in out + heard, (label, name, out, heard)
            check_own_writes(receiver, 900 + round_no, label, OLD_OWN_WRITES)
    assert csv(old, "SELECT count(*) FROM zb;\n") == csv(sides["a"], "SELECT count(*) FROM zb;\n")
    # Each side's statement trigger arrived on the other and fires there.
    for side, db in sides.items():
        assert csv(db, "INSERT INTO t1 VALUES (990, 1), (991, 1);\nSELECT count(*) FROM tl WHERE id >= 9910;\n") \
            == "2\n", side
