#pragma once
// Row records shared by the DML executors: a stored row read back with its
// key, a row change (OLD and/or NEW), and the index entries gathered by a
// key-prefix scan.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/session/result.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

// A stored row: its encoded primary key and its values in column order.
struct KeyedRow {
  ByteBuffer key;
  Row values;
};

// One changed row: INSERT gives NEW only, DELETE OLD only, UPDATE both.
// Rows are in column order, one value per column of the table.
struct RowChange {
  std::optional<Row> old_row;
  std::optional<Row> new_row;
};

// One gathered index entry. Kind 1: the entry's value (the row's primary
// key) was copied to `value_offset`; kind 0: only the key, whose part after
// `value_offset` bytes (the scan prefix) is the primary key.
struct KeySpan {
  std::uint32_t kind = 0;
  std::uint32_t value_offset = 0;
  std::uint32_t value_length = 0;
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
};

struct KeyCollector {
  ByteBuffer arena;
  std::vector<KeySpan> spans;
  void clear() noexcept {
    arena.clear();
    spans.clear();
  }
};

// Appends an entry's key, and its value when given (kind 1), else records
// the prefix length (kind 0).
void push_key_entry(KeyCollector& c, std::span<const std::uint8_t> key,
                    std::optional<std::span<const std::uint8_t>> value, std::uint32_t prefix_len);
// The primary key of the row behind a span; none for a span outside the arena.
std::optional<std::span<const std::uint8_t>> span_primary_key(const KeyCollector& c, const KeySpan& s);
std::span<const std::uint8_t> span_key(const KeyCollector& c, const KeySpan& s);

}  // namespace quorvel::sql
