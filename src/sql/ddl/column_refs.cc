/*
 * Finds, counts or rewrites the references to one column inside stored SQL: table expressions,
 * queries and triggers. The renaming and the yes-or-no functions share the catalog's rename walk,
 * and trigger texts reach it through `walk_trigger`. The walk learns which columns a relation has
 * from a callback, which reads the schema cache for queries and triggers but knows a single column
 * for a table's own expressions. `ReaderColumnNames` works separately: it is built before a
 * rename, and `first_changed` then describes the same readers again and compares.
 */
#include "sql/ddl/column_refs.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/exec/select/query_columns.h"
#include "sql/parser/convert.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {

namespace {

// No new name: the walk only counts.
constexpr std::string_view kNoName = "";

// Folds the two column names but passes the table name on as it stands, so `ref.table` must
// already be the lower-cased stored name.
ColumnRename rename_of(const ColumnUse& ref, std::string_view new_name) {
  return ColumnRename{ref.table, ascii_lowercase(ref.column), ascii_lowercase(new_name)};
}

// Edits a copy of the trigger, so the caller's definition stays intact. `*named` is written only
// on success and tells whether a reference was counted, which is a narrower question than whether
// a definition comes back.
SqlResult<std::optional<TriggerDef>> walk_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                  const ColumnRename& rename, bool* named) {
  TriggerDef out = trigger;
  const RelationColumns columns = cached_relation_columns(cache);
  const ReaderPlace place = trigger_place(trigger);
  std::size_t found = 0;
  bool when_qualified = false;
  // An UPDATE OF list names columns of the trigger's own table, so a column of the same name in
  // another table must leave it alone.
  if (place.trigger_table == rename.table) {
    for (TriggerEvent& e : out.events) {
      for (std::string& c : e.columns) {
        if (!ascii_equal_ignore_case(c, rename.old_name)) continue;
        // In a counting walk the new name is empty and this blanks the entry, which does no harm
        // because `trigger_uses_column` discards the copy.
        c = rename.new_name;
        ++found;
      }
    }
  }
  if (trigger.when_sql) {
    auto when = rename_column_in_expr(*trigger.when_sql, rename, columns, place);
    if (!when) return std::unexpected(std::move(when.error()));
    found += when->references;
    when_qualified = when->qualified > 0;
    // No text means the walk left the condition as it was, and the copy already holds that.
    if (when->text) out.when_sql = std::move(*when->text);
  }
  auto body = rename_column_in_text(trigger.body_sql, rename, columns, place);
  if (!body) return std::unexpected(std::move(body.error()));
  found += body->references;
  if (body->text) out.body_sql = std::move(*body->text);
  *named = found > 0;
  const bool qualified = body->qualified > 0 || when_qualified;
  // A `*` or a qualified use also yields a definition. With found 0 and wildcards 1, for example,
  // the caller gets a trigger back while `*named` is false.
  if (found == 0 && body->wildcards == 0 && !qualified) return std::optional<TriggerDef>();
  return std::optional<TriggerDef>(std::move(out));
}

}  // namespace

namespace {

// A failed parse, a statement other than a select and a query that cannot be described all give
// none, so callers cannot tell these cases apart.
std::optional<std::vector<ColumnSpec>> described_statement_columns(const SchemaCache& cache,
                                                                   const SqlResult<Statement>& parsed) {
  if (!parsed) return std::nullopt;
  const auto* select = parsed->get_if<Statement::Select>();
  if (select == nullptr || !select->query) return std::nullopt;
  auto described = describe_query_columns(cache, nullptr, *select->query);
  // The outer layer is an error and the inner one an absent description; both must be ruled out
  // before the double dereference below.
  if (!described || !*described) return std::nullopt;
  return std::move(**described);
}

}  // namespace

// Must run while the cache still holds the definitions from before the rename, since these columns
// are the baseline. A reader whose text does not parse or whose columns cannot be described is not
// recorded, so `first_changed` never reports it.
ReaderColumnNames::ReaderColumnNames(const SchemaCache& cache, const std::string& table) {
  // One parse tells both what the text reads and, converted, its columns.
  auto note = [&](std::string label, bool view, const std::string& key, const std::string& sql) {
    auto parsed = parse_with_fallback(sql);
    // The reads are looked up before `parsed` is moved into the description, which consumes it.
    if (!parsed || !relations_read(*parsed).contains(table)) return;
    if (auto cols = described_columns(cache, std::move(*parsed)))
      readers_.push_back({std::move(label), view, key, std::move(*cols)});
  };
  for (const auto& [key, v] : cache.views) note(fmt::format("view '{}'", key), true, key, v.sql);
  for (const auto& [key, m] : cache.matviews)
    note(fmt::format("materialized view '{}'", key), false, key, m.select_sql);
}

std::optional<ReaderColumnNames::Changed> ReaderColumnNames::first_changed(const SchemaCache& cache,
                                                                           const DescribedReaders& known) const {
  for (const Reader& r : readers_) {
    const ViewDef* v = r.view ? cache.lookup_view(r.key) : nullptr;
    const MatviewDef* m = r.view ? nullptr : cache.get_matview(r.key);
    // A reader no longer stored under its key is passed over and not reported as changed.
    if (v == nullptr && m == nullptr) continue;
    const auto it = known.find(r.key);
    // An entry in `known` is final even when it holds none: the query is not described again and
    // the reader is reported as untellable.
    const auto now = it != known.end() ? it->second : described_columns(cache, v != nullptr ? v->sql : m->select_sql);
    if (!now) return Changed{r.label, "its columns could no longer be told"};
    // Comparing sizes first keeps the indexing by position below within both lists.
    if (now->size() != r.columns.size())
      return Changed{r.label, fmt::format("it would have {} columns instead of {}", now->size(), r.columns.size())};
    for (std::size_t i = 0; i < now->size(); ++i) {
      const ColumnSpec& was = r.columns[i];
      const ColumnSpec& is = (*now)[i];
      // Going from `t.b` to plain `b` passes because the new qualifier is empty. Going from `b` to
      // `t.b`, or from `t.b` to `u.b`, counts as a change.
      const bool kept = was.name == is.name && (is.qualifier.empty() || was.qualifier == is.qualifier);
      if (!kept) {
        return Changed{r.label,
                       fmt::format("its column '{}' would be named '{}'", was.shown_name(), is.shown_name())};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<ColumnSpec>> described_columns(const SchemaCache& cache, std::string_view sql) {
  return described_statement_columns(cache, parse_statement(sql, true));
}

std::optional<std::vector<ColumnSpec>> described_columns(const SchemaCache& cache,
                                                         std::vector<ast::Statement>&& parsed) {
  // An empty text or one with several statements has no single set of output columns.
  if (parsed.size() != 1) return std::nullopt;
  SqlResult<Statement> st = convert_statement(std::move(parsed.front()));
  // A qualifier that fails to resolve is stored as the statement's error, so the helper below
  // answers none for it as for a failed conversion.
  if (st)
    if (auto r = resolve_qualifiers(*st, true); !r) st = std::unexpected(std::move(r.error()));
  return described_statement_columns(cache, st);
}

// The returned function keeps a reference to `cache` and reads it at each call, so it must not
// outlive the cache and it sees later changes to it. A key that is neither a table nor a view
// gives none.
RelationColumns cached_relation_columns(const SchemaCache& cache) {
  return [&cache](const std::string& key) -> std::optional<std::vector<ColumnSpec>> {
    if (const TableSchema* t = cache.get_table(key)) return t->columns();
    if (cache.lookup_view(key) == nullptr) return std::nullopt;
    auto described = describe_relation_columns(cache, nullptr, key);
    if (!described || !*described) return std::nullopt;
    return std::move(**described);
  };
}

// Names are lower-cased here because `walk_trigger` compares the trigger's table with the rename's
// by plain equality.
ReaderPlace trigger_place(const TriggerDef& trigger) {
  ReaderPlace place;
  place.trigger_table = ascii_lowercase(trigger.table);
  if (trigger.referencing) {
    if (trigger.referencing->new_table_alias)
      place.transition_tables.push_back(ascii_lowercase(*trigger.referencing->new_table_alias));
    if (trigger.referencing->old_table_alias)
      place.transition_tables.push_back(ascii_lowercase(*trigger.referencing->old_table_alias));
  }
  return place;
}

// The callback offers one relation with one column, the one being renamed, so no schema cache is
// needed. It captures locals by reference and is valid only during this call.
SqlResult<std::optional<std::string>> rename_in_table_expr(std::string_view sql, const ColumnUse& ref,
                                                           std::string_view new_name) {
  const std::string table = ref.table;
  const std::string column = ascii_lowercase(ref.column);
  // The table's own row: its columns are what the expression can name.
  const RelationColumns columns = [&](const std::string& key) -> std::optional<std::vector<ColumnSpec>> {
    if (key != table) return std::nullopt;
    ColumnSpec c;
    c.name = column;
    return std::vector<ColumnSpec>{std::move(c)};
  };
  auto r = rename_column_in_expr(sql, rename_of(ref, new_name), columns);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->text);
}

SqlResult<bool> query_uses_column(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref) {
  auto r = rename_column_in_text(sql, rename_of(ref, kNoName), cached_relation_columns(cache));
  if (!r) return std::unexpected(std::move(r.error()));
  // Wildcards and qualified uses are reported in other fields and do not make the answer true.
  return r->references > 0;
}

SqlResult<RenamedText> rename_in_query(std::string_view sql, const SchemaCache& cache, const ColumnUse& ref,
                                       std::string_view new_name) {
  return rename_column_in_text(sql, rename_of(ref, new_name), cached_relation_columns(cache));
}

SqlResult<bool> trigger_uses_column(const TriggerDef& trigger, const SchemaCache& cache, const ColumnUse& ref) {
  bool named = false;
  auto r = walk_trigger(trigger, cache, rename_of(ref, kNoName), &named);
  if (!r) return std::unexpected(std::move(r.error()));
  return named;
}

SqlResult<std::optional<TriggerDef>> rename_in_trigger(const TriggerDef& trigger, const SchemaCache& cache,
                                                       const ColumnUse& ref, std::string_view new_name) {
  // Needed only to satisfy the walk; the caller sees the definition, which may be present even
  // when this stays false.
  bool named = false;
  return walk_trigger(trigger, cache, rename_of(ref, new_name), &named);
}

}  // namespace quorvel::sql
