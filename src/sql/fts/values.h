#pragma once
// TSVECTOR and TSQUERY values: the byte layouts stored in rows and index keys,
// the builder and reader of TSVECTOR entries, the in-memory query tree with
// its encoder, validator, decoder and text form, and the cancellation poll
// the full-text code shares.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/values/seams.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql::fts {

// Stored bytes seen as text (lexemes and query texts are kept as bytes).
inline std::string_view as_view(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline constexpr std::size_t kMaxLexemeBytes = 65535;
inline constexpr std::uint16_t kMaxPosition = 16383;
inline constexpr std::size_t kMaxPositionsPerLexeme = 255;
inline constexpr std::size_t kMaxQueryNodes = 4096;
inline constexpr int kMaxQueryDepth = 64;

// The statement's optional cancellation flag with a step counter: a step
// polls the flag whenever the counter's low 8 bits are zero (the first step
// included), so once every 256 steps.
class InterruptCheck {
 public:
  InterruptCheck() noexcept = default;
  explicit InterruptCheck(const core::CancelToken* flag) noexcept : flag_(flag) {}
  const core::CancelToken* flag() const noexcept { return flag_; }
  bool has_flag() const noexcept { return flag_ != nullptr; }
  SqlStatus step() {
    const std::uint64_t n = steps_++;
    if ((n & 0xFF) == 0 && core::cancelled(flag_)) return sql_fail(SqlError::interrupted());
    return {};
  }
  SqlStatus poll() const {
    if (core::cancelled(flag_)) return sql_fail(SqlError::interrupted());
    return {};
  }

 private:
  const core::CancelToken* flag_ = nullptr;
  std::uint64_t steps_ = 0;
};

// "FTS lexeme is {} bytes; the maximum is {}".
SqlError lexeme_too_long(std::size_t bytes);
SqlError query_too_complex();  // the 4096-node / depth-64 message

// --- TSVECTOR

// One entry as read back: the lexeme borrows the value's bytes.
using LexemeEntry = TsLexemeEntry;

inline std::uint16_t position_of(std::uint16_t word) noexcept { return word & 0x3FFF; }
inline std::uint8_t weight_of(std::uint16_t word) noexcept { return static_cast<std::uint8_t>(word >> 14); }

class TsVectorBuilder {
 public:
  // Records the lexeme without a position; an existing entry is unchanged.
  SqlStatus add_lexeme(std::string_view lexeme);
  // Adds one position (1..16383) with a weight code 0..3; other positions set
  // the overflow flag and record nothing. At most 255 positions per lexeme.
  SqlStatus add_position(std::string_view lexeme, std::uint16_t position, std::uint8_t weight);
  bool overflow() const noexcept { return overflow_; }
  std::size_t size() const noexcept { return entries_.size(); }

  std::vector<std::uint8_t> encode() &&;
  SqlResult<std::vector<std::uint8_t>> encode_interruptible(const core::CancelToken* cancel) &&;
  // The encoded bytes as a TSVECTOR value (interruptible when a flag is given).
  SqlResult<Value> finish(const core::CancelToken* cancel) &&;

 private:
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> entries_;
  bool overflow_ = false;
};

// Reads the entry at `offset` (entries start at byte 5) and advances it.
SqlStatus read_lexeme_entry(std::span<const std::uint8_t> tsvector, std::size_t& offset, LexemeEntry& out);

class TsVectorReader {
 public:
  // "empty tsvector" for 0 bytes, "truncated tsvector header" for 1 to 4.
  static SqlResult<TsVectorReader> open(std::span<const std::uint8_t> tsvector);
  bool overflow() const noexcept { return (bytes_[0] & 1) != 0; }
  std::uint32_t count() const noexcept { return count_; }
  // The next entry into `out`; false at the end (after N entries).
  SqlResult<bool> next_lexeme(LexemeEntry& out);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 5;
  std::uint32_t count_ = 0;
  std::uint32_t left_ = 0;
};

// Reads every entry of a TSVECTOR and hands it to `add` (a SqlStatus
// callable), polling the flag before every 256th entry and once at the end.
template <class Add>
SqlStatus for_each_tsvector_entry(std::span<const std::uint8_t> tsvector, const core::CancelToken* cancel, Add add) {
  auto reader = TsVectorReader::open(tsvector);
  if (!reader) return sql_fail(std::move(reader.error()));
  InterruptCheck check(cancel);
  LexemeEntry e;
  for (;;) {
    auto more = reader->next_lexeme(e);
    if (!more) return sql_fail(std::move(more.error()));
    if (!*more) break;
    if (auto c = check.step(); !c) return c;
    if (auto s = add(e); !s) return s;
  }
  return check.poll();
}

// Every entry of a TSVECTOR in stored order, polling once per 256 entries.
struct DecodedTsVector {
  std::vector<LexemeEntry> entries;
  bool overflow = false;
};
SqlResult<DecodedTsVector> decode_tsvector_entries(std::span<const std::uint8_t> tsvector);
SqlResult<DecodedTsVector> decode_tsvector_entries_interruptible(std::span<const std::uint8_t> tsvector,
                                                                 const core::CancelToken* cancel);

// --- TSQUERY

struct TsQueryNode {
  enum class Kind : std::uint8_t { Lexeme = 0, And = 1, Or = 2, Not = 3, Phrase = 4 };
  Kind kind = Kind::Lexeme;
  std::string text;            // Lexeme
  std::uint8_t weights = 0;    // Lexeme: bit (1 << w) per weight code, 0 = any
  bool prefix = false;         // Lexeme
  std::uint16_t distance = 0;  // Phrase
  std::unique_ptr<TsQueryNode> left;   // And, Or, Phrase; the child of Not
  std::unique_ptr<TsQueryNode> right;  // And, Or, Phrase

  static std::unique_ptr<TsQueryNode> lexeme(std::string text, std::uint8_t weights = 0, bool prefix = false);
  static std::unique_ptr<TsQueryNode> binary(Kind kind, std::unique_ptr<TsQueryNode> l, std::unique_ptr<TsQueryNode> r,
                                             std::uint16_t distance = 0);
  static std::unique_ptr<TsQueryNode> negate(std::unique_ptr<TsQueryNode> child);
};
using TsQueryTree = std::unique_ptr<TsQueryNode>;

SqlStatus validate_tsquery(const TsQueryNode& tree);
SqlResult<std::vector<std::uint8_t>> encode_tsquery(const TsQueryNode& tree);
SqlResult<std::vector<std::uint8_t>> encode_tsquery_interruptible(const TsQueryNode& tree,
                                                                  const core::CancelToken* cancel);
SqlResult<TsQueryTree> decode_tsquery(std::span<const std::uint8_t> bytes);
SqlResult<TsQueryTree> decode_tsquery_interruptible(std::span<const std::uint8_t> bytes,
                                                    const core::CancelToken* cancel);
std::string render_tsquery_text(const TsQueryNode& tree);
SqlResult<std::string> render_tsquery_text_interruptible(const TsQueryNode& tree, const core::CancelToken* cancel);
// Validates and encodes a tree as a TSQUERY value (interruptible with a flag).
SqlResult<Value> tsquery_value(const TsQueryNode& tree, const core::CancelToken* cancel);

// Bytes as text with every invalid UTF-8 sequence replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::span<const std::uint8_t> bytes);

// The texts a cast from TEXT reads back to the very value (what a dump
// writes), or an error for bytes that do not decode or a lexeme that is
// not UTF-8: each lexeme quoted, a quote or backslash inside it doubled; a
// TSVECTOR's entries as in its text form, and its overflow flag, when set,
// as one more position past the last (which sets the flag and records
// nothing); a TSQUERY with every operator but NOT parenthesised, so the
// tree comes back as it was.
SqlResult<std::string> tsvector_input_text(std::span<const std::uint8_t> tsvector);
SqlResult<std::string> tsquery_input_text(std::span<const std::uint8_t> tsquery);
// A TSVECTOR from that text (lexemes unquoted up to a blank or ':' too).
SqlResult<Value> read_tsvector_input(std::string_view text);
// A quoted lexeme at `pos` (on its opening quote), the quotes doubled or
// escaped inside it read as quotes; `pos` ends past the closing quote.
// None when the text ends first.
std::optional<std::string> read_quoted_lexeme(std::string_view text, std::size_t& pos);

}  // namespace quorvel::sql::fts
