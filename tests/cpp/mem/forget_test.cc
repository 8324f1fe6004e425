// Forgetting: keys destroyed before rows, receipts, repeated erasure after a
// failed deletion, cascades along provenance, and the model-free forget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "database/db_fixture.h"
#include "io/file_util.h"
#include "mem/erase/forget.h"
#include "mem/write/keyed.h"
#include "mem/erase/maintenance.h"
#include "mem/sealed/sealed_segment.h"
#include "mem/write/edges.h"
#include "mem/erase/verify.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

// Counts flushes of one file while installed.
class FlushCounter {
 public:
  // The path is resolved to its canonical form because it is compared with link targets from
  // /proc, which are already resolved. canonical throws if the file does not exist, so the key
  // store must be there first. The observer keeps a raw pointer to this object, which must
  // therefore stay in place while installed.
  explicit FlushCounter(std::string path) : path_(std::filesystem::canonical(path).string()) {
    io::set_io_observer(&FlushCounter::observe, this);
  }
  // Clears the observer rather than restoring an earlier one, so two counters cannot be nested.
  ~FlushCounter() { io::set_io_observer(nullptr, nullptr); }
  int flushes = 0;

 private:
  static bool observe(const io::IoEvent& e, void* self) {
    auto* me = static_cast<FlushCounter*>(self);
    if (!e.flush) return true;
    char buf[4096];
    // The event carries just a descriptor, so its file is found through /proc. readlink writes no
    // terminating zero, which is why the comparison uses the returned length; a failed call gives
    // -1 and is not counted.
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", e.fd).c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == me->path_) ++me->flushes;
    return true;
  }
  std::string path_;
};

bool contains_bytes(const std::vector<std::uint8_t>& hay, std::span<const std::uint8_t> needle) {
  // An empty needle is found at the start of a non-empty file, so a key that was never loaded
  // makes the "not left in the file" checks fail instead of passing unnoticed.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class ForgetTest : public WriteDb {
 protected:
  std::int64_t count(std::string_view sql) { return conn().query(sql)->rows.row(0)[0].as_integer(); }
  std::vector<std::int64_t> remember_n(std::string_view region, int n) {
    std::vector<NewAtom> atoms;
    for (int i = 0; i < n; ++i) atoms.push_back(atom(fmt::format("atom {}", i)));
    auto ids = remember_batch(*engine_, region, atoms);
    EXPECT_TRUE(ids) << error_text(ids);
    // On failure the list is empty, so callers that depend on the number of atoms check its size.
    return ids.value_or(std::vector<std::int64_t>{});
  }
  database::AtomSlotView slot_of(std::int64_t id) {
    // The slot number is taken from the atom's row and the state from the key store. The row must
    // therefore still exist: this works after a key is erased, but not once the row is deleted.
    const auto slot = static_cast<std::uint32_t>(
        conn().query(fmt::format("SELECT key_slot FROM memory_atoms_d8_cosine_enc WHERE id = {}", id))
            ->rows.row(0)[0]
            .as_integer());
    return core_->load_atom_keys(std::span(&slot, 1)).value()[0];
  }
  void similarity_rows(std::int64_t src, std::int64_t dst) {
    // Writes the policy and edge rows directly, giving a forget of src something to clean up in
    // both tables.
    ok(fmt::format("INSERT INTO memory_similarity_policies VALUES ({}, {}, 1, 1.0, '[]')", handle("sealed").region_id,
                   src));
    ok(fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", src, dst));
  }
};

TEST_F(ForgetTest, EncryptedForgetDestroysKeysThenEverythingHangingOnTheAtoms) {
  const std::int64_t a = remember_ok("sealed", atom("alpha"));
  const std::int64_t b = remember_ok("sealed", atom("beta"));
  // The keyed write leaves a row in memory_idempotency, so the forget of c has a binding to
  // remove.
  auto keyed = remember_if_absent_keyed(*engine_, "sealed", atom("gamma"), {}, nullptr, "k1");
  ASSERT_TRUE(keyed) << error_text(keyed);
  const std::int64_t c = keyed->id;
  ASSERT_TRUE(link(*engine_, "sealed", a, b, 1.0f, EdgeKind::Causes, nullptr));
  ASSERT_TRUE(link(*engine_, "sealed", b, c, 1.0f, EdgeKind::Refines, nullptr));
  similarity_rows(a, b);
  // Taken before the forget, since afterwards the rows that lead to the slots are gone and the old
  // wrapped keys are needed for the search of the file.
  const database::AtomSlotView old_a = slot_of(a), old_c = slot_of(c);

  // The region name differs in case, a is listed twice and 999999 does not exist. The receipt must
  // count two atoms, a and c.
  auto r = forget(*engine_, "SEALED", std::vector<std::int64_t>{a, c, a, 999999}, false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->cryptographic_erasure);
  EXPECT_EQ(r->algorithm, "AES-256-KW(RFC3394)");
  EXPECT_EQ(r->wrapped_key_size, 40u);
  EXPECT_EQ(r->rows_deleted, 2u);
  EXPECT_EQ(r->erased_count, 2u);
  EXPECT_TRUE(r->readback_confirmed && r->fsync);
  EXPECT_EQ(r->scope_caveat.size(), 447u);
  ASSERT_EQ(r->slots_erased.size(), 2u);
  for (const SlotErasure& s : r->slots_erased) {
    // Erasing moves a slot on by one generation and leaves it a tombstone. The slot is looked up
    // by the number in the receipt because its row no longer exists.
    EXPECT_EQ(s.new_gen, s.old_gen + 1);
    const auto now = core_->load_atom_keys(std::span(&s.slot, 1)).value()[0];
    EXPECT_EQ(now.state, database::SlotState::Tombstone);
    EXPECT_EQ(now.generation, s.new_gen);
  }

  // Neither copy of either old wrapped key is left in the key store file.
  const auto store = database::testing::read_bytes(core_->atom_store_path());
  EXPECT_FALSE(contains_bytes(store, old_a.wrapped_key));
  EXPECT_FALSE(contains_bytes(store, old_c.wrapped_key));

  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc ORDER BY id")), fmt::format("Integer({})\n", b));
  // Atom b survives, yet both edges go: a to b loses its source and b to c its target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_similarity_edges"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_similarity_policies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency"), 0);
  auto v = verify(*engine_, "sealed", std::vector<std::int64_t>{a, b});
  ASSERT_TRUE(v) << error_text(v);
  // Missing means that the row itself is gone. A row that remains without its key gets KeyErased
  // instead, as the failed deletion test shows.
  EXPECT_EQ((*v)[0].verdict, AttestationVerdict::Missing);
  EXPECT_EQ((*v)[1].verdict, AttestationVerdict::Authentic);

  // The key binds afresh.
  auto again = remember_if_absent_keyed(*engine_, "sealed", atom("gamma"), {}, nullptr, "k1");
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_TRUE(again->inserted);
  EXPECT_NE(again->id, c);
}

TEST_F(ForgetTest, ReceiptsForEmptyListsPlaintextAndImmutableAtoms) {
  auto empty = forget(*engine_, "sealed", {}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->cryptographic_erasure);
  EXPECT_EQ(empty->wrapped_key_size, 40u);
  // The scheme fields describe the region, so they are filled in even for an empty list. The
  // readback and fsync flags report work done, and here there was none.
  EXPECT_FALSE(empty->readback_confirmed || empty->fsync);
  EXPECT_EQ(empty->rows_deleted, 0u);

  NewAtom pinned = atom("keep");
  pinned.immutable = true;
  const std::int64_t keep = remember_ok("plain", pinned);
  const std::int64_t drop = remember_ok("plain", atom("drop"));
  auto r = forget(*engine_, "plain", std::vector<std::int64_t>{keep, drop, keep}, false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->cryptographic_erasure || r->readback_confirmed || r->fsync);
  EXPECT_EQ(r->algorithm, "");
  EXPECT_EQ(r->wrapped_key_size, 0u);
  EXPECT_EQ(r->rows_deleted, 1u);
  EXPECT_TRUE(r->slots_erased.empty());
  // An immutable atom is skipped, not refused: the rest of the list is still forgotten, and the
  // skipped id is reported once though it was passed twice.
  EXPECT_EQ(r->immutable_skipped, std::vector<std::int64_t>{keep});
  EXPECT_EQ(r->scope_caveat, kErasureScopeCaveat);

  auto forced = forget(*engine_, "plain", std::vector<std::int64_t>{keep}, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->rows_deleted, 1u);
  EXPECT_TRUE(forced->immutable_skipped.empty());
}

TEST_F(ForgetTest, TenThousandSealedAtomsGoInOneTombstoneBatch) {
  const auto ids = remember_n("sealed", 10000);
  ASSERT_EQ(ids.size(), 10000u);
  ErasureReceipt receipt;
  int flushes = 0;
  {
    // The counter lives in its own block so that it sees the flushes of the forget and not those
    // of the batch write before it.
    FlushCounter counter(core_->atom_store_path());
    auto r = forget(*engine_, "sealed", ids, false);
    ASSERT_TRUE(r) << error_text(r);
    receipt = std::move(*r);
    flushes = counter.flushes;
  }
  EXPECT_EQ(receipt.erased_count, 10000u);
  EXPECT_EQ(receipt.rows_deleted, 10000u);
  // One batch: its tombstones and their scrubbed second copies, one flush each.
  EXPECT_GE(flushes, 1);
  // The bound does not grow with the number of atoms: flushing once per key would give 10,000 or
  // more.
  EXPECT_LE(flushes, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc"), 0);
}

TEST_F(ForgetTest, FailedRowDeletionLeavesUnreadableRowsAndARepeatFinishes) {
  const std::int64_t a = remember_ok("sealed", atom("alpha"));
  const std::int64_t b = remember_ok("sealed", atom("beta"));
  ASSERT_TRUE(link(*engine_, "sealed", a, b, 1.0f, EdgeKind::Causes, nullptr));
  // Count the statements of a forget up to the tombstone batch, then fail the
  // first one after it (BEGIN of the row deletion).
  long before_delete = -1;
  // Each round makes a later statement fail. While the failure comes before the tombstones, the
  // atom stays whole and the next round can use it again. The loop stops at the first n that
  // leaves the key erased and the row in place; 64 is only a bound against running on.
  for (long n = 0; n < 64 && before_delete < 0; ++n) {
    fail_memory_statement_at(n);
    auto r = forget(*engine_, "sealed", std::vector<std::int64_t>{a}, false);
    // A failure before the keys go leaves the row and its edge in place.
    ASSERT_EQ(count(fmt::format("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc WHERE id = {}", a)), 1);
    // A failure with the key still live must have changed nothing: the edge is there and the text
    // still opens.
    if (!r && slot_of(a).state == database::SlotState::Live) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 1);
      EXPECT_EQ(text_of("sealed", a), "alpha");
    }
    if (!r && slot_of(a).state == database::SlotState::Tombstone) {
      before_delete = n;
      EXPECT_EQ(r.error().text(), "storage error: I/O error: injected memory statement failure") << r.error().text();
    }
    ASSERT_TRUE(!r) << "the forget ran to the end before any injected failure";
  }
  // Injection is switched off so that the checks and the repeated forget below run normally.
  fail_memory_statement_at(-1);
  ASSERT_GE(before_delete, 0);

  // The row stays, its content cannot be opened, verification says so.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc WHERE id = {}", a)), 1);
  EXPECT_EQ(text_of("sealed", a), "<no key>");
  auto v = verify(*engine_, "sealed", std::vector<std::int64_t>{a});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].verdict, AttestationVerdict::KeyErased);
  // The verdict reports the generation of the tombstone now in the slot.
  EXPECT_EQ((*v)[0].key_gen, slot_of(a).generation);

  auto again = forget(*engine_, "sealed", std::vector<std::int64_t>{a}, false);
  ASSERT_TRUE(again) << error_text(again);
  // The key went in the failed attempt, so the repeat erases none and has no flush or readback to
  // report, but it still deletes the row and its edge.
  EXPECT_EQ(again->erased_count, 0u);
  EXPECT_FALSE(again->readback_confirmed || again->fsync);
  EXPECT_EQ(again->rows_deleted, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 0);
  EXPECT_EQ(text_of("sealed", b), "beta");
}

TEST_F(ForgetTest, PinnedAtomsAreRefusedBeforeAnyKeyIsTouched) {
  const std::int64_t a = remember_ok("sealed", atom("alpha"));
  const auto before = slot_of(a);
  {
    // The pin lasts as long as this object. Inside the block the forget is refused, with the
    // slot's state and generation untouched; after the block the same call succeeds.
    auto pin = core_->pin_atoms({a});
    auto r = forget(*engine_, "sealed", std::vector<std::int64_t>{a}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("memory atom {} is in use by an external callback", a));
    EXPECT_EQ(slot_of(a).state, database::SlotState::Live);
    EXPECT_EQ(slot_of(a).generation, before.generation);
    EXPECT_EQ(text_of("sealed", a), "alpha");
  }
  EXPECT_TRUE(forget(*engine_, "sealed", std::vector<std::int64_t>{a}, false));
}

TEST_F(ForgetTest, SealedImmutableAtomsKeepTheirKeysUnlessForced) {
  NewAtom sealed_keep = atom("keep");
  sealed_keep.immutable = true;
  const std::int64_t keep = remember_ok("sealed", sealed_keep);
  const std::int64_t drop = remember_ok("sealed", atom("drop"));
  // The edge starts at the atom that is kept. It must still go, because its other end is
  // forgotten.
  ASSERT_TRUE(link(*engine_, "sealed", keep, drop, 1.0f, EdgeKind::Causes, nullptr));
  const auto kept_slot = slot_of(keep);

  auto r = forget(*engine_, "sealed", std::vector<std::int64_t>{drop, keep, keep}, false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->immutable_skipped, std::vector<std::int64_t>{keep});
  EXPECT_EQ(r->rows_deleted, 1u);
  ASSERT_EQ(r->slots_erased.size(), 1u);
  // The receipt lists a slot for the dropped atom alone; the skipped one keeps its key, generation
  // and text.
  EXPECT_EQ(r->slots_erased[0].atom_id, drop);
  EXPECT_EQ(slot_of(keep).state, database::SlotState::Live);
  EXPECT_EQ(slot_of(keep).generation, kept_slot.generation);
  EXPECT_EQ(text_of("sealed", keep), "keep");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 0);

  auto forced = forget(*engine_, "sealed", std::vector<std::int64_t>{keep}, true);
  ASSERT_TRUE(forced) << error_text(forced);
  EXPECT_TRUE(forced->immutable_skipped.empty());
  EXPECT_EQ(forced->erased_count, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc"), 0);
}

TEST_F(ForgetTest, APersistedSealedSegmentIsRetiredBeforeTheAtomKeys) {
  const auto ids = remember_n("sealed", 10);
  ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
  const std::int64_t region = handle("sealed").region_id;
  const std::string segment_rows =
      fmt::format("SELECT COUNT(*) FROM memory_meta WHERE key LIKE 'annseg_%:{}'", region);
  ASSERT_EQ(count(segment_rows), 3);

  auto r = forget(*engine_, "sealed", std::vector<std::int64_t>{ids[0], ids[1]}, false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->erased_count, 2u);
  EXPECT_EQ(r->rows_deleted, 2u);
  // Forgetting 2 of the 10 atoms removes all three segment rows, not a part of them, while the
  // other 8 atoms keep their rows.
  EXPECT_EQ(count(segment_rows), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc"), 8);
}

TEST_F(ForgetTest, CancelledForgetErasesNothing) {
  const std::int64_t a = remember_ok("plain", atom("alpha"));
  {
    auto token = std::make_shared<core::CancelToken>();
    // The token is cancelled before the scope opens, so the forget starts out cancelled. The scope
    // ends before the text is read back, so that read is not affected.
    token->cancel();
    database::CancellationScope scope(*core_, token);
    auto r = forget(*engine_, "plain", std::vector<std::int64_t>{a}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the operation was cancelled");
  }
  EXPECT_EQ(text_of("plain", a), "alpha");
}

// ---------------------------------------------------------------------------
// Cascades

class CascadeTest : public ForgetTest {
 protected:
  // A <- B <- C: B derived from A, C from B.
  void chain(std::string_view region) {
    // The last argument names the atoms the new one is derived from. Each call overwrites a_, b_
    // and c_, so a test that needs the ids of an earlier chain must copy them first.
    a_ = remember_ok(region, atom("a"));
    b_ = remember_ok(region, atom("b"), {a_});
    c_ = remember_ok(region, atom("c"), {b_});
  }
  std::int64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(CascadeTest, ForgettingARootTakesItsDependantsAlong) {
  for (std::string_view region : {"plain", "sealed"}) {
    chain(region);
    const std::int64_t a = a_, b = b_, c = c_;
    auto leaf = forget_cascade(*engine_, region, std::vector<std::int64_t>{c}, false);
    ASSERT_TRUE(leaf) << error_text(leaf);
    // The cascade runs from an atom to what was derived from it, never back: forgetting the leaf c
    // leaves a and b.
    EXPECT_EQ(leaf->rows_deleted, 1u);
    chain(region);
    auto all = forget_cascade(*engine_, region, std::vector<std::int64_t>{a_, a_}, false);
    ASSERT_TRUE(all) << error_text(all);
    // The root is given twice but counted once, so a, b and c make three rows.
    EXPECT_EQ(all->rows_deleted, 3u);
    EXPECT_TRUE(all->immutable_skipped.empty());
    // Plaintext atoms have no keys, so their receipt reports none erased although three rows went.
    EXPECT_EQ(all->erased_count, region == "sealed" ? 3u : 0u);
    EXPECT_EQ(text_of(region, b_), "<missing>");
    EXPECT_EQ(text_of(region, a), "a");  // the first chain's root stays
    (void)b;
  }
}

TEST_F(CascadeTest, AnImmutableDependantRefusesTheWholeSetUnlessForced) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  NewAtom frozen = atom("b");
  frozen.immutable = true;
  const std::int64_t b = remember_ok("sealed", frozen, {a});
  auto r = forget_cascade(*engine_, "sealed", std::vector<std::int64_t>{a}, false);
  ASSERT_FALSE(r);
  // The error names the dependant b, not the requested root a, and a stays readable: the set is
  // checked before anything is deleted.
  EXPECT_EQ(r.error().text(), fmt::format("atom {} is not live and mutable in region 'sealed'", b));
  EXPECT_EQ(text_of("sealed", a), "a");
  auto forced = forget_cascade(*engine_, "sealed", std::vector<std::int64_t>{a}, true);
  ASSERT_TRUE(forced) << error_text(forced);
  EXPECT_EQ(forced->rows_deleted, 2u);
}

TEST_F(CascadeTest, TheSetIsBoundedAtTenThousandAtoms) {
  const auto ids = remember_n("plain", 10001);
  ASSERT_EQ(ids.size(), 10001u);
  // The roots alone are one over the limit, without a single dependant.
  auto over = forget_cascade(*engine_, "plain", ids, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "dependent forget exceeds the work limit of 10000");

  const std::vector<std::int64_t> roots(ids.begin(), ids.begin() + 10000);
  // The edge makes the last atom derived from the first root. The list holds 10,000 ids, but with
  // this dependant the set is 10,001, so dependants count towards the limit too.
  ok(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'derived_from')", ids.back(),
                 roots.front()));
  auto one_more = forget_cascade(*engine_, "plain", roots, false);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().text(), "dependent forget exceeds the work limit of 10000");
  // Both refusals left all the rows in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 10001);

  ok("DELETE FROM memory_edges");
  // Without the edge the set is exactly 10,000, which is still allowed.
  auto exact = forget_cascade(*engine_, "plain", roots, false);
  ASSERT_TRUE(exact) << error_text(exact);
  EXPECT_EQ(exact->rows_deleted, 10000u);
}

TEST_F(CascadeTest, ARootOfAnotherRegionIsRefused) {
  ASSERT_TRUE(engine_->create_region("other", mock()));
  const std::int64_t foreign = remember_ok("other", atom("x"));
  remember_ok("plain", atom("y"));
  auto r = forget_cascade(*engine_, "plain", std::vector<std::int64_t>{foreign}, false);
  ASSERT_FALSE(r);
  // A root from elsewhere fails the whole call, with both regions named, where a plain forget
  // passes over an id it does not find.
  EXPECT_EQ(r.error().text(), fmt::format("cascade root {} belongs to region 'other', not 'plain'", foreign));
}

// ---------------------------------------------------------------------------
// Model-free forget

TEST_F(ForgetTest, MaintenanceForgetNeedsNoAttachmentAndChecksTables) {
  const std::int64_t a = remember_ok("sealed", atom("alpha"));
  const std::int64_t p = remember_ok("plain", atom("plain"));
  auto m = MemoryMaintenance::open(core_);
  ASSERT_TRUE(m) << error_text(m);
  // The engine is destroyed first, so what follows runs on the maintenance object and the database
  // core alone.
  engine_.reset();

  auto r = m->forget("Sealed", std::vector<std::int64_t>{a}, false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->erased_count, 1u);
  EXPECT_EQ(r->rows_deleted, 1u);

  ok("DROP TABLE memory_similarity_edges");
  // A missing similarity table is tolerated: the forget goes ahead without it.
  auto without = m->forget("plain", std::vector<std::int64_t>{p}, false);
  ASSERT_TRUE(without) << error_text(without);
  EXPECT_EQ(without->rows_deleted, 1u);

  const std::int64_t q = [&] {
    // engine_ is gone, so a temporary engine writes one more atom. It is destroyed when the lambda
    // returns, before the tables are altered.
    auto e = open_engine();
    EXPECT_TRUE(e->create_region("plain", mock()));
    return remember(*e, "plain", atom("q"), {}, nullptr).value();
  }();
  ok("DROP TABLE memory_idempotency");
  ok("CREATE TABLE memory_idempotency (region_id INTEGER PRIMARY KEY)");
  // A table that exists without the atom_id column is treated differently from a missing one: the
  // bindings in it cannot be matched to atoms, so the forget is refused.
  auto refused = m->forget("plain", std::vector<std::int64_t>{q}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "memory maintenance cannot safely erase atoms: table 'memory_idempotency' lacks atom_id");
  // The region is looked up even for an empty list, so an unknown name is an error here.
  auto missing = m->forget("nowhere", {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "region 'nowhere' not found (call create_region first)");
}

}  // namespace
}  // namespace quorvel::mem::testing
