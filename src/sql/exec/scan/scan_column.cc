/*
 * Reads chosen columns out of an encoded row record and compares them with constants. A record is
 * a two-byte header, a null bitmap and then one entry per non-NULL column, so reaching a column by
 * walking means stepping over the entries before it. Decoding yields cells whose byte spans point
 * into the record, which must therefore outlive them. ARRAY and VECTOR payloads stay encoded in
 * the cell until a comparison or a conversion to Value needs them, so errors in their contents
 * surface only then.
 */
#include "sql/exec/scan/scan_column.h"

#include <cstring>

#include <fmt/format.h>

#include "sql/values/compare.h"
#include "sql/values/row_record.h"
#include "sql/values/utf8.h"

namespace quorvel::sql {

namespace {

// Copies through memcpy because a payload can start at any address, where a direct typed read
// could be misaligned. The caller checks that sizeof(T) bytes are there.
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The parsed front of a record; `bitmap` points into the record's own bytes.
struct RecordHeader {
  std::size_t count = 0;
  bool flag = false;
  const std::uint8_t* bitmap = nullptr;
  std::size_t data = 0;  // offset of the first column entry
};

// The low 15 bits of the header hold the column count, and the flag is passed on to the entry
// decoder. With 9 columns the bitmap takes (9 + 7) / 8 = 2 bytes, so the first entry starts at
// offset 4.
SqlResult<RecordHeader> read_header(std::span<const std::uint8_t> record) {
  if (record.size() < 2) return fail_invalid("row data too short");
  const auto h = load_le<std::uint16_t>(record.data());
  RecordHeader r;
  r.count = h & 0x7FFF;
  r.flag = (h & kRowFormatFlag) != 0;
  const std::size_t bitmap_len = (r.count + 7) / 8;
  if (record.size() < 2 + bitmap_len) return fail_invalid("truncated null bitmap");
  r.bitmap = record.data() + 2;
  r.data = 2 + bitmap_len;
  return r;
}

// Bits run from the lowest upward: column 10 is bit 2 of byte 1. There is no range check, so `j`
// must be below the column count.
bool is_null_bit(const RecordHeader& h, std::size_t j) noexcept { return ((h.bitmap[j / 8] >> (j % 8)) & 1) != 0; }

// Puts an interval on one microsecond scale with a month counted as 30 days, so 1 month equals 30
// days. The sum needs 128 bits: the largest month count alone gives about 5.6e21, far beyond a
// 64-bit integer.
__int128 interval_total(std::int32_t months, std::int32_t days, std::int64_t micros) noexcept {
  return static_cast<__int128>(months) * 2592000000000LL + static_cast<__int128>(days) * 86400000000LL + micros;
}

template <class T>
CellOrder order_of(T a, T b) noexcept {
  return a < b ? CellOrder::Less : (b < a ? CellOrder::Greater : CellOrder::Equal);
}

// An INTEGER or REAL cell against a number, compared exactly; NaN is unordered.
CellOrder numeric_order(const ColumnCell& c, const Value& k) noexcept {
  if (c.kind != ColumnCell::Kind::Integer && c.kind != ColumnCell::Kind::Real) return CellOrder::Incomparable;
  const Value v = c.kind == ColumnCell::Kind::Integer ? Value::integer(c.i) : Value::real(c.r);
  const std::partial_ordering o = compare_numeric(v, k);
  if (o == std::partial_ordering::unordered) return CellOrder::Incomparable;
  return o < 0 ? CellOrder::Less : (o > 0 ? CellOrder::Greater : CellOrder::Equal);
}

// Unsigned bytewise order; when one side is a prefix of the other, the shorter comes first, so
// "ab" sorts before "abc". An empty span may carry a null pointer, so memcmp is skipped for zero
// length.
CellOrder bytes_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? CellOrder::Less : CellOrder::Greater;
  return order_of(a.size(), b.size());
}

CellOrder from_weak(std::weak_ordering o) noexcept {
  return o < 0 ? CellOrder::Less : (o > 0 ? CellOrder::Greater : CellOrder::Equal);
}

bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The Value kind a byte-carrying cell kind compares with.
ValueKind bytes_kind(ColumnCell::Kind k) noexcept {
  switch (k) {
    case ColumnCell::Kind::Text: return ValueKind::Text;
    case ColumnCell::Kind::Blob: return ValueKind::Blob;
    case ColumnCell::Kind::Json: return ValueKind::Json;
    case ColumnCell::Kind::Jsonb: return ValueKind::Jsonb;
    case ColumnCell::Kind::TsVector: return ValueKind::TsVector;
    case ColumnCell::Kind::TsQuery: return ValueKind::TsQuery;
    default: return ValueKind::Null;
  }
}

}  // namespace

// Tags follow the stored format and differ from the numbers of ColumnCell::Kind: tag 1 is a blob,
// while Kind 1 is Integer. Fixed-width types must match their length exactly before any byte is
// loaded. Text and JSON are checked for valid UTF-8 here, whereas the other variable-length
// payloads are accepted unexamined.
SqlResult<ColumnCell> decode_column_value(std::uint8_t tag, std::span<const std::uint8_t> p) {
  using K = ColumnCell::Kind;
  ColumnCell c;
  auto fixed = [&](std::size_t w) -> SqlStatus {
    if (p.size() != w) return fail_invalid("invalid fixed-width column length");
    return {};
  };
  switch (tag) {
    case 1: c.kind = K::Blob; c.bytes = p; return c;
    case 2:
      if (!is_valid_utf8(p)) return fail_invalid("invalid UTF-8 in column");
      c.kind = K::Text;
      c.bytes = p;
      return c;
    case 3:
      if (auto s = fixed(1); !s) return std::unexpected(s.error());
      c.kind = K::Boolean;
      c.b = p[0] != 0;
      return c;
    case 4:
    case 6:
    case 8:
      if (auto s = fixed(8); !s) return std::unexpected(s.error());
      c.kind = tag == 4 ? K::Integer : (tag == 6 ? K::Time : K::Timestamp);
      c.i = load_le<std::int64_t>(p.data());
      return c;
    case 5:
      if (auto s = fixed(8); !s) return std::unexpected(s.error());
      c.kind = K::Real;
      c.r = load_le<double>(p.data());
      return c;
    case 7:
      if (auto s = fixed(4); !s) return std::unexpected(s.error());
      c.kind = K::Date;
      c.i = load_le<std::int32_t>(p.data());
      return c;
    case 9:
      if (auto s = fixed(16); !s) return std::unexpected(s.error());
      c.kind = K::Interval;
      // Sixteen bytes: months at 0, days at 4, microseconds at 8.
      c.months = load_le<std::int32_t>(p.data());
      c.days = load_le<std::int32_t>(p.data() + 4);
      c.i = load_le<std::int64_t>(p.data() + 8);
      return c;
    case 10:
      if (!is_valid_utf8(p)) return fail_invalid("invalid UTF-8 in JSON column");
      c.kind = K::Json;
      c.bytes = p;
      return c;
    case 11: c.kind = K::Jsonb; c.bytes = p; return c;
    case 12: c.kind = K::TsVector; c.bytes = p; return c;
    case 13: c.kind = K::TsQuery; c.bytes = p; return c;
    case 14: c.kind = K::Array; c.bytes = p; return c;
    case 15: c.kind = K::Vector; c.bytes = p; return c;
    default: return fail_invalid(fmt::format("unknown column type tag: {}", tag));
  }
}

// Tries the direct lookup first and walks the record only if that reports a malformed entry. An
// absent slot is kept apart from a stored NULL, which comes back as a Null cell with `absent`
// false, so the caller can treat a row older than the column differently.
SqlResult<DecodedColumn> decode_row_column(std::span<const std::uint8_t> record, std::size_t slot) {
  DecodedColumn out;
  const ColumnEntry entry = locate_column_entry(record, slot);
  switch (entry.state) {
    case ColumnEntry::State::Absent:
      out.absent = true;
      return out;
    case ColumnEntry::State::Null:
      return out;
    case ColumnEntry::State::Found: {
      auto c = decode_column_value(entry.span.tag, entry.span.payload);
      if (!c) return std::unexpected(std::move(c.error()));
      out.cell = *c;
      return out;
    }
    case ColumnEntry::State::Malformed:
      break;  // the walk below names the fault
  }
  auto h = read_header(record);
  if (!h) return std::unexpected(std::move(h.error()));
  // Must come before the walk: the loop has no bound of its own and relies on `slot` being below
  // the count to end.
  if (slot >= h->count) {
    out.absent = true;
    return out;
  }
  std::size_t pos = h->data;
  for (std::size_t j = 0;; ++j) {
    // A NULL column has a bitmap bit but no entry, so `pos` stays where it is.
    if (is_null_bit(*h, j)) {
      if (j == slot) return out;
      continue;
    }
    auto span = encoded_column_span(record, pos, h->flag);
    if (!span) return std::unexpected(std::move(span.error()));
    if (j == slot) {
      auto c = decode_column_value(span->tag, span->payload);
      if (!c) return std::unexpected(std::move(c.error()));
      out.cell = *c;
      return out;
    }
    pos = span->next;
  }
}

// `out` needs room for one cell per slot. After an error it may already hold some of the cells,
// but a false result leaves it untouched.
SqlResult<bool> decode_row_cells(std::span<const std::uint8_t> record, std::span<const std::uint16_t> slots,
                                 std::span<ColumnCell> out) {
  auto h = read_header(record);
  if (!h) return std::unexpected(std::move(h.error()));
  // The slots ascend, so checking the last one covers them all.
  if (!slots.empty() && slots.back() >= h->count) return false;
  std::size_t pos = h->data;
  std::size_t next = 0;
  // Ends once the last wanted slot is filled, leaving later columns unread. For slots {1, 3},
  // columns 0 and 2 are only stepped over. A repeated or descending slot would never match again,
  // and the walk would run past the bitmap.
  for (std::size_t j = 0; next < slots.size(); ++j) {
    const bool wanted = slots[next] == j;
    if (is_null_bit(*h, j)) {
      if (wanted) out[next++] = ColumnCell{};
      continue;
    }
    auto span = encoded_column_span(record, pos, h->flag);
    if (!span) return std::unexpected(std::move(span.error()));
    if (wanted) {
      auto c = decode_column_value(span->tag, span->payload);
      if (!c) return std::unexpected(std::move(c.error()));
      out[next++] = *c;
    }
    pos = span->next;
  }
  return true;
}

// Unlike decode_row_cells, a slot past the end of the record is no reason to stop early: `out`
// starts as all NULL, and slots that are NULL or never reached keep that. A 3-column record read
// for slots {1, 5} gives column 1 and a NULL.
SqlResult<std::vector<Value>> decode_row_columns_owned(std::span<const std::uint8_t> record,
                                                       std::span<const std::uint16_t> slots) {
  auto h = read_header(record);
  if (!h) return std::unexpected(std::move(h.error()));
  std::vector<Value> out(slots.size());
  std::size_t pos = h->data;
  std::size_t w = 0;
  for (std::size_t j = 0; j < h->count && w < slots.size(); ++j) {
    const bool want = slots[w] == j;
    if (is_null_bit(*h, j)) {
      if (want) ++w;
      continue;
    }
    auto span = encoded_column_span(record, pos, h->flag);
    if (!span) return std::unexpected(std::move(span.error()));
    if (want) {
      auto v = decode_column_payload(span->tag, span->payload);
      if (!v) return std::unexpected(std::move(v.error()));
      out[w++] = std::move(*v);
    }
    pos = span->next;
  }
  return out;
}

// Only the ARRAY and VECTOR cases can fail, since their payloads are first decoded here.
SqlResult<Value> materialize_value(const ColumnCell& c) {
  using K = ColumnCell::Kind;
  switch (c.kind) {
    case K::Null: return Value();
    case K::Integer: return Value::integer(c.i);
    case K::Real: return Value::real(c.r);
    case K::Boolean: return Value::boolean(c.b);
    case K::Time: return Value::time(c.i);
    // Narrowing loses nothing for a decoded date, which was loaded from 32 bits.
    case K::Date: return Value::date(static_cast<std::int32_t>(c.i));
    case K::Timestamp: return Value::timestamp(c.i);
    case K::Interval: return Value::interval(c.months, c.days, c.i);
    case K::Text: return Value::text(c.text());
    case K::Json: return Value::json(c.text());
    case K::Blob: return Value::blob(c.bytes);
    case K::Jsonb: return Value::jsonb(c.bytes);
    case K::TsVector: return Value::tsvector(c.bytes);
    case K::TsQuery: return Value::tsquery(c.bytes);
    case K::Array: return decode_array_payload(c.bytes);
    case K::Vector: return decode_vector_payload(c.bytes);
  }
  return Value();
}

// Apart from INTEGER against REAL, a constant of another kind is simply unequal, with no
// conversion tried. The kind test comes first on each line because it guards the typed accessor
// after it. A NULL cell equals nothing, not even a NULL constant.
SqlResult<bool> cell_equals(const ColumnCell& c, const Value& k) {
  using K = ColumnCell::Kind;
  switch (c.kind) {
    case K::Integer:
    case K::Real:
      // Exactly, as the value order compares INTEGER with REAL.
      return numeric_order(c, k) == CellOrder::Equal;
    case K::Boolean: return k.is(ValueKind::Boolean) && k.as_boolean() == c.b;
    case K::Time: return k.is(ValueKind::Time) && k.as_time() == c.i;
    case K::Date: return k.is(ValueKind::Date) && k.as_date() == c.i;
    case K::Timestamp: return k.is(ValueKind::Timestamp) && k.as_timestamp() == c.i;
    case K::Text:
    case K::Blob:
    case K::Json:
    case K::Jsonb:
    case K::TsVector:
    case K::TsQuery: return k.is(bytes_kind(c.kind)) && bytes_equal(c.bytes, k.as_bytes());
    case K::Interval: {
      if (!k.is(ValueKind::Interval)) return false;
      const Interval iv = k.as_interval();
      // Compares totals rather than fields, so 1 month and 30 days count as equal.
      return interval_total(c.months, c.days, c.i) == interval_total(iv.months, iv.days, iv.micros);
    }
    case K::Array: {
      if (!k.is(ValueKind::Array)) return false;
      auto v = decode_array_payload(c.bytes);
      if (!v) return std::unexpected(std::move(v.error()));
      return Value::compare(*v, k) == 0;
    }
    case K::Vector: {
      if (!k.is(ValueKind::Vector)) return false;
      auto v = decode_vector_payload(c.bytes);
      if (!v) return std::unexpected(std::move(v.error()));
      return Value::eq(*v, k);
    }
    case K::Null: return false;
  }
  return false;
}

// Gives Incomparable instead of an error when the kinds do not match. Two NULLs are Equal here,
// unlike in cell_equals.
SqlResult<CellOrder> cell_order(const ColumnCell& c, const Value& k) {
  using K = ColumnCell::Kind;
  if (c.kind == K::Array && k.is(ValueKind::Array)) {
    auto v = decode_array_payload(c.bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    return from_weak(Value::compare(*v, k));
  }
  if (c.kind == K::Vector && k.is(ValueKind::Vector)) {
    auto v = decode_vector_payload(c.bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    return from_weak(Value::compare_general(*v, k));
  }
  // Takes every numeric constant, so a text or date cell against a number ends as Incomparable
  // inside numeric_order.
  if (k.is(ValueKind::Integer) || k.is(ValueKind::Real)) return numeric_order(c, k);
  switch (c.kind) {
    case K::Text:
    case K::Blob:
    case K::Json:
    case K::Jsonb:
    case K::TsVector:
    case K::TsQuery:
      if (k.is(bytes_kind(c.kind))) return bytes_order(c.bytes, k.as_bytes());
      return CellOrder::Incomparable;
    case K::Boolean:
      if (k.is(ValueKind::Boolean)) return order_of(c.b, k.as_boolean());
      return CellOrder::Incomparable;
    case K::Time:
      if (k.is(ValueKind::Time)) return order_of(c.i, k.as_time());
      return CellOrder::Incomparable;
    case K::Date:
      // The type is spelled out so that both sides convert to the 64-bit type the cell stores.
      if (k.is(ValueKind::Date)) return order_of<std::int64_t>(c.i, k.as_date());
      return CellOrder::Incomparable;
    case K::Timestamp:
      if (k.is(ValueKind::Timestamp)) return order_of(c.i, k.as_timestamp());
      return CellOrder::Incomparable;
    case K::Interval: {
      if (!k.is(ValueKind::Interval)) return CellOrder::Incomparable;
      const Interval iv = k.as_interval();
      return order_of(interval_total(c.months, c.days, c.i), interval_total(iv.months, iv.days, iv.micros));
    }
    case K::Null: return k.is_null() ? CellOrder::Equal : CellOrder::Incomparable;
    // Reached by a number against a non-numeric constant, and by an ARRAY or VECTOR against
    // another kind.
    default: return CellOrder::Incomparable;
  }
}

bool compare_values_op(const Value& a, BinaryOpKind op, const Value& b) noexcept {
  // NULL makes even `<>` false, so this test must precede the negation below.
  if (a.is_null() || b.is_null()) return false;
  std::weak_ordering o = std::weak_ordering::equivalent;
  const bool arrays = a.is(ValueKind::Array) && b.is(ValueKind::Array);
  switch (op) {
    case BinaryOpKind::Eq: return arrays ? Value::compare(a, b) == 0 : Value::eq(a, b);
    case BinaryOpKind::NotEq: return arrays ? Value::compare(a, b) != 0 : !Value::eq(a, b);
    case BinaryOpKind::Lt:
    case BinaryOpKind::Gt:
    case BinaryOpKind::LtEq:
    case BinaryOpKind::GtEq: o = arrays ? Value::compare(a, b) : Value::compare_general(a, b); break;
    default: return false;
  }
  switch (op) {
    case BinaryOpKind::Lt: return o < 0;
    case BinaryOpKind::Gt: return o > 0;
    case BinaryOpKind::LtEq: return o <= 0;
    // Only `>=` is left, as the first switch has returned for the other operators.
    default: return o >= 0;
  }
}

// Numbers become Values so that they follow the same rules as compare_values_op; other kinds are
// compared in place. Kinds that do not match satisfy `<>` but no order operator: for a text cell
// 'a' and the constant 5, `<>` is true while `<` and `>=` are both false.
SqlResult<bool> compare_cell_op(const ColumnCell& c, BinaryOpKind op, const Value& k) {
  if (c.kind == ColumnCell::Kind::Null || k.is_null()) return false;
  if (c.kind == ColumnCell::Kind::Integer || c.kind == ColumnCell::Kind::Real) {
    auto v = materialize_value(c);
    if (!v) return std::unexpected(std::move(v.error()));
    return compare_values_op(*v, op, k);
  }
  if (op == BinaryOpKind::Eq || op == BinaryOpKind::NotEq) {
    auto e = cell_equals(c, k);
    if (!e) return e;
    return op == BinaryOpKind::Eq ? *e : !*e;
  }
  auto o = cell_order(c, k);
  if (!o) return std::unexpected(std::move(o.error()));
  switch (op) {
    case BinaryOpKind::Lt: return *o == CellOrder::Less;
    case BinaryOpKind::Gt: return *o == CellOrder::Greater;
    // Names the accepted results one by one, because testing for "not Greater" would let
    // Incomparable through.
    case BinaryOpKind::LtEq: return *o == CellOrder::Less || *o == CellOrder::Equal;
    case BinaryOpKind::GtEq: return *o == CellOrder::Equal || *o == CellOrder::Greater;
    default: return false;
  }
}

}  // namespace quorvel::sql
