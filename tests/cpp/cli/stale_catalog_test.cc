// The catalog-listing dot-commands on a connection whose cached catalog
// another connection has since changed: each must answer as a connection
// opened after the change does (and must not read a replaced cache).
#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace quorvel::cli::test {
namespace {

struct Case {
  const char* label;
  std::vector<const char*> ddl;  // run by a connection other than the listing ones
};

const Case kCases[] = {
    {"add column", {"ALTER TABLE t ADD COLUMN d TEXT"}},
    {"drop column", {"ALTER TABLE t DROP COLUMN z"}},
    {"rename column", {"ALTER TABLE u RENAME COLUMN v TO w"}},
    {"rename table", {"ALTER TABLE u RENAME TO u2"}},
    {"drop table", {"DROP TABLE u"}},
    {"create table", {"CREATE TABLE n (id INTEGER PRIMARY KEY, s TEXT)", "INSERT INTO n VALUES (7, 'new')"}},
    {"create view", {"CREATE VIEW uv AS SELECT k FROM u"}},
    {"drop view", {"DROP VIEW tv"}},
    {"create matview", {"CREATE MATERIALIZED VIEW um AS SELECT k, v FROM u"}},
    {"drop matview", {"DROP MATERIALIZED VIEW tm"}},
    {"create trigger",
     {"CREATE TRIGGER u_ins AFTER INSERT ON u BEGIN INSERT INTO t (a, b) VALUES (NEW.k + 100, 'u'); END"}},
    {"drop trigger", {"DROP TRIGGER t_ins"}},
    {"create index", {"CREATE UNIQUE INDEX u_v ON u (v)"}},
    {"drop index", {"DROP INDEX t_c"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class StaleCatalogTest : public ShellTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StaleCatalogTest, ListingsFollowAnotherConnectionsDdl) {
  for (const char* sql : {"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c INTEGER, z INTEGER)",
                          "INSERT INTO t VALUES (1, 'x', 10, 0), (2, 'y', 20, 0)",
                          "CREATE INDEX t_c ON t (c)",
                          "CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT)",
                          "INSERT INTO u VALUES (1, 'p'), (2, 'q')",
                          "CREATE VIEW tv AS SELECT a, b FROM t",
                          "CREATE MATERIALIZED VIEW tm AS SELECT a, c FROM t",
                          "CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)",
                          "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.a, NEW.b); END"})
    exec(sql);
  // One connection per command, each holding the catalog as it was; any one
  // command brings its own connection current, so they cannot share one.
  const char* const commands[] = {".dump", ".dump u", ".tables", ".schema", ".schema u", ".indexes t"};
  std::vector<std::unique_ptr<sql::Connection>> stale;
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    auto s = sql::Connection::open(db);
    ASSERT_TRUE(s.has_value());
    stale.push_back(std::move(*s));
  }
  for (const char* sql : GetParam().ddl) exec(sql);
  auto fresh = sql::Connection::open(db);
  ASSERT_TRUE(fresh.has_value());
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    BufferWriter expected, got;
    ShellSettings fresh_settings, stale_settings;
    const auto want = run_dot_command(commands[i], db, **fresh, fresh_settings, expected).kind;
    EXPECT_EQ(run_dot_command(commands[i], db, *stale[i], stale_settings, got).kind, want) << commands[i];
    EXPECT_EQ(got.buffer, expected.buffer) << commands[i];
  }
  // The dump leaves no transaction open behind it.
  auto r = stale[0]->execute("INSERT INTO log VALUES (99, 'after')");
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(Ddl, StaleCatalogTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.label;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

// Inside the shell's own open transaction the dump reads that transaction,
// uncommitted DDL and rows included, and leaves it open.
using DumpInTransactionTest = ShellTest;

TEST_F(DumpInTransactionTest, ReadsTheOpenTransaction) {
  exec("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  exec("BEGIN");
  exec("ALTER TABLE t ADD COLUMN b TEXT");
  exec("INSERT INTO t VALUES (1, 'x')");
  ASSERT_EQ(dot(".dump").kind, DotOutcome::Kind::Ok) << out.buffer;
  EXPECT_NE(out.buffer.find("INSERT INTO t (a, b) VALUES (1, 'x');"), std::string::npos) << out.buffer;
  ASSERT_TRUE(conn->in_transaction());
  exec("ROLLBACK");
  ASSERT_EQ(dot(".dump").kind, DotOutcome::Kind::Ok) << out.buffer;
  EXPECT_EQ(out.buffer.find("INSERT"), std::string::npos) << out.buffer;
}

}  // namespace
}  // namespace quorvel::cli::test
