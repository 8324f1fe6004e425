#include "sql/values/eval_context.h"

#include <algorithm>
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

void ColumnMap::add(std::string_view name, std::size_t qualifier_size, Collation collation, bool source_keys) {
  const auto index = static_cast<std::uint32_t>(collations_.size());
  std::string lower;
  lower_into(name, lower);
  // A join's column: its source's qualifier, then '.', then its own name.
  const bool joined = qualifier_size > 0 && qualifier_size < lower.size() && lower[qualifier_size] == '.';
  const std::string_view source = joined ? std::string_view(lower).substr(0, qualifier_size) : std::string_view();
  const std::string_view own = joined ? std::string_view(lower).substr(qualifier_size + 1) : std::string_view(lower);
  const auto dot = own.rfind('.');
  const std::string_view tail = dot == std::string_view::npos ? own : own.substr(dot + 1);
  insert_key(own_names_, own, index);
  insert_key(tail_names_, tail, index);
  if (source_keys) {
    if (joined && std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.emplace_back(source);
    std::string key(source);
    key.push_back('\0');
    const std::size_t at = key.size();
    key.append(own);
    insert_key(source_own_names_, key, index);
    key.resize(at);
    key.append(tail);
    insert_key(source_tail_names_, key, index);
  }
  collations_.push_back(collation);
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_text_collation_ = true;
}

ColumnMap ColumnMap::build(std::span<const ColumnSpec> columns) {
  ColumnMap m;
  m.id_ = next_map_id();
  m.own_names_.reserve(columns.size());
  m.tail_names_.reserve(columns.size());
  m.collations_.reserve(columns.size());
  // Without sources every column is the relation's own: the plain keys serve.
  const bool joined =
      std::any_of(columns.begin(), columns.end(), [](const ColumnSpec& c) { return c.qualifier_size > 0; });
  for (const ColumnSpec& c : columns) m.add(c.name, c.qualifier_size, c.key_collation, joined);
  if (m.sources_.empty()) {
    m.source_own_names_ = {};
    m.source_tail_names_ = {};
  }
  return m;
}

ColumnMap ColumnMap::from_names(std::span<const std::string> names, std::span<const Collation> collations) {
  ColumnMap m;
  m.id_ = next_map_id();
  m.own_names_.reserve(names.size());
  m.tail_names_.reserve(names.size());
  m.collations_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    m.add(names[i], 0, i < collations.size() ? collations[i] : Collation::Binary, false);
  }
  return m;
}

const ColumnMap& ColumnMap::empty() {
  static const ColumnMap kEmpty;
  return kEmpty;
}

std::optional<ColumnSlot> ColumnMap::lookup_plain(const ColumnNameMap& own, const ColumnNameMap& tails,
                                                  std::string_view key_prefix, std::string_view name, bool* by_tail) {
  std::string key;
  if (!key_prefix.empty()) key.append(key_prefix).append(name);
  const std::string_view probe = key_prefix.empty() ? name : std::string_view(key);
  if (by_tail != nullptr) *by_tail = false;
  if (auto slot = column_map_lookup(own, probe)) return slot;
  // Only a name without a '.' reaches a column by the end of its own name.
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  if (by_tail != nullptr) *by_tail = true;
  return column_map_lookup(tails, probe);
}

SqlResult<std::size_t> ColumnMap::resolve(std::string_view name) const {
  const auto slot = lookup_plain(own_names_, tail_names_, {}, name);
  if (!slot) return sql_fail(SqlError::column_not_found(std::string(name)));
  if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::string(name)));
  return slot->index;
}

bool ColumnMap::has_source(std::string_view qualifier) const {
  return std::find(sources_.begin(), sources_.end(), qualifier) != sources_.end();
}

SqlResult<std::size_t> ColumnMap::resolve_qualified(std::string_view qualifier, std::string_view name) const {
  // Column `name` of the source the qualifier names; of the relation itself
  // when the row names no sources.
  std::optional<ColumnSlot> in_source;
  bool by_tail = false;
  if (sources_.empty()) {
    in_source = lookup_plain(own_names_, tail_names_, {}, name, &by_tail);
  } else {
    std::string prefix(has_source(qualifier) ? qualifier : std::string_view());
    prefix.push_back('\0');
    in_source = lookup_plain(source_own_names_, source_tail_names_, prefix, name, &by_tail);
  }
  if (in_source && !in_source->ambiguous) return in_source->index;
  // A join's stored name: the column whose own name is the whole text.
  std::string text;
  text.reserve(qualifier.size() + 1 + name.size());
  text.append(qualifier).append(1, '.').append(name);
  if (auto slot = column_map_lookup(own_names_, text)) {
    if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::move(text)));
    return slot->index;
  }
  // Two columns of the source with the name itself are ambiguous; two whose
  // names end in it leave the qualified name unfound.
  if (in_source && !by_tail) return sql_fail(SqlError::ambiguous_column(std::move(text)));
  return sql_fail(SqlError::column_not_found(std::move(text)));
}

std::optional<std::size_t> ColumnMap::find(std::string_view name) const {
  std::string lower;
  lower_into(name, lower);
  const auto slot = lookup_plain(own_names_, tail_names_, {}, lower);
  if (!slot) return std::nullopt;
  return slot->ambiguous ? kAmbiguous : slot->index;
}

}  // namespace quorvel::sql
