/*
 * Turns one column value into the entries of an inverted index. For full text, a TEXT or TSVECTOR
 * value becomes a list of lexeme occurrences, which is sorted so that equal lexemes stand
 * together, and each run of them is then written as one entry into a shared byte buffer. For JSON
 * the keys are collected, sorted and made unique. A dispatcher picks the route from the index
 * kind, and the flat full-text result is copied into owned entries for callers that want those.
 * The working buffers are thread-local, so their contents are good for one call only.
 */
#include "sql/fts/index_entries.h"

#include <algorithm>
#include <utility>

#include "sql/fts/tokenizer.h"
#include "sql/fts/values.h"
#include "sql/json/json_ops.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql::fts {

namespace {

// One lexeme occurrence of a value: the lexeme's bytes and one position
// word (none for a lexeme stored without positions). `head` is the lexeme's
// first 8 bytes big-endian, zero-padded: comparing heads orders most lexemes
// without comparing their bytes.
struct Occurrence {
  // A view, not a copy: it points into the thread's `doc` for TEXT or into the value's own bytes
  // for TSVECTOR, so it must not outlive either.
  std::string_view lexeme;
  std::uint64_t head = 0;
  std::uint16_t word = 0;
  bool has_word = false;
};

// Occurrences whose buffers a thread keeps between values (about 2 MiB with
// the document's).
constexpr std::size_t kKeptOccurrences = std::size_t{1} << 16;

// Puts the first byte in the top bits, so that integer order equals byte order: "ab" gives
// 0x6162000000000000. The cast to an unsigned byte keeps bytes from 0x80 up from being
// sign-extended over the rest of the word.
std::uint64_t lexeme_head(std::string_view s) noexcept {
  std::uint64_t h = 0;
  const std::size_t n = std::min<std::size_t>(8, s.size());
  for (std::size_t i = 0; i < n; ++i) h |= std::uint64_t{static_cast<std::uint8_t>(s[i])} << (56 - 8 * i);
  return h;
}

// Bytewise lexeme order. Unequal heads order as the bytes do (a shorter
// lexeme's padding compares as its end); equal heads need the bytes.
int compare_lexemes(const Occurrence& a, const Occurrence& b) noexcept {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  // With equal heads and equal lengths of at most 8, the heads already hold every byte, so the
  // lexemes are equal. The lengths must be tested too, because "a" and "a" followed by a zero byte
  // share a head.
  if (a.lexeme.size() <= 8 && b.lexeme.size() <= 8 && a.lexeme.size() == b.lexeme.size()) return 0;
  return a.lexeme.compare(b.lexeme);
}

// Runs the flat form and copies each entry into a string and vector of its own, because `flat` is
// gone once this returns. Order and content stay those of append_fts_entries.
SqlResult<std::vector<InvertedEntry>> fts_entries(const Value& value, std::uint8_t option,
                                                  const core::CancelToken* cancel) {
  FlatEntries flat;
  if (auto s = append_fts_entries(value, option, cancel, flat); !s) return sql_fail(std::move(s.error()));
  std::vector<InvertedEntry> out;
  out.reserve(flat.entries.size());
  for (const FlatEntries::Entry& e : flat.entries) {
    const auto lexeme = flat.lexeme(e);
    const auto v = flat.value(e);
    out.push_back({std::string(as_view(lexeme)), std::vector<std::uint8_t>(v.begin(), v.end())});
  }
  return out;
}

}  // namespace

SqlStatus append_fts_entries(const Value& value, std::uint8_t option, const core::CancelToken* cancel,
                             FlatEntries& out) {
  InterruptCheck check(cancel);
  if (auto c = check.poll(); !c) return c;
  // Checked before the cast to FtsConfig further down, and before the null test, so an unknown
  // option fails for a NULL value as well.
  if (option >= 2) return fail_invalid("unknown FTS config_id: " + std::to_string(option));
  if (value.is_null()) return {};
  thread_local DocumentLexemes doc;  // owns the lexemes of a TEXT value
  thread_local std::vector<Occurrence> occurrences;
  // The views left by the previous call may point to bytes that are gone, so they are dropped
  // before anything else uses the list.
  occurrences.clear();
  // The buffers stay for the next value unless this one made them large.
  struct Trim {
    ~Trim() {
      if (occurrences.capacity() > kKeptOccurrences) {
        occurrences = {};
        doc = {};
      }
    }
  } trim;
  if (value.is(ValueKind::Text)) {
    if (auto s = doc.assign(static_cast<FtsConfig>(option), value.as_text(), cancel); !s) return s;
    occurrences.reserve(doc.items().size());
    for (const DocumentLexemes::Item& item : doc.items()) {
      if (auto c = check.step(); !c) return c;
      // Stop words and empty items get no entry. Their positions are not closed up, so the words
      // after them keep the positions that the tokenizer gave.
      if (item.stop || item.len == 0) continue;
      const std::string_view lexeme = doc.lexeme(item);
      // Keeps the low 14 bits of the position, which leaves the top two bits of the word zero.
      occurrences.push_back({lexeme, lexeme_head(lexeme), static_cast<std::uint16_t>(item.position & 0x3FFF), true});
    }
  } else if (value.is(ValueKind::TsVector)) {
    auto s = for_each_tsvector_entry(value.as_bytes(), cancel, [&](const LexemeEntry& e) -> SqlStatus {
      const std::string_view lexeme = as_view(e.lexeme);  // points into the value's bytes
      const std::uint64_t head = lexeme_head(lexeme);
      // A lexeme without positions still needs one occurrence, or it would be missing from the
      // index. It ends up as an entry with an empty value.
      if (e.positions.empty()) occurrences.push_back({lexeme, head, 0, false});
      for (std::uint16_t w : e.positions) occurrences.push_back({lexeme, head, w, true});
      return {};
    });
    if (!s) return s;
  } else {
    return sql_fail(SqlError::unsupported("FTS index requires TEXT or TSVECTOR, got " +
                                          value_data_type(value).to_string()));
  }
  // Lexemes ascending bytewise, each lexeme's positions ascending.
  std::sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
    if (const int c = compare_lexemes(a, b); c != 0) return c < 0;
    // The occurrence without a position goes before those that have one, which keeps the
    // comparison a strict order when both kinds exist for one lexeme.
    if (a.has_word != b.has_word) return !a.has_word;
    return a.word < b.word;
  });
  InterruptCheck walk(cancel);
  // Each pass handles one run of equal lexemes, from `i` up to but not including `end`. This
  // relies on the sort above. If the walk is interrupted, entries already appended stay in `out`.
  for (std::size_t i = 0; i < occurrences.size();) {
    if (auto c = walk.step(); !c) return c;
    const std::string_view lexeme = occurrences[i].lexeme;
    std::size_t end = i + 1;
    while (end < occurrences.size() && compare_lexemes(occurrences[end], occurrences[i]) == 0) ++end;
    // A lexeme that is too long has its whole run skipped; `i` still moves on to `end`.
    if (lexeme.size() <= kMaxIndexedLexemeBytes) {
      FlatEntries::Entry e;
      // Offsets count from the start of `out.bytes`, not from this value's first byte, so entries
      // of several values can share one buffer. They also stay right when the vector moves its
      // storage while growing, as pointers would not.
      e.lexeme_at = static_cast<std::uint32_t>(out.bytes.size());
      e.lexeme_len = static_cast<std::uint32_t>(lexeme.size());
      out.bytes.insert(out.bytes.end(), lexeme.begin(), lexeme.end());
      e.value_at = static_cast<std::uint32_t>(out.bytes.size());
      bool any = false;
      std::uint16_t last = 0;
      for (std::size_t k = i; k < end; ++k) {
        const Occurrence& o = occurrences[k];
        // Equal words are adjacent after the sort, so comparing with the last one written removes
        // duplicates. `any` is needed because 0 is a possible word and also the initial value of
        // `last`.
        if (!o.has_word || (any && o.word == last)) continue;
        // Low byte first. For "cat" with words 3, 3 and 7 in an empty buffer, the lexeme fills
        // bytes 0 to 2 and the value is 03 00 07 00, with value_at 3 and value_len 4.
        out.bytes.push_back(static_cast<std::uint8_t>(o.word & 0xFF));
        out.bytes.push_back(static_cast<std::uint8_t>(o.word >> 8));
        any = true;
        last = o.word;
      }
      e.value_len = static_cast<std::uint32_t>(out.bytes.size()) - e.value_at;
      out.entries.push_back(e);
    }
    i = end;
  }
  return walk.poll();
}

SqlResult<std::vector<std::string>> jsonb_gin_keys(const Value& value, std::uint8_t opclass,
                                                   const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  std::vector<std::string> keys;
  if (value.is_null()) return keys;
  sql::InterruptCheck check(cancel);
  auto tree = json_tree_from_value(value, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  auto s = opclass == 0 ? jsonb_ops_keys(*tree, keys, check) : jsonb_path_ops_keys(*tree, 0, keys, check);
  if (!s) return sql_fail(std::move(s.error()));
  // The sort has to come first, since std::unique drops only neighbours that are equal. It also
  // gives the ascending order that callers are promised.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return keys;
}

// An unknown kind yields an empty list, not an error. GIN keys arrive sorted and unique and are
// moved over one by one, so that order holds for the entries too.
SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, std::uint8_t kind, std::uint8_t option,
                                                             const core::CancelToken* cancel) {
  if (kind == kInvertedFts) return fts_entries(value, option, cancel);
  std::vector<InvertedEntry> out;
  if (kind != kInvertedGin) return out;
  auto keys = jsonb_gin_keys(value, option, cancel);
  if (!keys) return sql_fail(std::move(keys.error()));
  InterruptCheck check(cancel);
  out.reserve(keys->size());
  for (std::string& k : *keys) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    out.push_back({std::move(k), {}});
  }
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  return out;
}

// Translates the index definition into the kind byte and passes its option on unchanged. An index
// kind that is not inverted gives an empty list.
SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, const IndexDef& index,
                                                             const core::CancelToken* cancel) {
  switch (index.kind) {
    case IndexKind::Gin: return inverted_index_entries(value, kInvertedGin, index.option, cancel);
    case IndexKind::Fts: return inverted_index_entries(value, kInvertedFts, index.option, cancel);
    default: return std::vector<InvertedEntry>();
  }
}

// Adds no length and no escaping: "cat" with row key 01 02 gives 63 61 74 1F 01 02.
std::vector<std::uint8_t> join_with_unit_separator(std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second) {
  std::vector<std::uint8_t> out;
  out.reserve(first.size() + 1 + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.push_back(0x1F);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace quorvel::sql::fts
