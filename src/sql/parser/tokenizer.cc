#include "sql/parser/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sql/parser/keywords.h"

namespace quorvel::sql {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
      if (is_space(c)) {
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
    return std::unexpected(ParserError{fmt::format("{} at Line: {}, Column: {}", what, line_, col_)});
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

}  // namespace quorvel::sql
