// Compiled plans of cached INSERT, UPDATE and DELETE statements: the row
// template bytes, and each fast path checked against the general executor
// on the same statements (a twin table with an index never takes them).
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/compiled/compiled_dml.h"
#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using Lines = std::vector<std::string>;

TEST(RowTemplate, ImageAndIntegerSlots) {
  std::vector<RowSlot> slots = new_row_slots(3);
  slots[1] = RowSlot{RowSlot::Kind::NullPlaceholder, Value()};
  auto t = encode_row_template(slots, 3);
  ASSERT_TRUE(t.has_value());
  ByteBuffer expected = {0x03, 0x80, 0x02, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(t->image, expected);
  EXPECT_EQ(t->slots, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {2, 13}}));
  // A constant is encoded exactly as the row encoder does; NULL in slot 8
  // sets bit 0 of the second bitmap byte.
  std::vector<RowSlot> nine(9, RowSlot{RowSlot::Kind::Constant, Value::text("ab")});
  nine[8] = RowSlot{RowSlot::Kind::Constant, Value()};
  auto t9 = encode_row_template(nine, 9);
  ASSERT_TRUE(t9.has_value());
  std::vector<Value> row(8, Value::text("ab"));
  row.emplace_back();
  ByteBuffer direct;
  ASSERT_TRUE(encode_row_into(row, direct).has_value());
  EXPECT_EQ(t9->image, direct);
  EXPECT_EQ(t9->image[3], 0x01);
  EXPECT_FALSE(encode_row_template(slots, 4).has_value());
  EXPECT_EQ(encode_row_template({}, 0)->image, (ByteBuffer{0x00, 0x80}));
}

// `f` can take every fast path; `s` is the same table with an index, so
// its statements run the general executor. Both must end up alike.
class CompiledDml : public DmlDb {
 protected:
  CompiledDml() {
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    ok("INSERT INTO p VALUES (1), (2)");
    for (const char* t : {"f", "s"}) {
      ok(std::string("CREATE TABLE ") + t +
         " (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER, g INTEGER GENERATED ALWAYS AS (a * 2 + 1) STORED)");
    }
    ok("CREATE INDEX s_b ON s (b)");
  }
  // Runs the statement text on both tables ("@" stands for the table).
  void both(const std::string& sql, std::vector<Value> params, const std::string& expected_error = {}) {
    for (const char* t : tables_) {
      std::string text = sql;
      for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) text[at] = t[0];
      auto r = conn_->execute(text, params);
      if (expected_error.empty()) {
        EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
      } else {
        EXPECT_FALSE(r.has_value()) << text;
        if (!r) {
          EXPECT_EQ(r.error().text(), expected_error) << text;
        }
      }
    }
  }
  void expect_same() {
    EXPECT_EQ(text("SELECT id, a, b, g FROM f ORDER BY id"), text("SELECT id, a, b, g FROM s ORDER BY id"));
    expect_consistent("f");
    expect_consistent("s");
  }
  // The fast table and its twin with an index; one-letter names.
  std::vector<const char*> tables_{"f", "s"};
};

TEST_F(CompiledDml, PreparedInsertMatchesTheGeneralPath) {
  const std::string ins = "INSERT INTO @ (id, a, b) VALUES ($1, $2, $3)";
  for (std::int64_t i = 1; i <= 5; ++i) both(ins, {Value::integer(i), Value::integer(i * 10), Value::integer(i)});
  // Parameters the program cannot take are converted by the general path.
  both(ins, {Value::integer(6), Value::integer(7), Value()});
  both(ins, {Value::integer(9), Value::text("7"), Value()},
       "type mismatch: expected INTEGER, got TEXT (column 'a', parameter $2)");
  both(ins, {Value::integer(7), Value(), Value::integer(1)}, "NOT NULL constraint failed: a");
  // A key nothing fills in says so, given as NULL or left out.
  const std::string no_key =
      "NOT NULL constraint failed: id; no column is filled in automatically: give the value in each INSERT or "
      "declare a DEFAULT expression";
  both(ins, {Value(), Value::integer(7), Value::integer(1)}, no_key);
  both("INSERT INTO @ (a, b) VALUES ($1, $2)", {Value::integer(7), Value::integer(1)}, no_key);
  both(ins, {Value::integer(1), Value::integer(1), Value::integer(1)}, "duplicate primary key");
  both(ins, {Value::integer(8), Value::integer(std::numeric_limits<std::int64_t>::max()), Value::integer(1)},
       "integer overflow (column 'g')");
  expect_same();
  EXPECT_EQ(text("SELECT count(*) FROM f"), Lines{"6"});
  EXPECT_EQ(text("SELECT a, g FROM f WHERE id = 6"), Lines{"7|15"});
}

// VIRTUAL values are computed, converted and checked before the row is
// stored on the fast paths too: `i` (all INTEGER) takes the program, `t` (a
// TEXT column) the direct store, each beside a twin with an index that runs
// the general executor.
TEST_F(CompiledDml, VirtualColumnsAreCheckedBeforeTheRowIsStored) {
  const std::string columns[] = {
      "a INTEGER NOT NULL, b INTEGER NOT NULL, x INTEGER GENERATED ALWAYS AS (a * 3 + 1) VIRTUAL, "
      "y INTEGER NOT NULL GENERATED ALWAYS AS (a + b) VIRTUAL",
      "a INTEGER, b TEXT, x TEXT GENERATED ALWAYS AS (upper(b)) VIRTUAL, "
      "y INTEGER NOT NULL GENERATED ALWAYS AS (a * a) VIRTUAL",
  };
  // A NULL a: the program declines it and the direct store refuses it.
  const char* null_a[] = {"NOT NULL constraint failed: a", "NOT NULL constraint failed: y"};
  const char* overflow[] = {"integer overflow (column 'x')", "integer overflow (column 'y')"};
  const char* names[][2] = {{"i", "j"}, {"t", "u"}};
  for (int k = 0; k < 2; ++k) {
    for (const char* t : names[k]) ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, {})", t, columns[k]));
    ok(fmt::format("CREATE INDEX {0}_b ON {0} (b)", names[k][1]));
    tables_ = {names[k][0], names[k][1]};
    auto b = [&](std::int64_t n) { return k == 0 ? Value::integer(n) : Value::text(fmt::format("b{}", n)); };
    const std::string ins = "INSERT INTO @ (id, a, b) VALUES ($1, $2, $3)";
    both(ins, {Value::integer(1), Value::integer(2), b(1)});
    both(ins, {Value::integer(2), Value::integer(std::numeric_limits<std::int64_t>::max()), b(2)}, overflow[k]);
    both(ins, {Value::integer(3), Value(), b(3)}, null_a[k]);
    both(ins, {Value::integer(4), Value::integer(-5), b(4)});
    auto rows = [&](const char* t) { return text(fmt::format("SELECT id, a, b, x, y FROM {} ORDER BY id", t)); };
    EXPECT_EQ(rows(names[k][0]), rows(names[k][1]));
    EXPECT_EQ(text(fmt::format("SELECT count(*) FROM {}", names[k][0])), Lines{"2"});
    for (const char* t : names[k]) expect_consistent(t);
  }
  EXPECT_EQ(text("SELECT id, x, y FROM i ORDER BY id"), (Lines{"1|7|3", "4|-14|-1"}));
  EXPECT_EQ(text("SELECT id, x, y FROM t ORDER BY id"), (Lines{"1|B1|4", "4|B4|25"}));
  // A column the statement leaves out is NULL, whatever the rows before it
  // held: in the row the VIRTUAL values are computed over (a) and in the
  // stored slots (b).
  both("INSERT INTO @ (id, b) VALUES ($1, $2)", {Value::integer(5), Value::text("b5")}, "NOT NULL constraint failed: y");
  both("INSERT INTO @ (id, a) VALUES ($1, $2)", {Value::integer(6), Value::integer(3)});
  EXPECT_EQ(text("SELECT id, a, b, x, y FROM t WHERE id > 4"), Lines{"6|3|NULL|NULL|9"});
  EXPECT_EQ(text("SELECT id, a, b, x, y FROM t ORDER BY id"), text("SELECT id, a, b, x, y FROM u ORDER BY id"));
}

TEST_F(CompiledDml, UpsertForeignKeysAndSchemaChanges) {
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  const std::string up = "INSERT INTO c (id, n) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET n = n + 1";
  for (int i = 0; i < 3; ++i) ok(up, {Value::integer(1), Value::integer(10)});
  EXPECT_EQ(text("SELECT id, n FROM c"), Lines{"1|12"});
  ok("INSERT INTO c VALUES ($1, $2) ON CONFLICT DO NOTHING", {Value::integer(1), Value::integer(0)});
  EXPECT_EQ(affected("INSERT INTO c VALUES ($1, $2) ON CONFLICT DO NOTHING", {Value::integer(1), Value::integer(0)}),
            0u);

  ok("CREATE TABLE k (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id))");
  const std::string kin = "INSERT INTO k VALUES ($1, $2)";
  ok(kin, {Value::integer(1), Value::integer(2)});
  ok(kin, {Value::integer(2), Value()});
  EXPECT_EQ(err(kin, {Value::integer(3), Value::integer(9)}), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(text("SELECT id, pid FROM k ORDER BY id"), (Lines{"1|2", "2|NULL"}));

  // A plan never outlives the layout it was built for.
  ok("ALTER TABLE c ADD COLUMN d INTEGER DEFAULT 5");
  ok(up, {Value::integer(2), Value::integer(20)});
  ok(up, {Value::integer(2), Value::integer(20)});
  EXPECT_EQ(text("SELECT id, n, d FROM c ORDER BY id"), (Lines{"1|12|5", "2|21|5"}));
  expect_consistent("c");
}

TEST_F(CompiledDml, UpdateAndDeletePlansMatchTheGeneralPath) {
  for (std::int64_t i = 1; i <= 20; ++i) {
    both("INSERT INTO @ (id, a, b) VALUES ($1, $2, $3)", {Value::integer(i), Value::integer(i), Value::integer(i % 3)});
  }
  both("INSERT INTO @ (id, a, b) VALUES (21, 4611686018427387903, NULL)", {});
  const std::string set = "UPDATE @ SET a = a + 1 WHERE id = $1";
  both(set, {Value::integer(3)});
  both(set, {Value::integer(99)});
  both(set, {Value::integer(21)}, "integer overflow (column 'g')");  // a * 2 + 1 overflows
  both("UPDATE @ SET b = b * 2, a = $2 WHERE id = $1", {Value::integer(4), Value::integer(-4)});
  both("UPDATE @ SET b = b + 1 WHERE id = $1", {Value::integer(21)});  // NULL stays NULL
  both("UPDATE @ SET a = b, b = a WHERE id = $1", {Value::integer(5)});
  both("UPDATE @ SET a = $2 WHERE id = $1", {Value::integer(6), Value::text("66")},
       "type mismatch: expected INTEGER, got TEXT (column 'a', parameter $2)");
  both("UPDATE @ SET a = NULL WHERE id = $1", {Value::integer(7)}, "NOT NULL constraint failed: a");
  both("UPDATE @ SET a = 0 WHERE id = 'x'", {});
  both("DELETE FROM @ WHERE id = $1", {Value::integer(8)});
  both("DELETE FROM @ WHERE id = $1", {Value::integer(8)});
  both("DELETE FROM @ WHERE id > $1 AND id <= 13", {Value::integer(10)});
  both("DELETE FROM @ WHERE 16 < id AND id > 15 AND id < $1", {Value::integer(19)});
  both("DELETE FROM @ WHERE id = 'abc'", {});
  both("DELETE FROM @ WHERE id = $3", {Value::integer(1), Value::integer(2)}, "parameter count mismatch: expected 3, got 2");
  expect_same();
  EXPECT_EQ(text("SELECT id FROM f WHERE id > 7 ORDER BY id"), (Lines{"9", "10", "14", "15", "16", "19", "20", "21"}));
  EXPECT_EQ(text("SELECT a, b, g FROM f WHERE id IN (3, 4, 5) ORDER BY id"), (Lines{"4|0|9", "-4|2|-7", "2|5|5"}));
  // RETURNING of point updates and deletes, also of a missing key; a
  // RETURNING that fails leaves the row as it was.
  auto answer = [&](const char* sql, char table, std::int64_t key) {
    std::string text = sql;
    text[text.find('@')] = table;
    const std::vector<Value> params{Value::integer(key)};
    auto r = conn_->execute(text, params);
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const std::string& c : r->query().columns) out += c + ",";
    for (std::span<const Value> row : r->query().rows) {
      for (const Value& v : row) out += "|" + v.debug();
    }
    return out;
  };
  for (const char* sql : {"UPDATE @ SET a = a + 1 WHERE id = $1 RETURNING id, a, g, a * 10 AS x",
                          "UPDATE @ SET a = 1 WHERE id = $1 RETURNING a / 0", "DELETE FROM @ WHERE id = $1 RETURNING *",
                          "DELETE FROM @ WHERE id = $1 RETURNING b / 0"}) {
    for (std::int64_t key : {10, 14, 99}) EXPECT_EQ(answer(sql, 'f', key), answer(sql, 's', key)) << sql << " " << key;
  }
  EXPECT_EQ(answer("UPDATE @ SET a = a + 1 WHERE id = $1 RETURNING id, a, g", 's', 15),
            "id,a,g,|Integer(15)|Integer(16)|Integer(33)");
  EXPECT_EQ(answer("UPDATE @ SET a = a + 1 WHERE id = $1 RETURNING id, a, g", 'f', 15),
            "id,a,g,|Integer(15)|Integer(16)|Integer(33)");
  expect_same();
}

// Point UPDATEs of a table without STORED generated columns rewrite single
// columns of the stored record; `u` takes that path, `v` (indexed) the
// general executor, on the same statements.
TEST_F(DmlDb, ColumnRewritesMatchTheGeneralPath) {
  for (const char* t : {"u", "v"}) {
    ok(std::string("CREATE TABLE ") + t +
       " (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER, s TEXT, r REAL, "
       "w INTEGER GENERATED ALWAYS AS (b * 2) VIRTUAL)");
  }
  ok("CREATE INDEX v_b ON v (b)");
  auto run = [&](const std::string& sql, std::vector<Value> params, const std::string& error = {}) {
    for (const char t : {'u', 'v'}) {
      std::string q = sql;
      q[q.find('@')] = t;
      auto r = conn_->execute(q, params);
      EXPECT_EQ(r ? std::string() : r.error().text(), error) << q;
    }
  };
  for (std::int64_t i = 1; i <= 6; ++i) {
    run("INSERT INTO @ (id, a, b, s, r) VALUES ($1, $2, $3, 'x', 1.5)",
        {Value::integer(i), Value::integer(i * 10), Value::integer(i)});
  }
  run("INSERT INTO @ (id, a, b, s, r) VALUES (7, 9223372036854775807, NULL, NULL, NULL)", {});
  struct Case {
    const char* sql;
    std::int64_t key;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE @ SET a = a + 1 WHERE id = $1", 1, ""},         // same width, in place
      {"UPDATE @ SET s = 'longer text' WHERE id = $1", 2, ""},  // wider payload
      {"UPDATE @ SET s = NULL, r = NULL WHERE id = $1", 3, ""},
      {"UPDATE @ SET b = b + 1 WHERE id = $1", 7, ""},  // NULL stays NULL
      {"UPDATE @ SET b = 5, s = 'y' WHERE id = $1", 7, ""},  // NULL cells filled
      {"UPDATE @ SET a = b, b = a WHERE id = $1", 4, ""},  // both read the old row
      {"UPDATE @ SET a = id * 100 + b, r = a + 0.25 WHERE id = $1", 5, ""},
      {"UPDATE @ SET b = w WHERE id = $1", 6, ""},  // reads a VIRTUAL column
      {"UPDATE @ SET a = a + 1 WHERE id = $1", 7, "integer overflow"},
      {"UPDATE @ SET a = NULL WHERE id = $1", 1, "NOT NULL constraint failed: a"},
      {"UPDATE @ SET a = nope WHERE id = $1", 1, "column 'nope' not found"},
      {"UPDATE @ SET b = 1 WHERE id = $1", 99, ""},
  };
  for (const Case& c : cases) run(c.sql, {Value::integer(c.key)}, c.error);
  // Records written before a column was added take its DEFAULT.
  run("ALTER TABLE @ ADD COLUMN d INTEGER DEFAULT 7", {});
  run("UPDATE @ SET a = a + d WHERE id = $1", {Value::integer(2)});
  run("UPDATE @ SET d = d + 1 WHERE id = $1", {Value::integer(2)});
  run("UPDATE @ SET s = 'z' WHERE id = $1", {Value::integer(1)});
  EXPECT_EQ(text("SELECT * FROM u ORDER BY id"), text("SELECT * FROM v ORDER BY id"));
  EXPECT_EQ(text("SELECT id, a, b, s, r, d FROM u WHERE id IN (2, 5, 7) ORDER BY id"),
            (Lines{"2|27|2|longer text|1.5|8", "5|505|5|x|50.25|7", "7|9223372036854775807|5|y|NULL|7"}));
  expect_consistent("u");
  expect_consistent("v");
}

// The program the compiler builds for single-row INSERTs of parameters.
class TrivialProgram : public DmlDb {
 protected:
  TrivialProgram() {
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, s TEXT, pid INTEGER REFERENCES p (id), "
       "g INTEGER NOT NULL GENERATED ALWAYS AS (a * 2 + 1) STORED)");
    for (const char* name : {"p", "t"}) schema_.put_table(*conn_->table_schema(name));
  }
  static InsertValueSlot param(std::size_t column, std::size_t n) { return {true, Value(), n, column}; }
  static InsertValueSlot constant(std::size_t column, Value v) { return {false, std::move(v), 0, column}; }
  std::optional<TrivialInsertProgram> build(std::vector<InsertValueSlot> values, const char* table = "t") {
    const TableSchema& t = *schema_.get_table(table);
    std::vector<InsertShape::GeneratedStep> generated;
    for (std::size_t c = 0; c < t.columns().size(); ++c) {
      if (t.columns()[c].is_generated()) generated.push_back({c, match_affine_column_expr(*t.columns()[c].generated_expr, t)});
    }
    return build_trivial_insert_program(schema_, t, values, nullptr, generated);
  }
  // The table's trees once the general path inserted a row; the table is
  // emptied again for the program's run.
  auto general_trees(const char* table, const std::string& insert) {
    ok(insert);
    auto trees = table_trees(table);
    ok(fmt::format("DELETE FROM {}", table));
    return trees;
  }
  SchemaCache schema_;
};

TEST_F(TrivialProgram, BuildsPatchesChecksAndDeclines) {
  auto prog = build({param(0, 0), param(1, 1), constant(2, Value::text("x")), param(3, 2)});
  ASSERT_TRUE(prog.has_value());
  EXPECT_EQ(prog->key_param, 0);
  ASSERT_EQ(prog->patches.size(), 3u);
  EXPECT_EQ(prog->patches[0].op, RowPatch::Copy);
  EXPECT_EQ(prog->patches[1].op, RowPatch::Copy);
  EXPECT_EQ(prog->patches[1].first, 2);
  EXPECT_EQ(prog->patches[2].op, RowPatch::Affine);
  EXPECT_EQ(prog->patches[2].first, 1);
  EXPECT_EQ(prog->patches[2].constant, 2);
  EXPECT_EQ(prog->patches[2].addend, 1);
  ASSERT_EQ(prog->foreign_keys.size(), 1u);
  EXPECT_EQ(prog->foreign_keys[0].params, std::vector<std::uint8_t>{2});
  EXPECT_EQ(prog->foreign_keys[0].parent, "p");
  // A constant a is folded into the generated column.
  auto folded = build({param(0, 0), constant(1, Value::integer(5)), constant(2, Value()), param(3, 2)});
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->patches.back().op, RowPatch::Constant);
  EXPECT_EQ(folded->patches.back().constant, 11);
  // Declined: a constant key, a TEXT parameter, a parameter past $256, a
  // foreign key supplied by a constant.
  EXPECT_FALSE(build({constant(0, Value::integer(7)), param(1, 1), param(2, 2), param(3, 3)}));
  EXPECT_FALSE(build({param(0, 0), param(1, 1), param(2, 2), param(3, 3)}));
  EXPECT_FALSE(build({param(0, 0), param(1, 256), constant(2, Value()), param(3, 2)}));
  EXPECT_TRUE(build({param(0, 0), param(1, 255), constant(2, Value()), param(3, 2)}));
  EXPECT_FALSE(build({param(0, 0), param(1, 1), constant(2, Value()), constant(3, Value::integer(1))}));
}

// A VIRTUAL column's value is computed and dropped: its slot stays NULL, and
// a value that cannot be computed refuses the row before anything is written.
TEST_F(TrivialProgram, VirtualColumnsAreComputedNotStored) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, x INTEGER GENERATED ALWAYS AS (a * 3 + 1) VIRTUAL, "
     "y INTEGER GENERATED ALWAYS AS (id + a) VIRTUAL)");
  schema_.put_table(*conn_->table_schema("v"));
  const TableSchema& v = *schema_.get_table("v");
  auto prog = build({param(0, 0), param(1, 1)}, "v");
  ASSERT_TRUE(prog.has_value());
  ASSERT_EQ(prog->patches.size(), 3u);
  EXPECT_EQ(prog->patches[1].op, RowPatch::Affine);
  EXPECT_EQ(prog->patches[1].offset, RowPatch::kNoTarget);
  EXPECT_EQ(prog->patches[2].op, RowPatch::Sum);
  EXPECT_EQ(prog->patches[2].offset, RowPatch::kNoTarget);
  // Of constants, it is computed when the program is built; one that
  // overflows there leaves the statement to the general path.
  auto folded = build({param(0, 0), constant(1, Value::integer(2))}, "v");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->patches.size(), 1u);
  EXPECT_FALSE(build({param(0, 0), constant(1, Value::integer(std::numeric_limits<std::int64_t>::max()))}, "v"));

  const auto general = general_trees("v", "INSERT INTO v (id, a) VALUES (1, 10)");
  auto w = core_->begin_write();
  ASSERT_TRUE(w.has_value());
  RowWriteBuffers buffers;
  std::vector<Value> params{Value::integer(2), Value::integer(std::numeric_limits<std::int64_t>::max() / 2)};
  // A value that overflows is left to the general path, whose error names
  // the column.
  ProgramRun run = run_trivial_insert_program(**w, v, *prog, params, buffers);
  ASSERT_TRUE(run.declined);
  params = {Value::integer(1), Value::integer(10)};
  run = run_trivial_insert_program(**w, v, *prog, params, buffers);
  ASSERT_FALSE(run.declined);
  ASSERT_TRUE(run.rows.has_value());
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)).has_value());
  EXPECT_EQ(table_trees("v"), general);
}

TEST_F(TrivialProgram, RunWritesTheGeneralPathsRow) {
  auto prog = build({param(0, 0), param(1, 1), constant(2, Value::text("x")), param(3, 2)});
  ASSERT_TRUE(prog.has_value());
  ok("INSERT INTO p VALUES (4)");
  const auto general = general_trees("t", "INSERT INTO t (id, a, s, pid) VALUES (1, 10, 'x', 4)");
  auto w = core_->begin_write();
  ASSERT_TRUE(w.has_value());
  RowWriteBuffers buffers;
  const TableSchema& t = *schema_.get_table("t");
  std::vector<Value> params{Value::integer(1), Value::integer(10), Value::integer(4)};
  ProgramRun run = run_trivial_insert_program(**w, t, *prog, params, buffers);
  ASSERT_FALSE(run.declined);
  ASSERT_TRUE(run.rows.has_value());
  EXPECT_EQ(*run.rows, 1u);
  // A missing parent, a duplicate key, a NULL or TEXT parameter.
  params = {Value::integer(2), Value::integer(1), Value::integer(5)};
  run = run_trivial_insert_program(**w, t, *prog, params, buffers);
  ASSERT_FALSE(run.rows.has_value());
  EXPECT_EQ(run.rows.error().text(), "FOREIGN KEY constraint violated: p");
  params = {Value::integer(1), Value::integer(1), Value::integer(4)};
  run = run_trivial_insert_program(**w, t, *prog, params, buffers);
  ASSERT_FALSE(run.rows.has_value());
  EXPECT_EQ(run.rows.error().text(), "duplicate primary key");
  for (Value v : {Value(), Value::text("3")}) {
    params = {Value::integer(3), v, Value()};
    EXPECT_TRUE(run_trivial_insert_program(**w, t, *prog, params, buffers).declined);
  }
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)).has_value());
  EXPECT_EQ(table_trees("t"), general);
}

}  // namespace
}  // namespace quorvel::sql::update_test
