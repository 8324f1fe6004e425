#include "cli/dump.h"

#include <fstream>

#include "cli_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/views.h"
#include "sql/fts/values.h"
#include "sql/session/session_state.h"
#include "txn/integrity.h"
#include "txn/write_txn.h"
#include "database/database.h"

namespace quorvel::cli::test {
namespace {

// A stored expression as an older build wrote it into the catalog.
sql::SchemaExprPtr expr(const char* text) {
  auto e = sql::parse_stored_expr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : sql::SchemaExprPtr{};
}

using K = DotOutcome::Kind;
using DumpReadTest = ShellTest;

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Every row of a query as text, for comparing two databases.
std::string rows_text(sql::Connection& c, std::string_view sql) {
  auto r = c.query(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  if (!r) return {};
  std::string s;
  for (auto row : r->rows) {
    for (const auto& v : row) s += value_display_text(v, "NULL") + "|";
    s += "\n";
  }
  return s;
}

// A fresh database with a dump read into it by .read, as a restore reads it.
struct Restored {
  std::shared_ptr<database::DatabaseCore> db;
  std::unique_ptr<sql::Connection> conn;
  DotOutcome::Kind kind = K::Failed;
  std::string messages;  // what the .read wrote
};

Restored restore_dump(const std::string& file, const std::string& dump) {
  Restored r;
  const std::string path = write_temp(file, dump);
  r.db = sql::session_test::memory_database();
  auto c = sql::Connection::open(r.db);
  EXPECT_TRUE(c.has_value());
  if (!c) return r;
  r.conn = std::move(*c);
  ShellSettings settings;
  BufferWriter out;
  r.kind = run_dot_command(".read " + path, r.db, *r.conn, settings, out).kind;
  r.messages = out.buffer;
  return r;
}

TEST_F(DumpReadTest, LiteralsAndEmptyDump) {
  const std::uint8_t bytes[] = {0x00, 0xAB};
  const float vec[] = {1.0f, 0.5f, -2.0f};
  const sql::Value row[] = {sql::Value::text("O'Brien"), sql::Value::blob(bytes), sql::Value::real(0.5),
                            sql::Value::real(3.0), sql::Value::vector(vec), sql::Value(), sql::Value::boolean(false),
                            sql::Value::real(-0.0)};
  EXPECT_EQ(render_sql_literals(row), (std::vector<std::string>{"'O''Brien'", "X'00AB'", "0.5", "3",
                                                                 "'[1,0.5,-2]'::VECTOR(3)", "NULL", "FALSE",
                                                                 "'-0'::REAL"}));
  EXPECT_EQ(dot(".dump").kind, K::Ok);
  EXPECT_EQ(out.buffer, "BEGIN TRANSACTION;\nCOMMIT;\n");
  EXPECT_EQ(dot(".dump nope").kind, K::Failed);
  EXPECT_EQ(out.buffer, "BEGIN TRANSACTION;\n-- Error: table 'nope' not found\nCOMMIT;\n");
  EXPECT_EQ(quote_identifier("plain"), "plain");
  EXPECT_EQ(quote_identifier("Mixed Case\""), "\"Mixed Case\"\"\"");
}

// Every kind of schema object, dumped and read into a fresh database, comes
// back with the same catalog and rows.
TEST_F(DumpReadTest, RoundTrip) {
  const char* setup[] = {
      "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE DEFAULT ('x'), "
      "score REAL CHECK (score >= 0), doubled REAL GENERATED ALWAYS AS (score * 2) STORED)",
      "CREATE TABLE \"Child Table\" (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) ON DELETE "
      "CASCADE, doc JSONB, emb VECTOR(2), at TIMESTAMP, d DATE, iv INTERVAL, b BLOB, ok BOOLEAN, "
      "CONSTRAINT pos CHECK (id > 0))",
      "CREATE UNIQUE INDEX parent_name ON parent (name)",
      "CREATE INDEX parent_expr ON parent ((score + 1)) WHERE score > 1",
      "CREATE INDEX child_doc ON \"Child Table\" USING gin (doc)",
      "CREATE INDEX child_emb ON \"Child Table\" USING ann (emb) WITH (metric = 'cosine')",
      "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, kind INTEGER)",
      "CREATE INDEX docs_fts ON docs USING fts (body) WITH (config = 'simple')",
      "CREATE INDEX docs_kind ON docs (kind DESC)",
      "INSERT INTO docs VALUES (1, 'the quick brown fox', 2)",
      "CREATE TABLE log (msg TEXT PRIMARY KEY)",
      "CREATE VIEW named AS SELECT id, name FROM parent",
      "CREATE VIEW named_twice (a, b) AS SELECT id, name FROM named",
      "CREATE MATERIALIZED VIEW kinds AS SELECT kind, count(*) AS n FROM docs GROUP BY kind",
      "CREATE TRIGGER on_docs AFTER UPDATE OF body ON docs FOR EACH STATEMENT BEGIN INSERT INTO log VALUES ('docs'); END",
      "CREATE TRIGGER on_parent AFTER INSERT ON parent BEGIN INSERT INTO log VALUES ('added; ' || NEW.name); END",
      "INSERT INTO parent (id, name, score) VALUES (1, 'O''Brien', 0.5), (2, 'multi\n.quit\nline', 3), (3, 'cr\r\n\n  -- not a comment\n', 4)",
      "INSERT INTO \"Child Table\" VALUES (1, 1, '{\"k\": [1, \"a''b\"]}', '[0.25,-1]'::VECTOR(2), "
      "TIMESTAMP '2024-01-02 03:04:05', DATE '2024-02-29', INTERVAL '1 day', X'00FF', TRUE)",
      "INSERT INTO \"Child Table\" (id) VALUES (2)",
  };
  for (const char* s : setup) exec(s);
  const std::string path = ::testing::TempDir() + "/cli_dump_test.sql";
  {
    ASSERT_EQ(dot(".output " + path).kind, K::Ok);
    ASSERT_EQ(dot(".dump").kind, K::Ok);
    ASSERT_EQ(dot(".output").kind, K::Ok);
  }
  std::ifstream in(path);
  const std::string script((std::istreambuf_iterator<char>(in)), {});
  // Referenced tables first, the trigger after the data.
  EXPECT_LT(script.find("CREATE TABLE parent"), script.find("CREATE TABLE \"Child Table\"")) << script;
  EXPECT_LT(script.find("INSERT INTO log"), script.find("CREATE TRIGGER")) << script;

  auto other_db = sql::session_test::memory_database();
  auto other = sql::Connection::open(other_db);
  ASSERT_TRUE(other.has_value());
  ShellSettings other_settings;
  BufferWriter other_out;
  const std::string read_line = ".read " + path;
  EXPECT_EQ(run_dot_command(read_line, other_db, **other, other_settings, other_out).kind, K::Ok) << other_out.buffer;
  EXPECT_EQ(other_out.buffer, "");

  for (const char* q : {"SELECT * FROM parent ORDER BY id", "SELECT * FROM \"Child Table\" ORDER BY id",
                        "SELECT * FROM log", "SELECT * FROM named ORDER BY id", "SELECT * FROM named_twice ORDER BY a",
                        "SELECT * FROM kinds", "SELECT id FROM docs WHERE body @@ to_tsquery('simple', 'fox')",
                        "SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name",
                        "SELECT trigger_name, action_statement FROM information_schema.triggers"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(rows_text(**other, q), rows_text(*conn, q));
  }
  for (const char* t : {"parent", "Child Table", "log", "docs"}) {
    auto a = conn->table_schema(t);
    auto b = (*other)->table_schema(t);
    ASSERT_TRUE(a && b) << t;
    std::string ddl_a, ddl_b;
    EXPECT_EQ(a->columns().size(), b->columns().size());
    EXPECT_EQ(a->indexes().size(), b->indexes().size()) << t;
    EXPECT_EQ(a->foreign_keys().size(), b->foreign_keys().size()) << t;
    EXPECT_EQ(a->check_constraints().size(), b->check_constraints().size()) << t;
    for (std::size_t i = 0; i < a->indexes().size() && i < b->indexes().size(); ++i) {
      const auto& x = a->indexes()[i];
      const auto& y = b->indexes()[i];
      EXPECT_EQ(x.name, y.name);
      EXPECT_EQ(x.kind, y.kind) << x.name;
      EXPECT_EQ(x.option, y.option) << x.name;
      EXPECT_EQ(x.unique, y.unique) << x.name;
      EXPECT_EQ(x.predicate_sql, y.predicate_sql) << x.name;
      EXPECT_EQ(x.key_parts.size(), y.key_parts.size()) << x.name;
    }
    for (std::size_t i = 0; i < a->columns().size() && i < b->columns().size(); ++i) {
      const auto& x = a->columns()[i];
      const auto& y = b->columns()[i];
      EXPECT_EQ(x.name, y.name);
      EXPECT_EQ(x.data_type, y.data_type);
      EXPECT_EQ(x.nullable, y.nullable);
      EXPECT_EQ(x.default_sql, y.default_sql);
      EXPECT_EQ(x.check_sql, y.check_sql);
      EXPECT_EQ(x.generated_sql, y.generated_sql);
      EXPECT_EQ(x.key_collation, y.key_collation);
    }
  }
}

// UNIQUE constraints come back as constraints, keeping their index names (a
// named one is a unique index like any other). A
// view over a dropped table comes back as it is; a materialized view, whose
// CREATE runs its query, is left out as comments at the end with what reads
// it, and the dump ends as failed.
TEST_F(DumpReadTest, UniqueConstraintsAndDefinitionsThatNoLongerRun) {
  for (const char* s : {
           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE, a INTEGER, b INTEGER, "
           "UNIQUE (id), UNIQUE (a, b), CONSTRAINT b_once UNIQUE (b))",
           "CREATE TABLE node (id INTEGER PRIMARY KEY, code TEXT)",
           "CREATE UNIQUE INDEX node_code ON node (code)",
           "ALTER TABLE node ADD COLUMN up TEXT REFERENCES node (code)",
           "CREATE TABLE gone (id INTEGER PRIMARY KEY)",
           "CREATE VIEW z_base AS SELECT id FROM t",
           "CREATE VIEW a_top AS SELECT id FROM z_base",
           "CREATE VIEW orphan AS SELECT id FROM gone",
           "CREATE MATERIALIZED VIEW m_gone AS SELECT id FROM gone",
           "CREATE INDEX m_gone_id ON m_gone (id)",
           "CREATE MATERIALIZED VIEW m_over AS SELECT id FROM m_gone",
           "DROP TABLE gone",
       })
    exec(s);
  EXPECT_EQ(dot(".dump").kind, K::Failed);
  const std::string dump = out.buffer;
  EXPECT_NE(dump.find("CREATE TABLE t (\n  id INTEGER NOT NULL,\n  name TEXT COLLATE NOCASE,\n  a INTEGER,\n"
                      "  b INTEGER,\n  PRIMARY KEY (id),\n  UNIQUE (name),\n  CONSTRAINT __uq_t_2 UNIQUE (a, b)\n);\n"
                      "CREATE UNIQUE INDEX b_once ON t (b);\n"),
            std::string::npos)
      << dump;
  // The key to its own table follows the rows; the unique index it needs
  // stays an index.
  EXPECT_NE(dump.find("  up TEXT,\n  PRIMARY KEY (id)\n);\nCREATE UNIQUE INDEX node_code ON node (code);\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("ALTER TABLE node ADD FOREIGN KEY (up) REFERENCES node (code);\nCREATE VIEW"), std::string::npos)
      << dump;
  EXPECT_LT(dump.find("CREATE VIEW z_base"), dump.find("CREATE VIEW a_top")) << dump;
  EXPECT_NE(dump.find("CREATE VIEW orphan AS SELECT id FROM gone;\n"), std::string::npos) << dump;
  EXPECT_TRUE(dump.ends_with("-- Error: materialized view 'm_gone' cannot be recreated: table 'gone' not found\n"
                             "-- CREATE MATERIALIZED VIEW m_gone AS SELECT id FROM gone;\n"
                             "-- CREATE INDEX m_gone_id ON m_gone (id);\n"
                             "-- Error: materialized view 'm_over' cannot be recreated: it reads 'm_gone', which "
                             "cannot be recreated\n"
                             "-- CREATE MATERIALIZED VIEW m_over AS SELECT id FROM m_gone;\n"
                             "COMMIT;\n"))
      << dump;

  // Read into a fresh database, the rest comes back whole.
  Restored other = restore_dump("cli_unique_dump.sql", dump);
  ASSERT_NE(other.conn, nullptr);
  EXPECT_EQ(other.kind, K::Ok) << other.messages;
  for (const char* catalog :
       {"SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
        "WHERE table_name IN ('t', 'node') ORDER BY table_name, constraint_name",
        "SELECT table_name, table_type FROM information_schema.tables WHERE table_name NOT LIKE 'm_%' ORDER BY 1"})
    EXPECT_EQ(rows_text(*other.conn, catalog), rows_text(*conn, catalog)) << catalog;
  EXPECT_TRUE(other.conn->execute("INSERT INTO t VALUES (1, 'x', 5, 5)"));
  EXPECT_FALSE(other.conn->execute("INSERT INTO t VALUES (2, 'X', 6, 6)"));
  EXPECT_FALSE(other.conn->execute("INSERT INTO t VALUES (2, 'y', 4, 5)"));
}

// A file where an older build dropped a view kept the view's INSTEAD OF
// trigger. Here it never fires, the checks name it with the way to remove
// it, .dump does not write it, and a relation made under that name later
// does not take it.
TEST_F(DumpReadTest, TriggersAnOlderBuildLeftBehind) {
  exec("CREATE TABLE log (n INTEGER PRIMARY KEY)");
  exec("CREATE TABLE base (id INTEGER PRIMARY KEY)");
  exec("INSERT INTO base VALUES (1)");
  exec("CREATE VIEW v AS SELECT id FROM base");
  exec("CREATE TRIGGER v_del INSTEAD OF DELETE ON v FOR EACH ROW BEGIN INSERT INTO log VALUES (OLD.id); END");
  const sql::TriggerDef left = conn->session().schema().table_triggers("v").at(0);
  // The older build's DROP VIEW: the view's record goes, its trigger stays.
  auto write_records = [&](auto&& edit) {
    auto w = db->begin_write();
    ASSERT_TRUE(w.has_value());
    edit(**w);
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)).has_value());
    conn.reset();
    auto c = sql::Connection::open(db);
    ASSERT_TRUE(c.has_value());
    conn = std::move(*c);
  };
  write_records([](txn::WriteTxn& w) { ASSERT_TRUE(sql::delete_view_record(w, "v").has_value()); });
  const std::string finding =
      "trigger 'v_del' was left on 'v' by an older build (its view was dropped) and never fires; remove it with "
      ".upgrade or DROP TRIGGER v_del";
  auto report = txn::integrity_check(*db->manager(), nullptr);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(txn::integrity_issue_kind_name(report->issues[0].kind()), "orphan_trigger");
  EXPECT_EQ(report->issues[0].message(), finding);
  EXPECT_EQ(dot(".verify").kind, K::Failed);
  EXPECT_NE(out.buffer.find("Errors found: 1\n  " + finding + "\n"), std::string::npos) << out.buffer;
  EXPECT_EQ(dot(".dump").kind, K::Ok);
  EXPECT_EQ(out.buffer.find("CREATE TRIGGER"), std::string::npos) << out.buffer;
  EXPECT_NE(out.buffer.find("-- Trigger 'v_del' left on 'v' by an older build is not written: remove it with "
                            ".upgrade or DROP TRIGGER v_del\n"),
            std::string::npos)
      << out.buffer;

  // A view made again under the name does not take the trigger, now or
  // after the catalog is read again.
  exec("CREATE VIEW v AS SELECT id FROM base");
  write_records([](txn::WriteTxn&) {});
  EXPECT_TRUE(conn->session().schema().table_triggers("v").empty());
  EXPECT_FALSE(conn->execute("DELETE FROM v WHERE id = 1").has_value());
  EXPECT_EQ(rows_text(*conn, "SELECT count(*) FROM log"), "0|\n");
  EXPECT_EQ(dot(".verify").kind, K::Ok) << out.buffer;

  // The older build's table under that name, with the trigger on it: the
  // dump leaves it out (it could not be created on a table) and .upgrade
  // removes it.
  exec("DROP VIEW v");
  exec("CREATE TABLE v (id INTEGER PRIMARY KEY)");
  write_records([&](txn::WriteTxn& w) { ASSERT_TRUE(sql::persist_trigger_def(w, left).has_value()); });
  ASSERT_EQ(sql::find_orphan_triggers(conn->session().schema()).size(), 1u);
  exec("INSERT INTO v VALUES (1)");
  exec("DELETE FROM v");
  EXPECT_EQ(rows_text(*conn, "SELECT count(*) FROM log"), "0|\n");
  EXPECT_EQ(dot(".dump").kind, K::Ok);
  EXPECT_EQ(out.buffer.find("CREATE TRIGGER"), std::string::npos) << out.buffer;
  EXPECT_EQ(dot(".upgrade").kind, K::Ok);
  EXPECT_TRUE(out.buffer.starts_with("Removed trigger 'v_del', left on 'v' by an older build\n")) << out.buffer;
  EXPECT_TRUE(sql::find_orphan_triggers(conn->session().schema()).empty());
  EXPECT_EQ(dot(".verify").kind, K::Ok) << out.buffer;
}

// A table whose trees an earlier build lost (renamed away and back in one
// transaction) is still defined: .verify names its tree and its index's
// rather than finding no errors, and .dump fails naming it.
TEST_F(DumpReadTest, VerifyNamesTablesAndIndexesWhoseTreesAreGone) {
  exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)");
  exec("CREATE INDEX iv ON items (v)");
  exec("CREATE TABLE kept (id INTEGER PRIMARY KEY, v TEXT)");
  exec("CREATE INDEX kv ON kept (v)");
  exec("INSERT INTO items VALUES (1, 'one'), (2, 'two')");
  EXPECT_EQ(dot(".verify").kind, K::Ok) << out.buffer;
  auto w = db->begin_write();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->drop_table("items").has_value());
  ASSERT_TRUE((*w)->drop_table("__idx_items_iv").has_value());
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)).has_value());
  EXPECT_EQ(dot(".verify").kind, K::Failed);
  EXPECT_NE(out.buffer.find("Errors found: 2\n  table 'items' is defined but its rows' tree is gone\n"
                            "  index 'iv' of table 'items' is defined but its tree is gone\n"),
            std::string::npos)
      << out.buffer;
  EXPECT_EQ(dot(".dump").kind, K::Failed);
  EXPECT_NE(out.buffer.find("-- Error dumping items: "), std::string::npos) << out.buffer;
}

// A stored value whose bytes do not decode, or whose lexeme is not UTF-8,
// has no SQL text: its row is written as comments (every line of it), named
// on standard error, and the dump fails; the other rows restore.
TEST_F(DumpReadTest, RowsHoldingValuesNoSqlTextCanHoldAreNamed) {
  exec("CREATE TABLE d (id INTEGER PRIMARY KEY, note TEXT, tv TSVECTOR, tq TSQUERY)");
  exec("INSERT INTO d VALUES (1, 'fine', to_tsvector('simple', 'a b'), to_tsquery('simple', 'a & b'))");
  sql::fts::TsVectorBuilder lexeme;
  ASSERT_TRUE(lexeme.add_position("\xff", 1, 0).has_value());
  const std::vector<std::uint8_t> not_utf8 = std::move(lexeme).encode();
  const std::uint8_t undecodable[] = {0, 9, 0, 0, 0};
  const sql::Value rows[][2] = {
      {sql::Value::tsvector(not_utf8), sql::Value()},
      {sql::Value(), sql::Value::tsquery(undecodable)},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    auto r =
        conn->execute(fmt::format("INSERT INTO d VALUES ({}, 'two\nlines; DROP TABLE d', $1, $2)", i + 2), rows[i]);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dot(".dump").kind, K::Failed);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string dump = out.buffer;
  for (const char* what : {"the row (id) = (2) of table 'd', written as a comment: the stored value of its column "
                           "'tv' cannot be written as SQL",
                           "the row (id) = (3) of table 'd', written as a comment: the stored value of its column "
                           "'tq' cannot be written as SQL"})
    EXPECT_NE(errors.find(std::string("Error: .dump left out ") + what), std::string::npos) << what << "\n" << errors;
  EXPECT_NE(dump.find("\n-- lines; DROP TABLE d'"), std::string::npos) << dump;
  Restored other = restore_dump("cli_unwritable_values.sql", dump);
  ASSERT_NE(other.conn, nullptr);
  EXPECT_EQ(other.kind, K::Ok) << other.messages << "\n" << dump;
  EXPECT_EQ(rows_text(*other.conn, "SELECT id, note, CAST(tv AS TEXT), CAST(tq AS TEXT) FROM d"),
            "1|fine|'a':1 'b':2|'a' & 'b'|\n");
}

// A file written before some definitions were refused where declared may
// hold them: a DEFAULT its column cannot hold (also over rows stored before
// the column), foreign keys to a materialized view and with an action
// writing a generated column, constraint names used twice,
// a trigger on a materialized view, a BEFORE trigger on a view. The dump writes each table without the
// refused piece, names each on standard error and fails; the restore keeps
// every table and row.
TEST_F(DumpReadTest, DefinitionsNowRefusedAreLeftOutAndTheRowsRestore) {
  for (const char* s : {
           "CREATE TABLE p (id INTEGER PRIMARY KEY)",
           "INSERT INTO p VALUES (1), (2)",
           "CREATE MATERIALIZED VIEW pm AS SELECT id FROM p",
           "CREATE VIEW pv AS SELECT id FROM p",
           "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, u INTEGER, a INTEGER, "
           "g INTEGER GENERATED ALWAYS AS (a * 2) STORED, CONSTRAINT ck CHECK (pid > 0), "
           "CONSTRAINT k1 FOREIGN KEY (pid) REFERENCES p (id))",
           "INSERT INTO c (id, pid, u, a) VALUES (1, 1, 1, 1), (2, 2, NULL, 3)",
           "CREATE TRIGGER tr AFTER INSERT ON c BEGIN SELECT 1; END",
           "CREATE TABLE z (id INTEGER PRIMARY KEY, a REAL DEFAULT 1.5)",
           "INSERT INTO z VALUES (1, 2.5), (2, NULL)",
           "CREATE TABLE w (id INTEGER PRIMARY KEY)",
           "INSERT INTO w VALUES (1)",
           "ALTER TABLE w ADD COLUMN b INTEGER DEFAULT 4",
           "INSERT INTO w VALUES (2, 5)",
           "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, s INTEGER GENERATED ALWAYS AS (a) STORED, "
           "v INTEGER NOT NULL GENERATED ALWAYS AS (a + 1) VIRTUAL)",
           "INSERT INTO g (id, a) VALUES (1, 1), (2, 5)",
           "CREATE TABLE gc (id INTEGER PRIMARY KEY, gid INTEGER REFERENCES g (id))",
           "INSERT INTO gc VALUES (1, 2)",
       })
    exec(s);
  const sql::SchemaCache& cache = conn->session().schema();
  // What an older build stored.
  sql::TableSchema::Parts z = cache.get_table("z")->parts();
  z.columns[1].default_sql = "'a'";
  z.columns[1].default_expr = expr("'a'");
  // A CHECK whose operator refuses every value it can be given.
  z.columns[1].check_sql = "a + 'x' > 0";
  z.columns[1].check_expr = expr("a + 'x' > 0");
  sql::TableSchema::Parts w = cache.get_table("w")->parts();
  w.columns[1].default_sql = "'x'";
  w.columns[1].default_expr = expr("'x'");
  // Generations no value of their column comes from: the stored values stay,
  // the VIRTUAL column fails every read.
  sql::TableSchema::Parts g = cache.get_table("g")->parts();
  g.columns[2].generated_sql = "CAST(a AS TEXT)";
  g.columns[2].generated_expr = expr("CAST(a AS TEXT)");
  g.columns[3].generated_sql = "'x'";
  g.columns[3].generated_expr = expr("'x'");
  sql::TableSchema::Parts c = cache.get_table("c")->parts();
  const sql::ForeignKeySchema to_p = c.foreign_keys[0];
  sql::ForeignKeySchema to_matview = to_p;
  to_matview.foreign_table = "pm";
  to_matview.name = "ck2";
  sql::ForeignKeySchema on_generated = to_p;
  on_generated.columns = {4};
  on_generated.on_delete = sql::FkAction::SetNull;
  on_generated.name = "";
  c.foreign_keys = {to_matview, to_p, on_generated};
  c.check_constraints.push_back({expr("a >= 0"), "a >= 0", "K1"});
  c.check_constraints.push_back({expr("u <> 7"), "u <> 7", "C_PKEY"});
  sql::TriggerDef on_matview = cache.table_triggers("c").front();
  on_matview.name = "on_pm";
  on_matview.table = "pm";
  sql::TriggerDef on_view = on_matview;
  on_view.name = "on_pv";
  on_view.table = "pv";
  on_view.timing = sql::TriggerTiming::Before;
  {
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    for (sql::TableSchema::Parts* parts : {&z, &w, &c, &g}) {
      auto t = sql::TableSchema::create(std::move(*parts));
      ASSERT_TRUE(t.has_value()) << t.error().text();
      ASSERT_TRUE(sql::persist_table_schema(**tx, *t).has_value());
    }
    ASSERT_TRUE(sql::persist_trigger_def(**tx, on_matview).has_value());
    ASSERT_TRUE(sql::persist_trigger_def(**tx, on_view).has_value());
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*tx)).has_value());
    conn.reset();
    auto reopened = sql::Connection::open(db);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    conn = std::move(*reopened);
  }

  // The BEFORE or AFTER trigger on a view that still exists never fires:
  // .verify says so, not that its view was dropped.
  EXPECT_EQ(dot(".verify").kind, K::Failed);
  EXPECT_NE(out.buffer.find("  trigger 'on_pv' is a BEFORE trigger on view 'pv', which an older build accepted and "
                            "which never fires; remove it with .upgrade or DROP TRIGGER on_pv\n"),
            std::string::npos)
      << out.buffer;
  EXPECT_EQ(out.buffer.find("was dropped"), std::string::npos) << out.buffer;

  ::testing::internal::CaptureStderr();
  const DotOutcome dumped = dot(".dump");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string dump = out.buffer;
  EXPECT_EQ(dumped.kind, K::Failed);
  const std::string left_out[] = {
      "foreign key 'ck2' of table 'c', written without it: unsupported: referenced relation 'pm' is not a table",
      "foreign key (g) REFERENCES p of table 'c', written without it: unsupported: invalid ON DELETE action for "
      "foreign key constraint containing generated column 'g'",
      "the name of CHECK constraint 'C_PKEY' of table 'c', written without it: unsupported: constraint 'C_PKEY' "
      "for table 'c' already exists",
      "the name of foreign key 'k1' of table 'c', written without it: unsupported: constraint 'k1' for table 'c' "
      "already exists",
      "the GENERATED expression of column 's' of table 'g', written without it: type mismatch: expected INTEGER, "
      "got TEXT",
      "the GENERATED expression of column 'v' of table 'g', written without it (the values this build reads, NULL "
      "where they cannot be computed): type mismatch: expected INTEGER, got TEXT",
      "the DEFAULT of column 'b' of table 'w', written without it: type mismatch: expected INTEGER, got TEXT",
      "the DEFAULT of column 'a' of table 'z', written without it: type mismatch: expected REAL, got TEXT",
      "the CHECK constraint of column 'a' of table 'z', written without it: type mismatch: expected numeric, got "
      "REAL and TEXT",
      "the value of column 'v' of table 'g' in 2 rows, written as NULL: it cannot be computed (the first, (id) = (1): "
      "type mismatch: expected INTEGER, got TEXT)",
      "trigger 'on_pm', written as comments: unsupported: materialized view 'pm' cannot have triggers",
      "trigger 'on_pv', written as comments: unsupported: view 'pv' cannot have BEFORE or AFTER triggers (use "
      "INSTEAD OF)",
  };
  std::string want_errors;
  for (const std::string& what : left_out) {
    want_errors += "Error: .dump left out " + what + "\n";
    // The script says it too, in a comment.
    if (!what.starts_with("trigger")) {
      EXPECT_NE(dump.find("-- Error: .dump left out " + what + "\n"), std::string::npos) << what << "\n" << dump;
    }
  }
  EXPECT_EQ(errors, want_errors);
  EXPECT_NE(dump.find("-- Error: trigger 'on_pm' cannot be recreated: unsupported: materialized view 'pm' cannot "
                      "have triggers\n-- CREATE TRIGGER on_pm "),
            std::string::npos)
      << dump;

  Restored other = restore_dump("cli_refused_definitions.sql", dump);
  ASSERT_NE(other.conn, nullptr);
  EXPECT_EQ(other.kind, K::Ok) << other.messages << "\n" << dump;
  EXPECT_EQ(other.messages, "");
  for (const char* q : {"SELECT * FROM p ORDER BY id", "SELECT * FROM pm ORDER BY id", "SELECT * FROM pv ORDER BY id",
                        "SELECT * FROM c ORDER BY id", "SELECT * FROM z ORDER BY id",
                        "SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name",
                        }) {
    SCOPED_TRACE(q);
    EXPECT_EQ(rows_text(*other.conn, q), rows_text(*conn, q));
  }
  EXPECT_EQ(rows_text(*other.conn, "SELECT trigger_name FROM information_schema.triggers"), "tr|\n");
  // Here a row stored before b was added cannot be read at all; there it
  // holds NULL, and the row that holds a value keeps it.
  EXPECT_FALSE(conn->query("SELECT * FROM w").has_value());
  EXPECT_EQ(rows_text(*other.conn, "SELECT * FROM w ORDER BY id"), "1|NULL|\n2|5|\n");
  EXPECT_FALSE(conn->query("SELECT * FROM g").has_value());
  EXPECT_EQ(rows_text(*other.conn, "SELECT * FROM g ORDER BY id"), "1|1|1|NULL|\n2|5|5|NULL|\n");
  EXPECT_EQ(rows_text(*other.conn, "SELECT * FROM gc"), "1|2|\n");
  // What is left keeps working: the key to p, the CHECKs, generated values.
  const sql::TableSchema* restored = other.conn->session().schema().get_table("c");
  ASSERT_NE(restored, nullptr);
  ASSERT_EQ(restored->foreign_keys().size(), 1u);
  EXPECT_EQ(restored->foreign_keys()[0].foreign_table, "p");
  EXPECT_EQ(restored->check_constraints().size(), 3u);
  EXPECT_FALSE(other.conn->execute("INSERT INTO c (id, pid, a) VALUES (3, 9, 1)").has_value());
  EXPECT_FALSE(other.conn->execute("INSERT INTO c (id, pid, u, a) VALUES (3, 1, 7, 1)").has_value());
  EXPECT_TRUE(other.conn->execute("INSERT INTO z (id) VALUES (3)").has_value());
  EXPECT_EQ(rows_text(*other.conn, "SELECT a, g FROM c WHERE id = 2"), "3|6|\n");
}

// A file of an older build that stored rows whose generated values this
// build cannot compute (an overflow, a text its INTEGER column refuses), and
// views its checks now refuse (a name two columns of a join answer to). The
// dump judges them by what the restore will run: such a column is written
// plain with the values that can be had, the views as comments, each named,
// and every row comes back.
TEST_F(DumpReadTest, RowsAndViewsTheRestoreWouldRefuseAreKeptOrNamed) {
  for (const char* s : {
           "CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a) VIRTUAL, "
           "s INTEGER GENERATED ALWAYS AS (a) STORED, h INTEGER GENERATED ALWAYS AS (a) VIRTUAL)",
           "INSERT INTO big (id, a) VALUES (1, 5), (2, 9223372036854775807)",
           "CREATE VIEW big_ids AS SELECT id, a FROM big",
           "CREATE TABLE tq (id INTEGER PRIMARY KEY, x INTEGER)",
           "CREATE TABLE r (id INTEGER PRIMARY KEY, y INTEGER)",
           "INSERT INTO tq VALUES (1, 10), (2, 20)",
           "INSERT INTO r VALUES (1, 100)",
           "CREATE VIEW vj2 AS SELECT tq.id, x, y FROM tq JOIN r ON tq.id = r.id",
           "CREATE VIEW vj4 AS SELECT id, x FROM vj2",
           "CREATE VIEW v_on AS SELECT id FROM vj4",
       })
    exec(s);
  const sql::SchemaCache& cache = conn->session().schema();
  // What an older build stored: generations that overflow or give a text
  // for one row, and a view reading a join's two ids by a bare name.
  sql::TableSchema::Parts big = cache.get_table("big")->parts();
  big.columns[2].generated_sql = "a * 2";
  big.columns[2].generated_expr = expr("a * 2");
  big.columns[3].generated_sql = "a + 1";
  big.columns[3].generated_expr = expr("a + 1");
  big.columns[4].generated_sql = "CASE WHEN a > 5 THEN 'x' ELSE a END";
  big.columns[4].generated_expr = expr("CASE WHEN a > 5 THEN 'x' ELSE a END");
  sql::ViewDef vj2 = *cache.lookup_view("vj2");
  vj2.sql = "SELECT * FROM tq JOIN r ON tq.id = r.id";
  {
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    auto t = sql::TableSchema::create(std::move(big));
    ASSERT_TRUE(t.has_value()) << t.error().text();
    ASSERT_TRUE(sql::persist_table_schema(**tx, *t).has_value());
    ASSERT_TRUE(sql::persist_view_def(**tx, vj2).has_value());
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*tx)).has_value());
    conn.reset();
    auto reopened = sql::Connection::open(db);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    conn = std::move(*reopened);
  }
  ASSERT_FALSE(conn->query("SELECT * FROM big").has_value());

  ::testing::internal::CaptureStderr();
  const DotOutcome dumped = dot(".dump");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string dump = out.buffer;
  EXPECT_EQ(dumped.kind, K::Failed);
  for (const char* what : {
           "the GENERATED expression of column 'g' of table 'big', written without it (NULL where it cannot be "
           "computed): integer overflow",
           "the GENERATED expression of column 's' of table 'big', written without it: integer overflow",
           // A generation whose values include a text its INTEGER column refuses
           // is refused where it is declared: no row computes it then.
           "the GENERATED expression of column 'h' of table 'big', written without it (the values this build "
           "reads, NULL where they cannot be computed): type mismatch",
           "the value of column 'h' of table 'big' in 1 row, written as NULL: it cannot be computed (the first, "
           "(id) = (2): type mismatch: expected INTEGER, got TEXT)",
           "view 'vj4', written as comments: it cannot be recreated: ",
           "view 'v_on', written as comments: it cannot be recreated: it reads 'vj4', which cannot be recreated",
       })
    EXPECT_NE(errors.find(std::string("Error: .dump left out ") + what), std::string::npos) << what << "\n" << errors;
  EXPECT_EQ(errors.find("vj2"), std::string::npos) << errors;

  Restored other = restore_dump("cli_refused_rows.sql", dump);
  ASSERT_NE(other.conn, nullptr);
  EXPECT_EQ(other.kind, K::Ok) << other.messages << "\n" << dump;
  EXPECT_EQ(other.messages, "");
  // Every row, the values that could be computed, the stored ones.
  EXPECT_EQ(rows_text(*other.conn, "SELECT * FROM big ORDER BY id"),
            "1|5|10|5|5|\n2|9223372036854775807|NULL|9223372036854775807|NULL|\n");
  for (const char* q : {"SELECT * FROM big_ids ORDER BY id", "SELECT * FROM vj2 ORDER BY 1", "SELECT * FROM tq",
                        "SELECT * FROM r"})
    EXPECT_EQ(rows_text(*other.conn, q), rows_text(*conn, q)) << q;
  EXPECT_EQ(rows_text(*other.conn, "SELECT table_name FROM information_schema.tables ORDER BY 1"),
            "big|\nbig_ids|\nr|\ntq|\nvj2|\n");
}

// A file of an older build where a rename left materialized views reading
// each other: no order can create them, so they are left out, and so is
// every reader of them; the dump names each and fails, and the rest restores.
TEST_F(DumpReadTest, DefinitionsThatReadEachOtherAreLeftOutWithTheirReaders) {
  for (const char* s : {"CREATE TABLE a (id INTEGER PRIMARY KEY)", "INSERT INTO a VALUES (1)",
                        "CREATE MATERIALIZED VIEW m1 AS SELECT id FROM a",
                        "CREATE MATERIALIZED VIEW m2 AS SELECT id FROM m1", "CREATE VIEW v AS SELECT id FROM \"M2\"",
                        "CREATE VIEW apart AS SELECT id FROM a"})
    exec(s);
  sql::MatviewDef m1 = *conn->session().schema().get_matview("m1");
  m1.select_sql = "SELECT id FROM m2";
  {
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(sql::persist_matview_def(**tx, m1).has_value());
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*tx)).has_value());
    conn.reset();
    auto reopened = sql::Connection::open(db);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    conn = std::move(*reopened);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dot(".dump").kind, K::Failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: .dump left out materialized view 'm1', written as comments: it cannot be recreated: it reads "
            "itself through 'm1' -> 'm2' -> 'm1'\n"
            "Error: .dump left out materialized view 'm2', written as comments: it cannot be recreated: it reads "
            "itself through 'm2' -> 'm1' -> 'm2'\n"
            "Error: .dump left out view 'v', written as comments: it cannot be recreated: it reads 'm2', which cannot "
            "be recreated\n");
  Restored other = restore_dump("cli_read_cycle.sql", out.buffer);
  ASSERT_NE(other.conn, nullptr);
  EXPECT_EQ(other.kind, K::Ok) << other.messages << "\n" << out.buffer;
  EXPECT_EQ(rows_text(*other.conn, "SELECT table_name FROM information_schema.tables ORDER BY 1"), "a|\napart|\n");
  EXPECT_EQ(rows_text(*other.conn, "SELECT id FROM apart"), "1|\n");
}

TEST_F(DumpReadTest, ReadFiles) {
  const std::string self = write_temp("cli_self.sql", "");
  write_temp("cli_self.sql", "SELECT 1;\n.read " + self + "\n");
  EXPECT_EQ(dot(".read " + self).kind, K::Failed);
  EXPECT_NE(out.buffer.find("Error: recursive .read detected: "), std::string::npos) << out.buffer;
  EXPECT_TRUE(settings.read_stack.empty());

  settings.mode = OutputMode::Csv;
  const std::string multi = write_temp("cli_multi.sql",
                                       "-- comment\nCREATE TABLE t (a TEXT PRIMARY KEY);\nINSERT INTO t\n  VALUES ('x;\n"
                                       "  y');\n   -- skipped\n\nSELECT a\nFROM t;\n.mode json\nSELECT 1 AS one;\n");
  EXPECT_EQ(dot(".read " + multi).kind, K::Ok);
  EXPECT_EQ(out.buffer, "a\n\"x;\n  y\"\n[\n  {\n    \"one\": 1\n  }\n]\n");

  const std::string bad = write_temp("cli_bad.sql", "SELECT nope;\nSELECT 2 AS two;\n.open x.db\nSELECT 3");
  EXPECT_EQ(dot(".read " + bad).kind, K::Failed);
  EXPECT_NE(out.buffer.find("Error: .open is unavailable inside .read (x.db)\n"), std::string::npos);
  EXPECT_TRUE(out.buffer.ends_with("\nError: incomplete SQL at end of .read input\n")) << out.buffer;

  const std::string quit = write_temp("cli_quit.sql", "SELECT 1;\n.quit\nSELECT 2;\n");
  EXPECT_EQ(dot(".read " + quit).kind, K::Quit);
  EXPECT_TRUE(settings.read_stack.empty());
  EXPECT_EQ(dot(".read").kind, K::Failed);
  EXPECT_EQ(out.buffer, "Usage: .read FILE\n");
  // A statement that is not UTF-8 is refused, naming its line; the rest runs.
  const std::string latin1 = write_temp("cli_latin1.sql", "SELECT 1 AS a;\n\nSELECT 'caf\xE9';\nSELECT 2 AS b;\n");
  EXPECT_EQ(dot(".read " + latin1).kind, K::Failed);
  EXPECT_EQ(out.buffer,
            "[\n  {\n    \"a\": 1\n  }\n]\n"
            "Error: near line 3: the statement is not valid UTF-8 text; nothing of it was run\n"
            "[\n  {\n    \"b\": 2\n  }\n]\n");
  EXPECT_EQ(dot(".read /nonexistent/file.sql").kind, K::Failed);
  EXPECT_TRUE(out.buffer.starts_with("Error resolving file: ")) << out.buffer;
}

}  // namespace
}  // namespace quorvel::cli::test
