/*
 * Holds a mutex-guarded table whose keys are fixed at construction and whose values are each
 * filled at most once.
 */
#include "sql/session/statement_memo.h"

namespace quorvel::sql {

StatementMemo::StatementMemo(std::shared_ptr<const Statement> statement, std::span<const Node> nodes,
                             std::unique_ptr<PreparedOperandCheck> operands)
    : statement_(std::move(statement)), operands_(std::move(operands)) {
  collations_.reserve(nodes.size());
  for (const Node& n : nodes) collations_.emplace(n, std::nullopt);
}

std::optional<StatementMemo::Collations> StatementMemo::collations(const void* node, QueryNodeKind kind) const {
  std::lock_guard lock(mutex_);
  const auto it = collations_.find(Node{node, kind});
  if (it == collations_.end()) return std::nullopt;
  // An empty outer optional means not described yet; a filled one may hold an empty description.
  return it->second;
}

void StatementMemo::remember(const void* node, QueryNodeKind kind, Collations collations) {
  std::lock_guard lock(mutex_);
  const auto it = collations_.find(Node{node, kind});
  // The first answer stays, and unknown nodes are ignored, so the table never grows.
  if (it != collations_.end() && !it->second) it->second = std::move(collations);
}

}  // namespace quorvel::sql
