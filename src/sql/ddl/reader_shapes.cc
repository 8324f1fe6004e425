#include "sql/ddl/reader_shapes.h"

#include <algorithm>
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
// meets them: "=1" holds, "=0" does not, "#..." the columns a list names,
// "" cannot be told. One text gives the same list over any catalog.
class ShapeWalk {
 public:
  explicit ShapeWalk(const SchemaCache& cache) : cache_(cache) {}

  std::vector<std::string> facts;

  void query(const SelectQuery& q) {
    const std::size_t depth = ctes_.size();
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
    std::string names = "#";
    for (std::size_t i = 0; i < count && i < (*described)->size(); ++i)
      names += fmt::format("{}.{};", (**described)[i].qualifier, (**described)[i].name);
    facts.push_back(std::move(names));
  }

 private:
  static std::optional<std::size_t> width(const SqlResult<QueryColumns>& d) {
    if (!d || !*d) return std::nullopt;
    return (*d)->size();
  }
  template <class Test>
  void holds(std::optional<std::size_t> w, Test&& test) {
    if (!w) {
      facts.emplace_back();
    } else {
      facts.emplace_back(test(*w) ? "=1" : "=0");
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
        holds(right ? left : std::optional<std::size_t>(), [&](std::size_t n) { return n == *right; });
        return;
      }
      case 2: insert(*std::get<2>(b.node)); return;
      case 3: update(*std::get<3>(b.node)); return;
      default: remove(*std::get<4>(b.node)); return;
    }
  }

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

  void insert(const InsertStmt& s) {
    if (const auto* q = std::get_if<InsertSource::Select>(&s.source.node)) {
      query(*q->query);
      std::optional<std::size_t> targets;
      if (!s.columns.empty()) {
        targets = s.columns.size();
      } else if (const TableSchema* t = cache_.get_table(s.table)) {
        targets = t->columns().size();
      }
      holds(targets ? width(describe_query_columns(cache_, nullptr, *q->query, scope())) : std::nullopt,
            [&](std::size_t n) { return n == *targets; });
    } else {
      for (const auto& row : std::get<InsertSource::Values>(s.source.node).rows)
        for (const Expr& e : row) expr(e);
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

// Whether a width the text states can follow a table's columns: only
// through a `*` (not count(*)'s), a TABLE statement, or an INSERT whose
// target may be the table. A text without any states none.
bool may_count_columns(std::string_view text) {
  for (std::size_t at = text.find('*'); at != std::string_view::npos; at = text.find('*', at + 1)) {
    const bool call = at > 0 && text[at - 1] == '(' && at + 1 < text.size() && text[at + 1] == ')';
    if (!call) return true;
  }
  return names_word(text, "table") || names_word(text, "insert");
}

}  // namespace

ReaderShapes::ReaderShapes(const SchemaCache& cache, const RelationGraph& graph, const std::set<std::string>& readers,
                           const std::string& table, std::string_view added) {
  std::set<std::string> read = readers;
  for (const std::string& key : read) {
    const RelationGraph::Definition* def = graph.definition(key);
    if (def == nullptr) continue;
    const bool view = def->kind == RelationGraph::Kind::View;
    readers_.push_back({fmt::format("{} '{}'", view ? "view" : "materialized view", key),
                        view ? Reader::Kind::View : Reader::Kind::Matview, key, {}, def->sql, {}, {}});
  }
  read.insert(table);
  for (const auto& [on, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      const std::set<std::string> names = relations_read(t.body_sql, trigger_place(t));
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return read.contains(n); })) continue;
      readers_.push_back(
          {fmt::format("trigger '{}'", t.name), Reader::Kind::Trigger, t.name, {}, t.body_sql, trigger_place(t), {}});
    }
  }
  const RelationColumns columns = cached_relation_columns(cache);
  for (Reader& r : readers_) {
    if (may_count_columns(r.text)) r.facts = facts_of(cache, r);
    // Only a text naming the new column can bind a name to it.
    if (!added.empty() && names_word(r.text, ascii_lowercase(added)))
      r.bindings = bare_name_bindings(r.text, columns, r.place);
  }
}

std::vector<std::string> ReaderShapes::facts_of(const SchemaCache& cache, const Reader& r) {
  ShapeWalk walk(cache);
  if (r.kind == Reader::Kind::Trigger) {
    for (const auto& [on, list] : cache.triggers) {
      for (const TriggerDef& t : list) {
        if (t.name != r.key) continue;
        auto body = parse_trigger_body(t.body_sql);
        if (!body) return {};
        for (const Statement& st : *body) walk.statement(st);
        return std::move(walk.facts);
      }
    }
    return {};
  }
  const ViewDef* view = r.kind == Reader::Kind::View ? cache.lookup_view(r.key) : nullptr;
  const MatviewDef* matview = r.kind == Reader::Kind::Matview ? cache.get_matview(r.key) : nullptr;
  if (view == nullptr && matview == nullptr) return {};
  auto parsed = parse_statement(view != nullptr ? view->sql : matview->select_sql, true);
  const auto* select = parsed ? parsed->get_if<Statement::Select>() : nullptr;
  if (select == nullptr || !select->query) return {};
  walk.query(*select->query);
  // A view's column list names its first columns by position.
  if (view != nullptr && !view->column_aliases.empty()) walk.named_columns(*select->query, view->column_aliases.size());
  return std::move(walk.facts);
}

std::string ReaderShapes::first_broken(const SchemaCache& cache) const {
  for (const Reader& r : readers_) {
    if (r.facts.empty()) continue;
    const std::vector<std::string> now = facts_of(cache, r);
    if (now.size() != r.facts.size()) continue;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const std::string& was = r.facts[i];
      if (was.empty() || now[i].empty() || was == now[i] || was == "=0") continue;
      return r.label;
    }
  }
  return {};
}

std::optional<ReaderShapes::Captured> ReaderShapes::first_captured(const SchemaCache& cache) const {
  const RelationColumns columns = cached_relation_columns(cache);
  for (const Reader& r : readers_) {
    if (!r.bindings) continue;
    const auto now = bare_name_bindings(r.text, columns, r.place);
    if (!now || now->size() != r.bindings->size()) continue;
    for (std::size_t i = 0; i < now->size(); ++i) {
      const std::string& was = (*r.bindings)[i];
      if (was == (*now)[i]) continue;
      return Captured{r.label, was.substr(0, was.find(' '))};
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::sql
