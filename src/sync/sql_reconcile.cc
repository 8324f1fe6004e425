#include "sync/sql_reconcile.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"
#include "sql/ddl/column_refs.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/reindex.h"
#include "sql/ddl/triggers.h"
#include "sql/ddl/views.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/fk_actions.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/select/name_check.h"
#include "sql/parser/parse.h"
#include "sql/session/fk_probe.h"
#include "sql/session/handlers.h"
#include "sql/session/row_decode.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_context.h"
#include "sql/values/index_entry.h"
#include "sql/values/text_render.h"
#include "sync/table_definitions.h"
#include "txn/catalog.h"
#include "txn/write_txn.h"

namespace quorvel::sync {
namespace {

using core::DbError;
using core::DbStatus;
using core::fail;

// A storage failure stays itself; any other SQL failure (a unique conflict
// in a rebuilt index, a record that does not decode) is a sync failure.
DbError to_db_error(const sql::SqlError& e) {
  if (const DbError* s = e.storage_error()) return *s;
  return DbError::sync(e.text());
}

core::DbResult<std::unique_ptr<sql::SchemaCache>> load(txn::WriteTxn& txn, database::DatabaseCore& db) {
  // Stored expressions and defaults decode through the engine's seams.
  sql::register_sql_engine();
  std::shared_ptr<database::AnnCache> ann(db.shared_from_this(), &db.ann_cache());
  auto cache = sql::load_catalog_for_write(std::move(ann), txn, 0);
  if (!cache) return fail(to_db_error(cache.error()));
  return std::make_unique<sql::SchemaCache>(std::move(*cache));
}

core::DbResult<bool> tree_exists(txn::WriteTxn& txn, std::string_view tree) {
  auto v = txn.table_version(tree);
  if (!v) return fail(v.error());
  return v->has_value();
}

DbStatus ensure_tree(txn::WriteTxn& txn, std::string_view tree) {
  auto exists = tree_exists(txn, tree);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  return txn.create_table(tree);
}


// "7", "(7, 'a')": the values of `columns` in the row, texts quoted as in SQL.
std::string values_text(std::span<const sql::Value> row, std::span<const std::uint16_t> columns) {
  std::string out;
  if (columns.size() != 1) out.push_back('(');
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    if (columns[i] >= row.size()) continue;
    const sql::Value& v = row[columns[i]];
    if (!v.is(sql::ValueKind::Text)) {
      sql::format_value_literal(v, out);
      continue;
    }
    out.push_back('\'');
    for (char c : v.as_text()) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  if (columns.size() != 1) out.push_back(')');
  return out;
}

std::string names_text(const sql::TableSchema& table, std::span<const std::uint16_t> columns) {
  std::string out = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    if (columns[i] < table.columns().size()) out += table.columns()[columns[i]].name;
  }
  out.push_back(')');
  return out;
}

// "the row with key 7", "the receiver's row with key 7" (or "a row" for a
// table without a declared key).
std::string row_text(const sql::TableSchema& table, std::span<const sql::Value> row, bool receivers = false) {
  const char* whose = receivers ? "the receiver's" : "the";
  if (table.primary_key().empty()) return receivers ? "a row of the receiver" : "a row";
  return fmt::format("{} row with key {}", whose, values_text(row, table.primary_key()));
}

std::vector<std::uint16_t> referred_positions(const sql::TableSchema& parent, const sql::ForeignKeySchema& fk) {
  std::vector<std::uint16_t> out;
  if (fk.referred_columns.empty()) return parent.primary_key();
  for (const std::string& c : fk.referred_columns)
    if (auto at = parent.find_column(c)) out.push_back(static_cast<std::uint16_t>(*at));
  return out;
}

DbError refused(const sql::TableSchema& table, std::string what) {
  return DbError::sync(row_refusal_text(table.name(), what));
}

// "(a, lower(b))": the index's key parts, columns by name, expressions as written.
std::string key_parts_text(const sql::TableSchema& table, const sql::IndexDef& ix) {
  std::string out = "(";
  for (std::size_t i = 0; i < ix.key_parts.size(); ++i) {
    if (i > 0) out += ", ";
    const sql::IndexKeyPart& part = ix.key_parts[i];
    if (part.is_expression())
      out += part.sql;
    else if (part.column < table.columns().size())
      out += table.columns()[part.column].name;
  }
  out.push_back(')');
  return out;
}

// A unique index the rebuilt rows break: the two rows that clash, found by a
// pass over the table (only on this failure path). Keys are the index's own:
// expressions evaluated, rows outside a partial index's predicate left out.
DbError unique_clash(txn::WriteTxn& txn, const sql::TableSchema& table, const sql::IndexDef& ix,
                     const PatchView& patch) {
  // Constraints declared with the table keep engine-made index names.
  const std::string constraint = ix.name.starts_with("__") ? std::string("a UNIQUE constraint")
                                                            : fmt::format("the unique index '{}'", ix.name);
  const std::string general = fmt::format("a row it writes clashes with another row under {}", constraint);
  std::vector<std::uint16_t> all_parts(ix.key_parts.size());
  for (std::size_t i = 0; i < all_parts.size(); ++i) all_parts[i] = static_cast<std::uint16_t>(i);
  std::vector<std::span<const std::uint8_t>> written;
  for (const PatchEntryView& e : patch.entries)
    if (e.kind == PatchEntryKind::Put) written.push_back(e.key);
  auto less = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::sort(written.begin(), written.end(), less);
  struct Seen {
    std::vector<sql::Value> row;
    std::vector<sql::Value> key;  // the index's key parts, evaluated
    bool from_patch = false;
  };
  std::unordered_map<std::string, Seen> seen;
  std::optional<std::string> found;
  sql::ByteBuffer key;
  sql::EvalContext ctx;
  ctx.columns = &table.column_map();
  ctx.cancel = txn.cancel.get();
  auto scanned = txn.for_each_entry<sql::SqlError>(
      table.name(), {}, [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) -> sql::SqlResult<bool> {
        Seen now;
        if (auto d = sql::decode_row_into(table, k, v, now.row, txn.cancel.get()); !d) return std::unexpected(d.error());
        if (ix.predicate_expr) {
          auto in = sql::index_predicate_matches(ix, now.row, {}, txn.cancel.get(), &table.column_map());
          if (!in) return std::unexpected(in.error());
          if (!*in) return true;
        }
        auto parts = sql::evaluate_index_key_parts(ix, now.row, ctx);
        if (!parts) return std::unexpected(parts.error());
        now.key = std::move(*parts);
        for (const sql::Value& part : now.key)
          if (part.is_null()) return true;  // NULLs never clash
        now.from_patch = std::binary_search(written.begin(), written.end(), k, less);
        if (auto nulls = sql::encode_index_key(ix, now.row, {}, key, ctx); !nulls) return std::unexpected(nulls.error());
        auto [at, fresh] = seen.try_emplace(std::string(key.begin(), key.end()), std::move(now));
        if (fresh) return true;
        const Seen& a = at->second;
        if (!a.from_patch && !now.from_patch) return true;  // the receiver's own rows agree already
        const Seen& sent = now.from_patch ? now : a;
        const Seen& other = now.from_patch ? a : now;
        found = fmt::format("{} has {} = {}, which {} already holds as {} under {}", row_text(table, sent.row),
                            key_parts_text(table, ix), values_text(sent.key, all_parts),
                            row_text(table, other.row, !other.from_patch), values_text(other.key, all_parts),
                            constraint);
        return false;
      });
  if (!scanned) return to_db_error(scanned.error());
  return refused(table, found ? *found : general);
}

DbStatus check_patch_references(txn::WriteTxn& txn, const sql::SchemaCache& schema, const sql::TableSchema& table,
                                const PatchView& patch,
                                std::span<const std::pair<std::size_t, std::vector<std::uint8_t>>> replaced) {
  std::vector<sql::Value> row;
  sql::ByteBuffer key_buffer;
  auto decode = [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v,
                    std::vector<sql::Value>& out) -> DbStatus {
    if (auto d = sql::decode_row_into(table, k, v, out, txn.cancel.get()); !d) return fail(to_db_error(d.error()));
    return {};
  };
  // The rows written refer to rows that exist.
  if (!table.foreign_keys().empty()) {
    sql::ForeignKeyChecks checks;
    checks.reset(table);
    for (const PatchEntryView& e : patch.entries) {
      if (e.kind != PatchEntryKind::Put) continue;
      if (auto ok = decode(e.key, e.value, row); !ok) return ok;
      auto checked = checks.check(txn, schema, row, key_buffer);
      if (checked) continue;
      if (!checked.error().is(sql::SqlError::Kind::ForeignKeyViolation)) return fail(to_db_error(checked.error()));
      // The key that failed, for the message.
      const sql::ForeignKeySchema* broken = &table.foreign_keys().front();
      for (const sql::ForeignKeySchema& fk : table.foreign_keys())
        if (!sql::check_row_foreign_key(txn, schema, table, fk, row, key_buffer)) {
          broken = &fk;
          break;
        }
      return fail(refused(table, fmt::format("{} refers to {} = {} in table '{}', which the receiver does not hold",
                                             row_text(table, row), names_text(table, broken->columns),
                                             values_text(row, broken->columns),
                                             txn::lossy_name(broken->foreign_table))));
    }
  }
  // The rows replaced or deleted are no longer referred to, unless another
  // row now holds the referenced values.
  if (!replaced.empty()) {
    const auto children = sql::foreign_keys_referencing(schema, table.name());
    std::vector<sql::Value> old_row;
    for (const auto& [index, old_value] : replaced) {
      const PatchEntryView& e = patch.entries[index];
      if (auto ok = decode(e.key, old_value, old_row); !ok) return ok;
      std::optional<std::span<const sql::Value>> new_row;
      if (e.kind == PatchEntryKind::Put) {
        if (auto ok = decode(e.key, e.value, row); !ok) return ok;
        new_row = row;
      }
      for (const auto& [child, fk] : children) {
        auto check = sql::referencing_recheck(txn, schema, table, child, *fk, old_row, new_row);
        if (!check) return fail(to_db_error(check.error()));
        if (!*check) continue;
        std::vector<sql::DeferredFkCheck> one;
        one.push_back(std::move(**check));
        auto held = sql::enforce_foreign_keys(txn, schema, std::move(one));
        if (held) continue;
        if (!held.error().is(sql::SqlError::Kind::ForeignKeyViolation)) return fail(to_db_error(held.error()));
        const std::vector<std::uint16_t> cols = referred_positions(table, *fk);
        const std::string change =
            new_row ? fmt::format("changes {} from {} to {}", names_text(table, cols), values_text(old_row, cols),
                                  values_text(*new_row, cols))
                    : fmt::format("deletes it, with {} = {}", names_text(table, cols), values_text(old_row, cols));
        return fail(refused(table, fmt::format("{}: the patch {}, but the receiver's table '{}' still refers to {}",
                                               row_text(table, old_row), change, txn::lossy_name(child),
                                               values_text(old_row, cols))));
      }
    }
  }
  // Keys declared DEFERRABLE INITIALLY DEFERRED queued their checks: they run
  // now, as at any commit.
  if (auto ok = sql::run_deferred_fk_checks(txn, schema); !ok) {
    if (!ok.error().is(sql::SqlError::Kind::ForeignKeyViolation)) return fail(to_db_error(ok.error()));
    return fail(refused(table, fmt::format("a row is left referring to a row that does not exist ({})", ok.error().text())));
  }
  return {};
}

// Each row written is one an INSERT of its values would store here: its
// VIRTUAL columns compute, NOT NULL and the CHECKs hold. A sender of another
// build may hold a row this build refuses, which would fail every read here.
DbStatus check_written_rows(txn::WriteTxn& txn, const sql::TableSchema& table, const PatchView& patch) {
  std::vector<sql::Value> row;
  for (const PatchEntryView& e : patch.entries) {
    if (e.kind != PatchEntryKind::Put) continue;
    sql::SqlStatus ok = sql::decode_row_into(table, e.key, e.value, row, txn.cancel.get());
    if (ok) ok = sql::validate_new_row(table, row, txn.cancel.get());
    if (ok) continue;
    if (const DbError* storage = ok.error().storage_error()) return fail(*storage);
    return fail(refused(table, fmt::format("{} cannot be stored on the receiver ({})", row_text(table, row),
                                           ok.error().text())));
  }
  return {};
}

// A catalog record the receiver lacks, for a name it uses for another kind
// of object (a table arriving where it has a view, ...). A table record
// where the receiver has a materialized view may be the sender's view of
// the same name: that one is compared as a table record.
std::optional<std::string> kind_clash(const sql::SchemaCache& schema, std::string_view tree, const std::string& key) {
  const bool view = schema.lookup_view(key) != nullptr;
  const bool table = schema.get_table(key) != nullptr;
  const RelationKind held = schema.get_matview(key) ? RelationKind::MaterializedView : RelationKind::Table;
  if (tree == sql::kSchemaTree && view) return kind_clash_text(RelationKind::Table, key, RelationKind::View);
  if (tree == sql::kViewsTree && table) return kind_clash_text(RelationKind::View, key, held);
  if (tree == sql::kMatviewsTree && (view || (table && held == RelationKind::Table)))
    return kind_clash_text(RelationKind::MaterializedView, key, view ? RelationKind::View : RelationKind::Table);
  return std::nullopt;
}

}  // namespace

SqlReconciler::SqlReconciler(database::DatabaseCore& db, std::unique_ptr<sql::SchemaCache> before)
    : db_(&db), before_(std::move(before)) {}
SqlReconciler::SqlReconciler(SqlReconciler&&) noexcept = default;
SqlReconciler::~SqlReconciler() = default;

core::DbResult<SqlReconciler> SqlReconciler::begin(txn::WriteTxn& txn, database::DatabaseCore& db) {
  auto before = load(txn, db);
  if (!before) return fail(before.error());
  return SqlReconciler(db, std::move(*before));
}

core::DbResult<bool> SqlReconciler::finish(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch,
                                           ReferenceCheck* defer) {
  // The tables concerned: those whose catalog records the patch carries, or
  // the table whose rows it carries.
  std::vector<std::string> names;
  if (tree == sql::kSchemaTree) {
    for (const PatchEntryView& e : patch.entries) names.emplace_back(e.key.begin(), e.key.end());
  } else {
    names.emplace_back(tree);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return before_->get_table(n) != nullptr; }) &&
      tree != sql::kSchemaTree)
    return false;  // rows of a tree no SQL table owns (before the patch, so after it too)

  auto after = load(txn, *db_);
  if (!after) return fail(after.error());
  // The rows before the indexes: a row this side refuses could otherwise
  // fail the rebuild with a text that names no row. A materialized view's
  // rows are its query's, made again here.
  if (!is_catalog_tree(tree) && !patch.crdt) {
    const sql::TableSchema* table = (*after)->get_table(tree);
    if (table && table->name() == tree && (*after)->get_matview(tree) == nullptr)
      if (auto ok = check_written_rows(txn, *table, patch); !ok) return fail(ok.error());
  }
  bool touched = false;
  for (const std::string& name : names) {
    const sql::TableSchema* old = before_->get_table(name);
    const sql::TableSchema* now = (*after)->get_table(name);
    if (!old && !now) continue;
    touched = true;
    if (now) {
      if (auto r = ensure_tree(txn, now->name()); !r) return fail(r.error());
      if (auto r = sql::drop_ann_segments(txn, now->name()); !r) return fail(to_db_error(r.error()));
      for (const sql::IndexDef& ix : now->indexes()) {
        if (auto r = ensure_tree(txn, sql::index_tree_name(now->name(), ix.name)); !r) return fail(r.error());
        if (auto r = sql::rebuild_index(txn, *now, ix); !r) {
          if (r.error().is(sql::SqlError::Kind::UniqueViolation) && ix.unique)
            return fail(unique_clash(txn, *now, ix, patch));
          return fail(to_db_error(r.error()));
        }
      }
    }
    if (old) {
      for (const sql::IndexDef& ix : old->indexes()) {
        if (now && now->find_index(ix.name)) continue;
        const std::string orphan = sql::index_tree_name(old->name(), ix.name);
        auto exists = tree_exists(txn, orphan);
        if (!exists) return fail(exists.error());
        if (*exists)
          if (auto r = txn.drop_table(orphan); !r) return fail(r.error());
      }
      if (!now)
        if (auto r = sql::drop_ann_segments(txn, old->name()); !r) return fail(to_db_error(r.error()));
    }
  }
  if (tree != sql::kSchemaTree && !patch.crdt) {
    const sql::TableSchema* table = (*after)->get_table(tree);
    if (table && table->name() == tree) {
      if (defer) {
        defer->table = std::string(tree);
        defer->patch = copy_of(patch);
        defer->replaced = std::move(replaced_);
      } else if (auto ok = check_patch_references(txn, **after, *table, patch, replaced_); !ok) {
        return fail(ok.error());
      }
    }
  }
  return touched;
}

DbStatus SqlReconciler::prepare(txn::WriteTxn& txn, std::string_view tree, const PatchView& patch) {
  replaced_.clear();
  kept_.clear();
  left_out_.clear();
  // A record this side refuses is left unwritten and named; the rest of
  // the patch, and of the session, goes on.
  auto leave_out = [&](std::size_t i, const std::string& key, std::string why) {
    kept_.insert(i);
    left_out_.push_back(DefinitionRefusal{.name = key, .trigger = tree == sql::kTriggersTree, .text = std::move(why)});
  };
  if (is_catalog_tree(tree)) {
    for (std::size_t i = 0; i < patch.entries.size(); ++i) {
      const PatchEntryView& e = patch.entries[i];
      auto stored = txn.get(tree, e.key);
      if (!stored) return fail(stored.error());
      const std::string key(e.key.begin(), e.key.end());
      if (!*stored) {
        if (e.kind != PatchEntryKind::Put) continue;
        if (auto clash = kind_clash(baseline_ ? *baseline_ : *before_, tree, key)) leave_out(i, key, std::move(*clash));
        continue;
      }
      DefinitionRecord sent;
      if (e.kind == PatchEntryKind::Put) sent = e.value;
      // The table of a materialized view this side holds is that view's:
      // its columns are what the query gives (its "_matviews" record is
      // compared in full), and its definition stays this side's own.
      if (tree == sql::kSchemaTree && sent && (baseline_ ? *baseline_ : *before_).get_matview(key) != nullptr) {
        if (auto why = matview_columns_refusal(key, *sent, **stored)) leave_out(i, key, std::move(*why));
        kept_.insert(i);
        continue;
      }
      if (auto why = catalog_refusal(tree, key, sent, std::span<const std::uint8_t>(**stored))) {
        leave_out(i, key, std::move(*why));
        continue;
      }
      // A view, materialized view or trigger both sides define alike stays
      // the receiver's own: its record is kept as it is, with what the
      // comparison sets aside (whether a materialized view is populated,
      // when it or a trigger was made, how an earlier build's record of a
      // view names its rows).
      if (tree != sql::kSchemaTree && e.kind == PatchEntryKind::Put) kept_.insert(i);
    }
    return {};
  }
  const sql::TableSchema* table = before_->get_table(tree);
  if (patch.crdt || !table || table->name() != tree || sql::foreign_keys_referencing(*before_, tree).empty()) return {};
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    auto stored = txn.get(tree, patch.entries[i].key);
    if (!stored) return fail(stored.error());
    if (*stored) replaced_.emplace_back(i, std::move(**stored));
  }
  return {};
}

DbStatus SqlReconciler::run_reference_checks(txn::WriteTxn& txn, database::DatabaseCore& db,
                                             std::span<const ReferenceCheck> checks) {
  if (checks.empty()) return {};
  auto schema = load(txn, db);
  if (!schema) return fail(schema.error());
  for (const ReferenceCheck& c : checks) {
    const sql::TableSchema* table = (*schema)->get_table(c.table);
    if (!table || table->name() != c.table) continue;
    if (auto ok = check_patch_references(txn, **schema, *table, view_of(c.patch), c.replaced); !ok) return ok;
  }
  return {};
}

void SqlReconciler::forget_cached_indexes() const { db_->ann_cache().clear(); }

namespace {

// The populated materialized views to refresh after `changed`: those that
// read it, directly or through views and other materialized views, and
// those it holds, each after everything it reads (the one graph of what
// stored definitions read orders them; a cycle, which creation refuses, keeps
// the graph's order).
std::vector<std::string> matviews_to_refresh(const sql::SchemaCache& schema, const std::set<std::string>& changed,
                                             const std::set<std::string>& judge) {
  const sql::RelationGraph graph(schema);
  std::set<std::string> chosen = graph.readers_of(changed);
  chosen.insert(changed.begin(), changed.end());
  chosen.insert(judge.begin(), judge.end());
  std::vector<std::string> order;
  for (const std::string& key : graph.order()) {
    const sql::MatviewDef* mv = schema.get_matview(key);
    if (chosen.contains(key) && mv != nullptr && (mv->populated || judge.contains(key))) order.push_back(key);
  }
  return order;
}

}  // namespace

core::DbResult<std::optional<SqlReconciler::RefreshFailure>> SqlReconciler::refresh_materialized_views(
    txn::WriteTxn& txn, database::DatabaseCore& db, const std::set<std::string>& changed, bool& refreshed,
    const std::set<std::string>& judge) {
  if (changed.empty() && judge.empty()) return std::nullopt;
  auto schema = load(txn, db);
  if (!schema) return fail(schema.error());
  const std::vector<std::string> order = matviews_to_refresh(**schema, changed, judge);
  if (order.empty()) return std::nullopt;
  // REFRESH runs as a statement of a session of its own on the patch's
  // transaction, so that its index trees and foreign keys are kept as
  // everywhere else.
  sql::SessionState session(0, std::move(*schema));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const std::string& name : order) {
    sql::StatementContext ctx{.session = session, .db = db, .schema = session.schema()};
    ctx.write_txn = &txn;
    ctx.cancel = txn.cancel.get();
    ctx.wall_clock = now;
    ctx.statement_clock = now;
    ctx.time_zone = session.zone.zone;
    ctx.statement_date = session.statement_date(now);
    const sql::Statement refresh{sql::Statement::RefreshMaterializedView{sql::RefreshMatviewStmt{name, false}}};
    auto done = sql::dispatch_statement(ctx, refresh);
    if (!done) {
      if (const DbError* storage = done.error().storage_error()) return fail(*storage);
      return RefreshFailure{name, done.error().text()};
    }
    refreshed = true;
  }
  return std::nullopt;
}

core::DbResult<std::set<std::string>> SqlReconciler::leave_unpopulated(txn::WriteTxn& txn,
                                                                       database::DatabaseCore& db,
                                                                       const std::string& key,
                                                                       const sql::SchemaCache& before) {
  auto schema = load(txn, db);
  if (!schema) return fail(schema.error());
  std::set<std::string> marked{key};
  for (const std::string& reader : sql::RelationGraph(**schema).readers_of({key}))
    if (before.get_matview(reader) == nullptr) marked.insert(reader);
  for (const std::string& name : marked) {
    const sql::MatviewDef* view = (*schema)->get_matview(name);
    if (view == nullptr || !view->populated) continue;
    sql::MatviewDef def = *view;
    def.populated = false;
    if (auto ok = sql::persist_matview_def(txn, def); !ok) return fail(to_db_error(ok.error()));
  }
  return marked;
}

std::set<std::string> SqlReconciler::with_waiting_sources(const sql::SchemaCache& schema, const std::string& key,
                                                          const std::set<std::string>& waiting) {
  std::set<std::string> out{key};
  const sql::RelationGraph graph(schema);
  for (const std::string& source : waiting)
    if (source != key && graph.readers_of({source}).contains(key)) out.insert(source);
  return out;
}

namespace {

// Whether a name `relations_read` gives finds a relation here: a table, a
// view, a materialized view or a system relation.
bool relation_exists(const sql::SchemaCache& schema, const std::string& key) {
  return schema.get_table(key) != nullptr || schema.lookup_view(key) != nullptr ||
         schema.get_matview(key) != nullptr || sql::lookup_system_relation(key, schema) != nullptr;
}

// Why a view's or materialized view's query, as the sender stored it, cannot
// be read here; none when it can.
std::optional<std::string> unreadable_query(const sql::SchemaCache& schema, std::string_view query,
                                            const std::set<std::string>& refused) {
  auto stmt = sql::parse_statement(query, false);
  if (!stmt) return fmt::format("the receiver cannot read it ({})", stmt.error().text());
  for (const std::string& r : sql::relations_read(query)) {
    if (refused.contains(r)) return fmt::format("it reads '{}', which is not synced", txn::lossy_name(r));
    if (!relation_exists(schema, r))
      return fmt::format("it reads '{}', which the receiver does not hold", txn::lossy_name(r));
  }
  if (auto named = sql::check_statement_names(schema, *stmt); !named)
    return fmt::format("the receiver cannot read it ({})", named.error().text());
  return std::nullopt;
}

// Why a trigger cannot work here: its relation, or one its body reads or
// writes, is not here or taken back out.
std::optional<std::string> unworkable_trigger(const sql::SchemaCache& schema, const sql::TriggerDef& trigger,
                                              const std::set<std::string>& refused) {
  const std::string table = sql::ascii_lowercase(trigger.table);
  if (refused.contains(table)) return fmt::format("its table '{}' is not synced", txn::lossy_name(table));
  if (!relation_exists(schema, table))
    return fmt::format("its table '{}' is not on the receiver", txn::lossy_name(table));
  for (const std::string& r : sql::relations_read(trigger.body_sql, sql::trigger_place(trigger))) {
    if (refused.contains(r))
      return fmt::format("its body reads or writes '{}', which is not synced", txn::lossy_name(r));
    if (!relation_exists(schema, r))
      return fmt::format("its body reads or writes '{}', which the receiver does not hold", txn::lossy_name(r));
  }
  // Every name, column and value count as its statements will meet them
  // here: a body written against the sender's tables would otherwise fail
  // each write to its table on this side.
  if (auto named = sql::check_trigger_names(schema, trigger); !named)
    return fmt::format("the receiver cannot run it ({})", named.error().text());
  return std::nullopt;
}

}  // namespace

core::DbResult<std::vector<SqlReconciler::DefinitionRefusal>> SqlReconciler::refuse_unworkable_definitions(
    txn::WriteTxn& txn, database::DatabaseCore& db, const sql::SchemaCache& before,
    const std::map<std::string, std::set<std::string>>& written, const std::set<std::string>& not_synced) {
  static const std::set<std::string> none;
  auto keys = [&](std::string_view tree) -> const std::set<std::string>& {
    auto it = written.find(std::string(tree));
    return it == written.end() ? none : it->second;
  };
  std::vector<DefinitionRefusal> out;
  if (keys(sql::kViewsTree).empty() && keys(sql::kMatviewsTree).empty() && keys(sql::kTriggersTree).empty())
    return out;
  auto loaded = load(txn, db);
  if (!loaded) return fail(loaded.error());
  sql::SchemaCache& schema = **loaded;
  // The query of a view or materialized view the group made new here.
  auto new_query = [&](std::string_view tree, const std::string& key) -> const std::string* {
    if (tree == sql::kViewsTree) {
      const sql::ViewDef* view = schema.lookup_view(key);
      return view != nullptr && before.lookup_view(key) == nullptr ? &view->sql : nullptr;
    }
    const sql::MatviewDef* view = schema.get_matview(key);
    return view != nullptr && before.get_matview(key) == nullptr ? &view->select_sql : nullptr;
  };
  // Taking a relation out takes out what reads it, so the views and
  // materialized views are looked at until none more goes.
  std::set<std::string> refused = not_synced;
  for (bool grew = true; grew;) {
    grew = false;
    for (std::string_view tree : {sql::kViewsTree, sql::kMatviewsTree})
      for (const std::string& key : keys(tree)) {
        const std::string* query = new_query(tree, key);
        if (query == nullptr || refused.contains(key)) continue;
        auto why = unreadable_query(schema, *query, refused);
        if (!why) continue;
        refused.insert(key);
        const bool view = tree == sql::kViewsTree;
        DefinitionRefusal r{key, false,
                            fmt::format("{} '{}' not synced: {}", view ? "view" : "materialized view",
                                        txn::lossy_name(key), *why),
                            {std::string(tree)}};
        if (!view && keys(sql::kSchemaTree).contains(key)) r.trees.emplace_back(sql::kSchemaTree);
        out.push_back(std::move(r));
        grew = true;
      }
  }
  std::vector<std::string> triggers;
  for (const std::string& key : keys(sql::kTriggersTree)) {
    auto found = sql::find_trigger(schema, key);
    if (!found || sql::find_trigger(before, key)) continue;
    if (auto why = unworkable_trigger(schema, *found->trigger, refused)) {
      triggers.push_back(key);
      out.push_back({key, true, fmt::format("trigger '{}' not synced: {}", txn::lossy_name(key), *why),
                     {std::string(sql::kTriggersTree)}});
    }
  }
  // Dropped as statements would drop them: triggers first, then each view
  // or materialized view before what it reads.
  auto done = [](const sql::SqlResult<sql::ExecutionResult>& r) -> DbStatus {
    if (r) return {};
    return fail(to_db_error(r.error()));
  };
  for (const std::string& key : triggers)
    if (auto r = done(sql::execute_drop_trigger(txn, schema, sql::DropTriggerStmt{key, std::nullopt, true})); !r)
      return fail(r.error());
  std::vector<std::string> order = sql::RelationGraph(schema).order();
  for (auto key = order.rbegin(); key != order.rend(); ++key) {
    if (!refused.contains(*key) || not_synced.contains(*key)) continue;
    auto r = schema.get_matview(*key) != nullptr
                 ? done(sql::execute_drop_matview(txn, schema, sql::DropMatviewStmt{*key, true, false}))
                 : done(sql::execute_drop_view(txn, schema, sql::DropViewStmt{*key, true}));
    if (!r) return fail(r.error());
  }
  return out;
}

core::DbResult<std::map<std::string, std::set<std::string>>> SqlReconciler::brought_readers(
    txn::WriteTxn& txn, database::DatabaseCore& db, const std::set<std::string>& keys,
    const std::map<std::string, std::set<std::string>>& brought) {
  std::map<std::string, std::set<std::string>> out;
  auto schema = load(txn, db);
  if (!schema) return fail(schema.error());
  std::set<std::string> reading = sql::RelationGraph(**schema).readers_of(keys);
  reading.insert(keys.begin(), keys.end());
  for (const auto& [tree, names] : brought)
    for (const std::string& key : names) {
      bool reads = false;
      if (tree == sql::kViewsTree || tree == sql::kMatviewsTree) {
        reads = reading.contains(key);
      } else if (tree == sql::kTriggersTree) {
        auto found = sql::find_trigger(**schema, key);
        if (!found) continue;
        const sql::TriggerDef& trigger = *found->trigger;
        reads = reading.contains(sql::ascii_lowercase(trigger.table));
        for (const std::string& r : sql::relations_read(trigger.body_sql, sql::trigger_place(trigger)))
          reads = reads || reading.contains(r);
      }
      if (reads) out[tree].insert(key);
    }
  return out;
}

core::DbResult<std::vector<SqlReconciler::DefinitionRefusal>> SqlReconciler::leave_out_matview(
    txn::WriteTxn& txn, database::DatabaseCore& db, const std::map<std::string, std::set<std::string>>& brought,
    const std::string& key, std::string text) {
  const sql::SchemaCache none;
  auto readers = refuse_unworkable_definitions(txn, db, none, brought, {key});
  if (!readers) return fail(readers.error());
  auto schema = load(txn, db);
  if (!schema) return fail(schema.error());
  if (auto r = sql::execute_drop_matview(txn, **schema, sql::DropMatviewStmt{key, true, false}); !r)
    return fail(to_db_error(r.error()));
  DefinitionRefusal self{key, false, std::move(text), {std::string(sql::kMatviewsTree)}};
  if (auto it = brought.find(std::string(sql::kSchemaTree)); it != brought.end() && it->second.contains(key))
    self.trees.emplace_back(sql::kSchemaTree);
  std::vector<DefinitionRefusal> out{std::move(self)};
  out.insert(out.end(), std::make_move_iterator(readers->begin()), std::make_move_iterator(readers->end()));
  return out;
}

}  // namespace quorvel::sync
