/*
 * Converts full-text values between three forms: packed bytes, in-memory structures and text. For
 * a tsvector, a builder collects lexemes with their positions, then is consumed to write the
 * bytes; a reader walks those bytes entry by entry, and the text functions print such a value and
 * parse it back through the same builder. A tsquery is a tree whose nodes are checked against size
 * limits, written in prefix order, decoded recursively under the same limits, and rendered as
 * text. Long operations take a cancel token, and their plain counterparts pass a null one.
 */
#include "sql/fts/values.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "sql/values/utf8.h"

namespace quorvel::sql::fts {

SqlError lexeme_too_long(std::size_t bytes) {
  return SqlError::invalid_value(fmt::format("FTS lexeme is {} bytes; the maximum is {}", bytes, kMaxLexemeBytes));
}

SqlError query_too_complex() {
  return SqlError::invalid_value(
      fmt::format("tsquery exceeds the complexity limit ({} nodes, depth {})", kMaxQueryNodes, kMaxQueryDepth));
}

namespace {

// Low byte first, the order get_u16 reads: 258 is stored as 02 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Sort key of a position word: position first, weight code breaking ties.
std::uint32_t position_key(std::uint16_t word) noexcept {
  // A position word keeps its weight in the top two bits, so comparing raw words would sort by
  // weight first. Position 5 with weight 3 is the word 49157 and position 6 with weight 0 is the
  // word 6, but their keys are 23 and 24, which puts position 5 first.
  return (static_cast<std::uint32_t>(position_of(word)) << 2) | weight_of(word);
}

}  // namespace

// --- TsVectorBuilder

SqlStatus TsVectorBuilder::add_lexeme(std::string_view lexeme) {
  if (lexeme.size() > kMaxLexemeBytes) return sql_fail(lexeme_too_long(lexeme.size()));
  // An existing entry keeps its positions, so adding a bare lexeme after a positioned one changes
  // nothing.
  if (entries_.find(lexeme) == entries_.end()) entries_.emplace(std::string(lexeme), std::vector<std::uint16_t>());
  return {};
}

// Records one occurrence and creates the entry if needed. The position list stays sorted by
// position_key and free of duplicates, which lets encoding write it out as it stands.
SqlStatus TsVectorBuilder::add_position(std::string_view lexeme, std::uint16_t position, std::uint8_t weight) {
  if (lexeme.size() > kMaxLexemeBytes) return sql_fail(lexeme_too_long(lexeme.size()));
  // An out-of-range position sets only the flag. The return comes before the lookup, so a lexeme
  // seen solely at such positions gets no entry. tsvector_input_text relies on this to carry the
  // flag through text.
  if (position == 0 || position > kMaxPosition) {
    overflow_ = true;
    return {};
  }
  auto it = entries_.find(lexeme);
  if (it == entries_.end()) it = entries_.emplace(std::string(lexeme), std::vector<std::uint16_t>()).first;
  auto& list = it->second;
  // Two bits of weight above fourteen bits of position: weight 2 at position 7 gives 32768 + 7 =
  // 32775. The range check above keeps the position out of the weight bits.
  const auto word = static_cast<std::uint16_t>((static_cast<unsigned>(weight & 3) << 14) | position);
  const auto at = std::lower_bound(list.begin(), list.end(), word, [](std::uint16_t a, std::uint16_t b) {
    return position_key(a) < position_key(b);
  });
  // Only an identical word counts as a duplicate; the same position with another weight is stored
  // beside it.
  if (at != list.end() && *at == word) return {};
  // A full list drops the new position without an error and without setting the overflow flag.
  if (list.size() >= kMaxPositionsPerLexeme) return {};
  list.insert(at, word);
  return {};
}

// Layout: a flag byte with overflow in bit 0, a four-byte entry count, then for each entry a
// two-byte length, the lexeme bytes, a two-byte position count and two bytes per position.
// Callable only on an rvalue, since success empties the builder; after a cancellation the entries
// are still there.
SqlResult<std::vector<std::uint8_t>> TsVectorBuilder::encode_interruptible(const core::CancelToken* cancel) && {
  InterruptCheck check(cancel);
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  std::vector<std::uint8_t> out;
  out.reserve(8 + 16 * entries_.size());
  out.push_back(overflow_ ? 1 : 0);
  const auto n = static_cast<std::uint32_t>(entries_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const auto& [lexeme, positions] : entries_) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    // The length and the position count are narrowed to 16 bits, so kMaxLexemeBytes and
    // kMaxPositionsPerLexeme, enforced when adding, must both fit in 16 bits.
    put_u16(out, static_cast<std::uint16_t>(lexeme.size()));
    out.insert(out.end(), lexeme.begin(), lexeme.end());
    put_u16(out, static_cast<std::uint16_t>(positions.size()));
    for (std::uint16_t w : positions) {
      if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
      put_u16(out, w);
    }
  }
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  entries_.clear();
  return out;
}

std::vector<std::uint8_t> TsVectorBuilder::encode() && {
  auto r = std::move(*this).encode_interruptible(nullptr);
  return std::move(*r);  // cannot fail without a flag
}

SqlResult<Value> TsVectorBuilder::finish(const core::CancelToken* cancel) && {
  auto bytes = std::move(*this).encode_interruptible(cancel);
  if (!bytes) return sql_fail(std::move(bytes.error()));
  return Value::tsvector(*bytes);
}

// --- reading

SqlStatus read_lexeme_entry(std::span<const std::uint8_t> tsv, std::size_t& offset, LexemeEntry& out) {
  const std::size_t size = tsv.size();
  // Each bound is tested as size - offset against what is needed, never as a sum, so the
  // arithmetic cannot wrap. The first test has to establish offset <= size, or the subtraction
  // itself would.
  if (offset > size || size - offset < 2) return fail_invalid("truncated tsvector lex");
  const std::size_t len = get_u16(tsv.data() + offset);
  offset += 2;
  if (size - offset < len) return fail_invalid("truncated lex bytes");
  // The lexeme is a view into tsv, so the entry must not outlive those bytes; the positions are
  // copied out. An entry for "cat" with one position moves offset by 2 + 3 + 2 + 2 = 9. On an
  // error offset may already have moved part of the way.
  out.lexeme = tsv.subspan(offset, len);
  offset += len;
  if (size - offset < 2) return fail_invalid("truncated pos count");
  const std::size_t count = get_u16(tsv.data() + offset);
  offset += 2;
  if (size - offset < 2 * count) return fail_invalid("truncated positions");
  out.positions.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.positions[i] = get_u16(tsv.data() + offset + 2 * i);
  offset += 2 * count;
  return {};
}

// The entry count is taken from the header as it stands. A count larger than the data holds
// surfaces later, as a truncation error from next_lexeme.
SqlResult<TsVectorReader> TsVectorReader::open(std::span<const std::uint8_t> tsv) {
  if (tsv.empty()) return fail_invalid("empty tsvector");
  if (tsv.size() < 5) return fail_invalid("truncated tsvector header");
  TsVectorReader r;
  r.bytes_ = tsv;
  // Copied rather than read through a pointer, because the count starts at byte 1 and may be
  // unaligned.
  std::memcpy(&r.count_, tsv.data() + 1, 4);  // little-endian host
  r.left_ = r.count_;
  return r;
}

// True means out was filled, false means the counted entries are used up, and an error means the
// bytes are malformed.
SqlResult<bool> TsVectorReader::next_lexeme(LexemeEntry& out) {
  if (left_ == 0) return false;
  if (auto s = read_lexeme_entry(bytes_, offset_, out); !s) return sql_fail(std::move(s.error()));
  --left_;
  return true;
}

SqlResult<DecodedTsVector> decode_tsvector_entries_interruptible(std::span<const std::uint8_t> tsv,
                                                                 const core::CancelToken* cancel) {
  DecodedTsVector out;
  auto s = for_each_tsvector_entry(tsv, cancel, [&](LexemeEntry& e) -> SqlStatus {
    // The entry is moved out rather than copied, then reset so that the walk goes on with a fresh
    // one. The lexemes collected are still views into tsv, which must outlive the result.
    out.entries.push_back(std::move(e));
    e = LexemeEntry{};
    return {};
  });
  if (!s) return sql_fail(std::move(s.error()));
  // Read only after the walk has succeeded, which relies on the walk failing for empty input.
  out.overflow = (tsv[0] & 1) != 0;
  return out;
}

SqlResult<DecodedTsVector> decode_tsvector_entries(std::span<const std::uint8_t> tsv) {
  return decode_tsvector_entries_interruptible(tsv, nullptr);
}

// --- TsQueryNode

TsQueryTree TsQueryNode::lexeme(std::string text, std::uint8_t weights, bool prefix) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = Kind::Lexeme;
  n->text = std::move(text);
  n->weights = weights;
  n->prefix = prefix;
  return n;
}

// The distance counts for Phrase alone; encoding and rendering ignore it for the other kinds.
TsQueryTree TsQueryNode::binary(Kind kind, TsQueryTree l, TsQueryTree r, std::uint16_t distance) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = kind;
  n->left = std::move(l);
  n->right = std::move(r);
  n->distance = distance;
  return n;
}

// The single operand goes in left, where the encoder, decoder and renderer all expect it, and
// right stays null.
TsQueryTree TsQueryNode::negate(TsQueryTree child) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = Kind::Not;
  n->left = std::move(child);
  return n;
}

// Walks with its own stack, so a tree that is too deep is reported instead of exhausting the call
// stack. The root has depth 1, and a tree of exactly kMaxQueryNodes nodes or kMaxQueryDepth levels
// still passes.
SqlStatus validate_tsquery(const TsQueryNode& tree) {
  std::vector<std::pair<const TsQueryNode*, int>> stack{{&tree, 1}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (visited >= kMaxQueryNodes || depth > kMaxQueryDepth) return sql_fail(query_too_complex());
    if (node->kind == TsQueryNode::Kind::Lexeme && node->text.size() > kMaxLexemeBytes) {
      return sql_fail(lexeme_too_long(node->text.size()));
    }
    if (node->left) stack.emplace_back(node->left.get(), depth + 1);
    if (node->right) stack.emplace_back(node->right.get(), depth + 1);
    ++visited;
  }
  return {};
}

// Writes each node before its children, so no child counts or offsets are needed: the tag tells
// the decoder how many operands follow. Lexeme "cat" without weights or prefix becomes 00 03 00 63
// 61 74 00 00, and its negation puts a 03 in front.
SqlResult<std::vector<std::uint8_t>> encode_tsquery_interruptible(const TsQueryNode& tree,
                                                                  const core::CancelToken* cancel) {
  if (auto v = validate_tsquery(tree); !v) return sql_fail(std::move(v.error()));
  InterruptCheck check(cancel);
  std::vector<std::uint8_t> out;
  std::vector<const TsQueryNode*> stack{&tree};
  std::size_t nodes = 0;
  while (!stack.empty()) {
    const TsQueryNode* n = stack.back();
    stack.pop_back();
    if (++nodes > kMaxQueryNodes) return sql_fail(query_too_complex());
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    // The enumerator's number is the stored tag, and QueryDecoder tests the same numbers
    // literally, so renumbering Kind would change the format.
    out.push_back(static_cast<std::uint8_t>(n->kind));
    switch (n->kind) {
      case TsQueryNode::Kind::Lexeme:
        put_u16(out, static_cast<std::uint16_t>(n->text.size()));
        out.insert(out.end(), n->text.begin(), n->text.end());
        out.push_back(n->weights);
        out.push_back(n->prefix ? 1 : 0);
        // A lexeme is a leaf, so this skips the code that pushes children.
        continue;
      case TsQueryNode::Kind::Phrase: put_u16(out, n->distance); break;
      default: break;
    }
    // Right pushed first so the left subtree is written completely before it.
    if (n->right) stack.push_back(n->right.get());
    if (n->left) stack.push_back(n->left.get());
  }
  return out;
}

SqlResult<std::vector<std::uint8_t>> encode_tsquery(const TsQueryNode& tree) {
  return encode_tsquery_interruptible(tree, nullptr);
}

SqlResult<Value> tsquery_value(const TsQueryNode& tree, const core::CancelToken* cancel) {
  auto bytes = encode_tsquery_interruptible(tree, cancel);
  if (!bytes) return sql_fail(std::move(bytes.error()));
  return Value::tsquery(*bytes);
}

namespace {

// Recursive reader for the prefix form. The offset and node count are shared by all levels, so
// each call starts where the one before it stopped.
struct QueryDecoder {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  std::size_t nodes = 0;
  const core::CancelToken* cancel = nullptr;

  SqlResult<TsQueryTree> node(int depth) {
    // Checked before anything is read, so nested input cannot drive the recursion past
    // kMaxQueryDepth. The limits match those of validate_tsquery.
    if (depth > kMaxQueryDepth || nodes >= kMaxQueryNodes) return sql_fail(query_too_complex());
    // Polls at node 0 and then once every 256 nodes.
    if (cancel != nullptr && (nodes & 0xFF) == 0 && cancel->is_cancelled()) return sql_fail(SqlError::interrupted());
    ++nodes;
    if (offset >= bytes.size()) return fail_invalid("truncated tsquery");
    const std::uint8_t tag = bytes[offset++];
    // Counts the bytes after the tag, which is already consumed.
    const std::size_t left = bytes.size() - offset;
    switch (tag) {
      case 0: {
        if (left < 2) return fail_invalid("truncated tsquery lex");
        const std::size_t len = get_u16(bytes.data() + offset);
        // The 4 covers the two length bytes, the weight byte and the prefix byte. For "cat", 7
        // bytes must remain after the tag.
        if (left < len + 4) return fail_invalid("truncated tsquery lex body");
        offset += 2;
        std::string text(reinterpret_cast<const char*>(bytes.data() + offset), len);
        offset += len;
        const std::uint8_t weights = bytes[offset];
        const bool prefix = (bytes[offset + 1] & 1) != 0;
        offset += 2;
        return TsQueryNode::lexeme(std::move(text), weights, prefix);
      }
      case 1:
      case 2:
      case 4: {
        std::uint16_t distance = 0;
        if (tag == 4) {
          if (left < 2) return fail_invalid("truncated phrase distance");
          distance = get_u16(bytes.data() + offset);
          offset += 2;
        }
        // The left operand must be decoded completely first, because only that tells where the
        // right one begins.
        auto l = node(depth + 1);
        if (!l) return l;
        auto r = node(depth + 1);
        if (!r) return r;
        return TsQueryNode::binary(static_cast<TsQueryNode::Kind>(tag), std::move(*l), std::move(*r), distance);
      }
      case 3: {
        auto c = node(depth + 1);
        if (!c) return c;
        return TsQueryNode::negate(std::move(*c));
      }
      default: return fail_invalid(fmt::format("unknown tsquery tag: {}", tag));
    }
  }
};

}  // namespace

SqlResult<TsQueryTree> decode_tsquery_interruptible(std::span<const std::uint8_t> bytes,
                                                    const core::CancelToken* cancel) {
  QueryDecoder d{bytes, 0, 0, cancel};
  auto root = d.node(1);
  if (!root) return root;
  // The tree must use up the whole input; a complete query followed by extra bytes is an error.
  if (d.offset != bytes.size()) return fail_invalid("trailing tsquery bytes");
  // Catches a cancellation raised since the last poll inside the decoder, which a small query
  // reaches only once.
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return root;
}

SqlResult<TsQueryTree> decode_tsquery(std::span<const std::uint8_t> bytes) {
  return decode_tsquery_interruptible(bytes, nullptr);
}

// Appends b to out, copying well-formed UTF-8 unchanged and putting U+FFFD where it is not, so the
// appended text is valid UTF-8 whatever the input.
void append_lossy_utf8(std::string& out, std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (no overlongs,
    // no surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // j stops at the first byte that cannot continue the sequence, and that byte is examined
    // afresh as a possible start. For E2 82 41, j stops at 41, so one replacement is written and
    // then the letter A. A byte that can start nothing, such as C0, leaves len at 0 and is
    // replaced alone.
    std::size_t j = i + 1;
    if (len != 0 && j < n && b[j] >= lo && b[j] <= hi) {
      ++j;
      while (j < i + len && j < n && (b[j] & 0xC0) == 0x80) ++j;
    }
    if (len != 0 && j == i + len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
    } else {
      out += "\xEF\xBF\xBD";  // one replacement per maximal invalid subpart
    }
    i = j;
  }
}

namespace {

// A lexeme between quotes, each quote and backslash inside it doubled; an
// error for one that is not UTF-8, which no SQL text can hold.
SqlStatus append_quoted_lexeme(std::string& out, std::span<const std::uint8_t> lexeme) {
  if (!is_valid_utf8(lexeme)) return fail_invalid("a lexeme is not UTF-8");
  out += '\'';
  for (char c : as_view(lexeme)) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return {};
}

struct Renderer {
  std::string out;
  InterruptCheck check;
  bool exact = false;  // the form a cast reads back: quotes doubled, operators parenthesised

  // Renders a subtree in infix form. Operator nodes must have their operands set, since left and
  // right are dereferenced without a test.
  SqlStatus node(const TsQueryNode& n) {
    if (auto c = check.step(); !c) return c;
    switch (n.kind) {
      case TsQueryNode::Kind::Lexeme:
        if (exact) {
          if (auto s = append_quoted_lexeme(out, Value::as_bytes(n.text)); !s) return s;
        } else {
          out += '\'';
          append_lossy_utf8(out, Value::as_bytes(n.text));
          out += '\'';
        }
        // The suffix is left out when there is nothing to say. The mask has one bit per weight, at
        // the position of the code a tsvector stores: A is code 3 and bit 8, D is code 0 and bit
        // 1. A prefix lexeme "cat" with mask 9 prints as 'cat':*AD.
        if (n.prefix || n.weights != 0) {
          out += ':';
          if (n.prefix) out += '*';
          if (n.weights & 8) out += 'A';
          if (n.weights & 4) out += 'B';
          if (n.weights & 2) out += 'C';
          if (n.weights & 1) out += 'D';
        }
        return {};
      case TsQueryNode::Kind::And:
        if (exact) out += '(';
        if (auto s = node(*n.left); !s) return s;
        out += " & ";
        if (auto s = node(*n.right); !s) return s;
        if (exact) out += ')';
        return {};
      case TsQueryNode::Kind::Or:
        out += '(';
        if (auto s = node(*n.left); !s) return s;
        out += " | ";
        if (auto s = node(*n.right); !s) return s;
        out += ')';
        return {};
      case TsQueryNode::Kind::Not:
        // In the exact form a binary operand brings its own parentheses, so the negation covers
        // all of it.
        out += '!';
        return node(*n.left);
      case TsQueryNode::Kind::Phrase:
        if (exact) out += '(';
        if (auto s = node(*n.left); !s) return s;
        if (n.distance == 1) {
          out += " <-> ";
        } else {
          fmt::format_to(std::back_inserter(out), " <{}> ", n.distance);
        }
        if (auto s = node(*n.right); !s) return s;
        if (exact) out += ')';
        return {};
    }
    return {};
  }
};

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Undoes append_quoted_lexeme. On entry pos is at the opening quote; on success it is one past the
// closing quote, and on failure it is unchanged. A doubled quote stands for one and a backslash
// makes the next character literal, so 'it''s' yields it's and moves pos by 7.
std::optional<std::string> read_quoted_lexeme(std::string_view text, std::size_t& pos) {
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      out += text[i];
    } else if (c != '\'') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '\'') {
      out += c;
      ++i;
    } else {
      pos = i + 1;
      return out;
    }
  }
  return std::nullopt;
}

// Writes text that read_tsvector_input parses, such as 'cat':3A,5 'dog'. Weight code 0 has no
// letter, and a lexeme without positions has no colon.
SqlResult<std::string> tsvector_input_text(std::span<const std::uint8_t> tsvector) {
  auto decoded = decode_tsvector_entries(tsvector);
  if (!decoded) return sql_fail(std::move(decoded.error()));
  std::string out;
  for (const LexemeEntry& e : decoded->entries) {
    if (!out.empty()) out += ' ';
    if (auto s = append_quoted_lexeme(out, e.lexeme); !s) return sql_fail(std::move(s.error()));
    for (std::size_t k = 0; k < e.positions.size(); ++k) {
      static constexpr const char* kWeight[4] = {"", "C", "B", "A"};
      fmt::format_to(std::back_inserter(out), "{}{}{}", k == 0 ? ':' : ',', position_of(e.positions[k]),
                     kWeight[weight_of(e.positions[k])]);
    }
  }
  // A position past the last sets the flag and records no entry, so any
  // lexeme serves.
  if (decoded->overflow) fmt::format_to(std::back_inserter(out), "{}'x':{}", out.empty() ? "" : " ", kMaxPosition + 1);
  return out;
}

// Parses blank-separated entries, each a quoted or bare lexeme with an optional position list.
// Repeated lexemes merge in the builder, and empty or blank text gives a tsvector with no entries.
SqlResult<Value> read_tsvector_input(std::string_view text) {
  TsVectorBuilder b;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  auto bad = [] { return fail_invalid("malformed tsvector text"); };
  for (;;) {
    while (pos < n && is_blank(text[pos])) ++pos;
    if (pos == n) break;
    std::string lexeme;
    if (text[pos] == '\'') {
      auto quoted = read_quoted_lexeme(text, pos);
      if (!quoted) return bad();
      lexeme = std::move(*quoted);
    } else {
      for (; pos < n && !is_blank(text[pos]) && text[pos] != ':'; ++pos) {
        // A backslash in a bare lexeme takes the next character literally, so blanks and colons
        // can be part of it; one at the very end of the text is an error.
        if (text[pos] == '\\' && ++pos == n) return bad();
        lexeme += text[pos];
      }
    }
    if (lexeme.empty()) return bad();
    if (pos == n || text[pos] != ':') {
      if (auto s = b.add_lexeme(lexeme); !s) return sql_fail(std::move(s.error()));
    } else {
      do {
        ++pos;  // past ':' or ','
        std::uint32_t p = 0;
        const std::size_t start = pos;
        // Stops as soon as p exceeds 0xFFFF, so p can reach at most 655359 and never wraps. 70000
        // is rejected below, while 20000 passes and becomes an overflow flag in add_position. The
        // check must come before the cast to 16 bits.
        for (; pos < n && text[pos] >= '0' && text[pos] <= '9' && p <= 0xFFFF; ++pos) p = p * 10 + (text[pos] - '0');
        if (pos == start || p > 0xFFFF) return bad();
        std::uint8_t weight = 0;
        if (pos < n) {
          // Setting bit 0x20 folds upper case to lower, so both cases are accepted. D is consumed
          // but keeps weight 0, the same as no letter.
          switch (text[pos] | 0x20) {
            case 'a': weight = 3; ++pos; break;
            case 'b': weight = 2; ++pos; break;
            case 'c': weight = 1; ++pos; break;
            case 'd': ++pos; break;
            default: break;
          }
        }
        if (auto s = b.add_position(lexeme, static_cast<std::uint16_t>(p), weight); !s) {
          return sql_fail(std::move(s.error()));
        }
      } while (pos < n && text[pos] == ',');
    }
    // An entry must end at a blank or at the end of the text, so 'cat'dog is refused rather than
    // read as two lexemes.
    if (pos < n && !is_blank(text[pos])) return bad();
  }
  return std::move(b).finish(nullptr);
}

// The exact form raises an error for a lexeme that is not UTF-8, where render_tsquery_text
// substitutes U+FFFD.
SqlResult<std::string> tsquery_input_text(std::span<const std::uint8_t> tsquery) {
  auto tree = decode_tsquery(tsquery);
  if (!tree) return sql_fail(std::move(tree.error()));
  Renderer r;
  r.exact = true;
  if (auto s = r.node(**tree); !s) return sql_fail(std::move(s.error()));
  return std::move(r.out);
}

SqlResult<std::string> render_tsquery_text_interruptible(const TsQueryNode& tree, const core::CancelToken* cancel) {
  Renderer r{{}, InterruptCheck(cancel)};
  if (auto s = r.node(tree); !s) return sql_fail(std::move(s.error()));
  return std::move(r.out);
}

// The result is dereferenced unchecked: the display form has no failure of its own, and with a
// null token there is no cancellation to report.
std::string render_tsquery_text(const TsQueryNode& tree) {
  return std::move(*render_tsquery_text_interruptible(tree, nullptr));
}

}  // namespace quorvel::sql::fts
