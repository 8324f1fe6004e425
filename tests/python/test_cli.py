"""The shell run as a program: one-shot SQL, piped input, exit codes and messages."""

import os
import re
import subprocess
import sys

import pytest

import rerevuziz

SHELL = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]
MCP = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))"]
# The second line of every MCP command-line error.
TRY_HELP = "\nzezoruvud-oze: Try 'zezoruvud-oze --help' for the options."
PASS_WARNING = "Warning: --passphrase can be read by other local users; prefer --passphrase-fd or the prompt\n"


def run(args, stdin="", cmd=SHELL, **kw):
    return subprocess.run(cmd + list(args), input=stdin, capture_output=True, text=True, timeout=60, **kw)


def stderr_lines(r):
    return r.stderr.replace(PASS_WARNING, "")


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cli") / "shell.db")
    r = run(["--create", "--passphrase", "pw", path, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"])
    assert r.returncode == 0, r.stderr
    r = run(["--passphrase", "pw", path, "INSERT INTO t VALUES (1, 'a'), (2, NULL)"])
    assert (r.returncode, r.stdout) == (0, "")
    return path


def test_start_up_failures(db, tmp_path):
    r = run([])
    assert (r.returncode, r.stdout) == (1, "")
    # The shell names itself by the command that is installed.
    assert r.stderr == "Error: database path is required\nUsage: rerevuziz [OPTIONS] <DATABASE> [SQL]\n"
    r = run(["--version"])
    assert (r.returncode, r.stdout) == (0, "rerevuziz 2.7.0\n")
    r = run(["--help"])
    assert r.returncode == 0 and "Interactive SQL shell for Quorvel encrypted database" in r.stdout
    assert "Usage: rerevuziz [OPTIONS] <DATABASE> [SQL]" in r.stdout and "quorvel" not in r.stdout
    for bad in (["--bogus", db], [db, "SELECT 1", "extra"], ["--mode"]):
        r = run(bad)
        assert (r.returncode, r.stdout) == (2, ""), bad
        assert r.stderr.startswith("error: ")
    r = run([db, "SELECT 1"], stdin="SELECT 2;\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Error: passphrase required (use --passphrase-fd FD in non-interactive mode, or "
                        "--passphrase, which other local users can read)\n")
    r = run(["--passphrase", "pw", "--mode", "JSON", db, "SELECT 1"])
    assert (r.returncode, r.stdout) == (1, "")
    assert stderr_lines(r) == "Error: unknown output mode 'JSON'. Use: box, table, csv, json, line\n"
    r = run(["--create", "--passphrase", "pw", db])
    assert r.returncode == 1
    assert stderr_lines(r) == (f"Error creating database: I/O error: database already exists at {db}; start the "
                               "shell without --create to open it\n")
    r = run(["--passphrase", "wrong", db, "SELECT 1"])
    assert r.returncode == 1 and stderr_lines(r).startswith("Error opening database: ")
    missing = str(tmp_path / "missing.db")
    r = run(["--passphrase", "pw", missing, "SELECT 1"])
    assert r.returncode == 1
    assert stderr_lines(r) == (f"Error opening database: I/O error: no database at '{missing}': the file does not "
                               "exist; start the shell with --create to create one\n")
    inside = str(tmp_path / "no" / "x.db")
    r = run(["--create", "--passphrase", "pw", inside, "SELECT 1"])
    assert stderr_lines(r) == (f"Error creating database: I/O error: cannot create a database at '{inside}': the "
                               f"folder '{tmp_path / 'no'}' does not exist\n")


def test_one_shot(db):
    r = run(["--passphrase", "pw", "--mode", "csv", "--header", "OFF", "--null-value", "", db,
             "SELECT * FROM t ORDER BY id"])
    assert (r.returncode, r.stdout) == (0, "id,name\n1,a\n2,\n")
    r = run(["--passphrase", "pw", "--mode", "csv", "--header", "off", db, "SELECT name FROM t ORDER BY id"])
    assert r.stdout == "a\nNULL\n"
    r = run(["--passphrase", "pw", db, "SELECT nope FROM t"])
    assert (r.returncode, r.stdout) == (1, "")
    assert stderr_lines(r).startswith("Error: ")
    # --init and --cmd are ignored outside the REPL.
    r = run(["--passphrase", "pw", "--mode", "line", "--cmd", ".mode csv", db, "SELECT 1 AS n"])
    assert r.stdout == "n = 1\n"
    # The argument is one statement, as the engine takes one; several are
    # refused, nothing of them run, saying how to run them.
    r = run(["--passphrase", "pw", "--mode", "csv", db, "SELECT 1 AS a;\nSELECT 3 AS c"])
    assert (r.returncode, r.stdout) == (1, "")
    assert stderr_lines(r) == ("Error: unsupported: multiple statements (the SQL argument runs one statement; run "
                               "several by piping them in, rerevuziz --passphrase-fd 3 DATABASE < script.sql "
                               "3< passphrase.txt, or with .read FILE in piped input or at the prompt)\n")
    # Comments around the statement are none of it; a parser's place is
    # counted in the argument.
    r = run(["--passphrase", "pw", "--mode", "csv", "--", db, "-- head;\nSELECT 4 AS d; -- tail"])
    assert (r.returncode, r.stdout) == (0, "d\n4\n")
    r = run(["--passphrase", "pw", "--", db, "-- head\n  SELECT 1,\n   FROM t"])
    assert r.returncode == 1 and stderr_lines(r).endswith(" at Line: 3, Column: 4\n"), r.stderr
    r = run(["--passphrase", "pw", db, " -- nothing to run"])
    assert r.returncode == 1 and stderr_lines(r).startswith("Error: ")


def test_json_mode_keeps_every_column_in_order(db):
    r = run(["--passphrase", "pw", "--mode", "json", db,
             "SELECT 1 AS a, 2 AS a, 3 AS b, 4 AS a_2, 5 AS zed, json_build_object('k', ARRAY[1, 2]) AS alpha"])
    assert r.returncode == 0, r.stderr
    # A repeated name takes the first free suffix; nested values keep the
    # pretty layout one level in.
    assert r.stdout == ('[\n  {\n    "a": 1,\n    "a_3": 2,\n    "b": 3,\n    "a_2": 4,\n    "zed": 5,\n'
                        '    "alpha": {\n      "k": [\n        1,\n        2\n      ]\n    }\n  }\n]\n')
    import json
    assert list(json.loads(r.stdout)[0]) == ["a", "a_3", "b", "a_2", "zed", "alpha"]
    r = run(["--passphrase", "pw", "--mode", "json", db, "SELECT * FROM t WHERE id > 5"])
    assert r.stdout == "[]\n"


def test_passphrase_fd(db):
    rfd, wfd = os.pipe()
    os.write(wfd, b"pw\n")
    os.close(wfd)
    try:
        r = run(["--passphrase-fd", str(rfd), "--mode", "csv", db, "SELECT count(*) AS n FROM t"], pass_fds=(rfd,))
    finally:
        os.close(rfd)
    assert (r.returncode, r.stdout, r.stderr) == (0, "n\n2\n", "")


@pytest.mark.parametrize(
    "script, stdout, stderr_start, code",
    [
        # Run at the end of input, although incomplete.
        ("SELECT 1 AS n", "n\n1\n", "", 0),
        # One failure makes the exit code 1; later statements still run.
        ("SELECT nope;\nSELECT 2 AS n;\n", "n\n2\n", "Error: ", 1),
        (".bogus\nSELECT 3 AS n;\n", "Unknown command: .bogus. Use .help for available commands.\nn\n3\n", "", 1),
        # The pending statement runs after .quit.
        ("SELECT 4 AS n\n.quit\nSELECT 5;\n", "n\n4\n", "", 0),
        # A dot-command between the lines of a statement runs first.
        ("SELECT\n.tables\n6 AS n;\n", "t\nn\n6\n", "", 0),
        (".open other.db\nSELECT 7 AS n;\n", "n\n7\n", "Error: .open is unavailable in piped input (other.db)\n", 1),
        # One statement over two lines; the semicolon in the string does not end it.
        ("SELECT 'a;\nb' AS s;\n", 's\n"a;\nb"\n', "", 0),
        # A backslash escapes nothing in a plain string literal.
        ("SELECT 'x\\' AS s;\nSELECT 8 AS n;\n", "s\nx\\\nn\n8\n", "", 0),
        # A trailing comment after the semicolon leaves the statement complete.
        ("SELECT 9 AS n; -- done\n.mode line\nSELECT 10 AS n;\n", "n\n9\nn = 10\n", "", 0),
        # A dot at the start of a line inside a string is string text.
        ("SELECT 'a\n.quit\nb' AS s;\n", 's\n"a\n.quit\nb"\n', "", 0),
        # Blank lines and carriage returns inside a string are kept.
        ("SELECT length('a\r\n\n  b') AS n;\r\n", "n\n7\n", "", 0),
        ("SELECT 11 AS a; SELECT 12 AS b;\n", "a\n11\nb\n12\n", "", 0),
        ("-- a comment only\n", "", "", 0),
    ],
)
def test_piped_input(db, script, stdout, stderr_start, code):
    r = run(["--passphrase", "pw", "--mode", "csv", "--init", "/nonexistent", db], stdin=script)
    assert r.returncode == code, r.stderr
    assert r.stdout == stdout
    assert stderr_lines(r).startswith(stderr_start)


# Lines 2, 3 and 5 are refused; line 4 runs; what follows the open "/*"
# never runs.
UNSTORABLE = (b"INSERT INTO u VALUES (1, 'kept');\n"
              b"INSERT INTO u VALUES (2, 'a\xffb');\n"
              b".nullvalue \xff\n"
              b"INSERT INTO u VALUES (3, 'after');\n"
              b"/* a comment left open\n"
              b"\n"
              b"INSERT INTO u VALUES (4, 'swallowed');\n")


@pytest.mark.parametrize("how", ["piped", "read"])
def test_scripts_refuse_what_they_cannot_store(tmp_path, how):
    path = str(tmp_path / "u.qdb")
    r = run(["--create", "--passphrase", "pw", path, "CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)"])
    assert r.returncode == 0, r.stderr
    if how == "piped":
        stdin = UNSTORABLE
    else:
        (tmp_path / "u.sql").write_bytes(UNSTORABLE)
        stdin = f".read {tmp_path / 'u.sql'}\n".encode()
    r = subprocess.run(SHELL + ["--passphrase", "pw", path], input=stdin, capture_output=True, timeout=60)
    assert r.returncode == 1, r.stderr
    errors = (r.stderr if how == "piped" else r.stdout).decode().replace(PASS_WARNING, "")
    end = ("near line 5: the input ends inside a block comment (\"/*\" without \"*/\"); nothing after it was run"
           if how == "piped" else "incomplete SQL at end of .read input")
    assert errors.splitlines() == [
        "Error: near line 2: the statement is not valid UTF-8 text; nothing of it was run",
        "Error: near line 3: the command is not valid UTF-8 text; it was not run",
        f"Error: {end}"], errors
    r = run(["--passphrase", "pw", "--mode", "csv", path, "SELECT id, v FROM u ORDER BY id"])
    assert (r.returncode, r.stdout) == (0, "id,v\n1,kept\n3,after\n")


@pytest.mark.parametrize("text, line, place", [
    ("SELECT 1;\n/* c */\n\nSELECT * FROM nope;\n", 4, None),
    ("SELECT 1;\n-- c\n\nSELECT * FROM nope;\n", 4, None),
    ("SELECT\n\n1; SELECT * FROM nope;\n", 3, None),
    ("SELECT\n-- c\n1; SELECT * FROM nope;\n", 3, None),
    # A parser's place is the script's line and column too.
    ("SELECT 1;\n-- c\n  SELECT 2,\n\n   FROM t;\n", 3, "at Line: 5, Column: 4"),
    ("SELECT 1; SELECT 2 2;\n", 1, "at Line: 1, Column: 20"),
    # An unfinished statement at the end names the line it starts on where
    # it runs (piped input); .read says only that its input ended so.
    ("SELECT 1;\n\n-- c\nSELECT 'open\n", 4, None),
], ids=["block-comment", "line-comment", "blank-inside", "comment-inside", "parser-place", "parser-column",
        "open-string"])
@pytest.mark.parametrize("how", ["piped", "read"])
def test_errors_count_every_line(db, tmp_path, text, line, place, how):
    args = ["--passphrase", "pw", db]
    if how == "piped":
        r = run(args, stdin=text)
    else:
        (tmp_path / "s.sql").write_text(text)
        r = run(args, stdin=f".read {tmp_path / 's.sql'}\n")
    assert r.returncode == 1
    errors = [e for e in (r.stdout + stderr_lines(r)).splitlines() if e.startswith("Error")]
    assert len(errors) == 1, errors
    if how == "read" and "'open" in text:
        assert errors == ["Error: incomplete SQL at end of .read input"]
    else:
        assert errors[0].startswith(f"Error: near line {line}: "), errors
    if place:
        assert errors[0].endswith(place), errors


def test_a_dump_run_into_a_database_holding_its_tables_says_how_to_restore(tmp_path):
    path = str(tmp_path / "d.qdb")
    r = run(["--create", "--passphrase", "pw", path, "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)"])
    assert r.returncode == 0, r.stderr
    assert run(["--passphrase", "pw", path, "CREATE TABLE notes (id INTEGER PRIMARY KEY)"]).returncode == 0
    dump = run(["--passphrase", "pw", path], stdin=".dump\n").stdout
    r = run(["--passphrase", "pw", path], stdin=dump)
    assert r.returncode == 1
    exists = [e for e in stderr_lines(r).splitlines() if "already exists" in e]
    # The first says what to do, once.
    assert len(exists) == 2 and re.fullmatch(
        r"Error: near line \d+: table 'docs' already exists; to restore a dump, run it into a new file, its "
        r"passphrase read from a file: rerevuziz --create --passphrase-fd 3 NEW\.qdb < dump\.sql 3< passphrase\.txt",
        exists[0]), exists
    assert exists[1].endswith("table 'notes' already exists"), exists
    copy = str(tmp_path / "copy.qdb")
    r = run(["--create", "--passphrase", "pw", copy], stdin=dump)
    assert r.returncode == 0, r.stderr


def test_timer_and_output_file(db, tmp_path):
    out = tmp_path / "out.txt"
    script = f".timer on\nSELECT 1 AS n;\n.output {out}\nSELECT 2 AS n;\nSELECT nope;\n.output\n.timer off\nSELECT 3 AS n;\n"
    r = run(["--passphrase", "pw", "--mode", "csv", db], stdin=script)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[:2] == ["n", "1"]
    assert lines[2].startswith("Run Time: ") and lines[2].endswith("s") and len(lines[2]) == len("Run Time: 0.000s")
    assert lines[3:] == [f"Output: {out}", "Output: stdout", "n", "3"]
    written = out.read_text().splitlines()
    assert written[:2] == ["n", "2"] and written[2].startswith("Run Time: ") and len(written) == 3
    assert stderr_lines(r).startswith("Error: ")


def test_closed_pipe(db):
    rfd, wfd = os.pipe()
    os.close(rfd)
    try:
        r = subprocess.run(SHELL + ["--passphrase", "pw", db, "SELECT * FROM t"], stdout=wfd, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    finally:
        os.close(wfd)
    assert r.returncode == 1
    assert stderr_lines(r).startswith("Error writing output: Broken pipe")


def test_entry_arguments():
    with pytest.raises(TypeError):
        rerevuziz.cli_main("quorvel")
    with pytest.raises(TypeError):
        rerevuziz.cli_main(["quorvel", 1])
    with pytest.raises(TypeError):
        rerevuziz.mcp_main("--db")
    assert rerevuziz.cli_main(("quorvel", "--version")) == 0


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--db <path> is required" + TRY_HELP),
        (["--db", "x.db"], "--embedder <name> is required; this build has only the mock embedder: pass --embedder "
                           "mock (keyword-only recall)" + TRY_HELP),
        (["--db", "x.db", "--embedder", "  "], "--embedder needs a non-empty name" + TRY_HELP),
        (["--db", "x", "--embedder", "mock", "--tool-rate-limit", "0"],
         "--tool-rate-limit must be a positive integer" + TRY_HELP),
        (["--db", "x", "--region-mode", "Encrypted"],
         "--region-mode must be encrypted|plaintext, got Encrypted" + TRY_HELP),
        (["--db", " ", "--embedder", "mock"], "--db needs a non-empty path"),
        (["zezoruvud-oze", "--db", "x"], "unknown argument: zezoruvud-oze" + TRY_HELP),
        (["--db", "x", "--key", "K", "--embedder", "mock"],
         "unknown argument: --key; the server reads the database passphrase from the environment variable QUORVEL_KEY"
         + TRY_HELP),
        (["--db", "x", "--embedder", "mock"], "set QUORVEL_KEY to the database passphrase"),
        (["--db", "x", "--embedder", "other"],
         "embedder 'other' is not available: only the mock embedder is available in this build"),
    ],
)
def test_mcp_main_arguments(args, message):
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_KEY"}
    r = run(args, cmd=MCP, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"zezoruvud-oze: {message}\n"


def test_mcp_main_serves_over_stdio(tmp_path):
    # The console script's road: options, passphrase from the environment, a new
    # database, then one JSON-RPC response per request line until the host,
    # having read its replies, closes the input.
    env = dict(os.environ, QUORVEL_KEY="pw")
    path = str(tmp_path / "mcp.db")
    requests = [
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
        '"capabilities":{},"clientInfo":{"name":"t","version":"1"}}}',
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"jsonrpc":"2.0","id":7,"method":"ping"}',
    ]
    server = subprocess.Popen(MCP + ["--db", path, "--embedder", "mock", "--region-mode", "plaintext"], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        server.stdin.write("".join(line + "\n" for line in requests))
        server.stdin.flush()
        lines = [server.stdout.readline(), server.stdout.readline()]
        server.stdin.close()
        assert server.wait(timeout=60) == 0, server.stderr.read()
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()
    assert lines[0].startswith('{"id":1,"jsonrpc":"2.0","result":{')
    assert lines[1] == '{"id":7,"jsonrpc":"2.0","result":{}}\n'
    assert server.stdout.read() == ""
    assert os.path.exists(path)


def test_mcp_main_names_the_python_remedies_for_another_model(tmp_path, fast):
    # A region written with another embedder cannot be served by the mock one;
    # the engine's remedies are Python calls, and the message says so.
    class M1:
        dim, metric, model_id = 4, "cosine", "m1"

        def embed_with_cancel(self, texts, cancel_token):
            return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

    path = str(tmp_path / "m1.db")
    db = rerevuziz.connect(path, key="pw", options=fast)
    memory = db.memory()
    memory.create_region("default", M1())
    del memory
    db.close()
    r = run(["--db", path, "--embedder", "mock", "--region-mode", "plaintext"], cmd=MCP,
            env=dict(os.environ, QUORVEL_KEY="pw"))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.splitlines()[-1] == (
        "zezoruvud-oze: attach region 'default': region 'default' exists for model 'm1', requested "
        "'mock-fnv1a-bow-v1'; if its vectors really came from 'mock-fnv1a-bow-v1' and only the label is wrong, "
        "call reclassify_region, and if they came from 'm1' and you want 'mock-fnv1a-bow-v1', call reembed_region; "
        "reclassify_region and reembed_region are Python API calls (Memory.reclassify_region, "
        "Memory.reembed_region), not MCP tools or server options")


def test_admin_commands(db, tmp_path):
    backup, compact = tmp_path / "b.db", tmp_path / "c.db"
    script = (f".backup\n.backup {backup}\n.backup {backup}\n.compact\n.compact {compact}\n"
              f".compact {tmp_path}/no/such/dir/x.db\n.compact {backup}\n.verify\n.stats\n.audit\n.audit VERIFY\n"
              ".audit list\n.audit verify more\n")
    r = run(["--passphrase", "pw", db], stdin=script)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    assert out[:2] == ["Usage: .backup PATH", f"Backup created: {backup}"]
    # A copy never goes over a database, and says that one is there.
    taken = f"Error: I/O error: {backup} already holds a database; a backup or compacted copy needs a new path"
    assert out[2] == taken
    assert out[3:5] == ["Usage: .compact PATH", f"Compacted to: {compact}"]
    assert out[5].startswith("Error: ")
    assert out[6] == taken
    out = out[7:]
    assert out[0].startswith("Pages checked: ") and out[1] == "No errors found."
    assert [line[:18] for line in out[2:7]] == ["Tree depth:       ", "Entry count:      ", "Total pages:      ",
                                                 "High water mark:  ", "Merkle root:      "]
    # The depth and count are not the tables': the lines say what they count.
    assert re.fullmatch(r"Tree depth:       \d+ \(default tree only\)", out[2])
    assert re.fullmatch(r"Entry count:      \d+ \(default tree only; SQL rows are not counted here\)", out[3])
    assert re.fullmatch(r"Merkle root:      [0-9a-f]{56}", out[6])
    listing = out[7:]
    assert listing[0] == f"-- {os.path.basename(db)}.quorvel-audit --"
    assert re.fullmatch(r"\[seq=   1\] +\d+ Database created: .+", listing[1])
    total = next(line for line in listing if line.startswith("Total: "))
    n = int(total.split()[1])
    verify = listing[listing.index(total) + 1:]
    assert verify[:4] == [f"{os.path.basename(db)}.quorvel-audit: valid ({n} entries)", f"Entries verified: {n}",
                          "HMAC chain: valid",
                          "Header-count consistency: no mismatch observed (not an anti-rollback guarantee)"]
    assert verify[4:] == ["Usage: .audit [verify]", "Usage: .audit [verify]"]

    # The one-way upgrade: a fresh file is already current; it still opens and verifies.
    r = run(["--passphrase", "pw", str(compact)], stdin=".upgrade\n.upgrade\n.verify\n.audit verify\n")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Tables refreshed: ")
    assert lines[1:3] == ["Commit slots: sealed V1, header flag set", "Audit log: already current (or disabled)"]
    assert lines[3:6] == lines[:3]
    assert lines[7] == "No errors found."

    # A backup opens with the same passphrase; bytes altered in its table pages are found.
    big = str(tmp_path / "big.db")
    r = run(["--create", "--passphrase", "pw", big, "CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT)"])
    assert r.returncode == 0
    copy = tmp_path / "copy.db"
    r = run(["--passphrase", "pw", big], stdin="INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                                "FROM c WHERE x < 5000) SELECT x, 'row ' || x FROM c;\n"
                                                f".backup {copy}\n")
    assert r.returncode == 0, r.stderr
    with open(copy, "r+b") as f:
        f.seek(10 * 8192 + 300)
        b = f.read(1)
        f.seek(10 * 8192 + 300)
        f.write(bytes([b[0] ^ 0xFF]))
    r = run(["--passphrase", "pw", str(copy)], stdin=".verify\n")
    lines = r.stdout.splitlines()
    assert r.returncode == 1, r.stderr
    assert lines[0].startswith("Pages checked: ") and lines[1].startswith("Errors found: ")
    assert any("contents were altered" in line for line in lines)
    assert re.fullmatch(r"\d+ of those mean the bytes on disk were altered, not merely unreadable\.", lines[-1])


def test_console_scripts(monkeypatch, capfd):
    import tomllib

    from rerevuziz import _scripts

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        scripts = tomllib.load(f)["project"]["scripts"]
    assert scripts == {"rerevuziz": "rerevuziz._scripts:cli", "zezoruvud-oze": "rerevuziz._scripts:mcp"}
    monkeypatch.setattr(sys, "argv", ["rerevuziz", "--version"])
    assert _scripts.cli() == 0
    # The MCP entry drops the program name.
    monkeypatch.setattr(sys, "argv", ["zezoruvud-oze"])
    assert _scripts.mcp() == 1
    assert capfd.readouterr().err == ("zezoruvud-oze: --db <path> is required\n"
                                      "zezoruvud-oze: Try 'zezoruvud-oze --help' for the options.\n")
    # A help request where an option may stand prints the usage, also after
    # other options; as the value of --db it is a path like any other.
    for args in (["--help"], ["-h"], ["--db", "x", "--help"], ["--region", "r", "-h", "--bogus"]):
        monkeypatch.setattr(sys, "argv", ["zezoruvud-oze", *args])
        assert _scripts.mcp() == 0
        out = capfd.readouterr()
        assert out.out.startswith("usage: zezoruvud-oze --db PATH --embedder mock") and "QUORVEL_KEY" in out.out
        assert out.err == ""
    monkeypatch.setattr(sys, "argv", ["zezoruvud-oze", "--db", "--help"])
    assert _scripts.mcp() == 1
    assert capfd.readouterr().err.startswith("zezoruvud-oze: --embedder <name> is required")


def test_a_database_path_that_is_not_utf8_opens(tmp_path):
    """A file name is bytes: the console script creates and opens one that is not UTF-8."""
    path = os.fsencode(tmp_path) + b"/caf\xe9\x9b.db"
    script = [sys.executable, "-c", "import sys; from rerevuziz import _scripts; sys.exit(_scripts.cli())"]
    r = subprocess.run(script + [b"--create", b"--passphrase", b"pw", path, b"CREATE TABLE t (x INTEGER PRIMARY KEY)"],
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b""), r.stderr
    assert os.path.exists(path) and os.path.exists(path + b".quorvel-keys")
    r = subprocess.run(script + [b"--passphrase", b"pw", b"--mode", b"csv", path, b"SELECT count(*) AS n FROM t"],
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b"n\n0\n"), r.stderr
