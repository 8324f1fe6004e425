#pragma once
// The SQL value model: `Value` (sixteen kinds), `DataType` (the column type of
// the same kinds) and `Collation`. A Value is a 32-byte record: scalars and
// texts of up to 24 bytes live inline; longer texts and blobs and every
// JSONB, TSVECTOR, TSQUERY, ARRAY and VECTOR payload sit in one reference-
// counted immutable block, so copying any value costs at most an atomic
// increment.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sql {

// Kind of a value and tag of a data type; the order is fixed and shared.
enum class ValueKind : std::uint8_t {
  Null = 0,
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Boolean = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};
inline constexpr int kValueKindCount = 16;

// ARRAY values nest at most this deep: decoders refuse deeper stored values,
// so no recursive walk over a value can exhaust the stack.
inline constexpr int kArrayMaxDepth = 127;

// Counts the ARRAY levels a recursive decoder is inside, on this thread.
class ArrayNesting {
 public:
  ArrayNesting() noexcept { ++depth_; }
  ~ArrayNesting() { --depth_; }
  ArrayNesting(const ArrayNesting&) = delete;
  ArrayNesting& operator=(const ArrayNesting&) = delete;
  bool too_deep() const noexcept { return depth_ > kArrayMaxDepth; }

 private:
  static inline thread_local int depth_ = 0;
};

// Variant name of a kind ("Integer", "TsVector", ...).
const char* value_kind_name(ValueKind k) noexcept;

// Column type. `dim` is the VECTOR dimension (0 for every other type). Column
// declarations limit it to 16 bits; it is held in 32 bits so that the type of
// a vector value always carries its full element count and a wrong-size vector
// can never pass as the declared dimension.
struct DataType {
  ValueKind kind = ValueKind::Null;
  std::uint32_t dim = 0;

  constexpr DataType() = default;
  constexpr DataType(ValueKind k) : kind(k) {}  // NOLINT: a plain kind is a type
  constexpr DataType(ValueKind k, std::uint32_t d) : kind(k), dim(d) {}
  static constexpr DataType vector(std::uint32_t d) { return DataType(ValueKind::Vector, d); }

  constexpr bool is_vector() const { return kind == ValueKind::Vector; }
  constexpr bool operator==(const DataType& o) const { return kind == o.kind && (kind != ValueKind::Vector || dim == o.dim); }

  // Display name: "INTEGER", "VECTOR(384)".
  std::string to_string() const;
  void fmt(std::string& out) const;
  // Debug form: "Integer", "Vector { dim: 384 }".
  std::string debug() const;
};

// Text collation byte of columns, index key parts and sort keys. Any byte
// other than 1 and 2 compares text as Binary.
enum class Collation : std::uint8_t {
  Binary = 0,
  NoCase = 1,
  Rtrim = 2,
  IntervalLength = 3,
};
const char* collation_debug_name(Collation c) noexcept;  // "Binary", "NoCase", "Rtrim", "IntervalLength"

struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  constexpr bool operator==(const Interval&) const = default;
};

namespace detail {
// Header of a shared immutable payload; the elements follow it in the same
// allocation (bytes, Values or floats, by the owning value's kind).
struct SharedBlock {
  std::atomic<std::uint64_t> refs;
  std::uint64_t size;  // element count
};
}  // namespace detail

class Value {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  // Copies, moves and releases are inline: for every kind without a shared
  // block they are a few plain stores and one flag test, which row decoding,
  // row tables and sorts do per value.
  Value() noexcept { init_tag(ValueKind::Null); }
  Value(const Value& o) noexcept { copy_from(o); }
  Value(Value&& o) noexcept { move_from(o); }
  Value& operator=(const Value& o) noexcept {
    Value held(o);  // `o` may live inside the payload that this value releases
    release();
    move_from(held);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      move_from(o);
    }
    return *this;
  }
  ~Value() { release(); }

  // --- construction
  static Value null() noexcept { return Value(); }
  static Value integer(std::int64_t v) noexcept { return scalar(ValueKind::Integer, v); }
  static Value real(double v) noexcept {
    Value x(ValueKind::Real);
    x.u_.r = v;
    return x;
  }
  static Value boolean(bool v) noexcept {
    Value x(ValueKind::Boolean);
    x.u_.b = v ? 1 : 0;
    return x;
  }
  static Value time(std::int64_t micros) noexcept { return scalar(ValueKind::Time, micros); }
  static Value date(std::int32_t days) noexcept {
    Value x(ValueKind::Date);
    x.u_.d = days;
    return x;
  }
  static Value timestamp(std::int64_t micros) noexcept { return scalar(ValueKind::Timestamp, micros); }
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) noexcept {
    Value x(ValueKind::Interval);
    x.u_.iv = Interval{months, days, micros};
    return x;
  }
  static Value interval(Interval iv) noexcept { return interval(iv.months, iv.days, iv.micros); }
  static Value text(std::string_view s) { return bytes_value(ValueKind::Text, as_bytes(s), true); }
  static Value text(const char* s) { return text(std::string_view(s)); }
  static Value text(std::string&& s) { return text(std::string_view(s)); }
  // A JSON value from text the caller has already validated (`validate_json_text`).
  static Value json(std::string_view s) { return bytes_value(ValueKind::Json, as_bytes(s), true); }
  static Value blob(std::span<const std::uint8_t> b) { return bytes_value(ValueKind::Blob, b, true); }
  static Value blob(std::string_view b) { return blob(as_bytes(b)); }
  // Makes this value the TEXT, JSON or BLOB `k` of bytes `b` in place, so
  // that decoders filling row slots write short values once.
  void assign_bytes(ValueKind k, std::span<const std::uint8_t> b) {
    if (b.size() > kInlineCapacity) {
      *this = shared_bytes_value(k, b);
      return;
    }
    release();
    init_tag(k);
    set_inline_bytes(b);
  }
  static Value jsonb(std::span<const std::uint8_t> b);
  static Value tsvector(std::span<const std::uint8_t> b);
  static Value tsquery(std::span<const std::uint8_t> b);
  static Value array(std::vector<Value>&& elems);
  static Value array(std::span<const Value> elems);
  static Value vector(std::span<const float> elems);

  // --- inspection
  ValueKind kind() const noexcept { return static_cast<ValueKind>(tag_); }
  bool is_null() const noexcept { return kind() == ValueKind::Null; }
  bool is(ValueKind k) const noexcept { return kind() == k; }

  // Accessors; each is valid only for its kind(s).
  std::int64_t as_integer() const noexcept { return u_.i; }  // Integer, Time, Timestamp
  double as_real() const noexcept { return u_.r; }
  bool as_boolean() const noexcept { return u_.b != 0; }
  std::int64_t as_time() const noexcept { return u_.i; }
  std::int32_t as_date() const noexcept { return u_.d; }
  std::int64_t as_timestamp() const noexcept { return u_.i; }
  Interval as_interval() const noexcept { return u_.iv; }
  // Text, Json, Blob, Jsonb, TsVector, TsQuery: the payload bytes. Inline
  // bytes are read here; a shared block's out of line.
  std::span<const std::uint8_t> as_bytes() const noexcept {
    if (flags_ & kInline) return {reinterpret_cast<const std::uint8_t*>(u_.small), small_len_};
    return shared_bytes();
  }
  // The same bytes as characters.
  std::string_view as_text() const noexcept {
    const auto b = as_bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::span<const Value> as_array() const noexcept;
  std::span<const float> as_vector() const noexcept;

  // True when this value holds a reference to a shared payload block (its
  // release is then more than forgetting its bytes).
  bool owns_shared_block() const noexcept { return has_block(); }
  // The same test on a value's raw bytes: bit kSharedBlockBit of byte
  // shared_block_byte(). Copies that move many values as bytes OR them
  // together and test once.
  static constexpr std::uint8_t kSharedBlockBit = 2;
  static constexpr std::size_t shared_block_byte() noexcept;
  // True when both values hold the same shared payload block.
  bool shares_payload(const Value& o) const noexcept;

  // Value equality (the `=` of operands of one kind, IN lists, hash keys).
  static bool eq(const Value& a, const Value& b) noexcept;
  bool operator==(const Value& o) const noexcept { return eq(*this, o); }

  // The two orders of values (see compare.cc); both are total and never fail.
  static std::weak_ordering compare(const Value& a, const Value& b) noexcept;
  static std::weak_ordering compare_general(const Value& a, const Value& b) noexcept;

  // Debug form: `Integer(5)`, `Text("a")`, `Interval { months: 1, days: 0, micros: 0 }`.
  std::string debug() const;

  static std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

 private:
  // flags_: the byte payload lives inline / the payload is a shared block.
  enum : std::uint8_t { kInline = 1, kShared = kSharedBlockBit };

  union Payload {
    Payload() noexcept : words{0, 0, 0} {}
    std::int64_t i;
    double r;
    std::uint8_t b;
    std::int32_t d;
    Interval iv;
    char small[kInlineCapacity];
    std::uint64_t words[3];
    detail::SharedBlock* block;
  };

  explicit Value(ValueKind k) noexcept { init_tag(k); }
  static Value scalar(ValueKind k, std::int64_t v) noexcept {
    Value x(k);
    x.u_.i = v;
    return x;
  }
  void init_tag(ValueKind k) noexcept {
    tag_ = static_cast<std::uint8_t>(k);
    flags_ = 0;
    small_len_ = 0;
    // All three words, so a copy of a scalar never reads indeterminate bytes.
    u_.words[0] = 0;
    u_.words[1] = 0;
    u_.words[2] = 0;
  }
  bool has_block() const noexcept { return (flags_ & kShared) != 0; }
  // Field by field: a source written a moment ago by narrower stores is then
  // read back by loads of the same widths.
  void copy_fields(const Value& o) noexcept {
    for (std::size_t w = 0; w < 3; ++w) u_.words[w] = o.u_.words[w];
    tag_ = o.tag_;
    flags_ = o.flags_;
    small_len_ = o.small_len_;
  }
  void copy_from(const Value& o) noexcept {
    copy_fields(o);
    if (has_block()) u_.block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void move_from(Value& o) noexcept {
    copy_fields(o);
    o.init_tag(ValueKind::Null);
  }
  void release() noexcept {
    if (has_block()) release_block();
  }
  // The bytes of a kind that has them, held in a shared block.
  std::span<const std::uint8_t> shared_bytes() const noexcept;
  // Drops one reference of the shared block; frees it with the last one.
  void release_block() noexcept;
  // Small texts and blobs inline here; the rest into a shared block.
  static Value bytes_value(ValueKind k, std::span<const std::uint8_t> b, bool may_inline) {
    if (!may_inline || b.size() > kInlineCapacity) return shared_bytes_value(k, b);
    return inline_bytes_value(k, b);
  }
  // One named result, built where the caller's value lives.
  static Value inline_bytes_value(ValueKind k, std::span<const std::uint8_t> b) noexcept {
    Value x(k);
    x.set_inline_bytes(b);
    return x;
  }
  // `b` holds at most kInlineCapacity bytes and the payload words are zero.
  // Copies of fixed widths (overlapping where the length falls between them)
  // instead of a library call for a length known only at run time.
  void set_inline_bytes(std::span<const std::uint8_t> b) noexcept {
    flags_ = kInline;
    const std::size_t n = b.size();
    small_len_ = static_cast<std::uint8_t>(n);
    const std::uint8_t* src = b.data();
    if (n >= 8) {
      std::memcpy(u_.small, src, 8);
      if (n > 16) std::memcpy(u_.small + 8, src + 8, 8);
      std::memcpy(u_.small + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(u_.small, src, 4);
      std::memcpy(u_.small + n - 4, src + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) u_.small[i] = static_cast<char>(src[i]);
    }
  }
  static Value shared_bytes_value(ValueKind k, std::span<const std::uint8_t> b);

  Payload u_;
  std::uint8_t tag_;
  std::uint8_t flags_;
  std::uint8_t small_len_;
};
static_assert(sizeof(Value) == 32, "Value must stay a 32-byte record");
constexpr std::size_t Value::shared_block_byte() noexcept { return offsetof(Value, flags_); }

// The type of a value: the DataType of the same kind; a VECTOR's dimension is
// its full element count.
DataType value_data_type(const Value& v) noexcept;

}  // namespace quorvel::sql
