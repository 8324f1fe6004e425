#include "sql/exec/subquery/subquery.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/catalog/volatile_calls.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/json_table.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/select/cte.h"
#include "sql/exec/select/query_columns.h"
#include "sql/exec/select/select.h"
#include "sql/exec/select/select_from_function.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/parser/parse.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

namespace {

// Placeholders of captured outer values inside a bound subquery body.
constexpr std::uint64_t kCaptureBase = std::uint64_t{1} << 52;

// Calls f on every expression of a SELECT body that is evaluated at its level.
template <class F>
SqlStatus for_each_select_expr(SelectStmt& s, F&& f) {
  SqlStatus st;
  auto run = [&](Expr* e) {
    if (st && e) st = f(*e);
  };
  for (ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) run(&e->expr);
  }
  run(s.where_clause.get());
  for (Expr& g : s.group_by) run(&g);
  run(s.having.get());
  for (OrderByItem& o : s.order_by) run(&o.expr);
  for (JoinClause& j : s.joins) run(j.on_clause.get());
  run(s.limit.get());
  run(s.offset.get());
  return st;
}

// Calls f on the expressions of a SELECT's FROM functions and JSON_TABLE:
// they are evaluated before the SELECT's own sources exist, so they read
// only the enclosing levels.
template <class F>
void for_each_source_expr(SelectStmt& s, F&& f) {
  if (s.from_args) {
    for (Expr& a : *s.from_args) f(a);
  }
  if (s.from_json_table) f(s.from_json_table->source);
  for (JoinClause& j : s.joins) {
    if (!j.table.args) continue;
    for (Expr& a : *j.table.args) f(a);
  }
}

// Replaces capture placeholders by the captured values, at every depth.
void substitute_captures(Expr& e, std::span<const Value> values, std::span<const CapturedSlot> slots);

void substitute_in_select(SelectStmt& s, std::span<const Value> values, std::span<const CapturedSlot> slots);

void substitute_in_body(SelectBody& b, std::span<const Value> values, std::span<const CapturedSlot> slots) {
  if (auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) {
    substitute_in_select(**s, values, slots);
  } else if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
    substitute_in_body((*c)->left, values, slots);
    substitute_in_body((*c)->right, values, slots);
  }
}

void substitute_in_select(SelectStmt& s, std::span<const Value> values, std::span<const CapturedSlot> slots) {
  (void)for_each_select_expr(s, [&](Expr& e) -> SqlStatus {
    substitute_captures(e, values, slots);
    return {};
  });
  for_each_source_expr(s, [&](Expr& e) { substitute_captures(e, values, slots); });
  if (s.from_subquery) substitute_in_body(s.from_subquery->query.body, values, slots);
  for (JoinClause& j : s.joins) {
    if (j.subquery) substitute_in_body(j.subquery->query.body, values, slots);
  }
}

void substitute_captures(Expr& e, std::span<const Value> values, std::span<const CapturedSlot> slots) {
  if (auto* r = e.get_if<Expr::InputRef>(); r && r->index >= kCaptureBase && r->index - kCaptureBase < values.size()) {
    const std::size_t k = static_cast<std::size_t>(r->index - kCaptureBase);
    e = Expr::BoundColumn{values[k], slots[k].collation};
    return;
  }
  for_each_child_expr(e, [&](Expr& c) { substitute_captures(c, values, slots); });
  if (SelectStmt* sub = subquery_of(e)) substitute_in_select(*sub, values, slots);
}

}  // namespace

const SelectStmt* subquery_of(const Expr& e) {
  if (auto* s = e.get_if<Expr::ScalarSubquery>()) return s->subquery.get();
  if (auto* x = e.get_if<Expr::Exists>()) return x->subquery.get();
  if (auto* in = e.get_if<Expr::InSubquery>()) return in->subquery.get();
  if (auto* q = e.get_if<Expr::Quantified>(); q && q->right.kind == QuantifiedOperand::Kind::Subquery) {
    return q->right.subquery.get();
  }
  return nullptr;
}

SelectStmt* subquery_of(Expr& e) { return const_cast<SelectStmt*>(subquery_of(std::as_const(e))); }

void substitute_captured_values(SelectStmt& stmt, std::span<const Value> values,
                                std::span<const CapturedSlot> slots) {
  substitute_in_select(stmt, values, slots);
}

// One SELECT level of a subquery: its sources' qualifiers and their columns,
// found by the column map's rule (none for a source whose columns cannot be
// told).
struct CorrelatedBinder::Level {
  struct Source {
    std::vector<std::string> qualifiers;
    std::string relation;  // a stored relation's name (lower case), for a source without static columns
    // A stored table's own map, or one built here; neither when the
    // source's columns cannot be told.
    const ColumnMap* table_columns = nullptr;
    std::optional<ColumnMap> built;
    const ColumnMap* columns() const { return built ? &*built : table_columns; }
  };
  std::vector<Source> sources;
  std::vector<std::string> output_names;  // aliases of the level's select items
};

namespace {

// The sources of one SELECT level with the names their columns answer to,
// as the query description tells them; a source it cannot describe (an
// unknown name) has no static columns. `joins`: how many of its JOIN items
// to take (the sources a LATERAL item sees are those before it).
SqlResult<CorrelatedBinder::Level> level_of(
    const SelectStmt& s, const SchemaCache& schema,
    std::span<const std::pair<std::string, std::optional<std::vector<ColumnSpec>>>> local_ctes,
    std::size_t joins = std::numeric_limits<std::size_t>::max()) {
  const CteMap* relations = current_relations();
  CorrelatedBinder::Level level;
  auto add = [&](std::string qualifier, SqlResult<QueryColumns> columns) -> SqlStatus {
    if (!columns) return std::unexpected(std::move(columns.error()));
    CorrelatedBinder::Level::Source src;
    if (!qualifier.empty()) src.qualifiers.push_back(ascii_lowercase(qualifier));
    if (*columns) src.built = ColumnMap::build(**columns);
    level.sources.push_back(std::move(src));
    return {};
  };
  // A FROM function or JSON_TABLE: its columns are known before it runs.
  auto add_names = [&](std::string qualifier, std::vector<std::string> names) {
    std::vector<ColumnSpec> columns(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) columns[i].name = std::move(names[i]);
    return add(std::move(qualifier), QueryColumns(std::move(columns)));
  };
  auto add_call = [&](const std::string& name, const std::optional<std::string>& alias,
                      std::span<const Expr> args) -> SqlStatus {
    auto columns = table_function_columns(schema, nullptr, name, args);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return add_names(alias ? *alias : name, std::move(*columns));
  };
  // An alias hides the relation name. A stored table's map is its own,
  // built once with its definition.
  auto add_relation = [&](const std::string& name, const std::optional<std::string>& alias) -> SqlStatus {
    const std::string lower = ascii_lowercase(name);
    for (auto it = local_ctes.rbegin(); it != local_ctes.rend(); ++it) {
      if (it->first == lower) return add(alias ? *alias : name, it->second);
    }
    if (const TableSchema* t = find_cte_relation(name) ? nullptr : schema.get_table(name)) {
      CorrelatedBinder::Level::Source& src = level.sources.emplace_back();
      src.qualifiers.push_back(ascii_lowercase(alias ? *alias : name));
      src.table_columns = &t->column_map();
      return {};
    }
    if (auto st = add(alias ? *alias : name, describe_relation_columns(schema, relations, name)); !st) return st;
    if (!level.sources.back().columns()) level.sources.back().relation = lower;
    return {};
  };
  SqlStatus st;
  if (s.from_subquery) {
    st = add(s.from_subquery->alias, describe_query_columns(schema, relations, s.from_subquery->query));
  } else if (s.from_args && !s.from_args->empty()) {
    st = add_call(s.from, s.from_alias, *s.from_args);
  } else if (s.from_json_table) {
    st = add_names(s.from_alias ? *s.from_alias : s.from, json_table_column_names(s.from_json_table->columns));
  } else if (!s.from.empty()) {
    st = add_relation(s.from, s.from_alias);
  }
  for (const JoinClause& j : std::span(s.joins).first(std::min(joins, s.joins.size()))) {
    if (!st) break;
    if (j.subquery) {
      st = add(j.subquery->alias, describe_query_columns(schema, relations, j.subquery->query));
    } else if (j.table.args && !j.table.args->empty()) {
      st = add_call(j.table.name, j.table.alias, *j.table.args);
    } else {
      st = add_relation(j.table.name, j.table.alias);
    }
  }
  if (!st) return std::unexpected(std::move(st.error()));
  if (joins < s.joins.size()) return level;
  for (const ProjectionItem& it : s.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && e->alias) level.output_names.push_back(ascii_lowercase(*e->alias));
  }
  return level;
}

// A source whose columns are not known here.
bool has_opaque_source(const std::vector<CorrelatedBinder::Level>& chain) {
  for (const auto& level : chain) {
    for (const auto& src : level.sources) {
      if (!src.columns()) return true;
    }
  }
  return false;
}

// A view nested deeper than views expand, behind a source without static
// columns: the error its expansion gives.
std::optional<SqlError> too_deep_source(const std::vector<CorrelatedBinder::Level>& chain, const SchemaCache& schema) {
  for (const auto& level : chain) {
    for (const auto& src : level.sources) {
      if (src.columns() || src.relation.empty()) continue;
      if (auto view = view_nested_too_deep(schema, src.relation)) return SqlError::circular_view_reference(*view);
    }
  }
  return std::nullopt;
}

bool names_inner_column(const std::vector<CorrelatedBinder::Level>& chain, std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  for (const auto& level : chain) {
    for (const auto& src : level.sources) {
      if (const ColumnMap* m = src.columns(); m && m->find(lower)) return true;
    }
    for (const std::string& n : level.output_names) {
      if (n == lower) return true;
    }
  }
  return false;
}

bool names_inner_qualifier(const std::vector<CorrelatedBinder::Level>& chain, std::string_view qualifier) {
  const std::string lower = ascii_lowercase(qualifier);
  for (const auto& level : chain) {
    for (const auto& src : level.sources) {
      for (const std::string& q : src.qualifiers) {
        if (q == lower) return true;
      }
    }
  }
  return false;
}

}  // namespace

SqlResult<std::optional<std::size_t>> CorrelatedBinder::capture(const Expr& e, const std::vector<Level>& chain) {
  SqlResult<std::optional<OuterColumn>> found = std::optional<OuterColumn>{};
  if (auto* c = e.get_if<Expr::Column>()) {
    if (names_inner_column(chain, c->name)) return std::optional<std::size_t>{};
    found = find_outer_column(outer_, c->name);
    if (found && *found && has_opaque_source(chain)) {
      if (auto deep = too_deep_source(chain, schema_)) return sql_fail(std::move(*deep));
      return sql_fail(SqlError::unsupported(fmt::format(
          "cannot resolve bare column '{}' between an outer row and a source without static columns; qualify the column",
          c->name)));
    }
  } else if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    if (names_inner_qualifier(chain, q->table)) return std::optional<std::size_t>{};
    found = find_outer_qualified_column(outer_, q->table, q->column);
  }
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::size_t>{};
  for (std::size_t k = 0; k < captured_.size(); ++k) {
    if (captured_[k].slot == (*found)->slot) return std::optional<std::size_t>(k);
  }
  captured_.push_back({(*found)->slot, (*found)->collation});
  return std::optional<std::size_t>(captured_.size() - 1);
}

SqlStatus CorrelatedBinder::bind_expr(Expr& e, std::vector<Level>& chain) {
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    auto k = capture(e, chain);
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k) e = Expr::InputRef{kCaptureBase + **k, std::nullopt};
    return {};
  }
  SqlStatus st;
  for_each_child_expr(e, [&](Expr& c) {
    if (st) st = bind_expr(c, chain);
  });
  if (!st) return st;
  if (SelectStmt* sub = subquery_of(e)) return bind_select(*sub, chain);
  return {};
}

SqlStatus CorrelatedBinder::bind_select(SelectStmt& stmt, std::vector<Level>& chain) {
  auto bind_body = [&](SelectBody& b, auto& self) -> SqlStatus {
    if (auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) return bind_select(**s, chain);
    if (auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
      if (auto st = self((*c)->left, self); !st) return st;
      return self((*c)->right, self);
    }
    return {};
  };
  // A derived query's own CTEs are the relations its FROM names reach.
  auto bind_derived = [&](SelectQuery& q) -> SqlStatus {
    const std::size_t depth = local_ctes_.size();
    for (const CteDefinition& cte : q.ctes) {
      auto described = describe_body_columns(schema_, current_relations(), cte.body);
      std::optional<std::vector<ColumnSpec>> columns;
      if (described && *described && (cte.column_aliases.empty() || cte.column_aliases.size() == (*described)->size())) {
        columns = std::move(**described);
        for (std::size_t i = 0; i < cte.column_aliases.size(); ++i) {
          (*columns)[i].name_whole(cte.column_aliases[i]);
        }
      }
      local_ctes_.emplace_back(ascii_lowercase(cte.name), std::move(columns));
    }
    SqlStatus st = bind_body(q.body, bind_body);
    local_ctes_.resize(depth);
    return st;
  };
  if (stmt.from_subquery) {
    if (auto st = bind_derived(stmt.from_subquery->query); !st) return st;
  }
  // A LATERAL query finds a name in its own FROM first, then among the
  // items before it in this FROM, then in the enclosing levels: those items
  // are a level of their own around it while it is bound. Another derived
  // query sees only the enclosing levels.
  for (std::size_t i = 0; i < stmt.joins.size(); ++i) {
    JoinClause& j = stmt.joins[i];
    if (!j.subquery) continue;
    if (!j.subquery->lateral) {
      if (auto st = bind_derived(j.subquery->query); !st) return st;
      continue;
    }
    auto left = level_of(stmt, schema_, local_ctes_, i);
    if (!left) return std::unexpected(std::move(left.error()));
    chain.push_back(std::move(*left));
    SqlStatus st = bind_derived(j.subquery->query);
    chain.pop_back();
    if (!st) return st;
  }
  SqlStatus source_st;
  for_each_source_expr(stmt, [&](Expr& e) {
    if (source_st) source_st = bind_expr(e, chain);
  });
  if (!source_st) return source_st;
  auto level = level_of(stmt, schema_, local_ctes_);
  if (!level) return std::unexpected(std::move(level.error()));
  chain.push_back(std::move(*level));
  // An item without an alias keeps the name its written text gives, not the
  // text of its bound form (placeholders, later the outer row's values).
  std::vector<std::string> written;
  written.reserve(stmt.columns.size());
  for (const ProjectionItem& it : stmt.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    written.push_back(e && !e->alias ? e->expr.to_sql() : std::string());
  }
  // The items' aliases name output columns, which only GROUP BY and ORDER
  // BY read: elsewhere (`SELECT (SELECT k AS k)`) a name is the row's own
  // or an enclosing level's.
  std::vector<std::string> output_names = std::move(chain.back().output_names);
  chain.back().output_names.clear();
  const auto bind = [&](Expr& e) { return bind_expr(e, chain); };
  SqlStatus st = for_each_select_expr(stmt, [&](Expr& e) -> SqlStatus {
    const bool reads_outputs = std::any_of(stmt.group_by.begin(), stmt.group_by.end(),
                                           [&](const Expr& g) { return &g == &e; }) ||
                               std::any_of(stmt.order_by.begin(), stmt.order_by.end(),
                                           [&](const OrderByItem& o) { return &o.expr == &e; });
    if (!reads_outputs) return bind(e);
    chain.back().output_names = output_names;
    SqlStatus r = bind(e);
    chain.back().output_names.clear();
    return r;
  });
  chain.pop_back();
  if (!st) return st;
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    auto* e = std::get_if<ProjectionItem::Expr>(&stmt.columns[i].node);
    if (e && !e->alias && e->expr.to_sql() != written[i]) e->alias = std::move(written[i]);
  }
  return {};
}

SqlStatus CorrelatedBinder::bind_query(SelectStmt& stmt) {
  std::vector<Level> chain;
  return bind_select(stmt, chain);
}

bool CorrelatedApply::KeyLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Kinds first: 1 and 1.0 are different captured values.
    if (a[i].kind() != b[i].kind()) return a[i].kind() < b[i].kind();
    const auto c = Value::compare(a[i], b[i]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

std::uint64_t CorrelatedApply::add(CorrelatedApplyItem item) {
  items_.push_back(std::move(item));
  cache_.emplace_back();
  keyed_.emplace_back();
  row_values_.emplace_back();
  return kSlotBase + items_.size() - 1;
}

void CorrelatedApply::use_row_identity(std::size_t slot, std::size_t rows) {
  has_row_identity_ = true;
  row_identity_slot_ = slot;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    row_values_[k].assign(items_[k].per_row_identity ? rows + 1 : 0, std::nullopt);
  }
}

namespace {

// A non-negative INTEGER literal, or none for no expression; false for anything else.
bool literal_row_count(const Box<Expr>& e, std::optional<std::int64_t>& out) {
  if (!e) return true;
  const auto* lit = e->get_if<Expr::Literal>();
  if (!lit || !lit->value.is(ValueKind::Integer) || lit->value.as_integer() < 0) return false;
  out = lit->value.as_integer();
  return true;
}

}  // namespace

bool constant_limit_and_offset(const SelectStmt& s, std::optional<std::int64_t>& limit, std::int64_t& offset) {
  std::optional<std::int64_t> off;
  if (!literal_row_count(s.limit, limit) || !literal_row_count(s.offset, off)) return false;
  offset = off.value_or(0);
  return true;
}

namespace {

bool is_capture(const Expr& e) {
  auto* r = e.get_if<Expr::InputRef>();
  return r && r->index >= kCaptureBase;
}

bool reads_capture(const Expr& e) { return expr_any(e, [](const Expr& n) { return is_capture(n); }); }

// Points the capture placeholders of `e` at the outer row's slots (with the
// captured columns' collations); false for a placeholder without a slot.
bool read_captures_from_row(Expr& e, std::span<const CapturedSlot> captured) {
  if (auto* r = e.get_if<Expr::InputRef>(); r && r->index >= kCaptureBase) {
    const auto k = static_cast<std::size_t>(r->index - kCaptureBase);
    if (k >= captured.size()) return false;
    e = Expr::InputRef{captured[k].slot, captured[k].collation};
    return true;
  }
  bool ok = true;
  for_each_child_expr(e, [&](Expr& c) { ok = ok && read_captures_from_row(c, captured); });
  return ok;
}

// `e` with its capture placeholders reading the outer row's slots, compiled;
// empty when it reads no captured value, or reads anything but captured
// values and constants (an inner column, a subquery, an aggregate or a window).
OuterRowExpr compile_captured_value(const Expr& e, std::span<const CapturedSlot> captured) {
  bool reads = false, other = false;
  (void)expr_any(e, [&](const Expr& n) {
    if (is_capture(n)) {
      reads = true;
    } else if (n.is<Expr::Column>() || n.is<Expr::QualifiedColumn>() || n.is<Expr::InputRef>() ||
               n.is<Expr::WindowFunction>() || subquery_of(n)) {
      other = true;
    }
    return false;
  });
  if (!reads || other || expr_contains_aggregate(e, true)) return {};
  auto rewritten = std::make_shared<Expr>(e);
  if (!read_captures_from_row(*rewritten, captured)) return {};
  OuterRowExpr out;
  out.compiled = CompiledExpr::compile(*rewritten, ColumnMap::empty());
  out.expr = std::move(rewritten);
  return out;
}

// The inner table column an operand names (bare, or qualified by the FROM alias or name).
std::optional<std::size_t> inner_column(const Expr& e, const TableSchema& table, std::string_view qualifier) {
  if (auto* q = e.get_if<Expr::QualifiedColumn>(); q != nullptr && ascii_lowercase(q->table) != qualifier) {
    return std::nullopt;
  }
  return table_column_of(table, e);
}

// A key operand of the inner side: an inner column, or an expression over
// inner columns and constants (no captured value, subquery, aggregate or
// window call).
bool inner_key_operand(const Expr& e, const TableSchema& table, std::string_view qualifier) {
  if (inner_column(e, table, qualifier)) return true;
  bool reads = false, other = false;
  (void)expr_any(e, [&](const Expr& n) {
    if (n.is<Expr::Column>() || n.is<Expr::QualifiedColumn>()) {
      (inner_column(n, table, qualifier) ? reads : other) = true;
    } else if (n.is<Expr::InputRef>() || n.is<Expr::WindowFunction>() || subquery_of(n)) {
      other = true;
    }
    return false;
  });
  return reads && !other && !expr_contains_aggregate(e, true);
}

// Whether every column `e` reads outside its aggregate calls is one of the
// grouping columns (so that a grouped read of it means what it means for
// the matching rows alone).
bool reads_grouped_columns_only(const Expr& e, std::span<const std::size_t> grouped, const TableSchema& table,
                                std::string_view qualifier) {
  if (e.is<Expr::CountStar>()) return true;
  if (auto* f = e.get_if<Expr::Function>(); f && is_aggregate_function(f->name, f->args.size())) return true;
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    auto pos = inner_column(e, table, qualifier);
    return pos && std::find(grouped.begin(), grouped.end(), *pos) != grouped.end();
  }
  bool ok = true;
  for_each_child_expr(e, [&](const Expr& c) { ok = ok && reads_grouped_columns_only(c, grouped, table, qualifier); });
  return ok;
}

// A GROUP BY of plain inner columns, a HAVING and items that read no outer
// value and no column outside the groups and their aggregates.
bool keyed_grouping_allowed(const SelectStmt& sub, const TableSchema& table, std::string_view qualifier) {
  if (sub.group_by.empty()) return false;
  std::vector<std::size_t> grouped;
  for (const Expr& g : sub.group_by) {
    auto pos = inner_column(g, table, qualifier);
    if (!pos) return false;
    grouped.push_back(*pos);
  }
  auto fits = [&](const Expr& e) {
    return !expr_contains_window_function(e) && reads_grouped_columns_only(e, grouped, table, qualifier);
  };
  // The HAVING may read the outer row: it is then tested per matching group.
  if (sub.having && !fits(*sub.having)) return false;
  for (const ProjectionItem& it : sub.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e || reads_capture(e->expr) || !fits(e->expr)) return false;
  }
  return true;
}

// A HAVING that reads the outer row, rewritten for the probe: captured
// values read the outer row's slots, aggregates and grouped columns the
// tuple's columns from KeyedSubquery::kTupleSlotBase + `first` on (each
// appended to `items`, the tuple's columns from `first` on).
bool rewrite_outer_having(Expr& e, std::span<const CapturedSlot> captured, std::size_t first, const ColumnMap& map,
                          std::vector<Expr>& items) {
  if (is_capture(e)) return read_captures_from_row(e, captured);
  auto* f = e.get_if<Expr::Function>();
  if (e.is<Expr::CountStar>() || (f && is_aggregate_function(f->name, f->args.size())) || e.is<Expr::Column>() ||
      e.is<Expr::QualifiedColumn>()) {
    const Collation c = expr_implicit_collation(e, map);
    const std::uint64_t slot = KeyedSubquery::kTupleSlotBase + first + items.size();
    items.push_back(std::move(e));
    e = Expr::InputRef{slot, c == kNoCollation ? std::nullopt : std::optional<Collation>(c)};
    return true;
  }
  bool ok = true;
  for_each_child_expr(e, [&](Expr& c) { ok = ok && rewrite_outer_having(c, captured, first, map, items); });
  return ok;
}

// Whether testing `e` can fail for one group and not another, beyond
// arithmetic overflow: only comparisons, logic, NULL tests, columns,
// aggregates, captured values and arithmetic dividing by a non-zero
// constant. A HAVING tested on the probed groups alone, where the row's own
// run tests every group, must be of this kind.
bool fails_for_no_group(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() || e.is<Expr::InputRef>() ||
      e.is<Expr::CountStar>()) {
    return true;
  }
  if (auto* f = e.get_if<Expr::Function>()) return is_aggregate_function(f->name, f->args.size());
  if (auto* u = e.get_if<Expr::UnaryOp>()) return fails_for_no_group(*u->expr);
  if (auto* n = e.get_if<Expr::IsNull>()) return fails_for_no_group(*n->expr);
  if (auto* n = e.get_if<Expr::IsNotNull>()) return fails_for_no_group(*n->expr);
  auto* b = e.get_if<Expr::BinaryOp>();
  if (!b || !fails_for_no_group(*b->left) || !fails_for_no_group(*b->right)) return false;
  if (is_comparison_op(b->op)) return true;
  if (b->op == BinaryOpKind::Div || b->op == BinaryOpKind::Mod) {
    auto* lit = b->right->get_if<Expr::Literal>();
    return lit && lit->value.is(ValueKind::Integer) && lit->value.as_integer() != 0;
  }
  return b->op == BinaryOpKind::Add || b->op == BinaryOpKind::Sub || b->op == BinaryOpKind::Mul ||
         b->op == BinaryOpKind::And || b->op == BinaryOpKind::Or;
}

// A LATERAL query's ORDER BY, LIMIT and OFFSET, when the single read can
// give them per key: the ORDER BY of the read (over the table's columns, not
// output names or positions, and over the groups' columns for a grouped
// query; none for one group of aggregates per key) keeps each key's rows in
// the query's order, and LIMIT and OFFSET are constants applied per key.
bool order_and_limits_keyed(const SelectStmt& sub, KeyedSubquery& k, const TableSchema& table,
                            std::string_view qualifier) {
  if (!constant_limit_and_offset(sub, k.limit, k.offset)) return false;
  if (sub.order_by.empty()) return true;
  if (k.aggregate && !k.grouped) return false;
  std::vector<std::size_t> grouped;
  for (const Expr& g : sub.group_by) grouped.push_back(*inner_column(g, table, qualifier));
  for (const OrderByItem& o : sub.order_by) {
    if (o.output_name || o.output_ordinal || reads_capture(o.expr) || expr_contains_window_function(o.expr)) {
      return false;
    }
    // Every name must be the table's: an item's alias would name an output column.
    bool table_names = true;
    (void)expr_any(o.expr, [&](const Expr& n) {
      if ((n.is<Expr::Column>() || n.is<Expr::QualifiedColumn>()) && !inner_column(n, table, qualifier)) {
        table_names = false;
      }
      return false;
    });
    if (!table_names) return false;
    for (const ProjectionItem& it : sub.columns) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (e && e->alias && expr_any(o.expr, [&](const Expr& n) {
            const auto* c = n.get_if<Expr::Column>();
            return c && ascii_lowercase(c->name) == ascii_lowercase(*e->alias);
          })) {
        return false;
      }
    }
    if (k.grouped && !reads_grouped_columns_only(o.expr, grouped, table, qualifier)) return false;
    if (!k.grouped && expr_contains_aggregate(o.expr, false)) return false;
  }
  k.inner.order_by = sub.order_by;
  return true;
}

// Whether the tuples of a probe's matches carry one key: groups of the
// inner read that a row-by-row run would see as one group split on key
// values that compare equal but differ (an INTEGER and a TEXT spelling).
bool matches_share_keys(const RowTable& tuples, std::span<const std::uint64_t> matches, std::size_t key_count) {
  if (matches.size() < 2) return true;
  auto first = tuples.row(static_cast<std::size_t>(matches[0]));
  for (std::size_t m = 1; m < matches.size(); ++m) {
    auto row = tuples.row(static_cast<std::size_t>(matches[m]));
    for (std::size_t i = 0; i < key_count; ++i) {
      if (row[i].kind() != first[i].kind() || Value::compare(row[i], first[i]) != 0) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Expr> conjoin_exprs(std::vector<Expr> terms) {
  if (terms.empty()) return std::nullopt;
  Expr out = std::move(terms[0]);
  for (std::size_t i = 1; i < terms.size(); ++i) {
    out = Expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOpKind::And, Box<Expr>(std::move(terms[i]))};
  }
  return out;
}

namespace {

std::optional<KeyedSubquery> analyse_keyed_select(const SchemaCache& schema, KeyedSubquery k, const SelectStmt* sub,
                                                  std::span<const CapturedSlot> captured) {
  if (!sub || sub->from.empty() || sub->from_subquery || sub->from_args || sub->from_json_table ||
      !sub->joins.empty() || sub->distinct || select_contains_subquery(*sub)) {
    return std::nullopt;
  }
  // Ordering and limits are a LATERAL query's only.
  if ((!sub->order_by.empty() || sub->limit || sub->offset) && k.kind != KeyedSubquery::Kind::Rows) {
    return std::nullopt;
  }
  const TableSchema* table = find_cte_relation(sub->from) ? nullptr : schema.get_table(sub->from);
  if (!table) return std::nullopt;
  const std::string qualifier = ascii_lowercase(sub->from_alias ? *sub->from_alias : sub->from);
  // Groups of the matching rows are the groups of the whole read split by
  // the keys as well.
  k.grouped = !sub->group_by.empty() || sub->having;
  if (k.grouped && !keyed_grouping_allowed(*sub, *table, qualifier)) return std::nullopt;
  for (const ProjectionItem& it : sub->columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e) {
      if (k.kind == KeyedSubquery::Kind::In) return std::nullopt;
      continue;
    }
    if (reads_capture(e->expr) || expr_contains_window_function(e->expr)) return std::nullopt;
    if (expr_contains_aggregate(e->expr, false)) {
      if (k.kind == KeyedSubquery::Kind::Exists && !k.grouped) return std::nullopt;
      k.aggregate = true;
    }
  }
  if (!order_and_limits_keyed(*sub, k, *table, qualifier)) return std::nullopt;
  const ColumnMap& map = table->column_map();
  std::vector<Expr> select_keys, inner_terms;
  std::vector<const Expr*> terms;
  if (sub->where_clause) terms = split_conjuncts(*sub->where_clause);
  for (const Expr* t : terms) {
    if (!reads_capture(*t)) {
      inner_terms.push_back(*t);
      continue;
    }
    auto* b = t->get_if<Expr::BinaryOp>();
    if (!b || b->op != BinaryOpKind::Eq) return std::nullopt;
    // The inner operand is an inner column or an expression over inner
    // columns; the other a captured outer column, or a value computed from
    // outer columns and constants.
    const bool inner_left = inner_key_operand(*b->left, *table, qualifier);
    if (!inner_left && !inner_key_operand(*b->right, *table, qualifier)) return std::nullopt;
    const Expr* col = inner_left ? b->left.get() : b->right.get();
    const Expr& outer = inner_left ? *b->right : *b->left;
    OuterRowExpr computed;
    std::size_t outer_slot = 0;
    if (is_capture(outer)) {
      const auto slot = static_cast<std::size_t>(outer.get_if<Expr::InputRef>()->index - kCaptureBase);
      if (slot >= captured.size()) return std::nullopt;
      outer_slot = captured[slot].slot;
    } else {
      computed = compile_captured_value(outer, captured);
      if (!computed) return std::nullopt;
    }
    // The comparison's collation as the evaluator finds it for the bound
    // term (the captured outer columns carry their own).
    Expr bound_outer = outer;
    if (!read_captures_from_row(bound_outer, captured)) return std::nullopt;
    Collation collation =
        inner_left ? comparison_collation(*col, bound_outer, map) : comparison_collation(bound_outer, *col, map);
    if (collation == kNoCollation) collation = Collation::Binary;
    Collation declared = expr_collation(*col, map);
    if (declared == kNoCollation) declared = Collation::Binary;
    const std::size_t i = k.keys.pairs.size();
    k.keys.pairs.push_back({i, i, true});
    k.keys.collations.push_back(collation);
    k.outer_slots.push_back(outer_slot);
    k.computed.push_back(std::move(computed));
    // DISTINCT and GROUP BY of the inner read must split TEXT key values as
    // the probe does, not under the operand's own collation.
    Expr key = *col;
    if (collation != declared && (is_text_collation(collation) || is_text_collation(declared))) {
      key = Expr::Collate{Box<Expr>(std::move(key)), is_text_collation(collation) ? collation : Collation::Binary};
    }
    select_keys.push_back(std::move(key));
  }
  const bool outer_having = sub->having && reads_capture(*sub->having);
  if (k.keys.pairs.empty()) {
    // No key term: an IN whose groups are told apart by a HAVING over the
    // outer row is keyed by its value, when that HAVING fails for no group
    // (the probe tests only the value's groups).
    if (k.kind != KeyedSubquery::Kind::In || !outer_having || !fails_for_no_group(*sub->having)) {
      return std::nullopt;
    }
    k.value_key = true;
  }
  // Aggregates without GROUP BY: one group per key.
  if (k.aggregate || k.grouped) {
    k.inner.group_by = select_keys;
    for (const Expr& g : sub->group_by) k.inner.group_by.push_back(g);
  }
  if (sub->having && !outer_having) k.inner.having = Box<Expr>(*sub->having);
  if (k.kind == KeyedSubquery::Kind::Rows) {
    if (sub->columns.empty()) return std::nullopt;
    for (const ProjectionItem& it : sub->columns) {
      auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
      if (!e) return std::nullopt;
      select_keys.push_back(e->expr);
    }
  } else if (k.kind == KeyedSubquery::Kind::Scalar) {
    if (sub->columns.size() != 1 || !std::holds_alternative<ProjectionItem::Expr>(sub->columns[0].node)) {
      return std::nullopt;
    }
    select_keys.push_back(std::get<ProjectionItem::Expr>(sub->columns[0].node).expr);
  } else if (k.kind == KeyedSubquery::Kind::In) {
    if (sub->columns.size() != 1) return std::nullopt;
    const Expr& v = std::get<ProjectionItem::Expr>(sub->columns[0].node).expr;
    k.value_collation = expr_collation(v, map);
    if (k.value_collation == kNoCollation) k.value_collation = Collation::Binary;
    // The probe compares values under the operand's collation, which may
    // tell apart values the value's own collation would merge: DISTINCT
    // keeps every value that differs in its bytes.
    if (is_text_collation(k.value_collation) && !k.aggregate && !k.grouped) {
      select_keys.push_back(Expr::Collate{Box<Expr>(v), Collation::Binary});
    } else {
      select_keys.push_back(v);
    }
  }
  if (outer_having) {
    Expr check = *sub->having;
    std::vector<Expr> items;
    if (!rewrite_outer_having(check, captured, select_keys.size(), map, items)) return std::nullopt;
    for (Expr& e : items) select_keys.push_back(std::move(e));
    // The compiled form points into the expression: compile the kept copy.
    k.having_check.expr = std::make_shared<Expr>(std::move(check));
    k.having_check.compiled = CompiledExpr::compile(*k.having_check.expr, ColumnMap::empty());
  }
  k.inner.from = sub->from;
  k.inner.from_alias = sub->from_alias;
  k.inner.distinct =
      (k.kind == KeyedSubquery::Kind::Exists || k.kind == KeyedSubquery::Kind::In) && !k.aggregate && !k.grouped;
  for (Expr& e : select_keys) k.inner.columns.push_back({ProjectionItem::Expr{std::move(e), std::nullopt}});
  if (!inner_terms.empty()) k.inner.where_clause = Box<Expr>(*conjoin_exprs(std::move(inner_terms)));
  return k;
}

}  // namespace

std::optional<KeyedSubquery> analyse_keyed_subquery(const SchemaCache& schema, const Expr& node,
                                                    std::span<const CapturedSlot> captured) {
  KeyedSubquery k;
  const SelectStmt* sub = nullptr;
  if (auto* x = node.get_if<Expr::Exists>()) {
    k.kind = KeyedSubquery::Kind::Exists;
    k.negated = x->negated;
    sub = x->subquery.get();
  } else if (auto* in = node.get_if<Expr::InSubquery>()) {
    k.kind = KeyedSubquery::Kind::In;
    k.negated = in->negated;
    sub = in->subquery.get();
  } else if (auto* sc = node.get_if<Expr::ScalarSubquery>()) {
    k.kind = KeyedSubquery::Kind::Scalar;
    sub = sc->subquery.get();
  }
  return analyse_keyed_select(schema, std::move(k), sub, captured);
}

std::optional<KeyedSubquery> analyse_keyed_rows(const SchemaCache& schema, const SelectStmt& bound,
                                                          std::span<const CapturedSlot> captured) {
  KeyedSubquery k;
  k.kind = KeyedSubquery::Kind::Rows;
  return analyse_keyed_select(schema, std::move(k), &bound, captured);
}

SqlResult<bool> KeyedLookup::build(StatementContext& ctx, const KeyedSubquery& k) {
  if (unusable) return false;
  auto r = execute_select(ctx, k.inner);
  if (!r) {
    if (r.error().is_interrupted()) return std::unexpected(std::move(r.error()));
    unusable = true;
    return false;
  }
  const std::size_t key_count = k.keys.pairs.size();
  tuples = std::move(r->rows);
  std::vector<KeyColumn> key_columns;
  for (std::size_t i = 0; i < key_count; ++i) key_columns.push_back({i, k.keys.collations[i]});
  if (k.value_key) {
    key_columns.push_back({key_count, k.value_collation});
    for (std::size_t r = 0; r < tuples.size(); ++r) {
      if (tuples.row(r)[key_count].is_null()) null_values.push_back(r);
    }
  }
  auto hashed = build_hashed_row_index(tuples, key_columns, std::nullopt, ctx.cancel);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  index = std::move(*hashed);
  if (k.aggregate && !k.grouped) {
    // The aggregates over no row answer the keys without inner rows.
    const TableSchema* table = ctx.schema.get_table(k.inner.from);
    if (!table) return sql_fail(SqlError::table_not_found(k.inner.from));
    SelectStmt none;
    none.columns.assign(k.inner.columns.begin() + static_cast<std::ptrdiff_t>(key_count), k.inner.columns.end());
    none.from = k.inner.from;
    none.from_alias = k.inner.from_alias;
    auto empty = run_select_rows(none, table->columns(), RowTable(table->columns().size()),
                                 RowEvalEnv{ctx.params, ctx.cancel}, true);
    if (!empty) {
      if (empty.error().is_interrupted()) return std::unexpected(std::move(empty.error()));
      unusable = true;
      return false;
    }
    empty_row.assign(none.columns.size(), Value());
    if (!empty->rows.empty()) {
      auto row = empty->rows[0];
      for (std::size_t i = 0; i < row.size() && i < empty_row.size(); ++i) empty_row[i] = row[i];
    }
  }
  built = true;
  return true;
}

SqlResult<bool> KeyedLookup::find(const KeyedSubquery& k, const EvalContext& ctx, const Value* value) {
  probe.clear();
  for (std::size_t i = 0; i < k.outer_slots.size(); ++i) {
    if (k.computed[i]) {
      auto v = eval_outer_row_expr(k.computed[i], ctx.row, ctx);
      if (!v) return false;
      probe.push_back(std::move(*v));
      continue;
    }
    const std::size_t slot = k.outer_slots[i];
    if (slot >= ctx.row.size()) return sql_fail(SqlError::plan("correlated subquery reads outside the outer row"));
    probe.push_back(ctx.row[slot]);
  }
  if (value) probe.push_back(*value);
  if (auto m = find_matching_inner_rows(*index, tuples, probe, ctx.cancel, matches); !m) {
    return std::unexpected(m.error());
  }
  return true;
}

namespace {

// The columns of one tuple as input slots from KeyedSubquery::kTupleSlotBase on.
class TupleSlots final : public InputSlotSource {
 public:
  std::span<const Value> tuple;
  std::optional<SqlResult<Value>> slot_value(std::size_t slot, const EvalContext&) const override {
    if (slot < KeyedSubquery::kTupleSlotBase || slot - KeyedSubquery::kTupleSlotBase >= tuple.size()) {
      return std::nullopt;
    }
    return SqlResult<Value>(tuple[slot - KeyedSubquery::kTupleSlotBase]);
  }
};

}  // namespace

SqlResult<bool> KeyedLookup::group_passes(const KeyedSubquery& k, const EvalContext& ctx, std::uint64_t tuple) const {
  if (!k.having_check) return true;
  TupleSlots slots;
  slots.tuple = tuples.row(static_cast<std::size_t>(tuple));
  auto v = k.having_check.compiled.eval(ctx, &slots);
  if (!v) return std::unexpected(std::move(v.error()));
  return value_is_true(*v);
}

SqlStatus KeyedLookup::keep_passing_groups(const KeyedSubquery& k, const EvalContext& ctx) {
  if (!k.having_check) return {};
  std::size_t kept = 0;
  for (std::uint64_t r : matches) {
    auto passes = group_passes(k, ctx, r);
    if (!passes) return std::unexpected(std::move(passes.error()));
    if (*passes) matches[kept++] = r;
  }
  matches.resize(kept);
  return {};
}

SqlResult<bool> KeyedLookup::probe_row(const KeyedSubquery& k, const EvalContext& ctx) {
  auto found = find(k, ctx);
  if (!found || !*found) return found;
  // An aggregate without GROUP BY is one row per key (the aggregates over
  // no row for a key without inner rows): several groups for one key, or
  // groups the keys split, are splits the row's own run would not make.
  if (k.aggregate && !k.grouped && matches.size() > 1) return false;
  if (k.grouped && !matches_share_keys(tuples, matches, k.keys.pairs.size())) return false;
  if (auto kept = keep_passing_groups(k, ctx); !kept) return std::unexpected(std::move(kept.error()));
  return true;
}

std::optional<SqlResult<Value>> CorrelatedApply::keyed_value(std::size_t item, const EvalContext& ctx) const {
  const KeyedSubquery& k = *items_[item].keyed;
  KeyedLookup& st = keyed_[item];
  if (!st.built) {
    auto b = st.build(*ctx_, k);
    if (!b) return SqlResult<Value>(std::unexpected(std::move(b.error())));
    if (!*b) return std::nullopt;
  }
  if (k.value_key) return keyed_value_by_value(item, ctx);
  auto probed = st.probe_row(k, ctx);
  if (!probed) return SqlResult<Value>(std::unexpected(std::move(probed.error())));
  if (!*probed) return std::nullopt;
  const std::size_t key_count = k.keys.pairs.size();
  if (k.kind == KeyedSubquery::Kind::Exists) return SqlResult<Value>(Value::boolean(st.matches.empty() == k.negated));
  if (k.kind == KeyedSubquery::Kind::Scalar) {
    if (st.matches.empty()) return SqlResult<Value>(st.empty_row.empty() ? Value() : st.empty_row[0]);
    // Several rows fail only where the row's own run fails.
    if (st.matches.size() > 1) {
      if (k.grouped) return std::nullopt;
      return SqlResult<Value>(sql_fail(SqlError::subquery_multiple_rows()));
    }
    return SqlResult<Value>(st.tuples.row(static_cast<std::size_t>(st.matches[0]))[key_count]);
  }
  // IN: the values of the matching tuples, or of the empty group.
  const bool empty_group = st.matches.empty() && k.aggregate && !k.grouped;
  const std::size_t count = empty_group ? 1 : st.matches.size();
  if (count == 0) return SqlResult<Value>(Value::boolean(k.negated));
  const Expr& left = *items_[item].node.get_if<Expr::InSubquery>()->expr;
  auto x = eval_expr(left, ctx, this);
  if (!x) return SqlResult<Value>(std::unexpected(std::move(x.error())));
  if (x->is_null()) return SqlResult<Value>(Value());
  // The operand's own collation first, as for IN over a value set.
  Collation value_collation = k.value_collation;
  if (ctx.columns) {
    if (Collation c = expr_collation(left, *ctx.columns); c != kNoCollation) value_collation = c;
  }
  bool saw_null = false;
  for (std::size_t m = 0; m < count; ++m) {
    const Value& value =
        empty_group ? st.empty_row[0] : st.tuples.row(static_cast<std::size_t>(st.matches[m]))[key_count];
    if (value.is_null()) {
      saw_null = true;
      continue;
    }
    auto e = eval_equality_with_collation(*x, value, value_collation);
    if (!e) return SqlResult<Value>(std::unexpected(std::move(e.error())));
    if (*e) return SqlResult<Value>(Value::boolean(!k.negated));
  }
  if (saw_null) return SqlResult<Value>(Value());
  return SqlResult<Value>(Value::boolean(k.negated));
}

std::optional<SqlResult<Value>> CorrelatedApply::keyed_value_by_value(std::size_t item,
                                                                      const EvalContext& ctx) const {
  const KeyedSubquery& k = *items_[item].keyed;
  KeyedLookup& st = keyed_[item];
  const Expr& left = *items_[item].node.get_if<Expr::InSubquery>()->expr;
  // The index compares under the value's collation: an operand that brings
  // another is answered by the row's own run.
  if (ctx.columns) {
    const Collation c = expr_collation(left, *ctx.columns);
    if (c != kNoCollation && c != k.value_collation) return std::nullopt;
  }
  auto fail = [](SqlError e) { return std::optional<SqlResult<Value>>(std::unexpected(std::move(e))); };
  auto x = eval_expr(left, ctx, this);
  if (!x) return fail(std::move(x.error()));
  if (x->is_null()) {
    // NULL against a set with any value, false against an empty one.
    for (std::size_t m = 0; m < st.tuples.size(); ++m) {
      auto passes = st.group_passes(k, ctx, m);
      if (!passes) return fail(std::move(passes.error()));
      if (*passes) return SqlResult<Value>(Value());
    }
    return SqlResult<Value>(Value::boolean(k.negated));
  }
  auto probed = st.find(k, ctx, &*x);
  if (!probed) return fail(std::move(probed.error()));
  if (auto kept = st.keep_passing_groups(k, ctx); !kept) return fail(std::move(kept.error()));
  const std::size_t at = k.keys.pairs.size();
  for (std::uint64_t m : st.matches) {
    auto e = eval_equality_with_collation(*x, st.tuples.row(static_cast<std::size_t>(m))[at], k.value_collation);
    if (!e) return fail(std::move(e.error()));
    if (*e) return SqlResult<Value>(Value::boolean(!k.negated));
  }
  // Not found: NULL when a group of NULL value passes.
  for (std::uint64_t m : st.null_values) {
    auto passes = st.group_passes(k, ctx, m);
    if (!passes) return fail(std::move(passes.error()));
    if (*passes) return SqlResult<Value>(Value());
  }
  return SqlResult<Value>(Value::boolean(k.negated));
}

SqlResult<std::optional<std::size_t>> CorrelatedApply::row_identity_index(const CorrelatedApplyItem& item,
                                                                           std::size_t k,
                                                                           const EvalContext& ctx) const {
  if (!has_row_identity_ || !item.per_row_identity) return std::optional<std::size_t>();
  if (row_identity_slot_ >= ctx.row.size()) return sql_fail(SqlError::plan("missing subquery row identity"));
  const Value& v = ctx.row[row_identity_slot_];
  const std::vector<std::optional<Value>>& values = row_values_[k];
  std::size_t index = 0;
  if (v.is_null()) {
    if (values.empty()) return sql_fail(SqlError::plan("missing empty-group subquery slot"));
    index = values.size() - 1;
  } else if (v.kind() == ValueKind::Integer && v.as_integer() >= 0) {
    index = static_cast<std::size_t>(v.as_integer());
  } else {
    return sql_fail(SqlError::plan("missing subquery row identity"));
  }
  if (index >= values.size()) return sql_fail(SqlError::plan("subquery row identity outside its statement"));
  return std::optional<std::size_t>(index);
}

SqlResult<Expr> CorrelatedApply::bind_for_row(const CorrelatedApplyItem& item, std::span<const Value> key) const {
  Expr node = item.node;
  if (SelectStmt* sub = subquery_of(node)) substitute_in_select(*sub, key, item.captured);
  if (item.array_capture) {
    auto values = subquery_column_array(*subquery_of(node), DispatcherQueryCallback(*ctx_));
    if (!values) return std::unexpected(std::move(values.error()));
    return Expr(Expr::BoundColumn{std::move(*values), item.array_collation});
  }
  // The operand of IN / ANY / ALL stays an outer-row expression.
  if (auto st = materialize_uncorrelated_subqueries_in_place(node, DispatcherQueryCallback(*ctx_)); !st) {
    return std::unexpected(st.error());
  }
  return node;
}

std::optional<SqlResult<Value>> CorrelatedApply::slot_value(std::size_t slot, const EvalContext& ctx) const {
  if (slot < kSlotBase || slot - kSlotBase >= items_.size()) return std::nullopt;
  if (auto c = check_cancel_flag(ctx_->cancel); !c) return SqlResult<Value>(std::unexpected(c.error()));
  const std::size_t k = slot - kSlotBase;
  const CorrelatedApplyItem& item = items_[k];
  auto identity = row_identity_index(item, k, ctx);
  if (!identity) return SqlResult<Value>(std::unexpected(std::move(identity.error())));
  if (*identity && row_values_[k][**identity]) return SqlResult<Value>(*row_values_[k][**identity]);
  auto remember = [&](SqlResult<Value> v) -> SqlResult<Value> {
    if (v && *identity) row_values_[k][**identity] = *v;
    return v;
  };
  if (item.keyed) {
    if (auto v = keyed_value(k, ctx)) return remember(std::move(*v));
  }
  std::vector<Value> key;
  key.reserve(item.captured.size());
  for (const CapturedSlot& c : item.captured) {
    if (c.slot >= ctx.row.size()) {
      return SqlResult<Value>(
          sql_fail(SqlError::plan(fmt::format("captured input slot {} is outside the row", c.slot))));
    }
    key.push_back(ctx.row[c.slot]);
  }
  if (!item.cache_results) {
    auto node = bind_for_row(item, key);
    if (!node) return SqlResult<Value>(std::unexpected(std::move(node.error())));
    return remember(eval_expr(*node, ctx, this));
  }
  auto it = cache_[k].find(key);
  if (it == cache_[k].end()) {
    auto node = bind_for_row(item, key);
    if (!node) return SqlResult<Value>(std::unexpected(std::move(node.error())));
    it = cache_[k].emplace(std::move(key), std::move(*node)).first;
  }
  return remember(eval_expr(it->second, ctx, this));
}

bool select_contains_subquery(const SelectStmt& s) {
  auto has = [](const Expr* e) { return e && expr_contains_subquery(*e); };
  if (has(s.where_clause.get()) || has(s.having.get())) return true;
  for (const ProjectionItem& it : s.columns) {
    if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node); e && has(&e->expr)) return true;
  }
  for (const OrderByItem& o : s.order_by) {
    if (has(&o.expr)) return true;
  }
  for (const Expr& g : s.group_by) {
    if (has(&g)) return true;
  }
  for (const JoinClause& j : s.joins) {
    if (has(j.on_clause.get())) return true;
  }
  return false;
}

SqlResult<bool> subquery_references_outer_row(const SchemaCache& schema, const Expr& e, const SourceScope& scope,
                                              bool unplaced_reads_row) {
  bool found = false;
  SqlStatus status;
  for_each_child_expr(e, [&](const Expr& c) {
    if (found || !status) return;
    auto r = subquery_references_outer_row(schema, c, scope, unplaced_reads_row);
    if (!r) status = std::unexpected(std::move(r.error()));
    else found = *r;
  });
  if (!status) return std::unexpected(status.error());
  if (found) return true;
  const SelectStmt* sub = subquery_of(e);
  if (!sub) return false;
  SelectStmt copy = *sub;
  CorrelatedBinder binder(schema, scope);
  if (auto b = binder.bind_query(copy); !b) {
    if (unplaced_reads_row) return true;
    return std::unexpected(b.error());
  }
  return !binder.finish().empty();
}

namespace {

void scan_select_nodes(const SelectStmt& s, bool& flag);

void scan_body_nodes(const SelectBody& b, bool& flag) {
  if (const auto* s = std::get_if<Box<SelectStmt>>(&b.node); s && *s) {
    scan_select_nodes(**s, flag);
  } else if (const auto* c = std::get_if<Box<CompoundSelect>>(&b.node); c && *c) {
    scan_body_nodes((*c)->left, flag);
    scan_body_nodes((*c)->right, flag);
  }
}

// The expressions of the SELECT itself (not its FROM or JOIN bodies).
void scan_select_exprs(const SelectStmt& s, bool& flag) {
  // The walker only reads; the cast lets it share the mutable visitor.
  (void)for_each_select_expr(const_cast<SelectStmt&>(s), [&](Expr& e) -> SqlStatus {
    scan_subquery_nodes(e, flag);
    return {};
  });
}

void scan_select_nodes(const SelectStmt& s, bool& flag) {
  scan_select_exprs(s, flag);
  if (s.from_subquery) scan_body_nodes(s.from_subquery->query.body, flag);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) scan_body_nodes(j.subquery->query.body, flag);
  }
}

// An IN or ANY / ALL comparison whose left operand holds an aggregate or a
// window call: the operand must stay in the outer expression, where the
// grouping puts each group's value in place, so only the subquery is taken
// out, as an item answering the ARRAY of its rows, and the node becomes a
// comparison against that array (IN as = ANY, NOT IN as <> ALL). A subquery
// that reads no outer column and need not wait for its branch is left to the
// ordinary road, which runs it once. Leaves `e` without a subquery when it
// took it out.
SqlStatus capture_subquery_as_array(StatementContext& ctx, Expr& e, const SourceScope& scope, CorrelatedApply& apply,
                                    bool& correlated, bool deferred) {
  const Expr* operand = nullptr;
  if (auto* in = e.get_if<Expr::InSubquery>()) operand = in->expr.get();
  if (auto* q = e.get_if<Expr::Quantified>(); q && q->right.kind == QuantifiedOperand::Kind::Subquery) {
    operand = q->left.get();
  }
  if (!operand || !expr_contains_aggregate(*operand, true)) return {};
  SelectStmt bound = *subquery_of(e);
  CorrelatedBinder binder(ctx.schema, scope);
  if (auto b = binder.bind_query(bound); !b) return b;
  std::vector<CapturedSlot> captured = binder.finish();
  if (captured.empty() && !deferred) return {};
  // The array compares TEXT under the collation of the subquery's column,
  // worked out on a copy whose outer references read as NULL.
  SelectStmt standalone = bound;
  const std::vector<Value> nulls(captured.size());
  substitute_in_select(standalone, nulls, captured);
  const Collation collation = output_collations(ctx, standalone, 1)[0];
  CorrelatedApplyItem item;
  item.node = Expr::ScalarSubquery{Box<SelectStmt>(std::move(bound))};
  // A correlated subquery with a volatile call runs for every row.
  const bool is_volatile = !captured.empty() && expr_has_time_dependent_call(item.node);
  item.cache_results = !is_volatile;
  item.per_row_identity = is_volatile;
  item.array_capture = true;
  item.array_collation = collation;
  item.captured = std::move(captured);
  const std::uint64_t slot = apply.add(std::move(item));
  correlated = true;
  Expr::Quantified q;
  if (auto* in = e.get_if<Expr::InSubquery>()) {
    q.left = std::move(in->expr);
    q.op = in->negated ? BinaryOpKind::NotEq : BinaryOpKind::Eq;
    q.quantifier = in->negated ? QuantifierKind::All : QuantifierKind::Any;
  } else {
    q = std::move(*e.get_if<Expr::Quantified>());
  }
  q.right.kind = QuantifiedOperand::Kind::Array;
  q.right.subquery.reset();
  q.right.array = Box<Expr>(Expr(Expr::InputRef{slot, collation}));
  e = std::move(q);
  return {};
}

// Binds the subqueries of `e`, operands first. An uncorrelated one is
// replaced by its value unless `deferred`, when it becomes an item without
// captured slots that runs on first need.
SqlStatus bind_subquery_nodes(StatementContext& ctx, Expr& e, const SourceScope& scope, CorrelatedApply& apply,
                              bool& correlated, const NestedQueryCallback& run, bool deferred) {
  // Operands first, so that a subquery inside another's operand is bound on its own.
  SqlStatus st;
  for_each_child_expr(e, [&](Expr& c) {
    if (st) st = bind_subquery_nodes(ctx, c, scope, apply, correlated, run, deferred);
  });
  if (!st) return st;
  SelectStmt* sub = subquery_of(e);
  if (!sub) return {};
  if (auto st = capture_subquery_as_array(ctx, e, scope, apply, correlated, deferred); !st || !subquery_of(e)) {
    return st;
  }
  SelectStmt bound = *sub;
  CorrelatedBinder binder(ctx.schema, scope);
  if (auto b = binder.bind_query(bound); !b) return b;
  std::vector<CapturedSlot> captured = binder.finish();
  if (captured.empty() && !deferred) return materialize_uncorrelated_subqueries_in_place(e, run);
  *sub = std::move(bound);
  correlated = true;
  CorrelatedApplyItem item;
  const bool captures = !captured.empty();
  const bool is_volatile = expr_has_time_dependent_call(e);
  // A correlated subquery with a volatile call runs for every row: neither
  // a result per captured values nor a keyed read may answer two rows.
  item.cache_results = !(captures && is_volatile);
  const Expr* operand = nullptr;
  if (auto* in = e.get_if<Expr::InSubquery>()) operand = in->expr.get();
  if (auto* q = e.get_if<Expr::Quantified>()) operand = q->left.get();
  item.per_row_identity = operand ? expr_has_time_dependent_call(*operand) : captures && is_volatile;
  if (captures && !is_volatile) item.keyed = analyse_keyed_subquery(ctx.schema, e, captured);
  item.node = std::move(e);
  item.captured = std::move(captured);
  const std::uint64_t slot = apply.add(std::move(item));
  e = Expr::InputRef{slot, std::nullopt};
  return {};
}

}  // namespace

void scan_subquery_nodes(const Expr& e, bool& flag) {
  if (flag) return;
  if ((e.is<Expr::Case>() || e.is<Expr::Coalesce>()) && expr_contains_subquery(e)) {
    flag = true;
    return;
  }
  for_each_child_expr(e, [&](const Expr& c) { scan_subquery_nodes(c, flag); });
  if (const SelectStmt* sub = subquery_of(e)) scan_select_nodes(*sub, flag);
}

bool expr_defers_subqueries(const Expr& e) {
  bool flag = false;
  scan_subquery_nodes(e, flag);
  return flag;
}

bool select_defers_subqueries(const SelectStmt& s) {
  bool flag = false;
  scan_select_exprs(s, flag);
  return flag;
}

bool CorrelatedApply::reads_outer_row() const noexcept {
  for (const CorrelatedApplyItem& item : items_) {
    if (!item.captured.empty()) return true;
  }
  return false;
}

SqlStatus bind_expression_subqueries(StatementContext& ctx, Expr& e, const SourceScope& scope, CorrelatedApply& apply,
                                     bool& correlated, const NestedQueryCallback& run) {
  return bind_subquery_nodes(ctx, e, scope, apply, correlated, run, expr_defers_subqueries(e));
}

SqlStatus bind_select_subqueries(StatementContext& ctx, SelectStmt& stmt, const SourceScope& scope,
                                 CorrelatedApply& apply, bool& correlated, const NestedQueryCallback& run) {
  for (ProjectionItem& it : stmt.columns) {
    auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (!e || !expr_contains_subquery(e->expr)) continue;
    if (!e->alias) e->alias = projection_item_name(*e);
    if (auto st = bind_expression_subqueries(ctx, e->expr, scope, apply, correlated, run); !st) return st;
  }
  auto bind = [&](Expr* e) -> SqlStatus {
    if (!e || !expr_contains_subquery(*e)) return {};
    return bind_expression_subqueries(ctx, *e, scope, apply, correlated, run);
  };
  if (auto st = bind(stmt.where_clause.get()); !st) return st;
  for (Expr& g : stmt.group_by) {
    if (auto st = bind(&g); !st) return st;
  }
  if (auto st = bind(stmt.having.get()); !st) return st;
  for (OrderByItem& o : stmt.order_by) {
    if (auto st = bind(&o.expr); !st) return st;
  }
  return {};
}

SqlStatus prepare_join_conditions(StatementContext& ctx, std::span<JoinClause> joins, const SourceScope& scope,
                                  const NestedQueryCallback& run, CorrelatedApply& apply, bool& correlated) {
  for (JoinClause& j : joins) {
    if (!j.on_clause || !expr_contains_subquery(*j.on_clause)) continue;
    if (expr_defers_subqueries(*j.on_clause)) {
      // Evaluated per candidate pair: its subqueries run where a branch reaches them.
      if (auto st = bind_subquery_nodes(ctx, *j.on_clause, scope, apply, correlated, run, true); !st) return st;
      continue;
    }
    auto reads = subquery_references_outer_row(ctx.schema, *j.on_clause, scope, false);
    if (!reads) return std::unexpected(std::move(reads.error()));
    if (*reads) return sql_fail(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
    auto rewritten = rewrite_join_step(j, run);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    j = std::move(*rewritten);
  }
  return {};
}

}  // namespace quorvel::sql
