import threading

import pytest

from rerevuziz import _core


def test_token_state_repr_and_check():
    token = _core.CancelToken()
    assert repr(token) == "CancelToken(cancelled=false)"
    assert token.is_cancelled is False
    assert token.check() is None
    token.cancel()
    token.cancel()
    assert repr(token) == "CancelToken(cancelled=true)"
    assert token.is_cancelled is True
    with pytest.raises(InterruptedError, match="^operation interrupted$"):
        token.check()


def test_token_tripped_on_another_thread_is_seen():
    token = _core.CancelToken()
    t = threading.Thread(target=token.cancel)
    t.start()
    t.join()
    assert token.is_cancelled


def test_installed_token_governs_work_until_cleared(mem_db):
    token = _core.CancelToken()
    mem_db.set_cancel(token)
    assert mem_db.integrity_check(quiet=True)["ok"]
    token.cancel()
    for _ in range(2):  # a tripped token stays tripped
        with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
            mem_db.integrity_check(quiet=True)
    mem_db.set_cancel(None)
    assert mem_db.integrity_check(quiet=True)["ok"]
    mem_db.set_cancel(_core.CancelToken())
    assert mem_db.integrity_check(quiet=True)["ok"]


def test_token_installed_on_one_handle_governs_every_handle_of_the_file(db_path, fast):
    a = _core.connect(db_path, key="k", options=fast)
    b = _core.connect(db_path, key="k")
    token = _core.CancelToken()
    a.set_cancel(token)
    token.cancel()
    with pytest.raises(_core.OperationalError):
        b.integrity_check(quiet=True)
    a.close()
    b.close()


def test_set_cancel_type_error_comes_before_the_thread_check(mem_db):
    errors = []

    def run():
        try:
            mem_db.set_cancel(5)
        except TypeError as e:
            errors.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors and "token" in errors[0]
