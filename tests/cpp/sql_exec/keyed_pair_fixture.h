#pragma once
// Two small tables for correlated reads keyed by the outer row: o (the
// outer rows: NULL keys, a NOCASE name, REAL values) and i (the inner rows:
// duplicate and NULL keys, names differing in case and trailing blanks, a
// NULL value); with the helpers that compare a keyed statement with its
// row-by-row form and count the table entries a statement visits.
#include "sql_exec/join_fixture.h"
#include "txn/access_counter.h"

namespace quorvel::sql {

class KeyedPairFixture : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, r REAL, name TEXT COLLATE NOCASE, t TEXT)");
    ok("INSERT INTO o VALUES (1, 1, 1.0, 'Ann', '1'), (2, 2, 2.5, 'bob', '2'), (3, NULL, NULL, NULL, NULL), "
       "(4, 3, 3.0, 'CY', 'x'), (5, 2, 2.0, 'BOB', '3'), (6, 0, 0.5, 'zed', '4')");
    ok("CREATE TABLE i (n INTEGER PRIMARY KEY, k INTEGER, rk REAL, name TEXT, v INTEGER)");
    ok("INSERT INTO i VALUES (1, 2, 2.0, 'ann', 10), (2, 3, 3.5, 'Bob', 20), (3, 3, 3.0, 'bob', 30), "
       "(4, NULL, NULL, NULL, 40), (5, 4, 4.0, 'cy', 50), (6, 3, 3.0, 'BOB', NULL), (7, 1, 1.5, 'ann ', 70)");
  }

  // `sql` with every "{}" replaced by `term`.
  static std::string fill(std::string_view sql, std::string_view term) {
    std::string out(sql);
    for (std::size_t at = out.find("{}"); at != std::string::npos; at = out.find("{}", at + term.size())) {
      out.replace(at, 2, term);
    }
    return out;
  }
  // "{}" closes a correlated query's WHERE: as written it is keyed; with a
  // term reading both rows beyond the keys (true for every pair) it runs
  // row by row.
  static std::string keyed(std::string_view sql) { return fill(sql, ""); }
  static std::string row_by_row(std::string_view sql) { return fill(sql, " AND i.n + o.id IS NOT NULL"); }

  // Table entries the statement's scans visited.
  std::uint64_t entries_visited(std::string_view sql) {
    auto counter = txn::push_access_counter(*core_->manager());
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return counter.value();
  }
};

}  // namespace quorvel::sql
