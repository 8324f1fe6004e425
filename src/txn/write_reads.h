#pragma once
// Reads inside the write transaction and the reserved node-id entry.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/db_error.h"
#include "page/leaf_node.h"

namespace quorvel::txn {

class WriteTxn;

// The reserved key of the replication node id in the default tree.
inline constexpr std::string_view kNodeIdKey = "__quorvel_node_id";

// A value found in a leaf cell: its type and an owned copy of its bytes.
struct FoundValue {
  page::ValueType value_type = page::ValueType::Inline;
  std::vector<std::uint8_t> value;
};

// The value bytes of a found cell: inline values are charged to the read
// budget, overflow values read from their chain; none for nothing or a tombstone.
core::DbResult<std::optional<std::vector<std::uint8_t>>> read_leaf_value(WriteTxn& txn,
                                                                         std::optional<FoundValue> found);

}  // namespace quorvel::txn
