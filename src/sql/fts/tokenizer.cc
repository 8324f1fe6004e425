#include "sql/fts/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "sql/fts/values.h"

namespace quorvel::sql::fts {

namespace {

constexpr std::array<std::string_view, 127> kEnglishStopWords = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "as", "at", "be",
    "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "did", "do", "does",
    "doing", "don", "down", "during", "each", "few", "for", "from", "further", "had", "has", "have", "having", "he",
    "her", "here", "hers", "herself", "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its",
    "itself", "just", "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "s", "same", "she", "should", "so",
    "some", "such", "t", "than", "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these",
    "they", "this", "those", "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what",
    "when", "where", "which", "while", "who", "whom", "why", "will", "with", "you", "your", "yours", "yourself",
    "yourselves"};
static_assert(std::is_sorted(kEnglishStopWords.begin(), kEnglishStopWords.end()));

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The English stemmer of this thread (a stemmer is not shareable).
class Stemmer {
 public:
  Stemmer() : s_(sb_stemmer_new("english", "UTF_8")) {}
  ~Stemmer() {
    if (s_ != nullptr) sb_stemmer_delete(s_);
  }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  std::string stem(std::string_view word) {
    if (s_ == nullptr) return std::string(word);
    const sb_symbol* r =
        sb_stemmer_stem(s_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (r == nullptr) return std::string(word);
    return std::string(reinterpret_cast<const char*>(r), static_cast<std::size_t>(sb_stemmer_length(s_)));
  }

 private:
  sb_stemmer* s_;
};

std::string english_stem(std::string_view word) {
  thread_local Stemmer stemmer;
  return stemmer.stem(word);
}

// What the english configuration makes of words (stop word, or the stem),
// remembered per thread: documents repeat their words, and stemming is most
// of the cost of tokenizing them. An open-addressing table over one byte
// arena (word, then stem), emptied when full.
class EnglishWords {
 public:
  struct Answer {
    bool stop = false;
    std::string_view stem;  // valid until the next lookup
  };

  Answer lookup(std::string_view word) {
    if (word.size() > kMaxRememberedBytes) return compute(word);
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::uint64_t h = hash(word);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    for (std::size_t probe = 0; slots_[at].word_len != kFree; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.hash == h && slot.word_len == word.size() &&
          std::memcmp(arena_.data() + slot.at, word.data(), word.size()) == 0) {
        return {slot.stop, std::string_view(arena_.data() + slot.at + slot.word_len, slot.stem_len)};
      }
      // A long probe (an unlucky run of equal hashes) is not extended.
      if (++probe == kMaxProbe) return compute(word);
    }
    if (count_ == kMaxRemembered) {
      clear();
      return lookup(word);
    }
    const Answer a = compute(word);
    Slot& slot = slots_[at];
    slot.hash = h;
    slot.at = static_cast<std::uint32_t>(arena_.size());
    slot.word_len = static_cast<std::uint8_t>(word.size());
    slot.stem_len = static_cast<std::uint16_t>(a.stem.size());
    slot.stop = a.stop;
    ++count_;
    arena_.append(word);
    arena_.append(a.stem);  // a view into once_, not the arena
    return {slot.stop, std::string_view(arena_.data() + slot.at + slot.word_len, slot.stem_len)};
  }

 private:
  static constexpr std::size_t kMaxRemembered = 1 << 16;
  static constexpr std::size_t kMaxRememberedBytes = 64;
  static constexpr std::size_t kMaxProbe = 64;
  static constexpr std::uint8_t kFree = 0xFF;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;  // word bytes, then stem bytes, in arena_
    std::uint16_t stem_len = 0;
    std::uint8_t word_len = kFree;
    bool stop = false;
  };

  static std::uint64_t hash(std::string_view s) noexcept { return word_hash(s); }

  // The stem is kept in once_ until the next computation.
  Answer compute(std::string_view word) {
    Answer a;
    a.stop = is_english_stop_word(word);
    once_ = a.stop ? std::string() : english_stem(word);
    a.stem = once_;
    return a;
  }

  // Doubles the table (up to twice the entries remembered), keeping it at
  // most half full.
  void grow() {
    if (slots_.size() >= 2 * kMaxRemembered) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(1024, 2 * slots_.size())));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.word_len == kFree) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].word_len != kFree) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  void clear() noexcept {
    slots_.assign(slots_.size(), Slot{});
    arena_.clear();
    count_ = 0;
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::string once_;
  std::size_t count_ = 0;
};

EnglishWords& english_words() {
  thread_local EnglishWords words;
  return words;
}

// One word-break iterator per thread, cloned from a root-locale prototype.
icu::BreakIterator* word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return it.get();
}

bool has_alphanumeric(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_alphanumeric(static_cast<std::uint32_t>(c))) return true;
  }
  return false;
}

// Word-break classes of ASCII characters as ICU's word rules give them (UAX
// #29 with '@' a letter and ':' not joining letters); the classes that never
// join anything are Other.
enum class AsciiBreak : std::uint8_t { Other, Letter, Numeric, ExtendNumLet, MidNum, MidNumLetQ };

constexpr AsciiBreak ascii_word_break_of(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@') return AsciiBreak::Letter;
  if (c >= '0' && c <= '9') return AsciiBreak::Numeric;
  switch (c) {
    case '_': return AsciiBreak::ExtendNumLet;
    case ',': case ';': return AsciiBreak::MidNum;
    case '.': case '\'': return AsciiBreak::MidNumLetQ;
    default: return AsciiBreak::Other;
  }
}

constexpr std::array<AsciiBreak, 128> kAsciiBreaks = [] {
  std::array<AsciiBreak, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = ascii_word_break_of(static_cast<char>(c));
  return t;
}();

// Only called on ASCII text.
AsciiBreak ascii_word_break(char c) noexcept { return kAsciiBreaks[static_cast<unsigned char>(c) & 0x7F]; }

bool ascii_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and connectors join whatever of them they meet.
bool joins_words(AsciiBreak b) noexcept {
  return b == AsciiBreak::Letter || b == AsciiBreak::Numeric || b == AsciiBreak::ExtendNumLet;
}

// NFKD then lower case into `out`; ASCII text is its own NFKD form. True when
// `out` is ASCII (so callers need not scan it again).
SqlResult<bool> normalize_and_lower(std::string_view text, const core::CancelToken* cancel, std::string& out) {
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return true;
  }
  auto nfkd = nfkd_interruptible(text, cancel);
  if (!nfkd) return sql_fail(std::move(nfkd.error()));
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  out = lowercase_string(*nfkd);
  // Compatibility forms can decompose to plain ASCII (a ligature to its letters).
  return is_ascii(out);
}

// The UAX #29 segments of `text` that hold an alphanumeric character, into
// `words`; `ascii` says whether `text` is ASCII.
SqlStatus split_words_into(std::string_view text, bool ascii, const core::CancelToken* cancel,
                           std::vector<WordSpan>& words);

}  // namespace

bool is_english_stop_word(std::string_view word) noexcept {
  return std::binary_search(kEnglishStopWords.begin(), kEnglishStopWords.end(), word);
}

bool is_alphanumeric(std::uint32_t cp) noexcept {
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

SqlResult<std::string> nfkd_interruptible(std::string_view text, const core::CancelToken* cancel) {
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || nfkd == nullptr) return std::string(text);
  const auto src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (cancel == nullptr) {
    icu::UnicodeString out = nfkd->normalize(src, status);
    return U_FAILURE(status) ? std::string(text) : to_utf8(out);
  }
  // Pieces of about 256 code points that end where the normaliser has a
  // boundary normalise exactly as the whole text does; poll between them.
  icu::UnicodeString out;
  const std::int32_t n = src.length();
  std::int32_t start = 0;
  while (start < n) {
    if (cancel->is_cancelled()) return sql_fail(SqlError::interrupted());
    std::int32_t end = src.moveIndex32(start, 256);
    while (end < n && !nfkd->hasBoundaryBefore(src.char32At(end))) end = src.moveIndex32(end, 1);
    nfkd->normalizeSecondAndAppend(out, src.tempSubString(start, end - start), status);
    if (U_FAILURE(status)) return std::string(text);
    start = end;
  }
  return to_utf8(out);
}

std::string nfkd_string(std::string_view text) { return std::move(*nfkd_interruptible(text, nullptr)); }

std::string lowercase_string(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

SqlResult<std::vector<WordSpan>> split_words(std::string_view text, const core::CancelToken* cancel) {
  std::vector<WordSpan> words;
  if (auto s = split_words_into(text, is_ascii(text), cancel, words); !s) return sql_fail(std::move(s.error()));
  return words;
}

namespace {

SqlStatus split_words_into(std::string_view text, bool ascii, const core::CancelToken* cancel,
                           std::vector<WordSpan>& words) {
  words.clear();
  if (!ascii) {
    auto icu_words = split_words_icu(text, cancel);
    if (!icu_words) return sql_fail(std::move(icu_words.error()));
    words = std::move(*icu_words);
    return {};
  }
  InterruptCheck check(cancel);
  const std::size_t n = text.size();
  auto cls = [&](std::size_t i) { return i < n ? ascii_word_break(text[i]) : AsciiBreak::Other; };
  for (std::size_t i = 0; i < n;) {
    AsciiBreak prev = cls(i);
    if (!joins_words(prev)) {
      ++i;  // a segment of its own (or a run of spaces): no letter or digit
      continue;
    }
    bool alnum = ascii_alnum(text[i]);
    std::size_t j = i + 1;
    for (;;) {
      const AsciiBreak next = cls(j);
      if (joins_words(next)) {
        alnum |= ascii_alnum(text[j]);
        prev = next;
        ++j;
        continue;
      }
      // letter (mid) letter and digit (mid) digit stay one word.
      const AsciiBreak after = cls(j + 1);
      const bool letters = prev == AsciiBreak::Letter && after == AsciiBreak::Letter && next == AsciiBreak::MidNumLetQ;
      const bool digits = prev == AsciiBreak::Numeric && after == AsciiBreak::Numeric &&
                          (next == AsciiBreak::MidNum || next == AsciiBreak::MidNumLetQ);
      if (!letters && !digits) break;
      alnum |= ascii_alnum(text[j + 1]);
      prev = after;
      j += 2;
    }
    if (alnum) {
      if (auto c = check.step(); !c) return c;
      words.push_back({i, j - i});
    }
    i = j;
  }
  return {};
}

}  // namespace

SqlResult<std::vector<WordSpan>> split_words_icu(std::string_view text, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  std::vector<WordSpan> words;
  if (text.empty()) return words;
  icu::BreakIterator* it = word_iterator();
  if (it == nullptr) return sql_fail(SqlError::unsupported("word segmentation is not available"));
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return sql_fail(SqlError::unsupported("word segmentation is not available"));
  // Detaches the iterator from the text before the UText goes away, on every way out.
  struct Detach {
    icu::BreakIterator* it;
    UText* ut;
    ~Detach() {
      static const icu::UnicodeString kNoText;  // the iterator keeps a reference to it
      it->setText(kNoText);
      utext_close(ut);
    }
  } detach{it, ut};
  it->setText(ut, status);
  if (U_FAILURE(status)) return sql_fail(SqlError::unsupported("word segmentation is not available"));
  std::int32_t start = it->first();
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const auto off = static_cast<std::size_t>(start);
    const auto len = static_cast<std::size_t>(end - start);
    if (!has_alphanumeric(text.substr(off, len))) continue;
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    words.push_back({off, len});
  }
  return words;
}

SqlStatus DocumentWords::assign(std::string_view text, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  if (auto c = check.poll(); !c) return c;
  auto ascii = normalize_and_lower(text, cancel, lowered_);
  if (!ascii) return sql_fail(std::move(ascii.error()));
  if (auto c = check.poll(); !c) return c;
  if (auto s = split_words_into(lowered_, *ascii, cancel, words_); !s) return s;
  return check.poll();
}

WordLexeme word_lexeme(FtsConfig config, std::string_view word) {
  if (config != FtsConfig::English) return {false, word};
  const EnglishWords::Answer a = english_words().lookup(word);
  return {a.stop, a.stem};
}

SqlStatus DocumentLexemes::assign(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  config_ = config;
  items_.clear();
  stems_.clear();
  if (auto s = words_.assign(text, cancel); !s) return s;
  InterruptCheck check(cancel);
  items_.reserve(words_.words().size());
  // The thread's memory of stems, looked up once: reaching a thread_local
  // of a shared library costs a call.
  EnglishWords& english = english_words();
  std::uint32_t k = 0;
  for (const WordSpan& w : words_.words()) {
    Item item;
    if (config == FtsConfig::English) {
      const EnglishWords::Answer a = english.lookup(words_.word(w));
      if (a.stop) {
        item.stop = true;
      } else {
        if (a.stem.empty()) continue;
        item.at = static_cast<std::uint32_t>(stems_.size());
        item.len = static_cast<std::uint32_t>(a.stem.size());
        stems_.append(a.stem);
      }
    } else {
      item.at = static_cast<std::uint32_t>(w.offset);
      item.len = static_cast<std::uint32_t>(w.length);
    }
    if (item.len > kMaxLexemeBytes) return sql_fail(lexeme_too_long(item.len));
    item.position = word_position(++k);
    items_.push_back(item);
  }
  return check.poll();
}

SqlResult<std::vector<FtsToken>> tokenize_interruptible(FtsConfig config, std::string_view text,
                                                        const core::CancelToken* cancel) {
  DocumentLexemes doc;
  if (auto s = doc.assign(config, text, cancel); !s) return sql_fail(std::move(s.error()));
  std::vector<FtsToken> tokens;
  tokens.reserve(doc.items().size());
  for (const DocumentLexemes::Item& item : doc.items()) {
    FtsToken t;
    t.text = std::string(doc.lexeme(item));
    t.position = item.position;
    t.stop = item.stop;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

SqlResult<std::vector<FtsToken>> tokenize(FtsConfig config, std::string_view text) {
  return tokenize_interruptible(config, text, nullptr);
}

SqlResult<Value> text_to_tsvector(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto tokens = tokenize_interruptible(config, text, cancel);
  if (!tokens) return sql_fail(std::move(tokens.error()));
  InterruptCheck check(cancel);
  TsVectorBuilder builder;
  for (const FtsToken& t : *tokens) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    if (t.stop) continue;
    if (auto s = builder.add_position(t.text, t.position, 0); !s) return sql_fail(std::move(s.error()));
  }
  return std::move(builder).finish(cancel);
}

SqlResult<bool> text_tsvector_overflows(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  // ASCII text is its own normal form and each word takes a byte or more.
  if (text.size() < kSaturatedPosition && is_ascii(text)) return false;
  DocumentLexemes lexemes;
  if (auto s = lexemes.assign(config, text, cancel); !s) return sql_fail(std::move(s.error()));
  // Positions never decrease: the last kept word has the largest.
  const auto items = lexemes.items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->stop) return it->position >= kSaturatedPosition;
  }
  return false;
}

std::optional<std::string> normalize_word(FtsConfig config, std::string_view word) {
  std::string lowered;
  (void)normalize_and_lower(word, nullptr, lowered);  // cannot fail without a flag
  if (config != FtsConfig::English) return lowered;
  if (is_english_stop_word(lowered)) return std::nullopt;
  return english_stem(lowered);
}

}  // namespace quorvel::sql::fts
