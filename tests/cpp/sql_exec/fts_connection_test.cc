// Full-text search through a connection: indexed tables written by INSERT,
// matched, ranked and highlighted by SELECT.
#include "join_fixture.h"

namespace quorvel::sql {
namespace {

// Runs full-text search end to end through SQL statements, once with the index created before the
// rows are inserted and once after. Both tests use the same three documents and repeat two of the
// queries, so an index filled row by row and one built in bulk have to give the same answers.
class FtsConn : public SqlConnFixture {};

TEST_F(FtsConn, IndexedDocumentsMatchRankAndHighlight) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  ok("INSERT INTO docs VALUES (1, 'The cats sat on the mat'), (2, 'A dog chased the cat'), (3, 'Birds sing')");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('english', 'cat & mat') ORDER BY id"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(1)\nInteger(2)\n");
  // Both words reduce to the stems of "Birds sing", and their reversed order does not prevent the
  // match.
  EXPECT_EQ(rows("SELECT id FROM docs WHERE to_tsvector(body) @@ 'singing birds'"), "Integer(3)\n");
  EXPECT_EQ(rows("SELECT ts_headline(body, to_tsquery('dog')) FROM docs WHERE id = 2"),
            "Text(\"A <b>dog</b> chased the cat\")\n");
  EXPECT_EQ(rows("SELECT length(to_tsvector(body)) FROM docs WHERE id = 1"), "Integer(3)\n");
  // Dropped words still use up positions: "A" is 1 and "the" is 4, which leaves dog at 2, chase at
  // 3 and cat at 5.
  EXPECT_EQ(rows("SELECT to_tsvector(body)::text FROM docs WHERE id = 2"), "Text(\"'cat':5 'chase':3 'dog':2\")\n");
}

// An index built over rows that already exist answers like one filled by INSERT.
TEST_F(FtsConn, IndexBuiltOverExistingRows) {
  ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  ok("INSERT INTO docs VALUES (1, 'The cats sat on the mat'), (2, 'A dog chased the cat'), (3, 'Birds sing')");
  ok("CREATE INDEX docs_body ON docs USING fts (body)");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('english', 'cat & mat') ORDER BY id"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(1)\nInteger(2)\n");
  // Deleting the row must also end its matches through entries that the index build wrote, not an
  // INSERT.
  ok("DELETE FROM docs WHERE id = 1");
  EXPECT_EQ(rows("SELECT id FROM docs WHERE body @@ to_tsquery('cats') ORDER BY id"), "Integer(2)\n");
}

}  // namespace
}  // namespace quorvel::sql
