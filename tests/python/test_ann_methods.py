import numpy as np
import pytest

from rerevuziz import _core
from conftest import KEY

QUERY = "SELECT id FROM docs ORDER BY e <-> $1 LIMIT 3"
PROBE = [np.array([0.5, 0.5, 0.5], dtype=np.float32)]


def fill(db, rows=40):
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, e VECTOR(3), note TEXT)")
    db.execute("CREATE INDEX docs_e ON docs USING ann (e)")
    for i in range(rows):
        db.execute("INSERT INTO docs VALUES ($1, $2, 'n')", [i, np.array([i % 7, i % 5, i % 3], dtype=np.float32)])


def test_nothing_cached_then_built(mem_db):
    fill(mem_db)
    assert mem_db.ann_cache_status("docs", "e") is None
    mem_db.query(QUERY, PROBE)
    status = mem_db.ann_cache_status("DOCS", "E")
    assert list(status) == ["source", "refusal", "generation"]
    assert status["source"] == "built" and status["refusal"] is None
    assert isinstance(status["generation"], int)


def test_persisted_segment_is_loaded_after_reopen(db_path, fast):
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    fill(db)
    manifest = db.persist_ann_index("docs", "e")
    assert list(manifest) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert len(manifest["segment_b3"]) == 32 and len(manifest["content_fingerprint"]) == 32
    assert (manifest["n"], manifest["dim"]) == (40, 3)
    expected = db.query(QUERY, PROBE).rows
    # Statements that change no row leave the persisted segment in place,
    # INSERTs that skip every row included (the second run is compiled).
    for sql in ["DELETE FROM docs WHERE id < 0", "UPDATE docs SET note = 'x' WHERE id < 0",
                "INSERT INTO docs VALUES (1, NULL, 'z') ON CONFLICT (id) DO NOTHING",
                "INSERT INTO docs VALUES (1, NULL, 'z'), (2, NULL, 'y') ON CONFLICT DO NOTHING",
                "INSERT INTO docs SELECT * FROM docs WHERE false",
                "INSERT INTO docs SELECT id, e, note FROM docs WHERE id < 5 ON CONFLICT (id) DO NOTHING",
                "INSERT INTO docs VALUES (3, NULL, 'z') ON CONFLICT (id) DO UPDATE SET note = 'w' WHERE false"]:
        db.execute(sql)
        db.execute(sql)
    with pytest.raises(_core.IntegrityError):
        db.execute("INSERT INTO docs VALUES (100, NULL, 'a'), (1, NULL, 'b')")
    db.close()

    db = _core.connect(db_path, key=KEY, options=fast)
    assert db.ann_cache_status("docs", "e") is None
    assert db.query(QUERY, PROBE).rows == expected
    status = db.ann_cache_status("docs", "e")
    assert status["source"] == "loaded" and status["segment_b3"] == manifest["segment_b3"]
    db.close()


def test_a_commit_takes_out_the_cached_index_it_makes_stale(mem_db):
    fill(mem_db)  # ids 0 to 39
    mem_db.query(QUERY, PROBE)
    assert mem_db.ann_cache_status("docs", "e")["source"] == "built"
    # Rows appended above the indexed ids are read from the table: the index stays.
    mem_db.execute("INSERT INTO docs VALUES (100, $1, 'n')", [np.ones(3, dtype=np.float32)])
    assert mem_db.ann_cache_status("docs", "e")["source"] == "built"
    # A row appended among them is not in it.
    mem_db.execute("INSERT INTO docs VALUES (-1, $1, 'n')", [np.ones(3, dtype=np.float32)])
    assert mem_db.ann_cache_status("docs", "e") is None
    mem_db.query(QUERY, PROBE)
    assert mem_db.ann_cache_status("docs", "e")["source"] == "built"
    mem_db.execute("UPDATE docs SET note = 'm' WHERE id = 3")
    assert mem_db.ann_cache_status("docs", "e") is None


NO_OPS = [
    "DELETE FROM docs WHERE id < 0",
    "DELETE FROM docs WHERE id IN (98, 99) RETURNING id",
    "UPDATE docs SET e = e WHERE id < 0",
    "UPDATE docs SET note = 'x' WHERE id = 99",
    "INSERT INTO docs VALUES (1, NULL, 'z') ON CONFLICT (id) DO NOTHING",
    "INSERT INTO docs VALUES (1, NULL, 'z') ON CONFLICT (id) DO UPDATE SET note = 'w' WHERE docs.note = 'none'",
]


def test_a_statement_that_changes_no_row_keeps_the_cached_index(mem_db):
    fill(mem_db)
    expected = mem_db.query(QUERY, PROBE).rows
    built = mem_db.ann_cache_status("docs", "e")
    for sql in NO_OPS:
        mem_db.execute(sql)
        assert mem_db.ann_cache_status("docs", "e") == built, sql
    mem_db.execute("BEGIN")
    for sql in NO_OPS:
        mem_db.execute(sql)
    mem_db.execute("COMMIT")
    assert mem_db.ann_cache_status("docs", "e") == built
    assert mem_db.query(QUERY, PROBE).rows == expected
    assert mem_db.ann_cache_status("docs", "e") == built
    # A real change among them in one transaction still takes it out.
    mem_db.execute("BEGIN")
    mem_db.execute(NO_OPS[0])
    mem_db.execute("DELETE FROM docs WHERE id = 0")
    mem_db.execute("COMMIT")
    assert mem_db.ann_cache_status("docs", "e") is None


def test_forgetting_a_missing_atom_keeps_the_recall_index(mem_db):
    memory = mem_db.memory()
    memory.create_region("p", _core.MockEmbedder(8))
    for i in range(5):
        memory.remember("p", {"kind": "fact", "text": f"fact {i}"})
    mem_db.query("SELECT id FROM memory_atoms_d8_cosine ORDER BY embedding <=> $1 LIMIT 2",
                 [np.ones(8, dtype=np.float32)])
    built = mem_db.ann_cache_status("memory_atoms_d8_cosine", "embedding")
    assert built["source"] == "built"
    memory.forget("p", [987654])
    assert mem_db.ann_cache_status("memory_atoms_d8_cosine", "embedding") == built


def test_the_recall_index_outlasts_the_bounded_append_history(mem_db):
    """An agent's loop, recall then remember one atom: every append lies above
    the index, which stays cached however many rounds outlast the history of
    appends, also once that history held appends from before its build."""
    memory = mem_db.memory()
    memory.create_region("p", _core.MockEmbedder(8))
    memory.remember_batch("p", [{"kind": "fact", "text": f"fact {i}"} for i in range(1300)])
    memory.remember("p", {"kind": "fact", "text": "one fact more"})
    table = "memory_atoms_d8_cosine"
    memory.recall("p", text="fact 3", k=3)
    built = mem_db.ann_cache_status(table, "embedding")
    assert built["source"] == "built"
    for round_ in range(300):
        if round_ % 50 == 0:
            memory.recall("p", text=f"learned {round_ - 1}", k=3)
        new = memory.remember("p", {"kind": "fact", "text": f"learned {round_}"})
        assert mem_db.ann_cache_status(table, "embedding") == built, round_
    assert memory.recall("p", text="learned 299", k=1)[0].id == new
    assert mem_db.ann_cache_status(table, "embedding") == built


@pytest.mark.parametrize("table, column, exc, text", [
    ("nope", "e", _core.ProgrammingError, "nope"),
    ("docs", "nope", _core.ProgrammingError, "nope"),
])
def test_status_of_missing_names(mem_db, table, column, exc, text):
    fill(mem_db, rows=3)
    with pytest.raises(exc, match=text):
        mem_db.ann_cache_status(table, column)


@pytest.mark.parametrize("column, text", [
    ("note", "column `note` is not VECTOR(N)"),
])
def test_persist_refusals(mem_db, column, text):
    fill(mem_db, rows=3)
    with pytest.raises(_core.QuorvelError, match=text.replace("(", r"\(").replace(")", r"\)")):
        mem_db.persist_ann_index("docs", column)


def test_persist_without_an_index_and_without_rows(mem_db):
    mem_db.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY, e VECTOR(2))")
    with pytest.raises(_core.QuorvelError, match="no ANN index declared on `e`"):
        mem_db.persist_ann_index("plain", "e")
    mem_db.execute("CREATE INDEX plain_e ON plain USING ann (e)")
    with pytest.raises(_core.QuorvelError, match="nothing to persist"):
        mem_db.persist_ann_index("plain", "e")


def test_argument_types_are_named(mem_db):
    with pytest.raises(TypeError, match="table"):
        mem_db.ann_cache_status(1, "e")
    with pytest.raises(TypeError, match="column"):
        mem_db.persist_ann_index("docs", None)


def test_filtered_top_k_runs_through_the_index_beside_a_btree(mem_db):
    # A B-tree index over the filter column must not take the statement away
    # from the ANN index; a filter the index cannot narrow runs exactly.
    db = mem_db
    db.execute("CREATE TABLE a (id BIGINT PRIMARY KEY, region_id BIGINT, kind TEXT, note TEXT, embedding VECTOR(3))")
    db.execute("CREATE INDEX a_ann ON a USING ann (embedding) WITH (metric = 'cosine', filters = 'region_id,kind')")
    db.execute("CREATE INDEX a_ri ON a (region_id, id)")
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((3000, 3)).astype(np.float32)
    db.execute("BEGIN")
    for i, v in enumerate(vectors):
        db.execute("INSERT INTO a VALUES ($1, $2, $3, $4, $5)", [i, i % 4, "xy"[i % 2], f"x{i}" if i % 3 else "y", v])
    db.execute("COMMIT")
    q = "CAST('[1, 0, 0]' AS VECTOR(3))"
    plan = db.query(f"EXPLAIN SELECT id FROM a WHERE region_id = 1 ORDER BY embedding <=> {q} LIMIT 4096").rows
    assert plan[0][0].startswith("ANN TOP-K (approximate index) over SEARCH TABLE a USING INDEX a_ri")
    plan = db.query(f"EXPLAIN SELECT id FROM a WHERE note LIKE 'x%' ORDER BY embedding <=> {q} LIMIT 10").rows
    assert plan[0][0].startswith("VECTOR TOP-K (exact, streaming)")

    probe = [np.array([1, 0, 0], dtype=np.float32)]
    got = db.query("SELECT id FROM a WHERE region_id = 1 ORDER BY embedding <=> $1 LIMIT 10", probe).rows
    assert db.ann_cache_status("a", "embedding")["source"] == "built"
    exact = db.query("SELECT id FROM a WHERE region_id + 0 = 1 ORDER BY embedding <=> $1 LIMIT 10", probe).rows
    assert got == exact
    with pytest.raises(_core.DataError, match=r"ANN query vector dim 4 does not match column dim 3 \(column "
                                              r"a\.embedding\)$"):
        db.query("SELECT id FROM a ORDER BY embedding <=> $1 LIMIT 3", [np.ones(4, dtype=np.float32)])
    # A column without an ANN index is named the same way.
    db.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY, v VECTOR(3))")
    with pytest.raises(_core.DataError, match=r"ANN query vector dim 2 does not match column dim 3 \(column "
                                              r"plain\.v\)$"):
        db.query("SELECT id FROM plain ORDER BY v <-> $1 LIMIT 3", [np.ones(2, dtype=np.float32)])


def _ids(db, sql, query):
    return [r[0] for r in db.query(sql, [query]).rows]


@pytest.mark.parametrize("metric, op", [("cosine", "<=>"), ("l2", "<->")])
def test_limit_through_the_index_is_a_prefix_of_the_full_order(db_path, fast, metric, op):
    # Rows without a distance (a NULL vector; under cosine a zero one) rank
    # first, or last under NULLS LAST, in id order, whichever path answers.
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3))")
    db.execute(f"CREATE INDEX v_e ON v USING ann (e) WITH (metric = '{metric}')")

    def add(first, count):
        for i in range(first, first + count):
            if i % 9 == 4:
                e = None
            elif i % 11 == 7:
                e = np.zeros(3, dtype=np.float32)
            else:
                e = np.array([i % 7 + 1, i % 5, i % 3], dtype=np.float32)
            db.execute("INSERT INTO v VALUES ($1, $2)", [i, e])

    q = np.array([1.0, 2.0, 0.5], dtype=np.float32)

    def check():
        for nulls in ("", " NULLS FIRST", " NULLS LAST"):
            full = _ids(db, f"SELECT id FROM v ORDER BY e {op} $1{nulls}", q)
            for n in (1, 3, 8, 20, len(full) - 1, len(full), len(full) + 5):
                assert _ids(db, f"SELECT id FROM v ORDER BY e {op} $1{nulls} LIMIT {n}", q) == full[:n], (nulls, n)
        assert db.ann_cache_status("v", "e") is not None  # the LIMIT went through the index

    add(0, 60)
    check()
    db.persist_ann_index("v", "e")
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    check()  # the loaded index, which finds its NULL rows again
    assert db.ann_cache_status("v", "e")["source"] == "loaded"
    add(60, 10)  # appended above the index: read from the table
    check()
    db.close()
