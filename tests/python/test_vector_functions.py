import math

import numpy as np
import pytest

from rerevuziz import _core

f32 = lambda *xs: np.array(xs, dtype=np.float32)  # noqa: E731


def test_distances_match_a_reference():
    rng = np.random.default_rng(7)
    a, b = rng.standard_normal(37).astype(np.float32), rng.standard_normal(37).astype(np.float32)
    da, db = a.astype(np.float64), b.astype(np.float64)
    assert _core.vector_l2_squared(a, b) == pytest.approx(float(((da - db) ** 2).sum()), rel=1e-5)
    assert _core.vector_inner_product(a, b) == np.float32(float((da * db).sum()))
    cos = 1 - (da @ db) / (math.sqrt(da @ da) * math.sqrt(db @ db))
    assert _core.vector_cosine(a, b) == pytest.approx(cos, rel=1e-5)
    assert _core.vector_distance(a, b) == _core.vector_l2_squared(a, b)
    assert _core.vector_distance(a, b, "inner") == -_core.vector_inner_product(a, b)
    assert _core.vector_distance(a, b, metric="COS") == _core.vector_cosine(a, b)


def test_empty_and_zero_vectors():
    e = f32()
    assert _core.vector_l2_squared(e, e) == 0.0
    ip = _core.vector_inner_product(e, e)
    assert ip == 0.0 and math.copysign(1, ip) == -1
    assert math.copysign(1, _core.vector_distance(e, e, "inner")) == 1
    assert _core.vector_cosine(e, e) == 1.0
    assert _core.vector_distance(e, e, "cosine") == 1.0
    assert _core.vector_cosine(f32(0, 0), f32(1, 2)) == 1.0
    assert _core.vector_cosine(f32(1, 2), f32(1, 2)) >= 0.0


def test_results_may_leave_the_float32_range():
    assert _core.vector_l2_squared(f32(3e38), f32(-3e38)) == math.inf
    assert _core.vector_inner_product(f32(1e38), f32(1e38)) == math.inf
    assert math.isfinite(_core.vector_cosine(f32(3e38), f32(-3e38)))


def test_normalize():
    out = _core.vector_normalize(f32(3, 4))
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    assert out.tolist() == [np.float32(0.6), np.float32(0.8)]
    zero = f32(0, 0)
    z = _core.vector_normalize(zero)
    assert z.tolist() == [0, 0] and z is not zero
    assert _core.vector_normalize(f32()).shape == (0,)


@pytest.mark.parametrize("name", ["EUCLIDEAN", "Dot", "COS", "Inner_Product", "ip", "l2"])
def test_metric_aliases(name):
    _core.vector_distance(f32(1), f32(2), name)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: _core.vector_distance(f32(1), f32(2), "l1"), ValueError, "unknown metric 'l1' (l2|inner|cosine)"),
    (lambda: _core.vector_distance(f32(1), f32(2), " l2"), ValueError, "unknown metric ' l2' (l2|inner|cosine)"),
    (lambda: _core.vector_distance(f32(1), f32(2), "Manhattan"), ValueError,
     "unknown metric 'manhattan' (l2|inner|cosine)"),
    # the metric is checked before the contents, NaN before the lengths
    (lambda: _core.vector_distance(f32(math.nan), f32(1), "l1"), ValueError, "unknown metric 'l1' (l2|inner|cosine)"),
    (lambda: _core.vector_l2_squared(f32(math.nan), f32(1, 2)), ValueError,
     "a contains non-finite values (NaN or inf)"),
    (lambda: _core.vector_cosine(f32(1, 2), f32(1, math.inf)), ValueError,
     "b contains non-finite values (NaN or inf)"),
    (lambda: _core.vector_l2_squared(f32(1, 2, 3), f32(1, 2, 3, 4)), ValueError, "length mismatch: 3 vs 4"),
    (lambda: _core.vector_l2_squared(np.arange(6, dtype=np.float32)[::2], f32(1, 2, 3)), ValueError,
     "a must be C-contiguous"),
    (lambda: _core.vector_normalize(np.arange(4, dtype=np.float32)[::-1]), ValueError, "v must be C-contiguous"),
])
def test_value_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


def test_one_element_strided_views_are_accepted():
    assert _core.vector_l2_squared(np.arange(2, dtype=np.float32)[::2], f32(1)) == 1.0
    assert _core.vector_l2_squared(f32(5)[::-1], f32(1)) == 16.0


@pytest.mark.parametrize("bad", [[1.0, 2.0], np.array([1, 2], dtype=np.float64),
                                 np.zeros((1, 2), dtype=np.float32), np.array([1, 2], dtype=">f4"), None])
def test_type_errors_name_the_argument(bad):
    with pytest.raises(TypeError, match="'b'"):
        _core.vector_inner_product(f32(1, 2), bad)
    with pytest.raises(TypeError, match="'metric'"):
        _core.vector_distance(f32(1), f32(1), None)
