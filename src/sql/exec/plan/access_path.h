#pragma once
// How one table is read for a WHERE clause: the planner's choice, run by the
// scans. A path that is not exact yields a superset of the matching rows.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/key_encoding.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// (comparison operator: Lt, Gt, LtEq or GtEq; bound value).
using KeyBound = std::pair<BinaryOpKind, Value>;

struct AccessPath {
  struct FullScan {};
  struct PkLookup {
    std::vector<Value> values;  // one per primary-key column, coerced
    bool exact = false;
  };
  struct PkPrefix {
    ByteBuffer prefix_key;
    std::vector<Value> values;
  };
  struct PkRange {
    ByteBuffer start_key;  // empty: from the first entry
    std::vector<KeyBound> bounds;
    std::uint64_t pk_column_count = 1;
    bool exact = false;
  };
  struct IndexScan {
    std::string index_name;
    std::string tree_name;
    ByteBuffer eq_key;
    std::vector<KeyBound> bounds;
    std::vector<std::uint16_t> key_columns;
    std::uint64_t eq_count = 0;
    bool unique = false;
  };
  // Point lookups of the keys an IN list names, in key order. Over the
  // primary key (`index` unnamed) each key is a whole stored row key; over a
  // secondary index each is an index key prefix (the equality values, then
  // one list value) whose entries name the rows. The keys enforce the IN
  // term; every other AND term of the WHERE is still tested on the rows.
  struct InListLookup {
    std::vector<ByteBuffer> keys;  // ascending, distinct
    std::size_t in_term = 0;       // the IN term's position among the WHERE's AND terms
    std::size_t value_count = 0;   // distinct non-NULL list values
    std::size_t in_position = 0;   // the list column's primary-key or index key position
    std::vector<Value> pk_values;  // primary key: one per column, NULL at the list column
    // Primary key only: the keys are prefixes (the columns through the list
    // column; `pk_values` stops there) and every row under each is read.
    bool key_prefixes = false;
    IndexScan index;               // a secondary index: eq_count counts the list column
  };
  struct InvertedScan {
    Expr predicate;
    std::string tree_name;
    std::vector<ByteBuffer> keys;
    std::uint8_t kind = 0;
    std::uint8_t option = 0;
    std::uint16_t column = 0;
    std::uint8_t complex_query = 1;
  };
  std::variant<FullScan, PkLookup, PkPrefix, PkRange, IndexScan, InvertedScan, InListLookup> node;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(node);
  }
  // Whether the rows come in primary-key order: an index or posting walk,
  // and an IN list over a secondary index, hand them on in their own order.
  bool yields_primary_key_order() const noexcept {
    if (is<IndexScan>() || is<InvertedScan>()) return false;
    const auto* list = std::get_if<InListLookup>(&node);
    return list == nullptr || list->index.index_name.empty();
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&node);
  }
};

}  // namespace quorvel::sql
