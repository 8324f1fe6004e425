#pragma once
// Read-only walks over a statement tree that decide, once per compiled
// statement, what may be cached and extract what the prebuilt plans need:
// result-cacheability of a query, the cache safety of a table's stored column
// expressions, plain-column projections, primary-key equalities and column
// range bounds. None touches table data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/values/schema.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// What every cacheability walker shares: the schema cache, the views being
// expanded and the CTE names in scope (both ASCII-lower-cased).
struct CacheabilityContext {
  const SchemaCache& schema;
  std::set<std::string> views;
  std::set<std::string> ctes;
};

bool expr_is_cacheable(CacheabilityContext& ctx, const Expr& e);
bool select_stmt_is_cacheable(CacheabilityContext& ctx, const SelectStmt& s);
bool select_body_is_cacheable(CacheabilityContext& ctx, const SelectBody& body);
bool window_frame_is_cacheable(CacheabilityContext& ctx, const Expr::WindowFunction& call);
bool relation_is_cacheable(CacheabilityContext& ctx, std::string_view name);
// The whole query, WITH list included.
bool ctes_pass_select_check(CacheabilityContext& ctx, const SelectQuery& query);
// The DEFAULT and GENERATED expressions of one table's columns.
bool exprs_cacheable(const SchemaCache& schema, std::span<const ColumnSpec> columns);

// Clears `immutable` when the expression (subqueries included) holds a
// clock-reading or zone-dependent call, a subquery, a window call or a
// quantified comparison; vector distances and input references leave it set.
void expr_is_immutable(const Expr& e, bool& immutable);
// The same over every expression of an INSERT, SELECT, UPDATE or DELETE.
bool statement_is_immutable(const Statement& stmt);

// `*` gives every column position; a bare or qualified column the position
// it finds (`table_column_of`); anything else none.
std::optional<std::vector<std::size_t>> projection_column_indices(std::span<const ProjectionItem> items,
                                                                  const TableSchema& table);
bool select_items_have_aggregate_or_subquery(std::span<const ProjectionItem> items);

// One primary-key value of a lookup: a literal or the number of `$N`.
using KeyItem = std::variant<Value, std::uint64_t>;

// A table of a query as the key extraction sees it.
struct QueryTable {
  const TableSchema* table = nullptr;
  std::string qualifier;  // alias, else the name
};

// The index in the primary key that a column reference of `tables[self]` names.
std::optional<std::size_t> resolve_pk_column(std::span<const QueryTable> tables, std::size_t self, const Expr& e);
// One key item per primary-key column in key order when AND-ed equalities with
// literals or parameters pin every column (the first equality of a column
// wins); other conjuncts are ignored. `all_consumed` tells whether every
// conjunct was the equality its key item was taken from, so that the lookup
// alone enforces the whole condition.
struct PkEqualities {
  std::vector<KeyItem> items;
  bool all_consumed = false;
};
std::optional<PkEqualities> extract_pk_equalities(std::span<const QueryTable> tables, std::size_t self,
                                                  const Expr& condition);

struct RangeBound {
  BinaryOpKind op = BinaryOpKind::Lt;
  KeyItem value;
};
// AND-ed comparisons (<, >, <=, >=) of the named column with a literal or
// parameter, the column's side first; false at any other conjunct.
bool collect_column_range_bounds(const Expr& condition, std::string_view column, std::vector<RangeBound>& out);
bool expr_is_named_column(std::string_view lower_name, const Expr& e);
bool any_table_has_column(std::span<const QueryTable> tables, std::string_view column);

}  // namespace quorvel::sql
