/*
 * Gives each window call a sort order over the input rows and cuts that order into partitions and
 * peer groups. build_window_sort_groups maps every call to a group. The first
 * materialize_window_group for a group evaluates its keys, sorts and stores the result, and later
 * calls of the group reuse it. release_window_group drops the data at the group's last call, so
 * calls are meant to run in index order. compute_peer_ranges then works on one partition, reading
 * the stored keys instead of evaluating expressions again.
 */
#include "sql/exec/window/window_partition.h"

#include <map>

#include "sql/eval/eval.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/values/compare.h"

namespace quorvel::sql {

namespace {

// NULL is settled before any comparison and equals NULL, so rows with NULL keys fall into one
// partition or peer group.
bool key_values_equal(const Value& a, const Value& b, Collation c) noexcept {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) return compare_text_collated(c, a.as_text(), b.as_text()) == 0;
  return Value::compare(a, b) == 0;
}

// The sort items of a call: its PARTITION BY keys ascending with NULLs
// first, then its ORDER BY items.
std::vector<SortKeySpec> window_sort_items(const WindowCall& call, const ColumnMap& map) {
  // PARTITION BY keys must form the prefix, because partition_keys is only a count and the code
  // splits items and key rows at that position.
  std::vector<SortKeySpec> items;
  for (const Expr& p : call.partition_by) items.push_back({false, true, expr_order_collation(p, map)});
  for (const OrderByItem& o : call.order_by) {
    items.push_back({o.descending, o.nulls_first, expr_order_collation(o.expr, map)});
  }
  return items;
}

}  // namespace

SqlResult<std::size_t> window_cell_count(std::size_t rows, std::size_t width) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(rows, width, &r)) return fail_invalid("window temporary size overflow");
  return r;
}

std::optional<std::size_t> resolve_key_column(const Expr& e, const ColumnMap& map) {
  // Looking through COLLATE loses nothing: the caller takes the collation from the whole
  // expression and keeps it beside the column.
  const Expr* x = &e;
  while (auto* c = x->get_if<Expr::Collate>()) x = c->expr.get();
  if (auto* col = x->get_if<Expr::Column>()) {
    auto r = map.resolve(col->name);
    if (!r) return std::nullopt;
    return *r;
  }
  if (auto* in = x->get_if<Expr::InputRef>()) return static_cast<std::size_t>(in->index);
  return std::nullopt;
}

SqlResult<WindowSortGroups> build_window_sort_groups(std::span<const WindowCall> calls, const ColumnMap& map,
                                                     const core::CancelToken* cancel) {
  WindowSortGroups out;
  // The count of partition keys is part of the map key because the column list alone is ambiguous:
  // PARTITION BY a ORDER BY b and PARTITION BY a, b both list a, b but cut different partitions.
  std::map<std::pair<std::size_t, std::vector<WindowSortKey>>, std::size_t> shared;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (auto s = check_cancel_every_256(k, cancel); !s) return std::unexpected(s.error());
    const WindowCall& call = calls[k];
    std::vector<WindowSortKey> keys;
    bool plain = true;
    auto add = [&](const Expr& e, bool desc, bool nulls_first) {
      auto col = resolve_key_column(e, map);
      if (!col) {
        plain = false;
        return;
      }
      keys.push_back({*col, expr_order_collation(e, map), desc, nulls_first});
    };
    for (const Expr& p : call.partition_by) add(p, false, true);
    // An unset NULL placement becomes first for ascending and last for descending, so ORDER BY a
    // and ORDER BY a NULLS FIRST produce the same key and share a group.
    for (const OrderByItem& o : call.order_by) add(o.expr, o.descending, o.nulls_first.value_or(!o.descending));
    std::size_t g = out.groups.size();
    if (plain) {
      // A new key takes the next group index and an existing one returns the index stored earlier.
      // If calls 0 and 2 match and call 1 sorts by a computed expression, group_of_call is 0, 1,
      // 0.
      auto [it, fresh] = shared.try_emplace({call.partition_by.size(), std::move(keys)}, g);
      g = it->second;
      if (fresh) out.groups.emplace_back();
    } else {
      out.groups.emplace_back();
    }
    // Calls are visited in ascending order, so the last write leaves the highest index of the
    // group, here 2 for group 0 and 1 for group 1.
    out.groups[g].last_user = k;
    out.group_of_call.push_back(g);
  }
  return out;
}

SqlResult<const WindowSortedData*> materialize_window_group(std::size_t call_index, WindowSortGroups& groups,
                                                            const WindowCall& call, const RowTable& rows,
                                                            const ColumnMap& map, const RowEvalEnv& env) {
  if (core::cancelled(env.cancel)) return sql_fail(SqlError::interrupted());
  WindowSortGroup& group = groups.groups[groups.group_of_call[call_index]];
  // The returned pointer refers into the group itself and is valid only until release_window_group
  // resets it.
  if (group.sorted) return &*group.sorted;
  WindowSortedData data;
  data.items = window_sort_items(call, map);
  data.partition_keys = call.partition_by.size();
  const std::size_t n = rows.size(), w = data.items.size();
  if (auto size = window_cell_count(n, w); !size) return std::unexpected(size.error());
  std::vector<CompiledExpr> exprs;
  // Compiled in the order of window_sort_items, since exprs[i] fills key[i], which is compared
  // under items[i].
  for (const Expr& p : call.partition_by) exprs.push_back(CompiledExpr::compile(p, map));
  for (const OrderByItem& o : call.order_by) exprs.push_back(CompiledExpr::compile(o.expr, map));
  data.keys = WindowRowBuffer(w);
  data.keys.reserve(n);
  EvalContext ctx;
  ctx.columns = &map;
  ctx.params = env.params;
  ctx.cancel = env.cancel;
  for (std::size_t r = 0; r < n; ++r) {
    if (auto s = check_cancel_every_256(r, env.cancel); !s) return std::unexpected(s.error());
    ctx.row = rows[r];
    auto key = data.keys.append_row();
    for (std::size_t i = 0; i < w; ++i) {
      auto v = exprs[i].eval(ctx, env.slots);
      if (!v) return std::unexpected(std::move(v.error()));
      key[i] = std::move(*v);
    }
  }
  // The order of compare_window_rows, the first key's prefix deciding most pairs.
  auto perm = sorted_key_row_positions(data.keys, data.items, env.cancel);
  if (!perm) return std::unexpected(perm.error());
  data.permutation = std::move(*perm);
  const std::size_t p = data.partition_keys;
  std::size_t start = 0;
  // Equal partition keys are adjacent after the sort, so comparing neighbours finds every cut.
  // Keys x, x, y differ at i = 2, giving [0, 2) and then [2, 3). Without PARTITION BY the loop is
  // skipped.
  for (std::size_t i = 1; i < n && p > 0; ++i) {
    if (auto s = check_cancel_every_256(i, env.cancel); !s) return std::unexpected(s.error());
    auto a = data.keys[data.permutation[i - 1]];
    auto b = data.keys[data.permutation[i]];
    for (std::size_t k = 0; k < p; ++k) {
      if (!key_values_equal(a[k], b[k], data.items[k].collation)) {
        data.partitions.emplace_back(start, i);
        start = i;
        break;
      }
    }
  }
  // Closes the last partition. With no input rows this yields the single empty partition [0, 0).
  data.partitions.emplace_back(start, n);
  // Stored only once complete, so an error or cancellation above leaves the group unbuilt.
  group.sorted = std::move(data);
  return &*group.sorted;
}

void release_window_group(WindowSortGroups& groups, std::size_t call_index) noexcept {
  WindowSortGroup& group = groups.groups[groups.group_of_call[call_index]];
  if (group.last_user == call_index) group.sorted.reset();
}

bool rows_are_peers(std::span<const Value> a, std::span<const Value> b, std::span<const SortKeySpec> items,
                    std::size_t first_key) noexcept {
  for (std::size_t k = first_key; k < items.size(); ++k) {
    if (!key_values_equal(a[k], b[k], items[k].collation)) return false;
  }
  return true;
}

SqlStatus compute_peer_ranges(std::span<const std::size_t> slice, const WindowSortedData& data,
                              const core::CancelToken* cancel, std::vector<PeerRange>& out) {
  const std::size_t m = slice.size();
  out.assign(m, PeerRange{});
  if (m == 0) return {};
  const bool ordered = data.items.size() > data.partition_keys;
  std::size_t first = 0;
  // Runs one step past the last row so that the final group is closed too; testing e == m first
  // keeps slice[e] in range. Order keys 5, 5, 7 give {0, 1}, {0, 1}, {2, 2}: inclusive positions
  // within the slice, not input rows. Without ORDER BY the whole partition is one group.
  for (std::size_t e = 1; e <= m; ++e) {
    if (auto s = check_cancel_every_256(e, cancel); !s) return s;
    const bool boundary = e == m || (ordered && !rows_are_peers(data.keys[slice[e - 1]], data.keys[slice[e]],
                                                                data.items, data.partition_keys));
    if (!boundary) continue;
    for (std::size_t q = first; q < e; ++q) out[q] = {first, e - 1};
    first = e;
  }
  return {};
}

}  // namespace quorvel::sql
