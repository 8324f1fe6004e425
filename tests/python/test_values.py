import datetime as dt
import decimal
import enum
import fractions
import math

import numpy as np
import pytest

from rerevuziz import _core

params = _core._params_debug


def convert(*items, columns=None):
    """Values through the engine and back: (debug texts, QueryResult)."""
    return _core._convert_values(list(items), columns)


def back(item):
    return convert(item)[1].rows[0][0]


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize("value, debug", [
    (None, "Null"),
    (True, "Boolean(true)"),
    (np.bool_(False), "Boolean(false)"),
    (2**63 - 1, "Integer(9223372036854775807)"),
    (-2**63, "Integer(-9223372036854775808)"),
    (Color.RED, "Integer(3)"),
    (np.int64(7), "Integer(7)"),
    (1.0, "Real(1)"),
    (decimal.Decimal("1.5"), "Real(1.5)"),
    (fractions.Fraction(1, 4), "Real(0.25)"),
    (np.float32(0.5), "Real(0.5)"),
    ("héllo", 'Text("héllo")'),
    (b"", "Blob([])"),
    (dt.datetime(2000, 1, 1), "Timestamp(946684800000000)"),
    (dt.datetime(2000, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))), "Timestamp(946677600000000)"),
    (dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc), "Timestamp(946684800000000)"),
    (dt.date(1970, 1, 2), "Date(1)"),
    (dt.date(1969, 12, 31), "Date(-1)"),
    (dt.time(12, 0, tzinfo=dt.timezone(dt.timedelta(hours=5))), "Time(43200000000)"),
    ([1, "a", None], 'Array([Integer(1), Text("a"), Null])'),
    ([], "Array([])"),
])
def test_parameter_kinds(value, debug):
    assert params([value]) == [debug]


def test_float_special_values_and_vectors():
    (nan,) = params([math.nan])
    assert nan.startswith("Real(") and "nan" in nan.lower()
    assert params([np.array([1, 2.5], dtype=np.float32)]) == ["Vector([1, 2.5])"]
    assert params([np.array([], dtype=np.float32)]) == ["Vector([])"]
    assert params([np.array([4], dtype=np.float32)[::-1]]) == ["Vector([4])"]
    assert params(None) is None and params([]) == []
    raw = np.zeros(9, dtype=np.uint8)
    raw[1:9] = np.frombuffer(np.array([2.5, 1], dtype=np.float32).tobytes(), np.uint8)
    unaligned = raw[1:9].view(np.float32)
    assert params([unaligned]) == ["Vector([2.5, 1])"]


def test_subclasses_of_builtin_parameters_take_the_general_path():
    class Text(str):
        pass

    class Numeric(str):
        def __float__(self):
            return 2.5

    class Raw(bytes):
        pass

    class Items(list):
        pass

    class Doc(dict):
        pass

    assert params([Text("a"), Raw(b"\x01"), Items([1]), Doc({"k": 1})]) == params(["a", b"\x01", [1], {"k": 1}])
    # a float conversion is tried before the text one
    assert params([Numeric("x")]) == ["Real(2.5)"]


def test_dict_becomes_json_text_exactly_as_dumps_writes_it():
    (text,) = params([{"b": 1, "a": [1, 2]}])
    assert text == 'Json("{\\"b\\": 1, \\"a\\": [1, 2]}")'


UNSUPPORTED = ("unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict); "
               "a VECTOR is a one-dimensional float32 NumPy array")


@pytest.mark.parametrize("value, exc, text", [
    (2**63, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (-2**63 - 1, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (np.arange(4, dtype=np.float32)[::-1], ValueError, "vector parameter must be C-contiguous"),
    (np.array([1, math.inf], dtype=np.float32), ValueError, "vector parameter contains non-finite values (NaN or inf)"),
    (np.array([1, 2], dtype=np.float64), ValueError, UNSUPPORTED + ", not a float64 array (convert it with "
                                                                   ".astype(numpy.float32))"),
    (np.ones((2, 2), dtype=np.float32), ValueError, UNSUPPORTED + ", not a 2-dimensional float32 array"),
    ((1, 2), ValueError, UNSUPPORTED),
    (bytearray(b"x"), ValueError, "unsupported SQL parameter type"),
    ([1, object()], ValueError, "unsupported SQL parameter type"),
    ("\ud800", ValueError, "unsupported SQL parameter type"),
    ({"x": math.nan}, ValueError, "dict parameter contains NaN or infinity, which JSON cannot represent"),
    ({"x": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
])
def test_parameter_errors(value, exc, text):
    with pytest.raises(exc) as e:
        params([1, value])
    if text.startswith(UNSUPPORTED) and not isinstance(value, np.ndarray):
        assert str(e.value) == text
    else:
        assert str(e.value).startswith(text)


LIST_HINT = " (a VECTOR parameter is a one-dimensional float32 NumPy array; a Python list is an ARRAY)"
CAST_HINT = " (cast a vector literal with ::vector(3))"


# Shapes around a distance or a comparison between a column of vl (v
# VECTOR(3)) or tj (s TEXT, j JSONB) and $1; `o` holds one row throughout.
OPERAND_SHAPES = [
    ("SELECT vl.id FROM vl JOIN o ON o.id = vl.id ORDER BY v <-> $1", "VECTOR(3)"),
    ("SELECT vl.id FROM vl, o ORDER BY v <-> $1", "VECTOR(3)"),
    ("SELECT vl.id FROM o LEFT JOIN vl ON vl.id = o.id ORDER BY vl.v <-> $1", "VECTOR(3)"),
    ("SELECT id FROM (SELECT * FROM vl) d ORDER BY v <-> $1", "VECTOR(3)"),
    ("SELECT id FROM (SELECT id, v FROM vl LIMIT 5) d ORDER BY d.v <-> $1 LIMIT 2", "VECTOR(3)"),
    ("SELECT id FROM (SELECT * FROM (SELECT * FROM vl) a) b ORDER BY v <-> $1", "VECTOR(3)"),
    ("WITH c AS (SELECT v AS w, id FROM vl) SELECT id FROM c ORDER BY w <-> $1", "VECTOR(3)"),
    ("SELECT id FROM vlv ORDER BY v <-> $1", "VECTOR(3)"),
    ("SELECT id, v FROM vl UNION ALL SELECT id, v FROM vl ORDER BY v <-> $1", "VECTOR(3)"),
    ("SELECT id FROM vl WHERE v <-> $1 < 5", "VECTOR(3)"),
    ("SELECT row_number() OVER (ORDER BY v <-> $1) FROM vl", "VECTOR(3)"),
    ("SELECT id FROM vl ORDER BY (v <-> $1) + 0", "VECTOR(3)"),
    ("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM vl WHERE vl.v <-> $1 < 1)", "VECTOR(3)"),
    ("SELECT o.id FROM o, LATERAL (SELECT id FROM vl ORDER BY v <-> $1 LIMIT 1) l", "VECTOR(3)"),
    # A LATERAL item naming a column of the source before it, bare.
    ("SELECT l.w <-> $1 FROM vl, LATERAL (SELECT v AS w) l", "VECTOR(3)"),
    # The recursive part of a CTE reading the CTE itself.
    ("WITH RECURSIVE r(w, n) AS (SELECT v, 1 FROM vl UNION ALL SELECT w, n + 1 FROM r WHERE w <-> $1 < 1 AND n < 3)"
     " SELECT n FROM r", "VECTOR(3)"),
    ("INSERT INTO o SELECT id + 100 FROM vl ORDER BY v <-> $1", "VECTOR(3)"),
    ("UPDATE vl SET v = v WHERE v <-> $1 < 1", "VECTOR(3)"),
    ("SELECT id FROM tj ORDER BY s <-> $1", "TEXT"),
    ("SELECT id FROM tj ORDER BY j <-> $1", "JSONB"),
]
LIST = [[0.1, 0.2, 0.3]]


def _operand_tables(db):
    db.execute("CREATE TABLE vl (id INTEGER PRIMARY KEY, v VECTOR(3))")
    db.execute("CREATE TABLE tj (id INTEGER PRIMARY KEY, s TEXT, j JSONB)")
    db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO o VALUES (1)")
    db.execute("CREATE VIEW vlv AS SELECT * FROM vl")


@pytest.mark.parametrize("sql, params, text", [
    ("INSERT INTO vl VALUES (2, $1)", LIST,
     "type mismatch: expected VECTOR(3), got ARRAY (column 'v', parameter $1)" + LIST_HINT),
    ("SELECT id FROM vl ORDER BY v <-> $1", LIST, "type mismatch: expected VECTOR, got VECTOR(3) vs ARRAY" + LIST_HINT),
    ("SELECT id FROM vl ORDER BY $1 <=> v LIMIT 1", LIST,
     "type mismatch: expected VECTOR, got ARRAY vs VECTOR(3)" + LIST_HINT),
    ("SELECT id FROM vl ORDER BY v <-> $1", ["[1,2,3]"],
     "type mismatch: expected VECTOR, got VECTOR(3) vs TEXT" + CAST_HINT),
    ("INSERT INTO vl VALUES (2, '[1,2,3]')", None,
     "type mismatch: expected VECTOR(3), got TEXT" + CAST_HINT + " (column 'v')"),
    ("INSERT INTO vl VALUES (2, $1)", ["[1,2,3]"],
     "type mismatch: expected VECTOR(3), got TEXT" + CAST_HINT + " (column 'v', parameter $1)"),
    # A list compared with a vector is refused, not found unequal.
    ("SELECT id FROM vl WHERE v = $1", LIST, "type mismatch: expected VECTOR, got VECTOR(3) vs ARRAY" + LIST_HINT),
    ("DELETE FROM vl WHERE $1 <> v", LIST, "type mismatch: expected VECTOR, got ARRAY vs VECTOR(3)" + LIST_HINT),
    *[(sql, LIST, f"type mismatch: expected VECTOR, got {got} vs ARRAY" + LIST_HINT) for sql, got in OPERAND_SHAPES],
    *[(sql, ["[1,2,3]"], "type mismatch: expected VECTOR, got VECTOR(3) vs TEXT" + CAST_HINT)
      for sql, got in OPERAND_SHAPES if got == "VECTOR(3)"],
])
def test_a_vector_given_otherwise_says_what_a_vector_is(mem_db, sql, params, text):
    # The same refusal on empty tables as once a row exists, in every shape.
    db = mem_db
    _operand_tables(db)
    for _ in range(2):
        with pytest.raises(_core.QuorvelError) as e:
            db.execute(sql, params)
        assert str(e.value) == text
        db.execute("INSERT INTO vl VALUES (1, $1) ON CONFLICT DO NOTHING", [np.array([0.1, 0.2, 0.3], np.float32)])
        db.execute("INSERT INTO tj VALUES (1, 'a', '[1]'::jsonb) ON CONFLICT DO NOTHING")


def test_a_vector_operand_of_the_right_type_still_runs_in_every_shape(mem_db):
    db = mem_db
    _operand_tables(db)
    db.execute("INSERT INTO vl VALUES (1, $1), (2, NULL)", [np.array([0.1, 0.2, 0.3], np.float32)])
    query = [np.array([0.1, 0.2, 0.3], np.float32)]
    for sql, got in OPERAND_SHAPES:
        if got == "VECTOR(3)":
            db.execute(sql, query)
    assert db.execute("SELECT id FROM vl WHERE v = $1", query).rows == [(1,)]
    assert db.execute("SELECT id FROM vl WHERE v = '[0.1,0.2,0.3]'::vector(3)").rows == [(1,)]


def test_a_cached_statement_tries_each_runs_operands(mem_db):
    # A cached statement finds its operators once; every run still tries the
    # values it is given, and a table made anew under the same name is typed anew.
    db = mem_db
    _operand_tables(db)
    vec = np.array([0.1, 0.2, 0.3], np.float32)
    db.execute("INSERT INTO vl VALUES (1, $1)", [vec])
    sql = "SELECT id FROM (SELECT * FROM vl) d WHERE d.v <-> $1 < 5 ORDER BY v <-> $2"
    runs = [
        ([vec, vec], None),
        ([vec, LIST[0]], "type mismatch: expected VECTOR, got VECTOR(3) vs ARRAY" + LIST_HINT),
        ([vec, vec], None),
        (["[1,2,3]", vec], "type mismatch: expected VECTOR, got VECTOR(3) vs TEXT" + CAST_HINT),
        ([vec, vec], None),
    ]
    for params, error in runs:
        if error is None:
            assert db.execute(sql, params).rows == [(1,)]
        else:
            with pytest.raises(_core.QuorvelError) as e:
                db.execute(sql, params)
            assert str(e.value) == error
    db.execute("DROP VIEW vlv")
    db.execute("DROP TABLE vl")
    db.execute("CREATE TABLE vl (id INTEGER PRIMARY KEY, v TEXT)")
    with pytest.raises(_core.QuorvelError) as e:
        db.execute(sql, [vec, LIST[0]])
    assert str(e.value) == "type mismatch: expected VECTOR, got TEXT vs ARRAY" + LIST_HINT


def _nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def _self_holding():
    a = []
    a.append(a)
    return a


def _cycle_through_two():
    a, b = [], []
    a.append(b)
    b.append(a)
    return a


@pytest.mark.parametrize("make", [_self_holding, _cycle_through_two, lambda: _nested(128), lambda: _nested(20_000)])
def test_list_too_deep_or_holding_itself_is_refused(make):
    with pytest.raises(ValueError, match=r"^list parameter nests deeper than 127 levels \(or contains itself\)$"):
        params([make()])


def test_list_at_the_nesting_limit_converts_and_database_stays_usable(mem_db):
    assert params([_nested(127)])[0].startswith("Array(")
    with pytest.raises(ValueError):
        mem_db.query("SELECT $1", [_self_holding()])
    assert mem_db.query("SELECT 1").rows == [(1,)]


def test_datetime_errors():
    class BadOffset(dt.datetime):
        def utcoffset(self):
            return 5

    class Raising(dt.datetime):
        def utcoffset(self):
            raise KeyError("tz")

    with pytest.raises(ValueError, match="^datetime utcoffset must be a timedelta$"):
        params([BadOffset(2000, 1, 1)])
    with pytest.raises(KeyError):
        params([Raising(2000, 1, 1)])
    # a datetime subclass whose own reading is used unchanged
    assert params([BadOffset.__mro__[1](2000, 1, 1)]) == ["Timestamp(946684800000000)"]


def test_parameters_must_be_a_sequence():
    with pytest.raises(TypeError, match="params"):
        params("abc")
    assert params((1, 2)) == ["Integer(1)", "Integer(2)"]


def test_long_parameter_sequences_of_every_kind():
    # More items than a call holds in place, from a tuple, a list and a
    # sequence that is neither; an item failing late fails the whole call.
    expected = [f"Integer({i})" for i in range(12)]
    for seq in (tuple(range(12)), list(range(12)), range(12)):
        assert params(seq) == expected
    with pytest.raises(ValueError, match="unsupported SQL parameter type"):
        params(list(range(10)) + [object()])


@pytest.mark.parametrize("item, expected", [
    (None, None), (5, 5), (2.5, 2.5), ("t", "t"), (b"\x00\x01", b"\x00\x01"), (True, True),
    (dt.time(1, 2, 3, 4), dt.time(1, 2, 3, 4)),
    (("time", 86_400_000_000), "24:00:00"),
    (dt.date(2024, 2, 29), dt.date(2024, 2, 29)),
    (("date", 2**31 - 1), "infinity"),
    (("date", -2**31), "-infinity"),
    (dt.datetime(1999, 12, 31, 23, 59, 59, 999999), dt.datetime(1999, 12, 31, 23, 59, 59, 999999)),
    (dt.datetime(1969, 12, 31, 23, 0), dt.datetime(1969, 12, 31, 23, 0)),
    (dt.datetime(2000, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))), dt.datetime(2000, 1, 1)),
    (("timestamp", 2**63 - 1), "infinity"),
    (("interval", 1, 2, 3), {"months": 1, "days": 2, "micros": 3}),
    (("json", '{"b": 1, "a": 123456789012345678901234567890}'), {"a": 123456789012345678901234567890, "b": 1}),
    (("json", "not json"), "not json"),
    (("jsonb", '[1, {"k": null}, 2.5]'), [1, {"k": None}, 2.5]),
    (("jsonb_raw", b"\xff\xff"), b"\xff\xff"),
    (("tsvector", b"\x01\x02"), b"\x01\x02"),
    (("tsquery", b"\x03"), b"\x03"),
    ([1, [2.5, "x"]], [1, [2.5, "x"]]),
    (np.array([0.5, 1.5, 2.5], dtype=np.float32), [0.5, 1.5, 2.5]),
])
def test_values_to_python(item, expected):
    got = back(item)
    assert got == expected and type(got) is type(expected)


def test_dates_outside_python_range_come_back_as_text():
    assert back(("date", -719163 - 400)).endswith(" BC")
    assert isinstance(back(("timestamp", 9000 * 366 * 86_400_000_000)), str)
    json_keys = back(("json", '{"b": 1, "a": 2}'))
    assert list(json_keys) == ["a", "b"]


def test_query_result_accessors():
    debug, result = convert(1, "x", None, columns=["id", "name", "id"])
    assert result.columns == ["id", "name", "id"]
    assert result.rows == [(1, "x", None)]
    assert result.to_dicts() == [{"id": None, "name": "x"}]
    assert len(result) == 1
    assert repr(result) == 'QueryResult(columns=["id", "name", "id"], rows=1)'
    assert result.rows is not result.rows  # converted on each access


def test_query_result_iterates_and_indexes_its_rows():
    _, result = convert(1, "x", None, columns=["id", "name", "id"])
    assert list(result) == result.rows == [(1, "x", None)]
    for id_, name, other in result:
        assert (id_, name, other) == (1, "x", None)
    assert result[0] == result[-1] == (1, "x", None)
    assert result[:5] == result[0:] == [(1, "x", None)] and result[1:] == []
    with pytest.raises(IndexError, match="^QueryResult index out of range$"):
        result[1]
    with pytest.raises(IndexError):
        result[-2]
    with pytest.raises(TypeError, match="^QueryResult indices must be integers or slices, not str$"):
        result["id"]


def test_query_result_repr_escapes_names():
    _, result = convert(1, 2, 3, columns=['a"b', "t\tn\n", "e\u0301\x01"])
    assert repr(result) == 'QueryResult(columns=["a\\"b", "t\\tn\\n", "e\\u{301}\\u{1}"], rows=1)'
    _, shorter = convert(1, 2, columns=["only"])
    assert shorter.to_dicts() == [{"only": 1}]


def test_json_bridge():
    assert _core._json_roundtrip(None) is None
    assert _core._json_roundtrip({"b": [1, 2.5, None], "a": "x"}) == {"a": "x", "b": [1, 2.5, None]}
    with pytest.raises(_core.DataError):
        _core._json_roundtrip([math.inf])
    deep = []
    for _ in range(130):
        deep = [deep]
    with pytest.raises(_core.DataError):
        _core._json_roundtrip(deep)
    assert _core._dict_get_str({"a": None, "b": 0}, "a") is None
    assert _core._dict_get_str({"b": 0}, "b") == 0


# A cast from TEXT reads the full-text texts a dump writes: quoted lexemes
# with a quote or backslash inside doubled, bare ones, positions and
# weights, and a query's operators as grouped; what does not read is the
# cast's refusal.
@pytest.mark.parametrize("sql, shown", [
    ("CAST('''cat'':2 ''sat'':3' AS TSVECTOR)", "'cat':2 'sat':3"),
    ("CAST('b:3,1A a ''it''''s'':2B,2C ''x\\\\y''' AS TSVECTOR)", "'a' 'b':1A,3 'it's':2C,2B 'x\\y'"),
    ("CAST('  ' AS TSVECTOR)", ""),
    ("CAST('a:16384' AS TSVECTOR) = to_tsvector('simple', '')", None),
    ("CAST('!((''a'' & ''b'') <-> ''c'')' AS TSQUERY)", "!'a' & 'b' <-> 'c'"),
    ("CAST('(((''it''''s'' | ''b'':*AB) <3> ''c'') & !!''d'')' AS TSQUERY)", "('it's' | 'b':*AB) <3> 'c' & !!'d'"),
    # A query only in that form: elsewhere precedence could group it otherwise.
    ("CAST('!''a'' & ''b''' AS TSQUERY)", "cannot cast TEXT to TSQUERY"),
    ("CAST('(a & b)' AS TSQUERY)", "cannot cast TEXT to TSQUERY"),
    ("CAST('a:0x' AS TSVECTOR)", "cannot cast TEXT to TSVECTOR"),
    ("CAST('''a' AS TSVECTOR)", "cannot cast TEXT to TSVECTOR"),
    ("CAST('a:70000' AS TSVECTOR)", "cannot cast TEXT to TSVECTOR"),
    ("CAST('a &' AS TSQUERY)", "cannot cast TEXT to TSQUERY"),
    ("CAST('''''' AS TSQUERY)", "cannot cast TEXT to TSQUERY"),
])
def test_full_text_values_cast_from_their_text(mem_db, sql, shown):
    if shown is None:  # the overflow flag alone: no entry, and not the empty value
        assert mem_db.query(f"SELECT {sql}").rows == [(False,)]
        assert mem_db.query(f"SELECT CAST({sql.split(' = ')[0]} AS TEXT)").rows == [("",)]
    elif shown.startswith("cannot cast"):
        with pytest.raises(_core.QuorvelError, match=shown):
            mem_db.query(f"SELECT {sql}")
    else:
        assert mem_db.query(f"SELECT CAST({sql} AS TEXT)").rows == [(shown,)]
