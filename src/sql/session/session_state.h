#pragma once
// A connection's session: its cached catalog, the transaction slot with the
// savepoint stack, the session time zone, its TEMP tables and the statement
// cache; and the road of one statement from SQL text to its result.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/session/handlers.h"
#include "sql/session/result.h"
#include "sql/session/session_zone.h"
#include "sql/values/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sql {

class SchemaCache;
struct SchemaSnapshot;
class StatementMemo;

// The transaction slot: None (autocommit), Write or Read.
class SessionTxn {
 public:
  bool is_none() const noexcept { return slot_.index() == 0; }
  bool is_write() const noexcept { return slot_.index() == 1; }
  bool is_read() const noexcept { return slot_.index() == 2; }
  txn::WriteTxn* write() noexcept { return is_write() ? std::get<1>(slot_).get() : nullptr; }
  txn::ReadTxn* read() noexcept { return is_read() ? std::get<2>(slot_).get() : nullptr; }

  void set_write(std::unique_ptr<txn::WriteTxn> w) { slot_ = std::move(w); }
  void set_read(std::unique_ptr<txn::ReadTxn> r) { slot_ = std::move(r); }
  // Takes whatever the slot holds out, leaving None.
  SessionTxn take() noexcept {
    SessionTxn out;
    out.slot_ = std::exchange(slot_, std::monostate{});
    return out;
  }
  std::unique_ptr<txn::WriteTxn> take_write() noexcept {
    return is_write() ? std::move(std::get<1>(std::exchange(slot_, std::monostate{}))) : nullptr;
  }
  std::unique_ptr<txn::ReadTxn> take_read() noexcept {
    return is_read() ? std::move(std::get<2>(std::exchange(slot_, std::monostate{}))) : nullptr;
  }

 private:
  std::variant<std::monostate, std::unique_ptr<txn::WriteTxn>, std::unique_ptr<txn::ReadTxn>> slot_;
};

// The restore point of one savepoint, taken by the first mutating statement after it.
struct SavepointCapture {
  std::shared_ptr<const SchemaSnapshot> schema;
  std::shared_ptr<const txn::TxnSavepoint> write;
  std::size_t temp_len = 0;
};

struct SavepointEntry {
  std::string name;  // compared byte for byte
  SessionZone zone_current;
  SessionZone zone_session;
  std::uint64_t work_memory_current = 0;
  std::uint64_t work_memory_session = 0;
  std::optional<SavepointCapture> capture;
};

// Present while an explicit transaction is open: the session settings at
// BEGIN (restored by ROLLBACK) and as plain SET left them (kept by COMMIT;
// SET LOCAL changes only the current value).
struct TransactionZones {
  SessionZone zone_at_begin;
  SessionZone zone_session;  // survives COMMIT
  std::uint64_t work_memory_at_begin = 0;
  std::uint64_t work_memory_session = 0;  // survives COMMIT
};

// One statement cache entry. `generation` is the schema cache's generation the
// entry (statement and compiled object) was made under: a lookup under another
// generation parses and compiles again. `compiled` is the shared plan object of
// any statement kind (see `CompiledStatement` in handlers.h), null when the
// kind has no builder or the builder declined; `compile_tried` records that the
// compile step already ran for this generation, so a declined statement is not
// offered to the builder again on every execution. `memo` holds what the
// statement works out once under `generation` (statement_memo.h), made at its
// first execution through the cache.
struct PreparedStatement {
  std::shared_ptr<const Statement> statement;
  std::uint64_t generation = 0;
  std::uint32_t param_count = 0;
  CompiledStatementPtr compiled;
  std::shared_ptr<StatementMemo> memo;
  bool compile_tried = false;
  bool names_checked = false;  // the name check passed under `generation`
  std::uint8_t literal_insert_mark = 2;  // 2 undetermined, 1 fast path allowed, 0 not
};

// What a statement-cache entry held when the statement was looked up.
struct CachedForms {
  CompiledStatementPtr compiled;
  std::shared_ptr<StatementMemo> memo;
};

// Least-recently-used map from exact SQL text to its prepared statement.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  StatementCache();
  // A hit moves the entry to the most-recent end.
  PreparedStatement* find(std::string_view sql);
  // Inserts or replaces; evicts the least recently used entry beyond capacity.
  PreparedStatement& put(std::string_view sql, PreparedStatement value);
  std::size_t size() const noexcept { return map_.size(); }
  void clear() noexcept;

 private:
  using Entry = std::pair<std::string, PreparedStatement>;
  struct Hash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator, Hash, std::equal_to<>> map_;
};

class SessionState {
 public:
  SessionState(std::uint64_t connection_id, std::unique_ptr<SchemaCache> schema);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  SchemaCache& schema() noexcept { return *schema_; }
  const SchemaCache& schema() const noexcept { return *schema_; }
  // Replaces the whole cache (reloads).
  void replace_schema(std::unique_ptr<SchemaCache> schema);
  std::uint64_t connection_id() const noexcept { return connection_id_; }

  // ---- one statement (statement execution core) ----
  // SQL text through the statement cache, the parameter-count check and the
  // transaction choice.
  SqlResult<ExecutionResult> execute(database::DatabaseCore& db, std::string_view sql, std::span<const Value> params);
  // The statement of an SQL text and its expected parameter count.
  SqlResult<std::pair<std::shared_ptr<const Statement>, std::uint32_t>> prepare(std::string_view sql);
  // A single-row literal INSERT rewritten to `param_text` with `values`;
  // `original` is the text as received (Connection::execute).
  SqlResult<ExecutionResult> execute_literal_insert(database::DatabaseCore& db, std::string_view param_text,
                                                    std::span<const Value> values, std::string_view original);
  // INSERT, UPDATE and DELETE statements run as one write transaction that
  // no cancellation interrupts; all commit together or none does.
  struct RecoveryStatement {
    std::string sql;
    std::vector<Value> params;
  };
  SqlResult<std::vector<ExecutionResult>> execute_recovery_batch(database::DatabaseCore& db,
                                                                std::span<const RecoveryStatement> batch);
  // A parsed statement without cache or parameter-count check (scripts).
  SqlResult<ExecutionResult> run_statement(database::DatabaseCore& db, const Statement& stmt,
                                           std::span<const Value> params);

  // ---- statement guard and per-statement context ----
  // `memo`: the statement-cache entry's memo of `stmt`, installed as
  // `statement_memo` while the statement runs (null: none, for nested
  // statements too).
  SqlResult<ExecutionResult> guard_statement(database::DatabaseCore& db, const Statement& stmt,
                                             std::span<const Value> params, bool transaction_end,
                                             StatementMemo* memo = nullptr);
  // The name check (handlers.h), then `guard_statement`.
  SqlResult<ExecutionResult> guard_checked_statement(database::DatabaseCore& db, const Statement& stmt,
                                                     std::span<const Value> params, bool transaction_end);
  SqlResult<ExecutionResult> guard_compiled(database::DatabaseCore& db, const Statement& stmt,
                                            CompiledStatement& compiled, std::span<const Value> params,
                                            StatementMemo* memo = nullptr);
  SqlResult<ExecutionResult> with_statement_context(database::DatabaseCore& db, const Statement& stmt,
                                                    std::span<const Value> params);
  SqlResult<ExecutionResult> with_compiled_context(database::DatabaseCore& db, const Statement& stmt,
                                                   CompiledStatement& compiled, std::span<const Value> params);
  // A bounded SELECT in its own snapshot: the per-statement context without the guard.
  SqlResult<ExecutionResult> run_bounded_read(database::DatabaseCore& db, txn::ReadTxn& snapshot,
                                              const Statement& stmt, std::span<const Value> params);
  // The operand check of `stmt` (handlers.h): the prepared one of the memo
  // installed for it, else the full walk.
  SqlStatus run_operand_check(const Statement& stmt, std::span<const Value> params) const;
  // (days since 1970-01-01) of a statement clock in the session zone, cached.
  std::int32_t statement_date(std::int64_t clock);

  // ---- session state (public: the session statements and TEMP tables work on it) ----
  SessionTxn txn;
  std::vector<SavepointEntry> savepoints;
  SessionZone zone;
  std::optional<TransactionZones> txn_zones;
  std::optional<std::int64_t> pinned_clock;
  std::vector<std::string> temp_tables;  // internal names of this connection's TEMP tables
  StatementCache cache;
  // True exactly while a statement runs inside an implicit transaction.
  bool implicit_statement = false;
  // The `work_memory` setting: the bytes of working memory one statement may
  // hold (sql/session/work_memory.h); a quarter of physical memory at first.
  std::uint64_t work_memory;
  // The clocks of the running statement, installed by the per-statement context.
  struct StatementClocks {
    std::int64_t wall = 0;
    std::int64_t statement = 0;
    std::int32_t date = 0;
  };
  StatementClocks clocks;
  // The memo of the running statement's cache entry, or null
  // (`guard_statement`, `guard_compiled`); statement contexts carry it.
  StatementMemo* statement_memo = nullptr;

 private:
  SqlResult<ExecutionResult> run_in_session(database::DatabaseCore& db, std::string_view sql, const Statement& stmt,
                                            CachedForms cached, std::uint64_t generation,
                                            std::span<const Value> params);
  SqlResult<ExecutionResult> run_implicit(database::DatabaseCore& db, std::string_view sql, const Statement& stmt,
                                          CachedForms cached, std::uint64_t generation,
                                          std::span<const Value> params, bool generic);
  template <class Body>
  SqlResult<ExecutionResult> implicit_transaction(database::DatabaseCore& db, const Statement& stmt, Body&& body);
  SqlResult<ExecutionResult> run_literal_insert(database::DatabaseCore& db, std::string_view param_text,
                                                std::span<const Value> values, std::string_view original);
  SqlResult<ExecutionResult> run_with_fresh_transaction(database::DatabaseCore& db, std::string_view sql,
                                                        const Statement& stmt, CachedForms cached,
                                                        std::uint64_t generation, std::span<const Value> params,
                                                        bool generic);

  std::uint64_t connection_id_;
  std::unique_ptr<SchemaCache> schema_;
};

// The per-connection id: high 32 bits from the clock at open, low 32 bits
// from a process-wide counter.
std::uint64_t next_connection_id();

}  // namespace quorvel::sql
