// The catalog listings: information_schema.tables, columns,
// key_column_usage and table_constraints, the two trigger tables and
// pg_matviews. Each collects references to the cache's definitions, orders
// them by name bytes (never by hash-map order) and builds rows in that order.
#include <array>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "sql/exec/system_tables/system_tables_common.h"

namespace quorvel::sql::system_tables {

namespace {

// Base of the catalog listings: it keeps the relation name and the N column names and leaves
// rows() to each derived class. N is also the number of values every add_row call of that class
// has to pass, in the same order. Both members hold views, not copies, so the texts given to the
// constructor must outlive the object; the derived classes pass string literals. The span from
// columns() points into the object itself.
template <std::size_t N>
class Listing : public SystemTable {
 public:
  Listing(std::string_view name, std::array<std::string_view, N> columns) : name_(name), columns_(columns) {}
  std::string_view name() const noexcept override { return name_; }
  std::span<const std::string_view> columns() const noexcept override { return columns_; }

 private:
  std::string_view name_;
  std::array<std::string_view, N> columns_;
};

// Listing orders: names in byte order, triggers by table then name, the
// rows of information_schema.tables by table_name.
std::strong_ordering compare_catalog_records_by_name(const TableSchema* a, const TableSchema* b) noexcept {
  return compare_names(a->name(), b->name());
}
std::strong_ordering compare_catalog_records_by_name(const MatviewDef* a, const MatviewDef* b) noexcept {
  return compare_names(a->name, b->name);
}
std::strong_ordering compare_triggers_by_table_and_name(const TriggerDef* a, const TriggerDef* b) noexcept {
  // The table decides first and the trigger name only breaks ties: (a, z) comes before (b, c), and
  // (b, a) before (b, c).
  const auto by_table = compare_names(a->table, b->table);
  return by_table != 0 ? by_table : compare_names(a->name, b->name);
}
std::strong_ordering compare_listed_tables_by_name(std::span<const Value> a, std::span<const Value> b) noexcept {
  // Index 2 is table_name in the column order of TablesListing, so moving that column means
  // changing this. Rows without a text there compare equal and keep their relative order.
  if (!a[2].is(ValueKind::Text) || !b[2].is(ValueKind::Text)) return std::strong_ordering::equal;
  return compare_names(a[2].as_text(), b[2].as_text());
}

// The cache's tables in name byte order.
SqlResult<std::vector<const TableSchema*>> tables_by_name(const SchemaCache& cache, const core::CancelToken* cancel) {
  // The pointers refer to entries inside the cache's map, so the list is only usable while the
  // cache stays alive and unchanged. Sorting pointers avoids copying whole table definitions.
  std::vector<const TableSchema*> refs;
  refs.reserve(cache.tables.size());
  for (const auto& [key, table] : cache.tables) refs.push_back(&table);
  auto sorted = stable_sort_cancellable(refs, cancel, [](const TableSchema* a, const TableSchema* b) {
    return compare_catalog_records_by_name(a, b);
  });
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  return refs;
}

// The start of a per-table listing: the entry poll, the column names and
// the tables in name order.
struct TableWalk {
  // The result under construction and the tables still to be listed. The pointers borrow from the
  // cache; the result is owned and is moved out at the end of rows().
  QueryResult result;
  std::vector<const TableSchema*> tables;
};
SqlResult<TableWalk> start_table_walk(const SystemTable& listing, const SchemaCache& cache,
                                      const core::CancelToken* cancel) {
  // Polling before the sort lets a read that is already cancelled stop without collecting or
  // ordering anything.
  if (auto s = poll(cancel); !s) return std::unexpected(s.error());
  auto tables = tables_by_name(cache, cancel);
  if (!tables) return std::unexpected(std::move(tables.error()));
  return TableWalk{empty_result(listing.columns()), std::move(*tables)};
}

// Every trigger of every table, by table name then trigger name.
SqlResult<std::vector<const TriggerDef*>> triggers_by_table_and_name(const SchemaCache& cache,
                                                                    const core::CancelToken* cancel) {
  // The cache groups triggers in one list per map entry. They are flattened first, so that one
  // sort settles the order across tables as well as within them.
  std::vector<const TriggerDef*> refs;
  for (const auto& [key, list] : cache.triggers) {
    for (const TriggerDef& t : list) refs.push_back(&t);
  }
  auto sorted = stable_sort_cancellable(refs, cancel, [](const TriggerDef* a, const TriggerDef* b) {
    return compare_triggers_by_table_and_name(a, b);
  });
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  return refs;
}

// Only a missing value becomes NULL; a text that is present but empty is still shown as text.
Value text_or_null(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value::null(); }

// The kind's name alone: a VECTOR column shows no dimension.
Value type_name(const DataType& t) {
  // A DataType rebuilt from the kind alone leaves behind whatever else `t` carries. VECTOR takes
  // its own branch with a fixed spelling.
  return t.is_vector() ? Value::text("VECTOR") : Value::text(DataType(t.kind).to_string());
}

// ---- information_schema.tables ----

class TablesListing final : public Listing<4> {
 public:
  // Tables, views and materialized views are gathered in three passes and sorted together
  // afterwards, because the maps they come from give no usable order.
  TablesListing()
      : Listing("information_schema.tables", {"table_catalog", "table_schema", "table_name", "table_type"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    if (auto s = poll(cancel); !s) return std::unexpected(s.error());
    QueryResult r = empty_result(columns());
    // One counter runs through all three loops and also counts skipped tables. The row count would
    // not do here: it stands still while backing tables are skipped.
    std::size_t n = 0;
    auto add = [&](std::string_view name, std::string_view type) {
      add_row(r, {catalog_value(), schema_value(), Value::text(name), Value::text(type)});
    };
    for (const auto& [key, table] : cache.tables) {
      if (auto s = poll_at(n++, cancel); !s) return std::unexpected(s.error());
      // A materialized view's backing table is listed as the view.
      if (cache.get_matview(table.name()) != nullptr) continue;
      add(table.name(), "BASE TABLE");
    }
    for (const auto& [key, view] : cache.views) {
      if (auto s = poll_at(n++, cancel); !s) return std::unexpected(s.error());
      // A view is listed under its map key, whereas tables and materialized views are listed under
      // the name in their definition.
      add(key, "VIEW");
    }
    for (const auto& [key, matview] : cache.matviews) {
      if (auto s = poll_at(n++, cancel); !s) return std::unexpected(s.error());
      add(matview.name, "MATERIALIZED VIEW");
    }
    // The sort works on row indexes, not on rows: order[i] ends up as the index of the row that
    // belongs at position i. Rows named c, a, b give 1, 2, 0. The comparison reads r.rows
    // throughout, so the rows must stay where they are until the sort has finished.
    std::vector<std::size_t> order(r.rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto sorted = stable_sort_cancellable(order, cancel, [&](std::size_t a, std::size_t b) {
      return compare_listed_tables_by_name(r.rows[a], r.rows[b]);
    });
    if (!sorted) return std::unexpected(std::move(sorted.error()));
    // The rows are rearranged in one step once the order is final. This step can fail on its own,
    // so its status is checked like that of the sort.
    if (auto s = apply_row_permutation(r.rows, order, cancel); !s) return std::unexpected(std::move(s.error()));
    return finish(std::move(r), cancel);
  }
};

// ---- information_schema.columns ----

class ColumnsListing final : public Listing<8> {
 public:
  ColumnsListing()
      : Listing("information_schema.columns", {"table_catalog", "table_schema", "table_name", "column_name",
                                               "ordinal_position", "column_default", "is_nullable", "data_type"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    auto walk = start_table_walk(*this, cache, cancel);
    if (!walk) return std::unexpected(std::move(walk.error()));
    // A reference into `walk`, not a copy: rows are appended in place, and the closing
    // std::move(r) takes them out of `walk`.
    QueryResult& r = walk->result;
    for (const TableSchema* t : walk->tables) {
      for (const ColumnSpec& c : t->columns()) {
        // Each pass adds exactly one row, so the row count before the addition serves as the poll
        // counter: checks fall before rows 0, 64, 128 and so on.
        if (auto s = poll_at(r.rows.size(), cancel); !s) return std::unexpected(s.error());
        // Stored positions count from 0 and ordinal_position from 1, so position 0 is shown as 1.
        // The position is widened to 64 bits before the addition. A column without a default shows
        // NULL.
        add_row(r, {catalog_value(), schema_value(), Value::text(t->name()), Value::text(c.shown_name()),
                    Value::integer(std::int64_t{c.position} + 1), text_or_null(c.default_sql),
                    Value::text(c.nullable ? "YES" : "NO"),
                    type_name(c.data_type)});
      }
    }
    return finish(std::move(r), cancel);
  }
};

// ---- information_schema.key_column_usage ----

class KeyColumnUsageListing final : public Listing<10> {
 public:
  KeyColumnUsageListing()
      : Listing("information_schema.key_column_usage",
                {"constraint_catalog", "constraint_schema", "constraint_name", "table_catalog", "table_schema",
                 "table_name", "column_name", "ordinal_position", "referenced_table_name",
                 "referenced_column_name"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    auto walk = start_table_walk(*this, cache, cancel);
    if (!walk) return std::unexpected(std::move(walk.error()));
    QueryResult& r = walk->result;
    // Adds one row for one column of a key, shared by the primary and foreign key loops. `column`
    // indexes the table's column list without a range check, so it must come from that table's own
    // key definition; `position` is already counted from 1. A failed poll comes back as the status
    // and the caller has to pass it on.
    auto add = [&](const std::string& constraint, const TableSchema& t, std::uint16_t column, std::size_t position,
                   Value ref_table, Value ref_column) -> SqlStatus {
      if (auto s = poll_at(r.rows.size(), cancel); !s) return s;
      add_row(r, {catalog_value(), schema_value(), Value::text(constraint), catalog_value(), schema_value(),
                  Value::text(t.name()), Value::text(t.columns()[column].name),
                  Value::integer(static_cast<std::int64_t>(position)), std::move(ref_table),
                  std::move(ref_column)});
      return {};
    };
    for (const TableSchema* t : walk->tables) {
      // The name is derived from the table: `orders` gives `orders_pkey`. TableConstraintsListing
      // builds the same text, and the two have to stay alike for rows of both listings to be
      // matched by constraint name.
      const std::string pk_name = fmt::format("{}_pkey", t->name());
      // Rows follow the order of the key, and ordinal_position is the place within the key, not
      // within the table. A key on (b, a) gives b position 1 and a position 2. A table without a
      // primary key adds nothing.
      for (std::size_t i = 0; i < t->primary_key().size(); ++i) {
        if (auto s = add(pk_name, *t, t->primary_key()[i], i + 1, Value::null(), Value::null()); !s) {
          return std::unexpected(s.error());
        }
      }
      for (const ForeignKeySchema& fk : t->foreign_keys()) {
        // An unnamed foreign key falls back to the table's name plus `_fkey`, the same fallback as
        // in TableConstraintsListing.
        const std::string name = fk.name ? *fk.name : fmt::format("{}_fkey", t->name());
        for (std::size_t i = 0; i < fk.columns.size(); ++i) {
          // A shorter referenced list shows the empty text, not NULL.
          Value referred = Value::text(i < fk.referred_columns.size() ? fk.referred_columns[i] : std::string());
          if (auto s = add(name, *t, fk.columns[i], i + 1, Value::text(fk.foreign_table), std::move(referred)); !s) {
            return std::unexpected(s.error());
          }
        }
      }
    }
    return finish(std::move(r), cancel);
  }
};

// ---- information_schema.table_constraints ----

class TableConstraintsListing final : public Listing<7> {
 public:
  TableConstraintsListing()
      : Listing("information_schema.table_constraints",
                {"constraint_catalog", "constraint_schema", "constraint_name", "table_catalog", "table_schema",
                 "table_name", "constraint_type"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    auto walk = start_table_walk(*this, cache, cancel);
    if (!walk) return std::unexpected(std::move(walk.error()));
    QueryResult& r = walk->result;
    // Every candidate examined advances the count, whether it yields a row or not.
    std::size_t examined = 0;
    for (const TableSchema* t : walk->tables) {
      // Polls for one possible constraint and adds its row only when `emit` is set. It is defined
      // inside the loop because it reads the current table `t`.
      auto candidate = [&](bool emit, const std::string& name, std::string_view type) -> SqlStatus {
        // Counting candidates keeps the polls coming on wide tables. A counter tied to the rows
        // could stay at 1 through thousands of columns without a check, and no poll would happen.
        if (auto s = poll_at(examined++, cancel); !s) return s;
        if (emit) {
          add_row(r, {catalog_value(), schema_value(), Value::text(name), catalog_value(), schema_value(),
                      Value::text(t->name()), Value::text(type)});
        }
        return {};
      };
      // `s` keeps the first failure for the whole table. The loops below do no more work once it
      // is set, and it is returned after the last of them. Within a table the rows come as primary
      // key, foreign keys, table checks, column checks, unique indexes.
      SqlStatus s = candidate(!t->primary_key().empty(), fmt::format("{}_pkey", t->name()), "PRIMARY KEY");
      for (const ForeignKeySchema& fk : t->foreign_keys()) {
        if (s) s = candidate(true, fk.name ? *fk.name : fmt::format("{}_fkey", t->name()), "FOREIGN KEY");
      }
      for (const TableCheckConstraint& c : t->check_constraints()) {
        if (s) s = candidate(true, c.name ? *c.name : fmt::format("{}_check", t->name()), "CHECK");
      }
      for (const ColumnSpec& c : t->columns()) {
        if (!s) break;
        // A column check may be present as SQL text, as an expression or as both; either one is
        // enough, and the column still gives a single row.
        const bool has_check = c.check_sql.has_value() || c.check_expr != nullptr;
        std::string name;
        // The name is only built for a column that has a check, which spares the formatting for
        // plain columns. An unnamed check on column `qty` of `items` becomes `items_qty_check`.
        if (has_check) name = c.check_name ? *c.check_name : fmt::format("{}_{}_check", t->name(), c.name);
        s = candidate(has_check, name, "CHECK");
      }
      for (const IndexDef& ix : t->indexes()) {
        // Non-unique indexes are passed on as candidates too, so they advance the poll count
        // without adding a row.
        if (s) s = candidate(ix.unique, ix.name, "UNIQUE");
      }
      if (!s) return std::unexpected(s.error());
    }
    return finish(std::move(r), cancel);
  }
};

// ---- the trigger tables ----

std::string_view event_text(TriggerEvent::Kind k) {
  switch (k) {
    case TriggerEvent::Kind::Insert: return "INSERT";
    case TriggerEvent::Kind::Delete: return "DELETE";
    case TriggerEvent::Kind::Update: return "UPDATE";
  }
  // Reached only for a value outside the three enumerators; such a value reads as UPDATE.
  return "UPDATE";
}

std::string_view timing_text(TriggerTiming t) {
  switch (t) {
    case TriggerTiming::Before: return "BEFORE";
    case TriggerTiming::After: return "AFTER";
    // Every timing other than Before and After is shown as INSTEAD OF, so a new enumerator would
    // silently get this text.
    default: return "INSTEAD OF";
  }
}

std::string_view orientation_text(TriggerGranularity g) {
  return g == TriggerGranularity::ForEachRow ? "ROW" : "STATEMENT";
}

// One row per trigger, however many events it has. Disabled triggers are listed as well, with
// `enabled` false.
class TriggersStatusListing final : public Listing<3> {
 public:
  TriggersStatusListing() : Listing("quorvel_triggers_status", {"trigger_name", "table_name", "enabled"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    if (auto s = poll(cancel); !s) return std::unexpected(s.error());
    QueryResult r = empty_result(columns());
    auto triggers = triggers_by_table_and_name(cache, cancel);
    if (!triggers) return std::unexpected(std::move(triggers.error()));
    for (const TriggerDef* t : *triggers) {
      if (auto s = poll_at(r.rows.size(), cancel); !s) return std::unexpected(s.error());
      add_row(r, {Value::text(t->name), Value::text(t->table), Value::boolean(t->enabled)});
    }
    return finish(std::move(r), cancel);
  }
};

// One row per trigger and event: a trigger on INSERT and UPDATE appears twice, and a trigger with
// no events does not appear.
class TriggersListing final : public Listing<17> {
 public:
  TriggersListing()
      : Listing("information_schema.triggers",
                {"trigger_catalog", "trigger_schema", "trigger_name", "event_manipulation", "event_object_catalog",
                 "event_object_schema", "event_object_table", "action_order", "action_condition", "action_statement",
                 "action_orientation", "action_timing", "action_reference_old_table",
                 "action_reference_new_table", "action_reference_old_row", "action_reference_new_row", "created"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    if (auto s = poll(cancel); !s) return std::unexpected(s.error());
    QueryResult r = empty_result(columns());
    auto triggers = triggers_by_table_and_name(cache, cancel);
    if (!triggers) return std::unexpected(std::move(triggers.error()));
    // Firing position per (table, event, timing, orientation).
    std::map<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>, std::int64_t> order;
    // The sorted walk is what gives action_order its meaning: within one table, positions are
    // handed out in trigger name order. The string views used as map keys point into the cache's
    // definitions or at literals, so they stay valid for the whole read.
    for (const TriggerDef* t : *triggers) {
      const std::string_view timing = timing_text(t->timing);
      const std::string_view orientation = orientation_text(t->granularity);
      for (const TriggerEvent& ev : t->events) {
        if (auto s = poll_at(r.rows.size(), cancel); !s) return std::unexpected(s.error());
        const std::string_view event = event_text(ev.kind);
        // A new key starts at 0, so the first trigger of a combination gets 1. With AFTER INSERT
        // row triggers a and b on one table, a gets 1 and b gets 2, while a BEFORE INSERT trigger
        // c on that table starts again at 1.
        const std::int64_t position = ++order[{t->table, event, timing, orientation}];
        // Both stay unset, and so show as NULL, when the trigger has no referencing clause.
        std::optional<std::string> old_table, new_table;
        if (t->referencing) {
          old_table = t->referencing->old_table_alias;
          new_table = t->referencing->new_table_alias;
        }
        // The two row-reference columns are NULL in every row; only the table aliases are filled
        // in.
        add_row(r, {catalog_value(), schema_value(), Value::text(t->name), Value::text(event), catalog_value(),
                    schema_value(), Value::text(t->table), Value::integer(position), text_or_null(t->when_sql),
                    Value::text(t->body_sql), Value::text(orientation), Value::text(timing),
                    text_or_null(old_table), text_or_null(new_table), Value::null(), Value::null(),
                    Value::timestamp(t->created_at_micros)});
      }
    }
    return finish(std::move(r), cancel);
  }
};

// ---- pg_matviews ----

class MatviewsListing final : public Listing<7> {
 public:
  MatviewsListing()
      : Listing("pg_matviews", {"schemaname", "matviewname", "matviewowner", "tablespace", "hasindexes",
                                "ispopulated", "definition"}) {}

  SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const override {
    if (auto s = poll(cancel); !s) return std::unexpected(s.error());
    QueryResult r = empty_result(columns());
    // The same pattern as tables_by_name: borrowed pointers are sorted by name, so the map's own
    // order never shows.
    std::vector<const MatviewDef*> refs;
    refs.reserve(cache.matviews.size());
    for (const auto& [key, m] : cache.matviews) refs.push_back(&m);
    auto sorted = stable_sort_cancellable(
        refs, cancel, [](const MatviewDef* a, const MatviewDef* b) { return compare_catalog_records_by_name(a, b); });
    if (!sorted) return std::unexpected(std::move(sorted.error()));
    for (const MatviewDef* m : refs) {
      if (auto s = poll_at(r.rows.size(), cancel); !s) return std::unexpected(s.error());
      // Secondary indexes only: the primary key does not count.
      const TableSchema* backing = cache.get_table(m->backing_table);
      // A backing table that cannot be found counts as having no indexes rather than failing the
      // read.
      const bool has_indexes = backing != nullptr && !backing->indexes().empty();
      // The owner column shows the catalog name, and tablespace is NULL in every row.
      add_row(r, {schema_value(), Value::text(m->name), catalog_value(), Value::null(),
                  Value::boolean(has_indexes), Value::boolean(m->populated), Value::text(m->select_sql)});
    }
    return finish(std::move(r), cancel);
  }
};

}  // namespace

// The listing classes are local to this translation unit, so these factories are the way to obtain
// them. Each returns a new object through a pointer to const; the objects change nothing after
// construction.
std::shared_ptr<const SystemTable> make_information_schema_tables() { return std::make_shared<TablesListing>(); }
std::shared_ptr<const SystemTable> make_information_schema_columns() { return std::make_shared<ColumnsListing>(); }
std::shared_ptr<const SystemTable> make_key_column_usage() { return std::make_shared<KeyColumnUsageListing>(); }
std::shared_ptr<const SystemTable> make_table_constraints() { return std::make_shared<TableConstraintsListing>(); }
std::shared_ptr<const SystemTable> make_information_schema_triggers() { return std::make_shared<TriggersListing>(); }
std::shared_ptr<const SystemTable> make_triggers_status() { return std::make_shared<TriggersStatusListing>(); }
std::shared_ptr<const SystemTable> make_pg_matviews() { return std::make_shared<MatviewsListing>(); }

}  // namespace quorvel::sql::system_tables
