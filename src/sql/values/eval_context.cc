#include "sql/values/eval_context.h"

#include <atomic>

#include "sql/values/schema.h"

namespace quorvel::sql {

namespace {

std::uint64_t next_map_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void lower_into(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

void insert_key(ColumnNameMap& names, std::string_view key, std::uint32_t index) {
  auto it = names.find(key);
  if (it == names.end()) {
    names.emplace(std::string(key), ColumnSlot{false, index});
  } else {
    it->second.ambiguous = true;
  }
}

}  // namespace

std::optional<ColumnSlot> column_map_lookup(const ColumnNameMap& names, std::string_view key) noexcept {
  auto it = names.find(key);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

void ColumnMap::add(std::string_view name, Collation collation) {
  const auto index = static_cast<std::uint32_t>(collations_.size());
  std::string lower;
  lower_into(name, lower);
  insert_key(full_names_, lower, index);
  const auto dot = lower.rfind('.');
  insert_key(bare_names_, dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1),
             index);
  // A joined source's column whose own name is qualified ("d.t.c": derived
  // table d's item t.c) is also reached as its source's qualifier and bare
  // name (d.c).
  const auto first_dot = lower.find('.');
  if (first_dot != dot) {
    std::string short_name = lower.substr(0, first_dot + 1);
    short_name.append(lower, dot + 1);
    insert_key(full_names_, short_name, index);
  }
  collations_.push_back(collation);
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_text_collation_ = true;
}

ColumnMap ColumnMap::build(std::span<const ColumnSpec> columns) {
  ColumnMap m;
  m.id_ = next_map_id();
  m.full_names_.reserve(2 * columns.size());
  m.bare_names_.reserve(columns.size());
  m.collations_.reserve(columns.size());
  for (const ColumnSpec& c : columns) m.add(c.name, c.key_collation);
  return m;
}

ColumnMap ColumnMap::from_names(std::span<const std::string> names, std::span<const Collation> collations) {
  ColumnMap m;
  m.id_ = next_map_id();
  m.full_names_.reserve(2 * names.size());
  m.bare_names_.reserve(names.size());
  m.collations_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    m.add(names[i], i < collations.size() ? collations[i] : Collation::Binary);
  }
  return m;
}

const ColumnMap& ColumnMap::empty() {
  static const ColumnMap kEmpty;
  return kEmpty;
}

SqlResult<std::size_t> ColumnMap::resolve(std::string_view name) const {
  auto slot = column_map_lookup(full_names_, name);
  if (!slot) slot = column_map_lookup(bare_names_, name);
  if (!slot) return sql_fail(SqlError::column_not_found(std::string(name)));
  if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::string(name)));
  return slot->index;
}

SqlResult<std::size_t> ColumnMap::resolve_qualified(std::string_view qualifier, std::string_view name) const {
  std::string text;
  text.reserve(qualifier.size() + 1 + name.size());
  text.append(qualifier).append(1, '.').append(name);
  if (auto slot = column_map_lookup(full_names_, text)) {
    if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::move(text)));
    return slot->index;
  }
  if (auto slot = column_map_lookup(full_names_, name)) {
    if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::move(text)));
    return slot->index;
  }
  if (auto slot = column_map_lookup(bare_names_, name); slot && !slot->ambiguous) return slot->index;
  return sql_fail(SqlError::column_not_found(std::move(text)));
}

std::optional<std::size_t> ColumnMap::find(std::string_view name) const {
  std::string lower;
  lower_into(name, lower);
  auto slot = column_map_lookup(full_names_, lower);
  if (!slot) slot = column_map_lookup(bare_names_, lower);
  if (!slot) return std::nullopt;
  return slot->ambiguous ? kAmbiguous : slot->index;
}

}  // namespace quorvel::sql
