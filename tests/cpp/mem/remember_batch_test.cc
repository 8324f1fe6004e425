// Remembering batches: one embedder call, consecutive ids, all or nothing.
#include <gtest/gtest.h>

#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::CountingEmbedder;
using testing::error_text;
using testing::WriteDb;

class BatchDb : public WriteDb {
 protected:
  void SetUp() override {
    WriteDb::SetUp();
    counting_ = std::make_shared<CountingEmbedder>(CountingEmbedder::kAsMany);
    ASSERT_TRUE(engine_->create_region("counted", counting_));
  }
  std::shared_ptr<CountingEmbedder> counting_;
};

TEST_F(BatchDb, EmptyBatchTouchesNothing) {
  auto r = remember_batch(*engine_, "no such region", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(BatchDb, OneEmbedderCallForThePassagesWithoutVectors) {
  std::vector<NewAtom> atoms = {atom("A"), atom("B"), atom("C")};
  atoms[0].embedding = std::vector<float>(8, 9.0f);
  const std::int64_t first = meta("next_atom_id");
  auto ids = remember_batch(*engine_, "Counted", atoms);
  ASSERT_TRUE(ids) << error_text(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{first, first + 1, first + 2}));
  EXPECT_EQ(counting_->calls, 1);
  EXPECT_EQ(counting_->asked, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(rows(fmt::format("SELECT id, text_content, embedding FROM memory_atoms_d8_cosine WHERE id >= {} ORDER BY id",
                             first)),
            fmt::format("Integer({}) Text(\"A\") Vector([9, 9, 9, 9, 9, 9, 9, 9])\n"
                        "Integer({}) Text(\"B\") Vector([1, 1, 1, 1, 1, 1, 1, 1])\n"
                        "Integer({}) Text(\"C\") Vector([2, 2, 2, 2, 2, 2, 2, 2])\n",
                        first, first + 1, first + 2));
  EXPECT_GE(handle("counted").high_water->load(), first + 2);
  // Every vector supplied: no call at all.
  for (NewAtom& a : atoms) a.embedding = std::vector<float>(8, 1.0f);
  ASSERT_TRUE(remember_batch(*engine_, "counted", atoms));
  EXPECT_EQ(counting_->calls, 1);
}

TEST_F(BatchDb, OneBadAtomFailsTheWholeBatchBeforeAnyWork) {
  std::vector<NewAtom> atoms = {atom("a"), atom("b"), atom("c")};
  atoms[1].confidence = 2;
  const std::int64_t next = meta("next_atom_id");
  EXPECT_EQ(error_text(remember_batch(*engine_, "counted", atoms)), "atom confidence must be between 0 and 1");
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_EQ(meta("next_atom_id"), next);

  auto two = std::make_shared<CountingEmbedder>(2);
  ASSERT_TRUE(engine_->create_region("two", two));
  atoms[1].confidence = 1;
  EXPECT_EQ(error_text(remember_batch(*engine_, "two", atoms)), "embedder returned 2 vectors for 3 texts");
  atoms[2].embedding = std::vector<float>(3, 1.0f);
  EXPECT_EQ(error_text(remember_batch(*engine_, "two", atoms)), MemError::dimension_mismatch("two", 8, 3).text());
  EXPECT_EQ(meta("next_atom_id"), next);
}

TEST_F(BatchDb, SealedBatchReadsBackAndAFailedRowTombstonesEverySlot) {
  std::vector<NewAtom> atoms = {atom("one"), atom("two"), atom("three")};
  mem::testing::fail_memory_statement_at(-1);
  auto ids = remember_batch(*engine_, "sealed", atoms);
  ASSERT_TRUE(ids) << error_text(ids);
  const long statements = mem::testing::memory_statements_seen();
  for (std::size_t i = 0; i < atoms.size(); ++i) EXPECT_EQ(text_of("sealed", (*ids)[i]), atoms[i].text);

  auto generations = [&] {
    std::uint64_t n = 0;
    for (const auto& slot : store_slots()) n += slot.generation;
    return n;
  };
  const std::uint64_t before = generations();
  const std::int64_t next = meta("next_atom_id");
  // The third row's INSERT is the statement before the COMMIT.
  mem::testing::fail_memory_statement_at(statements - 2);
  auto failed = remember_batch(*engine_, "sealed", atoms);
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().ends_with("injected memory statement failure")) << failed.error().text();
  EXPECT_EQ(meta("next_atom_id"), next);
  EXPECT_EQ(generations(), before + 2 * atoms.size());  // each slot written, then tombstoned
  EXPECT_EQ(orphan_live_slots(), 0);
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id >= {}", next)), "");
}

}  // namespace
}  // namespace quorvel::mem
