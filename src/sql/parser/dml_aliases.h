#pragma once
// RETURNING conversion and the target-alias rewrite of INSERT, UPDATE and
// DELETE. The records handed to the executors carry no target alias: every
// reference through the alias is rewritten here, and FROM sources of
// subqueries that would capture a rewritten reference get generated names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

using StringSet = std::unordered_set<std::string>;
using StringMap = std::unordered_map<std::string, std::string>;

// Exact-byte membership; an empty set answers false at once.
bool string_set_contains(const StringSet& set, std::string_view s);
// The value stored under `key`, or none.
const std::string* string_map_lookup(const StringMap& map, std::string_view key);

// Refusal of the options of a parsed wildcard (`*` or `name.*`). The general
// parser reads none of ILIKE, EXCLUDE, EXCEPT, REPLACE or RENAME, so every
// wildcard it produces passes.
SqlStatus check_wildcard_options(const ast::SelectItem& wildcard);

// RETURNING items in written order; `target_alias` is the statement's alias,
// the one name besides old and new that may qualify a wildcard.
SqlResult<std::vector<ProjectionItem>> convert_returning(const std::vector<ast::SelectItem>& items,
                                                         const std::optional<std::string>& target_alias);
SqlResult<ProjectionItem> convert_returning_item(const ast::SelectItem& item,
                                                 const std::optional<std::string>& target_alias);

enum class DmlClause : std::uint8_t { Where, Set, Returning, OnConflict, Source };

class DmlAliasContext {
 public:
  // `alias` absent: the table name itself is the qualifier.
  DmlAliasContext(std::string_view table_name, const std::optional<std::string>& alias, DmlClause clause);

  void set_clause(DmlClause c) { clause_ = c; }

  SqlStatus rewrite_expr(Expr& e);
  // Rewrites the expression items, keeping their output names.
  SqlStatus rewrite_items(std::vector<ProjectionItem>& items);
  SqlStatus rewrite_select_body(SelectBody& body);

 private:
  SqlStatus rewrite_subquery(SelectStmt& s);
  SqlStatus rewrite_select(SelectStmt& s);
  SqlStatus rewrite_derived_table(DerivedTable& d);
  SqlStatus rewrite_query(SelectQuery& q);
  SqlResult<std::string> register_source(std::string_view name);
  bool scope_has_generated_name() const;
  SqlStatus rewrite_qualified(Expr& e);
  SqlStatus rewrite_list(std::vector<Expr>& list);
  SqlStatus rewrite_opt(Box<Expr>& e);

  std::string qualifier_;
  std::vector<StringMap> scopes_;
  std::string table_name_;
  StringSet names_in_use_;
  StringSet generated_names_;
  std::uint64_t scope_counter_ = 0;
  DmlClause clause_;
};

}  // namespace quorvel::sql
