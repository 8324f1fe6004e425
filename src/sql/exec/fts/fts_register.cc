#include "sql/exec/fts/fts_register.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "sql/exec/dml/row_write.h"
#include "sql/fts/index_entries.h"
#include "sql/fts/register.h"
#include "sql/values/key_encoding.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

SqlStatus write_inverted_value_entries(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                                       std::span<const std::uint8_t> row_key, const Value& value) {
  const core::CancelToken* cancel = txn.cancel.get();
  auto entries = fts::inverted_index_entries(value, index, cancel);
  if (!entries) return sql_fail(std::move(entries.error()));
  ByteBuffer key;
  for (const fts::InvertedEntry& e : *entries) {
    if (auto c = check_cancel(cancel); !c) return c;
    key.assign(e.token.begin(), e.token.end());
    key.push_back(0x1F);
    key.insert(key.end(), row_key.begin(), row_key.end());
    auto r = txn.insert(tree, key, e.value, false);
    if (!r) return sql_fail(SqlError(std::move(r.error())));
  }
  return {};
}

namespace {

// Order of entry keys lexeme ‖ 0x1F ‖ row key by their lexemes (row keys of
// one lexeme follow in the order the rows came).
bool lexeme_key_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  if (a.size() == b.size()) return false;
  // The shorter lexeme continues with the separator.
  return a.size() < b.size() ? 0x1F <= static_cast<std::uint8_t>(b[n]) : static_cast<std::uint8_t>(a[n]) < 0x1F;
}

// Appends the entries of one row's indexed value to `flat`.
SqlStatus value_entries(const IndexDef& index, const Value& value, const core::CancelToken* cancel,
                        fts::FlatEntries& flat) {
  if (index.kind == IndexKind::Fts) return fts::append_fts_entries(value, index.option, cancel, flat);
  auto entries = fts::inverted_index_entries(value, index, cancel);
  if (!entries) return sql_fail(std::move(entries.error()));
  for (const fts::InvertedEntry& e : *entries) {
    fts::FlatEntries::Entry f;
    f.lexeme_at = static_cast<std::uint32_t>(flat.bytes.size());
    f.lexeme_len = static_cast<std::uint32_t>(e.token.size());
    flat.bytes.insert(flat.bytes.end(), e.token.begin(), e.token.end());
    f.value_at = static_cast<std::uint32_t>(flat.bytes.size());
    f.value_len = static_cast<std::uint32_t>(e.value.size());
    flat.bytes.insert(flat.bytes.end(), e.value.begin(), e.value.end());
    flat.entries.push_back(f);
  }
  return {};
}

}  // namespace

SqlStatus SortedPostingWriter::add(std::span<const std::uint8_t> row_key, const Value& value) {
  thread_local fts::FlatEntries flat;
  flat.clear();
  if (auto s = value_entries(index_, value, txn_.cancel.get(), flat); !s) return s;
  return gather(row_key, flat, 0, flat.entries.size());
}

SqlStatus SortedPostingWriter::add_rows(std::span<const std::pair<ByteBuffer, Value>> rows,
                                        const core::CancelToken* cancel) {
  thread_local fts::FlatEntries flat;
  for (const auto& [row_key, value] : rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    flat.clear();
    if (auto s = value_entries(index_, value, cancel, flat); !s) return s;
    if (auto s = gather(row_key, flat, 0, flat.entries.size()); !s) return s;
  }
  return {};
}

SqlStatus SortedPostingWriter::gather(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat,
                                      std::size_t first, std::size_t last) {
  if (first == last) return {};
  std::size_t incoming = 0;
  for (std::size_t e = first; e < last; ++e) {
    incoming += flat.entries[e].lexeme_len + row_key.size() + flat.entries[e].value_len + sizeof(Posting);
  }
  const std::size_t held = bytes_.size() + lexeme_bytes_.size() + sizeof(Posting) * postings_.size() +
                           sizeof(std::uint32_t) * slots_.size();
  if (held + incoming > gather_bytes_) {
    if (auto s = flush(); !s) return s;
  }
  for (std::size_t i = first; i < last; ++i) {
    const fts::FlatEntries::Entry& e = flat.entries[i];
    const auto v = flat.value(e);
    Posting p;
    p.lexeme = intern(flat.lexeme(e));
    p.row_len = static_cast<std::uint16_t>(row_key.size());
    p.value_len = static_cast<std::uint32_t>(v.size());
    std::uint8_t* to = p.bytes;
    if (row_key.size() + v.size() > Posting::kInline) {
      p.far = static_cast<std::uint32_t>(bytes_.size());
      bytes_.resize(bytes_.size() + row_key.size() + v.size());
      to = bytes_.data() + p.far;
    }
    std::memcpy(to, row_key.data(), row_key.size());
    if (!v.empty()) std::memcpy(to + row_key.size(), v.data(), v.size());
    postings_.push_back(p);
  }
  return {};
}

std::uint32_t SortedPostingWriter::intern(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (2 * (lexemes_.size() + 1) > slots_.size()) {
    // Grow to keep the table at most half full.
    std::vector<std::uint32_t> grown(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t id = 0; id < lexemes_.size(); ++id) {
      std::size_t at = std::hash<std::string_view>{}(lexeme(id)) & mask;
      while (grown[at] != 0) at = (at + 1) & mask;
      grown[at] = id + 1;
    }
    slots_ = std::move(grown);
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(text) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      lexemes_.push_back({static_cast<std::uint32_t>(lexeme_bytes_.size()), static_cast<std::uint32_t>(bytes.size())});
      lexeme_bytes_.insert(lexeme_bytes_.end(), bytes.begin(), bytes.end());
      slots_[at] = static_cast<std::uint32_t>(lexemes_.size());
      return slots_[at] - 1;
    }
    if (lexeme(slots_[at] - 1) == text) return slots_[at] - 1;
  }
}

SqlStatus SortedPostingWriter::flush() {
  if (postings_.empty()) return {};
  const core::CancelToken* cancel = txn_.cancel.get();
  if (auto c = check_cancel(cancel); !c) return c;
  // Rank the lexemes, then place the postings by rank (a counting sort, so
  // each lexeme's postings keep the order their rows came in).
  std::vector<std::uint32_t> by_rank(lexemes_.size());
  for (std::uint32_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  std::sort(by_rank.begin(), by_rank.end(),
            [&](std::uint32_t a, std::uint32_t b) { return lexeme_key_less(lexeme(a), lexeme(b)); });
  std::vector<std::uint32_t> start(lexemes_.size() + 1, 0);
  {
    std::vector<std::uint32_t> rank(lexemes_.size());
    for (std::uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
    for (Posting& p : postings_) {
      p.lexeme = rank[p.lexeme];
      ++start[p.lexeme + 1];
    }
  }
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<Posting> sorted(postings_.size());
  for (const Posting& p : postings_) sorted[start[p.lexeme]++] = p;
  postings_.clear();

  ByteBuffer key;
  std::size_t n = 0, prefix = 0;
  std::uint32_t rank = UINT32_MAX;
  for (const Posting& p : sorted) {
    if (n++ % 256 == 0) {
      if (auto c = check_cancel(cancel); !c) return c;
    }
    if (p.lexeme != rank) {  // the key's lexeme part changes only between runs
      rank = p.lexeme;
      const std::string_view text = lexeme(by_rank[rank]);
      key.assign(text.begin(), text.end());
      key.push_back(0x1F);
      prefix = key.size();
    }
    const std::uint8_t* from = p.row_len + p.value_len > Posting::kInline ? bytes_.data() + p.far : p.bytes;
    key.resize(prefix);
    key.insert(key.end(), from, from + p.row_len);
    auto r = txn_.insert(tree_, key, std::span<const std::uint8_t>(from + p.row_len, p.value_len), false);
    if (!r) return sql_fail(SqlError(std::move(r.error())));
  }
  lexemes_.clear();
  lexeme_bytes_.clear();
  slots_.clear();
  bytes_.clear();
  postings_.clear();
  return {};
}

SqlStatus write_inverted_row_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                     std::string_view tree, std::span<const Value> row,
                                     std::span<const Value> pk_values) {
  if (index.key_parts.size() != 1 || index.key_parts[0].is_expression() ||
      index.key_parts[0].column >= row.size() || index.key_parts[0].column >= table.columns().size()) {
    return sql_fail(SqlError::unsupported("inverted index requires exactly one column key"));
  }
  ByteBuffer row_key;
  for (const Value& v : pk_values) encode_key_value(v, row_key);
  return write_inverted_value_entries(txn, index, tree, row_key, row[index.key_parts[0].column]);
}

void register_full_text_support() noexcept {
  register_full_text_values();
  register_inverted_entry_writer(&write_inverted_row_entries);
}

}  // namespace quorvel::sql
