#pragma once
// Per-row steps of the table scans: decoding stored entries (partially when a
// plan says how), stored-bytes pre-filters for a WHERE that is one column
// comparison, BETWEEN or JSONB containment, and WHERE clauses compiled once
// per scan against the table's column positions.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/values/row_table.h"
#include "sql/parser/expr.h"
#include "sql/values/decode_plan.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// A decode plan split for a filter: what the filter reads, then the rest.
struct SplitDecodePlan {
  DecodePlan filter;
  DecodePlan completion;
};

// The decoding context callers pass for tables with VIRTUAL generated columns.
struct ScanFilter {
  DecodePlan full;
  std::optional<SplitDecodePlan> split;  // built for a WHERE
  const ColumnMap* column_map = nullptr;
  const Expr* where = nullptr;
};

// None when the table has no VIRTUAL generated column.
SqlResult<std::optional<ScanFilter>> build_generated_columns_plan(const TableSchema& table, const Expr* where,
                                                                  const core::CancelToken* cancel);

// Where a pre-filtered column lives.
struct ColumnLocation {
  enum class Kind : std::uint8_t { NotUsable, Key, Stored } kind = Kind::NotUsable;
  std::size_t key_position = 0;
  std::size_t key_count = 0;
  std::uint16_t slot = 0;
  std::optional<Value> absent_value;  // what a row stored before the column existed holds
};

struct ColumnOffset {
  BinaryOpKind op = BinaryOpKind::Add;  // Add or Sub
  Value literal;
  bool constant_first = false;
};

struct ColumnComparison {
  BinaryOpKind op = BinaryOpKind::Eq;
  Value constant;
  ColumnLocation location;
  std::optional<ColumnOffset> offset;
};

struct ColumnBetween {
  Value low;
  Value high;
  bool negated = false;
  ColumnLocation location;
};

// `column IN (set)` of INTEGER constants on an INTEGER column, tested on the
// stored bytes.
struct ColumnIntegerSet {
  std::vector<std::int64_t> values;  // ascending
  ColumnLocation location;
  // The values as bits from values.front() on, when they span few integers:
  // a row's test is then one bit instead of a search.
  std::vector<std::uint64_t> dense;

  // Fills `dense` when the values allow it; call after `values` is set.
  void index_values();
  bool contains(std::int64_t v) const noexcept;
};

std::optional<ColumnComparison> extract_column_comparison(const Expr& where, const TableSchema& table,
                                                          const RowEvalEnv& env);
std::optional<ColumnBetween> extract_column_between(const Expr& where, const TableSchema& table,
                                                    const RowEvalEnv& env);
SqlResult<bool> eval_column_comparison(const ColumnComparison& c, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value);
SqlResult<bool> eval_column_between(const ColumnBetween& b, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value);
// True or false when the stored value decides; none when it is neither NULL
// nor an INTEGER (the evaluator then decides).
SqlResult<std::optional<bool>> eval_column_integer_set(const ColumnIntegerSet& s, std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> value);

// A WHERE compiled against column positions.
struct CompiledFilter {
  enum class Kind : std::uint8_t { Constant, Column, Parameter, Binary, Unary, IsNull, IsNotNull, Other };
  Kind kind = Kind::Other;
  Value constant;
  std::size_t index = 0;  // column position or parameter number
  BinaryOpKind binary = BinaryOpKind::Add;
  UnaryOpKind unary = UnaryOpKind::Neg;
  Collation collation = Collation::Binary;
  std::vector<CompiledFilter> children;
  const Expr* expr = nullptr;  // Other
  CompiledExpr program;        // Other, compiled once for every row
};

CompiledFilter compile_filter(const Expr& e, const ColumnMap& columns);
SqlResult<Value> eval_filter_node(const CompiledFilter& f, std::span<const Value> row, const ColumnMap& columns,
                                  const RowEvalEnv& env);

// Decodes stored entries of one table into rows of a RowTable, reusing one
// scratch row so that decoding allocates nothing per row.
class RowDecoder {
 public:
  explicit RowDecoder(const TableSchema& table);
  const TableSchema& table() const noexcept { return *table_; }
  // Decodes the whole logical row (VIRTUAL columns computed).
  SqlStatus decode_full(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                        const core::CancelToken* cancel);
  SqlStatus decode_with(const DecodePlan& plan, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                        const core::CancelToken* cancel);
  // Continues a partly decoded scratch row with another plan.
  SqlStatus complete_with(const DecodePlan& plan, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> value, const core::CancelToken* cancel);
  // Decodes the whole logical row into a new row of `out`; no row is left
  // behind on failure.
  SqlStatus decode_full_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                             const core::CancelToken* cancel, RowTable& out);
  SqlStatus decode_full_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                             const core::CancelToken* cancel, RowTableWriter& out);
  std::span<const Value> scratch() const noexcept { return scratch_; }
  // Moves the scratch row into a new row of the table.
  void emit(RowTable& out);

 private:
  // The whole row of a table without VIRTUAL columns into `row`, which holds
  // NULLs: every slot the entry does not fill stays NULL.
  SqlStatus decode_stored_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                              const core::CancelToken* cancel, std::span<Value> row);
  // Moves the scratch row into a new row of a table or a table's writer.
  template <class Out>
  void move_scratch_to(Out& out) {
    out.append_row_moved(scratch_);
    scratch_clear_ = scratch_.size() <= out.width();
  }
  // The direct route applies: no VIRTUAL column, and rows of the full width.
  bool decodes_direct(std::size_t width) const noexcept { return direct_ && width == full_.logical_count; }
  SqlStatus decode_into_scratch(const DecodePlan& plan, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> value, const core::CancelToken* cancel);

  const TableSchema* table_;
  DecodePlan full_;
  std::vector<Value> scratch_;
  // Every scratch value is NULL (fresh, or just moved out by emit).
  bool scratch_clear_ = true;
  // The full plan computes nothing: rows decode straight into their slots.
  bool direct_ = false;
  // Per primary-key value in key order: its row slot, or kNoKeySlot.
  static constexpr std::size_t kNoKeySlot = static_cast<std::size_t>(-1);
  std::vector<std::size_t> key_slots_;
};

// Decodes one entry (partially when the scan filter says how), keeps it in
// `out` when the filter holds. True when a row was appended.
SqlResult<bool> decode_and_filter_row(RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const Expr* filter,
                                      const ScanFilter* scan_filter, const RowEvalEnv& env, RowTable& out);

// The WHERE of a scan that may test many rows, bound to the decoded row's
// columns at its second row (a lookup of one row does not pay for binding):
// walking the expression tree per row resolves every name and collation
// again, and tests an IN list item by item. Used by one thread at a time.
class RowFilter {
 public:
  RowFilter() = default;
  // No filter for a null `where`.
  static RowFilter bind(const Expr* where, const TableSchema& table, const ScanFilter* scan_filter);
  explicit operator bool() const noexcept { return expr_ != nullptr; }
  SqlResult<Value> eval(std::span<const Value> row, const ColumnMap& columns, const RowEvalEnv& env) const;

 private:
  const Expr* expr_ = nullptr;
  const ColumnMap* columns_ = nullptr;
  mutable std::unique_ptr<Expr> inlined_;  // what program_ was compiled from, when not expr_
  mutable CompiledExpr program_;
  mutable bool used_ = false;
};

// A copy of `where` whose top-level IN lists of parameters (long enough for
// the compiled set probe) hold the parameters' values as literals, which
// compare the same; none when it has no such list. The compiled form of a
// list probes a set only when its items are constants.
std::unique_ptr<Expr> inline_in_list_parameters(const Expr& where, std::span<const Value> params);
// The filter as it is compiled for `params`: the inlined copy when there is
// one (kept in `holder`, which must outlive the result), else `where`.
CompiledExpr compile_with_parameters(const Expr& where, const ColumnMap& columns, std::span<const Value> params,
                                     std::unique_ptr<Expr>& holder);
SqlResult<bool> decode_and_filter_row(RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const RowFilter& filter,
                                      const ScanFilter* scan_filter, const RowEvalEnv& env, RowTable& out);

// The filter state of one full scan, chosen once.
struct FullScanFilter {
  const Expr* where = nullptr;
  const ScanFilter* scan_filter = nullptr;
  std::optional<ColumnComparison> comparison;
  std::optional<ColumnBetween> between;
  std::optional<ColumnIntegerSet> integer_set;
  struct Jsonb {
    Value constant;
    std::uint16_t slot = 0;
  };
  std::optional<Jsonb> jsonb;
  std::optional<CompiledFilter> compiled;
  std::optional<SplitDecodePlan> plan;
  // The scan filter's WHERE, bound to its columns after the first row.
  RowFilter bound;

  // Whether each row is tested on its stored bytes (no WHERE, a column
  // comparison, BETWEEN or INTEGER set), so that copies of the filter may
  // test rows on other threads: nothing it evaluates reads the statement's
  // per-thread state (the set's fallback evaluates `column IN (constants)`).
  bool tests_stored_bytes() const noexcept { return !where || comparison || between || integer_set; }
  // A copy of such a filter for another thread; its WHERE binds afresh.
  FullScanFilter copy_for_thread(const TableSchema& table) const;
};

SqlResult<FullScanFilter> prepare_full_scan_filter(const TableSchema& table, const Expr* where,
                                                   const ScanFilter* scan_filter, const RowEvalEnv& env);
// Decides one entry of a full scan; appends the row when it passes.
SqlResult<bool> filter_full_scan_cell(const FullScanFilter& f, RowDecoder& dec, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value, const RowEvalEnv& env, RowTable& out);

}  // namespace quorvel::sql
