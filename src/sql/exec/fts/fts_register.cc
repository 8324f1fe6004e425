#include "sql/exec/fts/fts_register.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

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
  return gather(row_key, flat);
}

SqlStatus SortedPostingWriter::add_rows(std::span<const std::pair<ByteBuffer, Value>> rows,
                                        const core::CancelToken* cancel) {
  // Full-text values are tokenized on the pool; GIN keys stay here.
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  if (index_.kind == IndexKind::Fts && threads >= 2 && rows.size() >= 2 * kChunkRows) {
    return add_rows_in_parallel(rows, cancel, threads);
  }
  thread_local fts::FlatEntries flat;
  for (const auto& [row_key, value] : rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    flat.clear();
    if (auto s = value_entries(index_, value, cancel, flat); !s) return s;
    if (auto s = gather(row_key, flat); !s) return s;
  }
  return {};
}

namespace {

// What one task of a parallel add gathers: rows [first, last), or the
// failure of the first of them that failed.
struct PostingChunk {
  std::size_t first = 0, last = 0;
  SqlStatus status;
};

// Text bytes that end a chunk before kChunkRows rows: long documents make
// fewer rows per task, so the tasks stay alike in size.
constexpr std::size_t kChunkTextBytes = std::size_t{1} << 20;

std::size_t value_weight(const Value& v) noexcept {
  if (v.is(ValueKind::Text)) return v.as_text().size();
  if (v.is(ValueKind::TsVector)) return v.as_bytes().size();
  return 0;
}

}  // namespace

SqlStatus SortedPostingWriter::add_rows_in_parallel(std::span<const std::pair<ByteBuffer, Value>> rows,
                                                    const core::CancelToken* cancel, std::size_t threads) {
  // Rows go in waves of a few chunks per thread; each chunk is tokenized
  // and gathered on its own, then merged here in row order, so the result
  // and the first error are those of the serial walk. The pool works on the
  // next wave while this thread merges the last.
  struct Wave {
    std::vector<PostingChunk> chunks;
    std::vector<Gathered> gathered;
    std::size_t n = 0;
  };
  const std::size_t width = 2 * threads;
  Wave waves[2];
  for (Wave& w : waves) {
    w.chunks.resize(width);
    w.gathered.resize(width);
  }
  std::size_t next = 0;
  auto plan = [&](Wave& w) {
    w.n = 0;
    while (w.n < width && next < rows.size()) {
      PostingChunk& c = w.chunks[w.n++];
      c.first = next;
      std::size_t bytes = 0;
      while (next < rows.size() && next - c.first < kChunkRows && bytes < kChunkTextBytes) {
        bytes += value_weight(rows[next++].second);
      }
      c.last = next;
      c.status = {};
    }
  };
  auto work = [&](Wave& w) {
    tbb::parallel_for(std::size_t{0}, w.n, [&](std::size_t i) {
      thread_local fts::FlatEntries flat;
      PostingChunk& c = w.chunks[i];
      Gathered& g = w.gathered[i];
      g.clear();
      for (std::size_t r = c.first; r < c.last; ++r) {
        if (auto s = check_cancel(cancel); !s) {
          c.status = std::move(s);
          return;
        }
        flat.clear();
        if (auto s = value_entries(index_, rows[r].second, cancel, flat); !s) {
          c.status = std::move(s);
          return;
        }
        g.add(rows[r].first, flat, 0, flat.entries.size());
      }
    });
  };
  auto merge_wave = [&](Wave& w) -> SqlStatus {
    for (std::size_t i = 0; i < w.n; ++i) {
      if (!w.chunks[i].status) return std::move(w.chunks[i].status);
      if (auto s = merge(w.gathered[i]); !s) return s;
    }
    return {};
  };
  plan(waves[0]);
  work(waves[0]);
  // The postings of the first wave foretell those of the rest: room for
  // them all (within the memory bound) spares the growing copies.
  std::size_t expected = 0;
  for (std::size_t i = 0; i < waves[0].n; ++i) expected += waves[0].gathered[i].postings.size();
  expected = expected * rows.size() / std::max<std::size_t>(1, next);
  expected = std::min(expected + expected / 8, gather_bytes_ / 2 / sizeof(Posting));
  if (gathered_.postings.capacity() < expected) gathered_.postings.reserve(expected);
  tbb::task_group ahead;
  for (std::size_t cur = 0; waves[cur].n > 0; cur ^= 1) {
    Wave& following = waves[cur ^ 1];
    plan(following);
    if (following.n > 0) ahead.run([&] { work(following); });
    SqlStatus merged = merge_wave(waves[cur]);
    ahead.wait();
    if (!merged) return merged;
    waves[cur].n = 0;
  }
  return {};
}

SqlStatus SortedPostingWriter::gather(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat) {
  if (flat.entries.empty()) return {};
  std::size_t incoming = 0;
  for (const fts::FlatEntries::Entry& e : flat.entries) {
    incoming += e.lexeme_len + row_key.size() + e.value_len + sizeof(Posting);
  }
  if (gathered_.held() + incoming > gather_bytes_) {
    if (auto s = flush(); !s) return s;
  }
  gathered_.add(row_key, flat, 0, flat.entries.size());
  return {};
}

SqlStatus SortedPostingWriter::merge(const Gathered& more) {
  if (more.postings.empty()) return {};
  if (gathered_.held() + more.held() > gather_bytes_) {
    if (auto s = flush(); !s) return s;
  }
  merge_ids_.resize(more.lexemes.size());
  for (std::uint32_t id = 0; id < more.lexemes.size(); ++id) {
    const std::string_view text = more.lexemes.lexeme(id);
    merge_ids_[id] = gathered_.lexemes.intern({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  const auto base = static_cast<std::uint32_t>(gathered_.bytes.size());
  gathered_.bytes.insert(gathered_.bytes.end(), more.bytes.begin(), more.bytes.end());
  const std::size_t at = gathered_.postings.size();
  gathered_.postings.resize(at + more.postings.size());
  Posting* to = gathered_.postings.data() + at;
  for (const Posting& p : more.postings) {
    *to = p;
    to->lexeme = merge_ids_[p.lexeme];
    if (p.row_len + p.value_len > Posting::kInline) to->far += base;
    ++to;
  }
  return {};
}

void SortedPostingWriter::Gathered::add(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat,
                                        std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const fts::FlatEntries::Entry& e = flat.entries[i];
    const auto v = flat.value(e);
    Posting p;
    p.lexeme = lexemes.intern(flat.lexeme(e));
    p.row_len = static_cast<std::uint16_t>(row_key.size());
    p.value_len = static_cast<std::uint32_t>(v.size());
    std::uint8_t* to = p.bytes;
    if (row_key.size() + v.size() > Posting::kInline) {
      p.far = static_cast<std::uint32_t>(bytes.size());
      bytes.resize(bytes.size() + row_key.size() + v.size());
      to = bytes.data() + p.far;
    }
    std::memcpy(to, row_key.data(), row_key.size());
    if (!v.empty()) std::memcpy(to + row_key.size(), v.data(), v.size());
    postings.push_back(p);
  }
}

void SortedPostingWriter::Gathered::clear() noexcept {
  lexemes.clear();
  bytes.clear();
  postings.clear();
}

std::uint32_t SortedPostingWriter::LexemeTable::intern(std::span<const std::uint8_t> bytes) {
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
      lexemes_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(bytes.size())});
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      slots_[at] = static_cast<std::uint32_t>(lexemes_.size());
      return slots_[at] - 1;
    }
    if (lexeme(slots_[at] - 1) == text) return slots_[at] - 1;
  }
}

void SortedPostingWriter::LexemeTable::clear() noexcept {
  bytes_.clear();
  lexemes_.clear();
  slots_.clear();
}

SqlStatus SortedPostingWriter::flush() {
  std::vector<Posting>& postings = gathered_.postings;
  if (postings.empty()) return {};
  const core::CancelToken* cancel = txn_.cancel.get();
  if (auto c = check_cancel(cancel); !c) return c;
  const LexemeTable& lexemes = gathered_.lexemes;
  // Rank the lexemes, then place the postings by rank (a counting sort, so
  // each lexeme's postings keep the order their rows came in).
  std::vector<std::uint32_t> by_rank(lexemes.size());
  for (std::uint32_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    return lexeme_key_less(lexemes.lexeme(a), lexemes.lexeme(b));
  });
  std::vector<std::uint32_t> start(lexemes.size() + 1, 0);
  {
    std::vector<std::uint32_t> rank(lexemes.size());
    for (std::uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
    for (Posting& p : postings) {
      p.lexeme = rank[p.lexeme];
      ++start[p.lexeme + 1];
    }
  }
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  const std::size_t count = postings.size();
  std::unique_ptr<Posting[]> sorted(new Posting[count]);  // every slot is written: no zeroing
  for (const Posting& p : postings) sorted[start[p.lexeme]++] = p;
  postings.clear();

  // The sorted entries go to the tree in one ascending run.
  const std::vector<std::uint8_t>& far = gathered_.bytes;
  ByteBuffer key;
  std::size_t at = 0, prefix = 0;
  std::uint32_t rank = UINT32_MAX;
  auto next = [&](txn::Bytes& k, txn::Bytes& v) {
    if (at == count) return false;
    const Posting& p = sorted[at++];
    if (p.lexeme != rank) {  // the key's lexeme part changes only between runs
      rank = p.lexeme;
      const std::string_view text = lexemes.lexeme(by_rank[rank]);
      key.assign(text.begin(), text.end());
      key.push_back(0x1F);
      prefix = key.size();
    }
    const std::uint8_t* from = p.row_len + p.value_len > Posting::kInline ? far.data() + p.far : p.bytes;
    key.resize(prefix);
    key.insert(key.end(), from, from + p.row_len);
    k = key;
    v = txn::Bytes(from + p.row_len, p.value_len);
    return true;
  };
  if (auto r = txn_.insert_ascending(tree_, next); !r) return sql_fail(SqlError(std::move(r.error())));
  gathered_.clear();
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
