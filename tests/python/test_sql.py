import datetime as dt
import threading
import time

import numpy as np
import pytest

from rerevuziz import _core
from conftest import KEY
from test_database import THREAD_MSG, on_thread


# --- transaction state and the session

def test_transaction_state_follows_begin_and_commit(mem_db):
    assert mem_db.in_transaction() is False
    assert mem_db.execute("BEGIN") is None
    assert mem_db.in_transaction() is True
    assert mem_db.execute("COMMIT", []) is None  # the parameter path gives the same outcome
    assert mem_db.in_transaction() is False
    with pytest.raises(_core.ProgrammingError, match="^no active transaction$"):
        mem_db.execute("COMMIT")
    mem_db.execute("BEGIN")
    with pytest.raises(_core.ProgrammingError, match="^transaction already active$"):
        mem_db.execute("BEGIN")


def test_handles_of_one_thread_share_one_connection(db_path, fast):
    a = _core.connect(db_path, key=KEY, options=fast)
    b = _core.connect(db_path, key=KEY)
    a.execute("BEGIN")
    assert b.in_transaction()
    a.close()
    assert b.in_transaction()  # closing one handle leaves the transaction to the other
    b.execute("ROLLBACK")
    b.close()


def test_closing_the_last_handle_rolls_back(db_path, fast):
    a = _core.connect(db_path, key=KEY, options=fast)
    a.execute("BEGIN")
    a.close()
    b = _core.connect(db_path, key=KEY)
    assert b.in_transaction() is False
    b.close()


def test_parse_errors_are_programming_errors(mem_db):
    with pytest.raises(_core.ProgrammingError, match="^parse error: "):
        mem_db.execute("SELEC 1")


def test_script_that_does_not_parse_runs_nothing(mem_db):
    with pytest.raises(_core.ProgrammingError, match="^parse error: "):
        mem_db.execute_script("BEGIN; SELEC 1")
    assert mem_db.in_transaction() is False
    assert mem_db.execute_script("BEGIN; COMMIT; BEGIN") == [None, None, None]
    assert mem_db.in_transaction() is True


def test_script_errors_say_where_they_stand(mem_db):
    """A parse error's place counts from the script's first line; a statement
    that fails as it runs is named, and so is what became of those before it."""
    script = "CREATE TABLE t (id INTEGER PRIMARY KEY);\n\nINSERT INTO t VALUES (1);\n-- c\nINSERT INTO t VALUES (2 3);\n"
    with pytest.raises(_core.ProgrammingError, match=r"found: 3 at Line: 5, Column: 25$"):
        mem_db.execute_script(script)
    with pytest.raises(_core.ProgrammingError, match=r"found: 3 at Line: 2, Column: 35$"):
        mem_db.execute_script("SELECT 1;\nSELECT 2; INSERT INTO t VALUES (2 3)")
    assert mem_db.tables() == []
    with pytest.raises(_core.IntegrityError) as info:
        mem_db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1); "
                              "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)")
    assert str(info.value).endswith(" (statement 3 of 4 failed; the 2 before it ran and stay committed)"), info.value
    assert mem_db.query("SELECT id FROM t").rows == [(1,)]
    with pytest.raises(_core.IntegrityError) as info:
        mem_db.execute_script("BEGIN; INSERT INTO t VALUES (2); INSERT INTO t VALUES (1)")
    assert str(info.value).endswith(" (statement 3 of 3 failed; the 2 before it ran, and their changes stay in the "
                                    "open transaction)"), info.value
    mem_db.execute("ROLLBACK")
    with pytest.raises(_core.IntegrityError) as info:
        mem_db.execute_script("INSERT INTO t VALUES (1); INSERT INTO t VALUES (3)")
    assert str(info.value).endswith(" (statement 1 of 2 failed; none ran before it)"), info.value
    assert mem_db.query("SELECT id FROM t").rows == [(1,)]


def test_close_refuses_while_a_call_is_running(mem_db):
    """close, from another thread or from Python code run by one of the
    handle's own calls, while the owner runs a call with the lock released."""
    outcome = {}
    entered = threading.Event()

    class Slow:
        def __index__(self):
            # runs during parameter conversion, inside execute
            entered.set()
            time.sleep(0.3)
            try:
                mem_db.close()
            except _core.ProgrammingError as e:
                outcome["owner"] = str(e)
            return 1

    def closer():
        entered.wait()
        try:
            mem_db.close()
            outcome["closed"] = True
        except _core.ProgrammingError as e:
            outcome["other"] = str(e)

    t = threading.Thread(target=closer)
    t.start()
    with pytest.raises(_core.QuorvelError):
        mem_db.execute("COMMIT", [Slow()])
    t.join()
    assert outcome == {"other": THREAD_MSG, "owner": "cannot close a Database while one of its calls is running"}
    assert not mem_db.is_closed


# --- statements over tables

def test_execute_results_by_statement_kind(mem_db):
    assert mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)") is None
    assert mem_db.execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')") == 2
    assert mem_db.execute("INSERT INTO t (id, name) VALUES ($1, $2)", [3, "c"]) == 1
    r = mem_db.execute("SELECT id, name FROM t ORDER BY id")
    assert isinstance(r, _core.QueryResult)
    assert repr(r) == 'QueryResult(columns=["id", "name"], rows=3)'
    assert mem_db.query("SELECT name FROM t WHERE id = $1", [2]).rows == [("b",)]
    assert mem_db.tables() == ["t"]


def test_result_rows_read_again_after_the_table_was_given_up(mem_db):
    # More rows than one conversion chunk, with texts that own their bytes.
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    expected = [(n, "x" * (n % 50) + str(n)) for n in range(1, 10001)]
    mem_db.execute("INSERT INTO t VALUES " + ", ".join(f"({n}, '{s}')" for n, s in expected))
    r = mem_db.query("SELECT id, s FROM t ORDER BY id")
    first = r.rows
    assert first == expected
    first.clear()
    again = r.rows
    assert again == expected and again is not r.rows
    assert len(r) == 10000 and repr(r) == 'QueryResult(columns=["id", "s"], rows=10000)'
    assert r.to_dicts()[9999] == {"id": 10000, "s": "x" * 0 + "10000"}
    d = mem_db.query("SELECT id, s FROM t WHERE id <= 5000 ORDER BY id DESC")
    assert d.to_dicts()[0] == {"id": 5000, "s": "5000"}
    assert d.rows == expected[:5000][::-1]
    # The rows also come by iteration and by index, converted the same way.
    e = mem_db.query("SELECT id, s FROM t ORDER BY id")
    assert e[9999] == e[-1] == expected[-1] and e[4096] == expected[4096]
    assert list(e) == expected and [row for row in e][:2] == expected[:2]


def test_result_rows_are_refused_to_a_reader_while_they_are_converted(mem_db, monkeypatch):
    # JSON values become Python objects through json.loads: Python code runs
    # in the middle of the conversion, which gives rows up as it goes.
    import json
    mem_db.execute("CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSON)")
    mem_db.execute("""INSERT INTO j VALUES (1, '[1]'), (2, '{"a": 2}')""")
    r = mem_db.query("SELECT id, doc FROM j ORDER BY id")
    loads, refused = json.loads, []

    def loads_reading_rows(text, **kw):
        try:
            r.rows
        except RuntimeError as e:
            refused.append(str(e))
        return loads(text, **kw)

    monkeypatch.setattr(json, "loads", loads_reading_rows)
    assert r.rows == [(1, [1]), (2, {"a": 2})]
    assert refused == ["Already borrowed", "Already borrowed"]
    assert r.to_dicts() == [{"id": 1, "doc": [1]}, {"id": 2, "doc": {"a": 2}}]


def test_sql_methods_accept_every_calling_form(mem_db):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    assert mem_db.execute("INSERT INTO t (id) VALUES ($1)", params=[1]) == 1
    assert mem_db.execute(sql="INSERT INTO t (id) VALUES ($1)", params=(2,)) == 1
    assert _core.Database.execute(mem_db, "INSERT INTO t (id) VALUES (3)") == 1
    assert mem_db.query("SELECT id FROM t WHERE id = $1", (2,)).rows == [(2,)]
    assert mem_db.query(sql="SELECT id FROM t ORDER BY id", params=None).rows == [(1,), (2,), (3,)]
    assert mem_db.execute_script(sql="DELETE FROM t WHERE id = 3") == [1]
    for call in (lambda: mem_db.execute(), lambda: mem_db.query("SELECT 1", None, 3),
                 lambda: mem_db.execute_script("SELECT 1", None), lambda: mem_db.execute("SELECT 1", prams=[]),
                 lambda: _core.Database.query(5, "SELECT 1")):
        with pytest.raises(TypeError):
            call()
    assert mem_db.query("SELECT COUNT(*) FROM t").rows == [(2,)]


def test_values_round_trip_through_a_table(mem_db):
    mem_db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, b BOOLEAN, r REAL, t TEXT, x BLOB, "
                   "d DATE, tm TIME, ts TIMESTAMP, j JSON, vec VECTOR(3))")
    row = [1, True, 2.5, "héllo", b"\x00\xff", dt.date(2024, 2, 29), dt.time(12, 30, 1, 5),
           dt.datetime(2000, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), {"b": 1, "a": [1, 2]},
           np.array([1, 2, 3], dtype=np.float32)]
    assert mem_db.execute("INSERT INTO v VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)", row) == 1
    (got,) = mem_db.query("SELECT * FROM v").rows
    assert got == (1, True, 2.5, "héllo", b"\x00\xff", dt.date(2024, 2, 29), dt.time(12, 30, 1, 5),
                   dt.datetime(2000, 1, 1, 10), {"a": [1, 2], "b": 1}, [1.0, 2.0, 3.0])


def test_engine_errors_by_class(mem_db):
    mem_db.execute_script("CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT); CREATE UNIQUE INDEX uk ON u (k);"
                          "INSERT INTO u VALUES (1, 'a')")
    with pytest.raises(_core.IntegrityError, match="^unique constraint violated on index '"):
        mem_db.execute("INSERT INTO u VALUES (2, 'a')")
    with pytest.raises(_core.DataError, match="^division by zero$"):
        mem_db.query("SELECT 1 / 0")
    with pytest.raises(_core.ProgrammingError):
        mem_db.query("SELECT * FROM missing")


# Each message names the way out, and that way works.
@pytest.mark.parametrize("sql, params, error, message, remedy, remedy_params, rows", [
    ("SELECT 1; SELECT 2", None, _core.NotSupportedError,
     "unsupported: multiple statements (execute and query run one statement; run several with execute_script)",
     None, None, None),
    ("INSERT INTO j VALUES (1, $1)", [[1, 2]], _core.DataError,
     "type mismatch: expected JSONB, got ARRAY (column 'doc', parameter $1) (a Python list is an ARRAY: pass "
     "json.dumps(value), or convert it in SQL with to_jsonb($1))",
     "INSERT INTO j VALUES (1, $1), (2, to_jsonb($2)) RETURNING doc", ['[1, "a"]', [1, 2]], [([1, "a"],), ([1, 2],)]),
    ("SELECT '{\"a\":1}'::jsonb ?| ARRAY['a','z']", None, _core.DataError,
     "type mismatch: expected TEXT key or JSON array of keys, got ARRAY (write the keys as a JSON array, such as "
     "'[\"a\",\"z\"]'::jsonb)",
     "SELECT '{\"a\":1}'::jsonb ?| '[\"a\",\"z\"]'::jsonb", None, [(True,)]),
])
def test_errors_name_their_way_out(mem_db, sql, params, error, message, remedy, remedy_params, rows):
    mem_db.execute("CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSONB)")
    with pytest.raises(error) as info:
        mem_db.execute(sql, params)
    assert str(info.value) == message
    if remedy is None:
        assert mem_db.execute_script(sql)[-1].rows == [(2,)]
    else:
        assert mem_db.execute(remedy, remedy_params).rows == rows


# Each failing statement is refused inside BEGIN, right after BEGIN or after
# other writes, with or without a savepoint taken before it: it undoes itself
# alone and the transaction goes on to COMMIT.
@pytest.mark.parametrize("before", [[], ["SAVEPOINT s"], ["INSERT INTO t VALUES (5, 'e', 5)", "SAVEPOINT s"],
                                    ["SAVEPOINT s", "INSERT INTO t VALUES (5, 'e', 5)"]])
@pytest.mark.parametrize("failing, error", [
    ("INSERT INTO t VALUES (3, 'a', 3)", "^unique constraint violated on index '"),
    ("INSERT INTO t VALUES (1, 'z', 3)", "^duplicate primary key"),
    ("INSERT INTO t VALUES (3, 'c', 3), (4, 'a', 4)", "^unique constraint violated on index '"),
    ("INSERT INTO t VALUES (3, 'c', 3), (4, 'd', -4)", "^CHECK constraint failed"),
    ("UPDATE t SET name = 'a' WHERE id = 2", "^unique constraint violated on index '"),
])
def test_failed_statement_undoes_itself_alone_wherever_it_runs(mem_db, before, failing, error):
    mem_db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER CHECK (n > 0));"
                          "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)")
    mem_db.execute("BEGIN")
    for sql in before:
        mem_db.execute(sql)
    with pytest.raises(_core.IntegrityError, match=error):
        mem_db.execute(failing)
    mem_db.execute("INSERT INTO t VALUES (9, 'i', 9)")
    mem_db.execute("COMMIT")
    expected = [1, 2] + ([5] if before and "INSERT" in " ".join(before) else []) + [9]
    assert [r[0] for r in mem_db.query("SELECT id FROM t ORDER BY id").rows] == expected


def test_script_stops_at_the_first_runtime_error(mem_db):
    with pytest.raises(_core.ProgrammingError):
        mem_db.execute_script("CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1); "
                              "INSERT INTO missing VALUES (1)")
    assert mem_db.query("SELECT id FROM s").rows == [(1,)]


def test_work_memory_set_from_sql_bounds_a_sort_and_the_connection_goes_on(mem_db):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    mem_db.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, '{i:0100}')" for i in range(1, 20001)))
    sort = "SELECT id, s FROM t ORDER BY s DESC"
    assert len(mem_db.query(sort).rows) == 20000
    mem_db.execute("SET work_memory = '1MB'")
    with pytest.raises(_core.DataError, match=r"^invalid value: statement needs more working memory than "
                       r"the work_memory setting allows \(1048576 bytes\)$"):
        mem_db.query(sort)
    assert mem_db.query("SELECT count(*) FROM t").rows == [(20000,)]
    with pytest.raises(_core.DataError, match="^invalid value: work_memory expects DEFAULT"):
        mem_db.execute("SET work_memory = '1 PB'")
    mem_db.execute("SET work_memory TO DEFAULT")
    assert len(mem_db.query(sort).rows) == 20000


def test_update_whose_trigger_changes_a_later_row_reads_set_subqueries_as_of_its_start(mem_db):
    mem_db.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE o (x INTEGER PRIMARY KEY);"
        "INSERT INTO t VALUES (1, 5), (2, 5);"
        "CREATE TRIGGER bump AFTER UPDATE ON t FOR EACH ROW WHEN (NEW.id = 1) BEGIN "
        "INSERT INTO o VALUES (100); UPDATE t SET v = v + 100 WHERE id = 2; END")
    assert mem_db.execute("UPDATE t SET v = COALESCE((SELECT max(x) FROM o), 0) + v") == 2
    assert mem_db.query("SELECT id, v FROM t ORDER BY id").rows == [(1, 5), (2, 105)]
    # A SET subquery that reads the row itself cannot be answered that way.
    mem_db.execute("DELETE FROM o")
    with pytest.raises(_core.NotSupportedError, match="^unsupported: SET subqueries that read the row, for a row a cascade"):
        mem_db.execute("UPDATE t SET v = (SELECT max(x) + t.id FROM o) + v")
    assert mem_db.query("SELECT id, v FROM t ORDER BY id").rows == [(1, 5), (2, 105)]


def test_cancel_from_another_thread_stops_a_long_statement(mem_db):
    mem_db.execute("CREATE TABLE n (id INTEGER PRIMARY KEY, t TEXT)")
    for b in range(30):
        mem_db.execute("INSERT INTO n (id, t) VALUES " + ", ".join(
            f"({i}, 'row {i} of the sorting test')" for i in range(b * 10000 + 1, b * 10000 + 10001)))
    token = _core.CancelToken()
    mem_db.set_cancel(token)
    started = threading.Event()

    def canceller():
        started.wait()
        token.cancel()  # runs as soon as the owner thread releases the interpreter lock

    t = threading.Thread(target=canceller)
    t.start()
    started.set()
    with pytest.raises(_core.OperationalError, match="the operation was cancelled"):
        mem_db.query("SELECT t, id FROM n ORDER BY t, id DESC")
    t.join()
    with pytest.raises(_core.OperationalError):  # the installed token stays tripped
        mem_db.query("SELECT COUNT(*) FROM n")
    mem_db.set_cancel(None)
    assert mem_db.query("SELECT COUNT(*) FROM n").rows == [(300000,)]


def test_integrity_check_refuses_while_a_write_transaction_is_open(mem_db):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    mem_db.execute("BEGIN")
    mem_db.execute("INSERT INTO t (id) VALUES (1)")
    with pytest.raises(_core.ProgrammingError, match="^a write transaction is already active$"):
        mem_db.integrity_check()
    mem_db.execute("ROLLBACK")
    assert mem_db.query("SELECT COUNT(*) FROM t").rows == [(0,)]


def test_closing_the_only_handle_rolls_back_its_transaction(db_path, fast):
    db = _core.connect(db_path, key=KEY, options=fast)
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY); BEGIN; INSERT INTO t (id) VALUES (1)")
    db.close()
    db = _core.connect(db_path, key=KEY)
    assert db.query("SELECT COUNT(*) FROM t").rows == [(0,)]
    db.close()


def test_handle_released_by_garbage_collection_on_another_thread(db_path, fast):
    holder = [_core.connect(db_path, key=KEY, options=fast)]
    on_thread(holder.clear)  # the last reference goes away on a foreign thread
    # the file was released: a fresh open with options succeeds
    _core.connect(db_path, key=KEY, options=_core.DatabaseOptions()).close()


def test_tampered_page_read_by_a_query_keeps_the_storage_class(db_path, fast):
    db = _core.connect(db_path, key=KEY, options=fast)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)")
    db.execute("INSERT INTO t (id, x) VALUES " + ", ".join(f"({i}, '{'y' * 100}')" for i in range(300)))
    pages = db.stats()["high_water_mark"]
    db.close()
    with open(db_path, "r+b") as f:
        for page in range(pages - 4, pages):  # the table's last pages, not the catalog's
            f.seek(512 + page * 4096 + 100)
            f.write(b"\xff" * 16)
    db = _core.connect(db_path, key=KEY)
    with pytest.raises(_core.IntegrityError, match="^storage error: page "):
        db.query("SELECT * FROM t")
    db.close()


@pytest.mark.parametrize("expr, expected", [
    ("INTERVAL '1 month 2 days 3 microseconds'", {"months": 1, "days": 2, "micros": 3}),
    ("CAST('infinity' AS TIMESTAMP)", "infinity"),
    ("CAST('24:00:00' AS TIME)", "24:00:00"),
    ("CAST('0044-03-15 BC' AS DATE)", "0044-03-15 BC"),
    ("CAST('{\"b\": 1, \"a\": 2}' AS JSONB)", {"a": 2, "b": 1}),
    ("ARRAY[1, 2]", [1, 2]),
    ("CAST('[1,2,3]' AS VECTOR(3))", [1.0, 2.0, 3.0]),
])
def test_sql_values_that_python_cannot_send(mem_db, expr, expected):
    (got,), = mem_db.query(f"SELECT {expr}").rows
    assert got == expected and type(got) is type(expected)
