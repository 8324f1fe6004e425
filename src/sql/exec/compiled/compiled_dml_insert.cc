// The INSERT plan: the statement's shape for the general executor, for
// single-row VALUES of INTEGER parameters the trivial program run on the
// write transaction directly, and for other single-row VALUES into a plain
// table the direct store of the converted values.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/compiled/compiled_dml.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/insert.h"
#include "sql/exec/dml/insert_shape.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/parser/placement.h"
#include "sql/session/handlers.h"
#include "sql/session/session_state.h"
#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/eval_context.h"
#include "sql/values/row_record.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Parameter positions are zero-based and kept in one byte by the patches, the key and the foreign
// key and index lists. Position 255, written $256, is the last that fits; a higher one would wrap
// in the casts below, so the builder declines it.
constexpr std::size_t kMaxProgramParameter = 255;

// Computes v * k + c and gives false when either step overflows, even if the final sum would fit:
// v = 2^62, k = 2, c = -1 fails at the product. After a false result `out` must not be used, as it
// may be unset or wrapped.
bool checked_affine(std::int64_t v, std::int64_t k, std::int64_t c, std::int64_t& out) {
  std::int64_t m = 0;
  return !__builtin_mul_overflow(v, k, &m) && !__builtin_add_overflow(m, c, &out);
}

// ---- the trivial program's builder ----

struct ColumnSource {
  // None marks a column the VALUES row does not supply, such as a generated one. Nothing in the
  // program may read from it.
  enum class Kind : std::uint8_t { None, Parameter, Constant } kind = Kind::None;
  std::size_t parameter = 0;
  // Stays empty for a NULL constant or one of another type, so a generated column that reads such
  // a constant makes the builder decline.
  std::optional<std::int64_t> integer;  // a known INTEGER constant
};

bool collation_aware(const ColumnSpec& c) {
  return c.key_collation != Collation::Binary;
}

}  // namespace

std::vector<RowSlot> new_row_slots(std::size_t count) { return std::vector<RowSlot>(count); }

// Lays out a row once so that a run only has to overwrite integers in it: a two-byte header, low
// byte first, a NULL bitmap, then the values in slot order. With three INTEGER placeholders the
// first tag sits at byte 3 and its payload at 4, the next tag at 12 and its payload at 13. The
// returned pairs give slot and payload offset.
SqlResult<RowTemplate> encode_row_template(std::span<const RowSlot> slots, std::size_t expected) {
  const std::size_t n = slots.size();
  if (n > kMaxPhysicalColumns) return fail_invalid("internal error: unrepresentable encoded row template");
  if (n != expected) return fail_invalid("internal error: row template slot count differs");
  RowTemplate t;
  // Nine bytes a slot covers a tag and an eight-byte integer; a longer constant just makes the
  // image grow.
  t.image.reserve(2 + (n + 7) / 8 + 9 * n);
  const auto header = static_cast<std::uint16_t>(n | kRowFormatFlag);
  t.image.push_back(static_cast<std::uint8_t>(header & 0xFF));
  t.image.push_back(static_cast<std::uint8_t>(header >> 8));
  const std::size_t bitmap = t.image.size();
  t.image.resize(bitmap + (n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const RowSlot& s = slots[i];
    if (s.kind == RowSlot::Kind::NullPlaceholder || (s.kind == RowSlot::Kind::Constant && s.value.is_null())) {
      // A NULL takes a bit and no value bytes. Slot 10, for example, sets bit 2 of the second
      // bitmap byte. Whether a slot is NULL is therefore fixed in the template, since changing it
      // would shift the values behind it.
      t.image[bitmap + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      continue;
    }
    if (s.kind == RowSlot::Kind::IntegerPlaceholder) {
      t.image.push_back(static_cast<std::uint8_t>(KeyTag::Integer));
      // The offset is taken after the tag, so it points at the payload. It is at least 4 (header,
      // one bitmap byte, tag), which lets offset_of below use 0 for a slot without a placeholder.
      t.slots.emplace_back(i, t.image.size());
      // The payload is zero until a patch writes it. A placeholder left without a patch would be
      // stored as the integer 0, not as NULL.
      t.image.resize(t.image.size() + 8, 0);
      continue;
    }
    if (auto e = encode_value(s.value, t.image); !e) return std::unexpected(std::move(e.error()));
  }
  return t;
}

// Tells whether an enabled BEFORE or AFTER style trigger listens for the event. Disabled and
// INSTEAD OF triggers do not count, so they do not keep a statement off the trivial program.
bool table_has_dml_triggers(const SchemaCache& schema, std::string_view table, TriggerEvent::Kind event) {
  for (const TriggerDef& t : schema.table_triggers(table)) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == event) return true;
    }
  }
  return false;
}

// The program probes a parent by encoding the child's parameters as the parent's row key, so each
// foreign key must name the whole primary key in its own order. With key (x, y), a reference to
// (y, x) is refused. Collated key columns are refused because the probe uses the plain encoding. A
// table without foreign keys passes.
bool fks_reference_primary_keys(const TableSchema& table, const SchemaCache& schema) {
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    const TableSchema* parent = schema.get_table(fk.foreign_table);
    // A table that refers to itself is refused: the run checks parents before it stores the row,
    // so a row that is its own parent would not be found.
    if (parent == nullptr || parent->name() == table.name()) return false;
    const auto& pk = parent->primary_key();
    if (pk.size() != fk.columns.size() || pk.size() != fk.referred_columns.size()) return false;
    for (std::size_t i = 0; i < pk.size(); ++i) {
      const ColumnSpec& col = parent->columns()[pk[i]];
      if (!ascii_equal_ignore_case(col.name, fk.referred_columns[i]) || collation_aware(col)) return false;
    }
  }
  return true;
}

// An empty result means the statement does not fit and must take another path; it is not an error.
// The caller has already ruled out defaults, checks, RETURNING, subqueries and INSERT triggers,
// and has made sure that the statement supplies or computes all stored columns. The steps below
// depend on that and do not test it again.
std::optional<TrivialInsertProgram> build_trivial_insert_program(const SchemaCache& schema, const TableSchema& table,
                                                                 std::span<const InsertValueSlot> values,
                                                                 const ResolvedConflict* conflict,
                                                                 std::span<const InsertShape::GeneratedStep> generated) {
  using Target = ResolvedConflict::Target;
  TrivialInsertProgram prog;
  if (conflict != nullptr) {
    // The run detects a conflict by the row key alone, so a conflict on a unique index cannot be
    // handled here.
    if (conflict->target == Target::UniqueIndex) return std::nullopt;
    if (conflict->action == ResolvedConflict::Action::DoNothing) {
      // The run probes parents before it looks for an existing row. With foreign keys, a row that
      // DO NOTHING should skip could fail on its parent first.
      if (!table.indexes().empty() || !table.foreign_keys().empty()) return std::nullopt;
      prog.upsert = TrivialInsertProgram::Upsert::DoNothing;
    } else {
      // The update is applied to the stored row's bytes, and no condition is evaluated, so a WHERE
      // or an assignment without an in-place form is declined.
      if (conflict->where || !conflict->in_place) return std::nullopt;
      prog.upsert = TrivialInsertProgram::Upsert::DoUpdateInPlace;
      prog.in_place = *conflict->in_place;
    }
  }
  const auto& cols = table.columns();
  if (table.primary_key().size() != 1) return std::nullopt;
  const std::size_t key_column = table.primary_key()[0];
  std::vector<ColumnSource> sources(cols.size());
  for (const InsertValueSlot& v : values) {
    ColumnSource& s = sources[v.column];
    if (v.is_parameter) {
      s.kind = ColumnSource::Kind::Parameter;
      s.parameter = v.parameter;
    } else {
      s.kind = ColumnSource::Kind::Constant;
      if (v.constant.is(ValueKind::Integer)) s.integer = v.constant.as_integer();
    }
  }
  // Stored slots: constants in the image, INTEGER placeholders for the rest.
  const auto& stored = table.non_pk_indices();
  const auto& slot_of = table.non_pk_physical_positions();
  // Slots begin as NULL, and the loop replaces those of stored columns. A slot that no such column
  // claims stays NULL in the image.
  std::vector<RowSlot> slots(table.physical_count(), RowSlot{RowSlot::Kind::NullPlaceholder, Value()});
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const ColumnSpec& col = cols[stored[i]];
    if (col.generated_kind == GeneratedKind::Virtual) continue;
    RowSlot& slot = slots[slot_of[i]];
    const InsertValueSlot* constant = nullptr;
    for (const InsertValueSlot& v : values) {
      if (v.column == stored[i] && !v.is_parameter) constant = &v;
    }
    if (constant != nullptr) {
      slot = RowSlot{RowSlot::Kind::Constant, constant->constant};
    } else {
      // Patches write eight-byte integers, so a stored column that is not a constant must be
      // INTEGER. This covers both parameters and STORED generated columns.
      if (col.data_type.kind != ValueKind::Integer) return std::nullopt;
      slot = RowSlot{RowSlot::Kind::IntegerPlaceholder, Value()};
    }
  }
  auto tpl = encode_row_template(slots, table.physical_count());
  if (!tpl) return std::nullopt;
  // Turns the template's slot and offset pairs into a table indexed by slot, with 0 where the slot
  // has no placeholder.
  std::vector<std::size_t> offset_of_slot(slots.size(), 0);
  for (const auto& [slot, offset] : tpl->slots) offset_of_slot[slot] = offset;
  // Gives the payload offset for a table column, or nothing when it has no physical slot or its
  // slot holds a constant or NULL. Offsets that reach kNoTarget are refused too, because that
  // value tells the run to compute a patch without storing it.
  auto offset_of = [&](std::size_t column) -> std::optional<std::uint32_t> {
    const std::uint16_t slot = table.physical_of(column);
    if (slot == kNoPhysicalColumn || slot >= offset_of_slot.size() || offset_of_slot[slot] == 0) return std::nullopt;
    if (offset_of_slot[slot] >= RowPatch::kNoTarget) return std::nullopt;
    return static_cast<std::uint32_t>(offset_of_slot[slot]);
  };
  prog.image = std::move(tpl->image);

  // Parameter columns, in VALUES order.
  std::vector<bool> non_null(kMaxProgramParameter + 1, false);
  bool key_seen = false;
  for (const InsertValueSlot& v : values) {
    const ColumnSpec& col = cols[v.column];
    if (!v.is_parameter) {
      // The run takes the key from a parameter, so a constant key has no place in the program.
      if (v.column == key_column) return std::nullopt;
      continue;
    }
    // Testing the position before the cast keeps a high parameter from turning into another one:
    // 256 would become 0.
    if (col.data_type.kind != ValueKind::Integer || v.parameter > kMaxProgramParameter) return std::nullopt;
    const auto param = static_cast<std::uint8_t>(v.parameter);
    if (v.column == key_column) {
      prog.key_param = param;
      key_seen = true;
      continue;
    }
    auto offset = offset_of(v.column);
    if (!offset) return std::nullopt;
    prog.patches.push_back(RowPatch{RowPatch::Copy, param, 0, *offset, 0, 0});
    if (!col.nullable) non_null[param] = true;
  }
  if (!key_seen) return std::nullopt;

  // The generated columns the statement computes, in table order (only
  // compiled kinds reach here): a STORED value goes into its slot; a VIRTUAL
  // one is computed and dropped, as the general path converts and checks it
  // before storing the row. Its conversion to INTEGER is none; other types
  // are left to that path.
  for (const InsertShape::GeneratedStep& step : generated) {
    const std::size_t c = step.column;
    const ColumnSpec& col = cols[c];
    if (!col.generated_expr) return std::nullopt;
    const bool stored = col.generated_kind == GeneratedKind::Stored;
    if (!stored && col.data_type.kind != ValueKind::Integer) return std::nullopt;
    const ColumnProgram& program = step.program;
    // A VIRTUAL column gets kNoTarget, so the run still does its arithmetic and notices an
    // overflow but writes nothing into the row.
    const auto offset = stored ? offset_of(c) : std::optional<std::uint32_t>(RowPatch::kNoTarget);
    if (!offset) return std::nullopt;
    // Finds a parameter or a known integer that a generated column may read. A column that is
    // itself generated has kind None and gives null, so no patch depends on another patch's result
    // and their order does not affect the values.
    auto source = [&](std::size_t column) -> const ColumnSource* {
      if (column >= sources.size()) return nullptr;
      const ColumnSource& s = sources[column];
      if (s.kind == ColumnSource::Kind::Parameter && s.parameter <= kMaxProgramParameter) return &s;
      if (s.kind == ColumnSource::Kind::Constant && s.integer) return &s;
      return nullptr;
    };
    RowPatch patch;
    patch.offset = *offset;
    std::vector<std::uint8_t> reads;
    // Kind 1 is one column times k plus a. For k = 3 and a = 5, a parameter column becomes an
    // Affine patch, and a run with 4 stores 17. If the column is the constant 4, the 17 is worked
    // out here.
    if (program.kind == 1) {
      const ColumnSource* a = source(program.c1);
      if (a == nullptr) return std::nullopt;
      if (a->kind == ColumnSource::Kind::Parameter) {
        patch.op = RowPatch::Affine;
        patch.first = static_cast<std::uint8_t>(a->parameter);
        patch.constant = program.k;
        patch.addend = program.a;
        reads.push_back(patch.first);
      } else {
        patch.op = RowPatch::Constant;
        // An overflow while folding constants declines the program instead of failing the
        // compilation, so the general path can report it when the statement runs.
        if (!checked_affine(*a->integer, program.k, program.a, patch.constant)) return std::nullopt;
      }
    } else if (program.kind == 2) {
      const ColumnSource* a = source(program.c1);
      const ColumnSource* b = source(program.c2);
      if (a == nullptr || b == nullptr) return std::nullopt;
      const bool pa = a->kind == ColumnSource::Kind::Parameter;
      const bool pb = b->kind == ColumnSource::Kind::Parameter;
      if (pa && pb) {
        patch.op = RowPatch::Sum;
        patch.first = static_cast<std::uint8_t>(a->parameter);
        patch.second = static_cast<std::uint8_t>(b->parameter);
        reads = {patch.first, patch.second};
      } else if (pa || pb) {
        patch.op = RowPatch::Affine;
        patch.first = static_cast<std::uint8_t>(pa ? a->parameter : b->parameter);
        patch.constant = 1;
        patch.addend = pa ? *b->integer : *a->integer;
        reads.push_back(patch.first);
      } else {
        patch.op = RowPatch::Constant;
        if (__builtin_add_overflow(*a->integer, *b->integer, &patch.constant)) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (!col.nullable) {
      for (std::uint8_t p : reads) {
        if (!non_null[p]) return std::nullopt;
      }
    }
    // A VIRTUAL value of constants was computed here, and fits.
    if (!stored && patch.op == RowPatch::Constant) continue;
    prog.patches.push_back(patch);
  }

  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    // The run probes the parent at once, which would be too early for a constraint that is first
    // checked at commit.
    if (fk.deferrable && fk.initially_deferred) return std::nullopt;
    TrivialInsertProgram::FkCheck check;
    for (std::uint16_t c : fk.columns) {
      // Parent keys are encoded straight from the parameters, so a foreign key over a constant,
      // omitted or generated column is declined.
      if (c >= sources.size() || sources[c].kind != ColumnSource::Kind::Parameter ||
          sources[c].parameter > kMaxProgramParameter) {
        return std::nullopt;
      }
      check.params.push_back(static_cast<std::uint8_t>(sources[c].parameter));
    }
    const TableSchema* parent = schema.get_table(fk.foreign_table);
    if (parent == nullptr) return std::nullopt;
    check.parent = parent->name();
    prog.foreign_keys.push_back(std::move(check));
  }
  for (const IndexDef& ix : table.indexes()) {
    // The run adds index entries without looking for duplicates or evaluating a condition, so
    // unique and partial indexes are left out, as are kinds other than BTree.
    if (ix.unique || ix.predicate_expr || ix.kind != IndexKind::BTree) return std::nullopt;
    TrivialInsertProgram::IndexEntry entry;
    append_index_tree_name(entry.tree, table.name(), ix.name);
    for (const IndexKeyPart& part : ix.key_parts) {
      if (part.is_expression() || part.column >= sources.size()) return std::nullopt;
      const ColumnSource& s = sources[part.column];
      if (s.kind != ColumnSource::Kind::Parameter || s.parameter > kMaxProgramParameter) return std::nullopt;
      entry.parts.emplace_back(static_cast<std::uint8_t>(s.parameter), part.collation);
    }
    prog.indexes.push_back(std::move(entry));
  }
  return prog;
}

// Runs the program and reports either a final outcome, with declined false, or declined true, upon
// which the caller runs the statement another way. Returns with declined true must come before the
// first write, or the row would be handled twice. A NULL, missing or non-INTEGER parameter
// declines; the text '5' for an INTEGER column does so because nothing is converted here.
ProgramRun run_trivial_insert_program(txn::WriteTxn& txn, const TableSchema& schema_table,
                                      const TrivialInsertProgram& program, std::span<const Value> params,
                                      RowWriteBuffers& b) {
  const std::string& table = schema_table.name();
  auto integer = [&](std::uint8_t p) -> const Value* {
    if (p >= params.size() || !params[p].is(ValueKind::Integer)) return nullptr;
    return &params[p];
  };
  const Value* key = integer(program.key_param);
  if (key == nullptr) return {true, 0};
  // The buffers are lent and may hold an earlier statement's bytes, so they are cleared or
  // overwritten before use.
  b.key.clear();
  encode_key_integer(static_cast<std::uint8_t>(KeyTag::Integer), key->as_integer(), b.key);
  b.value.assign(program.image.begin(), program.image.end());
  for (const RowPatch& patch : program.patches) {
    std::int64_t out = 0;
    switch (patch.op) {
      case RowPatch::Constant: out = patch.constant; break;
      case RowPatch::Copy: {
        const Value* p = integer(patch.first);
        if (p == nullptr) return {true, 0};
        out = p->as_integer();
        break;
      }
      case RowPatch::Sum: {
        const Value* p = integer(patch.first);
        const Value* q = integer(patch.second);
        if (p == nullptr || q == nullptr) return {true, 0};
        // An overflowing generated value is left to the general path, whose
        // error names the column.
        if (__builtin_add_overflow(p->as_integer(), q->as_integer(), &out)) return {true, 0};
        break;
      }
      // Affine patches land here: parameter times `constant` plus `addend`. An overflow declines,
      // as it does for a sum.
      default: {
        const Value* p = integer(patch.first);
        if (p == nullptr) return {true, 0};
        if (!checked_affine(p->as_integer(), patch.constant, patch.addend, out)) return {true, 0};
        break;
      }
    }
    // Payload offsets follow a tag byte and need not be aligned (4 and 13 in a small row), so the
    // integer is copied bytewise and not stored through a pointer.
    if (patch.offset != RowPatch::kNoTarget) std::memcpy(b.value.data() + patch.offset, &out, 8);  // little-endian hosts
  }
  // Parents are checked before the row is written, so a violation leaves nothing of this row
  // behind. The parameters are encoded in the foreign key's column order, which
  // fks_reference_primary_keys has matched to the parent's key order. A NULL among them would mean
  // there is no parent to look for.
  for (const TrivialInsertProgram::FkCheck& fk : program.foreign_keys) {
    bool null_key = false;
    b.fk_key.clear();
    for (std::uint8_t p : fk.params) {
      if (p >= params.size() || params[p].is_null()) {
        null_key = true;
        break;
      }
      encode_key_value(params[p], b.fk_key);
    }
    if (null_key) continue;
    auto found = txn::confirm_parent_key(txn, fk.parent, b.fk_key);
    if (!found) return {false, sql_fail(SqlError::storage(std::move(found.error())))};
    if (!*found) return {false, sql_fail(SqlError::foreign_key_violation(fk.parent))};
  }
  if (program.upsert == TrivialInsertProgram::Upsert::DoUpdateInPlace) {
    auto existing = txn.insert_or_get(table, b.key, b.value);
    if (!existing) return {false, sql_fail(SqlError::storage(std::move(existing.error())))};
    // No existing row came back, so the new one was stored and counts as one row.
    if (!*existing) return {false, std::uint64_t{1}};
    // The stored row takes the counters; a row of another shape goes to the
    // general path, nothing having been written.
    auto updated = apply_in_place_assignments(schema_table, **existing, program.in_place);
    if (!updated) return {false, std::unexpected(std::move(updated.error()))};
    if (!*updated) return {true, 0};
    auto put = txn.insert(table, b.key, **updated, true);
    if (!put) return {false, sql_fail(SqlError::storage(std::move(put.error())))};
    return {false, std::uint64_t{1}};
  }
  auto stored = txn.insert_if_absent(table, b.key, b.value);
  if (!stored) return {false, sql_fail(SqlError::storage(std::move(stored.error())))};
  // The key was already taken and nothing was written. DO NOTHING reports zero rows; a plain
  // INSERT fails.
  if (!*stored) {
    if (program.upsert == TrivialInsertProgram::Upsert::DoNothing) return {false, std::uint64_t{0}};
    return {false, sql_fail(SqlError::duplicate_key())};
  }
  // An index entry is the encoded parts followed by the row key, with an empty value: part 7 in
  // row 42 is stored as 7 then 42. The row key at the end keeps rows with equal parts apart.
  // `conflict` serves here as scratch space for that key.
  for (const TrivialInsertProgram::IndexEntry& ix : program.indexes) {
    b.conflict.clear();
    for (const auto& [p, collation] : ix.parts) {
      if (collation != Collation::Binary) {
        // The parameters are read without a range check because each one belongs to a VALUES
        // column, and the key lookup or a Copy patch above has already found it present and
        // INTEGER.
        encode_key_value_collated(params[p], collation, b.conflict);
      } else {
        encode_key_value(params[p], b.conflict);
      }
    }
    encode_key_value(*key, b.conflict);
    auto put = txn.insert(ix.tree, b.conflict, {}, true);
    if (!put) return {false, sql_fail(SqlError::storage(std::move(put.error())))};
  }
  return {false, std::uint64_t{1}};
}

namespace {

// A single-row VALUES INSERT into a table with nothing to run around the
// row (no triggers, indexes, foreign keys, defaults, STORED columns, checks,
// ON CONFLICT or RETURNING): each value is converted to its column's type and
// goes straight to its key position or stored slot; VIRTUAL columns are
// computed over the row and checked, then dropped. What it needs of the
// table is copied in when the plan is built, which is once per catalog
// generation, so a run looks nothing up.
struct DirectInsert {
  struct Item {
    InsertValueSlot value;
    DataType type;             // the column's
    std::string column;        // its name, which a refused value's error gives
    bool key = false;          // a primary-key column
    std::uint16_t target = 0;  // key position, else physical slot
  };
  struct Virtual {
    std::size_t column = 0;
    DataType type;
    ColumnProgram program;
    SchemaExprPtr expr;
    std::string name;  // the column's, which a refused value's error gives
  };
  // A NOT NULL column: its item, or kVirtual for a VIRTUAL column.
  struct NotNull {
    // The largest size_t, which cannot be an index into `items`.
    static constexpr std::size_t kVirtual = static_cast<std::size_t>(-1);
    std::size_t column = 0;
    std::size_t item = kVirtual;
    SqlError refusal;
  };
  std::string table;            // stored name
  bool strict = false;
  std::size_t key_count = 0;
  std::size_t slot_count = 0;
  std::size_t column_count = 0;
  std::vector<Item> items;      // in VALUES order
  std::vector<Virtual> virtuals;  // in column order
  ColumnMap columns;            // what VIRTUAL expressions resolve names in
  std::vector<NotNull> not_null;  // in column order
  // What no item fills and a run sets to NULL itself, so the lent buffers
  // are only resized, not refilled: the stored slots, and the columns of the
  // full row the VIRTUAL values are computed over (with VIRTUAL columns).
  std::vector<std::uint16_t> null_slots;
  std::vector<std::size_t> null_columns;
};

// Column types whose conversions read no clock or time zone.
bool plain_conversion_type(ValueKind k) {
  return k == ValueKind::Integer || k == ValueKind::Real || k == ValueKind::Text || k == ValueKind::Blob ||
         k == ValueKind::Boolean;
}

// Builds the direct plan or gives nothing when the statement needs more. Unlike the trivial
// program it accepts keys of several columns, constant keys and column types other than INTEGER,
// because values are converted at run time.
std::optional<DirectInsert> build_direct_insert(const SchemaCache& schema, const TableSchema& table,
                                                const InsertShape& shape, std::span<const InsertValueSlot> values) {
  if (shape.conflict || shape.returning || shape.check || !shape.defaults.empty() || shape.statement_triggers ||
      shape.row_triggers.before || shape.row_triggers.after)
    return std::nullopt;
  // Any trigger listed for the table declines the plan, whatever its event and whether or not it
  // is enabled. This is stricter than table_has_dml_triggers.
  if (!schema.table_triggers(table.name()).empty() || !table.indexes().empty() || !table.foreign_keys().empty())
    return std::nullopt;
  const auto& cols = table.columns();
  DirectInsert d;
  for (const InsertShape::GeneratedStep& g : shape.generated) {
    const ColumnSpec& col = cols[g.column];
    if (col.generated_kind != GeneratedKind::Virtual || !col.generated_expr) return std::nullopt;
    d.virtuals.push_back(DirectInsert::Virtual{g.column, col.data_type, g.program, col.generated_expr, col.name});
  }
  const auto& pk = table.primary_key();
  std::vector<bool> targeted(cols.size(), false);
  for (const InsertValueSlot& v : values) {
    // A column named twice is declined here, since two items would write to the same place.
    if (v.column >= cols.size() || targeted[v.column]) return std::nullopt;
    targeted[v.column] = true;
    DirectInsert::Item item;
    item.value = v;
    item.type = cols[v.column].data_type;
    item.column = cols[v.column].name;
    // The target is the position within the primary key, not within VALUES. With key (b, a) and
    // values given for a, b, the item for a goes to position 1 and that for b to 0.
    const auto at = std::find(pk.begin(), pk.end(), v.column);
    if (at != pk.end()) {
      item.key = true;
      item.target = static_cast<std::uint16_t>(at - pk.begin());
    } else {
      const std::uint16_t slot = table.physical_of(v.column);
      if (slot == kNoPhysicalColumn || slot >= table.physical_count()) return std::nullopt;
      item.target = slot;
    }
    d.items.push_back(std::move(item));
  }
  // With four slots and items filling 0 and 2, null_slots becomes 1 and 3. A run has to reset
  // these, as the lent buffer may still hold another row's values there.
  std::vector<bool> filled_slot(table.physical_count(), false);
  for (const DirectInsert::Item& item : d.items) {
    if (!item.key) filled_slot[item.target] = true;
  }
  for (std::size_t s = 0; s < filled_slot.size(); ++s) {
    if (!filled_slot[s]) d.null_slots.push_back(static_cast<std::uint16_t>(s));
  }
  // Computed columns count as supplied from here on. This comes after the items so that the
  // duplicate test above sees VALUES columns alone.
  for (const DirectInsert::Virtual& v : d.virtuals) targeted[v.column] = true;
  if (!d.virtuals.empty()) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (!targeted[c]) d.null_columns.push_back(c);
    }
  }
  // An untargeted column stays NULL, which only a nullable one accepts.
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (!targeted[c] && !cols[c].nullable) return std::nullopt;
  }
  // A missing key column is declined even if it is marked nullable, because otherwise its key
  // position would keep whatever the lent buffer held.
  for (std::size_t k : pk) {
    if (!targeted[k]) return std::nullopt;
  }
  // The refusals are built now, so a run only tests for NULL. Going by column means that when
  // several values are NULL, the first in table order is the one reported.
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (cols[c].nullable) continue;
    if (cols[c].generated_kind == GeneratedKind::Virtual) {
      d.not_null.push_back(DirectInsert::NotNull{c, DirectInsert::NotNull::kVirtual, inserted_null_error(table, c)});
      continue;
    }
    for (std::size_t i = 0; i < d.items.size(); ++i) {
      if (d.items[i].value.column == c) d.not_null.push_back(DirectInsert::NotNull{c, i, inserted_null_error(table, c)});
    }
  }
  d.table = table.name();
  d.strict = table.strict();
  d.key_count = pk.size();
  d.slot_count = table.physical_count();
  d.column_count = cols.size();
  // The map resolves names in VIRTUAL expressions, so it is copied just for plans that have them.
  if (!d.virtuals.empty()) d.columns = table.column_map();
  return d;
}

// Puts one VALUES item, converted to its column's type, into `out`.
inline SqlStatus put_direct_item(const DirectInsert& d, const DirectInsert::Item& item, std::span<const Value> params,
                          Value& out) {
  if (!item.value.is_parameter) {
    out = item.value.constant;  // converted when the plan was built
    return {};
  }
  // Positions are zero-based here but messages use the written number: position 0 is reported as
  // $1.
  if (item.value.parameter >= params.size())
    return sql_fail(SqlError::parse(fmt::format("unbound parameter ${}", item.value.parameter + 1)));
  const Value& v = params[item.value.parameter];
  // A value that can be stored unchanged skips the conversion.
  if (stored_as_is(v, item.type)) {
    out = v;
    return {};
  }
  auto converted = coerce_to_column_type(v, item.type, d.strict);
  if (!converted) return sql_fail(converted.error().for_column(item.column, item.value.parameter + 1));
  out = std::move(*converted);
  return {};
}

// Fills the key values and stored slots of `b` for a table with VIRTUAL
// columns: the values go into the full row first, where the VIRTUAL values
// are computed over them, converted and checked as the general executor
// does, then move to their places.
SqlStatus fill_direct_row_with_virtuals(const DirectInsert& d, std::span<const Value> params, RowWriteBuffers& b) {
  b.row.resize(d.column_count);
  for (std::size_t c : d.null_columns) b.row[c] = Value();
  for (const DirectInsert::Item& item : d.items) {
    if (auto s = put_direct_item(d, item, params, b.row[item.value.column]); !s) return s;
  }
  for (const DirectInsert::Virtual& v : d.virtuals) {
    auto value = eval_column_program(v.program, *v.expr, b.row, d.columns, params);
    if (!value) return sql_fail(value.error().for_column(v.name));
    auto converted = convert_for_column(std::move(*value), v.type, d.strict);
    if (!converted) return sql_fail(converted.error().for_column(v.name));
    b.row[v.column] = std::move(*converted);
  }
  // NULL is tested after all values have been converted and computed, so a conversion error in a
  // later column is reported ahead of a NULL in an earlier one.
  for (const DirectInsert::NotNull& n : d.not_null) {
    if (b.row[n.column].is_null()) return sql_fail(n.refusal);
  }
  // The moves come last because the VIRTUAL expressions and NULL tests read the row. VIRTUAL
  // values have no item, so they stay behind in the row buffer and are not stored.
  for (const DirectInsert::Item& item : d.items) {
    (item.key ? b.key_values[item.target] : b.slots[item.target]) = std::move(b.row[item.value.column]);
  }
  return {};
}

// Runs the direct plan; the same outcome and errors, in the same order, as
// the general executor gives the statement.
SqlResult<ExecutionResult> run_direct_insert(StatementContext& ctx, const InsertShape& shape, const DirectInsert& d,
                                             RowWriteBuffers& b) {
  // The caller must have checked that there is a write transaction; execute does so before it gets
  // here.
  txn::WriteTxn& txn = *ctx.write_txn;
  if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
  b.key_values.resize(d.key_count);
  b.slots.resize(d.slot_count);
  for (std::uint16_t s : d.null_slots) b.slots[s] = Value();
  if (!d.virtuals.empty()) {
    if (auto s = fill_direct_row_with_virtuals(d, ctx.params, b); !s) return std::unexpected(std::move(s.error()));
  } else {
    for (const DirectInsert::Item& item : d.items) {
      Value& out = item.key ? b.key_values[item.target] : b.slots[item.target];
      if (auto s = put_direct_item(d, item, ctx.params, out); !s) return std::unexpected(std::move(s.error()));
    }
    for (const DirectInsert::NotNull& n : d.not_null) {
      // Plans with VIRTUAL columns take the other branch, so `item` is a real index here and not
      // kVirtual.
      const DirectInsert::Item& item = d.items[n.item];
      const Value& v = item.key ? b.key_values[item.target] : b.slots[item.target];
      if (v.is_null()) return sql_fail(n.refusal);
    }
  }
  if (auto s = encode_built_row(b); !s) return std::unexpected(std::move(s.error()));
  if (auto s = insert_built_row(txn, d.table, b); !s) return std::unexpected(std::move(s.error()));
  TableInsertNote note;
  note.single_integer_key = shape.single_integer_key;
  // smallest_key is set just for a single INTEGER key. The shape is tested first, so the key's
  // value is looked at only in that case.
  note.key_seen = shape.single_integer_key && b.key_values[0].is(ValueKind::Integer);
  if (note.key_seen) note.smallest_key = b.key_values[0].as_integer();
  note.rows_affected = 1;
  if (auto n = note_table_insert(ctx.schema, d.table, note); !n) return std::unexpected(n.error());
  return ExecutionResult::rows_affected(1);
}

// Holds up to three ways to run one INSERT and tries them from the narrowest to the widest: the
// trivial program, the direct store, then the general executor with the prepared shape.
// compile_insert_plan fills the fields, and execute does not change them.
class CompiledInsert final : public CompiledStatement {
 public:
  // Set for a target that is a view or materialized view. There is then no shape, and the
  // statement goes to the ordinary dispatcher.
  bool pass_through = false;
  std::optional<InsertShape> shape;
  std::optional<TrivialInsertProgram> program;
  std::optional<DirectInsert> direct;
  bool clock_free = false;
  // Starts at true, the cautious answer, and is cleared once the plan is known to evaluate nothing
  // that looks up parameters.
  bool parameter_scope = true;

  SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement& stmt) override {
    const auto* ins = stmt.get_if<Statement::Insert>();
    if (ins == nullptr) return sql_fail(SqlError::unsupported("CompiledInsert received non-INSERT statement"));
    if (ctx.write_txn == nullptr) return read_only_refusal();
    if (pass_through || !shape) return dispatch_statement(ctx, stmt);
    LentRowWriteBuffers buffers;
    if (program) {
      // The program keeps no pointer to the table, so it is looked up on each run.
      const TableSchema* table = ctx.schema.get_table(shape->table);
      if (table == nullptr) return sql_fail(SqlError::table_not_found(ins->stmt.table_as_written()));
      const bool upsert = program->upsert != TrivialInsertProgram::Upsert::None;
      ProgramRun run = run_trivial_insert_program(*ctx.write_txn, *table, *program, ctx.params, buffers.get());
      // Swapping with an empty buffer releases the memory, where clear would leave a large
      // allocation in the lent buffers.
      if (buffers.get().conflict.capacity() > 1920) ByteBuffer().swap(buffers.get().conflict);
      // A declined run has written nothing, so control can fall through to the next path with the
      // same transaction and buffers. A text '5' for an INTEGER column, for instance, is declined
      // by the program and can then be converted by the direct store.
      if (!run.declined) {
        if (!run.rows) return std::unexpected(std::move(run.rows.error()));
        TableInsertNote note;
        note.had_on_conflict = upsert;
        note.single_integer_key = true;
        note.key_seen = true;
        // A run that was not declined has found this parameter present and INTEGER, so it can be
        // read without a test.
        note.smallest_key = ctx.params[program->key_param].as_integer();
        note.rows_affected = *run.rows;
        if (auto n = note_table_insert(ctx.schema, table->name(), note); !n) return std::unexpected(n.error());
        return ExecutionResult::rows_affected(*run.rows);
      }
    }
    if (direct) return run_direct_insert(ctx, *shape, *direct, buffers.get());
    return execute_insert_with_shape(ctx, ins->stmt, *shape, buffers.get());
  }
  bool binds_parameters() const override { return parameter_scope; }
  bool is_context_free() const override { return clock_free; }
  bool uses_statement_clock() const override { return true; }
};

// The value slots of a single VALUES row; none when some value does not fit.
std::optional<std::vector<InsertValueSlot>> single_row_value_slots(const TableSchema& table, const InsertStmt& stmt,
                                                                   std::span<const std::size_t> targets) {
  const auto* v = std::get_if<InsertSource::Values>(&stmt.source.node);
  // The row must have one value per target column, because the loop pairs them by position.
  if (v == nullptr || v->rows.size() != 1 || v->rows[0].size() != targets.size()) return std::nullopt;
  std::vector<InsertValueSlot> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ColumnSpec& col = table.columns()[targets[i]];
    const Expr& e = v->rows[0][i];
    InsertValueSlot slot;
    slot.column = targets[i];
    if (const auto* lit = e.get_if<Expr::Literal>()) {
      if (lit->value.is_null()) {
        // A NULL literal for a NOT NULL column gives up the shortcut, so the error arises when the
        // statement runs. A parameter's value is unknown here and is tested at run time.
        if (!col.nullable) return std::nullopt;
        slot.constant = Value();
      } else {
        auto cv = coerce_to_column_type(lit->value, col.data_type, table.strict());
        if (!cv) return std::nullopt;
        slot.constant = std::move(*cv);
      }
    } else if (const auto* par = e.get_if<Expr::Parameter>()) {
      // Parameters are numbered from 1, so $1 becomes position 0. An index of 0 would wrap to a
      // huge position.
      if (par->index == 0) return std::nullopt;
      slot.is_parameter = true;
      slot.parameter = par->index - 1;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(slot));
  }
  return out;
}

}  // namespace

// Returns null for a statement that is not an INSERT, an unknown table or a shape that cannot be
// prepared. Otherwise it builds the shape and whichever faster paths fit, then works out what the
// plan reads from its context. The faster paths are optional; the shape is always kept for the
// general executor.
CompiledStatementPtr compile_insert_plan(SessionState& session, const Statement& stmt) {
  const auto* ins = stmt.get_if<Statement::Insert>();
  if (ins == nullptr) return nullptr;
  const SchemaCache& schema = session.schema();
  const InsertStmt& s = ins->stmt;
  const std::string lookup = ascii_lowercase(s.table);
  const TableSchema* table = schema.get_table(lookup);
  auto plan = std::make_shared<CompiledInsert>();
  // A materialized view is recognised even if a table is found under the name, while an ordinary
  // view counts only when there is no such table.
  if (schema.get_matview(lookup) != nullptr || (table == nullptr && schema.lookup_view(lookup) != nullptr)) {
    plan->pass_through = true;
    return plan;
  }
  if (table == nullptr) return nullptr;
  auto shape = prepare_insert_shape(schema, *table, s);
  if (!shape) return nullptr;
  const bool subquery = values_contain_subquery(s);
  const auto values = single_row_value_slots(*table, s, shape->targets);
  const auto& cols = table->columns();
  const bool any_default = std::any_of(cols.begin(), cols.end(), [](const ColumnSpec& c) { return c.default_sql.has_value(); });
  // True when the statement supplies or computes all columns, VIRTUAL ones aside. For columns (id,
  // a, b) and an INSERT of id and a, b is not seen. The program would leave its INTEGER slot as a
  // zeroed placeholder and store 0 where NULL belongs.
  bool covered = false;
  if (values && !any_default) {
    std::vector<bool> seen(cols.size(), false);
    for (std::size_t c : shape->targets) seen[c] = true;
    for (const auto& g : shape->generated) seen[g.column] = true;
    for (std::size_t c : table->non_pk_indices()) {
      if (cols[c].generated_kind == GeneratedKind::Virtual) seen[c] = true;
    }
    covered = std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  }
  // Points into `shape`, so the shape must not be moved into the plan until the last use below.
  const ResolvedConflict* conflict = shape->conflict ? &*shape->conflict : nullptr;
  const bool referenced = !foreign_keys_referencing(schema, table->name()).empty();
  bool try_program = !subquery && !any_default && !shape->check && !shape->returning && covered &&
                     shape->single_integer_key && !table_has_dml_triggers(schema, table->name(), TriggerEvent::Kind::Insert);
  // DO UPDATE may change an existing row, and the program neither fires UPDATE triggers nor checks
  // tables that refer to this one. Either of these rules it out.
  if (try_program && conflict != nullptr && conflict->action == ResolvedConflict::Action::DoUpdate) {
    try_program = !table_has_dml_triggers(schema, table->name(), TriggerEvent::Kind::Update) && !referenced;
  }
  if (try_program) {
    // Kind 0 has no compiled arithmetic and needs its expression evaluated, which the program
    // cannot do.
    try_program = std::all_of(shape->generated.begin(), shape->generated.end(),
                              [](const auto& g) { return g.program.kind != 0; }) &&
                  fks_reference_primary_keys(*table, schema);
  }
  // `values` is known to be present here, since `covered` can be true only when it is.
  if (try_program) plan->program = build_trivial_insert_program(schema, *table, *values, conflict, shape->generated);
  // Built even when there is a program, so that a run the program declines can still avoid the
  // general executor.
  if (values && !subquery) plan->direct = build_direct_insert(schema, *table, *shape, *values);
  plan->clock_free = plan->program && table->indexes().empty() && table->foreign_keys().empty() && !referenced;
  const bool partial_index = std::any_of(table->indexes().begin(), table->indexes().end(),
                                         [](const IndexDef& ix) { return ix.predicate_expr != nullptr; });
  // The scope can be dropped when there is a program and nothing around it holds an expression
  // that might look up a parameter: no default, check, conflict clause, generated column,
  // RETURNING, subquery or partial index. The VALUES parameters themselves are read directly from
  // the context.
  plan->parameter_scope = !(plan->program && !any_default && !shape->check && values && !conflict &&
                            shape->generated.empty() && !shape->returning && !subquery && !partial_index);
  // VIRTUAL expressions evaluated over the row read no clock, zone or
  // parameter when they pass the test a cached SELECT's results do.
  const bool evaluates = plan->direct && std::any_of(plan->direct->virtuals.begin(), plan->direct->virtuals.end(),
                                                     [](const DirectInsert::Virtual& v) { return v.program.kind == 0; });
  if (plan->direct && !referenced && (!evaluates || exprs_cacheable(schema, cols))) {
    // Nothing else is evaluated: no clock, zone or parameter slot is read.
    const bool plain =
        std::all_of(plan->direct->items.begin(), plan->direct->items.end(),
                    [](const DirectInsert::Item& i) { return plain_conversion_type(i.type.kind); }) &&
        std::all_of(plan->direct->virtuals.begin(), plan->direct->virtuals.end(),
                    [](const DirectInsert::Virtual& v) { return plain_conversion_type(v.type.kind); });
    // Set to true but not cleared, so a verdict already reached for the program stands. The
    // parameter scope goes even when the types are not plain, since that test concerns the clock
    // and time zone alone.
    if (plain) plan->clock_free = true;
    plan->parameter_scope = false;
  }
  plan->shape = std::move(*shape);
  return plan;
}

}  // namespace quorvel::sql
