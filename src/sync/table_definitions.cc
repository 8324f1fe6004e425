/*
 * Decides whether the receiver's definition of an object agrees with the sender's, words the
 * refusal when it does not, and works out the order in which tables sync. Catalog records compare
 * by their bytes after both are decoded and encoded again, while matview_refusal compares query,
 * backing table and column names. In these checks an empty optional means that nothing stands in
 * the way. Some refusal texts are also parsed back here, so their wording is a format as well as a
 * message. The ordering functions follow foreign keys through maps keyed by lower-cased table
 * names.
 */
#include "sync/table_definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/relation_reads.h"
#include "sql/ddl/column_refs.h"
#include "sql/engine/engine.h"
#include "sql/values/table_record.h"
#include "txn/catalog.h"

namespace quorvel::sync {
namespace {

// Both records decoded and written again with today's encoder: definitions
// stored at different record versions compare alike.
struct DecodedDefinition {
  // Set only when both decoding and encoding succeeded; otherwise it stays empty and error holds
  // the text of the step that failed.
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
  // Encoding reads *t, so it has to come before the move into d.table below.
  auto bytes = sql::encode_table_schema(*t);
  if (!bytes) {
    d.error = bytes.error().text();
    return d;
  }
  d.canonical = std::move(*bytes);
  d.table = std::move(*t);
  return d;
}

std::string column_text(const sql::ColumnSpec& c) { return fmt::format("{} {}", c.shown_name(), c.data_type.to_string()); }

// Columns of `from` that `other` lacks (by name, in any letter case).
std::vector<std::string> columns_missing(const sql::TableSchema& from, const sql::TableSchema& other) {
  std::vector<std::string> out;
  for (const sql::ColumnSpec& c : from.columns())
    if (!other.find_column(c.shown_name())) out.push_back(column_text(c));
  return out;
}

// Indexes are matched by name alone. Two indexes of the same name over different columns are not
// listed here and end up in the general wording of describe_difference.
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
  // Columns held by both sides are compared by type. A column the receiver lacks is skipped, as
  // the first list already names it.
  for (const sql::ColumnSpec& c : sender.columns()) {
    auto at = receiver.find_column(c.shown_name());
    if (!at) continue;
    const sql::ColumnSpec& r = receiver.columns()[*at];
    if (!(c.data_type == r.data_type))
      parts.push_back(fmt::format("column {} is {} on the sender, {} on the receiver", c.shown_name(),
                                  c.data_type.to_string(), r.data_type.to_string()));
  }
  // Indexes are looked at only when the columns gave nothing to report, so a table that differs in
  // both names just its columns.
  if (parts.empty()) {
    add_list("indexes only the sender has", indexes_missing(sender, receiver));
    add_list("indexes only the receiver has", indexes_missing(receiver, sender));
  }
  // The caller has already found a difference, so an empty list would leave the refusal without a
  // reason. Columns (a, b) against (b, a) with equal types and the same index names end here,
  // because the lookups above ignore position.
  if (parts.empty()) parts.emplace_back("the same columns, but their order, attributes, constraints or stored layout differ");
  return fmt::format("{}", fmt::join(parts, "; "));
}

// `.schema` shows columns and the key only; `.dump` writes every constraint,
// index, view and trigger, so it is where the two definitions compare.
constexpr std::string_view kMakeMatch =
    "Compare the two definitions (.dump on each side shows them whole), make them match, then sync again";

std::string refusal(std::string_view table, std::string_view why) {
  return fmt::format("table '{}' not synced: {}; the receiver keeps its own definition and rows. {}",
                     txn::lossy_name(table), why, kMakeMatch);
}

// A stored text as this build writes its parsed form, so that the same
// definition stored by any build compares equal; a text that does not parse
// stays as it is.
std::string rendered(std::string text) {
  if (auto r = sql::rendered_statements_text(text)) return std::move(*r);
  return text;
}

// A view, trigger or materialized-view record written again without what
// does not define the object (its texts in their rendered form), or the
// decoder's error text.
std::expected<sql::ByteBuffer, std::string> canonical_object(std::string_view tree,
                                                             std::span<const std::uint8_t> record) {
  sql::register_sql_engine();
  auto text = [](const sql::SqlError& e) { return e.text(); };
  // Starts as an empty success only to have a value; each branch below overwrites it.
  sql::SqlResult<sql::ByteBuffer> out = sql::ByteBuffer{};
  if (tree == sql::kViewsTree) {
    auto v = sql::decode_view_record(record);
    if (!v) return std::unexpected(text(v.error()));
    v->sql = rendered(std::move(v->sql));
    // How an earlier build named the view's rows is not its definition: the
    // same text from either build compares equal.
    v->earlier_rows = false;
    out = sql::encode_view_record(*v);
  } else if (tree == sql::kTriggersTree) {
    auto t = sql::decode_trigger_record(record);
    if (!t) return std::unexpected(text(t.error()));
    // The creation time is zeroed on both sides, as the same trigger created at two different
    // moments would otherwise compare as different.
    t->created_at_micros = 0;
    t->body_sql = rendered(std::move(t->body_sql));
    // The condition is a lone expression rather than a statement, so it has its own renderer. If
    // that fails the stored text stays, as rendered() does for the body.
    if (t->when_sql)
      if (auto when = sql::rendered_expr_text(*t->when_sql)) t->when_sql = std::move(*when);
    out = sql::encode_trigger_record(*t);
  } else {
    // Any tree other than views and triggers is decoded as a materialized view, so callers must
    // deal with the schema tree beforehand, as catalog_refusal does.
    auto m = sql::decode_matview_record(record);
    if (!m) return std::unexpected(text(m.error()));
    m->created_at_micros = 0;
    // Whether the view has been filled describes its rows, not its definition, so it must not make
    // two equal definitions differ.
    m->populated = false;
    m->select_sql = rendered(std::move(m->select_sql));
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
  return fmt::format("{} '{}' not synced: {}; the receiver keeps its own. {}", object_label(tree),
                     txn::lossy_name(name), why, kMakeMatch);
}

// Finds a table whatever the ASCII case of the name, provided that the map is keyed by lower-cased
// names. The pointer leads into the map and lasts only as long as the entry does.
const sql::TableSchema* find_def(const std::map<std::string, sql::TableSchema>& defs, std::string_view name) {
  auto it = defs.find(sql::ascii_lowercase(name));
  return it == defs.end() ? nullptr : &it->second;
}

}  // namespace

const char* relation_kind_name(RelationKind kind) noexcept {
  switch (kind) {
    case RelationKind::Table: return "table";
    case RelationKind::View: return "view";
    case RelationKind::MaterializedView: return "materialized view";
  }
  return "table";
}

std::string kind_clash_text(RelationKind sender, std::string_view name, RelationKind receiver) {
  return fmt::format(
      "{} '{}' not synced: the receiver holds a {} of that name; the receiver keeps its own. Drop or rename one of "
      "them, then sync again",
      relation_kind_name(sender), txn::lossy_name(name), relation_kind_name(receiver));
}

// Checks from the cheapest to read to the most detailed: both view records must decode, then the
// rendered queries and backing table names must agree, and only then are the stored columns
// compared. When neither record decodes, the receiver's is the one reported.
std::optional<std::string> matview_refusal(std::string_view key, MatviewRecords sender, MatviewRecords receiver) {
  auto refuse = [&](std::string why) {
    return fmt::format("materialized view '{}' not synced: {}; the receiver keeps its own definition and rows. {}",
                       txn::lossy_name(key), why, kMakeMatch);
  };
  sql::register_sql_engine();
  auto mine = sql::decode_matview_record(receiver.view);
  if (!mine) return refuse(fmt::format("its definition on the receiver does not read ({})", mine.error().text()));
  auto theirs = sql::decode_matview_record(sender.view);
  if (!theirs) return refuse(fmt::format("its definition on the sender does not read ({})", theirs.error().text()));
  // rendered() takes its argument by value, so the copies made here leave select_sql untouched and
  // the refusal can quote both queries as they are stored.
  if (rendered(mine->select_sql) != rendered(theirs->select_sql) ||
      sql::ascii_lowercase(mine->backing_table) != sql::ascii_lowercase(theirs->backing_table))
    return refuse(fmt::format("its query differs between the two databases (the sender's: {}; the receiver's: {})",
                              theirs->select_sql, mine->select_sql));
  return matview_columns_refusal(key, sender.table, receiver.table);
}

std::optional<std::string> matview_columns_refusal(std::string_view key, std::span<const std::uint8_t> sender,
                                                   std::span<const std::uint8_t> receiver) {
  auto refuse = [&](std::string why) {
    return fmt::format("materialized view '{}' not synced: {}; the receiver keeps its own definition and rows. {}",
                       txn::lossy_name(key), why, kMakeMatch);
  };
  // The same query gives the same columns. Their stored types are not
  // compared: they come from the rows the query gave when the view was made
  // (none over an empty table), and each side refreshes its own rows.
  DecodedDefinition a = decode_definition(sender), b = decode_definition(receiver);
  // If both sides fail to decode, the sender is named with its error; the receiver is named only
  // when the sender's columns did read.
  if (!a.table || !b.table)
    return refuse(fmt::format("its stored columns do not read on the {} ({})", a.table ? "receiver" : "sender",
                              a.table ? b.error : a.error));
  // The lists keep column order, so order counts while letter case does not: (Id, Total) matches
  // (id, total), but (total, id) is refused.
  auto names = [](const sql::TableSchema& t) {
    std::vector<std::string> out;
    for (const sql::ColumnSpec& c : t.columns()) out.push_back(sql::ascii_lowercase(c.shown_name()));
    return out;
  };
  if (names(*a.table) == names(*b.table)) return std::nullopt;
  return refuse(fmt::format("its stored columns differ between the two databases ({})",
                            describe_difference(*a.table, *b.table)));
}

// The ending depends on whether the receiver already has the view: if it does, its rows stay as
// they are; if not, the text says that the view follows once its source syncs.
std::string matview_source_refused_text(std::string_view view, std::string_view source, bool receiver_holds) {
  const std::string from = txn::lossy_name(source);
  const std::string then = receiver_holds ? "the receiver keeps its own rows, which its query made from its own tables"
                                          : fmt::format("once '{}' syncs, the view will too", from);
  return fmt::format("materialized view '{}' not synced: it reads '{}', which is not synced; {}", txn::lossy_name(view),
                     from, then);
}

std::string view_source_refused_text(std::string_view view, std::string_view source) {
  return fmt::format("view '{}' not synced: it reads '{}', which is not synced; once '{}' syncs, the view will too",
                     txn::lossy_name(view), txn::lossy_name(source), txn::lossy_name(source));
}

namespace {
// The pieces below are used both to write refusals and to recognise them. Changing one changes
// what the parsing functions accept, so a text written with the former wording would no longer be
// recognised.
constexpr std::string_view kRowRefusalHead = "table '";
constexpr std::string_view kRowRefusalTail = "; change the value on one side, then sync again";
constexpr std::string_view kUnrefreshableHead = "materialized view '";
constexpr std::string_view kCannotRefresh = "the receiver cannot refresh it over its own rows (";
// The row refusal functions further down spell this same marker out as a literal, and
// unrefreshable_from_rows searches their texts with this constant, so the spellings must stay
// equal.
constexpr std::string_view kNotSynced = "' not synced: ";
}  // namespace

// The closing parenthesis in the format string ends the one that kCannotRefresh opens around the
// reason.
std::string unrefreshable_matview_text(std::string_view view, std::string_view reason) {
  return fmt::format("{}{}{}{}{}); change the rows on one side, then sync again", kUnrefreshableHead,
                     txn::lossy_name(view), kNotSynced, kCannotRefresh, reason);
}

// Shares its head with unrefreshable_matview_text but continues differently after the marker, so
// unrefreshable_matview does not take it for a refusal by the receiver.
std::string waiting_left_out_text(std::string_view view, std::string_view reason) {
  return fmt::format("{}{}{}an unfinished earlier sync left it waiting on the sender, which cannot refresh it over "
                     "its own rows ({}), so it left it out; change the rows on one side, then sync again",
                     kUnrefreshableHead, txn::lossy_name(view), kNotSynced, reason);
}

// The inverse of unrefreshable_matview_text: gives back the view's name, or nothing for any other
// text. The name is the form that lossy_name produced, which need not be the raw key.
std::optional<std::string> unrefreshable_matview(std::string_view text) {
  if (!text.starts_with(kUnrefreshableHead)) return std::nullopt;
  text.remove_prefix(kUnrefreshableHead.size());
  // Searching for the marker together with the reason's opening words tells this refusal apart
  // from others that also begin with "materialized view '".
  const std::size_t end = text.find(fmt::format("{}{}", kNotSynced, kCannotRefresh));
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, end));
}

// Puts the failed refresh into the shape of a row refusal, so it begins with "table '" although it
// names a view. unrefreshable_from_rows turns it back into the materialized view wording.
std::string unrefreshable_rows_text(std::string_view view, std::string_view reason) {
  return row_refusal_text(view, fmt::format("{}{})", kCannotRefresh, reason));
}

// Rewrites a text from unrefreshable_rows_text as unrefreshable_matview_text would word it. With
// view mv and reason r, the part between marker and tail is "the receiver cannot refresh it over
// its own rows (r)"; cutting the opening words and the last parenthesis leaves r. A row refusal
// for another reason gives nothing.
std::optional<std::string> unrefreshable_from_rows(std::string_view text) {
  if (!is_row_refusal(text)) return std::nullopt;
  const std::string view = row_refusal_table(text);
  // is_row_refusal has established that the marker and the tail are present, so find cannot return
  // npos and there is a whole tail to remove.
  std::string_view what = text.substr(text.find(kNotSynced) + kNotSynced.size());
  what.remove_suffix(kRowRefusalTail.size());
  if (!what.starts_with(kCannotRefresh) || !what.ends_with(')')) return std::nullopt;
  what.remove_prefix(kCannotRefresh.size());
  // Removes just the final parenthesis, so a reason that contains parentheses of its own comes
  // through whole.
  what.remove_suffix(1);
  return unrefreshable_matview_text(view, what);
}

std::string sender_refused_text(std::string_view name, bool trigger, bool receiver_holds) {
  return fmt::format("{}'{}' not synced: the sender held it back (its summary says why){}", trigger ? "trigger " : "",
                     txn::lossy_name(name), receiver_holds ? "; the receiver keeps its own" : "");
}

std::string unconfirmed_definition_text(std::string_view tree, std::string_view name) {
  const char* kind = tree == sql::kViewsTree ? "view" : tree == sql::kMatviewsTree ? "materialized view" : "trigger";
  return fmt::format("{} '{}' not confirmed: the receiver, of an earlier build, does not say whether it kept it "
                     "(its own summary says)",
                     kind, txn::lossy_name(name));
}

// Gives the relations that a view, materialized view or trigger reads, taken from its stored SQL.
// A record that does not decode gives no value, which callers must keep apart from an empty set.
// Any tree other than the two tested is decoded as a trigger.
std::optional<std::set<std::string>> definition_reads(std::string_view tree, std::span<const std::uint8_t> record) {
  sql::register_sql_engine();
  if (tree == sql::kMatviewsTree) {
    auto m = sql::decode_matview_record(record);
    if (!m) return std::nullopt;
    return sql::relations_read(m->select_sql);
  }
  if (tree == sql::kViewsTree) {
    auto v = sql::decode_view_record(record);
    if (!v) return std::nullopt;
    return sql::relations_read(v->sql);
  }
  auto t = sql::decode_trigger_record(record);
  if (!t) return std::nullopt;
  return sql::relations_read(t->body_sql, sql::trigger_place(*t));
}

// The missing sides are settled before the sender's record is touched: without a receiver record
// there is nothing to protect, and without a sender record there is nothing to compare. After that
// both must decode, and equal canonical bytes mean agreement.
std::optional<std::string> definition_refusal(std::string_view key, DefinitionRecord sender,
                                              DefinitionRecord receiver) {
  if (!receiver) return std::nullopt;  // the table arrives whole
  DecodedDefinition mine = decode_definition(*receiver);
  // The stored name keeps the spelling of the definition; the key stands in when the record does
  // not decode. The view points into mine, which must therefore outlive every use of name.
  const std::string_view name = mine.table ? std::string_view(mine.table->name()) : key;
  if (!sender) return refusal(name, "the sender has no such table");
  DecodedDefinition theirs = decode_definition(*sender);
  if (!mine.table) return refusal(name, fmt::format("its definition on the receiver does not read ({})", mine.error));
  if (!theirs.table) return refusal(name, fmt::format("its definition on the sender does not read ({})", theirs.error));
  if (mine.canonical == theirs.canonical) return std::nullopt;
  return refusal(name, fmt::format("its definition differs between the two databases ({})",
                                   describe_difference(*theirs.table, *mine.table)));
}

// Tables take their own path because that refusal lists what differs. For the other trees the text
// says only that the definitions differ, and it names the object by its key.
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

// Lower-cased so that the result can be looked up among table keys. No value means that the
// trigger record did not decode.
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

std::string trigger_source_refused_text(std::string_view trigger, std::string_view source) {
  return fmt::format("trigger '{}' not synced: its body reads or writes '{}', which is not synced",
                     txn::lossy_name(trigger), txn::lossy_name(source));
}

namespace {
}  // namespace

std::string row_refusal_text(std::string_view table, std::string_view what) {
  return fmt::format("{}{}' not synced: {}{}", kRowRefusalHead, txn::lossy_name(table), what, kRowRefusalTail);
}

// Tests head, tail and marker, because the head alone also begins the texts for foreign key
// parents and cycles, which lack the tail.
bool is_row_refusal(std::string_view text) noexcept {
  return text.starts_with(kRowRefusalHead) && text.ends_with(kRowRefusalTail) &&
         text.find("' not synced: ") != std::string_view::npos;
}

// A text without the head gives an empty string. Without the marker find returns npos and the
// whole remainder comes back, so callers should test is_row_refusal first.
std::string row_refusal_table(std::string_view text) {
  if (!text.starts_with(kRowRefusalHead)) return {};
  text.remove_prefix(kRowRefusalHead.size());
  return std::string(text.substr(0, text.find("' not synced: ")));
}

std::string cycle_refused_text(std::string_view table, std::string_view refused) {
  return fmt::format("table '{}' not synced: its foreign keys form a cycle with table '{}', which is not synced",
                     txn::lossy_name(table), txn::lossy_name(refused));
}

std::string parent_refused_text(std::string_view table, std::string_view parent) {
  return fmt::format("table '{}' not synced: it references table '{}', which is not synced", txn::lossy_name(table),
                     txn::lossy_name(parent));
}

// Records that do not decode are left out without an error, so a table missing from the map may
// still exist. If a key occurs twice, emplace keeps the first definition.
std::map<std::string, sql::TableSchema> decode_definitions(
    std::span<const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> records) {
  std::map<std::string, sql::TableSchema> out;
  for (const auto& [key, value] : records) {
    DecodedDefinition d = decode_definition(value);
    if (d.table) out.emplace(std::string(key.begin(), key.end()), std::move(*d.table));
  }
  return out;
}

// Spreads refusals from parents to the tables that reference them and returns pairs of refused
// table and the parent that caused it. The set must hold lower-cased keys, and it grows in place.
std::vector<std::pair<std::string, std::string>> refuse_referencing(const std::map<std::string, sql::TableSchema>& defs,
                                                                    std::set<std::string>& refused) {
  std::vector<std::pair<std::string, std::string>> out;
  // Repeats until a pass adds nothing, since map order is not reference order. If a references b,
  // b references c and c is refused, the first pass passes over a and adds b, the second adds a,
  // and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [key, table] : defs) {
      if (refused.contains(key)) continue;
      for (const sql::ForeignKeySchema& fk : table.foreign_keys()) {
        const std::string parent = sql::ascii_lowercase(fk.foreign_table);
        if (parent == key || !refused.contains(parent)) continue;
        const sql::TableSchema* p = find_def(defs, parent);
        // A refused parent may have no readable definition; its name is then taken as the foreign
        // key writes it.
        out.emplace_back(table.name(), p ? p->name() : fk.foreign_table);
        refused.insert(key);
        grew = true;
        // One refused parent is enough, and stopping here keeps each table to a single pair in the
        // result.
        break;
      }
    }
  }
  return out;
}

// Groups tables that reference each other in a cycle; any other table forms a group of its own.
// With a and b referencing each other and c referencing a, the result is {a, b} followed by {c}.
std::vector<std::vector<std::string>> reference_groups(std::span<const sql::TableSchema* const> tables) {
  // Tarjan's strongly connected components over the edges child -> parent:
  // a component comes out after every component it reaches, so parents come
  // first.
  std::map<std::string, std::vector<std::string>> parents;
  for (const sql::TableSchema* t : tables) {
    std::vector<std::string>& p = parents[sql::ascii_lowercase(t->name())];
    for (const sql::ForeignKeySchema& fk : t->foreign_keys()) p.push_back(sql::ascii_lowercase(fk.foreign_table));
  }
  struct Mark {
    // An index of -1 means not visited yet. low is the smallest index known to be reachable within
    // the component still being built.
    int index = -1, low = 0;
    bool on_stack = false;
  };
  // The string views here and on the stack point at the keys of parents, so that map must not lose
  // entries while the search runs.
  std::map<std::string_view, Mark> marks;
  std::vector<std::string_view> stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  auto visit = [&](auto& self, const std::string& key) -> void {
    Mark& m = marks[key];
    m.index = m.low = next++;
    m.on_stack = true;
    stack.push_back(key);
    for (const std::string& parent : parents[key]) {
      auto at = parents.find(parent);
      if (at == parents.end()) continue;  // a table this side does not hold
      Mark& p = marks[at->first];
      if (p.index < 0) {
        self(self, at->first);
        marks[key].low = std::min(marks[key].low, marks[at->first].low);
      } else if (p.on_stack) {
        marks[key].low = std::min(marks[key].low, p.index);
      }
    }
    // A low below the own index means that an earlier table on the stack is reachable, so this one
    // stays there for that table to collect.
    if (marks[key].low != marks[key].index) return;
    std::vector<std::string> group;
    for (;;) {
      std::string_view top = stack.back();
      stack.pop_back();
      marks[top].on_stack = false;
      group.emplace_back(top);
      if (top == key) break;
    }
    // sync_table_order runs binary searches over the members, so each group must leave here
    // sorted.
    std::sort(group.begin(), group.end());
    out.push_back(std::move(group));
  };
  for (const auto& [key, _] : parents)
    if (marks[key].index < 0) visit(visit, key);
  return out;
}

// Plain views go into the graph as well, since one materialized view may read another through a
// view; they are filtered out of the result afterwards. Each key of matviews comes out exactly
// once.
std::vector<std::string> matviews_in_reading_order(
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& views,
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& matviews) {
  sql::register_sql_engine();
  sql::RelationGraph graph;
  for (const auto& [key, record] : views)
    if (auto v = sql::decode_view_record(record)) graph.define(key, sql::RelationGraph::Kind::View, v->sql);
  for (const auto& [key, record] : matviews)
    if (auto m = sql::decode_matview_record(record))
      graph.define(key, sql::RelationGraph::Kind::MaterializedView, m->select_sql);
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (const std::string& key : graph.order())
    if (matviews.contains(key) && placed.insert(key).second) out.push_back(key);
  // Those whose records do not decode (or that read themselves), in key order.
  for (const auto& [key, _] : matviews)
    if (placed.insert(key).second) out.push_back(key);
  return out;
}

std::vector<std::string> sync_table_order(std::vector<std::string> names,
                                          const std::map<std::string, sql::TableSchema>& defs,
                                          const std::vector<std::string>& last_order) {
  const std::set<std::string> last(last_order.begin(), last_order.end());
  // The binary searches over names below depend on this sort, and it also fixes the order in which
  // unrelated tables are placed.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view tree : sql::kCatalogTrees)
    if (std::binary_search(names.begin(), names.end(), tree)) out.emplace_back(tree);
  // Each SQL table after the tables its foreign keys reference (depth first,
  // in byte order); the tables of a reference cycle side by side, so that
  // the receiver applies them as one.
  std::vector<const sql::TableSchema*> tables;
  // Only tables that take part in this sync form groups. The match is on the exact stored name,
  // not on the map's lower-cased key.
  for (const auto& [key, def] : defs)
    if (std::binary_search(names.begin(), names.end(), def.name())) tables.push_back(&def);
  const std::vector<std::vector<std::string>> groups = reference_groups(tables);
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::string& key : groups[g]) group_of.emplace(key, g);
  std::vector<bool> placed(groups.size(), false);
  // Appends a table's group after the groups it references. If a references b, placing a first
  // places b, so the result is b, a although a sorts first. It relies on defs being keyed by
  // lower-cased table names, because defs.at throws for a key that is absent.
  auto place = [&](auto& self, const std::string& name) -> void {
    // The closing loop appends these names in the order that last_order gives, so they are not
    // placed from here, even when a child references them.
    if (last.contains(name)) return;
    const sql::TableSchema* def = find_def(defs, name);
    // A name without a definition, or spelled differently from the one stored, has no group and is
    // appended as it stands, without regard to references.
    auto g = def && def->name() == name ? group_of.find(sql::ascii_lowercase(name)) : group_of.end();
    if (g == group_of.end()) {
      out.push_back(name);
      return;
    }
    if (placed[g->second]) return;
    // Marked before the parents are visited, so that a group reached again through another child
    // or member is not appended twice.
    placed[g->second] = true;
    const std::vector<std::string>& members = groups[g->second];
    for (const std::string& key : members)
      for (const sql::ForeignKeySchema& fk : defs.at(key).foreign_keys()) {
        const sql::TableSchema* parent = find_def(defs, fk.foreign_table);
        // A parent inside the same group needs no earlier place, since all members are appended
        // together below.
        if (!parent || std::binary_search(members.begin(), members.end(), sql::ascii_lowercase(parent->name())))
          continue;
        // A parent that is not among the names is not being synced, so there is nothing to place
        // ahead of the child.
        if (std::binary_search(names.begin(), names.end(), parent->name())) self(self, parent->name());
      }
    for (const std::string& key : members) out.push_back(defs.at(key).name());
  };
  for (const std::string& name : names)
    if (!is_catalog_tree(name)) place(place, name);
  // last_order may list more than is being synced: names not asked for are dropped, and catalog
  // trees are skipped because they already stand at the front.
  for (const std::string& key : last_order)
    if (std::binary_search(names.begin(), names.end(), key) && !is_catalog_tree(key)) out.push_back(key);
  return out;
}

}  // namespace quorvel::sync
