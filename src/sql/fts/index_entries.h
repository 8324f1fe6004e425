#pragma once
// Entries of inverted indexes (full-text and JSONB GIN). An entry's key is
// the token, one 0x1F byte and the row key; its value is, for full-text
// indexes, the lexeme's positions in the row (u16 little-endian words,
// ascending, no duplicates), and empty for GIN indexes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "sql/values/schema_objects.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql::fts {

// Full-text index entries leave out lexemes longer than this many bytes, so
// that an entry key (lexeme, 0x1F, row key) stays within the tree's 2048-byte
// key limit and a row with one very long token is still stored and indexed
// by its other lexemes. A query that requires such a lexeme is not answered
// through the index.
inline constexpr std::size_t kMaxIndexedLexemeBytes = 1024;

// Inverted kind bytes of an entry batch.
inline constexpr std::uint8_t kInvertedGin = 0;
inline constexpr std::uint8_t kInvertedFts = 1;

struct InvertedEntry {
  std::string token;               // lexeme or GIN key
  std::vector<std::uint8_t> value; // positions (full-text) or empty (GIN)
};

// The entries of one row's indexed value: kind 0 GIN (option = operator
// class), 1 full-text (option = text search configuration id); any other
// kind gives none. Full-text entries come in ascending lexeme order (lexemes
// beyond kMaxIndexedLexemeBytes left out), GIN
// entries in ascending key order, each token once.
SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, std::uint8_t kind, std::uint8_t option,
                                                             const core::CancelToken* cancel);
// The full-text entries of one value appended to a flat list (the same
// entries, order and checks as inverted_index_entries with kind 1), without
// a heap block per entry: for writers that handle many rows.
struct FlatEntries {
  struct Entry {
    std::uint32_t lexeme_at = 0, lexeme_len = 0;  // in `bytes`
    std::uint32_t value_at = 0, value_len = 0;    // in `bytes`
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> entries;
  std::span<const std::uint8_t> lexeme(const Entry& e) const noexcept { return {bytes.data() + e.lexeme_at, e.lexeme_len}; }
  std::span<const std::uint8_t> value(const Entry& e) const noexcept { return {bytes.data() + e.value_at, e.value_len}; }
  void clear() noexcept {
    bytes.clear();
    entries.clear();
  }
};
SqlStatus append_fts_entries(const Value& value, std::uint8_t option, const core::CancelToken* cancel,
                             FlatEntries& out);

// Whether the full-text entry value of a TEXT row holds a position that the
// row's to_tsvector keeps. Words past the last position a TSVECTOR stores
// are written as position 0 (sorted first) and to_tsvector drops them, so an
// entry holding that word alone names a lexeme the row does not match.
inline bool text_entry_in_tsvector(std::span<const std::uint8_t> value) noexcept {
  return value.size() != 2 || value[0] != 0 || value[1] != 0;
}

// The same for an index definition (GIN and FTS kinds; others give none).
SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, const IndexDef& index,
                                                             const core::CancelToken* cancel);

// Sorted, de-duplicated GIN keys of a JSON or JSONB value (none for NULL);
// operator class 0 is jsonb_ops, any other jsonb_path_ops.
SqlResult<std::vector<std::string>> jsonb_gin_keys(const Value& value, std::uint8_t opclass,
                                                   const core::CancelToken* cancel);

// first ‖ 0x1F ‖ second: the key of an inverted-index entry.
std::vector<std::uint8_t> join_with_unit_separator(std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second);

}  // namespace quorvel::sql::fts
