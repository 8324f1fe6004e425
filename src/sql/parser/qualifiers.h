#pragma once
// Qualifier resolution: every qualified column reference of a converted
// statement is checked against the FROM lists and DML targets visible where it
// stands and rewritten to the canonical (lower-cased, full) name of the entry
// it names. Unqualified references are left to the executors.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct ScopeEntry {
  std::vector<std::string> names;  // the base text lower-cased, and its part after the first "."
  std::string canonical;           // the base text lower-cased
  // The relation name of a source written with an alias, when no other
  // source of its list claims it: it qualifies the source too, after every
  // name of `names` in every scope.
  std::string relation;
  bool aliased = false;  // the base text is an alias
};
using Scope = std::vector<ScopeEntry>;

struct QualifierContext {
  std::vector<Scope> scopes;  // innermost last
  std::vector<std::string> implicit_qualifiers;
  bool lenient = false;
};

// Built from a table name and an optional alias (the alias is the base text).
ScopeEntry make_scope_entry(const std::string& table, const std::optional<std::string>& alias);

SqlStatus resolve_statement(Statement& stmt, QualifierContext& ctx);
SqlStatus resolve_query(SelectQuery& q, QualifierContext& ctx);
SqlStatus resolve_body(SelectBody& b, QualifierContext& ctx);
SqlStatus resolve_select(SelectStmt& s, QualifierContext& ctx);
SqlStatus resolve_insert(InsertStmt& s, QualifierContext& ctx);
SqlStatus resolve_update(UpdateStmt& s, QualifierContext& ctx);
SqlStatus resolve_delete(DeleteStmt& s, QualifierContext& ctx);
SqlStatus resolve_returning(std::optional<std::vector<ProjectionItem>>& items, QualifierContext& ctx);
SqlStatus resolve_select_items(std::vector<ProjectionItem>& items, QualifierContext& ctx);
SqlStatus resolve_expr(Expr& e, QualifierContext& ctx);

}  // namespace quorvel::sql
