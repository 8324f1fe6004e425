/*
 * Orders and hashes SQL values, within one kind and across kinds, and compares text under a
 * collation. Both value orders first place kinds by a shared rank; INTEGER and REAL share one rank
 * and are compared by exact numeric value. The general order recurses through arrays element by
 * element, and the hash repeats its case analysis, so a change to equality in one must be made in
 * the other. The second order differs only for intervals, which it measures by total length, and
 * for arrays, whose elements it compares by its own rules. It leaves the rest to the general
 * order.
 */
#include "sql/values/compare.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvel::sql {

namespace {

// Cross-kind rank shared by both orders.
int rank(ValueKind k) noexcept {
  // These numbers decide how mixed kinds sort and are also fed into the hash. INTEGER and REAL
  // must keep the same number, or 1 and 1.0 would stop being equal and would hash apart.
  switch (k) {
    case ValueKind::Null: return 0;
    case ValueKind::Boolean: return 1;
    case ValueKind::Integer:
    case ValueKind::Real: return 2;
    case ValueKind::Time: return 3;
    case ValueKind::Date: return 4;
    case ValueKind::Timestamp: return 5;
    case ValueKind::Interval: return 6;
    case ValueKind::Json: return 7;
    case ValueKind::Jsonb: return 8;
    case ValueKind::TsVector: return 9;
    case ValueKind::TsQuery: return 10;
    case ValueKind::Array: return 11;
    case ValueKind::Vector: return 12;
    case ValueKind::Text: return 13;
    case ValueKind::Blob: return 14;
  }
  return 15;
}

template <class T>
std::weak_ordering cmp3(T a, T b) noexcept {
  return a < b ? std::weak_ordering::less : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Reduces a result of any magnitude to its sign, since memcmp promises only the sign and not -1 or
// 1.
std::weak_ordering from_int(int c) noexcept {
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

std::weak_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // With an empty side there is nothing to compare, and memcmp must not be handed a possibly null
  // pointer even for zero bytes.
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return from_int(c);
  }
  return cmp3(a.size(), b.size());
}

// Exact comparison of an integer with a non-NaN double.
int int_vs_double(std::int64_t i, double r) noexcept {
  // Converting the integer to double instead would round: 2^53 + 1 would become equal to 2^53. The
  // two range tests also settle the infinities, and they must come before the cast to int64, which
  // is undefined for values out of range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return -1;
  if (r < -kTwo63) return 1;
  // r now lies in [-2^63, 2^63): its integral part is representable.
  const double t = std::trunc(r);
  const auto ti = static_cast<std::int64_t>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  // The integral parts are equal here, so the fraction that truncation dropped decides: 3 against
  // 3.5 leaves 0.5 and gives -1, while -3 against -3.5 leaves -0.5 and gives 1.
  const double frac = r - t;
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// Maps a float's bits to an integer whose signed order is the numeric order. Negative floats grow
// in magnitude as their bits grow, so their low 31 bits are flipped; positive ones stay as they
// are. The key is a total order on bit patterns: -0.0 becomes -1 and 0.0 becomes 0, so inside
// vectors the two are distinct, and NaNs with different bits are distinct too.
std::int32_t vector_order_key(float f) noexcept {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  x ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31) >> 1;
  return static_cast<std::int32_t>(x);
}

// Length in microseconds with a month taken as 30 days and a day as 24 hours, so 1 month equals 30
// days. The sum is 128 bits wide because about 3.6 million months already exceed 64 bits.
__int128 interval_length(const Interval& iv) noexcept {
  return static_cast<__int128>(iv.months) * 2592000000000LL + static_cast<__int128>(iv.days) * 86400000000LL +
         static_cast<__int128>(iv.micros);
}

}  // namespace

std::partial_ordering compare_numeric(const Value& a, const Value& b) noexcept {
  const bool ai = a.is(ValueKind::Integer), bi = b.is(ValueKind::Integer);
  if (ai && bi) return a.as_integer() <=> b.as_integer();
  // Kinds are checked before as_real is called, and NaN is filtered out next, because the total
  // comparison below would give NaN a place instead of leaving it unordered.
  if ((!ai && !a.is(ValueKind::Real)) || (!bi && !b.is(ValueKind::Real))) return std::partial_ordering::unordered;
  if ((!ai && std::isnan(a.as_real())) || (!bi && std::isnan(b.as_real()))) return std::partial_ordering::unordered;
  const int c = compare_numeric_total(a, b);
  return c < 0 ? std::partial_ordering::less : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

// Both arguments must be INTEGER or REAL; a kind that is not INTEGER is read as REAL without a
// check.
int compare_numeric_total(const Value& a, const Value& b) noexcept {
  const bool ai = a.is(ValueKind::Integer), bi = b.is(ValueKind::Integer);
  if (ai && bi) return a.as_integer() < b.as_integer() ? -1 : (a.as_integer() > b.as_integer() ? 1 : 0);
  if (ai) {
    const double r = b.as_real();
    return std::isnan(r) ? -1 : int_vs_double(a.as_integer(), r);
  }
  if (bi) {
    const double r = a.as_real();
    // The helper takes the integer first, so its answer is negated when the integer is on the
    // right.
    return std::isnan(r) ? 1 : -int_vs_double(b.as_integer(), r);
  }
  const double x = a.as_real(), y = b.as_real();
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  return x < y ? -1 : (x > y ? 1 : 0);  // -0.0 == 0.0
}

std::weak_ordering compare_value_slices(std::span<const Value> a, std::span<const Value> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = Value::compare_general(a[i], b[i]);
    if (c != 0) return c;
  }
  return cmp3(a.size(), b.size());
}

namespace {

// The result depends on the order of calls, so swapping two elements normally changes the hash.
std::uint64_t mix_hash(std::uint64_t h, std::uint64_t x) noexcept {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

std::uint64_t hash_bytes(std::uint64_t h, std::span<const std::uint8_t> b) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    h = mix_hash(h, w);
  }
  std::uint64_t tail = 0;
  if (i < b.size()) std::memcpy(&tail, b.data() + i, b.size() - i);
  // The zero-padded tail alone would not tell "a" from "a" followed by a zero byte; mixing in the
  // low eight bits of the length does. Words are loaded in the machine's byte order, so hashes
  // differ between platforms of different endianness.
  return mix_hash(h, tail ^ (static_cast<std::uint64_t>(b.size()) << 56));
}

// Follows compare_general's equality kind by kind: numbers by value (an
// integral REAL in range as its INTEGER), the others by what they compare.
std::uint64_t hash_value(std::uint64_t h, const Value& v) noexcept {
  const ValueKind k = v.kind();
  h = mix_hash(h, static_cast<std::uint64_t>(rank(k)));
  switch (k) {
    case ValueKind::Null: return h;
    case ValueKind::Boolean: return mix_hash(h, v.as_boolean() ? 1 : 0);
    case ValueKind::Integer: return mix_hash(h, static_cast<std::uint64_t>(v.as_integer()));
    case ValueKind::Real: {
      constexpr double kTwo63 = 9223372036854775808.0;
      const double r = v.as_real();
      if (std::isnan(r)) return mix_hash(h, 0x7FF8000000000000ull);
      // An integral REAL in int64 range hashes as that INTEGER, so 1.0 matches 1 and -0.0 matches
      // 0. The range test must precede the cast and also excludes the infinities. Other values
      // equal no INTEGER, so their own bits serve.
      if (r >= -kTwo63 && r < kTwo63 && std::trunc(r) == r) {
        return mix_hash(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(r)));
      }
      std::uint64_t bits;
      std::memcpy(&bits, &r, 8);
      return mix_hash(h, bits);
    }
    case ValueKind::Time:
    case ValueKind::Timestamp: return mix_hash(h, static_cast<std::uint64_t>(v.as_integer()));
    case ValueKind::Date: return mix_hash(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date())));
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      h = mix_hash(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(iv.months)));
      h = mix_hash(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(iv.days)));
      return mix_hash(h, static_cast<std::uint64_t>(iv.micros));
    }
    case ValueKind::Json:
    case ValueKind::Text:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
    case ValueKind::Blob: return hash_bytes(h, v.as_bytes());
    case ValueKind::Array: {
      for (const Value& e : v.as_array()) h = hash_value(h, e);
      return mix_hash(h, v.as_array().size());
    }
    case ValueKind::Vector: {
      for (float f : v.as_vector()) h = mix_hash(h, static_cast<std::uint32_t>(vector_order_key(f)));
      return mix_hash(h, v.as_vector().size());
    }
  }
  return h;
}

std::string_view rtrim_spaces(std::string_view s) noexcept {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::weak_ordering compare_text_collated(Collation c, std::string_view a, std::string_view b) noexcept {
  if (c == Collation::NoCase) {
    // Byte order with A-Z folded: for valid UTF-8 this is code-point order
    // (ASCII bytes never occur inside a multi-byte sequence), and it reads
    // invalid bytes exactly as the NOCASE index key does.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Unsigned bytes keep non-ASCII text after ASCII. Folding goes to lower case, which places
      // '_' (0x5F) before both 'B' and 'b' (0x62).
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 'A' && x <= 'Z') x += 0x20;
      if (y >= 'A' && y <= 'Z') y += 0x20;
      if (x != y) return cmp3(x, y);
    }
    return cmp3(a.size(), b.size());
  }
  if (c == Collation::Rtrim) {
    a = rtrim_spaces(a);
    b = rtrim_spaces(b);
  }
  return compare_bytes(Value::as_bytes(a), Value::as_bytes(b));
}

std::weak_ordering Value::compare_general(const Value& a, const Value& b) noexcept {
  const ValueKind ka = a.kind(), kb = b.kind();
  const int ra = rank(ka), rb = rank(kb);
  // Past this point the kinds are the same, or are one INTEGER and one REAL, so each case may read
  // both sides with the same accessor.
  if (ra != rb) return cmp3(ra, rb);
  switch (ka) {
    case ValueKind::Null: return std::weak_ordering::equivalent;
    case ValueKind::Boolean: return cmp3(a.as_boolean(), b.as_boolean());
    case ValueKind::Integer:
    case ValueKind::Real: return from_int(compare_numeric_total(a, b));
    case ValueKind::Time:
    case ValueKind::Timestamp: return cmp3(a.as_integer(), b.as_integer());
    case ValueKind::Date: return cmp3(a.as_date(), b.as_date());
    case ValueKind::Interval: {
      const Interval x = a.as_interval(), y = b.as_interval();
      // Fields are compared one at a time, so 1 month sorts after 30 days here, although
      // Value::compare finds them equivalent.
      if (x.months != y.months) return cmp3(x.months, y.months);
      if (x.days != y.days) return cmp3(x.days, y.days);
      return cmp3(x.micros, y.micros);
    }
    case ValueKind::Json:
    case ValueKind::Text:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
    case ValueKind::Blob: return compare_bytes(a.as_bytes(), b.as_bytes());
    case ValueKind::Array: return compare_value_slices(a.as_array(), b.as_array());
    case ValueKind::Vector: {
      auto x = a.as_vector(), y = b.as_vector();
      // Length comes first for vectors, unlike arrays: the vector [9] sorts before [1,2], while
      // the array [9] sorts after [1,2].
      if (x.size() != y.size()) return cmp3(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        const std::int32_t p = vector_order_key(x[i]), q = vector_order_key(y[i]);
        if (p != q) return cmp3(p, q);
      }
      return std::weak_ordering::equivalent;
    }
  }
  return std::weak_ordering::equivalent;
}

std::uint64_t hash_value_slice(std::span<const Value> values) noexcept {
  // Starting from the count separates slices of different length. Equality here is that of
  // compare_general, so 1 month and 30 days may hash apart; do not pair this hash with
  // Value::compare.
  std::uint64_t h = values.size();
  for (const Value& v : values) h = hash_value(h, v);
  return h;
}

std::weak_ordering Value::compare(const Value& a, const Value& b) noexcept {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    if (ka == ValueKind::Integer) return cmp3(a.as_integer(), b.as_integer());
    if (ka == ValueKind::Interval) return cmp3(interval_length(a.as_interval()), interval_length(b.as_interval()));
    if (ka == ValueKind::Array) {
      auto x = a.as_array(), y = b.as_array();
      const std::size_t n = x.size() < y.size() ? x.size() : y.size();
      for (std::size_t i = 0; i < n; ++i) {
        // Recursing here rather than through compare_value_slices keeps intervals nested in arrays
        // compared by length.
        auto c = compare(x[i], y[i]);
        if (c != 0) return c;
      }
      return cmp3(x.size(), y.size());
    }
  }
  return compare_general(a, b);
}

}  // namespace quorvel::sql
