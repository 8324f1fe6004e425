/*
 * Packs gathered index entries back to back in one byte arena and describes each by offsets, so
 * the records stay valid when the arena reallocates. The spans read back are views into the arena
 * and hold only until it next grows or is cleared.
 */
#include "sql/exec/dml/dml_rows.h"

namespace quorvel::sql {

namespace {
std::uint32_t append(ByteBuffer& arena, std::span<const std::uint8_t> bytes) {
  const auto at = static_cast<std::uint32_t>(arena.size());
  arena.insert(arena.end(), bytes.begin(), bytes.end());
  return at;
}
}  // namespace

void push_key_entry(KeyCollector& c, std::span<const std::uint8_t> key,
                    std::optional<std::span<const std::uint8_t>> value, std::uint32_t prefix_len) {
  KeySpan s;
  s.key_offset = append(c.arena, key);
  s.key_length = static_cast<std::uint32_t>(key.size());
  if (value) {
    s.kind = 1;
    s.value_offset = append(c.arena, *value);
    s.value_length = static_cast<std::uint32_t>(value->size());
  } else {
    // Kind 0 keeps the prefix length in this field: a 12-byte key with prefix 8 has its last 4
    // bytes as the primary key.
    s.value_offset = prefix_len;
  }
  c.spans.push_back(s);
}

std::span<const std::uint8_t> span_key(const KeyCollector& c, const KeySpan& s) {
  // Widened to size_t so that adding two 32-bit fields cannot wrap before the comparison.
  if (std::size_t{s.key_offset} + s.key_length > c.arena.size()) return {};
  return {c.arena.data() + s.key_offset, s.key_length};
}

std::optional<std::span<const std::uint8_t>> span_primary_key(const KeyCollector& c, const KeySpan& s) {
  if (s.kind == 1) {
    if (std::size_t{s.value_offset} + s.value_length > c.arena.size()) return std::nullopt;
    return std::span<const std::uint8_t>(c.arena.data() + s.value_offset, s.value_length);
  }
  if (std::size_t{s.key_offset} + s.key_length > c.arena.size() || s.value_offset > s.key_length) return std::nullopt;
  return std::span<const std::uint8_t>(c.arena.data() + s.key_offset + s.value_offset, s.key_length - s.value_offset);
}

}  // namespace quorvel::sql
