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

using TableMap = NameKeyed<TableSchema>;
using ViewMap = NameKeyed<ViewDef>;
using TriggerMap = NameKeyed<std::vector<TriggerDef>>;
using MatviewMap = NameKeyed<MatviewDef>;
using NameMap = NameKeyed<std::string>;
using SystemTableMap = NameKeyed<SystemTableEntry>;
using TransitionTableMap = NameKeyed<const TableSchema*>;  // owned elsewhere
using MarkExemptSet = std::unordered_set<std::string, CatalogNameHash, std::equal_to<>>;
using LowMarkMap = NameKeyed<std::uint64_t>;
// Relation name -> internal name.
using AliasScope = NameKeyed<std::string>;

// Keyed inserts of decoded definitions: the previous value under the key,
// or none. Keys are exact bytes; callers fold names first.
std::optional<TableSchema> table_map_insert(TableMap& tables, std::string key, TableSchema table);
std::optional<ViewDef> insert_view_def(ViewMap& views, std::string key, ViewDef view);
std::optional<MatviewDef> insert_matview_def(MatviewMap& matviews, std::string key, MatviewDef matview);
// The trigger list of a key, created empty when missing.
std::vector<TriggerDef>& insert_table_triggers(TriggerMap& triggers, std::string key);
std::optional<std::string> string_map_insert(NameMap& map, std::string key, std::string value);
// Orders a trigger list by name, bytewise, stably.
void sort_trigger_list(std::vector<TriggerDef>& triggers);

// The saved state a failed statement or a rolled-back savepoint restores.
struct SchemaSnapshot {
  std::optional<std::uint64_t> loaded_from;
  std::optional<CatalogVerification> verified;
  std::optional<CatalogFingerprint> fingerprint;
  TableMap tables;
  ViewMap views;
  TriggerMap triggers;
  MatviewMap matviews;
  NameMap name_map;
  MarkExemptSet mark_exempt_tables;
  LowMarkMap table_low_marks;
  std::shared_ptr<database::AnnCache> ann_cache;
  std::uint64_t generation = 0;
};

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
  SchemaSnapshot snapshot() const;
  void restore(SchemaSnapshot snapshot);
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

  // ---- in-memory changes (DDL); each increments `generation` ----
  void put_table(TableSchema table);
  // The removed definition, or none.
  std::optional<TableSchema> remove_table(std::string_view name);
  void put_view(ViewDef view);
  std::optional<ViewDef> remove_view(std::string_view name);
  // Adds or replaces (by name, ASCII case-insensitive) and keeps the list sorted.
  void put_trigger(TriggerDef trigger);
  std::optional<TriggerDef> remove_trigger(std::string_view name);
  void put_matview(MatviewDef matview);
  std::optional<MatviewDef> remove_matview(std::string_view name);
  // A session relation name standing for a physical table (TEMP tables).
  void map_name(std::string_view name, std::string target);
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

}  // namespace quorvel::sql
