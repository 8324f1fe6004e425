// Named tables inside the write transaction: create, ensure, drop, clear,
// rename, the catalog records behind them and the name-hash guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "buffer/btree.h"
#include "page/branch_node.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

using page::Page;
using page::ValueType;
using txn::kStatusHealthy;

// Writes a raw cell into the transaction's catalog tree.
void put_catalog_cell(txn::WriteTxn& t, const std::string& name, ValueType type, const std::string& value) {
  // A new transaction has no catalog in memory, so it must be loaded before the optional is
  // dereferenced.
  ASSERT_OK(t.load_catalog());
  auto& st = *t.catalog;
  buffer::TreePath path;
  // Records the way down from the root in path; the insert below relies on it, so the tree must
  // not change in between.
  auto leaf = buffer::BTree::locate_leaf_for_write(t.pages, *t.manager, st.root, bv(name), path);
  ASSERT_OK(leaf);
  ASSERT_OK(buffer::BTree::insert_descend(st, t.pages, t.allocator, t.write_id, bv(name), type, bv(value), path,
                                          *leaf, std::nullopt));
  // The cell bypassed the table operations, which set this flag themselves, so it is set by hand
  // to have the commit take the catalog change along.
  t.catalog_dirty = true;
}

// Every page id of a tree and of the chains its leaves reference.
std::set<PageId> tree_and_chain_pages(txn::WriteTxn& t, PageId root) {
  // Walks depth first with an explicit stack. Pages already seen are not skipped, so the tree must
  // be free of cycles.
  std::set<PageId> out;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    // Brings the page into the page map, where the lookup below expects it. The pointer b stays in
    // use while chain pages are loaded, so loading must not move it.
    EXPECT_OK(t.page(id));
    const std::uint8_t* b = buffer::page_map_lookup(t.pages, id);
    out.insert(id);
    const std::size_t n = Page::cell_count(b);
    if (Page::is_type(b, page::PageType::Branch)) {
      // A branch with n cells has n + 1 children, hence the inclusive bound: 2 cells give children
      // 0, 1 and 2.
      for (std::size_t i = 0; i <= n; ++i) stack.push_back(page::branch_node::child_at(b, i));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto e = page::leaf_node::read_cell(b, i);
      if (e->value_type != ValueType::Overflow) continue;
      // An overflow cell begins with the id of its first chain page. The pages are linked through
      // their right-child field, and 0 ends the chain.
      for (PageId p = page::load_u32(e->value.data()); p != 0;) {
        EXPECT_OK(t.page(p));
        out.insert(p);
        p = Page::right_child(buffer::page_map_lookup(t.pages, p));
      }
    }
  }
  return out;
}

TEST(WriteTables, CreateWriteCommitAndLoadAgain) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("people"));
  EXPECT_TRUE(db.t().catalog_dirty);
  for (int i = 0; i < 300; ++i) {
    // Multiples of 7 get 3000 bytes and the rest 40, so 43 of the 300 rows are large and both
    // sizes cross the commit.
    ASSERT_OK(db.t().insert("people", bv(fmt::format("k{:04d}", i)), bv(blob(i % 7 == 0 ? 3000 : 40, i)), true));
  }
  EXPECT_EQ(*db.t().table_entry_count("people"), 300u);
  db.commit();

  auto rows = db.committed_rows("people");
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows["k0007"], blob(3000, 7));
  EXPECT_EQ(rows["k0008"], blob(40, 8));

  // The next transaction loads the table from the catalog, once.
  EXPECT_FALSE(db.t().catalog.has_value());
  ASSERT_OK(db.t().ensure_table("people"));
  EXPECT_EQ(db.t().table("people")->entry_count, 300u);
  // Notes the root the table had when it was loaded, which still equals the current root as
  // nothing has changed yet.
  const auto loaded = db.t().loaded_roots.at("people");
  EXPECT_EQ(loaded.first, db.t().table("people")->root);
  EXPECT_EQ(*db.t().table_entry_count("people"), 300u);
  EXPECT_EQ(db.rows("people"), rows);
  // Opening, counting and reading a table leave the catalog unmarked, unlike creating one.
  EXPECT_FALSE(db.t().catalog_dirty);
}

TEST(WriteTables, MissingTablesAndAFreshCatalog) {
  WriteDb db;
  // A file without a catalog gets an empty catalog leaf, then the name is missing.
  EXPECT_EQ(db.t().ensure_table("nope").error(), DbError::table_not_found("nope"));
  ASSERT_TRUE(db.t().catalog.has_value());
  EXPECT_EQ(db.t().catalog->entry_count, 0u);
  // The failed lookup itself created the empty catalog, so there is already something to write.
  EXPECT_TRUE(db.t().catalog_dirty);
  EXPECT_EQ(db.t().status, kStatusHealthy);

  EXPECT_EQ(db.t().drop_table("nope").error(), DbError::table_not_found("nope"));
  EXPECT_EQ(db.t().clear_table("nope").error(), DbError::table_not_found("nope"));
  EXPECT_EQ(db.t().rename_table("nope", "x").error(), DbError::table_not_found("nope"));
  EXPECT_EQ(db.t().insert("nope", bv("k"), bv("v"), true).error(), DbError::table_not_found("nope"));
  // Here a missing name is no error: the call succeeds and the optional inside is empty.
  EXPECT_EQ(db.t().table_version("nope")->has_value(), false);
  // Names that are not UTF-8 are shown with replacement characters.
  EXPECT_EQ(db.t().ensure_table(std::string("a\xff", 2)).error().text(), "table not found: a\xEF\xBF\xBD");
  EXPECT_EQ(db.t().status, kStatusHealthy);
  // Neither the refused operations nor the creation of the empty catalog counts as a mutation.
  EXPECT_EQ(db.t().mutation_count, 0u);
}

TEST(WriteTables, CreateRefusesExistingNames) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("a"));
  EXPECT_EQ(db.t().create_table("a").error(), DbError::table_already_exists("a"));
  db.commit();
  // Present only in the catalog, not yet opened.
  EXPECT_EQ(db.t().create_table("a").error(), DbError::table_already_exists("a"));
  EXPECT_EQ(db.t().status, kStatusHealthy);
  // A tombstoned catalog record does not count.
  put_catalog_cell(db.t(), "ghost", ValueType::Tombstone, "");
  EXPECT_EQ(db.t().ensure_table("ghost").error(), DbError::table_not_found("ghost"));
  // The new record takes the place of the tombstone under the same key; the commit and the read
  // below show that it holds.
  ASSERT_OK(db.t().create_table("ghost"));
  ASSERT_OK(db.t().insert("ghost", bv("k"), bv("v"), true));
  db.commit();
  EXPECT_EQ(db.committed_rows("ghost").size(), 1u);
}

TEST(WriteTables, CorruptCatalogRecords) {
  WriteDb db;
  // This record and the next are one byte either side of 20, so the length check has to be exact
  // in both directions.
  put_catalog_cell(db.t(), "short", ValueType::Inline, std::string(19, '\0'));
  put_catalog_cell(db.t(), "long", ValueType::Inline, std::string(21, '\0'));
  put_catalog_cell(db.t(), "chain", ValueType::Overflow, std::string(8, '\0'));
  for (const char* name : {"short", "long", "chain"}) {
    EXPECT_EQ(db.t().ensure_table(name).error(), DbError::database_corrupted()) << name;
  }
  // Damage met during a lookup is reported without latching the transaction.
  EXPECT_EQ(db.t().status, kStatusHealthy);
}

TEST(WriteTables, DropFreesTheTreeAndItsChains) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  for (int i = 0; i < 400; ++i) {
    // Eight rows (0, 50, up to 350) get 20000 bytes, so the drop has long chains to free besides
    // the tree.
    ASSERT_OK(db.t().insert("t", bv(fmt::format("k{:04d}", i)), bv(blob(i % 50 == 0 ? 20000 : 100, i)), true));
  }
  ASSERT_OK(db.t().create_table("keep"));
  ASSERT_OK(db.t().insert("keep", bv("x"), bv("y"), true));
  db.commit();

  ASSERT_OK(db.t().ensure_table("t"));
  // Collected before the drop, while the table state still gives the root.
  const auto owned = tree_and_chain_pages(db.t(), db.t().table("t")->root);
  EXPECT_GT(owned.size(), 30u);
  db.t().side_map["t"] = "k0001";
  db.t().side_map["keep"] = "x";
  const std::uint64_t mutations = db.t().mutation_count;
  ASSERT_OK(db.t().drop_table("t"));
  // A drop counts as one mutation, however many rows the table held.
  EXPECT_EQ(db.t().mutation_count, mutations + 1);
  EXPECT_FALSE(db.t().side_map.contains("t"));
  EXPECT_TRUE(db.t().side_map.contains("keep"));
  const auto& freed = db.t().allocator.freed;
  for (PageId p : owned) EXPECT_NE(std::find(freed.begin(), freed.end(), p), freed.end()) << p;
  // The note that t was loaded from the catalog outlives the drop, yet the next line shows that it
  // does not make the name findable again.
  EXPECT_TRUE(db.t().loaded_roots.contains("t"));
  EXPECT_EQ(db.t().ensure_table("t").error(), DbError::table_not_found("t"));
  db.commit();

  txn::ReadTxn r = db.m->begin_read();
  EXPECT_EQ(r.open_table("t").error(), DbError::table_not_found("t"));
  EXPECT_EQ(db.committed_rows("keep").size(), 1u);

  // A table created and dropped in one transaction gives its root back.
  ASSERT_OK(db.t().create_table("brief"));
  // Read first, because the drop removes the table state that holds it.
  const PageId root = db.t().table("brief")->root;
  ASSERT_OK(db.t().drop_table("brief"));
  EXPECT_EQ(db.t().allocator.freed.back(), root);
  EXPECT_FALSE(db.t().tables.contains("brief"));
}

TEST(WriteTables, ClearEmptiesTheTable) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_OK(db.t().insert("t", bv(fmt::format("k{:04d}", i)), bv(blob(i % 100 == 0 ? 9000 : 60, i)), true));
  }
  db.commit();
  ASSERT_OK(db.t().ensure_table("t"));
  // Includes the chains of the ten rows with 9000 bytes.
  const auto owned = tree_and_chain_pages(db.t(), db.t().table("t")->root);
  auto n = db.t().clear_table("t");
  ASSERT_OK(n);
  // The result is the number of entries removed.
  EXPECT_EQ(*n, 1000u);
  const txn::TableState& st = *db.t().table("t");
  EXPECT_EQ(st.entry_count, 0u);
  // Depth 1 means that the root is itself a leaf, and the next check finds it empty.
  EXPECT_EQ(st.depth, 1);
  EXPECT_EQ(Page::cell_count(buffer::page_map_lookup(db.t().pages, st.root)), 0u);
  // std::includes needs both ranges sorted, while the freed list is in the order of freeing.
  const std::set<PageId> freed(db.t().allocator.freed.begin(), db.t().allocator.freed.end());
  EXPECT_TRUE(std::includes(freed.begin(), freed.end(), owned.begin(), owned.end()));
  ASSERT_OK(db.t().insert("t", bv("again"), bv("1"), true));
  db.commit();
  EXPECT_EQ(db.committed_rows("t"), (std::map<std::string, std::string>{{"again", "1"}}));
}

TEST(WriteTables, Rename) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("a"));
  ASSERT_OK(db.t().insert("a", bv("k"), bv("v"), true));
  ASSERT_OK(db.t().create_table("other"));
  db.commit();

  // Unlike a drop, which removes just its own table's entry, a rename empties the whole side map,
  // even of an entry for a table it does not touch.
  db.t().side_map["other"] = "k";
  ASSERT_OK(db.t().rename_table("a", "b"));
  EXPECT_TRUE(db.t().side_map.empty());
  EXPECT_EQ(db.t().ensure_table("a").error(), DbError::table_not_found("a"));
  EXPECT_EQ(db.rows("b").size(), 1u);
  // A table's own name counts as taken, so renaming it to itself is refused too.
  EXPECT_EQ(db.t().rename_table("b", "b").error(), DbError::table_already_exists("b"));
  EXPECT_EQ(db.t().rename_table("b", "other").error(), DbError::table_already_exists("other"));
  EXPECT_EQ(db.t().status, kStatusHealthy);
  db.commit();

  txn::ReadTxn r = db.m->begin_read();
  EXPECT_EQ(r.open_table("a").error(), DbError::table_not_found("a"));
  EXPECT_EQ(db.committed_rows("b"), (std::map<std::string, std::string>{{"k", "v"}}));
}

// A tree that comes back to a name the transaction loaded it under (renamed
// away and back, over one or more hops, or onto the name of a table dropped
// before) still has no catalog record there: the commit must write one.
TEST(WriteTables, RenamedBackToALoadedNameKeepsItsRecord) {
  const std::vector<std::vector<std::string>> hops = {{"a", "b", "a"}, {"a", "b", "c", "a"}, {"a", "gone"}};
  for (const auto& names : hops) {
    // The sizes 3, 4 and 2 tell the routes apart in a failure message.
    SCOPED_TRACE(names.size());
    WriteDb db;
    ASSERT_OK(db.t().create_table("a"));
    ASSERT_OK(db.t().insert("a", bv("k"), bv("v"), true));
    ASSERT_OK(db.t().create_table("gone"));
    db.commit();
    // Dropped after the commit, so the name was loaded from the catalog in this same transaction.
    // The third route then renames a onto it.
    ASSERT_OK(db.t().drop_table("gone"));
    // Neighbours in the list form one rename: a, b, c, a runs a to b, b to c and c to a.
    for (std::size_t i = 1; i < names.size(); ++i) ASSERT_OK(db.t().rename_table(names[i - 1], names[i]));
    db.commit();
    EXPECT_EQ(db.committed_rows(names.back()), (std::map<std::string, std::string>{{"k", "v"}}));
    // The commit began a new transaction, so this loads the table through the record just written.
    EXPECT_EQ(db.rows(names.back()).size(), 1u);
    // Dropped after coming back, it stays dropped.
    ASSERT_OK(db.t().rename_table(names.back(), "z"));
    ASSERT_OK(db.t().rename_table("z", names.back()));
    // The name has a committed record again, and after two renames the drop must still lead to its
    // removal.
    ASSERT_OK(db.t().drop_table(names.back()));
    db.commit();
    EXPECT_EQ(db.m->begin_read().open_table(names.back()).error(), DbError::table_not_found(names.back()));
    EXPECT_EQ(db.t().ensure_table(names.back()).error(), DbError::table_not_found(names.back()));
  }
}

TEST(WriteTables, NameHashCollisions) {
  const auto [x, y] = colliding_names();
  const std::uint32_t h = crypto::table_name_hash(x);
  // The newcomer is named first and the holder of the hash second, the order in which create and
  // rename both report it.
  const std::string text =
      fmt::format("table name \"{}\" collides with existing table \"{}\" in commit-slot hash 0x{:08x}", y, x, h);
  WriteDb db;
  ASSERT_OK(db.t().create_table(x));
  // Against a table of the table map.
  EXPECT_EQ(db.t().create_table(y).error().text(), text);
  db.commit();
  // Against a table known only to the catalog.
  EXPECT_EQ(db.t().create_table(y).error(), DbError::named_table_hash_collision(h, y, x));
  // z is created without trouble, so the refusal that follows comes from the target name of the
  // rename.
  ASSERT_OK(db.t().create_table("z"));
  EXPECT_EQ(db.t().rename_table("z", y).error().text(), text);
  EXPECT_EQ(db.t().status, kStatusHealthy);
  // Renaming the only holder of the hash is fine.
  ASSERT_OK(db.t().rename_table(x, y));
  db.commit();
  // x never had rows. The helper also expects the scan to succeed, so this shows that y exists and
  // not just that nothing was found.
  EXPECT_TRUE(db.committed_rows(y).empty());
}

TEST(WriteTables, InlineSlotEntriesOverrideTheCatalogRecord) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("a"));
  ASSERT_OK(db.t().create_table("b"));
  ASSERT_OK(db.t().insert("a", bv("k"), bv("v"), true));
  db.commit();
  // Taken from a snapshot so that the slot entry below carries a real root and depth.
  const txn::TableDescriptor a = *db.m->begin_read().open_table("a");
  // A live entry supplies root, depth and count (pinned bit cleared); one
  // with root 0 and depth 0 supplies only its count.
  auto slot = std::make_shared<io::CommitSlot>(*db.t().committed);
  // Table a holds one row and b none, so counts of 77 and 5 can come from nowhere but these
  // entries.
  slot->named_tables = {
      {crypto::table_name_hash("a"), io::kPinnedBit | 77, a.root, a.depth},
      {crypto::table_name_hash("b"), 5, 0, 0},
  };
  // Replaced before either table is loaded, because the entries are applied at loading. It is a
  // copy, so the slot it was made from stays as it was.
  db.t().committed = slot;
  ASSERT_OK(db.t().ensure_table("a"));
  ASSERT_OK(db.t().ensure_table("b"));
  EXPECT_EQ(db.t().table("a")->entry_count, 77u);
  EXPECT_EQ(db.t().table("a")->root, a.root);
  EXPECT_EQ(db.t().table("b")->entry_count, 5u);
  EXPECT_NE(db.t().table("b")->root, 0u);
  // The root noted is the one really loaded, not the 0 from the slot entry.
  EXPECT_EQ(db.t().loaded_roots.at("b").first, db.t().table("b")->root);
}

TEST(WriteTables, TableVersionFollowsChanges) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  ASSERT_OK(db.t().insert("t", bv("k"), bv("v"), true));
  db.commit();
  auto v1 = db.t().table_version("t");
  ASSERT_OK(v1);
  ASSERT_TRUE(v1->has_value());
  // The second part of the version is the id of the write that last changed the table, here an
  // earlier transaction's.
  EXPECT_LT((*v1)->second, db.t().base_id);
  ASSERT_OK(db.t().insert("t", bv("k2"), bv("v"), true));
  auto v2 = db.t().table_version("t");
  ASSERT_TRUE(v2->has_value());
  // The first dereference opens the result, the second the optional.
  EXPECT_NE(**v1, **v2);
  EXPECT_EQ((*v2)->second, db.t().write_id);
}

TEST(WriteTables, FreeTreeRefusesASharedChain) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  ASSERT_OK(db.t().insert("t", bv("a"), bv(blob(5000)), true));
  // A second cell pointing at the same chain.
  std::string ref;
  // Returning false ends the walk at the first entry.
  ASSERT_OK(db.t().for_each_entry("t", Bytes(), [&](Bytes, Bytes) -> core::DbResult<bool> { return false; }));
  {
    // With a single row the root is still a leaf, and the row is cell 0.
    const std::uint8_t* b = buffer::page_map_lookup(db.t().pages, db.t().table("t")->root);
    auto e = page::leaf_node::read_cell(b, 0);
    // Copied out before the insert below changes the leaf.
    ref = sv(e->value);
  }
  auto& st = *db.t().table("t");
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(db.t().pages, *db.t().manager, st.root, bv("b"), path);
  ASSERT_OK(buffer::BTree::insert_descend(st, db.t().pages, db.t().allocator, db.t().write_id, bv("b"),
                                          ValueType::Overflow, bv(ref), path, *leaf, std::nullopt));
  const std::size_t freed = db.t().allocator.freed.size();
  auto r = db.t().drop_table("t");
  // The page named is the first of the chain, read from the first four bytes of the shared
  // reference.
  EXPECT_EQ(r.error().text(), fmt::format("corrupted overflow chain: page {} is referenced more than once",
                                          core::page_id_text(page::load_u32(bv(ref).data()))));
  // The refused drop adds nothing to the freed list and leaves the table in place, and the
  // transaction stays usable.
  EXPECT_EQ(db.t().allocator.freed.size(), freed);
  EXPECT_TRUE(db.t().tables.contains("t"));
  EXPECT_EQ(db.t().status, kStatusHealthy);
}

// A leaf cell whose overflow reference is cut short: dropping the table
// reports the damage as reading the cell does, and frees nothing.
TEST(WriteTables, DropReportsATruncatedOverflowReferenceAsReadsDo) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  ASSERT_OK(db.t().insert("t", bv("a"), bv("inline"), true));
  auto& st = *db.t().table("t");
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(db.t().pages, *db.t().manager, st.root, bv("b"), path);
  ASSERT_OK(leaf);
  // Three bytes cannot even hold the four-byte id of a first page.
  ASSERT_OK(buffer::BTree::insert_descend(st, db.t().pages, db.t().allocator, db.t().write_id, bv("b"),
                                          ValueType::Overflow, bv("abc"), path, *leaf, std::nullopt));
  const std::string damage = "corrupted overflow chain: overflow reference has an invalid first page or length";
  const std::size_t freed = db.t().allocator.freed.size();
  auto dropped = db.t().drop_table("t");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), damage);
  EXPECT_EQ(db.t().allocator.freed.size(), freed);
  EXPECT_TRUE(db.t().tables.contains("t"));
  // Reading the same cell must give the same text as the drop did.
  auto read = db.t().get("t", bv("b"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), damage);
}

TEST(WriteTables, LatchedOrCancelledTransactionRefusesTableOperations) {
  WriteDb db;
  db.t().cancel = std::make_shared<core::CancelToken>();
  db.t().cancel->cancel();
  EXPECT_EQ(db.t().create_table("t").error(), DbError::interrupted());
  // The token had tripped before anything was changed, so the refusal leaves no latch.
  EXPECT_EQ(db.t().status, kStatusHealthy);
  db.t().cancel.reset();
  ASSERT_OK(db.t().create_table("t"));
  db.t().status = txn::kStatusFailed;
  EXPECT_EQ(db.t().drop_table("t").error(), DbError::transaction_failed());
  // The latch stops reads as well as changes.
  EXPECT_EQ(db.t().table_entry_count("t").error(), DbError::transaction_failed());
  // A change whose token trips while it runs stays made and latches.
  db.t().status = kStatusHealthy;
  db.t().cancel = std::make_shared<core::CancelToken>();
  // The new token has not tripped yet, so this change goes through.
  ASSERT_OK(db.t().create_table("u"));
  db.t().cancel->cancel();
  // Calls the closing step of a change directly, with the token tripped after the table was made.
  // The error comes back, but u stays and the status records the interruption.
  EXPECT_EQ(db.t().finish_change().error(), DbError::interrupted());
  EXPECT_EQ(db.t().status, txn::kStatusInterrupted);
  EXPECT_TRUE(db.t().tables.contains("u"));
}

}  // namespace
}  // namespace quorvel::storage_test
