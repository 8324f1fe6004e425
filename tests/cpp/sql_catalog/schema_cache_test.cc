// Catalog loading and the schema cache over a real database in memory:
// objects through their trees, currency against other connections' commits,
// snapshots, lookups, findings and damaged catalogs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"
#include "sql/catalog/internal_names.h"

namespace quorvel::sql::catalog_test {
namespace {

TableSchema text_pk_table(std::string name, Collation collation) {
  TableSchema::Parts p;
  p.name = std::move(name);
  ColumnSpec k = column("k", DataType(ValueKind::Text), 0);
  k.key_collation = collation;
  p.columns = {k, column("v", DataType(ValueKind::Integer), 1)};
  p.primary_key = {0};
  return *TableSchema::create(std::move(p));
}

TEST(CatalogLoad, EmptyDatabase) {
  MemDb db;
  txn::ReadTxn r = db.m->begin_read();
  auto fp = read_catalog_fingerprint(r);
  ASSERT_OK(fp);
  for (const auto& e : fp->entries) EXPECT_FALSE(e.present);
  SchemaCache c = db.load();
  EXPECT_TRUE(c.tables.empty());
  EXPECT_TRUE(c.views.empty());
  EXPECT_EQ(c.generation, 0u);
  EXPECT_EQ(c.loaded_from, db.m->manager_id());
}

TEST(CatalogLoad, EveryObjectThroughItsTree) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  ASSERT_OK(persist_table_schema(db.t(), int_table("orders", 3, {0})));
  ASSERT_OK(persist_view_def(db.t(), ViewDef{"recent", "SELECT 1", {}}));
  for (const char* name : {"b", "C", "a"}) ASSERT_OK(persist_trigger_def(db.t(), trigger(name, "orders")));
  ASSERT_OK(persist_trigger_def(db.t(), trigger("d", "Orders")));  // same table, other spelling
  ASSERT_OK(persist_matview_def(db.t(), MatviewDef{"Totals", "SELECT 1", "totals", 5, true}));
  db.commit();

  SchemaCache c = db.load();
  ASSERT_EQ(c.tables.size(), 2u);
  EXPECT_EQ(c.get_table("USERS"), c.get_table("users"));
  EXPECT_EQ(c.get_table("Users")->columns().size(), 2u);
  EXPECT_EQ(c.lookup_view("Recent")->sql, "SELECT 1");
  std::vector<std::string> names;
  for (const TriggerDef& t : c.table_triggers("ORDERS")) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b", "d"}));  // bytewise
  ASSERT_NE(c.get_matview("totals"), nullptr);
  EXPECT_TRUE(c.get_matview("TOTALS")->populated);
  // The materialized view's backing table is missing: the name resolves to none.
  EXPECT_EQ(c.get_table("totals"), nullptr);
  // Two persisted definitions under one key: the later replaces the earlier.
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 4, {0})));
  db.commit();
  EXPECT_EQ(db.load().get_table("users")->columns().size(), 4u);
  // A non-ASCII name matches byte for byte only.
  ASSERT_OK(persist_table_schema(db.t(), int_table("caf\xC3\xA9", 1, {0})));
  db.commit();
  SchemaCache u = db.load();
  EXPECT_NE(u.get_table("CAF\xC3\xA9"), nullptr);
  EXPECT_EQ(u.get_table("CAF\xC3\x89"), nullptr);
  // Deleting records.
  ASSERT_OK(delete_catalog_record(db.t(), kTriggersTree, "B"));
  auto gone = delete_catalog_record(db.t(), kMatviewsTree, "nothing");
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
  db.commit();
  EXPECT_EQ(db.load().table_triggers("orders").size(), 3u);
}

TEST(CatalogLoad, FingerprintFollowsCatalogChanges) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("a", 1, {0})));
  db.commit();
  txn::ReadTxn r1 = db.m->begin_read();
  auto f1 = read_catalog_fingerprint(r1);
  ASSERT_OK(f1);
  // A commit that leaves the catalog alone.
  ASSERT_OK(db.t().create_table("a"));
  db.commit();
  txn::ReadTxn r2 = db.m->begin_read();
  EXPECT_EQ(*read_catalog_fingerprint(r2), *f1);
  ASSERT_OK(persist_table_schema(db.t(), int_table("b", 1, {0})));
  db.commit();
  txn::ReadTxn r3 = db.m->begin_read();
  auto f3 = read_catalog_fingerprint(r3);
  ASSERT_OK(f3);
  EXPECT_TRUE(f3->entries[0].present);
  EXPECT_NE(f3->entries[0], f1->entries[0]);
  EXPECT_EQ(f3->entries[1], f1->entries[1]);
}

TEST(SchemaCache, FollowsOtherConnectionsCommits) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  db.commit();
  SchemaCache c;
  {
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
  }
  const TableSchema* users = c.get_table("users");
  ASSERT_NE(users, nullptr);
  c.map_name("tmp", "users");
  c.map_name("gone", "missing");
  {
    // The in-memory change makes the next statement reload.
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
    users = c.get_table("users");
  }
  const std::uint64_t gen = c.generation;
  {
    // Same snapshot state again: the fast path keeps everything.
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
    EXPECT_EQ(c.get_table("users"), users);
    EXPECT_EQ(c.generation, gen);
  }
  // A commit that leaves the catalog trees alone renews the record only.
  ASSERT_OK(db.t().create_table("users"));
  db.commit();
  {
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
    EXPECT_EQ(c.get_table("users"), users);
    EXPECT_EQ(c.verified->stamp, r.generation());
  }
  // Another connection creates a table: the next statement reloads; the
  // session name survives while its target exists.
  ASSERT_OK(persist_table_schema(db.t(), int_table("orders", 2, {0})));
  db.commit();
  {
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
  }
  EXPECT_NE(c.get_table("orders"), nullptr);
  EXPECT_GT(c.generation, gen);
  EXPECT_EQ(c.get_table("tmp"), c.get_table("users"));
  EXPECT_EQ(c.name_map.count("gone"), 0u);

  // A transaction of another database is refused.
  MemDb other;
  txn::ReadTxn foreign = other.m->begin_read();
  EXPECT_EQ(c.ensure_current(db.db(), foreign).error().text(),
            "invalid value: transaction belongs to a different database manager");
}

TEST(SchemaCache, WriteTransactionSeesItsOwnCatalog) {
  MemDb db;
  SchemaCache c;  // never loaded: the write transaction's trees fill it
  ASSERT_OK(persist_table_schema(db.t(), int_table("fresh", 1, {0})));
  auto snap = c.ensure_current_for_write(db.db(), db.t());
  ASSERT_OK(snap);
  EXPECT_FALSE(snap->has_value());  // nothing to repair
  EXPECT_NE(c.get_table("fresh"), nullptr);
}

int g_repairs = 0;
SqlResult<std::optional<SchemaSnapshot>> fake_repair(SchemaCache& cache, txn::WriteTxn&) {
  ++g_repairs;
  SchemaSnapshot before = cache.snapshot();
  cache.findings.unbacked_primary_key.reset();
  return std::optional<SchemaSnapshot>(std::move(before));
}

TEST(SchemaCache, WriteSideRunsTheRepairOnlyForUnbackedKeys) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("plain", 1, {0})));
  db.commit();
  set_constraint_repair(&fake_repair);
  SchemaCache c;
  auto none = c.ensure_current_for_write(db.db(), db.t());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(g_repairs, 0);
  ASSERT_OK(persist_table_schema(db.t(), text_pk_table("names", Collation::Rtrim)));
  db.commit();
  auto ran = c.ensure_current_for_write(db.db(), db.t());
  set_constraint_repair(nullptr);
  ASSERT_OK(ran);
  EXPECT_TRUE(ran->has_value());
  EXPECT_EQ(g_repairs, 1);
  EXPECT_TRUE(c.tables.contains("names"));
  EXPECT_FALSE(c.findings.unbacked_primary_key);
}

TEST(SchemaCache, SnapshotAndRestore) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  db.commit();
  SchemaCache c;
  txn::ReadTxn r = db.m->begin_read();
  ASSERT_OK(c.ensure_current(db.db(), r));

  // Restoring a snapshot of an unchanged cache keeps it current.
  const std::uint64_t loaded = c.generation;
  c.restore(c.snapshot());
  ASSERT_OK(c.ensure_current(db.db(), r));
  EXPECT_EQ(c.generation, loaded);

  // A change after the snapshot is undone, and the next statement reloads.
  SchemaSnapshot before = c.snapshot();
  c.put_table(int_table("extra", 1, {0}));
  ASSERT_OK(c.mark_exempt_tables.with_exclusive([](MarkExemptSet& s) { s.insert("users"); }));
  EXPECT_NE(c.get_table("extra"), nullptr);
  const std::uint64_t changed = c.generation;
  c.restore(std::move(before));
  EXPECT_EQ(c.get_table("extra"), nullptr);
  EXPECT_TRUE(c.mark_exempt_tables.unguarded().empty());
  EXPECT_GT(c.generation, changed);
  ASSERT_OK(c.ensure_current(db.db(), r));
  EXPECT_NE(c.get_table("users"), nullptr);
  EXPECT_NE(c.verified->verified_generation, changed);
}

// Every kind of change, undone by restoring a snapshot taken before it; the
// journal is empty once no snapshot is held.
TEST(SchemaCache, RestoreUndoesEveryKindOfChange) {
  // A rendering of the definitions a restore must put back.
  auto state = [](const SchemaCache& c) {
    std::string out;
    for (const char* t : {"a", "b", "c"}) {
      const TableSchema* s = c.get_table(t);
      out += fmt::format("{}:{} ", t, s ? std::to_string(s->columns().size()) : "-");
    }
    for (const char* v : {"v", "w"}) {
      const ViewDef* d = c.lookup_view(v);
      out += fmt::format("{}:{} ", v, d ? d->sql : "-");
    }
    for (const TriggerDef& t : c.table_triggers("a")) out += fmt::format("trg {}{} ", t.name, t.enabled ? "+" : "-");
    const MatviewDef* m = c.get_matview("m");
    out += fmt::format("m:{} ", m ? m->backing_table : "-");
    auto n = c.name_map.find("tmp");
    out += fmt::format("tmp:{}", n == c.name_map.end() ? "-" : n->second);
    return out;
  };
  auto base = [] {
    SchemaCache c;
    c.put_table(int_table("a", 2, {0}));
    c.put_table(int_table("b", 1, {0}));
    c.put_view(ViewDef{"v", "SELECT 1", {}});
    c.put_trigger(trigger("t1", "a"));
    c.put_trigger(trigger("t2", "a"));
    c.put_matview(MatviewDef{"m", "SELECT 1", "m_data", 0, false});
    c.map_name("tmp", "__temp_1");
    return c;
  };
  const std::pair<const char*, std::function<void(SchemaCache&)>> changes[] = {
      {"replace a table", [](SchemaCache& c) { c.put_table(int_table("a", 5, {0})); }},
      {"add a table", [](SchemaCache& c) { c.put_table(int_table("c", 1, {0})); }},
      {"drop a table", [](SchemaCache& c) { c.remove_table("B"); }},
      {"replace a view", [](SchemaCache& c) { c.put_view(ViewDef{"v", "SELECT 2", {}}); }},
      {"add a view", [](SchemaCache& c) { c.put_view(ViewDef{"w", "SELECT 3", {}}); }},
      {"drop a view", [](SchemaCache& c) { c.remove_view("V"); }},
      {"add a trigger", [](SchemaCache& c) { c.insert_trigger(trigger("t0", "a")); }},
      {"drop a trigger", [](SchemaCache& c) { c.remove_trigger("T1"); }},
      {"drop a table's triggers", [](SchemaCache& c) { c.remove_table_triggers("A"); }},
      {"disable a trigger", [](SchemaCache& c) { c.set_trigger_enabled("t2", false); }},
      {"disable a table's triggers", [](SchemaCache& c) { c.set_table_triggers_enabled("a", false); }},
      {"replace a matview", [](SchemaCache& c) { c.put_matview(MatviewDef{"m", "SELECT 2", "m2", 0, false}); }},
      {"drop a matview", [](SchemaCache& c) { c.remove_matview("m"); }},
      {"map a name again", [](SchemaCache& c) { c.map_name("tmp", "__temp_2"); }},
      {"unmap a name", [](SchemaCache& c) { c.unmap_name("TMP"); }},
      {"several at once",
       [](SchemaCache& c) {
         c.remove_table("a");
         c.put_table(int_table("a", 7, {0}));
         c.remove_trigger("t2");
         c.put_view(ViewDef{"w", "SELECT 4", {}});
         c.remove_view("w");
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SchemaCache c = base();
    const std::string before = state(c);
    {
      SchemaSnapshot snap = c.snapshot();
      change(c);
      EXPECT_NE(state(c), before);
      EXPECT_GT(c.journal_size(), 0u);
      c.restore(std::move(snap));
    }
    EXPECT_EQ(state(c), before);
    EXPECT_EQ(c.journal_size(), 0u);
    // Nothing is noted while no snapshot is held.
    change(c);
    EXPECT_EQ(c.journal_size(), 0u);
  }
}

TEST(SchemaCache, NestedSnapshotsRestoreInEitherOrder) {
  SchemaCache c;
  c.put_table(int_table("a", 1, {0}));
  SchemaSnapshot outer = c.snapshot();
  c.put_table(int_table("b", 1, {0}));
  {
    SchemaSnapshot inner = c.snapshot();
    c.put_table(int_table("c", 1, {0}));
    c.restore(std::move(inner));
  }
  EXPECT_NE(c.get_table("b"), nullptr);
  EXPECT_EQ(c.get_table("c"), nullptr);
  // A released inner snapshot leaves the outer one's changes in place.
  {
    SchemaSnapshot inner = c.snapshot();
    c.put_table(int_table("d", 1, {0}));
  }
  c.restore(std::move(outer));
  EXPECT_EQ(c.get_table("b"), nullptr);
  EXPECT_EQ(c.get_table("d"), nullptr);
  EXPECT_NE(c.get_table("a"), nullptr);
  EXPECT_EQ(c.journal_size(), 0u);

  // Copies of a snapshot are places of their own: restoring one keeps the other usable.
  SchemaSnapshot first = c.snapshot();
  const SchemaSnapshot copy = first;
  c.put_table(int_table("e", 1, {0}));
  c.restore(std::move(first));
  EXPECT_EQ(c.get_table("e"), nullptr);
  c.put_table(int_table("f", 1, {0}));
  c.restore(copy);
  EXPECT_EQ(c.get_table("f"), nullptr);
}

// A snapshot taken after one that has been restored cannot put its state
// back; the cache then reloads from the trees at the next currency check.
TEST(SchemaCache, StaleSnapshotFallsBackToReloading) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  db.commit();
  SchemaCache c;
  txn::ReadTxn r = db.m->begin_read();
  ASSERT_OK(c.ensure_current(db.db(), r));
  SchemaSnapshot outer = c.snapshot();
  c.put_table(int_table("one", 1, {0}));
  SchemaSnapshot inner = c.snapshot();
  c.put_table(int_table("two", 1, {0}));
  c.restore(std::move(outer));
  c.put_table(int_table("three", 1, {0}));
  c.restore(std::move(inner));
  EXPECT_FALSE(c.verified.has_value());
  ASSERT_OK(c.ensure_current(db.db(), r));
  EXPECT_NE(c.get_table("users"), nullptr);
  for (const char* gone : {"one", "two", "three"}) EXPECT_EQ(c.get_table(gone), nullptr) << gone;
}

// A reload while a snapshot is held (a statement that found the catalog
// changed) is undone like any change.
TEST(SchemaCache, RestoreUndoesAReload) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  db.commit();
  SchemaCache c;
  txn::ReadTxn r = db.m->begin_read();
  ASSERT_OK(c.ensure_current(db.db(), r));
  c.map_name("tmp", "users");
  SchemaSnapshot before = c.snapshot();
  ASSERT_OK(persist_table_schema(db.t(), int_table("orders", 2, {0})));
  db.commit();
  txn::ReadTxn later = db.m->begin_read();
  ASSERT_OK(c.ensure_current(db.db(), later));
  ASSERT_NE(c.get_table("orders"), nullptr);
  c.restore(std::move(before));
  EXPECT_EQ(c.get_table("orders"), nullptr);
  EXPECT_NE(c.get_table("users"), nullptr);
  EXPECT_TRUE(c.name_map.contains("tmp"));
  ASSERT_OK(c.ensure_current(db.db(), r));  // still current for the snapshot it was loaded from
  EXPECT_EQ(c.get_table("orders"), nullptr);
}

TEST(SchemaCache, LookupRules) {
  SchemaCache c;
  c.put_table(int_table("users", 2, {0}));
  c.put_table(int_table("report", 1, {0}));
  // A materialized view resolves to its backing table, never to a table of its own name.
  c.put_matview(MatviewDef{"Report", "SELECT 1", "report_data", 0, false});
  EXPECT_EQ(c.get_table("report"), nullptr);
  c.put_table(int_table("report_data", 3, {0}));
  EXPECT_EQ(c.get_table("REPORT")->columns().size(), 3u);

  // Alias scopes: the innermost mapping wins; a dangling alias is ignored.
  TableSchema transition = int_table("__transition_new", 5, {0});
  ASSERT_OK(c.transition_tables.with_exclusive(
      [&](TransitionTableMap& m) { m.emplace("__transition_new", &transition); }));
  push_alias_scope({{"new_rows", "users"}, {"users", "nowhere"}});
  push_alias_scope({{"new_rows", "__transition_new"}});
  EXPECT_EQ(c.get_table("NEW_ROWS"), &transition);
  EXPECT_EQ(c.get_table("users"), c.find_table("users"));  // "nowhere" exists nowhere
  EXPECT_NE(c.get_table("users"), nullptr);
  pop_alias_scope();
  EXPECT_EQ(c.get_table("new_rows"), c.get_table("users"));
  pop_alias_scope();
  EXPECT_EQ(c.get_table("new_rows"), nullptr);

  // Triggers: replaced by name, kept sorted.
  c.put_trigger(trigger("z", "users"));
  c.put_trigger(trigger("m", "users"));
  TriggerDef m2 = trigger("M", "users");
  m2.enabled = false;
  c.put_trigger(m2);
  ASSERT_EQ(c.table_triggers("users").size(), 2u);
  EXPECT_EQ(c.table_triggers("users")[0].name, "M");
  EXPECT_TRUE(c.remove_trigger("Z"));
  EXPECT_EQ(c.table_triggers("users").size(), 1u);
}

TEST(SchemaCache, FindingsOfUnbackedKeys) {
  SchemaCache c;
  c.put_table(int_table("plain", 1, {0}));
  EXPECT_FALSE(c.findings.unbacked_primary_key);
  c.put_table(text_pk_table("names", Collation::NoCase));
  EXPECT_EQ(c.findings.unbacked_primary_key, std::optional<std::string>("names"));

  // A unique, plain B-tree index with the column's collation backs the key;
  // the same index under BINARY does not.
  auto with_index = [](Collation part) {
    TableSchema::Parts p = text_pk_table("names", Collation::NoCase).into_parts();
    IndexDef ix;
    ix.name = "__pk_names";
    ix.unique = true;
    ix.key_parts = {IndexKeyPart::column_part(0, part)};
    p.indexes = {ix};
    return *TableSchema::create(std::move(p));
  };
  c.put_table(with_index(Collation::Binary));
  EXPECT_TRUE(c.findings.unbacked_primary_key);
  c.put_table(with_index(Collation::NoCase));
  EXPECT_FALSE(c.findings.unbacked_primary_key);

  // A foreign key to a missing table marks the referencing table until the
  // target and a child-side index exist.
  TableSchema::Parts child = int_table("child", 2, {0}).into_parts();
  ForeignKeySchema fk;
  fk.columns = {1};
  fk.foreign_table = "Plain";
  fk.referred_columns = {"c0"};
  child.foreign_keys = {fk};
  c.remove_table("plain");
  c.put_table(*TableSchema::create(child));
  EXPECT_EQ(c.findings.unbacked_foreign_key, std::optional<std::string>("child"));
  c.put_table(int_table("plain", 1, {0}));
  EXPECT_EQ(c.findings.unbacked_foreign_key, std::optional<std::string>("child"));  // no child-side index
  IndexDef fk_index;
  fk_index.name = "__fk_child_0";
  fk_index.key_parts = {IndexKeyPart::column_part(1)};
  child.indexes = {fk_index};
  c.put_table(*TableSchema::create(child));
  EXPECT_FALSE(c.findings.unbacked_foreign_key);
}

TEST(SchemaCache, DamagedCatalogGivesAnErrorAndKeepsTheCache) {
  MemDb db;
  ASSERT_OK(persist_table_schema(db.t(), int_table("users", 2, {0})));
  db.commit();
  SchemaCache c;
  {
    txn::ReadTxn r = db.m->begin_read();
    ASSERT_OK(c.ensure_current(db.db(), r));
  }
  // Two bad records: the later one (in key order) is reported.
  db.put_raw(kSchemaTree, "bad1", Bytes().u8(99).span());
  db.put_raw(kSchemaTree, "bad2", Bytes().u8(1).s16("t").u16(1).s16("a").u8(4).u8(0).u16(0).u16(1).u16(7).span());
  txn::ReadTxn r = db.m->begin_read();
  auto s = c.ensure_current(db.db(), r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid value: corrupt schema of table 't': the primary key refers to column 7 of 1");
  EXPECT_NE(c.get_table("users"), nullptr);  // the old cache stays
  auto w = c.ensure_current_for_write(db.db(), db.t());
  ASSERT_FALSE(w);

  db.put_raw(kViewsTree, "v", Bytes().u8(1).s16("v").span());
  txn::ReadTxn r2 = db.m->begin_read();
  EXPECT_FALSE(load_catalog(db.ann, r2, r2.generation()));

  // A cancelled statement loads nothing.
  txn::ReadTxn r3 = db.m->begin_read();
  r3.cancel = std::make_shared<core::CancelToken>();
  r3.cancel->cancel();
  auto cancelled = load_catalog(db.ann, r3, r3.generation());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "storage error: the operation was cancelled");
}

TEST(InternalNames, ReservedNamesAndCollisions) {
  EXPECT_EQ(index_tree_name("a_b", "c"), index_tree_name("a", "b_c"));  // the reason for the check below
  EXPECT_EQ(pk_index_name("t"), "__pk_t");
  EXPECT_EQ(fk_index_name("t", "0"), "__fk_t_0");
  EXPECT_TRUE(check_user_object_name("table", "_ok"));
  EXPECT_EQ(check_user_object_name("index", "__x").error().text(),
            "unsupported: index name '__x' is reserved: names beginning with \"__\" are for internal objects");
  MemDb db;
  ASSERT_OK(ensure_internal_tree_name_free(db.t(), index_tree_name("a_b", "c")));
  ASSERT_OK(db.t().create_table(index_tree_name("a_b", "c")));
  EXPECT_EQ(ensure_internal_tree_name_free(db.t(), index_tree_name("a", "b_c")).error().text(),
            "unsupported: internal name '__idx_a_b_c' is already in use");
}

}  // namespace
}  // namespace quorvel::sql::catalog_test
