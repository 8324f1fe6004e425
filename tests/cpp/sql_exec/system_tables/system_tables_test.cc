// The system relations read through SELECT: the catalog listings and their
// name order, the trigger and materialized-view tables, the time-zone
// tables, how FROM names reach them, and cancellation.
#include <gtest/gtest.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/session/session_state.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Checks what the system relations list and in what order, by two roads. Most tests create objects
// through the fixture's connection, run SQL and compare the whole rendered result, so without an
// ORDER BY the order of the rows is part of what is expected. The others call read_system_table on
// a SchemaCache directly, or the rows method of a registered table, which lets them pass a cancel
// token or a definition built by hand. A cache built in memory needs register_system_tables before
// it can be read. Objects pile up within a test, so a later listing also shows what earlier
// statements created.
class SystemTables : public SqlConnFixture {
 protected:
  const SchemaCache& cache() { return conn_->session().schema(); }
};

// Runs before any CREATE, so a row in a catalog listing could only come from the system itself.
// Comparing the joined names pins the column order too, on which the tests that read cells by
// index depend.
TEST_F(SystemTables, EmptyCatalogGivesColumnNamesAndNoRows) {
  struct Case {
    const char* name;
    const char* columns;
  };
  // The same nine relations are counted at the end of the last test; a newly registered one needs
  // an entry here and a new count there.
  const Case cases[] = {
      {"information_schema.tables", "table_catalog|table_schema|table_name|table_type"},
      {"information_schema.columns",
       "table_catalog|table_schema|table_name|column_name|ordinal_position|column_default|is_nullable|data_type"},
      {"information_schema.key_column_usage",
       "constraint_catalog|constraint_schema|constraint_name|table_catalog|table_schema|table_name|column_name|"
       "ordinal_position|referenced_table_name|referenced_column_name"},
      {"information_schema.table_constraints",
       "constraint_catalog|constraint_schema|constraint_name|table_catalog|table_schema|table_name|constraint_type"},
      {"information_schema.triggers",
       "trigger_catalog|trigger_schema|trigger_name|event_manipulation|event_object_catalog|event_object_schema|"
       "event_object_table|action_order|action_condition|action_statement|action_orientation|action_timing|"
       "action_reference_old_table|action_reference_new_table|action_reference_old_row|action_reference_new_row|"
       "created"},
      {"quorvel_triggers_status", "trigger_name|table_name|enabled"},
      {"pg_matviews", "schemaname|matviewname|matviewowner|tablespace|hasindexes|ispopulated|definition"},
      {"pg_timezone_names", "name|utc_offset|is_dst"},
      {"pg_timezone_abbrevs", "abbrev|utc_offset|is_dst"},
  };
  for (const Case& c : cases) {
    const std::string sql = fmt::format("SELECT * FROM {}", c.name);
    EXPECT_EQ(columns(sql), c.columns) << c.name;
    // Time-zone rows do not come from the catalog, so these two listings have rows even in an
    // empty database and only their columns are checked.
    if (std::string_view(c.name).starts_with("pg_timezone")) continue;
    EXPECT_EQ(rows(sql), "") << c.name;
  }
}

// Bytes decide the order: '_' (0x5F) comes before 's' (0x73), so order_items precedes orders, and
// '1' comes before '2', so t10 precedes t2.
TEST_F(SystemTables, TablesAreListedByNameBytes) {
  ok("CREATE TABLE t10 (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE t2 (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE order_items (id INTEGER PRIMARY KEY)");
  // The quoted name is listed as alpha, in lower case. Views and materialized views share one
  // order with the tables instead of following them.
  ok("CREATE VIEW \"Alpha\" AS SELECT id FROM t2");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t10");
  EXPECT_EQ(rows("SELECT table_name, table_type FROM information_schema.tables"),
            "Text(\"alpha\") Text(\"VIEW\")\n"
            "Text(\"mv\") Text(\"MATERIALIZED VIEW\")\n"
            "Text(\"order_items\") Text(\"BASE TABLE\")\n"
            "Text(\"orders\") Text(\"BASE TABLE\")\n"
            "Text(\"t10\") Text(\"BASE TABLE\")\n"
            "Text(\"t2\") Text(\"BASE TABLE\")\n");
  EXPECT_EQ(rows("SELECT DISTINCT table_catalog, table_schema FROM information_schema.tables"),
            "Text(\"quorvel\") Text(\"public\")\n");
}

// Rows of one table follow the column positions, not the names: id, v, n, d.
TEST_F(SystemTables, ColumnsShowPositionDefaultNullabilityAndKindName) {
  // Each column covers one case: id is not nullable through its key alone, VECTOR(3) loses its
  // dimension, and a default is shown as SQL text, so 'x' keeps its quotes while 0 has none.
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(3), n TEXT NOT NULL DEFAULT 'x', d INTEGER DEFAULT 0)");
  // The view adds no rows to the listing, although it has a column.
  ok("CREATE VIEW w AS SELECT id FROM t");
  EXPECT_EQ(rows("SELECT * FROM information_schema.columns"),
            "Text(\"quorvel\") Text(\"public\") Text(\"t\") Text(\"id\") Integer(1) Null Text(\"NO\") "
            "Text(\"INTEGER\")\n"
            "Text(\"quorvel\") Text(\"public\") Text(\"t\") Text(\"v\") Integer(2) Null Text(\"YES\") "
            "Text(\"VECTOR\")\n"
            "Text(\"quorvel\") Text(\"public\") Text(\"t\") Text(\"n\") Integer(3) Text(\"'x'\") Text(\"NO\") "
            "Text(\"TEXT\")\n"
            "Text(\"quorvel\") Text(\"public\") Text(\"t\") Text(\"d\") Integer(4) Text(\"0\") Text(\"YES\") "
            "Text(\"INTEGER\")\n");
}

TEST_F(SystemTables, KeysAndConstraintsOfATable) {
  // The key names b before a, against the column order, so ordinal_position must count within the
  // key: b is 1 and a is 2.
  ok("CREATE TABLE p (a INTEGER, b INTEGER, PRIMARY KEY (b, a))");
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY)");
  // Mixes unnamed and named constraints to show the derived names: t_fkey for the unnamed foreign
  // key, t_check for the table's CHECK and t_c_check for the one on column c. The table's CHECK is
  // listed first although it is written later.
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER REFERENCES o (id), y INTEGER, z INTEGER, "
     "c INTEGER CHECK (c > 0), CHECK (y < 10), CONSTRAINT fk_owner FOREIGN KEY (y, z) REFERENCES p (b, a))");
  // The constraint query further down drops names that start with two underscores, such as those
  // of foreign-key indexes. It escapes them because a bare _ in LIKE matches any character, and
  // the pattern would then drop every name of two or more characters.
  ok("CREATE UNIQUE INDEX u_idx ON t (y)");
  ok("CREATE INDEX plain_idx ON t (z)");
  EXPECT_EQ(rows("SELECT constraint_name, column_name, ordinal_position, referenced_table_name, "
                 "referenced_column_name FROM information_schema.key_column_usage"),
            "Text(\"o_pkey\") Text(\"id\") Integer(1) Null Null\n"
            "Text(\"p_pkey\") Text(\"b\") Integer(1) Null Null\n"
            "Text(\"p_pkey\") Text(\"a\") Integer(2) Null Null\n"
            "Text(\"t_pkey\") Text(\"id\") Integer(1) Null Null\n"
            "Text(\"t_fkey\") Text(\"x\") Integer(1) Text(\"o\") Text(\"id\")\n"
            "Text(\"fk_owner\") Text(\"y\") Integer(1) Text(\"p\") Text(\"b\")\n"
            "Text(\"fk_owner\") Text(\"z\") Integer(2) Text(\"p\") Text(\"a\")\n");
  // Unique indexes are listed under their stored names, whatever backs what.
  EXPECT_EQ(rows("SELECT constraint_name, constraint_type FROM information_schema.table_constraints "
                 "WHERE table_name = 't' AND constraint_name NOT LIKE '\\_\\_%' ESCAPE '\\'"),
            "Text(\"t_pkey\") Text(\"PRIMARY KEY\")\n"
            "Text(\"t_fkey\") Text(\"FOREIGN KEY\")\n"
            "Text(\"fk_owner\") Text(\"FOREIGN KEY\")\n"
            "Text(\"t_check\") Text(\"CHECK\")\n"
            "Text(\"t_c_check\") Text(\"CHECK\")\n"
            "Text(\"u_idx\") Text(\"UNIQUE\")\n");
  // A plain index enforces nothing, so it must not appear as a constraint.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.table_constraints WHERE constraint_name = 'plain_idx'"),
            "Integer(0)\n");
}

TEST_F(SystemTables, ForeignKeyWithShorterReferencedListShowsEmptyText) {
  // A definition as an older writer might have stored it: built directly.
  SchemaCache cache;
  // Without this call the local cache would have no key_column_usage to read. It also hides the
  // fixture's cache() in this test.
  register_system_tables(cache);
  TableSchema::Parts parts;
  parts.name = "c";
  parts.columns.resize(2);
  parts.columns[0].name = "a";
  parts.columns[0].data_type = ValueKind::Integer;
  parts.columns[1].name = "b";
  parts.columns[1].data_type = ValueKind::Integer;
  // Positions are set by hand because no CREATE TABLE assigns them here; the first column keeps
  // its default.
  parts.columns[1].position = 1;
  parts.primary_key = {0};
  // Two child columns, 0 and 1, refer to a list with the single name x, so the second pair has no
  // referenced column.
  parts.foreign_keys.push_back(ForeignKeySchema{{0, 1}, "p", {"x"}, std::nullopt});
  auto t = TableSchema::create(std::move(parts));
  ASSERT_TRUE(t);
  cache.load_table("c", std::move(*t));
  auto r = read_system_table(cache, "information_schema.key_column_usage", nullptr);
  // The first check rules out an error, the second an answer without a relation; both must hold
  // before the rows are read.
  ASSERT_TRUE(r && *r);
  // One row for the primary key and two for the foreign key, so rows[2] is the pair without a
  // partner. Cell 9 is referenced_column_name and cell 2 is constraint_name.
  ASSERT_EQ((*r)->rows.size(), 3u);
  EXPECT_EQ((*r)->rows[2][9].debug(), "Text(\"\")");
  EXPECT_EQ((*r)->rows[2][2].debug(), "Text(\"c_fkey\")");
}

// action_order restarts for each table, event and timing, and follows trigger names within such a
// group. Both AFTER INSERT triggers on b share one group: a_trg gets 1 and b_trg gets 2, although
// b_trg was created first.
TEST_F(SystemTables, TriggersAndTheirFiringOrder) {
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER)");
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE log (id INTEGER PRIMARY KEY, msg TEXT)");
  ok("CREATE TRIGGER b_trg AFTER INSERT ON b FOR EACH ROW BEGIN INSERT INTO log (msg) VALUES ('b'); END");
  ok("CREATE TRIGGER a_trg AFTER INSERT ON b FOR EACH ROW BEGIN INSERT INTO log (msg) VALUES ('a'); END");
  // Three events give three rows, in the order INSERT, UPDATE, DELETE. The two columns of UPDATE
  // OF do not add rows. The WHEN clause makes action_condition non-null.
  ok("CREATE TRIGGER c_trg BEFORE INSERT OR UPDATE OF v, w OR DELETE ON b FOR EACH ROW WHEN (1 = 1) "
     "BEGIN INSERT INTO log (msg) VALUES ('c'); END");
  ok("CREATE TRIGGER zz AFTER DELETE ON a FOR EACH ROW BEGIN INSERT INTO log (msg) VALUES ('z'); END");
  EXPECT_EQ(rows("SELECT event_object_table, trigger_name, event_manipulation, action_timing, action_order, "
                 "action_orientation, action_condition IS NULL FROM information_schema.triggers"),
            "Text(\"a\") Text(\"zz\") Text(\"DELETE\") Text(\"AFTER\") Integer(1) Text(\"ROW\") Boolean(true)\n"
            "Text(\"b\") Text(\"a_trg\") Text(\"INSERT\") Text(\"AFTER\") Integer(1) Text(\"ROW\") Boolean(true)\n"
            "Text(\"b\") Text(\"b_trg\") Text(\"INSERT\") Text(\"AFTER\") Integer(2) Text(\"ROW\") Boolean(true)\n"
            "Text(\"b\") Text(\"c_trg\") Text(\"INSERT\") Text(\"BEFORE\") Integer(1) Text(\"ROW\") Boolean(false)\n"
            "Text(\"b\") Text(\"c_trg\") Text(\"UPDATE\") Text(\"BEFORE\") Integer(1) Text(\"ROW\") Boolean(false)\n"
            "Text(\"b\") Text(\"c_trg\") Text(\"DELETE\") Text(\"BEFORE\") Integer(1) Text(\"ROW\") Boolean(false)\n");
  // DISTINCT folds the six rows into one, which shows that these cells are null in each of them.
  EXPECT_EQ(rows("SELECT DISTINCT action_reference_old_row, action_reference_new_row, action_reference_old_table "
                 "FROM information_schema.triggers"),
            "Null Null Null\n");
  ok("CREATE TRIGGER st AFTER INSERT ON a REFERENCING NEW TABLE AS n FOR EACH STATEMENT "
     "BEGIN INSERT INTO log (msg) VALUES ('s'); END");
  // The creation time differs from run to run, so it is only compared with a fixed past date.
  EXPECT_EQ(rows("SELECT action_reference_old_table, action_reference_new_table, action_orientation, action_order, "
                 "created > TIMESTAMP '2020-01-01 00:00:00' FROM information_schema.triggers WHERE trigger_name = 'st'"),
            "Null Text(\"n\") Text(\"STATEMENT\") Integer(1) Boolean(true)\n");
  ok("DROP TRIGGER st");
  ok("ALTER TABLE b DISABLE TRIGGER b_trg");
  // One row per trigger here, not per event: c_trg appears once. A disabled trigger stays listed,
  // with enabled false, and keeps its row in information_schema.triggers as well.
  EXPECT_EQ(rows("SELECT * FROM quorvel_triggers_status"),
            "Text(\"zz\") Text(\"a\") Boolean(true)\n"
            "Text(\"a_trg\") Text(\"b\") Boolean(true)\n"
            "Text(\"b_trg\") Text(\"b\") Boolean(false)\n"
            "Text(\"c_trg\") Text(\"b\") Boolean(true)\n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_name = 'b_trg'"), "Integer(1)\n");
}

TEST_F(SystemTables, MaterializedViewsShowIndexesAndPopulation) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  ok("CREATE MATERIALIZED VIEW m1 AS SELECT id, v FROM t");
  // Created after m1 but listed before it, since names set the order.
  ok("CREATE MATERIALIZED VIEW m0 AS SELECT id FROM t");
  // Only m1 gets an index, so hasindexes has to differ between the two rows.
  ok("CREATE INDEX m1_v ON m1 (v)");
  EXPECT_EQ(rows("SELECT schemaname, matviewname, matviewowner, tablespace, hasindexes, ispopulated FROM pg_matviews"),
            "Text(\"public\") Text(\"m0\") Text(\"quorvel\") Null Boolean(false) Boolean(true)\n"
            "Text(\"public\") Text(\"m1\") Text(\"quorvel\") Null Boolean(true) Boolean(true)\n");
  EXPECT_EQ(rows("SELECT definition LIKE '%FROM t%' FROM pg_matviews WHERE matviewname = 'm0'"), "Boolean(true)\n");
}

TEST_F(SystemTables, HowFromNamesReachSystemTables) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  ok("INSERT INTO t VALUES (1, 'x')");
  ok("CREATE TRIGGER trg AFTER INSERT ON t FOR EACH ROW BEGIN SELECT 1; END");
  const std::string one_trigger = "Text(\"trg\")\n";
  EXPECT_EQ(rows("SELECT trigger_name FROM INFORMATION_SCHEMA.TRIGGERS"), one_trigger);
  EXPECT_EQ(rows("SELECT trigger_name FROM \"Information_Schema\".\"Triggers\""), one_trigger);
  // The time-zone relations also answer to their names without the pg_ prefix, in any letter case;
  // a pg_catalog qualifier is not accepted, as the error below shows.
  EXPECT_EQ(rows("SELECT COUNT(*) > 0 FROM TimeZone_Names"), "Boolean(true)\n");
  EXPECT_EQ(rows("SELECT COUNT(*) > 0 FROM timezone_abbrevs"), "Boolean(true)\n");
  EXPECT_EQ(rows("SELECT * FROM pg_catalog.pg_matviews"), "error: table 'pg_catalog.pg_matviews' not found");
  // WHERE, ORDER BY, LIMIT and joins run over the listing like over any relation.
  EXPECT_EQ(rows("SELECT c.column_name FROM information_schema.columns c JOIN t ON t.name = 'x' "
                 "WHERE c.table_name = 't' ORDER BY c.column_name DESC LIMIT 1"),
            "Text(\"name\")\n");
  EXPECT_EQ(rows("SELECT id FROM t WHERE name IN (SELECT 'x' FROM information_schema.tables WHERE table_name = 't')"),
            "Integer(1)\n");
  // A correlated subquery binds the columns of system tables at both levels.
  EXPECT_EQ(rows("SELECT t.table_name FROM information_schema.tables t WHERE EXISTS (SELECT 1 FROM "
                 "information_schema.columns c WHERE c.table_name = t.table_name AND c.column_name = 'name')"),
            "Text(\"t\")\n");
  // The outer listing holds only t, which has the columns id and name, so there is one row with
  // the count 2.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM information_schema.columns c WHERE c.table_name = t.table_name) "
                 "FROM information_schema.tables t"),
            "Integer(2)\n");
  // The missing table has to be reported as such, even though the subquery also reads t.id from
  // the outer row.
  EXPECT_EQ(rows("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM nowhere WHERE x = t.id)"),
            "error: table 'nowhere' not found");
  // Writes never reach them.
  EXPECT_EQ(rows("INSERT INTO pg_matviews VALUES (1)"), "error: table 'pg_matviews' not found");
  EXPECT_EQ(rows("DELETE FROM quorvel_triggers_status"), "error: table 'quorvel_triggers_status' not found");
  // Statement relations, tables and views shadow them.
  EXPECT_EQ(rows("WITH pg_matviews AS (SELECT 7 AS n) SELECT n FROM pg_matviews"), "Integer(7)\n");
  // From here on the name means the user's table, so the INSERT that failed above now works on it.
  ok("CREATE TABLE pg_matviews (n INTEGER PRIMARY KEY)");
  ok("INSERT INTO pg_matviews VALUES (5)");
  EXPECT_EQ(rows("SELECT * FROM pg_matviews"), "Integer(5)\n");
  ok("CREATE VIEW timezone_names AS SELECT 9 AS z");
  EXPECT_EQ(rows("SELECT * FROM timezone_names"), "Integer(9)\n");
}

TEST_F(SystemTables, TimeZoneListings) {
  // Offsets are intervals with only micros set: +05:30 is 5.5 * 3600 = 19800 seconds, hence the
  // 19800000000 below.
  EXPECT_EQ(rows("SELECT utc_offset, is_dst FROM pg_timezone_names WHERE name = 'UTC'"),
            "Interval { months: 0, days: 0, micros: 0 } Boolean(false)\n");
  EXPECT_EQ(rows("SELECT utc_offset, is_dst FROM pg_timezone_abbrevs WHERE abbrev = 'UTC'"),
            "Interval { months: 0, days: 0, micros: 0 } Boolean(false)\n");
  // Kolkata has kept +05:30 without daylight-saving time for decades.
  EXPECT_EQ(rows("SELECT utc_offset, is_dst FROM pg_timezone_names WHERE name = 'Asia/Kolkata'"),
            "Interval { months: 0, days: 0, micros: 19800000000 } Boolean(false)\n");
  // Equal counts mean that no abbreviation is listed twice.
  EXPECT_EQ(rows("SELECT COUNT(*) = COUNT(DISTINCT abbrev) FROM pg_timezone_abbrevs"), "Boolean(true)\n");
  // Listed in the database's order: names folded to lower case.
  auto r = read_system_table(cache(), "pg_timezone_names", nullptr);
  ASSERT_TRUE(r && *r);
  // Keeps the order check below from passing on an empty or tiny listing.
  ASSERT_GT((*r)->rows.size(), 100u);
  for (std::size_t i = 1; i < (*r)->rows.size(); ++i) {
    ASSERT_LE(ascii_lowercase((*r)->rows[i - 1][0].as_text()), ascii_lowercase((*r)->rows[i][0].as_text()));
  }
}

// A cache with many tables, built in memory, for the cancellable order.
SchemaCache cache_with_tables(std::size_t n) {
  SchemaCache cache;
  register_system_tables(cache);
  // Multiplying by 7919, which shares no factor with 100000, scatters the numbers without repeats
  // while n is at most 100000: i = 1, 2, 3 give t07919, t15838, T23757. Names therefore differ
  // even in lower case, and no cache key replaces another.
  for (std::size_t i = 0; i < n; ++i) {
    TableSchema::Parts parts;
    // Upper-case names among lower-case ones: bytes decide, not letters.
    parts.name = fmt::format("{}{:05}", i % 3 == 0 ? "T" : "t", (i * 7919) % 100000);
    parts.columns.resize(1);
    parts.columns[0].name = "id";
    parts.columns[0].data_type = ValueKind::Integer;
    parts.primary_key = {0};
    auto t = TableSchema::create(std::move(parts));
    // A rejected definition is skipped here; the caller's comparison of the row count with n would
    // reveal it.
    if (!t) continue;
    // The key has to be taken while t still holds its schema, because the next call moves the
    // schema away.
    std::string key = ascii_lowercase(t->name());
    cache.load_table(std::move(key), std::move(*t));
  }
  return cache;
}

TEST(SystemTablesOrder, CancellableOrderEqualsPlainOrderAndCancelStops) {
  struct Listing {
    const char* name;
    std::size_t table_name_column;
  };
  // The table name is cell 2 in the first two listings, but cell 5 where three constraint columns
  // come first.
  const Listing listings[] = {{"information_schema.tables", 2},
                              {"information_schema.columns", 2},
                              {"information_schema.table_constraints", 5},
                              {"information_schema.key_column_usage", 5}};
  for (std::size_t n : {std::size_t{1025}, std::size_t{3000}}) {
    SchemaCache cache = cache_with_tables(n);
    for (const Listing& l : listings) {
      auto plain = read_system_table(cache, l.name, nullptr);
      // This token is never cancelled, so both reads must give the same rows; only its presence
      // differs.
      core::CancelToken token;
      auto with_token = read_system_table(cache, l.name, &token);
      ASSERT_TRUE(plain && *plain && with_token && *with_token) << l.name;
      // Each table has one column, which is also its primary key, so each of the four listings
      // holds exactly one row per table.
      ASSERT_EQ((*plain)->rows.size(), n) << l.name;
      EXPECT_EQ(rows_of(**plain), rows_of(**with_token)) << l.name;
      for (std::size_t i = 1; i < n; ++i) {
        // Strictly less, because no table name repeats. By bytes the names with T (0x54) come
        // before those with t (0x74).
        ASSERT_LT((*plain)->rows[i - 1][l.table_name_column].as_text(),
                  (*plain)->rows[i][l.table_name_column].as_text())
            << l.name << " at " << i;
      }
    }
  }
  // Three tables are enough here: the token is set before the first read, so even a short listing
  // must notice it.
  SchemaCache cache = cache_with_tables(3);
  core::CancelToken set;
  set.cancel();
  // Goes through the registered entries themselves, so the time-zone relations, which do not
  // depend on the cached tables, must stop too.
  for (const auto& [key, entry] : cache.system_tables) {
    auto r = entry.table->rows(cache, &set);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().is_interrupted()) << key;
    EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
  }
  // Also shows that the loop above had entries to visit, since it would pass on an empty registry.
  EXPECT_EQ(cache.system_tables.size(), 9u);
}

}  // namespace
}  // namespace quorvel::sql
