#pragma once
// Posting scans of full-text indexes: every entry of one lexeme (key =
// lexeme, 0x1F, row key; value = u16 little-endian word positions), read
// from a snapshot in key order, giving the rows' keys and, on request, the
// lexeme's positions in each row.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

struct IntPostings {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> offsets{0};  // positions of key i: [offsets[i], offsets[i + 1])
  std::vector<std::uint16_t> positions;
};

using KeyPostings = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint16_t>>>;

// The i64 of a single INTEGER primary key: tag 4 then the integer encoding;
// anything else is InvalidValue "not an integer key".
SqlResult<std::int64_t> decode_integer_key(std::span<const std::uint8_t> key);

// `prefix` is the lexeme's bytes followed by 0x1F. With `text_rows` (an
// index over a TEXT column) the key lists leave out the rows whose
// to_tsvector does not keep the lexeme (see text_entry_in_tsvector).
SqlResult<std::vector<std::int64_t>> collect_int_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                          std::span<const std::uint8_t> prefix, bool text_rows = false);
SqlResult<IntPostings> collect_int_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix);
SqlResult<std::vector<std::vector<std::uint8_t>>> collect_key_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                                       std::span<const std::uint8_t> prefix,
                                                                       bool text_rows = false);
SqlResult<KeyPostings> collect_key_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix);

}  // namespace quorvel::sql
