import numpy as np
import pytest

from rerevuziz import _core

VectorIndex, Filter = _core.VectorIndex, _core.Filter


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(42)
    vectors = rng.standard_normal((2000, 16)).astype(np.float32)
    ids = np.arange(1000, 3000, dtype=np.int64)
    attrs = np.stack([np.arange(2000) % 4, np.arange(2000) % 3], axis=1).astype(np.uint32)
    queries = rng.standard_normal((20, 16)).astype(np.float32)
    return vectors, ids, attrs, queries


def brute_force(vectors, ids, q, k, metric, mask=None):
    v = vectors.astype(np.float64)
    qq = q.astype(np.float64)
    if metric == "l2":
        d = ((v - qq) ** 2).sum(axis=1)
    elif metric == "inner":
        d = -(v @ qq)
    else:
        d = 1 - (v @ qq) / (np.linalg.norm(v, axis=1) * np.linalg.norm(qq))
    if mask is not None:
        d = np.where(mask, d, np.inf)
    order = np.argsort(d, kind="stable")[:k]
    return ids[order[np.isfinite(d[order])]]


@pytest.mark.parametrize("metric", ["l2", "inner", "cosine"])
def test_recall_against_brute_force(data, metric):
    vectors, ids, _, queries = data
    index = VectorIndex(vectors, ids, metric)
    hits = total = 0
    for q in queries:
        got, dist = index.search(q, 10)
        assert got.dtype == np.uint64 and dist.dtype == np.float32
        assert list(dist) == sorted(dist)
        want = brute_force(vectors, ids, q, 10, metric)
        hits += len(set(got.tolist()) & set(want.tolist()))
        total += 10
    assert hits / total >= 0.95


def test_distances_are_the_metric_distances(data):
    vectors, ids, _, queries = data
    index = VectorIndex(vectors, ids, metric="l2")
    got, dist = index.search(queries[0], 3)
    for i, d in zip(got, dist):
        assert d == pytest.approx(_core.vector_l2_squared(vectors[int(i) - 1000], queries[0]), rel=1e-5)


def test_filtered_search_only_returns_matching_rows(data):
    vectors, ids, attrs, queries = data
    index = VectorIndex(vectors, ids, attrs=attrs)
    flt = Filter([(0, [1, 2]), (1, [0])])
    for q in queries[:5]:
        got, _ = index.search(q, 10, filter=flt)
        rows = got.astype(np.int64) - 1000
        assert len(rows) == 10
        assert set(attrs[rows, 0]) <= {1, 2} and set(attrs[rows, 1]) == {0}
        mask = np.isin(attrs[:, 0], [1, 2]) & (attrs[:, 1] == 0)
        assert set(got.tolist()) == set(brute_force(vectors, ids, q, 10, "l2", mask).tolist())


def test_properties_len_repr_and_aliases(data):
    vectors, ids, _, _ = data
    assert repr(VectorIndex(vectors, ids)) == "VectorIndex(len=2000, dim=16, metric=l2)"
    idx = VectorIndex(vectors, ids, "COSINE")
    assert (len(idx), idx.dim, idx.metric) == (2000, 16, "cosine")
    assert VectorIndex(vectors, ids, metric="dot").metric == "inner"


def test_edge_searches():
    vectors = np.eye(4, dtype=np.float32)[:3]
    index = VectorIndex(vectors, np.array([-1, 5, 9], dtype=np.int64))
    ids, dist = index.search(np.array([1, 0, 0, 0], dtype=np.float32), 0)
    assert ids.shape == dist.shape == (0,) and ids.dtype == np.uint64 and dist.dtype == np.float32
    ids, dist = index.search(np.array([1, 0, 0, 0], dtype=np.float32), 50, ef=1)
    assert ids.tolist()[0] == 18446744073709551615 and len(ids) == 3
    # an index without attributes has one attribute whose code is 0
    q = np.zeros(4, dtype=np.float32)
    assert len(index.search(q, 5, filter=Filter.eq(0, 0))[0]) == 3
    assert len(index.search(q, 5, filter=Filter.eq(0, 1))[0]) == 0
    assert len(index.search(q, 5, filter=Filter())[0]) == 3
    # non-contiguous input arrays are gathered row by row
    t = np.asfortranarray(np.eye(4, dtype=np.float32)[::-1])
    assert len(VectorIndex(t, np.arange(4, dtype=np.int64)[::-1])) == 4


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((np.zeros((0, 8), np.float32), np.zeros(0, np.int64)), {}, ValueError, "vectors must have at least one row"),
    ((np.zeros((3, 0), np.float32), np.zeros(3, np.int64)), {}, ValueError, "dim 0 out of range (1..=65535)"),
    ((np.zeros((3, 65536), np.float32), np.zeros(3, np.int64)), {}, ValueError,
     "dim 65536 out of range (1..=65535)"),
    ((np.zeros((0, 8), np.float32), np.zeros(0, np.int64), "bogus"), {}, ValueError,
     "unknown metric 'bogus' (l2|inner|cosine)"),
    ((np.zeros((0, 0), np.float32), np.zeros(0, np.int64)), {}, ValueError, "vectors must have at least one row"),
    ((np.zeros((3, 2), np.float32), np.zeros(2, np.int64)), {}, ValueError, "ids length 2 != 3 vector rows"),
    ((np.array([[0, np.nan]], np.float32), np.zeros(1, np.int64)), {}, ValueError,
     "vectors contains non-finite values (NaN or inf)"),
    ((np.zeros((3, 2), np.float32), np.arange(3, dtype=np.int64)), {"attrs": np.zeros((2, 1), np.uint32)},
     ValueError, "attrs rows must match vectors rows"),
])
def test_constructor_value_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        VectorIndex(*args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("args, kwargs, name", [
    ((np.zeros((3, 2), np.float64), np.zeros(3, np.int64)), {}, "vectors"),
    ((np.zeros((3, 2), np.float32), np.zeros(3, np.uint64)), {}, "ids"),
    ((np.zeros((3, 2), np.float32), np.zeros(3, np.int64), 2), {}, "metric"),
    ((np.zeros((3, 2), np.float32), np.zeros(3, np.int64)), {"attrs": np.zeros((3, 1), np.int32)}, "attrs"),
])
def test_constructor_type_errors_name_the_argument(args, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        VectorIndex(*args, **kwargs)


def test_search_errors():
    index = VectorIndex(np.eye(4, dtype=np.float32), np.arange(4, dtype=np.int64),
                        attrs=np.zeros((4, 2), np.uint32))
    q = np.zeros(4, dtype=np.float32)
    with pytest.raises(ValueError, match=r"^query dim 3 != index dim 4$"):
        index.search(np.zeros(3, np.float32))
    with pytest.raises(ValueError, match=r"^query must be C-contiguous$"):
        index.search(np.zeros(8, np.float32)[::2])
    with pytest.raises(ValueError, match=r"^query contains non-finite values \(NaN or inf\)$"):
        index.search(np.array([0, 0, 0, np.inf], np.float32))
    with pytest.raises(ValueError, match=r"^invalid input: attribute index 2 is out of range for 2 attributes$"):
        index.search(q, filter=Filter.eq(2, 0))
    for kwargs, name in [({"k": None}, "'k'"), ({"ef": "x"}, "'ef'"), ({"filter": 3}, "'filter'")]:
        with pytest.raises(TypeError, match=name):
            index.search(q, **kwargs)
    with pytest.raises(TypeError, match="'query'"):
        index.search([0.0, 0.0, 0.0, 0.0])
    with pytest.raises(OverflowError):
        index.search(q, -1)


def test_filter_construction_and_strength():
    assert Filter().strength() == Filter(None).strength() == Filter([]).strength() == 0
    assert Filter([(1, [3, 3, 2]), (0, [9])]).strength() == 2
    assert Filter([(1, [3]), (1, [3, 4])]).strength() == 1
    assert Filter.eq(4, 9).strength() == 1
    for bad in ([[0, [1]]], "ab", [(0, "1")]):
        with pytest.raises(TypeError, match="constraints"):
            Filter(bad)
    with pytest.raises(ValueError):
        Filter([(0, [1], 2)])
    for args in ((0, -1), (0, 4294967296), (-1, 0)):
        with pytest.raises(OverflowError):
            Filter.eq(*args)
    with pytest.raises(TypeError, match="'val'"):
        Filter.eq(0, "1")
