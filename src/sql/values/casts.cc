/*
 * Converts SQL values between types with three degrees of strictness. coerce_value does the
 * implicit conversions and answers none where there is no result; cast_value does CAST, reads more
 * text forms and falls back on coerce_value; coerce_strict is the narrow form for columns and
 * refuses numbers that would lose precision. The column functions pick the strict or the implicit
 * form and turn a refusal into a type error. cast_value_interruptible sends conversions of long
 * text and JSON through code that polls the cancel token and leaves the rest to cast_value.
 */
#include "sql/values/casts.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sql/values/schema_objects.h"
#include "sql/values/seams.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

constexpr std::int64_t kDayMicros = 86400000000LL;
// The two ends of the 32-bit range stand for the infinite dates, as kTsMin and kTsMax do for
// timestamps, so conversions have to keep them apart from ordinary days.
constexpr std::int32_t kDateMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kDateMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kTsMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kTsMax = std::numeric_limits<std::int64_t>::max();

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// The caller must pass i < s.size(). A two- or three-byte sequence is decoded and its code point
// tested: E3 80 80 gives 0x3000, so the result is 3. Four-byte sequences give 0, as no white-space
// character needs four bytes, and so does a sequence cut off by the end of the string.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = c & (n == 2 ? 0x1F : 0x0F);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return is_unicode_space(cp) ? n : 0;
}

namespace {

// Length of the white-space character ending at s[end-1] (0 if none).
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    const std::size_t start = end - n;
    const auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // still inside the character
    // The decoded length must equal the number of bytes stepped back, so the character ends
    // exactly at end.
    return unicode_space_at(s, start) == n ? n : 0;
  }
  return 0;
}

// The bounds are tested before the cast because converting a double outside the int64 range is
// undefined behaviour. The upper test uses 2^63, since the largest int64 has no exact double. NaN
// becomes 0.
std::int64_t real_to_i64_saturating(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return kTsMax;
  if (x <= -9223372036854775808.0) return kTsMin;
  return static_cast<std::int64_t>(x);  // truncates toward zero
}

SqlError cannot_cast_type(DataType from, DataType to) {
  return SqlError::invalid_value(fmt::format("cannot cast {} to {}", from.to_string(), to.to_string()));
}
SqlError cannot_cast_text(std::string_view text, const char* to) {
  return SqlError::invalid_value(fmt::format("cannot cast '{}' to {}", text, to));
}

std::optional<Value> jsonb_text_value(const Value& v, bool as_json) {
  auto t = format_jsonb_value(v.as_bytes());
  if (!t) return std::nullopt;
  return as_json ? Value::json(*t) : Value::text(*t);
}

// Text copied in 8 KiB steps with the flag polled before each step.
SqlResult<std::string> copy_text_polling(std::string_view text, const core::CancelToken* cancel) {
  std::string out;
  out.reserve(text.size());
  constexpr std::size_t kStep = 8192;
  for (std::size_t at = 0; at < text.size(); at += kStep) {
    if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    out.append(text.substr(at, kStep));
  }
  return out;
}

}  // namespace

// The result is a view into s and lives no longer than its storage. Text made only of white space
// gives an empty view, since the first loop moves b up to e and the second does not run.
std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = unicode_space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Takes an optional sign and decimal digits, nothing else, so a caller that allows surrounding
// white space must trim first. Empty text and a lone sign give none.
std::optional<std::int64_t> parse_i64_text(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, static_cast<unsigned>(s[i] - '0'), &mag)) {
      return std::nullopt;
    }
  }
  if (neg) {
    // The smallest int64 has the magnitude 2^63, one more than the largest, so
    // -9223372036854775808 is read while the same digits without the sign are refused. The
    // unsigned subtraction gives the negative bit pattern without signed overflow.
    if (mag > (1ull << 63)) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(kTsMax)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

namespace {
// The grammar is checked by hand and from_chars only computes the value, so .5, 5. and 1e3 pass
// while a lone point, 1e and hexadecimal forms do not. The sign is split off first because
// from_chars takes no leading plus. White space is not skipped.
template <class F>
std::optional<F> parse_float_text(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view body = s.substr(i);
  if (body.empty()) return std::nullopt;
  if (ascii_equal_ignore_case(body, "inf") || ascii_equal_ignore_case(body, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (ascii_equal_ignore_case(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // Digits, optional fraction, optional exponent; at least one mantissa digit.
  std::size_t j = 0, digits = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t ed = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  F out{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero (strtod decides which).
    std::string copy(body);
    // from_chars reports the same error for too large and too small. Read as float, 1e39 gives a
    // double above the float maximum and becomes infinity, while 1e-60 becomes 0; the sign is put
    // back at the end.
    const double d = std::strtod(copy.c_str(), nullptr);
    out = std::isinf(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max())
              ? std::numeric_limits<F>::infinity()
              : F(0);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -out : out;
}
}  // namespace

std::optional<double> parse_f64_text(std::string_view s) { return parse_float_text<double>(s); }

// ---------------------------------------------------------------------------
// Implicit conversion

std::optional<Value> coerce_value(const Value& v, DataType t) {
  // A null value or a null target succeeds with a null value; none is kept for a conversion that
  // does not exist or does not fit.
  if (t.kind == ValueKind::Null || v.is_null()) return Value();
  if (value_data_type(v) == t) return v;
  const ValueKind to = t.kind;
  switch (v.kind()) {
    case ValueKind::Integer: {
      const std::int64_t n = v.as_integer();
      switch (to) {
        case ValueKind::Real: return Value::real(static_cast<double>(n));
        case ValueKind::Boolean: return Value::boolean(n != 0);
        case ValueKind::Time:
          // The integer counts microseconds since midnight, and the upper bound is inclusive, so
          // 24:00:00 is accepted.
          if (n >= 0 && n <= kDayMicros) return Value::time(n);
          return std::nullopt;
        case ValueKind::Date:
          // The bounds are exclusive so that no integer turns into an infinite date.
          if (n > kDateMin && n < kDateMax) return Value::date(static_cast<std::int32_t>(n));
          return std::nullopt;
        case ValueKind::Timestamp: {
          std::int64_t us;
          // Seconds become microseconds: 9223372036854 still fits, while 9223372036855 overflows
          // and gives none.
          if (__builtin_mul_overflow(n, std::int64_t{1000000}, &us)) return std::nullopt;
          return Value::timestamp(us);
        }
        case ValueKind::Interval:
          // The integer counts days. The date limits serve here only as the int32 range, so both
          // ends are allowed.
          if (n >= kDateMin && n <= kDateMax) return Value::interval(0, static_cast<std::int32_t>(n), 0);
          return std::nullopt;
        default: return std::nullopt;
      }
    }
    case ValueKind::Real:
      // The implicit form accepts loss: 2.9 becomes 2 and 1e30 becomes the largest integer.
      // coerce_strict refuses both.
      if (to == ValueKind::Integer) return Value::integer(real_to_i64_saturating(v.as_real()));
      return std::nullopt;
    case ValueKind::Text: {
      const std::string_view s = v.as_text();
      switch (to) {
        case ValueKind::Time: {
          auto r = parse_time_text(s);
          return r ? std::optional<Value>(Value::time(*r)) : std::nullopt;
        }
        case ValueKind::Date: {
          auto r = parse_date_text(s);
          return r ? std::optional<Value>(Value::date(*r)) : std::nullopt;
        }
        case ValueKind::Timestamp: {
          auto r = parse_timestamp_text(s);
          return r ? std::optional<Value>(Value::timestamp(*r)) : std::nullopt;
        }
        case ValueKind::Interval: {
          auto r = parse_interval_text(s);
          return r ? std::optional<Value>(Value::interval(*r)) : std::nullopt;
        }
        case ValueKind::Json:
          if (validate_json_text(s)) return Value::json(s);
          return std::nullopt;
        case ValueKind::Jsonb: {
          auto r = text_to_jsonb(s);
          return r ? std::optional<Value>(std::move(*r)) : std::nullopt;
        }
        default: return std::nullopt;
      }
    }
    case ValueKind::Boolean:
      if (to == ValueKind::Integer) return Value::integer(v.as_boolean() ? 1 : 0);
      return std::nullopt;
    case ValueKind::Time:
      if (to == ValueKind::Integer) return Value::integer(v.as_time());
      if (to == ValueKind::Text) return Value::text(format_time(v.as_time()));
      return std::nullopt;
    case ValueKind::Date: {
      const std::int32_t d = v.as_date();
      if (to == ValueKind::Integer) {
        if (d == kDateMin || d == kDateMax) return std::nullopt;
        return Value::integer(d);
      }
      if (to == ValueKind::Timestamp) {
        auto r = date_to_timestamp(d);
        return r ? std::optional<Value>(Value::timestamp(*r)) : std::nullopt;
      }
      if (to == ValueKind::Text) return Value::text(format_date(d));
      return std::nullopt;
    }
    case ValueKind::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      const bool inf = ts == kTsMin || ts == kTsMax;
      if (to == ValueKind::Date) {
        // The infinities are mapped by hand, because dividing them would give ordinary days.
        if (ts == kTsMin) return Value::date(kDateMin);
        if (ts == kTsMax) return Value::date(kDateMax);
        // Division truncates toward zero, so a negative timestamp with a remainder needs one day
        // less: -1 microsecond gives 0 and then day -1. The quotient stays within about 107
        // million days either way, so the 32-bit cast can neither overflow nor hit an infinite
        // date.
        std::int64_t day = ts / kDayMicros;
        if (ts % kDayMicros != 0 && ts < 0) --day;
        return Value::date(static_cast<std::int32_t>(day));
      }
      if (to == ValueKind::Integer) {
        if (inf) return std::nullopt;
        return Value::integer(ts / 1000000);
      }
      if (to == ValueKind::Text) return Value::text(format_timestamp(ts));
      return std::nullopt;
    }
    case ValueKind::Interval:
      if (to == ValueKind::Text) {
        const Interval iv = v.as_interval();
        return Value::text(format_interval(iv.months, iv.days, iv.micros));
      }
      return std::nullopt;
    case ValueKind::Json:
      if (to == ValueKind::Text) return Value::text(v.as_text());
      if (to == ValueKind::Jsonb) {
        auto r = text_to_jsonb(v.as_text());
        return r ? std::optional<Value>(std::move(*r)) : std::nullopt;
      }
      return std::nullopt;
    case ValueKind::Jsonb:
      if (to == ValueKind::Text || to == ValueKind::Json) return jsonb_text_value(v, to == ValueKind::Json);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// CAST

SqlResult<Value> parse_vector_literal(std::string_view text, std::uint32_t dim) {
  std::string_view s = trim_unicode_whitespace(text);
  // The brackets are optional but removed only as a pair; a single one stays in its element and
  // makes it unreadable.
  if (s.size() > 1 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::vector<float> elems;
  std::size_t start = 0;
  // After the last piece start becomes s.size() + 1, which ends the loop. Blank pieces add no
  // element, so "[]" yields zero elements and then fails the count for a dimension above 0.
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view piece = trim_unicode_whitespace(s.substr(start, comma - start));
    if (!piece.empty()) {
      auto f = parse_float_text<float>(piece);
      if (!f) return fail_invalid(fmt::format("invalid vector element: '{}'", piece));
      // The same rule as vector parameters: no distance is defined over NaN
      // or infinity (an element beyond the float range reads as infinity).
      if (!std::isfinite(*f)) return fail_invalid("vector literal contains non-finite values (NaN or inf)");
      elems.push_back(*f);
    }
    start = comma + 1;
  }
  // The full count is compared: a cut to 16 bits could let a wrong-size vector pass.
  if (elems.size() != dim) return fail_invalid(fmt::format("vector literal has {} elements, expected {}", elems.size(), dim));
  return Value::vector(elems);
}

// Chooses the rules by target type. Kinds without a case of their own, such as dates and JSON,
// reach coerce_value through the default branch, so a change there changes CAST as well. A null
// casts to null whatever the target.
SqlResult<Value> cast_value(const Value& v, DataType t) {
  if (v.is_null() || t.kind == ValueKind::Null) return Value();
  const DataType from = value_data_type(v);
  switch (t.kind) {
    case ValueKind::Integer:
      switch (v.kind()) {
        case ValueKind::Integer: return v;
        case ValueKind::Real: return Value::integer(real_to_i64_saturating(v.as_real()));
        case ValueKind::Boolean: return Value::integer(v.as_boolean() ? 1 : 0);
        case ValueKind::Text: {
          const std::string_view s = trim_unicode_whitespace(v.as_text());
          // The exact integer reading comes first so that digits beyond 2^53 are kept. Text it
          // refuses goes through double: '3.9' gives 3, and '9223372036854775808' reads as 2^63
          // and saturates to the largest integer.
          if (auto i = parse_i64_text(s)) return Value::integer(*i);
          if (auto d = parse_f64_text(s)) return Value::integer(real_to_i64_saturating(*d));
          return sql_fail(cannot_cast_text(v.as_text(), "INTEGER"));
        }
        default: return sql_fail(cannot_cast_type(from, t));
      }
    case ValueKind::Real:
      switch (v.kind()) {
        case ValueKind::Integer: return Value::real(static_cast<double>(v.as_integer()));
        case ValueKind::Real: return v;
        case ValueKind::Boolean: return Value::real(v.as_boolean() ? 1.0 : 0.0);
        case ValueKind::Text: {
          if (auto d = parse_f64_text(trim_unicode_whitespace(v.as_text()))) return Value::real(*d);
          return sql_fail(cannot_cast_text(v.as_text(), "REAL"));
        }
        default: return sql_fail(cannot_cast_type(from, t));
      }
    case ValueKind::Text: {
      if (v.is(ValueKind::Text)) return v;
      auto s = value_to_text_uninterruptible(v);
      if (!s) return std::unexpected(std::move(s.error()));
      return Value::text(*s);
    }
    case ValueKind::Blob:
      // The bytes of the text are taken as they stand; no hexadecimal or escape notation is
      // interpreted.
      if (v.is(ValueKind::Text)) return Value::blob(Value::as_bytes(v.as_text()));
      if (v.is(ValueKind::Blob)) return v;
      return sql_fail(cannot_cast_type(from, t));
    case ValueKind::Boolean:
      switch (v.kind()) {
        case ValueKind::Integer: return Value::boolean(v.as_integer() != 0);
        case ValueKind::Boolean: return v;
        case ValueKind::Text: {
          // Matching uses a trimmed lower-case copy, while the error quotes the text as it was
          // given.
          std::string s(trim_unicode_whitespace(v.as_text()));
          for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          }
          if (s == "1" || s == "true" || s == "yes" || s == "on") return Value::boolean(true);
          if (s == "0" || s == "false" || s == "no" || s == "off") return Value::boolean(false);
          return sql_fail(cannot_cast_text(v.as_text(), "BOOLEAN"));
        }
        default: return sql_fail(cannot_cast_type(from, t));
      }
    case ValueKind::Vector:
      if (v.is(ValueKind::Text)) return parse_vector_literal(v.as_text(), t.dim);
      if (v.is(ValueKind::Vector)) {
        if (from.dim == t.dim) return v;
        return fail_invalid(fmt::format("cannot cast {} to VECTOR({}) (dim mismatch)", from.to_string(), t.dim));
      }
      return fail_invalid(fmt::format("cannot cast {} to VECTOR({})", from.to_string(), t.dim));
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      if (const FullTextSeam* s = full_text_seam(); s != nullptr && v.is(ValueKind::Text)) {
        // The chosen reader may be null; that case and a reader's own failure end in the same
        // "cannot cast" error. Other sources, or a missing seam, fall through to coerce_value,
        // which returns a value of the same type unchanged and refuses the rest.
        auto read = t.kind == ValueKind::TsVector ? s->text_to_tsvector : s->text_to_tsquery;
        auto r = read != nullptr ? read(v.as_text()) : sql_fail(cannot_cast_type(from, t));
        if (!r) return sql_fail(cannot_cast_type(from, t));
        return std::move(*r);
      }
      [[fallthrough]];
    default: {
      auto r = coerce_value(v, t);
      if (!r) return sql_fail(cannot_cast_type(from, t));
      return std::move(*r);
    }
  }
}

// With a token, the conversions that may run long take branches that poll as they go; the last
// branch hands the others to cast_value, which receives no token. Several conversions therefore
// exist on both routes, and a change to one has to be matched in the other.
SqlResult<Value> cast_value_interruptible(const Value& v, DataType t, const core::CancelToken* cancel) {
  if (cancel == nullptr) return cast_value(v, t);
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  const DataType from = value_data_type(v);
  // A conversion error becomes the cast text; a cancellation stays itself.
  auto as_cast_error = [&](const SqlError& e) { return e.is_interrupted() ? e : cannot_cast_type(from, t); };
  SqlResult<Value> out = Value();
  const ValueKind fk = v.kind(), tk = t.kind;
  if (fk == ValueKind::Text && tk == ValueKind::Json) {
    const JsonSeam* s = json_seam();
    if (s == nullptr || s->validate_json == nullptr) return sql_fail(SqlError::unsupported("JSON support is not available"));
    // Validation runs before the copy, so text that is not JSON does not become a JSON value.
    if (auto ok = s->validate_json(v.as_text(), cancel); !ok) return sql_fail(as_cast_error(ok.error()));
    auto copy = copy_text_polling(v.as_text(), cancel);
    if (!copy) return std::unexpected(std::move(copy.error()));
    out = Value::json(*copy);
  } else if (fk == ValueKind::Text && tk == ValueKind::Jsonb) {
    const JsonSeam* s = json_seam();
    if (s == nullptr || s->text_to_jsonb == nullptr) return sql_fail(SqlError::unsupported("JSONB support is not available"));
    auto r = s->text_to_jsonb(v.as_text(), cancel);
    if (!r) return sql_fail(as_cast_error(r.error()));
    out = std::move(*r);
  } else if (fk == ValueKind::Json && (tk == ValueKind::Text || tk == ValueKind::Json)) {
    auto copy = copy_text_polling(v.as_text(), cancel);
    if (!copy) return std::unexpected(std::move(copy.error()));
    out = tk == ValueKind::Json ? Value::json(*copy) : Value::text(*copy);
  } else if (fk == ValueKind::Jsonb && (tk == ValueKind::Text || tk == ValueKind::Json)) {
    auto r = format_jsonb_interruptible(v.as_bytes(), cancel);
    if (!r) return sql_fail(as_cast_error(r.error()));
    out = tk == ValueKind::Json ? Value::json(*r) : Value::text(*r);
  } else if (fk == ValueKind::Jsonb && tk == ValueKind::Jsonb) {
    out = v;
  } else if (tk == ValueKind::Text && (fk == ValueKind::TsVector || fk == ValueKind::TsQuery || fk == ValueKind::Array)) {
    auto r = value_to_text(v, cancel);
    if (!r) return std::unexpected(std::move(r.error()));
    out = Value::text(*r);
  } else {
    out = cast_value(v, t);
  }
  if (out) {
    // Catches a cancellation that arrived during a step that does not poll. A failed conversion
    // keeps its own error instead.
    if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Column types

std::optional<Value> coerce_strict(const Value& v, DataType t) {
  if (v.is_null()) return Value();
  if (value_data_type(v) == t) return v;
  const ValueKind to = t.kind;
  switch (v.kind()) {
    case ValueKind::Integer: {
      const std::int64_t n = v.as_integer();
      if (to == ValueKind::Real) {
        // The negation is done unsigned because the smallest int64 has no positive counterpart;
        // its magnitude comes out as 2^63.
        const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        // Measures the span from the highest to the lowest set bit, of which a double holds 53.
        // 2^53 + 1 spans 54 bits and is refused, while the larger 2^60 spans one and converts
        // exactly.
        if (m != 0 && 64 - std::countl_zero(m) - std::countr_zero(m) > 53) return std::nullopt;
        return Value::real(static_cast<double>(n));
      }
      if (to == ValueKind::Boolean && (n == 0 || n == 1)) return Value::boolean(n == 1);
      return std::nullopt;
    }
    case ValueKind::Real: {
      const double x = v.as_real();
      // Only whole numbers pass: 3.0 gives 3, and 3.5 gives none. The upper bound is exclusive
      // because 2^63 is one more than the largest integer.
      if (to == ValueKind::Integer && std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 &&
          x < 9223372036854775808.0) {
        return Value::integer(static_cast<std::int64_t>(x));
      }
      return std::nullopt;
    }
    case ValueKind::Boolean:
      if (to == ValueKind::Integer) return Value::integer(v.as_boolean() ? 1 : 0);
      return std::nullopt;
    case ValueKind::Text: {
      const std::string_view s = v.as_text();
      if (to == ValueKind::Integer) {
        auto i = parse_i64_text(s);
        // Printing the number must give the same text back, so '42' passes while '007', '+5' and
        // '-0' are refused.
        if (i && fmt::format("{}", *i) == s) return Value::integer(*i);
        return std::nullopt;
      }
      if (to == ValueKind::Real) {
        auto d = parse_f64_text(s);
        // Text beyond the range of double, such as '1e400', was read as infinity and is refused
        // here together with 'inf' and 'nan'.
        if (d && std::isfinite(*d)) return Value::real(*d);
        return std::nullopt;
      }
      switch (to) {
        case ValueKind::Time:
        case ValueKind::Date:
        case ValueKind::Timestamp:
        case ValueKind::Interval:
        case ValueKind::Json:
        case ValueKind::Jsonb: return coerce_value(v, t);
        default: return std::nullopt;
      }
    }
    case ValueKind::Date:
      if (to == ValueKind::Timestamp) return coerce_value(v, t);
      return std::nullopt;
    case ValueKind::Timestamp: {
      if (to != ValueKind::Date) return std::nullopt;
      const std::int64_t ts = v.as_timestamp();
      // Only an infinity or an exact midnight converts; a timestamp at noon would lose its time of
      // day.
      if (ts == kTsMin || ts == kTsMax || ts % kDayMicros == 0) return coerce_value(v, t);
      return std::nullopt;
    }
    case ValueKind::Json:
      if (to == ValueKind::Text || to == ValueKind::Jsonb) return coerce_value(v, t);
      return std::nullopt;
    case ValueKind::Jsonb:
      if (to == ValueKind::Text || to == ValueKind::Json) return coerce_value(v, t);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Judges by the types alone, so a single value may fare differently: strict Text to Integer is
// refused here although coerce_strict converts '42', and Date to Integer is accepted without
// strict although an infinite date then fails.
bool column_type_accepts(DataType from, DataType to, bool strict) noexcept {
  if (to.kind == ValueKind::Null || from.kind == ValueKind::Null || from == to) return true;
  using K = ValueKind;
  const K t = to.kind;
  switch (from.kind) {
    case K::Integer: return !strict && (t == K::Real || t == K::Boolean);
    case K::Real: return !strict && t == K::Integer;
    case K::Boolean: return t == K::Integer;
    case K::Time: return !strict && (t == K::Integer || t == K::Text);
    case K::Date: return t == K::Timestamp || (!strict && (t == K::Integer || t == K::Text));
    case K::Timestamp: return !strict && (t == K::Integer || t == K::Date || t == K::Text);
    case K::Interval: return !strict && t == K::Text;
    case K::Json: return t == K::Text || t == K::Jsonb;
    case K::Jsonb: return t == K::Text || t == K::Json;
    default: return false;
  }
}

// For dimension 3 the result is " (cast a vector literal with ::vector(3))"; the leading space
// lets it follow a type name directly.
std::string vector_literal_cast_hint(std::uint32_t dim) {
  return " (cast a vector literal with ::vector(" + std::to_string(dim) + "))";
}

SqlResult<Value> coerce_to_column_type(const Value& v, DataType t, bool strict) {
  auto r = strict ? coerce_strict(v, t) : coerce_value(v, t);
  if (!r) {
    std::string got = value_data_type(v).to_string();
    // Neither coerce function reads a vector from text, only the explicit cast does, so the error
    // for a text value points the user to it.
    if (t.is_vector() && v.is(ValueKind::Text)) got += vector_literal_cast_hint(t.dim);
    return sql_fail(SqlError::type_mismatch(t.to_string(), std::move(got)));
  }
  return std::move(*r);
}

SqlResult<Value> coerce_for_column(Value v, const ColumnSpec& column, bool strict, std::uint64_t parameter) {
  // Nulls and values already of the column's type skip the conversion, so strict makes no
  // difference to them. A null is not rejected here whatever the column's constraints.
  if (v.is_null() || value_data_type(v) == column.data_type) return v;
  auto r = coerce_to_column_type(v, column.data_type, strict);
  // The error so far names only the two types; the column name and the parameter are added here,
  // where they are known.
  if (!r) return sql_fail(r.error().for_column(column.name, parameter));
  return r;
}

}  // namespace quorvel::sql
