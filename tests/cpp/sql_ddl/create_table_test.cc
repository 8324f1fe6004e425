// CREATE TABLE: stored definitions, refusals, constraint backing indexes and
// foreign-key declarations, persistence across a reopen, and atomicity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/create_table.h"
#include "sql/parser/parse.h"

namespace quorvel::sql::ddl_test {
namespace {

// These tests run SQL text against a fresh DdlDb for each test and compare three things: the error
// text of a refused statement, the TableSchema in the connection's schema cache, and the named
// trees in storage. Looking at both schema and trees matters, since a failed CREATE TABLE could
// leave a trace in either. Schema pointers come from the cache of the current connection, so tests
// look them up again after a reopen. This helper lists a table's index names in stored order and
// gives an empty list for a null table, so a missing table shows up as a failed comparison and not
// a crash.
std::vector<std::string> index_names(const TableSchema* t) {
  std::vector<std::string> out;
  if (t != nullptr) {
    for (const IndexDef& i : t->indexes()) out.push_back(i.name);
  }
  return out;
}

TEST(CreateTable, StoresDefinitionAndReadsItBackAfterReopen) {
  DdlDb db;
  db.ok("CREATE TABLE Orders (Id INTEGER NOT NULL, Name TEXT COLLATE NOCASE, Qty INTEGER, PRIMARY KEY (Id)) STRICT");
  // Names match in any letter case, while the tree name and the stored schema name are
  // lower-cased.
  for (const char* n : {"orders", "ORDERS", "Orders"}) EXPECT_NE(db.table(n), nullptr) << n;
  EXPECT_TRUE(db.tree_exists("orders"));

  // Reopening drops the connection and with it the cache, so what follows must have come from
  // disk.
  db.reopen();
  const TableSchema* t = db.table("orders");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "orders");
  ASSERT_EQ(t->columns().size(), 3u);
  EXPECT_EQ(t->columns()[0].name, "id");
  EXPECT_FALSE(t->columns()[0].nullable);
  EXPECT_EQ(t->columns()[1].name, "name");
  EXPECT_EQ(t->columns()[1].key_collation, Collation::NoCase);
  EXPECT_EQ(t->columns()[2].position, 2);
  // The primary key is kept as column positions counted from zero, not as names, so 0 means id.
  EXPECT_EQ(t->primary_key(), std::vector<std::uint16_t>{0});
  EXPECT_TRUE(t->strict());
  // The record sits under the lower-cased name.
  auto w = db.core().begin_write();
  // This write transaction serves to read the catalog tree directly and is never committed.
  ASSERT_TRUE(w);
  auto rec = (*w)->get(kSchemaTree, Value::as_bytes("orders"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->has_value());
}

TEST(CreateTable, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  db.ok("CREATE VIEW v AS SELECT 1");
  // Messages about the new table or its own columns keep the statement's spelling: T over an
  // existing t is reported as 'T', and Id followed by ID is reported as ID, the later one. IF NOT
  // EXISTS does not excuse a clash with a view, as the V case shows.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE TABLE T (id INTEGER PRIMARY KEY)", "table 'T' already exists"},
      {"CREATE TABLE IF NOT EXISTS V (id INTEGER PRIMARY KEY)", "view 'V' already exists"},
      {"CREATE TABLE u (a INTEGER)", "primary key required"},
      {"CREATE TABLE u (Id INTEGER PRIMARY KEY, ID TEXT)", "duplicate column: ID"},
      {"CREATE TABLE u (a INTEGER, b INTEGER, PRIMARY KEY (a, A))", "duplicate column: A"},
      {"CREATE TABLE u (a INTEGER, PRIMARY KEY (x))", "column 'x' not found"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1) STORED, "
       "c INTEGER GENERATED ALWAYS AS (a + b) STORED)",
       "GENERATED column 'c' cannot reference another generated column"},
      {"CREATE TABLE __idx_t_i (id INTEGER PRIMARY KEY)",
       "unsupported: table name '__idx_t_i' is reserved: names beginning with \"__\" are for internal objects"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, UNIQUE (zz))", "column 'zz' not found"},
      {"CREATE TABLE _Views (id INTEGER PRIMARY KEY)", "unsupported: table name '_Views' is reserved for the catalog"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.err(c.sql), c.want) << c.sql;
  // A column type the dialect does not know is refused before anything runs.
  EXPECT_NE(db.err("CREATE TABLE u (id INTEGER PRIMARY KEY, a NOSUCHTYPE)"), "");
  // The refused statements above reuse the name u, so a single check of the cache and of storage
  // covers what any of them might have left.
  EXPECT_EQ(db.table("u"), nullptr);
  EXPECT_FALSE(db.tree_exists("u"));

  // IF NOT EXISTS over an existing table changes nothing.
  db.ok("CREATE TABLE IF NOT EXISTS t (other INTEGER PRIMARY KEY)");
  // The first column is still id and not other, so the existing definition was kept.
  EXPECT_EQ(db.table("t")->columns()[0].name, "id");
}

// CREATE TABLE ... AS does not run its query: the statement is a table of no
// columns, so it either finds the table there (IF NOT EXISTS) or asks for a key.
TEST(CreateTable, AsQueryCreatesNothing) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  db.ok("INSERT INTO t VALUES (1, 'x')");
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE u AS SELECT 1 AS id", "primary key required"},
      {"CREATE TABLE IF NOT EXISTS u AS SELECT id, a FROM t", "primary key required"},
      {"CREATE TEMP TABLE u AS SELECT 1 AS id", "primary key required"},
      {"CREATE TABLE T AS SELECT 1 AS id", "table 'T' already exists"},
      // Columns beside the query would make a table without the query's rows.
      {"CREATE TABLE u (id INTEGER PRIMARY KEY) AS SELECT id FROM t", "unsupported: CREATE TABLE AS"},
  };
  // The clash with T is reported ahead of the missing key, although that statement has no columns
  // either. So the existence check comes before the primary key check.
  for (const auto& [sql, want] : cases) EXPECT_EQ(db.err(sql), want) << sql;
  EXPECT_EQ(db.table("u"), nullptr);
  EXPECT_FALSE(db.tree_exists("u"));
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS t AS SELECT 2 AS id, 'y' AS a",
                          "CREATE TABLE IF NOT EXISTS T AS SELECT * FROM t"}) {
    db.ok(sql);
  }
  ASSERT_NE(db.table("t"), nullptr);
  // Two columns and one row are what the setup stored. Had either query run into t, the row count
  // would have grown.
  EXPECT_EQ(db.table("t")->columns().size(), 2u);
  auto r = db.conn().query("SELECT id, a FROM t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 1u);
}

TEST(CreateTable, GeneratedColumnOnlyInsideUnwalkedNodesIsAccepted) {
  DdlDb db;
  // Column b is generated, and c and d both mention it, under IS NULL and as a BETWEEN bound. Both
  // are accepted, whereas the plain sum a + b is refused in the Refusals test.
  db.ok("CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) STORED, "
        "c BOOLEAN GENERATED ALWAYS AS (b IS NULL) VIRTUAL, d BOOLEAN GENERATED ALWAYS AS (a BETWEEN b AND 3) STORED)");
  EXPECT_NE(db.table("g"), nullptr);
}

TEST(CreateTable, CollectColumnRefsWalksOnlyItsNodeKinds) {
  auto e = parse_expr_text("UPPER(t.A) || CAST(b AS TEXT) || CASE WHEN c THEN d ELSE COALESCE(e, f) END || (g IS NULL)");
  ASSERT_TRUE(e) << e.error().text();
  // The qualifier in t.A is dropped and the name lower-cased, giving a. Names come in order of
  // appearance, and g is absent because it sits under IS NULL.
  EXPECT_EQ(collect_column_refs(*e), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(CreateTable, UniqueConstraintsGetBackingIndexes) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT COLLATE NOCASE, b INTEGER, UNIQUE (a), UNIQUE (a), "
        "UNIQUE (id), CONSTRAINT u_b UNIQUE (b, a))");
  const TableSchema* t = db.table("t");
  // Four constraints give two indexes: the repeated UNIQUE (a) shares the first one, and UNIQUE
  // (id) is already met by the primary key. An unnamed constraint gets a generated name, __uq_
  // plus table and number, while a named one lends its own name.
  EXPECT_EQ(index_names(t), (std::vector<std::string>{"__uq_t_0", "u_b"}));
  ASSERT_EQ(t->indexes().size(), 2u);
  EXPECT_TRUE(t->indexes()[0].unique);
  // The key part takes its collation from the column, so uniqueness of a follows NOCASE.
  EXPECT_EQ(t->indexes()[0].key_parts[0].collation, Collation::NoCase);
  // A tree name is "__idx_", the table, "_" and the index name. For t and __uq_t_0 this puts three
  // underscores in a row.
  EXPECT_TRUE(db.tree_exists("__idx_t___uq_t_0"));
  EXPECT_TRUE(db.tree_exists("__idx_t_u_b"));

  // The primary key's columns in another order do get an index.
  db.ok("CREATE TABLE p (a INTEGER, b INTEGER, PRIMARY KEY (a, b), UNIQUE (b, a))");
  EXPECT_EQ(index_names(db.table("p")), (std::vector<std::string>{"__uq_p_0"}));

  // Index names clash regardless of case, so X and x cannot both back a constraint. The message
  // gives the lower-cased form.
  EXPECT_EQ(db.err("CREATE TABLE q (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, CONSTRAINT X UNIQUE (a), "
                   "CONSTRAINT x UNIQUE (b))"),
            "index 'x' already exists");
}

TEST(CreateTable, CollationAwarePrimaryKeyGetsBackingIndex) {
  DdlDb db;
  db.ok("CREATE TABLE t (k TEXT COLLATE NOCASE PRIMARY KEY)");
  // A NOCASE text key gets a separate unique index, and so does an INTERVAL key below, while a
  // plain TEXT key needs none.
  EXPECT_EQ(index_names(db.table("t")), (std::vector<std::string>{"__pk_t"}));
  EXPECT_TRUE(db.table("t")->indexes()[0].unique);
  db.ok("CREATE TABLE plain (k TEXT PRIMARY KEY)");
  EXPECT_TRUE(index_names(db.table("plain")).empty());
  db.ok("CREATE TABLE iv (k INTERVAL PRIMARY KEY)");
  EXPECT_EQ(index_names(db.table("iv")), (std::vector<std::string>{"__pk_iv"}));
}

TEST(CreateTable, ForeignKeysAreCheckedAndGetChildIndexes) {
  DdlDb db;
  db.ok("CREATE TABLE owners (id INTEGER PRIMARY KEY, code TEXT, tag TEXT, UNIQUE (code))");
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, FOREIGN KEY (a) REFERENCES owners(id), "
        "FOREIGN KEY (b) REFERENCES Owners(Code), CONSTRAINT fk_Owner FOREIGN KEY (a) REFERENCES owners(id))");
  const TableSchema* t = db.table("t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->foreign_keys().size(), 3u);
  // The key was written as Owners(Code). Table and column references are stored lower-cased, but
  // the constraint name checked below keeps its case as fk_Owner.
  EXPECT_EQ(t->foreign_keys()[1].foreign_table, "owners");
  EXPECT_EQ(t->foreign_keys()[1].referred_columns, std::vector<std::string>{"code"});
  EXPECT_EQ(t->foreign_keys()[2].name, std::optional<std::string>("fk_Owner"));
  // The third key is covered by the first key's index.
  EXPECT_EQ(index_names(t), (std::vector<std::string>{"__fk_t_0", "__fk_t_1"}));
  // Several child rows may point to one parent, so this index must allow duplicates.
  EXPECT_FALSE(t->indexes()[0].unique);
  EXPECT_TRUE(db.tree_exists("__idx_t___fk_t_0"));

  // A named key puts its name where an unnamed one has its number, giving __fk_n_fk_owner.
  db.ok("CREATE TABLE n (id INTEGER PRIMARY KEY, o INTEGER, CONSTRAINT fk_owner FOREIGN KEY (o) REFERENCES owners(id))");
  EXPECT_EQ(index_names(db.table("n")), (std::vector<std::string>{"__fk_n_fk_owner"}));

  // A foreign key whose columns already have a unique index gets none.
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, o INTEGER, UNIQUE (o), FOREIGN KEY (o) REFERENCES owners(id))");
  EXPECT_EQ(index_names(db.table("c")), (std::vector<std::string>{"__uq_c_0"}));

  // A self-reference to the primary key.
  db.ok("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER, FOREIGN KEY (parent) REFERENCES tree(id))");
  EXPECT_EQ(index_names(db.table("tree")), (std::vector<std::string>{"__fk_tree_0"}));

  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE TABLE x (id INTEGER PRIMARY KEY, o INTEGER REFERENCES Missing(id))",
       "unsupported: FOREIGN KEY references non-existent table 'missing'"},
      {"CREATE TABLE x (id INTEGER PRIMARY KEY, o TEXT REFERENCES owners(tag))",
       "unsupported: no compatible unique index backs the referenced columns in 'owners'"},
      {"CREATE TABLE x (id INTEGER PRIMARY KEY, o INTEGER, p INTEGER, FOREIGN KEY (o, p) REFERENCES owners(id))",
       "unsupported: foreign key column count mismatch"},
      {"CREATE TABLE x (id INTEGER PRIMARY KEY, o INTEGER REFERENCES owners(nope))", "column 'nope' not found"},
      {"CREATE TABLE x (id INTEGER PRIMARY KEY, FOREIGN KEY (zz) REFERENCES owners(id))", "column 'zz' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.err(c.sql), c.want) << c.sql;
  EXPECT_EQ(db.table("x"), nullptr);
}

// Keys of different column types are encoded differently, so a foreign key
// pairing them could never find a parent: it is refused where it is declared.
TEST(CreateTable, ForeignKeyColumnsMustHaveTheReferencedType) {
  DdlDb db;
  db.ok("CREATE TABLE p2 (id INTEGER PRIMARY KEY, code TEXT UNIQUE, a INTEGER, b TEXT, UNIQUE (a, b))");
  db.ok("INSERT INTO p2 VALUES (1, 'x', 5, 'y')");
  db.ok("CREATE TABLE holder (id INTEGER PRIMARY KEY)");
  // In the two-column case x matches p2.a and the message names just the second pair, y against
  // p2.b, so types are compared pair by pair. The self-reference and ALTER TABLE cases go through
  // the same rule.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE TABLE c2 (id INT PRIMARY KEY, pid REAL REFERENCES p2(id))",
       "unsupported: FOREIGN KEY column 'pid' of type REAL cannot reference 'p2.id' of type INTEGER: incompatible "
       "types"},
      {"CREATE TABLE c2 (id INT PRIMARY KEY, pc INTEGER, FOREIGN KEY (pc) REFERENCES p2(code))",
       "unsupported: FOREIGN KEY column 'pc' of type INTEGER cannot reference 'p2.code' of type TEXT: incompatible "
       "types"},
      {"CREATE TABLE c2 (id INT PRIMARY KEY, x INTEGER, y INTEGER, FOREIGN KEY (x, y) REFERENCES p2(a, b))",
       "unsupported: FOREIGN KEY column 'y' of type INTEGER cannot reference 'p2.b' of type TEXT: incompatible "
       "types"},
      {"CREATE TABLE c2 (id INT PRIMARY KEY, up TEXT REFERENCES c2(id))",
       "unsupported: FOREIGN KEY column 'up' of type TEXT cannot reference 'c2.id' of type INTEGER: incompatible "
       "types"},
      {"ALTER TABLE holder ADD COLUMN pid REAL REFERENCES p2(id)",
       "unsupported: FOREIGN KEY column 'pid' of type REAL cannot reference 'p2.id' of type INTEGER: incompatible "
       "types"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.err(c.sql), c.want) << c.sql;
  EXPECT_EQ(db.table("c2"), nullptr);
  EXPECT_EQ(db.table("holder")->columns().size(), 1u);

  // The integer family shares one key form, as does TEXT.
  db.ok("CREATE TABLE c2 (id INT PRIMARY KEY, pid BIGINT REFERENCES p2(id), pc VARCHAR REFERENCES p2(code), "
        "x SMALLINT, y TEXT, FOREIGN KEY (x, y) REFERENCES p2(a, b))");
  db.ok("ALTER TABLE holder ADD COLUMN pid INT REFERENCES p2(id)");
  // Each key finds its parent in the one p2 row: pid 1 is its id, 'x' its code, and (5, 'y') its
  // pair (a, b).
  db.ok("INSERT INTO c2 VALUES (1, 1, 'x', 5, 'y')");
  db.ok("INSERT INTO holder VALUES (1, 1)");
  // rfind with start 0 can match only at the beginning, so this tests for a prefix. The other keys
  // are NULL, which leaves pid 2 as the value without a parent.
  EXPECT_EQ(db.err("INSERT INTO c2 VALUES (2, 2, NULL, NULL, NULL)").rfind("FOREIGN KEY", 0), 0u);

  // A file written before the check holds such a key: it is checked where
  // declared only, so the definition still loads and its rows still read.
  const TableSchema* holder = db.table("holder");
  ASSERT_NE(holder, nullptr);
  TableSchema::Parts parts = holder->parts();
  // Column 1 is pid, added as INT above. Building the schema from edited parts and persisting it
  // directly goes around the DDL statement, where the type check sits.
  parts.columns[1].data_type = DataType(ValueKind::Real);
  auto older = TableSchema::create(std::move(parts));
  ASSERT_OK(older);
  {
    // The block ends the transaction handle's life before reopen closes the database.
    auto w = db.core().begin_write();
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_OK(persist_table_schema(**w, *older));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  db.reopen();
  ASSERT_NE(db.table("holder"), nullptr);
  EXPECT_EQ(db.table("holder")->columns()[1].data_type.kind, ValueKind::Real);
  EXPECT_EQ(db.rows("SELECT id FROM holder"), "1");
  // A NULL pid needs no parent, so the insert succeeds even though the stored key pairs REAL with
  // INTEGER.
  db.ok("INSERT INTO holder VALUES (2, NULL)");
}

TEST(CreateTable, PrimaryKeyIndexNameSkipsNamesTakenElsewhere) {
  DdlDb db;
  // Index names are shared across tables, so this constraint takes __pk_t away from table t, whose
  // key index then gets the suffix _1.
  db.ok("CREATE TABLE other (id INTEGER PRIMARY KEY, a INTEGER, CONSTRAINT __pk_t UNIQUE (a))");
  db.ok("CREATE TABLE t (k TEXT COLLATE NOCASE PRIMARY KEY)");
  EXPECT_EQ(index_names(db.table("t")), (std::vector<std::string>{"__pk_t_1"}));
}

// Two user names that give one internal tree name: the second is refused and
// leaves nothing behind.
TEST(CreateTable, InternalTreeCollisionIsRefusedAtomically) {
  DdlDb db;
  // Joining with underscores makes the names ambiguous: table a_b with index c and table a with
  // index b_c both give __idx_a_b_c.
  db.ok("CREATE TABLE a_b (id INTEGER PRIMARY KEY, x INTEGER, CONSTRAINT c UNIQUE (x))");
  EXPECT_EQ(db.err("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER, CONSTRAINT b_c UNIQUE (x))"),
            "unsupported: internal name '__idx_a_b_c' is already in use");
  EXPECT_EQ(db.table("a"), nullptr);
  EXPECT_FALSE(db.tree_exists("a"));
  // Creating a without the constraint succeeds, which shows that the refused attempt did not keep
  // the name.
  db.ok("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  EXPECT_NE(db.table("a"), nullptr);

  // Inside an explicit transaction the failed statement leaves the
  // transaction usable and without the half-made table.
  db.ok("CREATE TABLE m_n (id INTEGER PRIMARY KEY, x INTEGER, CONSTRAINT o UNIQUE (x))");
  db.ok("BEGIN");
  // The same ambiguity again: m_n with o, and m with n_o.
  EXPECT_EQ(db.err("CREATE TABLE m (id INTEGER PRIMARY KEY, x INTEGER, CONSTRAINT n_o UNIQUE (x))"),
            "unsupported: internal name '__idx_m_n_o' is already in use");
  db.ok("CREATE TABLE later (id INTEGER PRIMARY KEY)");
  db.ok("COMMIT");
  EXPECT_NE(db.table("later"), nullptr);
  EXPECT_EQ(db.table("m"), nullptr);
  // tree_exists begins a write transaction of its own and reports committed state, so this check
  // belongs after COMMIT.
  EXPECT_FALSE(db.tree_exists("m"));
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
