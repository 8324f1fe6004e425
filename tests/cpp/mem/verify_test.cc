// Verification verdicts from stored bytes: authentic, tampered, key_erased,
// missing and plaintext_unattested, in request order.
#include <gtest/gtest.h>

#include "mem/erase/forget.h"
#include "mem/erase/maintenance.h"
#include "mem/erase/verify.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

// Each helper goes straight to the encrypted table through SQL, so a test can damage a stored row
// behind the engine's back and then ask the engine for its verdict.
class VerifyTest : public WriteDb {
 protected:
  static constexpr std::string_view kTable = "memory_atoms_d8_cosine_enc";
  // The row must exist, since neither the query result nor row 0 is checked. The bytes are copied
  // into a vector because the result goes out of scope on return.
  std::vector<std::uint8_t> blob(std::int64_t id) {
    auto r = conn().query(fmt::format("SELECT sealed FROM {} WHERE id = {}", kTable, id));
    const auto b = r->rows.row(0)[0].as_bytes();
    return {b.begin(), b.end()};
  }
  void set_blob(std::int64_t id, const std::vector<std::uint8_t>& b) {
    const sql::Value params[] = {sql::Value::blob(b), sql::Value::integer(id)};
    ASSERT_TRUE(conn().execute(fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2", kTable), params));
  }
  // Turns each attestation into "id:verdict", with "+aad" appended when aad_bound is set, so one
  // vector comparison checks order, verdict and binding together. A failed verify records a test
  // failure and returns an empty list.
  std::vector<std::string> verdicts(std::string_view region, std::vector<std::int64_t> ids) {
    auto v = verify(*engine_, region, ids);
    EXPECT_TRUE(v) << error_text(v);
    std::vector<std::string> out;
    for (const AtomAttestation& a : v.value_or(std::vector<AtomAttestation>{}))
      out.push_back(fmt::format("{}:{}{}", a.atom_id, attestation_verdict_text(a.verdict), a.aad_bound ? "+aad" : ""));
    return out;
  }
};

TEST_F(VerifyTest, SealedVerdictsFollowTheStoredBytes) {
  const std::int64_t good = remember_ok("sealed", atom("good"));
  const std::int64_t flipped = remember_ok("sealed", atom("flipped"));
  const std::int64_t moved = remember_ok("sealed", atom("moved"));
  const std::int64_t borrowed = remember_ok("sealed", atom("borrowed"));
  const std::int64_t erased = remember_ok("sealed", atom("erased"));
  const std::int64_t plain = remember_ok("plain", atom("plain"));

  auto b = blob(flipped);
  // Flipping the lowest bit of one byte keeps the blob's length, so only the content can give the
  // change away.
  b[20] ^= 0x01;
  set_blob(flipped, b);
  set_blob(moved, blob(good));  // another atom's blob under its own key
  // Both key columns are copied from good's row while borrowed keeps its own id and blob. The
  // expected verdict is key_erased, not tampered, although good's own key still works for good.
  ok(fmt::format("UPDATE {0} SET key_slot = (SELECT key_slot FROM {0} WHERE id = {1}), key_gen = (SELECT key_gen "
                 "FROM {0} WHERE id = {1}) WHERE id = {2}",
                 kTable, good, borrowed));
  // A slot of -1 is expected to read as tampered, without "+aad", and not as key_erased.
  ok(fmt::format("UPDATE {} SET key_slot = -1 WHERE id = {}", kTable, erased));
  // The region was created as "sealed", so this also shows that its name is found whatever the
  // case. The repeated id gets its own answer, and plain is missing because its row is in the
  // other region.
  EXPECT_EQ(verdicts("Sealed", {good, flipped, moved, borrowed, erased, plain, good}),
            (std::vector<std::string>{
                fmt::format("{}:authentic+aad", good), fmt::format("{}:tampered+aad", flipped),
                fmt::format("{}:tampered+aad", moved), fmt::format("{}:key_erased", borrowed),
                fmt::format("{}:tampered", erased), fmt::format("{}:missing", plain),
                fmt::format("{}:authentic+aad", good)}));
  EXPECT_EQ(verdicts("plain", {plain, good}),
            (std::vector<std::string>{fmt::format("{}:plaintext_unattested", plain), fmt::format("{}:missing", good)}));
  // On the engine an unknown region with no ids succeeds with an empty list; MemoryMaintenance
  // reports the same request as an error.
  EXPECT_TRUE(verify(*engine_, "nowhere", {}).value().empty());
}

TEST_F(VerifyTest, MaintenanceVerifyReadsTheRegionRowAndChunksLongLists) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  auto m = MemoryMaintenance::open(core_);
  ASSERT_TRUE(m);
  EXPECT_EQ(error_text(m->verify("nowhere", {})), "region 'nowhere' not found (call create_region first)");
  // The one real atom stands first and last among ids that match no row, so an answer lost or
  // shifted anywhere in the list would move a verdict off its index.
  std::vector<std::int64_t> ids(10000, 999999);
  ids[0] = a;
  ids[9999] = a;
  auto v = m->verify("sealed", ids);
  ASSERT_TRUE(v) << error_text(v);
  ASSERT_EQ(v->size(), 10000u);
  EXPECT_EQ((*v)[0].verdict, AttestationVerdict::Authentic);
  EXPECT_EQ((*v)[5000].verdict, AttestationVerdict::Missing);
  EXPECT_EQ((*v)[9999].verdict, AttestationVerdict::Authentic);
  EXPECT_EQ((*v)[9999].key_slot, (*v)[0].key_slot);
}

}  // namespace
}  // namespace quorvel::mem::testing
