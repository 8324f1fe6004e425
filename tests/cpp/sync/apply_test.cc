// Patch application: plain writes and deletions, the conditional begin, and
// the CRDT merge rule (version order, then record bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/apply.h"
#include "sync/sync_db_util.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::create_db;
using testing::put_rows;
using testing::TempDir;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// gtest builds a new fixture for each test, so tests share no tables or generations. dir stays
// ahead of db because db's initializer takes its path from dir, and because members are destroyed
// in reverse order, which drops db's reference first.
struct ApplyTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> db = create_db(dir.file("r.db"));

  std::uint64_t generation() { return db->manager()->generation(); }
  // A failed read and an absent key both come back as nullopt, so a check against nullopt does not
  // tell the two apart.
  std::optional<Bytes> get(std::string_view table, std::string_view key) {
    auto r = db->begin_read();
    auto v = r.get(table, page::as_bytes(key));
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  // Writes without going through apply_patch, so a test can plant bytes that are no valid record,
  // or commit as a second writer.
  void store(std::string_view table, std::string_view key, const Bytes& value) {
    testing::store_value(*db, table, key, value);
  }
};

PatchEntry put(std::string_view k, std::string_view v) { return PatchEntry{{}, b(k), b(v), PatchEntryKind::Put}; }
PatchEntry tomb(std::string_view k) { return PatchEntry{{}, b(k), {}, PatchEntryKind::Tombstone}; }

TEST_F(ApplyTest, PlainPatchWritesDeletesAndCreatesTheTable) {
  // Entries take effect in list order: a is written as 1 and then 3, b is written and then
  // deleted. Each of the five counts as applied, even the deletion of a key that was not there.
  const Patch p{{put("a", "1"), put("b", "2"), tomb("missing"), put("a", "3"), tomb("b")}, 7, false};
  auto r = apply_patch(*db, "fresh", p, generation());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->stale);
  EXPECT_EQ(r->applied, 5u);
  EXPECT_EQ(r->kept + r->unchanged, 0u);
  EXPECT_EQ(r->generation, generation());
  EXPECT_EQ(get("fresh", "a"), b("3"));
  EXPECT_EQ(get("fresh", "b"), std::nullopt);

  // The next patch applies on the generation the last one produced.
  auto again = apply_patch(*db, "fresh", Patch{{put("c", "4")}, 7, false}, r->generation);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->stale);
  EXPECT_EQ(get("fresh", "c"), b("4"));

  // A patch with no entries still creates its table, which the open_table check below confirms.
  auto empty = apply_patch(*db, "empty", Patch{}, generation());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->applied, 0u);
  auto read = db->begin_read();
  EXPECT_TRUE(read.open_table("empty"));
}

TEST_F(ApplyTest, StaleGenerationWritesNothing) {
  put_rows(*db, "t", 0, 3);
  // Must be read before the store below. That store goes to a different table, yet it makes the
  // patch for t stale, so the condition covers the whole database and not one table.
  const std::uint64_t advertised = generation();
  store("other", "k", b("v"));  // another writer commits after the list was advertised
  auto r = apply_patch(*db, "t", Patch{{put("key0", "changed")}, 1, false}, advertised);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->stale);
  EXPECT_NE(get("t", "key0"), b("changed"));
  // The writer slot is free again.
  EXPECT_TRUE(db->begin_write());
}

TEST_F(ApplyTest, RefusalsLeaveTheTableAsItWas) {
  put_rows(*db, "t", 0, 3);
  auto invalid = apply_patch(*db, "t", Patch{{PatchEntry{{}, b("k"), b("v"), PatchEntryKind::Tombstone}}, 1, false},
                             generation());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "sync error: invalid patch entry 0: physical tombstone carries a value");

  // With a write transaction held open, apply_patch returns an error instead of waiting for the
  // slot.
  auto writer = db->begin_write();
  ASSERT_TRUE(writer);
  auto busy = apply_patch(*db, "t", Patch{{put("key0", "x")}, 1, false}, generation());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(core::DbError::Kind::WriteTransactionActive));
  // Frees the slot, so that the next apply is stopped by the cancel token and not by this writer.
  writer->reset();

  // A cancelled apply drops its transaction: nothing of the patch lands.
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  auto cancelled = apply_patch(*db, "t", Patch{{put("key0", "x"), put("new", "y")}, 1, false}, generation());
  // The token has to go before get() reads: an interrupted read would also give nullopt, and the
  // last check would prove nothing.
  db->set_cancel(nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::DbError::Kind::Interrupted));
  EXPECT_EQ(get("t", "new"), std::nullopt);
}

Bytes record(PatchEntryKind kind, CrdtMeta m, std::string_view data = {}) {
  return encode_crdt_value(kind, m, b(data));
}

TEST_F(ApplyTest, CrdtMergeRule) {
  using K = PatchEntryKind;
  const CrdtMeta v1{10, 0, 5};
  Bytes padded = record(K::Put, v1, "old");
  padded[1] = 9;  // same version, non-canonical padding
  Bytes tomb_tail = record(K::Tombstone, v1);
  tomb_tail.push_back(1);
  // stored is planted as raw bytes beforehand, or skipped when empty; want is the whole record
  // expected afterwards. The counts are checked too, since kept and unchanged can leave the same
  // bytes behind.
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    K kind;
    CrdtMeta meta;
    std::string data;
    Bytes want;
    int applied, kept, unchanged;
  };
  // Versions compare by time (signed, so -1 is before 0), then counter, then node (unsigned, so
  // UINT64_MAX is above 1). On a tie a tombstone beats a put, then the greater data wins, and a
  // prefix loses: ab is below abc. A stored value too short to be a record counts as nothing
  // stored. The last two cases end with the stored record in canonical form, although the entry
  // itself counts as kept or unchanged.
  const Case cases[] = {
      {"nothing stored", std::nullopt, K::Put, v1, "new", record(K::Put, v1, "new"), 1, 0, 0},
      {"short value overwritten", b("short"), K::Put, v1, "new", record(K::Put, v1, "new"), 1, 0, 0},
      {"greater time", record(K::Put, v1, "old"), K::Put, {11, 0, 0}, "new", record(K::Put, {11, 0, 0}, "new"), 1, 0, 0},
      {"greater counter", record(K::Put, v1, "old"), K::Put, {10, 1, 0}, "new", record(K::Put, {10, 1, 0}, "new"), 1, 0, 0},
      {"greater node", record(K::Put, v1, "old"), K::Put, {10, 0, 6}, "new", record(K::Put, {10, 0, 6}, "new"), 1, 0, 0},
      {"signed time", record(K::Put, {-1, 0, 0}, "old"), K::Put, {0, 0, 0}, "new", record(K::Put, {0, 0, 0}, "new"), 1, 0, 0},
      {"unsigned node", record(K::Put, {0, 0, UINT64_MAX}, "old"), K::Put, {0, 0, 1}, "new",
       record(K::Put, {0, 0, UINT64_MAX}, "old"), 0, 1, 0},
      {"older entry", record(K::Put, v1, "old"), K::Tombstone, {9, 0, 0}, "", record(K::Put, v1, "old"), 0, 1, 0},
      {"identical", record(K::Put, v1, "same"), K::Put, v1, "same", record(K::Put, v1, "same"), 0, 0, 1},
      {"tombstone beats put", record(K::Put, v1, "zzz"), K::Tombstone, v1, "", record(K::Tombstone, v1), 1, 0, 0},
      {"greater data wins", record(K::Put, v1, "abc"), K::Put, v1, "abd", record(K::Put, v1, "abd"), 1, 0, 0},
      {"prefix loses", record(K::Put, v1, "abc"), K::Put, v1, "ab", record(K::Put, v1, "abc"), 0, 1, 0},
      {"non-canonical rewritten", padded, K::Put, {9, 0, 0}, "x", record(K::Put, v1, "old"), 0, 1, 0},
      {"non-canonical tombstone equal", tomb_tail, K::Tombstone, v1, "", record(K::Tombstone, v1), 0, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string table = "crdt" + std::to_string(n++);
    if (c.stored) store(table, "k", *c.stored);
    const Patch p{{PatchEntry{c.meta, b("k"), record(c.kind, c.meta, c.data), c.kind}}, 3, true};
    // generation() is read after the store above, whose commit would otherwise make the patch
    // stale.
    auto r = apply_patch(*db, table, p, generation());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->applied, static_cast<std::uint64_t>(c.applied)) << c.name;
    EXPECT_EQ(r->kept, static_cast<std::uint64_t>(c.kept)) << c.name;
    EXPECT_EQ(r->unchanged, static_cast<std::uint64_t>(c.unchanged)) << c.name;
    EXPECT_EQ(get(table, "k"), c.want) << c.name;
  }
}

TEST_F(ApplyTest, CrdtMergeIsOrderIndependent) {
  // Equal versions leave the data bytes to decide, and b sorts after a, so banana must win.
  const CrdtMeta v{5, 5, 5};
  const Patch first{{PatchEntry{v, b("k"), record(PatchEntryKind::Put, v, "apple"), PatchEntryKind::Put}}, 1, true};
  const Patch second{{PatchEntry{v, b("k"), record(PatchEntryKind::Put, v, "banana"), PatchEntryKind::Put}}, 2, true};
  ASSERT_TRUE(apply_patch(*db, "x", first, generation()));
  ASSERT_TRUE(apply_patch(*db, "x", second, generation()));
  ASSERT_TRUE(apply_patch(*db, "y", second, generation()));
  ASSERT_TRUE(apply_patch(*db, "y", first, generation()));
  // Equality alone would also hold if both tables kept the wrong record or none, hence the check
  // against banana.
  EXPECT_EQ(get("x", "k"), get("y", "k"));
  EXPECT_EQ(get("x", "k"), record(PatchEntryKind::Put, v, "banana"));
}

}  // namespace
}  // namespace quorvel::sync
