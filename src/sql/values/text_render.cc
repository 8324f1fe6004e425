/*
 * Renders SQL values as text. value_to_text is the general entry: it hands the cancel token to the
 * JSONB, full-text and array kinds and sends the rest to value_to_text_uninterruptible. Both can
 * return an error, while format_value_literal appends to a string and puts a placeholder where a
 * value cannot be rendered. Arrays recurse and use the literal form for most elements. JSONB and
 * full-text values depend on functions reached through seams, which may be absent.
 */
#include "sql/values/text_render.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {
constexpr std::int64_t kMicrosPerDay = 86400000000LL;
constexpr std::int64_t kMicrosPerHour = 3600000000LL;

// Division in C++ rounds toward zero; this rounds down. One microsecond before the epoch must fall
// on day -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Hours are not wrapped at 24, so 100 hours print as 100:00:00. A nonzero fraction gets all six
// digits: 1500000 gives 00:00:01.500000.
void append_hms(std::string& out, std::uint64_t micros) {
  const std::uint64_t h = micros / 3600000000ULL;
  const std::uint64_t m = micros / 60000000ULL % 60;
  const std::uint64_t s = micros / 1000000ULL % 60;
  const std::uint64_t f = micros % 1000000ULL;
  if (f == 0) {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", h, m, s);
  } else {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:06}", h, m, s, f);
  }
}

void append_text_element(std::string& out, std::string_view s) {
  out += '"';
  // Backslashes are doubled first. In the other order, the backslashes put before quotes would be
  // doubled too.
  out += replace_char_with_pair(replace_char_with_pair(s, '\\', "\\\\"), '"', "\\\"");
  out += '"';
}

// Lexeme bytes as UTF-8, each invalid byte replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // `n` is the number of continuation bytes the lead byte asks for. Stray continuation bytes,
    // C0, C1 and F5 to FF get 0 and count as invalid.
    const std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
    bool ok = n > 0 && i + n < b.size();
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. E2
    // 82 AC starts with 2 and builds up to 0x20AC.
    std::uint32_t cp = c & (0x7F >> (n + 1));
    for (std::size_t k = 1; ok && k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. Two-byte sequences need no
    // test, as a lead of C2 already gives at least 0x80.
    if (ok && ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is judged afresh: a text ending in E2 82 yields two
      // replacement characters.
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(b.data() + i), n + 1);
    i += n + 1;
  }
}

}  // namespace

std::string format_i64(std::int64_t v) { return fmt::format("{}", v); }

std::string format_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Whole numbers keep one decimal, so 3 gives "3.0" and still looks like a real.
  if (x == std::trunc(x)) return fmt::format("{:.1f}", x);
  // Fixed notation gets long for tiny values: 5e-324 takes 326 characters.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// The shortest digits that read back as the same float, written out in
// positional notation (no exponent): 123456789f gives "123456790".
void append_shortest_float_fixed(std::string& out, float f, char* buf, std::size_t cap) {
  // The scientific form supplies the shortest digits and the exponent separately; the point is
  // then placed by hand. Callers must have dealt with NaN and infinities, which have no exponent
  // to find.
  auto r = std::to_chars(buf, buf + cap, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  const int n = static_cast<int>(digits.size());
  // All digits lie left of the point. 123456789f has digits 12345679 and exponent 8, so 8 - 7 = 1
  // zero is added. No point is written: 1.0f gives "1", unlike format_real.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace

std::string format_vector(std::span<const float> v) {
  std::string out = "[";
  char buf[128];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    const float f = v[i];
    if (std::isnan(f)) {
      out += "NaN";
    } else if (std::isinf(f)) {
      out += f < 0 ? "-inf" : "inf";
    } else {
      append_shortest_float_fixed(out, f, buf, sizeof buf);
    }
  }
  out += ']';
  return out;
}

std::string format_blob_hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(b.size() * 2, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

std::string format_time(std::int64_t micros) {
  if (micros == kMicrosPerDay) return "24:00:00";
  std::string out;
  // Negative input prints as 00:00:00; cast to unsigned as it is, it would become a huge hour
  // count.
  append_hms(out, static_cast<std::uint64_t>(micros < 0 ? 0 : micros));
  return out;
}

std::string format_date(std::int32_t days) {
  // The two extreme values stand for the infinities and must be caught before the calendar
  // arithmetic.
  if (days == std::numeric_limits<std::int32_t>::min()) return "-infinity";
  if (days == std::numeric_limits<std::int32_t>::max()) return "infinity";
  // Civil from days: shift to 0000-03-01 and split into 400-year eras.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  // Day 0 gives z = 719468, era 4 and day 135080 of that era. That is year 369 of the era and day
  // 306 of a year starting in March, which becomes month 1, day 1; with the step for January, the
  // result is 1970-01-01.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections remove the leap days, so that dividing by 365 gives the year within the era, 0
  // to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next calendar year.
  if (m <= 2) ++y;
  if (y >= 1) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  // There is no year 0 in this notation: y = 0 prints as 0001 BC, y = -1 as 0002 BC.
  return fmt::format("{:04}-{:02}-{:02} BC", 1 - y, m, d);
}

std::string format_timestamp(std::int64_t micros) {
  if (micros == std::numeric_limits<std::int64_t>::min()) return "-infinity";
  if (micros == std::numeric_limits<std::int64_t>::max()) return "infinity";
  // The remainder first: day * kMicrosPerDay can overflow near the minimum.
  std::int64_t tod = micros % kMicrosPerDay;
  // Keeps the time of day in 0 up to one day and in step with the floored day: -1 gives day -1 and
  // 23:59:59.999999, thus 1969-12-31.
  if (tod < 0) tod += kMicrosPerDay;
  const std::int64_t day = floor_div(micros, kMicrosPerDay);
  // The day number stays within about 107 million either way, so the cast fits and cannot hit
  // format_date's infinity values.
  std::string date = format_date(static_cast<std::int32_t>(day));
  std::string time = format_time(tod);
  constexpr std::string_view kBc = " BC";
  // The era mark belongs at the very end, so it is cut from the date and added again after the
  // time.
  if (date.size() > kBc.size() && std::string_view(date).ends_with(kBc)) {
    date.resize(date.size() - kBc.size());
    return fmt::format("{} {} BC", date, time);
  }
  return fmt::format("{} {}", date, time);
}

// The three fields are never carried into each other; only months split into years. 14 months give
// "1 year 2 mons", and -14 give "-1 year -2 mons", as the division truncates and each part keeps
// its sign.
std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  if (months == 0 && days == 0 && micros == 0) return "00:00:00";
  std::string out;
  auto part = [&out](std::int64_t n, const char* unit) {
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{} {}{}", n, unit, (n == 1 || n == -1) ? "" : "s");
  };
  const std::int32_t years = months / 12;
  if (years != 0) part(years, "year");
  const std::int32_t rest = months - years * 12;
  if (rest != 0) part(rest, "mon");
  if (days != 0) part(days, "day");
  if (micros != 0) {
    if (!out.empty()) out += ' ';
    if (micros < 0) out += '-';
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit the signed type.
    const std::uint64_t mag = micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    append_hms(out, mag);
  }
  return out;
}

// `pair` is two characters and the terminator. Added characters are not scanned again, so a
// backslash can be replaced by two.
std::string replace_char_with_pair(std::string_view text, char ch, const char (&pair)[3]) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ch) {
      out += pair[0];
      out += pair[1];
    } else {
      out += c;
    }
  }
  return out;
}

SqlResult<std::string> format_jsonb_interruptible(std::span<const std::uint8_t> jsonb, const core::CancelToken* cancel) {
  const JsonSeam* s = json_seam();
  if (s == nullptr || s->jsonb_to_text == nullptr) return sql_fail(SqlError::unsupported("JSONB support is not available"));
  return s->jsonb_to_text(jsonb, cancel);
}

SqlResult<std::string> format_jsonb_value(std::span<const std::uint8_t> jsonb) {
  return format_jsonb_interruptible(jsonb, nullptr);
}

// The layout read here is one byte that is skipped, a four-byte lexeme count in host byte order,
// then the entries from offset 5. With a count of 0 the seam is not needed and the result is empty
// text.
SqlResult<std::string> format_tsvector_text(std::span<const std::uint8_t> tsv, const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  if (tsv.empty()) return fail_invalid("empty tsvector");
  if (tsv.size() < 5) return fail_invalid("truncated tsvector header");
  std::uint32_t count;
  std::memcpy(&count, tsv.data() + 1, 4);
  const FullTextSeam* seam = full_text_seam();
  if (count != 0 && (seam == nullptr || seam->next_lexeme == nullptr)) {
    return sql_fail(SqlError::unsupported("TSVECTOR support is not available"));
  }
  std::string out;
  std::size_t offset = 5;
  std::uint64_t items = 0;
  TsLexemeEntry entry;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The loop does not move `offset` itself; that is left to next_lexeme.
    if (auto r = seam->next_lexeme(tsv, offset, entry); !r) return std::unexpected(std::move(r.error()));
    // Lexemes and positions share one counter, so a single lexeme with thousands of positions is
    // still interrupted in time.
    if (cancel != nullptr && (++items % 256) == 0) {
      if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    }
    if (i != 0) out += ' ';
    out += '\'';
    append_lossy_utf8(out, entry.lexeme);
    out += '\'';
    for (std::size_t k = 0; k < entry.positions.size(); ++k) {
      out += k == 0 ? ':' : ',';
      const std::uint16_t p = entry.positions[k];
      // The low 14 bits are the position, the top two the weight: 0xC005 prints as 5A, 0x4005 as
      // 5C.
      fmt::format_to(std::back_inserter(out), "{}", p & 0x3FFF);
      static constexpr const char* kWeight[4] = {"", "C", "B", "A"};
      out += kWeight[p >> 14];
      if (cancel != nullptr && (++items % 256) == 0) {
        if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
      }
    }
  }
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  return out;
}

std::string format_tsvector_value(std::span<const std::uint8_t> tsv) {
  auto r = format_tsvector_text(tsv, nullptr);
  // A plain string cannot carry an error, so failures turn into a fixed placeholder.
  return r ? std::move(*r) : std::string("<invalid tsvector>");
}

SqlResult<std::string> format_tsquery_interruptible(std::span<const std::uint8_t> tsq, const core::CancelToken* cancel) {
  const FullTextSeam* seam = full_text_seam();
  if (seam == nullptr || seam->tsquery_to_text == nullptr) {
    return sql_fail(SqlError::unsupported("TSQUERY support is not available"));
  }
  auto r = seam->tsquery_to_text(tsq, cancel);
  if (!r) return r;
  // The flag is read again after rendering, so a cancelled statement gets the error even when the
  // text is ready.
  if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
  return r;
}

std::string format_tsquery_value(std::span<const std::uint8_t> tsq) {
  auto r = format_tsquery_interruptible(tsq, nullptr);
  return r ? std::move(*r) : std::string("<invalid tsquery>");
}

SqlResult<std::string> format_array_text(std::span<const Value> elems, const core::CancelToken* cancel) {
  std::string out = "{";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    // Read before each element, at each nesting level, because nested arrays come back through
    // this function.
    if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    if (i != 0) out += ',';
    const Value& e = elems[i];
    switch (e.kind()) {
      // Text is quoted, so the string "NULL" stays distinct from a null element, which prints
      // bare.
      case ValueKind::Text: append_text_element(out, e.as_text()); break;
      case ValueKind::Array: {
        auto r = format_array_text(e.as_array(), cancel);
        if (!r) return r;
        out += *r;
        break;
      }
      case ValueKind::Jsonb:
      case ValueKind::TsVector:
      case ValueKind::TsQuery: {
        // These kinds go through value_to_text so that errors and cancellation reach the caller;
        // the literal form would hide them behind a placeholder.
        auto r = value_to_text(e, cancel);
        if (!r) return r;
        out += *r;
        break;
      }
      default: format_value_literal(e, out); break;
    }
  }
  out += '}';
  return out;
}

SqlResult<std::string> value_to_text_uninterruptible(const Value& v) {
  switch (v.kind()) {
    // Null is empty text here, the same as an empty string; only the literal form writes NULL.
    case ValueKind::Null: return std::string();
    case ValueKind::Integer: return format_i64(v.as_integer());
    case ValueKind::Real: return format_real(v.as_real());
    case ValueKind::Text:
    case ValueKind::Json: return std::string(v.as_text());
    case ValueKind::Blob: return format_blob_hex(v.as_bytes());
    case ValueKind::Boolean: return std::string(v.as_boolean() ? "TRUE" : "FALSE");
    case ValueKind::Time: return format_time(v.as_time());
    case ValueKind::Date: return format_date(v.as_date());
    case ValueKind::Timestamp: return format_timestamp(v.as_timestamp());
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      return format_interval(iv.months, iv.days, iv.micros);
    }
    case ValueKind::Jsonb: return format_jsonb_value(v.as_bytes());
    case ValueKind::TsVector: return format_tsvector_text(v.as_bytes(), nullptr);
    case ValueKind::TsQuery: return format_tsquery_interruptible(v.as_bytes(), nullptr);
    case ValueKind::Array: return format_array_text(v.as_array(), nullptr);
    case ValueKind::Vector: return format_vector(v.as_vector());
  }
  // Reached only by a kind without a case. With no default label, compilers can warn when a new
  // kind is added but not handled.
  return std::string();
}

SqlResult<std::string> value_to_text(const Value& v, const core::CancelToken* cancel) {
  switch (v.kind()) {
    case ValueKind::Jsonb: return format_jsonb_interruptible(v.as_bytes(), cancel);
    case ValueKind::TsVector: return format_tsvector_text(v.as_bytes(), cancel);
    case ValueKind::TsQuery: return format_tsquery_interruptible(v.as_bytes(), cancel);
    case ValueKind::Array: return format_array_text(v.as_array(), cancel);
    // The remaining kinds ignore the token.
    default: return value_to_text_uninterruptible(v);
  }
}

// Appends to `out` and reports no failure. Text is quoted only as an array element; on its own it
// comes out bare through the default case.
void format_value_literal(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null: out += "NULL"; return;
    case ValueKind::Blob:
      out += "X'";
      out += format_blob_hex(v.as_bytes());
      out += '\'';
      return;
    case ValueKind::Jsonb: {
      auto r = format_jsonb_value(v.as_bytes());
      out += r ? *r : std::string("<invalid jsonb>");
      return;
    }
    case ValueKind::TsVector: out += format_tsvector_value(v.as_bytes()); return;
    case ValueKind::TsQuery: out += format_tsquery_value(v.as_bytes()); return;
    case ValueKind::Array: {
      out += '{';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (e.is(ValueKind::Text)) append_text_element(out, e.as_text());
        else format_value_literal(e, out);
      }
      out += '}';
      return;
    }
    default: {
      // None of the kinds left for this case returns an error, so the test drops nothing. A new
      // kind that can fail needs its own case with a placeholder.
      auto r = value_to_text_uninterruptible(v);
      if (r) out += *r;
      return;
    }
  }
}

}  // namespace quorvel::sql
