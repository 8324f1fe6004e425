#include "sql/parser/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sql/values/casts.h"
#include "sql/values/schema_objects.h"
#include "sql/parser/keywords.h"
#include "sql/parser/parse.h"
#include "sql/values/utf8.h"

namespace quorvel::sql {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Operators a dialect without custom operators still reads, longest first.
constexpr std::array<std::string_view, 33> kKnownOps = {
    "!~~*", "->>", "#>>", "<=>", "<->", "~~*", "!~~", "!~*", "->", "#>", "#-", "@>", "<@", "@?", "@@", "?|", "?&",
    "||",   "<=",  ">=",  "<>",  "!=",  "<<",  ">>",  "&&", "~~", "~*", "!~", "^@", "//", "==", "|/", "!!"};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Tokenizer {
 public:
  Tokenizer(std::string_view s, const Dialect& d) : s_(s), d_(d) {}

  std::expected<std::vector<Token>, ParserError> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 4 + 2);
    bool space = false;
    while (true) {
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (is_sql_space(c)) {
        advance(1);
        space = true;
        continue;
      }
      if (c == '-' && peek(1) == '-') {
        while (pos_ < s_.size() && s_[pos_] != '\n') advance(1);
        space = true;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        if (!skip_block_comment()) return fail("Unterminated block comment");
        space = true;
        continue;
      }
      Token t;
      t.line = line_;
      t.col = col_;
      t.space_before = space;
      space = false;
      auto r = next(t);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(t));
    }
    Token eof;
    eof.line = line_;
    eof.col = col_;
    eof.space_before = space;
    out.push_back(std::move(eof));
    return out;
  }

 private:
  std::string_view s_;
  const Dialect& d_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1, col_ = 1;

  char peek(std::size_t k) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < s_.size(); ++i) {
      if (s_[pos_] == '\n') {
        ++line_;
        col_ = 1;
      } else if ((static_cast<unsigned char>(s_[pos_]) & 0xC0) != 0x80) {
        ++col_;
      }
      ++pos_;
    }
  }
  std::unexpected<ParserError> fail(std::string_view what) const {
    return std::unexpected(ParserError{fmt::format("{} {}", what, position_text({line_, col_}))});
  }

  bool skip_block_comment() {
    // Block comments nest, as in PostgreSQL.
    int depth = 0;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '/' && peek(1) == '*') {
        ++depth;
        advance(2);
      } else if (s_[pos_] == '*' && peek(1) == '/') {
        advance(2);
        if (--depth == 0) return true;
      } else {
        advance(1);
      }
    }
    return false;
  }

  using R = std::expected<void, ParserError>;

  R quoted(Token& t, char q, bool backslash) {
    advance(1);  // opening quote
    std::string v;
    while (true) {
      if (pos_ >= s_.size()) return fail(q == '\'' ? "Unterminated string literal" : "Unterminated quoted identifier");
      char c = s_[pos_];
      if (c == q) {
        if (peek(1) == q) {
          v.push_back(q);
          advance(2);
          continue;
        }
        advance(1);
        break;
      }
      if (backslash && c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        advance(2);
        switch (e) {
          case 'n': v.push_back('\n'); break;
          case 't': v.push_back('\t'); break;
          case 'r': v.push_back('\r'); break;
          case 'b': v.push_back('\b'); break;
          case 'f': v.push_back('\f'); break;
          case '0': v.push_back('\0'); break;
          case 'x': {
            std::uint32_t cp = 0;
            int n = 0;
            while (n < 2 && is_hex(peek(0))) {
              cp = cp * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, peek(0)), nullptr, 16));
              advance(1);
              ++n;
            }
            if (n == 0) return fail("Invalid escape sequence");
            v.push_back(static_cast<char>(cp));
            break;
          }
          case 'u':
          case 'U': {
            int want = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (int i = 0; i < want; ++i) {
              if (!is_hex(peek(0))) return fail("Invalid unicode escape");
              cp = cp * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, peek(0)), nullptr, 16));
              advance(1);
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("Invalid unicode escape");
            append_utf8(v, cp);
            break;
          }
          default: v.push_back(e);
        }
        continue;
      }
      v.push_back(c);
      advance(1);
    }
    t.text = std::move(v);
    return {};
  }

  // U&'...': \XXXX and \+XXXXXX escapes, a doubled backslash for itself.
  R unicode_string(Token& t) {
    advance(2);  // U&
    auto r = quoted(t, '\'', false);
    if (!r) return r;
    std::string raw = std::move(t.text), v;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        v.push_back(raw[i++]);
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == '\\') {
        v.push_back('\\');
        i += 2;
        continue;
      }
      std::size_t n = 4, start = i + 1;
      if (start < raw.size() && raw[start] == '+') {
        n = 6;
        ++start;
      }
      if (start + n > raw.size()) return fail("Invalid unicode escape");
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < n; ++k) {
        char h = raw[start + k];
        if (!is_hex(h)) return fail("Invalid unicode escape");
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("Invalid unicode escape");
      append_utf8(v, cp);
      i = start + n;
    }
    t.text = std::move(v);
    return {};
  }

  R number(Token& t) {
    std::size_t start = pos_;
    auto digits = [&] {
      while (pos_ < s_.size() &&
             (is_digit(s_[pos_]) || (d_.supports_digit_separators() && s_[pos_] == '_' && is_digit(peek(1)) &&
                                     pos_ > start && is_digit(s_[pos_ - 1]))))
        advance(1);
    };
    digits();
    if (peek(0) == '.' && peek(1) != '.') {
      advance(1);
      digits();
    }
    if ((peek(0) == 'e' || peek(0) == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      advance(2);
      digits();
    }
    t.kind = TokKind::Number;
    t.text.reserve(pos_ - start);
    for (std::size_t i = start; i < pos_; ++i)
      if (s_[i] != '_') t.text.push_back(s_[i]);
    return {};
  }

  void word(Token& t) {
    std::size_t start = pos_;
    advance(1);
    while (pos_ < s_.size() && d_.is_identifier_part(static_cast<unsigned char>(s_[pos_]))) advance(1);
    t.kind = TokKind::Word;
    t.text.assign(s_.substr(start, pos_ - start));
  }

  R dollar(Token& t) {
    // $N placeholder, $tag$ ... $tag$ string, or a $name placeholder.
    std::size_t p = pos_ + 1;
    if (p < s_.size() && (is_digit(s_[p]) || (s_[p] == '+' && p + 1 < s_.size() && is_digit(s_[p + 1])))) {
      std::size_t e = p + 1;
      while (e < s_.size() && is_digit(s_[e])) ++e;
      t.kind = TokKind::Placeholder;
      t.text.assign(s_.substr(pos_, e - pos_));
      advance(e - pos_);
      return {};
    }
    std::size_t e = p;
    while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
    if (e < s_.size() && s_[e] == '$') {
      std::string tag(s_.substr(p, e - p));
      std::string delim = "$" + tag + "$";
      std::size_t body = e + 1;
      std::size_t end = s_.find(delim, body);
      if (end == std::string_view::npos) return fail("Unterminated dollar-quoted string");
      t.kind = TokKind::DollarString;
      t.tag = std::move(tag);
      t.text.assign(s_.substr(body, end - body));
      advance(end + delim.size() - pos_);
      return {};
    }
    t.kind = TokKind::Placeholder;
    t.text.assign(s_.substr(pos_, e - pos_));
    advance(e - pos_);
    return {};
  }

  bool op_char(char c) const {
    switch (c) {
      case '!': case '#': case '%': case '&': case '*': case '+': case '-': case '/':
      case '<': case '=': case '>': case '?': case '@': case '^': case '~': case '|':
        return true;
      default:
        return d_.is_custom_operator_part(c) && c == '`';
    }
  }

  void op(Token& t) {
    t.kind = TokKind::Op;
    if (d_.is_custom_operator_part('<')) {
      // PostgreSQL rule: the longest run of operator characters, stopping at a
      // comment start; a run of two or more may end in + or - only when it
      // holds one of ~ ! @ # % ^ & | ` ?.
      std::size_t e = pos_;
      while (e < s_.size() && op_char(s_[e])) {
        if (e > pos_ && ((s_[e] == '-' && e + 1 < s_.size() && s_[e + 1] == '-') ||
                         (s_[e] == '*' && s_[e - 1] == '/') || (s_[e] == '/' && e + 1 < s_.size() && s_[e + 1] == '*')))
          break;
        ++e;
      }
      if (e > pos_ + 1 && s_[e - 1] == '*' && s_[e - 2] == '/') --e;
      std::size_t n = e - pos_;
      if (n > 1) {
        std::string_view run = s_.substr(pos_, n);
        bool special = run.find_first_of("~!@#%^&|`?") != std::string_view::npos;
        if (!special)
          while (n > 1 && (run[n - 1] == '+' || run[n - 1] == '-')) --n;
      }
      t.text.assign(s_.substr(pos_, n));
      advance(n);
      return;
    }
    for (auto k : kKnownOps) {
      if (s_.substr(pos_, k.size()) == k) {
        t.text.assign(k);
        advance(k.size());
        return;
      }
    }
    t.text.assign(1, s_[pos_]);
    advance(1);
  }

  R next(Token& t) {
    char c = s_[pos_];
    unsigned char uc = static_cast<unsigned char>(c);
    // String prefixes come before identifiers.
    if ((c == 'E' || c == 'e') && peek(1) == '\'' && d_.supports_escape_strings()) {
      advance(1);
      t.kind = TokKind::EString;
      return quoted(t, '\'', true);
    }
    if ((c == 'U' || c == 'u') && peek(1) == '&' && peek(2) == '\'' && d_.supports_unicode_strings()) {
      t.kind = TokKind::UString;
      return unicode_string(t);
    }
    if ((c == 'N' || c == 'n') && peek(1) == '\'') {
      advance(1);
      t.kind = TokKind::NString;
      return quoted(t, '\'', false);
    }
    if ((c == 'X' || c == 'x') && peek(1) == '\'') {
      advance(1);
      t.kind = TokKind::XString;
      auto r = quoted(t, '\'', false);
      if (!r) return r;
      for (char h : t.text)
        if (!is_hex(h)) return fail("Invalid hexadecimal string");
      return {};
    }
    if (d_.is_identifier_start(uc)) {
      word(t);
      return {};
    }
    if (d_.is_delimited_identifier_start(c)) {
      // Every delimited identifier renders back with double quotes.
      t.kind = TokKind::Word;
      t.quote = '"';
      return quoted(t, c, false);
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(t);
    switch (c) {
      case '\'':
        t.kind = TokKind::String;
        return quoted(t, '\'', false);
      case '$':
        return dollar(t);
      case '(': t.kind = TokKind::LParen; advance(1); return {};
      case ')': t.kind = TokKind::RParen; advance(1); return {};
      case '[': t.kind = TokKind::LBracket; advance(1); return {};
      case ']': t.kind = TokKind::RBracket; advance(1); return {};
      case ',': t.kind = TokKind::Comma; advance(1); return {};
      case ';': t.kind = TokKind::Semicolon; advance(1); return {};
      case '.': t.kind = TokKind::Period; advance(1); return {};
      case ':':
        if (peek(1) == ':') {
          t.kind = TokKind::DoubleColon;
          advance(2);
        } else if (peek(1) == '=') {
          t.kind = TokKind::Op;
          t.text = ":=";
          advance(2);
        } else {
          t.kind = TokKind::Colon;
          advance(1);
        }
        return {};
      default:
        break;
    }
    if (op_char(c)) {
      op(t);
      return {};
    }
    return fail(fmt::format("Unexpected character '{}'", c));
  }
};

}  // namespace

bool PostgreSqlDialect::is_custom_operator_part(char c) const {
  switch (c) {
    case '!': case '#': case '%': case '&': case '*': case '+': case '-': case '/':
    case '<': case '=': case '>': case '?': case '@': case '^': case '~': case '`': case '|':
      return true;
    default:
      return false;
  }
}

bool is_sql_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_identifier_word(std::string_view v) {
  static const QuorvelDialect d;
  if (v.empty() || !d.is_identifier_start(static_cast<unsigned char>(v[0]))) return false;
  for (char c : v.substr(1))
    if (!d.is_identifier_part(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_bare_identifier(std::string_view v) {
  // Upper case is quoted so that the name reads back with its own letters
  // wherever letter case is kept (aliases, output names).
  for (char c : v)
    if (c >= 'A' && c <= 'Z') return false;
  return is_identifier_word(v) && !is_keyword(v);
}

std::expected<std::vector<Token>, ParserError> tokenize(std::string_view sql, const Dialect& dialect) {
  return Tokenizer(sql, dialect).run();
}

namespace {
std::string quote_with(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  for (char c : s) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}
}  // namespace

std::string quote_identifier(std::string_view name) {
  return is_bare_identifier(name) ? std::string(name) : quote_with(name, '"');
}

std::string token_to_string(const Token& t) {
  switch (t.kind) {
    case TokKind::Eof: return "EOF";
    case TokKind::Word: return t.quote || !is_identifier_word(t.text) ? quote_with(t.text, '"') : t.text;
    case TokKind::Number: return t.text;
    case TokKind::String: return quote_with(t.text, '\'');
    case TokKind::EString: {
      std::string out = "E'";
      for (char c : t.text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (u < 0x20) out += fmt::format("\\x{:02x}", u);
        else out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
    case TokKind::UString: {
      std::string out = "U&'";
      for (char c : t.text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "''";
        else out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
    case TokKind::NString: return "N" + quote_with(t.text, '\'');
    case TokKind::XString: return "X" + quote_with(t.text, '\'');
    case TokKind::DollarString: return "$" + t.tag + "$" + t.text + "$" + t.tag + "$";
    case TokKind::Placeholder: return t.text;
    case TokKind::Op: return t.text;
    case TokKind::LParen: return "(";
    case TokKind::RParen: return ")";
    case TokKind::LBracket: return "[";
    case TokKind::RBracket: return "]";
    case TokKind::Comma: return ",";
    case TokKind::Semicolon: return ";";
    case TokKind::Period: return ".";
    case TokKind::DoubleColon: return "::";
    case TokKind::Colon: return ":";
  }
  return "";
}


std::string position_text(TextPosition at) { return fmt::format("at Line: {}, Column: {}", at.line, at.column); }

namespace {

constexpr std::string_view kLineLabel = " at Line: ";
constexpr std::string_view kColumnLabel = ", Column: ";

// The digits ending `text` and what they read as; 0 when there are none.
std::size_t trailing_number(std::string_view text, std::size_t& value) {
  std::size_t k = text.size();
  while (k > 0 && is_digit(text[k - 1])) --k;
  const std::size_t n = text.size() - k;
  if (n == 0 || n > 9) return 0;
  value = 0;
  for (char c : text.substr(k)) value = value * 10 + static_cast<std::size_t>(c - '0');
  return n;
}

// Where the place a message ends with starts (its " at Line: "), if it has one.
std::optional<std::size_t> position_start(std::string_view message, TextPosition& at) {
  std::size_t n = trailing_number(message, at.column);
  if (n == 0 || !message.substr(0, message.size() - n).ends_with(kColumnLabel)) return std::nullopt;
  message.remove_suffix(n + kColumnLabel.size());
  n = trailing_number(message, at.line);
  if (n == 0 || !message.substr(0, message.size() - n).ends_with(kLineLabel)) return std::nullopt;
  return message.size() - n - kLineLabel.size();
}

}  // namespace

std::optional<TextPosition> message_position(std::string_view message) {
  TextPosition at;
  if (!position_start(message, at)) return std::nullopt;
  return at;
}

std::string with_message_position(std::string_view message, TextPosition at) {
  TextPosition old;
  const auto start = position_start(message, old);
  if (!start) return std::string(message);
  return fmt::format("{} {}", message.substr(0, *start), position_text(at));
}

// ------------------------------------------------------------ statement splitter

namespace {

bool is_dollar_tag_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the number token starting at `i` ends, by Tokenizer::number's rule
// (digits with '_' separators, one '.' unless another follows, an
// exponent); bytes past the text read as nothing follows.
std::size_t number_end(std::string_view s, std::size_t i, const Dialect& d) {
  const std::size_t start = i;
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  auto digits = [&] {
    while (i < s.size() && (is_digit(s[i]) || (d.supports_digit_separators() && s[i] == '_' && is_digit(at(i + 1)) &&
                                              i > start && is_digit(s[i - 1]))))
      ++i;
  };
  digits();
  if (at(i) == '.' && at(i + 1) != '.') {
    ++i;
    digits();
  }
  if ((at(i) == 'e' || at(i) == 'E') &&
      (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
    i += 2;
    digits();
  }
  return i;
}

// The ASCII lower-case form of a short word, empty when it is longer than
// any word looked for.
std::string_view lower_short(std::string_view w, std::array<char, 12>& buf) {
  if (w.size() > buf.size()) return {};
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {buf.data(), w.size()};
}

// Words after which a name stands (so a BEGIN or END there is one), sorted.
constexpr std::array<std::string_view, 33> kNameLeads = {
    "all",   "and",   "any",    "as",     "between",   "by",     "distinct", "else",   "exists", "from",  "group",
    "having", "in",   "into",   "is",     "join",      "like",   "limit",    "not",    "of",     "offset", "on",
    "or",    "order", "returning", "select", "set",    "some",   "table",    "then",   "update", "using", "where"};
static_assert(std::ranges::is_sorted(kNameLeads));

bool is_name_lead(std::string_view lower) { return std::ranges::binary_search(kNameLeads, lower); }

// Calls `f` with each part of a bare word between the Unicode spaces and
// byte order marks glued into it (the word itself when it has none).
template <class F>
void for_each_word_part(std::string_view w, F&& f) {
  if (std::ranges::all_of(w, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    f(w);
    return;
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < w.size();) {
    std::size_t gap = unicode_space_at(w, i);
    if (gap == 0 && w.substr(i).starts_with("\xef\xbb\xbf")) gap = 3;
    if (gap == 0) {
      ++i;
      continue;
    }
    if (i > from) f(w.substr(from, i - from));
    i += gap;
    from = i;
  }
  if (from < w.size()) f(w.substr(from));
}

}  // namespace

void StatementSplitter::word(std::string_view w, std::size_t at) {
  std::array<char, 12> buf{};
  const std::string_view lw = lower_short(w, buf);
  switch (trigger_) {
    case Trigger::kStart:
      trigger_ = !after_period_ && lw == "create" ? Trigger::kCreate : Trigger::kOther;
      return;
    case Trigger::kCreate:
      if (after_period_)
        trigger_ = Trigger::kOther;
      else if (lw == "trigger")
        trigger_ = Trigger::kTrigger;
      else if (lw != "or" && lw != "replace" && lw != "temp" && lw != "temporary" && lw != "constraint")
        trigger_ = Trigger::kOther;
      return;
    case Trigger::kTrigger:
      // The head: which BEGIN opens the body is the parser's to say, at the
      // first semicolon.
      head_token(at);
      if (lw == "begin") head_begins_.push_back({at - tail_.begin});
      return;
    case Trigger::kOther: return;
    case Trigger::kBody: break;
  }
  // Where the body ends, for a statement the parser refuses: a keyword
  // counts only where no name stands.
  using Nested = BodyCount::Nested;
  const bool name = count_.name_next || after_period_;
  bool opens = false;
  // A pending END was a name if a word other than END follows it.
  if (lw != "end") count_.end_pending = false;
  if (lw == "end") {
    count_.settle_pending_end();  // ... and the block's end if one does
    count_.end_seen = true;
    if (!name) {
      if (count_.cases > 0) {
        --count_.cases;
      } else if (count_.parens == 0 && count_.blocks > 0) {
        // Where a body statement ended (or a nested body is empty) it is
        // the block's end; after an operand, what follows tells.
        if (count_.statement_start && !count_.body_begin) {
          count_.close_block();
        } else {
          count_.end_pending = true;
        }
      }
    }
  } else if (lw == "case") {
    if (!count_.case_name_next && !after_period_) ++count_.cases;
  } else if (lw == "begin") {
    // Only a CREATE TRIGGER of the body opens a block of its own: its first
    // BEGIN. Anywhere else a BEGIN is a statement or a name.
    opens = count_.nested == Nested::kHead && !count_.closed;
    if (opens) {
      ++count_.blocks;
      count_.nested = Nested::kNone;
    }
  }
  if (count_.statement_start && lw == "create" && !after_period_) {
    count_.nested = Nested::kCreate;
  } else if (count_.nested == Nested::kCreate) {
    if (lw == "trigger")
      count_.nested = Nested::kHead;
    else if (lw != "or" && lw != "replace" && lw != "temp" && lw != "temporary" && lw != "constraint")
      count_.nested = Nested::kNone;
  }
  count_.statement_start = opens;
  count_.body_begin = false;
  count_.name_next = is_name_lead(lw);
  count_.case_name_next = lw == "as";
}

void StatementSplitter::other_token(bool period, char c) {
  if (trigger_ == Trigger::kStart || trigger_ == Trigger::kCreate) {
    trigger_ = Trigger::kOther;
    return;
  }
  // A semicolon inside the body: trigger_goes_on has set what follows it.
  if (trigger_ != Trigger::kBody || c == ';') return;
  count_.end_pending = false;  // an END before this token was a name
  count_.statement_start = false;
  count_.body_begin = false;
  if (count_.nested == BodyCount::Nested::kCreate) count_.nested = BodyCount::Nested::kNone;
  count_.case_name_next = period;
  if (c == '(') {
    ++count_.parens;
  } else if (c == ')' && count_.parens > 0) {
    --count_.parens;
  }
  // A name may follow '.', '(', ',' and an operator; an operand ends at ')',
  // ']', a number, a string and a quoted name.
  count_.name_next = period || (c != 0 && c != ')' && c != ']');
}

namespace {

// What the parse the engine runs makes of a trigger statement cut at a
// semicolon.
struct TriggerReading {
  enum class Kind : std::uint8_t {
    kParsed,     // read whole: the statement ends here
    kRefused,    // refused before the text's end
    kGoesOn,     // the parser ran out of text
    kBodyGoesOn  // ... between two statements of its body
  } kind;
  // Where the parser took the body to open (its BEGIN), if it read so far.
  std::optional<TextPosition> body = std::nullopt;
  // Where the engine dialect stopped reading, as its error names it.
  std::optional<TextPosition> stop = std::nullopt;
};

// Whether a parser error found the end of `text` where it wanted a token.
bool ran_out(const ParserError& error, std::string_view text) {
  const std::string& message = error.message;
  if (message.find("found: EOF ") == std::string::npos) return false;
  const std::optional<TextPosition> at = message_position(message);
  if (!at) return false;
  TextPosition end;
  const std::size_t nl = text.rfind('\n');
  end.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (char c : text.substr(nl == std::string_view::npos ? 0 : nl + 1))
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++end.column;
  return *at == end;
}

TriggerReading read_trigger(std::string_view text) {
  using Kind = TriggerReading::Kind;
  // As parse_with_fallback reads it: the engine dialect, then the fallback
  // one. A text the engine dialect ran out of goes on without asking the
  // fallback, which reads no more of a trigger than it does.
  // A text read as anything but one trigger (a statement the parser takes
  // in whole without knowing it, when a space glued to TRIGGER hides the
  // word) is refused as the trigger it starts as.
  auto whole = [](const std::vector<ast::Statement>& read) {
    return TriggerReading{read.size() == 1 && std::holds_alternative<ast::CreateTrigger>(read.front().node)
                              ? Kind::kParsed
                              : Kind::kRefused};
  };
  TriggerReading out{Kind::kGoesOn};
  const auto parsed = parse_engine_dialect(text, &out.body);
  if (parsed) return whole(*parsed);
  std::string message = parsed.error().message;
  out.stop = message_position(message);
  if (!ran_out(parsed.error(), text)) {
    std::optional<TextPosition> body;
    const auto fallback = parse_fallback_dialect(text, &body);
    if (fallback) return whole(*fallback);
    if (!out.body) out.body = body;
    if (!ran_out(fallback.error(), text)) {
      out.kind = Kind::kRefused;
      return out;
    }
    message = fallback.error().message;
  }
  if (message.starts_with("Expected: ; or END, found: EOF ") || message.starts_with("Expected: END, found: EOF "))
    out.kind = Kind::kBodyGoesOn;
  return out;
}

// The byte of `text` at `at` (a line and a column in characters, as the
// tokenizer counts them); the text's end when it has no such place.
std::size_t offset_at(std::string_view text, TextPosition at) {
  std::size_t i = 0;
  for (std::size_t line = 1; line < at.line; ++line) {
    const std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) return text.size();
    i = nl + 1;
  }
  for (std::size_t column = 1; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (column++ == at.column) return i;
    if (text[i] == '\n') return text.size();
  }
  return text.size();
}

// Past this length a trigger statement still open between two statements of
// its body is asked about its new statements alone, so one left open over a
// long script is read in linear time rather than once per semicolon.
constexpr std::size_t kWholeReadingLimit = 4 * 1024;
// Puts the parser between two body statements, as the text read so far did.
constexpr std::string_view kBodyHead = "CREATE TRIGGER t AFTER INSERT ON t FOR EACH ROW BEGIN ";

constexpr std::string_view kBegin = "begin";

bool starts_with_begin(std::string_view text) {
  std::array<char, 12> buf{};
  return lower_short(text.substr(0, kBegin.size()), buf) == kBegin;
}

}  // namespace

bool StatementSplitter::trigger_head_goes_on() {
  using Kind = TriggerReading::Kind;
  const std::string_view text = std::string_view(*statement_).substr(0, tail_.end - tail_.begin);
  const TriggerReading reading = read_trigger(text);
  if (reading.kind == Kind::kParsed) return false;
  // The body's BEGIN: the one the parser took for it; where it refused the
  // head, the first from the word before the place its error names. A text
  // it ran out of before any body (an unfinished head, or a body of one
  // statement) ends here.
  std::optional<std::size_t> begin;
  if (reading.body) {
    begin = offset_at(text, *reading.body);
    if (!starts_with_begin(text.substr(*begin))) begin.reset();
  }
  if (!begin && reading.kind == Kind::kRefused) {
    // A BEGIN the parser read as a name right before that place counts: the
    // error is then the body's first word.
    const std::size_t stop = reading.stop ? offset_at(text, *reading.stop) : 0;
    const auto first = std::ranges::find_if(head_begins_, [&](const HeadBegin& b) { return b.next >= stop; });
    if (first != head_begins_.end()) begin = first->at;
  }
  head_begins_.clear();
  if (!begin) return false;
  // Count the body from its BEGIN to this semicolon, which is its first.
  StatementSplitter body;
  body.trigger_ = Trigger::kBody;
  body.refused_ = true;  // keeps no text
  (void)body.scan(text.substr(*begin + kBegin.size()), 0, true, Sinks{nullptr, nullptr});
  count_ = body.count_;
  count_.settle_pending_end();
  trigger_ = Trigger::kBody;
  between_body_statements_ = reading.kind == Kind::kBodyGoesOn;
  refused_ = reading.kind == Kind::kRefused;
  return !refused_ || !count_.closed;
}

bool StatementSplitter::trigger_goes_on(std::size_t semicolon) {
  using Kind = TriggerReading::Kind;
  bool goes_on = false;
  if (trigger_ == Trigger::kTrigger) {
    goes_on = trigger_head_goes_on();
  } else {
    count_.settle_pending_end();
    if (refused_) {
      goes_on = !count_.closed;
    } else if (!count_.end_seen) {
      // Only after an END can the text parse whole; until then the parser
      // could only run out of it or refuse it, and a refusal found later
      // ends the statement where the count says, as found now would.
      goes_on = true;
    } else {
      const std::string_view text = std::string_view(*statement_).substr(0, tail_.end - tail_.begin);
      Kind reading;
      if (between_body_statements_ && text.size() > kWholeReadingLimit) {
        // The body's top reads the same after any statement: what follows the
        // last semicolon decides. Where it ends or refuses the statement and
        // the count says the body's END came, the statement ends here either
        // way (read whole, or refused and closed); otherwise (a block nested
        // in the body) the whole text decides.
        std::string probe(kBodyHead);
        probe.append(text.substr(last_semicolon_));
        reading = read_trigger(probe).kind;
        if ((reading == Kind::kParsed || reading == Kind::kRefused) && !count_.closed)
          reading = read_trigger(text).kind;
      } else {
        reading = read_trigger(text).kind;
      }
      between_body_statements_ = reading == Kind::kBodyGoesOn;
      refused_ = reading == Kind::kRefused;
      goes_on = reading == Kind::kRefused ? !count_.closed : reading != Kind::kParsed;
    }
  }
  last_semicolon_ = semicolon - tail_.begin;
  count_.next_statement();
  return goes_on;
}

void StatementSplitter::head_token(std::size_t at) {
  if (!head_begins_.empty() && head_begins_.back().next == std::string_view::npos)
    head_begins_.back().next = at - tail_.begin;
}

void StatementSplitter::keep_statement(std::string_view text, std::size_t base, std::size_t& kept,
                                       std::size_t upto) {
  if (!statement_) {
    statement_ = std::make_shared<std::string>();
    kept = tail_.begin - base;
  } else if (statement_.use_count() > 1) {
    statement_ = std::make_shared<std::string>(*statement_);
  }
  if (upto > kept) statement_->append(text.substr(kept, upto - kept));
  kept = upto;
}

void StatementSplitter::token(std::size_t begin, std::size_t end, std::string_view word, bool period, char punct) {
  if (!tail_has_token_) {
    tail_has_token_ = true;
    tail_.begin = begin;
  }
  tail_.end = end;
  has_statement_ = true;
  if (trigger_ != Trigger::kOther) {
    if (word.empty() && trigger_ == Trigger::kTrigger) head_token(begin);
    if (!word.empty())
      for_each_word_part(word, [&](std::string_view part) {
        this->word(part, begin + static_cast<std::size_t>(part.data() - word.data()));
        after_period_ = false;
      });
    else
      other_token(period, punct);
  }
  if (trigger_ == Trigger::kOther || refused_) statement_.reset();
  after_period_ = period;
}

void StatementSplitter::cut(std::size_t at, Sinks sinks) {
  if (sinks.cuts != nullptr) sinks.cuts->push_back(at);
  if (sinks.ended != nullptr && tail_has_token_) sinks.ended->push_back(tail_);
  saw_semicolon_ = true;
  tail_has_token_ = false;
  tail_ = StatementSpan();
  piece_start_ = at + 1;
  trigger_ = Trigger::kStart;
  trigger_open_ = false;
  between_body_statements_ = false;
  count_ = BodyCount();
  head_begins_.clear();
  refused_ = false;
  statement_.reset();
  after_period_ = false;
}

std::size_t StatementSplitter::scan(std::string_view text, std::size_t base, bool at_end, Sinks sinks) {
  const QuorvelDialect& d = quorvel_dialect();
  const std::size_t n = text.size();
  // Whether the byte at `k` is known: past the text it is, at the end.
  auto known = [&](std::size_t k) { return k < n || at_end; };
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  // A statement that may be a trigger keeps its text from its first token
  // on: `kept` is where that text stands in `text`. Other statements keep
  // nothing, and pass this by with one test.
  std::size_t kept = 0;
  auto keep = [&](std::size_t upto) {
    if ((trigger_ == Trigger::kCreate || trigger_ == Trigger::kTrigger || trigger_ == Trigger::kBody) &&
        !refused_) [[unlikely]]
      keep_statement(text, base, kept, upto);
    return upto;
  };
  std::size_t i = 0;
  while (i < n) {
    switch (mode_) {
      case Mode::Quoted: {
        // A quote ending the text may be the first of a doubled pair, and a
        // backslash ending it escapes what comes next.
        const char stops[3] = {quote_, backslash_escapes_ ? '\\' : quote_, '\0'};
        while (true) {
          const std::size_t k = text.find_first_of(stops, i);
          if (k == std::string_view::npos) {
            i = n;
            break;
          }
          if (!known(k + 1)) return keep(k);
          if (text[k] == '\\' && backslash_escapes_) {
            // The tokenizer reads a backslash as itself when nothing follows it.
            i = std::min(n, k + 2);
          } else if (at(k + 1) == quote_) {
            i = k + 2;
          } else {
            i = k + 1;
            mode_ = Mode::Code;
            tail_.end = base + i;
            break;
          }
        }
        break;
      }
      case Mode::Dollar: {
        const std::size_t k = text.find(delimiter_, i);
        if (k != std::string_view::npos) {
          i = k + delimiter_.size();
          mode_ = Mode::Code;
          tail_.end = base + i;
        } else if (at_end) {
          i = n;
        } else {
          // The end may hold the start of the closing delimiter.
          return keep(std::max(i, n - std::min(n, delimiter_.size() - 1)));
        }
        break;
      }
      case Mode::LineComment: {
        const std::size_t k = text.find('\n', i);
        i = k == std::string_view::npos ? n : k;
        if (k != std::string_view::npos) mode_ = Mode::Code;
        break;
      }
      case Mode::BlockComment: {
        // Block comments nest, as the tokenizer reads them.
        while (mode_ == Mode::BlockComment) {
          const std::size_t k = text.find_first_of("/*", i);
          if (k == std::string_view::npos) {
            i = n;
            break;
          }
          if (!known(k + 1)) return keep(k);
          if (text[k] == '/' && at(k + 1) == '*') {
            ++comment_depth_;
            i = k + 2;
          } else if (text[k] == '*' && at(k + 1) == '/') {
            i = k + 2;
            if (--comment_depth_ == 0) mode_ = Mode::Code;
          } else {
            i = k + 1;
          }
        }
        break;
      }
      case Mode::Code: {
        const char c = text[i];
        const auto uc = static_cast<unsigned char>(c);
        if (is_sql_space(c)) {
          ++i;
          break;
        }
        if (c == '-' || c == '/') {
          if (!known(i + 1)) return keep(i);
          if (c == '-' && at(i + 1) == '-') {
            mode_ = Mode::LineComment;
            i += 2;
            break;
          }
          if (c == '/' && at(i + 1) == '*') {
            mode_ = Mode::BlockComment;
            comment_depth_ = 1;
            open_comment_ = base + i;
            i += 2;
            break;
          }
        }
        // The string prefixes, then the token kinds in the tokenizer's order.
        std::size_t quoted_from = 0;  // where a string's body starts, when one starts here
        if ((c == 'E' || c == 'e' || c == 'N' || c == 'n' || c == 'X' || c == 'x') && at(i + 1) == '\'') {
          quoted_from = i + 2;
          backslash_escapes_ = (c == 'E' || c == 'e') && d.supports_escape_strings();
          if (!backslash_escapes_ && (c == 'E' || c == 'e')) quoted_from = 0;
        } else if ((c == 'U' || c == 'u') && at(i + 1) == '&' && at(i + 2) == '\'' && d.supports_unicode_strings()) {
          quoted_from = i + 3;
          backslash_escapes_ = false;
        }
        if (quoted_from != 0) {
          token(base + i, base + quoted_from, {}, false);
          mode_ = Mode::Quoted;
          quote_ = '\'';
          i = quoted_from;
          break;
        }
        if (d.is_identifier_start(uc)) {
          std::size_t j = i + 1;
          while (j < n && d.is_identifier_part(static_cast<unsigned char>(text[j]))) ++j;
          // A word at the end may go on, and U& may be a string's prefix.
          if (!known(j) || (j == i + 1 && (c == 'U' || c == 'u') && at(j) == '&' && !known(j + 1))) return keep(i);
          const std::string_view w = text.substr(i, j - i);
          // Bytes that are no UTF-8 text (an overlong space) are never blank.
          const std::string_view inner =
              (uc >= 0x80 || static_cast<unsigned char>(text[j - 1]) >= 0x80) && is_valid_utf8({reinterpret_cast<const std::uint8_t*>(w.data()), w.size()})
                  ? trim_unicode_whitespace(w)
                  : w;
          if (!inner.empty()) {
            const std::size_t from = base + i + static_cast<std::size_t>(inner.data() - w.data());
            token(from, from + inner.size(), inner, false);
          }
          i = j;
          break;
        }
        if (d.is_delimited_identifier_start(c) || c == '\'') {
          token(base + i, base + i + 1, {}, false);
          mode_ = Mode::Quoted;
          quote_ = c;
          backslash_escapes_ = false;
          ++i;
          break;
        }
        if (is_digit(c) || c == '.') {
          if (!known(i + 1)) return keep(i);
          if (is_digit(c) || is_digit(at(i + 1))) {
            const std::size_t j = number_end(text, i, d);
            // The number may go on past the text: its reading looks at most
            // two bytes past a separator, a point or an exponent.
            if (!known(j) || (j < n && std::string_view("_.eE").find(text[j]) != std::string_view::npos && !known(j + 2)))
              return keep(i);
            token(base + i, base + j, {}, false);
            i = j;
          } else {
            token(base + i, base + i + 1, {}, true);
            ++i;
          }
          break;
        }
        if (c == '$') {
          // A placeholder ($1, $name) or a dollar-quoted body ($tag$ ... $tag$).
          std::size_t j = i + 1;
          if (!known(j + 1)) return keep(i);
          if (is_digit(at(j)) || (at(j) == '+' && is_digit(at(j + 1)))) {
            ++j;
            while (j < n && is_digit(text[j])) ++j;
            if (!known(j)) return keep(i);
          } else {
            while (j < n && is_dollar_tag_char(text[j])) ++j;
            if (!known(j)) return keep(i);
            if (at(j) == '$') {
              token(base + i, base + j + 1, {}, false);
              delimiter_.assign(text.substr(i, j + 1 - i));
              mode_ = Mode::Dollar;
              i = j + 1;
              break;
            }
          }
          token(base + i, base + j, {}, false);
          i = j;
          break;
        }
        if (c == ';') {
          if (trigger_ == Trigger::kTrigger || trigger_ == Trigger::kBody) {
            keep(i);
            if (trigger_goes_on(base + i)) {
              trigger_open_ = true;
              token(base + i, base + i + 1, {}, false, ';');
              ++i;
              break;
            }
          }
          cut(base + i, sinks);
          ++i;
          break;
        }
        // Punctuation, an operator character (an operator's run stops before
        // a comment, which the next byte then opens) or a byte the tokenizer
        // refuses: one token each, as far as statements are concerned.
        token(base + i, base + i + 1, {}, false, c);
        ++i;
        break;
      }
    }
  }
  return keep(n);
}

void StatementSplitter::feed(std::string_view more, std::vector<StatementSpan>* ended,
                             std::vector<std::size_t>* cuts) {
  const Sinks sinks{ended, cuts};
  if (held_.empty()) {
    const std::size_t stop = scan(more, read_, false, sinks);
    read_ += stop;
    held_.assign(more.substr(stop));
    return;
  }
  std::string text = std::move(held_);
  text.append(more);
  const std::size_t stop = scan(text, read_, false, sinks);
  read_ += stop;
  held_.assign(std::string_view(text).substr(stop));
}

StatementSplitter::Ends StatementSplitter::flags(std::size_t size) const {
  Ends out;
  const bool open_token = mode_ == Mode::Quoted || mode_ == Mode::Dollar;
  out.open = open_token || mode_ == Mode::BlockComment || trigger_open_;
  out.trigger_open = trigger_open_;
  out.complete = saw_semicolon_ && !tail_has_token_ && !out.open;
  out.has_statement = has_statement_;
  if (tail_has_token_) {
    out.tail = tail_;
    // What is left open is the statement's, up to the end of the text.
    if (open_token || mode_ == Mode::BlockComment) out.tail->end = size;
  }
  if (mode_ == Mode::BlockComment) out.open_comment = open_comment_;
  return out;
}

StatementSplitter::Ends StatementSplitter::ends(std::vector<StatementSpan>* ended) const {
  // Nothing held back (a line read to its line feed): the state says it all.
  if (held_.empty()) return flags(read_);
  StatementSplitter rest = *this;
  (void)rest.scan(held_, read_, true, Sinks{ended, nullptr});
  return rest.flags(read_ + held_.size());
}

StatementSplitter::Ends StatementSplitter::split(std::string_view sql, std::vector<StatementSpan>* statements,
                                                 std::vector<std::size_t>* cuts) {
  StatementSplitter s;
  (void)s.scan(sql, 0, true, Sinks{statements, cuts});
  Ends out = s.flags(sql.size());
  if (statements != nullptr && out.tail) statements->push_back(*out.tail);
  return out;
}

}  // namespace quorvel::sql
