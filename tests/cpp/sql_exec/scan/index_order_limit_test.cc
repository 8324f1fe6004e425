// ORDER BY the INTEGER primary key with LIMIT through a secondary index whose
// entries follow the key after their equality prefix: the index walk stops
// after the rows the limit needs, and the answer is the sorted one.
#include "sql_exec/join_fixture.h"
#include "txn/access_counter.h"

namespace quorvel::sql {
namespace {

class IndexOrderLimit : public SqlConnFixture {
 protected:
  void SetUp() override {
    // The shapes of a region's cursor reads: (region_id, id) and (region_id, kind).
    ok("CREATE TABLE a (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL, x INTEGER)");
    ok("CREATE INDEX a_ri ON a (region_id, id)");
    ok("CREATE INDEX a_rk ON a (region_id, kind)");
    std::string values;
    for (int i = 1; i <= 6000; ++i) {
      values += fmt::format("{}({}, {}, 'k{}', {})", i > 1 ? ", " : "", i, i % 3, i % 5, i % 7);
    }
    ok("INSERT INTO a VALUES " + values);
  }
  // Table and index entries the statement's scans visited.
  std::uint64_t entries_visited(std::string_view sql) {
    auto counter = txn::push_access_counter(*core_->manager());
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return counter.value();
  }
  std::string plan(std::string_view sql) { return rows(fmt::format("EXPLAIN {}", sql)); }
  // Each case ("{}" the sort key) ordered by the key column answers as
  // ordered by `id + 0`, which sorts every row it reads.
  template <class Cases>
  void expect_sorted_answers(const Cases& cases, const char* when) {
    for (const auto& item : cases) {
      const std::string c(item);
      const std::string expected = rows(fmt::format(fmt::runtime(c), "id + 0"));
      EXPECT_NE(expected.rfind("error", 0), 0u) << c;
      EXPECT_EQ(rows(fmt::format(fmt::runtime(c), "id")), expected) << when << c;
      EXPECT_EQ(rows(fmt::format(fmt::runtime(c), "a.id")), expected) << when << c;
      EXPECT_EQ(run(fmt::format(fmt::runtime(c), "id")), script(fmt::format(fmt::runtime(c), "id + 0"))) << when << c;
    }
  }
};

// "{}" is the sort key: `id` takes the index order, `id + 0` sorts every row
// of the range.
constexpr const char* kOrderLimitCases[] = {
    "SELECT id, x FROM a WHERE region_id = 1 AND id > 100 ORDER BY {} LIMIT 10",
    "SELECT id, x FROM a WHERE region_id = 1 ORDER BY {} ASC LIMIT 10 OFFSET 5",
    "SELECT id FROM a WHERE region_id = 2 AND kind = 'k3' AND id > 50 ORDER BY {} LIMIT 7",
    "SELECT id FROM a WHERE region_id = 1 AND x = 3 AND id >= 4000 AND id < 4200 ORDER BY {} LIMIT 20",
    "SELECT id FROM a WHERE region_id = 0 AND x <> 2 AND id > 0 ORDER BY {} LIMIT 300",
    "SELECT id FROM a WHERE region_id = 1 AND id > 5990 ORDER BY {} LIMIT 50",
    "SELECT id FROM a WHERE region_id = 9 ORDER BY {} LIMIT 5",
    "SELECT id FROM a WHERE region_id = 1 AND id > 10 ORDER BY {} LIMIT 0",
    // Every index column fixed: rows tie on the index key and follow the row key.
    "SELECT kind, id FROM a WHERE region_id = 1 AND kind = 'k4' ORDER BY {} LIMIT 12",
    "SELECT kind, id FROM a WHERE kind = 'k4' AND region_id = 2 AND x > 3 ORDER BY {} LIMIT 9 OFFSET 3",
    // Descending reads the whole range and sorts it.
    "SELECT id FROM a WHERE region_id = 1 AND id < 300 ORDER BY {} DESC LIMIT 5",
    "SELECT id FROM a WHERE region_id = 2 AND kind = 'k1' ORDER BY {} DESC LIMIT 4",
};

TEST_F(IndexOrderLimit, SameRowsAsASortOfTheWholeRange) {
  auto check = [&](const char* when) { expect_sorted_answers(kOrderLimitCases, when); };
  check("");
  // Inside a write transaction, over its own uncommitted rows.
  ok("BEGIN");
  ok("DELETE FROM a WHERE id IN (102, 106, 4003, 4010)");
  ok("INSERT INTO a VALUES (6001, 1, 'k4', 3), (6004, 1, 'k4', 3), (7000, 2, 'k3', 5)");
  ok("UPDATE a SET region_id = 1 WHERE id IN (200, 201)");
  check("in a transaction: ");
  ok("ROLLBACK");
}

TEST_F(IndexOrderLimit, WithoutLimitRowsReadInKeyOrderAreNotSortedAgain) {
  // The limit cases without their LIMIT, a scan, a key range, and paths
  // that do not read in key order (descending, an IN list, an index range on
  // a column before the key), which still sort.
  std::vector<std::string> cases;
  for (std::string c : kOrderLimitCases) cases.push_back(c.substr(0, c.find(" LIMIT")));
  for (const char* c : {"SELECT id, kind FROM a ORDER BY {}", "SELECT id FROM a WHERE id BETWEEN 40 AND 90 ORDER BY {}",
                        "SELECT id FROM a WHERE id IN (900, 5, 77, 31) ORDER BY {}",
                        "SELECT kind, id FROM a WHERE region_id = 2 AND kind > 'k2' ORDER BY {}"})
    cases.push_back(c);
  auto check = [&](const char* when) { expect_sorted_answers(cases, when); };
  check("");
  ok("BEGIN");
  ok("DELETE FROM a WHERE id IN (102, 106, 4003, 4010)");
  ok("INSERT INTO a VALUES (6001, 1, 'k4', 3), (6004, 1, 'k4', 3), (7000, 2, 'k3', 5), (0, 1, 'k4', 3)");
  ok("UPDATE a SET region_id = 1, kind = 'k4' WHERE id IN (200, 201, 5999)");
  check("in a transaction: ");
  ok("ROLLBACK");
}

TEST_F(IndexOrderLimit, IndexWalkStopsAfterTheLimit) {
  // Region 1 holds 2000 rows; each query needs ten of them.
  const char* stops[] = {
      "SELECT id FROM a WHERE region_id = 1 AND id > 100 ORDER BY id LIMIT 10",
      "SELECT id FROM a WHERE region_id = 1 ORDER BY id LIMIT 10",
      "SELECT id FROM a WHERE region_id = 1 AND kind = 'k4' ORDER BY id LIMIT 10",
  };
  for (const char* q : stops) {
    EXPECT_LT(entries_visited(q), 100u) << q;
    // The general path reads the region's whole range.
    EXPECT_GT(entries_visited(std::string(q).replace(std::string(q).find("ORDER BY id"), 11, "ORDER BY id + 0")), 350u)
        << q;
  }
  EXPECT_EQ(plan(stops[0]), "Text(\"SEARCH TABLE a USING INDEX a_ri (region_id = ?, id > ?) of 6000 rows\")\n"
                            "Text(\"SORT\")\nText(\"LIMIT 10\")\n");
  // The cached statement with its bounds and limit as parameters, as the
  // memory engine's cursor reads run.
  const std::vector<Value> params{Value::integer(1), Value::integer(3000), Value::integer(5)};
  for (int round = 0; round < 2; ++round) {
    auto counter = txn::push_access_counter(*core_->manager());
    auto r = conn_->query("SELECT id FROM a WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT $3", params);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(render_rows(r->rows), "Integer(3001) \nInteger(3004) \nInteger(3007) \nInteger(3010) \nInteger(3013) \n");
    EXPECT_LT(counter.value(), 100u);
  }
  // A filter the index does not enforce: the walk goes on until ten rows pass it.
  EXPECT_LT(entries_visited("SELECT id FROM a WHERE region_id = 1 AND x = 3 ORDER BY id LIMIT 10"), 300u);
}

}  // namespace
}  // namespace quorvel::sql
