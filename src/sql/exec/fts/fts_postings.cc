#include "sql/exec/fts/fts_postings.h"

#include <algorithm>
#include <optional>

#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

namespace {

// Walks the entries from the prefix on; `step` sees the key without the
// prefix and the value, and the walk ends at the first key outside it.
template <class Step>
SqlStatus walk_postings(txn::ReadTxn& snapshot, std::string_view tree, std::span<const std::uint8_t> prefix,
                        Step step) {
  std::optional<SqlError> failed;
  auto visit = [&](txn::Bytes key, txn::Bytes value) -> core::DbResult<txn::ScanControl> {
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
      return txn::ScanControl::Stop;
    }
    if (auto s = step(key.subspan(prefix.size()), value); !s) {
      failed.emplace(std::move(s.error()));
      return txn::ScanControl::Stop;
    }
    return txn::ScanControl::Continue;
  };
  auto r = txn::scan_table_rows_with_callback(snapshot, tree, txn::Bytes(prefix.data(), prefix.size()), visit);
  if (failed) return sql_fail(std::move(*failed));
  if (!r) return sql_fail(SqlError(std::move(r.error())));
  return {};
}

// Appends the value's u16 words (an odd last byte is ignored), polling the
// flag before every 256th word after the first.
SqlStatus append_positions(std::span<const std::uint8_t> value, const core::CancelToken* cancel,
                           std::vector<std::uint16_t>& out) {
  for (std::size_t i = 0, n = 0; i + 1 < value.size(); i += 2, ++n) {
    if (n != 0 && (n & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    out.push_back(static_cast<std::uint16_t>(value[i] | (value[i + 1] << 8)));
  }
  return {};
}

}  // namespace

SqlResult<std::int64_t> decode_integer_key(std::span<const std::uint8_t> key) {
  if (key.empty() || key[0] != static_cast<std::uint8_t>(KeyTag::Integer)) return fail_invalid("not an integer key");
  auto v = decode_key_integer(key.subspan(1));
  if (!v) return sql_fail(std::move(v.error()));
  return v->value;
}

SqlResult<std::vector<std::int64_t>> collect_int_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                          std::span<const std::uint8_t> prefix, bool text_rows) {
  std::vector<std::int64_t> keys;
  keys.reserve(1024);
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    if (text_rows && !fts::text_entry_in_tsvector(value)) return {};
    auto k = decode_integer_key(key);
    if (!k) return sql_fail(std::move(k.error()));
    keys.push_back(*k);
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return keys;
}

SqlResult<IntPostings> collect_int_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix) {
  IntPostings out;
  out.keys.reserve(1024);
  out.offsets.reserve(1025);
  out.positions.reserve(2048);
  const core::CancelToken* cancel = snapshot.cancel.get();
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    auto k = decode_integer_key(key);
    if (!k) return sql_fail(std::move(k.error()));
    out.keys.push_back(*k);
    if (auto p = append_positions(value, cancel, out.positions); !p) return p;
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return out;
}

SqlResult<std::vector<std::vector<std::uint8_t>>> collect_key_postings(txn::ReadTxn& snapshot, std::string_view tree,
                                                                       std::span<const std::uint8_t> prefix,
                                                                       bool text_rows) {
  std::vector<std::vector<std::uint8_t>> keys;
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    if (text_rows && !fts::text_entry_in_tsvector(value)) return {};
    keys.emplace_back(key.begin(), key.end());
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return keys;
}

SqlResult<KeyPostings> collect_key_postings_with_positions(txn::ReadTxn& snapshot, std::string_view tree,
                                                           std::span<const std::uint8_t> prefix) {
  KeyPostings out;
  const core::CancelToken* cancel = snapshot.cancel.get();
  auto s = walk_postings(snapshot, tree, prefix, [&](txn::Bytes key, txn::Bytes value) -> SqlStatus {
    std::vector<std::uint16_t> positions;
    if (auto p = append_positions(value, cancel, positions); !p) return p;
    out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(positions));
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return out;
}

}  // namespace quorvel::sql
