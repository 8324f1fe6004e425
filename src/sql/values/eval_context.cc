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

// FNV-1a over a key's tag and parts, as they are stored (the parts joined
// by a '\0'), so a probe needs no joined copy.
constexpr std::uint64_t kHashStart = 14695981039346656037ull;
std::uint64_t hash_bytes(std::uint64_t h, std::string_view bytes) noexcept {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}
std::uint64_t key_hash(char tag, std::string_view source, std::string_view name) noexcept {
  std::uint64_t h = hash_bytes(kHashStart, std::string_view(&tag, 1));
  h = hash_bytes(h, source);
  h = (h ^ 0u) * 1099511628211ull;
  return hash_bytes(h, name);
}

// The qualifier a column's full name is shown with, where that name answers.
std::string_view shown_qualifier(const ColumnSpec& c) noexcept {
  switch (c.qualifier_role) {
    case QualifierRole::Shown: return c.qualifier;
    case QualifierRole::Source: return c.shown_qualifier;
    default: return {};
  }
}

}  // namespace

void ColumnMap::start(std::size_t columns, std::size_t name_bytes, bool sources) {
  id_ = next_map_id();
  keyed_by_source_ = sources;
  // Own names and, for join-named columns, tails; the source keys beside.
  const std::size_t keys = (sources ? 4 : 2) * columns;
  entries_.reserve(keys);
  keys_.reserve((sources ? 4 : 2) * (name_bytes + 3 * columns));
  std::size_t slots = 8;
  while (slots < 2 * keys) slots *= 2;
  table_.assign(slots, 0);
  collations_.reserve(columns);
}

void ColumnMap::insert(KeyKind kind, std::string_view source, std::string_view name, std::uint32_t index) {
  if (2 * (entries_.size() + 1) > table_.size()) {
    // Names with many dots give more keys than the start made room for.
    table_.assign(std::max<std::size_t>(8, 2 * table_.size()), 0);
    const std::size_t grown = table_.size() - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t at = entries_[e].hash & grown;
      while (table_[at] != 0) at = (at + 1) & grown;
      table_[at] = static_cast<std::uint32_t>(e + 1);
    }
  }
  const char tag = static_cast<char>(kind);
  const std::uint64_t h = key_hash(tag, source, name);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint32_t e = table_[at];
    if (e == 0) {
      Key k;
      k.hash = h;
      k.offset = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(tag);
      keys_.append(source);
      keys_.push_back('\0');
      keys_.append(name);
      k.size = static_cast<std::uint32_t>(keys_.size() - k.offset);
      k.slot = ColumnSlot{false, index};
      entries_.push_back(k);
      table_[at] = static_cast<std::uint32_t>(entries_.size());
      return;
    }
    Key& k = entries_[e - 1];
    if (k.hash != h) continue;
    const std::string_view stored(keys_.data() + k.offset, k.size);
    if (stored.size() == 2 + source.size() + name.size() && stored[0] == tag &&
        stored.substr(1, source.size()) == source && stored[1 + source.size()] == '\0' &&
        stored.substr(2 + source.size()) == name) {
      k.slot.ambiguous = true;
      return;
    }
  }
}

std::optional<ColumnSlot> ColumnMap::lookup(KeyKind kind, std::string_view source,
                                            std::string_view name) const noexcept {
  if (table_.empty()) return std::nullopt;
  const char tag = static_cast<char>(kind);
  const std::uint64_t h = key_hash(tag, source, name);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint32_t e = table_[at];
    if (e == 0) return std::nullopt;
    const Key& k = entries_[e - 1];
    if (k.hash != h) continue;
    const std::string_view stored(keys_.data() + k.offset, k.size);
    if (stored.size() == 2 + source.size() + name.size() && stored[0] == tag &&
        stored.substr(1, source.size()) == source && stored[1 + source.size()] == '\0' &&
        stored.substr(2 + source.size()) == name) {
      return k.slot;
    }
  }
}

void ColumnMap::add(std::string_view name, std::string_view source, std::string_view shown, bool split_unknown,
                    Collation collation, AddBuffers& buf) {
  std::string& lower = buf.lower;
  std::string& lower_source = buf.lower_source;
  const auto index = static_cast<std::uint32_t>(collations_.size());
  // Most names are lower case already: they are keyed as they are.
  const std::string_view own = has_ascii_upper(name) ? (lower_into(name, lower), std::string_view(lower)) : name;
  // A join's columns come source after source: the source is lower-cased
  // and recorded once for its run of columns.
  if (source != buf.source) {
    buf.source = source;
    lower_into(source, lower_source);
    if (keyed_by_source_ && !source.empty() &&
        std::find(sources_.begin(), sources_.end(), lower_source) == sources_.end()) {
      sources_.push_back(lower_source);
    }
  }
  insert(KeyKind::Own, {}, own, index);
  if (keyed_by_source_) insert(KeyKind::SourceOwn, lower_source, own, index);
  // The full name the column is shown with answers too, written as one name.
  // Only a name holding a '.' can be one, and few lookups ask such a name:
  // kept as text, searched by `lookup_full`, not hashed.
  if (!shown.empty()) {
    ShownName s;
    s.index = index;
    s.offset = static_cast<std::uint32_t>(shown_names_.size());
    for (const char c : shown) shown_names_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    shown_names_.push_back('.');
    shown_names_.append(own);
    s.size = static_cast<std::uint32_t>(shown_names_.size() - s.offset);
    s.source_offset = static_cast<std::uint32_t>(shown_names_.size());
    if (keyed_by_source_) shown_names_.append(lower_source);
    s.source_size = static_cast<std::uint32_t>(shown_names_.size() - s.source_offset);
    shown_.push_back(s);
  }
  // A name whose split no query told answers to the rest after any '.' too.
  if (split_unknown) {
    for (auto dot = own.find('.'); dot != std::string_view::npos; dot = own.find('.', dot + 1)) {
      has_tails_ = true;
      insert(KeyKind::Tail, {}, own.substr(dot + 1), index);
      if (keyed_by_source_) insert(KeyKind::SourceTail, lower_source, own.substr(dot + 1), index);
    }
  }
  collations_.push_back(collation);
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_text_collation_ = true;
}

ColumnMap ColumnMap::build(std::span<const ColumnSpec> columns) {
  ColumnMap m;
  // Without sources every column is the relation's own: the plain keys serve.
  // Only a join row's source qualifies a lookup; a shown qualifier does not.
  bool joined = false;
  std::size_t bytes = 0;
  std::size_t shown = 0;
  std::size_t shown_bytes = 0;
  for (const ColumnSpec& c : columns) {
    const bool source = c.qualifier_role == QualifierRole::Source;
    joined = joined || source;
    bytes += c.name.size() + (source ? c.qualifier.size() : 0);
    if (const std::size_t q = shown_qualifier(c).size(); q != 0) {
      ++shown;
      shown_bytes += q + 1 + c.name.size() + (source ? c.qualifier.size() : 0);
    }
  }
  m.start(columns.size(), bytes, joined);
  m.shown_.reserve(shown);
  m.shown_names_.reserve(shown_bytes);
  AddBuffers buf;
  for (const ColumnSpec& c : columns) {
    const std::string_view source = c.qualifier_role == QualifierRole::Source ? c.qualifier : std::string_view();
    m.add(c.name, source, shown_qualifier(c), c.name_split_unknown, c.key_collation, buf);
  }
  if (m.sources_.empty()) m.keyed_by_source_ = false;
  return m;
}

ColumnMap ColumnMap::from_names(std::span<const std::string> names, std::span<const Collation> collations) {
  ColumnMap m;
  std::size_t bytes = 0;
  for (const std::string& n : names) bytes += n.size();
  m.start(names.size(), bytes, false);
  AddBuffers buf;
  for (std::size_t i = 0; i < names.size(); ++i) {
    m.add(names[i], {}, {}, false, i < collations.size() ? collations[i] : Collation::Binary, buf);
  }
  return m;
}

const ColumnMap& ColumnMap::empty() {
  static const ColumnMap kEmpty;
  return kEmpty;
}

std::optional<ColumnSlot> ColumnMap::lookup_full(bool in_source, std::string_view source,
                                                 std::string_view name) const noexcept {
  std::optional<ColumnSlot> found;
  if (shown_.empty() || name.find('.') == std::string_view::npos) return found;
  const std::string_view text = shown_names_;
  for (const ShownName& s : shown_) {
    if (text.substr(s.offset, s.size) != name) continue;
    if (in_source && text.substr(s.source_offset, s.source_size) != source) continue;
    if (found) {
      found->ambiguous = true;
      break;
    }
    found = ColumnSlot{false, s.index};
  }
  return found;
}

std::optional<ColumnSlot> ColumnMap::lookup_plain(bool in_source, std::string_view source, std::string_view name,
                                                  bool* by_tail) const noexcept {
  if (by_tail != nullptr) *by_tail = false;
  std::optional<ColumnSlot> own = lookup(in_source ? KeyKind::SourceOwn : KeyKind::Own, source, name);
  // A name that is one column's own and another's full name finds both.
  if (const auto full = lookup_full(in_source, source, name)) {
    if (!own) return full;
    own->ambiguous = true;
  }
  if (own) return own;
  if (!has_tails_) return std::nullopt;
  if (by_tail != nullptr) *by_tail = true;
  return lookup(in_source ? KeyKind::SourceTail : KeyKind::Tail, source, name);
}

SqlResult<std::size_t> ColumnMap::resolve(std::string_view name) const {
  const auto slot = lookup_plain(false, {}, name);
  if (!slot) return sql_fail(SqlError::column_not_found(std::string(name)));
  if (slot->ambiguous) return sql_fail(SqlError::ambiguous_column(std::string(name)));
  return slot->index;
}

bool ColumnMap::has_source(std::string_view qualifier) const {
  return std::find(sources_.begin(), sources_.end(), qualifier) != sources_.end();
}

SqlResult<std::size_t> ColumnMap::resolve_qualified(std::string_view qualifier, std::string_view name) const {
  // Column `name` of the source the qualifier names (the columns without a
  // source when it names none of them); of the relation itself when the row
  // names no sources.
  bool by_tail = false;
  const std::optional<ColumnSlot> in_source =
      keyed_by_source_ ? lookup_plain(true, has_source(qualifier) ? qualifier : std::string_view(), name, &by_tail)
                       : lookup_plain(false, {}, name, &by_tail);
  if (in_source && !in_source->ambiguous) return in_source->index;
  // Two columns of the source with the name itself are ambiguous; two whose
  // names end in it leave the qualified name unfound.
  std::string text;
  text.reserve(qualifier.size() + 1 + name.size());
  text.append(qualifier).append(1, '.').append(name);
  if (in_source && !by_tail) return sql_fail(SqlError::ambiguous_column(std::move(text)));
  return sql_fail(SqlError::column_not_found(std::move(text)));
}

std::optional<std::size_t> ColumnMap::find(std::string_view name) const {
  std::string lower;
  lower_into(name, lower);
  const auto slot = lookup_plain(false, {}, lower);
  if (!slot) return std::nullopt;
  return slot->ambiguous ? kAmbiguous : slot->index;
}

}  // namespace quorvel::sql
