// ALTER TABLE RENAME COLUMN, RENAME TO, and ENABLE / DISABLE TRIGGER.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/relation_reads.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/alter_table.h"
#include "sql/ddl/column_refs.h"
#include "sql/ddl/constraint_names.h"
#include "sql/ddl/drop.h"
#include "sql/ddl/relation_names.h"
#include "sql/ddl/triggers.h"
#include "sql/session/fk_probe.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Rewrites one stored expression in place: the new text, parsed again.
SqlStatus rename_stored(std::optional<std::string>& sql, SchemaExprPtr& expr, const ColumnUse& use,
                        std::string_view new_name) {
  if (!sql) return {};
  auto text = rename_in_table_expr(*sql, use, new_name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto parsed = parse_stored_expr(**text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  sql = std::move(**text);
  expr = std::move(*parsed);
  return {};
}

SqlStatus rename_stored(std::string& sql, SchemaExprPtr& expr, const ColumnUse& use, std::string_view new_name) {
  std::optional<std::string> s(std::move(sql));
  auto r = rename_stored(s, expr, use, new_name);
  sql = std::move(*s);
  return r;
}

// The distinct tables other than `table` whose foreign keys reference it.
std::vector<std::string> child_tables(const SchemaCache& cache, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& [child, fk] : fk_children_of(cache, table)) {
    if (child != table && std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  }
  return out;
}

// Writes each child table's definition after `edit` changed its foreign keys
// that reference `table`.
template <class Edit>
SqlStatus rewrite_children(txn::WriteTxn& txn, SchemaCache& cache, const std::string& table, Edit&& edit) {
  for (const std::string& name : child_tables(cache, table)) {
    const TableSchema* child = cache.get_table(name);
    if (child == nullptr) return sql_fail(SqlError::table_not_found(name));
    TableSchema::Parts parts = child->parts();
    for (ForeignKeySchema& fk : parts.foreign_keys) {
      if (fk.foreign_table == table) edit(fk);
    }
    auto updated = TableSchema::create(std::move(parts));
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (auto p = persist_table_schema(txn, *updated); !p) return p;
    cache.put_table(std::move(*updated));
  }
  return {};
}

void rename_in_list(std::vector<std::string>& names, std::string_view old_name, std::string_view new_name) {
  for (std::string& n : names) {
    if (n == old_name) n = std::string(new_name);
  }
}

// Definitions whose stored texts a rename rewrote, written once all are made.
struct RewrittenReaders {
  std::vector<ViewDef> views;
  std::vector<MatviewDef> matviews;
  std::vector<TriggerDef> triggers;

  // Returns the keys of the materialized views whose texts were rewritten.
  SqlResult<std::vector<std::string>> store(txn::WriteTxn& txn, SchemaCache& cache) {
    std::vector<std::string> rewritten;
    for (ViewDef& v : views) {
      if (auto p = persist_view_def(txn, v); !p) return std::unexpected(std::move(p.error()));
      cache.put_view(std::move(v));
    }
    for (MatviewDef& m : matviews) {
      if (auto p = persist_matview_def(txn, m); !p) return std::unexpected(std::move(p.error()));
      rewritten.push_back(ascii_lowercase(m.name));
      cache.put_matview(std::move(m));
    }
    for (TriggerDef& t : triggers) {
      if (auto p = persist_trigger_def(txn, t); !p) return std::unexpected(std::move(p.error()));
      cache.put_trigger(std::move(t));
    }
    return rewritten;
  }
};

// A reader that cannot follow a rename refuses it, naming itself and why.
SqlError reader_refuses(std::string_view what, std::string_view reader, const SqlError& why) {
  return SqlError::unsupported(fmt::format("cannot rename {}: {} reads it and cannot follow it ({})", what, reader,
                                           why.is(SqlError::Kind::Unsupported) ? why.text_field() : why.text()));
}

// Views, materialized views and triggers whose texts read the column. A
// rewritten materialized view's new statement is kept in `after` by key, to
// be told once the table is renamed. The walk keeps every output name (an
// item whose text changed takes its own name as alias, a `*` is written out
// by the names it gave); only a source given a fresh alias can change what
// a join's `*` shows, so such a reader has its columns as they were told
// into `names`, and its new statement kept too, to be compared after.
SqlResult<std::vector<std::string>> rename_in_dependents(txn::WriteTxn& txn, SchemaCache& cache,
                                                         const ColumnUse& use, std::string_view new_name,
                                                         std::string_view written, ReaderColumnNames& names,
                                                         std::map<std::string, std::vector<ast::Statement>>& after) {
  const std::string what = fmt::format("column '{}' of '{}'", written, use.table);
  RewrittenReaders out;
  auto rewritten = [&](std::string label, bool view, const std::string& key, RenamedText& r) {
    if (r.realiased) {
      if (auto cols = described_columns(cache, std::move(r.before)))
        names.note(std::move(label), view, key, std::move(*cols));
    } else if (view) {
      return;
    }
    after.insert_or_assign(key, std::move(r.after));
  };
  for (const auto& [key, view] : cache.views) {
    std::string label = fmt::format("view '{}'", key);
    auto r = rename_in_query(view.sql, cache, use, new_name);
    if (!r) return sql_fail(reader_refuses(what, label, r.error()));
    if (!r->text) continue;
    ViewDef& renamed = out.views.emplace_back(view);
    renamed.sql = std::move(*r->text);
    rewritten(std::move(label), true, key, *r);
  }
  for (const auto& [key, mv] : cache.matviews) {
    std::string label = fmt::format("materialized view '{}'", key);
    auto r = rename_in_query(mv.select_sql, cache, use, new_name);
    if (!r) return sql_fail(reader_refuses(what, label, r.error()));
    if (!r->text) continue;
    MatviewDef copy = mv;
    copy.select_sql = std::move(*r->text);
    out.matviews.push_back(std::move(copy));
    rewritten(std::move(label), false, key, *r);
  }
  for (const auto& [key, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      auto changed = rename_in_trigger(t, cache, use, new_name);
      if (!changed) return sql_fail(reader_refuses(what, fmt::format("trigger '{}'", t.name), changed.error()));
      if (*changed) out.triggers.push_back(std::move(**changed));
    }
  }
  return out.store(txn, cache);
}

// The views, materialized views and trigger bodies that read a renamed
// table follow it, as foreign keys do: each stored text is parsed, the names
// that found the table are made to name it anew, and the text is rendered
// back. A reader whose text does not parse, or that has a WITH query of the
// new name where it reads the table, refuses the rename.
SqlResult<std::vector<std::string>> carry_readers_to_renamed_table(txn::WriteTxn& txn, SchemaCache& cache,
                                                                   const std::string& old_name,
                                                                   const std::string& new_name,
                                                                   std::string_view written) {
  const std::string what = fmt::format("table '{}'", written);
  auto renamed_text = [&](std::string_view sql, std::string_view reader,
                          const ReaderPlace& place) -> SqlResult<std::optional<std::string>> {
    auto text = rename_relation_in_text(sql, old_name, new_name, place);
    if (!text) return sql_fail(reader_refuses(what, reader, text.error()));
    return text;
  };
  const RelationGraph graph(cache);
  RewrittenReaders out;
  for (const auto& [key, def] : graph.definitions()) {
    if (!graph.reads(key).contains(old_name)) continue;
    const bool view = def.kind == RelationGraph::Kind::View;
    auto text = renamed_text(def.sql, fmt::format("{} '{}'", view ? "view" : "materialized view", key), {});
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    if (view) {
      ViewDef copy = *cache.lookup_view(key);
      copy.sql = std::move(**text);
      out.views.push_back(std::move(copy));
    } else {
      MatviewDef copy = *cache.get_matview(key);
      copy.select_sql = std::move(**text);
      out.matviews.push_back(std::move(copy));
    }
  }
  for (const auto& [key, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      // At its place: a REFERENCING name is the statement's rows, not a relation.
      const ReaderPlace place = trigger_place(t);
      if (!relations_read(t.body_sql, place).contains(old_name)) continue;
      auto text = renamed_text(t.body_sql, fmt::format("trigger '{}'", t.name), place);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) continue;
      TriggerDef copy = t;
      copy.body_sql = std::move(**text);
      out.triggers.push_back(std::move(copy));
    }
  }
  return out.store(txn, cache);
}

// A materialized view's stored columns take the names its rewritten query
// gives where only a shown qualifier was dropped (`t.b` of `SELECT t.b FROM t`
// is `b` of `SELECT t.z AS b FROM t`): its rows answer to them as the query
// does, also when the file is opened again and the names are told anew.
// Each one's query as described goes into `described` for the check after.
SqlStatus follow_matview_names(txn::WriteTxn& txn, SchemaCache& cache, const std::vector<std::string>& keys,
                               DescribedReaders& described_by_key) {
  for (const std::string& key : keys) {
    const MatviewDef* m = cache.get_matview(key);
    const TableSchema* backing = m != nullptr ? cache.get_table(ascii_lowercase(m->backing_table)) : nullptr;
    if (backing == nullptr) continue;
    auto known = described_by_key.find(key);
    if (known == described_by_key.end()) known = described_by_key.emplace(key, described_columns(cache, m->select_sql)).first;
    const auto& described = known->second;
    if (!described || described->size() != backing->columns().size()) continue;
    TableSchema::Parts parts = backing->parts();
    bool changed = false;
    for (std::size_t i = 0; i < parts.columns.size(); ++i) {
      ColumnSpec& c = parts.columns[i];
      const ColumnSpec& d = (*described)[i];
      const std::string name = ascii_lowercase(d.name);
      // Only the shown qualifier went: the same name, shown without it now
      // (a name whose split no query told, by the name it also answers to).
      const bool dropped =
          d.qualifier.empty() && (!c.qualifier.empty() ? c.name == name
                                                       : c.name_split_unknown && c.name.ends_with("." + name));
      if (!dropped) continue;
      // Another stored column of the name keeps this one as it is.
      if (std::any_of(parts.columns.begin(), parts.columns.end(),
                      [&](const ColumnSpec& o) { return o.shown_name() == name; }))
        continue;
      c.name_whole(name);
      changed = true;
    }
    if (!changed) continue;
    auto renamed = TableSchema::create(std::move(parts));
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (auto p = persist_table_schema(txn, *renamed); !p) return p;
    cache.put_table(std::move(*renamed));
  }
  return {};
}

// After a rename, every reader must answer to the names it had.
SqlStatus check_reader_names(const ReaderColumnNames& before, const SchemaCache& cache, std::string_view what,
                             const DescribedReaders& known) {
  auto changed = before.first_changed(cache, known);
  if (!changed) return {};
  return sql_fail(reader_refuses(what, changed->reader, SqlError::unsupported(changed->why)));
}

// Re-queues: the checks as they were, then a renamed copy of each matching one.
template <class Rename>
void requeue(txn::WriteTxn& txn, Rename&& rename) {
  std::vector<txn::DeferredFkCheckPtr> checks = txn.take_deferred_fk_checks();
  std::vector<txn::DeferredFkCheckPtr> copies;
  for (const txn::DeferredFkCheckPtr& c : checks) {
    const auto* r = dynamic_cast<const DeferredFkRecord*>(c.get());
    if (r == nullptr) continue;
    auto copy = std::make_unique<DeferredFkRecord>(*r);
    if (rename(*copy)) copies.push_back(std::move(copy));
  }
  for (txn::DeferredFkCheckPtr& c : checks) txn.push_deferred_fk_check(std::move(c));
  for (txn::DeferredFkCheckPtr& c : copies) txn.push_deferred_fk_check(std::move(c));
}

}  // namespace

void requeue_checks_for_renamed_table(txn::WriteTxn& txn, std::string_view old_name, std::string_view new_name) {
  requeue(txn, [&](DeferredFkRecord& r) {
    bool changed = false;
    if (r.child_table == old_name) {
      r.child_table = std::string(new_name);
      changed = true;
    }
    if (r.foreign_table == old_name) {
      r.foreign_table = std::string(new_name);
      changed = true;
    }
    return changed;
  });
}

void requeue_checks_for_renamed_column(txn::WriteTxn& txn, std::string_view table, std::string_view old_name,
                                       std::string_view new_name) {
  requeue(txn, [&](DeferredFkRecord& r) {
    auto holds = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), old_name) != v.end(); };
    bool changed = false;
    if (r.child_table == table && holds(r.child_columns)) {
      rename_in_list(r.child_columns, old_name, new_name);
      changed = true;
    }
    if (r.foreign_table == table && holds(r.referred_columns)) {
      rename_in_list(r.referred_columns, old_name, new_name);
      changed = true;
    }
    return changed;
  });
}

SqlResult<ExecutionResult> alter_rename_column(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table_name,
                                               const AlterTableOp::RenameColumn& op) {
  const std::string lowered(table_name);
  const TableSchema* table = cache.get_table(lowered);
  if (table == nullptr) return sql_fail(SqlError::table_not_found(lowered));
  const std::string old_name = ascii_lowercase(op.old_name);
  const std::string new_name = ascii_lowercase(op.new_name);
  const auto position = table->find_column(old_name);
  if (!position) return sql_fail(SqlError::column_not_found(op.old_name));
  if (table->find_column(new_name)) return sql_fail(SqlError::duplicate_column(op.new_name));

  const std::string stored = table->name();
  const std::string key = ascii_lowercase(stored);
  const ColumnUse use{key, table->columns()[*position].name};
  // Only a reader whose text is rewritten can show other names (a reader of
  // such a reader sees the names it keeps), and only where the rewrite gave
  // a source a fresh alias.
  ReaderColumnNames reader_names;
  std::map<std::string, std::vector<ast::Statement>> rewritten;
  TableSchema::Parts parts = table->parts();
  parts.columns[*position].name = new_name;
  for (ColumnSpec& c : parts.columns) {
    if (auto r = rename_stored(c.check_sql, c.check_expr, use, new_name); !r) return std::unexpected(std::move(r.error()));
  }
  for (TableCheckConstraint& c : parts.check_constraints) {
    if (auto r = rename_stored(c.sql, c.expr, use, new_name); !r) return std::unexpected(std::move(r.error()));
  }
  for (ColumnSpec& c : parts.columns) {
    if (auto r = rename_stored(c.generated_sql, c.generated_expr, use, new_name); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = rename_stored(c.default_sql, c.default_expr, use, new_name); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (IndexDef& ix : parts.indexes) {
    for (IndexKeyPart& k : ix.key_parts) {
      if (!k.is_expression()) continue;
      if (auto r = rename_stored(k.sql, k.expr, use, new_name); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = rename_stored(ix.predicate_sql, ix.predicate_expr, use, new_name); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (ForeignKeySchema& fk : parts.foreign_keys) {
    if (fk.foreign_table == key) rename_in_list(fk.referred_columns, old_name, new_name);
  }
  auto renamed = TableSchema::create(std::move(parts));
  if (!renamed) return std::unexpected(std::move(renamed.error()));

  if (auto c = rewrite_children(txn, cache, key, [&](ForeignKeySchema& fk) {
        rename_in_list(fk.referred_columns, old_name, new_name);
      });
      !c) {
    return std::unexpected(std::move(c.error()));
  }
  auto matviews = rename_in_dependents(txn, cache, use, new_name, op.old_name, reader_names, rewritten);
  if (!matviews) return std::unexpected(std::move(matviews.error()));
  if (auto p = persist_table_schema(txn, *renamed); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(*renamed));
  // A materialized view's query is told before its stored columns follow
  // it, every other reader's after.
  DescribedReaders described;
  for (const std::string& m : *matviews) {
    if (auto it = rewritten.find(m); it != rewritten.end())
      described.emplace(m, described_columns(cache, std::move(it->second)));
  }
  if (auto f = follow_matview_names(txn, cache, *matviews, described); !f) return std::unexpected(std::move(f.error()));
  for (auto& [reader, statements] : rewritten)
    if (!described.contains(reader)) described.emplace(reader, described_columns(cache, std::move(statements)));
  if (auto n = check_reader_names(reader_names, cache, fmt::format("column '{}' of '{}'", op.old_name, key), described);
      !n)
    return std::unexpected(std::move(n.error()));
  requeue_checks_for_renamed_column(txn, key, old_name, new_name);
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> alter_rename_table(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table_name,
                                              const AlterTableOp::RenameTable& op) {
  const std::string new_name = ascii_lowercase(op.new_name);
  // Any catalog tree's name: a table in its place would receive catalog records.
  if (std::find(kCatalogTrees.begin(), kCatalogTrees.end(), new_name) != kCatalogTrees.end()) {
    return sql_fail(SqlError::unsupported("cannot rename to internal table name"));
  }
  const std::string old_key(table_name);
  const TableSchema* found = cache.get_table(old_key);
  if (found == nullptr) return sql_fail(SqlError::table_not_found(old_key));
  const TableSchema table = *found;
  if (auto clash = new_table_name_clash(cache, new_name, op.new_name)) return sql_fail(std::move(*clash));
  if (auto n = check_renamed_constraint_names(table, new_name); !n) return std::unexpected(std::move(n.error()));
  const std::string old_name = ascii_lowercase(table.name());
  const ReaderColumnNames reader_names(cache, old_name);

  // The new name takes no trigger an older build left under it.
  if (auto t = drop_relation_triggers(txn, cache, new_name); !t) return std::unexpected(std::move(t.error()));
  if (auto r = txn.rename_table(old_name, new_name); !r) return sql_fail(SqlError::storage(std::move(r.error())));
  for (const IndexDef& ix : table.indexes()) {
    if (auto r = txn.rename_table(index_tree_name(old_name, ix.name), index_tree_name(new_name, ix.name)); !r) {
      return sql_fail(SqlError::storage(std::move(r.error())));
    }
  }
  if (auto c = rewrite_children(txn, cache, old_name, [&](ForeignKeySchema& fk) { fk.foreign_table = new_name; }); !c) {
    return std::unexpected(std::move(c.error()));
  }
  if (auto d = delete_table_record(txn, old_name); !d) return std::unexpected(std::move(d.error()));
  TableSchema::Parts parts = table.parts();
  parts.name = new_name;
  for (ForeignKeySchema& fk : parts.foreign_keys) {
    if (fk.foreign_table == old_name) fk.foreign_table = new_name;
  }
  auto renamed = TableSchema::create(std::move(parts));
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (auto p = persist_table_schema(txn, *renamed); !p) return std::unexpected(std::move(p.error()));

  // The table's triggers move with it.
  std::vector<TriggerDef> moved = cache.table_triggers(old_name);
  for (TriggerDef& t : moved) {
    t.table = new_name;
    if (auto p = persist_trigger_def(txn, t); !p) return std::unexpected(std::move(p.error()));
  }
  cache.remove_table(old_name);
  cache.put_table(std::move(*renamed));
  cache.remove_table_triggers(old_name);
  for (TriggerDef& t : moved) add_trigger(cache, std::move(t));
  auto matviews = carry_readers_to_renamed_table(txn, cache, old_name, new_name, table_name);
  if (!matviews) return std::unexpected(std::move(matviews.error()));
  DescribedReaders described;
  if (auto f = follow_matview_names(txn, cache, *matviews, described); !f) return std::unexpected(std::move(f.error()));
  if (auto n = check_reader_names(reader_names, cache, fmt::format("table '{}'", table_name), described); !n)
    return std::unexpected(std::move(n.error()));
  requeue_checks_for_renamed_table(txn, old_name, new_name);
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> alter_switch_trigger(txn::WriteTxn& txn, SchemaCache& cache, std::string_view name,
                                                bool enabled) {
  auto found = find_trigger(cache, name);
  if (!found) return sql_fail(SqlError::unsupported(fmt::format("trigger '{}' not found", name)));
  TriggerDef copy = *found->trigger;
  copy.enabled = enabled;
  if (auto p = persist_trigger_def(txn, copy); !p) return std::unexpected(std::move(p.error()));
  if (!cache.set_trigger_enabled(name, enabled)) cache.bump_generation();
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> alter_switch_all_triggers(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table,
                                                     bool enabled) {
  for (const TriggerDef& t : cache.table_triggers(table)) {
    TriggerDef copy = t;
    copy.enabled = enabled;
    if (auto p = persist_trigger_def(txn, copy); !p) return std::unexpected(std::move(p.error()));
  }
  cache.set_table_triggers_enabled(table, enabled);
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
