/*
 * Turns jsonpath text into a syntax tree by recursive descent with backtracking. parse_json_path
 * reads the mode word, tries the body as a predicate and then as an expression, and last checks
 * where @ and last may stand. Rules return null and leave the position when they do not match, so
 * the caller can try another form; a failure recorded in `hard` ends the parse instead. Memo
 * tables by position keep the repeated attempts cheap, and limits on nesting and tree height bound
 * recursion. The registration at the end lets the SQL side ask whether a path depends on the
 * session time zone.
 */
#include "jsonpath/parser.h"

#include <re2/re2.h>

#include <unordered_map>

#include "jsonpath/chars.h"
#include "jsonpath/numeric.h"
#include "sql/parser/timezone_dependency.h"

namespace quorvel::jsonpath {

namespace {

// Between tokens just these four characters are skipped. The wider Unicode set serves
// trim_unicode_space, which parse_json_path uses to recognise an empty path.
bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ident(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up are accepted without decoding, so names may hold UTF-8 letters. A digit may
  // also come first, as in "$1".
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// Length of the Unicode white-space character at `i` (forward) or ending at
// `i` (backward), 0 when there is none.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  // Positions past the end read as 0, which matches none of the tests, so a sequence cut short at
  // the end of the text is not taken for a space.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80 &&
      ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

}  // namespace

// Trims Unicode white space from both ends (shared with datetime recognition).
std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = unicode_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  bool changed = true;
  while (!s.empty() && changed) {
    changed = false;
    // The start of the last character is not known when looking backwards, so lengths 1 to 3 are
    // tried; a match counts only if it ends exactly at the end of the text. The outer loop repeats
    // until no length matches.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (s.size() >= n && unicode_space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        changed = true;
        break;
      }
    }
  }
  return s;
}

namespace {

struct HardFailure {
  JsonPathParseError error;
};

// Holds a view of the text, which must outlive the parser, and serves one text only, since the
// memo tables are keyed by positions in it.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Set when the parse must stop: nesting too deep, a tree too tall, or a regular expression that
  // cannot be used. A rule that gets null back tests this before trying another form; otherwise
  // the error would be hidden by a later attempt.
  std::optional<JsonPathParseError> hard;

  std::size_t skip_ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }
  // `p` may equal the text length, where the test fails, but must not exceed it, because substr
  // would throw.
  bool at(std::size_t p, std::string_view s) const { return t_.substr(p, s.size()) == s; }
  // A keyword in any letter case.
  bool keyword(std::size_t p, std::string_view kw) const {
    // `kw` must be given in lower case. What follows the word is not looked at, so "lax$" matches
    // "lax".
    if (p + kw.size() > t_.size()) return false;
    for (std::size_t i = 0; i < kw.size(); ++i)
      if (lower(t_[p + i]) != kw[i]) return false;
    return true;
  }

  // ---- lexical elements

  // A string literal at p; sets `end` and the resolved text.
  bool string_literal(std::size_t p, std::size_t& end, std::string& out) const {
    if (p >= t_.size() || t_[p] != '"') return false;
    // `out` may hold part of the text after a failure, so callers use it only when the result is
    // true.
    out.clear();
    for (std::size_t i = p + 1; i < t_.size(); ++i) {
      const char c = t_[i];
      if (c == '"') {
        end = i + 1;
        return true;
      }
      // Raw control characters must be written as escapes. The cast is needed because char may be
      // signed, and UTF-8 bytes would then be negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (++i >= t_.size()) return false;
        switch (t_[i]) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;
        }
        continue;
      }
      out.push_back(c);
    }
    return false;
  }

  // Returns `p` itself when no name starts there; callers test for a larger result.
  std::size_t identifier(std::size_t p) const {
    std::size_t i = p;
    while (i < t_.size() && is_ident(t_[i])) ++i;
    return i;
  }

  // Digits with single underscores between them; returns the end (== p when none).
  std::size_t digit_run(std::size_t p) const {
    if (p >= t_.size() || !is_digit(t_[p])) return p;
    std::size_t i = p + 1;
    while (i < t_.size()) {
      // An underscore is taken together with the digit after it, so a trailing one stays unread:
      // in "1_" the run ends after the 1.
      if (is_digit(t_[i])) ++i;
      else if (t_[i] == '_' && i + 1 < t_.size() && is_digit(t_[i + 1])) i += 2;
      else break;
    }
    return i;
  }

  static int prefix_radix(char c) {
    c = lower(c);
    return c == 'b' ? 2 : c == 'o' ? 8 : c == 'x' ? 16 : 0;
  }
  static bool radix_digit(char c, int radix) {
    const char l = lower(c);
    // Characters outside 0-9 and a-f count as 99 and fail for each radix.
    const int v = is_digit(c) ? c - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : 99;
    return v < radix;
  }
  // 0b/0o/0x with a digit right after the prefix; returns the end or p.
  std::size_t prefixed_number(std::size_t p) const {
    if (p + 2 >= t_.size() || t_[p] != '0') return p;
    const int radix = prefix_radix(t_[p + 1]);
    // The digit must follow the prefix directly, so "0x_1" is not a number here although
    // parse_radix_digits would accept "_1".
    if (radix == 0 || !radix_digit(t_[p + 2], radix)) return p;
    std::size_t i = p + 3;
    while (i < t_.size()) {
      if (radix_digit(t_[i], radix)) ++i;
      else if (t_[i] == '_' && i + 1 < t_.size() && radix_digit(t_[i + 1], radix)) i += 2;
      else break;
    }
    return i;
  }

  // A numeric literal; its exact value in plain notation.
  bool numeric_literal(std::size_t p, std::size_t& end, std::string& value) const {
    if (p >= t_.size()) return false;
    std::size_t i = p;
    // A prefix with no digit after it fails as a whole, instead of reading a 0 and leaving the "x"
    // behind.
    if (t_[p] == '0' && p + 1 < t_.size() && prefix_radix(t_[p + 1]) != 0) {
      i = prefixed_number(p);
      if (i == p) return false;
    } else {
      bool int_part = false;
      // A leading 0 is the whole integer part, so "012" reads as 0 and leaves "12" unread, which
      // ends in a syntax error.
      if (t_[i] == '0') {
        ++i;
        int_part = true;
      } else if (is_digit(t_[i])) {
        i = digit_run(i);
        int_part = true;
      }
      if (i < t_.size() && t_[i] == '.') {
        const std::size_t f = digit_run(i + 1);
        // "1." and ".5" are numbers, a lone "." is not.
        if (!int_part && f == i + 1) return false;
        i = f;
      } else if (!int_part) {
        return false;
      }
      if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
        std::size_t k = i + 1;
        if (k < t_.size() && (t_[k] == '+' || t_[k] == '-')) ++k;
        const std::size_t e = digit_run(k);
        // An "e" without digits fails the literal, where stopping before it would read "1e" as 1
        // followed by a name.
        if (e == k) return false;
        i = e;
      }
    }
    // The scan above only finds the end; Decimal::parse gives the value and applies the size
    // limits. "1.5e2" is stored as "150".
    auto d = Decimal::parse(t_.substr(p, i - p));
    if (!d) return false;
    value = d->render();
    end = i;
    return true;
  }

  // Integer token of method arguments, saturated to 64 bits.
  bool path_integer(std::size_t p, std::size_t& end, std::int64_t& v, bool negative) const {
    if (p >= t_.size() || !is_digit(t_[p])) return false;
    std::size_t i = prefixed_number(p);
    // As in numeric_literal, a 0 without a radix prefix is a token by itself.
    if (i == p) i = t_[p] == '0' ? p + 1 : digit_run(p);
    std::string text(t_.substr(p, i - p));
    // The sign goes into the text because the negative bound is one larger than the positive one;
    // negating a saturated positive value would miss the smallest 64-bit number.
    if (negative) text.insert(text.begin(), '-');
    auto r = parse_integer_text(text, 9223372036854775807ULL, 9223372036854775808ULL);
    if (!r) return false;
    if (r->overflow) v = negative ? INT64_MIN : INT64_MAX;
    else v = negative ? static_cast<std::int64_t>(0 - r->magnitude) : static_cast<std::int64_t>(r->magnitude);
    end = i;
    return true;
  }

  bool level(std::size_t p, std::size_t& end, PathLevel& out) const {
    if (keyword(p, "last")) {
      out = {true, 0};
      end = p + 4;
      return true;
    }
    std::size_t i = p;
    std::uint64_t v = 0;
    while (i < t_.size() && is_digit(t_[i])) {
      v = v * 10 + static_cast<std::uint64_t>(t_[i] - '0');
      // Tested after each digit, so the 64-bit sum cannot wrap, and the cast to 32 bits below
      // loses nothing.
      if (v > 0xFFFFFFFFULL) return false;
      ++i;
    }
    if (i == p) return false;
    out = {false, static_cast<std::uint32_t>(v)};
    end = i;
    return true;
  }

  // ---- grammar; each rule returns a node and moves `p`, or null and leaves it.

  bool enter(std::size_t p) {
    // On failure depth_ stays raised, which does no harm because `hard` ends the parse. A Leave is
    // therefore created only after enter succeeds.
    if (++depth_ <= kMaxPathNesting) return true;
    if (!hard) hard = JsonPathParseError{syntax_message(p), p};
    return false;
  }
  // Lowers the depth on each way out of a rule, including the early returns.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  };

  std::string syntax_message(std::size_t p) const;

  // Records the node's height; a tree taller than the limit fails at `at`.
  template <class Node>
  bool too_tall(Node& n, std::size_t at) {
    // A long chain such as 1+1+1 is built by a loop, so depth_ does not grow with it, yet each
    // operator puts a new node on top of the left operand. The height therefore needs its own
    // limit.
    n.depth = node_depth(n);
    if (n.depth <= kMaxPathTreeDepth) return false;
    if (!hard) hard = JsonPathParseError{syntax_message(at), at};
    return true;
  }

  // Both rules are read once per position: later attempts take a copy of
  // the first result, which keeps nested parenthesised predicates linear.
  template <class Ptr, class Memo, class Parse, class Clone>
  Ptr memoized(Memo& memo, std::size_t& p, Parse parse, Clone clone) {
    if (hard) return nullptr;
    if (auto it = memo.find(p); it != memo.end()) {
      // A null node records that the rule already failed here; `p` is left as it was, as after a
      // first failure.
      if (!it->second.node) return nullptr;
      p = it->second.end;
      return clone(*it->second.node);
    }
    // The rule moves `p`, so the key is saved before it runs.
    const std::size_t start = p;
    if (!enter(p)) return nullptr;
    Leave l{depth_};
    Ptr r = parse(p);
    if (hard) return nullptr;
    // The table keeps a copy because the caller moves the returned node into its own tree. Results
    // under a hard failure are not stored.
    memo.emplace(start, MemoEntry<Ptr>{p, r ? clone(*r) : nullptr});
    return r;
  }

  PredPtr predicate(std::size_t& p) {
    return memoized<PredPtr>(pred_memo_, p, [this](std::size_t& q) { return predicate_uncached(q); }, clone_pred);
  }

  // predicate: and-chains joined by ||; and-chain: predicate primaries joined by &&.
  PredPtr predicate_uncached(std::size_t& p) { return connective_chain(p, "||"); }

  // Reads two levels of precedence with one function: elements of an || chain are && chains, and
  // elements of those are primaries. "a || b && c" thus becomes Or(a, And(b, c)), and equal
  // operators group to the left.
  PredPtr connective_chain(std::size_t& p, std::string_view symbol) {
    const bool is_or = symbol == "||";
    auto element = [&](std::size_t& q) { return is_or ? connective_chain(q, "&&") : pred_primary(q); };
    std::size_t i = p;
    PredPtr left = element(i);
    if (!left) return nullptr;
    for (;;) {
      std::size_t j = skip_ws(i);
      if (!at(j, symbol)) break;
      j = skip_ws(j + 2);
      PredPtr right = element(j);
      // An operator without a right operand ends the chain, and `i` still stands before the
      // operator. The caller then finds it unread; if the operand failed hard, memoized returns
      // null.
      if (!right) break;
      auto n = std::make_unique<PathPredicate>();
      n->kind = is_or ? PathPredicate::Kind::Or : PathPredicate::Kind::And;
      n->p = std::move(left);
      n->q = std::move(right);
      if (too_tall(*n, p)) return nullptr;
      left = std::move(n);
      i = j;
    }
    p = i;
    return left;
  }

  bool comparison(std::size_t p, std::size_t& end, CompareOp& op) const {
    // Longer operators come before their prefixes; with "<" first, "<=" and "<>" would be read as
    // "<" and leave a stray character.
    static const std::pair<std::string_view, CompareOp> kOps[] = {{"==", CompareOp::Eq}, {"!=", CompareOp::Ne},
                                                                   {"<>", CompareOp::Ne}, {"<=", CompareOp::Le},
                                                                   {"<", CompareOp::Lt},  {">=", CompareOp::Ge},
                                                                   {">", CompareOp::Gt}};
    for (const auto& [s, o] : kOps) {
      if (at(p, s)) {
        op = o;
        end = p + s.size();
        return true;
      }
    }
    return false;
  }

  PredPtr pred_primary(std::size_t& p) {
    if (hard) return nullptr;
    const std::size_t start = p;
    // 1, 3 and 4 begin with the same expression: read it once.
    std::size_t after = start;
    // Read into `after`, so `p` stays at the start for the forms that begin with "(" or "!". The
    // node is moved away only by a form that has matched, which leaves it usable for the next
    // test.
    ExprPtr subject = expression(after);
    if (hard) return nullptr;
    if (subject) {
      std::size_t i = skip_ws(after);
      CompareOp op;
      std::size_t j;
      if (comparison(i, j, op)) {
        j = skip_ws(j);
        if (ExprPtr right = expression(j)) {
          auto n = std::make_unique<PathPredicate>();
          n->kind = PathPredicate::Kind::Compare;
          n->op = op;
          n->left = std::move(subject);
          n->right = std::move(right);
          p = j;
          if (too_tall(*n, p)) return nullptr;
          return n;
        }
        // The right operand did not match. If that was only a mismatch, the other forms are still
        // tried.
        if (hard) return nullptr;
      }
    }
    // 2: ( predicate ) is unknown
    if (at(start, "(")) {
      // Must come before the plain parentheses of form 6, which would match the same text and
      // leave "is unknown" unread. The inner predicate is memoized, so form 6 does not parse it
      // again.
      std::size_t i = skip_ws(start + 1);
      if (PredPtr inner = predicate(i)) {
        i = skip_ws(i);
        if (at(i, ")")) {
          i = skip_ws(i + 1);
          if (keyword(i, "is")) {
            i = skip_ws(i + 2);
            if (keyword(i, "unknown")) {
              auto n = std::make_unique<PathPredicate>();
              n->kind = PathPredicate::Kind::IsUnknown;
              n->p = std::move(inner);
              p = i + 7;
              if (too_tall(*n, p)) return nullptr;
              return n;
            }
          }
        }
      }
      if (hard) return nullptr;
    }
    if (subject) {
      std::size_t i = skip_ws(after);
      // 3: starts with
      if (keyword(i, "starts")) {
        std::size_t j = skip_ws(i + 6);
        if (keyword(j, "with")) {
          j = skip_ws(j + 4);
          PathValue prefix;
          std::size_t e;
          bool ok = false;
          // The prefix is a string literal or a named variable. A bare "$" is refused by asking
          // for at least one name character after it.
          if (string_literal(j, e, prefix.text)) {
            prefix.kind = PathValue::Kind::String;
            ok = true;
          } else if (at(j, "$") && identifier(j + 1) > j + 1) {
            e = identifier(j + 1);
            prefix.kind = PathValue::Kind::Variable;
            prefix.text = std::string(t_.substr(j + 1, e - j - 1));
            ok = true;
          }
          if (ok) {
            auto n = std::make_unique<PathPredicate>();
            n->kind = PathPredicate::Kind::StartsWith;
            n->left = std::move(subject);
            n->prefix = std::move(prefix);
            p = e;
            if (too_tall(*n, p)) return nullptr;
            return n;
          }
        }
      }
      // 4: like_regex
      if (keyword(i, "like_regex")) {
        std::size_t j = skip_ws(i + 10);
        std::string pattern, flags;
        std::size_t e;
        if (string_literal(j, e, pattern)) {
          // `e` stays right after the pattern unless a string follows "flag"; otherwise the word
          // is left unread for the caller, and text half read into `flags` is cleared.
          std::size_t k = skip_ws(e);
          if (keyword(k, "flag")) {
            std::size_t f = skip_ws(k + 4);
            std::size_t fe;
            if (string_literal(f, fe, flags)) e = fe;
            else flags.clear();
          }
          auto n = std::make_unique<PathPredicate>();
          n->kind = PathPredicate::Kind::LikeRegex;
          if (!compile_like_regex(pattern, flags, *n)) {
            // compile_like_regex does not know where it is in the text and records position 0, so
            // the start of the predicate is filled in here. The failure is hard so that its
            // message reaches the user rather than a general syntax error.
            hard->position = start;
            return nullptr;
          }
          n->left = std::move(subject);
          p = e;
          if (too_tall(*n, p)) return nullptr;
          return n;
        }
      }
    }
    // 5: ! paren-or-exists
    if (at(start, "!")) {
      std::size_t i = skip_ws(start + 1);
      // "!" takes a parenthesised predicate or exists(...), so a comparison has to be written as
      // !(@.a == 1).
      if (PredPtr inner = paren_or_exists(i)) {
        auto n = std::make_unique<PathPredicate>();
        n->kind = PathPredicate::Kind::Not;
        n->p = std::move(inner);
        p = i;
        if (too_tall(*n, p)) return nullptr;
        return n;
      }
      if (hard) return nullptr;
    }
    // 6
    std::size_t i = start;
    if (PredPtr r = paren_or_exists(i)) {
      p = i;
      return r;
    }
    return nullptr;
  }

  PredPtr paren_or_exists(std::size_t& p) {
    if (at(p, "(")) {
      std::size_t i = skip_ws(p + 1);
      if (PredPtr inner = predicate(i)) {
        i = skip_ws(i);
        if (at(i, ")")) {
          p = i + 1;
          // Parentheses leave no node of their own; the shape of the tree already holds the
          // grouping.
          return inner;
        }
      }
      if (hard) return nullptr;
    }
    if (keyword(p, "exists")) {
      std::size_t i = skip_ws(p + 6);
      if (at(i, "(")) {
        i = skip_ws(i + 1);
        if (ExprPtr e = expression(i)) {
          i = skip_ws(i);
          if (at(i, ")")) {
            auto n = std::make_unique<PathPredicate>();
            n->kind = PathPredicate::Kind::Exists;
            n->left = std::move(e);
            p = i + 1;
            if (too_tall(*n, p)) return nullptr;
            return n;
          }
        }
      }
    }
    return nullptr;
  }

  // Translates the pattern and flags to RE2 and compiles once at parse time. `n` gets its flags
  // and matcher only on success; on failure `hard` holds the message.
  bool compile_like_regex(const std::string& pattern, const std::string& flag_text, PathPredicate& n) {
    RE2::Options opts;
    // Errors go back through `hard`, so RE2 need not write them to its log.
    opts.set_log_errors(false);
    opts.set_never_nl(false);
    bool quote = false, dot_nl = false, multi_line = false;
    std::string flags;
    for (char c : flag_text) {
      switch (c) {
        case 'i': opts.set_case_sensitive(false); break;
        case 'm': multi_line = true; break;
        case 's': dot_nl = true; break;
        case 'q': quote = true; break;
        case 'x':
          hard = JsonPathParseError{"XQuery \"x\" flag (expanded regular expressions) is not implemented", 0};
          return false;
        default:
          hard = JsonPathParseError{"Unrecognized flag character \"" + std::string(1, c) + "\" in LIKE_REGEX predicate.",
                                    0};
          return false;
      }
      // Repeated flags are stored once, in order of first use: "isi" is kept as "is".
      if (flags.find(c) == std::string::npos) flags.push_back(c);
    }
    std::string source;
    if (quote) {
      // With q the pattern is literal text, so its special characters are escaped; the i flag
      // still applies to it.
      source = RE2::QuoteMeta(pattern);
    } else {
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
          if (pattern[i + 1] == 'b') {
            // Here \b means the backspace character, whereas RE2 would read it as a word boundary.
            source += "\\x08";
          } else {
            // The backslash and its character are copied as a pair and both skipped. Otherwise the
            // second backslash of an escaped one could join a following "b" and be taken for \b.
            source.push_back('\\');
            source.push_back(pattern[i + 1]);
          }
          ++i;
        } else {
          source.push_back(pattern[i]);
        }
      }
    }
    opts.set_dot_nl(dot_nl);
    // Put in front so that it covers the whole pattern, alternatives included; ^ and $ then match
    // at line breaks as well as at the ends of the text.
    if (multi_line) source = "(?m)" + source;
    auto re = std::make_shared<const RE2>(source, opts);
    // RE2 does not throw on a bad pattern; the error has to be asked for before the matcher is
    // used.
    if (!re->ok()) {
      hard = JsonPathParseError{re->error(), 0};
      return false;
    }
    n.flags = std::move(flags);
    n.matcher = std::move(re);
    return true;
  }

  ExprPtr expression(std::size_t& p) {
    return memoized<ExprPtr>(expr_memo_, p, [this](std::size_t& q) { return expression_uncached(q); }, clone_expr);
  }

  // Takes over both operands. When the new tree is too tall they are dropped, `at` becomes the
  // error position and null is returned.
  ExprPtr binary(BinaryOp op, ExprPtr l, ExprPtr r, std::size_t at) {
    auto n = std::make_unique<PathExpr>();
    n->kind = PathExpr::Kind::Binary;
    n->binary_op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    if (too_tall(*n, at)) return nullptr;
    return n;
  }

  // expression: terms joined by + and -; term: unary expressions joined by *, / and %.
  ExprPtr expression_uncached(std::size_t& p) { return operator_chain(p, true); }

  // Built like connective_chain: elements of a + or - chain are chains of *, / and %. "1+2*3"
  // becomes Add(1, Mul(2, 3)), and "8-3-2" becomes Sub(Sub(8, 3), 2).
  ExprPtr operator_chain(std::size_t& p, bool additive) {
    const std::string_view ops = additive ? "+-" : "*/%";
    auto element = [&](std::size_t& q) { return additive ? operator_chain(q, false) : unary(q); };
    std::size_t i = p;
    ExprPtr left = element(i);
    if (!left) return nullptr;
    for (;;) {
      std::size_t j = skip_ws(i);
      if (j >= t_.size() || ops.find(t_[j]) == std::string_view::npos) break;
      const char c = t_[j];
      const BinaryOp op = c == '+'   ? BinaryOp::Add
                          : c == '-' ? BinaryOp::Sub
                          : c == '*' ? BinaryOp::Mul
                          : c == '/' ? BinaryOp::Div
                                     : BinaryOp::Mod;
      j = skip_ws(j + 1);
      ExprPtr right = element(j);
      // An operator with no operand stays unread, so for "1 +" parse_json_path reports the rest of
      // the text.
      if (!right) break;
      left = binary(op, std::move(left), std::move(right), j);
      if (!left) return nullptr;
      i = j;
    }
    p = i;
    return left;
  }

  ExprPtr unary(std::size_t& p) {
    if (hard) return nullptr;
    // Signs recurse straight into this rule without passing through memoized, so a text such as
    // "----1" has to be counted here.
    if (!enter(p)) return nullptr;
    Leave l{depth_};
    std::size_t i = p;
    // Accessors are taken before a sign is considered, so they bind tighter: "-$.a" negates the
    // value of $.a.
    if (ExprPtr prim = primary(i)) {
      for (;;) {
        std::size_t j = skip_ws(i);
        PathAccessor acc;
        if (!accessor(j, acc)) break;
        auto n = std::make_unique<PathExpr>();
        n->kind = PathExpr::Kind::Accessor;
        // Each accessor wraps what was read so far, so in "$.a[0]" the outermost node is the
        // subscript and the root lies deepest.
        n->left = std::move(prim);
        n->accessor = std::move(acc);
        if (too_tall(*n, i)) return nullptr;
        prim = std::move(n);
        i = j;
      }
      if (hard) return nullptr;
      p = i;
      return prim;
    }
    if (hard) return nullptr;
    if (at(p, "+") || at(p, "-")) {
      const bool minus = t_[p] == '-';
      std::size_t j = skip_ws(p + 1);
      ExprPtr operand = unary(j);
      if (!operand) return nullptr;
      p = j;
      // A plus before a number literal changes nothing and leaves no node. Before other operands
      // it stays as a Plus node, and a minus is kept even before a number.
      if (!minus && operand->kind == PathExpr::Kind::Primary && operand->primary.kind == PathPrimary::Kind::Value &&
          operand->primary.value.kind == PathValue::Kind::Number)
        return operand;
      auto n = std::make_unique<PathExpr>();
      n->kind = PathExpr::Kind::Unary;
      n->unary_op = minus ? UnaryOp::Minus : UnaryOp::Plus;
      n->left = std::move(operand);
      if (too_tall(*n, p)) return nullptr;
      return n;
    }
    return nullptr;
  }

  // Leaves the node's own kind at its default, which the tests for Kind::Primary in this class
  // rely on.
  static ExprPtr make_primary(PathPrimary::Kind k, PathValue v = {}) {
    auto n = std::make_unique<PathExpr>();
    n->primary.kind = k;
    n->primary.value = std::move(v);
    return n;
  }

  ExprPtr primary(std::size_t& p) {
    if (p >= t_.size()) return nullptr;
    for (auto [word, kind, b] : {std::tuple{std::string_view("null"), PathValue::Kind::Null, false},
                                 std::tuple{std::string_view("true"), PathValue::Kind::Bool, true},
                                 std::tuple{std::string_view("false"), PathValue::Kind::Bool, false}}) {
      // These three words are matched in exact case, unlike "last" and the other keywords.
      if (at(p, word)) {
        p += word.size();
        return make_primary(PathPrimary::Kind::Value, PathValue{kind, b, {}});
      }
    }
    std::size_t e;
    std::string text;
    if (numeric_literal(p, e, text)) {
      p = e;
      return make_primary(PathPrimary::Kind::Value, PathValue{PathValue::Kind::Number, false, std::move(text)});
    }
    if (string_literal(p, e, text)) {
      p = e;
      return make_primary(PathPrimary::Kind::Value, PathValue{PathValue::Kind::String, false, std::move(text)});
    }
    if (t_[p] == '$') {
      // With a name after it "$" is a variable, without one it is the root; the next "." or "["
      // belongs to an accessor.
      e = identifier(p + 1);
      if (e > p + 1) {
        PathValue v{PathValue::Kind::Variable, false, std::string(t_.substr(p + 1, e - p - 1))};
        p = e;
        return make_primary(PathPrimary::Kind::Value, std::move(v));
      }
      ++p;
      return make_primary(PathPrimary::Kind::Root);
    }
    if (t_[p] == '@') {
      ++p;
      return make_primary(PathPrimary::Kind::Current);
    }
    if (keyword(p, "last")) {
      p += 4;
      return make_primary(PathPrimary::Kind::Last);
    }
    if (t_[p] == '(') {
      std::size_t i = skip_ws(p + 1);
      // The predicate goes first: in "(@.a == 1)" an expression would stop after @.a and find no
      // closing parenthesis.
      if (PredPtr pred = predicate(i)) {
        i = skip_ws(i);
        if (!at(i, ")")) return nullptr;
        auto n = make_primary(PathPrimary::Kind::Paren);
        n->primary.paren = std::make_unique<PathBody>();
        n->primary.paren->pred = std::move(pred);
        p = i + 1;
        if (too_tall(*n, p)) return nullptr;
        return n;
      }
      if (hard) return nullptr;
      // Starts again after the parenthesis as an expression, as for "(1 + 2)". The operands
      // already read come from the memo table.
      i = skip_ws(p + 1);
      ExprPtr inner = expression(i);
      if (!inner) return nullptr;
      i = skip_ws(i);
      if (!at(i, ")")) return nullptr;
      p = i + 1;
      // A single primary needs no grouping, so "(1)" gives the same tree as "1", and double
      // parentheses shrink to one Paren node.
      if (inner->kind == PathExpr::Kind::Primary) return inner;
      auto n = make_primary(PathPrimary::Kind::Paren);
      n->primary.paren = std::make_unique<PathBody>();
      n->primary.paren->expr = std::move(inner);
      if (too_tall(*n, p)) return nullptr;
      return n;
    }
    return nullptr;
  }

  // Arguments are optional, so reading none is a success. Text that is not understood is left
  // unread, and the accessor rule then refuses the method when it finds no closing parenthesis.
  // False is returned only for a decimal precision whose comma has no number after it.
  bool method_args(ItemMethodKind k, std::size_t& p, ItemMethod& m) const {
    std::size_t i = p;
    std::size_t e;
    switch (k) {
      case ItemMethodKind::Datetime: {
        std::string tmpl;
        if (string_literal(i, e, tmpl)) {
          m.template_text = std::move(tmpl);
          i = e;
        }
        break;
      }
      case ItemMethodKind::Decimal: {
        auto signed_int = [&](std::size_t& q, std::int64_t& v) {
          std::size_t j = q;
          bool neg = false;
          if (at(j, "+") || at(j, "-")) {
            neg = t_[j] == '-';
            // Space is allowed between the sign and the digits. The sign is passed on rather than
            // applied afterwards, so that saturation picks the right end of the range.
            j = skip_ws(j + 1);
          }
          if (!path_integer(j, e, v, neg)) return false;
          q = e;
          return true;
        };
        std::int64_t v;
        if (signed_int(i, v)) {
          m.precision = v;
          std::size_t j = skip_ws(i);
          if (at(j, ",")) {
            j = skip_ws(j + 1);
            if (!signed_int(j, v)) return false;
            m.scale = v;
            i = j;
          }
        }
        break;
      }
      case ItemMethodKind::Time:
      case ItemMethodKind::TimeTz:
      case ItemMethodKind::Timestamp:
      case ItemMethodKind::TimestampTz: {
        std::int64_t v;
        // No sign is read here, so a negative precision leaves "-" unread and the method is
        // refused.
        if (path_integer(i, e, v, false)) {
          m.precision = v;
          i = e;
        }
        break;
      }
      default: break;
    }
    p = i;
    return true;
  }

  // Reads one accessor and moves `p` only on success. Longer openings are tested first: ".**"
  // before ".*" before ".", and "[*]" before the subscript list.
  bool accessor(std::size_t& p, PathAccessor& acc) {
    using K = PathAccessor::Kind;
    if (at(p, ".**")) {
      std::size_t i = p + 3;
      acc.kind = K::AnyLevel;
      acc.levels = LevelBounds{};
      if (at(i, "{")) {
        std::size_t j = skip_ws(i + 1), e;
        PathLevel a, b;
        if (level(j, e, a)) {
          std::size_t k = skip_ws(e);
          if (keyword(k, "to")) {
            std::size_t m = skip_ws(k + 2);
            if (level(m, e, b)) {
              m = skip_ws(e);
              if (at(m, "}")) {
                // Equal bounds are stored as a single level, so "{2 to 2}" and "{2}" give the same
                // result.
                acc.levels = a == b ? LevelBounds{LevelBounds::Kind::Single, a, a}
                                    : LevelBounds{LevelBounds::Kind::Range, a, b};
                p = m + 1;
                return true;
              }
            }
          }
          if (at(k, "}")) {
            acc.levels = LevelBounds{LevelBounds::Kind::Single, a, a};
            p = k + 1;
            return true;
          }
        }
      }
      // Without a well-formed level range the accessor ends after ".**", and a "{" stays unread
      // and leads to a syntax error.
      p = i;
      return true;
    }
    if (at(p, ".*")) {
      acc.kind = K::MemberWildcard;
      p += 2;
      return true;
    }
    if (at(p, "[")) {
      std::size_t i = skip_ws(p + 1);
      if (at(i, "*")) {
        i = skip_ws(i + 1);
        if (at(i, "]")) {
          acc.kind = K::ElementWildcard;
          p = i + 1;
          return true;
        }
      }
    }
    if (at(p, ".")) {
      const std::size_t i = skip_ws(p + 1);
      static const ItemMethodKind kOrder[] = {
          ItemMethodKind::Type,      ItemMethodKind::Size,     ItemMethodKind::Double,      ItemMethodKind::Ceiling,
          ItemMethodKind::Floor,     ItemMethodKind::Abs,      ItemMethodKind::KeyValue,    ItemMethodKind::Datetime,
          ItemMethodKind::TimestampTz, ItemMethodKind::Timestamp, ItemMethodKind::TimeTz,   ItemMethodKind::Time,
          ItemMethodKind::Date,      ItemMethodKind::Decimal,  ItemMethodKind::BigInt,      ItemMethodKind::Boolean,
          ItemMethodKind::Integer,   ItemMethodKind::Number,   ItemMethodKind::String};
      for (ItemMethodKind k : kOrder) {
        // A name is a method only with its parentheses: "$.size()" calls one, "$.size" selects the
        // member of that name. A failed try goes on with the next name, since keyword compares
        // just the beginning of the text, and at last the text is read as a member key.
        const std::string_view name = method_keyword(k);
        if (!keyword(i, name)) continue;
        std::size_t j = skip_ws(i + name.size());
        if (!at(j, "(")) continue;
        j = skip_ws(j + 1);
        // Created anew for each try, so arguments read by a failed one do not carry over.
        ItemMethod m;
        m.kind = k;
        if (!method_args(k, j, m)) continue;
        j = skip_ws(j);
        if (!at(j, ")")) continue;
        acc.kind = K::Method;
        acc.method = std::move(m);
        p = j + 1;
        return true;
      }
      std::size_t e;
      std::string key;
      // A quoted key may hold characters that a plain name cannot, such as spaces or dots.
      if (string_literal(i, e, key)) {
        acc.kind = K::Member;
        acc.key = std::move(key);
        p = e;
        return true;
      }
      e = identifier(i);
      if (e > i) {
        acc.kind = K::Member;
        acc.key = std::string(t_.substr(i, e - i));
        p = e;
        return true;
      }
    }
    if (at(p, "[")) {
      std::size_t i = p + 1;
      std::vector<ArraySubscript> subs;
      for (;;) {
        i = skip_ws(i);
        ArraySubscript s;
        s.from = expression(i);
        // A subscript needs an expression, so "[]" and a trailing comma are refused.
        if (!s.from) return false;
        std::size_t j = skip_ws(i);
        if (keyword(j, "to")) {
          std::size_t k = skip_ws(j + 2);
          // If "to" has no expression after it, `i` remains before the word; neither "," nor "]"
          // is found there, and the list is refused.
          if (ExprPtr to = expression(k)) {
            s.to = std::move(to);
            i = k;
          }
          if (hard) return false;
        }
        subs.push_back(std::move(s));
        i = skip_ws(i);
        if (at(i, ",")) {
          ++i;
          continue;
        }
        if (at(i, "]")) break;
        return false;
      }
      acc.kind = K::Elements;
      // "[0, 2 to last]" gives two subscripts, the first without an upper bound.
      acc.subscripts = std::move(subs);
      p = i + 1;
      return true;
    }
    if (at(p, "?")) {
      std::size_t i = skip_ws(p + 1);
      if (at(i, "(")) {
        i = skip_ws(i + 1);
        // The condition is a full predicate, so && and || may stand inside the filter's
        // parentheses. Whether @ is allowed is not decided here but in check_expr.
        if (PredPtr pred = predicate(i)) {
          i = skip_ws(i);
          if (at(i, ")")) {
            acc.kind = K::FilterAccessor;
            acc.filter = std::move(pred);
            p = i + 1;
            return true;
          }
        }
      }
    }
    return false;
  }

  std::size_t size() const { return t_.size(); }

 private:
  template <class Ptr>
  struct MemoEntry {
    std::size_t end;
    Ptr node;
  };
  std::string_view t_;
  // Number of rule calls in progress that passed enter, not the height of the tree built so far.
  int depth_ = 0;
  std::unordered_map<std::size_t, MemoEntry<ExprPtr>> expr_memo_;
  std::unordered_map<std::size_t, MemoEntry<PredPtr>> pred_memo_;
};

// Picks the token to quote around the failing position. Past the end it names the end of input;
// otherwise it takes a whole number, a whole name or a single character.
std::string Parser::syntax_message(std::size_t j) const {
  if (j >= t_.size()) return "syntax error at end of jsonpath input";
  std::size_t start = j, i = j;
  bool numeric = is_digit(t_[j]);
  // The failure is at the point of a number, so the start moves back over its digits: for "12.x"
  // failing at the point, the message quotes "12.x" and not just ".x".
  if (t_[j] == '.' && j > 0 && is_digit(t_[j - 1])) {
    start = j;
    while (start > 0 && (is_digit(t_[start - 1]) || t_[start - 1] == '_')) --start;
    numeric = true;
  }
  if (numeric) {
    i = j;
    while (i < t_.size()) {
      const char c = t_[i];
      if (is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '.' || c == '_') {
        // Letters are taken along with the digits so that a malformed number such as "1ex" is
        // quoted whole; a sign belongs to it only right after an "e".
        ++i;
      } else if ((c == '+' || c == '-') && i > start && lower(t_[i - 1]) == 'e') {
        ++i;
      } else {
        break;
      }
    }
  } else if (is_ident(t_[j])) {
    i = identifier(j);
  } else {
    i = j + 1;
  }
  return "syntax error at or near \"" + std::string(t_.substr(start, i - start)) + "\" of jsonpath input";
}

// Placement of @ and last.
std::optional<const char*> check_expr(const PathExpr& e, bool at_ok, bool last_ok);

std::optional<const char*> check_body(const PathBody& b, bool at_ok, bool last_ok);

// Walks the predicate with two flags, whether @ and whether last may occur, and returns the first
// message found or nullopt when the placement is right. The flags pass unchanged through the
// connectives.
std::optional<const char*> check_pred(const PathPredicate& p, bool at_ok, bool last_ok) {
  using K = PathPredicate::Kind;
  switch (p.kind) {
    case K::Compare:
      if (auto r = check_expr(*p.left, at_ok, last_ok)) return r;
      return check_expr(*p.right, at_ok, last_ok);
    case K::And:
    case K::Or:
      if (auto r = check_pred(*p.p, at_ok, last_ok)) return r;
      return check_pred(*p.q, at_ok, last_ok);
    case K::Not:
    case K::IsUnknown: return check_pred(*p.p, at_ok, last_ok);
    // The remaining kinds have their expression in `left` alone; the prefix of a starts-with test
    // is a string or variable and needs no check.
    default: return check_expr(*p.left, at_ok, last_ok);
  }
}

std::optional<const char*> check_expr(const PathExpr& e, bool at_ok, bool last_ok) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      switch (e.primary.kind) {
        case PathPrimary::Kind::Current:
          if (!at_ok) return "@ is not allowed in root expressions";
          return std::nullopt;
        case PathPrimary::Kind::Last:
          if (!last_ok) return "LAST is allowed only in array subscripts";
          return std::nullopt;
        case PathPrimary::Kind::Paren: return check_body(*e.primary.paren, at_ok, last_ok);
        default: return std::nullopt;
      }
    case PathExpr::Kind::Accessor: {
      // What stands before the accessor is checked under the outer flags, so "@.a" outside a
      // filter is still refused.
      if (auto r = check_expr(*e.left, at_ok, last_ok)) return r;
      const PathAccessor& a = e.accessor;
      if (a.kind == PathAccessor::Kind::Elements) {
        for (const ArraySubscript& s : a.subscripts) {
          // Inside a subscript both are allowed, whatever the surroundings.
          if (auto r = check_expr(*s.from, true, true)) return r;
          if (s.to)
            if (auto r = check_expr(*s.to, true, true)) return r;
        }
      }
      // A filter allows @ for its condition, but last keeps the outer rule: it passes only when
      // the filter itself lies within a subscript.
      if (a.kind == PathAccessor::Kind::FilterAccessor) return check_pred(*a.filter, true, last_ok);
      return std::nullopt;
    }
    case PathExpr::Kind::Unary: return check_expr(*e.left, at_ok, last_ok);
    case PathExpr::Kind::Binary:
      if (auto r = check_expr(*e.left, at_ok, last_ok)) return r;
      return check_expr(*e.right, at_ok, last_ok);
  }
  return std::nullopt;
}

std::optional<const char*> check_body(const PathBody& b, bool at_ok, bool last_ok) {
  // One of the two members must be set; `expr` is read without a test when there is no predicate.
  return b.pred ? check_pred(*b.pred, at_ok, last_ok) : check_expr(*b.expr, at_ok, last_ok);
}

}  // namespace

// Returns the tree or an error with a message and a position in the text. Placement errors for @
// and last carry position 0, since the check works on the tree.
std::expected<JsonPath, JsonPathParseError> parse_json_path(std::string_view text) {
  if (trim_unicode_space(text).empty()) return std::unexpected(JsonPathParseError{"empty jsonpath", 0});
  Parser ps(text);
  JsonPath path;
  std::size_t p = ps.skip_ws(0);
  // Without a mode word, and for "lax", the path keeps its default mode.
  if (ps.keyword(p, "strict")) {
    path.mode = JsonPathMode::Strict;
    p += 6;
  } else if (ps.keyword(p, "lax")) {
    p += 3;
  }
  const std::size_t body = ps.skip_ws(p);
  auto syntax = [&](std::size_t at) { return std::unexpected(JsonPathParseError{ps.syntax_message(at), at}); };
  std::size_t i = body;
  PredPtr pred = ps.predicate(i);
  if (ps.hard) return std::unexpected(*ps.hard);
  // A predicate counts only if it reaches the end of the text. In "($.a > 1).type()" it stops
  // after the parenthesis, and the text is read again from `body` as an expression.
  if (pred && ps.skip_ws(i) == ps.size()) {
    path.body.pred = std::move(pred);
  } else {
    i = body;
    ExprPtr e = ps.expression(i);
    if (ps.hard) return std::unexpected(*ps.hard);
    if (!e) {
      // Leading minus signs with no operand after them are passed over, so the message names the
      // token that was not understood: for "-)" it quotes ")".
      std::size_t at = body;
      while (at < ps.size() && ps.at(at, "-")) at = ps.skip_ws(at + 1);
      return syntax(at);
    }
    const std::size_t rest = ps.skip_ws(i);
    // Something valid was read but text is left over; the first unread token is reported.
    if (rest != ps.size()) return syntax(rest);
    path.body.expr = std::move(e);
  }
  // At the top level neither @ nor last is allowed; filters and subscripts open them on the way
  // down.
  if (auto v = check_body(path.body, false, false)) return std::unexpected(JsonPathParseError{*v, 0});
  return path;
}

namespace {
std::optional<sql::ParsedJsonPathTz> seam_parse(std::string_view text) {
  auto p = parse_json_path(text);
  // The message is dropped here: the caller learns only that the text is no valid path.
  if (!p) return std::nullopt;
  return sql::ParsedJsonPathTz{path_depends_on_session_tz(p->body)};
}
// Has static storage because registration passes its address on, so it must stay valid after the
// call returns.
const sql::JsonPathSeam kSeam{&seam_parse};
}  // namespace

void register_json_path_support() noexcept { sql::register_json_path_seam(&kSeam); }

}  // namespace quorvel::jsonpath
