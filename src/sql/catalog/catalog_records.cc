/*
 * Decodes table records, and encodes and decodes view, trigger and materialized-view records, then
 * stores or deletes catalog records inside a write transaction. A decoder checks the leading
 * version byte, then a Reader walks the remaining bytes once, in order, and the first missing or
 * invalid field ends the decoding with an error. Fields carry no names or offsets, so an encoder
 * and its decoder must keep exactly the same field order. For tables the version also tells
 * read_table which sections follow, and every complete read ends in the same final checks. The
 * persist functions hand the encoded record, or its error, to put_record, which creates the tree
 * when needed and keys the record by lower-cased name.
 */
#include "sql/catalog/catalog_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "page/page.h"
#include "sql/catalog/relation_reads.h"
#include "sql/catalog/stored_expr.h"
#include "sql/values/join_names.h"
#include "sql/values/utf8.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

constexpr const char* kTruncated = "truncated schema metadata";
// The upper bound decode_table_schema accepts. Raising the format version also needs read_table to
// know the new sections, or their bytes are left unread.
constexpr std::uint8_t kNewestTableVersion = kSchemaFormatVersion;  // 14
// Stands in the key-part list for a part that is an expression. Section 18 replaces it with the
// parsed expression, and build() rejects a record where one is left over.
constexpr std::uint16_t kExpressionColumn = 0xFFFF;
// The last byte of a view or materialized-view record this build writes:
// the view's rows name a dotted name given whole by that name only. An
// earlier build's record ends before it (and such a build reads no
// further); its view is read as that build named its rows
// (`ViewDef::earlier_rows`), and written back without it.
constexpr std::uint8_t kWholeAliasMark = 1;

// Text as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::span<const std::uint8_t> b) {
  if (is_valid_utf8(b)) return std::string(b.begin(), b.end());
  std::string out;
  out.reserve(b.size() + 8);
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte fixes the sequence length and the range of the second byte. The narrowed
    // ranges shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). A
    // byte that cannot start a sequence, such as C0 or a stray 80, keeps length 0.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes that fit so far, the lead included. For E2 82 41 it stops at 2 of 3,
    // because 41 is no continuation byte: one U+FFFD is written, two bytes are skipped, and 41 is
    // then read as the letter A.
    std::size_t ok = len == 0 ? 0 : 1;
    while (ok < len && i + ok < b.size()) {
      const std::uint8_t d = b[i + ok];
      if (d < (ok == 1 ? lo : 0x80) || d > (ok == 1 ? hi : 0xBF)) break;
      ++ok;
    }
    if (len != 0 && ok == len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");  // a maximal invalid prefix becomes one replacement
      // A byte that starts nothing still has to be stepped over, or the loop would never end.
      i += ok == 0 ? 1 : ok;
    }
  }
  return out;
}

// One pass over a record's bytes; every read reports whether the bytes were there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t left() const noexcept { return b_.size() - pos_; }

  // A fixed-size read that fails leaves both its output and the position unchanged.
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = page::load_u16(b_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = page::load_u32(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = page::load_u64(b_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // The length is compared with the bytes left before anything is taken, so a huge recorded length
  // fails without an allocation. The position moves by the stored size n even when the repaired
  // text is longer, since one bad byte becomes three.
  bool text(std::size_t n, std::string& out) {
    if (left() < n) return false;
    out = lossy_text(b_.subspan(pos_, n));
    pos_ += n;
    return true;
  }
  // When the length is there but the text is not, the position stays behind the length, so a
  // caller has to give up on false and not try another read.
  bool str16(std::string& out) {
    std::uint16_t n = 0;
    return u16(n) && text(n, out);
  }
  bool str32(std::string& out) {
    std::uint32_t n = 0;
    return u32(n) && text(n, out);
  }
  // Length 0 reads as absent.
  bool opt_str16(std::optional<std::string>& out) {
    std::string s;
    if (!str16(s)) return false;
    if (s.empty()) {
      out.reset();
    } else {
      out = std::move(s);
    }
    return true;
  }
  bool u16_list(std::vector<std::uint16_t>& out) {
    std::uint16_t n = 0;
    if (!u16(n)) return false;
    out.clear();
    // The count comes from the record, so the reservation is capped by what the remaining bytes
    // could hold. A count of 65535 with 10 bytes left reserves 5 entries, and the sixth read
    // fails.
    out.reserve(std::min<std::size_t>(n, left() / 2));
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint16_t v = 0;
      if (!u16(v)) return false;
      out.push_back(v);
    }
    return true;
  }
  bool str16_list(std::vector<std::string>& out) {
    std::uint16_t n = 0;
    if (!u16(n)) return false;
    out.clear();
    // Each string takes at least its two length bytes, which gives the divisor.
    out.reserve(std::min<std::size_t>(n, left() / 2));
    for (std::uint16_t i = 0; i < n; ++i) {
      std::string s;
      if (!str16(s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  // Offset of the next unread byte. It never passes the end, because each read checks left()
  // before moving it, so the subtraction in left() cannot wrap.
  std::size_t pos_ = 0;
};

std::unexpected<SqlError> truncated() { return fail_invalid(kTruncated); }

// Leaves the enclosing function with the truncation error when a read fails. The do-while makes it
// one statement, so it can follow an unbraced if.
#define READ(expr) \
  do {             \
    if (!(expr)) return truncated(); \
  } while (0)

// Evaluates the expression once and passes its error on to the caller; a successful value is
// dropped, so it suits calls whose result is only a status.
#define TRY(expr)                                                             \
  do {                                                                        \
    if (auto _s = (expr); !_s) return std::unexpected(std::move(_s.error())); \
  } while (0)

// Parses a stored text; a failure becomes "cannot parse {kind}: {text}".
SqlResult<SchemaExprPtr> parse_stored(std::string_view kind, const std::string& sql) {
  auto e = parse_stored_expr(sql);
  // The parser's own error is replaced by one that names the kind of text and quotes it.
  if (!e) return fail_invalid(fmt::format("cannot parse {}: {}", kind, sql));
  return e;
}

void put_u8(ByteBuffer& out, std::uint8_t v) { out.push_back(v); }
// Low byte first: 0x0102 is stored as 02 01.
void put_u16(ByteBuffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u64(ByteBuffer& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The count is checked before it is narrowed to 16 bits, and a refused count leaves the buffer as
// it was.
SqlStatus put_count(ByteBuffer& out, std::size_t n) {
  auto c = check_schema_count(n);
  if (!c) return std::unexpected(std::move(c.error()));
  put_u16(out, *c);
  return {};
}
SqlStatus put_str16_list(ByteBuffer& out, const std::vector<std::string>& list) {
  TRY(put_count(out, list.size()));
  for (const std::string& s : list) TRY(put_schema_field(s, out));
  return {};
}
// An absent text is written as an empty one, which opt_str16 reads back as absent. An alias that
// is present but empty therefore also comes back as absent.
std::string_view opt(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

// Sections 1 to 17 that a record of version `v` holds, read in order; stops
// at the version's last section.
SqlResult<TableSchema> read_table(Reader& r, std::uint8_t v) {
  TableSchema::Parts p;
  READ(r.str16(p.name));

  std::uint16_t ncols = 0;
  READ(r.u16(ncols));
  // Six bytes is the smallest column: two for the name's length, one for the type tag, one for the
  // nullable flag and two for the position.
  p.columns.reserve(std::min<std::size_t>(ncols, r.left() / 6));
  for (std::uint16_t i = 0; i < ncols; ++i) {
    ColumnSpec c;
    READ(r.str16(c.name));
    std::uint8_t tag = 0;
    READ(r.u8(tag));
    ValueKind kind = ValueKind::Null;
    if (!value_kind_of_tag(tag, &kind)) return fail_invalid("unknown data type tag");
    c.data_type = DataType(kind);
    // Only vector columns have a dimension, stored between the type tag and the nullable flag;
    // missing it would shift every later field.
    if (kind == ValueKind::Vector) {
      std::uint16_t dim = 0;
      READ(r.u16(dim));
      c.data_type = DataType::vector(dim);
    }
    if (r.left() < 3) return truncated();
    std::uint8_t nullable = 0;
    READ(r.u8(nullable));
    c.nullable = nullable != 0;
    READ(r.u16(c.position));
    // With three columns, positions 0 to 2 pass and 3 is refused.
    if (c.position >= ncols) {
      return fail_invalid(fmt::format("corrupt schema of table '{}': column '{}' has position {} of {}", p.name,
                                      c.name, c.position, ncols));
    }
    p.columns.push_back(std::move(c));
  }
  READ(r.u16_list(p.primary_key));

  // Shared end of all versions: checks the leftover markers, creates the table, then checks its
  // physical column layout. It moves the parts out, so it may run only once, and each call is
  // therefore part of a return. Sections a version lacks keep the defaults of their fields.
  auto build = [&]() -> SqlResult<TableSchema> {
    // A column part still holding the expression marker had no expression entry.
    for (const IndexDef& ix : p.indexes) {
      for (const IndexKeyPart& k : ix.key_parts) {
        if (!k.is_expression() && k.column == kExpressionColumn) {
          return fail_invalid(fmt::format(
              "corrupt schema of table '{}': index '{}' has an expression key part without its expression", p.name,
              ix.name));
        }
      }
    }
    auto t = TableSchema::create(std::move(p));
    if (!t) return t;
    TRY(check_physical_column_layout(*t));
    return t;
  };

  if (v >= 2) {
    std::uint16_t nidx = 0;
    READ(r.u16(nidx));
    // The smallest index entry is five bytes: name length, part count and the unique flag.
    p.indexes.reserve(std::min<std::size_t>(nidx, r.left() / 5));
    for (std::uint16_t i = 0; i < nidx; ++i) {
      IndexDef ix;
      READ(r.str16(ix.name));
      std::uint16_t nparts = 0;
      READ(r.u16(nparts));
      ix.key_parts.reserve(std::min<std::size_t>(nparts, r.left() / 2));
      for (std::uint16_t k = 0; k < nparts; ++k) {
        std::uint16_t col = 0;
        READ(r.u16(col));
        ix.key_parts.push_back(IndexKeyPart::column_part(col));
      }
      std::uint8_t unique = 0;
      READ(r.u8(unique));
      ix.unique = unique != 0;
      p.indexes.push_back(std::move(ix));
    }
  }
  if (v < 3) return build();

  // Section 6: DEFAULT and CHECK per column.
  for (ColumnSpec& c : p.columns) {
    // The two bits are independent. With flags 3 the DEFAULT text comes first, then the CHECK text
    // and its optional name; with flags 0 the next column's flags follow at once.
    std::uint8_t flags = 0;
    READ(r.u8(flags));
    if (flags & 1) {
      std::string sql;
      READ(r.str16(sql));
      auto e = parse_stored("DEFAULT expression", sql);
      if (!e) return std::unexpected(std::move(e.error()));
      c.default_expr = std::move(*e);
      c.default_sql = std::move(sql);
    }
    if (flags & 2) {
      std::string sql;
      READ(r.str16(sql));
      auto e = parse_stored("CHECK expression", sql);
      if (!e) return std::unexpected(std::move(e.error()));
      c.check_expr = std::move(*e);
      c.check_sql = std::move(sql);
      READ(r.opt_str16(c.check_name));
    }
  }
  // Section 7: table CHECK constraints.
  std::uint16_t nchecks = 0;
  READ(r.u16(nchecks));
  p.check_constraints.reserve(std::min<std::size_t>(nchecks, r.left() / 4));
  for (std::uint16_t i = 0; i < nchecks; ++i) {
    TableCheckConstraint t;
    READ(r.opt_str16(t.name));
    READ(r.str16(t.sql));
    auto e = parse_stored("CHECK expression", t.sql);
    if (!e) return std::unexpected(std::move(e.error()));
    t.expr = std::move(*e);
    p.check_constraints.push_back(std::move(t));
  }
  // Section 8: foreign keys.
  std::uint16_t nfks = 0;
  READ(r.u16(nfks));
  // Eight bytes is the smallest entry: an empty name, an empty column list, an empty table name
  // and an empty list of referred columns, two bytes each.
  p.foreign_keys.reserve(std::min<std::size_t>(nfks, r.left() / 8));
  for (std::uint16_t i = 0; i < nfks; ++i) {
    ForeignKeySchema fk;
    READ(r.opt_str16(fk.name));
    READ(r.u16_list(fk.columns));
    READ(r.str16(fk.foreign_table));
    READ(r.str16_list(fk.referred_columns));
    p.foreign_keys.push_back(std::move(fk));
  }
  if (v < 4) return build();

  READ(r.u16_list(p.dropped_physical_positions));
  if (v < 5) return build();

  // Section 10: generation.
  for (ColumnSpec& c : p.columns) {
    std::uint8_t code = 0;
    READ(r.u8(code));
    // Code 0 means the column is not generated, and no text follows it.
    if (code == 0) continue;
    std::string sql;
    READ(r.str32(sql));
    auto e = parse_stored("GENERATED expression", sql);
    if (!e) return std::unexpected(std::move(e.error()));
    if (code == 1) {
      c.generated_kind = GeneratedKind::Stored;
    } else if (code == 2) {
      c.generated_kind = GeneratedKind::Virtual;
    } else {
      return fail_invalid("unknown GENERATED kind tag");
    }
    c.generated_expr = std::move(*e);
    c.generated_sql = std::move(sql);
  }
  if (v < 6) return build();

  // Section 11: partial-index predicates (only flag 1 introduces one).
  for (IndexDef& ix : p.indexes) {
    std::uint8_t flag = 0;
    READ(r.u8(flag));
    if (flag != 1) continue;
    std::string sql;
    READ(r.str32(sql));
    auto e = parse_stored("partial-index predicate", sql);
    if (!e) return std::unexpected(std::move(e.error()));
    ix.predicate_expr = std::move(*e);
    ix.predicate_sql = std::move(sql);
  }
  // Section 12: foreign-key actions.
  for (ForeignKeySchema& fk : p.foreign_keys) {
    std::uint8_t del = 0, upd = 0;
    READ(r.u8(del));
    // Tags are checked before the cast, so a value outside the accepted range never becomes an
    // FkAction.
    if (del > 4) return fail_invalid("unknown FK on_delete tag");
    READ(r.u8(upd));
    if (upd > 4) return fail_invalid("unknown FK on_update tag");
    fk.on_delete = static_cast<FkAction>(del);
    fk.on_update = static_cast<FkAction>(upd);
  }
  // Section 13: deferral flags (younger than the sections after it).
  if (v >= 11) {
    for (ForeignKeySchema& fk : p.foreign_keys) {
      std::uint8_t flags = 0;
      READ(r.u8(flags));
      fk.deferrable = (flags & 1) != 0;
      fk.initially_deferred = (flags & 2) != 0;
    }
  }
  if (v < 7) return build();

  // Section 14: column collations; section 15: key-part collations.
  for (ColumnSpec& c : p.columns) {
    std::uint8_t code = 0;
    READ(r.u8(code));
    if (code > 3) return fail_invalid("unknown collation tag");
    c.key_collation = static_cast<Collation>(code);
  }
  for (IndexDef& ix : p.indexes) {
    std::uint16_t n = 0;
    READ(r.u16(n));
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint8_t code = 0;
      READ(r.u8(code));
      if (code > 3) return fail_invalid("unknown collation tag");
      // A code beyond the index's key parts is still read, so that the next index starts at the
      // right byte, but has nothing to apply to.
      if (i < ix.key_parts.size() && !ix.key_parts[i].is_expression()) {
        ix.key_parts[i].collation = static_cast<Collation>(code);
      }
    }
  }
  // Section 16: index kinds.
  if (v >= 9) {
    for (IndexDef& ix : p.indexes) {
      std::uint8_t code = 0;
      READ(r.u8(code));
      if (code > 3) return fail_invalid("unknown IndexKind tag");
      ix.kind = static_cast<IndexKind>(code);
      // A B-tree entry is the kind byte alone; the other kinds are followed by one option byte,
      // whose meaning depends on the kind.
      if (ix.kind == IndexKind::BTree) continue;
      std::uint8_t option = 0;
      if (!r.u8(option)) {
        switch (ix.kind) {
          case IndexKind::Gin: return fail_invalid("GIN index missing opclass tag");
          case IndexKind::Fts: return fail_invalid("FTS index missing config_id");
          default: return fail_invalid("ANN index missing metric tag");
        }
      }
      if (ix.kind == IndexKind::Gin && option > 1) return fail_invalid("unknown GIN opclass tag");
      if (ix.kind == IndexKind::Ann && option > 2) return fail_invalid("unknown ANN metric tag");
      ix.option = option;
    }
  }
  // Section 17: the strict byte, optional before version 14.
  std::uint8_t strict = 0;
  if (v >= 14) {
    READ(r.u8(strict));
  } else if (r.left() >= 1) {
    r.u8(strict);
  }
  p.strict = (strict & 1) != 0;

  // Section 18: expression key parts.
  if (v >= 12 && !p.indexes.empty()) {
    for (IndexDef& ix : p.indexes) {
      // Each index has a count, even when it is zero, so an index without expressions still takes
      // two bytes.
      std::uint16_t n = 0;
      READ(r.u16(n));
      for (std::uint16_t i = 0; i < n; ++i) {
        std::uint16_t pos = 0;
        std::uint32_t len = 0;
        // Six bytes cover the position and the text length, so the two reads below cannot fail and
        // their results need no check.
        if (r.left() < 6) return fail_invalid("truncated index expression key");
        r.u16(pos);
        r.u32(len);
        std::string sql;
        if (!r.text(len, sql)) return fail_invalid("truncated expression-key SQL");
        auto e = parse_stored("index expression", sql);
        if (!e) return std::unexpected(std::move(e.error()));
        // Puts the expression in place of the marker. An entry for a position the index does not
        // have is dropped after its bytes were read.
        if (pos < ix.key_parts.size()) ix.key_parts[pos] = IndexKeyPart::expression_part(std::move(*e), std::move(sql));
      }
    }
  }
  // Section 19: ANN filter columns.
  if (v >= 14 && !p.indexes.empty()) {
    for (IndexDef& ix : p.indexes) {
      std::uint16_t n = 0;
      READ(r.u16(n));
      ix.ann_filter_cols.reserve(std::min<std::size_t>(n, r.left() / 2));
      for (std::uint16_t i = 0; i < n; ++i) {
        std::uint16_t c = 0;
        if (!r.u16(c)) return fail_invalid("truncated ANN filter columns");
        ix.ann_filter_cols.push_back(c);
      }
    }
  }
  // The qualifiers of the columns' shown names, where the record holds
  // them: each name is split into its two fields at the recorded size. A
  // table with dotted names from an earlier build has them told later.
  if (records_qualifiers(p.columns)) {
    if (r.left() >= 2) {
      std::uint16_t n = 0;
      r.u16(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        std::uint16_t pos = 0;
        std::uint16_t size = 0;
        if (!r.u16(pos) || !r.u16(size)) return fail_invalid("truncated column qualifiers");
        // The position counts columns in the order of the record, not by their position field. An
        // unknown one is skipped only after both numbers were read, which keeps the following
        // pairs aligned.
        if (pos >= p.columns.size()) continue;
        ColumnSpec& c = p.columns[pos];
        if (size == kUnknownNameSplit) {
          c.name_split_unknown = true;
        } else if (size > 0 && size < c.name.size() && c.name[size] == '.') {
          c.qualifier = c.name.substr(0, size);
          c.qualifier_role = QualifierRole::Shown;
          c.name.erase(0, std::size_t{size} + 1);
        }
      }
    } else {
      for (ColumnSpec& c : p.columns) {
        if (c.name.find('.') != std::string::npos) c.qualifier_role = QualifierRole::Unrecorded;
      }
    }
  }
  return build();
}

// Creates the tree on first use. An answer that it already exists counts as success, since the
// tree being there is all the caller needs.
SqlStatus ensure_tree(txn::WriteTxn& txn, std::string_view tree) {
  auto v = txn.table_version(tree);
  if (!v) return sql_fail(SqlError::storage(std::move(v.error())));
  if (v->has_value()) return {};
  auto c = txn.create_table(tree);
  if (!c && !c.error().is(core::DbError::Kind::TableAlreadyExists)) {
    return sql_fail(SqlError::storage(std::move(c.error())));
  }
  return {};
}

// An encoding error writes nothing.
SqlStatus put_record(txn::WriteTxn& txn, std::string_view tree, std::string_view name,
                     const SqlResult<ByteBuffer>& record) {
  // Tested before ensure_tree, so a record that could not be encoded does not leave a new empty
  // tree behind.
  if (!record) return std::unexpected(record.error());
  TRY(ensure_tree(txn, tree));
  // Only the key is folded; the record keeps the name as given. "Orders" and "orders" therefore
  // share one key.
  const std::string key = ascii_lowercase(name);
  auto r = txn.insert(tree, page::as_bytes(key), page::Bytes(record->data(), record->size()), true);
  if (!r) return sql_fail(SqlError::storage(std::move(r.error())));
  return {};
}

}  // namespace

// Writes a four-byte length, low byte first, and then the text, the form str32 reads. A text of
// 258 bytes starts with 02 01 00 00. The length is checked first, so a refused text adds nothing
// to the buffer.
SqlStatus write_catalog_text(std::string_view text, ByteBuffer& out) {
  auto n = check_schema_text_length(text.size());
  if (!n) return std::unexpected(std::move(n.error()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(*n >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

SqlResult<TableSchema> decode_table_schema(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] < 1 || bytes[0] > kNewestTableVersion) return fail_invalid("invalid schema version");
  // The shortest start is the version byte and the two length bytes of the table name.
  if (bytes.size() < 3) return truncated();
  Reader r(bytes.subspan(1));
  return read_table(r, bytes[0]);
}

SqlResult<ByteBuffer> encode_view_record(const ViewDef& view) {
  ByteBuffer out;
  put_u8(out, kViewRecordVersion);
  TRY(put_schema_field(view.name, out));
  TRY(write_catalog_text(view.sql, out));
  TRY(put_str16_list(out, view.column_aliases));
  // Must stay the last field, because the decoder tells the two kinds of record apart only by
  // whether bytes remain after the aliases.
  if (!view.earlier_rows) put_u8(out, kWholeAliasMark);
  return out;
}

SqlResult<ViewDef> decode_view_record(std::span<const std::uint8_t> bytes) {
  // Exactly one version is accepted here, unlike table records, where a range is.
  if (bytes.empty() || bytes[0] != kViewRecordVersion) return fail_invalid("invalid view definition version");
  Reader r(bytes.subspan(1));
  ViewDef v;
  READ(r.str16(v.name));
  READ(r.str32(v.sql));
  READ(r.str16_list(v.column_aliases));
  // Only the presence of a further byte counts; its value is not looked at.
  v.earlier_rows = r.left() == 0;
  return v;
}

SqlResult<ByteBuffer> encode_trigger_record(const TriggerDef& t) {
  ByteBuffer out;
  put_u8(out, kTriggerRecordVersion);
  TRY(put_schema_field(t.name, out));
  put_u8(out, static_cast<std::uint8_t>(t.timing));
  TRY(put_count(out, t.events.size()));
  for (const TriggerEvent& e : t.events) {
    put_u8(out, static_cast<std::uint8_t>(e.kind));
    // Only an update event carries a column list, and it does so even when the list is empty. The
    // decoder expects the list after each update tag and after no other.
    if (e.kind == TriggerEvent::Kind::Update) TRY(put_str16_list(out, e.columns));
  }
  TRY(put_schema_field(t.table, out));
  put_u8(out, static_cast<std::uint8_t>(t.granularity));
  // A flag byte comes before each optional part, so the decoder knows whether to read it or go on
  // to the next field.
  put_u8(out, t.referencing ? 1 : 0);
  if (t.referencing) {
    TRY(put_schema_field(opt(t.referencing->new_table_alias), out));
    TRY(put_schema_field(opt(t.referencing->old_table_alias), out));
  }
  put_u8(out, t.when_sql ? 1 : 0);
  if (t.when_sql) TRY(write_catalog_text(*t.when_sql, out));
  TRY(write_catalog_text(t.body_sql, out));
  put_u8(out, t.enabled ? 1 : 0);
  // The signed time is stored by its bit pattern and cast back on reading, so negative values
  // survive: -1 becomes eight FF bytes and returns as -1.
  put_u64(out, static_cast<std::uint64_t>(t.created_at_micros));
  return out;
}

SqlResult<TriggerDef> decode_trigger_record(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != kTriggerRecordVersion) return fail_invalid("invalid trigger definition version");
  Reader r(bytes.subspan(1));
  TriggerDef t;
  READ(r.str16(t.name));
  std::uint8_t timing = 0;
  READ(r.u8(timing));
  if (timing > 2) return fail_invalid("invalid trigger timing tag");
  t.timing = static_cast<TriggerTiming>(timing);
  std::uint16_t nevents = 0;
  READ(r.u16(nevents));
  // An event takes at least its one tag byte, so the bytes left bound the reservation.
  t.events.reserve(std::min<std::size_t>(nevents, r.left()));
  for (std::uint16_t i = 0; i < nevents; ++i) {
    std::uint8_t code = 0;
    READ(r.u8(code));
    if (code > 2) return fail_invalid("invalid trigger event tag");
    TriggerEvent e{static_cast<TriggerEvent::Kind>(code), {}};
    if (e.kind == TriggerEvent::Kind::Update) READ(r.str16_list(e.columns));
    t.events.push_back(std::move(e));
  }
  READ(r.str16(t.table));
  std::uint8_t granularity = 0;
  READ(r.u8(granularity));
  if (granularity > 1) return fail_invalid("invalid trigger granularity tag");
  t.granularity = static_cast<TriggerGranularity>(granularity);
  std::uint8_t referencing = 0;
  READ(r.u8(referencing));
  if (referencing != 0) {
    TriggerReferencing ref;
    READ(r.opt_str16(ref.new_table_alias));
    READ(r.opt_str16(ref.old_table_alias));
    t.referencing = std::move(ref);
  }
  std::uint8_t when = 0;
  READ(r.u8(when));
  if (when != 0) {
    std::string sql;
    READ(r.str32(sql));
    t.when_sql = std::move(sql);
  }
  READ(r.str32(t.body_sql));
  std::uint8_t enabled = 0;
  READ(r.u8(enabled));
  t.enabled = enabled != 0;
  std::uint64_t created = 0;
  READ(r.u64(created));
  t.created_at_micros = static_cast<std::int64_t>(created);
  return t;
}

// The name and the backing table have two-byte lengths and the query text a four-byte one;
// decode_matview_record reads them with str16 and str32 to match.
SqlResult<ByteBuffer> encode_matview_record(const MatviewDef& m) {
  ByteBuffer out;
  put_u8(out, kMatviewRecordVersion);
  TRY(put_schema_field(m.name, out));
  TRY(write_catalog_text(m.select_sql, out));
  TRY(put_schema_field(m.backing_table, out));
  put_u8(out, m.populated ? 1 : 0);
  put_u64(out, static_cast<std::uint64_t>(m.created_at_micros));
  put_u8(out, kWholeAliasMark);
  return out;
}

SqlResult<MatviewDef> decode_matview_record(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != kMatviewRecordVersion) return fail_invalid("invalid matview definition version");
  Reader r(bytes.subspan(1));
  MatviewDef m;
  READ(r.str16(m.name));
  READ(r.str32(m.select_sql));
  READ(r.str16(m.backing_table));
  std::uint8_t populated = 0;
  READ(r.u8(populated));
  m.populated = populated != 0;
  std::uint64_t created = 0;
  READ(r.u64(created));
  m.created_at_micros = static_cast<std::int64_t>(created);
  return m;
}

SqlStatus persist_table_schema(txn::WriteTxn& txn, const TableSchema& table) {
  return put_record(txn, kSchemaTree, table.name(), encode_table_schema(table));
}

SqlStatus persist_view_def(txn::WriteTxn& txn, const ViewDef& view) {
  return put_record(txn, kViewsTree, view.name, encode_view_record(view));
}

// The key is the trigger's own name, not its table's, so two triggers of the same name on
// different tables would meet at one key.
SqlStatus persist_trigger_def(txn::WriteTxn& txn, const TriggerDef& trigger) {
  return put_record(txn, kTriggersTree, trigger.name, encode_trigger_record(trigger));
}

SqlStatus persist_matview_def(txn::WriteTxn& txn, const MatviewDef& matview) {
  return put_record(txn, kMatviewsTree, matview.name, encode_matview_record(matview));
}

// Returns what the tree's delete reports. A missing tree gives false rather than an error, and is
// not created just to delete from it.
SqlResult<bool> delete_catalog_record(txn::WriteTxn& txn, std::string_view tree, std::string_view name) {
  auto v = txn.table_version(tree);
  if (!v) return sql_fail(SqlError::storage(std::move(v.error())));
  if (!v->has_value()) return false;
  // Has to fold the name the same way put_record does, or the stored record would not be found.
  const std::string key = ascii_lowercase(name);
  auto d = txn.delete_key(tree, page::as_bytes(key));
  if (!d) return sql_fail(SqlError::storage(std::move(d.error())));
  return *d;
}

}  // namespace quorvel::sql
