// ORDER BY the INTEGER primary key with LIMIT over a scan or key range: the
// scan stops after the rows the limit needs, and the answer is the sorted one.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class KeyOrderLimit : public SqlConnFixture {};

TEST_F(KeyOrderLimit, SameRowsAsASortOfTheWholeRange) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT)");
  std::string values;
  for (int i = 1; i <= 3000; ++i) {
    values += fmt::format("{}({}, {}, 's{}')", i > 1 ? ", " : "", i * 3, (i * 7919) % 101, i % 13);
  }
  ok("INSERT INTO t VALUES " + values);
  // `id + 0` sorts the same keys without naming the key column.
  const char* cases[] = {
      "SELECT id, s FROM t WHERE id >= 4500 ORDER BY {} LIMIT 5",
      "SELECT id, s FROM t WHERE id >= 4500 ORDER BY {} LIMIT 5 OFFSET 7",
      "SELECT id FROM t WHERE id > 100 AND x = 5 ORDER BY {} LIMIT 4",
      "SELECT id FROM t WHERE id BETWEEN 30 AND 60 ORDER BY {} ASC LIMIT 100",
      "SELECT s, id FROM t ORDER BY {} LIMIT 3",
      "SELECT id FROM t WHERE id >= 8990 ORDER BY {} LIMIT 10",
      "SELECT id FROM t WHERE id = 9 ORDER BY {} LIMIT 1",
      "SELECT id FROM t WHERE id >= 10 ORDER BY {} LIMIT 0",
  };
  for (const char* c : cases) {
    const std::string expected = rows(fmt::format(fmt::runtime(c), "id + 0"));
    EXPECT_EQ(rows(fmt::format(fmt::runtime(c), "id")), expected) << c;
    EXPECT_EQ(rows(fmt::format(fmt::runtime(c), "t.id")), expected) << c;
    EXPECT_EQ(run(fmt::format(fmt::runtime(c), "id")), script(fmt::format(fmt::runtime(c), "id + 0"))) << c;
  }
  // An output name or ordinal that is not the key column sorts by what it names.
  EXPECT_EQ(rows("SELECT x AS id, id AS k FROM t WHERE id >= 4500 ORDER BY id LIMIT 3"),
            rows("SELECT x AS id, id AS k FROM t WHERE id >= 4500 ORDER BY x, id LIMIT 3"));
  EXPECT_EQ(rows("SELECT x, id FROM t WHERE id >= 4500 ORDER BY 1 LIMIT 3"),
            rows("SELECT x, id FROM t WHERE id >= 4500 ORDER BY x, id LIMIT 3"));
  EXPECT_EQ(rows("SELECT id, x FROM t WHERE id >= 4500 ORDER BY 2 LIMIT 3"),
            rows("SELECT id, x FROM t WHERE id >= 4500 ORDER BY x, id LIMIT 3"));
  EXPECT_EQ(rows("SELECT x, id FROM t WHERE id >= 4500 ORDER BY 2 LIMIT 3"),
            rows("SELECT x, id FROM t WHERE id >= 4500 ORDER BY id + 0 LIMIT 3"));
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id DESC LIMIT 2"), "Integer(9000)\nInteger(8997)\n");
}

}  // namespace
}  // namespace quorvel::sql
