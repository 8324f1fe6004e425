#pragma once
// An in-memory database for connection tests, and small stand-in statement
// handlers over a key/value table model: CREATE TABLE makes a storage table,
// INSERT INTO t VALUES (k, v), ... writes integer keys with text values
// (a duplicate key fails after the earlier rows were written), SELECT * FROM t
// reads them back in key order, SELECT a, b (no FROM) returns its literals or
// parameters, and SELECT * FROM ctx returns the statement's clocks.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "io/page_io.h"
#include "sql/engine/engine.h"
#include "sql/parser/convert.h"
#include "sql/session/connection.h"
#include "sql/session/handlers.h"
#include "sql/session/session_state.h"
#include "sql/values/text_render.h"
#include "sql_session/result_rows.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql::session_test {

// Binding the result to a reference runs expr once and keeps a temporary alive until the check is
// done. ASSERT_TRUE returns from the enclosing function on failure, so this fits only functions
// and lambdas that return void.
#define ASSERT_SQL_OK(expr)                                                \
  do {                                                                     \
    auto&& _r = (expr);                                                    \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().text();     \
  } while (0)

// A failed create is recorded with EXPECT and answered with null, because ASSERT macros cannot be
// used in a function that returns a value. Callers must test the pointer, as SetUp below does.
inline std::shared_ptr<database::DatabaseCore> memory_database() {
  static constexpr std::array<std::uint8_t, 32> enc = {1, 2, 3};
  static constexpr std::array<std::uint8_t, 32> mac = {4, 5, 6};
  static constexpr std::array<std::uint8_t, 32> check = {7};
  auto m = txn::TxnManager::create(std::make_unique<io::MemoryIo>(), enc, mac, 3, 42, check, 512, txn::SyncMode::Full);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  if (!m) return nullptr;
  database::DatabaseCore::Parts parts;
  parts.manager = *m;
  parts.file_id = 42;
  return database::DatabaseCore::assemble(std::move(parts), nullptr);
}

// ---- stand-in handlers ----

inline std::vector<std::uint8_t> kv_key(std::int64_t k) {
  // Flipping the sign bit and writing the high byte first makes byte order equal numeric order,
  // negatives included: -1 becomes 7F FF .. FF, 0 becomes 80 00 .. 00 and 1 becomes 80 00 .. 01.
  std::vector<std::uint8_t> out(8);
  const auto u = static_cast<std::uint64_t>(k) ^ (1ull << 63);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  return out;
}
// Undoes kv_key by the same sign-bit flip; b must hold at least eight bytes.
inline std::int64_t kv_key_value(std::span<const std::uint8_t> b) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
  return static_cast<std::int64_t>(u ^ (1ull << 63));
}

inline SqlResult<Value> kv_operand(const StatementContext& ctx, const Expr& e) {
  if (const auto* lit = e.get_if<Expr::Literal>()) return lit->value;
  if (const auto* p = e.get_if<Expr::Parameter>()) {
    // Parameter numbers start at 1, so $1 reads params[0]. With two parameters, 0 and 3 are both
    // refused before the subtraction below.
    if (p->index == 0 || p->index > ctx.params.size()) return fail_invalid("bad parameter");
    return ctx.params[p->index - 1];
  }
  return fail_invalid("stand-in handlers take literals and parameters only");
}

// Expects ctx to carry a write transaction and s to be a CREATE TABLE, which registration under
// that statement kind provides. The name is lowercased here as in the other handlers, so T and t
// reach the same table.
inline SqlResult<ExecutionResult> kv_create_table(StatementContext& ctx, const Statement& s) {
  const std::string name = ascii_lowercase_string(s.get_if<Statement::CreateTable>()->stmt.name);
  if (auto ok = ctx.write_txn->create_table(name); !ok) return sql_fail(SqlError(ok.error()));
  return ExecutionResult::ok();
}

inline SqlResult<ExecutionResult> kv_drop_table(StatementContext& ctx, const Statement& s) {
  const std::string name = ascii_lowercase_string(s.get_if<Statement::DropTable>()->stmt.name);
  if (auto ok = ctx.write_txn->drop_table(name); !ok) return sql_fail(SqlError(ok.error()));
  return ExecutionResult::ok();
}

inline SqlResult<ExecutionResult> kv_insert(StatementContext& ctx, const Statement& s) {
  const InsertStmt& ins = s.get_if<Statement::Insert>()->stmt;
  const std::string table = ascii_lowercase_string(ins.table);
  const auto* values = std::get_if<InsertSource::Values>(&ins.source.node);
  if (values == nullptr) return fail_invalid("stand-in INSERT takes VALUES");
  std::uint64_t n = 0;
  // Each row is evaluated and stored before the next is looked at, so a bad operand in the third
  // row leaves the first two in the write transaction; undoing them is up to whoever owns it.
  for (const auto& row : values->rows) {
    auto k = kv_operand(ctx, row.at(0));
    if (!k) return sql_fail(k.error());
    auto v = kv_operand(ctx, row.at(1));
    if (!v) return sql_fail(v.error());
    const auto key = kv_key(k->as_integer());
    const std::string text(v->as_text());
    auto stored = ctx.write_txn->insert_if_absent(
        table, key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!stored) return sql_fail(SqlError(stored.error()));
    // An outer success holding false means the key was already there. For (1, 'a'), (1, 'b') into
    // t, the second row ends here with a violation of t_pkey and the first stays written.
    if (!*stored) return sql_fail(SqlError::unique_violation(table + "_pkey"));
    ++n;
  }
  return ExecutionResult::rows_affected(n);
}

inline SqlResult<ExecutionResult> kv_select(StatementContext& ctx, const Statement& s) {
  const SelectQuery& q = *s.get_if<Statement::Select>()->query;
  // Only a plain SELECT body is expected; std::get throws if the query body holds another
  // alternative.
  const SelectStmt& sel = *std::get<Box<SelectStmt>>(q.body.node);
  QueryResult out;
  if (sel.from.empty()) {
    out.rows = RowTable(sel.columns.size());
    // The row is added before its operands are evaluated; if one fails, the half-filled result is
    // dropped with out.
    std::span<Value> row = out.rows.append_row();
    for (std::size_t i = 0; i < sel.columns.size(); ++i) {
      const auto& e = std::get<ProjectionItem::Expr>(sel.columns[i].node);
      auto v = kv_operand(ctx, e.expr);
      if (!v) return sql_fail(v.error());
      out.columns.push_back(e.expr.to_sql());
      row[i] = *v;
    }
    return ExecutionResult::rows(std::move(out));
  }
  // Compared before lowercasing, so this exact spelling is taken by the clock row and never
  // reaches a storage table of that name.
  if (sel.from == "ctx") {
    out.columns = {"statement_clock", "wall_clock", "zone", "explicit"};
    out.rows = RowTable(4);
    const Value row[] = {Value::integer(ctx.statement_clock), Value::integer(ctx.wall_clock),
                         Value::text(ctx.time_zone->name()), Value::boolean(ctx.explicit_transaction)};
    out.rows.append_row(row);
    return ExecutionResult::rows(std::move(out));
  }
  const std::string table = ascii_lowercase_string(sel.from);
  out.columns = {"k", "v"};
  out.rows = RowTable(2);
  auto add = [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
    std::span<Value> row = out.rows.append_row();
    row[0] = Value::integer(kv_key_value(k));
    row[1] = Value::text(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  };
  // While a write transaction is open the scan goes through it, so a statement sees rows inserted
  // earlier in the same transaction. Otherwise read_txn is dereferenced and must be set.
  if (ctx.write_txn != nullptr) {
    auto ok = ctx.write_txn->for_each_entry(table, {}, [&](auto k, auto v) -> core::DbResult<bool> {
      add(k, v);
      return true;
    });
    if (!ok) return sql_fail(SqlError(ok.error()));
  } else {
    auto ok = txn::scan_table_rows_with_callback(*ctx.read_txn, table, {}, [&](auto k, auto v) {
      add(k, v);
      return core::DbResult<txn::ScanControl>(txn::ScanControl::Continue);
    });
    if (!ok) return sql_fail(SqlError(ok.error()));
  }
  return ExecutionResult::rows(std::move(out));
}

// Installs the stand-in handlers for one test and puts the previous ones back.
class StandInHandlers {
 public:
  StandInHandlers() {
    // The engine registers first, so the loop saves its handlers and the destructor has real ones
    // to put back.
    register_sql_engine();
    for (std::size_t i = 0; i < kStatementKindCount; ++i) {
      saved_[i] = statement_handler(static_cast<StatementKind>(i));
      saved_builders_[i] = compiled_statement_builder(static_cast<StatementKind>(i));
      register_compiled_statement_builder(static_cast<StatementKind>(i), nullptr);
    }
    register_create_table_handler(kv_create_table);
    register_drop_table_handler(kv_drop_table);
    register_insert_handler(kv_insert);
    register_select_handler(kv_select);
  }
  ~StandInHandlers() {
    for (std::size_t i = 0; i < kStatementKindCount; ++i) {
      register_statement_handler(static_cast<StatementKind>(i), saved_[i]);
      register_compiled_statement_builder(static_cast<StatementKind>(i), saved_builders_[i]);
    }
  }

 private:
  std::array<StatementHandler, kStatementKindCount> saved_{};
  std::array<CompiledStatementBuilder, kStatementKindCount> saved_builders_{};
};

// Rows of SELECT * FROM t as "k=v" texts.
inline std::vector<std::string> kv_rows(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto r = c.query("SELECT * FROM " + std::string(table));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  // The failure is already recorded; an empty list lets the calling test go on to its own
  // comparison.
  if (!r) return out;
  for (const auto& row : r->rows) out.push_back(std::to_string(row[0].as_integer()) + "=" + std::string(row[1].as_text()));
  return out;
}

// The marker lets a test compare error texts directly: an unexpected success shows up as "<ok>" in
// the mismatch.
inline std::string error_text(const SqlResult<ExecutionResult>& r) { return r ? std::string("<ok>") : r.error().text(); }

// Every row of a query as "a|b|..." texts (NULL for nulls), in result order.
inline std::vector<std::string> text_rows(Connection& c, std::string_view sql, const std::vector<Value>& params = {}) {
  std::vector<std::string> out;
  auto r = c.query(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  if (!r) return out;
  for (std::span<const Value> row : r->rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += "|";
      // A value that cannot be rendered becomes "?", and a text value 'NULL' looks the same as a
      // null here.
      line += row[i].is_null() ? "NULL" : value_to_text_uninterruptible(row[i]).value_or("?");
    }
    out.push_back(line);
  }
  return out;
}

// A connection over a fresh in-memory database, with the engine registered.
class MemoryConnectionTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so a derived SetUp must check HasFatalFailure()
  // before it uses conn.
  void SetUp() override {
    register_sql_engine();
    db = memory_database();
    ASSERT_TRUE(db);
    auto c = Connection::open(db);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    conn = std::move(*c);
  }

  // Declared before conn, so the connection is destroyed first.
  std::shared_ptr<database::DatabaseCore> db;
  std::unique_ptr<Connection> conn;
};

}  // namespace quorvel::sql::session_test
