/*
 * Turns a table's declared parts into a checked definition with its physical slot layout, and
 * answers name lookups over it. TableSchema::create is the path in: it sorts columns into key and
 * non-key, validates dropped slots and column numbers, assigns slots, and only then takes
 * ownership of the parts. The name map is not built there but on the first column_map() call, in a
 * cache each definition owns separately. The ASCII helpers at the top give the lookups their case
 * folding, independent of locale.
 */
#include "sql/values/schema.h"

#include <mutex>

#include <fmt/format.h>

namespace quorvel::sql {

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Upper and lower case letters lie 32 apart in ASCII ('A' is 65, 'a' is 97); bytes of
    // multi-byte UTF-8 characters fall outside the range and pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool has_ascii_upper(std::string_view s) noexcept {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Folds byte by byte while comparing, so no lowered copies are allocated; strings of different
// length are unequal at once.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> list) noexcept {
  // A plain loop; the compiler vectorises it.
  bool found = false;
  for (std::uint16_t x : list) found |= x == value;
  return found;
}

// A once_flag can be neither copied nor moved, so the cache sits behind a pointer: moving a schema
// hands the pointer over, while copying one allocates a fresh cache.
struct TableSchema::LayoutCache {
  std::once_flag once;
  ColumnMap map;
};

TableSchema::TableSchema(const TableSchema& o)
    : p_(o.p_),
      pk_indices_(o.pk_indices_),
      non_pk_indices_(o.non_pk_indices_),
      physical_to_column_(o.physical_to_column_),
      non_pk_physical_positions_(o.non_pk_physical_positions_),
      physical_of_(o.physical_of_),
      has_virtual_columns_(o.has_virtual_columns_),
      layout_cache_(std::make_unique<LayoutCache>()) {}

TableSchema& TableSchema::operator=(const TableSchema& o) {
  // The copy is completed in a temporary before the move, so if copying throws, this schema keeps
  // its old definition.
  if (this != &o) *this = TableSchema(o);
  return *this;
}

TableSchema::TableSchema(TableSchema&&) noexcept = default;
TableSchema& TableSchema::operator=(TableSchema&&) noexcept = default;
// Defined here, where LayoutCache is complete, because destroying the unique_ptr needs the full
// type.
TableSchema::~TableSchema() = default;

namespace {

// Every column number a definition holds must name one of its columns: a
// damaged or hand-made record must fail here, not index out of bounds later.
SqlStatus check_column_numbers(const TableSchema::Parts& p) {
  const std::size_t n = p.columns.size();
  auto bad = [&](std::string_view what, std::size_t column) {
    return fail_invalid(fmt::format("corrupt schema of table '{}': {} refers to column {} of {}", p.name, what,
                                    column, n));
  };
  for (std::uint16_t c : p.primary_key) {
    if (c >= n) return bad("the primary key", c);
  }
  for (const IndexDef& ix : p.indexes) {
    for (const IndexKeyPart& k : ix.key_parts) {
      // An expression part does not use its column number, so only column parts are checked.
      if (!k.is_expression() && k.column >= n) return bad(fmt::format("index '{}'", ix.name), k.column);
    }
    for (std::uint16_t c : ix.ann_filter_cols) {
      if (c >= n) return bad(fmt::format("the ANN filter of index '{}'", ix.name), c);
    }
  }
  for (std::size_t i = 0; i < p.foreign_keys.size(); ++i) {
    const ForeignKeySchema& fk = p.foreign_keys[i];
    for (std::uint16_t c : fk.columns) {
      if (c >= n) {
        return bad(fk.name ? fmt::format("foreign key '{}'", *fk.name) : fmt::format("foreign key {}", i), c);
      }
    }
  }
  return {};
}

}  // namespace

SqlResult<TableSchema> TableSchema::create(Parts parts) {
  const std::size_t n = parts.columns.size();
  if (n >= 65536) return fail_invalid("schema exceeds 65535 logical columns");
  TableSchema t;
  std::vector<bool> in_pk(n, false);
  t.pk_indices_.reserve(parts.primary_key.size());
  for (std::uint16_t c : parts.primary_key) {
    t.pk_indices_.push_back(c);
    // The range check on key columns runs further down, so an out-of-range number must not index
    // in_pk here.
    if (c < n) in_pk[c] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_pk[i]) t.non_pk_indices_.push_back(i);
  }
  const auto& dropped = parts.dropped_physical_positions;
  const std::size_t slots = t.non_pk_indices_.size() + dropped.size();
  if (slots > 65536) return fail_invalid("schema physical column position exceeds u16");
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0 && dropped[i] <= dropped[i - 1]) return fail_invalid("invalid dropped physical column positions");
  }
  // The positions are strictly ascending by now, so checking the last one bounds them all.
  if (!dropped.empty() && dropped.back() >= slots) return fail_invalid("invalid dropped physical column positions");
  if (auto ok = check_column_numbers(parts); !ok) return std::unexpected(std::move(ok.error()));

  t.physical_to_column_.reserve(slots);
  t.non_pk_physical_positions_.reserve(t.non_pk_indices_.size());
  t.physical_of_.assign(n, kNoPhysicalColumn);
  std::size_t next_dropped = 0, next_column = 0;
  // Each dropped position is met exactly once, which leaves one slot per non-key column. With four
  // columns, key {0} and dropped {1}, slots 0, 2 and 3 go to columns 1, 2 and 3, slot 1 stays
  // empty, and physical_of_ becomes {kNoPhysicalColumn, 0, 2, 3}.
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (next_dropped < dropped.size() && dropped[next_dropped] == slot) {
      t.physical_to_column_.push_back(std::nullopt);
      ++next_dropped;
      continue;
    }
    const std::size_t column = t.non_pk_indices_[next_column++];
    t.physical_to_column_.push_back(static_cast<std::uint16_t>(column));
    t.non_pk_physical_positions_.push_back(static_cast<std::uint16_t>(slot));
    t.physical_of_[column] = static_cast<std::uint16_t>(slot);
  }
  for (const ColumnSpec& c : parts.columns) t.has_virtual_columns_ |= c.generated_kind == GeneratedKind::Virtual;
  t.p_ = std::move(parts);
  t.layout_cache_ = std::make_unique<LayoutCache>();
  return t;
}

const IndexDef* TableSchema::find_index(std::string_view name) const {
  // Only the requested name is folded, so an index is found only if its stored name is already
  // lower case.
  const std::string folded = ascii_lowercase(name);
  for (const IndexDef& ix : p_.indexes) {
    if (ix.name == folded) return &ix;
  }
  return nullptr;
}

std::optional<std::size_t> TableSchema::find_column(std::string_view name) const {
  for (std::size_t i = 0; i < p_.columns.size(); ++i) {
    const ColumnSpec& c = p_.columns[i];
    if (c.qualifier.empty()) {
      if (ascii_equal_ignore_case(c.name, name)) return i;
      continue;
    }
    const std::size_t q = c.qualifier.size();
    // Compares in pieces instead of building the shown name: qualifier "t" with name "id" matches
    // "T.ID" (length 1 + 1 + 2, dot at 1) but not plain "id".
    if (name.size() == q + 1 + c.name.size() && name[q] == '.' && ascii_equal_ignore_case(name.substr(0, q), c.qualifier) &&
        ascii_equal_ignore_case(name.substr(q + 1), c.name)) {
      return i;
    }
  }
  return std::nullopt;
}

const ColumnMap& TableSchema::column_map() const {
  // A default-constructed or moved-from schema has no cache.
  if (!layout_cache_) return ColumnMap::empty();
  // Concurrent first callers wait for a single build; if it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(layout_cache_->once, [this] { layout_cache_->map = ColumnMap::build(p_.columns); });
  return layout_cache_->map;
}

}  // namespace quorvel::sql
