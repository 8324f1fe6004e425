#include "sql/catalog/schema_cache.h"

#include <algorithm>
#include <atomic>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/constraint_rules.h"
#include "sql/parser/expr.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

std::atomic<ConstraintRepair> g_repair{nullptr};

thread_local std::vector<AliasScope> t_alias_scopes;

// The probe in lower case, copied only when it holds a capital.
struct FoldedName {
  std::string copy;
  std::string_view view;
  explicit FoldedName(std::string_view name) {
    if (has_ascii_upper(name)) {
      copy = ascii_lowercase(name);
      view = copy;
    } else {
      view = name;
    }
  }
};

template <class Map>
auto find_in(const Map& map, std::string_view key) -> const typename Map::mapped_type* {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::unexpected<SqlError> foreign_manager() {
  return fail_invalid("transaction belongs to a different database manager");
}

}  // namespace

CatalogDatabase CatalogDatabase::of(database::DatabaseCore& db) {
  CatalogDatabase d;
  d.manager = db.manager();
  d.ann_cache = std::shared_ptr<database::AnnCache>(db.shared_from_this(), &db.ann_cache());
  return d;
}

void set_constraint_repair(ConstraintRepair repair) noexcept { g_repair.store(repair, std::memory_order_release); }

// ---- keyed inserts ----

std::optional<TableSchema> table_map_insert(TableMap& tables, std::string key, TableSchema table) {
  auto [it, inserted] = tables.try_emplace(std::move(key), std::move(table));
  if (inserted) return std::nullopt;
  std::optional<TableSchema> old(std::move(it->second));
  it->second = std::move(table);
  return old;
}

std::optional<ViewDef> insert_view_def(ViewMap& views, std::string key, ViewDef view) {
  auto [it, inserted] = views.try_emplace(std::move(key), std::move(view));
  if (inserted) return std::nullopt;
  std::optional<ViewDef> old(std::move(it->second));
  it->second = std::move(view);
  return old;
}

std::optional<MatviewDef> insert_matview_def(MatviewMap& matviews, std::string key, MatviewDef matview) {
  auto [it, inserted] = matviews.try_emplace(std::move(key), std::move(matview));
  if (inserted) return std::nullopt;
  std::optional<MatviewDef> old(std::move(it->second));
  it->second = std::move(matview);
  return old;
}

std::vector<TriggerDef>& insert_table_triggers(TriggerMap& triggers, std::string key) {
  return triggers[std::move(key)];
}

std::optional<std::string> string_map_insert(NameMap& map, std::string key, std::string value) {
  auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
  if (inserted) return std::nullopt;
  std::optional<std::string> old(std::move(it->second));
  it->second = std::move(value);
  return old;
}

void sort_trigger_list(std::vector<TriggerDef>& triggers) {
  std::stable_sort(triggers.begin(), triggers.end(),
                   [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
}

bool query_body_is_data_modifying(const SelectBody& body) {
  if (body.is_dml()) return true;
  if (const auto* c = std::get_if<Box<CompoundSelect>>(&body.node); c && *c) {
    return query_body_is_data_modifying((*c)->left) || query_body_is_data_modifying((*c)->right);
  }
  return false;
}

// ---- alias scopes ----

void push_alias_scope(AliasScope scope) { t_alias_scopes.push_back(std::move(scope)); }

void pop_alias_scope() {
  if (!t_alias_scopes.empty()) t_alias_scopes.pop_back();
}

const std::string* resolve_scoped_alias(std::string_view name) {
  if (t_alias_scopes.empty()) return nullptr;
  for (auto it = t_alias_scopes.rbegin(); it != t_alias_scopes.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return &f->second;
  }
  return nullptr;
}

// ---- currency ----

SqlStatus SchemaCache::ensure_current(const CatalogDatabase& db, txn::ReadTxn& snapshot) {
  if (!db.manager || snapshot.manager().manager_id() != db.manager->manager_id()) return foreign_manager();
  const std::uint64_t id = db.manager->manager_id();
  const std::uint64_t stamp = snapshot.generation();
  if (loaded_from == id && verified && verified->stamp == stamp && verified->verified_generation == generation) {
    return {};
  }
  auto versions = catalog_tree_versions(snapshot);
  if (!versions) return sql_fail(SqlError::storage(std::move(versions.error())));
  if (loaded_from == id && verified && verified->catalog_versions == *versions &&
      verified->verified_generation == generation) {
    verified = CatalogVerification{*versions, stamp, generation};
    return {};
  }
  auto fresh = load_catalog(db.ann_cache, snapshot, stamp);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return reload_from(std::move(*fresh), id);
}

SqlResult<std::optional<SchemaSnapshot>> SchemaCache::ensure_current_for_write(const CatalogDatabase& db,
                                                                               txn::WriteTxn& txn) {
  if (!db.manager || !txn.manager || txn.manager->manager_id() != db.manager->manager_id()) return foreign_manager();
  const std::uint64_t id = db.manager->manager_id();
  const std::uint64_t stamp = txn.manager->generation();
  const bool fast =
      loaded_from == id && verified && verified->stamp == stamp && verified->verified_generation == generation;
  if (!fast) {
    auto versions = catalog_tree_versions(txn);
    if (!versions) return sql_fail(SqlError::storage(std::move(versions.error())));
    if (loaded_from == id && verified && verified->catalog_versions == *versions &&
        verified->verified_generation == generation) {
      verified = CatalogVerification{*versions, stamp, generation};
    } else {
      auto fresh = load_catalog_for_write(db.ann_cache, txn, stamp);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      if (auto r = reload_from(std::move(*fresh), id); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (!findings.unbacked_primary_key && !findings.unbacked_foreign_key) return std::optional<SchemaSnapshot>();
  ConstraintRepair repair = g_repair.load(std::memory_order_acquire);
  if (repair == nullptr) return std::optional<SchemaSnapshot>();
  return repair(*this, txn);
}

SqlStatus SchemaCache::reload_from(SchemaCache&& fresh, std::uint64_t manager_id) {
  if (generation >= fresh.generation) fresh.generation = generation + 1;
  if (fresh.verified) fresh.verified->verified_generation = fresh.generation;
  if (loaded_from == manager_id) {
    fresh.carry_over_name_map(*this);
    auto sets = save_guarded_sets();
    if (!sets) return std::unexpected(std::move(sets.error()));
    if (auto r = fresh.restore_guarded_sets(std::move(*sets)); !r) return r;
  }
  if (!loaded_from || loaded_from == manager_id) {
    for (auto& [name, entry] : system_tables) fresh.system_tables.insert_or_assign(name, std::move(entry));
  }
  *this = std::move(fresh);
  return {};
}

// ---- snapshot and restore ----

SchemaSnapshot SchemaCache::snapshot() const {
  SchemaSnapshot s;
  s.loaded_from = loaded_from;
  s.verified = verified;
  s.fingerprint = fingerprint;
  s.tables = tables;
  s.views = views;
  s.triggers = triggers;
  s.matviews = matviews;
  s.name_map = name_map;
  s.mark_exempt_tables = mark_exempt_tables.unguarded();
  s.table_low_marks = table_low_marks.unguarded();
  s.ann_cache = ann_cache;
  s.generation = generation;
  return s;
}

void SchemaCache::restore(SchemaSnapshot s) {
  if (generation != s.generation) generation = std::max(generation, s.generation) + 1;
  ann_cache = std::move(s.ann_cache);
  loaded_from = s.loaded_from;
  verified = std::move(s.verified);
  fingerprint = s.fingerprint;
  tables = std::move(s.tables);
  recompute_catalog_issues();
  views = std::move(s.views);
  triggers = std::move(s.triggers);
  matviews = std::move(s.matviews);
  name_map = std::move(s.name_map);
  mark_exempt_tables = AccessGuarded<MarkExemptSet>(std::move(s.mark_exempt_tables));
  table_low_marks = AccessGuarded<LowMarkMap>(std::move(s.table_low_marks));
}

SqlResult<GuardedSets> SchemaCache::save_guarded_sets() const {
  GuardedSets g;
  auto a = mark_exempt_tables.with_shared([&](const MarkExemptSet& s) { g.mark_exempt_tables = s; });
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = table_low_marks.with_shared([&](const LowMarkMap& m) { g.table_low_marks = m; });
  if (!b) return std::unexpected(std::move(b.error()));
  return g;
}

SqlStatus SchemaCache::restore_guarded_sets(GuardedSets sets) {
  auto a = mark_exempt_tables.with_exclusive([&](MarkExemptSet& s) { s = std::move(sets.mark_exempt_tables); });
  if (!a) return a;
  return table_low_marks.with_exclusive([&](LowMarkMap& m) { m = std::move(sets.table_low_marks); });
}

void SchemaCache::carry_over_name_map(const SchemaCache& old) {
  for (const auto& [name, target] : old.name_map) {
    if (tables.contains(ascii_lowercase(target))) name_map.insert_or_assign(name, target);
  }
}

// ---- lookups ----

const TableSchema* SchemaCache::get_table(std::string_view name) const {
  FoldedName folded(name);
  return find_table(folded.view);
}

const TableSchema* SchemaCache::find_table(std::string_view name) const {
  if (const std::string* alias = resolve_scoped_alias(name)) {
    if (const TableSchema* t = find_in(tables, *alias)) return t;
    const TableSchema* transition = nullptr;
    (void)transition_tables.with_shared([&](const TransitionTableMap& m) {
      if (const auto* p = find_in(m, *alias)) transition = *p;
    });
    if (transition != nullptr) return transition;
  }
  if (const MatviewDef* mv = find_in(matviews, name)) {
    FoldedName backing(mv->backing_table);
    return find_in(tables, backing.view);
  }
  if (const std::string* mapped = find_in(name_map, name)) {
    FoldedName target(*mapped);
    return find_in(tables, target.view);
  }
  return find_in(tables, name);
}

const MatviewDef* SchemaCache::get_matview(std::string_view name) const {
  FoldedName folded(name);
  return find_in(matviews, folded.view);
}

const ViewDef* SchemaCache::lookup_view(std::string_view name) const {
  if (const ViewDef* v = find_in(views, name)) return v;
  if (!has_ascii_upper(name)) return nullptr;
  return find_in(views, ascii_lowercase(name));
}

const std::vector<TriggerDef>& SchemaCache::table_triggers(std::string_view table) const {
  static const std::vector<TriggerDef> kNone;
  FoldedName folded(table);
  const auto* list = find_in(triggers, folded.view);
  return list != nullptr ? *list : kNone;
}

const SystemTableEntry* SchemaCache::system_table(std::string_view lowercase_name) const {
  return find_in(system_tables, lowercase_name);
}

// ---- in-memory changes ----

void SchemaCache::put_table(TableSchema table) {
  std::string key = ascii_lowercase(table.name());
  table_map_insert(tables, std::move(key), std::move(table));
  recompute_catalog_issues();
  ++generation;
}

std::optional<TableSchema> SchemaCache::remove_table(std::string_view name) {
  auto node = tables.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  std::optional<TableSchema> old(std::move(node.mapped()));
  recompute_catalog_issues();
  ++generation;
  return old;
}

void SchemaCache::put_view(ViewDef view) {
  std::string key = view.name;
  insert_view_def(views, std::move(key), std::move(view));
  ++generation;
}

std::optional<ViewDef> SchemaCache::remove_view(std::string_view name) {
  auto node = views.extract(std::string(name));  // extract has no heterogeneous form before C++23
  if (node.empty()) node = views.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  ++generation;
  return std::optional<ViewDef>(std::move(node.mapped()));
}

void SchemaCache::put_trigger(TriggerDef trigger) {
  remove_trigger(trigger.name);
  auto& list = insert_table_triggers(triggers, ascii_lowercase(trigger.table));
  list.push_back(std::move(trigger));
  sort_trigger_list(list);
  ++generation;
}

std::optional<TriggerDef> SchemaCache::remove_trigger(std::string_view name) {
  for (auto it = triggers.begin(); it != triggers.end(); ++it) {
    auto& list = it->second;
    auto f = std::find_if(list.begin(), list.end(),
                          [&](const TriggerDef& t) { return ascii_equal_ignore_case(t.name, name); });
    if (f == list.end()) continue;
    std::optional<TriggerDef> old(std::move(*f));
    list.erase(f);
    if (list.empty()) triggers.erase(it);
    ++generation;
    return old;
  }
  return std::nullopt;
}

void SchemaCache::put_matview(MatviewDef matview) {
  std::string key = ascii_lowercase(matview.name);
  insert_matview_def(matviews, std::move(key), std::move(matview));
  ++generation;
}

std::optional<MatviewDef> SchemaCache::remove_matview(std::string_view name) {
  auto node = matviews.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  ++generation;
  return std::optional<MatviewDef>(std::move(node.mapped()));
}

void SchemaCache::map_name(std::string_view name, std::string target) {
  string_map_insert(name_map, ascii_lowercase(name), std::move(target));
  ++generation;
}

// ---- findings ----

void SchemaCache::recompute_catalog_issues() {
  findings.volatile_expression = find_volatile_persisted_expression(tables);
  findings.unbacked_primary_key = find_unbacked_collated_pk_table(tables);
  findings.unbacked_foreign_key = find_unbacked_fk_table(*this);
}

std::optional<std::string> find_unbacked_collated_pk_table(const TableMap& tables) {
  for (const auto& [key, table] : tables) {
    if (!primary_key_needs_collated_key(table)) continue;
    const auto& ixs = table.indexes();
    if (std::none_of(ixs.begin(), ixs.end(),
                     [&](const IndexDef& ix) { return index_backs_collated_primary_key(table, ix); })) {
      return table.name();
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_unbacked_fk_table(const SchemaCache& cache) {
  for (const auto& [key, table] : cache.tables) {
    for (const ForeignKeySchema& fk : table.foreign_keys()) {
      const TableSchema* referenced =
          fk.foreign_table == table.name() ? &table : cache.find_table(ascii_lowercase(fk.foreign_table));
      if (referenced == nullptr) return table.name();
      auto resolved = find_fk_backing_index(fk, *referenced);
      if (!resolved || !fk_backed_on_child_side(table, fk, *resolved)) return table.name();
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::sql
