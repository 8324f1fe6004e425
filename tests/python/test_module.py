import rerevuziz
from rerevuziz import _core


def test_version_is_exposed_by_the_native_module():
    assert _core.__version__ == "2.7.0"
    assert rerevuziz.__version__ == "2.7.0"
