// INSERT, UPDATE and DELETE conversion. Each accepts one plain form and
// refuses every other feature the syntax tree can carry by name; a target
// alias is rewritten away before the record leaves (dml_aliases).
#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/convert_query.h"
#include "sql/parser/dml_aliases.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {

namespace {

// Turns the optional identifier node into an optional plain string, since DmlAliasContext and
// convert_returning take the alias in that shape. An absent alias stays nullopt, and that absence
// later decides whether any rewriting happens.
std::optional<std::string> alias_of(const std::optional<ast::Ident>& a) {
  if (!a) return std::nullopt;
  return a->value;
}

// Scans the projected expressions for subqueries; items that are not expressions, such as
// wildcards, are skipped because get_if yields null for them. An absent RETURNING passes. Callers
// use this only when the target has no alias, since with one the RETURNING list goes through
// DmlAliasContext::rewrite_items instead.
SqlStatus check_returning_subqueries(const std::optional<std::vector<ProjectionItem>>& returning) {
  if (!returning) return {};
  for (const ProjectionItem& p : *returning) {
    auto* pe = std::get_if<ProjectionItem::Expr>(&p.node);
    if (pe && expr_contains_subquery(pe->expr)) return unsupported_error("subqueries in RETURNING");
  }
  return {};
}

// Handles one SET item of DO UPDATE. The tuple form is refused first, so only targets[0] is read
// afterwards. The column name is lowercased here, whereas convert_update_assignment keeps the name
// as written.
SqlResult<std::pair<std::string, Expr>> convert_conflict_assignment(const ast::Assignment& a) {
  if (a.tuple) return unsupported_error("tuple assignment in ON CONFLICT");
  auto value = convert_expr(a.value);
  if (!value) return std::unexpected(value.error());
  return std::pair<std::string, Expr>{ascii_lowercase_string(object_name_to_string(a.targets[0])), std::move(*value)};
}

// Must be called only when on_conflict or on_duplicate is present. The on_duplicate case returns
// first, which is what makes the dereference of on_conflict below it valid.
SqlResult<OnConflictClause> convert_on_conflict(const ast::Insert& ins) {
  if (ins.on_duplicate)
    return std::unexpected(SqlError::parse("ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"));
  const ast::OnConflict& oc = *ins.on_conflict;
  OnConflictClause out;
  switch (oc.target) {
    // ON CONFLICT without a target leaves out.target unset rather than storing an empty column
    // list, so the two stay distinguishable.
    case ast::OnConflict::Target::None: break;
    case ast::OnConflict::Target::Constraint:
      // A name such as s.c arrives as two parts and is refused; a one-part name is lowercased and
      // stored.
      if (oc.constraint.size() > 1)
        return std::unexpected(SqlError::parse("qualified constraint names not supported"));
      out.target = OnConflictTarget{
          OnConflictTarget::Constraint{ascii_lowercase_string(object_name_to_string(oc.constraint))}};
      break;
    case ast::OnConflict::Target::Columns: {
      OnConflictTarget::Columns cols;
      for (const ast::Ident& c : oc.columns) cols.columns.push_back(ascii_lowercase_string(c.value));
      out.target = OnConflictTarget{std::move(cols)};
      break;
    }
  }
  // DO NOTHING has no assignments or condition to convert, so the clause is complete as soon as
  // the target is known.
  if (!oc.do_update) {
    out.action = ConflictAction{ConflictAction::DoNothing{}};
    return out;
  }
  ConflictAction::DoUpdate upd;
  for (const ast::Assignment& a : oc.assignments) {
    auto pair = convert_conflict_assignment(a);
    if (!pair) return std::unexpected(pair.error());
    upd.assignments.push_back(std::move(*pair));
  }
  // The WHERE of DO UPDATE is stored inside the action, apart from the target. When it is absent,
  // where_clause stays empty, and finish_insert_aliases tests for that before dereferencing it.
  if (oc.where) {
    auto w = convert_expr(*oc.where);
    if (!w) return std::unexpected(w.error());
    upd.where_clause = Box<Expr>(std::move(*w));
  }
  out.action = ConflictAction{std::move(upd)};
  return out;
}

// Runs on the finished record and edits its expressions in place. Without an alias it only checks
// for subqueries in ON CONFLICT and RETURNING; with one it walks the source, then ON CONFLICT,
// then RETURNING. The first error stops the walk, so a failed record may be half rewritten and
// must be dropped, as convert_insert does.
SqlStatus finish_insert_aliases(InsertStmt& ins, const std::optional<std::string>& alias) {
  // Null both when there is no ON CONFLICT and when its action is DO NOTHING, so one test of upd
  // covers both cases below.
  auto* upd = ins.on_conflict ? std::get_if<ConflictAction::DoUpdate>(&ins.on_conflict->action.node) : nullptr;
  if (!alias) {
    if (upd) {
      for (auto& [name, value] : upd->assignments)
        if (expr_contains_subquery(value)) return unsupported_error("subqueries in ON CONFLICT");
      if (upd->where_clause && expr_contains_subquery(*upd->where_clause))
        return unsupported_error("subqueries in ON CONFLICT");
    }
    return check_returning_subqueries(ins.returning);
  }
  // The context carries the clause being walked, so set_clause has to be called before moving on
  // to the next part of the statement.
  DmlAliasContext ctx(ins.table, alias, DmlClause::Source);
  if (auto* values = std::get_if<InsertSource::Values>(&ins.source.node)) {
    for (auto& row : values->rows)
      for (Expr& e : row)
        if (auto r = ctx.rewrite_expr(e); !r) return r;
  } else {
    // A source that is not Values must be Select; std::get would throw on anything else. CTE
    // bodies are walked before the main body, because both can hold expressions.
    SelectQuery& q = *std::get<InsertSource::Select>(ins.source.node).query;
    for (CteDefinition& c : q.ctes)
      if (auto r = ctx.rewrite_select_body(c.body); !r) return r;
    if (auto r = ctx.rewrite_select_body(q.body); !r) return r;
  }
  ctx.set_clause(DmlClause::OnConflict);
  if (upd) {
    for (auto& [name, value] : upd->assignments)
      if (auto r = ctx.rewrite_expr(value); !r) return r;
    if (upd->where_clause)
      if (auto r = ctx.rewrite_expr(*upd->where_clause); !r) return r;
  }
  ctx.set_clause(DmlClause::Returning);
  if (ins.returning)
    if (auto r = ctx.rewrite_items(*ins.returning); !r) return r;
  return {};
}

// The target's name and alias travel together: the name goes into the record, while the alias is
// used up during conversion and never stored.
struct DmlTarget {
  std::string name;
  std::optional<std::string> alias;
};

// Shared by UPDATE and DELETE; the keyword only feeds the error texts, as in "UPDATE with joined
// target". Joins and non-table kinds are refused before convert_table_factor runs, so its result
// is known to come from a plain table factor.
SqlResult<DmlTarget> convert_dml_target(const ast::TableWithJoins& target, std::string_view keyword) {
  if (!target.joins.empty()) return unsupported_error(fmt::format("{} with joined target", keyword));
  if (target.relation.kind != ast::TableFactor::Kind::Table)
    return unsupported_error(fmt::format("non-table {} target", keyword));
  auto item = convert_table_factor(target.relation);
  if (!item) return std::unexpected(item.error());
  // A table factor can also be written as a call with arguments, which names no table to write to.
  if (item->args) return unsupported_error(fmt::format("{} target function arguments", keyword));
  return DmlTarget{std::move(item->name), std::move(item->alias)};
}

// The column name is kept as written, without lowercasing. The right side goes through
// convert_expr like any other expression, and a tuple target is refused before targets[0] is read.
SqlResult<std::pair<std::string, Expr>> convert_update_assignment(const ast::Assignment& a) {
  if (a.tuple) return unsupported_error("tuple assignment");
  auto value = convert_expr(a.value);
  if (!value) return std::unexpected(value.error());
  return std::pair<std::string, Expr>{object_name_to_string(a.targets[0]), std::move(*value)};
}

// A missing WHERE gives an empty box and not an error, so callers test the box before rewriting
// it.
SqlResult<Box<Expr>> convert_where(const ast::ExprPtr& e) {
  if (!e) return Box<Expr>();
  auto w = convert_expr(*e);
  if (!w) return std::unexpected(w.error());
  return Box<Expr>(std::move(*w));
}

}  // namespace

SqlResult<Statement> convert_insert(const ast::Insert& ins) {
  if (!ins.or_policy.empty()) return unsupported_error("INSERT OR conflict policy");
  if (ins.ignore) return unsupported_error("INSERT IGNORE");
  if (ins.replace_into) return unsupported_error("REPLACE INTO");

  InsertStmt out;
  // Both spellings are kept: the written one as it stood in the statement, and a lowercased one in
  // table. For INSERT INTO Users, written_table is "Users" and table is "users". The columns below
  // are handled the same way.
  out.written_table = object_name_to_string(ins.table);
  out.table = ascii_lowercase_string(out.written_table);
  for (const ast::Ident& c : ins.columns) {
    out.written_columns.push_back(c.value);
    out.columns.push_back(ascii_lowercase_string(c.value));
  }
  if (!ins.source) return std::unexpected(SqlError::parse("INSERT requires VALUES or SELECT"));
  const ast::Query& src = *ins.source;
  // Runs before the split on the source kind, so VALUES and SELECT sources pass the same clause
  // check.
  if (auto r = check_query_clauses(src); !r) return std::unexpected(r.error());

  if (src.body->kind == ast::SetExpr::Kind::Values) {
    // The VALUES branch carries only the rows over. WITH, ORDER BY and LIMIT would otherwise
    // vanish without notice, so each is refused by name.
    if (src.with) return unsupported_error("WITH on INSERT VALUES");
    if (!src.order_by.empty() || src.order_by_all) return unsupported_error("ORDER BY on INSERT VALUES");
    if (src.limit || src.offset || src.limit_all) return unsupported_error("LIMIT/OFFSET on INSERT VALUES");
    InsertSource::Values values;
    values.rows.reserve(src.body->values.size());
    for (const auto& row : src.body->values) {
      auto conv = convert_expr_list(row);
      if (!conv) return std::unexpected(conv.error());
      values.rows.push_back(std::move(*conv));
    }
    out.source = InsertSource{std::move(values)};
  } else {
    // Any body other than VALUES is converted as a query. Its CTEs are stored next to the body, so
    // WITH is accepted here though it is refused for VALUES.
    SelectQuery q;
    if (src.with) {
      auto ctes = convert_ctes(*src.with);
      if (!ctes) return std::unexpected(ctes.error());
      q.ctes = std::move(ctes->ctes);
      q.recursive = ctes->recursive;
    }
    auto body = convert_query_body(src);
    if (!body) return std::unexpected(body.error());
    q.body = std::move(*body);
    out.source = InsertSource{InsertSource::Select{Box<SelectQuery>(std::move(q))}};
  }

  // ON DUPLICATE KEY enters this branch too, so that convert_on_conflict can refuse it with a
  // hint.
  if (ins.on_conflict || ins.on_duplicate) {
    auto oc = convert_on_conflict(ins);
    if (!oc) return std::unexpected(oc.error());
    out.on_conflict = std::move(*oc);
  }
  std::optional<std::string> alias = alias_of(ins.alias);
  if (ins.returning) {
    auto ret = convert_returning(*ins.returning, alias);
    if (!ret) return std::unexpected(ret.error());
    out.returning = std::move(*ret);
  }
  // Has to come last: it walks the source, conflict action and RETURNING list already stored in
  // out.
  if (auto r = finish_insert_aliases(out, alias); !r) return std::unexpected(r.error());
  return Statement::Insert{std::move(out)};
}

SqlResult<Statement> convert_update(const ast::Update& upd) {
  if (!upd.from.empty()) return unsupported_error("UPDATE FROM");
  if (!upd.or_policy.empty()) return unsupported_error("UPDATE OR conflict policy");
  if (upd.limit) return unsupported_error("UPDATE LIMIT");
  auto target = convert_dml_target(upd.table, "UPDATE");
  if (!target) return std::unexpected(target.error());

  UpdateStmt out;
  // The name is copied, not moved, because target is still needed below for its alias.
  out.table = target->name;
  for (const ast::Assignment& a : upd.assignments) {
    auto pair = convert_update_assignment(a);
    if (!pair) return std::unexpected(pair.error());
    out.assignments.push_back(std::move(*pair));
  }
  auto where = convert_where(upd.selection);
  if (!where) return std::unexpected(where.error());
  out.where_clause = std::move(*where);
  if (upd.returning) {
    auto ret = convert_returning(*upd.returning, target->alias);
    if (!ret) return std::unexpected(ret.error());
    out.returning = std::move(*ret);
  }

  // SET, WHERE and RETURNING are rewritten in turn, each after the context is switched to that
  // clause. Without an alias nothing needs rewriting, and only RETURNING is checked for
  // subqueries.
  if (target->alias) {
    DmlAliasContext ctx(out.table, target->alias, DmlClause::Set);
    for (auto& [name, value] : out.assignments)
      if (auto r = ctx.rewrite_expr(value); !r) return std::unexpected(r.error());
    ctx.set_clause(DmlClause::Where);
    if (out.where_clause)
      if (auto r = ctx.rewrite_expr(*out.where_clause); !r) return std::unexpected(r.error());
    ctx.set_clause(DmlClause::Returning);
    if (out.returning)
      if (auto r = ctx.rewrite_items(*out.returning); !r) return std::unexpected(r.error());
  } else if (auto r = check_returning_subqueries(out.returning); !r) {
    return std::unexpected(r.error());
  }
  return Statement::Update{std::move(out)};
}

SqlResult<Statement> convert_delete(const ast::Delete& del) {
  if (!del.targets.empty()) return unsupported_error("multi-target DELETE");
  if (!del.using_.empty()) return unsupported_error("DELETE USING");
  if (!del.order_by.empty()) return unsupported_error("DELETE ORDER BY");
  if (del.limit) return unsupported_error("DELETE LIMIT");
  // Also refuses an empty list, which makes from[0] on the next line valid.
  if (del.from.size() != 1) return unsupported_error("multi-table DELETE");
  auto target = convert_dml_target(del.from[0], "DELETE");
  if (!target) return std::unexpected(target.error());

  DeleteStmt out;
  out.table = target->name;
  auto where = convert_where(del.selection);
  if (!where) return std::unexpected(where.error());
  out.where_clause = std::move(*where);
  if (del.returning) {
    auto ret = convert_returning(*del.returning, target->alias);
    if (!ret) return std::unexpected(ret.error());
    out.returning = std::move(*ret);
  }

  // Same scheme as in convert_update, but the context starts at Where because DELETE has no SET
  // part.
  if (target->alias) {
    DmlAliasContext ctx(out.table, target->alias, DmlClause::Where);
    if (out.where_clause)
      if (auto r = ctx.rewrite_expr(*out.where_clause); !r) return std::unexpected(r.error());
    ctx.set_clause(DmlClause::Returning);
    if (out.returning)
      if (auto r = ctx.rewrite_items(*out.returning); !r) return std::unexpected(r.error());
  } else if (auto r = check_returning_subqueries(out.returning); !r) {
    return std::unexpected(r.error());
  }
  return Statement::Delete{std::move(out)};
}

}  // namespace quorvel::sql
