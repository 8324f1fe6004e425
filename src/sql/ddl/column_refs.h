#pragma once
// References to one column of one table inside stored SQL texts: the table's
// own expressions (DEFAULT, CHECK, generated columns, index keys and
// predicates), view and materialized-view bodies, and trigger conditions and
// bodies. Texts are parsed and rendered back, so only identifiers that name
// the column are found or changed, never a longer name or a string literal.
#include <optional>
#include <string>
#include <string_view>

#include "sql/catalog/schema_cache.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The table's stored name and the column's name, both lower-cased.
struct ColumnUse {
  std::string table;
  std::string column;
};

// An expression stored in the table's own definition, rewritten; none when
// nothing named the column. (Which columns such an expression reads is the
// evaluator's answer: `collect_referenced_columns`.)
SqlResult<std::optional<std::string>> rename_in_table_expr(std::string_view sql, const ColumnUse& ref,
                                                           std::string_view new_name);

// A stored query (view or materialized-view body). A renamed column that the
// query outputs under its own name keeps that output name through an alias.
SqlResult<bool> query_uses_column(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref);
SqlResult<std::optional<std::string>> rename_in_query(std::string_view sql, const SchemaCache& cache,
                                                      const ColumnUse& ref, std::string_view new_name);

// A trigger: its WHEN condition, its body and, for a trigger on the table,
// its UPDATE OF lists.
SqlResult<bool> trigger_uses_column(const TriggerDef& trigger, const SchemaCache& cache, const ColumnUse& ref);
SqlResult<std::optional<TriggerDef>> rename_in_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                       const ColumnUse& ref, std::string_view new_name);

}  // namespace quorvel::sql
