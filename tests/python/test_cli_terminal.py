"""The shell's REPL driven through a pseudo-terminal."""

import os
import re
import shlex
import subprocess
import sys
import termios
import time

import pytest

from conftest import new_file
from rerevuziz import _core

pexpect = pytest.importorskip("pexpect")

CODE = "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"
PASSPHRASE = "s3cret-pass"
PROMPT = "quorvel> "
# Only reached when something is wrong; a loaded machine may take long to answer.
TIMEOUT = 120


def fresh(prompt=PROMPT):
    """A prompt drawn for a new line. The bare prompt also begins every redraw
    of the line being edited, drawn before that line has run; a key sent then
    reaches a terminal in line mode (where Ctrl-C and Ctrl-D are the
    terminal's, not the editor's)."""
    return "\r\n\r\x1b[J" + prompt


def shell_run(*args, passphrase=PASSPHRASE):
    """Runs the shell with the passphrase read from a pipe, so that no command
    line carries it."""
    rfd, wfd = os.pipe()
    os.write(wfd, passphrase.encode() + b"\n")
    os.close(wfd)
    try:
        r = subprocess.run([sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), *args],
                           capture_output=True, text=True, timeout=TIMEOUT, pass_fds=(rfd,))
    finally:
        os.close(rfd)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture()
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return d


@pytest.fixture()
def db(tmp_path):
    path = new_file(tmp_path / "repl.db", PASSPHRASE)
    shell_run(path, "CREATE TABLE my_table (id INTEGER PRIMARY KEY, label TEXT)")
    return path


def spawn(home, *args, shell_tail=None, term="xterm"):
    env = dict(os.environ, HOME=str(home), TERM=term)
    env.pop("NO_COLOR", None)
    if shell_tail:
        quoted = " ".join(shlex.quote(a) for a in [sys.executable, "-c", CODE, *args])
        return pexpect.spawn("/bin/sh", ["-c", f"{quoted}; echo EXIT=$?; {shell_tail}"], env=env,
                             encoding="utf-8", timeout=TIMEOUT, dimensions=(24, 120))
    return pexpect.spawn(sys.executable, ["-c", CODE, *args], env=env, encoding="utf-8", timeout=TIMEOUT,
                         dimensions=(24, 120))


def process_tree(root):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rpartition(")")[2].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo += children.get(pid, [])
    return tree


def unlock(child, prompt=fresh()):
    child.expect_exact("Enter passphrase: ")
    # While the prompt waits, no command line of the shell (or of anything it
    # started) carries the passphrase.
    for pid in process_tree(child.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                assert PASSPHRASE.encode() not in f.read()
        except OSError:
            pass
    child.sendline(PASSPHRASE)
    child.expect_exact(prompt)
    assert PASSPHRASE not in child.before


def wait_for_line_mode(child):
    """Until the terminal turns Ctrl-C into SIGINT again: the editor and the
    passphrase prompt read it as a byte while they hold the terminal."""
    deadline = time.monotonic() + TIMEOUT
    while not termios.tcgetattr(child.child_fd)[3] & termios.ISIG:
        assert time.monotonic() < deadline, "the terminal stayed in raw mode"
        time.sleep(0.01)


def run_line(child, line, expect):
    child.send(line + "\r")
    child.expect_exact(expect)


def test_prompts_multiline_interrupt_and_history(db, home):
    child = spawn(home, db)
    unlock(child)
    run_line(child, "BEGIN;", fresh("quorvel*> "))
    run_line(child, "INSERT INTO my_table VALUES (1, 'a');", fresh("quorvel*> "))
    run_line(child, "COMMIT;", fresh())
    # The editor keeps an incomplete statement open over several lines, each
    # further line after the continuation prompt.
    child.send("SELECT 'x\r")
    child.expect_exact("\r\n   ...> ")
    child.send("y' AS v;\r")
    child.expect(r"│ x\s+│")
    child.expect(r"│ y\s+│")
    child.expect_exact(fresh())
    # The semicolon inside the comment does not end the statement: editing
    # goes on in a new line until Ctrl-C drops it.
    child.send("SELECT 1 -- no end;\r")
    child.expect_exact("\r\n   ...> ")
    child.sendcontrol("c")
    child.expect_exact(fresh())
    # A blank line changes nothing; the next prompt is drawn afresh.
    run_line(child, "   ", fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    hist = home / ".local" / "share" / "quorvel" / "history"
    text = hist.read_text()
    assert "INSERT INTO my_table VALUES (1, 'a');" in text and PASSPHRASE not in text
    assert oct(hist.stat().st_mode & 0o777) == "0o600"

    # History survives the run: Up recalls the newest entry.
    child = spawn(home, db)
    unlock(child)
    child.send("\x1b[A")
    # The prompt is drawn unstyled; the string's colour goes on after it.
    child.expect_exact("'x\x1b[0m\r\n   ...> \x1b[32my'")
    child.sendcontrol("c")
    child.expect_exact(fresh())
    # A hint from a statement of several lines is drawn as that statement is.
    child.send("SELECT 'x")
    child.expect_exact("\r\n   ...> y' AS v;")
    child.sendcontrol("c")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


def test_completion_hint_and_highlight(db, home):
    child = spawn(home, db)
    unlock(child)
    run_line(child, "SELECT 41 AS n;", fresh())
    child.send("sel\t")
    # Tab puts the first candidate in place, highlighted as a keyword.
    child.expect_exact("\x1b[1m\x1b[34mselect\x1b[39m\x1b[0m")
    child.sendcontrol("u")
    child.send("SELECT * FROM my_t\t")
    child.expect_exact("my_table")
    child.send(";\r")
    child.expect_exact("(0 rows)")
    child.expect_exact(fresh())
    child.send("SELECT 4")
    child.expect_exact("1 AS n;")  # the hint from the history
    child.send("\x1b[C\r")  # right arrow takes it
    child.expect(r"│ 41 │")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


def test_dot_commands_open_and_terminal_restored(db, home, tmp_path):
    other = new_file(tmp_path / "other.db", "other-pw")
    shell_run(other, "CREATE TABLE elsewhere (id INTEGER PRIMARY KEY)", passphrase="other-pw")
    init = tmp_path / "init.sql"
    init.write_text("-- settings\n.mode csv\n.quit\nSELECT 'from init' AS src;\n")
    child = spawn(home, "--init", str(init), "--cmd", "SELECT 2 AS startup", db, shell_tail="stty -a")
    child.expect_exact("Enter passphrase: ")
    child.sendline(PASSPHRASE)
    child.expect_exact("src\r\nfrom init")
    child.expect_exact("startup\r\n2")
    child.expect_exact(fresh())
    run_line(child, ".tables", "my_table")
    child.expect_exact(fresh())
    run_line(child, ".open " + str(tmp_path / "missing.db"), "Enter passphrase: ")
    child.sendline("x")
    child.expect_exact("Error opening " + str(tmp_path / "missing.db"))
    child.expect_exact(fresh())
    run_line(child, ".open " + other, "Enter passphrase: ")
    child.sendline("other-pw")
    child.expect_exact("src\r\nfrom init")  # the init file runs again on the new connection
    child.expect_exact(fresh())
    run_line(child, ".tables", "elsewhere")
    child.expect_exact(fresh())
    run_line(child, "SELECT nope;", "Error:")
    child.expect_exact(fresh())
    child.send(".quit\r")
    child.expect_exact("EXIT=0")
    child.expect(pexpect.EOF)
    modes = child.before
    assert re.search(r"(?<!-)icanon", modes) and re.search(r"(?<!-)echo\b", modes), modes


def test_ctrl_c_cancels_running_statement(db, home):
    child = spawn(home, db)
    unlock(child)
    run_line(child, "CREATE TABLE r (x INTEGER PRIMARY KEY);", fresh())
    run_line(child, "INSERT INTO r WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                    "SELECT x FROM c;", fresh())
    # Long enough on any machine that the Ctrl-C below lands while it runs.
    child.send("SELECT count(*) FROM r a, r b, r c, r d WHERE a.x + b.x + c.x = d.x;\r")
    # The editor gives the terminal back to line mode before the statement
    # runs; a Ctrl-C that comes earlier is a byte of input, not an interrupt.
    wait_for_line_mode(child)
    # Sent again until it lands: one that comes in the moment before the
    # statement starts finds nothing to cancel.
    for _ in range(TIMEOUT // 5):
        child.sendcontrol("c")
        if child.expect_exact(["the operation was cancelled", pexpect.TIMEOUT], timeout=5) == 0:
            break
    else:
        pytest.fail("Ctrl-C did not cancel the statement")
    # Wait for the result, not the echo of the typed line: a Ctrl-D typed
    # while a statement runs reaches a terminal in line mode and is lost.
    run_line(child, "SELECT 5 AS still_here;", "(1 row)")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_continuation_prompt_without_a_drivable_terminal(db, home):
    # TERM=dumb: the editor reads plain lines and still shows where a
    # statement goes on.
    child = spawn(home, db, term="dumb")
    unlock(child, "\r\n" + PROMPT)
    child.sendline("SELECT 7")
    child.expect_exact("   ...> ")
    child.sendline("AS seven;")
    child.expect(r"│ seven │")
    child.expect_exact(PROMPT)
    # Ctrl-C (a signal here, the terminal reading the line) drops the pending
    # statement and a fresh prompt follows, as in the editor.
    child.send("INSERT INTO my_table VALUES (9, 'dropped')\r")
    child.expect_exact("\r\n   ...> ")
    child.sendcontrol("c")
    child.expect_exact("\r\n" + PROMPT)
    # The next line is a statement of its own, not glued to the dropped one.
    child.send("SELECT count(*) AS n FROM my_table;\r")
    child.expect(r"│ 0 │")
    child.expect_exact(PROMPT)
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0 and "Error" not in child.before


@pytest.mark.parametrize("term, drawn", [("xterm", "\r\n\r\x1b[J"), ("dumb", "\r\n")], ids=["editor", "plain"])
def test_refused_trigger_typed_at_the_prompt_runs_nowhere(db, home, term, drawn):
    # A typo in a trigger's body: the trigger is refused whole, its body's
    # DELETE does not run alone, nor does its END commit the transaction.
    child = spawn(home, db, term=term)
    unlock(child, drawn + PROMPT)
    for line in ["INSERT INTO my_table VALUES (5, 'kept');", "BEGIN;",
                 "CREATE TRIGGER tr AFTER INSERT ON my_table FOR EACH ROW BEGIN",
                 "  INSERT INTO my_table VALUES (NEW.id 1);", "  DELETE FROM my_table;", "END;", "ROLLBACK;",
                 "SELECT count(*) AS n FROM my_table;"]:
        child.send(line + "\r")
    child.expect(r"│ 1 │")
    said = child.before
    child.expect_exact(PROMPT)
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert said.count("Error") == 1 and "Expected: ), found: 1" in said, said


@pytest.mark.parametrize("term, drawn", [
    ("xterm", "\r\n\r\x1b[J"),  # the editor draws the prompts and goes on in the statement's next line
    ("dumb", "\r\n"),            # plain lines read in the terminal's line mode
], ids=["editor", "plain"])
def test_ctrl_d_at_the_continuation_prompt_ends_the_shell(db, home, term, drawn):
    child = spawn(home, db, term=term)
    unlock(child, drawn + PROMPT)
    child.send("INSERT INTO my_table VALUES (9, 'dropped')\r")
    child.expect_exact("\r\n   ...> ")
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    # The pending statement was dropped, not run.
    assert shell_run("--mode", "csv", db, "SELECT count(*) AS n FROM my_table") == "n\n0\n"


def test_create_asks_for_the_passphrase_twice(home, tmp_path):
    path = str(tmp_path / "new.db")
    child = spawn(home, "--create", path)
    child.expect_exact("Enter passphrase: ")
    child.sendline(PASSPHRASE)
    child.expect_exact("Confirm passphrase: ")
    child.sendline(PASSPHRASE + "x")
    child.expect_exact("Error: passphrases do not match; nothing was created")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1 and not os.path.exists(path)
    child = spawn(home, "--create", path)
    child.expect_exact("Enter passphrase: ")
    child.sendline(PASSPHRASE)
    child.expect_exact("Confirm passphrase: ")
    child.sendline(PASSPHRASE)
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    shell_run(path, "SELECT 1")  # opened with the passphrase typed twice


def test_rekey(db, home):
    child = spawn(home, db)
    unlock(child)
    for confirm, outcome in (("other", "Error: passphrases do not match"),
                             ("new-pass", "Passphrase changed successfully.")):
        run_line(child, ".rekey", "Current passphrase: ")
        child.sendline(PASSPHRASE)
        child.expect_exact("New passphrase: ")
        child.sendline("new-pass")
        child.expect_exact("Confirm new passphrase: ")
        child.sendline(confirm)
        child.expect_exact(outcome)
        child.expect_exact(fresh())
        assert "new-pass" not in child.before
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    shell_run(db, "SELECT 1", passphrase="new-pass")


def test_passphrase_prompt_keys_work_as_in_a_terminal(db, home):
    # Ctrl-U erases what was typed; Ctrl-D after some characters hands them
    # over, as a terminal in line mode does, and adds nothing; backspace
    # erases one character.
    child = spawn(home, db)
    child.expect_exact("Enter passphrase: ")
    child.send("wrong words\x15" + PASSPHRASE[:4] + "\x04" + PASSPHRASE[4:] + "x\x7f\r")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


@pytest.fixture()
def slow_db(tmp_path):
    """A database whose open takes seconds (its key is derived with many
    PBKDF2 rounds), so that a Ctrl-C sent while it opens lands there."""
    from rerevuziz import _core
    path = str(tmp_path / "slow.db")
    options = _core.DatabaseOptions(kdf="pbkdf2", pbkdf2_iterations=3_000_000)
    db = _core.connect(path, key=PASSPHRASE, create=True, options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.close()
    return path


@pytest.mark.parametrize("one_shot", [False, True], ids=["repl", "one-shot"])
def test_ctrl_c_while_the_database_opens_cancels_the_open(slow_db, home, one_shot):
    args = [slow_db] + (["INSERT INTO t SELECT count(*) + 1 FROM t"] if one_shot else [])
    # The Ctrl-C must come after the passphrase prompt gave the terminal back
    # and before the open ends; a machine stalled for the whole open misses
    # that, and the round is tried again.
    missed = 0
    for _ in range(3):
        child = spawn(home, *args)
        child.expect_exact("Enter passphrase: ")
        child.sendline(PASSPHRASE)
        wait_for_line_mode(child)
        child.sendcontrol("c")
        outcome = child.expect_exact(["Interrupted: the open of the database was cancelled; nothing was run",
                                      fresh(), pexpect.EOF])
        if outcome == 1:
            child.sendcontrol("d")
        if outcome != 0:
            child.expect(pexpect.EOF)
            child.close()
            missed += 1
            continue
        child.expect(pexpect.EOF)
        child.close()
        assert (child.exitstatus, child.signalstatus) == (130, None)
        assert "Traceback" not in child.before and "KeyboardInterrupt" not in child.before
        break
    else:
        pytest.fail("Ctrl-C never reached the shell while the database opened")
    # Nothing ran: the one-shot INSERT was not committed (a missed round's was).
    rows = shell_run("--mode", "csv", slow_db, "SELECT count(*) AS n FROM t")
    assert rows == f"n\n{missed if one_shot else 0}\n"


def test_init_file_counts_lines_and_refuses_what_it_cannot_store(db, home, tmp_path):
    init = tmp_path / "init.sql"
    init.write_bytes(b"SELECT 1;\n/* c */\n\nSELECT * FROM nope;\n"
                     b"INSERT INTO my_table VALUES (5, 'a\xffb');\n"
                     b"INSERT INTO my_table VALUES (6, 'kept');\n"
                     b"/* left open\nINSERT INTO my_table VALUES (7, 'swallowed');\n")
    child = spawn(home, "--init", str(init), db)
    child.expect_exact("Enter passphrase: ")
    child.sendline(PASSPHRASE)
    child.expect_exact("Error: near line 4: ")
    child.expect_exact("Error: near line 5: the statement is not valid UTF-8 text; nothing of it was run")
    child.expect_exact("Error: incomplete SQL at end of the init file")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert shell_run("--mode", "csv", db, "SELECT id FROM my_table ORDER BY id") == "id\n6\n"


def run_bytes(args, stdin=b""):
    """The console script with bytes arguments (a command line may carry any)
    and the passphrase from a pipe."""
    rfd, wfd = os.pipe()
    os.write(wfd, PASSPHRASE.encode() + b"\n")
    os.close(wfd)
    code = "import sys; from rerevuziz import _scripts; sys.exit(_scripts.cli())"
    try:
        return subprocess.run([sys.executable, "-c", code, b"--passphrase-fd", str(rfd).encode(), *args], input=stdin,
                              capture_output=True, timeout=TIMEOUT, pass_fds=(rfd,))
    finally:
        os.close(rfd)


TRIGGER_TABLES = [b'CREATE TABLE src (id INTEGER PRIMARY KEY, "begin" INTEGER, "case" INTEGER, "end" INTEGER);',
                  b"CREATE TABLE ev (v INTEGER PRIMARY KEY);",
                  b"CREATE TABLE log (v INTEGER PRIMARY KEY);"]
# Scripts whose statements end where the engine's tokenizer (and PostgreSQL)
# ends them. Each is a list of statements with what surrounds them; piped in,
# read with .read and run as the init file it is their lines joined, and the
# SQL argument takes them one at a time. Every way leaves what the check reads.
SCRIPTS = {
    "nested comment": ([
        b"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);",
        b"INSERT INTO t VALUES (1, 'one'), (2, 'two');",
        b"/* disabled: /* old note */ SELECT 1; DELETE FROM t; */\nINSERT INTO t VALUES (3, 'three');",
    ], "SELECT id FROM t ORDER BY id", "id\n1\n2\n3\n"),
    "trigger reading NEW.begin and NEW.case": (TRIGGER_TABLES + [
        b"CREATE TRIGGER tr AFTER INSERT ON src FOR EACH ROW BEGIN\n"
        b"  INSERT INTO ev VALUES (NEW.begin);\n  INSERT INTO log VALUES (NEW.case);\nEND;",
        b"INSERT INTO src VALUES (1, 10, 20, 30);",
        b"INSERT INTO src VALUES (2, 11, 21, 31);",
    ], "SELECT (SELECT count(*) FROM ev) AS ev, (SELECT count(*) FROM log) AS log", "ev,log\n2,2\n"),
    "trigger reading NEW.end": (TRIGGER_TABLES + [
        b"CREATE TRIGGER tr AFTER INSERT ON src FOR EACH ROW BEGIN\n"
        b"  INSERT INTO ev VALUES (NEW.end);\n  INSERT INTO log VALUES (NEW . \"end\" + 1);\nEND;",
        b"INSERT INTO src VALUES (1, 10, 20, 30);",
    ], "SELECT (SELECT min(v) FROM ev) AS ev, (SELECT min(v) FROM log) AS log", "ev,log\n30,31\n"),
    "comment line that is not UTF-8": ([
        b"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);",
        b"-- caf\xe9, written in Latin-1\nINSERT INTO t VALUES (1, 'caf\xc3\xa9');",
    ], "SELECT v FROM t", "v\ncafé\n"),
    "no-break space after the last semicolon": ([
        b"CREATE TABLE t (id INTEGER PRIMARY KEY);",
        b"INSERT INTO t VALUES (1);\xc2\xa0",
    ], "SELECT count(*) AS n FROM t", "n\n1\n"),
}


@pytest.mark.parametrize("way", ["piped", "read", "init", "argument"])
@pytest.mark.parametrize("name", list(SCRIPTS))
def test_one_script_reads_alike_every_way(name, way, home, tmp_path):
    statements, check, expected = SCRIPTS[name]
    path = new_file(tmp_path / "s.db", PASSPHRASE)
    script = tmp_path / "script.sql"
    script.write_bytes(b"\n".join(statements) + b"\n")
    said = b""
    if way == "piped":
        r = run_bytes([path.encode()], stdin=script.read_bytes())
        assert r.returncode == 0, r.stderr
        said = r.stdout + r.stderr
    elif way == "read":
        r = run_bytes([path.encode()], stdin=b".read " + os.fsencode(script) + b"\n")
        assert r.returncode == 0, r.stdout + r.stderr
        said = r.stdout + r.stderr
    elif way == "argument":
        for sql in statements:
            r = run_bytes([b"--", path.encode(), sql])  # a statement may start with "--"
            assert r.returncode == 0, (sql, r.stderr)
            said += r.stdout + r.stderr
    else:
        child = spawn(home, "--init", str(script), path)
        unlock(child)
        said = child.before.encode()
        child.sendcontrol("d")
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0
    assert b"Error" not in said, said
    assert shell_run("--mode", "csv", path, check) == expected


class Screen:
    """A terminal of `rows` by `cols` that reads what the line editor writes:
    text (at the last column the cursor waits there and the next character
    wraps, as in an xterm), carriage return, line feed (scrolling at the
    bottom), cursor up, down and forward, erasing below, clearing, and the
    foreground colour and boldness of each cell."""

    SEQUENCE = re.compile(r"\x1b\[(\d*)([A-Za-z])|.", re.S)

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.cells = [self.blank_row() for _ in range(rows)]
        self.y = self.x = 0
        self.waiting = False
        self.style = (None, False)

    def blank_row(self):
        return [(" ", None, False) for _ in range(self.cols)]

    def line_feed(self):
        if self.y == self.rows - 1:
            self.cells = self.cells[1:] + [self.blank_row()]
        else:
            self.y += 1

    def feed(self, text):
        for m in self.SEQUENCE.finditer(text):
            token, n, code = m.group(0), m.group(1), m.group(2)
            if code is None:
                if token == "\r":
                    self.x, self.waiting = 0, False
                elif token == "\n":
                    self.line_feed()
                    self.waiting = False
                elif token >= " ":
                    if self.waiting:
                        self.x, self.waiting = 0, False
                        self.line_feed()
                    self.cells[self.y][self.x] = (token,) + self.style
                    if self.x == self.cols - 1:
                        self.waiting = True
                    else:
                        self.x += 1
                continue
            count = max(int(n or 0), 1)
            if code in "ABCH":
                self.waiting = False
            if code == "A":
                self.y = max(0, self.y - count)
            elif code == "B":
                self.y = min(self.rows - 1, self.y + count)
            elif code == "C":
                self.x = min(self.cols - 1, self.x + count)
            elif code == "H":
                self.y = self.x = 0
            elif code == "J":  # erases below (the whole screen when the cursor is at its top)
                self.cells[self.y][self.x:] = self.blank_row()[self.x:]
                self.cells[self.y + 1:] = [self.blank_row() for _ in range(self.rows - self.y - 1)]
            elif code == "m":
                colour, bold = self.style
                value = int(n or 0)
                if value == 0:
                    self.style = (None, False)
                elif value == 1:
                    self.style = (colour, True)
                elif value == 39:
                    self.style = (None, bold)
                elif 30 <= value <= 37:
                    self.style = (value, bold)

    def text(self):
        return ["".join(c[0] for c in row).rstrip() for row in self.cells]

    def state(self):
        return [list(row) for row in self.cells], (self.y, self.x)


class Captured:
    """Everything the shell writes, for the screen (pexpect's logfile_read)."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def take(self):
        text = "".join(self.parts)
        self.parts = []
        return text


def editor_on_screen(home, db, rows, cols):
    child = spawn(home, db)
    child.setwinsize(rows, cols)
    child.logfile_read = Captured()
    unlock(child)
    screen = Screen(rows, cols)
    return child, screen


def settle(child, screen, keys):
    """Sends `keys` and then a Tab where nothing is to be completed: the
    editor answers it with a bell and draws nothing, so once the bell comes
    everything the keys made the editor draw has come before it."""
    child.send(keys + "\t")
    child.expect_exact("\a")
    screen.feed(child.logfile_read.take())


def drawn_as_whole(child, screen, keys):
    """Sends `keys`; what the screen then shows must equal what Ctrl-L (which
    clears the screen and draws the whole input from its top) shows: the
    text, its colours, the cursor. Returns the screen's text."""
    settle(child, screen, keys)
    drawn = screen.state()
    settle(child, screen, "\x0c")
    assert screen.state() == drawn
    return screen.text()


def test_editor_draws_the_changes_of_a_long_input_as_a_whole_redraw_would(db, home):
    # Each change is drawn only from the first line it touches; what the
    # screen shows must equal what Ctrl-L (which clears the screen and draws
    # the whole input from its top) shows: the text, its colours, the cursor.
    child, screen = editor_on_screen(home, db, 24, 60)

    def check(keys):
        return drawn_as_whole(child, screen, keys)

    body = [f"  INSERT INTO my_table VALUES ({i}, 'row {i}');" for i in range(40)]
    body[20] = "  INSERT INTO my_table VALUES (20, 'a string over"
    body[21] = "  two lines');"
    # Taller than the screen: its last rows show, as drawn whole.
    shown = check("CREATE TRIGGER tr AFTER INSERT ON my_table FOR EACH ROW BEGIN\r" + "\r".join(body))
    assert shown[-1] == "   ...>   INSERT INTO my_table VALUES (39, 'row 39');"
    left = "\x1b[D"
    # A quote in a line on the screen turns the lines after it into a string
    # (green); removing it turns them back.
    shown = check(left * 47 + "'XYZ")
    assert "   ...>   INSERT INTO my_table VALUES (38, 'row 38')'XYZ;" in shown
    check("\x7f" * 4)
    # A line feed in the middle, and joining the lines again.
    check("\r")
    check("\x7f")
    # A change above the screen's top, at the input's first character.
    shown = check("\x01Q")
    assert shown[-1] == "   ...>   INSERT INTO my_table VALUES (39, 'row 39');"
    # Shrinking from the end: rows from above the screen come into it.
    check("\x05" + "\x7f" * 196)
    # An input that fits on the screen (Ctrl-L drew it from the top), edited
    # in its middle.
    check("\x15")
    settle(child, screen, "\x0c")
    check("SELECT 1,\r2,\r'three\rlines',\r4")
    shown = check(left * 12 + "\r")
    assert shown[:5] == ["quorvel> SELECT 1,", "   ...> 2,", "   ...> 'thr", "   ...> ee", "   ...> lines',"]
    child.sendcontrol("c")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


def test_editor_draws_a_long_hint_as_a_whole_redraw_would(db, home):
    # A statement of 40 lines in the history: typing its start shows the
    # rest as the hint, taller than the screen.
    child, screen = editor_on_screen(home, db, 24, 60)
    statement = "SELECT 1 AS one\r" + "\r".join(f"-- line {i} of a long comment" for i in range(40)) + "\r;"
    child.send(statement + "\r")
    child.expect_exact(fresh())
    screen.feed(child.logfile_read.take())
    shown = drawn_as_whole(child, screen, "SELECT 1 AS one\r-- line ")
    assert shown[-2:] == ["   ...> -- line 39 of a long comment", "   ...> ;"]
    # Keys along the hint, a line feed among them; one that leaves it; its
    # removal; the right arrow taking it.
    drawn_as_whole(child, screen, "0 of a long comment\r-- line 1 ")
    assert "   ...> -- line 1 x" in drawn_as_whole(child, screen, "x")
    drawn_as_whole(child, screen, "\x7f")
    shown = drawn_as_whole(child, screen, "\x1b[C")
    assert shown[-2:] == ["   ...> -- line 39 of a long comment", "   ...> ;"]
    child.send("\r")
    child.expect(r"│ 1 +│")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


def test_editor_asks_again_about_an_input_changed_before_its_last_line(db, home):
    # The quote that opened a string on the first line gives way to a blank
    # after Enter went on to a second line: the input, as long as before, is
    # complete now, though the text read at the first Enter was not.
    child = spawn(home, db)
    unlock(child)
    child.send("SELECT 41 AS n;'\r")
    child.expect_exact("\r\n   ...> ")
    child.send("\x1b[D\x7f \r")
    child.expect(r"│ 41 │")
    child.expect_exact(fresh())
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


def test_editor_output_grows_with_what_is_typed(db, home):
    # A key draws again what it changed, not the whole input: four times the
    # lines cost about four times the output, where drawing the whole input
    # at every key costs sixteen times.
    written = []
    for n in (30, 120):
        child, screen = editor_on_screen(home, db, 24, 80)
        child.logfile_read.take()
        lines = [f"  INSERT INTO my_table VALUES ({i}, 'row {i}');" for i in range(n)]
        child.send("CREATE TRIGGER tr AFTER INSERT ON my_table FOR EACH ROW BEGIN\r" + "\r".join(lines) + "\t")
        child.expect_exact("\a")
        written.append(len(child.logfile_read.take()))
        child.sendcontrol("c")
        child.expect_exact(fresh())
        child.sendcontrol("d")
        child.expect(pexpect.EOF)
    assert written[1] < 5 * written[0], written


# Triggers the parser refuses, each in a transaction it must not commit: a
# wrong token in the head (the body's BEGIN after AS, AND, ',' or inside an
# open '(' or CASE), or begin used as a name (an alias without AS, a
# table's alias, the trigger's own name). Whatever the way in, none of the
# body runs alone, its END commits nothing, and what follows runs.
REFUSED_TRIGGERS = {
    "AS before BEGIN": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW AS BEGIN\n"
                       "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "open (": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0 BEGIN\n"
              "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "AND before BEGIN": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0) AND BEGIN\n"
                        "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "open ( and AND": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 0 AND BEGIN\n"
                      "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "comma before BEGIN": "CREATE TRIGGER tr AFTER INSERT ON ev, BEGIN\n"
                          "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "open CASE": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW WHEN (CASE WHEN NEW.id > 0 THEN true BEGIN\n"
                 "  INSERT INTO log VALUES (1, 'alone');\n  DELETE FROM t;\nEND;",
    "begin as an alias": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW BEGIN\n"
                         "  INSERT INTO log SELECT NEW.id, v begin FROM t;\n  DELETE FROM t WHERE (;\nEND;",
    "begin as a table's alias": "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW BEGIN\n"
                                "  INSERT INTO log SELECT 1, v FROM t begin;\n  DELETE FROM t WHERE (;\nEND;",
    "trigger named begin": "CREATE TRIGGER begin AFTER INSERT ON ev FOR EACH ROW BEGIN\n"
                           "  INSERT INTO log VALUES (NEW.id 1);\n  DELETE FROM t;\nEND;",
}
REFUSED_SETUP = (b"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\nCREATE TABLE run (n INTEGER PRIMARY KEY);\n"
                 b"CREATE TABLE log (n INTEGER, m TEXT, PRIMARY KEY (n, m));\n"
                 b'CREATE TABLE ev (id INTEGER PRIMARY KEY, "begin" INTEGER);\nINSERT INTO t VALUES (5, \'kept\');\n')


@pytest.mark.parametrize("way", ["piped", "read", "init", "prompt", "argument"])
@pytest.mark.parametrize("name", list(REFUSED_TRIGGERS))
def test_refused_trigger_runs_nowhere_every_way(name, way, home, tmp_path):
    trigger = REFUSED_TRIGGERS[name]
    path = new_file(tmp_path / "r.db", PASSPHRASE)
    assert run_bytes([path.encode()], stdin=REFUSED_SETUP).returncode == 0
    lines = ["BEGIN;", "INSERT INTO run VALUES (1);", *trigger.split("\n"), "ROLLBACK;", "INSERT INTO run VALUES (7);"]
    script = tmp_path / "script.sql"
    script.write_text("\n".join(lines) + "\n")
    if way == "piped":
        r = run_bytes([path.encode()], stdin=script.read_bytes())
        said = (r.stdout + r.stderr).decode()
    elif way == "read":
        r = run_bytes([path.encode()], stdin=b".read " + os.fsencode(script) + b"\n")
        said = (r.stdout + r.stderr).decode()
    elif way == "argument":
        # One statement, refused with the parser's error.
        r = run_bytes([path.encode(), trigger.encode()])
        said = r.stderr.decode()
        assert r.returncode == 1 and said.startswith("Error: parse error: sql parser error: "), said
        for sql in ("BEGIN; INSERT INTO run VALUES (1); ROLLBACK;", "INSERT INTO run VALUES (7);"):
            assert run_bytes([path.encode(), sql]).returncode in (0, 1)
    elif way == "init":
        child = spawn(home, "--init", str(script), path, term="dumb")
        unlock(child, "\r\n" + PROMPT)
        said = child.before
        child.sendcontrol("d")
        child.expect(pexpect.EOF)
        child.close()
    else:
        child = spawn(home, path, term="dumb")
        unlock(child, "\r\n" + PROMPT)
        for line in lines:
            child.send(line + "\r")
        child.send("SELECT 'typed' || 'all' AS done;\r")
        child.expect_exact("typedall")
        said = child.before
        child.expect_exact(PROMPT)
        child.sendcontrol("d")
        child.expect(pexpect.EOF)
        child.close()
    if way != "argument":
        assert said.count("Error") == 1 and "parse error: sql parser error: " in said, said
    # t kept its row, no log row, the transaction rolled back: only 7 ran.
    assert shell_run("--mode", "csv", "--header", "off", path,
                     "SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM log), (SELECT count(*) FROM run), "
                     "(SELECT min(n) FROM run)") == "1,0,1,7\n"


def one_token_off_heads():
    """A trigger's head made wrong by one edit at every place after CREATE
    TRIGGER: a wrong token put in, or the token there dropped (the heads the
    splitter's differential test makes)."""
    head = ["CREATE TRIGGER", "NAME", "AFTER", "INSERT", "ON", "ev", "FOR", "EACH", "ROW", "WHEN", "(", "CASE", "WHEN",
            "NEW.id", ">", "0", "THEN", "true", "END", ")"]
    wrong = ["AS", ",", "AND", "(", "CASE", "begin", "end", "1"]
    for at in range(1, len(head) + 1):
        for w in wrong:
            yield head[:at] + [w] + head[at:]
        if at < len(head):
            yield head[:at] + head[at + 1:]


def test_one_token_off_heads_typed_at_the_plain_prompt(home, tmp_path):
    # Each trigger in turn, typed over several lines at the prompt of a
    # terminal the editor cannot draw on, makes what it makes run alone.
    path = new_file(tmp_path / "h.db", PASSPHRASE)
    setup = REFUSED_SETUP + b"INSERT INTO log VALUES (0, 'kept');\n"
    assert run_bytes([path.encode()], stdin=setup).returncode == 0
    statements = []
    for k, head in enumerate(one_token_off_heads()):
        head = " ".join(head).replace("NAME", f"h{k}")
        statements += [head + " BEGIN\n  DELETE FROM t; UPDATE log SET m = 'ran alone';\nEND",
                       f"INSERT INTO run VALUES ({k})"]
    statements.append("INSERT INTO ev VALUES (1, 0)")
    check = ("SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM run), (SELECT count(*) FROM log WHERE m = 'kept'), "
             "(SELECT count(*) FROM log), (SELECT count(*) FROM information_schema.triggers)")
    expected = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
    for sql in setup.decode().split(";\n")[:-1] + statements:
        try:
            expected.execute(sql)
        except _core.QuorvelError:
            pass
    want = expected.query(check).rows
    child = spawn(home, path, term="dumb")
    unlock(child, "\r\n" + PROMPT)
    for sql in statements:
        for line in (sql + ";").split("\n"):
            child.send(line + "\r")
            child.expect_exact(["\r\n" + PROMPT, "\r\n   ...> "])  # read as it goes: a full terminal stalls
    child.send("SELECT 'typed' || 'all' AS done;\r")
    child.expect_exact("typedall")
    child.expect_exact(PROMPT)
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    db = _core.connect(path, key=PASSPHRASE)
    assert db.query(check).rows == want
