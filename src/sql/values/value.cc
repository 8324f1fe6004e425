/*
 * Builds, frees, compares and prints values whose payload lives in a reference-counted block, and
 * names kinds and types. A factory allocates header and elements together with a count of one,
 * fills them, and only then marks the value as shared. Accessors return views into that block,
 * which are valid only while some value still holds a reference. Equality and the debug form read
 * through these accessors and recurse into array elements.
 */
#include "sql/values/value.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/db_error.h"
#include "sql/values/compare.h"

namespace quorvel::sql {

const char* value_kind_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return "Null";
    case ValueKind::Integer: return "Integer";
    case ValueKind::Real: return "Real";
    case ValueKind::Text: return "Text";
    case ValueKind::Blob: return "Blob";
    case ValueKind::Boolean: return "Boolean";
    case ValueKind::Time: return "Time";
    case ValueKind::Date: return "Date";
    case ValueKind::Timestamp: return "Timestamp";
    case ValueKind::Interval: return "Interval";
    case ValueKind::Json: return "Json";
    case ValueKind::Jsonb: return "Jsonb";
    case ValueKind::TsVector: return "TsVector";
    case ValueKind::TsQuery: return "TsQuery";
    case ValueKind::Array: return "Array";
    case ValueKind::Vector: return "Vector";
  }
  // Reached only when k holds a number outside the enum. Without a default case, compilers can
  // warn when a new kind is not handled.
  return "Unknown";
}

namespace {
const char* display_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return "INTEGER";
    case ValueKind::Real: return "REAL";
    case ValueKind::Text: return "TEXT";
    case ValueKind::Blob: return "BLOB";
    case ValueKind::Boolean: return "BOOLEAN";
    case ValueKind::Time: return "TIME";
    case ValueKind::Date: return "DATE";
    case ValueKind::Timestamp: return "TIMESTAMP";
    case ValueKind::Interval: return "INTERVAL";
    case ValueKind::Json: return "JSON";
    case ValueKind::Jsonb: return "JSONB";
    case ValueKind::TsVector: return "TSVECTOR";
    case ValueKind::TsQuery: return "TSQUERY";
    case ValueKind::Array: return "ARRAY";
    case ValueKind::Vector: return "VECTOR";
  }
  return "UNKNOWN";
}
}  // namespace

// Appends to `out` without clearing it, so a caller can build a longer text around the name. A
// vector type prints its dimension even when that is 0.
void DataType::fmt(std::string& out) const {
  if (kind == ValueKind::Vector) {
    fmt::format_to(std::back_inserter(out), "VECTOR({})", dim);
  } else {
    out += display_name(kind);
  }
}

std::string DataType::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

std::string DataType::debug() const {
  if (kind == ValueKind::Vector) return fmt::format("Vector {{ dim: {} }}", dim);
  return value_kind_name(kind);
}

const char* collation_debug_name(Collation c) noexcept {
  switch (c) {
    case Collation::Binary: return "Binary";
    case Collation::NoCase: return "NoCase";
    case Collation::Rtrim: return "Rtrim";
    case Collation::IntervalLength: return "IntervalLength";
  }
  return "Binary";
}

// ---------------------------------------------------------------------------
// Shared blocks

namespace {

// Elements begin right after the header. The block does not record their type, so T must match the
// kind of the value that owns it; a wrong T misreads the bytes.
template <class T>
T* block_data(detail::SharedBlock* b) noexcept {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(b) + sizeof(detail::SharedBlock));
}
template <class T>
const T* block_data(const detail::SharedBlock* b) noexcept {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(b) + sizeof(detail::SharedBlock));
}

// `count` is in elements and `payload_bytes` in bytes: three floats give 3 and 12. The count of
// references starts at 1 for the value being built. The payload is left raw, so the caller must
// fill every element before a value takes ownership.
detail::SharedBlock* new_block(std::size_t payload_bytes, std::uint64_t count) {
  void* mem = ::operator new(sizeof(detail::SharedBlock) + payload_bytes);
  auto* b = static_cast<detail::SharedBlock*>(mem);
  new (&b->refs) std::atomic<std::uint64_t>(1);
  b->size = count;
  return b;
}

bool kind_has_bytes(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return true;
    default: return false;
  }
}

}  // namespace

// Leaves u_.block and the flags as they were, so the caller must overwrite the fields or end the
// value's life right after; a second release would drop a reference it no longer has.
void Value::release_block() noexcept {
  detail::SharedBlock* b = u_.block;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the block happen before it is
  // destroyed.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Array elements may hold blocks of their own, and running their destructors drops those
  // references, recursing through nested arrays. Bytes and floats need no destruction.
  if (kind() == ValueKind::Array) {
    Value* elems = block_data<Value>(b);
    for (std::uint64_t i = 0; i < b->size; ++i) elems[i].~Value();
  }
  ::operator delete(b);
}

Value Value::shared_bytes_value(ValueKind k, std::span<const std::uint8_t> b) {
  Value x(k);
  // x has no shared flag yet, so if this allocation throws, its destructor finds nothing to
  // release.
  detail::SharedBlock* blk = new_block(b.size(), b.size());
  if (!b.empty()) std::memcpy(block_data<std::uint8_t>(blk), b.data(), b.size());
  x.u_.block = blk;
  x.flags_ = kShared;
  return x;
}

// The binary forms are always shared: `eq` may then short-cut on identity.
Value Value::jsonb(std::span<const std::uint8_t> b) { return bytes_value(ValueKind::Jsonb, b, false); }
Value Value::tsvector(std::span<const std::uint8_t> b) { return bytes_value(ValueKind::TsVector, b, false); }
Value Value::tsquery(std::span<const std::uint8_t> b) { return bytes_value(ValueKind::TsQuery, b, false); }

Value Value::array(std::vector<Value>&& elems) {
  Value x;
  detail::SharedBlock* blk = new_block(elems.size() * sizeof(Value), elems.size());
  Value* dst = block_data<Value>(blk);
  // The slots are raw memory, so elements are constructed in place; assignment would first try to
  // release garbage. Moving hands over nested references without touching their counts and leaves
  // Nulls in the source vector.
  for (std::size_t i = 0; i < elems.size(); ++i) new (&dst[i]) Value(std::move(elems[i]));
  x.tag_ = static_cast<std::uint8_t>(ValueKind::Array);
  x.u_.block = blk;
  x.flags_ = kShared;
  return x;
}

Value Value::array(std::span<const Value> elems) {
  Value x;
  detail::SharedBlock* blk = new_block(elems.size() * sizeof(Value), elems.size());
  Value* dst = block_data<Value>(blk);
  // Copying an element that owns a block only raises that block's count, so nested payloads are
  // shared with the source.
  for (std::size_t i = 0; i < elems.size(); ++i) new (&dst[i]) Value(elems[i]);
  x.tag_ = static_cast<std::uint8_t>(ValueKind::Array);
  x.u_.block = blk;
  x.flags_ = kShared;
  return x;
}

Value Value::vector(std::span<const float> elems) {
  Value x;
  detail::SharedBlock* blk = new_block(elems.size() * sizeof(float), elems.size());
  if (!elems.empty()) std::memcpy(block_data<float>(blk), elems.data(), elems.size() * sizeof(float));
  x.tag_ = static_cast<std::uint8_t>(ValueKind::Vector);
  x.u_.block = blk;
  x.flags_ = kShared;
  return x;
}

std::span<const std::uint8_t> Value::shared_bytes() const noexcept {
  // as_bytes comes here for any value without inline bytes, scalars included. Their union holds a
  // number and not a pointer, so the kind must be checked before u_.block is followed.
  if (!kind_has_bytes(kind())) return {};
  return {block_data<std::uint8_t>(u_.block), static_cast<std::size_t>(u_.block->size)};
}

std::span<const Value> Value::as_array() const noexcept {
  if (kind() != ValueKind::Array) return {};
  return {block_data<Value>(u_.block), static_cast<std::size_t>(u_.block->size)};
}

std::span<const float> Value::as_vector() const noexcept {
  if (kind() != ValueKind::Vector) return {};
  return {block_data<float>(u_.block), static_cast<std::size_t>(u_.block->size)};
}

// True proves equal payloads, but false proves nothing: inline texts have no block, and two arrays
// built separately from the same elements have different ones.
bool Value::shares_payload(const Value& o) const noexcept {
  return has_block() && o.has_block() && u_.block == o.u_.block;
}

DataType value_data_type(const Value& v) noexcept {
  if (v.kind() == ValueKind::Vector) return DataType::vector(static_cast<std::uint32_t>(v.as_vector().size()));
  return DataType(v.kind());
}

// ---------------------------------------------------------------------------
// Equality

namespace {
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // The empty test keeps memcmp from receiving the null pointer that an empty span may carry.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
}  // namespace

// Null equals Null and nothing else here, which is the rule of grouping and not that of the SQL
// `=` operator. Integer and Real can equal each other; other values must be of one kind, so a Time
// and a Timestamp with the same micros differ.
bool Value::eq(const Value& a, const Value& b) noexcept {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Null || kb == ValueKind::Null) return ka == kb;
  const bool na = ka == ValueKind::Integer || ka == ValueKind::Real;
  const bool nb = kb == ValueKind::Integer || kb == ValueKind::Real;
  if (na && nb) {
    // Numbers are equal exactly when the sort order calls them equal, so `=`,
    // grouping, keys and sorts agree (exact INTEGER/REAL, NaN = NaN, -0.0 = 0.0).
    if (ka == ValueKind::Integer && kb == ValueKind::Integer) return a.u_.i == b.u_.i;
    return compare_numeric_total(a, b) == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case ValueKind::Text:
    case ValueKind::Json:
    case ValueKind::Blob: return same_bytes(a.as_bytes(), b.as_bytes());
    case ValueKind::Boolean: return a.u_.b == b.u_.b;
    case ValueKind::Time:
    case ValueKind::Timestamp: return a.u_.i == b.u_.i;
    case ValueKind::Date: return a.u_.d == b.u_.d;
    // Compared field by field without normalising: 1 month does not equal 30 days.
    case ValueKind::Interval: return a.u_.iv == b.u_.iv;
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return a.shares_payload(b) || same_bytes(a.as_bytes(), b.as_bytes());
    case ValueKind::Array: {
      // The short-cut gives the same answer as the loop because each element equals itself, a Real
      // NaN included.
      if (a.shares_payload(b)) return true;
      auto ea = a.as_array(), eb = b.as_array();
      if (ea.size() != eb.size()) return false;
      for (std::size_t i = 0; i < ea.size(); ++i) {
        if (!eq(ea[i], eb[i])) return false;
      }
      return true;
    }
    case ValueKind::Vector: {
      auto va = a.as_vector(), vb = b.as_vector();
      // Compares float bits, unlike the numeric rule above: 0.0 and -0.0 differ as vector
      // elements, while NaNs with identical bits are equal.
      return va.size() == vb.size() && (va.empty() || std::memcmp(va.data(), vb.data(), va.size() * 4) == 0);
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Debug form

std::string Value::debug() const {
  switch (kind()) {
    case ValueKind::Null: return "Null";
    case ValueKind::Integer: return fmt::format("Integer({})", u_.i);
    case ValueKind::Real: return fmt::format("Real({})", u_.r);
    case ValueKind::Text: return fmt::format("Text({})", core::debug_quote(as_text()));
    case ValueKind::Json: return fmt::format("Json({})", core::debug_quote(as_text()));
    // Bytes print as decimal numbers, so 0x01 0xFF gives Blob([1, 255]).
    case ValueKind::Blob: {
      std::string s = "Blob([";
      bool first = true;
      for (std::uint8_t c : as_bytes()) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(c);
      }
      return s + "])";
    }
    case ValueKind::Boolean: return fmt::format("Boolean({})", u_.b != 0);
    case ValueKind::Time: return fmt::format("Time({})", u_.i);
    case ValueKind::Date: return fmt::format("Date({})", u_.d);
    case ValueKind::Timestamp: return fmt::format("Timestamp({})", u_.i);
    case ValueKind::Interval:
      return fmt::format("Interval {{ months: {}, days: {}, micros: {} }}", u_.iv.months, u_.iv.days, u_.iv.micros);
    // Only the size is shown, so different payloads of equal length print alike; do not use this
    // form to tell values apart.
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return fmt::format("{}({} bytes)", value_kind_name(kind()), as_bytes().size());
    case ValueKind::Array: {
      std::string s = "Array([";
      bool first = true;
      for (const Value& e : as_array()) {
        if (!first) s += ", ";
        first = false;
        // Elements print in their own debug form, so nested arrays recurse: Array([Integer(1),
        // Array([Null])]).
        s += e.debug();
      }
      return s + "])";
    }
    case ValueKind::Vector: {
      std::string s = "Vector([";
      bool first = true;
      for (float f : as_vector()) {
        if (!first) s += ", ";
        first = false;
        s += fmt::format("{}", f);
      }
      return s + "])";
    }
  }
  return "Unknown";
}

}  // namespace quorvel::sql
