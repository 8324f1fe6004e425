// The compiled UPDATE and DELETE plans against the general executor: every
// statement runs on a table the plans serve directly and on its twin, whose
// UPDATE and DELETE triggers (which never fire) send every statement through
// the general row-change path. Counts, returned rows, errors and the rows
// left behind must agree, inside one explicit transaction so that a failed
// statement must also leave the transaction usable and unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using Lines = std::vector<std::string>;

struct Case {
  const char* sql;  // "@" stands for the table
  std::vector<Value> params;
};

class FastVsGeneral : public DmlDb {
 protected:
  // Creates `f<name>` and its twin `g<name>` with the same columns.
  void create_pair(const std::string& name, const std::string& columns) {
    for (const char* side : {"f", "g"}) ok("CREATE TABLE " + std::string(side) + name + " " + columns);
    const std::string twin = "g" + name;
    ok("CREATE TRIGGER " + twin + "_u BEFORE UPDATE ON " + twin + " FOR EACH ROW WHEN (1 = 0) BEGIN DELETE FROM " +
       twin + " WHERE 1 = 0; END");
    ok("CREATE TRIGGER " + twin + "_d BEFORE DELETE ON " + twin + " FOR EACH ROW WHEN (1 = 0) BEGIN DELETE FROM " +
       twin + " WHERE 1 = 0; END");
  }

  // The outcome of one statement: its error, its count or its rows.
  std::string outcome(const std::string& sql, const std::vector<Value>& params) {
    auto r = conn_->execute(sql, params);
    if (!r) return "error: " + r.error().text();
    if (r->is_rows_affected()) return "affected " + std::to_string(r->affected());
    if (!r->is_rows()) return "ok";
    std::string out;
    for (const std::string& c : r->query().columns) out += c + ",";
    for (std::span<const Value> row : r->query().rows) {
      out += "|";
      for (const Value& v : row) out += v.debug() + " ";
    }
    return out;
  }

  // Runs each case on both tables and compares outcomes and table contents
  // after every statement.
  void run(const std::string& name, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string sides[2];
      for (int i = 0; i < 2; ++i) {
        std::string text = c.sql;
        const std::string table = (i == 0 ? "f" : "g") + name;
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + table.size())) {
          text.replace(at, 1, table);
        }
        sides[i] = outcome(text, c.params);
      }
      EXPECT_EQ(sides[0], sides[1]) << c.sql;
      EXPECT_EQ(text("SELECT * FROM f" + name), text("SELECT * FROM g" + name)) << "after " << c.sql;
    }
  }
};

TEST_F(FastVsGeneral, UpdateAndDeleteFormsMatch) {
  // `p`: fixed-width NOT NULL columns (leaf rewrites of key ranges), column
  // rewrites of single slots. `s`: a STORED generated column (the record is
  // rebuilt whole). `c`: a two-column key (no key source, first-column ranges).
  create_pair("p", "(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, r REAL NOT NULL, b INTEGER, s TEXT)");
  create_pair("s", "(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER, "
                   "g INTEGER NOT NULL GENERATED ALWAYS AS (a * 2 + 1) STORED)");
  create_pair("c", "(k1 INTEGER, k2 TEXT, n INTEGER NOT NULL, PRIMARY KEY (k1, k2))");
  for (const char* side : {"f", "g"}) {
    const std::string s(side);
    for (int i = 1; i <= 9; ++i) {
      ok("INSERT INTO " + s + "p VALUES ($1, $2, 1.5, $3, 'x')",
         {Value::integer(i), Value::integer(i * 10), i % 3 == 0 ? Value() : Value::integer(i)});
      ok("INSERT INTO " + s + "s (id, a, b) VALUES ($1, $2, $3)", {Value::integer(i), Value::integer(i), Value()});
      ok("INSERT INTO " + s + "c VALUES ($1, $2, $3)",
         {Value::integer(i % 4), Value::text(std::string(1, static_cast<char>('a' + i))), Value::integer(i)});
    }
    ok("INSERT INTO " + s + "p VALUES (10, 9223372036854775807, 0.0, NULL, NULL)");
    // A record too large for a leaf cell lives in an overflow chain.
    ok("INSERT INTO " + s + "p VALUES (11, 11, 0.0, NULL, $1)", {Value::text(std::string(20000, 'o'))});
  }
  ok("BEGIN");
  run("p", {
               {"UPDATE @ SET a = a + 1 WHERE id = $1", {Value::integer(3)}},
               {"UPDATE @ SET a = a + 1 WHERE id = $1", {Value::integer(99)}},
               {"UPDATE @ SET a = a + 1 WHERE id = 'x'", {}},  // not a key: the access path decides
               {"UPDATE @ SET a = a * 2 WHERE id >= $1 AND id < $2", {Value::integer(2), Value::integer(6)}},
               {"UPDATE @ SET r = r + a, a = a - 1 WHERE id > 6 AND id <= 9", {}},
               {"UPDATE @ SET a = 7 WHERE id = abs(-4)", {}},  // exact key lookup without a key source
               {"UPDATE @ SET s = s || 'yy' WHERE id BETWEEN 2 AND 5", {}},
               {"UPDATE @ SET b = id * 100 + a WHERE id > 3 AND a > 60", {}},  // range plus a residual filter
               {"UPDATE @ SET b = b + 1, s = NULL WHERE b IS NOT NULL", {}},
               {"UPDATE @ SET a = b, b = a WHERE id IN (1, 2)", {}},
               {"UPDATE @ SET a = a + 1 WHERE id >= 8 AND id < 11", {}},  // the last row overflows
               {"UPDATE @ SET a = a * 3, r = -r WHERE id > 10", {}},        // an overflow-chain record
               {"UPDATE @ SET s = s || 'z' WHERE id = $1", {Value::integer(11)}},
               {"UPDATE @ SET a = NULL WHERE id > 5 AND id < 8", {}},
               {"UPDATE @ SET a = b WHERE id >= 1 AND id <= 3", {}},  // id 3 has b NULL
               {"UPDATE @ SET a = 'abc' WHERE id < 3", {}},
               {"UPDATE @ SET a = 0 WHERE id > 100", {}},
               {"UPDATE @ SET r = 2.5", {}},
               {"UPDATE @ SET a = a + 1 WHERE id = $1 RETURNING id, a, s", {Value::integer(5)}},
               {"UPDATE @ SET a = a + 1 WHERE id > $1 RETURNING id, a", {Value::integer(7)}},
               // Rows written before the column existed are rewritten out of
               // their leaf cells; the others in place.
               {"ALTER TABLE @ ADD COLUMN d INTEGER DEFAULT 7", {}},
               {"UPDATE @ SET a = a + d WHERE id >= 2 AND id <= 4", {}},
               {"UPDATE @ SET d = d + 1 WHERE id = $1", {Value::integer(5)}},
               {"DELETE FROM @ WHERE id = $1", {Value::integer(9)}},
               {"DELETE FROM @ WHERE id = $1 RETURNING *", {Value::integer(8)}},
               {"DELETE FROM @ WHERE id > $1 AND id <= 3", {Value::integer(1)}},
               {"DELETE FROM @ WHERE id = 'x'", {}},
           });
  run("s", {
               {"UPDATE @ SET a = a * 3 WHERE id = $1", {Value::integer(2)}},
               {"UPDATE @ SET a = a + 1 WHERE id >= 4 AND id < 8", {}},
               {"UPDATE @ SET a = 4611686018427387904 WHERE id > 7", {}},  // g overflows
               {"UPDATE @ SET b = a, a = 0 WHERE id < 4", {}},
               {"UPDATE @ SET b = g WHERE id > 5", {}},
               {"UPDATE @ SET a = a - 1 WHERE b IS NULL RETURNING g", {}},
           });
  run("c", {
               {"UPDATE @ SET n = n + 1 WHERE k1 = 2 AND k2 = 'g'", {}},
               {"UPDATE @ SET n = n * 10 WHERE k1 >= 2", {}},
               {"UPDATE @ SET n = k1 WHERE k2 > 'e'", {}},
               {"UPDATE @ SET n = NULL WHERE k1 = 3", {}},
               {"UPDATE @ SET n = -n", {}},
               {"DELETE FROM @ WHERE k1 = 1", {}},
           });
  ok("COMMIT");
  for (const char* t : {"fp", "gp", "fs", "gs", "fc", "gc"}) expect_consistent(t);
  EXPECT_EQ(text("SELECT id, a, d FROM fp WHERE id <= 4 ORDER BY id"), (Lines{"1|2|7", "4|14|7"}));
}

// A VIRTUAL column is computed over the new row by the general executor:
// its overflow, or NULL into its NOT NULL, refuses the UPDATE on both paths.
TEST_F(FastVsGeneral, VirtualColumnsRefuseRowsOnBothPaths) {
  create_pair("v", "(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, "
                   "v INTEGER GENERATED ALWAYS AS (a * 4611686018427387904) VIRTUAL, "
                   "w INTEGER NOT NULL GENERATED ALWAYS AS (CASE WHEN a < 0 THEN NULL ELSE a END) VIRTUAL)");
  for (const char* t : {"fv", "gv"}) ok(std::string("INSERT INTO ") + t + " (id, a) VALUES (1, 0), (2, 1), (3, 0)");
  run("v", {
               {"UPDATE @ SET a = 2 WHERE id = $1", {Value::integer(1)}},
               {"UPDATE @ SET a = -1 WHERE id = $1", {Value::integer(3)}},
               {"UPDATE @ SET a = a + 1 WHERE id >= 1 AND id < 3", {}},
               {"UPDATE @ SET a = a - 1 WHERE id >= $1", {Value::integer(2)}},
               {"UPDATE @ SET a = a - 1 WHERE id = 2", {}},
           });
  EXPECT_EQ(text("SELECT id, a, v, w FROM fv ORDER BY id"), (Lines{"1|0|0|0", "2|0|0|0", "3|0|0|0"}));
  // Without a column list the values go to every column, and a generated
  // column cannot take one.
  EXPECT_EQ(err("INSERT INTO fv VALUES (4, 1, 2, 1)"), "cannot insert into generated column 'v'");
}

}  // namespace
}  // namespace quorvel::sql::update_test
