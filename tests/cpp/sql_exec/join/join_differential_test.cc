// Joins of random small tables against a nested-loop reference computed
// here: every join type, integer keys (merge and map paths), INTEGER against
// REAL keys, two-key joins, residual terms and key-less conditions, with
// NULL keys throughout. Row order is part of the comparison.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Together with RRow this is the in-memory copy of a generated table: the same values are written
// to SQL and walked by a nested loop that works out the expected rows. An empty optional stands
// for NULL, while id and v are never NULL, which several reference predicates rely on.
struct LRow {
  int id;
  std::optional<int> k;
  std::optional<std::string> k2;
  int v;
};
// Holds two numeric keys so that one row can be joined to the integer l.k either as REAL, where
// 2.5 can occur, or as INTEGER.
struct RRow {
  int id;
  std::optional<double> k;  // REAL column
  std::optional<int> ki;    // INTEGER column
  std::optional<std::string> k2;
  int v;
};

std::string sql_opt(const std::optional<int>& x) { return x ? std::to_string(*x) : "NULL"; }
// One decimal loses nothing because the generated keys are whole numbers or 2.5; 3 is written as
// 3.0.
std::string sql_opt(const std::optional<double>& x) { return x ? fmt::format("{:.1f}", *x) : "NULL"; }
// The text is quoted without escaping, which is enough for the generated values a and b. A value
// with an apostrophe would break the INSERT.
std::string sql_opt(const std::optional<std::string>& x) { return x ? "'" + *x + "'" : "NULL"; }

class JoinDifferential : public SqlConnFixture {};

TEST_F(JoinDifferential, JoinsMatchANestedLoopReference) {
  // The fixed seed gives the same tables on every run, so a failing round can be repeated. Adding
  // or removing a draw shifts all data generated after it.
  std::mt19937 rng(20261213);
  // Gives 0 to n - 1 and needs n > 0. A plain remainder is used because the results of
  // std::uniform_int_distribution may differ between standard libraries.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  using Pred = std::function<bool(const LRow&, const RRow&)>;
  // Pairs the SQL condition with the same test in C++, so the two must be changed together. A
  // plain bool is enough: ON rejects a pair whether the condition is false or NULL.
  struct Cond {
    const char* on;
    Pred match;
  };
  // Tests presence first, because two empty optionals compare equal in C++ while NULL = NULL does
  // not match in SQL.
  auto eq_int = [](const std::optional<int>& a, const std::optional<int>& b) { return a && b && *a == *b; };
  // The list covers an integer key, the left primary key written second, INTEGER against REAL, a
  // two-column key, a key with an extra term, and a condition with no equality at all.
  const Cond conds[] = {
      {"l.k = r.ki", [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki); }},
      {"r.ki = l.id", [&](const LRow& a, const RRow& b) { return eq_int(a.id, b.ki); }},
      {"l.k = r.k", [](const LRow& a, const RRow& b) { return a.k && b.k && *a.k == *b.k; }},
      {"l.k = r.ki AND l.k2 = r.k2",
       [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki) && a.k2 && b.k2 && *a.k2 == *b.k2; }},
      {"l.k = r.ki AND r.v > 2", [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki) && b.v > 2; }},
      {"r.v > l.v", [](const LRow& a, const RRow& b) { return b.v > a.v; }},
  };
  const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  // Each round has its own table names, so nothing needs dropping, and the generator runs on, so
  // each round gets different rows.
  for (int round = 0; round < 4; ++round) {
    ok(fmt::format("CREATE TABLE l{} (id INTEGER PRIMARY KEY, k INTEGER, k2 TEXT, v INTEGER)", round));
    ok(fmt::format("CREATE TABLE r{} (id INTEGER PRIMARY KEY, k REAL, ki INTEGER, k2 TEXT, v INTEGER)", round));
    std::vector<LRow> ls;
    std::vector<RRow> rs;
    const char* texts[] = {"a", "b"};
    // One value in six is NULL on average; the others lie in 0 to n - 1. The small range makes
    // repeated keys on both sides likely.
    auto opt_int = [&](int n) { return pick(6) == 0 ? std::nullopt : std::optional<int>(pick(n)); };
    auto opt_text = [&]() { return pick(5) == 0 ? std::nullopt : std::optional<std::string>(texts[pick(2)]); };
    // Elements of a braced list are evaluated left to right, so the random draws happen in a fixed
    // order. Ordinary function arguments would not guarantee that.
    for (int i = 1; i <= 25; ++i) ls.push_back({i, opt_int(6), opt_text(), pick(5)});
    for (int i = 1; i <= 30; ++i) {
      std::optional<double> k;
      // About a sixth of the keys stay NULL, and about a quarter of the rest become 2.5, which no
      // integer key equals.
      if (pick(6) != 0) k = pick(4) == 0 ? 2.5 : static_cast<double>(pick(6));
      // Round 1 keeps the right keys in ascending order without NULLs.
      std::optional<int> ki = round == 1 ? std::optional<int>(i / 2) : opt_int(8);
      // In round 1 the integer key i / 2 runs 0, 1, 1, 2, 2 up to 15, so it is sorted but still
      // has ties.
      rs.push_back({i, k, ki, opt_text(), pick(5)});
    }
    // Rows go in by ascending id, the order in which the reference loops walk the vectors; the
    // string comparison depends on both sides agreeing.
    for (const LRow& x : ls) {
      ok(fmt::format("INSERT INTO l{} VALUES ({}, {}, {}, {})", round, x.id, sql_opt(x.k), sql_opt(x.k2), x.v));
    }
    for (const RRow& x : rs) {
      ok(fmt::format("INSERT INTO r{} VALUES ({}, {}, {}, {}, {})", round, x.id, sql_opt(x.k), sql_opt(x.ki), sql_opt(x.k2),
                     x.v));
    }
    for (const Cond& c : conds) {
      for (const char* kind : kinds) {
        // A string_view makes the == tests below compare characters; on const char* they would
        // compare addresses.
        const std::string_view k(kind);
        std::string expected;
        // Lives across the whole left loop, since a right row is known to be unmatched only after
        // the last left row has been tried.
        std::vector<bool> right_matched(rs.size(), false);
        for (const LRow& a : ls) {
          bool any = false;
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!c.match(a, rs[j])) continue;
            any = true;
            right_matched[j] = true;
            expected += fmt::format("Integer({}) Integer({})\n", a.id, rs[j].id);
          }
          // Written before moving to the next left row, so the NULL row sits at that row's own
          // place in the expected order.
          if (!any && (k == "LEFT JOIN" || k == "FULL JOIN")) expected += fmt::format("Integer({}) Null\n", a.id);
        }
        // The leftover right rows come last, in right-table order.
        if (k == "RIGHT JOIN" || k == "FULL JOIN") {
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!right_matched[j]) expected += fmt::format("Null Integer({})\n", rs[j].id);
          }
        }
        // The aliases l and r let one condition text serve every round, although the table names
        // carry the round number.
        const std::string sql = fmt::format("SELECT l.id, r.id FROM l{0} AS l {1} r{0} AS r ON {2}", round, kind, c.on);
        ASSERT_EQ(rows(sql), expected) << "round " << round << ": " << sql;
      }
    }
  }
}

// WHERE terms on one side, on both and across both, over every join type:
// the terms that read one source filter it before the join (through an index
// or key path where one exists), which must not change the rows. Rows are
// compared as sorted lists, since an index path reads in index order. Odd
// rounds run inside an open write transaction; the derived-table form filters
// rows already materialised.
TEST_F(JoinDifferential, WhereTermsMatchANestedLoopReference) {
  // Unlike the test above, the ON condition stays fixed here and the WHERE text varies.
  std::mt19937 rng(2026121323);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  using Keep = std::function<std::optional<bool>(const LRow*, const RRow*)>;
  // keep receives a null pointer for a side the outer join filled with NULLs, and returns an empty
  // optional where SQL yields NULL.
  struct Where {
    const char* sql;
    Keep keep;
  };
  // SQL's AND over three values: false wins over NULL, and NULL wins over true. So false with NULL
  // gives false, while true with NULL gives NULL.
  auto both = [](auto a, auto b) -> std::optional<bool> {
    if (a == std::optional<bool>(false) || b == std::optional<bool>(false)) return false;
    if (!a || !b) return std::nullopt;
    return true;
  };
  // Any comparison on a missing row is NULL, so f runs only when there is a row to read.
  auto lv = [](const LRow* a, auto f) -> std::optional<bool> { return a ? std::optional<bool>(f(*a)) : std::nullopt; };
  auto rv = [](const RRow* b, auto f) -> std::optional<bool> { return b ? std::optional<bool>(f(*b)) : std::nullopt; };
  // The coalesce case holds only for a missing right row, because r.v is at most 4. Filtering r by
  // that term before a LEFT JOIN would empty r and make every left row look unmatched. The IS NULL
  // case is also true for a missing right row.
  const Where wheres[] = {
      {"l.v = 2", [&](auto a, auto) { return lv(a, [](auto& x) { return x.v == 2; }); }},
      {"r.ki = 3", [&](auto, auto b) { return b && b->ki ? std::optional<bool>(*b->ki == 3) : std::nullopt; }},
      {"l.id IN (2, 5, 9, 14) AND r.v < 3",
       [&](auto a, auto b) {
         return both(lv(a, [](auto& x) { return x.id == 2 || x.id == 5 || x.id == 9 || x.id == 14; }),
                     rv(b, [](auto& y) { return y.v < 3; }));
       }},
      {"r.k2 IS NULL", [&](auto, auto b) { return std::optional<bool>(!b || !b->k2); }},
      {"coalesce(l.v, 9) > 1 AND coalesce(r.v, 9) = 9",
       [&](auto a, auto b) { return std::optional<bool>((!a || a->v > 1) && !b); }},
      {"l.v = 1 OR r.v = 1",
       [&](auto a, auto b) -> std::optional<bool> {
         // One true side settles OR even if the other is missing. Otherwise the result is false
         // only when both rows exist, because v itself is never NULL.
         if ((a && a->v == 1) || (b && b->v == 1)) return true;
         return a && b ? std::optional<bool>(false) : std::nullopt;
       }},
  };
  const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (int round = 0; round < 2; ++round) {
    ok(fmt::format("CREATE TABLE wl{} (id INTEGER PRIMARY KEY, k INTEGER, k2 TEXT, v INTEGER)", round));
    ok(fmt::format("CREATE TABLE wr{} (id INTEGER PRIMARY KEY, k REAL, ki INTEGER, k2 TEXT, v INTEGER)", round));
    // The indexes cover l.v and r.ki, columns that the WHERE terms read, so a filter can be
    // answered by index.
    ok(fmt::format("CREATE INDEX wl{0}_v ON wl{0} (v)", round));
    ok(fmt::format("CREATE INDEX wr{0}_ki ON wr{0} (ki)", round));
    // The tables and indexes exist before BEGIN, but the rows are inserted after it, so every
    // query of this round reads uncommitted rows.
    if (round == 1) ok("BEGIN");
    std::vector<LRow> ls;
    std::vector<RRow> rs;
    const char* texts[] = {"a", "b"};
    auto opt_int = [&](int n) { return pick(6) == 0 ? std::nullopt : std::optional<int>(pick(n)); };
    auto opt_text = [&]() { return pick(4) == 0 ? std::nullopt : std::optional<std::string>(texts[pick(2)]); };
    for (int i = 1; i <= 25; ++i) ls.push_back({i, opt_int(6), opt_text(), pick(5)});
    // The REAL key stays empty and is inserted as a literal NULL, since no condition in this test
    // reads it.
    for (int i = 1; i <= 30; ++i) rs.push_back({i, std::nullopt, opt_int(8), opt_text(), pick(5)});
    for (const LRow& x : ls) {
      ok(fmt::format("INSERT INTO wl{} VALUES ({}, {}, {}, {})", round, x.id, sql_opt(x.k), sql_opt(x.k2), x.v));
    }
    for (const RRow& x : rs) {
      ok(fmt::format("INSERT INTO wr{} VALUES ({}, NULL, {}, {}, {})", round, x.id, sql_opt(x.ki), sql_opt(x.k2), x.v));
    }
    auto on = [](const LRow& a, const RRow& b) { return a.k && b.ki && *a.k == *b.ki; };
    auto line = [](const LRow* a, const RRow* b) {
      return fmt::format("{} {}", a ? fmt::format("Integer({})", a->id) : "Null",
                         b ? fmt::format("Integer({})", b->id) : "Null");
    };
    // Splits on newlines and sorts, keeping duplicates, so a row returned twice still fails. The
    // final newline adds no empty entry, and text without one is kept as a last line. Sorting as
    // text puts Integer(10) before Integer(2), which does no harm because both lists are sorted
    // alike.
    auto sorted_lines = [](const std::string& text) {
      std::vector<std::string> out;
      std::size_t at = 0;
      for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        out.push_back(text.substr(at, nl - at));
      }
      if (at < text.size()) out.push_back(text.substr(at));
      std::sort(out.begin(), out.end());
      return out;
    };
    for (const Where& w : wheres) {
      for (const char* kind : kinds) {
        const std::string_view k(kind);
        std::vector<std::string> expected;
        std::vector<bool> right_matched(rs.size(), false);
        // Applies WHERE to a row the join has already produced; NULL drops the row just as false
        // does.
        auto emit = [&](const LRow* a, const RRow* b) {
          if (w.keep(a, b).value_or(false)) expected.push_back(line(a, b));
        };
        for (const LRow& a : ls) {
          bool any = false;
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!on(a, rs[j])) continue;
            // Set before WHERE is applied. A left row whose partners are all filtered out still
            // counts as matched and must not gain a NULL row.
            any = true;
            right_matched[j] = true;
            emit(&a, &rs[j]);
          }
          if (!any && (k == "LEFT JOIN" || k == "FULL JOIN")) emit(&a, nullptr);
        }
        if (k == "RIGHT JOIN" || k == "FULL JOIN") {
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!right_matched[j]) emit(nullptr, &rs[j]);
          }
        }
        std::sort(expected.begin(), expected.end());
        // The right source contains a {0} of its own, so it is joined into the format string
        // before formatting. That string is built at run time, hence fmt::runtime.
        for (const char* right : {"wr{0}", "(SELECT * FROM wr{0})"}) {
          const std::string sql =
              fmt::format(fmt::runtime("SELECT l.id, r.id FROM wl{0} AS l {1} " + std::string(right) +
                                       " AS r ON l.k = r.ki WHERE {2}"),
                          round, kind, w.sql);
          ASSERT_EQ(sorted_lines(rows(sql)), expected) << "round " << round << ": " << sql;
        }
      }
    }
    if (round == 1) ok("COMMIT");
  }
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Keyed subquery filters (streaming semi-join over the table, in-memory keyed
// filters over a view's rows, keyed scalar lookups) against the row-by-row
// road and a reference computed here. `i.k + 0 = o.k` is no correlation key,
// so it forces the row-by-row road. Odd rounds run inside an open write
// transaction over its own rows.
struct ORow {
  int id;
  std::optional<int> k;
  std::optional<int> x;
};
// One row of the subquery's table: k is matched with the outer k, and v is the value that is
// tested or aggregated.
struct IRow {
  int id;
  std::optional<int> k;
  std::optional<int> v;
};

class SubqueryDifferential : public SqlConnFixture {};

// Each filter is computed once in C++ and then run with three spellings of the correlation, over
// the table and over the view. That makes 9 x 3 x 2 queries per round, and every one must return
// the same ids.
TEST_F(SubqueryDifferential, KeyedRoadsMatchRowByRowAndAReference) {
  std::mt19937 rng(1213);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto opt = [&](int n) { return pick(5) == 0 ? std::nullopt : std::optional<int>(pick(n)); };
  using Ref = std::function<std::optional<bool>(const ORow&, const std::vector<IRow>&)>;
  auto same = [](const std::optional<int>& a, const std::optional<int>& b) { return a && b && *a == *b; };
  // The rows the correlated subquery sees for one outer row. A NULL key on either side selects
  // nothing.
  auto keyed = [&](const ORow& o, const std::vector<IRow>& is) {
    std::vector<IRow> out;
    for (const IRow& r : is) {
      if (same(r.k, o.k)) out.push_back(r);
    }
    return out;
  };
  // Follows SQL's IN, where the order of the checks matters: an empty list gives false even for a
  // NULL x, so that test comes first. With x = 2, the list 1, NULL gives NULL, while 2, NULL gives
  // true.
  auto in_values = [&](const ORow& o, const std::vector<IRow>& is) -> std::optional<bool> {
    auto m = keyed(o, is);
    if (m.empty()) return false;
    if (!o.x) return std::nullopt;
    bool null = false;
    for (const IRow& r : m) {
      if (same(r.v, o.x)) return true;
      null = null || !r.v;
    }
    return null ? std::nullopt : std::optional<bool>(false);
  };
  // Skips NULL values and stays empty if none remain, as max and sum do in SQL. For NULL, 3, 4 the
  // sum is 7 and the maximum is 4.
  auto agg = [&](const ORow& o, const std::vector<IRow>& is, bool sum) -> std::optional<int> {
    std::optional<int> acc;
    for (const IRow& r : keyed(o, is)) {
      if (r.v) acc = !acc ? *r.v : (sum ? *acc + *r.v : std::max(*acc, *r.v));
    }
    return acc;
  };
  struct Query {
    const char* where;  // {K} stands for the correlation of i with o
    Ref ref;
  };
  const Query queries[] = {
      {"EXISTS (SELECT 1 FROM {I} AS i WHERE {K})", [&](auto& o, auto& is) { return !keyed(o, is).empty(); }},
      {"NOT EXISTS (SELECT 1 FROM {I} AS i WHERE {K})", [&](auto& o, auto& is) { return keyed(o, is).empty(); }},
      {"EXISTS (SELECT 1 FROM {I} AS i WHERE {K} AND i.v > o.x)",
       [&](auto& o, auto& is) {
         // EXISTS yields true or false: a comparison with NULL only keeps that inner row from
         // qualifying.
         for (const IRow& r : keyed(o, is)) {
           if (r.v && o.x && *r.v > *o.x) return true;
         }
         return false;
       }},
      {"o.x IN (SELECT v FROM {I} AS i WHERE {K})", [&](auto& o, auto& is) { return in_values(o, is); }},
      {"o.x NOT IN (SELECT i.v FROM {I} AS i WHERE {K})",
       [&](auto& o, auto& is) -> std::optional<bool> {
         // NOT leaves NULL as NULL, so an outer row with an undecided IN is returned by neither
         // the IN nor the NOT IN query.
         auto r = in_values(o, is);
         return r ? std::optional<bool>(!*r) : std::nullopt;
       }},
      {"o.x = (SELECT max(v) FROM {I} AS i WHERE {K})",
       [&](auto& o, auto& is) -> std::optional<bool> {
         auto m = agg(o, is, false);
         return m && o.x ? std::optional<bool>(*m == *o.x) : std::nullopt;
       }},
      {"0 = (SELECT count(*) FROM {I} AS i WHERE {K})", [&](auto& o, auto& is) { return keyed(o, is).empty(); }},
      {"o.x < (SELECT sum(v) FROM {I} AS i WHERE {K}) AND o.id > 3",
       [&](auto& o, auto& is) -> std::optional<bool> {
         // For an id up to 3 SQL would give false here even if the sum is NULL. The empty result
         // serves as well, since WHERE drops both.
         auto s = agg(o, is, true);
         return s && o.x ? std::optional<bool>(*o.x < *s && o.id > 3) : std::nullopt;
       }},
      {"EXISTS (SELECT 1 FROM {I} AS i WHERE {K}) AND o.x NOT IN (SELECT v FROM {I} AS i WHERE {K} AND v IS NOT NULL)",
       [&](auto& o, auto& is) -> std::optional<bool> {
         if (keyed(o, is).empty() || !o.x) return false;
         for (const IRow& r : keyed(o, is)) {
           if (same(r.v, o.x)) return false;
         }
         return true;
       }},
  };
  for (int round = 0; round < 4; ++round) {
    // Round 2 and 3: a composite inner key and a DEFAULT column, so no stored-column slots.
    const bool plain = round < 2;
    ok(fmt::format("CREATE TABLE o{} (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER{})", round,
                   plain ? "" : ", d INTEGER DEFAULT 7"));
    ok(fmt::format("CREATE TABLE i{} (id INTEGER, k INTEGER, v INTEGER, PRIMARY KEY ({}))", round,
                   plain ? "id" : "id, k"));
    // The view's rows take the in-memory keyed filters instead of the scan's.
    ok(fmt::format("CREATE VIEW ov{0} AS SELECT id, k, x FROM o{0}", round));
    if (round % 2 == 1) ok("BEGIN");
    std::vector<ORow> os;
    std::vector<IRow> is;
    for (int id = 1; id <= 40; ++id) os.push_back({id, opt(8), opt(6)});
    for (int id = 1; id <= 50; ++id) {
      // In the composite-key rounds the NULL key is replaced in the struct, so the inserted row
      // and the reference hold the same value.
      IRow r{id, opt(8), opt(6)};
      if (!plain && !r.k) r.k = 0;  // a key column is never NULL
      is.push_back(r);
    }
    for (const ORow& o : os) {
      // Names its columns because the outer table has an extra column d in rounds 2 and 3, which
      // then takes its default.
      ok(fmt::format("INSERT INTO o{} (id, k, x) VALUES ({}, {}, {})", round, o.id, sql_opt(o.k), sql_opt(o.x)));
    }
    for (const IRow& r : is) {
      ok(fmt::format("INSERT INTO i{} VALUES ({}, {}, {})", round, r.id, sql_opt(r.k), sql_opt(r.v)));
    }
    for (const Query& q : queries) {
      std::string expected;
      for (const ORow& o : os) {
        if (q.ref(o, is).value_or(false)) expected += fmt::format("Integer({})\n", o.id);
      }
      // In the second spelling the bare k belongs to the inner table, because the subquery's own
      // columns are found before the outer ones.
      for (const char* key : {"i.k = o.k", "o.k = k", "i.k + 0 = o.k"}) {
        std::string where = q.where;
        // Replaces every occurrence, as the last query contains the mark twice. The loop ends
        // because no replacement text contains the mark itself.
        for (std::size_t at; (at = where.find("{K}")) != std::string::npos;) where.replace(at, 3, key);
        const std::string inner = "i" + std::to_string(round);
        for (std::size_t at; (at = where.find("{I}")) != std::string::npos;) where.replace(at, 3, inner);
        for (const char* outer : {"o", "ov"}) {
          const std::string sql =
              fmt::format("SELECT o.id FROM {}{} AS o WHERE {} ORDER BY o.id", outer, round, where);
          ASSERT_EQ(rows(sql), expected) << "round " << round << ": " << sql;
        }
      }
    }
    if (round % 2 == 1) ok("COMMIT");
  }
}

}  // namespace
}  // namespace quorvel::sql
