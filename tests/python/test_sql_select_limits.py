"""Three rules of SELECT that hold whatever road a statement takes.

- Over rows already in memory (a WITH query, a view, a join) with a
  correlated subquery in the WHERE, the AND terms without a subquery filter
  the rows first, on their own: a row passes a term of any value but NULL,
  0 and FALSE, and a row they drop never runs the subquery.
- A window call in a GROUP BY key is refused as "window functions in GROUP
  BY", whatever the select list holds.
- Views nested deeper than 32 levels fail with "circular or too deeply
  nested view reference", also where a subquery names their column bare.
"""

import pytest

from rerevuziz import _core
from conftest import KEY


def answer(db, sql):
    try:
        return db.query(sql).rows
    except Exception as e:  # noqa: BLE001 - the message is the answer
        return str(e)


# The rows: k 1 and 2 with s 'x'. The subquery divides by k - 1, which
# fails for k = 1 unless the row was dropped first.
SOURCES = {
    "WITH": "WITH t AS (SELECT 1 AS k, 'x' AS s UNION ALL SELECT 2, 'x') SELECT k FROM t WHERE {where} ORDER BY k",
    "view": "SELECT k FROM t WHERE {where} ORDER BY k",
    "join": "SELECT t.k FROM t JOIN one ON one.n = 1 WHERE {where} ORDER BY t.k",
}
SUBQUERY = "(SELECT count(*) FROM t AS u WHERE u.k < t.k) >= 0"
GUARDED = "(SELECT count(*) FROM t AS u WHERE u.k <= 10 / (t.k - 1)) >= 0"


@pytest.mark.parametrize("source", SOURCES)
def test_where_terms_without_a_subquery_filter_the_rows_first(source, fast):
    db = _core.connect(key=KEY, options=fast)
    db.execute("CREATE TABLE base (k INTEGER PRIMARY KEY, s TEXT)")
    db.execute("INSERT INTO base VALUES (1, 'x'), (2, 'x')")
    db.execute("CREATE TABLE one (n INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO one VALUES (1)")
    db.execute("CREATE VIEW t AS SELECT DISTINCT k, s FROM base")
    form = SOURCES[source]
    passing = ["s", "''", "1.5", "DATE '2020-01-01'", "CAST('{}' AS JSONB)", "TRUE", "7"]
    for term in passing:
        assert answer(db, form.format(where=f"{term} AND {SUBQUERY}")) == [(1,), (2,)], (source, term)
        assert answer(db, form.format(where=f"{SUBQUERY} AND {term}")) == [(1,), (2,)], (source, term)
    for term in ["NULL", "0", "FALSE"]:
        assert answer(db, form.format(where=f"{term} AND {SUBQUERY}")) == [], (source, term)
    # The subquery never runs for k = 1, which the plain term drops.
    assert answer(db, form.format(where=f"{GUARDED} AND k > 1")) == [(2,)], source
    db.close()


def test_a_window_call_in_group_by_is_refused(fast):
    db = _core.connect(key=KEY, options=fast)
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, x INTEGER)")
    db.execute("INSERT INTO w VALUES (1, 1), (2, 2)")
    refused = [
        "SELECT count(*) FROM w GROUP BY ROW_NUMBER() OVER ()",
        "SELECT x FROM w GROUP BY x + ROW_NUMBER() OVER (ORDER BY id)",
        "SELECT count(*) FROM (SELECT * FROM w) AS s GROUP BY RANK() OVER (ORDER BY x)",
        "WITH c AS (SELECT * FROM w) SELECT count(*) FROM c GROUP BY ROW_NUMBER() OVER ()",
        "SELECT count(*) FROM w JOIN w AS v ON v.id = w.id GROUP BY ROW_NUMBER() OVER ()",
        "SELECT count(*), ROW_NUMBER() OVER () FROM w GROUP BY ROW_NUMBER() OVER ()",
        "SELECT id FROM w WHERE x IN (SELECT count(*) FROM w GROUP BY ROW_NUMBER() OVER ())",
    ]
    for sql in refused:
        assert answer(db, sql) == "unsupported: window functions in GROUP BY", sql
    db.execute("BEGIN")
    with pytest.raises(Exception, match="window functions in GROUP BY"):
        db.execute("UPDATE w SET x = 0 WHERE x IN (SELECT count(*) FROM w GROUP BY ROW_NUMBER() OVER ())")
    db.execute("ROLLBACK")
    db.close()


def test_views_nested_too_deep_are_named_for_bare_and_qualified_columns(fast):
    db = _core.connect(key=KEY, options=fast)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 1)")
    db.execute("CREATE VIEW w1 AS SELECT DISTINCT id FROM t")
    for i in range(2, 34):
        db.execute(f"CREATE VIEW w{i} AS SELECT DISTINCT id FROM w{i - 1}")
    deep = "circular or too deeply nested view reference: 'w1'"
    for statement in [
        "UPDATE t SET x = x WHERE id IN (SELECT id FROM w33)",
        "UPDATE t SET x = x WHERE id IN (SELECT w33.id FROM w33)",
        "DELETE FROM t WHERE id IN (SELECT id FROM w33)",
        "UPDATE t SET x = (SELECT max(id) FROM w33 WHERE id = x)",
    ]:
        with pytest.raises(Exception, match=deep):
            db.execute(statement)
    assert answer(db, "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w33 WHERE id = x)") == deep
    db.execute("UPDATE t SET x = 5 WHERE id IN (SELECT id FROM w32)")
    assert answer(db, "SELECT x FROM t") == [(5,)]
    db.close()
