// Replacing payloads: exact no-ops, the atoms that refuse it, and re-sealing
// under the same key with a fresh IV.
#include <gtest/gtest.h>

#include "mem/write/payload_update.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::error_text;
using testing::json;
using testing::WriteDb;

// Runs payload updates and rewrites against a plain region and a sealed one and checks what ends
// up in the table. The tests store an atom, sample its row and often the content epoch, make the
// call, then read the row back. For sealed atoms that is either the raw blob with its key slot and
// generation, or the payload after decryption. Calls that should write nothing must leave both the
// row and the epoch as they were, and refused atoms must all give the same kind of error.
class PayloadDb : public WriteDb {
 protected:
  std::int64_t with_payload(std::string_view region, std::string_view payload) {
    NewAtom a = atom("passage");
    a.payload = json(payload);
    return remember_ok(region, a);
  }
  // Gives the raw blob rather than its contents, so sealing an equal payload again under a fresh
  // IV still shows up as a difference.
  std::string sealed_row(std::int64_t id) {
    return rows(fmt::format("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", id));
  }
  // The result's form depends on the region. A plain payload comes through rows(), as a quoted
  // debug value with a trailing newline, while a sealed one is compact JSON without either, so
  // expected strings have to be chosen per region.
  std::string stored_payload(std::string_view region, std::int64_t id) {
    if (region == "plain")
      return rows(fmt::format("SELECT CAST(payload AS TEXT) FROM memory_atoms_d8_cosine WHERE id = {}", id));
    const RegionHandle h = handle(region);
    auto r = conn().query(fmt::format("SELECT sealed, key_slot FROM {} WHERE id = {}", h.atom_table, id));
    const std::uint32_t slot = static_cast<std::uint32_t>(r->rows.row(0)[1].as_integer());
    // The row holds only a slot number; the atom's wrapped key is loaded by that slot and opened
    // together with the region's wrap key. If opening fails, the error text is returned in place
    // of the payload, so the caller's comparison fails with the reason visible.
    auto rec = core_->load_atom_keys(std::span(&slot, 1)).value();
    auto opened = open_sealed_atom(*h.atom_wrap_key, rec[0].wrapped_key, static_cast<std::uint64_t>(id),
                                   r->rows.row(0)[0].as_bytes());
    return opened ? compact_json(opened->payload) : opened.error().text();
  }
};

TEST_F(PayloadDb, EqualPayloadIsANoOpAndAnyChangeIsWritten) {
  for (const char* region : {"plain", "sealed"}) {
    const std::int64_t id = with_payload(region, R"({"a": 1, "b": "x"})");
    // region is a const char*, so it is compared with a std::string; == on two char pointers would
    // compare addresses, not characters.
    const std::string before = region == std::string("sealed") ? sealed_row(id) : stored_payload(region, id);
    const std::uint64_t epoch = core_->content_epoch().load();
    // Member order does not count as a difference: {"b","a"} equals the stored {"a","b"}, so the
    // call succeeds with false and writes nothing.
    EXPECT_EQ(update_atom_payload(*engine_, region, id, json(R"({"b": "x", "a": 1})")).value(), false) << region;
    EXPECT_EQ(region == std::string("sealed") ? sealed_row(id) : stored_payload(region, id), before);
    EXPECT_EQ(core_->content_epoch().load(), epoch);

    // The form of a number does count: 1 and 1.0 are different payloads, so this is written and
    // 1.0 is what comes back.
    auto changed = update_atom_payload(*engine_, region, id, json(R"({"a": 1.0, "b": "x"})"));
    ASSERT_TRUE(changed) << error_text(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(stored_payload(region, id), region == std::string("sealed") ? R"({"a":1.0,"b":"x"})"
                                                                            : "Text(\"{\\\"a\\\":1.0,\\\"b\\\":\\\"x\\\"}\")\n");
    // A payload write must carry the atom's text over unchanged, in the sealed region too.
    EXPECT_EQ(text_of(region, id), "passage");
  }
}

TEST_F(PayloadDb, RewriteSeesTheStoredPayloadAndMayLeaveIt) {
  for (const char* region : {"plain", "sealed"}) {
    const std::int64_t id = with_payload(region, R"({"n": 1})");
    const std::string before = stored_payload(region, id);
    const std::uint64_t epoch = core_->content_epoch().load();
    std::optional<sql::JsonValue> seen;
    // Returning an empty optional declines the write: the call still succeeds, but with false, and
    // neither the row nor the epoch moves.
    auto none = rewrite_atom_payload(*engine_, region, id, [&](const sql::JsonValue& stored) {
      seen = stored;
      return std::optional<sql::JsonValue>();
    });
    EXPECT_EQ(none.value(), false) << region;
    EXPECT_EQ(seen, json(R"({"n": 1})"));
    EXPECT_EQ(stored_payload(region, id), before);
    EXPECT_EQ(core_->content_epoch().load(), epoch);

    // The callback yields {"n": 2} only if it was handed {"n": 1}, and null otherwise, so the
    // stored result below also proves which payload it received.
    auto changed = rewrite_atom_payload(*engine_, region, id, [](const sql::JsonValue& stored) {
      return std::optional<sql::JsonValue>(json(stored == json(R"({"n": 1})") ? R"({"n": 2})" : "null"));
    });
    EXPECT_EQ(changed.value(), true) << region;
    EXPECT_EQ(stored_payload(region, id),
              region == std::string("sealed") ? R"({"n":2})" : "Text(\"{\\\"n\\\":2}\")\n");
    // An atom that refuses a payload write is never handed to the rewrite.
    bool called = false;
    auto refused = rewrite_atom_payload(*engine_, region, 999999, [&](const sql::JsonValue&) {
      called = true;
      return std::optional<sql::JsonValue>();
    });
    EXPECT_EQ(error_text(refused), fmt::format("atom 999999 is not live and mutable in region '{}'", region));
    EXPECT_FALSE(called);
  }
}

TEST_F(PayloadDb, ResealingKeepsTheKeyAndDrawsAFreshIv) {
  const std::int64_t id = with_payload("sealed", "null");
  auto before = conn().query(fmt::format("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", id));
  const std::vector<std::uint8_t> old_blob(before->rows.row(0)[0].as_bytes().begin(), before->rows.row(0)[0].as_bytes().end());
  ASSERT_TRUE(update_atom_payload(*engine_, "sealed", id, json(R"({"k": true})")).value());
  auto after = conn().query(fmt::format("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", id));
  // Slot and generation must both stay the same, which shows that the atom was sealed again under
  // its existing key and not given a new one.
  EXPECT_EQ(after->rows.row(0)[1].as_integer(), before->rows.row(0)[1].as_integer());
  EXPECT_EQ(after->rows.row(0)[2].as_integer(), before->rows.row(0)[2].as_integer());
  const auto new_blob = after->rows.row(0)[0].as_bytes();
  // Guards the comparison below, which reads 16 bytes from the new blob.
  ASSERT_GE(new_blob.size(), 16u);
  EXPECT_FALSE(std::equal(old_blob.begin(), old_blob.begin() + 16, new_blob.begin()));
  EXPECT_EQ(stored_payload("sealed", id), R"({"k":true})");
}

TEST_F(PayloadDb, OnlyLiveMutableAtomsOfTheRegionAccept) {
  NewAtom frozen = atom("frozen");
  frozen.immutable = true;
  NewAtom gone = atom("gone");
  // An expiry of 1 microsecond is long past, so the atom is already dead when the update is tried.
  gone.expires_at = 1;
  for (const char* region : {"plain", "sealed"}) {
    const std::string other = region == std::string("plain") ? "sealed" : "plain";
    // Four ways to be refused: immutable, expired, stored in the other region, and an id that was
    // not handed out here. All produce the same message, so a caller cannot tell them apart by it.
    const std::int64_t ids[] = {remember_ok(region, frozen), remember_ok(region, gone), remember_ok(other, atom("x")),
                                987654};
    for (std::int64_t id : ids)
      EXPECT_EQ(error_text(update_atom_payload(*engine_, region, id, json("1"))),
                fmt::format("atom {} is not live and mutable in region '{}'", id, region));
  }
  // A sealed atom whose key was erased: refused, not a decryption error.
  const std::int64_t id = with_payload("sealed", "null");
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", id));
  // Erasing a key needs the slot and generation currently in the row, hence the query just before.
  const database::AtomKeyRef ref{id, static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer()),
                                 static_cast<std::uint64_t>(r->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  EXPECT_EQ(update_atom_payload(*engine_, "sealed", id, json("1")).error().kind(), MemError::Kind::AtomNotMutable);
}

}  // namespace
}  // namespace quorvel::mem
