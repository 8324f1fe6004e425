// Whole sessions between two databases over 127.0.0.1: the message order,
// what travels on a first and on a later sync, the responder's answers to
// protocol misuse, and how each side reports a failure.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "sync/digest.h"
#include "sync/patch.h"
#include "sync/session.h"
#include "sync/sync_db_util.h"
#include "sync/sync_test_util.h"

namespace quorvel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::create_db;
using testing::put_rows;
using testing::TempDir;

struct SessionResult {
  SyncResult<std::vector<TableSyncSummary>> initiator = std::vector<TableSyncSummary>{};
  core::DbResult<std::vector<TableSyncSummary>> responder = std::vector<TableSyncSummary>{};
};

struct Sessions : ::testing::Test {
  TempDir dir;
  std::shared_ptr<database::DatabaseCore> a = create_db(dir.file("a.db"));
  std::shared_ptr<database::DatabaseCore> b = create_db(dir.file("b.db"));

  // `.sync` on A against `.listen` on B.
  SessionResult sync(const crypto::Key32& key_a, const crypto::Key32& key_b) {
    auto [ia, rb] = testing::loopback_pair();
    auto responder = std::async(std::launch::async, [&, fd = rb] {
      return serve_sync_session(*b, io::UniqueFd(fd), key_b);
    });
    SessionResult out;
    io::UniqueFd fd(ia);
    auto node = load_or_create_node_id(*a);
    EXPECT_TRUE(node);
    EXPECT_TRUE(configure_sync_socket(fd.get()));
    auto t = NoiseTransport::handshake_initiator(std::move(fd), key_a);
    if (t) {
      out.initiator = run_sync_initiator(*a, **t, *node);
    } else {
      out.initiator = std::unexpected(t.error());
    }
    out.responder = responder.get();
    return out;
  }
  SessionResult sync() { return sync(testing::key_of(40), testing::key_of(40)); }

  // A's side played by hand over a finished handshake, B serving.
  struct Manual {
    std::unique_ptr<NoiseTransport> t;
    std::future<core::DbResult<std::vector<TableSyncSummary>>> responder;
  };
  Manual manual() {
    auto [ia, rb] = testing::loopback_pair();
    Manual m;
    m.responder = std::async(std::launch::async, [this, fd = rb] {
      return serve_sync_session(*b, io::UniqueFd(fd), testing::key_of(41));
    });
    auto t = NoiseTransport::handshake_initiator(io::UniqueFd(ia), testing::key_of(41));
    EXPECT_TRUE(t);
    if (t) m.t = std::move(*t);
    return m;
  }
};

std::string error_text(const SyncMessage& m) {
  const auto* e = m.get_if<SyncMessage::Error>();
  return e ? e->message : std::string("not an Error: ") + m.kind_name();
}

TEST_F(Sessions, EmptyDatabasesSyncNothing) {
  auto r = sync();
  ASSERT_TRUE(r.initiator) << r.initiator.error().text();
  ASSERT_TRUE(r.responder) << r.responder.error().text();
  EXPECT_TRUE(r.initiator->empty());
  EXPECT_TRUE(r.responder->empty());
}

TEST_F(Sessions, FirstSyncThenOnlyTheChangedLeaf) {
  testing::fill_in_key_order(*a, "alpha", 400);
  put_rows(*a, "shared", 0, 20);
  put_rows(*b, "shared", 0, 20);
  put_rows(*b, "zonly_b", 0, 5);
  {
    auto txn = a->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->create_table("empty"));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*txn)));
  }
  auto first = sync();
  ASSERT_TRUE(first.initiator) << first.initiator.error().text();
  ASSERT_TRUE(first.responder) << first.responder.error().text();
  // Both sides list the table only the receiver holds, left as it is, and
  // give the same list: the receiver's verdict.
  const std::vector<TableSyncSummary> want = {
      {"alpha", 400, 0, 0, {}}, {"empty", 0, 0, 0, {}}, {"zonly_b", 0, 0, 0, {}, true}};
  EXPECT_EQ(*first.initiator, want);
  EXPECT_EQ(*first.responder, want);
  EXPECT_EQ(database::testing::get_row(*b, "alpha", "row00399"), database::testing::get_row(*a, "alpha", "row00399"));
  EXPECT_EQ(database::testing::get_row(*b, "zonly_b", "key1"), database::testing::get_row(*b, "zonly_b", "key1"));

  // A table filled in key order gets the same tree shape on the receiver, so
  // a later sync compares page by page and ships only what changed.
  testing::store_value(*a, "alpha", "row00200", Bytes{'n', 'e', 'w'});
  auto second = sync();
  ASSERT_TRUE(second.initiator) << second.initiator.error().text();
  ASSERT_EQ(second.initiator->size(), 2u);
  EXPECT_EQ((*second.initiator)[0].name, "alpha");
  EXPECT_TRUE((*second.initiator)[1].receiver_only);
  EXPECT_GT((*second.initiator)[0].applied, 0u);
  EXPECT_LT((*second.initiator)[0].applied, 100u);  // one leaf, not the table
  EXPECT_EQ(database::testing::get_row(*b, "alpha", "row00200"), "new");

  auto third = sync();
  ASSERT_TRUE(third.initiator && third.responder);
  ASSERT_EQ(third.initiator->size(), 1u);
  EXPECT_TRUE((*third.initiator)[0].receiver_only);
  EXPECT_EQ(*third.responder, *third.initiator);
}

TEST_F(Sessions, ResyncOfATableFilledInRandomOrderShipsOnlyTheChangedRows) {
  // The sender's leaves split wherever the shuffled keys fell, the
  // receiver's as the patch filled them in key order: no page sits where its
  // twin does, yet a later sync ships only the rows that changed.
  testing::fill_in_random_order(*a, "t", 3000);
  auto first = sync();
  ASSERT_TRUE(first.initiator) << first.initiator.error().text();
  ASSERT_EQ(first.initiator->size(), 1u);
  EXPECT_EQ((*first.initiator)[0].applied, 3000u);

  std::vector<int> changed;
  for (int i = 1500; i < 1530; ++i) changed.push_back(i);
  testing::write_rows(*a, "t", changed, 'Z');
  testing::write_rows(*a, "t", {3000, 3001});  // and two new rows
  auto second = sync();
  ASSERT_TRUE(second.initiator) << second.initiator.error().text();
  ASSERT_TRUE(second.responder) << second.responder.error().text();
  ASSERT_EQ(second.initiator->size(), 1u);
  EXPECT_EQ((*second.initiator)[0].applied, 32u);
  for (int i : {0, 1499, 1500, 1529, 1530, 2999, 3001})
    EXPECT_EQ(database::testing::get_row(*b, "t", testing::row_key(i)),
              database::testing::get_row(*a, "t", testing::row_key(i)))
        << i;

  auto third = sync();
  ASSERT_TRUE(third.initiator);
  EXPECT_TRUE(third.initiator->empty());
}

TEST_F(Sessions, WrongKeyFailsBothSides) {
  auto r = sync(testing::key_of(42), testing::key_of(43));
  ASSERT_FALSE(r.initiator);
  ASSERT_FALSE(r.responder);
  EXPECT_EQ(db_error_from_sync_error(r.initiator.error()).text(),
            "sync error: handshake failed: connection lost (wrong sync key?)");
  EXPECT_EQ(r.responder.error().text(), "sync error: handshake failed: decryption failed (wrong sync key?)");
}

TEST_F(Sessions, ResponderAnswersMisuseAndKeepsServing) {
  put_rows(*b, "t", 0, 3);
  Manual m = manual();
  ASSERT_TRUE(m.t);
  ASSERT_TRUE(m.t->send(SyncMessage::TableListRequest{false}));
  auto list = m.t->recv();
  ASSERT_TRUE(list && list->is<SyncMessage::TableListResponse>());
  const auto& tables = list->get_if<SyncMessage::TableListResponse>()->tables;
  ASSERT_EQ(tables.size(), 1u);

  struct Step {
    SyncMessage send;
    std::string answer;
  };
  const Step steps[] = {
      {SyncMessage::DigestRequest{{tables[0].root_page}}, "digest request outside a table sync"},
      {SyncMessage::EntriesRequest{{tables[0].root_page}}, "entries request outside a table sync"},
      {SyncMessage::PatchData{{}}, "patch outside a table sync"},
      {SyncMessage::TableSyncBegin{"__idx_t_a", 5, {}}, "reserved tables cannot be synchronized directly"},
      {SyncMessage::TableSyncBegin{"nobody", core::kNoPage, {}}, "table was advertised by neither peer"},
      {SyncMessage::TableSyncEnd{"t"}, "table sync end does not match the active table"},
      {SyncMessage::PullRequest{}, "unexpected message in table sync"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(m.t->send(s.send));
    auto got = m.t->recv();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(error_text(*got), s.answer) << s.send.kind_name();
  }
  // Inside a table: requests need exactly one page; the table's root answers.
  ASSERT_TRUE(m.t->send(SyncMessage::TableSyncBegin{"t", 9, {}}));
  ASSERT_TRUE(m.t->send(SyncMessage::DigestRequest{{1, 2}}));
  EXPECT_EQ(error_text(*m.t->recv()), "digest request must contain exactly one page");
  ASSERT_TRUE(m.t->send(SyncMessage::TableSyncBegin{"u", 9, {}}));
  EXPECT_EQ(error_text(*m.t->recv()), "nested table sync scope");
  ASSERT_TRUE(m.t->send(SyncMessage::DigestRequest{{tables[0].root_page}}));
  auto digest = m.t->recv();
  ASSERT_TRUE(digest && digest->is<SyncMessage::DigestResponse>()) << error_text(*digest);

  ASSERT_TRUE(m.t->send(SyncMessage::Done{}));
  auto r = m.responder.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sync error: unexpected message: expected TableSyncEnd, got Done");
}

TEST_F(Sessions, CommitOnTheResponderMakesThePatchStale) {
  put_rows(*b, "t", 0, 3);
  Manual m = manual();
  ASSERT_TRUE(m.t->send(SyncMessage::TableListRequest{false}));
  ASSERT_TRUE(m.t->recv());
  testing::store_value(*b, "other", "k", Bytes{1});  // another writer after the list
  ASSERT_TRUE(m.t->send(SyncMessage::TableSyncBegin{"t", 9, {}}));
  auto ack = send_patch(*m.t, Patch{{PatchEntry{{}, {'k'}, {'v'}, PatchEntryKind::Put}}, 1, false});
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().text(), "remote error: sync target changed after its table list was advertised");
  auto r = m.responder.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::DbError::Kind::Sync));
  EXPECT_EQ(r.error().text(), "sync error: sync target changed after its table list was advertised");
  EXPECT_EQ(database::testing::get_row(*b, "t", "k"), std::nullopt);
}

TEST_F(Sessions, ResponderThatCannotStartTellsTheInitiator) {
  // B's node id is made on first use, in a write transaction; one already
  // open refuses it. The initiator hears why instead of a lost connection.
  auto held = b->begin_write();
  ASSERT_TRUE(held);
  auto r = sync();
  ASSERT_FALSE(r.responder);
  ASSERT_FALSE(r.initiator);
  EXPECT_EQ(r.initiator.error().text(), "remote error: " + r.responder.error().text());
}

TEST_F(Sessions, EarlyDoneAndLostConnection) {
  {
    Manual m = manual();
    ASSERT_TRUE(m.t->send(SyncMessage::Done{}));
    auto r = m.responder.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
  {
    Manual m = manual();
    ASSERT_TRUE(m.t->send(SyncMessage::TableListRequest{false}));
    ASSERT_TRUE(m.t->recv());
    m.t.reset();  // the initiator goes away without Done
    auto r = m.responder.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::DbError::Kind::Io));
    EXPECT_EQ(r.error().text(), "I/O error: failed to fill whole buffer");
  }
}

TEST_F(Sessions, NodeIdIsCreatedOnceAndKept) {
  auto first = load_or_create_node_id(*a);
  ASSERT_TRUE(first) << first.error().text();
  const std::uint64_t generation = a->manager()->generation();
  auto again = load_or_create_node_id(*a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(a->manager()->generation(), generation);  // found, not written again
  auto other = load_or_create_node_id(*b);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

}  // namespace
}  // namespace quorvel::sync
