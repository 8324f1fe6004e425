// Re-checking the rows of a table against its foreign keys, batch by batch.
#include <gtest/gtest.h>

#include <vector>

#include "ddl_fixture.h"
#include "sql/ddl/fk_recheck.h"

namespace quorvel::sql::ddl_test {
namespace {

TEST(FkRecheck, ScansEveryBatchAndFindsTheLastRow) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), other INTEGER REFERENCES p(id))");
  std::vector<std::vector<Value>> parents, children;
  for (int i = 1; i <= 600; ++i) {
    if (i < 600) parents.push_back({I(i)});
    // Row 600 names parent 600 in its second key only; row 2 has NULLs.
    children.push_back({I(i), i == 2 ? Value::null() : I(i == 600 ? 1 : i), i == 600 ? I(600) : Value::null()});
  }
  db.put_rows("p", parents);
  db.put_rows("c", children);
  const TableSchema* p = db.table("p");
  const TableSchema* c = db.table("c");
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  auto r = revalidate_referencing_foreign_keys(**w, db.schema(), *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("FOREIGN KEY constraint violated", 0), 0u) << r.error().text();
  // Checked against the first key alone, every row passes.
  ASSERT_OK(check_foreign_keys_of_table(**w, db.schema(), *c, std::span(c->foreign_keys()).first(1)));
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
