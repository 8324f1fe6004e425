/*
 * Decides whether adding a column to a table would change how stored views, materialized views and
 * trigger bodies bind, by binding each reader twice and comparing the results as plain lists. The
 * constructor gathers the readers worth checking. first_broken swaps the changed table into the
 * cache, collects name bindings and width facts on both sides and puts the old table back.
 * ShapeWalk draws the width facts from the engine's statements, and broken pairs the lists entry
 * by entry. Names have to be bound before widths, because making the statements consumes the
 * parsed trees.
 */
#include "sql/ddl/reader_shapes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "sql/catalog/relation_reads.h"
#include "sql/ddl/column_refs.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {

namespace {

// The facts a reader's text states about widths, in the order the walk
// meets them (`ReaderShapes::Fact`). One text gives the same list over any
// catalog.
template <class Fact>
class ShapeWalk {
 public:
  explicit ShapeWalk(const SchemaCache& cache) : cache_(cache) {}

  std::vector<Fact> facts;

  void query(const SelectQuery& q) {
    const std::size_t depth = ctes_.size();
    // While a query is walked its entry sits on this stack, so that describe calls can see the
    // WITH queries around them. A nested query cuts the stack back to its own starting depth, so
    // back() is this query's entry again after each body.
    ctes_.push_back({&q, 0});
    for (std::size_t i = 0; i < q.ctes.size(); ++i) {
      // Each WITH query is told over the ones before it.
      ctes_.back().visible = i;
      const CteDefinition& c = q.ctes[i];
      body(c.body);
      if (!c.column_aliases.empty()) {
        holds(width(describe_body_columns(cache_, nullptr, c.body, scope())),
              [&](std::size_t n) { return n == c.column_aliases.size(); });
      }
    }
    ctes_.back().visible = q.ctes.size();
    body(q.body);
    ctes_.resize(depth);
  }

  void statement(const Statement& st) {
    if (const auto* s = st.get_if<Statement::Select>()) {
      if (s->query) query(*s->query);
    } else if (const auto* i = st.get_if<Statement::Insert>()) {
      insert(i->stmt);
    } else if (const auto* u = st.get_if<Statement::Update>()) {
      update(u->stmt);
    } else if (const auto* d = st.get_if<Statement::Delete>()) {
      remove(d->stmt);
    }
  }

  // The names of the first `count` columns a query gives.
  void named_columns(const SelectQuery& q, std::size_t count) {
    auto described = describe_query_columns(cache_, nullptr, q, scope());
    if (!described || !*described) {
      facts.emplace_back();
      return;
    }
    // Names are joined in order, so a `*` that grows in the middle shows. With three aliases over
    // SELECT t.*, u.x, "#t.a;t.b;u.x;" turns into "#t.a;t.b;t.c;" when t gains c, whereas a column
    // added past the first three leaves the fact equal.
    std::string names = "#";
    for (std::size_t i = 0; i < count && i < (*described)->size(); ++i)
      names += fmt::format("{}.{};", (**described)[i].qualifier, (**described)[i].name);
    facts.push_back({std::move(names), {}, {}});
  }

  // The number of columns a materialized view's query gives.
  void width(const SelectQuery& q) {
    const auto w = width(describe_query_columns(cache_, nullptr, q, scope()));
    facts.push_back({w ? fmt::format("w{}", *w) : std::string(), {}, {}});
  }

 private:
  static std::optional<std::size_t> width(const SqlResult<QueryColumns>& d) {
    if (!d || !*d) return std::nullopt;
    return (*d)->size();
  }
  template <class Test>
  void holds(std::optional<std::size_t> w, Test&& test, std::string into = {},
             std::optional<std::size_t> into_width = std::nullopt) {
    // An unknown width still adds an empty fact, which keeps later facts at the same positions in
    // both walks. The test runs only on a known width, and the lambdas that dereference an
    // optional rely on this.
    if (!w) {
      facts.emplace_back();
    } else {
      facts.push_back({test(*w) ? "=1" : "=0", std::move(into), into_width});
    }
  }
  DescribeScope scope() const { return DescribeScope{ctes_, nullptr}; }

  void body(const SelectBody& b) {
    switch (b.node.index()) {
      case 0: select(*std::get<0>(b.node)); return;
      case 1: {
        const CompoundSelect& c = *std::get<1>(b.node);
        body(c.left);
        body(c.right);
        const auto left = width(describe_body_columns(cache_, nullptr, c.left, scope()));
        const auto right = width(describe_body_columns(cache_, nullptr, c.right, scope()));
        // If either side is unknown the fact is empty. SELECT * FROM t UNION SELECT a, b FROM u
        // goes from "=1" to "=0" when t grows from two columns to three.
        holds(right ? left : std::optional<std::size_t>(), [&](std::size_t n) { return n == *right; });
        return;
      }
      case 2: insert(*std::get<2>(b.node)); return;
      case 3: update(*std::get<3>(b.node)); return;
      default: remove(*std::get<4>(b.node)); return;
    }
  }

  // Clauses are visited in an order that does not depend on the catalog. Facts carry no position
  // of their own, so this order is what lets broken compare entry i with entry i.
  void select(const SelectStmt& s) {
    if (s.from_subquery) query(s.from_subquery->query);
    for (const JoinClause& j : s.joins) {
      if (j.subquery) query(j.subquery->query);
      if (j.table.args)
        for (const Expr& a : *j.table.args) expr(a);
      if (j.on_clause) expr(*j.on_clause);
    }
    if (s.from_args)
      for (const Expr& a : *s.from_args) expr(a);
    items(s.columns);
    if (s.where_clause) expr(*s.where_clause);
    for (const Expr& g : s.group_by) expr(g);
    if (s.having) expr(*s.having);
    for (const OrderByItem& o : s.order_by) expr(o.expr);
  }

  void items(const std::vector<ProjectionItem>& list) {
    for (const ProjectionItem& it : list)
      if (const auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) expr(e->expr);
  }

  void expr(const Expr& e) {
    if (const SelectStmt* sub = subquery_of(e)) {
      select(*sub);
      // Every subquery but EXISTS gives one column.
      if (!e.is<Expr::Exists>()) {
        holds(width(describe_select_columns(cache_, nullptr, *sub)), [](std::size_t n) { return n == 1; });
      }
    }
    for_each_child_expr(e, [&](const Expr& c) { expr(c); });
  }

  // An INSERT without a column list gives its target's columns by position
  // (a table's, or a view's that an INSTEAD OF trigger takes): its
  // SELECT's width, or every VALUES row's, is the target's.
  void insert(const InsertStmt& s) {
    // The expected width comes from the column list, else from the cached table, else from
    // describing the relation. With a column list the text fixes the width, so `into` stays empty
    // and a mismatch is not put down to the target.
    std::optional<std::size_t> targets;
    if (!s.columns.empty()) {
      targets = s.columns.size();
    } else if (const TableSchema* t = cache_.get_table(s.table)) {
      targets = t->columns().size();
    } else {
      targets = width(describe_relation_columns(cache_, nullptr, s.table));
    }
    const std::string into = s.columns.empty() ? s.table : std::string();
    const std::optional<std::size_t> into_width = into.empty() ? std::nullopt : targets;
    if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
      query(*q->query);
      holds(targets ? width(describe_query_columns(cache_, nullptr, *q->query, scope())) : std::nullopt,
            [&](std::size_t n) { return n == *targets; }, into, into_width);
    } else {
      const auto& rows = std::get<InsertSource::Values>(s.source.node).rows;
      for (const auto& row : rows)
        for (const Expr& e : row) expr(e);
      // VALUES rows against an explicit column list give no fact, since neither count depends on
      // the catalog. For INSERT INTO t VALUES (1, 2), the fact goes from "=1" with into_width 2 to
      // "=0" with into_width 3, which broken reports as PositionalInsert.
      if (into_width && !rows.empty()) {
        holds(targets, [&](std::size_t n) {
          return std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() == n; });
        }, into, into_width);
      }
    }
    if (s.on_conflict) {
      if (const auto* u = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        for (const auto& [name, value] : u->assignments) expr(value);
        if (u->where_clause) expr(*u->where_clause);
      }
    }
    if (s.returning) items(*s.returning);
  }
  void update(const UpdateStmt& s) {
    for (const auto& [name, value] : s.assignments) expr(value);
    if (s.where_clause) expr(*s.where_clause);
    if (s.returning) items(*s.returning);
  }
  void remove(const DeleteStmt& s) {
    if (s.where_clause) expr(*s.where_clause);
    if (s.returning) items(*s.returning);
  }

  const SchemaCache& cache_;
  std::vector<EnclosingCtes> ctes_;
};

// A catalog's relation columns, each relation's told once per catalog.
class MemoColumns {
 public:
  explicit MemoColumns(const SchemaCache& cache) : plain_(cached_relation_columns(cache)) {}
  // The returned function captures this, so the MemoColumns must outlive it. A relation that is
  // not found is remembered too, as an empty optional. Entries are not dropped when a table is
  // replaced, so each state of the cache needs its own object.
  RelationColumns columns() {
    return [this](const std::string& key) -> std::optional<std::vector<ColumnSpec>> {
      auto it = memo_.find(key);
      if (it == memo_.end()) it = memo_.emplace(key, plain_(key)).first;
      return it->second;
    };
  }

 private:
  RelationColumns plain_;
  std::map<std::string, std::optional<std::vector<ColumnSpec>>> memo_;
};

// Without a space rfind gives npos, and npos + 1 wraps to 0, so the whole entry comes back.
std::string last_word(std::string_view entry) { return std::string(entry.substr(entry.rfind(' ') + 1)); }

}  // namespace

ReaderShapes::ReaderShapes(const SchemaCache& cache, RelationGraph& graph, const std::set<std::string>& readers,
                           const std::string& table, std::string_view added)
    : table_(table), added_(ascii_lowercase(added)) {
  for (const std::string& key : readers) {
    const RelationGraph::Definition* def = graph.definition(key);
    // Only a reader with a reference of the new column's name, or a place
    // where a width counts, has a bound form that the column can change (a
    // text that does not parse reads nothing here: it fails as it did).
    RelationGraph::Kept* text = graph.parsed(key);
    if (def == nullptr || text == nullptr) continue;
    const bool view = def->kind == RelationGraph::Kind::View;
    Reader r;
    r.label = fmt::format("{} '{}'", view ? "view" : "materialized view", key);
    r.kind = view ? Reader::Kind::View : Reader::Kind::Matview;
    // The pointer is the graph's, so the graph must stay alive until first_broken has run, which
    // may empty the tree behind it.
    r.text = text;
    if (view) {
      if (const ViewDef* v = cache.lookup_view(key)) r.column_aliases = v->column_aliases;
    }
    readers_.push_back(std::move(r));
  }
  std::set<std::string> read = readers;
  read.insert(table);
  for (const auto& [on, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      auto parsed = parse_with_fallback(t.body_sql);
      if (!parsed) continue;
      Reader r;
      r.place = trigger_place(t);
      NameBindings probe;
      const std::set<std::string> names = relations_read(*parsed, r.place, &added_, &probe);
      if (probe.bindings.empty() && !probe.counts_columns) continue;
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return read.contains(n); })) continue;
      r.label = fmt::format("trigger '{}'", t.name);
      r.kind = Reader::Kind::Trigger;
      // The parsed body goes to the heap, so that `text` stays valid when the Reader is moved into
      // readers_ and when that vector grows.
      r.own = std::make_unique<RelationGraph::Kept>(
          RelationGraph::Kept{std::move(*parsed), !probe.bindings.empty(), probe.counts_columns});
      r.text = r.own.get();
      // A trigger's statements are parsed separately here, so first_broken need not consume its
      // tree. If this parse fails the list stays empty and the trigger yields no width facts.
      if (probe.counts_columns) {
        auto body = parse_trigger_body(t.body_sql);
        if (body) r.statements = std::move(*body);
      }
      readers_.push_back(std::move(r));
    }
  }
}

std::vector<ReaderShapes::Fact> ReaderShapes::facts_of(const SchemaCache& cache, const Reader& r) const {
  // No width of a text without a `*`, a TABLE statement or an INSERT
  // without a column list can follow a table's columns.
  if (!r.text->counts_columns) return {};
  ShapeWalk<Fact> walk(cache);
  if (r.kind == Reader::Kind::Trigger) {
    for (const Statement& st : r.statements) walk.statement(st);
    return std::move(walk.facts);
  }
  if (r.statements.empty()) return {};
  const auto* select = r.statements.front().get_if<Statement::Select>();
  if (select == nullptr || !select->query) return {};
  walk.query(*select->query);
  // A view's column list names its first columns by position; a
  // materialized view keeps the columns it was created with.
  if (!r.column_aliases.empty()) walk.named_columns(*select->query, r.column_aliases.size());
  if (r.kind == Reader::Kind::Matview) walk.width(*select->query);
  return std::move(walk.facts);
}

std::optional<ReaderShapes::Broken> ReaderShapes::broken(const Reader& r, const std::vector<std::string>& names_before,
                                                        const std::vector<std::string>& names_after,
                                                        const std::vector<Fact>& widths_before,
                                                        const std::vector<Fact>& widths_after) const {
  std::optional<Broken> out;
  // Keeps the reason that comes earliest in Why; the strict comparison lets the first of equal
  // reasons stand.
  auto found = [&](Broken b) {
    if (!out || b.why < out->why) out = std::move(b);
  };
  if (names_before.size() == names_after.size()) {
    for (std::size_t i = 0; i < names_after.size(); ++i) {
      const std::string& was = names_before[i];
      const std::string& now = names_after[i];
      if (was == now) continue;
      const std::string name = was.substr(0, was.find(' '));
      // An entry is read as a name up to the first space, a last word after the last one, and the
      // source in between. If "c t one" became "c t several", the part "c t" is unchanged and the
      // result is Ambiguous; "c u one" becoming "c t one" is Captured. A qualified name whose
      // source changed in another way is not reported.
      const bool several = last_word(now) == "several" && last_word(was) != "several";
      // The same source, or a qualified name's: one of its columns more answers.
      if (several && now.substr(0, now.rfind(' ')) == was.substr(0, was.rfind(' '))) {
        found({Broken::Why::Ambiguous, r.label, name});
      } else if (name.find('.') == std::string::npos) {
        found({Broken::Why::Captured, r.label, name});
      }
    }
  }
  if (widths_before.size() == widths_after.size()) {
    for (std::size_t i = 0; i < widths_after.size(); ++i) {
      const Fact& was = widths_before[i];
      const Fact& now = widths_after[i];
      // A check that already failed before the change cannot be broken by it, and an unknown side
      // proves nothing.
      if (was.value.empty() || now.value.empty() || was == now || was.value == "=0") continue;
      if (was.value.starts_with("w")) {
        found({Broken::Why::MatviewWidth, r.label, {}});
      } else if (!was.into.empty() && was.into_width != now.into_width) {
        // The target gained the column, not the rows given to it.
        found({Broken::Why::PositionalInsert, r.label, was.into});
      } else {
        // Here the rows or the column names changed, not the target: INSERT INTO u SELECT * FROM t
        // keeps its into_width and goes from "=1" to "=0".
        found({Broken::Why::Width, r.label, {}});
      }
    }
  }
  return out;
}

std::optional<ReaderShapes::Broken> ReaderShapes::first_broken(SchemaCache& cache, const TableSchema& changed) {
  const TableSchema* current = cache.get_table(table_);
  if (current == nullptr || readers_.empty()) return std::nullopt;
  // A copy is needed because put_table(changed) replaces the entry that `current` points to. The
  // same copy is put back after each of the two passes.
  const TableSchema kept = *current;
  auto bindings = [&] {
    MemoColumns memo(cache);
    const RelationColumns columns = memo.columns();
    std::vector<std::vector<std::string>> out(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      const Reader& r = readers_[i];
      if (r.text->names) out[i] = name_bindings(r.text->tree, added_, columns, r.place).bindings;
    }
    return out;
  };
  auto facts = [&] {
    std::vector<std::vector<Fact>> out(readers_.size());
    for (std::size_t i = 0; i < readers_.size(); ++i) out[i] = facts_of(cache, readers_[i]);
    return out;
  };
  // Names first, over the parsed texts; then the widths, over the engine's
  // statements, which a view's text gives up its parsed form to.
  const auto names_before = bindings();
  cache.put_table(changed);
  const auto names_after = bindings();
  cache.put_table(kept);
  for (Reader& r : readers_) {
    if (r.kind == Reader::Kind::Trigger || !r.text->counts_columns || r.text->tree.size() != 1) continue;
    // The tree is moved from here, so bindings() must not run after this loop: it would find no
    // names in these readers, and their lists could no longer be paired.
    auto st = statement_from_parsed(std::move(r.text->tree.front()), true);
    r.text->tree.clear();
    if (st) r.statements.push_back(std::move(*st));
  }
  const auto widths_before = facts();
  cache.put_table(changed);
  const auto widths_after = facts();
  cache.put_table(kept);
  std::optional<Broken> out;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    auto b = broken(readers_[i], names_before[i], names_after[i], widths_before[i], widths_after[i]);
    // Across readers too the earliest reason wins, and on a tie the reader that comes first: views
    // and materialized views in key order, then triggers.
    if (b && (!out || b->why < out->why)) out = std::move(b);
  }
  return out;
}

}  // namespace quorvel::sql
