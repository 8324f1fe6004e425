#include "sql/values/schema.h"

#include <mutex>

#include "sql/values/table_record.h"

namespace quorvel::sql {

namespace {
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}
}  // namespace

ColumnMap ColumnMap::build(std::span<const ColumnSpec> columns) {
  ColumnMap m;
  m.collations_.reserve(columns.size());
  auto add = [&m](std::string key, std::size_t i) {
    auto [it, inserted] = m.names_.emplace(std::move(key), i);
    if (!inserted && it->second != i) it->second = kAmbiguous;
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string full = lower_ascii(columns[i].name);
    const auto dot = full.rfind('.');
    if (dot != std::string::npos) add(full.substr(dot + 1), i);
    add(std::move(full), i);
    m.collations_.push_back(columns[i].collation);
  }
  return m;
}

const ColumnMap& ColumnMap::empty() {
  static const ColumnMap kEmpty;
  return kEmpty;
}

std::optional<std::size_t> ColumnMap::find(std::string_view name) const {
  auto it = names_.find(lower_ascii(name));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

bool contains_u16(std::uint16_t value, std::span<const std::uint16_t> list) noexcept {
  // A plain loop; the compiler vectorises it.
  bool found = false;
  for (std::uint16_t x : list) found |= x == value;
  return found;
}

struct TableSchema::LazyMap {
  std::once_flag once;
  ColumnMap map;
};

SqlResult<TableSchema> TableSchema::create(Parts parts) {
  TableSchema t;
  t.p_ = std::move(parts);
  if (auto ok = check_physical_column_layout(t); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = t.p_.columns.size();
  t.physical_of_.assign(n, kNoPhysicalColumn);
  std::size_t slot = 0, next_dropped = 0;
  const auto& dropped = t.p_.dropped_slots;
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnSpec& c = t.p_.columns[i];
    if (c.generated == GeneratedKind::Virtual) t.has_virtual_ = true;
    if (contains_u16(static_cast<std::uint16_t>(i), t.p_.primary_key)) continue;
    while (next_dropped < dropped.size() && dropped[next_dropped] == slot) {
      t.logical_of_physical_.push_back(kDroppedSlot);
      ++slot;
      ++next_dropped;
    }
    t.physical_of_[i] = static_cast<std::uint16_t>(slot);
    t.stored_.push_back(static_cast<std::uint16_t>(i));
    t.logical_of_physical_.push_back(static_cast<std::int32_t>(i));
    ++slot;
  }
  for (; next_dropped < dropped.size(); ++next_dropped) t.logical_of_physical_.push_back(kDroppedSlot);
  t.map_ = std::make_shared<LazyMap>();
  return t;
}

const ColumnMap& TableSchema::column_map() const {
  if (!map_) return ColumnMap::empty();
  std::call_once(map_->once, [this] { map_->map = ColumnMap::build(p_.columns); });
  return map_->map;
}

}  // namespace quorvel::sql
