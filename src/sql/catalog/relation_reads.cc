#include "sql/catalog/relation_reads.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sql/parser/ast_walk.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {

namespace {

// One walk over a syntax tree, with the CTE names in scope.
class RelationNameWalker : public ast::ExprPartsWalk<RelationNameWalker> {
 public:
  using Visit = std::function<void(ast::ObjectName&, const RelationNameSite&)>;
  explicit RelationNameWalker(const Visit& visit) : visit_(visit) {}

  void statement(ast::Statement& st) {
    if (auto* q = std::get_if<ast::Query>(&st.node)) {
      query(*q);
    } else if (auto* ins = std::get_if<ast::Insert>(&st.node)) {
      relation(ins->table, RelationNameSite{.target_alias = &ins->alias});
      if (ins->source) query(*ins->source);
      if (ins->on_conflict) {
        assignments(ins->on_conflict->assignments);
        if (ins->on_conflict->where) expr(*ins->on_conflict->where);
      }
      if (ins->on_duplicate) assignments(*ins->on_duplicate);
      items(ins->returning);
    } else if (auto* up = std::get_if<ast::Update>(&st.node)) {
      table_with_joins(up->table);
      for (ast::TableWithJoins& t : up->from) table_with_joins(t);
      assignments(up->assignments);
      if (up->selection) expr(*up->selection);
      items(up->returning);
      if (up->limit) expr(*up->limit);
    } else if (auto* del = std::get_if<ast::Delete>(&st.node)) {
      for (ast::ObjectName& n : del->targets) relation(n);
      for (ast::TableWithJoins& t : del->from) table_with_joins(t);
      for (ast::TableWithJoins& t : del->using_) table_with_joins(t);
      if (del->selection) expr(*del->selection);
      items(del->returning);
      order_by(del->order_by);
      if (del->limit) expr(*del->limit);
    } else if (auto* view = std::get_if<ast::CreateView>(&st.node)) {
      if (view->query) query(*view->query);
    } else if (auto* ex = std::get_if<ast::Explain>(&st.node)) {
      if (ex->statement) statement(*ex->statement);
    }
  }

  void query(ast::Query& q) {
    const std::size_t depth = ctes_.size();
    if (q.with) {
      // A CTE sees the ones before it, and itself when the list is RECURSIVE.
      for (ast::Cte& c : q.with->ctes) {
        const std::string name = ascii_lowercase(c.alias.name.value);
        if (q.with->recursive) ctes_.push_back(name);
        if (c.query) query(*c.query);
        if (!q.with->recursive) ctes_.push_back(name);
      }
    }
    if (q.body) set_expr(*q.body);
    order_by(q.order_by);
    if (q.limit) expr(*q.limit);
    if (q.offset) expr(*q.offset);
    if (q.fetch && q.fetch->quantity) expr(*q.fetch->quantity);
    ctes_.resize(depth);
  }

  void expr(ast::Expr& e) {
    if (e.a) expr(*e.a);
    if (e.b) expr(*e.b);
    if (e.c) expr(*e.c);
    for (ast::Expr& x : e.list) expr(x);
    if (e.func) function(*e.func);
    if (e.query) query(*e.query);
  }

 private:
  void relation(ast::ObjectName& name, RelationNameSite site = {}) {
    if (name.empty()) return;
    if (name.size() == 1 &&
        std::find(ctes_.begin(), ctes_.end(), ascii_lowercase(name[0].value)) != ctes_.end())
      return;
    site.ctes = &ctes_;
    visit_(name, site);
  }

  void items(std::optional<std::vector<ast::SelectItem>>& list) {
    if (!list) return;
    for (ast::SelectItem& i : *list)
      if (i.kind == ast::SelectItem::Kind::Expr) expr(i.expr);
  }
  void assignments(std::vector<ast::Assignment>& list) {
    for (ast::Assignment& a : list) expr(a.value);
  }

  void set_expr(ast::SetExpr& s) {
    using K = ast::SetExpr::Kind;
    switch (s.kind) {
      case K::Select:
        if (s.select) select(*s.select);
        return;
      case K::Query:
        if (s.query) query(*s.query);
        return;
      case K::SetOperation:
        if (s.left) set_expr(*s.left);
        if (s.right) set_expr(*s.right);
        return;
      case K::Values:
        for (auto& row : s.values)
          for (ast::Expr& e : row) expr(e);
        return;
      case K::Statement:
        if (s.statement) statement(*s.statement);
        return;
      case K::Table: relation(s.table); return;
    }
  }

  void factor(ast::TableFactor& f) {
    using K = ast::TableFactor::Kind;
    switch (f.kind) {
      case K::Table:
        // A table function reads what its arguments read; its name is no relation.
        if (f.args) {
          args(*f.args);
        } else {
          relation(f.name, RelationNameSite{.alias = &f.alias});
        }
        return;
      case K::Derived:
        if (f.subquery) query(*f.subquery);
        return;
      case K::JsonTable:
        if (f.json_expr) expr(*f.json_expr);
        return;
      case K::NestedJoin:
        if (f.nested) table_with_joins(*f.nested);
        return;
    }
  }
  void table_with_joins(ast::TableWithJoins& t) {
    factor(t.relation);
    for (ast::Join& j : t.joins) {
      factor(j.relation);
      if (j.on) expr(*j.on);
    }
  }

  void select(ast::Select& s) {
    for (ast::TableWithJoins& t : s.from) table_with_joins(t);
    for (ast::SelectItem& item : s.projection)
      if (item.kind == ast::SelectItem::Kind::Expr) expr(item.expr);
    for (ast::Expr& e : s.distinct_on) expr(e);
    if (s.selection) expr(*s.selection);
    for (ast::Expr& e : s.group_by) expr(e);
    if (s.having) expr(*s.having);
    for (ast::NamedWindow& w : s.windows) window(w.spec);
  }

  const Visit& visit_;
  std::vector<std::string> ctes_;
};

std::string render_statements(const std::vector<ast::Statement>& list) {
  std::string out;
  for (const ast::Statement& s : list) {
    if (!out.empty()) out += ";";
    out += ast::to_sql(s);
  }
  return out;
}

}  // namespace

std::string relation_key(const ast::ObjectName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += name[i].value;
  }
  return ascii_lowercase(out);
}

void for_each_relation_name(std::vector<ast::Statement>& statements,
                            const std::function<void(ast::ObjectName&, const RelationNameSite&)>& visit) {
  RelationNameWalker walker(visit);
  for (ast::Statement& s : statements) walker.statement(s);
}

std::set<std::string> relations_read(std::string_view sql) {
  std::set<std::string> out;
  auto parsed = parse_with_fallback(sql);
  if (parsed) {
    for_each_relation_name(*parsed,
                           [&](ast::ObjectName& name, const RelationNameSite&) { out.insert(relation_key(name)); });
    return out;
  }
  auto tokens = tokenize(sql, quorvel_dialect());
  if (!tokens) return out;
  for (const Token& t : *tokens)
    if (t.kind == TokKind::Word) out.insert(ascii_lowercase(t.text));
  return out;
}

SqlResult<std::optional<std::string>> rename_relation_in_text(std::string_view sql, std::string_view old_key,
                                                              std::string_view new_name) {
  auto parsed = parse_with_fallback(sql);
  if (!parsed) return sql_fail(parser_error_to_sql_error(parsed.error()));
  const std::string new_key = ascii_lowercase(new_name);
  bool changed = false, captured = false;
  for_each_relation_name(*parsed, [&](ast::ObjectName& name, const RelationNameSite& site) {
    if (relation_key(name) != old_key) return;
    if (std::find(site.ctes->begin(), site.ctes->end(), new_key) != site.ctes->end()) captured = true;
    if (site.alias != nullptr && !*site.alias) *site.alias = ast::TableAlias{name.back(), {}};
    if (site.target_alias != nullptr && !*site.target_alias) *site.target_alias = name.back();
    name = ast::ObjectName{ast::Ident{std::string(new_name), is_bare_identifier(new_name) ? '\0' : '"'}};
    changed = true;
  });
  if (captured)
    return sql_fail(SqlError::unsupported(fmt::format("a WITH query there is named '{}'", new_key)));
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(render_statements(*parsed));
}

RelationGraph::RelationGraph(const SchemaCache& cache) {
  for (const auto& [key, view] : cache.views) define(key, Kind::View, view.sql);
  for (const auto& [key, mv] : cache.matviews) define(key, Kind::MaterializedView, mv.select_sql);
}

void RelationGraph::define(std::string key, Kind kind, std::string sql) {
  reads_.erase(key);
  defs_.insert_or_assign(std::move(key), Definition{kind, std::move(sql)});
}

void RelationGraph::remove(std::string_view key) {
  if (auto it = reads_.find(key); it != reads_.end()) reads_.erase(it);
  if (auto it = defs_.find(key); it != defs_.end()) defs_.erase(it);
}

const RelationGraph::Definition* RelationGraph::definition(std::string_view key) const {
  auto it = defs_.find(key);
  return it == defs_.end() ? nullptr : &it->second;
}

const std::set<std::string>& RelationGraph::reads(std::string_view key) const {
  static const std::set<std::string> kNone;
  auto def = defs_.find(key);
  if (def == defs_.end()) return kNone;
  auto it = reads_.find(key);
  if (it == reads_.end()) it = reads_.emplace(std::string(key), relations_read(def->second.sql)).first;
  return it->second;
}

std::set<std::string> RelationGraph::readers_of(const std::set<std::string>& keys) const {
  std::set<std::string> found;
  auto reaches = [&](const std::set<std::string>& reads) {
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& r) { return keys.contains(r) || found.contains(r); });
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [key, def] : defs_)
      if (!found.contains(key) && reaches(reads(key))) grew = found.insert(key).second || grew;
  }
  return found;
}

std::optional<std::vector<std::string>> RelationGraph::cycle_through(std::string_view key) const {
  // Depth first from the definition's reads; the path back to it is the chain.
  std::vector<std::string> path{std::string(key)};
  std::set<std::string> done;
  auto walk = [&](auto& self, const std::string& at) -> bool {
    for (const std::string& next : reads(at)) {
      if (next == key) {
        path.push_back(next);
        return true;
      }
      if (!defs_.contains(next) || !done.insert(next).second) continue;
      path.push_back(next);
      if (self(self, next)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!defs_.contains(key) || !walk(walk, std::string(key))) return std::nullopt;
  return path;
}

std::vector<std::string> RelationGraph::order(std::set<std::string>* cyclic) const {
  // Tarjan's strongly connected components: each is complete only after
  // every component it reads, so they come out readers last.
  std::map<std::string, std::size_t, std::less<>> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::string> out;
  auto connect = [&](auto& self, const std::string& key) -> void {
    const std::size_t n = index.size();
    index[key] = low[key] = n;
    stack.push_back(key);
    on_stack.insert(key);
    for (const std::string& next : reads(key)) {
      if (!defs_.contains(next)) continue;
      if (!index.contains(next)) {
        self(self, next);
        low[key] = std::min(low[key], low[next]);
      } else if (on_stack.contains(next)) {
        low[key] = std::min(low[key], index[next]);
      }
    }
    if (low[key] != index[key]) return;
    std::vector<std::string> component;
    do {
      component.push_back(stack.back());
      on_stack.erase(stack.back());
      stack.pop_back();
    } while (component.back() != key);
    std::sort(component.begin(), component.end());
    const bool loop = component.size() > 1 || reads(key).contains(key);
    for (std::string& c : component) {
      if (loop && cyclic != nullptr) cyclic->insert(c);
      out.push_back(std::move(c));
    }
  };
  for (const auto& [key, def] : defs_)
    if (!index.contains(key)) connect(connect, key);
  return out;
}

std::string describe_relation_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& k : chain) out += fmt::format("{}'{}'", out.empty() ? "" : " -> ", k);
  return out;
}

}  // namespace quorvel::sql
