#include "sql/exec/fts/fts_register.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "sql/exec/dml/row_write.h"
#include "sql/fts/index_entries.h"
#include "sql/fts/register.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/values.h"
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

// Equality of two lexemes, most of them a few bytes long: a call to memcmp
// would cost more than comparing them.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the writer tokenizes a value itself (Gathered::add_text): TEXT
// under a known configuration; anything else, and its errors, go through
// value_entries.
bool tokenized_here(const IndexDef& index, const Value& value) noexcept {
  return index.kind == IndexKind::Fts && index.option <= static_cast<std::uint8_t>(FtsConfig::English) &&
         value.is(ValueKind::Text);
}

}  // namespace

SqlStatus SortedPostingWriter::add(std::span<const std::uint8_t> row_key, const Value& value) {
  return add(row_key, value, txn_.cancel.get());
}

SqlStatus SortedPostingWriter::add(std::span<const std::uint8_t> row_key, const Value& value,
                                   const core::CancelToken* cancel) {
  if (tokenized_here(index_, value)) {
    if (held() + value.as_text().size() > gather_bytes_) {
      if (auto s = flush(); !s) return s;
    }
    return open_.add_text(row_key, static_cast<FtsConfig>(index_.option), value.as_text(), cancel);
  }
  thread_local fts::FlatEntries flat;
  flat.clear();
  if (auto s = value_entries(index_, value, cancel, flat); !s) return s;
  return gather(row_key, flat);
}

SqlStatus SortedPostingWriter::add_rows(std::span<const std::pair<ByteBuffer, Value>> rows,
                                        const core::CancelToken* cancel) {
  // Full-text values are tokenized on the pool; GIN keys stay here.
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  if (index_.kind == IndexKind::Fts && threads >= 2 && rows.size() >= 2 * kChunkRows) {
    return add_rows_in_parallel(rows, cancel, threads);
  }
  for (const auto& [row_key, value] : rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    if (auto s = add(row_key, value, cancel); !s) return s;
  }
  return {};
}

namespace {

// Text bytes that end a chunk before kChunkRows rows: long documents make
// fewer rows per task, so the tasks stay alike in size.
constexpr std::size_t kChunkTextBytes = std::size_t{1} << 20;

std::size_t value_weight(const Value& v) noexcept {
  if (v.is(ValueKind::Text)) return v.as_text().size();
  if (v.is(ValueKind::TsVector)) return v.as_bytes().size();
  return 0;
}

// Entries from which a write-out lays its entries out on the pool.
constexpr std::size_t kParallelLayout = std::size_t{1} << 16;

// The end of the chunk of `rows` that starts at `first`; adds its text bytes
// to `bytes`.
std::size_t chunk_end(std::span<const std::pair<ByteBuffer, Value>> rows, std::size_t first, std::size_t& bytes) {
  std::size_t at = first, text = 0;
  while (at < rows.size() && at - first < SortedPostingWriter::kChunkRows && text < kChunkTextBytes) {
    text += value_weight(rows[at++].second);
  }
  bytes += text;
  return at;
}

}  // namespace

struct SortedPostingWriter::Started {
  // One batch: its rows, the ends of its chunks, and per chunk what
  // tokenize() gave.
  struct Batch {
    std::vector<std::pair<ByteBuffer, Value>> rows;
    std::vector<std::size_t> ends;
    std::vector<SqlStatus> status;
    std::vector<Gathered> gathered;
  };
  std::deque<Batch> batches;  // a deque: the tasks' batches stay in place
  std::size_t text = 0;
  tbb::task_group tasks;
  ~Started() {
    // Only reached with tasks still running after a failure, which is what
    // the caller reports; a task's exception has nowhere better to go.
    try {
      tasks.wait();
    } catch (...) {
    }
  }
};

SortedPostingWriter::SortedPostingWriter(txn::WriteTxn& txn, const IndexDef& index, std::string_view tree,
                                         std::size_t gather_bytes) noexcept
    : txn_(txn), index_(index), tree_(tree), gather_bytes_(gather_bytes) {}

SortedPostingWriter::~SortedPostingWriter() = default;

void SortedPostingWriter::tokenize(const IndexDef& index, std::span<const std::pair<ByteBuffer, Value>> rows,
                                   const core::CancelToken* cancel, SqlStatus& status, Gathered& into) {
  thread_local fts::FlatEntries flat;
  into.clear();
  status = {};
  // Room for about one posting per word, so the list is not copied as it
  // grows: short documents hold a word in five or six bytes.
  std::size_t text = 0;
  for (const auto& row : rows) text += value_weight(row.second);
  into.postings.reserve(text / 5 + rows.size());
  for (const auto& [row_key, value] : rows) {
    if (auto s = check_cancel(cancel); !s) {
      status = std::move(s);
      return;
    }
    if (tokenized_here(index, value)) {
      if (auto s = into.add_text(row_key, static_cast<FtsConfig>(index.option), value.as_text(), cancel); !s) {
        status = std::move(s);
        return;
      }
      continue;
    }
    flat.clear();
    if (auto s = value_entries(index, value, cancel, flat); !s) {
      status = std::move(s);
      return;
    }
    into.add(row_key, flat, 0, flat.entries.size());
  }
  into.group();
}

SqlStatus SortedPostingWriter::add_rows_in_parallel(std::span<const std::pair<ByteBuffer, Value>> rows,
                                                    const core::CancelToken* cancel, std::size_t threads) {
  // Rows go in waves of a few chunks per thread; each chunk is tokenized
  // and gathered on its own, then merged here in row order, so the result
  // and the first error are those of the serial walk. The pool works on the
  // next wave while this thread merges the last.
  struct Wave {
    std::vector<std::size_t> firsts;
    std::vector<std::size_t> lasts;
    std::vector<SqlStatus> status;
    std::vector<Gathered> gathered;
    std::size_t n = 0;
  };
  const std::size_t width = 2 * threads;
  Wave waves[2];
  for (Wave& w : waves) {
    w.firsts.resize(width);
    w.lasts.resize(width);
    w.status.resize(width);
    w.gathered.resize(width);
  }
  std::size_t next = 0, text = 0;
  auto plan = [&](Wave& w) {
    w.n = 0;
    while (w.n < width && next < rows.size()) {
      w.firsts[w.n] = next;
      next = chunk_end(rows, next, text);
      w.lasts[w.n++] = next;
    }
  };
  auto work = [&](Wave& w) {
    tbb::parallel_for(std::size_t{0}, w.n, [&](std::size_t i) {
      tokenize(index_, rows.subspan(w.firsts[i], w.lasts[i] - w.firsts[i]), cancel, w.status[i], w.gathered[i]);
    });
  };
  auto merge_wave = [&](Wave& w) -> SqlStatus {
    for (std::size_t i = 0; i < w.n; ++i) {
      if (!w.status[i]) return std::move(w.status[i]);
      if (auto s = merge(std::move(w.gathered[i])); !s) return s;
    }
    return {};
  };
  plan(waves[0]);
  work(waves[0]);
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

bool SortedPostingWriter::start(std::vector<std::pair<ByteBuffer, Value>>& rows, const core::CancelToken* cancel) {
  if (index_.kind != IndexKind::Fts || tbb::this_task_arena::max_concurrency() < 2) return false;
  if (!started_) started_ = std::make_unique<Started>();
  if (started_->text >= gather_bytes_ / 4) return false;
  Started::Batch& b = started_->batches.emplace_back();
  b.rows = std::move(rows);
  rows.clear();
  for (std::size_t at = 0; at < b.rows.size();) {
    at = chunk_end(b.rows, at, started_->text);
    b.ends.push_back(at);
  }
  b.status.resize(b.ends.size());
  b.gathered.resize(b.ends.size());
  started_->tasks.run([&index = index_, &b, cancel] {
    tbb::parallel_for(std::size_t{0}, b.ends.size(), [&](std::size_t i) {
      const std::size_t first = i == 0 ? 0 : b.ends[i - 1];
      tokenize(index, std::span(b.rows).subspan(first, b.ends[i] - first), cancel, b.status[i], b.gathered[i]);
    });
    // The postings hold copies of what they need: the rows go here, not on
    // the calling thread when it takes the batches.
    std::vector<std::pair<ByteBuffer, Value>>().swap(b.rows);
  });
  return true;
}

SqlStatus SortedPostingWriter::take_started() {
  if (!started_) return {};
  const std::unique_ptr<Started> started = std::move(started_);
  started->tasks.wait();
  for (Started::Batch& b : started->batches) {
    for (std::size_t i = 0; i < b.ends.size(); ++i) {
      if (!b.status[i]) return std::move(b.status[i]);
      if (auto s = merge(std::move(b.gathered[i])); !s) return s;
    }
  }
  return {};
}

SqlStatus SortedPostingWriter::gather(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat) {
  if (flat.entries.empty()) return {};
  std::size_t incoming = 0;
  for (const fts::FlatEntries::Entry& e : flat.entries) {
    incoming += e.lexeme_len + row_key.size() + e.value_len + sizeof(Posting);
  }
  if (held() + incoming > gather_bytes_) {
    if (auto s = flush(); !s) return s;
  }
  open_.add(row_key, flat, 0, flat.entries.size());
  return {};
}

SqlStatus SortedPostingWriter::merge(Gathered&& more) {
  if (more.postings.empty()) return {};
  if (held() + more.held() > gather_bytes_) {
    if (auto s = flush(); !s) return s;
  }
  hold_open();  // rows added one by one came first
  hold(std::move(more));
  return {};
}

void SortedPostingWriter::hold_open() {
  if (open_.postings.empty()) return;
  open_.group();
  hold(std::move(open_));
  open_.clear();
}

void SortedPostingWriter::hold(Gathered&& chunk) {
  // The runs point into the chunk's buffers, which stay where they are when
  // the chunk moves into chunks_.
  std::uint32_t begin = 0;
  for (std::uint32_t id = 0; id < chunk.lexemes.size(); ++id) {
    const std::uint32_t end = chunk.ends[id];
    if (end == begin) continue;
    runs_.push_back({chunk.postings.data() + begin, chunk.bytes.data(), end - begin, lexemes_.intern(chunk.lexemes, id)});
    begin = end;
  }
  held_bytes_ += chunk.held();
  chunks_.push_back(std::move(chunk));
}

void SortedPostingWriter::Gathered::put(std::uint32_t lexeme, std::span<const std::uint8_t> row_key,
                                        std::span<const std::uint8_t> value) {
  Posting p;
  p.lexeme = lexeme;
  p.row_len = static_cast<std::uint16_t>(row_key.size());
  p.value_len = static_cast<std::uint32_t>(value.size());
  std::uint8_t* to = p.bytes;
  if (row_key.size() + value.size() > Posting::kInline) {
    p.far = static_cast<std::uint32_t>(bytes.size());
    bytes.resize(bytes.size() + row_key.size() + value.size());
    to = bytes.data() + p.far;
  }
  std::memcpy(to, row_key.data(), row_key.size());
  if (!value.empty()) std::memcpy(to + row_key.size(), value.data(), value.size());
  postings.push_back(p);
}

void SortedPostingWriter::Gathered::add(std::span<const std::uint8_t> row_key, const fts::FlatEntries& flat,
                                        std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const fts::FlatEntries::Entry& e = flat.entries[i];
    put(lexemes.intern(flat.lexeme(e)), row_key, flat.value(e));
  }
}

SqlStatus SortedPostingWriter::Gathered::add_text(std::span<const std::uint8_t> row_key, FtsConfig config,
                                                  std::string_view text, const core::CancelToken* cancel) {
  thread_local fts::DocumentWords doc;
  // A lexeme's use in the document: its id above its position word, so
  // sorting them orders the lexemes and each one's positions.
  thread_local std::vector<std::uint64_t> uses;
  thread_local std::vector<std::uint8_t> value;
  if (auto s = doc.assign(text, cancel); !s) return s;
  uses.clear();
  fts::InterruptCheck check(cancel);
  std::uint32_t nth = 0;
  for (const fts::WordSpan& w : doc.words()) {
    if (auto c = check.step(); !c) return c;
    const std::string_view word = doc.word(w);
    const std::uint32_t id = words.intern({reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
    if (id == word_lexemes.size()) {
      const fts::WordLexeme l = fts::word_lexeme(config, word);
      if (l.lexeme.size() > fts::kMaxLexemeBytes) return sql_fail(fts::lexeme_too_long(l.lexeme.size()));
      std::uint32_t to = kStopWord;
      if (!l.stop) {
        to = l.lexeme.empty()                                      ? kDropped
             : l.lexeme.size() > fts::kMaxIndexedLexemeBytes ? kUnindexed
                                                                   : lexemes.intern({reinterpret_cast<const std::uint8_t*>(
                                                                                         l.lexeme.data()),
                                                                                     l.lexeme.size()});
      }
      word_lexemes.push_back(to);
    }
    const std::uint32_t to = word_lexemes[id];
    if (to == kDropped) continue;
    // Positions past the last a TSVECTOR stores are written as 0.
    const std::uint16_t position = fts::word_position(++nth) & 0x3FFF;
    if (to < kUnindexed) uses.push_back(std::uint64_t{to} << 16 | position);
  }
  if (auto c = check.poll(); !c) return c;  // a failed row adds no posting
  std::sort(uses.begin(), uses.end());
  for (std::size_t i = 0; i < uses.size();) {
    const auto lexeme = static_cast<std::uint32_t>(uses[i] >> 16);
    value.clear();
    std::uint32_t last = 0x10000;  // no position yet
    for (; i < uses.size() && uses[i] >> 16 == lexeme; ++i) {
      const auto position = static_cast<std::uint16_t>(uses[i]);
      if (position == last) continue;  // saturated positions repeat; each is written once
      value.push_back(static_cast<std::uint8_t>(position & 0xFF));
      value.push_back(static_cast<std::uint8_t>(position >> 8));
      last = position;
    }
    put(lexeme, row_key, value);
  }
  return {};
}

void SortedPostingWriter::Gathered::group() {
  // A counting sort by lexeme id: stable, so each lexeme's postings keep
  // the order of their rows.
  ends.assign(lexemes.size(), 0);
  for (const Posting& p : postings) ++ends[p.lexeme];
  std::uint32_t sum = 0;
  for (std::uint32_t& e : ends) {
    const std::uint32_t n = e;
    e = sum;
    sum += n;
  }
  std::vector<Posting> grouped;
  grouped.resize(postings.size());
  for (const Posting& p : postings) grouped[ends[p.lexeme]++] = p;
  postings.swap(grouped);
  words = {};
  word_lexemes = {};
}

void SortedPostingWriter::Gathered::clear() noexcept {
  lexemes.clear();
  words.clear();
  word_lexemes.clear();
  bytes.clear();
  postings.clear();
  ends.clear();
}

std::uint32_t SortedPostingWriter::LexemeTable::intern(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return intern(text, static_cast<std::uint32_t>(fts::word_hash(text) >> 32));
}

std::uint32_t SortedPostingWriter::LexemeTable::intern(const LexemeTable& other, std::uint32_t id) {
  return intern(other.lexeme(id), other.lexemes_[id].high);
}

std::uint32_t SortedPostingWriter::LexemeTable::intern(std::string_view text, std::uint32_t high) {
  // A slot holds the id + 1 in its low half (0: free) and the high half of
  // the lexeme's hash in its high half, so growing and most mismatches need
  // no look at the bytes.
  if (2 * (lexemes_.size() + 1) > slots_.size()) {
    std::vector<std::uint64_t> grown(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint64_t slot : slots_) {
      if (slot == 0) continue;
      std::size_t at = (slot >> 32) & mask;
      while (grown[at] != 0) at = (at + 1) & mask;
      grown[at] = slot;
    }
    slots_ = std::move(grown);
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = high & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) {
      lexemes_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size()), high});
      bytes_.insert(bytes_.end(), text.begin(), text.end());
      slots_[at] = std::uint64_t{high} << 32 | lexemes_.size();
      return static_cast<std::uint32_t>(lexemes_.size() - 1);
    }
    const auto id = static_cast<std::uint32_t>(slot) - 1;
    if (slot >> 32 == high && same_bytes(lexeme(id), text)) return id;
  }
}

void SortedPostingWriter::LexemeTable::clear() noexcept {
  bytes_.clear();
  lexemes_.clear();
  slots_.clear();
}

SqlStatus SortedPostingWriter::flush() {
  hold_open();
  if (runs_.empty()) return {};
  const core::CancelToken* cancel = txn_.cancel.get();
  if (auto c = check_cancel(cancel); !c) return c;
  // Rank the lexemes, then place the runs by rank (a counting sort, so each
  // lexeme's runs keep the order their rows came in).
  std::vector<std::uint32_t> by_rank(lexemes_.size());
  for (std::uint32_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    return lexeme_key_less(lexemes_.lexeme(a), lexemes_.lexeme(b));
  });
  std::vector<std::uint32_t> start(lexemes_.size() + 1, 0);
  {
    std::vector<std::uint32_t> rank(lexemes_.size());
    for (std::uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
    for (Run& run : runs_) {
      run.lexeme = rank[run.lexeme];
      ++start[run.lexeme + 1];
    }
  }
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<Run> sorted(runs_.size());
  for (const Run& run : runs_) sorted[start[run.lexeme]++] = run;

  // The entries are laid out in full (u32 key length, u32 value length,
  // key, value), in parts of about equal size on the pool: that reads the
  // postings of every chunk in the order of the runs, and writing the tree
  // then reads one buffer after the other in sequence.
  std::size_t total = 0;
  for (const Run& run : sorted) total += run.count;
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t parts = threads >= 2 && total >= kParallelLayout ? 4 * threads : 1;
  std::vector<std::size_t> cuts{0};  // the runs of part i are [cuts[i], cuts[i + 1])
  {
    const std::size_t share = (total + parts - 1) / parts;
    std::size_t in_part = 0;
    for (std::size_t r = 0; r < sorted.size(); ++r) {
      in_part += sorted[r].count;
      if (in_part >= share) {
        cuts.push_back(r + 1);
        in_part = 0;
      }
    }
    if (cuts.back() != sorted.size()) cuts.push_back(sorted.size());
  }
  // Each part's buffer is filled through a pointer (no zeroing, no size
  // kept per entry), grown only when the guess falls short.
  // Entries are copied in fixed-size pieces where they are short (a
  // piece may run past its entry: the next entry, or the slack, takes it).
  constexpr std::size_t kPiece = 32;
  static_assert(Posting::kInline <= kPiece);
  struct Laid {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0, capacity = 0;
    std::uint8_t* room(std::size_t n) {
      if (size + n + kPiece > capacity) {
        const std::size_t grown = std::max(2 * capacity, size + n + kPiece);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (size != 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = grown;
      }
      std::uint8_t* at = data.get() + size;
      size += n;
      return at;
    }
  };
  std::vector<Laid> laid(cuts.size() - 1);
  auto lay_out = [&](std::size_t part) {
    Laid& out = laid[part];
    std::size_t guess = 0;
    for (std::size_t r = cuts[part]; r < cuts[part + 1]; ++r) {
      guess += sorted[r].count * (9 + Posting::kInline + lexemes_.lexeme(by_rank[sorted[r].lexeme]).size());
    }
    out.room(guess);
    out.size = 0;
    std::uint8_t head[kPiece];  // a short lexeme and its separator
    for (std::size_t r = cuts[part]; r < cuts[part + 1]; ++r) {
      const Run& run = sorted[r];
      const std::string_view lexeme = lexemes_.lexeme(by_rank[run.lexeme]);
      const bool short_head = lexeme.size() < kPiece;
      if (short_head) {
        std::memcpy(head, lexeme.data(), lexeme.size());
        head[lexeme.size()] = 0x1F;
      }
      for (const Posting* p = run.first; p != run.first + run.count; ++p) {
        const std::size_t tail = p->row_len + p->value_len;
        const auto key_len = static_cast<std::uint32_t>(lexeme.size() + 1 + p->row_len);
        std::uint8_t* to = out.room(8 + key_len + p->value_len);
        std::memcpy(to, &key_len, 4);
        std::memcpy(to + 4, &p->value_len, 4);
        to += 8;
        if (short_head) {
          std::memcpy(to, head, kPiece);
        } else {
          std::memcpy(to, lexeme.data(), lexeme.size());
          to[lexeme.size()] = 0x1F;
        }
        to += lexeme.size() + 1;
        if (tail <= Posting::kInline) {
          std::memcpy(to, p->bytes, Posting::kInline);
        } else {
          std::memcpy(to, run.far + p->far, tail);
        }
      }
    }
  };
  if (laid.size() > 1) {
    tbb::parallel_for(std::size_t{0}, laid.size(), lay_out);
  } else if (!laid.empty()) {
    lay_out(0);
  }
  chunks_.clear();
  runs_.clear();
  lexemes_.clear();
  held_bytes_ = 0;

  std::size_t part = 0, at = 0;
  auto next = [&](txn::Bytes& k, txn::Bytes& v) {
    while (part < laid.size() && at == laid[part].size) {
      laid[part] = {};  // written: its memory goes back
      ++part;
      at = 0;
    }
    if (part == laid.size()) return false;
    const std::uint8_t* e = laid[part].data.get() + at;
    std::uint32_t key_len, value_len;
    std::memcpy(&key_len, e, 4);
    std::memcpy(&value_len, e + 4, 4);
    k = txn::Bytes(e + 8, key_len);
    v = txn::Bytes(e + 8 + key_len, value_len);
    at += 8 + key_len + value_len;
    return true;
  };
  if (auto r = txn_.insert_ascending(tree_, next); !r) return sql_fail(SqlError(std::move(r.error())));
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
