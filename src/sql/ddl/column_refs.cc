#include "sql/ddl/column_refs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/ast_walk.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {

namespace {

// One walk over a syntax tree. Unqualified names resolve to the innermost
// query scope that has the table in FROM, unless a nearer scope reads
// another table that has a column of that name; qualified names resolve
// through the qualifiers (table names, aliases, NEW/OLD) in scope.
class RefWalker : public ast::ExprPartsWalk<RefWalker> {
 public:
  RefWalker(const SchemaCache* cache, const ColumnUse& ref, const std::string* new_name)
      : cache_(cache), ref_(ref), new_name_(new_name) {
    target_names_.push_back(ref.table);
  }

  struct Scope {
    bool target = false;
    bool blocks = false;
    std::vector<std::string> qualifiers;
  };

  std::size_t hits = 0;
  std::vector<Scope> scopes;

  void add_target_name(std::string name) { target_names_.push_back(std::move(name)); }

  void expr(ast::Expr& e) {
    using K = ast::Expr::Kind;
    if (e.kind == K::Identifier) {
      if (matches(e.ident) && unqualified_resolves()) rename(e.ident);
      return;
    }
    if (e.kind == K::CompoundIdentifier) {
      const std::size_t n = e.idents.size();
      if (n >= 2 && matches(e.idents[n - 1]) && qualifier_resolves(e.idents[n - 2].value)) rename(e.idents[n - 1]);
      return;
    }
    if (e.a) expr(*e.a);
    if (e.b) expr(*e.b);
    if (e.c) expr(*e.c);
    for (ast::Expr& x : e.list) expr(x);
    if (e.func) function(*e.func);
    if (e.query) query(*e.query);
  }

  void query(ast::Query& q) {
    if (q.with) {
      for (ast::Cte& c : q.with->ctes) {
        if (c.query) query(*c.query);
      }
    }
    if (q.body) set_expr(*q.body, &q.order_by);
    if (q.limit) expr(*q.limit);
    if (q.offset) expr(*q.offset);
  }

  void statement(ast::Statement& st) {
    if (auto* q = std::get_if<ast::Query>(&st.node)) {
      query(*q);
    } else if (auto* ins = std::get_if<ast::Insert>(&st.node)) {
      insert(*ins);
    } else if (auto* up = std::get_if<ast::Update>(&st.node)) {
      update(*up);
    } else if (auto* del = std::get_if<ast::Delete>(&st.node)) {
      remove(*del);
    }
  }

 private:
  bool matches(const ast::Ident& id) const { return ascii_equal_ignore_case(id.value, ref_.column); }

  bool unqualified_resolves() const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (it->target) return true;
      if (it->blocks) return false;
    }
    return false;
  }
  bool qualifier_resolves(std::string_view q) const {
    const std::string lowered = ascii_lowercase(q);
    for (const Scope& s : scopes) {
      if (std::find(s.qualifiers.begin(), s.qualifiers.end(), lowered) != s.qualifiers.end()) return true;
    }
    return false;
  }
  bool is_target_name(const std::string& lowered) const {
    return std::find(target_names_.begin(), target_names_.end(), lowered) != target_names_.end();
  }

  void rename(ast::Ident& id) {
    ++hits;
    if (new_name_ == nullptr) return;
    id.value = *new_name_;
    id.quote = is_bare_identifier(*new_name_) ? 0 : '"';
  }

  void set_expr(ast::SetExpr& s, std::vector<ast::OrderByExpr>* trailing_order) {
    using K = ast::SetExpr::Kind;
    switch (s.kind) {
      case K::Select:
        if (s.select) {
          select(*s.select, trailing_order);
          return;
        }
        break;
      case K::Query:
        if (s.query) query(*s.query);
        break;
      case K::SetOperation:
        if (s.left) set_expr(*s.left, nullptr);
        if (s.right) set_expr(*s.right, nullptr);
        break;
      case K::Values:
        for (auto& row : s.values) {
          for (ast::Expr& e : row) expr(e);
        }
        break;
      case K::Statement:
        if (s.statement) statement(*s.statement);
        break;
      case K::Table:  // TABLE name: the text names no column
        break;
    }
    if (trailing_order != nullptr) order_by(*trailing_order);
  }

  // Adds what a FROM item contributes to the scope; ON conditions are kept
  // for after the scope is in force.
  void factor(ast::TableFactor& f, Scope& scope, std::vector<ast::Expr*>& on) {
    using K = ast::TableFactor::Kind;
    switch (f.kind) {
      case K::Table: {
        if (f.args) args(*f.args);
        if (f.name.empty()) return;
        const std::string name = ascii_lowercase(f.name.back().value);
        if (is_target_name(name)) {
          scope.target = true;
          scope.qualifiers.push_back(f.alias ? ascii_lowercase(f.alias->name.value) : name);
        } else if (cache_ != nullptr) {
          const TableSchema* t = cache_->get_table(name);
          if (t != nullptr && t->find_column(ref_.column)) scope.blocks = true;
        }
        return;
      }
      case K::Derived:
        if (f.subquery) query(*f.subquery);
        return;
      case K::JsonTable:
        if (f.json_expr) expr(*f.json_expr);
        return;
      case K::NestedJoin:
        if (f.nested) table_with_joins(*f.nested, scope, on);
        return;
    }
  }
  void table_with_joins(ast::TableWithJoins& t, Scope& scope, std::vector<ast::Expr*>& on) {
    factor(t.relation, scope, on);
    for (ast::Join& j : t.joins) {
      factor(j.relation, scope, on);
      if (j.on) on.push_back(j.on.get());
    }
  }

  void select(ast::Select& s, std::vector<ast::OrderByExpr>* trailing_order) {
    Scope scope;
    std::vector<ast::Expr*> on;
    for (ast::TableWithJoins& t : s.from) table_with_joins(t, scope, on);
    scopes.push_back(std::move(scope));
    for (ast::Expr* e : on) expr(*e);
    for (ast::SelectItem& item : s.projection) {
      if (item.kind != ast::SelectItem::Kind::Expr) continue;
      const bool bare =
          item.expr.kind == ast::Expr::Kind::Identifier || item.expr.kind == ast::Expr::Kind::CompoundIdentifier;
      ast::Ident original = item.expr.kind == ast::Expr::Kind::Identifier
                                ? item.expr.ident
                                : (item.expr.idents.empty() ? ast::Ident{} : item.expr.idents.back());
      const std::size_t before = hits;
      expr(item.expr);
      // The output column keeps the name it had.
      if (bare && hits != before && new_name_ != nullptr && !item.alias) item.alias = std::move(original);
    }
    for (ast::Expr& e : s.distinct_on) expr(e);
    if (s.selection) expr(*s.selection);
    for (ast::Expr& e : s.group_by) expr(e);
    if (s.having) expr(*s.having);
    for (ast::NamedWindow& w : s.windows) window(w.spec);
    if (trailing_order != nullptr) order_by(*trailing_order);
    scopes.pop_back();
  }

  void returning(std::optional<std::vector<ast::SelectItem>>& items) {
    if (!items) return;
    for (ast::SelectItem& i : *items) {
      if (i.kind == ast::SelectItem::Kind::Expr) expr(i.expr);
    }
  }
  void assignments(std::vector<ast::Assignment>& list, bool target) {
    for (ast::Assignment& a : list) {
      if (target) {
        for (ast::ObjectName& n : a.targets) {
          if (!n.empty() && matches(n.back()) && (n.size() == 1 || qualifier_resolves(n[n.size() - 2].value))) {
            rename(n.back());
          }
        }
      }
      expr(a.value);
    }
  }

  void insert(ast::Insert& ins) {
    const bool target = !ins.table.empty() && is_target_name(ascii_lowercase(ins.table.back().value));
    if (target) {
      for (ast::Ident& c : ins.columns) {
        if (matches(c)) rename(c);
      }
    }
    if (ins.source) query(*ins.source);
    Scope scope;
    scope.target = target;
    if (target) {
      scope.qualifiers = {ascii_lowercase(ins.table.back().value), "excluded"};
      if (ins.alias) scope.qualifiers.push_back(ascii_lowercase(ins.alias->value));
    }
    scopes.push_back(std::move(scope));
    if (ins.on_conflict) {
      if (target) {
        for (ast::Ident& c : ins.on_conflict->columns) {
          if (matches(c)) rename(c);
        }
      }
      assignments(ins.on_conflict->assignments, target);
      if (ins.on_conflict->where) expr(*ins.on_conflict->where);
    }
    if (ins.on_duplicate) assignments(*ins.on_duplicate, target);
    returning(ins.returning);
    scopes.pop_back();
  }

  void update(ast::Update& up) {
    Scope scope;
    std::vector<ast::Expr*> on;
    table_with_joins(up.table, scope, on);
    for (ast::TableWithJoins& t : up.from) table_with_joins(t, scope, on);
    const bool target = scope.target;
    scopes.push_back(std::move(scope));
    for (ast::Expr* e : on) expr(*e);
    assignments(up.assignments, target);
    if (up.selection) expr(*up.selection);
    returning(up.returning);
    if (up.limit) expr(*up.limit);
    scopes.pop_back();
  }

  void remove(ast::Delete& del) {
    Scope scope;
    std::vector<ast::Expr*> on;
    for (ast::TableWithJoins& t : del.from) table_with_joins(t, scope, on);
    for (ast::TableWithJoins& t : del.using_) table_with_joins(t, scope, on);
    scopes.push_back(std::move(scope));
    for (ast::Expr* e : on) expr(*e);
    if (del.selection) expr(*del.selection);
    returning(del.returning);
    order_by(del.order_by);
    if (del.limit) expr(*del.limit);
    scopes.pop_back();
  }

  const SchemaCache* cache_;
  const ColumnUse& ref_;
  const std::string* new_name_;
  std::vector<std::string> target_names_;
};

SqlError parse_failure(const ParserError& e) { return parser_error_to_sql_error(e); }

std::expected<ast::Expr, ParserError> parse_leading_expr(const Dialect& dialect, std::string_view sql) {
  auto toks = tokenize(sql, dialect);
  if (!toks) return std::unexpected(std::move(toks.error()));
  Parser p(dialect, std::move(*toks));
  return p.try_parse_subexpr(0);
}

// Stored expressions are read back with the engine dialect first.
SqlResult<ast::Expr> parse_stored_text(std::string_view sql) {
  auto first = parse_leading_expr(quorvel_dialect(), sql);
  if (first) return std::move(*first);
  auto second = parse_leading_expr(generic_dialect(), sql);
  if (second) return std::move(*second);
  return sql_fail(parse_failure(first.error()));
}

SqlResult<std::vector<ast::Statement>> parse_stored_statements(std::string_view sql) {
  auto parsed = parse_with_fallback(sql);
  if (!parsed) return sql_fail(parse_failure(parsed.error()));
  return std::move(*parsed);
}

std::string render_statements(const std::vector<ast::Statement>& list) {
  std::string out;
  for (const ast::Statement& s : list) {
    if (!out.empty()) out += ";";
    out += ast::to_sql(s);
  }
  return out;
}

SqlResult<std::optional<std::string>> walk_table_expr(std::string_view sql, const ColumnUse& ref,
                                                      const std::string* new_name) {
  auto e = parse_stored_text(sql);
  if (!e) return std::unexpected(std::move(e.error()));
  RefWalker w(nullptr, ref, new_name);
  w.scopes.push_back(RefWalker::Scope{true, false, {ref.table}});
  w.expr(*e);
  if (w.hits == 0) return std::optional<std::string>();
  return std::optional<std::string>(ast::to_sql(*e));
}

SqlResult<std::optional<std::string>> walk_query(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref,
                                                 const std::string* new_name) {
  auto list = parse_stored_statements(sql);
  if (!list) return std::unexpected(std::move(list.error()));
  RefWalker w(&cache, ref, new_name);
  for (ast::Statement& s : *list) w.statement(s);
  if (w.hits == 0) return std::optional<std::string>();
  return std::optional<std::string>(render_statements(*list));
}

SqlResult<std::optional<TriggerDef>> walk_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                  const ColumnUse& ref, const std::string* new_name) {
  TriggerDef out = trigger;
  RefWalker w(&cache, ref, new_name);
  const bool on_table = ascii_lowercase(trigger.table) == ref.table;
  if (on_table) {
    w.scopes.push_back(RefWalker::Scope{false, false, {"new", "old"}});
    if (trigger.referencing) {
      if (trigger.referencing->new_table_alias) w.add_target_name(ascii_lowercase(*trigger.referencing->new_table_alias));
      if (trigger.referencing->old_table_alias) w.add_target_name(ascii_lowercase(*trigger.referencing->old_table_alias));
    }
    for (TriggerEvent& e : out.events) {
      for (std::string& c : e.columns) {
        if (!ascii_equal_ignore_case(c, ref.column)) continue;
        ++w.hits;
        if (new_name != nullptr) c = *new_name;
      }
    }
  }
  if (trigger.when_sql) {
    auto e = parse_stored_text(*trigger.when_sql);
    if (!e) return std::unexpected(std::move(e.error()));
    const std::size_t before = w.hits;
    w.expr(*e);
    if (w.hits != before) out.when_sql = ast::to_sql(*e);
  }
  auto body = parse_stored_statements(trigger.body_sql);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::size_t before = w.hits;
  for (ast::Statement& s : *body) w.statement(s);
  if (w.hits != before) out.body_sql = render_statements(*body);
  if (w.hits == 0) return std::optional<TriggerDef>();
  return std::optional<TriggerDef>(std::move(out));
}

}  // namespace

SqlResult<std::optional<std::string>> rename_in_table_expr(std::string_view sql, const ColumnUse& ref,
                                                           std::string_view new_name) {
  const std::string name(new_name);
  return walk_table_expr(sql, ref, &name);
}

SqlResult<bool> query_uses_column(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref) {
  auto r = walk_query(sql, cache, ref, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}

SqlResult<std::optional<std::string>> rename_in_query(std::string_view sql, const SchemaCache& cache,
                                                      const ColumnUse& ref, std::string_view new_name) {
  const std::string name(new_name);
  return walk_query(sql, cache, ref, &name);
}

SqlResult<bool> trigger_uses_column(const TriggerDef& trigger, const SchemaCache& cache, const ColumnUse& ref) {
  auto r = walk_trigger(trigger, cache, ref, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}

SqlResult<std::optional<TriggerDef>> rename_in_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                       const ColumnUse& ref, std::string_view new_name) {
  const std::string name(new_name);
  return walk_trigger(trigger, cache, ref, &name);
}

}  // namespace quorvel::sql
