import math
import re
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from rerevuziz import _core
from conftest import KEY

SUBCLASSES = ["EncryptionError", "IntegrityError", "OperationalError", "ProgrammingError", "DataError",
              "NotSupportedError", "LlmError", "AgentError"]


def test_hierarchy_of_nine_sibling_classes():
    base = _core.QuorvelError
    assert base.__bases__ == (Exception,)
    assert base.__module__ == "rerevuziz"
    classes = [getattr(_core, n) for n in SUBCLASSES]
    for cls in classes:
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "rerevuziz"
        assert cls.__doc__
    for a in classes:
        for b in classes:
            assert issubclass(a, b) == (a is b)


def test_wrong_passphrase_is_an_encryption_error(db_path, fast):
    _core.connect(db_path, key=KEY, options=fast).close()
    with pytest.raises(_core.EncryptionError) as exc:
        _core.connect(db_path, key="not the key")
    # The engine's text first, then what to do about it.
    assert str(exc.value) == ("incorrect passphrase or wrong key file; pass as key= the passphrase this database was "
                              "created with (or last changed to), with its own key file beside it")
    # The passphrase is keyword-only, and a second positional argument says so.
    with pytest.raises(TypeError, match=r"^connect\(\) takes at most 1 positional argument \(2 given\); the "
                                        r"passphrase is keyword-only: connect\(path, key=\.\.\.\)$"):
        _core.connect(db_path, KEY)


def test_file_locked_by_another_process_is_operational(db_path, fast):
    _core.connect(db_path, key=KEY, options=fast).close()
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; from rerevuziz import _core; db = _core.connect(sys.argv[1], key=sys.argv[2]); "
         "print('open', flush=True); sys.stdin.read()", db_path, KEY],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ), text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(_core.OperationalError) as exc:
            _core.connect(db_path, key=KEY)
        assert str(exc.value) == ("database file is locked by another process; another process (a shell, an MCP "
                                  f"server or a program) has '{db_path}' open: close it there, then try again")
    finally:
        holder.communicate("")


def test_file_open_here_under_another_name_is_refused_as_this_process(db_path, fast, tmp_path):
    # A hard link is another path to the same file: the registry of open
    # paths does not see it, the file lock does, and it is this process's.
    db = _core.connect(db_path, key=KEY, options=fast)
    try:
        link = str(tmp_path / "linked.qdb")
        os.link(db_path, link)
        with pytest.raises(_core.OperationalError) as exc:
            _core.connect(link, key=KEY)
        assert str(exc.value) == \
            "I/O error: database file is locked by this process: it is open here, possibly under another path"
    finally:
        db.close()


def test_lock_of_a_killed_owner_is_free_once_it_is_reaped(db_path, fast):
    _core.connect(db_path, key=KEY, options=fast).close()
    writer = ("import sys; from rerevuziz import _core; db = _core.connect(sys.argv[1], key=sys.argv[2]); "
              "db.execute('CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)'); "
              "print('open', flush=True); n = int(sys.argv[3]) * 10**6\n"
              "while True:\n"
              "    db.execute('BEGIN')\n"
              "    for _ in range(50):\n"
              "        n += 1; db.execute('INSERT INTO t VALUES ($1, $2)', [n, 'x' * 200])\n"
              "    db.execute('COMMIT')\n")
    for round_ in range(6):
        owner = subprocess.Popen([sys.executable, "-c", writer, db_path, KEY, str(round_)],
                                 stdout=subprocess.PIPE, env=dict(os.environ), text=True)
        assert owner.stdout.readline().strip() == "open"
        time.sleep(0.02)
        owner.kill()
        owner.wait()
        owner.stdout.close()
        # Opened at once, without retrying: nothing of the dead owner holds the lock.
        db = _core.connect(db_path, key=KEY)
        assert db.integrity_check()["ok"]
        db.close()


@pytest.mark.parametrize("kwargs, cls, text", [
    (dict(region_keys=True), _core.ProgrammingError,
     "per-region cryptographic erasure requires a file-backed database (not in-memory)"),
    (dict(options=_core.DatabaseOptions(cache_size=0)), _core.OperationalError,
     "I/O error: cache_size must be at least 1 page"),
])
def test_storage_errors_of_connect(kwargs, cls, text):
    with pytest.raises(cls) as exc:
        _core.connect(key=KEY, **kwargs)
    assert str(exc.value) == text


@pytest.mark.parametrize("pages", [2**40, 2**62, 2**64 - 1])
@pytest.mark.parametrize("on_file", [False, True], ids=["memory", "file"])
def test_cache_beyond_the_machines_memory_is_refused_naming_the_bound(pages, on_file, tmp_path):
    path = str(tmp_path / "big.qdb") if on_file else None
    with pytest.raises(_core.OperationalError) as exc:
        _core.connect(path, key=KEY, options=_core.DatabaseOptions(cache_size=pages, argon2_profile="iot"))
    m = re.fullmatch(r"I/O error: cache_size must be at most (\d+) pages, the physical memory of this machine",
                     str(exc.value))
    assert m and int(m[1]) * 8160 <= os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    assert not (tmp_path / "big.qdb").exists()


def test_cancelled_storage_work_is_operational(mem_db):
    token = _core.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
        mem_db.integrity_check()


def test_json_failure_is_a_data_error_with_its_position():
    with pytest.raises(_core.DataError, match=r" at line 1 column \d+$"):
        _core._json_roundtrip({"x": float("nan")})


def test_ann_build_failure_is_a_data_error():
    vectors = np.zeros((3, 2), dtype=np.float32)
    with pytest.raises(_core.DataError, match="^ANN build contains duplicate row_id 5$"):
        _core.VectorIndex(vectors, np.array([5, 7, 5], dtype=np.int64))


@pytest.mark.parametrize("sql, cls, text", [
    ("SELECT E'\\xff'", "NotSupportedError", "unsupported: value type: E'\\xFF'"),
    ("SELECT E'a\\xc3' || 'b'", "NotSupportedError", "unsupported: value type: E'a\\xC3'"),
    ("SELECT E'\\xe2\\x82\\xac\\xff'", "NotSupportedError", "unsupported: value type: E'\u20ac\\xFF'"),
])
def test_error_texts_quote_invalid_utf8_escaped(mem_db, sql, cls, text):
    with pytest.raises(getattr(_core, cls)) as e:
        mem_db.query(sql)
    assert str(e.value) == text
    assert mem_db.query("SELECT 1").rows == [(1,)]


@pytest.mark.parametrize("sql, mark", [
    ("SELECT * FROM t WHERE id = ?", "?"),
    ("INSERT INTO t VALUES (:id)", ":id"),
    ("INSERT INTO t VALUES (%s)", "%s"),
])
def test_other_drivers_placeholders_name_ours(mem_db, sql, mark):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    with pytest.raises(_core.ProgrammingError) as e:
        mem_db.execute(sql, [1])
    assert str(e.value) == f"parse error: invalid placeholder: {mark}; write parameters as $1, $2, ..."
    mem_db.execute(sql.replace(mark, "$1"), [1])


@pytest.mark.parametrize("literal", ["[NaN, 1]", "[1, -Infinity]", "[inf, 1]", "[Infinity, 1e39]", "[1, -1e39]"])
def test_non_finite_vectors_are_refused_in_sql_as_in_parameters(mem_db, literal):
    with pytest.raises(_core.DataError, match=r"^invalid value: vector literal contains non-finite values \(NaN or inf\)$"):
        mem_db.query(f"SELECT CAST('{literal}' AS VECTOR(2))")
    mem_db.execute("CREATE TABLE IF NOT EXISTS vecs (id INTEGER PRIMARY KEY, v VECTOR(2))")
    with pytest.raises(_core.DataError, match="non-finite"):
        mem_db.execute(f"INSERT INTO vecs VALUES (1, CAST('{literal}' AS VECTOR(2)))")
    with pytest.raises(ValueError, match=r"^vector parameter contains non-finite values \(NaN or inf\)$"):
        mem_db.execute("INSERT INTO vecs VALUES (1, $1)", [np.array([math.nan, 1], dtype=np.float32)])
    assert mem_db.query("SELECT count(*) FROM vecs").rows == [(0,)]
    assert mem_db.query("SELECT CAST('[3.4e38, -1]' AS VECTOR(2))").rows[0][0][1] == -1.0
