"""Forgetting, verification, region drop and eviction from Python."""
import pytest

from rerevuziz import _core


def atom(text="t", kind="fact", **kw):
    return dict(kind=kind, text=text, **kw)


@pytest.fixture
def memory(mem_db):
    m = mem_db.memory()
    m.create_region("r", _core.MockEmbedder(8))
    return m


@pytest.fixture
def vault(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region("vault", _core.MockEmbedder(8))
    return m


# --- forget and its receipts


def test_plaintext_forget_receipt_and_verdicts(memory):
    ids = memory.remember_batch("r", [atom("a"), atom("b"), atom("c", immutable=True)])
    before = memory.verify("r", [ids[0], ids[0]])
    assert [(a.atom_id, a.verdict, a.aad_bound, a.key_slot, a.key_gen) for a in before] == \
        [(ids[0], "plaintext_unattested", False, None, None)] * 2

    receipt = memory.forget("r", ids)
    assert repr(receipt) == "ErasureReceipt(cryptographic_erasure=false, erased_count=0, rows_deleted=2)"
    assert (receipt.cryptographic_erasure, receipt.algorithm, receipt.wrapped_key_size) == (False, "", 0)
    assert (receipt.readback_confirmed, receipt.fsync, receipt.slots_erased) == (False, False, [])
    assert receipt.immutable_skipped == [ids[2]]
    assert receipt.immutable_skipped is not receipt.immutable_skipped
    assert receipt.scope_caveat
    assert [a.verdict for a in memory.verify("r", ids)] == ["missing", "missing", "plaintext_unattested"]

    forced = memory.forget(region="r", ids=(ids[2],), force=True)
    assert (forced.rows_deleted, forced.immutable_skipped) == (1, [])
    assert memory.count("r", "fact") == 0


def test_encrypted_forget_destroys_keys(vault):
    ids = vault.remember_batch("vault", [atom("a"), atom("b")])
    attested = vault.verify("vault", ids)
    assert [a.verdict for a in attested] == ["authentic", "authentic"]
    assert all(a.aad_bound and isinstance(a.key_slot, int) and isinstance(a.key_gen, int) for a in attested)
    assert repr(attested[0]) == f"AtomAttestation(atom_id={ids[0]}, verdict=authentic)"

    receipt = vault.forget("vault", ids)
    assert repr(receipt) == "ErasureReceipt(cryptographic_erasure=true, erased_count=2, rows_deleted=2)"
    assert (receipt.algorithm, receipt.wrapped_key_size) == ("AES-256-KW(RFC3394)", 40)
    assert receipt.readback_confirmed and receipt.fsync
    slots = receipt.slots_erased
    by_atom = {a.atom_id: a for a in attested}
    assert sorted(s.atom_id for s in slots) == sorted(ids)
    for s in slots:
        assert (s.slot, s.old_gen) == (by_atom[s.atom_id].key_slot, by_atom[s.atom_id].key_gen)
        assert s.new_gen == s.old_gen + 1
        assert repr(s) == f"SlotErasure(slot={s.slot}, atom_id={s.atom_id}, old_gen={s.old_gen}, new_gen={s.new_gen})"
    again = receipt.slots_erased
    assert again is not slots and again[0] is not slots[0]
    assert [(s.slot, s.atom_id, s.old_gen, s.new_gen) for s in again] == \
        [(s.slot, s.atom_id, s.old_gen, s.new_gen) for s in slots]
    assert vault.verify("vault", ids)[0].verdict in ("key_erased", "missing")
    assert vault.fetch_by_ids("vault", ids) == [None, None]


def test_empty_encrypted_forget_still_describes_the_erasure(vault):
    receipt = vault.forget("vault", [])
    assert (receipt.cryptographic_erasure, receipt.erased_count, receipt.rows_deleted) == (True, 0, 0)
    assert (receipt.algorithm, receipt.wrapped_key_size) == ("AES-256-KW(RFC3394)", 40)
    assert (receipt.readback_confirmed, receipt.fsync, receipt.slots_erased, receipt.immutable_skipped) == \
        (False, False, [], [])


def test_cascade_follows_derived_from_and_refuses_immutable_members(memory):
    a, b, c, d = memory.remember_batch("r", [atom("a"), atom("b"), atom("c"), atom("d", immutable=True)])
    memory.link("r", b, a, "derived_from")
    memory.link("r", c, b, "derived_from")
    memory.link("r", d, c, "derived_from")
    with pytest.raises(_core.DataError):
        memory.forget("r", [a], cascade_dependents=True)
    assert memory.count("r", "fact") == 4
    assert memory.forget("r", [a], force=True, cascade_dependents=True).rows_deleted == 4


@pytest.mark.parametrize("call, exc", [
    (lambda m: m.forget("r", "123"), TypeError),
    (lambda m: m.forget("no such", "123"), TypeError),
    (lambda m: m.forget("r", [1, "2"]), TypeError),
    (lambda m: m.forget("r", [2 ** 63]), OverflowError),
    (lambda m: m.forget("r", [1], force=1), TypeError),
    (lambda m: m.forget("r", [1], cascade_dependents=None), TypeError),
    (lambda m: m.forget(None, [1]), TypeError),
    (lambda m: m.forget("no such", [1]), _core.ProgrammingError),
    (lambda m: m.verify("r", "1"), TypeError),
    (lambda m: m.verify("no such", [1]), _core.ProgrammingError),
    (lambda m: m.drop_region(5), TypeError),
    (lambda m: m.evict("r", "stale"), TypeError),
    (lambda m: m.evict(1, _core.EvictionPolicy.expired()), TypeError),
    (lambda m: m.evict("no such", _core.EvictionPolicy.expired()), _core.ProgrammingError),
])
def test_argument_and_region_errors(memory, call, exc):
    with pytest.raises(exc):
        call(memory)


def test_verify_of_no_ids_needs_no_region(memory):
    assert memory.verify("no such region", []) == []


def test_cancelled_forget_erases_nothing(mem_db, memory):
    ids = memory.remember_batch("r", [atom("a")])
    token = _core.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    try:
        with pytest.raises(_core.OperationalError, match="the operation was cancelled"):
            memory.forget("r", ids)
    finally:
        mem_db.set_cancel(None)
    assert memory.count("r", "fact") == 1


# --- region drop


def test_drop_region_removes_rows_and_repeats(memory):
    memory.remember("r", atom("a"))
    assert memory.drop_region("never created") is None
    assert memory.drop_region("R") is None
    assert memory.region("r") is None
    assert memory.drop_region(name="r") is None
    memory.create_region("r", _core.MockEmbedder(8))
    assert memory.count("r", "fact") == 0


def test_encrypted_drop_is_final(vault):
    vault.remember("vault", atom("secret"))
    vault.drop_region("vault")
    assert vault.region("vault") is None
    vault.drop_region("vault")


# --- eviction


def test_eviction_policy_constructors():
    P = _core.EvictionPolicy
    with pytest.raises(TypeError):
        P()
    for p in (P.stale(0), P.lru(1), P.expired(), P.low_importance(0.1, confidence_threshold=0.5), P.purge_region(),
              P.predicate_match({"a": 1}), P.predicate_match([1]), P.predicate_match(3), P.predicate_match(None)):
        assert type(p) is P
    with pytest.raises(OverflowError) as e:
        P.stale(2 ** 63)
    assert "while processing 'older_than_micros'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        P.lru("half")
    assert "while processing 'keep_fraction'" in e.value.__notes__
    with pytest.raises(TypeError):
        P.expired(1)
    with pytest.raises(TypeError):
        P.predicate_match({1, 2})
    assert P.lru.__text_signature__ == "(keep_fraction)"
    assert P.low_importance.__doc__ == "Atoms below both thresholds."


@pytest.mark.parametrize("policy, text", [
    (_core.EvictionPolicy.stale(0), "stale eviction age must be greater than zero"),
    (_core.EvictionPolicy.lru(0.0), r"LRU keep fraction must be finite and in \(0, 1\]"),
])
def test_out_of_range_policies_fail_when_used(memory, policy, text):
    with pytest.raises(_core.DataError, match=text):
        memory.evict("r", policy)


def test_evict_by_policy(memory):
    P = _core.EvictionPolicy
    memory.remember_batch("r", [atom("a", payload={"tag": "x"}), atom("b", payload={"tag": "y"}),
                                atom("c", expires_at=1), atom("d", immutable=True, payload={"tag": "x"})])
    assert memory.evict(region="r", policy=P.expired()) == 1
    assert memory.evict("r", P.predicate_match({"tag": "x"})) == 1
    assert memory.count("r", "fact") == 2
    assert memory.evict("r", P.purge_region()) == 2
    assert memory.count("r", "fact") == 0


def test_docstrings():
    M = _core.Memory
    assert M.forget.__text_signature__ == "($self, region, ids, force=False, cascade_dependents=False)"
    assert M.forget.__doc__ == ("Forget atoms, optionally including their transitive provenance dependents.\n\n"
                                "Encrypted regions use cryptographic erasure and return its receipt.")
    assert M.verify.__doc__ == "Attest the integrity/origin of atoms (encrypted regions)."
    assert M.evict.__doc__ == "Evict atoms by policy; returns the number removed."
    assert M.drop_region.__text_signature__ == "($self, name)"
    assert _core.ErasureReceipt.__doc__ == "Receipt from `Memory.forget`: what was (cryptographically) erased."
    assert _core.ErasureReceipt.slots_erased.__doc__ == \
        "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen)."
    assert _core.SlotErasure.__doc__ == \
        "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`."
    assert _core.AtomAttestation.__doc__ == "One atom's integrity verdict from `Memory.verify`."
    assert _core.EvictionPolicy.__doc__ == "A selective-forgetting policy for `Memory.evict`."


def test_reranker_cannot_forget_the_atoms_it_is_reading(vault):
    """Recall in an encrypted region pins the atoms whose texts it hands to
    the reranker: forgetting them from inside the callback is refused."""
    ids = vault.remember_batch("vault", [atom("red fox"), atom("red hen")])
    seen = []

    class Forgetful:
        model_id = "forgetful"

        def rerank_with_cancel(self, query, passages, cancel_token):
            try:
                vault.forget("vault", ids)
            except _core.OperationalError as e:
                seen.append(str(e))
            return [1.0] * len(passages)

    vault.set_reranker(Forgetful(), strategy="replace")
    hits = vault.recall("vault", text="red")
    assert sorted(h.id for h in hits) == ids
    assert len(seen) == 1 and seen[0] in {f"memory atom {i} is in use by an external callback" for i in ids}
    vault.clear_reranker()
    assert vault.forget("vault", ids).erased_count == 2


# --- damaged key stores


def test_a_cut_region_key_store_is_refused_and_erases_nothing(keyed_db, db_path, fast):
    vault = keyed_db.memory()
    vault.create_encrypted_region("vault", _core.MockEmbedder(8))
    ids = vault.remember_batch("vault", [atom(f"a{i}") for i in range(10)])
    del vault  # the engine shares the database: the last handle closes it
    keyed_db.close()
    store = db_path + ".quorvel-regions"
    with open(store, "rb") as f:
        intact = f.read()
    db = _core.connect(db_path, key="correct horse battery staple", region_keys=True, options=fast)
    try:
        for cut, slot in ((1024, 0), (1024 + 1024 + 100, 1)):
            with open(store, "wb") as f:
                f.write(intact[:cut])
            with pytest.raises(_core.IntegrityError, match=f"^region key store is corrupt: slot {slot} out of bounds$"):
                db.memory()
        with open(store, "wb") as f:
            f.write(intact)
        vault = db.memory()
        vault.create_encrypted_region("vault", _core.MockEmbedder(8))
        assert [a.verdict for a in vault.verify("vault", ids)] == ["authentic"] * 10
        assert [a.text for a in vault.fetch_by_ids("vault", ids)] == [f"a{i}" for i in range(10)]
    finally:
        db.close()
