#pragma once
// What a cached statement works out once per statement-cache entry and
// schema generation instead of on every execution: its operand check,
// prepared by the executors (the operators that may refuse a constant,
// found by one walk), and the column collations of its own queries (from
// their one description), each told the first time an execution asks.
//
// Collations are kept only for the query nodes of the statement the memo
// was built for (listed by the builder), which live as long as the memo: a
// node of another tree (a view body parsed while the statement runs, a
// trigger body, a bound copy of a subquery) is never found, so it is told
// anew as before. A node is described with the relations in force where it
// runs, which are the same on every execution of the statement.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

class SchemaCache;

// The operand check of one statement (handlers.h), prepared for it.
class PreparedOperandCheck {
 public:
  virtual ~PreparedOperandCheck() = default;
  // What the full check of the statement gives for these parameter values.
  virtual SqlStatus check(const SchemaCache& schema, std::span<const Value> params) const = 0;
};

// The three kinds of query node a description is asked for; a query and its
// body may share an address.
enum class QueryNodeKind : std::uint8_t { Query, Body, Select };

class StatementMemo {
 public:
  using Node = std::pair<const void*, QueryNodeKind>;

  StatementMemo(std::shared_ptr<const Statement> statement, std::span<const Node> nodes,
                std::unique_ptr<PreparedOperandCheck> operands);

  const Statement& statement() const noexcept { return *statement_; }
  // Null when no executor prepared one (the full check then runs).
  const PreparedOperandCheck* operands() const noexcept { return operands_.get(); }

  // What a node's description gave: its columns' collations, or none when
  // its columns cannot be told before it runs.
  using Collations = std::optional<std::vector<Collation>>;
  // Remembered for a node of the statement; none when the node is not one
  // of the statement's or was not described yet.
  std::optional<Collations> collations(const void* node, QueryNodeKind kind) const;
  // Remembers a node's (nothing for a node of another tree).
  void remember(const void* node, QueryNodeKind kind, Collations collations);

 private:
  struct NodeHash {
    std::size_t operator()(const Node& n) const noexcept {
      return std::hash<const void*>{}(n.first) ^ static_cast<std::size_t>(n.second);
    }
  };

  std::shared_ptr<const Statement> statement_;
  std::unique_ptr<PreparedOperandCheck> operands_;
  mutable std::mutex mutex_;
  // Each node of the statement, with its collations once told.
  std::unordered_map<Node, std::optional<Collations>, NodeHash> collations_;
};

}  // namespace quorvel::sql
