import importlib
import sys

import pytest

import rerevuziz
from rerevuziz import _core

# Registration order of the names that exist in this build; the memory and
# agent classes follow once those APIs are built.
EXPECTED_ALL = [
    "__version__",
    "QuorvelError", "EncryptionError", "IntegrityError", "OperationalError", "ProgrammingError",
    "DataError", "NotSupportedError", "LlmError", "AgentError",
    "cli_main", "mcp_main", "connect",
    "CancelToken", "Database", "QueryResult", "DatabaseOptions", "VectorIndex", "Filter",
    "vector_l2_squared", "vector_inner_product", "vector_cosine", "vector_distance", "vector_normalize",
    "Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance", "MemoryRegionInfo",
    "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
    "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker",
    "LLMClient", "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel",
    "CoInstantiationCheck", "ChainReport", "VerifiedExport", "TraceEvictionPolicy", "ToolRegistry",
    "Agent", "AgentConfig", "AgentBudget", "LlmProposer", "Completer", "PromptLibrary", "DiscoveryGoal",
    "AgentReport", "DiscoveryReport",
]

CLASSES = ["CancelToken", "Database", "QueryResult", "DatabaseOptions", "VectorIndex", "Filter",
           "Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance",
           "MemoryRegionInfo", "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
           "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker",
           "LLMClient", "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel",
           "CoInstantiationCheck", "ChainReport", "VerifiedExport", "TraceEvictionPolicy", "ToolRegistry",
           "Agent", "AgentConfig", "AgentBudget", "LlmProposer", "Completer", "PromptLibrary", "DiscoveryGoal",
           "AgentReport", "DiscoveryReport"]


def test_version_is_exposed_by_the_native_module():
    assert _core.__version__ == "2.7.0"
    assert rerevuziz.__version__ == "2.7.0"


def test_namespace_order_and_module_docstring():
    assert _core.__all__ == EXPECTED_ALL
    assert _core.__doc__ == ""


def test_reimport_reuses_the_same_class_objects():
    before = (_core.Database, _core.QuorvelError)
    del sys.modules["rerevuziz._core"]
    try:
        again = importlib.import_module("rerevuziz._core")
        assert again.__all__ == EXPECTED_ALL
        assert (again.Database, again.QuorvelError) == before
    finally:
        sys.modules["rerevuziz._core"] = _core


@pytest.mark.parametrize("name", CLASSES)
def test_classes_look_built_in_and_are_final(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Database", "QueryResult", "Memory", "RegionIdentity", "MemoryRegionInfo",
                                  "RememberOutcome", "EvictionPolicy", "ErasureReceipt", "SlotErasure",
                                  "AtomAttestation", "MemoryMaintenance", "MemoryRegionInventory", "ReembedReport",
                                  "ChainReport", "VerifiedExport", "TraceEvictionPolicy",
                                  "LLMClient", "Completer", "AgentReport", "DiscoveryReport"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(_core, name)()


def test_text_signatures_and_docstrings():
    assert _core.CancelToken.__text_signature__ == "()"
    assert _core.CancelToken.__doc__ == "A one-shot cancellation flag that can be tripped from another Python thread."
    assert _core.VectorIndex.__text_signature__ == '(vectors, ids, metric="l2", *, attrs=None)'
    assert _core.Filter.__text_signature__ == "(constraints=None)"
    assert _core.DatabaseOptions.__doc__.startswith("Create-time security/durability knobs")
    assert _core.QueryResult.__doc__.startswith("Column names + rows from a query.")
    assert _core.connect.__text_signature__ == "(path=None, *, key, create=None, region_keys=False, options=None)"
    assert _core.vector_distance.__text_signature__ == '(a, b, metric="l2")'
    assert _core.vector_normalize.__doc__ == "L2-normalized copy of `v` as a numpy float32 array."
    assert _core.connect.__module__ == _core.__name__
    assert _core.MockEmbedder.__text_signature__ == '(dim, metric="cosine")'
    assert _core.MockEmbedder.__doc__.startswith("Deterministic hashed bag-of-words embedder")
    assert _core.Memory.__text_signature__ is None
    assert _core.Memory.__doc__.startswith("The memory engine over a `Database`.")
    assert _core.MockReranker.__text_signature__ == "()"


def test_memory_method_tables_keep_their_order():
    assert [n for n in vars(_core.Memory) if not n.startswith("_")] == [
        "create_region", "create_encrypted_region", "regions", "region", "attach_existing_region", "drop_region",
        "reclassify_region", "reembed_region", "remember", "remember_if_absent_keyed",
        "remember_if_absent_keyed_batch", "remember_replacing_keyed", "remember_replacing_keyed_batch",
        "remember_batch", "recall", "preflight_mmr", "recall_mmr", "profile", "fetch", "fetch_one", "fetch_by_ids",
        "count", "link", "unlink", "evict", "forget", "verify", "update_atom_payload", "fetch_last", "fetch_edges",
        "evolve", "summarize", "set_reranker", "clear_reranker", "persist_ann_index", "ann_cache_status"]
    assert [n for n in vars(_core.MemoryMaintenance) if not n.startswith("_")] == [
        "regions", "inventory", "count", "fetch", "fetch_by_ids", "verify", "forget"]


def test_instances_have_no_dict_and_no_len_unless_specified():
    token = _core.CancelToken()
    with pytest.raises(AttributeError):
        token.anything = 1
    with pytest.raises(TypeError):
        len(token)
    with pytest.raises(TypeError):
        len(_core.Filter())


def test_agent_error_class_attributes_start_as_none():
    assert _core.AgentError.recovery is None
    assert _core.AgentError.storage_error is None


@pytest.mark.parametrize("method, signature, doc_start", [
    (_core.Database.execute, "($self, sql, params=None)", "Execute one statement"),
    (_core.Database.close, "($self)", "Release this handle's connection"),
    (_core.Database.restore_key_from_backup, "(backup, backup_pass, new_db_pass, db_path)", "Recreate a key file"),
    (_core.VectorIndex.search, "($self, query, k=10, *, ef=None, filter=None)", "Top-k search."),
    (_core.Filter.eq, "(attr, val)", "A filter requiring attribute"),
    (_core.QueryResult.to_dicts, "($self)", "Rows as a list of `{column: value}` dicts."),
    (_core.Database.memory, "($self)", "Open the memory engine over this database"),
    (_core.Database.memory_maintenance, "($self)", "Open model-free inventory, verification, and erasure"),
    (_core.MemoryMaintenance.fetch,
     "($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)",
     "Deterministic, non-semantic fetch without attaching an embedder."),
    (_core.MemoryMaintenance.inventory, "($self)",
     "Region metadata and counts from one key-lifecycle-guarded inventory pass;\nunreadable rows carry an error."),
    (_core.MemoryMaintenance.forget, "($self, region, ids, force=False)", "Forget atoms without loading the model"),
    (_core.Memory.attach_existing_region, "($self, name, embedder)", "Attach an existing region bound to `embedder`."),
    (_core.Memory.reclassify_region, "($self, name, model_id)", "Correct persisted model provenance"),
    (_core.Memory.reembed_region, "($self, name, embedder)", "Recompute a region's vectors with a different model"),
    (_core.Memory.preflight_mmr, "($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)", "Validate MMR limits"),
    (_core.Memory.recall_mmr, "($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, "
                              "kinds=None, options=None)", "Recall `fetch_k` candidates from a cosine region"),
    (_core.Memory.profile, "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, "
                           "edge_limit=500)", "Recall atoms and return their induced region-local edge subgraph."),
    (_core.Memory.create_encrypted_region, "($self, name, embedder)", "Create an encrypted region"),
    (_core.Memory.regions, "($self)", "Identities for operational regions"),
    (_core.Memory.set_reranker, '($self, reranker, *, strategy="rrf", rrf_k=20.0)', "Attach a cross-encoder"),
    (_core.Memory.recall, "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)",
     "Hybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n`embedding`; returns the top `k`"),
    (_core.Memory.count, "($self, region, kind)", None),
    (_core.Memory.summarize, "($self, region, since_micros, *, after_kind=None, limit=256)",
     "One bounded kind-summary page since `since_micros`."),
    (_core.Memory.update_atom_payload, "($self, region, atom_id, payload)", "Replace an atom's JSON payload"),
    (_core.Memory.evolve, "($self, region, atom_id, neighbors, max_distance)", "Recompute an atom's `similar_to`"),
    (_core.RecallOptions, "(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, "
                          "include_superseded=False)", "Advanced `recall` modifiers"),
    (_core.MockEmbedder.embed_queries, "($self, texts)", "Query-side embedding"),
    (_core.MockReranker.rerank_with_cancel, "($self, query, passages, cancel_token=None)", None),
])
def test_method_docstrings_and_signatures(method, signature, doc_start):
    assert method.__text_signature__ == signature
    if doc_start is None:
        assert method.__doc__ is None
    else:
        assert method.__doc__.startswith(doc_start)
