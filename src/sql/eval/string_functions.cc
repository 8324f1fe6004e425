/*
 * Computes the scalar string functions on SQL values. Arguments mostly pass through a small holder
 * that borrows the bytes of TEXT and renders other kinds into a string of its own, so the
 * functions work on plain string views. Positions and lengths count UTF-8 characters for text and
 * bytes for BLOB, and small helpers translate between characters and byte offsets. When an
 * argument cannot be rendered, the function returns that error.
 */
#include "sql/eval/string_functions.h"

#include <algorithm>
#include <limits>
#include <string>

#include "sql/eval/fulltext_functions.h"
#include "sql/values/seams.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

// A TEXT argument borrowed, any other its text form.
class TextArg {
 public:
  // A borrowed view points into v, so v must outlive the result; a rendered one points into the
  // object's own string.
  static SqlResult<TextArg> of(const Value& v, const core::CancelToken* cancel) {
    TextArg a;
    if (v.is(ValueKind::Text)) {
      a.view_ = v.as_text();
      return a;
    }
    auto t = value_to_text(v, cancel);
    if (!t) return sql_fail(std::move(t.error()));
    a.owned_ = std::move(*t);
    a.view_ = a.owned_;
    return a;
  }
  std::string_view view() const noexcept { return view_; }

  TextArg() = default;
  TextArg(TextArg&& o) noexcept { *this = std::move(o); }
  TextArg& operator=(TextArg&& o) noexcept {
    // Moving a short string can change its address, so a view of the owned text is pointed at the
    // new string, while a borrowed view is copied. The test must come before owned_ is moved from.
    const bool owned = o.view_.data() == o.owned_.data();
    owned_ = std::move(o.owned_);
    view_ = owned ? std::string_view(owned_) : o.view_;
    return *this;
  }

 private:
  std::string owned_;
  std::string_view view_;
};

// Declares var as the text of value, or returns the error from the enclosing function. The holder
// var_r shares its scope and keeps the view valid. A variable named cancel must be in scope, and
// the expansion is several statements, so it needs a braced block.
#define QUORVEL_TEXT_ARG(var, value)                          \
  auto var##_r = TextArg::of(value, cancel);                   \
  if (!var##_r) return sql_fail(std::move(var##_r.error()));  \
  const std::string_view var = var##_r->view()

// Continuation bytes have the form 10xxxxxx: in é (C3 A9), A9 masks to 80 and C3 to C0.
inline bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts at least the byte at i itself, so loops that step by it always advance, even from a stray
// continuation byte. Needs i below s.size().
inline std::size_t char_len_at(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i + 1;
  while (j < s.size() && is_continuation(s[j])) ++j;
  return j - i;
}

// Byte offset of the character with index `k` (or the end).
std::size_t byte_offset_of_char(std::string_view s, std::size_t k) noexcept {
  // Walks from the start, so the cost grows with k. In "aéb", k = 2 gives 1 + 2 = 3.
  std::size_t i = 0;
  while (k > 0 && i < s.size()) {
    i += char_len_at(s, i);
    --k;
  }
  return i;
}

// Whole characters are compared, so one that merely shares a byte with a member of the set does
// not match.
bool in_set(std::string_view ch, std::string_view set) noexcept {
  for (std::size_t i = 0; i < set.size();) {
    const std::size_t n = char_len_at(set, i);
    if (set.substr(i, n) == ch) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

// The bytes of é count as 1 in TEXT and as 2 in a BLOB.
SqlResult<Value> fn_length(const Value& v, const core::CancelToken* cancel) {
  if (v.is(ValueKind::Text)) return Value::integer(static_cast<std::int64_t>(utf8_char_count(v.as_text())));
  if (v.is(ValueKind::Blob)) return Value::integer(static_cast<std::int64_t>(v.as_bytes().size()));
  if (v.is(ValueKind::TsVector)) return tsvector_length(v);
  QUORVEL_TEXT_ARG(t, v);
  return Value::integer(static_cast<std::int64_t>(utf8_char_count(t)));
}

SqlResult<Value> fn_change_case(const Value& v, bool upper, const core::CancelToken* cancel) {
  QUORVEL_TEXT_ARG(t, v);
  std::string out(t);
  // Just ASCII letters change, whose cases lie 32 apart. Bytes of multi-byte characters fall
  // outside both ranges and stay intact.
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return Value::text(std::move(out));
}

SqlResult<Value> fn_trim(std::span<const Value> args, bool leading, bool trailing, const core::CancelToken* cancel) {
  QUORVEL_TEXT_ARG(t, args[0]);
  std::string_view set = " ";
  // Declared outside the if because set views into it and is used by both loops below.
  TextArg set_arg;
  if (args.size() == 2) {
    auto s = TextArg::of(args[1], cancel);
    if (!s) return sql_fail(std::move(s.error()));
    set_arg = std::move(*s);
    set = set_arg.view();
  }
  std::size_t begin = 0, end = t.size();
  if (leading) {
    while (begin < end) {
      const std::size_t n = char_len_at(t, begin);
      if (!in_set(t.substr(begin, n), set)) break;
      begin += n;
    }
  }
  if (trailing) {
    while (end > begin) {
      // Steps back over continuation bytes to the start of the last character. Stopping at begin
      // keeps it out of what the leading loop removed.
      std::size_t start = end - 1;
      while (start > begin && is_continuation(t[start])) --start;
      if (!in_set(t.substr(start, end - start), set)) break;
      end = start;
    }
  }
  return Value::text(t.substr(begin, end - begin));
}

// Turns start and length into a zero-based offset and a non-negative length, then cuts both to the
// value's size. On 'hello', start 2 and length 3 give offset 1 and 'ell'.
SqlResult<Value> fn_substr(std::span<const Value> args, const core::CancelToken* cancel) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].is(ValueKind::Integer)) {
      return sql_fail(SqlError::type_mismatch("INTEGER", value_data_type(args[i]).to_string()));
    }
  }
  const bool blob = args[0].is(ValueKind::Blob);
  std::string_view s;
  TextArg text;
  if (blob) {
    const auto b = args[0].as_bytes();
    s = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto t = TextArg::of(args[0], cancel);
    if (!t) return sql_fail(std::move(t.error()));
    text = std::move(*t);
    s = text.view();
  }
  const std::int64_t n = static_cast<std::int64_t>(blob ? s.size() : utf8_char_count(s));
  const std::int64_t start = args[1].as_integer();
  const bool bounded = args.size() == 3;
  // Without a length the maximum stands for no limit, and the later minimum with n - offset cuts
  // it down.
  std::int64_t len = bounded ? args[2].as_integer() : std::numeric_limits<std::int64_t>::max();
  std::int64_t offset;
  if (start > 0) {
    offset = start - 1;
  } else if (start == 0) {
    offset = 0;
    // Position 0 lies just before the first element and uses up one of the length: start 0, length
    // 3 on 'hello' gives 'he'.
    if (bounded && len > 0) len -= 1;
  } else {
    // start + n cannot overflow: n is a length and start is negative.
    const std::int64_t q = start + n;
    if (q >= 0) {
      offset = q;
    } else {
      offset = 0;
      // The part of the window before the first element is lost: start -7, length 4 on 5 elements
      // gives q = -2 and length 2. A length that turns negative here ends as 0 below.
      if (bounded) len = len >= 0 ? len + q : 0;
    }
  }
  if (len < 0) {
    // Up to |len| elements before the offset.
    const std::int64_t want = len == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                              : -len;
    // Start 4, length -2 on 'hello' has offset 3, so k = 2 moves it to 1 and gives 'el'.
    const std::int64_t k = std::min(want, offset);
    offset -= k;
    len = k;
  }
  // A start past the end becomes n, which leaves a length of 0 and keeps n - offset from going
  // negative.
  offset = std::min(offset, n);
  len = std::min(n - offset, len);
  if (blob) {
    const auto b = args[0].as_bytes().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
    return Value::blob(b);
  }
  const std::size_t from = byte_offset_of_char(s, static_cast<std::size_t>(offset));
  const std::size_t to = from + byte_offset_of_char(s.substr(from), static_cast<std::size_t>(len));
  return Value::text(s.substr(from, to - from));
}

SqlResult<Value> fn_instr(const Value& haystack, const Value& needle, const core::CancelToken* cancel) {
  QUORVEL_TEXT_ARG(h, haystack);
  QUORVEL_TEXT_ARG(n, needle);
  const std::size_t at = h.find(n);
  if (at == std::string_view::npos) return Value::integer(0);
  // The byte position becomes a one-based character position: in "aéb", b is at byte 3 with two
  // characters before it, which gives 3.
  return Value::integer(static_cast<std::int64_t>(utf8_char_count(h.substr(0, at)) + 1));
}

SqlResult<Value> fn_replace(const Value& text, const Value& from, const Value& to, const core::CancelToken* cancel) {
  QUORVEL_TEXT_ARG(t, text);
  QUORVEL_TEXT_ARG(f, from);
  // An empty search text would match without moving i forward. This test precedes the NULL test,
  // so here even a NULL replacement leaves the text as it is.
  if (f.empty()) return Value::text(t);
  if (to.is_null()) return Value::null();
  QUORVEL_TEXT_ARG(r, to);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  // The search resumes after the match in the source, so inserted text is not searched again and
  // matches do not overlap: in 'aaa', 'aa' is replaced once.
  for (std::size_t at; (at = t.find(f, i)) != std::string_view::npos; i = at + f.size()) {
    out.append(t.substr(i, at - i)).append(r);
  }
  out.append(t.substr(i));
  return Value::text(std::move(out));
}

SqlResult<Value> fn_concat(std::span<const Value> args, const core::CancelToken* cancel) {
  std::string out;
  for (const Value& v : args) {
    // NULL arguments add nothing, so a call with NULLs alone gives an empty text.
    if (v.is_null()) continue;
    QUORVEL_TEXT_ARG(t, v);
    out.append(t);
  }
  return Value::text(std::move(out));
}

SqlResult<Value> fn_hex(const Value& v, const core::CancelToken* cancel) {
  if (v.is(ValueKind::Blob) || v.is(ValueKind::Text)) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto b = v.as_bytes();
    std::string out;
    out.reserve(2 * b.size());
    for (std::uint8_t x : b) {
      out.push_back(kDigits[x >> 4]);
      out.push_back(kDigits[x & 15]);
    }
    return Value::text(std::move(out));
  }
  QUORVEL_TEXT_ARG(t, v);
  return Value::text(t);
}

Value fn_typeof(const Value& v) {
  // Indexed by the kind's number, so the names must keep the order of ValueKind, and a new kind
  // needs an entry in its place.
  static constexpr const char* kNames[] = {"null", "integer", "real", "text", "blob", "boolean", "time", "date",
                                           "timestamp", "interval", "json", "jsonb", "tsvector", "tsquery",
                                           "array", "vector"};
  return Value::text(kNames[static_cast<std::size_t>(v.kind())]);
}

}  // namespace quorvel::sql
