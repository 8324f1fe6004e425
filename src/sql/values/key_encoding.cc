/*
 * Converts SQL values to bytes whose unsigned comparison follows the value order, and back again.
 * Each encoding starts with a type tag, followed by a fixed-width field, an integer with its own
 * width byte, or an escaped string ending in 0x00, so a reader can find where one value stops and
 * the next begins. Arrays and vectors are built in a temporary buffer and then escaped as one
 * string. Collations are applied before encoding by folding the value, so decoding such a key
 * returns the folded form. Decoders check lengths and ranges, report errors through the result,
 * and return the number of bytes consumed so that callers can step through composite keys.
 */
#include "sql/values/key_encoding.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "sql/values/utf8.h"

namespace quorvel::sql {

// The first kinds are mapped one by one because their numbering differs from the tags'; the cast
// in the default branch relies on the remaining numbers being equal in both enums.
KeyTag key_tag_of(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return KeyTag::Null;
    case ValueKind::Integer: return KeyTag::Integer;
    case ValueKind::Real: return KeyTag::Real;
    case ValueKind::Text: return KeyTag::Text;
    case ValueKind::Blob: return KeyTag::Blob;
    case ValueKind::Boolean: return KeyTag::Boolean;
    default: return static_cast<KeyTag>(static_cast<std::uint8_t>(k));  // 6..15 coincide
  }
}

// Inverse of key_tag_of. On false, `out` is left untouched.
bool value_kind_of_tag(std::uint8_t tag, ValueKind* out) noexcept {
  switch (tag) {
    case 0: *out = ValueKind::Null; return true;
    case 1: *out = ValueKind::Blob; return true;
    case 2: *out = ValueKind::Text; return true;
    case 3: *out = ValueKind::Boolean; return true;
    case 4: *out = ValueKind::Integer; return true;
    case 5: *out = ValueKind::Real; return true;
    default:
      if (tag > 15) return false;
      *out = static_cast<ValueKind>(tag);
      return true;
  }
}

namespace {

constexpr std::uint8_t tag_byte(KeyTag t) { return static_cast<std::uint8_t>(t); }

// Swapping on a little-endian host puts the most significant byte first, which is what makes
// bytewise comparison agree with numeric comparison.
void put_be64(ByteBuffer& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  v = std::byteswap(v);
  std::memcpy(out.data() + at, &v, 8);
}
void put_be32(ByteBuffer& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  v = std::byteswap(v);
  std::memcpy(out.data() + at, &v, 4);
}
std::uint64_t get_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// -0.0 keys as 0.0 and every NaN as the one positive quiet NaN, so that equal
// values under the sort order have equal keys and NaN keys sort last.
std::uint64_t sortable_real_bits(double x) {
  // -0.0 compares equal to 0.0, so this assignment clears its sign bit.
  if (x == 0.0) x = 0.0;
  std::uint64_t b = std::isnan(x) ? 0x7FF8000000000000ull : std::bit_cast<std::uint64_t>(x);
  // Positive numbers get the top bit set so they sort above negatives. Negatives have every bit
  // inverted, since a larger magnitude must sort lower. 1.0 goes from 3FF0... to BFF0..., and -1.0
  // from BFF0... to 400FFF..., which is smaller.
  return (b >> 63) != 0 ? ~b : (b ^ 0x8000000000000000ull);
}

// Each 0x00 in the data becomes 00 FF and a lone 0x00 ends the string, so 61 00 62 is written as
// 61 00 FF 62 00. The low terminator makes a prefix sort before any longer string. A following
// value cannot be mistaken for an escape because its tag is at most 15, never 0xFF.
void put_escaped(std::span<const std::uint8_t> bytes, ByteBuffer& out) {
  out.reserve(out.size() + bytes.size() + 1);
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    const std::uint8_t* stop = z != nullptr ? static_cast<const std::uint8_t*>(z) : end;
    out.insert(out.end(), p, stop);
    if (stop == end) break;
    out.push_back(0x00);
    out.push_back(0xFF);
    p = stop + 1;
  }
  out.push_back(0x00);
}

// Lays out a little-endian dimension count and then each float's bits, also little-endian. The
// decoder checks the total length against that count.
void vector_bytes(std::span<const float> v, ByteBuffer& tmp) {
  // The dimension field is 16 bits; longer vectors never reach a typed column.
  const auto n = static_cast<std::uint16_t>(v.size());
  tmp.resize(2 + v.size() * 4);
  tmp[0] = static_cast<std::uint8_t>(n & 0xFF);
  tmp[1] = static_cast<std::uint8_t>(n >> 8);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) tmp[2 + i * 4 + k] = static_cast<std::uint8_t>(b >> (8 * k));
  }
}

}  // namespace

// Writes a width byte of 128 plus or minus the number of magnitude bytes, then the magnitude in
// big-endian order without leading zero bytes. 300 needs two bytes and becomes 82 01 2C after the
// tag, while -300 becomes 7E FE D3. More bytes means further from zero, so comparing the width
// byte first already orders numbers of different sizes.
void encode_key_integer(std::uint8_t tag, std::int64_t v, ByteBuffer& out) {
  out.push_back(tag);
  if (v == 0) {
    out.push_back(0x80);
    return;
  }
  if (v > 0) {
    const auto u = static_cast<std::uint64_t>(v);
    const int n = 8 - std::countl_zero(u) / 8;
    out.push_back(static_cast<std::uint8_t>(128 + n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return;
  }
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 does
  // not fit a signed value.
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(v);
  const int n = 8 - std::countl_zero(m) / 8;
  out.push_back(static_cast<std::uint8_t>(128 - n));
  // Complementing the bytes reverses the order within one width, so -300 sorts below -299.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(~(m >> (8 * i))));
}

void encode_key_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, ByteBuffer& out) {
  out.push_back(tag);
  put_escaped(bytes, out);
}

void encode_key_value(const Value& v, ByteBuffer& out) {
  switch (v.kind()) {
    case ValueKind::Null: out.push_back(tag_byte(KeyTag::Null)); return;
    case ValueKind::Integer: encode_key_integer(tag_byte(KeyTag::Integer), v.as_integer(), out); return;
    case ValueKind::Time: encode_key_integer(tag_byte(KeyTag::Time), v.as_time(), out); return;
    case ValueKind::Date: encode_key_integer(tag_byte(KeyTag::Date), v.as_date(), out); return;
    case ValueKind::Timestamp: encode_key_integer(tag_byte(KeyTag::Timestamp), v.as_timestamp(), out); return;
    case ValueKind::Real:
      out.push_back(tag_byte(KeyTag::Real));
      put_be64(out, sortable_real_bits(v.as_real()));
      return;
    case ValueKind::Boolean:
      out.push_back(tag_byte(KeyTag::Boolean));
      out.push_back(v.as_boolean() ? 1 : 0);
      return;
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      out.push_back(tag_byte(KeyTag::Interval));
      // Flipping the sign bit makes negative fields sort before positive ones. Months are compared
      // first, then days, then microseconds, so one month sorts after 40 days here; ordering by
      // total length needs the IntervalLength collation.
      put_be32(out, static_cast<std::uint32_t>(iv.months) ^ 0x80000000u);
      put_be32(out, static_cast<std::uint32_t>(iv.days) ^ 0x80000000u);
      put_be64(out, static_cast<std::uint64_t>(iv.micros) ^ 0x8000000000000000ull);
      return;
    }
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: encode_key_bytes(tag_byte(key_tag_of(v.kind())), v.as_bytes(), out); return;
    case ValueKind::Array: {
      // Elements are encoded with their own tags and no count; the escaped string's end marks the
      // array's end. An array holding one NULL becomes 0E 00 FF 00. Each further nesting level
      // escapes the inner zero bytes again.
      ByteBuffer tmp;
      for (const Value& e : v.as_array()) encode_key_value(e, tmp);
      encode_key_bytes(tag_byte(KeyTag::Array), tmp, out);
      return;
    }
    case ValueKind::Vector: {
      ByteBuffer tmp;
      vector_bytes(v.as_vector(), tmp);
      encode_key_bytes(tag_byte(KeyTag::Vector), tmp, out);
      return;
    }
  }
}

ByteBuffer encode_key_values(std::span<const Value> values) {
  ByteBuffer out;
  // Ten bytes is the longest integer encoding: tag, width byte and eight magnitude bytes.
  out.reserve(values.size() * 10);
  for (const Value& v : values) encode_key_value(v, out);
  return out;
}

std::string_view fold_text_for_collation(Collation c, std::string_view text, std::string& scratch) {
  if (c == Collation::NoCase) {
    scratch.assign(text);
    for (char& ch : scratch) {
      // Only ASCII letters change, so multi-byte UTF-8 sequences stay intact and the length is
      // kept.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
    }
    return scratch;
  }
  // Only the space character is trimmed, not tabs; text made up of spaces becomes empty.
  if (c == Collation::Rtrim) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  return text;
}

namespace {

// Rewrites an interval so that the plain field-by-field order equals the order of total length,
// counting a month as 30 days. One month and 30 days both become 2592000000000 microseconds with
// zero months and days, and therefore get the same key.
Interval interval_by_length(const Interval& iv) {
  using i128 = __int128;
  constexpr i128 D = 86400000000LL;
  constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr i128 kMin = std::numeric_limits<std::int64_t>::min();
  // The sum is taken in 128 bits because months alone can exceed the int64 range of microseconds.
  const i128 len = static_cast<i128>(iv.months) * 30 * D + static_cast<i128>(iv.days) * D + iv.micros;
  if (len >= kMin && len <= kMax) return Interval{0, 0, static_cast<std::int64_t>(len)};
  // C++ division truncates toward zero; rounding down keeps the remainder below in 0..D-1 for
  // negative lengths too.
  auto floor_div = [](i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  const i128 q = floor_div(len, D);
  const i128 r = len - q * D;
  i128 micros, t;
  if (len > 0) {
    // The length does not fit in microseconds alone, so as many whole days as possible go into
    // that field and the excess `t` goes to days and months. Since `t` is then at least 1, these
    // intervals sort after all that fit; the negative branch mirrors this with `t` at most -1.
    const i128 k = floor_div(kMax - r, D);
    micros = r + k * D;
    t = q - k;
  } else {
    const i128 k = floor_div(-kMin + r, D);
    micros = r - k * D;
    t = q + k;
  }
  // Rounding down leaves 0 to 29 days unless months are clamped, so an excess of -1 day becomes -1
  // month and 29 days and still sorts below zero.
  i128 months = floor_div(t, 30);
  auto clamp32 = [](i128 x) {
    if (x > std::numeric_limits<std::int32_t>::max()) return i128(std::numeric_limits<std::int32_t>::max());
    if (x < std::numeric_limits<std::int32_t>::min()) return i128(std::numeric_limits<std::int32_t>::min());
    return x;
  };
  months = clamp32(months);
  const i128 days = clamp32(t - 30 * months);
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), static_cast<std::int64_t>(micros)};
}

}  // namespace

// Returns a value whose ordinary encoding equals what encode_key_value_collated writes for the
// input. The two must change together, or keys built by one route will not match those built by
// the other.
Value normalize_key_value(const Value& v, Collation c) {
  if (v.is(ValueKind::Text) && (c == Collation::NoCase || c == Collation::Rtrim)) {
    std::string scratch;
    std::string_view folded = fold_text_for_collation(c, v.as_text(), scratch);
    return Value::text(folded);
  }
  if (v.is(ValueKind::Interval) && c == Collation::IntervalLength) return Value::interval(interval_by_length(v.as_interval()));
  return v;
}

// Folds text directly to bytes without building a temporary Value. For collations that do not
// fold, the text passes through unchanged.
void encode_key_value_collated(const Value& v, Collation c, ByteBuffer& out) {
  if (v.is(ValueKind::Text)) {
    std::string scratch;
    std::string_view folded = fold_text_for_collation(c, v.as_text(), scratch);
    encode_key_bytes(tag_byte(KeyTag::Text), Value::as_bytes(folded), out);
    return;
  }
  if (v.is(ValueKind::Interval) && c == Collation::IntervalLength) {
    encode_key_value(normalize_key_value(v, c), out);
    return;
  }
  encode_key_value(v, out);
}

// ---------------------------------------------------------------------------
// Decoding

SqlResult<DecodedKeyInteger> decode_key_integer(std::span<const std::uint8_t> bytes) {
  // The input starts at the width byte, after the tag, so the consumed count leaves the tag out
  // and callers add 1 for it.
  if (bytes.empty()) return fail_invalid("truncated integer");
  const std::uint8_t m = bytes[0];
  if (m < 120 || m > 136) return fail_invalid("invalid integer width");
  if (m == 128) return DecodedKeyInteger{0, 1};
  if (m < 128) {
    const std::size_t n = 128 - m;
    if (bytes.size() - 1 < n) return fail_invalid("truncated negative integer");
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. For FE D3
    // the mask is FFFF, which turns the bytes back into 012C, or 300.
    const std::uint64_t mask = n == 8 ? ~0ull : ((1ull << (8 * n)) - 1);
    const std::uint64_t mag = get_be(bytes.data() + 1, n) ^ mask;
    // A magnitude of exactly 2^63 is allowed because it is the smallest int64.
    if (mag > (1ull << 63)) return fail_invalid("negative integer out of range");
    return DecodedKeyInteger{static_cast<std::int64_t>(0 - mag), n + 1};
  }
  const std::size_t n = m - 128;
  if (bytes.size() - 1 < n) return fail_invalid("truncated positive integer");
  // With all eight bytes in use, a set top bit would mean a value above the int64 maximum.
  if (n == 8 && (bytes[1] & 0x80) != 0) return fail_invalid("positive integer out of range");
  return DecodedKeyInteger{static_cast<std::int64_t>(get_be(bytes.data() + 1, n)), n + 1};
}

namespace {

// Unescapes from `p` (just after the tag); returns the bytes and sets the
// number consumed including the terminator.
SqlResult<ByteBuffer> unescape(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
  ByteBuffer out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (true) {
    const void* z = i < n ? std::memchr(bytes.data() + i, 0, n - i) : nullptr;
    if (z == nullptr) return fail_invalid("unterminated null-escaped string");
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - bytes.data());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    // A zero followed by FF is a data byte, and the scan resumes after the pair. Any other zero,
    // including one at the very end of the input, is the terminator.
    if (at + 1 < n && bytes[at + 1] == 0xFF) {
      out.push_back(0);
      i = at + 2;
      continue;
    }
    consumed = at + 1;
    return out;
  }
}

}  // namespace

// Decodes the one value at the front and ignores what follows it. The consumed count includes the
// tag.
SqlResult<DecodedKeyValue> decode_tagged_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail_invalid("empty key data");
  const std::uint8_t tag = bytes[0];
  auto rest = bytes.subspan(1);
  switch (tag) {
    case 0: return DecodedKeyValue{Value(), 1};
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 13: {
      std::size_t used = 0;
      ByteBuffer scratch;
      std::span<const std::uint8_t> b;
      // Most strings hold no 0x00: take the bytes in place, unescape otherwise.
      const void* z = std::memchr(rest.data(), 0, rest.size());
      const std::size_t at = z != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - rest.data()) : 0;
      // The in-place view is possible only if the first zero is the terminator. An escaped zero
      // needs the copy, and input without a zero also goes to unescape, which reports the missing
      // terminator.
      if (z != nullptr && (at + 1 >= rest.size() || rest[at + 1] != 0xFF)) {
        b = rest.subspan(0, at);
        used = at + 1;
      } else {
        auto raw = unescape(rest, used);
        if (!raw) return std::unexpected(std::move(raw.error()));
        // `b` views this buffer, so it is declared outside the branch to stay alive until the
        // value is built.
        scratch = std::move(*raw);
        b = scratch;
      }
      Value v;
      switch (tag) {
        case 1: v = Value::blob(b); break;
        case 2:
          if (!is_valid_utf8(b)) return fail_invalid("invalid UTF-8 in key");
          v = Value::text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
          break;
        case 10:
          if (!is_valid_utf8(b)) return fail_invalid("invalid UTF-8 in JSON key");
          v = Value::json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
          break;
        case 11: v = Value::jsonb(b); break;
        case 12: v = Value::tsvector(b); break;
        default: v = Value::tsquery(b); break;
      }
      return DecodedKeyValue{std::move(v), 1 + used};
    }
    case 3:
      if (bytes.size() < 2) return fail_invalid("truncated boolean");
      return DecodedKeyValue{Value::boolean(bytes[1] != 0), 2};
    case 4:
    case 6:
    case 7:
    case 8: {
      auto r = decode_key_integer(rest);
      if (!r) return std::unexpected(std::move(r.error()));
      Value v;
      if (tag == 4) v = Value::integer(r->value);
      else if (tag == 6) v = Value::time(r->value);
      else if (tag == 8) v = Value::timestamp(r->value);
      else {
        std::int64_t d = r->value;
        // Dates are stored as 32 bits but encoded in the wider integer form, so a larger number is
        // clamped to the nearest int32 limit instead of wrapping around.
        d = d < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min() : d;
        d = d > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : d;
        v = Value::date(static_cast<std::int32_t>(d));
      }
      return DecodedKeyValue{std::move(v), 1 + r->consumed};
    }
    case 5: {
      if (bytes.size() < 9) return fail_invalid("truncated real");
      std::uint64_t b = get_be(bytes.data() + 1, 8);
      // Undoes sortable_real_bits: a set top bit marks a non-negative number and is cleared,
      // otherwise all bits are inverted back.
      b = (b >> 63) != 0 ? (b & 0x7FFFFFFFFFFFFFFFull) : ~b;
      return DecodedKeyValue{Value::real(std::bit_cast<double>(b)), 9};
    }
    case 9: {
      if (bytes.size() < 17) return fail_invalid("truncated interval");
      const auto months = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_be(bytes.data() + 1, 4)) ^ 0x80000000u);
      const auto days = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_be(bytes.data() + 5, 4)) ^ 0x80000000u);
      const auto micros = static_cast<std::int64_t>(get_be(bytes.data() + 9, 8) ^ 0x8000000000000000ull);
      return DecodedKeyValue{Value::interval(months, days, micros), 17};
    }
    case 14: {
      const ArrayNesting nesting;
      // Elements are decoded by recursion, so the depth is checked before the payload is unescaped
      // or descended into.
      if (nesting.too_deep()) return fail_invalid(fmt::format("array nesting exceeds {} levels", kArrayMaxDepth));
      std::size_t used = 0;
      auto raw = unescape(rest, used);
      if (!raw) return std::unexpected(std::move(raw.error()));
      std::vector<Value> elems;
      std::size_t at = 0;
      // Elements follow one another until the payload is used up. Each successful decode consumes
      // at least the tag byte, so the loop always advances.
      while (at < raw->size()) {
        auto e = decode_tagged_value(std::span<const std::uint8_t>(*raw).subspan(at));
        if (!e) return std::unexpected(std::move(e.error()));
        at += e->consumed;
        elems.push_back(std::move(e->value));
      }
      return DecodedKeyValue{Value::array(std::move(elems)), 1 + used};
    }
    case 15: {
      std::size_t used = 0;
      auto raw = unescape(rest, used);
      if (!raw) return std::unexpected(std::move(raw.error()));
      const ByteBuffer& b = *raw;
      if (b.size() <= 1) return fail_invalid("truncated vector key");
      const std::size_t n = static_cast<std::size_t>(b[0]) | (static_cast<std::size_t>(b[1]) << 8);
      // The length must match the count exactly: three dimensions need 2 + 4 * 3 = 14 bytes.
      if (b.size() != 4 * n + 2) return fail_invalid("truncated vector key");
      std::vector<float> f(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(b[2 + i * 4 + k]) << (8 * k);
        f[i] = std::bit_cast<float>(bits);
      }
      return DecodedKeyValue{Value::vector(f), 1 + used};
    }
    default: return fail_invalid(fmt::format("unknown key tag: {}", tag));
  }
}

SqlResult<std::size_t> decode_tagged_value_into(std::span<const std::uint8_t> bytes, Value& out) {
  // INTEGER keys, the common case, are decoded here without a temporary.
  if (bytes.size() >= 2 && bytes[0] == 4) {
    auto r = decode_key_integer(bytes.subspan(1));
    if (!r) return std::unexpected(std::move(r.error()));
    out = Value::integer(r->value);
    return 1 + r->consumed;
  }
  auto r = decode_tagged_value(bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(r->value);
  return r->consumed;
}

// If the bytes run out before n values are read, the call fails and no partial list is returned.
SqlResult<std::vector<Value>> decode_key_values(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<Value> out;
  out.reserve(n);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = decode_tagged_value(bytes.subspan(at));
    if (!r) return std::unexpected(std::move(r.error()));
    at += r->consumed;
    out.push_back(std::move(r->value));
  }
  return out;
}

}  // namespace quorvel::sql
