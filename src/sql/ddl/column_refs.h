#pragma once
// References to one column of one table inside stored SQL texts: the table's
// own expressions (DEFAULT, CHECK, generated columns, index keys and
// predicates), view and materialized-view bodies, and trigger conditions and
// bodies. The texts go through the relation walk of the catalog
// (`rename_column_in_text`), which resolves names through scopes, CTEs,
// aliases and qualifiers as the engine reads them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The table's stored name and the column's name, both lower-cased.
struct ColumnUse {
  std::string table;
  std::string column;
};

// The columns of stored relations as the cache tells them: a table's own, a
// view's as its description gives them.
RelationColumns cached_relation_columns(const SchemaCache& cache);

// An expression stored in the table's own definition, rewritten; none when
// nothing named the column. (Which columns such an expression reads is the
// evaluator's answer: `collect_referenced_columns`.)
SqlResult<std::optional<std::string>> rename_in_table_expr(std::string_view sql, const ColumnUse& ref,
                                                           std::string_view new_name);

// A stored query (view or materialized-view body): whether a reference names
// the column (a `*` over the table does not count), and the text renamed.
SqlResult<bool> query_uses_column(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref);
SqlResult<RenamedText> rename_in_query(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref,
                                       std::string_view new_name);

// A trigger: its WHEN condition, its body and, for a trigger on the table,
// its UPDATE OF lists.
SqlResult<bool> trigger_uses_column(const TriggerDef& trigger, const SchemaCache& cache, const ColumnUse& ref);
SqlResult<std::optional<TriggerDef>> rename_in_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                       const ColumnUse& ref, std::string_view new_name);

// Where a trigger's texts stand: its table's rows as NEW and OLD.
ReaderPlace trigger_place(const TriggerDef& trigger);

// A stored query's output columns as the engine describes them; none when
// they cannot be told without running it.
std::optional<std::vector<ColumnSpec>> described_columns(const SchemaCache& cache, std::string_view sql);
// The same for a text already parsed (`parse_with_fallback`), taken.
std::optional<std::vector<ColumnSpec>> described_columns(const SchemaCache& cache,
                                                         std::vector<ast::Statement>&& parsed);

// The output column names of the views and materialized views that read a
// table, told before a rename of the table or one of its columns and
// compared after it: a rename never changes what a reader's columns are
// called. A column keeps its own name (b of `t.b`); the qualifier it showed
// may be dropped (`t.z AS b`) but never changed (a join's `*` keeps `t.a`).
// Materialized views' queries as described after a rename, by key, for
// callers that described them already.
using DescribedReaders = std::map<std::string, std::optional<std::vector<ColumnSpec>>, std::less<>>;

class ReaderColumnNames {
 public:
  ReaderColumnNames() = default;
  ReaderColumnNames(const SchemaCache& cache, const std::string& table);
  // A reader whose columns were told before (`view`: a view, else a
  // materialized view).
  void note(std::string label, bool view, std::string key, std::vector<ColumnSpec> columns) {
    readers_.push_back({std::move(label), view, std::move(key), std::move(columns)});
  }
  // The first reader whose columns are now named otherwise, with what
  // changed; none when every reader kept its names. A reader in `known` is
  // taken as described there.
  struct Changed {
    std::string reader;
    std::string why;
  };
  std::optional<Changed> first_changed(const SchemaCache& cache, const DescribedReaders& known = {}) const;

 private:
  struct Reader {
    std::string label;
    bool view = true;
    std::string key;
    std::vector<ColumnSpec> columns;
  };
  std::vector<Reader> readers_;
};

}  // namespace quorvel::sql
