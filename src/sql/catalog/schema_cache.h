#pragma once
// A connection's schema cache: the decoded contents of the four catalog
// trees, kept current against the commits of other connections, with the
// per-session registries that resolve relation names. One thread uses a
// cache at a time; nothing in it is locked.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
class TxnManager;
}  // namespace quorvel::txn

namespace quorvel::database {
class AnnCache;
class DatabaseCore;
}  // namespace quorvel::database

namespace quorvel::sql {

class SchemaCache;
class SystemTable;
struct SelectBody;

// (root page number, transaction id stamped in the root page) of one tree.
using CatalogTreeVersion = std::pair<std::uint32_t, std::uint64_t>;
// One optional version per catalog tree, in the order of kCatalogTrees.
using CatalogVersions = std::array<std::optional<CatalogTreeVersion>, 4>;

struct CatalogVerification {
  CatalogVersions catalog_versions;
  std::optional<std::uint64_t> stamp;  // commit generation last confirmed against
  std::uint64_t verified_generation = 0;
};

// Defects of a loaded catalog, recomputed together.
struct CatalogFindings {
  std::optional<std::string> volatile_expression;
  std::optional<std::string> unbacked_primary_key;
  std::optional<std::string> unbacked_foreign_key;
};

// Per catalog tree: whether it exists, its root page and the root page's
// stored checksum. Equal fingerprints mean an unchanged catalog.
struct CatalogFingerprintEntry {
  bool present = false;
  std::uint32_t root_page = 0;
  std::uint64_t root_checksum = 0;
  bool operator==(const CatalogFingerprintEntry&) const = default;
};
struct CatalogFingerprint {
  std::array<CatalogFingerprintEntry, 4> entries{};
  bool operator==(const CatalogFingerprint&) const = default;
};

// What the cache needs of the connection's database: the transaction
// manager (its identity) and the shared ANN cache.
struct CatalogDatabase {
  std::shared_ptr<txn::TxnManager> manager;
  std::shared_ptr<database::AnnCache> ann_cache;
  // The handle keeps the database core alive while the cache holds it.
  static CatalogDatabase of(database::DatabaseCore& db);
};

// A system table's registry entry (the tables themselves come with the
// system-table module).
struct SystemTableEntry {
  std::string name;
  std::shared_ptr<const SystemTable> table;
};

// A member with its own access discipline: shared access for one lookup or
// copy, exclusive access for a change. A conflicting access is a fault of
// the calling code; it is refused with an internal error value.
template <class T>
class AccessGuarded {
 public:
  AccessGuarded() = default;
  explicit AccessGuarded(T value) : value_(std::move(value)) {}
  AccessGuarded(const AccessGuarded& o) : value_(o.value_) {}
  AccessGuarded(AccessGuarded&& o) noexcept : value_(std::move(o.value_)) {}
  AccessGuarded& operator=(const AccessGuarded& o) {
    value_ = o.value_;
    return *this;
  }
  AccessGuarded& operator=(AccessGuarded&& o) noexcept {
    value_ = std::move(o.value_);
    return *this;
  }

  template <class F>
  auto with_shared(F&& f) const -> SqlResult<decltype(f(std::declval<const T&>()))> {
    if (writers_ != 0) return conflict();
    ++readers_;
    struct Release {
      int& n;
      ~Release() { --n; }
    } release{readers_};
    if constexpr (std::is_void_v<decltype(f(std::declval<const T&>()))>) {
      f(value_);
      return {};
    } else {
      return f(value_);
    }
  }
  template <class F>
  auto with_exclusive(F&& f) -> SqlResult<decltype(f(std::declval<T&>()))> {
    if (writers_ != 0 || readers_ != 0) return conflict();
    ++writers_;
    struct Release {
      int& n;
      ~Release() { --n; }
    } release{writers_};
    if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
      f(value_);
      return {};
    } else {
      return f(value_);
    }
  }
  bool in_use() const noexcept { return readers_ != 0 || writers_ != 0; }
  // Direct access for the owner when no access can be open (tests, restore).
  const T& unguarded() const noexcept { return value_; }

 private:
  static std::unexpected<SqlError> conflict() {
    return fail_invalid("internal error: conflicting access to a schema cache member");
  }
  T value_{};
  mutable int readers_ = 0;
  int writers_ = 0;
};

// Maps keyed by exact name bytes, probed with string views without a copy.
struct CatalogNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameKeyed = std::unordered_map<std::string, T, CatalogNameHash, std::equal_to<>>;

// A catalog map as the engine reads it. Changes go through SchemaCache,
// which notes what each change replaces while a snapshot is held: a failed
// statement then puts back only what it changed, whatever the catalog's size.
template <class T>
class CatalogMap {
 public:
  using map_type = NameKeyed<T>;
  using key_type = std::string;
  using mapped_type = T;
  using value_type = typename map_type::value_type;
  using const_iterator = typename map_type::const_iterator;
  using iterator = const_iterator;

  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  const_iterator find(std::string_view key) const { return map_.find(key); }
  bool contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

 private:
  friend class SchemaCache;
  map_type map_;
};

using TableMap = CatalogMap<TableSchema>;
using ViewMap = CatalogMap<ViewDef>;
using TriggerMap = CatalogMap<std::vector<TriggerDef>>;
using MatviewMap = CatalogMap<MatviewDef>;
using NameMap = CatalogMap<std::string>;
using SystemTableMap = NameKeyed<SystemTableEntry>;
using TransitionTableMap = NameKeyed<const TableSchema*>;  // owned elsewhere
using MarkExemptSet = std::unordered_set<std::string, CatalogNameHash, std::equal_to<>>;
using LowMarkMap = NameKeyed<std::uint64_t>;
// Relation name -> internal name.
using AliasScope = NameKeyed<std::string>;

// Orders a trigger list by name, bytewise, stably.
void sort_trigger_list(std::vector<TriggerDef>& triggers);

// The changes made to a cache while snapshots of it are held, newest last.
class SchemaJournal;

// A place in a cache's journal: restoring goes back to it. Copies are
// places of their own; the journal is emptied when the last place goes.
class SchemaMark {
 public:
  SchemaMark() = default;
  SchemaMark(std::shared_ptr<SchemaJournal> journal, std::size_t position, std::uint64_t serial) noexcept;
  SchemaMark(const SchemaMark& o);
  SchemaMark(SchemaMark&& o) noexcept;
  SchemaMark& operator=(const SchemaMark& o);
  SchemaMark& operator=(SchemaMark&& o) noexcept;
  ~SchemaMark();

 private:
  friend class SchemaCache;
  void release() noexcept;
  std::shared_ptr<SchemaJournal> journal_;
  std::size_t position_ = 0;
  std::uint64_t serial_ = 0;
};

// The saved state a failed statement or a rolled-back savepoint restores:
// the cache's small fields by value, the definitions as a place in the
// cache's journal of changes. Taking one copies no definition.
struct SchemaSnapshot {
  std::optional<std::uint64_t> loaded_from;
  std::optional<CatalogVerification> verified;
  std::optional<CatalogFingerprint> fingerprint;
  CatalogFindings findings;
  MarkExemptSet mark_exempt_tables;
  LowMarkMap table_low_marks;
  std::shared_ptr<database::AnnCache> ann_cache;
  std::uint64_t generation = 0;
  SchemaMark mark;
};

// Definitions the snapshot machinery of this thread's caches has copied so
// far (for restoring them later); it grows with what statements change,
// never with the size of the catalog.
std::uint64_t schema_definitions_saved() noexcept;

// Copies of the access-guarded sets.
struct GuardedSets {
  MarkExemptSet mark_exempt_tables;
  LowMarkMap table_low_marks;
};

// Hooks filled by the layers above (null until registered).
// Registers the system tables of a freshly built cache.
using SystemTableRegistrar = void (*)(SchemaCache& cache);
void set_system_table_registrar(SystemTableRegistrar registrar) noexcept;
// The constraint repair run by ensure_current_for_write when the findings
// report an unbacked key: the snapshot of the cache before the repair when it
// ran, none when nothing was missing.
using ConstraintRepair = SqlResult<std::optional<SchemaSnapshot>> (*)(SchemaCache& cache, txn::WriteTxn& txn);
void set_constraint_repair(ConstraintRepair repair) noexcept;

class SchemaCache {
 public:
  SchemaCache() = default;
  SchemaCache(SchemaCache&&) noexcept = default;
  SchemaCache& operator=(SchemaCache&&) noexcept = default;
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // ---- currency ----
  // Makes the cache current for a read snapshot: reloads it when a catalog
  // tree changed or the cache changed in memory since it was verified.
  // Errors leave the cache as it was.
  SqlStatus ensure_current(const CatalogDatabase& db, txn::ReadTxn& snapshot);
  // The same for the write transaction, then the constraint repair; the
  // snapshot is present when the repair ran and changed the cache, and holds
  // the cache as it was before the repair.
  SqlResult<std::optional<SchemaSnapshot>> ensure_current_for_write(const CatalogDatabase& db, txn::WriteTxn& txn);

  // ---- snapshot and restore ----
  // Snapshots nest: restoring one undoes the changes made since it was
  // taken, and a snapshot taken after it can no longer be restored (the
  // cache then reloads its definitions at the next currency check).
  SchemaSnapshot snapshot() const;
  void restore(SchemaSnapshot snapshot);
  // Changes noted for the snapshots held now (none when none is held).
  std::size_t journal_size() const noexcept;
  SqlResult<GuardedSets> save_guarded_sets() const;
  SqlStatus restore_guarded_sets(GuardedSets sets);
  // Keeps the old cache's name_map entries whose target table exists here.
  void carry_over_name_map(const SchemaCache& old);

  // ---- lookups (names in any letter case unless said) ----
  const TableSchema* get_table(std::string_view name) const;
  // For a name already in ASCII lower case.
  const TableSchema* find_table(std::string_view name) const;
  const MatviewDef* get_matview(std::string_view name) const;
  // Exact name first, then lower-cased.
  const ViewDef* lookup_view(std::string_view name) const;
  // The triggers of a table (empty when none), ordered by name.
  const std::vector<TriggerDef>& table_triggers(std::string_view table) const;
  const SystemTableEntry* system_table(std::string_view lowercase_name) const;

  // ---- filling a freshly built cache: no generation change, no findings ----
  void load_table(std::string key, TableSchema table);
  void load_view(std::string key, ViewDef view);
  // Appends to the table's list; finish_loading_triggers orders every list.
  void load_trigger(TriggerDef trigger);
  void finish_loading_triggers();
  void load_matview(std::string key, MatviewDef matview);

  // ---- in-memory changes (DDL); each increments `generation` ----
  void put_table(TableSchema table);
  // The removed definition, or none.
  std::optional<TableSchema> remove_table(std::string_view name);
  void put_view(ViewDef view);
  std::optional<ViewDef> remove_view(std::string_view name);
  // Adds or replaces (by name, ASCII case-insensitive) and keeps the list sorted.
  void put_trigger(TriggerDef trigger);
  std::optional<TriggerDef> remove_trigger(std::string_view name);
  // Adds to the table's list (no same-named trigger may exist) and keeps it sorted.
  void insert_trigger(TriggerDef trigger);
  // Drops every trigger of a table; whether it had any.
  bool remove_table_triggers(std::string_view table);
  // Whether the named trigger (ASCII case-insensitive) was found.
  bool set_trigger_enabled(std::string_view name, bool enabled);
  // Whether the table had triggers.
  bool set_table_triggers_enabled(std::string_view table, bool enabled);
  void put_matview(MatviewDef matview);
  std::optional<MatviewDef> remove_matview(std::string_view name);
  // A session relation name standing for a physical table (TEMP tables).
  void map_name(std::string_view name, std::string target);
  // The target the name stood for, when it was mapped.
  std::optional<std::string> unmap_name(std::string_view name);
  void bump_generation() noexcept { ++generation; }

  // Replaces the three findings, computed from the tables.
  void recompute_catalog_issues();

  // ---- state (fields in the documented order) ----
  std::optional<std::uint64_t> loaded_from;  // TxnManager::manager_id
  std::optional<CatalogVerification> verified;
  std::optional<CatalogFingerprint> fingerprint;  // of the committed state last loaded
  CatalogFindings findings;
  TableMap tables;
  ViewMap views;
  SystemTableMap system_tables;
  TriggerMap triggers;
  MatviewMap matviews;
  NameMap name_map;
  std::shared_ptr<database::AnnCache> ann_cache;
  AccessGuarded<TransitionTableMap> transition_tables;
  std::uint64_t generation = 0;
  AccessGuarded<MarkExemptSet> mark_exempt_tables;
  AccessGuarded<LowMarkMap> table_low_marks;

 private:
  SqlStatus reload_from(SchemaCache&& fresh, std::uint64_t manager_id);
  bool journaling() const noexcept;
  // Notes the value under `key` (none: absent) so a restore can put it back.
  template <class T>
  void note_entry(CatalogMap<T> SchemaCache::*map, std::string key, std::optional<T> old);
  template <class T>
  void note_current(CatalogMap<T> SchemaCache::*map, std::string_view key);
  // Notes one trigger put in at `position` of the list under `key`, or the
  // one taken out from there, so a restore undoes just that: a statement
  // saves the trigger it changes, never the rest of its table's list.
  void note_trigger_inserted(const std::string& key, std::size_t position);
  void note_trigger_removed(const std::string& key, std::size_t position, const TriggerDef& old);
  // Puts `trigger` in the list under `key` after those its name does not
  // sort before (the list stays sorted, the order of equal names kept).
  void insert_trigger_sorted(std::string key, TriggerDef trigger);
  // The trigger list holding the named trigger, or none.
  NameKeyed<std::vector<TriggerDef>>::iterator find_trigger_list(std::string_view name);

  // Made by the first snapshot.
  mutable std::shared_ptr<SchemaJournal> journal_;
};

// Thread-local relation alias scopes (statement-level triggers with
// transition tables push one while their body runs).
void push_alias_scope(AliasScope scope);
void pop_alias_scope();
// The internal name from the innermost scope that maps `name`, or null.
const std::string* resolve_scoped_alias(std::string_view name);

// Whether a query body holds an INSERT, UPDATE or DELETE body, following set
// operations into both operands (left first). A SELECT whose main body or
// any WITH body is data-modifying runs in the write transaction.
bool query_body_is_data_modifying(const SelectBody& body);

// The findings, each the first offender in map order: a persisted generated
// column, index expression key or partial-index predicate calling a volatile
// function (the finding text); a table whose collation-aware primary key has
// no backing unique index; a table with a foreign key that cannot be backed.
std::optional<std::string> find_volatile_persisted_expression(const TableMap& tables);
std::optional<std::string> find_unbacked_collated_pk_table(const TableMap& tables);
std::optional<std::string> find_unbacked_fk_table(const SchemaCache& cache);

// The triggers no relation of theirs can serve, by relation and name: their
// relation is gone, or it is not of the kind the trigger needs (an INSTEAD OF
// trigger on a table, a row trigger on a view). An older build's DROP VIEW
// left its INSTEAD OF triggers behind; they never fire, and a relation
// created under that name later drops them.
std::vector<const TriggerDef*> find_orphan_triggers(const SchemaCache& cache);

}  // namespace quorvel::sql
