/*
 * Recognises a nearest-neighbour query, one ordered by the distance from a vector column to a
 * constant vector with a LIMIT, and turns it into a plan for an ANN index. Planning checks the
 * query's shape, finds an index for the column and metric, then splits the WHERE into attribute
 * filters and a residual condition. An empty result means that this route does not apply; errors
 * are kept for a query vector of the wrong size and for a LIMIT or OFFSET that fails to evaluate.
 * Running the plan is left to a hook that must be registered before statements start.
 */
#include "sql/exec/scan/ann_topk.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/parser/placement.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

// Filled once at registration, before statements run; read without a lock.
AnnTopkHooks g_hooks;
// Set after g_hooks is filled, with release order, so a reader that sees true through its acquire
// load also sees the complete hooks.
std::atomic<bool> g_set{false};

// These numbers are compared with the `option` of an ANN index, so both must use the same
// numbering.
std::optional<std::uint8_t> distance_metric(BinaryOpKind op) {
  switch (op) {
    case BinaryOpKind::VectorL2: return 0;
    case BinaryOpKind::VectorInner: return 1;
    case BinaryOpKind::VectorCosine: return 2;
    default: return std::nullopt;
  }
}

bool has_column_ref(const Expr& e) {
  return expr_any(e, [](const Expr& x) { return x.is<Expr::Column>() || x.is<Expr::QualifiedColumn>(); });
}

// The first ANN index over exactly this column with this metric.
const IndexDef* ann_index_for(const TableSchema& table, std::size_t column, std::uint8_t metric) {
  for (const IndexDef& d : table.indexes()) {
    if (d.kind != IndexKind::Ann || d.option != metric || d.key_parts.size() != 1) continue;
    const IndexKeyPart& p = d.key_parts[0];
    if (!p.is_expression() && p.column == column) return &d;
  }
  return nullptr;
}

constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// A constant compared with a filter column, in the column's type. Kept: the
// value to match; dropped: it can never match (a fractional REAL against an
// INTEGER column); residual: the conjunct cannot become an attribute filter.
enum class Coerced : std::uint8_t { Kept, Dropped, Residual };

Coerced coerce_to_column(Value& v, const DataType& type) {
  if (v.is_null()) return Coerced::Residual;
  if (value_data_type(v) == type) return Coerced::Kept;
  if (type.kind == ValueKind::Real && v.is(ValueKind::Integer)) {
    const std::int64_t i = v.as_integer();
    if (std::fabs(static_cast<double>(i)) > kExactIntegerBound) return Coerced::Residual;
    v = Value::real(static_cast<double>(i));
    return Coerced::Kept;
  }
  if (type.kind == ValueKind::Integer && v.is(ValueKind::Real)) {
    const double r = v.as_real();
    // NaN and the infinities are dropped along with fractions, which also keeps them away from the
    // integer cast below.
    if (!std::isfinite(r) || std::trunc(r) != r) return Coerced::Dropped;
    if (std::fabs(r) > kExactIntegerBound) return Coerced::Residual;
    v = Value::integer(static_cast<std::int64_t>(r));
    return Coerced::Kept;
  }
  return Coerced::Residual;
}

// The attribute filter of one conjunct (`col = const` or `col IN (consts)`
// on a filter column); none when the conjunct stays residual.
std::optional<AnnAttributeFilter> attribute_filter_of(const Expr& conjunct, const TableSchema& table,
                                                      std::span<const std::uint16_t> filter_columns,
                                                      const RowEvalEnv& env) {
  const Expr* column = nullptr;
  std::vector<const Expr*> values;
  if (const auto* b = conjunct.get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::Eq) {
    // The column is looked for on the left only, so `5 = col` stays residual.
    column = b->left.get();
    values.push_back(b->right.get());
  } else if (const auto* in = conjunct.get_if<Expr::InList>(); in && !in->negated) {
    column = in->expr.get();
    for (const Expr& item : in->list) values.push_back(&item);
  } else {
    return std::nullopt;
  }
  if (!column->is<Expr::Column>() && !column->is<Expr::QualifiedColumn>()) return std::nullopt;
  const auto pos = table_column_of(table, *column);
  if (!pos) return std::nullopt;
  const auto at = std::find(filter_columns.begin(), filter_columns.end(), *pos);
  if (at == filter_columns.end()) return std::nullopt;
  const ColumnSpec& spec = table.columns()[*pos];
  AnnAttributeFilter f;
  // The attribute is the position within the index's filter columns, not the table's column
  // number: with filter columns 4 and 7, table column 7 is attribute 1.
  f.attribute = static_cast<std::size_t>(at - filter_columns.begin());
  ByteBuffer enc;
  for (const Expr* e : values) {
    // One value that depends on the row, fails to evaluate or cannot be coerced sends the entire
    // conjunct to the residual, since a partial key list would lose matching rows.
    if (has_column_ref(*e)) return std::nullopt;
    auto v = eval_constant(*e, env);
    if (!v) return std::nullopt;
    switch (coerce_to_column(*v, spec.data_type)) {
      case Coerced::Residual: return std::nullopt;
      // Continues with the next value, so `col IN (1, 2.5)` on an INTEGER column keeps only 1. If
      // every value is dropped the filter has no keys and allows nothing, which is right for `col
      // = 2.5`.
      case Coerced::Dropped: continue;
      case Coerced::Kept: break;
    }
    enc.clear();
    encode_key_value_collated(*v, spec.key_collation, enc);
    f.keys.emplace_back(enc.begin(), enc.end());
  }
  // Sorted order is required by the binary search in `allows`.
  std::sort(f.keys.begin(), f.keys.end());
  f.keys.erase(std::unique(f.keys.begin(), f.keys.end()), f.keys.end());
  return f;
}

}  // namespace

bool AnnAttributeFilter::allows(std::string_view key) const {
  return std::binary_search(keys.begin(), keys.end(), key, std::less<>());
}

SqlResult<std::optional<AnnTopKPlan>> plan_ann_topk(const SelectStmt& s, const TableSchema& table,
                                                    const RowEvalEnv& env) {
  using None = std::optional<AnnTopKPlan>;
  // Grouping, DISTINCT, joins and the like need more than the k nearest rows of one stored table,
  // so any of them rules the index out.
  if (s.order_by.size() != 1 || !s.limit || !s.group_by.empty() || s.having || !s.joins.empty() || s.distinct ||
      s.from_subquery || s.from_args || s.from_json_table || select_contains_subquery(s)) {
    return None();
  }
  for (const ProjectionItem& it : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&it.node);
    if (e && (expr_contains_aggregate(e->expr, false) || expr_contains_window_function(e->expr))) return None();
  }
  const OrderByItem& o = s.order_by[0];
  // Only ascending distance fits, as a descending order asks for the farthest rows. The distance
  // must be written out in ORDER BY, not named by output position or alias.
  if (o.descending || o.output_ordinal || o.output_name) return None();
  const auto* op = o.expr.get_if<Expr::BinaryOp>();
  if (!op) return None();
  const auto metric = distance_metric(op->op);
  // The column must be the unqualified left operand; a constant on the left is not matched.
  if (!metric || !op->left->is<Expr::Column>()) return None();
  const auto pos = table_column_of(table, *op->left);
  if (!pos || !table.columns()[*pos].data_type.is_vector()) return None();
  const std::uint32_t dim = table.columns()[*pos].data_type.dim;
  if (has_column_ref(*op->right)) return None();
  auto q = eval_constant(*op->right, env);
  if (!q || !q->is(ValueKind::Vector)) return None();
  // Checked before the index search, so a vector of the wrong size is an error even when the table
  // has no ANN index.
  if (q->as_vector().size() != dim) {
    return sql_fail(SqlError::invalid_value(
        fmt::format("ANN query vector dim {} does not match column dim {} (column {}.{})", q->as_vector().size(), dim,
                    table.name(), table.columns()[*pos].name)));
  }
  const IndexDef* index = ann_index_for(table, *pos, *metric);
  // The upper limit on dim lets the plan store it in 16 bits further down.
  if (index == nullptr || dim == 0 || dim > UINT16_MAX) return None();
  // The index stores row ids: the values of a single INTEGER primary key.
  if (table.primary_key().size() != 1 ||
      table.columns()[table.primary_key()[0]].data_type.kind != ValueKind::Integer) {
    return None();
  }
  AnnTopKPlan p;
  p.filter_columns = index->ann_filter_cols;
  if (s.where_clause) {
    std::vector<Expr> residual;
    // With `cat` as the only filter column, `cat = 3 AND price < 10` yields one attribute filter
    // and leaves `price < 10` as the residual.
    for (const Expr* conjunct : split_conjuncts(*s.where_clause)) {
      if (auto f = attribute_filter_of(*conjunct, table, p.filter_columns, env)) {
        p.attribute_filters.push_back(std::move(*f));
      } else {
        residual.push_back(*conjunct);
      }
    }
    // A WHERE the index cannot narrow leaves too few hits: the exact path answers it.
    if (p.attribute_filters.empty()) return None();
    p.residual = conjoin_exprs(std::move(residual));
  }
  auto limit = eval_integer_expr(*s.limit, env);
  if (!limit) return std::unexpected(limit.error());
  // Evaluated before the LIMIT is tested for being below 1, so a failing OFFSET is reported even
  // with LIMIT 0. A negative offset counts as 0.
  if (s.offset) {
    auto offset = eval_integer_expr(*s.offset, env);
    if (!offset) return std::unexpected(offset.error());
    p.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*offset, 0));
  }
  if (*limit < 1) return None();
  // Holds the LIMIT alone: `LIMIT 10 OFFSET 5` gives k = 10 and offset = 5, so whoever runs the
  // plan must allow for the skipped rows.
  p.k = static_cast<std::uint64_t>(*limit);
  p.query_vector.assign(q->as_vector().begin(), q->as_vector().end());
  p.column = *pos;
  p.dim = static_cast<std::uint16_t>(dim);
  p.metric = *metric;
  // True only for an explicit NULLS LAST; without a NULLS clause it stays false.
  p.nulls_last = o.nulls_first.has_value() && !*o.nulls_first;
  return std::optional<AnnTopKPlan>(std::move(p));
}

void set_ann_topk_hooks(const AnnTopkHooks& hooks) noexcept {
  // The hooks must be written before the flag is stored, and no statement may be reading them
  // meanwhile, because the copy itself takes no lock.
  g_hooks = hooks;
  g_set.store(true, std::memory_order_release);
}

const AnnTopkHooks& ann_topk_hooks() noexcept {
  static const AnnTopkHooks kNone;
  return g_set.load(std::memory_order_acquire) ? g_hooks : kNone;
}

SqlResult<std::optional<QueryResult>> try_ann_topk(StatementContext& ctx, const SelectStmt& stmt,
                                                   const TableSchema& table, const AnnTopKPlan& plan) {
  const auto hook = ann_topk_hooks().try_ann_topk;
  // Without a registered hook the result is empty, as if no plan had applied; otherwise the hook's
  // answer or error is passed on unchanged.
  if (hook == nullptr) return std::nullopt;
  return hook(ctx, stmt, table, plan);
}

}  // namespace quorvel::sql
