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

  Value() noexcept { init_tag(ValueKind::Null); }
  Value(const Value& o) noexcept { copy_from(o); }
  Value(Value&& o) noexcept { move_from(o); }
  Value& operator=(const Value& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value() { release(); }

  // --- construction
  static Value null() noexcept { return Value(); }
  static Value integer(std::int64_t v) noexcept;
  static Value real(double v) noexcept;
  static Value boolean(bool v) noexcept;
  static Value time(std::int64_t micros) noexcept;
  static Value date(std::int32_t days) noexcept;
  static Value timestamp(std::int64_t micros) noexcept;
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) noexcept;
  static Value interval(Interval iv) noexcept { return interval(iv.months, iv.days, iv.micros); }
  static Value text(std::string_view s);
  static Value text(const char* s) { return text(std::string_view(s)); }
  static Value text(std::string&& s) { return text(std::string_view(s)); }
  // A JSON value from text the caller has already validated (`validate_json_text`).
  static Value json(std::string_view s);
  static Value blob(std::span<const std::uint8_t> b);
  static Value blob(std::string_view b) { return blob(as_bytes(b)); }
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
  // Text, Json, Blob, Jsonb, TsVector, TsQuery: the payload bytes.
  std::span<const std::uint8_t> as_bytes() const noexcept;
  std::string_view as_text() const noexcept;  // the same bytes as characters
  std::span<const Value> as_array() const noexcept;
  std::span<const float> as_vector() const noexcept;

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
  enum : std::uint8_t { kInline = 1, kShared = 2 };

  union Payload {
    Payload() noexcept : i(0) {}
    std::int64_t i;
    double r;
    std::uint8_t b;
    std::int32_t d;
    Interval iv;
    char small[kInlineCapacity];
    detail::SharedBlock* block;
  };

  void init_tag(ValueKind k) noexcept {
    tag_ = static_cast<std::uint8_t>(k);
    flags_ = 0;
    small_len_ = 0;
    u_.i = 0;
  }
  bool has_block() const noexcept { return (flags_ & kShared) != 0; }
  void copy_from(const Value& o) noexcept;
  void move_from(Value& o) noexcept;
  void release() noexcept;
  static Value bytes_value(ValueKind k, std::span<const std::uint8_t> b, bool may_inline);

  Payload u_;
  std::uint8_t tag_;
  std::uint8_t flags_;
  std::uint8_t small_len_;
};
static_assert(sizeof(Value) == 32, "Value must stay a 32-byte record");

// The type of a value: the DataType of the same kind; a VECTOR's dimension is
// its full element count.
DataType value_data_type(const Value& v) noexcept;

}  // namespace quorvel::sql
