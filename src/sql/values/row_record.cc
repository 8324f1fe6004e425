/*
 * Turns rows of SQL values into byte records and back. encode_row appends a header, a NULL bitmap
 * and the entries that encode_value writes. Entries carry no offsets, so readers walk them in
 * column order, using column_extent to find where each one ends. decode_row_columns decodes a
 * chosen set of columns in one such walk, while locate_column_entry only finds one. Arrays nest:
 * their elements are written by encode_value and read through decode_column_payload, so both
 * directions recurse. The size functions and the put functions describe the same layout and must
 * change together.
 */
#include "sql/values/row_record.h"

#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "sql/values/utf8.h"

namespace quorvel::sql {

namespace {

// Width of a fixed-width tag (3..9), else 0.
std::size_t fixed_width(std::uint8_t tag) noexcept {
  // A result of 0 tells callers that a u32 length precedes the payload; unknown tags are treated
  // the same way, so a walk can step over them.
  switch (tag) {
    case 3: return 1;
    case 4:
    case 5:
    case 6:
    case 8: return 8;
    case 7: return 4;
    case 9: return 16;
    default: return 0;
  }
}

// Copies bytes instead of storing through a cast pointer, because a field can start at any offset
// in the buffer.
template <class T>
void put_le(ByteBuffer& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));  // the engine runs on little-endian hosts
}
// The caller must already have checked that sizeof(T) bytes remain at `p`.
template <class T>
T get_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Payload length of a variable-width value (without tag and length field).
SqlResult<std::uint64_t> payload_size(const Value& v);

// Must return exactly the number of bytes put_array_payload appends, because the length is written
// before the elements. For {NULL, TRUE, 'abc'}: 4 for the count, 1 for the NULL marker, 3 for the
// boolean (marker, tag, payload) and 9 for the text (marker, tag, u32 length, 3 bytes), 17 in all.
SqlResult<std::uint64_t> array_payload_size(const Value& v) {
  std::uint64_t total = 4;
  for (const Value& e : v.as_array()) {
    if (e.is_null()) {
      total += 1;
      continue;
    }
    const std::size_t w = fixed_width(static_cast<std::uint8_t>(key_tag_of(e.kind())));
    if (w != 0) {
      total += 2 + w;
      continue;
    }
    auto n = payload_size(e);
    if (!n) return n;
    total += 6 + *n;
  }
  return total;
}

SqlResult<std::uint64_t> payload_size(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Array: return array_payload_size(v);
    case ValueKind::Vector: {
      const std::size_t n = v.as_vector().size();
      // The dimension is stored as a u16, so a larger one would be cut short by the cast in
      // put_payload.
      if (n > 0xFFFF) return fail_invalid(fmt::format("vector dimension {} exceeds 65535", n));
      return 4 * static_cast<std::uint64_t>(n) + 2;
    }
    default: return static_cast<std::uint64_t>(v.as_bytes().size());
  }
}

// The check comes before the write, so a refused length adds nothing to `out`.
SqlStatus put_length(ByteBuffer& out, std::uint64_t n) {
  if (n > 0xFFFFFFFFull) return fail_invalid(fmt::format("column value of {} bytes exceeds 4294967295", n));
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(n));
  return {};
}

SqlStatus put_payload(const Value& v, ByteBuffer& out);

// A NULL element is the lone marker 0xFF; others are 0x00 followed by a complete tagged entry. A
// failing element leaves the bytes already appended in `out`.
SqlStatus put_array_payload(const Value& v, ByteBuffer& out) {
  auto elems = v.as_array();
  if (elems.size() > 0xFFFFFFFFull) return fail_invalid("array has more than 4294967295 elements");
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(elems.size()));
  for (const Value& e : elems) {
    if (e.is_null()) {
      out.push_back(0xFF);
      continue;
    }
    out.push_back(0x00);
    if (auto s = encode_value(e, out); !s) return s;
  }
  return {};
}

SqlStatus put_payload(const Value& v, ByteBuffer& out) {
  switch (v.kind()) {
    case ValueKind::Boolean: out.push_back(v.as_boolean() ? 1 : 0); return {};
    case ValueKind::Integer:
    case ValueKind::Time:
    case ValueKind::Timestamp: put_le<std::int64_t>(out, v.as_integer()); return {};
    case ValueKind::Real: put_le<std::uint64_t>(out, std::bit_cast<std::uint64_t>(v.as_real())); return {};
    case ValueKind::Date: put_le<std::int32_t>(out, v.as_date()); return {};
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      put_le<std::int32_t>(out, iv.months);
      put_le<std::int32_t>(out, iv.days);
      put_le<std::int64_t>(out, iv.micros);
      return {};
    }
    case ValueKind::Array: {
      // Each nested array is sized again when its own turn to be written comes, so deep nesting
      // repeats the sizing work once per level.
      auto n = array_payload_size(v);
      if (!n) return std::unexpected(std::move(n.error()));
      if (auto s = put_length(out, *n); !s) return s;
      return put_array_payload(v, out);
    }
    case ValueKind::Vector: {
      auto f = v.as_vector();
      // Sizing first also enforces the 65535 limit on which the u16 cast below relies.
      auto n = payload_size(v);
      if (!n) return std::unexpected(std::move(n.error()));
      if (auto s = put_length(out, *n); !s) return s;
      put_le<std::uint16_t>(out, static_cast<std::uint16_t>(f.size()));
      const std::size_t at = out.size();
      out.resize(at + f.size() * 4);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!f.empty()) std::memcpy(out.data() + at, f.data(), f.size() * 4);
      return {};
    }
    default: {
      auto b = v.as_bytes();
      if (auto s = put_length(out, b.size()); !s) return s;
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
  }
}

}  // namespace

// The tag is appended before the payload is checked, so on failure `out` may end in a partial
// entry that the caller has to cut off, as encode_row does.
SqlStatus encode_value(const Value& v, ByteBuffer& out) {
  if (v.is_null()) return fail_invalid("NULL has no column entry");
  out.push_back(static_cast<std::uint8_t>(key_tag_of(v.kind())));
  return put_payload(v, out);
}

// For (INTEGER 7, NULL, TRUE) the header is 0x8003, the bitmap one byte 0x02, then come 9 bytes
// for the integer and 2 for the boolean: 14 bytes. The NULL has a bitmap bit but no entry.
SqlStatus encode_row(std::span<const Value> physical, ByteBuffer& out) {
  const std::size_t c = physical.size();
  // The limit keeps the count within 15 bits, clear of the format flag.
  if (c > kMaxPhysicalColumns) return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  const std::size_t start = out.size();
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(c | kRowFormatFlag));
  // Kept as an index, not a pointer, since appending entries can reallocate the buffer.
  const std::size_t bitmap = out.size();
  out.resize(bitmap + (c + 7) / 8, 0);
  for (std::size_t i = 0; i < c; ++i) {
    if (physical[i].is_null()) {
      out[bitmap + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      continue;
    }
    if (auto s = encode_value(physical[i], out); !s) {
      // Drops the partial record, so a failed call leaves `out` at its former length with earlier
      // contents intact.
      out.resize(start);
      return s;
    }
  }
  return {};
}

namespace {

// The extent of the entry at `pos`: nullptr, or the text of the fault.
inline const char* column_extent(std::span<const std::uint8_t> record, std::size_t pos, bool format_flag,
                                 ColumnSpan& out) noexcept {
  if (pos >= record.size()) return "truncated column data";
  const std::uint8_t tag = record[pos];
  std::size_t at = pos + 1;
  // Without the format flag even fixed-width entries carry a length field, so the tag's width is
  // used only when the flag is set.
  std::size_t len = format_flag ? fixed_width(tag) : 0;
  if (len == 0) {
    if (record.size() - at < 4) return "truncated column data";
    len = get_le<std::uint32_t>(record.data() + at);
    at += 4;
  }
  // `at` never exceeds the record size here, so the subtraction cannot wrap, whereas `at + len`
  // might on a narrow size_t. `out` is written only once the whole entry is known to fit.
  if (record.size() - at < len) return "truncated column value";
  out = ColumnSpan{record.subspan(at, len), tag, at + len};
  return nullptr;
}

}  // namespace

SqlResult<ColumnSpan> encoded_column_span(std::span<const std::uint8_t> record, std::size_t pos, bool format_flag) {
  ColumnSpan span;
  if (const char* fault = column_extent(record, pos, format_flag, span)) return fail_invalid(fault);
  return span;
}

ColumnEntry locate_column_entry(std::span<const std::uint8_t> record, std::size_t slot) noexcept {
  using State = ColumnEntry::State;
  ColumnEntry out;
  // `state` starts as Malformed, so the bare early returns report a record that is too short.
  if (record.size() < 2) return out;
  const auto h = get_le<std::uint16_t>(record.data());
  const std::size_t count = h & 0x7FFF;
  const bool flag = (h & kRowFormatFlag) != 0;
  const std::size_t bitmap_len = (count + 7) / 8;
  if (record.size() < 2 + bitmap_len) return out;
  if (slot >= count) {
    out.state = State::Absent;
    return out;
  }
  const std::uint8_t* bitmap = record.data() + 2;
  std::size_t pos = 2 + bitmap_len;
  // The loop needs no bound on `j`: `slot` is below `count`, so it returns at `slot` at the
  // latest. With the 14-byte record above and slot 2, the integer at 3 moves `pos` to 12, the NULL
  // leaves it there, and the boolean is found at 12.
  for (std::size_t j = 0;; ++j) {
    if (((bitmap[j / 8] >> (j % 8)) & 1) != 0) {
      if (j == slot) {
        out.state = State::Null;
        return out;
      }
      continue;
    }
    if (column_extent(record, pos, flag, out.span) != nullptr) return out;
    if (j == slot) {
      out.state = State::Found;
      return out;
    }
    pos = out.span.next;
  }
}

SqlResult<Value> decode_vector_payload(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return fail_invalid("truncated vector");
  const std::size_t n = get_le<std::uint16_t>(p.data());
  // `n` is at most 65535, so the product stays small. The floats are then copied out because the
  // payload may be unaligned.
  if (p.size() < 4 * n + 2) return fail_invalid("truncated vector payload");
  std::vector<float> f(n);
  if (n != 0) std::memcpy(f.data(), p.data() + 2, 4 * n);
  return Value::vector(f);
}

SqlResult<Value> decode_array_payload(std::span<const std::uint8_t> p) {
  const ArrayNesting nesting;
  // Nested arrays re-enter here through decode_column_payload, so the depth is tested before any
  // element is read.
  if (nesting.too_deep()) return fail_invalid(fmt::format("array nesting exceeds {} levels", kArrayMaxDepth));
  if (p.size() < 4) return fail_invalid("truncated array length");
  const std::uint32_t n = get_le<std::uint32_t>(p.data());
  // Every element takes at least its marker byte, so a count above the remaining bytes cannot be
  // right. Testing this first keeps a corrupt count from driving a huge reserve: a 10-byte payload
  // can claim at most 6 elements.
  if (p.size() - 4 < n) return fail_invalid("truncated array elements");
  std::vector<Value> elems;
  elems.reserve(n);
  std::size_t q = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (q >= p.size()) return fail_invalid("truncated array elements");
    const std::uint8_t marker = p[q];
    if (marker == 0xFF) {
      elems.emplace_back();
      q += 1;
      continue;
    }
    if (marker != 0x00) return fail_invalid("invalid array element marker");
    if (q + 1 >= p.size()) return fail_invalid("truncated array element");
    const std::uint8_t tag = p[q + 1];
    // Elements use the short fixed-width form whatever the record's format flag says; the flag is
    // not passed down here.
    std::size_t w = fixed_width(tag);
    std::size_t at = q + 2;
    if (w != 0) {
      if (p.size() - at < w) return fail_invalid("truncated fixed-width array element");
    } else {
      // Six bytes are the marker, the tag and the u32 length.
      if (p.size() - q < 6) return fail_invalid("truncated array element length");
      w = get_le<std::uint32_t>(p.data() + at);
      at += 4;
      if (p.size() - at < w) return fail_invalid("truncated variable-width array element");
    }
    auto v = decode_column_payload(tag, p.subspan(at, w));
    if (!v) return v;
    elems.push_back(std::move(*v));
    q = at + w;
  }
  return Value::array(std::move(elems));
}

SqlStatus decode_column_payload_into(std::uint8_t tag, std::span<const std::uint8_t> p, Value& out) {
  const std::size_t w = fixed_width(tag);
  // A record without the format flag states its own length for fixed-width values, which may
  // disagree with the tag. The fixed-size reads in the switch depend on this test.
  if (w != 0 && p.size() != w) return fail_invalid("invalid fixed-width column length");
  switch (tag) {
    case 1: out.assign_bytes(ValueKind::Blob, p); return {};
    case 2:
      if (!is_valid_utf8(p)) return fail_invalid("invalid UTF-8 in column");
      out.assign_bytes(ValueKind::Text, p);
      return {};
    case 3: out = Value::boolean(p[0] != 0); return {};
    case 4: out = Value::integer(get_le<std::int64_t>(p.data())); return {};
    case 5: out = Value::real(std::bit_cast<double>(get_le<std::uint64_t>(p.data()))); return {};
    case 6: out = Value::time(get_le<std::int64_t>(p.data())); return {};
    case 7: out = Value::date(get_le<std::int32_t>(p.data())); return {};
    case 8: out = Value::timestamp(get_le<std::int64_t>(p.data())); return {};
    case 9:
      out = Value::interval(get_le<std::int32_t>(p.data()), get_le<std::int32_t>(p.data() + 4),
                            get_le<std::int64_t>(p.data() + 8));
      return {};
    case 10:
      if (!is_valid_utf8(p)) return fail_invalid("invalid UTF-8 in JSON column");
      out.assign_bytes(ValueKind::Json, p);
      return {};
    case 11: out = Value::jsonb(p); return {};
    case 12: out = Value::tsvector(p); return {};
    case 13: out = Value::tsquery(p); return {};
    case 14:
    case 15: {
      // Decoding goes to a temporary first, so a fault deep in an array leaves `out` untouched.
      auto v = tag == 14 ? decode_array_payload(p) : decode_vector_payload(p);
      if (!v) return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    }
    default: return fail_invalid(fmt::format("unknown column type tag: {}", tag));
  }
}

SqlResult<Value> decode_column_payload(std::uint8_t tag, std::span<const std::uint8_t> p) {
  Value v;
  if (auto s = decode_column_payload_into(tag, p, v); !s) return std::unexpected(std::move(s.error()));
  return v;
}

SqlResult<std::uint16_t> row_record_column_count(std::span<const std::uint8_t> record) {
  if (record.size() < 2) return fail_invalid("row data too short");
  // Masks off the format flag: 0x8003 gives 3.
  return static_cast<std::uint16_t>(get_le<std::uint16_t>(record.data()) & 0x7FFF);
}

// Walks columns and `wanted` side by side, moving `w` on at each match and stopping once all are
// served. `wanted` must be strictly ascending: a repeated or smaller position would never match
// again and would block those after it.
SqlStatus decode_row_columns(std::span<const std::uint8_t> record, std::span<const std::uint16_t> wanted,
                             std::span<const std::size_t> slots, std::span<Value> out) {
  if (slots.size() < wanted.size()) return fail_invalid("row decode slot out of range");
  if (record.size() < 2) return fail_invalid("row data too short");
  const std::uint16_t header = get_le<std::uint16_t>(record.data());
  const std::size_t c = header & 0x7FFF;
  const bool flag = (header & kRowFormatFlag) != 0;
  const std::size_t bitmap_len = (c + 7) / 8;
  if (record.size() < 2 + bitmap_len) return fail_invalid("truncated null bitmap");
  const std::uint8_t* bitmap = record.data() + 2;
  std::size_t pos = 2 + bitmap_len;
  std::size_t w = 0;
  const std::uint8_t* bytes = record.data();
  const std::size_t size = record.size();
  for (std::size_t j = 0; j < c && w < wanted.size(); ++j) {
    const bool want = wanted[w] == j;
    // Slots are checked as their column is reached, so one for a position past the column count is
    // not looked at.
    if (want && slots[w] >= out.size()) return fail_invalid("row decode slot out of range");
    if ((bitmap[j / 8] >> (j % 8)) & 1) {
      if (want) {
        out[slots[w]] = Value();
        ++w;
      }
      continue;
    }
    // INTEGER, REAL and TEXT entries that fit the record are decoded here in
    // place; every other entry, and any entry that runs past the record,
    // takes the general path below (which also words the faults).
    if (flag && pos < size) {
      const std::uint8_t tag = bytes[pos];
      // More than 8 bytes left means the tag and its 8-byte payload both fit.
      if ((tag == 4 || tag == 5) && size - pos > 8) {
        if (want) {
          const std::uint64_t bits = get_le<std::uint64_t>(bytes + pos + 1);
          out[slots[w]] = tag == 4 ? Value::integer(static_cast<std::int64_t>(bits)) : Value::real(std::bit_cast<double>(bits));
          ++w;
        }
        pos += 9;
        continue;
      }
      if (tag == 2 && size - pos > 4) {
        const std::size_t len = get_le<std::uint32_t>(bytes + pos + 1);
        // Compares by subtraction, so a huge stored length cannot wrap the sum. If the text does
        // not fit, control falls through to column_extent, which reports it.
        if (size - pos - 5 >= len) {
          if (want) {
            const std::span<const std::uint8_t> text(bytes + pos + 5, len);
            // Only wanted text is validated; a skipped column is stepped over by its length alone.
            if (!is_valid_utf8(text)) return fail_invalid("invalid UTF-8 in column");
            out[slots[w]].assign_bytes(ValueKind::Text, text);
            ++w;
          }
          pos += 5 + len;
          continue;
        }
      }
    }
    ColumnSpan span;
    if (const char* fault = column_extent(record, pos, flag, span)) return fail_invalid(fault);
    if (want) {
      if (auto s = decode_column_payload_into(span.tag, span.payload, out[slots[w]]); !s) return s;
      ++w;
    }
    pos = span.next;
  }
  return {};
}

}  // namespace quorvel::sql
