// Creating and attaching regions: case-folded names, the mismatch refusals,
// model ids, id sequences, encrypted regions and their key slots, identity,
// and regions erased or changed under another engine.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "mem/core/tables.h"
#include "mem_fixture.h"
#include "sql/json/json_ops.h"

namespace quorvel::mem {
namespace {

using testing::error_text;
using testing::MemDb;
using testing::MemDbNoRegionKeys;
using testing::mock;
using testing::model;

TEST_F(MemDb, CreatingAgainUnderAnotherCaseAttachesTheSameRegion) {
  auto engine = open_engine();
  auto first = engine->create_region("Notes", mock());
  ASSERT_TRUE(first) << first.error().text();
  auto again = engine->create_region("NOTES", mock());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // The name is stored folded, and a plaintext region has no key slot, hence the Null.
  EXPECT_EQ(rows("SELECT id, name, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot FROM memory_regions"),
            "Integer(1) Text(\"notes\") Integer(8) Text(\"cosine\") Text(\"mock-fnv1a-bow-v1\") Integer(0) Null\n");
  EXPECT_TRUE(conn().table_schema("memory_atoms_d8_cosine"));
  auto h = engine->attached_region("notes");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->atom_table, "memory_atoms_d8_cosine");
  EXPECT_FALSE(h->encrypted());
  // Non-ASCII letters are not folded.
  ASSERT_TRUE(engine->create_region("\xC3\x89T\xC3\x89", mock()));
  // The ASCII T in the middle is folded while the accented capitals stay, so this spelling finds
  // the region and the one with small accented letters does not.
  EXPECT_TRUE(engine->attached_region("\xC3\x89t\xC3\x89"));
  EXPECT_FALSE(engine->attached_region("\xC3\xA9t\xC3\xA9"));
}

TEST_F(MemDb, AnotherEngineMustAttachBeforeUse) {
  auto a = open_engine();
  auto b = open_engine();
  ASSERT_TRUE(a->create_region("notes", mock()));
  auto missing = b->attached_region("notes");
  ASSERT_FALSE(missing);
  // The two failures are told apart by the stored row: a region that exists but is not attached
  // here gives RegionNotAttached, a name without a row gives RegionNotFound.
  EXPECT_EQ(missing.error().kind(), MemError::Kind::RegionNotAttached);
  auto none = b->attached_region("nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), MemError::Kind::RegionNotFound);
  // Creating with a matching shape attaches the existing region, which is how a second engine
  // gains access.
  ASSERT_TRUE(b->create_region("notes", mock()));
  EXPECT_TRUE(b->attached_region("notes"));
}

TEST_F(MemDb, MismatchesAreRefusedAttachedOrNot) {
  auto a = open_engine();
  auto b = open_engine();  // sees the row without an attachment
  ASSERT_TRUE(a->create_region("notes", model("m1")));
  struct Case {
    EmbedderPtr embedder;
    bool encrypted;
    std::string attached_text;  // engine a
    std::string row_text;       // engine b
  };
  // Each case differs from the stored region in one property, so the message can be tied to that
  // property. The two expected texts differ just for encryption, where engine a answers from its
  // attachment and engine b from the row.
  const Case cases[] = {
      {model("m1", 16), false,
       "region 'notes' exists with dim 8, embedder has dim 16; use an embedder of dim 8 for it, or call "
       "reembed_region to recompute its vectors at dim 16",
       "region 'notes' exists with dim 8, embedder has dim 16; use an embedder of dim 8 for it, or call "
       "reembed_region to recompute its vectors at dim 16"},
      {model("m1", 8, RegionMetric::L2), false, "region 'notes' exists with metric cosine, embedder has l2",
       "region 'notes' exists with metric cosine, embedder has l2"},
      {model("m2"), false,
       "region 'notes' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' and only the "
       "label is wrong, call reclassify_region, and if they came from 'm1' and you want 'm2', call reembed_region",
       "region 'notes' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' and only the "
       "label is wrong, call reclassify_region, and if they came from 'm1' and you want 'm2', call reembed_region"},
      {model("m1"), true, "region 'notes' already attached with encrypted=false",
       "region 'notes' exists with encrypted=false, requested encrypted=true"},
  };
  for (const Case& c : cases) {
    auto create = [&](MemoryEngine& e) {
      return c.encrypted ? e.create_encrypted_region("notes", c.embedder) : e.create_region("notes", c.embedder);
    };
    EXPECT_EQ(error_text(create(*a)), c.attached_text);
    EXPECT_EQ(error_text(create(*b)), c.row_text);
  }
  // A refused attempt must not leave an attachment behind.
  EXPECT_FALSE(b->attached_region("notes"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_regions"), "Integer(1)\n");
  // The one region took id 1 and the refusals drew none from the sequence; otherwise this would be
  // above 2.
  EXPECT_EQ(meta("next_region_id"), 2);
}

TEST_F(MemDb, EncryptedRegionRefusesPlaintextAttach) {
  auto a = open_engine();
  auto b = open_engine();
  ASSERT_TRUE(a->create_encrypted_region("vault", mock()));
  // The opposite direction of the encryption mismatch: a caller asking for a plaintext region must
  // not be handed an encrypted one, whether its engine has it attached or just finds the row.
  EXPECT_EQ(error_text(a->create_region("vault", mock())), "region 'vault' already attached with encrypted=true");
  EXPECT_EQ(error_text(b->create_region("Vault", mock())),
            "region 'vault' exists with encrypted=true, requested encrypted=false");
}

TEST_F(MemDb, ModelIdsAreTrimmedAndPlaceholdersRefused) {
  auto engine = open_engine();
  // Placeholders are matched after trimming and without regard to case. The last one starts with a
  // no-break space (U+00A0); its literal is split because the hex escape would otherwise swallow
  // the letters "defa" as further digits.
  for (const char* id : {"unknown", " Unknown ", "DEFAULT", "\xC2\xA0" "default\t"})
    EXPECT_EQ(error_text(engine->create_region("r", model(id))),
              fmt::format("model id '{}' is a placeholder; supply the embedder's stable model id",
                          sql::trim_white_space(id)))
        << id;
  // An id that trims to nothing counts as empty. The last one is an ideographic space (U+3000), so
  // trimming has to know Unicode white space and not just ASCII.
  for (const char* id : {"", "  ", "\xE3\x80\x80"})
    EXPECT_EQ(error_text(engine->create_region("r", model(id))), "model id must not be empty");
  EXPECT_EQ(error_text(engine->create_region("r", model("m", 0))), "embedding dimension must be at least 1, got 0");
  // One past the largest accepted dimension. Zero has a message of its own, checked above.
  EXPECT_EQ(error_text(engine->create_region("r", model("m", 65536))),
            "embedding dimension must be between 1 and 65535, got 65536");
  // The refusals came before any row was written.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_regions"), "Integer(0)\n");

  ASSERT_TRUE(engine->create_region("r", model("  minilm-v2 ")));
  EXPECT_EQ(rows("SELECT model_id FROM memory_regions"), "Text(\"minilm-v2\")\n");
  auto other = open_engine();
  // The trimmed id attaches to the region created with the padded one, since both reduce to the
  // same stored text.
  EXPECT_TRUE(other->create_region("r", model("minilm-v2")));
  EXPECT_EQ(*engine->attached_region("r")->model_id, "minilm-v2");
}

TEST_F(MemDb, IdSequenceRefusesOverflowAndNegativeValues) {
  auto engine = open_engine();
  // The largest 64-bit signed value: handing out even one id would need a next value that does not
  // fit.
  ok("UPDATE memory_meta SET value = 9223372036854775807 WHERE key = 'next_atom_id'");
  auto r = allocate_id_range(conn(), "next_atom_id", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "memory_meta key 'next_atom_id' id sequence overflowed");
  // A refused allocation leaves the stored value alone.
  EXPECT_EQ(meta("next_atom_id"), INT64_MAX);
  ok("UPDATE memory_meta SET value = -4 WHERE key = 'next_atom_id'");
  EXPECT_EQ(allocate_id_range(conn(), "next_atom_id", 1).error().text(),
            "memory_meta key 'next_atom_id' contains negative next id -4");
  EXPECT_EQ(allocate_id_range(conn(), "nope", 1).error().text(), "memory_meta missing key 'nope'");
  ok("UPDATE memory_meta SET value = 10 WHERE key = 'next_atom_id'");
  // The call returns the first id of the range and advances the sequence by the count: from 10,
  // five ids are 10 to 14 and the next value is 15.
  ASSERT_EQ(allocate_id_range(conn(), "next_atom_id", 5).value(), 10);
  EXPECT_EQ(meta("next_atom_id"), 15);
}

TEST_F(MemDbNoRegionKeys, EncryptedRegionsNeedRegionKeys) {
  auto engine = open_engine();
  auto r = engine->create_encrypted_region("vault", mock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemError::Kind::Database);
  EXPECT_EQ(r.error().text(), "per-region cryptographic erasure is not enabled for this database");
  // The refusal must leave no region row, or the name would be taken by a region without a key.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_regions"), "Integer(0)\n");
  // The core's own refusal reads the same through the engine's conversion.
  const crypto::WrappedKey wrapped{};
  auto core_refusal = core_->allocate_region_key(1, wrapped);
  ASSERT_FALSE(core_refusal);
  EXPECT_EQ(MemError::from_db(core_refusal.error()).text(),
            "per-region cryptographic erasure is not enabled for this database");
}

// The live region slots as (region id, generation) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> live_slots(database::DatabaseCore& db) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto live = db.live_region_slots();
  // A non-fatal check, because the ASSERT macros need a function returning void. On failure the
  // test is marked failed and the list comes back empty.
  EXPECT_TRUE(live) << live.error().text();
  if (live)
    for (const auto& r : *live) out.emplace_back(r.region_id, r.generation);
  return out;
}

TEST_F(MemDb, EncryptedRegionBindsALiveSlotAndDerivesItsKeys) {
  auto engine = open_engine();
  // Creation ties three things together: the region id, a key slot held by the core, and the
  // generation stored in the row. The checks below compare them pairwise.
  auto id = engine->create_encrypted_region("vault", mock());
  ASSERT_TRUE(id) << id.error().text();
  auto h = engine->attached_region("vault");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->encrypted());
  ASSERT_TRUE(h->identity_mac_key);
  EXPECT_EQ(h->atom_table, "memory_atoms_d8_cosine_enc");
  // The handle's two keys must not be the same bytes, though both come from one region slot.
  EXPECT_NE(h->atom_wrap_key->bytes, h->identity_mac_key->bytes);
  auto slots = live_slots(*core_);
  ASSERT_EQ(slots.size(), 1u);
  // The core's slot names the region by id, and the row in turn stores the slot's generation, so
  // either side can tell when the other no longer belongs to it.
  EXPECT_EQ(slots[0].first, static_cast<std::uint64_t>(*id));
  EXPECT_EQ(rows("SELECT encrypted, rsk_gen FROM memory_regions"),
            fmt::format("Integer(1) Integer({})\n", slots[0].second));

  // Another engine attaching derives the same keys from the slot.
  auto other = open_engine();
  ASSERT_TRUE(other->create_encrypted_region("VAULT", mock()));
  auto h2 = other->attached_region("vault");
  // Both engines must arrive at identical keys; otherwise an atom written through one could not be
  // read through the other.
  EXPECT_EQ(h2->atom_wrap_key->bytes, h->atom_wrap_key->bytes);
  EXPECT_EQ(h2->identity_mac_key->bytes, h->identity_mac_key->bytes);
}

TEST_F(MemDb, FailedCommitOfAnEncryptedRegionTombstonesItsSlotAndSkipsItsId) {
  auto engine = open_engine();
  // The first region also creates the atom table, which takes extra statements. It is made up
  // front so that the next two creations run the same sequence.
  ASSERT_TRUE(engine->create_encrypted_region("a", mock()));  // 1: creates the atom table
  // Counts the statements of a creation into an existing table: its last is
  // the COMMIT of the row.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(engine->create_encrypted_region("b", mock()));  // 2
  const long statements = mem::testing::memory_statements_seen();
  // Positions count from 0, so the last of n statements is n - 1, which is the COMMIT.
  mem::testing::fail_memory_statement_at(statements - 1);
  auto failed = engine->create_encrypted_region("c", mock());  // 3, never bound
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(failed);
  // Compares the end of the text, which leaves room for context put in front of the injected
  // message.
  EXPECT_TRUE(failed.error().text().ends_with("injected memory statement failure")) << failed.error().text();
  EXPECT_EQ(rows("SELECT name FROM memory_regions ORDER BY id"), "Text(\"a\")\nText(\"b\")\n");
  EXPECT_FALSE(engine->attached_region("c"));
  auto slots = live_slots(*core_);
  // The slots of regions 1 and 2. The one allocated for id 3 before the failed COMMIT must no
  // longer be live, as no row refers to it.
  ASSERT_EQ(slots.size(), 2u);
  for (const auto& [region, gen] : slots) EXPECT_NE(region, 3u);
  // The id was consumed: the next region takes the following one.
  EXPECT_EQ(engine->create_encrypted_region("c", mock()).value(), 4);
  // Regions 1, 2 and 4.
  EXPECT_EQ(live_slots(*core_).size(), 3u);
}

TEST_F(MemDb, FailedCommitOfAPlaintextRegionGivesItsIdBack) {
  auto engine = open_engine();
  ASSERT_TRUE(engine->create_region("a", mock()));
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(engine->create_region("b", mock()));
  // The argument is evaluated before the call restarts the count, so this still sees the number of
  // statements that creating "b" took.
  mem::testing::fail_memory_statement_at(mem::testing::memory_statements_seen() - 1);
  EXPECT_TRUE(error_text(engine->create_region("c", mock())).ends_with("injected memory statement failure"));
  mem::testing::fail_memory_statement_at(-1);
  // Unlike the encrypted case above, where the next region got 4 after losing 3, the rollback
  // returns the id here. No key slot was tied to it.
  EXPECT_EQ(engine->create_region("c", mock()).value(), 3);
}

// Where a region's row says its key lives. Together with the region id these two values are what
// forget_region_key takes to name the key to erase.
struct RegionSlot {
  std::uint32_t slot;
  std::uint64_t gen;
};

// The name must be in its stored, folded form and free of quotes, since it is put into the SQL as
// it stands. Use it for encrypted regions: a plaintext one stores NULL in rsk_slot.
RegionSlot slot_of(sql::Connection& conn, std::string_view name) {
  auto r = conn.query(fmt::format("SELECT rsk_slot, rsk_gen FROM memory_regions WHERE name = '{}'", name));
  EXPECT_TRUE(r && r->rows.size() == 1);
  return {static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
          static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
}

TEST_F(MemDb, ErasingARegionKeyDetachesItInEveryEngine) {
  auto a = open_engine();
  auto b = open_engine();
  auto id = a->create_encrypted_region("vault", mock());
  ASSERT_TRUE(id);
  ASSERT_TRUE(b->create_encrypted_region("vault", mock()));
  // Keeps a handle from before the erasure, to be tried again after the key is gone.
  auto held = b->attached_region("vault");
  ASSERT_TRUE(held);
  const RegionSlot s = slot_of(conn(), "vault");
  {
    // The erasure hands the entries it detaches to the guard, which drops them after it releases
    // its locks. The inner scope ends the guard before the engines are used again.
    EngineSessionGuard guard(*core_);
    ASSERT_TRUE(core_->forget_region_key(guard.deferred(), s.slot, static_cast<std::uint64_t>(*id), s.gen));
    EXPECT_EQ(guard.deferred().size(), 2u);  // one detached entry per engine
  }
  // The row survives the erasure, so a plain lookup reports the region as not attached. The
  // forgotten state shows when something needs the key, as the attach below does.
  EXPECT_EQ(b->attached_region("vault").error().kind(), MemError::Kind::RegionNotAttached);
  EXPECT_EQ(a->attached_region("vault").error().kind(), MemError::Kind::RegionNotAttached);

  auto forgotten = b->create_encrypted_region("vault", mock());
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().kind(), MemError::Kind::RegionForgotten);
  EXPECT_EQ(forgotten.error().text(), "region 'vault' has been forgotten: its content key was cryptographically erased");
  // Reading the identity needs no attachment, yet it too reports a dead key instead of returning
  // the row's fields.
  auto identity = b->region_identity("vault");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind(), MemError::Kind::RegionForgotten);

  // A handle taken before the erasure fails revalidation the same way.
  auto c = sql::Connection::open(core_);
  ASSERT_TRUE(c);
  // Holding a handle does not outlast the erasure: revalidation looks at the current state again
  // instead of relying on the keys the handle carries.
  auto stale = held->revalidate(*b, **c, "vault", false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), MemError::Kind::RegionForgotten);

  // A released engine no longer hears of erasures.
  b.reset();
  ASSERT_TRUE(a->create_region("plain", mock()));
  // Vault took id 1, so "plain" is region 2. Eviction goes by region id and detaches a plaintext
  // region as well, although it has no key.
  EXPECT_EQ(core_->evict_region_key(2).size(), 1u);  // engine a's entry only
  EXPECT_FALSE(a->attached_region("plain"));
}

TEST_F(MemDb, ReattachingAnAttachedRegionWithADeadKeyDetachesIt) {
  auto engine = open_engine();
  auto id = engine->create_encrypted_region("vault", mock());
  ASSERT_TRUE(id);
  // The slot is rebound to another generation behind the engine's back.
  ok(fmt::format("UPDATE memory_regions SET rsk_gen = rsk_gen + 7 WHERE id = {}", *id));
  auto r = engine->create_encrypted_region("vault", mock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemError::Kind::RegionForgotten);
  // Being attached already is no shortcut: the create call checks the key again, and on failure
  // removes the entry so that later calls cannot go on using the old one.
  EXPECT_FALSE(engine->registry().entry("vault"));
}

TEST_F(MemDb, RegionIdentityReadsTheRowWithoutAttaching) {
  auto a = open_engine();
  // Dimension and metric differ from those used elsewhere in these tests, so the values read back
  // below must come from the row.
  ASSERT_TRUE(a->create_encrypted_region("Vault", model("m1", 24, RegionMetric::Inner)));
  auto b = open_engine();
  auto missing = b->region_identity("none");
  // An unknown name is a successful result holding an empty optional, unlike attached_region,
  // which answers with an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto id = b->region_identity("VAULT");
  ASSERT_TRUE(id && *id) << (id ? "" : id.error().text());
  EXPECT_EQ((*id)->name, "vault");
  EXPECT_EQ((*id)->dim, 24);
  EXPECT_EQ((*id)->metric, RegionMetric::Inner);
  EXPECT_TRUE((*id)->encrypted);
  EXPECT_EQ((*id)->model_id, "m1");
  // Asking for the identity left the engine unattached.
  EXPECT_FALSE(b->attached_region("vault"));
}

TEST_F(MemDb, RevalidationFollowsTheStoredRow) {
  auto engine = open_engine();
  ASSERT_TRUE(engine->create_region("notes", mock()));
  auto h = engine->attached_region("notes");
  ASSERT_TRUE(h);
  // Runs the check with the last argument false, as for an ordinary read or write, and turns the
  // result into "ok" or the error text.
  auto check = [&]() -> std::string {
    auto r = h->revalidate(*engine, conn(), "notes", false);
    return r ? "ok" : r.error().text();
  };
  EXPECT_EQ(check(), "ok");
  // Changes the row without telling the engine. The handle still carries dimension 8, and
  // comparing it with the stored 768 is what exposes it as stale.
  ok("UPDATE memory_regions SET embedding_dim = 768 WHERE name = 'notes'");
  EXPECT_EQ(check(),
            "region 'notes' was re-embedded to 'mock-fnv1a-bow-v1' (768 dim) while this handle was in use; "
            "re-attach it before reading or writing again");
  // The dimension goes back to 8, so the mark in the metadata is now the sole reason for the
  // refusal.
  ok("UPDATE memory_regions SET embedding_dim = 8, metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
     "\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}' WHERE name = "
     "'notes'");
  EXPECT_EQ(check(), "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it");
  // Attaching is fenced by the mark just as using a handle is, although shape and model match the
  // stored row.
  EXPECT_EQ(error_text(engine->create_region("notes", mock())),
            "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it");
  // A repair-phase mark passes for the refresh only when it names the stored provenance.
  ok("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"mock-fnv1a-bow-v1\",\"reembed_to_dim\":8,"
     "\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":0,\"reembed_phase\":\"repair\"}' WHERE name = "
     "'notes'");
  EXPECT_TRUE(h->revalidate(*engine, conn(), "notes", true));
  // With false the same mark refuses the handle, so an ordinary caller stays out until the repair
  // is finished.
  EXPECT_FALSE(h->revalidate(*engine, conn(), "notes", false));
  ok("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":8,"
     "\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":0,\"reembed_phase\":\"repair\"}' WHERE name = "
     "'notes'");
  // The mark names m2 while the row still stores mock-fnv1a-bow-v1. In the repair phase the two
  // must agree, so even the refresh is turned away.
  EXPECT_EQ(h->revalidate(*engine, conn(), "notes", true).error().text(),
            "memory region 1 has a repair mark that disagrees with its stored provenance");
  // Clears the mark first, so that the flag check is what fails: 2 is neither of the two values
  // allowed for encrypted.
  ok("UPDATE memory_regions SET metadata = NULL, encrypted = 2 WHERE name = 'notes'");
  EXPECT_EQ(check(), "stored encrypted must be INTEGER 0 or 1, got Integer(2)");
  // The lookup goes by name, so a renamed row reads as a missing region although its id is
  // unchanged.
  ok("UPDATE memory_regions SET encrypted = 0, name = 'renamed' WHERE name = 'notes'");
  EXPECT_EQ(check(), "region 'notes' not found (call create_region first)");

  // The stale handle is detached after RegionNotFound, only while the entry
  // still names its region.
  auto r = h->revalidate(*engine, conn(), "notes", false);
  {
    EngineSessionGuard guard(*core_);
    // The id is one off, as if the name had been attached anew to another region in the meantime.
    // The entry must stay, or a late error would detach the newer attachment.
    detach_stale_region_after_error(*engine, "notes", h->region_id + 1, r.error(), guard);
    EXPECT_TRUE(engine->registry().entry("notes"));
    detach_stale_region_after_error(*engine, "notes", h->region_id, r.error(), guard);
    // The detached entry is passed to the guard, to be dropped once the locks are released.
    EXPECT_EQ(guard.deferred().size(), 1u);
  }
  EXPECT_FALSE(engine->registry().entry("notes"));
  // With the entry gone the lookup falls through to the stored rows, where the name no longer
  // exists.
  EXPECT_EQ(engine->attached_region("notes").error().kind(), MemError::Kind::RegionNotFound);
}

// Only sealed recall reads the high-water mark: attaching a plaintext region
// walks none of its atoms for one, and the mark starts at 0.
TEST_F(MemDb, AttachingAPlaintextRegionLooksUpNoHighWaterMark) {
  auto a = open_engine();
  ASSERT_TRUE(a->create_region("r1", mock()));
  ASSERT_TRUE(a->create_region("r2", mock()));
  // Inserts the atoms by hand with ids 5 and 9, so the two regions have different highest ids and
  // a lookup at attach time would leave a non-zero mark.
  ok("INSERT INTO memory_atoms_d8_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at) VALUES "
     "(5, 1, 'k', CAST('[0,0,0,0,0,0,0,1]' AS VECTOR(8)), 'null', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP), "
     "(9, 2, 'k', CAST('[0,0,0,0,0,0,0,1]' AS VECTOR(8)), 'null', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  // A second engine, for which the create calls merely attach, so the counts below are those of
  // attaching.
  auto b = open_engine();
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(b->create_region("r1", mock()));
  const long first = mem::testing::memory_statements_seen();
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(b->create_region("r2", mock()));
  // The two attachments take the same number of statements; work that depended on a region's atoms
  // could make them differ.
  EXPECT_EQ(mem::testing::memory_statements_seen(), first);
  EXPECT_EQ(b->attached_region("r1")->high_water->load(), 0);
  EXPECT_EQ(b->attached_region("r2")->high_water->load(), 0);
}

}  // namespace
}  // namespace quorvel::mem

namespace quorvel::mem {
namespace {

using testing::MemDb;
using testing::mock;

// A sealed index holding a fixed set of atoms.
class FakeSealedIndex final : public SealedAnnEntry {
 public:
  explicit FakeSealedIndex(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
  // Searches the whole list for each id, so it does not depend on the order of the ids passed in.
  // An empty span gives false.
  bool holds_any_atom(std::span<const std::int64_t> sorted_ids) const override {
    for (std::int64_t id : sorted_ids)
      if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return true;
    return false;
  }

 private:
  std::vector<std::int64_t> ids_;
};

TEST_F(MemDb, ErasedAtomsDropTheSealedIndexesThatHoldThemInEveryEngine) {
  auto a = open_engine();
  auto b = open_engine();
  ASSERT_TRUE(a->create_encrypted_region("one", mock()));
  ASSERT_TRUE(a->create_encrypted_region("two", mock()));
  ASSERT_TRUE(b->create_encrypted_region("one", mock()));
  // Puts a fake index into the region's cache under the exclusive lock, since that cache is shared
  // with other users of the region. The region must be attached in that engine.
  auto install = [](MemoryEngine& e, std::string_view name, std::vector<std::int64_t> ids) {
    auto h = e.attached_region(name);
    ASSERT_TRUE(h);
    auto lock = h->key_guard->lock_exclusive();
    h->key_guard->cache() = std::make_shared<FakeSealedIndex>(std::move(ids));
  };
  install(*a, "one", {1, 2});
  install(*a, "two", {3});
  install(*b, "one", {2});
  // Atom 2 is held by region "one" in both engines, and -5 by none of the indexes.
  const std::int64_t erased[] = {2, -5};
  auto taken = core_->notify_erasure_listeners(erased);
  // The dropped indexes are returned to the caller: one from each engine. Region "two" holds just
  // atom 3 and keeps its index.
  EXPECT_EQ(taken.size(), 2u);
  // Tells whether an index is still cached. Reading takes the shared lock, the counterpart of the
  // exclusive one used to install.
  auto cache_of = [](MemoryEngine& e, std::string_view name) {
    auto h = e.attached_region(name);
    auto lock = h->key_guard->lock_shared();
    return h->key_guard->cache() != nullptr;
  };
  EXPECT_FALSE(cache_of(*a, "one"));
  EXPECT_TRUE(cache_of(*a, "two"));
  EXPECT_FALSE(cache_of(*b, "one"));
  const std::int64_t negative[] = {-1};
  // An erasure that touches no cached index returns nothing to drop.
  EXPECT_TRUE(core_->notify_erasure_listeners(negative).empty());
}

TEST_F(MemDb, ConcurrentCreationsOfOneNameMakeOneRegion) {
  auto a = open_engine();
  auto b = open_engine();
  // Sized before the threads start, and each thread writes its own element, so the list needs no
  // lock. The -1 stands for a failed creation.
  std::vector<std::int64_t> ids(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd threads use engine b and even ones engine a, while the spelling changes every two
      // threads. The eight threads thus cover each pair of engine and spelling twice: 0 and 4 use
      // a with "Shared", 3 and 7 use b with "SHARED".
      MemoryEngine& e = i % 2 ? *a : *b;
      auto r = i % 4 < 2 ? e.create_encrypted_region("Shared", mock()) : e.create_encrypted_region("SHARED", mock());
      ids[i] = r ? *r : -1;
    });
  // The joins must come before the ids are read, as they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (std::int64_t id : ids) EXPECT_EQ(id, 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_regions"), "Integer(1)\n");
  // A thread that lost the race must not leave a live key slot behind, which the row count alone
  // would not show.
  EXPECT_EQ(live_slots(*core_).size(), 1u);
}

TEST_F(MemDb, ARegionsRowsLiveInItsTableAndItsReembeddingTarget) {
  auto engine = open_engine();
  ASSERT_TRUE(engine->create_encrypted_region("r", mock()));
  auto row = select_region_row_by_name(conn(), "r");
  ASSERT_TRUE(row && *row);
  // Without a mark the region's rows live in the one table that its own shape names.
  EXPECT_EQ(region_atom_tables(conn(), **row).value(), std::vector<std::string>{"memory_atoms_d8_cosine_enc"});
  ok("UPDATE memory_regions SET metadata = '{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":16,"
     "\"reembed_to_metric\":\"l2\",\"reembed_done_through\":3,\"reembed_phase\":\"vectors\"}'");
  // The row was read before the update, so the mark must be fetched through the connection. The
  // target takes dimension and metric from the mark and the _enc suffix from the region: 16 and l2
  // give memory_atoms_d16_l2_enc, listed after the current table.
  EXPECT_EQ(region_atom_tables(conn(), **row).value(),
            (std::vector<std::string>{"memory_atoms_d8_cosine_enc", "memory_atoms_d16_l2_enc"}));
}

TEST_F(MemDb, SessionGuardDropsItsItemsAfterUnlocking) {
  struct Probe {
    Probe(std::mutex* s, std::mutex* w, bool* u) : session(s), write(w), unlocked(u) {}
    std::mutex* session;
    std::mutex* write;
    bool* unlocked;
    ~Probe() {
      // Tries both mutexes at the moment of destruction and gives back what it got. It must not
      // run on a thread that still holds one of them: try_lock on a std::mutex already owned by
      // the caller is undefined.
      const bool s = session->try_lock(), w = write->try_lock();
      if (s) session->unlock();
      if (w) write->unlock();
      *unlocked = s && w;
    }
  };
  // Starts as false, so a probe that was never destroyed fails the test as well.
  bool unlocked = false;
  {
    EngineSessionGuard guard(*core_);
    // Takes the write lock on top of the session lock, so the test covers the release of both.
    guard.lock_write();
    // Built in place: no temporary runs the check while the locks are held.
    auto probe = std::make_shared<Probe>(&core_->memory_operation_mutex(), &core_->memory_write_mutex(), &unlocked);
    // After the move the guard holds the sole reference, so the probe's destructor runs when the
    // guard drops its items at the end of this scope.
    guard.defer(std::move(probe));
  }
  EXPECT_TRUE(unlocked);
}

}  // namespace
}  // namespace quorvel::mem
