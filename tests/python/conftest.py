import pytest

from rerevuziz import _core

KEY = "correct horse battery staple"


def new_file(path, key):
    """Makes an empty database file at `path` with the cheapest key derivation
    (every later open, the shell's included, reads the derivation's settings
    from the file), for tests of what is done with a file rather than of how
    the shell creates one. Returns the path as a string."""
    _core.connect(str(path), key=key, create=True, options=_core.DatabaseOptions(argon2_profile="iot")).close()
    return str(path)


@pytest.fixture
def fast():
    """Options with the cheapest key derivation, for databases made in tests."""
    return _core.DatabaseOptions(argon2_profile="iot")


@pytest.fixture
def mem_db(fast):
    db = _core.connect(key=KEY, options=fast)
    yield db
    db.close()


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "test.qdb")


@pytest.fixture
def file_db(db_path, fast):
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    yield db
    db.close()


@pytest.fixture
def keyed_db(db_path, fast):
    """A file database with per-region keys, for encrypted regions."""
    db = _core.connect(db_path, key=KEY, create=True, region_keys=True, options=fast)
    yield db
    db.close()
