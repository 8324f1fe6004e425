#pragma once
// Order-preserving key encoding: the bytes of every B+tree key the SQL engine
// writes. Within one type, unsigned byte order of the encodings equals the
// value order; encodings are self-delimiting, so composite keys are plain
// concatenations. The leading type byte (`KeyTag`) is shared with row records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

using ByteBuffer = std::vector<std::uint8_t>;

enum class KeyTag : std::uint8_t {
  Null = 0,
  Blob = 1,
  Text = 2,
  Boolean = 3,
  Integer = 4,
  Real = 5,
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

KeyTag key_tag_of(ValueKind k) noexcept;
// The value kind of a tag byte; false for bytes above 15.
bool value_kind_of_tag(std::uint8_t tag, ValueKind* out) noexcept;

// Appends the encoding of one value. Never fails.
void encode_key_value(const Value& v, ByteBuffer& out);
// Appends the tag and the integer form of v.
void encode_key_integer(std::uint8_t tag, std::int64_t v, ByteBuffer& out);
// Appends the tag and the escaped, terminated form of the bytes.
void encode_key_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, ByteBuffer& out);
// The composite key of a list of values.
ByteBuffer encode_key_values(std::span<const Value> values);
// Appends the encoding of a value as seen under a column collation.
void encode_key_value_collated(const Value& v, Collation c, ByteBuffer& out);

// NoCase: ASCII letters lowered into `scratch` (the result views it); Rtrim:
// a view of `text` without trailing spaces; otherwise `text` itself.
std::string_view fold_text_for_collation(Collation c, std::string_view text, std::string& scratch);
// The form under which equal values under a collation have equal keys.
Value normalize_key_value(const Value& v, Collation c);

struct DecodedKeyValue {
  Value value;
  std::size_t consumed = 0;
};
struct DecodedKeyInteger {
  std::int64_t value = 0;
  std::size_t consumed = 0;
};

SqlResult<DecodedKeyValue> decode_tagged_value(std::span<const std::uint8_t> bytes);
// The same decoding straight into `out`; answers the bytes consumed. `out`
// keeps its value on failure.
SqlResult<std::size_t> decode_tagged_value_into(std::span<const std::uint8_t> bytes, Value& out);
// decode_tagged_value_into with a non-negative INTEGER key, the common key of
// row tables, decoded inline; every other key goes to the general decoder.
inline SqlResult<std::size_t> decode_tagged_key_into(std::span<const std::uint8_t> bytes, Value& out) {
  if (bytes.size() >= 2 && bytes[0] == 4 && bytes[1] >= 128 && bytes[1] <= 136) {
    const std::size_t n = bytes[1] - 128u;
    if (bytes.size() - 2 >= n && (n < 8 || (bytes[2] & 0x80) == 0)) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[2 + i];
      out = Value::integer(static_cast<std::int64_t>(v));
      return 2 + n;
    }
  }
  return decode_tagged_value_into(bytes, out);
}
SqlResult<DecodedKeyInteger> decode_key_integer(std::span<const std::uint8_t> bytes);
// Decodes n values from the start of a composite key; later bytes are ignored.
SqlResult<std::vector<Value>> decode_key_values(std::span<const std::uint8_t> bytes, std::size_t n);

}  // namespace quorvel::sql
