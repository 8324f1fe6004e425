#include "sql/exec/fts/fts_postings.h"

#include <algorithm>
#include <optional>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "sql/fts/index_entries.h"
#include "sql/values/key_encoding.h"
#include "txn/access_counter.h"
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

}  // namespace

SqlStatus append_posting_positions(std::span<const std::uint8_t> value, const core::CancelToken* cancel,
                                   std::vector<std::uint16_t>& out) {
  for (std::size_t i = 0, n = 0; i + 1 < value.size(); i += 2, ++n) {
    if (n != 0 && (n & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    out.push_back(static_cast<std::uint16_t>(value[i] | (value[i + 1] << 8)));
  }
  return {};
}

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
    if (auto p = append_posting_positions(value, cancel, out.positions); !p) return p;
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
    if (auto p = append_posting_positions(value, cancel, positions); !p) return p;
    out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(positions));
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  return out;
}

IntPostingCursor::IntPostingCursor(txn::ReadTxn& snapshot, std::span<const std::uint8_t> prefix, bool text_rows)
    : snapshot_(&snapshot),
      prefix_(prefix.begin(), prefix.end()),
      counted_(std::make_unique<txn::CounterBatch>(txn::merge_access_counters(snapshot))),
      text_rows_(text_rows) {
  target_.reserve(prefix_.size() + 10);
}

IntPostingCursor::IntPostingCursor(IntPostingCursor&&) noexcept = default;
IntPostingCursor& IntPostingCursor::operator=(IntPostingCursor&&) noexcept = default;
IntPostingCursor::~IntPostingCursor() = default;

SqlResult<IntPostingCursor> IntPostingCursor::open(txn::ReadTxn& snapshot, std::string_view tree,
                                                   std::span<const std::uint8_t> prefix, bool text_rows) {
  if (core::cancelled(snapshot.cancel.get())) return sql_fail(SqlError::interrupted());
  auto d = snapshot.open_table(tree);
  if (!d) return sql_fail(SqlError(std::move(d.error())));
  IntPostingCursor c(snapshot, prefix, text_rows);
  c.root_ = d->root;
  auto at = buffer::Cursor::seek(snapshot, c.root_, page::Bytes(c.prefix_.data(), c.prefix_.size()));
  if (!at) return sql_fail(SqlError(std::move(at.error())));
  c.cursor_ = std::move(*at);
  if (auto s = c.settle(); !s) return sql_fail(std::move(s.error()));
  return c;
}

const std::uint8_t* IntPostingCursor::leaf_body() const noexcept {
  return cursor_.leaf_page ? cursor_.leaf_page.body() : snapshot_->lookup(cursor_.leaf);
}

SqlStatus IntPostingCursor::settle() {
  txn::ReadTxn& snap = *snapshot_;
  for (;;) {
    end_ = true;
    if (!cursor_.valid) return {};
    counted_->count();
    auto e = cursor_.entry(snap);
    if (!e) return sql_fail(SqlError(std::move(e.error())));
    if (e->key.size() < prefix_.size() || !std::equal(prefix_.begin(), prefix_.end(), e->key.begin())) return {};
    if (e->value_type == page::ValueType::Inline) {
      if (auto r = page::charge_read_budget(snap.read_budget.get(), e->value.size()); !r) {
        return sql_fail(SqlError(std::move(r.error())));
      }
      value_ = e->value;
    } else if (e->value_type == page::ValueType::Overflow) {
      if (e->value.size() < page::kOverflowRefSize) {
        return sql_fail(SqlError(
            core::DbError::corrupt_overflow_chain("overflow reference has an invalid first page or length")));
      }
      auto v = page::read_overflow_chain(snap, page::load_u32(e->value.data()), page::load_u32(e->value.data() + 4),
                                         snap.cancel.get(), snap.read_budget.get());
      if (!v) return sql_fail(SqlError(std::move(v.error())));
      overflow_ = std::move(*v);
      value_ = overflow_;
    }
    if (e->value_type == page::ValueType::Tombstone || (text_rows_ && !fts::text_entry_in_tsvector(value_))) {
      if (core::cancelled(snap.cancel.get())) return sql_fail(SqlError::interrupted());
      if (auto n = cursor_.next_entry(snap); !n) return sql_fail(SqlError(std::move(n.error())));
      continue;
    }
    auto k = decode_integer_key(e->key.subspan(prefix_.size()));
    if (!k) return sql_fail(std::move(k.error()));
    key_ = *k;
    end_ = false;
    return {};
  }
}

SqlStatus IntPostingCursor::next() {
  if (end_) return {};
  if (auto n = cursor_.next_entry(*snapshot_); !n) return sql_fail(SqlError(std::move(n.error())));
  return settle();
}

SqlStatus IntPostingCursor::seek(std::int64_t target) {
  if (end_ || key_ >= target) return {};
  target_.assign(prefix_.begin(), prefix_.end());
  encode_key_integer(static_cast<std::uint8_t>(KeyTag::Integer), target, target_);
  const page::Bytes want(target_.data(), target_.size());
  const std::uint8_t* body = leaf_body();
  const std::size_t n = body != nullptr ? page::Page::cell_count(body) : 0;
  if (n != 0 && page::compare_keys(page::leaf_node::key_at(body, n - 1), want) >= 0) {
    // The target lies in this leaf. Targets of a walk are mostly near: the
    // cells after the current one are tried at growing distances, then the
    // last gap is searched.
    std::size_t lo = cursor_.index + 1u, hi = lo;
    for (std::size_t step = 1; hi < n - 1 && page::compare_keys(page::leaf_node::key_at(body, hi), want) < 0;
         step <<= 1) {
      lo = hi + 1;
      hi = std::min(n - 1, hi + step);
    }
    cursor_.index = page::leaf_node::search_range(body, want, lo, hi + 1).index;
    return settle();
  }
  auto at = buffer::Cursor::seek(*snapshot_, root_, want);
  if (!at) return sql_fail(SqlError(std::move(at.error())));
  cursor_ = std::move(*at);
  return settle();
}

SqlStatus intersect_int_postings(std::span<IntPostingCursor> cursors, const core::CancelToken* cancel,
                                 const std::function<SqlResult<bool>(std::int64_t key)>& visit) {
  if (cursors.empty()) return {};
  std::size_t steps = 0;
  std::int64_t target = cursors[0].key();
  for (;;) {
    // Every cursor to the target; one that passes it raises the target.
    bool agreed = true;
    for (IntPostingCursor& c : cursors) {
      if ((steps++ & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
      if (c.at_end()) return {};
      if (auto s = c.seek(target); !s) return s;
      if (c.at_end()) return {};
      if (c.key() > target) {
        target = c.key();
        agreed = false;
        break;
      }
    }
    if (!agreed) continue;
    auto go_on = visit(target);
    if (!go_on) return sql_fail(std::move(go_on.error()));
    if (!*go_on) return {};
    if (auto s = cursors[0].next(); !s) return s;
    if (cursors[0].at_end()) return {};
    target = cursors[0].key();
  }
}

}  // namespace quorvel::sql
