/*
 * Evaluates SQL text through the full text functions and the @@ and || operators and compares each
 * rendered result with an expected string. Each test fills a table of SQL and expected-text pairs
 * and hands it to one helper, which registers the full text support and then passes the table to
 * the shared case checker. Failures are compared as text too, so the wording of an error message
 * is part of what these tests fix.
 */
#include "eval_fixture.h"
#include "sql/fts/register.h"

namespace quorvel::sql::testing {
namespace {

// Registration comes before any case is evaluated and is repeated on each call, so a test also
// works when it is run alone. It must therefore tolerate being repeated within one process. The
// row defaults to an empty one because the tables here refer to no columns.
void expect_fts_cases(std::span<const Case> cases, const TestRow& row = {}) {
  register_full_text_values();
  expect_cases(cases, row);
}

// Stop words are dropped but still use up a position: in 'The cats are running', cat stays at 2
// and run at 4. The simple configuration keeps 'the' and does no stemming, and lexemes print in
// sorted order, not input order. The pg_catalog. prefix is accepted for english but is an error
// for simple.
TEST(FullTextFunctions, Constructors) {
  // The phrase distance comes from the original positions: in 'cat on the mat', cat is at 1 and
  // mat at 4, hence <3>. In the web form a leading minus becomes !, quoted words are joined by
  // <->, and "or" binds more loosely than the implied &. A stop word as an operand is an error in
  // to_tsquery, while the web form fails only once nothing is left.
  const Case cases[] = {
      {"to_tsvector('The cats are running')::text", "Text(\"'cat':2 'run':4\")"},
      {"to_tsvector('simple', 'The cats')::text", "Text(\"'cats':2 'the':1\")"},
      {"to_tsvector('SIMPLE', 'x')::text", "Text(\"'x':1\")"},
      {"to_tsvector('pg_catalog.english', 'Dogs')::text", "Text(\"'dog':1\")"},
      {"to_tsvector('pg_catalog.simple', 'x')", "error: unsupported: unknown text search configuration: pg_catalog.simple"},
      {"to_tsvector(NULL)", "Null"},
      {"to_tsvector('english', NULL)", "Null"},
      {"to_tsvector(42)", "error: type mismatch: expected TEXT, got INTEGER"},
      {"to_tsquery('a', 'b', 'c')", "error: invalid value: to_tsquery requires 1 or 2 arguments"},
      {"to_tsquery(1, 'a')", "error: type mismatch: expected TEXT (config), got INTEGER"},
      {"to_tsquery('english', 'Cats:*B & dogs')::text", "Text(\"'cat':*B & 'dog'\")"},
      {"to_tsquery('The & Cats')", "error: invalid value: tsquery: lexeme 'The' is a stop-word"},
      {"plainto_tsquery('simple', 'Cat cat')::text", "Text(\"'cat' & 'cat'\")"},
      {"phraseto_tsquery('cat on the mat')::text", "Text(\"'cat' <3> 'mat'\")"},
      {"websearch_to_tsquery('english', 'cats -dogs or \"big birds\"')::text",
       "Text(\"('cat' & !'dog' | 'big' <-> 'bird')\")"},
      {"websearch_to_tsquery('\"the of\"')",
       "error: invalid value: tsquery would be empty (input had only stop-words?)"},
  };
  expect_fts_cases(cases);
}

// The number in a weight error is the code of the first character: 'E' gives 69 and an empty
// string gives 0. 'AB' gives 65, the code of A, although A alone is valid, so the length is
// checked as well. Weight D is the default and is not printed, which is why setting it on dog
// turns 2A back into 2.
TEST(FullTextFunctions, Utilities) {
  // numnode counts operators as well as operands: 'a & !b' has a, &, ! and b, so 4. length counts
  // distinct lexemes, so 'a b a c' gives 3. The ts_rank case only asks for a result above zero,
  // which leaves the exact score open, while ts_rank_cd is held to 0.1.
  const Case cases[] = {
      {"strip(setweight(to_tsvector('simple', 'cat dog cat'), 'A'))::text", "Text(\"'cat' 'dog'\")"},
      {"setweight(to_tsvector('simple', 'cat dog cat'), 'a')::text", "Text(\"'cat':1A,3A 'dog':2A\")"},
      {"setweight(to_tsvector('simple', 'cat dog'), 'b', ARRAY['cat', NULL])::text", "Text(\"'cat':1B 'dog':2\")"},
      {"setweight(setweight(to_tsvector('simple', 'cat dog'), 'A'), 'D', ARRAY['dog'])::text",
       "Text(\"'cat':1A 'dog':2\")"},
      {"setweight(to_tsvector('x'), 'E')", "error: invalid value: unrecognized weight: 69"},
      {"setweight(to_tsvector('x'), 'AB')", "error: invalid value: unrecognized weight: 65"},
      {"setweight(to_tsvector('x'), '')", "error: invalid value: unrecognized weight: 0"},
      {"setweight(to_tsvector('x'), 'A', ARRAY[1])", "error: type mismatch: expected TEXT[], got INTEGER"},
      {"setweight(to_tsvector('x'), 'A', 'cat')", "error: type mismatch: expected TEXT[], got TEXT"},
      {"setweight(to_tsvector('x'))", "error: invalid value: setweight requires 2 argument(s), got 1"},
      {"setweight(to_tsvector('x'), 'A', ARRAY['x'], 1)",
       "error: invalid value: setweight requires 2 argument(s), got 4"},
      {"setweight(NULL, 'A')", "Null"},
      {"setweight('x', 'A')", "error: type mismatch: expected TSVECTOR, got TEXT"},
      {"strip('x')", "error: type mismatch: expected TSVECTOR, got TEXT"},
      {"strip(NULL)", "Null"},
      {"strip(to_tsvector('x'), 1)", "error: invalid value: strip requires 1 argument(s), got 2"},
      {"numnode(to_tsquery('simple', 'a & !b'))", "Integer(4)"},
      {"numnode(to_tsquery('simple', 'a'))", "Integer(1)"},
      {"numnode('a')", "error: type mismatch: expected TSQUERY, got TEXT"},
      {"ts_lexize('english', 'the')", "Null"},
      {"ts_lexize('english', 'Running')", "Text(\"run\")"},
      {"ts_lexize('simple', 'Running')", "Text(\"running\")"},
      {"ts_lexize('simple')", "error: invalid value: ts_lexize requires 2 arguments (config, word)"},
      {"ts_lexize(1, 'a')", "error: type mismatch: expected TEXT (config), got INTEGER"},
      {"ts_lexize('simple', 1)", "error: type mismatch: expected TEXT (word), got INTEGER"},
      {"length(to_tsvector('simple', 'a b a c'))", "Integer(3)"},
      {"ts_rank(to_tsvector('simple', 'cat dog'), to_tsquery('simple', 'cat & dog'), 32) > 0", "Boolean(true)"},
      {"ts_rank_cd(to_tsvector('simple', 'cat dog'), to_tsquery('simple', 'cat & dog'))", "Real(0.1)"},
      {"ts_rank(to_tsvector('x'), to_tsquery('x'), 1.5)", "error: type mismatch: expected INTEGER (norm), got REAL"},
      {"ts_headline('The cats sat', to_tsquery('cat'))", "Text(\"The <b>cats</b> sat\")"},
      {"ts_headline('simple', 'a cat', to_tsquery('cat'), 'opts')", "Text(\"a <b>cat</b>\")"},
  };
  expect_fts_cases(cases);
}

// A text operand is converted to whatever the other side needs: a document on the left, a query on
// the right. The query form requires the words but not their order, so 'sleeping cat' matches
// 'cats sleep'. A tsquery on the left with text on the right is the one pairing with a tsquery
// here that is a type error.
TEST(FullTextOperators, MatchAndConcatenation) {
  // In the || cases the positions of a shared lexeme are merged as they stand: a is at 1 on the
  // left and at 2 on the right, giving 1,2, and c keeps its 1. A stripped operand adds the lexeme
  // without positions, so x keeps only the 1 from the left.
  const Case cases[] = {
      {"to_tsvector('english', 'cat on the mat') @@ to_tsquery('english', 'cat <3> mat')", "Boolean(true)"},
      {"to_tsvector('english', 'cat on the mat') @@ to_tsquery('english', 'cat <-> mat')", "Boolean(false)"},
      {"to_tsquery('cats') @@ to_tsvector('Cats sleep')", "Boolean(true)"},
      {"'The cats sleep' @@ to_tsquery('cat')", "Boolean(true)"},
      {"to_tsvector('cats sleep') @@ 'sleeping cat'", "Boolean(true)"},
      {"'cats are sleeping' @@ 'the sleeping cats'", "Boolean(true)"},
      {"'cats' @@ 'dogs'", "Boolean(false)"},
      {"NULL @@ to_tsquery('cat')", "Null"},
      {"to_tsquery('cat') @@ 'cat'",
       "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got TSQUERY @@ TEXT"},
      {"5 @@ 'a'", "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got INTEGER @@ TEXT"},
      {"'a' @@ 'the'", "error: invalid value: tsquery would be empty (input had only stop-words?)"},
      {"(to_tsvector('simple', 'a b') || to_tsvector('simple', 'c a'))::text", "Text(\"'a':1,2 'b':2 'c':1\")"},
      {"(to_tsvector('simple', 'x') || strip(to_tsvector('simple', 'x y')))::text", "Text(\"'x':1 'y'\")"},
  };
  expect_fts_cases(cases);
}

}  // namespace
}  // namespace quorvel::sql::testing
