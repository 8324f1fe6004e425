/*
 * Keeps one process-wide hook table and forwards the top-k calls through it, so this layer needs
 * no link to the operator; an empty table stands in until registration.
 */
#include "sql/exec/ann_topk.h"

#include <atomic>

namespace quorvel::sql {

namespace {

// Filled once at registration, before statements run; read without a lock.
AnnTopkHooks g_hooks;
std::atomic<bool> g_set{false};

}  // namespace

void set_ann_topk_hooks(const AnnTopkHooks& hooks) noexcept {
  g_hooks = hooks;
  // The release store pairs with the acquire load in ann_topk_hooks: a reader that sees true also
  // sees the table written above.
  g_set.store(true, std::memory_order_release);
}

const AnnTopkHooks& ann_topk_hooks() noexcept {
  static const AnnTopkHooks kNone;
  return g_set.load(std::memory_order_acquire) ? g_hooks : kNone;
}

SqlResult<std::optional<QueryResult>> try_ann_topk(StatementContext& ctx, const SelectStmt& stmt,
                                                   const TableSchema& table) {
  const auto hook = ann_topk_hooks().try_ann_topk;
  if (hook == nullptr) return std::nullopt;
  return hook(ctx, stmt, table);
}

bool ann_topk_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params) {
  const auto hook = ann_topk_hooks().ann_topk_applies;
  return hook != nullptr && hook(stmt, table, params);
}

}  // namespace quorvel::sql
