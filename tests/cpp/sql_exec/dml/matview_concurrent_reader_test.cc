// REFRESH MATERIALIZED VIEW CONCURRENTLY with the engine's own services,
// while another connection holds a read transaction over the view.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class MatviewReader : public SqlConnFixture {};

TEST_F(MatviewReader, ConcurrentRefreshLeavesAnOpenReaderOnItsSnapshot) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t");
  ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  ok("INSERT INTO t VALUES (3, 30)");
  ok("UPDATE t SET a = 11 WHERE id = 1");

  auto reader = Connection::open(core_);
  ASSERT_TRUE(reader) << reader.error().text();
  auto read_rows = [&] {
    auto r = (*reader)->query("SELECT id, a FROM mv ORDER BY id", {});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::string s;
    for (const auto& row : r->rows) s += row[0].debug() + " " + row[1].debug() + "\n";
    return s;
  };
  ASSERT_TRUE((*reader)->execute("BEGIN READ ONLY"));
  const std::string before = read_rows();
  EXPECT_EQ(before, "Integer(1) Integer(10)\nInteger(2) Integer(20)\n");

  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(rows("SELECT id, a FROM mv ORDER BY id"), "Integer(1) Integer(11)\nInteger(2) Integer(20)\nInteger(3) Integer(30)\n");
  // The reader's transaction still sees the view as it was.
  EXPECT_EQ(read_rows(), before);
  ASSERT_TRUE((*reader)->execute("COMMIT"));
  EXPECT_EQ(read_rows(), "Integer(1) Integer(11)\nInteger(2) Integer(20)\nInteger(3) Integer(30)\n");
}

}  // namespace
}  // namespace quorvel::sql
