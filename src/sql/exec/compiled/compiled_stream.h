#pragma once
// Plain whole-table SELECTs (a SELECT list over one table, no other clause)
// read straight from the table's leaf pages: once into a result, with the
// leaf-page list cached per data key, or row by row as a stream that owns its
// read snapshot.
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ids.h"
#include "sql/catalog/schema_cache.h"
#include "sql/exec/scan/prepared_scan.h"
#include "sql/parser/statement.h"
#include "sql/session/handlers.h"
#include "sql/session/result.h"
#include "sql/values/decode_plan.h"
#include "txn/scan_cache.h"

namespace quorvel::sql {

// The per-call plan of a whole-table read.
struct CachedSelectPlan {
  std::string table_name;
  TableSchema table;
  FilterDecodePlan decode;
  std::vector<std::string> columns;
  // Decodes the table columns the SELECT list reads.
  DecodePlan row_decode;
};

std::optional<CachedSelectPlan> build_cached_select_plan(const SchemaCache& schema, const Statement& stmt);

// The leaf list of the table last read (page ids of one committed state; the
// storage side reuses it only for snapshots of the same generation), dropped
// when a snapshot of another transaction manager comes along.
struct LeafPageCache {
  std::mutex mutex;
  std::uint64_t manager_id = 0;
  std::shared_ptr<txn::LeafListCache> leaves;
  std::shared_ptr<txn::LeafListCache> for_key(const CompiledDataKey& key);
};

// None when the statement does not qualify.
SqlResult<std::optional<QueryResult>> read_whole_table(txn::ReadTxn& snapshot, SessionState& session,
                                                       const Statement& stmt, LeafPageCache& cache);
// The snapshot handed back when the statement does not qualify.
SqlResult<RowStreamOpening> open_whole_table_stream(SessionState& session, const Statement& stmt,
                                                    std::unique_ptr<txn::ReadTxn> snapshot);

}  // namespace quorvel::sql
