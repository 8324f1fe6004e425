/*
 * Holds one database's catalog in memory (tables, views, triggers, materialized views, mapped
 * names) and answers lookups by name. Before use, ensure_current or ensure_current_for_write
 * compares the cache with a transaction and reloads it from the catalog trees when it is stale.
 * While a snapshot's mark is alive, each change to these definitions first records an undo step in
 * a shared journal, and restore runs those steps newest first. Changes made in memory raise
 * `generation`, which makes an earlier verification no longer match. Alias scopes are kept per
 * thread and are consulted before the catalog's own names.
 */
#include "sql/catalog/schema_cache.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/catalog/constraint_rules.h"
#include "sql/parser/expr.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Shared by all threads. The release store and the acquire load pair up; while it is null,
// ensure_current_for_write repairs nothing.
std::atomic<ConstraintRepair> g_repair{nullptr};

// A stack for each thread, with the innermost scope at the back.
thread_local std::vector<AliasScope> t_alias_scopes;

// The probe in lower case, copied only when it holds a capital.
struct FoldedName {
  std::string copy;
  // Points into `copy` or at the caller's text, so that text must outlive this object, and a
  // copied FoldedName would still point into the buffer of the one it was copied from.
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

// Returns a pointer to the value inside the map, not a copy, so it is good only until that entry
// is erased.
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
  // An aliasing shared_ptr: it points at the ann cache but owns a share of the whole DatabaseCore,
  // which therefore lives as long as anyone holds it. The core must itself be owned by a
  // shared_ptr.
  d.ann_cache = std::shared_ptr<database::AnnCache>(db.shared_from_this(), &db.ann_cache());
  return d;
}

void set_constraint_repair(ConstraintRepair repair) noexcept { g_repair.store(repair, std::memory_order_release); }

// ---- the journal of changes ----

// One undo step: puts back what one change replaced.
struct JournalEntry {
  std::uint64_t serial = 0;
  std::move_only_function<void(SchemaCache&)> undo;
};

class SchemaJournal {
 public:
  // The number of live SchemaMarks. Steps are recorded only while it is above zero.
  std::size_t marks = 0;
  // Never goes back, not even when entries are popped or cleared; `holds` depends on that.
  std::uint64_t next_serial = 1;
  std::vector<JournalEntry> entries;

  void record(std::move_only_function<void(SchemaCache&)> undo) {
    entries.push_back(JournalEntry{next_serial++, std::move(undo)});
  }
  // Whether a place is still in the journal: nothing it relies on was
  // undone (and since replaced) by restoring an older place.
  bool holds(std::size_t position, std::uint64_t serial) const noexcept {
    // Example: a mark taken after steps 1 to 3 has position 3 and serial 4. Restoring an older
    // mark at position 1 pops steps 2 and 3, and two new changes then get serials 4 and 5. The
    // size is 3 again, but the entry below the mark has serial 5, not under 4, so the mark no
    // longer holds. Position 0 has nothing below it and holds at any time.
    if (position > entries.size()) return false;
    return position == 0 || entries[position - 1].serial < serial;
  }
};

namespace {
// Counts the definitions note_entry and note_trigger_removed put into a journal on this thread, a
// trigger list counting as its length. It is never reset, so callers compare two readings.
thread_local std::uint64_t t_definitions_saved = 0;
}  // namespace

std::uint64_t schema_definitions_saved() noexcept { return t_definitions_saved; }

SchemaMark::SchemaMark(std::shared_ptr<SchemaJournal> journal, std::size_t position, std::uint64_t serial) noexcept
    : journal_(std::move(journal)), position_(position), serial_(serial) {
  // Being counted is what keeps the entries alive, see `release`.
  if (journal_) ++journal_->marks;
}

// Delegates to the counting constructor, so the copy is counted as a mark of its own.
SchemaMark::SchemaMark(const SchemaMark& o) : SchemaMark(o.journal_, o.position_, o.serial_) {}

// Takes over the other mark's share of the count, so the count stays as it is; the emptied mark
// has no journal and its release does nothing.
SchemaMark::SchemaMark(SchemaMark&& o) noexcept
    : journal_(std::move(o.journal_)), position_(o.position_), serial_(o.serial_) {}

SchemaMark& SchemaMark::operator=(const SchemaMark& o) {
  // The temporary is counted before the move assignment releases the old mark, so a journal both
  // share never drops to zero marks and loses its entries on the way.
  if (this != &o) *this = SchemaMark(o);
  return *this;
}

SchemaMark& SchemaMark::operator=(SchemaMark&& o) noexcept {
  if (this != &o) {
    release();
    journal_ = std::move(o.journal_);
    position_ = o.position_;
    serial_ = o.serial_;
  }
  return *this;
}

SchemaMark::~SchemaMark() { release(); }

void SchemaMark::release() noexcept {
  if (!journal_) return;
  // With the last mark gone nobody can ask for these steps, so they are dropped; the journal
  // object itself may live on in the cache.
  if (--journal_->marks == 0) journal_->entries.clear();
  journal_.reset();
}

bool SchemaCache::journaling() const noexcept { return journal_ && journal_->marks > 0; }

std::size_t SchemaCache::journal_size() const noexcept { return journal_ ? journal_->entries.size() : 0; }

// Records the state of one entry before a change: a value is put back by the undo, and nullopt
// means the key was absent, so the undo erases it. Callers check `journaling` first, since the
// journal is used here without a test. The undo writes to the map directly and so neither records
// steps nor raises the generation.
template <class T>
void SchemaCache::note_entry(CatalogMap<T> SchemaCache::*map, std::string key, std::optional<T> old) {
  if (old) {
    if constexpr (std::is_same_v<T, std::vector<TriggerDef>>)
      t_definitions_saved += old->size();
    else
      ++t_definitions_saved;
  }
  journal_->record([map, key = std::move(key), old = std::move(old)](SchemaCache& c) mutable {
    auto& m = (c.*map).map_;
    if (old)
      m.insert_or_assign(std::move(key), std::move(*old));
    else
      m.erase(key);
  });
}

// Copies the present value of the entry, so it must run before the change. Methods that discard
// the old value anyway call note_entry and move it instead.
template <class T>
void SchemaCache::note_current(CatalogMap<T> SchemaCache::*map, std::string_view key) {
  if (!journaling()) return;
  const auto& m = (this->*map).map_;
  auto it = m.find(key);
  note_entry(map, std::string(key), it == m.end() ? std::optional<T>() : std::optional<T>(it->second));
}

// Keeps only a position, not the list. That position is right at undo time because later steps
// have been undone by then.
void SchemaCache::note_trigger_inserted(const std::string& key, std::size_t position) {
  if (!journaling()) return;
  journal_->record([key, position](SchemaCache& c) {
    auto it = c.triggers.map_.find(key);
    if (it == c.triggers.map_.end() || position >= it->second.size()) return;
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(position));
    // An empty list is dropped, so a table whose only trigger is undone leaves no entry behind.
    if (it->second.empty()) c.triggers.map_.erase(it);
  });
}

void SchemaCache::note_trigger_removed(const std::string& key, std::size_t position, const TriggerDef& old) {
  if (!journaling()) return;
  ++t_definitions_saved;
  journal_->record([key, position, old](SchemaCache& c) mutable {
    auto& list = c.triggers.map_[key];
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), std::move(old));
  });
}

// Relies on the list being sorted by name already. A name goes after its equals, and names compare
// byte by byte: inserting b into a, c gives position 1. The undo step gets that position before
// the insert, because the insert invalidates `at`.
void SchemaCache::insert_trigger_sorted(std::string key, TriggerDef trigger) {
  auto& list = triggers.map_[key];
  auto at = std::upper_bound(list.begin(), list.end(), trigger.name,
                             [](const std::string& name, const TriggerDef& t) { return name < t.name; });
  note_trigger_inserted(key, static_cast<std::size_t>(at - list.begin()));
  list.insert(at, std::move(trigger));
}

void sort_trigger_list(std::vector<TriggerDef>& triggers) {
  // Stable, so equal names keep the order they were loaded in, which agrees with the upper_bound
  // of insert_trigger_sorted.
  std::stable_sort(triggers.begin(), triggers.end(),
                   [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
}

// A compound counts as data modifying when either arm does, at any nesting of compounds.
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
  // A pop without a matching push does nothing.
  if (!t_alias_scopes.empty()) t_alias_scopes.pop_back();
}

// Searches from the innermost scope outwards, so an inner alias hides an outer one of the same
// name. The name is looked up as given, without folding its case.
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
  // The cheap test, which reads no tree: same manager, same stamp, and no change in memory since
  // the last verification.
  if (loaded_from == id && verified && verified->stamp == stamp && verified->verified_generation == generation) {
    return {};
  }
  // The stamp can move while the catalog does not, so the versions of the catalog trees decide
  // whether a reload is needed.
  auto versions = catalog_tree_versions(snapshot);
  if (!versions) return sql_fail(SqlError::storage(std::move(versions.error())));
  if (loaded_from == id && verified && verified->catalog_versions == *versions &&
      verified->verified_generation == generation) {
    // Takes the new stamp, so that the next check at this stamp ends at the cheap test.
    verified = CatalogVerification{*versions, stamp, generation};
    return {};
  }
  auto fresh = load_catalog(db.ann_cache, snapshot, stamp);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return reload_from(std::move(*fresh), id);
}

// The same check for a writer, with the stamp read from the transaction's manager and the trees
// read through the transaction itself. The optional is empty when no repair was called for;
// otherwise the result is whatever the repair hook returns.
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
  // Only these two findings lead to a repair; a volatile expression does not.
  if (!findings.unbacked_primary_key && !findings.unbacked_foreign_key) return std::optional<SchemaSnapshot>();
  ConstraintRepair repair = g_repair.load(std::memory_order_acquire);
  if (repair == nullptr) return std::optional<SchemaSnapshot>();
  return repair(*this, txn);
}

SqlStatus SchemaCache::reload_from(SchemaCache&& fresh, std::uint64_t manager_id) {
  // The generation must move forward, or something remembered under an old number could pass as
  // current. Example: with this cache at 7 and the fresh one at 3, the result is 8. The
  // verification takes the same number, or the next check would load again.
  if (generation >= fresh.generation) fresh.generation = generation + 1;
  if (fresh.verified) fresh.verified->verified_generation = fresh.generation;
  // For the same database, state that is kept only in memory carries over. The steps that can fail
  // come before this cache's journal and definition maps are moved from.
  if (loaded_from == manager_id) {
    fresh.carry_over_name_map(*this);
    auto sets = save_guarded_sets();
    if (!sets) return std::unexpected(std::move(sets.error()));
    if (auto r = fresh.restore_guarded_sets(std::move(*sets)); !r) return r;
  }
  if (!loaded_from || loaded_from == manager_id) {
    // An entry held here replaces the fresh one of the same name. Entries that came from another
    // manager are left behind.
    for (auto& [name, entry] : system_tables) fresh.system_tables.insert_or_assign(name, std::move(entry));
  }
  // The journal stays with this cache; the replaced definitions move into it
  // whole, so a snapshot held across the reload still restores them.
  std::shared_ptr<SchemaJournal> journal = std::move(journal_);
  if (journal && journal->marks > 0) {
    // One step holds all five maps. Older steps in the journal name keys and positions in these
    // maps, so the maps must be back before those steps run.
    journal->record([tables = std::move(tables.map_), views = std::move(views.map_),
                     triggers = std::move(triggers.map_), matviews = std::move(matviews.map_),
                     names = std::move(name_map.map_)](SchemaCache& c) mutable {
      c.tables.map_ = std::move(tables);
      c.views.map_ = std::move(views);
      c.triggers.map_ = std::move(triggers);
      c.matviews.map_ = std::move(matviews);
      c.name_map.map_ = std::move(names);
    });
  }
  *this = std::move(fresh);
  // Taken out before the assignment and put back after it, since the assignment replaces every
  // member.
  journal_ = std::move(journal);
  return {};
}

// ---- snapshot and restore ----

SchemaSnapshot SchemaCache::snapshot() const {
  // Made on the first snapshot; a cache that never had one records nothing.
  if (!journal_) journal_ = std::make_shared<SchemaJournal>();
  SchemaSnapshot s;
  s.loaded_from = loaded_from;
  s.verified = verified;
  s.fingerprint = fingerprint;
  s.findings = findings;
  s.mark_exempt_tables = mark_exempt_tables.unguarded();
  s.table_low_marks = table_low_marks.unguarded();
  s.ann_cache = ann_cache;
  s.generation = generation;
  // The mark stands in for copies of the definitions. Each entry below its position has a serial
  // under next_serial, which is what `holds` tests later.
  s.mark = SchemaMark(journal_, journal_->entries.size(), journal_->next_serial);
  return s;
}

void SchemaCache::restore(SchemaSnapshot s) {
  // Goes past both numbers instead of back to the old one: with the cache at 9 and the snapshot at
  // 5 the result is 10, so numbers 6 to 9 are not given out twice for different contents.
  if (generation != s.generation) generation = std::max(generation, s.generation) + 1;
  mark_exempt_tables = AccessGuarded<MarkExemptSet>(std::move(s.mark_exempt_tables));
  table_low_marks = AccessGuarded<LowMarkMap>(std::move(s.table_low_marks));
  // `s` stays alive until the method returns, so its mark keeps the entries from being cleared
  // while they are undone.
  const SchemaMark& mark = s.mark;
  if (!mark.journal_ || mark.journal_ != journal_ || !journal_->holds(mark.position_, mark.serial_)) {
    // A snapshot of another cache, or one whose changes an older snapshot's
    // restore already undid: the definitions cannot be put back from here,
    // so the next currency check reloads them from the trees.
    verified.reset();
    ++generation;
    return;
  }
  auto& entries = journal_->entries;
  // Newest first, since each step expects the maps as they were right after its own change. Steps
  // older than the mark stay for older snapshots.
  while (entries.size() > mark.position_) {
    auto undo = std::move(entries.back().undo);
    entries.pop_back();
    undo(*this);
  }
  ann_cache = std::move(s.ann_cache);
  loaded_from = s.loaded_from;
  verified = std::move(s.verified);
  fingerprint = s.fingerprint;
  findings = std::move(s.findings);
}

// Copies each set under its own shared access and stops with the error when an access fails.
// reload_from hands the result to the fresh cache through restore_guarded_sets.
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
    // A mapping is kept only if its target table exists in this cache, so the tables must be
    // loaded first.
    if (!tables.contains(ascii_lowercase(target))) continue;
    note_current(&SchemaCache::name_map, name);
    name_map.map_.insert_or_assign(name, target);
  }
}

// ---- lookups ----

const TableSchema* SchemaCache::get_table(std::string_view name) const {
  // find_table takes names in lower case; this is the entry for names in any case.
  FoldedName folded(name);
  return find_table(folded.view);
}

// Resolves in a fixed order: scoped alias, materialized view, mapped name, plain table. An alias
// whose target is neither a table nor a transition table falls through to the other steps under
// the original name. A materialized view or a mapping decides the result even when its target is
// missing, which gives null, and a mapping is followed once only.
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

// Tries the exact spelling first, because put_view stores a view under its name as written, and
// then the lower-case form.
const ViewDef* SchemaCache::lookup_view(std::string_view name) const {
  if (const ViewDef* v = find_in(views, name)) return v;
  if (!has_ascii_upper(name)) return nullptr;
  return find_in(views, ascii_lowercase(name));
}

const std::vector<TriggerDef>& SchemaCache::table_triggers(std::string_view table) const {
  // Static, so the returned reference stays valid for a table without triggers.
  static const std::vector<TriggerDef> kNone;
  FoldedName folded(table);
  const auto* list = find_in(triggers, folded.view);
  return list != nullptr ? *list : kNone;
}

const SystemTableEntry* SchemaCache::system_table(std::string_view lowercase_name) const {
  return find_in(system_tables, lowercase_name);
}

// ---- loading ----

void SchemaCache::load_table(std::string key, TableSchema table) {
  // Unlike put_table, the load methods neither raise the generation nor recompute the findings.
  note_current(&SchemaCache::tables, key);
  tables.map_.insert_or_assign(std::move(key), std::move(table));
}

void SchemaCache::load_view(std::string key, ViewDef view) {
  note_current(&SchemaCache::views, key);
  views.map_.insert_or_assign(std::move(key), std::move(view));
}

// Appends without sorting, so finish_loading_triggers must run before insert_trigger_sorted
// searches the list.
void SchemaCache::load_trigger(TriggerDef trigger) {
  std::string key = ascii_lowercase(trigger.table);
  note_current(&SchemaCache::triggers, key);
  triggers.map_[std::move(key)].push_back(std::move(trigger));
}

void SchemaCache::finish_loading_triggers() {
  for (auto& [key, list] : triggers.map_) {
    if (list.size() < 2) continue;
    // Noted before the sort, so an undo brings back the unsorted order.
    note_current(&SchemaCache::triggers, key);
    sort_trigger_list(list);
  }
}

void SchemaCache::load_matview(std::string key, MatviewDef matview) {
  note_current(&SchemaCache::matviews, key);
  matviews.map_.insert_or_assign(std::move(key), std::move(matview));
}

// ---- in-memory changes ----

void SchemaCache::put_table(TableSchema table) {
  std::string key = ascii_lowercase(table.name());
  auto it = tables.map_.find(key);
  if (journaling()) {
    // Moves the old schema into the journal instead of copying it, which leaves an emptied value
    // in the map until the assignment below fills it.
    note_entry(&SchemaCache::tables, key,
               it == tables.map_.end() ? std::optional<TableSchema>() : std::optional<TableSchema>(std::move(it->second)));
  }
  if (it != tables.map_.end())
    it->second = std::move(table);
  else
    tables.map_.emplace(std::move(key), std::move(table));
  // Must follow the change, since the findings are computed from the tables now in the map.
  recompute_catalog_issues();
  ++generation;
}

std::optional<TableSchema> SchemaCache::remove_table(std::string_view name) {
  auto node = tables.map_.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  std::optional<TableSchema> old(std::move(node.mapped()));
  // Passes a copy of `old` to the journal, because the caller gets the value too.
  if (journaling()) note_entry(&SchemaCache::tables, std::move(node.key()), old);
  recompute_catalog_issues();
  ++generation;
  return old;
}

void SchemaCache::put_view(ViewDef view) {
  // The name is copied here because `view` is moved from below. Its case is kept, unlike the keys
  // of the other maps.
  std::string key = view.name;
  note_current(&SchemaCache::views, key);
  views.map_.insert_or_assign(std::move(key), std::move(view));
  ++generation;
}

std::optional<ViewDef> SchemaCache::remove_view(std::string_view name) {
  auto node = views.map_.extract(std::string(name));  // extract has no heterogeneous form before C++23
  if (node.empty()) node = views.map_.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  std::optional<ViewDef> old(std::move(node.mapped()));
  if (journaling()) note_entry(&SchemaCache::views, std::move(node.key()), old);
  ++generation;
  return old;
}

// Lists are keyed by table, so finding a trigger by its own name walks the lists until one holds
// it. Case is ignored.
NameKeyed<std::vector<TriggerDef>>::iterator SchemaCache::find_trigger_list(std::string_view name) {
  for (auto it = triggers.map_.begin(); it != triggers.map_.end(); ++it) {
    const auto& list = it->second;
    if (std::any_of(list.begin(), list.end(),
                    [&](const TriggerDef& t) { return ascii_equal_ignore_case(t.name, name); }))
      return it;
  }
  return triggers.map_.end();
}

// Removes a trigger of this name from whichever table has it, so a replacement can move to another
// table. The generation rises twice when one was replaced.
void SchemaCache::put_trigger(TriggerDef trigger) {
  remove_trigger(trigger.name);
  insert_trigger(std::move(trigger));
}

// Does not look for an existing trigger of the same name; put_trigger does that first.
void SchemaCache::insert_trigger(TriggerDef trigger) {
  std::string key = ascii_lowercase(trigger.table);
  insert_trigger_sorted(std::move(key), std::move(trigger));
  ++generation;
}

std::optional<TriggerDef> SchemaCache::remove_trigger(std::string_view name) {
  auto it = find_trigger_list(name);
  if (it == triggers.map_.end()) return std::nullopt;
  auto& list = it->second;
  auto f = std::find_if(list.begin(), list.end(),
                        [&](const TriggerDef& t) { return ascii_equal_ignore_case(t.name, name); });
  // Must come before the next line, which moves the definition out of the list.
  note_trigger_removed(it->first, static_cast<std::size_t>(f - list.begin()), *f);
  std::optional<TriggerDef> old(std::move(*f));
  list.erase(f);
  if (list.empty()) triggers.map_.erase(it);
  ++generation;
  return old;
}

bool SchemaCache::remove_table_triggers(std::string_view table) {
  const std::string key = ascii_lowercase(table);
  auto it = triggers.map_.find(key);
  if (it == triggers.map_.end()) return false;
  // The whole list moves into one undo step, so one restore step brings all the table's triggers
  // back.
  if (journaling()) note_entry(&SchemaCache::triggers, key, std::optional<std::vector<TriggerDef>>(std::move(it->second)));
  triggers.map_.erase(it);
  ++generation;
  return true;
}

// Journals only the old flag and its index, not a copy of the definition. The loop goes on after a
// match, so names in this list that differ only in case are all set. The generation rises even if
// the flag already had this value.
bool SchemaCache::set_trigger_enabled(std::string_view name, bool enabled) {
  auto it = find_trigger_list(name);
  if (it == triggers.map_.end()) return false;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!ascii_equal_ignore_case(list[i].name, name)) continue;
    if (journaling())
      journal_->record([key = it->first, i, was = list[i].enabled](SchemaCache& c) {
        auto& back = c.triggers.map_[key];
        if (i < back.size()) back[i].enabled = was;
      });
    list[i].enabled = enabled;
  }
  ++generation;
  return true;
}

bool SchemaCache::set_table_triggers_enabled(std::string_view table, bool enabled) {
  auto it = triggers.map_.find(ascii_lowercase(table));
  if (it == triggers.map_.end() || it->second.empty()) return false;
  // Here one copy of the whole list serves as the undo step for all the flags.
  note_current(&SchemaCache::triggers, it->first);
  for (TriggerDef& t : it->second) t.enabled = enabled;
  ++generation;
  return true;
}

void SchemaCache::put_matview(MatviewDef matview) {
  std::string key = ascii_lowercase(matview.name);
  note_current(&SchemaCache::matviews, key);
  matviews.map_.insert_or_assign(std::move(key), std::move(matview));
  ++generation;
}

std::optional<MatviewDef> SchemaCache::remove_matview(std::string_view name) {
  auto node = matviews.map_.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  std::optional<MatviewDef> old(std::move(node.mapped()));
  if (journaling()) note_entry(&SchemaCache::matviews, std::move(node.key()), old);
  ++generation;
  return old;
}

// The key is folded but the target keeps its spelling; find_table folds the target when it follows
// the mapping.
void SchemaCache::map_name(std::string_view name, std::string target) {
  std::string key = ascii_lowercase(name);
  note_current(&SchemaCache::name_map, key);
  name_map.map_.insert_or_assign(std::move(key), std::move(target));
  ++generation;
}

std::optional<std::string> SchemaCache::unmap_name(std::string_view name) {
  auto node = name_map.map_.extract(ascii_lowercase(name));
  if (node.empty()) return std::nullopt;
  std::optional<std::string> old(std::move(node.mapped()));
  if (journaling()) note_entry(&SchemaCache::name_map, std::move(node.key()), old);
  ++generation;
  return old;
}

// ---- findings ----

std::vector<const TriggerDef*> find_orphan_triggers(const SchemaCache& cache) {
  // An INSTEAD OF trigger needs a view under its key and any other trigger needs what find_table
  // finds, so a BEFORE trigger whose key names only a view is reported. The pointers lead into the
  // cache's lists and do not survive changes to them.
  std::vector<const TriggerDef*> out;
  for (const auto& [relation, list] : cache.triggers) {
    const bool view = cache.lookup_view(relation) != nullptr;
    const bool table = cache.find_table(relation) != nullptr;
    for (const TriggerDef& t : list) {
      const bool instead = t.timing == TriggerTiming::InsteadOf;
      if (instead ? !view : !table) out.push_back(&t);
    }
  }
  return out;
}

// Runs on put_table and remove_table; after a restore the findings come from the snapshot instead.
// The foreign key search gets the whole cache because it resolves names through find_table.
void SchemaCache::recompute_catalog_issues() {
  findings.volatile_expression = find_volatile_persisted_expression(tables);
  findings.unbacked_primary_key = find_unbacked_collated_pk_table(tables);
  findings.unbacked_foreign_key = find_unbacked_fk_table(*this);
}

// Names the first table that fails, not all of them, or none when each primary key that needs a
// collated key has an index backing it.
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
      // A table that references itself is used directly, without a lookup that an alias or a
      // mapping could lead elsewhere.
      const TableSchema* referenced =
          fk.foreign_table == table.name() ? &table : cache.find_table(ascii_lowercase(fk.foreign_table));
      // A missing referenced table counts as unbacked. Otherwise both sides must pass: an index
      // found on the referenced table, and the child side backed for it.
      if (referenced == nullptr) return table.name();
      auto resolved = find_fk_backing_index(fk, *referenced);
      if (!resolved || !fk_backed_on_child_side(table, fk, *resolved)) return table.name();
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::sql
