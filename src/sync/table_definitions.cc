#include "sync/table_definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>

#include "sql/catalog/catalog_records.h"
#include "sql/engine/engine.h"
#include "sql/values/table_record.h"
#include "txn/catalog.h"

namespace quorvel::sync {
namespace {

// Both records decoded and written again with today's encoder: definitions
// stored at different record versions compare alike.
struct DecodedDefinition {
  std::optional<sql::TableSchema> table;
  std::string error;
  sql::ByteBuffer canonical;
};

DecodedDefinition decode_definition(std::span<const std::uint8_t> record) {
  // Stored expressions (defaults, CHECKs, generated columns) parse through
  // the engine's seams.
  sql::register_sql_engine();
  DecodedDefinition d;
  auto t = sql::decode_table_schema(record);
  if (!t) {
    d.error = t.error().text();
    return d;
  }
  auto bytes = sql::encode_table_schema(*t);
  if (!bytes) {
    d.error = bytes.error().text();
    return d;
  }
  d.canonical = std::move(*bytes);
  d.table = std::move(*t);
  return d;
}

std::string column_text(const sql::ColumnSpec& c) { return fmt::format("{} {}", c.name, c.data_type.to_string()); }

// Columns of `from` that `other` lacks (by name, in any letter case).
std::vector<std::string> columns_missing(const sql::TableSchema& from, const sql::TableSchema& other) {
  std::vector<std::string> out;
  for (const sql::ColumnSpec& c : from.columns())
    if (!other.find_column(c.name)) out.push_back(column_text(c));
  return out;
}

std::vector<std::string> indexes_missing(const sql::TableSchema& from, const sql::TableSchema& other) {
  std::vector<std::string> out;
  for (const sql::IndexDef& ix : from.indexes())
    if (!other.find_index(ix.name)) out.push_back(ix.name);
  return out;
}

// What differs, most telling first: columns, then indexes, then the rest.
std::string describe_difference(const sql::TableSchema& sender, const sql::TableSchema& receiver) {
  std::vector<std::string> parts;
  auto add_list = [&](const char* what, const std::vector<std::string>& items) {
    if (!items.empty()) parts.push_back(fmt::format("{}: {}", what, fmt::join(items, ", ")));
  };
  add_list("columns only the sender has", columns_missing(sender, receiver));
  add_list("columns only the receiver has", columns_missing(receiver, sender));
  for (const sql::ColumnSpec& c : sender.columns()) {
    auto at = receiver.find_column(c.name);
    if (!at) continue;
    const sql::ColumnSpec& r = receiver.columns()[*at];
    if (!(c.data_type == r.data_type))
      parts.push_back(fmt::format("column {} is {} on the sender, {} on the receiver", c.name,
                                  c.data_type.to_string(), r.data_type.to_string()));
  }
  if (parts.empty()) {
    add_list("indexes only the sender has", indexes_missing(sender, receiver));
    add_list("indexes only the receiver has", indexes_missing(receiver, sender));
  }
  if (parts.empty()) parts.emplace_back("the same columns, but their order, attributes, constraints or stored layout differ");
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string refusal(std::string_view table, std::string_view why) {
  return fmt::format(
      "table '{}' not synced: {}; the receiver keeps its own definition and rows. Make the two definitions match, "
      "then sync again",
      txn::lossy_name(table), why);
}

// A view, trigger or materialized-view record written again without what
// does not define the object, or the decoder's error text.
std::expected<sql::ByteBuffer, std::string> canonical_object(std::string_view tree,
                                                             std::span<const std::uint8_t> record) {
  sql::register_sql_engine();
  auto text = [](const sql::SqlError& e) { return e.text(); };
  sql::SqlResult<sql::ByteBuffer> out = sql::ByteBuffer{};
  if (tree == sql::kViewsTree) {
    auto v = sql::decode_view_record(record);
    if (!v) return std::unexpected(text(v.error()));
    out = sql::encode_view_record(*v);
  } else if (tree == sql::kTriggersTree) {
    auto t = sql::decode_trigger_record(record);
    if (!t) return std::unexpected(text(t.error()));
    t->created_at_micros = 0;
    out = sql::encode_trigger_record(*t);
  } else {
    auto m = sql::decode_matview_record(record);
    if (!m) return std::unexpected(text(m.error()));
    m->created_at_micros = 0;
    m->populated = false;
    out = sql::encode_matview_record(*m);
  }
  if (!out) return std::unexpected(text(out.error()));
  return std::move(*out);
}

const char* object_label(std::string_view tree) {
  if (tree == sql::kViewsTree) return "view";
  if (tree == sql::kTriggersTree) return "trigger";
  return "materialized view";
}

std::string object_refusal(std::string_view tree, std::string_view name, std::string_view why) {
  return fmt::format(
      "{} '{}' not synced: {}; the receiver keeps its own. Make the two definitions match, then sync again",
      object_label(tree), txn::lossy_name(name), why);
}

const sql::TableSchema* find_def(const std::map<std::string, sql::TableSchema>& defs, std::string_view name) {
  auto it = defs.find(sql::ascii_lowercase(name));
  return it == defs.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> definition_refusal(std::string_view key, DefinitionRecord sender,
                                              DefinitionRecord receiver) {
  if (!receiver) return std::nullopt;  // the table arrives whole
  DecodedDefinition mine = decode_definition(*receiver);
  const std::string_view name = mine.table ? std::string_view(mine.table->name()) : key;
  if (!sender) return refusal(name, "the sender has no such table");
  DecodedDefinition theirs = decode_definition(*sender);
  if (!mine.table) return refusal(name, fmt::format("its definition on the receiver does not read ({})", mine.error));
  if (!theirs.table) return refusal(name, fmt::format("its definition on the sender does not read ({})", theirs.error));
  if (mine.canonical == theirs.canonical) return std::nullopt;
  return refusal(name, fmt::format("its definition differs between the two databases ({})",
                                   describe_difference(*theirs.table, *mine.table)));
}

std::optional<std::string> catalog_refusal(std::string_view tree, std::string_view key, DefinitionRecord sender,
                                           DefinitionRecord receiver) {
  if (tree == sql::kSchemaTree) return definition_refusal(key, sender, receiver);
  if (!receiver) return std::nullopt;
  const std::string label = object_label(tree);
  if (!sender) return object_refusal(tree, key, fmt::format("the sender has no such {}", label));
  auto mine = canonical_object(tree, *receiver);
  if (!mine) return object_refusal(tree, key, fmt::format("its definition on the receiver does not read ({})", mine.error()));
  auto theirs = canonical_object(tree, *sender);
  if (!theirs) return object_refusal(tree, key, fmt::format("its definition on the sender does not read ({})", theirs.error()));
  if (*mine == *theirs) return std::nullopt;
  return object_refusal(tree, key, "its definition differs between the two databases");
}

bool is_catalog_tree(std::string_view name) noexcept {
  return std::find(sql::kCatalogTrees.begin(), sql::kCatalogTrees.end(), name) != sql::kCatalogTrees.end();
}

std::optional<std::string> trigger_table_key(std::span<const std::uint8_t> record) {
  sql::register_sql_engine();
  auto t = sql::decode_trigger_record(record);
  if (!t) return std::nullopt;
  return sql::ascii_lowercase(t->table);
}

std::string trigger_held_text(std::string_view trigger, std::string_view table) {
  return fmt::format("trigger '{}' not synced: its table '{}' is not synced", txn::lossy_name(trigger),
                     txn::lossy_name(table));
}

std::string parent_refused_text(std::string_view table, std::string_view parent) {
  return fmt::format("table '{}' not synced: it references table '{}', which is not synced", txn::lossy_name(table),
                     txn::lossy_name(parent));
}

std::map<std::string, sql::TableSchema> decode_definitions(
    std::span<const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> records) {
  std::map<std::string, sql::TableSchema> out;
  for (const auto& [key, value] : records) {
    DecodedDefinition d = decode_definition(value);
    if (d.table) out.emplace(std::string(key.begin(), key.end()), std::move(*d.table));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> refuse_referencing(const std::map<std::string, sql::TableSchema>& defs,
                                                                    std::set<std::string>& refused) {
  std::vector<std::pair<std::string, std::string>> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [key, table] : defs) {
      if (refused.contains(key)) continue;
      for (const sql::ForeignKeySchema& fk : table.foreign_keys()) {
        const std::string parent = sql::ascii_lowercase(fk.foreign_table);
        if (parent == key || !refused.contains(parent)) continue;
        const sql::TableSchema* p = find_def(defs, parent);
        out.emplace_back(table.name(), p ? p->name() : fk.foreign_table);
        refused.insert(key);
        grew = true;
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> sync_table_order(std::vector<std::string> names,
                                          const std::map<std::string, sql::TableSchema>& defs) {
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view tree : sql::kCatalogTrees)
    if (std::binary_search(names.begin(), names.end(), tree)) out.emplace_back(tree);
  // 0: not yet placed, 1: being placed (its parents first), 2: placed.
  std::map<std::string_view, int> state;
  auto place = [&](auto& self, const std::string& name) -> void {
    int& s = state[name];
    if (s != 0) return;
    s = 1;
    const sql::TableSchema* def = find_def(defs, name);
    if (def && def->name() == name) {
      for (const sql::ForeignKeySchema& fk : def->foreign_keys()) {
        const sql::TableSchema* parent = find_def(defs, fk.foreign_table);
        if (!parent || parent->name() == name) continue;
        auto at = std::lower_bound(names.begin(), names.end(), parent->name());
        if (at != names.end() && *at == parent->name()) self(self, *at);
      }
    }
    state[name] = 2;
    out.push_back(name);
  };
  for (const std::string& name : names)
    if (!is_catalog_tree(name)) place(place, name);
  return out;
}

}  // namespace quorvel::sync
