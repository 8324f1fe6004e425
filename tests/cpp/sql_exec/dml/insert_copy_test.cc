// INSERT ... SELECT between tables of the same layout (the stored-row copy)
// and the statements that fall back to the general INSERT path.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using Lines = std::vector<std::string>;

// Gives each test a source s and a target t with the same column types in the same order, as the
// stored-row copy needs. Tests that want the general path change one of these conditions.
class CopyDb : public DmlDb {
 protected:
  CopyDb() {
    ok("CREATE TABLE s (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  }
  // Row i holds a = 3 * i and b = "row i", so row 3 has a = 9. One explicit transaction wraps the
  // n single-row inserts.
  void fill_source(int n) {
    ok("BEGIN");
    for (int i = 1; i <= n; ++i) {
      ok("INSERT INTO s VALUES ($1, $2, $3)",
         {Value::integer(i), Value::integer(i * 3), Value::text("row " + std::to_string(i))});
    }
    ok("COMMIT");
  }
};

TEST_F(CopyDb, CopiesEveryRowAcrossSeveralBatches) {
  fill_source(10000);
  EXPECT_EQ(affected("INSERT INTO t SELECT * FROM s"), 10000u);
  EXPECT_EQ(text("SELECT count(*), sum(a), min(b), max(id) FROM t"), text("SELECT count(*), sum(a), min(b), max(id) FROM s"));
  EXPECT_EQ(text("SELECT b FROM t WHERE id = 4097"), Lines{"row 4097"});
  expect_consistent("t");
}

TEST_F(CopyDb, DuplicateKeyFailsTheWholeStatement) {
  fill_source(5000);
  ok("INSERT INTO t VALUES (4500, 0, 'mine')");
  EXPECT_NE(err("INSERT INTO t SELECT * FROM s").find("duplicate"), std::string::npos);
  // The copied texts start with "row", which sorts after "mine", so max(b) would reveal a copied
  // row that stayed behind, just as the count would.
  EXPECT_EQ(text("SELECT count(*), max(b) FROM t"), Lines{"1|mine"});
  expect_consistent("t");
}

TEST_F(CopyDb, RowsStoredBeforeAnAddedColumnAreConverted) {
  fill_source(3);
  ok("ALTER TABLE s ADD COLUMN c REAL");
  ok("ALTER TABLE t ADD COLUMN c REAL");
  ok("INSERT INTO s VALUES (4, 12, 'row 4', 1.5)");
  EXPECT_EQ(affected("INSERT INTO t SELECT id, a, b, c FROM s"), 4u);
  EXPECT_EQ(text("SELECT id, c FROM t ORDER BY id"), (Lines{"1|NULL", "2|NULL", "3|NULL", "4|1.5"}));
  expect_consistent("t");
}

// Statements the copy does not serve still insert the right rows.
TEST_F(CopyDb, IneligibleStatementsRunTheGeneralPath) {
  fill_source(3);
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY, b TEXT, a INTEGER)");
  EXPECT_EQ(affected("INSERT INTO u SELECT id, b, a FROM s"), 3u);
  EXPECT_EQ(text("SELECT id, b, a FROM u WHERE id = 2"), Lines{"2|row 2|6"});
  ok("CREATE INDEX t_a ON t (a)");
  // The filter leaves ids 2 and 3. The new index on t.a must receive their entries too, and the
  // lookup of a = 9 can then find id 3 through it.
  EXPECT_EQ(affected("INSERT INTO t SELECT * FROM s WHERE id > 1"), 2u);
  EXPECT_EQ(text("SELECT id FROM t WHERE a = 9"), Lines{"3"});
  expect_consistent("t");
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER CHECK (a < 5), b TEXT)");
  // The source values of a are 3, 6 and 9. Row 1 satisfies a < 5 and row 2 does not, so the empty
  // result also shows that no valid row stays behind.
  EXPECT_NE(err("INSERT INTO w SELECT * FROM s").find("CHECK"), std::string::npos);
  EXPECT_TRUE(text("SELECT * FROM w").empty());
}

}  // namespace
}  // namespace quorvel::sql::update_test
