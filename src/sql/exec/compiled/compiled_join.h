#pragma once
// Prebuilt plans of SELECTs over joined plain tables, held by a compiled
// SELECT: the joined (non-driving) tables are read once per data key, with
// only the columns the query reads, and kept in the statement's join input
// cache; each execution reads only the driving table (or the one row its
// primary key pins) and runs the join steps and the row pipeline.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/join/join_driver.h"
#include "sql/parser/expr.h"
#include "sql/session/handlers.h"
#include "sql/session/result.h"
#include "sql/values/decode_plan.h"
#include "sql/values/schema.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

struct JoinPlanTable {
  TableSchema table;
  std::string qualifier;      // alias, else the name; ASCII-lowercased
  std::string relation_name;  // as written
};

// One join step: its equality keys over the concatenated columns so far.
struct JoinPlanStep {
  EquiJoinKeys keys;
  // One key pair that is the whole ON condition: an integer-key map can answer it.
  bool single_key = false;
  // A single-key INNER step whose left key is the driving table's one
  // primary-key column, no earlier step reordering the rows: when the
  // driving rows come in key order, both sides can be merged.
  bool merge = false;
  // How many of the plan's columns the tables joined through this step
  // give (their concatenated columns lead `JoinPlan::columns`).
  std::size_t width = 0;
};

struct JoinPlan {
  // The driving (FROM) table, then the joined tables in join order.
  std::vector<JoinPlanTable> tables;
  std::vector<JoinPlanStep> steps;
  // The concatenated columns of every table, in table order.
  std::vector<ColumnSpec> columns;
  // The columns each table contributes and those read after the join; none
  // when the query reads whole rows.
  std::optional<JoinNeededColumns> needed;
  // The driving table's primary key pinned by the WHERE.
  std::optional<std::vector<KeyItem>> driving_key;
  // Decodes a looked-up driving row (its needed columns).
  DecodePlan driving_decode;
  // The statement the plan runs when its WHERE gave the join its keys (a
  // FROM list linked by equalities); none to run the statement as written.
  std::shared_ptr<const SelectStmt> keyed_select;
};

// The joined tables' rows (tables 1..n-1) under one data key, and per step
// the hash entry of its right rows: the integer-key map of a single-key step
// (none when some right key is neither NULL nor INTEGER), else the hash
// table over its equality keys; nothing for a step without equality keys.
// Inputs that serve one execution only (over the size limit) leave out the
// map of a step that can be merged: it would be built for one use.
struct JoinInputs {
  CompiledDataKey key;
  std::vector<RowTable> rows;
  std::vector<std::optional<IntegerKeyMap>> integer_maps;
  std::vector<std::optional<JoinHashTable>> hash_tables;
};

// Lookup and fill both happen under the mutex.
struct JoinInputCache {
  static constexpr std::size_t kMaxValues = 0x40000;
  // Inputs of more values than this serve one execution only.
  std::size_t max_values = kMaxValues;
  std::mutex mutex;
  std::shared_ptr<const JoinInputs> inputs;
};

std::optional<JoinPlan> build_join_plan(const SchemaCache& schema, const SelectStmt& select);
SqlResult<QueryResult> execute_join_plan(txn::ReadTxn& snapshot, const JoinPlan& plan, JoinInputCache& cache,
                                         const SelectStmt& select, std::span<const Value> params);

}  // namespace quorvel::sql
