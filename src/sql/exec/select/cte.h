#pragma once
// WITH queries: common table expressions are run once, in order, into named
// in-memory relations that the SELECTs of the query read before tables and
// views of the same name. WITH RECURSIVE iterates a UNION [ALL] to a fixed
// point. The relations in force are installed on the calling thread for the
// query's duration, so nested subqueries and derived tables see them too.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

// A named in-memory relation; never changed once built, shared by reference.
struct MaterializedRelation {
  std::vector<std::string> columns;
  RowTable rows;
  std::vector<Collation> collations;  // one per column
  // Per column, its name fields (`ColumnSpec::name`, `qualifier`: a join's
  // `*` or an unaliased item `t.x` is named `x`, shown after `t`; "t0.a" or
  // an alias is given whole); empty when the query could not be described
  // or no name holds a '.' (then every name answers as a whole name).
  std::vector<ColumnSpec> names;
};
using RelationPtr = std::shared_ptr<const MaterializedRelation>;

// Relation name (lower case) -> relation.
class CteMap {
 public:
  CteMap clone() const { return *this; }
  // Adds the entry, returning the one it replaced (or null).
  RelationPtr insert(std::string name, RelationPtr rel);
  const MaterializedRelation* find(std::string_view name) const;
  RelationPtr get(std::string_view name) const;
  void erase(std::string_view name) { map_.erase(std::string(name)); }
  bool empty() const noexcept { return map_.empty(); }

 private:
  std::unordered_map<std::string, RelationPtr> map_;
};

// Installs `map` as the relations FROM names see on this thread and restores
// the previous ones when it goes. A null map hides every relation (a view's
// stored SELECT reads only the schema).
class RelationScope {
 public:
  explicit RelationScope(const CteMap* map);
  ~RelationScope();
  RelationScope(const RelationScope&) = delete;
  RelationScope& operator=(const RelationScope&) = delete;

 private:
  const CteMap* prev_;
};
// The relations an UPDATE or DELETE reads while it runs. What it writes is
// the stored table or view of its target's name, even where a CTE of the
// statement has that name, and the query that finds its rows names it so;
// every FROM item of its subqueries reads as a SELECT's would, such a CTE
// included. Where one has the target's name, the scope installs it under a
// name of its own, and the statement's expressions are made to read it by
// that name (`read_ctes_in`).
class TargetRelationScope {
 public:
  explicit TargetRelationScope(std::string_view target);
  TargetRelationScope(const TargetRelationScope&) = delete;
  TargetRelationScope& operator=(const TargetRelationScope&) = delete;

  // Whether a CTE has the target's name: only then is there anything to read
  // by another name.
  bool renames() const noexcept { return !cte_name_.empty(); }
  // Makes each FROM item of e's subqueries, at any depth, that names the
  // target (outside a WITH list of its own defining the name) read the CTE,
  // under the qualifier it had.
  void read_ctes_in(Expr& e) const;

 private:
  std::string target_;
  std::string cte_name_;
  std::optional<CteMap> relations_;
  std::optional<RelationScope> scope_;
};
// The relation a FROM name reaches on this thread, or null.
const MaterializedRelation* find_cte_relation(std::string_view from_name);
const CteMap* current_relations() noexcept;

// Column descriptions of a relation: its names and collations.
std::vector<ColumnSpec> relation_column_specs(const MaterializedRelation& rel);

// A query with its WITH list, under the caller's relations.
SqlResult<QueryResult> execute_query(StatementContext& ctx, const SelectQuery& query, const CteMap& relations);
// One body under the given relations. INSERT, UPDATE and DELETE bodies run
// only in a write transaction; their RETURNING rows are the result, and
// without RETURNING the result has no columns and no rows.
SqlResult<QueryResult> execute_query_body(StatementContext& ctx, const SelectBody& body, const CteMap& relations);

// A query in the write transaction whose WITH list or body may change data.
// A data-modifying body gives its own result (a row count, or its RETURNING
// rows). The whole query runs in a savepoint: a failing part undoes it all.
SqlResult<ExecutionResult> materialize_statement_ctes(StatementContext& ctx, const SelectQuery& query,
                                                      const CteMap& relations);
// One body of any kind in the write transaction; its subqueries, at every
// level, read the given relations (trigger bodies it fires do not).
SqlResult<ExecutionResult> execute_query_body_in_write_txn(StatementContext& ctx, const SelectBody& body,
                                                           const CteMap& relations);

// A query over one simple CTE rewritten to read the CTE's table directly
// (so the single-table shapes apply); none when the rewrite does not apply.
std::optional<SelectStmt> inline_single_cte(const SelectQuery& query);

using RunCteBody = std::function<SqlResult<MaterializedRelation>(const SelectBody&, const CteMap&)>;
// Materialises the definitions in order into a copy of `relations`.
SqlResult<CteMap> materialize_ctes(std::span<const CteDefinition> definitions, bool recursive,
                                   const CteMap& relations, const core::CancelToken* cancel,
                                   const RunCteBody& run_body);

// Whether some SELECT of the body names `name` in FROM or JOIN (compounds
// searched left then right; subqueries and derived tables are not).
bool query_references_name(const SelectBody& body, std::string_view name);

// The collation of each output column of a body (its first SELECT decides,
// as the relations in force on this thread resolve its FROM names); all
// BINARY when they cannot be worked out or their count is not `width`.
std::vector<Collation> body_output_collations(StatementContext& ctx, const SelectBody& body, std::size_t width);
// The same for a whole query, its WITH list included.
std::vector<Collation> query_output_collations(StatementContext& ctx, const SelectQuery& query, std::size_t width);
// The same for one SELECT body.
std::vector<Collation> output_collations(StatementContext& ctx, const SelectStmt& select, std::size_t width);

// Per output name of a result, its name fields (`ColumnSpec::name`,
// `qualifier`, `qualifier_role`) as the query's description tells them; a
// name the description does not show so is kept whole, its split unknown
// when it holds a '.'. Only a name holding a '.' can have a qualifier:
// without one nothing is described, and the answer is empty (every name
// whole).
std::vector<ColumnSpec> query_output_names(StatementContext& ctx, const SelectQuery& query,
                                           std::span<const std::string> names);
std::vector<ColumnSpec> body_output_names(StatementContext& ctx, const SelectBody& body,
                                          std::span<const std::string> names);

// Both of the above for one result, from one description of its query.
struct OutputNaming {
  std::vector<Collation> collations;
  std::vector<ColumnSpec> names;
};
OutputNaming query_output_naming(StatementContext& ctx, const SelectQuery& query, std::span<const std::string> names);
OutputNaming body_output_naming(StatementContext& ctx, const SelectBody& body, std::span<const std::string> names);

// Whether a list of names holds `name` under ASCII case folding.
bool name_in_list(std::span<const std::string> names, std::string_view name);

}  // namespace quorvel::sql
