/*
 * Decides LIKE on UTF-8 text by two routes that are meant to agree. eval_like settles NULLs,
 * types, the pattern limit and the ESCAPE character, then like_match walks text and pattern one
 * decoded character at a time, going back to the last % on a mismatch. The other route sorts a
 * pattern once into a kind and a literal with plan_like_pattern, and like_shortcut_match then
 * compares bytes against that plan for each text. Both fold letters through the same ASCII-only
 * function.
 */
#include "sql/eval/like.h"

#include <cstdint>
#include <string>

namespace quorvel::sql {

namespace {

struct Char {
  char32_t cp;
  std::uint32_t len;
};

// Decodes the character at `i` (i < s.size()). A byte that does not start a
// well-formed sequence stands for itself.
inline Char decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::uint32_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {b0, 1};
  // The mask strips the length bits. For the bytes C3 A9, len is 2, the mask is 1F, and the result
  // is 3 << 6 | 29 = E9, all in hex.
  char32_t cp = b0 & (0x7F >> len);
  for (std::uint32_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

inline char32_t fold(char32_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

}  // namespace

bool like_match(std::string_view t, std::string_view p, char32_t escape) noexcept {
  // i and j are byte offsets. star is the place of the last % met, and mark is the text position
  // up to which that % has absorbed characters.
  const std::size_t n = t.size(), m = p.size();
  std::size_t i = 0, j = 0, mark = 0;
  std::size_t star = std::string_view::npos;
  while (i < n) {
    if (j < m) {
      const Char pc = decode_at(p, j);
      const Char tc = decode_at(t, i);
      // An escape that ends the pattern has nothing to quote and falls through to the ordinary
      // tests below.
      if (pc.cp == escape && j + pc.len < m) {
        const Char lit = decode_at(p, j + pc.len);
        if (fold(lit.cp) == fold(tc.cp)) {
          i += tc.len;
          j += pc.len + lit.len;
          continue;
        }
      } else if (pc.cp == '%') {
        star = j;
        mark = i;
        j += 1;
        continue;
      } else if (pc.cp == '_' || fold(pc.cp) == fold(tc.cp)) {
        i += tc.len;
        j += pc.len;
        continue;
      }
    }
    // Mismatch: the last % absorbs one more character.
    if (star == std::string_view::npos) return false;
    // Only the last % is retried, since a longer run for an earlier one could not reach a match
    // that this one cannot. With a%bc on abbc, the % first takes nothing, then b, after which bc
    // fits.
    mark += decode_at(t, mark).len;
    i = mark;
    j = star + 1;
    if (i == n || j == m) break;
  }
  while (j < m && p[j] == '%') ++j;
  return j == m;
}

LikeShortcut plan_like_pattern(std::string_view p) {
  LikeShortcut plan;
  // eval_like rejects a pattern of this size with an error, so it gets no plan that would quietly
  // match.
  if (p.size() > kLikePatternMaxBytes) return plan;
  std::size_t begin = 0, end = p.size();
  while (begin < end && p[begin] == '%') ++begin;
  while (end > begin && p[end - 1] == '%') --end;
  const std::string_view lit = p.substr(begin, end - begin);
  if (lit.find_first_of("%_") != std::string_view::npos) return plan;
  const bool lead = begin > 0, trail = end < p.size();
  using K = LikeShortcut::Kind;
  // %ab% gives Contains with ab, %% gives Any, and an empty pattern has no % at either end and so
  // becomes Exact, which matches empty text only.
  plan.kind = lit.empty() && (lead || trail) ? K::Any
              : lead && trail                ? K::Contains
              : lead                         ? K::Suffix
              : trail                        ? K::Prefix
                                             : K::Exact;
  plan.literal = std::string(lit);
  return plan;
}

namespace {
// Byte runs equal with A-Z folded to a-z; multi-byte characters compare
// byte for byte, which is character equality for them.
bool folded_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

// The plan's kind must not be None: the false returned for it is no answer about the text.
bool like_shortcut_match(const LikeShortcut& plan, std::string_view t) noexcept {
  const std::string_view lit = plan.literal;
  using K = LikeShortcut::Kind;
  switch (plan.kind) {
    case K::Any: return true;
    case K::Exact: return folded_equal(t, lit);
    case K::Prefix: return t.size() >= lit.size() && folded_equal(t.substr(0, lit.size()), lit);
    case K::Suffix: return t.size() >= lit.size() && folded_equal(t.substr(t.size() - lit.size()), lit);
    case K::Contains:
      for (std::size_t i = 0; i + lit.size() <= t.size(); ++i) {
        if (folded_equal(t.substr(i, lit.size()), lit)) return true;
      }
      return false;
    default: return false;
  }
}

SqlResult<Value> eval_like(const Value& value, const Value& pattern, const Value* escape, bool negated) {
  // NULL wins over the type checks: NULL LIKE 5 is NULL, not an error.
  if (value.is_null() || pattern.is_null()) return Value::null();
  if (!value.is(ValueKind::Text)) return sql_fail(SqlError::type_mismatch("TEXT", value_data_type(value).to_string()));
  if (!pattern.is(ValueKind::Text)) {
    return sql_fail(SqlError::type_mismatch("TEXT", value_data_type(pattern).to_string()));
  }
  const std::string_view p = pattern.as_text();
  if (p.size() > kLikePatternMaxBytes) {
    return fail_invalid("LIKE pattern too long (" + std::to_string(p.size()) + " chars, max " +
                        std::to_string(kLikePatternMaxBytes) + ")");
  }
  char32_t esc = kNoLikeEscape;
  if (escape != nullptr) {
    if (escape->is_null()) return Value::null();
    if (!escape->is(ValueKind::Text)) return sql_fail(SqlError::type_mismatch("TEXT", "non-text"));
    const std::string_view e = escape->as_text();
    if (e.empty() || count_chars(e) != 1) return fail_invalid("ESCAPE must be a single character");
    esc = decode_at(e, 0).cp;
  }
  return Value::boolean(like_match(value.as_text(), p, esc) != negated);
}

}  // namespace quorvel::sql
