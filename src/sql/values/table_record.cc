/*
 * Turns a table definition into one flat byte record, little-endian, with counts and lengths ahead
 * of what they measure. Encoding first refuses runtime-bound expressions and bad physical layouts,
 * then appends the sections to a local buffer in a fixed order; the first failing check returns
 * its error and drops the partial bytes. Several later sections walk the columns, indexes or
 * foreign keys again without repeating their number, so the order and the loops are the format
 * itself: moving a line changes what a reader has to expect.
 */
#include "sql/values/table_record.h"

#include <cstring>

#include <fmt/format.h>

#include "sql/values/join_names.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {

namespace {

constexpr const char* kFieldTooLong = "schema metadata field exceeds 65535 bytes or entries";

void put_u8(ByteBuffer& out, std::uint8_t v) { out.push_back(v); }
// Low byte first: 0x1234 is stored as 34 12.
void put_u16(ByteBuffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(ByteBuffer& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The count is checked before anything is appended, so a refused one leaves `out` as it was.
SqlStatus put_count(ByteBuffer& out, std::size_t n) {
  auto c = check_schema_count(n);
  if (!c) return std::unexpected(std::move(c.error()));
  put_u16(out, *c);
  return {};
}

// For text that may pass 65535 bytes: the length takes four bytes here, against two in
// put_schema_field.
SqlStatus put_long_text(std::string_view text, ByteBuffer& out) {
  auto n = check_schema_text_length(text.size());
  if (!n) return std::unexpected(std::move(n.error()));
  put_u32(out, *n);
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

// An absent string and an empty one are written alike, as length 0. The view points into `s`,
// which must outlive it.
std::string_view opt(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

bool bound(const SchemaExprPtr& e) {
  bool flag = false;
  if (e) expr_contains_bound_column(*e, flag);
  return flag;
}

// Returns from the enclosing function on failure, so that function's result must be constructible
// from std::unexpected of the error. The do/while makes it one statement, which the unbraced `if`
// and `for` bodies below rely on.
#define TRY(expr)                                       \
  do {                                                  \
    if (auto _s = (expr); !_s) return std::unexpected(std::move(_s.error())); \
  } while (0)

}  // namespace

// Only raises `flag`, never clears it, so one flag can gather the answer over several expressions;
// the caller must start it at false.
void expr_contains_bound_column(const SchemaExpr& expr, bool& flag) {
  if (expr.contains_bound_column()) flag = true;
}

// 65535 bytes still fit; 65536 are refused before the length could be cut to 0 by the cast.
SqlStatus put_schema_field(std::string_view text, ByteBuffer& out) {
  if (text.size() > 0xFFFF) return fail_invalid(kFieldTooLong);
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

SqlResult<std::uint16_t> check_schema_count(std::size_t count) {
  if (count > 0xFFFF) return fail_invalid(kFieldTooLong);
  return static_cast<std::uint16_t>(count);
}

SqlResult<std::uint32_t> check_schema_text_length(std::size_t length) {
  if (length > 0xFFFFFFFFull) return fail_invalid("schema metadata text exceeds 4294967295 bytes");
  return static_cast<std::uint32_t>(length);
}

// Physical positions cover the dropped columns plus the live columns outside the primary key. With
// 5 columns, 1 of them in the key, and 2 dropped, physical is 2 + 4 = 6, so dropped positions must
// lie in 0..5.
SqlStatus check_physical_column_layout(const TableSchema& table) {
  const auto& p = table.parts();
  const std::size_t c = p.columns.size();
  // Must come before the loop, whose cast of `i` to 16 bits is lossless only under this limit.
  if (c > 65535) return fail_invalid("schema exceeds 65535 logical columns");
  std::size_t physical = p.dropped_physical_positions.size();
  for (std::size_t i = 0; i < c; ++i) {
    if (!contains_u16(static_cast<std::uint16_t>(i), p.primary_key)) ++physical;
  }
  if (physical > 65536) return fail_invalid("schema physical column position exceeds u16");
  const auto& d = p.dropped_physical_positions;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Strictly ascending order also rules out duplicates.
    if ((i > 0 && d[i] <= d[i - 1]) || d[i] >= physical) return fail_invalid("invalid dropped physical column positions");
  }
  // The tightest limit comes last: 32767 physical columns pass, 32768 do not. Key columns are not
  // counted, so a table may have more logical columns than that.
  if (physical >= 32768) return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  return {};
}

SqlResult<ByteBuffer> encode_table_schema(const TableSchema& table) {
  const auto& p = table.parts();
  bool any_bound = false;
  for (const ColumnSpec& c : p.columns) any_bound |= bound(c.default_expr) || bound(c.check_expr) || bound(c.generated_expr);
  for (const TableCheckConstraint& t : p.check_constraints) any_bound |= bound(t.expr);
  for (const IndexDef& ix : p.indexes) {
    any_bound |= bound(ix.predicate_expr);
    for (const IndexKeyPart& k : ix.key_parts) any_bound |= bound(k.expr);
  }
  if (any_bound) return fail_invalid("runtime-bound columns cannot be stored in schema definitions");
  TRY(check_physical_column_layout(table));

  ByteBuffer out;
  put_u8(out, kSchemaFormatVersion);
  TRY(put_schema_field(p.name, out));
  TRY(put_count(out, p.columns.size()));
  for (const ColumnSpec& c : p.columns) {
    // The name as shown (`t.x`); its qualifier's size is recorded after the
    // sections, so the record keeps both fields.
    TRY(put_schema_field(c.qualifier.empty() ? std::string_view(c.name) : std::string_view(c.shown_name()), out));
    // The dimension follows only for vectors, so a reader must look at the tag to know whether two
    // more bytes come before the nullable flag.
    put_u8(out, static_cast<std::uint8_t>(key_tag_of(c.data_type.kind)));
    if (c.data_type.is_vector()) {
      // A dimension beyond the u16 field would be stored cut; refuse it.
      if (c.data_type.dim > 0xFFFF) return fail_invalid(kFieldTooLong);
      put_u16(out, static_cast<std::uint16_t>(c.data_type.dim));
    }
    put_u8(out, c.nullable ? 1 : 0);
    put_u16(out, c.position);
  }
  TRY(put_count(out, p.primary_key.size()));
  for (std::uint16_t k : p.primary_key) put_u16(out, k);
  TRY(put_count(out, p.indexes.size()));
  for (const IndexDef& ix : p.indexes) {
    TRY(put_schema_field(ix.name, out));
    TRY(put_count(out, ix.key_parts.size()));
    // 0xFFFF marks an expression part, whose text comes in a later section. It cannot be mistaken
    // for a column, since at most 65535 columns are allowed and the last position is 65534.
    for (const IndexKeyPart& k : ix.key_parts) put_u16(out, k.is_expression() ? 0xFFFF : k.column);
    put_u8(out, ix.unique ? 1 : 0);
  }
  for (const ColumnSpec& c : p.columns) {
    const bool has_default = c.default_sql.has_value();
    const bool has_check = c.check_sql.has_value();
    // Bit 0 announces a default, bit 1 a check; 3 means both, the default's text first. The
    // check's name is written only along with a check.
    put_u8(out, static_cast<std::uint8_t>((has_default ? 1 : 0) | (has_check ? 2 : 0)));
    if (has_default) TRY(put_schema_field(*c.default_sql, out));
    if (has_check) {
      TRY(put_schema_field(*c.check_sql, out));
      TRY(put_schema_field(opt(c.check_name), out));
    }
  }
  TRY(put_count(out, p.check_constraints.size()));
  for (const TableCheckConstraint& t : p.check_constraints) {
    TRY(put_schema_field(opt(t.name), out));
    TRY(put_schema_field(t.sql, out));
  }
  TRY(put_count(out, p.foreign_keys.size()));
  for (const ForeignKeySchema& fk : p.foreign_keys) {
    TRY(put_schema_field(opt(fk.name), out));
    TRY(put_count(out, fk.columns.size()));
    // Own columns are stored by position, the referred ones by name.
    for (std::uint16_t c : fk.columns) put_u16(out, c);
    TRY(put_schema_field(fk.foreign_table, out));
    TRY(put_count(out, fk.referred_columns.size()));
    for (const std::string& c : fk.referred_columns) TRY(put_schema_field(c, out));
  }
  TRY(put_count(out, p.dropped_physical_positions.size()));
  for (std::uint16_t d : p.dropped_physical_positions) put_u16(out, d);
  for (const ColumnSpec& c : p.columns) {
    put_u8(out, static_cast<std::uint8_t>(c.generated_kind));
    // The kind byte tells a reader whether a text follows; None has none.
    if (c.generated_kind != GeneratedKind::None) TRY(put_long_text(opt(c.generated_sql), out));
  }
  for (const IndexDef& ix : p.indexes) {
    put_u8(out, ix.predicate_sql ? 1 : 0);
    if (ix.predicate_sql) TRY(put_long_text(*ix.predicate_sql, out));
  }
  // No count here: the foreign key section above already fixed how many entries there are and
  // their order.
  for (const ForeignKeySchema& fk : p.foreign_keys) {
    put_u8(out, static_cast<std::uint8_t>(fk.on_delete));
    put_u8(out, static_cast<std::uint8_t>(fk.on_update));
  }
  for (const ForeignKeySchema& fk : p.foreign_keys) {
    // Bit 0 is deferrable, bit 1 initially deferred, so both together give 3.
    put_u8(out, static_cast<std::uint8_t>((fk.deferrable ? 1 : 0) + 2 * (fk.initially_deferred ? 1 : 0)));
  }
  for (const ColumnSpec& c : p.columns) put_u8(out, static_cast<std::uint8_t>(c.key_collation));
  for (const IndexDef& ix : p.indexes) {
    TRY(put_count(out, ix.key_parts.size()));
    // Expression parts still take a byte, 0, which keeps the bytes aligned with the key parts.
    for (const IndexKeyPart& k : ix.key_parts) put_u8(out, k.is_expression() ? 0 : static_cast<std::uint8_t>(k.collation));
  }
  for (const IndexDef& ix : p.indexes) {
    put_u8(out, static_cast<std::uint8_t>(ix.kind));
    // The option byte exists only for kinds other than BTree.
    if (ix.kind != IndexKind::BTree) put_u8(out, ix.option);
  }
  put_u8(out, p.strict ? 1 : 0);
  for (const IndexDef& ix : p.indexes) {
    // The expressions are counted first because the count precedes them. For a column part
    // followed by an expression part, the record holds count 1, then part position 1 and the text.
    std::size_t e = 0;
    for (const IndexKeyPart& k : ix.key_parts) e += k.is_expression() ? 1 : 0;
    TRY(put_count(out, e));
    for (std::size_t i = 0; i < ix.key_parts.size(); ++i) {
      if (!ix.key_parts[i].is_expression()) continue;
      put_u16(out, static_cast<std::uint16_t>(i));
      TRY(put_long_text(ix.key_parts[i].sql, out));
    }
  }
  for (const IndexDef& ix : p.indexes) {
    TRY(put_count(out, ix.ann_filter_cols.size()));
    for (std::uint16_t c : ix.ann_filter_cols) put_u16(out, c);
  }
  // After the sections every reader knows: the qualifiers of the columns'
  // shown names (a materialized view's `t.x`, named `x`), for a table whose
  // shown names hold a '.'; a count, then (column position, qualifier size)
  // pairs of the columns with one, the size kUnknownNameSplit for a name
  // whose split is not known. Readers that do not know it stop before it.
  if (records_qualifiers(p.columns)) {
    std::size_t n = 0;
    // This condition must stay the opposite of the `continue` below, or the count would not match
    // the pairs written.
    for (const ColumnSpec& c : p.columns) n += !c.qualifier.empty() || c.name_split_unknown;
    TRY(put_count(out, n));
    for (const ColumnSpec& c : p.columns) {
      if (c.qualifier.empty() && !c.name_split_unknown) continue;
      put_u16(out, c.position);
      // The cast loses nothing: the shown name, which includes the qualifier, passed the
      // 65535-byte limit above. For `t.x` the size is 1.
      put_u16(out, c.qualifier.empty() ? kUnknownNameSplit : static_cast<std::uint16_t>(c.qualifier.size()));
    }
  }
  return out;
}

}  // namespace quorvel::sql
