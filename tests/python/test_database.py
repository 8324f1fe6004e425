import gc
import os
import re
import threading

import pytest

from rerevuziz import _core
from conftest import KEY

THREAD_MSG = ("Database operations must run on the thread that opened the handle; pass its Memory or "
              "MemoryMaintenance capability across threads instead")


def on_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out


def test_close_is_idempotent_and_final(mem_db):
    assert repr(mem_db) == "Database(open)" and mem_db.is_closed is False
    assert mem_db.close() is None
    assert mem_db.close() is None
    assert mem_db.is_closed is True and repr(mem_db) == "Database(closed)"
    with pytest.raises(_core.ProgrammingError, match=r"^operation on a closed Database; call rerevuziz\.connect\(\) "
                                                     r"again for a new handle to the file$"):
        mem_db.stats()


def test_foreign_thread_is_refused_before_the_closed_check(mem_db):
    out = on_thread(mem_db.stats)
    assert isinstance(out["error"], _core.ProgrammingError) and str(out["error"]) == THREAD_MSG
    mem_db.close()
    out = on_thread(mem_db.tables)
    assert str(out["error"]) == THREAD_MSG
    out = on_thread(mem_db.__enter__)
    assert str(out["error"]) == THREAD_MSG


@pytest.mark.parametrize("leave", [lambda db: db.close(), lambda db: db.__exit__(None, None, None)],
                         ids=["close", "__exit__"])
def test_close_from_another_thread_is_refused_like_every_method(fast, db_path, leave):
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    out = on_thread(lambda: leave(db))
    assert isinstance(out["error"], _core.ProgrammingError) and str(out["error"]) == THREAD_MSG
    assert not db.is_closed and db.tables() == []
    # Dropping the last reference still releases the handle, on any thread:
    # the file is no longer held, so a fresh connect may pass options again.
    holder = [db]
    del db, out
    gc.collect()  # the refusal's traceback and the thread's frame hold each other
    assert on_thread(holder.clear) == {"value": None}
    _core.connect(db_path, key=KEY, options=fast).close()


def test_argument_errors_win_over_thread_errors(mem_db):
    out = on_thread(lambda: mem_db.execute("SELECT $1", [object()]))
    assert isinstance(out["error"], ValueError)
    out = on_thread(lambda: mem_db.backup(5))
    assert isinstance(out["error"], TypeError) and "dest" in str(out["error"])


def test_context_manager(fast):
    with _core.connect(key=KEY, options=fast) as db:
        assert not db.is_closed
    assert db.is_closed
    with db as again:  # a closed handle enters and leaves quietly
        assert again is db
    db2 = _core.connect(key=KEY, options=fast)
    with pytest.raises(KeyError):
        with db2:
            raise KeyError("boom")
    assert db2.is_closed
    assert db2.__exit__() is False


def test_stats_of_a_new_database(mem_db):
    s = mem_db.stats()
    assert list(s) == ["tree_depth", "entry_count", "total_pages", "high_water_mark", "merkle_root"]
    assert isinstance(s["merkle_root"], bytes) and len(s["merkle_root"]) == 28
    assert s["entry_count"] == 0


def test_integrity_check_and_its_audit_entry(file_db):
    before = file_db.verify_audit_log()
    assert list(before) == ["entries_verified", "chain_valid", "chain_break_at"]
    assert before["chain_valid"] is True and before["chain_break_at"] is None
    report = file_db.integrity_check(quiet=True)
    assert report == {"ok": True, "pages_checked": report["pages_checked"], "error_count": 0,
                      "tampered_count": 0, "errors": []}
    assert file_db.verify_audit_log()["entries_verified"] == before["entries_verified"]
    assert file_db.integrity_check()["ok"]
    assert file_db.verify_audit_log()["entries_verified"] == before["entries_verified"] + 1
    with pytest.raises(TypeError, match="quiet"):
        file_db.integrity_check(quiet=1)


def test_tampered_page_is_reported(db_path, fast):
    db = _core.connect(db_path, key=KEY, options=fast)
    db.close()
    with open(db_path, "r+b") as f:
        f.seek(600)  # inside the first page after the 512-byte header
        f.write(b"\xff" * 16)
    db = _core.connect(db_path, key=KEY)
    report = db.integrity_check(quiet=True)
    db.close()
    assert report["ok"] is False and report["error_count"] == len(report["errors"]) >= 1
    assert report["tampered_count"] == sum(e["tampered"] for e in report["errors"]) >= 1
    assert all(set(e) == {"kind", "message", "tampered"} for e in report["errors"])
    assert report["errors"][0]["kind"] == "page_tampered"


def test_in_memory_database_has_no_audit_log_and_no_key_file(mem_db):
    assert mem_db.audit_log_path() is None
    with pytest.raises(_core.OperationalError, match="^I/O error: audit logging is not enabled$"):
        mem_db.verify_audit_log()
    with pytest.raises(_core.OperationalError,
                       match="^I/O error: an in-memory database has no key file to verify against$"):
        mem_db.verify_passphrase("anything")


def test_audit_log_path(file_db, db_path):
    assert file_db.audit_log_path() == os.path.realpath(db_path) + ".quorvel-audit" or \
        file_db.audit_log_path() == db_path + ".quorvel-audit"


def test_damaged_audit_log_fails_the_open_naming_it(file_db, db_path):
    log = file_db.audit_log_path()
    file_db.close()
    with open(log, "r+b") as f:
        f.write(b"RTNE")  # an entry's magic where the header's belongs
    with pytest.raises(_core.IntegrityError) as info:
        _core.connect(db_path, key=KEY)
    assert str(info.value) == f"invalid magic number: expected 0x41554454, found 0x454E5452 (audit log '{db_path}.quorvel-audit')"


def test_audit_log_of_another_database_is_refused(file_db, db_path, tmp_path, fast):
    other = str(tmp_path / "other.qdb")
    _core.connect(other, key=KEY, create=True, options=fast).close()
    log = file_db.audit_log_path()
    file_db.close()
    with open(other + ".quorvel-audit", "rb") as src, open(log, "wb") as dst:
        dst.write(src.read())
    with pytest.raises(_core.EncryptionError) as info:
        _core.connect(db_path, key=KEY)
    assert str(info.value) == f"key file does not match data file (file_id mismatch) (audit log '{db_path}.quorvel-audit')"


def test_passphrase_change_and_verification(file_db, db_path):
    assert file_db.verify_passphrase(KEY) is True
    assert file_db.verify_passphrase("nope") is False
    with pytest.raises(_core.EncryptionError, match="^incorrect passphrase or wrong key file$"):
        file_db.change_passphrase("wrong", "new key")
    file_db.change_passphrase(KEY, "new key")
    assert file_db.verify_passphrase("new key") is True
    file_db.close()
    with pytest.raises(_core.EncryptionError):
        _core.connect(db_path, key=KEY)
    _core.connect(db_path, key="new key").close()


def test_backup_compact_and_key_escrow(file_db, tmp_path):
    copy, compacted, escrow = (str(tmp_path / n) for n in ("copy.qdb", "small.qdb", "escrow.key"))
    assert file_db.backup(copy) is None
    assert file_db.compact(compacted) is None
    assert file_db.export_key_backup(KEY, "escrow pass", escrow) is None
    assert os.path.getsize(escrow) == 124
    for path in (copy, compacted):
        db = _core.connect(path, key=KEY, create=False)
        assert db.integrity_check(quiet=True)["ok"]
        db.close()
    # Never over a database, and saying so (not that its key file was left by one deleted).
    for make in (file_db.backup, file_db.compact):
        with pytest.raises(_core.QuorvelError, match=re.escape(f"{copy} already holds a database")) as e:
            make(copy)
        assert "move it aside" not in str(e.value)
    db = _core.connect(copy, key=KEY, create=False)
    assert db.integrity_check(quiet=True)["ok"]
    db.close()
    with pytest.raises(_core.EncryptionError):
        file_db.export_key_backup("wrong", "escrow pass", str(tmp_path / "other.key"))


def test_sql_methods_check_their_arguments(mem_db):
    with pytest.raises(TypeError, match="params"):
        mem_db.execute("SELECT 1", "abc")
    with pytest.raises(TypeError, match="sql"):
        mem_db.query(None)
    with pytest.raises(TypeError, match="sql"):
        mem_db.execute_script(b"SELECT 1")


def test_restore_key_from_backup(db_path, fast, tmp_path):
    escrow = str(tmp_path / "escrow.key")
    db = _core.connect(db_path, key=KEY, options=fast)
    db.export_key_backup(KEY, "escrow pass", escrow)
    with pytest.raises(_core.OperationalError, match="^database file is locked by another process$"):
        _core.Database.restore_key_from_backup(escrow, "escrow pass", "fresh", db_path)
    entries = db.verify_audit_log()["entries_verified"]
    db.close()

    with pytest.raises(_core.EncryptionError, match=r"^key file integrity check failed \(HMAC mismatch\)$"):
        _core.Database.restore_key_from_backup(escrow, "wrong", "fresh", db_path)
    short = str(tmp_path / "short.key")
    with open(escrow, "rb") as f, open(short, "wb") as g:
        g.write(f.read()[:123])
    with pytest.raises(_core.OperationalError, match=r"has incorrect size: expected 124 bytes, found 123$"):
        _core.Database.restore_key_from_backup(short, "escrow pass", "fresh", db_path)

    # from another thread, on the class itself
    out = on_thread(lambda: _core.Database.restore_key_from_backup(escrow, "escrow pass", "fresh", db_path))
    assert out == {"value": None}
    with pytest.raises(_core.EncryptionError):
        _core.connect(db_path, key=KEY)
    db = _core.connect(db_path, key="fresh")
    assert db.integrity_check(quiet=True)["ok"]
    audit = db.verify_audit_log()
    assert audit["chain_valid"] and audit["entries_verified"] > entries
    db.close()


def test_restore_refuses_a_backup_of_another_database(db_path, fast, tmp_path):
    other = str(tmp_path / "other.qdb")
    escrow = str(tmp_path / "other.key")
    with _core.connect(other, key=KEY, options=fast) as o:
        o.export_key_backup(KEY, "p", escrow)
    _core.connect(db_path, key=KEY, options=fast).close()
    with pytest.raises(_core.EncryptionError, match=r"^key file does not match data file \(file_id mismatch\)$"):
        _core.Database.restore_key_from_backup(escrow, "p", "fresh", db_path)
