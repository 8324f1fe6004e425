import os
import threading

import pytest

from rerevuziz import _core
from conftest import KEY
from test_database import on_thread


@pytest.mark.parametrize("path", [None, "", ":memory:"])
def test_in_memory_databases_are_independent(path, fast):
    a = _core.connect(path, key=KEY, options=fast)
    b = _core.connect(path, key=KEY, options=fast, create=False)
    assert a.audit_log_path() is None and b.audit_log_path() is None
    a.set_cancel(_core.CancelToken())
    a.close()
    assert not b.is_closed
    b.close()


def test_memory_in_capitals_is_a_file_name(tmp_path, fast, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = _core.connect(":MEMORY:", key=KEY, options=fast)
    assert os.path.exists(tmp_path / ":MEMORY:")
    db.close()


def test_create_flag_on_missing_and_existing_files(db_path, fast):
    with pytest.raises(_core.OperationalError) as e:
        _core.connect(db_path, key=KEY, create=False, options=fast)
    assert str(e.value) == (f"I/O error: no database at '{db_path}': the file does not exist; connect with "
                            "create=None or create=True to create one")
    assert not os.path.exists(db_path)
    # A missing folder is named, whether opening or creating.
    folder = os.path.join(os.path.dirname(db_path), "no", "such")
    inside = os.path.join(folder, "x.qdb")
    for create, start in [(False, "no database at"), (None, "cannot create a database at"),
                          (True, "cannot create a database at")]:
        with pytest.raises(_core.OperationalError) as e:
            _core.connect(inside, key=KEY, create=create, options=fast)
        assert str(e.value) == f"I/O error: {start} '{inside}': the folder '{folder}' does not exist"
    _core.connect(db_path, key=KEY, options=fast).close()  # None creates a missing file
    assert os.path.exists(db_path)
    _core.connect(db_path, key=KEY).close()  # and opens an existing one
    # The database itself is named, not its key file as a leftover.
    with pytest.raises(_core.QuorvelError) as e:
        _core.connect(db_path, key=KEY, create=True, options=fast)
    assert str(e.value) == (f"I/O error: database already exists at {db_path}; connect without create=True to "
                            "open it")


def test_second_connect_shares_the_open_file(db_path, fast, tmp_path):
    a = _core.connect(db_path, key=KEY, options=fast)
    link = str(tmp_path / "link.qdb")
    os.symlink(db_path, link)
    b = _core.connect(link, key=KEY)
    c = _core.connect(os.path.relpath(db_path), key=KEY, create=False)
    a.execute("BEGIN")  # one SQL connection behind all three handles
    assert b.in_transaction() and c.in_transaction()
    a.close()
    assert b.in_transaction()
    b.execute("ROLLBACK")
    assert b.stats() == c.stats()
    b.close()
    c.close()


@pytest.mark.parametrize("kwargs, cls, text", [
    (dict(key="wrong"), _core.EncryptionError, "wrong passphrase for {}, which this process already holds open"),
    (dict(key=KEY, create=True), _core.ProgrammingError,
     "{} is already open in this process, so `create=True` cannot be honoured. Use a different path, or connect "
     "without `create`."),
    (dict(key=KEY, region_keys=True), _core.ProgrammingError,
     "{} is already open in this process with region_keys=false"),
    (dict(key=KEY, options=_core.DatabaseOptions()), _core.ProgrammingError,
     "{} is already open in this process, so `options` cannot be applied. Pass them on the first connect."),
])
def test_refused_second_connects_leave_the_first_handle_working(file_db, db_path, kwargs, cls, text):
    with pytest.raises(cls) as exc:
        _core.connect(db_path, **kwargs)
    assert str(exc.value) == text.format(db_path)
    assert file_db.integrity_check(quiet=True)["ok"]
    _core.connect(db_path, key=KEY, create=False, options=None).close()


def test_region_keys_setting_must_match(db_path, fast):
    db = _core.connect(db_path, key=KEY, region_keys=True, options=fast)
    with pytest.raises(_core.ProgrammingError, match="region_keys=true$"):
        _core.connect(db_path, key=KEY)
    _core.connect(db_path, key=KEY, region_keys=True).close()
    db.close()


def test_another_thread_may_connect_only_after_the_owner_closed(file_db, db_path):
    out = on_thread(lambda: _core.connect(db_path, key=KEY))
    assert isinstance(out["error"], _core.ProgrammingError)
    assert str(out["error"]).startswith(f"{db_path} is open on another thread of this process.")
    file_db.close()
    out = on_thread(lambda: _core.connect(db_path, key=KEY).close())
    assert out == {"value": None}


def test_passphrase_change_is_seen_by_later_connects(file_db, db_path):
    file_db.change_passphrase(KEY, "second")
    with pytest.raises(_core.EncryptionError, match="already holds open"):
        _core.connect(db_path, key=KEY)
    again = _core.connect(db_path, key="second")
    again.close()
    _core.connect(db_path, key="second").close()


def test_file_is_released_when_the_last_handle_closes(db_path, fast):
    a = _core.connect(db_path, key=KEY, options=fast)
    b = _core.connect(db_path, key=KEY)
    a.close()
    b.close()
    # a fresh open (options are only accepted then) proves the core was released
    _core.connect(db_path, key=KEY, options=_core.DatabaseOptions()).close()


def test_connect_argument_types():
    for kwargs, name in [(dict(path=b"x", key="k"), "path"), (dict(key=b"k"), "key"), (dict(key="k", create=1), "create"),
                         (dict(key="k", region_keys=None), "region_keys"), (dict(key="k", options={}), "options")]:
        with pytest.raises(TypeError, match=name):
            _core.connect(**kwargs)
    with pytest.raises(TypeError, match="key"):
        _core.connect()


def test_database_options_validation():
    opts = _core.DatabaseOptions(sync_mode="NORMAL", kdf="pbkdf2hmacsha256", argon2_profile="Server", cache_size=10,
                                 pbkdf2_iterations=4294967295, secure_delete=True)
    # What was given reads back by name, and the repr is an equal call.
    assert (opts.secure_delete, opts.cache_size, opts.sync_mode, opts.kdf, opts.pbkdf2_iterations,
            opts.argon2_profile) == (True, 10, "normal", "pbkdf2", 4294967295, "server")
    assert repr(opts) == ("DatabaseOptions(secure_delete=True, cache_size=10, sync_mode='normal', kdf='pbkdf2', "
                          "pbkdf2_iterations=4294967295, argon2_profile='server')")
    assert repr(eval(repr(opts), {"DatabaseOptions": _core.DatabaseOptions})) == repr(opts)
    assert repr(_core.DatabaseOptions()) == ("DatabaseOptions(secure_delete=False, cache_size=None, sync_mode=None, "
                                             "kdf=None, pbkdf2_iterations=None, argon2_profile=None)")
    with pytest.raises(AttributeError):
        opts.cache_size = 5
    assert "[`connect`]" not in _core.DatabaseOptions.__doc__ and "`connect`" in _core.DatabaseOptions.__doc__
    for kwargs, text in [
        (dict(sync_mode="fast"), "unknown sync_mode 'fast' (full|normal|off)"),
        (dict(kdf="PBKDF2-HMAC-SHA256"), "unknown kdf 'pbkdf2-hmac-sha256' (argon2id|pbkdf2)"),
        (dict(argon2_profile=""), "unknown argon2_profile '' (iot|desktop|server)"),
    ]:
        with pytest.raises(ValueError) as exc:
            _core.DatabaseOptions(**kwargs)
        assert str(exc.value) == text
    for kwargs in (dict(cache_size=-1), dict(pbkdf2_iterations=4294967296)):
        with pytest.raises(OverflowError):
            _core.DatabaseOptions(**kwargs)
    for kwargs in (dict(secure_delete=None), dict(kdf=1)):
        with pytest.raises(TypeError):
            _core.DatabaseOptions(**kwargs)
    with pytest.raises(TypeError):
        _core.DatabaseOptions("full")


def test_pbkdf2_limits_apply_when_creating(tmp_path, db_path, fast):
    opts = _core.DatabaseOptions(kdf="pbkdf2", pbkdf2_iterations=1000)
    with pytest.raises(_core.QuorvelError, match="PBKDF2 iterations too low"):
        _core.connect(str(tmp_path / "new.qdb"), key=KEY, options=opts)
    _core.connect(db_path, key=KEY, options=fast).close()
    _core.connect(db_path, key=KEY, options=opts).close()  # opening uses the file's own settings


def test_connects_from_many_threads_are_serialised(tmp_path, fast):
    paths = [str(tmp_path / f"t{i}.qdb") for i in range(4)]
    results = []

    def work(p):
        db = _core.connect(p, key=KEY, options=fast)
        results.append(db.integrity_check(quiet=True)["ok"])
        db.close()

    threads = [threading.Thread(target=work, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4


@pytest.mark.parametrize("create", [None, True])
def test_threads_creating_one_file_at_once_create_it_once(tmp_path, fast, create):
    path = str(tmp_path / "one.qdb")
    start = threading.Barrier(6)
    outcomes = []

    def work():
        start.wait()
        try:
            db = _core.connect(path, key=KEY, create=create, options=fast)
        except _core.QuorvelError as e:
            outcomes.append(type(e).__name__ + ": " + str(e))
            return
        try:
            db.execute("CREATE TABLE IF NOT EXISTS t (x INTEGER PRIMARY KEY)")
            db.execute("INSERT INTO t SELECT coalesce(max(x), 0) + 1 FROM t")
            outcomes.append("ok")
        finally:
            db.close()

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = outcomes.count("ok")
    refused = [o for o in outcomes if o != "ok"]
    assert (ok == 1 if create else ok >= 1), outcomes
    # A thread that came while another held the file open is told so; one
    # that came after it closed opens it, or with create=True is told it exists.
    for o in refused:
        assert ("is open on another thread" in o or "already open in this process" in o
                or "exists" in o), o
    db = _core.connect(path, key=KEY)
    try:
        assert db.query("SELECT count(*) FROM t").rows == [(ok,)]
    finally:
        db.close()


def test_a_file_that_is_not_a_database_is_named_as_such(tmp_path, db_path, fast):
    """Opening what is not a database of this engine names the file and says what it is; the variant's
    own text leads, so callers matching on it still do."""
    _core.connect(db_path, key=KEY, options=fast).close()
    key_file = db_path + ".quorvel-keys"
    text = tmp_path / "notes.txt"
    text.write_text("a short text file\n")
    empty = tmp_path / "empty.qdb"
    empty.write_bytes(b"")
    other = tmp_path / "other.db"
    other.write_bytes(b"SQLite format 3\0" + bytes(4080))
    folder = tmp_path / "a-folder"
    folder.mkdir()
    cases = [
        (str(text), "I/O error: failed to fill whole buffer; "
                    f"'{text}' is not a database of this engine: it holds 18 bytes, less than a database header"),
        (str(empty), f"I/O error: failed to fill whole buffer; '{empty}' is empty, not a database of this engine"),
        (key_file, f"I/O error: failed to fill whole buffer; '{key_file}' is the key file of the database "
                   f"'{db_path}', not a database: open that file instead"),
        (str(other), "invalid magic number: expected 0x7B3D9E21, found 0x694C5153; "
                     f"'{other}' is not a database of this engine"),
        (str(folder), f"I/O error: Is a directory (os error 21); '{folder}' is a directory, not a database file"),
    ]
    for path, message in cases:
        with pytest.raises(_core.QuorvelError) as e:
            _core.connect(path, key=KEY, options=fast)
        assert str(e.value) == message, path
    assert text.read_text() == "a short text file\n" and empty.read_bytes() == b""


def test_a_missing_key_file_or_backup_folder_says_what_to_do(tmp_path, db_path, fast):
    with _core.connect(db_path, key=KEY, options=fast) as db:
        missing = tmp_path / "no-such-folder" / "copy.qdb"
        with pytest.raises(_core.OperationalError) as e:
            db.backup(str(missing))
        assert str(e.value) == (f"I/O error: cannot create a database at '{missing}': the folder "
                                f"'{missing.parent}' does not exist")
    alone = tmp_path / "alone.qdb"
    os.rename(db_path, alone)  # copied without its key file
    with pytest.raises(_core.OperationalError) as e:
        _core.connect(str(alone), key=KEY, options=fast)
    assert str(e.value) == (f"I/O error: key file '{alone}.quorvel-keys' is missing; a database opens only with its "
                            "key file, which is looked for beside it, at the database's path with '.quorvel-keys' "
                            "added: copy or move the two together (a backup writes both)")
