// Keyed correlated subqueries compare their key under the collation the
// row-by-row evaluation uses for the same equality: that of the column
// written left of `=`. Every operand order, NOCASE or BINARY on each side
// and each keyed form (EXISTS, IN, scalar) is run keyed and row by row,
// over the outer table and over a view of it.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SubqueryKeyCollation : public SqlConnFixture {
 protected:
  void SetUp() override {
    // ci is NOCASE, cb BINARY on both sides. 'Ann' meets 'ann' only under
    // NOCASE; 'bob' meets 'bob' under both and 'BOB' only under NOCASE,
    // and i lists 'bob' before 'BOB' so that a group or DISTINCT formed
    // under NOCASE keeps 'bob'.
    ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, ci TEXT COLLATE NOCASE, cb TEXT)");
    ok("INSERT INTO o VALUES (1, 1, 'Ann', 'Ann'), (2, 2, 'bob', 'bob'), (3, 3, NULL, NULL), (4, 4, 'zed', 'zed'), "
       "(5, 2, 'BOB', 'BOB')");
    ok("CREATE TABLE i (n INTEGER PRIMARY KEY, k INTEGER, ci TEXT COLLATE NOCASE, cb TEXT)");
    ok("INSERT INTO i VALUES (1, 1, 'ann', 'ann'), (2, 2, 'bob', 'bob'), (3, 2, 'BOB', 'BOB'), "
       "(4, 4, 'zed', 'zed'), (5, NULL, 'Zed', 'Zed')");
    ok("CREATE VIEW ov AS SELECT id, k, ci, cb FROM o");
  }

  // `sql` with "{}" replaced: nothing leaves the subquery keyed; a term that
  // reads the outer and the inner row beyond the key (true for every pair)
  // runs it per row.
  static std::string fill(std::string sql, std::string_view term) {
    for (std::size_t at = sql.find("{}"); at != std::string::npos; at = sql.find("{}", at + term.size())) {
      sql.replace(at, 2, term);
    }
    return sql;
  }
  void expect_routes_agree(const std::string& sql) {
    const std::string keyed = rows(fill(sql, ""));
    EXPECT_EQ(keyed, rows(fill(sql, " AND o.id + n IS NOT NULL"))) << sql;
    EXPECT_FALSE(keyed.starts_with("error")) << sql << ": " << keyed;
  }
};

TEST_F(SubqueryKeyCollation, KeyedFormsAgreeWithRowByRowInEveryOrder) {
  struct Form {
    const char* item;  // "{key}" is the correlation equality
    const char* when_nocase;  // row 1 ('Ann' against 'ann'): the key compares under NOCASE
    const char* when_binary;
  };
  const Form forms[] = {
      {"EXISTS (SELECT 1 FROM i WHERE {key}{})", "Boolean(true)", "Boolean(false)"},
      {"NOT EXISTS (SELECT 1 FROM i WHERE {key}{})", "Boolean(false)", "Boolean(true)"},
      {"o.k IN (SELECT i.k FROM i WHERE {key}{})", "Boolean(true)", "Boolean(false)"},
      {"(SELECT count(*) FROM i WHERE {key}{})", "Integer(1)", "Integer(0)"},
      {"(SELECT max(n) FROM i WHERE {key}{})", "Integer(1)", "Null"},
  };
  for (const char* outer_column : {"ci", "cb"}) {
    for (const char* inner_column : {"ci", "cb"}) {
      for (const bool outer_first : {true, false}) {
        const std::string outer = fmt::format("o.{}", outer_column), inner = fmt::format("i.{}", inner_column);
        const std::string key = outer_first ? outer + " = " + inner : inner + " = " + outer;
        const bool nocase = std::string_view(outer_first ? outer_column : inner_column) == "ci";
        for (const Form& f : forms) {
          std::string item = f.item;
          item.replace(item.find("{key}"), 5, key);
          for (const char* from : {"o", "ov AS o"}) {
            const std::string sql = fmt::format("SELECT id, {} FROM {} ORDER BY id", item, from);
            expect_routes_agree(sql);
            if (!std::string_view(f.item).starts_with("(")) {
              // The boolean forms as WHERE terms: probes of the outer rows.
              expect_routes_agree(fmt::format("SELECT id FROM {} WHERE {} ORDER BY id", from, item));
            }
            // The item of row 1, in a form of its own to name the collation.
            EXPECT_EQ(rows(fill(fmt::format("SELECT {} FROM {} WHERE id = 1", item, from), "")),
                      std::string(nocase ? f.when_nocase : f.when_binary) + "\n")
                << sql;
          }
        }
      }
    }
  }
}

TEST_F(SubqueryKeyCollation, GroupsAndDistinctValuesFollowTheProbe) {
  const char* cases[] = {
      // BINARY key over the NOCASE column: 'bob' counts one row, not the
      // NOCASE group of 'bob' and 'BOB'; 'BOB' finds its own row.
      "SELECT id, (SELECT count(*) FROM i WHERE o.cb = i.ci{}), EXISTS (SELECT 1 FROM i WHERE o.cb = i.ci{}) "
      "FROM {from} ORDER BY id",
      // NOCASE key over the BINARY column: one group for 'bob' and 'BOB'.
      "SELECT id, (SELECT count(*) FROM i WHERE o.ci = i.cb{}), (SELECT min(n) FROM i WHERE o.ci = i.cb{}) "
      "FROM {from} ORDER BY id",
      // IN values compare under the operand's BINARY: 'BOB' is among
      // 'bob' and 'BOB' for k = 2 even though NOCASE would merge them.
      "SELECT id, cb IN (SELECT ci FROM i WHERE i.k = o.k{}), cb NOT IN (SELECT ci FROM i WHERE i.k = o.k{}), "
      "ci IN (SELECT cb FROM i WHERE i.k = o.k{}) FROM {from} ORDER BY id",
  };
  for (const char* c : cases) {
    for (const char* from : {"o", "ov AS o"}) {
      std::string sql = c;
      sql.replace(sql.find("{from}"), 6, from);
      expect_routes_agree(sql);
    }
  }
  EXPECT_EQ(rows("SELECT id, (SELECT count(*) FROM i WHERE o.cb = i.ci), cb IN (SELECT ci FROM i WHERE i.k = o.k) "
                 "FROM o WHERE k = 2 ORDER BY id"),
            "Integer(2) Integer(1) Boolean(true)\nInteger(5) Integer(1) Boolean(true)\n");
}

}  // namespace
}  // namespace quorvel::sql
