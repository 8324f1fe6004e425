// What stored definitions read: names found as a relation lookup finds them,
// the graph over views and materialized views, its order and its cycles.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sql/catalog/relation_reads.h"

namespace quorvel::sql {
namespace {

// A table's columns: each name given whole, as a table's column is.
std::vector<ColumnSpec> named(std::initializer_list<const char*> names) {
  std::vector<ColumnSpec> out;
  for (const char* n : names) {
    ColumnSpec c;
    c.name = n;
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

using Names = std::set<std::string>;

TEST(RelationsRead, NamesAreFoundAsALookupFindsThem) {
  const std::vector<std::pair<std::string, Names>> cases = {
      {"SELECT id FROM \"Zz\"", {"zz"}},
      {"SELECT id FROM Zz", {"zz"}},
      {"SELECT * FROM a, mv", {"a", "mv"}},
      {"SELECT * FROM a JOIN \"M1\" ON a.id = \"M1\".id", {"a", "m1"}},
      {"SELECT * FROM (SELECT * FROM mv) s", {"mv"}},
      {"SELECT * FROM a WHERE id IN (SELECT id FROM mv WHERE EXISTS (SELECT 1 FROM deep))", {"a", "mv", "deep"}},
      {"SELECT (SELECT max(id) FROM inner_t) AS m", {"inner_t"}},
      {"SELECT * FROM a UNION SELECT * FROM b", {"a", "b"}},
      // Items after a `*` are read as any other.
      {"SELECT *, (SELECT max(id) FROM after_star) AS m FROM a", {"a", "after_star"}},
      // A CTE hides a relation of its name where it is in scope, not before.
      {"WITH c AS (SELECT * FROM base) SELECT * FROM c", {"base"}},
      {"WITH c AS (SELECT * FROM c) SELECT * FROM c", {"c"}},
      {"WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c", {}},
      {"SELECT (WITH x AS (SELECT 1 AS v) SELECT v FROM x), y.v FROM x y", {"x"}},
      // Columns, strings and table functions name no relation.
      {"SELECT mv, 'from mv' FROM t WHERE t.mv > 0", {"t"}},
      {"SELECT * FROM generate_series(1, 3)", {}},
      {"TABLE other", {"other"}},
      {"INSERT INTO log SELECT id FROM src; UPDATE u SET a = 1 WHERE id IN (SELECT id FROM w); DELETE FROM d",
       {"log", "src", "u", "w", "d"}},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(relations_read(sql), expected) << sql;
  // A text that does not parse reads every word it holds.
  EXPECT_TRUE(relations_read("SELECT FROM FROM ((( mv").contains("mv"));
}

TEST(RelationsRead, RenameRewritesOnlyTheNamesThatFindTheRelation) {
  auto r = rename_relation_in_text("SELECT t.id, 't' FROM \"T\" JOIN u ON u.id = t.id WHERE t.id IN (SELECT id FROM t)",
                                   "t", "t2");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(relations_read(**r), (Names{"t2", "u"}));
  EXPECT_NE(r->value().find("'t'"), std::string::npos) << **r;
  // A name that must be quoted is quoted; a CTE of the name is left alone.
  auto q = rename_relation_in_text("WITH t AS (SELECT 1 AS id) SELECT id FROM t UNION SELECT id FROM s", "s",
                                   "New Name");
  ASSERT_TRUE(q && q->has_value());
  EXPECT_EQ(relations_read(**q), (Names{"new name"}));
  EXPECT_NE(q->value().find("\"New Name\""), std::string::npos) << **q;
  auto none = rename_relation_in_text("SELECT id FROM other", "t", "t2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(rename_relation_in_text("SELECT FROM FROM (((", "t", "t2"));
  // The old name becomes an alias only where a reference needs it, never
  // where it would hide NEW, and the new name never captures an outer alias.
  const std::vector<std::tuple<std::string, ReaderPlace, std::string>> aliases = {
      {"SELECT t.a FROM t", {}, "SELECT t.a FROM n AS t"},
      {"SELECT a FROM t", {}, "SELECT a FROM n"},
      {"SELECT (SELECT count(*) FROM t WHERE n.id = 1) FROM u AS n", {},
       "SELECT (SELECT count(*) FROM n AS t WHERE n.id = 1) FROM u AS n"},
      {"UPDATE t SET a = NEW.a WHERE t.id = 1", {"s", {}}, "UPDATE n AS t SET a = NEW.a WHERE t.id = 1"},
  };
  for (const auto& [sql, place, expected] : aliases) {
    auto r = rename_relation_in_text(sql, "t", "n", place);
    ASSERT_TRUE(r && r->has_value()) << sql;
    EXPECT_EQ(**r, expected) << sql;
  }
  auto hidden = rename_relation_in_text("UPDATE \"new\" SET a = NEW.a WHERE id = 1", "new", "n2", ReaderPlace{"s", {}});
  ASSERT_TRUE(hidden && hidden->has_value());
  EXPECT_EQ(**hidden, "UPDATE n2 SET a = NEW.a WHERE id = 1");
}

// A column rename changes the references that find the column as the engine
// finds them, and keeps every output name: an item takes its old name as its
// alias, a * over the table is written out.
TEST(RelationsRead, ColumnRenameFollowsScopesAndKeepsOutputNames) {
  const RelationColumns columns = [](const std::string& key) -> std::optional<std::vector<ColumnSpec>> {
    if (key == "t" || key == "u") return named({"id", "a"});
    return std::nullopt;
  };
  const ColumnRename rename{"t", "a", "z"};
  const ReaderPlace on_t{"t", {}};
  const std::vector<std::tuple<std::string, ReaderPlace, std::optional<std::string>>> cases = {
      // An item keeps the name it showed, `t.a` by the alias form `AS t.a`
      // (a quoted dotted alias would be one name); a join's * keeps the
      // qualifiers it showed.
      {"SELECT a, t.a, a + 1 FROM t", {}, "SELECT z AS a, t.z AS t.a, z + 1 AS \"a + 1\" FROM t"},
      {"SELECT * FROM t WHERE a > 0", {}, "SELECT id, z AS a FROM t WHERE z > 0"},
      {"SELECT * FROM u JOIN t ON u.id = t.id", {}, "SELECT u.id, u.a, t.id, t.z AS t.a FROM u JOIN t ON u.id = t.id"},
      // A derived table's item `u.a` answers to a: its * column is d.a.
      {"SELECT * FROM (SELECT u.a FROM u) AS d JOIN t ON d.a = t.id", {},
       "SELECT d.a, t.id, t.z AS t.a FROM (SELECT u.a FROM u) AS d JOIN t ON d.a = t.id"},
      // A nearer level, a CTE of the name, an alias or another table's column.
      {"SELECT (SELECT max(a) FROM u) AS m FROM t", {}, std::nullopt},
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE a = u.a)", {},
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE z = u.a)"},
      {"WITH t AS (SELECT 42 AS a) SELECT a FROM t", {}, std::nullopt},
      {"WITH c AS (SELECT a FROM t) SELECT c.a FROM c", {}, "WITH c AS (SELECT z AS a FROM t) SELECT c.a FROM c"},
      {"SELECT x.a FROM u AS t, t AS x", {}, "SELECT x.z AS x.a FROM u AS t, t AS x"},
      // Items after a `*` whose columns cannot be told are walked all the same.
      {"SELECT v.*, t.a FROM v, t", {}, "SELECT v.*, t.z AS t.a FROM v, t"},
      // NEW and OLD are the trigger table's rows; a DML target's columns follow.
      {"UPDATE t SET a = NEW.a WHERE a = OLD.a", on_t, "UPDATE t SET z = NEW.z WHERE z = OLD.z"},
      {"INSERT INTO t (id, a) VALUES (NEW.id, NEW.a) ON CONFLICT (a) DO UPDATE SET a = excluded.a", {},
       "INSERT INTO t (id, z) VALUES (NEW.id, NEW.a) ON CONFLICT (z) DO UPDATE SET z = excluded.z"},
      {"UPDATE u SET a = NEW.a", on_t, "UPDATE u SET a = NEW.z"},
  };
  for (const auto& [sql, place, expected] : cases) {
    auto r = rename_column_in_text(sql, rename, columns, place);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
    EXPECT_EQ(r->text, expected) << sql;
  }
}

// A bare reference is bound again under the new names: where the new name
// would take it elsewhere it is qualified by its source, and where no
// qualifier finds that source the rename is refused. A keyword is quoted.
TEST(RelationsRead, ColumnRenameKeepsEveryBinding) {
  const RelationColumns columns = [](const std::string& key) -> std::optional<std::vector<ColumnSpec>> {
    if (key == "t") return named({"id", "a", "b"});
    if (key == "u") return named({"id", "y", "order"});
    if (key == "new") return named({"id", "b"});
    // A name given whole: a bare b does not find "x.b".
    if (key == "w") return named({"id", "x.b"});
    return std::nullopt;
  };
  const ReaderPlace on_u{"u", {}};
  const std::vector<std::tuple<std::string, ColumnRename, std::optional<std::string>>> cases = {
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.y = b)", {"t", "b", "y"},
       "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.y = t.y)"},
      {"SELECT id FROM t AS o WHERE b IN (SELECT id FROM u WHERE y > b)", {"u", "y", "b"},
       "SELECT id FROM t AS o WHERE b IN (SELECT id FROM u WHERE b > o.b)"},
      {"SELECT a, y FROM t JOIN u ON t.id = u.id", {"t", "b", "y"},
       "SELECT a, u.y AS y FROM t JOIN u ON t.id = u.id"},
      {"SELECT id, a AS y FROM t ORDER BY b", {"t", "b", "y"}, "SELECT id, a AS y FROM t ORDER BY t.y"},
      {"SELECT a, b FROM t WHERE b > 0", {"t", "b", "select"},
       "SELECT a, \"select\" AS b FROM t WHERE \"select\" > 0"},
      {"SELECT * FROM u JOIN t ON u.id = t.id", {"t", "b", "end"},
       "SELECT u.id, u.y, u.\"order\", t.id, t.a, t.\"end\" AS t.b FROM u JOIN t ON u.id = t.id"},
      // The inner alias hides the outer table's name: the inner source takes
      // a fresh alias (at each level that hides it), a name no word of the
      // text spells, and the outer reference is qualified through its own.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u AS t WHERE t.y = b)", {"t", "b", "y"},
       "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u AS t_1 WHERE t_1.y = t.y)"},
      {"SELECT t.b FROM t WHERE EXISTS (SELECT t.id FROM u AS t WHERE EXISTS (SELECT 1 FROM u AS t WHERE t.y = b "
       "AND t_1.id > 0) AND t.y > 0)",
       {"t", "b", "y"},
       "SELECT t.y AS t.b FROM t WHERE EXISTS (SELECT t_3.id AS t.id FROM u AS t_3 WHERE EXISTS (SELECT 1 FROM u AS t_2 "
       "WHERE t_2.y = t.y AND t_1.id > 0) AND t_3.y > 0)"},
      // NEW takes the qualifier of a table of that name, and an alias for
      // the table would change what NEW reads there.
      {"INSERT INTO u SELECT id, (SELECT max(y) FROM u WHERE u.id = b), 0 FROM \"new\"", {"new", "b", "y"},
       std::nullopt},
      // b is the outer t's: w's "x.b" answers to its whole name only.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w WHERE w.id = t.id AND b > 0)", {"t", "b", "z"},
       "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w WHERE w.id = t.id AND z > 0)"},
      // USING joins by the name.
      {"SELECT a FROM t JOIN u USING (id)", {"t", "id", "k"}, std::nullopt},
  };
  for (const auto& [sql, rename, expected] : cases) {
    auto r = rename_column_in_text(sql, rename, columns, sql.starts_with("INSERT") ? on_u : ReaderPlace{});
    if (!expected) {
      EXPECT_FALSE(r) << sql;
      continue;
    }
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
    EXPECT_EQ(r->text, expected) << sql;
  }
}

TEST(RelationGraph, OrdersReadersAfterWhatTheyReadAndFindsCycles) {
  using K = RelationGraph::Kind;
  RelationGraph g;
  g.define("atop", K::MaterializedView, "SELECT count(*) AS n FROM vz");
  g.define("vz", K::View, "SELECT id FROM zbase");
  g.define("zbase", K::MaterializedView, "SELECT id FROM t");
  g.define("aa", K::MaterializedView, "SELECT id FROM \"Zz\"");
  g.define("zz", K::MaterializedView, "SELECT id FROM b");
  std::set<std::string> cyclic;
  const std::vector<std::string> order = g.order(&cyclic);
  auto at = [&](const std::string& k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
  EXPECT_EQ(order.size(), 5u);
  EXPECT_LT(at("zbase"), at("vz"));
  EXPECT_LT(at("vz"), at("atop"));
  EXPECT_LT(at("zz"), at("aa"));
  EXPECT_TRUE(cyclic.empty());
  EXPECT_EQ(g.readers_of({"t"}), (Names{"atop", "vz", "zbase"}));
  EXPECT_FALSE(g.cycle_through("atop"));

  // m1 reads a, which reads m1.
  g.define("m1", K::MaterializedView, "SELECT id FROM a");
  g.define("a", K::MaterializedView, "SELECT id FROM m1");
  g.define("selfish", K::View, "SELECT * FROM selfish");
  g.order(&cyclic);
  EXPECT_EQ(cyclic, (Names{"a", "m1", "selfish"}));
  auto chain = g.cycle_through("m1");
  ASSERT_TRUE(chain);
  EXPECT_EQ(describe_relation_chain(*chain), "'m1' -> 'a' -> 'm1'");
}

// Readers are found however a text writes the names it reads (quoted, in
// capitals, backquoted, dotted), and through others;
// a text that only spells a name elsewhere (a string, a column) is no reader.
TEST(RelationGraph, FindsReadersWhateverTheirTextsWriteTheNames) {
  using K = RelationGraph::Kind;
  RelationGraph g;
  g.define("quoted", K::View, R"(SELECT id FROM "T" AS x)");
  g.define("upper", K::View, "SELECT id FROM T");
  g.define("back", K::View, "SELECT id FROM `t`");
  g.define("chained", K::MaterializedView, "SELECT id FROM Quoted WHERE id > 1");
  g.define("spelled", K::View, "SELECT 't' AS t FROM u");
  g.define("dotted", K::View, R"(SELECT id FROM "d.e")");
  g.define("twopart", K::View, "SELECT id FROM d.e");
  g.define("overdot", K::View, "SELECT id FROM dotted");
  EXPECT_EQ(g.readers_of({"t"}), (Names{"back", "chained", "quoted", "upper"}));
  EXPECT_EQ(g.readers_of({"d.e"}), (Names{"dotted", "overdot", "twopart"}));
  EXPECT_EQ(g.readers_of({"u"}), (Names{"spelled"}));
  EXPECT_EQ(g.readers_of({"nothing"}), Names{});
}

}  // namespace
}  // namespace quorvel::sql
