"""What the shell reads: where triggers end, bytes at the start, the one-shot
argument, and advice that works when typed as written."""

import os
import re
import subprocess
import sys

import pytest
from conftest import new_file

from rerevuziz import _core

SHELL = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]
PW = "pw"
TABLES = ("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\n"
          "CREATE TABLE log (n INTEGER, m TEXT, PRIMARY KEY (n, m));\n"
          "CREATE TABLE ev (id INTEGER PRIMARY KEY, \"begin\" INTEGER);\n")
HEAD = "CREATE TRIGGER tr AFTER INSERT ON ev FOR EACH ROW "


def shell(args, stdin=b"", **kw):
    """The shell with the passphrase read from descriptor 3, as the advice says."""
    rfd, wfd = os.pipe()
    os.write(wfd, PW.encode() + b"\n")
    os.close(wfd)
    try:
        return subprocess.run(SHELL + ["--passphrase-fd", str(rfd)] + list(args), input=stdin, capture_output=True,
                              timeout=60, pass_fds=(rfd,), **kw)
    finally:
        os.close(rfd)


def new_db(tmp_path, name="s.qdb"):
    path = new_file(tmp_path / name, PW)
    r = shell([path], stdin=TABLES.encode())
    assert r.returncode == 0, r.stderr
    return path


def rows(path, sql):
    r = shell(["--mode", "csv", "--header", "off", path, sql])
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


# Scripts the engine reads statement by statement as written; each leaves
# what `check` reads. (script, check, expected rows)
SCRIPTS = {
    "alias named case": (
        HEAD + "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS case; END;\nINSERT INTO ev VALUES (1, 0);\n",
        "SELECT n, m FROM log", "1,x\n"),
    "alias named end, in a transaction rolled back": (
        "BEGIN;\n" + HEAD + "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS end; DELETE FROM t; END;\n"
        "INSERT INTO t VALUES (1, 'kept');\nROLLBACK;\nINSERT INTO t VALUES (2, 'after');\n",
        "SELECT id FROM t UNION ALL SELECT count(*) FROM log", "2\n0\n"),
    "column named begin, no BEGIN ... END": (
        HEAD + "UPDATE ev SET begin = begin + 1 WHERE id = NEW.id;\nINSERT INTO ev VALUES (1, 5);\n"
        "INSERT INTO t VALUES (1, 'later');\n",
        "SELECT begin FROM ev UNION ALL SELECT count(*) FROM t", "6\n1\n"),
    "UPDATE OF begin": (
        "CREATE TRIGGER tr AFTER UPDATE OF begin ON ev FOR EACH ROW INSERT INTO log VALUES (NEW.id, 'u');\n"
        "INSERT INTO ev VALUES (1, 5);\nUPDATE ev SET begin = 7;\n",
        "SELECT n, m FROM log", "1,u\n"),
    "no-break space glued to END": (
        HEAD + "BEGIN INSERT INTO log VALUES (NEW.id, 'fired'); END\u00a0;\nINSERT INTO ev VALUES (3, 0);\n",
        "SELECT n, m FROM log", "3,fired\n"),
    "nested comment before WITH NO DATA": (
        "INSERT INTO t VALUES (1, 'a');\n"
        "/* a /* b */ c */ CREATE MATERIALIZED VIEW mv AS SELECT v FROM t WITH NO DATA;\n"
        "REFRESH MATERIALIZED VIEW mv;\n",
        "SELECT v FROM mv", "a\n"),
    "byte order mark": ("\ufeff-- a note\nINSERT INTO t VALUES (1, 'kept');\n", "SELECT v FROM t", "kept\n"),
}


@pytest.mark.parametrize("way", ["piped", "read"])
@pytest.mark.parametrize("name", list(SCRIPTS))
def test_scripts_cut_where_the_engine_reads_them(tmp_path, name, way):
    script, check, expected = SCRIPTS[name]
    path = new_db(tmp_path)
    if way == "piped":
        r = shell([path], stdin=script.encode())
    else:
        (tmp_path / "s.sql").write_bytes(script.encode())
        r = shell([path], stdin=f".read {tmp_path / 's.sql'}\n".encode())
    assert r.returncode == 0 and b"Error" not in r.stdout + r.stderr, r.stdout + r.stderr
    assert rows(path, check) == expected


def test_one_shot_argument(tmp_path):
    path = new_db(tmp_path)
    # One trigger statement is one statement, whatever its body's words.
    r = shell([path, HEAD + "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS end; DELETE FROM t; END;"])
    assert r.returncode == 0, r.stderr
    r = shell([path, "\ufeffINSERT INTO ev VALUES (4, 0)"])
    assert r.returncode == 0, r.stderr
    assert rows(path, "SELECT n, m FROM log") == "4,x\n"
    # A comment left open may hide the rest: nothing runs.
    r = shell([path, "INSERT INTO t VALUES (1, 'kept'); /* rest disabled: DELETE FROM t;"])
    assert r.returncode == 1
    said = r.stderr.decode()
    assert said.startswith('Error: near line 1: the SQL argument ends inside a block comment ("/*" without '
                           '"*/"); nothing was run ('), said
    assert "with .read FILE in piped input or at the prompt)" in said, said
    assert rows(path, "SELECT count(*) FROM t") == "0\n"
    # Dot-commands run where lines are read, and the message shows how, the
    # line quoted for the shell whatever it holds: typed as shown, it runs.
    script = tmp_path / "it's.sql"
    script.write_text("INSERT INTO t VALUES (7, 'read');\n")
    r = shell([path, f".read {script}"])
    assert r.returncode == 1
    said = r.stderr.decode()
    quoted = str(script).replace("'", "'\\''")
    assert said.startswith("Error: .read is a dot-command, and the SQL argument runs SQL only; dot-commands run in "
                           f"piped input and at the prompt: echo '.read {quoted}' | rerevuziz --passphrase-fd 3 "
                           "DATABASE"), said
    advised = said.split("the prompt: ", 1)[1].split(" | ", 1)[0]
    typed = subprocess.run(["/bin/sh", "-c", advised], capture_output=True, check=True)
    assert shell([path], stdin=typed.stdout).returncode == 0
    assert rows(path, "SELECT v FROM t") == "read\n"


# A trigger the parser refuses is refused whole, however it comes in: none of
# its body runs alone (no DELETE, no END committing the open transaction),
# and what follows runs as it would alone.
REFUSED = (TABLES + "INSERT INTO t VALUES (5, 'kept');\nBEGIN;\n" + HEAD + "BEGIN\n"
           "  INSERT INTO log VALUES (NEW.id 1);\n  DELETE FROM t;\nEND;\nROLLBACK;\n")


@pytest.mark.parametrize("way", ["piped", "read"])
def test_refused_trigger_runs_nowhere(tmp_path, way):
    path = new_file(tmp_path / "r.qdb", PW)
    if way == "piped":
        r = shell([path], stdin=REFUSED.encode())
    else:
        (tmp_path / "r.sql").write_text(REFUSED)
        r = shell([path], stdin=f".read {tmp_path / 'r.sql'}\n".encode())
    said = (r.stdout + r.stderr).decode()
    assert r.returncode == 1
    assert said.count("Error") == 1 and "Expected: ), found: 1 at Line: 7, Column: 34" in said, said
    # No trigger was made, and the transaction was rolled back.
    assert shell([path, "INSERT INTO ev VALUES (1, 0)"]).returncode == 0
    assert rows(path, "SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM log)") == "1,0\n"


def test_one_shot_refused_trigger_tells_the_parser_error(tmp_path):
    path = new_db(tmp_path)
    r = shell([path, HEAD + "BEGIN\n  INSERT INTO log VALUES (NEW.id 1);\n  DELETE FROM t;\nEND;"])
    assert r.returncode == 1
    assert r.stderr.decode() == ("Error: parse error: sql parser error: Expected: ), found: 1 at Line: 2, Column: 34\n")


def test_trigger_read_by_the_fallback_dialect(tmp_path):
    path = new_db(tmp_path)
    script = ("CREATE TRIGGER tr AFTER INSERT ON `ev` FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id, 'a'); "
              "INSERT INTO `log` VALUES (NEW.id + 100, 'b'); END;\nINSERT INTO ev VALUES (1, 0);\n")
    r = shell([path], stdin=script.encode())
    assert r.returncode == 0 and not r.stderr, r.stderr
    assert rows(path, "SELECT n, m FROM log ORDER BY n") == "1,a\n101,b\n"


@pytest.mark.parametrize("text", [b"\xc0\xa0", b"\xe0\x80\xa0"])
def test_overlong_space_is_refused_not_skipped(tmp_path, text):
    path = new_db(tmp_path)
    r = shell([path], stdin=text + b"INSERT INTO t VALUES (1, 'x');\nINSERT INTO t VALUES (2, 'y');\n")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: near line 1: the statement is not valid UTF-8 text; nothing of it was run\n"
    assert rows(path, "SELECT id FROM t") == "2\n"


def test_dump_of_triggers_restores_with_the_advised_command(tmp_path):
    """A trigger made from Python whose body ends in `AS case`: its dump, run
    into a new file by the command the shell advises, typed as written."""
    path = new_file(tmp_path / "src.qdb", PW)
    db = _core.connect(path, key=PW)
    for sql in TABLES.strip().split("\n"):
        db.execute(sql)
    db.execute(HEAD + "BEGIN INSERT INTO log SELECT NEW.id, 'x' AS case; INSERT INTO log SELECT NEW.id, 'y' AS end; "
               "END")
    db.execute("INSERT INTO ev VALUES (1, 2)")
    db.close()
    r = shell([path], stdin=b".dump\n")
    assert r.returncode == 0, r.stderr
    dump = r.stdout
    # Piped into the same database, the dump says how to restore it.
    r = shell([path], stdin=dump)
    advice = re.search(r"to restore a dump, run it into a new file, its passphrase read from a file: (.*)$",
                       r.stderr.decode(), re.M)
    assert advice, r.stderr
    work = tmp_path / "work"
    work.mkdir()
    (work / "dump.sql").write_bytes(dump)
    (work / "passphrase.txt").write_text(PW + "\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "rerevuziz").write_text(f"#!/bin/sh\nexec {sys.executable} -c 'import sys, rerevuziz; "
                                       "sys.exit(rerevuziz.cli_main(sys.argv))' \"$@\"\n")
    (bin_dir / "rerevuziz").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    typed = subprocess.run(["bash", "-c", advice.group(1)], cwd=work, env=env, capture_output=True, timeout=60)
    assert typed.returncode == 0, typed.stderr
    restored = str(work / "NEW.qdb")
    assert shell([restored], stdin=b".dump\n").stdout == dump
    shell([restored, "INSERT INTO ev VALUES (2, 0)"])
    assert rows(restored, "SELECT n, m FROM log ORDER BY n, m") == "1,x\n1,y\n2,x\n2,y\n"


def test_wrong_passphrase_names_the_ways(tmp_path):
    path = new_db(tmp_path)
    r = subprocess.run(SHELL + ["--passphrase", "wrong", path, "SELECT 1"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "give the shell (with --passphrase-fd FD, --passphrase or at the prompt) the passphrase" in r.stderr
