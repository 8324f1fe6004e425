/*
 * Turns RETURNING items into projection items, and separately rewrites column qualifiers in DML
 * clauses so that references through the target's alias resolve. The rewrite edits trees in place:
 * rewrite_expr walks an expression, passes qualified columns to rewrite_qualified and subqueries
 * to rewrite_select, which opens a scope, registers its sources and resolves its clauses against
 * them. Each scope maps a lowercased source name to the name now in use, and lookups run from the
 * innermost scope outwards. Reserved and generated names outlive their scope, so a generated name
 * is not reused within one context. A failure ends the walk at once and leaves the tree partly
 * rewritten.
 */
#include "sql/parser/dml_aliases.h"

#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/convert_query.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

constexpr std::string_view kSubqueryRefusal = "subqueries in RETURNING or ON CONFLICT expressions";

}  // namespace

bool string_set_contains(const StringSet& set, std::string_view s) {
  if (set.empty()) return false;
  return set.contains(std::string(s));
}

// Returns a pointer into the map, or nullptr for a missing key; use it before the map changes.
const std::string* string_map_lookup(const StringMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

SqlStatus check_wildcard_options(const ast::SelectItem&) { return {}; }

SqlResult<ProjectionItem> convert_returning_item(const ast::SelectItem& item,
                                                 const std::optional<std::string>& target_alias) {
  switch (item.kind) {
    case ast::SelectItem::Kind::Wildcard:
      if (auto r = check_wildcard_options(item); !r) return std::unexpected(r.error());
      return ProjectionItem{ProjectionItem::AllColumns{}};
    case ast::SelectItem::Kind::QualifiedWildcard: {
      std::string name = object_name_to_string(item.qualifier);
      // The target alias is tested before new and old, so a target aliased "new" makes new.* mean
      // all columns of the target. Without an alias the table's own name does not qualify here:
      // items.* ends in the error below.
      if (target_alias && ascii_eq_ignore_case(name, *target_alias)) {
        if (auto r = check_wildcard_options(item); !r) return std::unexpected(r.error());
        return ProjectionItem{ProjectionItem::AllColumns{}};
      }
      if (auto r = check_wildcard_options(item); !r) return std::unexpected(r.error());
      if (ascii_eq_ignore_case(name, "new")) return ProjectionItem{ProjectionItem::AllFromNew{}};
      if (ascii_eq_ignore_case(name, "old")) return ProjectionItem{ProjectionItem::AllFromOld{}};
      return unsupported_error(fmt::format("RETURNING {}.* — only old.* and new.* qualified wildcards allowed", name));
    }
    case ast::SelectItem::Kind::Expr:
      break;
  }
  // This check reads the parsed expression, so it has to come before the conversion result is
  // built from it.
  if (auto r = check_no_aggregates_or_windows(item.expr, "RETURNING"); !r) return std::unexpected(r.error());
  auto e = convert_expr(item.expr);
  if (!e) return std::unexpected(e.error());
  return ProjectionItem{projection_expr(item, std::move(*e))};
}

SqlResult<std::vector<ProjectionItem>> convert_returning(const std::vector<ast::SelectItem>& items,
                                                         const std::optional<std::string>& target_alias) {
  std::vector<ProjectionItem> out;
  out.reserve(items.size());
  for (const ast::SelectItem& item : items) {
    auto p = convert_returning_item(item, target_alias);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// ------------------------------------------------------------ alias rewrite

DmlAliasContext::DmlAliasContext(std::string_view table_name, const std::optional<std::string>& alias,
                                 DmlClause clause)
    : qualifier_(ascii_lowercase_string(alias ? std::string_view(*alias) : table_name)),
      table_name_(table_name),
      clause_(clause) {
  // The qualifier and the table name are both reserved, so a generated scope name can never equal
  // either. With an alias, only the alias qualifies target columns.
  names_in_use_.insert(qualifier_);
  names_in_use_.insert(ascii_lowercase_string(table_name_));
}

SqlStatus DmlAliasContext::rewrite_opt(Box<Expr>& e) {
  if (!e) return {};
  return rewrite_expr(*e);
}

SqlStatus DmlAliasContext::rewrite_list(std::vector<Expr>& list) {
  for (Expr& e : list)
    if (auto r = rewrite_expr(e); !r) return r;
  return {};
}

// Resolves one qualified column: enclosing scopes first, then the target, then the pseudo-tables.
// An inner source that shares the target's qualifier therefore shadows it.
SqlStatus DmlAliasContext::rewrite_qualified(Expr& e) {
  auto& qc = *e.get_if<Expr::QualifiedColumn>();
  std::string q = ascii_lowercase_string(qc.table);
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (const std::string* to = string_map_lookup(*it, q)) {
      qc.table = *to;
      return {};
    }
  }
  // For a target items aliased t, t.price becomes plain price outside any subquery and items.price
  // inside one, where a bare name could bind to an inner source. In a Source clause the target is
  // not visible, so this branch is skipped.
  if (q == qualifier_ && clause_ != DmlClause::Source) {
    // A target that is itself called excluded cannot be told apart from the ON CONFLICT row of
    // that name.
    if (clause_ == DmlClause::OnConflict && q == "excluded")
      return std::unexpected(SqlError::ambiguous_column(fmt::format("{}.{}", qc.table, qc.column)));
    if (!scopes_.empty()) {
      qc.table = ascii_lowercase_string(table_name_);
    } else {
      // The column name is moved out first because assigning to e destroys the node that qc refers
      // to.
      std::string column = std::move(qc.column);
      e = Expr(Expr::Column{std::move(column)});
    }
    return {};
  }
  // A Source clause leaves unknown qualifiers as they are. Past this line, a Source clause can
  // only be naming the target itself, which fails below unless the target is called old or new.
  if (q != qualifier_ && clause_ == DmlClause::Source) return {};
  if (q == "old" || q == "new") return {};
  if (clause_ == DmlClause::OnConflict && q == "excluded") return {};
  // This also catches the real table name once an alias hides it: with items AS t, items.price is
  // an error unless an enclosing scope has a source called items.
  return std::unexpected(SqlError::column_not_found(fmt::format("{}.{}", qc.table, qc.column)));
}

SqlStatus DmlAliasContext::rewrite_subquery(SelectStmt& s) {
  if (clause_ == DmlClause::Returning || clause_ == DmlClause::OnConflict)
    return unsupported_error(std::string(kSubqueryRefusal));
  return rewrite_select(s);
}

SqlStatus DmlAliasContext::rewrite_expr(Expr& e) {
  return std::visit(
      [&](auto& n) -> SqlStatus {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::QualifiedColumn>) {
          // Passes e rather than n, since the call may replace the whole node; n must not be
          // touched afterwards.
          return rewrite_qualified(e);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          if (auto r = rewrite_expr(*n.left); !r) return r;
          return rewrite_expr(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          return rewrite_expr(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          if (auto r = rewrite_list(n.args); !r) return r;
          return rewrite_opt(n.filter);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          if (auto r = rewrite_expr(*n.expr); !r) return r;
          return rewrite_list(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          if (auto r = rewrite_expr(*n.expr); !r) return r;
          if (auto r = rewrite_expr(*n.low); !r) return r;
          return rewrite_expr(*n.high);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          if (auto r = rewrite_expr(*n.expr); !r) return r;
          if (auto r = rewrite_expr(*n.pattern); !r) return r;
          return rewrite_opt(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (auto r = rewrite_opt(n.operand); !r) return r;
          for (auto& [when, then] : n.conditions) {
            if (auto r = rewrite_expr(when); !r) return r;
            if (auto r = rewrite_expr(then); !r) return r;
          }
          return rewrite_opt(n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return rewrite_list(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return rewrite_list(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          if (auto r = rewrite_list(n.args); !r) return r;
          if (auto r = rewrite_list(n.spec->partition_by); !r) return r;
          for (OrderByItem& o : n.spec->order_by)
            if (auto r = rewrite_expr(o.expr); !r) return r;
          if (n.spec->frame) {
            if (auto r = rewrite_opt(n.spec->frame->start.offset); !r) return r;
            if (auto r = rewrite_opt(n.spec->frame->end.offset); !r) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::ScalarSubquery>) {
          return rewrite_subquery(*n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          if (auto r = rewrite_expr(*n.expr); !r) return r;
          return rewrite_subquery(*n.subquery);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          if (auto r = rewrite_expr(*n.left); !r) return r;
          if (n.right.kind == QuantifiedOperand::Kind::Array) return rewrite_expr(*n.right.array);
          return rewrite_subquery(*n.right.subquery);
        } else {
          // The remaining kinds pass through unchanged, among them bare columns, which carry no
          // qualifier to resolve.
          return {};
        }
      },
      e.node);
}

// Keeps the label of an unaliased item stable: if rewriting changes its SQL text, the text from
// before becomes its alias. Items that have an alias keep it, and wildcards are skipped.
SqlStatus DmlAliasContext::rewrite_items(std::vector<ProjectionItem>& items) {
  for (ProjectionItem& item : items) {
    auto* pe = std::get_if<ProjectionItem::Expr>(&item.node);
    if (!pe) continue;
    std::optional<std::string> before;
    if (!pe->alias) before = pe->expr.to_sql();
    if (auto r = rewrite_expr(pe->expr); !r) return r;
    if (before) {
      std::string after = pe->expr.to_sql();
      if (after != *before) pe->alias = std::move(*before);
    }
  }
  return {};
}

// Looks at the innermost scope only. Keys and kept names are both lowercased, so a differing pair
// means the source was given a generated name.
bool DmlAliasContext::scope_has_generated_name() const {
  if (scopes_.empty()) return false;
  for (const auto& [from, to] : scopes_.back())
    if (from != to) return true;
  return false;
}

// Adds a source to the innermost scope and returns the name the caller must write back into the
// query. Two sources whose names differ only in case count as duplicates.
SqlResult<std::string> DmlAliasContext::register_source(std::string_view name) {
  if (scopes_.empty()) return std::unexpected(SqlError::parse("internal error: DML source registered outside a scope"));
  std::string n = ascii_lowercase_string(name);
  bool generate = false;
  if (clause_ != DmlClause::Source) {
    // A source is renamed when its name would clash with what target references are rewritten to,
    // or with a pseudo-table. With target items AS t, a subquery over items comparing items.id =
    // t.id gets a generated name for its source, giving <generated>.id = items.id; without the
    // rename both sides would read the inner table.
    generate = (qualifier_ != table_name_ && ascii_eq_ignore_case(n, table_name_)) || n == "old" || n == "new" ||
               n == "excluded" || string_set_contains(generated_names_, n);
  }
  std::string out = n;
  if (generate) {
    while (true) {
      std::string candidate = fmt::format("__quorvel_dml_scope_{}", scope_counter_++);
      // The insert tests and reserves the candidate in one step; a taken name just moves the
      // counter on.
      if (names_in_use_.insert(candidate).second) {
        out = std::move(candidate);
        break;
      }
    }
    generated_names_.insert(out);
  }
  if (!scopes_.back().emplace(n, out).second)
    return std::unexpected(SqlError::unsupported(fmt::format("duplicate source qualifier '{}'", n)));
  return out;
}

SqlStatus DmlAliasContext::rewrite_query(SelectQuery& q) {
  for (CteDefinition& c : q.ctes)
    if (auto r = rewrite_select_body(c.body); !r) return r;
  return rewrite_select_body(q.body);
}

SqlStatus DmlAliasContext::rewrite_derived_table(DerivedTable& d) {
  // A lateral table may see the siblings registered before it, so the current scope stays in
  // place.
  if (d.lateral || scopes_.empty()) return rewrite_query(d.query);
  // Otherwise the sibling scope is taken off while the body is rewritten, so its references reach
  // only outer scopes. It is put back even when the rewrite fails.
  StringMap sibling = std::move(scopes_.back());
  scopes_.pop_back();
  SqlStatus r = rewrite_query(d.query);
  scopes_.push_back(std::move(sibling));
  return r;
}

SqlStatus DmlAliasContext::rewrite_select(SelectStmt& s) {
  // All source names of this SELECT are reserved before any is registered, so a name generated for
  // an early source cannot collide with a later one.
  if (!s.from.empty()) names_in_use_.insert(ascii_lowercase_string(s.from_alias ? *s.from_alias : s.from));
  for (const JoinClause& j : s.joins)
    names_in_use_.insert(ascii_lowercase_string(j.table.alias ? *j.table.alias : j.table.name));
  scopes_.emplace_back();

  if (s.from_subquery) {
    // The body is rewritten before its alias is registered, so a derived table cannot refer to
    // itself.
    if (auto r = rewrite_derived_table(*s.from_subquery); !r) return r;
    auto n = register_source(s.from_subquery->alias);
    if (!n) return std::unexpected(n.error());
    s.from_subquery->alias = *n;
    s.from = *n;
    if (s.from_alias) s.from_alias = *n;
  } else if (!s.from.empty()) {
    if (s.from_args)
      if (auto r = rewrite_list(*s.from_args); !r) return r;
    if (s.from_json_table)
      if (auto r = rewrite_expr(s.from_json_table->source); !r) return r;
    std::string_view name = s.from_alias ? std::string_view(*s.from_alias) : std::string_view(s.from);
    std::string lowered = ascii_lowercase_string(name);
    auto n = register_source(name);
    if (!n) return std::unexpected(n.error());
    // Only the alias changes; s.from keeps the real table name, as in items AS <generated>.
    if (*n != lowered) s.from_alias = *n;
  }

  for (JoinClause& j : s.joins) {
    if (j.subquery) {
      if (auto r = rewrite_derived_table(*j.subquery); !r) return r;
      auto n = register_source(j.subquery->alias);
      if (!n) return std::unexpected(n.error());
      j.subquery->alias = *n;
      j.table.name = *n;
      if (j.table.alias) j.table.alias = *n;
    } else {
      if (j.table.args)
        if (auto r = rewrite_list(*j.table.args); !r) return r;
      auto n = register_source(j.table.alias ? *j.table.alias : j.table.name);
      if (!n) return std::unexpected(n.error());
      if (string_set_contains(generated_names_, *n)) j.table.alias = *n;
    }
    // The ON clause is resolved once its own table is registered, so it sees that table and those
    // to its left, but not later joins.
    if (auto r = rewrite_opt(j.on_clause); !r) return r;
  }

  // A wildcard over a single renamed source is accepted; only joined ones are refused.
  if (!s.joins.empty() && scope_has_generated_name()) {
    for (const ProjectionItem& p : s.columns)
      if (std::holds_alternative<ProjectionItem::AllColumns>(p.node))
        return unsupported_error("joined wildcard projection whose source qualifier captures a DML target alias");
  }
  // The remaining clauses need every source registered, and must be done before the scope is
  // popped.
  if (auto r = rewrite_items(s.columns); !r) return r;
  if (auto r = rewrite_opt(s.where_clause); !r) return r;
  if (auto r = rewrite_opt(s.limit); !r) return r;
  if (auto r = rewrite_opt(s.offset); !r) return r;
  if (auto r = rewrite_opt(s.having); !r) return r;
  if (auto r = rewrite_list(s.group_by); !r) return r;
  for (OrderByItem& o : s.order_by)
    if (auto r = rewrite_expr(o.expr); !r) return r;
  scopes_.pop_back();
  return {};
}

SqlStatus DmlAliasContext::rewrite_select_body(SelectBody& body) {
  switch (body.node.index()) {
    case 0:
      return rewrite_select(*std::get<0>(body.node));
    case 1: {
      CompoundSelect& c = *std::get<1>(body.node);
      if (auto r = rewrite_select_body(c.left); !r) return r;
      if (auto r = rewrite_select_body(c.right); !r) return r;
      // The scopes of both sides are already closed here, so ORDER BY, LIMIT and OFFSET of a
      // compound resolve only against enclosing scopes and the target.
      for (OrderByItem& o : c.order_by)
        if (auto r = rewrite_expr(o.expr); !r) return r;
      if (auto r = rewrite_opt(c.limit); !r) return r;
      return rewrite_opt(c.offset);
    }
    default:
      // Any other body kind is left untouched in a Source clause and refused elsewhere.
      if (clause_ == DmlClause::Source) return {};
      return unsupported_error("DML source inside a target-alias expression");
  }
}

}  // namespace quorvel::sql
