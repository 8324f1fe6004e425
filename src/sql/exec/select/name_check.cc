#include "sql/exec/select/name_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/stored_expr.h"
#include "sql/eval/functions.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/select/select_from_function.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/system_tables/system_tables.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/parser/statement.h"
#include "sql/session/handlers.h"
#include "sql/values/eval_context.h"
#include "sql/values/join_names.h"

namespace quorvel::sql {

namespace {

// One column of a source or of a query's output: the lower-cased name it
// answers to (a qualifier it is shown with names nothing), and whether the
// split of its '.'s is unknown (`ColumnSpec::name_split_unknown`).
struct NamedColumn {
  std::string name;
  bool split_unknown = false;
  // The qualifier the column is shown with (its full name answers too).
  std::string shown;
};
NamedColumn named_column(const ColumnSpec& c) {
  return {ascii_lowercase(c.name), c.name_split_unknown,
          c.qualifier_role == QualifierRole::Shown ? ascii_lowercase(c.qualifier) : std::string()};
}
// The columns of a source or a query's output, shared (a relation named at
// several levels is described once); null when they cannot be told without
// running it.
using ColumnNames = std::shared_ptr<const std::vector<NamedColumn>>;

ColumnNames column_names(std::vector<NamedColumn> columns) {
  return std::make_shared<const std::vector<NamedColumn>>(std::move(columns));
}

// The names one SELECT level (or DML target) makes visible to its clauses.
struct NameLevel {
  // The sources with known columns, in FROM order: their qualifier and
  // columns. The level's column map names them as a join's row does
  // (`qualifier.column`, the qualifier told apart from the name); it is
  // built when first asked after a source was added.
  std::vector<std::pair<std::string, ColumnNames>> sources;
  ColumnMap map;
  bool map_current = true;
  std::vector<std::string> open_sources;  // qualifiers of sources whose columns are not known
  std::vector<std::string> aliases;       // the level's output aliases
  // GROUP BY, HAVING and ORDER BY may name the output aliases (not inside
  // their subqueries, nor in any other clause).
  bool aliases_visible = false;
  bool open = false;  // some source's columns are not known: any bare name may exist
};

// Adds a source of the level; an empty qualifier leaves its columns
// unqualified (a compound's output names).
void add_level_source(NameLevel& level, const std::string& qualifier, const ColumnNames& columns) {
  if (!columns) {
    level.open = true;
    level.open_sources.push_back(qualifier);
    return;
  }
  level.sources.emplace_back(qualifier, columns);
  level.map_current = false;
}

enum class Lookup : std::uint8_t { Found, Missing, Ambiguous };

bool is_row_qualifier(std::string_view q) {
  return ascii_eq_ignore_case(q, "old") || ascii_eq_ignore_case(q, "new") || ascii_eq_ignore_case(q, "excluded");
}

void collect_json_table_names(const std::vector<JsonTableColumnSpec>& columns, std::vector<std::string>& out) {
  for (const JsonTableColumnSpec& c : columns) {
    if (auto* n = std::get_if<JsonTableColumnSpec::Named>(&c.node)) {
      out.push_back(ascii_lowercase(n->name));
    } else if (auto* o = std::get_if<JsonTableColumnSpec::Ordinality>(&c.node)) {
      out.push_back(ascii_lowercase(o->name));
    } else {
      collect_json_table_names(std::get<JsonTableColumnSpec::Nested>(c.node).columns, out);
    }
  }
}

class NameChecker {
 public:
  explicit NameChecker(const SchemaCache& schema) : schema_(schema) {}

  SqlStatus statement(const Statement& stmt);
  SqlStatus trigger(const TriggerDef& trigger);

 private:
  SqlStatus expr(const Expr& e);
  SqlStatus opt_expr(const Box<Expr>& e) { return e ? expr(*e) : SqlStatus{}; }
  SqlStatus items(const std::vector<ProjectionItem>& list);
  SqlResult<ColumnNames> query(const SelectQuery& q, bool check);
  SqlResult<ColumnNames> body(const SelectBody& b, bool check);
  SqlResult<ColumnNames> select(const SelectStmt& s, bool check);
  SqlResult<ColumnNames> source_columns(const std::string& name, const std::optional<std::vector<Expr>>& args,
                                        const Box<DerivedTable>& derived, bool check);
  ColumnNames relation_columns(const std::string& name);
  ColumnNames stored_columns(const std::string& name);
  ColumnNames table_columns(const std::string& name) const;
  SqlStatus insert(const InsertStmt& s);
  SqlStatus update(const UpdateStmt& s);
  SqlStatus remove(const DeleteStmt& s);
  // Runs `f` with one more level, holding the given columns of the source
  // `qualifier`, in scope.
  template <class F>
  auto with_level(const std::string& qualifier, const ColumnNames& columns, F&& f) {
    chain_.emplace_back();
    add_level_source(chain_.back(), qualifier, columns);
    auto r = f();
    chain_.pop_back();
    return r;
  }
  // Runs `f` over a DML statement's target table: its columns in scope as a
  // level of their own and as the row OLD/NEW/EXCLUDED name. The target is
  // the stored relation even where a CTE has its name; a FROM item of the
  // name in its subqueries reads that CTE.
  template <class F>
  SqlStatus with_row_target(const std::string& table, F&& f) {
    const ColumnNames target = stored_columns(table);
    const auto saved = std::exchange(row_target_, &target);
    SqlStatus st = with_level(ascii_lowercase(table), target, std::forward<F>(f));
    row_target_ = saved;
    return st;
  }
  // Where a bare name resolves: the innermost level that has it, as an
  // output alias or a column of its sources, by the column map's rule.
  Lookup lookup(std::string_view name) const;
  // Where qualifier.name resolves: in the innermost level with that source
  // (a compound's output level reads any qualifier as its own).
  Lookup lookup_qualified(std::string_view qualifier, std::string_view name) const;

  // The level's column map, built from its sources in `specs_` when they
  // changed since it was last built.
  const ColumnMap& level_map(const NameLevel& level) const;

  const SchemaCache& schema_;
  std::vector<NameLevel> chain_;  // innermost last
  mutable std::vector<ColumnSpec> specs_;  // reused by every level's map
  // Stored relations described so far, by lower-cased name.
  std::unordered_map<std::string, ColumnNames> stored_;
  // One frame per WITH clause being checked: CTE name (lower case) and columns.
  std::vector<std::vector<std::pair<std::string, ColumnNames>>> ctes_;
  // The DML target's columns while its ON CONFLICT and RETURNING clauses
  // are checked (what OLD, NEW and EXCLUDED name).
  const ColumnNames* row_target_ = nullptr;
  // In a trigger's texts: its table's columns, what NEW and OLD name
  // wherever they stand; its statements' INSERT, UPDATE and DELETE targets
  // are checked as the statements would check them when they run.
  const ColumnNames* trigger_row_ = nullptr;
  SqlStatus dml_target(const Statement& stmt);
};

namespace {

Lookup lookup_result(const SqlResult<std::size_t>& r) {
  if (r) return Lookup::Found;
  return r.error().kind() == SqlError::Kind::AmbiguousColumn ? Lookup::Ambiguous : Lookup::Missing;
}

}  // namespace

const ColumnMap& NameChecker::level_map(const NameLevel& level) const {
  if (level.map_current) return level.map;
  std::size_t n = 0;
  for (const auto& [qualifier, columns] : level.sources) n += columns->size();
  if (specs_.size() < n) specs_.resize(n);
  std::size_t at = 0;
  for (const auto& [qualifier, columns] : level.sources) {
    for (const NamedColumn& c : *columns) {
      ColumnSpec& spec = specs_[at++];
      spec.name.assign(c.name);
      spec.qualifier.assign(qualifier.empty() ? c.shown : qualifier);
      spec.shown_qualifier.assign(qualifier.empty() ? std::string() : c.shown);
      spec.qualifier_role = !qualifier.empty() ? QualifierRole::Source
                            : c.shown.empty()  ? QualifierRole::None
                                               : QualifierRole::Shown;
      spec.name_split_unknown = c.split_unknown;
    }
  }
  auto& mutable_level = const_cast<NameLevel&>(level);
  mutable_level.map = ColumnMap::build(std::span<const ColumnSpec>(specs_.data(), n));
  mutable_level.map_current = true;
  return level.map;
}

Lookup NameChecker::lookup(std::string_view name) const {
  const std::string lower = ascii_lowercase(name);
  for (auto level = chain_.rbegin(); level != chain_.rend(); ++level) {
    if (level->open) return Lookup::Found;
    if (level == chain_.rbegin() && level->aliases_visible &&
        std::find(level->aliases.begin(), level->aliases.end(), lower) != level->aliases.end()) {
      return Lookup::Found;
    }
    if (const Lookup r = lookup_result(level_map(*level).resolve(lower)); r != Lookup::Missing) return r;
  }
  return Lookup::Missing;
}

Lookup NameChecker::lookup_qualified(std::string_view qualifier, std::string_view name) const {
  const std::string q = ascii_lowercase(qualifier);
  const std::string lower = ascii_lowercase(name);
  for (auto level = chain_.rbegin(); level != chain_.rend(); ++level) {
    if (std::find(level->open_sources.begin(), level->open_sources.end(), q) != level->open_sources.end()) {
      return Lookup::Found;
    }
    const ColumnMap& map = level_map(*level);
    if (map.has_source(q)) return lookup_result(map.resolve_qualified(q, lower));
  }
  // A level whose columns name no source (a compound's output) reads any
  // qualifier as its own.
  for (auto level = chain_.rbegin(); level != chain_.rend(); ++level) {
    if (level->open) return Lookup::Found;
    if (const Lookup r = lookup_result(level_map(*level).resolve_qualified(q, lower)); r != Lookup::Missing) return r;
  }
  return Lookup::Missing;
}

SqlStatus NameChecker::expr(const Expr& e) {
  if (auto* c = e.get_if<Expr::Column>()) {
    switch (lookup(c->name)) {
      case Lookup::Found: return {};
      case Lookup::Ambiguous: return sql_fail(SqlError::ambiguous_column(c->name));
      case Lookup::Missing: return sql_fail(SqlError::column_not_found(c->name));
    }
    return {};
  }
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (is_row_qualifier(q->table)) {
      // OLD, NEW and EXCLUDED read the DML target's row, by lower-cased
      // name; in a trigger, NEW and OLD read the trigger's row.
      const std::string lower = ascii_lowercase(q->column);
      const ColumnNames* row =
          trigger_row_ != nullptr && !ascii_eq_ignore_case(q->table, "excluded") ? trigger_row_ : row_target_;
      if (row == nullptr || !*row ||
          std::any_of((*row)->begin(), (*row)->end(),
                      [&](const NamedColumn& c) { return c.name == lower; })) {
        return {};
      }
      return sql_fail(SqlError::column_not_found(lower));
    }
    switch (lookup_qualified(q->table, q->column)) {
      case Lookup::Found: return {};
      case Lookup::Ambiguous: return sql_fail(SqlError::ambiguous_column(q->table + "." + q->column));
      case Lookup::Missing: return sql_fail(SqlError::column_not_found(q->table + "." + q->column));
    }
    return {};
  }
  if (auto* f = e.get_if<Expr::Function>()) {
    if (find_scalar_function(f->name) == FunctionId::Unknown &&
        !is_aggregate_function(f->name, f->args.size())) {
      return sql_fail(SqlError::unsupported("scalar function: " + f->name));
    }
  }
  SqlStatus st;
  for_each_child_expr(e, [&](const Expr& c) {
    if (st) st = expr(c);
  });
  if (!st) return st;
  if (const SelectStmt* sub = subquery_of(e)) {
    auto r = select(*sub, true);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

SqlStatus NameChecker::items(const std::vector<ProjectionItem>& list) {
  for (const ProjectionItem& it : list) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) {
      if (auto st = expr(e->expr); !st) return st;
    }
  }
  return {};
}

ColumnNames NameChecker::table_columns(const std::string& name) const {
  const TableSchema* t = schema_.get_table(name);
  if (t == nullptr) return nullptr;
  std::vector<NamedColumn> cols;
  cols.reserve(t->columns().size());
  for (const ColumnSpec& c : t->columns()) cols.push_back(named_column(c));
  return column_names(std::move(cols));
}

ColumnNames NameChecker::relation_columns(const std::string& name) {
  const std::string lower = ascii_lowercase(name);
  for (auto frame = ctes_.rbegin(); frame != ctes_.rend(); ++frame) {
    for (const auto& [cte, columns] : *frame) {
      if (cte == lower) return columns;
    }
  }
  return stored_columns(name);
}

ColumnNames NameChecker::stored_columns(const std::string& name) {
  const std::string lower = ascii_lowercase(name);
  if (auto known = stored_.find(lower); known != stored_.end()) return known->second;
  // A table's columns are its own; a relation that cannot be described here
  // (an unknown name, a view that cannot be read) is left for the execution
  // to report.
  ColumnNames cols = table_columns(name);
  if (!cols) {
    auto described = describe_relation_columns(schema_, nullptr, name);
    if (described && *described) {
      std::vector<NamedColumn> named;
      named.reserve((*described)->size());
      for (const ColumnSpec& c : **described) named.push_back(named_column(c));
      cols = column_names(std::move(named));
    }
  }
  stored_.emplace(lower, cols);
  return cols;
}

SqlResult<ColumnNames> NameChecker::source_columns(const std::string& name,
                                                  const std::optional<std::vector<Expr>>& args,
                                                  const Box<DerivedTable>& derived, bool check) {
  if (derived) return query(derived->query, check);
  if (args) {
    if (check) {
      for (const Expr& a : *args) {
        if (auto st = expr(a); !st) return std::unexpected(std::move(st.error()));
      }
    }
    // A table function's columns are fixed by its name (and a POPULATE
    // function's row type); a call the execution refuses is left to it.
    auto columns = table_function_columns(schema_, nullptr, name, *args);
    if (!columns) return ColumnNames();
    std::vector<NamedColumn> named;
    named.reserve(columns->size());
    for (const std::string& c : *columns) named.push_back({ascii_lowercase(c)});
    return column_names(std::move(named));
  }
  return relation_columns(name);
}

SqlResult<ColumnNames> NameChecker::select(const SelectStmt& s, bool check) {
  chain_.emplace_back();
  const std::size_t me = chain_.size() - 1;
  // Each source's columns, in FROM order, for `*`.
  std::vector<ColumnNames> sources;
  std::vector<std::string> qualifiers;
  auto add = [&](std::string qualifier, SqlResult<ColumnNames> columns) -> SqlStatus {
    if (!columns) return std::unexpected(std::move(columns.error()));
    add_level_source(chain_[me], qualifier, *columns);
    sources.push_back(std::move(*columns));
    qualifiers.push_back(std::move(qualifier));
    return {};
  };
  SqlStatus st;
  if (s.from_json_table) {
    if (check) st = expr(s.from_json_table->source);
    std::vector<std::string> cols;
    collect_json_table_names(s.from_json_table->columns, cols);
    std::vector<NamedColumn> named;
    for (std::string& c : cols) named.push_back({std::move(c)});
    if (st) st = add(qualifier_lower(s.from, s.from_alias), column_names(std::move(named)));
  } else if (s.from_subquery || s.from_args || !s.from.empty()) {
    st = add(s.from_subquery ? ascii_lowercase(s.from_subquery->alias) : qualifier_lower(s.from, s.from_alias),
             source_columns(s.from, s.from_args, s.from_subquery, check));
  }
  for (const JoinClause& j : s.joins) {
    if (!st) break;
    st = add(j.subquery ? ascii_lowercase(j.subquery->alias) : qualifier_lower(j.table.name, j.table.alias),
             source_columns(j.table.name, j.table.args, j.subquery, check));
  }
  // The output names; the clauses may name them too.
  std::optional<std::vector<NamedColumn>> out(std::in_place);
  for (const ProjectionItem& it : s.columns) {
    if (!out) break;
    if (std::holds_alternative<ProjectionItem::AllColumns>(it.node)) {
      // The columns as the query's description names them: a join's shown
      // after their source, and answering to their own names.
      for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!sources[k]) {
          out.reset();
          break;
        }
        for (const NamedColumn& c : *sources[k]) {
          out->push_back(c);
          // Several sources' columns are shown after their source.
          if (sources.size() > 1) out->back().shown = qualifiers[k];
        }
      }
      continue;
    }
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e == nullptr) {
      out.reset();
    } else {
      ColumnSpec item;
      name_projection_item(*e, item);
      out->push_back(named_column(item));
    }
  }
  for (const ProjectionItem& it : s.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e != nullptr && e->alias) chain_[me].aliases.push_back(ascii_lowercase(*e->alias));
  }
  if (st && check) {
    for (const JoinClause& j : s.joins) {
      if (st) st = opt_expr(j.on_clause);
    }
    if (st) st = items(s.columns);
    if (st) st = opt_expr(s.where_clause);
    if (st) st = opt_expr(s.limit);
    if (st) st = opt_expr(s.offset);
    chain_[me].aliases_visible = true;
    for (const Expr& g : s.group_by) {
      if (st) st = expr(g);
    }
    if (st) st = opt_expr(s.having);
    for (const OrderByItem& o : s.order_by) {
      if (st) st = expr(o.expr);
    }
  }
  chain_.pop_back();
  if (!st) return std::unexpected(std::move(st.error()));
  return out ? column_names(std::move(*out)) : ColumnNames();
}

SqlResult<ColumnNames> NameChecker::body(const SelectBody& b, bool check) {
  if (auto* s = std::get_if<Box<SelectStmt>>(&b.node)) return *s ? select(**s, check) : ColumnNames();
  if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node)) {
    if (!*c) return ColumnNames();
    // A compound is named by its left side; its own ORDER BY names those outputs.
    auto left = body((*c)->left, check);
    if (!left) return left;
    auto right = body((*c)->right, check);
    if (!right) return right;
    if (check) {
      auto st = with_level(std::string(), *left, [&]() -> SqlStatus {
        for (const OrderByItem& o : (*c)->order_by) {
          if (auto r = expr(o.expr); !r) return r;
        }
        return {};
      });
      if (!st) return std::unexpected(std::move(st.error()));
    }
    return left;
  }
  if (!check) return ColumnNames();
  SqlStatus st;
  if (auto* i = std::get_if<Box<InsertStmt>>(&b.node); i && *i) st = insert(**i);
  if (auto* u = std::get_if<Box<UpdateStmt>>(&b.node); u && *u) st = update(**u);
  if (auto* d = std::get_if<Box<DeleteStmt>>(&b.node); d && *d) st = remove(**d);
  if (!st) return std::unexpected(std::move(st.error()));
  return ColumnNames();
}

SqlResult<ColumnNames> NameChecker::query(const SelectQuery& q, bool check) {
  ctes_.emplace_back();
  const std::size_t frame = ctes_.size() - 1;
  for (const CteDefinition& cte : q.ctes) {
    ColumnNames declared;
    if (!cte.column_aliases.empty()) {
      std::vector<NamedColumn> named;
      for (const std::string& a : cte.column_aliases) named.push_back({ascii_lowercase(a)});
      declared = column_names(std::move(named));
    }
    // A recursive WITH lets each CTE read itself (by its declared names).
    if (q.recursive) ctes_[frame].emplace_back(ascii_lowercase(cte.name), declared);
    auto names = body(cte.body, check);
    if (!names) {
      ctes_.pop_back();
      return names;
    }
    ColumnNames columns = declared ? std::move(declared) : std::move(*names);
    if (q.recursive) {
      ctes_[frame].back().second = std::move(columns);
    } else {
      ctes_[frame].emplace_back(ascii_lowercase(cte.name), std::move(columns));
    }
  }
  auto out = body(q.body, check);
  ctes_.pop_back();
  return out;
}

SqlStatus NameChecker::insert(const InsertStmt& s) {
  if (auto* q = std::get_if<InsertSource::Select>(&s.source.node); q && q->query) {
    auto r = query(*q->query, true);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // VALUES rows are evaluated for every statement (no row needed to fail).
  if (!s.on_conflict && !s.returning) return {};
  return with_row_target(s.table, [&]() -> SqlStatus {
    if (s.on_conflict) {
      if (auto* upd = std::get_if<ConflictAction::DoUpdate>(&s.on_conflict->action.node)) {
        for (const auto& [name, value] : upd->assignments) {
          if (auto r = expr(value); !r) return r;
        }
        if (auto r = opt_expr(upd->where_clause); !r) return r;
      }
    }
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus NameChecker::update(const UpdateStmt& s) {
  return with_row_target(s.table, [&]() -> SqlStatus {
    for (const auto& [name, value] : s.assignments) {
      if (auto r = expr(value); !r) return r;
    }
    if (auto r = opt_expr(s.where_clause); !r) return r;
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus NameChecker::remove(const DeleteStmt& s) {
  return with_row_target(s.table, [&]() -> SqlStatus {
    if (auto r = opt_expr(s.where_clause); !r) return r;
    return s.returning ? items(*s.returning) : SqlStatus{};
  });
}

SqlStatus NameChecker::statement(const Statement& stmt) {
  if (auto* s = stmt.get_if<Statement::Select>()) {
    if (!s->query) return {};
    auto r = query(*s->query, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (auto* i = stmt.get_if<Statement::Insert>()) return insert(i->stmt);
  if (auto* u = stmt.get_if<Statement::Update>()) return update(u->stmt);
  if (auto* d = stmt.get_if<Statement::Delete>()) return remove(d->stmt);
  if (auto* v = stmt.get_if<Statement::CreateView>()) {
    if (v->stmt.if_not_exists && schema_.lookup_view(ascii_lowercase(v->stmt.name)) != nullptr) return {};
    auto parsed = parse_statement(v->stmt.sql, false);
    auto* sel = parsed ? parsed->get_if<Statement::Select>() : nullptr;
    if (sel == nullptr || !sel->query) return {};  // the CREATE itself reports it
    auto r = query(*sel->query, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (auto* m = stmt.get_if<Statement::CreateMaterializedView>()) {
    if (!m->stmt || (m->stmt->if_not_exists && schema_.get_matview(m->stmt->name) != nullptr)) return {};
    auto r = query(m->stmt->select_parsed, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (auto* t = stmt.get_if<Statement::CreateTable>()) {
    const CreateTableStmt& c = t->stmt;
    if (c.if_not_exists && schema_.get_table(c.name) != nullptr) return {};
    std::vector<NamedColumn> own;
    for (const ColumnDef& col : c.columns) own.push_back({ascii_lowercase(col.name)});
    return with_level(ascii_lowercase(c.name), column_names(std::move(own)), [&]() -> SqlStatus {
      for (const ColumnDef& col : c.columns) {
        for (const std::optional<Expr>* e : {&col.default_expr, &col.check_expr, &col.generated_expr}) {
          if (*e) {
            if (auto st = expr(**e); !st) return st;
          }
        }
      }
      for (const CheckConstraintDef& ck : c.check_constraints) {
        if (auto st = expr(ck.expr); !st) return st;
      }
      return {};
    });
  }
  if (auto* x = stmt.get_if<Statement::CreateIndex>()) {
    const CreateIndexStmt& c = x->stmt;
    ColumnNames columns = table_columns(c.table_name);
    if (c.if_not_exists || !columns) return {};
    return with_level(ascii_lowercase(c.table_name), columns, [&]() -> SqlStatus {
      for (const auto& key : c.key_exprs) {
        if (key) {
          if (auto st = expr(key->first); !st) return st;
        }
      }
      if (c.predicate_expr) return expr(*c.predicate_expr);
      return {};
    });
  }
  return {};
}

SqlStatus NameChecker::dml_target(const Statement& stmt) {
  auto target_column = [](const ColumnNames& cols, const std::string& name) {
    const std::string lower = ascii_lowercase(name);
    return std::any_of(cols->begin(), cols->end(), [&](const NamedColumn& c) { return c.name == lower; });
  };
  // A plain view takes a write only through an enabled INSTEAD OF row
  // trigger for it; without one the statement fails as it does when run.
  auto view_target = [&](const std::string& name, TriggerEvent::Kind kind) -> SqlStatus {
    if (schema_.lookup_view(name) == nullptr ||
        has_row_triggers(schema_, ascii_lowercase(name), TriggerTiming::InsteadOf, FiringEvent{kind, {}}))
      return {};
    return sql_fail(SqlError::cannot_modify_view(name));
  };
  if (auto* d = stmt.get_if<Statement::Delete>()) return view_target(d->stmt.table, TriggerEvent::Kind::Delete);
  if (auto* u = stmt.get_if<Statement::Update>()) {
    if (auto st = view_target(u->stmt.table, TriggerEvent::Kind::Update); !st) return st;
    const TableSchema* table = schema_.get_table(u->stmt.table);
    if (table == nullptr) return {};
    for (const auto& [name, value] : u->stmt.assignments) {
      auto at = table->find_column(name);
      if (!at) return sql_fail(SqlError::column_not_found(name));
      if (table->columns()[*at].is_generated())
        return sql_fail(SqlError::cannot_update_generated_column(table->columns()[*at].name));
    }
    return {};
  }
  auto* i = stmt.get_if<Statement::Insert>();
  if (i == nullptr) return {};
  const InsertStmt& ins = i->stmt;
  if (auto st = view_target(ins.table, TriggerEvent::Kind::Insert); !st) return st;
  // The values each row must give: the listed columns, else every column
  // of the target (a view's as its description names them).
  std::size_t expected = ins.columns.size();
  if (const TableSchema* table = schema_.get_table(ins.table)) {
    if (ins.columns.empty()) expected = table->columns().size();
    std::vector<std::size_t> targets;
    for (const std::string& name : ins.columns) {
      auto at = table->find_column(name);
      if (!at) return sql_fail(SqlError::column_not_found(name));
      targets.push_back(*at);
    }
    if (ins.columns.empty())
      for (std::size_t c = 0; c < table->columns().size(); ++c) targets.push_back(c);
    for (std::size_t c : targets)
      if (table->columns()[c].is_generated())
        return sql_fail(SqlError::cannot_insert_into_generated_column(table->columns()[c].name));
  } else {
    const ColumnNames cols = stored_columns(ins.table);
    if (!cols) return {};
    for (const std::string& name : ins.columns)
      if (!target_column(cols, name)) return sql_fail(SqlError::column_not_found(name));
    if (ins.columns.empty()) expected = cols->size();
  }
  if (auto* v = std::get_if<InsertSource::Values>(&ins.source.node)) {
    for (const std::vector<Expr>& row : v->rows) {
      if (row.size() != expected)
        return fail_invalid(fmt::format("expected {} values, got {}", expected, row.size()));
      for (const Expr& e : row)
        if (auto st = expr(e); !st) return st;
    }
    return {};
  }
  auto* q = std::get_if<InsertSource::Select>(&ins.source.node);
  if (q == nullptr || !q->query) return {};
  auto given = query(*q->query, false);
  if (given && *given && (*given)->size() != expected)
    return fail_invalid(
        fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", expected, (*given)->size()));
  return {};
}

SqlStatus NameChecker::trigger(const TriggerDef& trigger) {
  const ColumnNames row = stored_columns(trigger.table);
  trigger_row_ = &row;
  // The REFERENCING names read the firing statement's rows of the table.
  ctes_.emplace_back();
  if (trigger.referencing) {
    for (const auto* alias : {&trigger.referencing->new_table_alias, &trigger.referencing->old_table_alias})
      if (*alias) ctes_.back().emplace_back(ascii_lowercase(**alias), row);
  }
  SqlStatus st;
  if (trigger.when_sql) {
    auto when = parse_expr_text(*trigger.when_sql);
    if (!when) st = std::unexpected(std::move(when.error()));
    if (st) st = expr(*when);
  }
  if (st) {
    auto body = parse_trigger_body(trigger.body_sql);
    if (!body) st = std::unexpected(std::move(body.error()));
    for (std::size_t k = 0; st && k < body->size(); ++k) {
      st = statement((*body)[k]);
      if (st) st = dml_target((*body)[k]);
    }
  }
  ctes_.pop_back();
  trigger_row_ = nullptr;
  return st;
}

}  // namespace

SqlStatus check_trigger_names(const SchemaCache& schema, const TriggerDef& trigger) {
  NameChecker checker(schema);
  return checker.trigger(trigger);
}

SqlStatus check_statement_names(const SchemaCache& schema, const Statement& stmt) {
  NameChecker checker(schema);
  return checker.statement(stmt);
}

void register_name_check() { register_statement_name_check(&check_statement_names); }

}  // namespace quorvel::sql
