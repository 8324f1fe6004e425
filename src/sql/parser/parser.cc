/*
 * Reads a token list by recursive descent into syntax trees, with precedence climbing for
 * expressions and set operations. Control enters mainly through parse_sql and parse_expr_text,
 * which tokenize, build a Parser and turn a thrown Fail into a returned error; the parse methods
 * beneath them throw and move the shared index pos_ forward. Where two readings are possible, a
 * method saves pos_, tries one and goes back for the other, but lets a failure marked too_deep
 * pass. DepthGuard and ChainDepth keep counters shared by all nested reads, which bounds both the
 * call depth and the height of the tree. Statements outside the grammar are reread from their
 * first token and kept as text.
 */
#include "sql/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace quorvel::sql {

using namespace ast;

namespace {

std::string upper(std::string_view s) {
  // Only ASCII letters change and the locale plays no part, so other bytes of a UTF-8 word come
  // through as they are. Callers compare the result with upper-case literals.
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

template <std::size_t N>
bool in_list(std::string_view w, const std::array<std::string_view, N>& list) {
  for (auto k : list)
    if (keyword_ieq(w, k)) return true;
  return false;
}

// Words that end an expression or a FROM item instead of being read as an
// implicit alias.
constexpr std::array<std::string_view, 62> kReservedForAlias = {
    "SELECT",  "FROM",      "WHERE",     "GROUP",   "HAVING",    "ORDER",    "LIMIT",   "OFFSET",  "FETCH",
    "UNION",   "EXCEPT",    "INTERSECT", "JOIN",    "INNER",     "LEFT",     "RIGHT",   "FULL",    "CROSS",
    "NATURAL", "OUTER",     "ON",        "USING",   "WINDOW",    "FOR",      "RETURNING", "INTO",  "SET",
    "WITH",    "LATERAL",   "AS",        "WHEN",    "THEN",      "ELSE",     "END",     "AND",     "OR",
    "NOT",     "VALUES",    "CASE",      "DISTINCT", "ALL",      "ANY",      "SOME",    "IS",      "IN",
    "BETWEEN", "LIKE",      "ILIKE",     "SIMILAR", "COLLATE",   "ASC",      "DESC",    "NULLS",   "DEFAULT",
    "TABLESAMPLE", "QUALIFY", "PARTITION", "ROWS",   "RANGE",     "GROUPS",   "OVER",    "FILTER"};

// Words that cannot begin an expression as a plain identifier.
constexpr std::array<std::string_view, 32> kReservedInExpr = {
    "ALL", "DISTINCT", "SELECT", "FROM",   "WHERE",  "GROUP", "HAVING", "ORDER", "LIMIT",  "OFFSET",    "UNION",  "EXCEPT",
    "INTERSECT", "JOIN", "ON",    "USING", "WHEN",   "THEN",  "ELSE",   "END",       "AND",    "OR",
    "AS",     "IS",     "IN",     "BETWEEN", "LIKE", "ILIKE", "INTO",   "RETURNING", "WINDOW", "DEFAULT"};

// Shared by INTERVAL literals and the INTERVAL data type; a word outside the list is left unread
// by parse_interval.
constexpr std::array<std::string_view, 22> kIntervalFields = {
    "YEAR",   "MONTH",       "WEEK",         "DAY",         "HOUR",        "MINUTE",       "SECOND",  "DECADE",
    "CENTURY", "MILLENNIUM", "MILLISECOND",  "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "NANOSECOND",
    "NANOSECONDS", "EPOCH", "YEARS",        "MONTHS",      "DAYS",        "HOURS",        "MINUTES"};

// Built-in type names the grammar knows; any other name is a custom type.
constexpr std::array<std::string_view, 64> kTypeWords = {
    "TINYINT",  "SMALLINT", "INT2",      "INT",        "INT4",      "INTEGER",  "INT8",     "BIGINT",
    "FLOAT",    "FLOAT4",   "FLOAT8",    "FLOAT32",    "FLOAT64",   "REAL",     "DOUBLE",   "TEXT",
    "STRING",   "VARCHAR",  "NVARCHAR",  "CHAR",       "CHARACTER", "BLOB",     "BYTEA",    "BOOLEAN",
    "BOOL",     "TIME",     "TIMETZ",    "DATE",       "TIMESTAMP", "TIMESTAMPTZ", "INTERVAL", "JSON",
    "JSONB",    "TSVECTOR", "TSQUERY",   "NUMERIC",    "DECIMAL",   "DEC",      "UUID",     "CLOB",
    "BINARY",   "VARBINARY", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB",  "BYTES",    "TINYTEXT", "MEDIUMTEXT",
    "LONGTEXT", "MEDIUMINT", "INT16",    "INT32",      "INT64",     "INT128",   "HUGEINT",  "UINT8",
    "UINT16",   "UINT32",   "UINT64",    "DATETIME",   "XML",       "MONEY",    "SERIAL",   "BIGSERIAL"};

// next_precedence gives these the comparison level. An operator that none of its groups names
// falls to kPgOther instead.
constexpr std::array<std::string_view, 16> kEqOps = {"=",  "==",  "<>",  "!=",  "<",   ">",  "<=",  ">=",
                                                     "<=>", ":=", "~",   "~*",  "!~",  "!~*", "~~", "~~*"};

// A statement that opens with one of these is not analysed: parse_statement hands it to
// parse_other, which keeps its tokens as text.
constexpr std::array<std::string_view, 33> kOtherStatementWords = {
    "SHOW",   "COPY",    "GRANT",      "REVOKE", "VACUUM",  "ANALYZE", "COMMENT",  "DESCRIBE", "DESC",
    "LOCK",   "CALL",    "DECLARE",    "FETCH",  "CLOSE",   "PREPARE", "EXECUTE",  "DEALLOCATE", "LISTEN",
    "NOTIFY", "UNLISTEN", "DISCARD",   "RESET",  "CHECKPOINT", "CLUSTER", "MERGE", "REINDEX",  "ATTACH",
    "DETACH", "PRAGMA",  "USE",        "LOAD",   "DO",      "REFRESH"};

bool kw_is(std::string_view w, Keyword kw) { return kw.matches(w); }

// A quoted word never matches, so "select" in double quotes remains a name wherever keywords are
// tested.
bool word_is(const Token& t, Keyword kw) { return t.kind == TokKind::Word && t.quote == 0 && kw.matches(t.text); }

// Keyword classes of unquoted words, looked up once per token.
namespace kwc {
// The classes are separate bits because a word may be in several lists: SELECT is reserved both as
// an alias and in expressions, which with kClassified makes 1 | 2 | 128 = 131.
constexpr std::uint8_t kAliasReserved = 1;
constexpr std::uint8_t kExprReserved = 2;
constexpr std::uint8_t kTypeWord = 4;
constexpr std::uint8_t kNoParenFunction = 8;
constexpr std::uint8_t kClassified = 128;
}  // namespace kwc

// Names that are calls even without parentheses; parse_prefix turns them into a Function with
// parens set to false.
constexpr std::array<std::string_view, 8> kNoParen = {"CURRENT_DATE", "CURRENT_TIME",   "CURRENT_TIMESTAMP",
                                                      "LOCALTIME",    "LOCALTIMESTAMP", "CURRENT_USER",
                                                      "SESSION_USER", "CURRENT_CATALOG"};

// The word lists are keywords too: a name spelt like one is written quoted.
static_assert(all_keywords(kReservedForAlias) && all_keywords(kReservedInExpr) && all_keywords(kIntervalFields) &&
              all_keywords(kTypeWords) && all_keywords(kOtherStatementWords) && all_keywords(kNoParen));

std::uint8_t classify_word(std::string_view w) {
  // Built on the first call and only read afterwards. C++ runs the initialiser of a local static
  // once even when several threads arrive together.
  static const std::unordered_map<std::string, std::uint8_t> table = [] {
    std::unordered_map<std::string, std::uint8_t> m;
    for (auto k : kReservedForAlias) m[std::string(k)] |= kwc::kAliasReserved;
    for (auto k : kReservedInExpr) m[std::string(k)] |= kwc::kExprReserved;
    for (auto k : kTypeWords) m[std::string(k)] |= kwc::kTypeWord;
    for (auto k : kNoParen) m[std::string(k)] |= kwc::kNoParenFunction;
    return m;
  }();
  // The limit is the size of `buf`, which the loop below fills without further checks. The longest
  // listed word, CURRENT_TIMESTAMP, has 17 characters, so a longer word than 24 is in no list.
  if (w.size() > 24) return kwc::kClassified;
  char buf[24];
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  auto it = table.find(std::string(buf, w.size()));
  // A word found in no list still gets kClassified, so its class is not zero.
  return static_cast<std::uint8_t>(kwc::kClassified | (it == table.end() ? 0 : it->second));
}


// Whether a token is written directly after the previous one when a statement
// is kept as token text; the choice never merges two tokens into one.
bool glue(const Token* prev, const Token& t) {
  if (!prev) return true;
  if (t.kind == TokKind::Comma || t.kind == TokKind::RParen || t.kind == TokKind::RBracket) return true;
  if (prev->kind == TokKind::LParen || prev->kind == TokKind::LBracket) return true;
  if (t.kind == TokKind::Period && prev->kind == TokKind::Word) return true;
  // Together with the line above this writes a qualified name or wildcard, such as s.t or t.*,
  // without spaces around the period.
  if (prev->kind == TokKind::Period && (t.kind == TokKind::Word || t.kind == TokKind::Op)) return true;
  // ":" then "::" would read back as "::" then ":".
  if (t.kind == TokKind::DoubleColon) return prev->kind != TokKind::Colon;
  if (prev->kind == TokKind::DoubleColon && t.kind == TokKind::Word) return true;
  // An opening parenthesis after a word follows the spacing of the source, so f(x) and IN (x) are
  // both written back the way they stood.
  return t.kind == TokKind::LParen && !t.space_before && prev->kind == TokKind::Word;
}

// Appends a token to a statement kept as token text.
void append_token(std::string& out, const Token*& prev, const Token& t) {
  if (!glue(prev, t)) out.push_back(' ');
  out += token_to_string(t);
  // `prev` keeps a pointer, so the token has to outlive the next call. Tokens held in toks_ do, as
  // that list is not changed while parsing.
  prev = &t;
}

}  // namespace

// Counts one nested read for as long as the object lives. Being a local variable, it lowers the
// counters on a normal return as well as when a thrown Fail unwinds the stack.
struct DepthGuard {
  Parser& p;
  explicit DepthGuard(Parser& parser) : p(parser) {
    // Both limits are tested before either counter is raised. A constructor that throws gets no
    // destructor call, so raising them first would leave them too high for code that catches the
    // failure and goes on.
    if (p.depth_ >= kRecursionLimit || p.tree_depth_ >= kTreeDepthLimit)
      throw Parser::Fail{ParserError{"recursion limit exceeded"}, true};
    ++p.depth_;
    ++p.tree_depth_;
  }
  ~DepthGuard() {
    --p.depth_;
    --p.tree_depth_;
  }
};

// Each operator that extends a left-deep chain (a + b + c ..., a UNION b
// UNION c ...) deepens the tree by one without a recursive call here, while
// every later walk over the tree (conversion, binding, rendering, evaluation)
// recurses once per level: the links count against the tree depth limit.
struct ChainDepth {
  Parser& p;
  // Counted so that the destructor gives back just what this chain added and leaves the levels of
  // enclosing reads alone.
  int links = 0;
  explicit ChainDepth(Parser& parser) : p(parser) {}
  // A copy would take the same links off tree_depth_ a second time when destroyed.
  ChainDepth(const ChainDepth&) = delete;
  ChainDepth& operator=(const ChainDepth&) = delete;
  // Called once for each operator, before its node is built: a + b + c makes two links. They stay
  // counted until the whole chain has been read, so later operands start from the greater depth.
  void link() {
    if (p.tree_depth_ >= kTreeDepthLimit) throw Parser::Fail{ParserError{"recursion limit exceeded"}, true};
    ++p.tree_depth_;
    ++links;
  }
  ~ChainDepth() { p.tree_depth_ -= links; }
};

Parser::Parser(const Dialect& dialect, std::vector<Token> tokens) : dialect_(dialect), toks_(std::move(tokens)) {
  // Makes sure the list is not empty and has a token to rest on at its end, which next() needs
  // when it returns back().
  if (toks_.empty() || toks_.back().kind != TokKind::Eof) toks_.push_back(Token{});
  // Quoted words are left unclassified, so a name in double quotes is not taken as reserved or as
  // a type word.
  for (Token& t : toks_)
    if (t.kind == TokKind::Word && !t.quote) t.kw = classify_word(t.text);
}

const Token& Parser::next() {
  // The index stops at the last token, so reading on at the end gives that token again instead of
  // running off the list.
  if (pos_ + 1 < toks_.size()) return toks_[pos_++];
  return toks_.back();
}

bool Parser::peek_keyword(Keyword kw, std::size_t k) const { return word_is(peek(k), kw); }

bool Parser::parse_keyword(Keyword kw) {
  if (!peek_keyword(kw)) return false;
  ++pos_;
  return true;
}

bool Parser::parse_keywords(std::initializer_list<Keyword> kws) {
  // All or nothing: pos_ moves only after the whole sequence has matched. That lets a caller test
  // ON CONFLICT and then ON DUPLICATE KEY UPDATE from the same place.
  std::size_t k = 0;
  for (auto kw : kws)
    if (!peek_keyword(kw, k++)) return false;
  pos_ += kws.size();
  return true;
}

ParserError Parser::error_expected(std::string_view what) const {
  // Reports the token at pos_, so it has to be called before the offending token is consumed.
  const Token& t = peek();
  return ParserError{fmt::format("Expected: {}, found: {} {}", what, token_to_string(t), position_text({t.line, t.col}))};
}

// Does not return. The Fail it throws ends up in parse_sql, parse_expr_text, a try_ method or one
// of the places that try a second reading.
void Parser::fail_expected(std::string_view what) const { throw Fail{error_expected(what)}; }

void Parser::expect_keyword(Keyword kw) {
  if (!parse_keyword(kw)) fail_expected(kw.text());
}

void Parser::expect(TokKind k, std::string_view what) {
  if (peek().kind != k) fail_expected(what);
  ++pos_;
}

bool Parser::consume(TokKind k) {
  if (peek().kind != k) return false;
  ++pos_;
  return true;
}

bool Parser::peek_op(std::string_view op, std::size_t k) const {
  const Token& t = peek(k);
  return t.kind == TokKind::Op && t.text == op;
}

bool Parser::consume_op(std::string_view op) {
  if (!peek_op(op)) return false;
  ++pos_;
  return true;
}

std::expected<ObjectName, ParserError> Parser::try_parse_object_name() {
  // Gives callers that do not catch Fail, such as preparse_reindex, the same error as a returned
  // value.
  try {
    return parse_object_name();
  } catch (Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<Expr, ParserError> Parser::try_parse_subexpr(int precedence) {
  // A failure leaves pos_ where the reading stopped; it is not put back to the start of the
  // expression.
  try {
    return parse_subexpr(precedence);
  } catch (Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<std::vector<Statement>, ParserError> Parser::parse_sql(const Dialect& dialect, std::string_view sql) {
  std::optional<TextPosition> unused;
  return parse_sql(dialect, sql, unused);
}

std::expected<std::vector<Statement>, ParserError> Parser::parse_sql(const Dialect& dialect, std::string_view sql,
                                                                     std::optional<TextPosition>& trigger_body) {
  // Cleared first, because a tokenizer error returns before a Parser exists and would otherwise
  // leave the caller's earlier position in place.
  trigger_body.reset();
  auto toks = tokenize(sql, dialect);
  if (!toks) return std::unexpected(toks.error());
  Parser p(dialect, std::move(*toks));
  try {
    auto read = p.parse_statements();
    trigger_body = p.trigger_body_;
    return read;
  } catch (Fail& f) {
    // Copied on the failing path too: the place where a trigger body opened is known even when the
    // body itself does not parse.
    trigger_body = p.trigger_body_;
    return std::unexpected(std::move(f.error));
  }
}

std::expected<Expr, ParserError> Parser::parse_expr_text(const Dialect& dialect, std::string_view sql) {
  auto toks = tokenize(sql, dialect);
  if (!toks) return std::unexpected(toks.error());
  Parser p(dialect, std::move(*toks));
  try {
    Expr e = p.parse_expr();
    // The expression must use up the whole text. In "a b" the parser reads a, stops because b is
    // no operator, and fails here.
    if (!p.at_end()) p.fail_expected("end of expression");
    return e;
  } catch (Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

Ident Parser::parse_identifier() {
  const Token& t = peek();
  // Any word will do, reserved or not. A caller for which a keyword must not become a name has to
  // test for it before the call.
  if (t.kind != TokKind::Word) fail_expected("identifier");
  Ident id{t.text, t.quote};
  ++pos_;
  return id;
}

ObjectName Parser::parse_object_name() {
  ObjectName name;
  name.push_back(parse_identifier());
  // The period is taken only when a word follows it, so t.* yields the name t and leaves ".*" for
  // the wildcard tests in parse_prefix.
  while (peek().kind == TokKind::Period && peek(1).kind == TokKind::Word) {
    ++pos_;
    name.push_back(parse_identifier());
  }
  return name;
}

std::vector<Ident> Parser::parse_paren_idents() {
  expect(TokKind::LParen, "(");
  std::vector<Ident> out;
  // An empty pair of parentheses is accepted and gives an empty list; whether that makes sense is
  // not decided here.
  if (consume(TokKind::RParen)) return out;
  do {
    out.push_back(parse_identifier());
  } while (consume(TokKind::Comma));
  expect(TokKind::RParen, ")");
  return out;
}

bool Parser::is_reserved_for_alias(const Token& t) const {
  return t.kind == TokKind::Word && t.quote == 0 && (t.kw & kwc::kAliasReserved);
}

std::optional<Ident> Parser::parse_optional_alias() {
  // After AS any word is an alias. Without AS the word must not be in kReservedForAlias, or FROM t
  // WHERE would name the table WHERE.
  if (parse_keyword("AS")) return parse_identifier();
  const Token& t = peek();
  // MINUS before a query is the set operator.
  if (word_is(t, "MINUS") && (peek_query_start(1) || peek(1).kind == TokKind::LParen)) return std::nullopt;
  if (t.kind == TokKind::Word && !is_reserved_for_alias(t)) return parse_identifier();
  return std::nullopt;
}

// ---------------------------------------------------------------- statements

std::vector<Statement> Parser::parse_statements() {
  std::vector<Statement> out;
  while (true) {
    // Empty statements are skipped, so ";;" gives an empty list and no error.
    while (consume(TokKind::Semicolon)) {
    }
    if (at_end()) break;
    out.push_back(parse_statement());
    // A statement ends where its grammar stops matching, which may be too early. Requiring a
    // semicolon or the end here turns the leftover words into an error.
    if (!at_end() && peek().kind != TokKind::Semicolon) fail_expected("end of statement");
  }
  return out;
}

Statement Parser::parse_statement() {
  // Statements nest through EXPLAIN, trigger bodies and queries that contain INSERT, UPDATE or
  // DELETE, so each one counts as a level.
  DepthGuard guard(*this);
  const Token& t = peek();
  // Kept so that a form the grammar does not cover can be read again from its first word by
  // parse_other.
  std::size_t start = pos_;
  // Queries come before the word tests because they may open with a parenthesis, which is not a
  // word.
  if (t.kind == TokKind::LParen || peek_query_start()) return Statement{parse_query()};
  if (t.kind != TokKind::Word || t.quote) fail_expected("an SQL statement");
  if (parse_keyword("INSERT")) return Statement{parse_insert(false)};
  // REPLACE opens a statement only in front of INTO. The second keyword is left for parse_insert,
  // which reads it as it does after INSERT.
  if (peek_keyword("REPLACE") && peek_keyword("INTO", 1)) {
    ++pos_;
    return Statement{parse_insert(true)};
  }
  if (parse_keyword("UPDATE")) return Statement{parse_update()};
  if (parse_keyword("DELETE")) return Statement{parse_delete()};
  if (parse_keyword("CREATE")) {
    Statement s = parse_create();
    // An OtherStatement from parse_create is only a signal and holds no text. parse_other goes
    // back to `start`, so it does not matter how many tokens were read before the form turned out
    // to be unknown; ALTER, DROP and SET use the same signal.
    if (std::holds_alternative<OtherStatement>(s.node)) return parse_other(start);
    return s;
  }
  if (parse_keyword("ALTER")) {
    Statement s = parse_alter();
    if (std::holds_alternative<OtherStatement>(s.node)) return parse_other(start);
    return s;
  }
  if (parse_keyword("DROP")) {
    Statement s = parse_drop();
    if (std::holds_alternative<OtherStatement>(s.node)) return parse_other(start);
    return s;
  }
  if (parse_keyword("TRUNCATE")) return Statement{parse_truncate()};
  if (parse_keyword("BEGIN")) return Statement{parse_begin(false)};
  if (parse_keyword("START")) {
    expect_keyword("TRANSACTION");
    return Statement{parse_begin(true)};
  }
  if (peek_keyword("COMMIT") || peek_keyword("END")) {
    Commit c;
    c.end = peek_keyword("END");
    ++pos_;
    if (parse_keyword("WORK")) c.keyword = "WORK";
    else if (parse_keyword("TRANSACTION")) c.keyword = "TRANSACTION";
    if (parse_keyword("AND")) {
      // parse_keyword consumes NO when it is there, so AND CHAIN gives true and AND NO CHAIN gives
      // false. Without AND the member is not touched.
      c.chain = !parse_keyword("NO");
      expect_keyword("CHAIN");
    }
    return Statement{std::move(c)};
  }
  if (parse_keyword("ROLLBACK") || parse_keyword("ABORT")) {
    Rollback r;
    if (parse_keyword("WORK")) r.keyword = "WORK";
    else if (parse_keyword("TRANSACTION")) r.keyword = "TRANSACTION";
    if (parse_keyword("AND")) {
      r.chain = !parse_keyword("NO");
      expect_keyword("CHAIN");
    }
    // A savepoint name may follow TO directly; savepoint_keyword records whether SAVEPOINT stood
    // between them.
    if (parse_keyword("TO")) {
      r.savepoint_keyword = parse_keyword("SAVEPOINT");
      r.savepoint = parse_identifier();
    }
    return Statement{std::move(r)};
  }
  if (parse_keyword("SAVEPOINT")) return Statement{Savepoint{parse_identifier()}};
  if (parse_keyword("RELEASE")) {
    ReleaseSavepoint r;
    r.savepoint_keyword = parse_keyword("SAVEPOINT");
    r.name = parse_identifier();
    return Statement{std::move(r)};
  }
  if (parse_keyword("EXPLAIN")) return parse_explain();
  if (parse_keyword("SET")) {
    Statement s = parse_set();
    if (std::holds_alternative<OtherStatement>(s.node)) return parse_other(start);
    return s;
  }
  if (in_list(t.text, kOtherStatementWords)) return parse_other(start);
  fail_expected("an SQL statement");
}

// Reads every token up to the end of the statement, as normalised text.
std::string Parser::collect_until_statement_end() {
  std::string out;
  const Token* prev = nullptr;
  // Parentheses are not tracked here: the first semicolon token ends the text. Semicolons inside
  // strings are part of a string token and do not count.
  while (!at_end() && peek().kind != TokKind::Semicolon) {
    append_token(out, prev, peek());
    ++pos_;
  }
  return out;
}

Statement Parser::parse_other(std::size_t start) {
  // Steps back to the statement's first token, which undoes whatever an unfinished reading had
  // consumed.
  pos_ = start;
  return Statement{OtherStatement{collect_until_statement_end()}};
}

bool Parser::peek_query_start(std::size_t k) const {
  // TABLE counts as a query only in front of a word, as in TABLE t. The other three are enough by
  // themselves.
  return peek_keyword("SELECT", k) || peek_keyword("WITH", k) || peek_keyword("VALUES", k) ||
         (peek_keyword("TABLE", k) && peek(k + 1).kind == TokKind::Word);
}

std::vector<SelectItem> Parser::parse_returning() { return parse_select_items(); }

std::vector<Assignment> Parser::parse_assignments() {
  std::vector<Assignment> out;
  do {
    Assignment a;
    // (a, b) = (1, 2) gives one Assignment with two targets and `tuple` set, while a = 1, b = 2
    // gives two with one target each.
    if (consume(TokKind::LParen)) {
      a.tuple = true;
      do {
        a.targets.push_back(parse_object_name());
      } while (consume(TokKind::Comma));
      expect(TokKind::RParen, ")");
    } else {
      a.targets.push_back(parse_object_name());
    }
    if (!consume_op("=")) fail_expected("=");
    // A comma is not an infix operator, so the expression ends in front of it and the loop takes
    // the next assignment.
    a.value = parse_expr();
    out.push_back(std::move(a));
  } while (consume(TokKind::Comma));
  return out;
}

Insert Parser::parse_insert(bool replace) {
  Insert ins;
  ins.replace_into = replace;
  // The policy may be any word and is stored in upper case without being checked here. REPLACE
  // INTO skips this, since that form takes no OR clause.
  if (!replace && parse_keyword("OR")) {
    const Token& t = peek();
    if (t.kind != TokKind::Word) fail_expected("conflict policy");
    ins.or_policy = upper(t.text);
    ++pos_;
  }
  if (!replace && parse_keyword("IGNORE")) ins.ignore = true;
  ins.into = parse_keyword("INTO");
  ins.table_keyword = parse_keyword("TABLE");
  ins.table = parse_object_name();
  if (parse_keyword("AS")) ins.alias = parse_identifier();
  // A parenthesis opens a column list unless a query or another parenthesis comes next, so INSERT
  // INTO t (SELECT ...) and INSERT INTO t ((SELECT ...)) are left whole for parse_query.
  if (peek().kind == TokKind::LParen && !peek_query_start(1) && peek(1).kind != TokKind::LParen)
    ins.columns = parse_paren_idents();
  if (parse_keywords({"DEFAULT", "VALUES"})) {
    ins.default_values = true;
  } else {
    ins.source = Box<Query>(parse_query());
  }
  // The source query does not swallow this ON: the word is reserved as an alias, and a table
  // reference reads ON only after a join.
  if (parse_keywords({"ON", "CONFLICT"})) {
    OnConflict oc;
    // With neither a column list nor ON CONSTRAINT the target keeps its default, and DO follows
    // directly, as in ON CONFLICT DO NOTHING.
    if (peek().kind == TokKind::LParen) {
      oc.target = OnConflict::Target::Columns;
      oc.columns = parse_paren_idents();
    } else if (parse_keywords({"ON", "CONSTRAINT"})) {
      oc.target = OnConflict::Target::Constraint;
      oc.constraint = parse_object_name();
    }
    expect_keyword("DO");
    if (parse_keyword("NOTHING")) {
      oc.do_update = false;
    } else {
      expect_keyword("UPDATE");
      expect_keyword("SET");
      oc.do_update = true;
      oc.assignments = parse_assignments();
      if (parse_keyword("WHERE")) oc.where = parse_expr();
    }
    ins.on_conflict = std::move(oc);
  } else if (parse_keywords({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    ins.on_duplicate = parse_assignments();
  }
  if (parse_keyword("RETURNING")) ins.returning = parse_returning();
  return ins;
}

Update Parser::parse_update() {
  Update u;
  if (parse_keyword("OR")) {
    const Token& t = peek();
    if (t.kind != TokKind::Word) fail_expected("conflict policy");
    u.or_policy = upper(t.text);
    ++pos_;
  }
  // SET is reserved as an alias, so in UPDATE t SET a = 1 it is not read as a second name for t.
  u.table = parse_table_with_joins();
  expect_keyword("SET");
  u.assignments = parse_assignments();
  if (parse_keyword("FROM")) {
    do {
      u.from.push_back(parse_table_with_joins());
    } while (consume(TokKind::Comma));
  }
  if (parse_keyword("WHERE")) u.selection = parse_expr();
  if (parse_keyword("RETURNING")) u.returning = parse_returning();
  if (parse_keyword("LIMIT")) u.limit = parse_expr();
  return u;
}

Delete Parser::parse_delete() {
  Delete d;
  if (!peek_keyword("FROM")) {
    d.from_keyword = false;
    // DELETE t1, t2 FROM ...: the targets come first.
    if (peek().kind == TokKind::Word && !peek_keyword("FROM")) {
      // The names may be targets, as in DELETE t1, t2 FROM ..., or the tables themselves, as in
      // DELETE t WHERE .... Only a FROM after the list tells, so without one pos_ goes back and
      // the names are read again as table references with aliases and joins.
      std::size_t save = pos_;
      std::vector<ObjectName> targets;
      do {
        targets.push_back(parse_object_name());
      } while (consume(TokKind::Comma));
      if (peek_keyword("FROM")) {
        d.targets = std::move(targets);
      } else {
        pos_ = save;
      }
    }
  }
  // Turns the flag back on after a target list. Only DELETE t WHERE ..., with no FROM at all,
  // keeps it false.
  if (parse_keyword("FROM")) d.from_keyword = true;
  do {
    d.from.push_back(parse_table_with_joins());
  } while (consume(TokKind::Comma));
  if (parse_keyword("USING")) {
    do {
      d.using_.push_back(parse_table_with_joins());
    } while (consume(TokKind::Comma));
  }
  if (parse_keyword("WHERE")) d.selection = parse_expr();
  if (parse_keyword("RETURNING")) d.returning = parse_returning();
  if (parse_keywords({"ORDER", "BY"})) d.order_by = parse_order_by_list();
  if (parse_keyword("LIMIT")) d.limit = parse_expr();
  return d;
}

Statement Parser::parse_create() {
  bool or_replace = parse_keywords({"OR", "REPLACE"});
  bool temporary = parse_keyword("TEMPORARY") || parse_keyword("TEMP");
  if (parse_keyword("TABLE")) return Statement{parse_create_table(or_replace, temporary)};
  if (parse_keyword("UNIQUE")) {
    expect_keyword("INDEX");
    return Statement{parse_create_index(true)};
  }
  if (parse_keyword("INDEX")) return Statement{parse_create_index(false)};
  if (parse_keyword("VIEW")) return Statement{parse_create_view(or_replace, temporary, false)};
  if (parse_keywords({"MATERIALIZED", "VIEW"})) return Statement{parse_create_view(or_replace, temporary, true)};
  if (parse_keyword("TRIGGER")) return Statement{parse_create_trigger(or_replace)};
  if (parse_keywords({"CONSTRAINT", "TRIGGER"})) return Statement{parse_create_trigger(or_replace)};
  // No known object follows CREATE, and the empty OtherStatement makes the caller keep the
  // statement as text.
  return Statement{OtherStatement{}};
}

References Parser::parse_references() {
  References r;
  r.table = parse_object_name();
  if (peek().kind == TokKind::LParen) r.columns = parse_paren_idents();
  auto action = [&]() {
    if (parse_keyword("RESTRICT")) return RefAction::Restrict;
    if (parse_keyword("CASCADE")) return RefAction::Cascade;
    if (parse_keywords({"SET", "NULL"})) return RefAction::SetNull;
    if (parse_keywords({"SET", "DEFAULT"})) return RefAction::SetDefault;
    if (parse_keywords({"NO", "ACTION"})) return RefAction::NoAction;
    // Reached when ON DELETE or ON UPDATE is followed by none of the actions; being a throw, it
    // also spares the lambda a final return.
    fail_expected("a referential action");
  };
  // The clauses may come in any order, and a repeated one overwrites the earlier. NOT is taken
  // only together with DEFERRABLE, so the NOT NULL in REFERENCES p NOT NULL is left for
  // parse_column_def.
  while (true) {
    if (parse_keywords({"ON", "DELETE"})) {
      r.on_delete = action();
    } else if (parse_keywords({"ON", "UPDATE"})) {
      r.on_update = action();
    } else if (parse_keyword("DEFERRABLE")) {
      r.deferrable = true;
    } else if (parse_keywords({"NOT", "DEFERRABLE"})) {
      r.deferrable = false;
    } else if (parse_keywords({"INITIALLY", "DEFERRED"})) {
      r.initially_deferred = true;
    } else if (parse_keywords({"INITIALLY", "IMMEDIATE"})) {
      r.initially_deferred = false;
    } else {
      break;
    }
  }
  return r;
}

ColumnDef Parser::parse_column_def() {
  ColumnDef c;
  c.name = parse_identifier();
  c.type = parse_data_type();
  while (true) {
    ColumnOption o;
    // The name belongs to the option that follows. When none does, the last branch reports an
    // error instead of dropping the name.
    if (parse_keyword("CONSTRAINT")) o.constraint_name = parse_identifier();
    if (parse_keywords({"NOT", "NULL"})) {
      o.kind = ColumnOption::Kind::NotNull;
    } else if (parse_keyword("NULL")) {
      o.kind = ColumnOption::Kind::Null;
    } else if (parse_keyword("DEFAULT")) {
      o.kind = ColumnOption::Kind::Default;
      bool saved = in_column_definition_;
      // While the flag is set, next_precedence gives COLLATE, NOT NULL and NOTNULL no rank. In
      // DEFAULT 'x' NOT NULL the expression therefore ends at 'x', and NOT NULL is read as the
      // next option rather than as a test on the default.
      in_column_definition_ = true;
      o.expr = parse_expr();
      in_column_definition_ = saved;
    } else if (parse_keywords({"PRIMARY", "KEY"})) {
      o.kind = ColumnOption::Kind::PrimaryKey;
    } else if (parse_keyword("UNIQUE")) {
      o.kind = ColumnOption::Kind::Unique;
    } else if (parse_keyword("CHECK")) {
      o.kind = ColumnOption::Kind::Check;
      expect(TokKind::LParen, "(");
      o.expr = parse_expr();
      expect(TokKind::RParen, ")");
    } else if (parse_keyword("REFERENCES")) {
      o.kind = ColumnOption::Kind::References;
      o.references = parse_references();
    } else if (parse_keyword("COLLATE")) {
      o.kind = ColumnOption::Kind::Collate;
      o.collation = parse_object_name();
    } else if (peek_keyword("AS") && peek(1).kind == TokKind::LParen) {
      // x INT AS (expr) [STORED | VIRTUAL]: GENERATED ALWAYS AS written short.
      pos_ += 2;
      o.kind = ColumnOption::Kind::Generated;
      o.expr = parse_expr();
      expect(TokKind::RParen, ")");
      if (parse_keyword("STORED")) o.generated_storage = "STORED";
      else if (parse_keyword("VIRTUAL")) o.generated_storage = "VIRTUAL";
    } else if (auto ch = parse_constraint_characteristics(); !ch.empty()) {
      o.kind = ColumnOption::Kind::Ignored;
      // The words are joined with single spaces, so DEFERRABLE INITIALLY DEFERRED becomes one
      // Ignored option with that text.
      for (const std::string& w : ch) o.text += (o.text.empty() ? "" : " ") + w;
    } else if (parse_keyword("AUTO_INCREMENT") || parse_keyword("AUTOINCREMENT")) {
      o.kind = ColumnOption::Kind::Ignored;
      // The token before pos_ is the word just consumed, whichever of the two spellings matched.
      o.text = upper(toks_[pos_ - 1].text);
    } else if (peek_keyword("COMMENT") && peek(1).kind == TokKind::String) {
      ++pos_;
      o.kind = ColumnOption::Kind::Ignored;
      o.text = "COMMENT";
      // Reads the string alone. A full expression would go on to the words after it and take a
      // following NOT NULL for a null test.
      o.expr = parse_prefix();
    } else if (parse_keywords({"ON", "UPDATE"})) {
      o.kind = ColumnOption::Kind::Ignored;
      o.text = "ON UPDATE";
      bool saved = in_column_definition_;
      in_column_definition_ = true;
      o.expr = parse_expr();
      in_column_definition_ = saved;
    } else if (parse_keyword("GENERATED")) {
      if (parse_keyword("ALWAYS")) {
        o.always = true;
      } else {
        expect_keyword("BY");
        expect_keyword("DEFAULT");
        o.always = false;
      }
      expect_keyword("AS");
      if (parse_keyword("IDENTITY")) {
        o.kind = ColumnOption::Kind::Identity;
        if (peek().kind == TokKind::LParen) {
          // Sequence options are read and dropped: identity columns are refused.
          int depth = 0;
          // The first round takes the opening parenthesis and raises the depth to 1; the loop ends
          // on its partner. The end of the tokens is tested before each step, so an unclosed list
          // fails instead of running past the end.
          do {
            if (peek().kind == TokKind::LParen) ++depth;
            if (peek().kind == TokKind::RParen) --depth;
            if (at_end()) fail_expected(")");
            ++pos_;
          } while (depth > 0);
        }
      } else {
        o.kind = ColumnOption::Kind::Generated;
        expect(TokKind::LParen, "(");
        o.expr = parse_expr();
        expect(TokKind::RParen, ")");
        if (parse_keyword("STORED")) o.generated_storage = "STORED";
        else if (parse_keyword("VIRTUAL")) o.generated_storage = "VIRTUAL";
      }
    } else {
      // Nothing here opens a column option, so the definition is complete and the comma or
      // parenthesis is left to the caller.
      if (o.constraint_name) fail_expected("a column constraint");
      break;
    }
    c.options.push_back(std::move(o));
  }
  return c;
}

std::optional<TableConstraint> Parser::parse_optional_table_constraint() {
  // What follows may just as well be a column, so nullopt with pos_ unchanged tells the caller to
  // read one. After CONSTRAINT name there is no way back, and a missing constraint is an error.
  std::size_t save = pos_;
  TableConstraint tc;
  if (parse_keyword("CONSTRAINT")) tc.name = parse_identifier();
  if (parse_keywords({"PRIMARY", "KEY"})) {
    tc.kind = TableConstraint::Kind::PrimaryKey;
    tc.keys = parse_key_parts();
  } else if (parse_keyword("UNIQUE")) {
    tc.kind = TableConstraint::Kind::Unique;
    // The longer phrase is tried first. NULLS DISTINCT is consumed as well but leaves the flag
    // alone.
    if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) tc.nulls_not_distinct = true;
    else parse_keywords({"NULLS", "DISTINCT"});
    tc.keys = parse_key_parts();
  } else if (parse_keyword("CHECK")) {
    tc.kind = TableConstraint::Kind::Check;
    expect(TokKind::LParen, "(");
    tc.check = parse_expr();
    expect(TokKind::RParen, ")");
  } else if (parse_keywords({"FOREIGN", "KEY"})) {
    tc.kind = TableConstraint::Kind::ForeignKey;
    tc.columns = parse_paren_idents();
    expect_keyword("REFERENCES");
    tc.references = parse_references();
  } else {
    if (tc.name) fail_expected("PRIMARY, UNIQUE, CHECK or FOREIGN");
    pos_ = save;
    return std::nullopt;
  }
  // parse_references has already read these words for a foreign key and stored them in its own
  // members.
  if (tc.kind != TableConstraint::Kind::ForeignKey) tc.characteristics = parse_constraint_characteristics();
  return tc;
}

// Parenthesised index keys; PRIMARY KEY and UNIQUE constraints read theirs
// the same way.
std::vector<IndexColumn> Parser::parse_key_parts() {
  expect(TokKind::LParen, "(");
  std::vector<IndexColumn> out;
  do {
    IndexColumn col;
    col.expr = parse_expr();
    // A plain word is no infix operator, so the expression ends before an operator class: in "a
    // my_ops DESC" the expression is a, the class my_ops and the direction descending. ASC, DESC
    // and NULLS are kept out so that they are not mistaken for a class.
    if (peek().kind == TokKind::Word && !peek_keyword("ASC") && !peek_keyword("DESC") && !peek_keyword("NULLS"))
      col.opclass = parse_object_name();
    if (parse_keyword("ASC")) col.asc = true;
    else if (parse_keyword("DESC")) col.asc = false;
    if (parse_keywords({"NULLS", "FIRST"})) col.nulls_first = true;
    else if (parse_keywords({"NULLS", "LAST"})) col.nulls_first = false;
    out.push_back(std::move(col));
  } while (consume(TokKind::Comma));
  expect(TokKind::RParen, ")");
  return out;
}

// [NOT] DEFERRABLE and INITIALLY DEFERRED / IMMEDIATE after a constraint.
std::vector<std::string> Parser::parse_constraint_characteristics() {
  std::vector<std::string> out;
  while (true) {
    // The two-word forms match as a whole, so a NOT or INITIALLY followed by something else stays
    // unread and ends the list.
    if (parse_keyword("DEFERRABLE")) out.push_back("DEFERRABLE");
    else if (parse_keywords({"NOT", "DEFERRABLE"})) out.push_back("NOT DEFERRABLE");
    else if (parse_keywords({"INITIALLY", "DEFERRED"})) out.push_back("INITIALLY DEFERRED");
    else if (parse_keywords({"INITIALLY", "IMMEDIATE"})) out.push_back("INITIALLY IMMEDIATE");
    else return out;
  }
}

// The tokens from `start` to here as text, for clauses kept only to be
// written back.
std::string Parser::parse_clause_text(std::size_t start) {
  std::string out;
  const Token* prev = nullptr;
  // Covers the tokens from `start` up to but not including pos_, so it has to be called right
  // after the clause has been consumed.
  for (std::size_t i = start; i < pos_; ++i) append_token(out, prev, toks_[i]);
  return out;
}

CreateTable Parser::parse_create_table(bool or_replace, bool temporary) {
  CreateTable ct;
  ct.or_replace = or_replace;
  ct.temporary = temporary;
  ct.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  ct.name = parse_object_name();
  if (consume(TokKind::LParen)) {
    if (!consume(TokKind::RParen)) {
      do {
        // Constraints are tried first, because parse_column_def would accept CHECK or PRIMARY as a
        // column name.
        if (auto tc = parse_optional_table_constraint()) {
          ct.constraints.push_back(std::move(*tc));
        } else {
          ct.columns.push_back(parse_column_def());
        }
      } while (consume(TokKind::Comma));
      expect(TokKind::RParen, ")");
    }
  }
  while (true) {
    if (parse_keyword("STRICT")) {
      ct.strict = true;
    } else if (parse_keywords({"WITHOUT", "ROWID"})) {
      ct.without_rowid = true;
    } else {
      break;
    }
    // The comma between table options may be left out, so STRICT, WITHOUT ROWID and STRICT WITHOUT
    // ROWID read alike.
    consume(TokKind::Comma);
  }
  // Storage clauses: PARTITION BY method (...), INHERITS (...), WITH (...).
  auto skip_parens = [&] {
    expect(TokKind::LParen, "(");
    // Starts at depth 1 for the parenthesis just taken and stops after its partner. Testing for
    // the end in each round makes an unclosed clause fail instead of stepping past the last token.
    for (int depth = 1; depth > 0;) {
      if (at_end()) fail_expected(")");
      if (peek().kind == TokKind::LParen) ++depth;
      if (peek().kind == TokKind::RParen) --depth;
      ++pos_;
    }
  };
  while (true) {
    // Marks the clause's first keyword, so that the stored text contains the whole clause and not
    // just the part in parentheses.
    std::size_t start = pos_;
    if (parse_keywords({"PARTITION", "BY"})) {
      if (peek().kind != TokKind::Word) fail_expected("a partition method");
      ++pos_;
      skip_parens();
    } else if (parse_keyword("INHERITS")) {
      skip_parens();
    } else if (peek_keyword("WITH") && peek(1).kind == TokKind::LParen) {
      ++pos_;
      skip_parens();
    } else {
      break;
    }
    ct.options.push_back(parse_clause_text(start));
  }
  // Comes after the storage clauses, so CREATE TABLE t WITH (...) AS SELECT ... gives both an
  // option and a query.
  if (parse_keyword("AS")) ct.query = Box<Query>(parse_query());
  return ct;
}

CreateIndex Parser::parse_create_index(bool unique) {
  CreateIndex ci;
  ci.unique = unique;
  ci.concurrently = parse_keyword("CONCURRENTLY");
  ci.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  // The name may be missing, as in CREATE INDEX ON t (a). An unquoted ON is therefore never read
  // as the index's name.
  if (!peek_keyword("ON")) ci.name = parse_object_name();
  expect_keyword("ON");
  ci.only = parse_keyword("ONLY");
  ci.table = parse_object_name();
  if (parse_keyword("USING")) ci.using_ = parse_identifier();
  ci.columns = parse_key_parts();
  if (parse_keyword("INCLUDE")) ci.include = parse_paren_idents();
  if (parse_keywords({"NULLS", "NOT", "DISTINCT"})) ci.nulls_distinct = false;
  else if (parse_keywords({"NULLS", "DISTINCT"})) ci.nulls_distinct = true;
  if (parse_keyword("WITH")) {
    expect(TokKind::LParen, "(");
    ci.with = parse_comma_exprs();
    expect(TokKind::RParen, ")");
  }
  if (parse_keyword("WHERE")) ci.predicate = parse_expr();
  return ci;
}

CreateView Parser::parse_create_view(bool or_replace, bool temporary, bool materialized) {
  CreateView v;
  v.or_replace = or_replace;
  v.temporary = temporary;
  v.materialized = materialized;
  v.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
  v.name = parse_object_name();
  if (peek().kind == TokKind::LParen) v.columns = parse_paren_idents();
  // Two tokens are checked, then both are skipped, which leaves pos_ on the first option. The
  // options are ordinary expressions, such as a = b.
  if (peek_keyword("WITH") && peek(1).kind == TokKind::LParen) {
    pos_ += 2;
    v.options = parse_comma_exprs();
    expect(TokKind::RParen, ")");
  }
  expect_keyword("AS");
  v.query = Box<Query>(parse_query());
  return v;
}

CreateTrigger Parser::parse_create_trigger(bool or_replace) {
  CreateTrigger t;
  t.or_replace = or_replace;
  t.name = parse_object_name();
  if (parse_keyword("BEFORE")) t.timing = "BEFORE";
  else if (parse_keyword("AFTER")) t.timing = "AFTER";
  else if (parse_keywords({"INSTEAD", "OF"})) t.timing = "INSTEAD OF";
  // The events may be missing altogether. Otherwise at least one is read, and OR leads to the
  // next.
  if (!peek_keyword("ON")) {
    do {
      TriggerEvent ev;
      if (parse_keyword("INSERT")) {
        ev.kind = TriggerEvent::Kind::Insert;
      } else if (parse_keyword("UPDATE")) {
        ev.kind = TriggerEvent::Kind::Update;
        if (parse_keyword("OF")) {
          // After UPDATE OF a, b the list ends at the first word without a comma before it, so a
          // following OR or ON is not taken as a column.
          do {
            ev.columns.push_back(parse_identifier());
          } while (consume(TokKind::Comma));
        }
      } else if (parse_keyword("DELETE")) {
        ev.kind = TriggerEvent::Kind::Delete;
      } else if (parse_keyword("TRUNCATE")) {
        ev.kind = TriggerEvent::Kind::Truncate;
      } else {
        fail_expected("INSERT, UPDATE, DELETE or TRUNCATE");
      }
      t.events.push_back(std::move(ev));
    } while (parse_keyword("OR"));
  }
  expect_keyword("ON");
  t.table = parse_object_name();
  if (parse_keyword("REFERENCING")) {
    while (peek_keyword("NEW") || peek_keyword("OLD")) {
      TriggerReferencing r;
      r.is_new = peek_keyword("NEW");
      ++pos_;
      r.table_keyword = parse_keyword("TABLE");
      // ROW is passed over without a record; only TABLE sets a member.
      if (!r.table_keyword) parse_keyword("ROW");
      r.as_keyword = parse_keyword("AS");
      r.name = parse_object_name();
      t.referencing.push_back(std::move(r));
    }
  }
  if (parse_keyword("FOR")) {
    t.each_keyword = parse_keyword("EACH");
    if (parse_keyword("ROW")) t.for_each = "ROW";
    else if (parse_keyword("STATEMENT")) t.for_each = "STATEMENT";
    else fail_expected("ROW or STATEMENT");
  }
  if (parse_keyword("WHEN")) {
    expect(TokKind::LParen, "(");
    t.when = parse_expr();
    expect(TokKind::RParen, ")");
  }
  if (parse_keyword("EXECUTE")) {
    if (parse_keyword("FUNCTION")) t.exec_kind = "FUNCTION";
    else if (parse_keyword("PROCEDURE")) t.exec_kind = "PROCEDURE";
    else fail_expected("FUNCTION or PROCEDURE");
    ObjectName fname = parse_object_name();
    // The call reader demands the opening parenthesis, so EXECUTE FUNCTION f without "()" is an
    // error.
    t.exec = parse_function_call(std::move(fname));
  } else if (peek_keyword("BEGIN")) {
    // Only the first body found by this Parser is recorded. A later trigger in the same text, or
    // one nested in this body, does not overwrite the position.
    if (!trigger_body_) trigger_body_ = TextPosition{peek().line, peek().col};
    ++pos_;
    t.begin_end = true;
    std::vector<Statement> body;
    // END has to be tested before parse_statement is called, which would read it as the END that
    // commits a transaction. The last statement may run straight into END without a semicolon.
    while (true) {
      while (consume(TokKind::Semicolon)) {
      }
      if (parse_keyword("END")) break;
      if (at_end()) fail_expected("END");
      body.push_back(parse_statement());
      if (!peek_keyword("END") && peek().kind != TokKind::Semicolon) fail_expected("; or END");
    }
    t.body = std::move(body);
  } else if (!at_end() && peek().kind != TokKind::Semicolon) {
    // Without BEGIN the body is one statement, stored in the same list form as a longer body.
    std::vector<Statement> body;
    body.push_back(parse_statement());
    t.body = std::move(body);
  }
  return t;
}

Statement Parser::parse_alter() {
  // Only tables are altered through the grammar. For other objects the empty OtherStatement makes
  // the caller keep the statement as text.
  if (!parse_keyword("TABLE")) return Statement{OtherStatement{}};
  AlterTable at;
  at.if_exists = parse_keywords({"IF", "EXISTS"});
  at.only = parse_keyword("ONLY");
  at.name = parse_object_name();
  do {
    AlterTableOp op;
    std::size_t op_start = pos_;
    if (parse_keyword("ADD")) {
      // The constraint reading is tried first here as well, since ADD CHECK (...) would otherwise
      // name a column CHECK.
      if (auto tc = parse_optional_table_constraint()) {
        op.kind = AlterTableOp::Kind::AddConstraint;
        op.constraint = std::move(*tc);
      } else {
        op.kind = AlterTableOp::Kind::AddColumn;
        op.column_keyword = parse_keyword("COLUMN");
        op.if_not_exists = parse_keywords({"IF", "NOT", "EXISTS"});
        op.column = parse_column_def();
        if (parse_keyword("FIRST")) {
          op.column_position = "FIRST";
        } else if (parse_keyword("AFTER")) {
          op.column_position = "AFTER " + ast::to_sql(parse_identifier());
        }
      }
    } else if (peek_keyword("DROP") && !peek_keyword("CONSTRAINT", 1) && !peek_keyword("DEFAULT", 1) &&
               !peek_keyword("NOT", 1)) {
      // DROP CONSTRAINT, DROP DEFAULT and DROP NOT do not come here; they go to the last branch
      // and are kept as text.
      ++pos_;
      op.kind = AlterTableOp::Kind::DropColumn;
      op.column_keyword = parse_keyword("COLUMN");
      op.if_exists = parse_keywords({"IF", "EXISTS"});
      op.names.push_back(parse_identifier());
      // The comma may lead to another column or to another operation. DROP COLUMN a, b gives two
      // names, while DROP COLUMN a, ADD COLUMN c INT stops at the comma, because ADD opens an
      // operation of its own.
      while (peek().kind == TokKind::Comma && peek(1).kind == TokKind::Word && !peek_keyword("ADD", 1) &&
             !peek_keyword("DROP", 1) && !peek_keyword("RENAME", 1) && !peek_keyword("ALTER", 1) &&
             !peek_keyword("ENABLE", 1) && !peek_keyword("DISABLE", 1)) {
        ++pos_;
        op.names.push_back(parse_identifier());
      }
      if (parse_keyword("CASCADE")) op.drop_behavior = "CASCADE";
      else if (parse_keyword("RESTRICT")) op.drop_behavior = "RESTRICT";
    } else if (parse_keyword("RENAME")) {
      if (parse_keyword("TO") || parse_keyword("AS")) {
        op.kind = AlterTableOp::Kind::RenameTable;
        op.new_table = parse_object_name();
      } else {
        op.kind = AlterTableOp::Kind::RenameColumn;
        op.column_keyword = parse_keyword("COLUMN");
        op.names.push_back(parse_identifier());
        expect_keyword("TO");
        op.names.push_back(parse_identifier());
      }
    } else if ((peek_keyword("DISABLE") || peek_keyword("ENABLE")) && peek_keyword("TRIGGER", 1)) {
      // The kind is decided before the two keywords are skipped, as the test looks at the first of
      // them.
      op.kind = peek_keyword("DISABLE") ? AlterTableOp::Kind::DisableTrigger : AlterTableOp::Kind::EnableTrigger;
      pos_ += 2;
      op.names.push_back(parse_identifier());
    } else {
      // Any other operation is kept as text, to be named in its refusal.
      op.kind = AlterTableOp::Kind::Other;
      pos_ = op_start;
      int depth = 0;
      std::string text;
      const Token* prev = nullptr;
      // A comma at depth 0 separates operations, while one inside parentheses belongs to this
      // operation. An unmatched closing parenthesis also ends the text and is left for the caller
      // to report.
      while (!at_end() && peek().kind != TokKind::Semicolon && !(depth == 0 && peek().kind == TokKind::Comma)) {
        const Token& tk = peek();
        if (tk.kind == TokKind::LParen) ++depth;
        if (tk.kind == TokKind::RParen) {
          if (depth == 0) break;
          --depth;
        }
        append_token(text, prev, tk);
        ++pos_;
      }
      // Nothing was collected, which happens when the statement stops right after the table's name
      // or after a comma.
      if (text.empty()) fail_expected("an ALTER TABLE operation");
      op.text = std::move(text);
    }
    at.operations.push_back(std::move(op));
  } while (consume(TokKind::Comma));
  return Statement{std::move(at)};
}

Statement Parser::parse_drop() {
  // DROP TRIGGER has a form of its own: one name, with an optional ON and its table.
  if (parse_keyword("TRIGGER")) {
    DropTrigger d;
    d.if_exists = parse_keywords({"IF", "EXISTS"});
    d.name = parse_object_name();
    if (parse_keyword("ON")) d.table = parse_object_name();
    if (parse_keyword("CASCADE")) d.behavior = "CASCADE";
    else if (parse_keyword("RESTRICT")) d.behavior = "RESTRICT";
    return Statement{std::move(d)};
  }
  Drop d;
  d.temporary = parse_keyword("TEMPORARY");
  static constexpr std::array<std::string_view, 12> kTypes = {"TABLE", "VIEW",   "INDEX",  "SCHEMA",
                                                              "SEQUENCE", "DATABASE", "TYPE", "DOMAIN",
                                                              "EXTENSION", "ROLE", "USER", "STAGE"};
  static_assert(all_keywords(kTypes));
  if (parse_keywords({"MATERIALIZED", "VIEW"})) {
    d.object_type = "MATERIALIZED VIEW";
  } else if (peek().kind == TokKind::Word && !peek().quote && in_list(peek().text, kTypes)) {
    // next() returns the word and steps past it, so the type is read and consumed at once.
    d.object_type = upper(next().text);
  } else {
    // An object kind outside the list. A TEMPORARY that was already consumed does no harm, since
    // the caller rereads the statement from its start.
    return Statement{OtherStatement{}};
  }
  d.if_exists = parse_keywords({"IF", "EXISTS"});
  do {
    d.names.push_back(parse_object_name());
  } while (consume(TokKind::Comma));
  // These options may come in any order and number; a second ON replaces the first table.
  while (true) {
    if (parse_keyword("CASCADE")) d.cascade = true;
    else if (parse_keyword("RESTRICT")) d.restrict = true;
    else if (parse_keyword("PURGE")) d.purge = true;
    else if (parse_keyword("ON")) d.on_table = parse_object_name();
    else break;
  }
  return Statement{std::move(d)};
}

Truncate Parser::parse_truncate() {
  Truncate t;
  t.table_keyword = parse_keyword("TABLE");
  t.if_exists = parse_keywords({"IF", "EXISTS"});
  t.only = parse_keyword("ONLY");
  // The list of tables may be absent. These four words then open the options instead of naming a
  // table, unless they are quoted.
  if (!at_end() && peek().kind == TokKind::Word && !peek_keyword("RESTART") && !peek_keyword("CONTINUE") &&
      !peek_keyword("CASCADE") && !peek_keyword("RESTRICT")) {
    do {
      t.tables.push_back(parse_object_name());
    } while (consume(TokKind::Comma));
  }
  if (parse_keywords({"RESTART", "IDENTITY"})) t.identity = "RESTART IDENTITY";
  else if (parse_keywords({"CONTINUE", "IDENTITY"})) t.identity = "CONTINUE IDENTITY";
  if (parse_keyword("CASCADE")) t.cascade = true;
  else if (parse_keyword("RESTRICT")) t.restrict = true;
  return t;
}

StartTransaction Parser::parse_begin(bool start) {
  StartTransaction s;
  s.start = start;
  // The modifiers and the optional WORK or TRANSACTION belong to BEGIN alone. After START the word
  // TRANSACTION has already been consumed by parse_statement.
  if (!start) {
    if (parse_keyword("DEFERRED")) s.modifier = "DEFERRED";
    else if (parse_keyword("IMMEDIATE")) s.modifier = "IMMEDIATE";
    else if (parse_keyword("EXCLUSIVE")) s.modifier = "EXCLUSIVE";
    if (parse_keyword("WORK")) s.keyword = "WORK";
    else if (parse_keyword("TRANSACTION")) s.keyword = "TRANSACTION";
  }
  // Each mode is stored as fixed text in the order written, so differences in spacing or letter
  // case are gone. Repeats are kept, and the comma between modes is optional.
  while (true) {
    if (parse_keywords({"ISOLATION", "LEVEL"})) {
      if (parse_keyword("SERIALIZABLE")) s.modes.push_back("ISOLATION LEVEL SERIALIZABLE");
      else if (parse_keywords({"REPEATABLE", "READ"})) s.modes.push_back("ISOLATION LEVEL REPEATABLE READ");
      else if (parse_keywords({"READ", "COMMITTED"})) s.modes.push_back("ISOLATION LEVEL READ COMMITTED");
      else if (parse_keywords({"READ", "UNCOMMITTED"})) s.modes.push_back("ISOLATION LEVEL READ UNCOMMITTED");
      else fail_expected("isolation level");
    } else if (parse_keywords({"READ", "ONLY"})) {
      s.modes.push_back("READ ONLY");
    } else if (parse_keywords({"READ", "WRITE"})) {
      s.modes.push_back("READ WRITE");
    } else if (parse_keyword("DEFERRABLE")) {
      s.modes.push_back("DEFERRABLE");
    } else if (parse_keywords({"NOT", "DEFERRABLE"})) {
      s.modes.push_back("NOT DEFERRABLE");
    } else {
      break;
    }
    consume(TokKind::Comma);
  }
  return s;
}

Statement Parser::parse_explain() {
  Explain e;
  // The bare options may come in any order and repeat; the first other token starts the option
  // list or the statement.
  while (true) {
    if (parse_keyword("ANALYZE")) e.analyze = true;
    else if (parse_keyword("VERBOSE")) e.verbose = true;
    else if (parse_keywords({"QUERY", "PLAN"})) e.query_plan = true;
    else if (parse_keyword("ESTIMATE")) e.estimate = true;
    else if (parse_keyword("FORMAT")) {
      consume_op("=");
      e.format = parse_identifier();
    } else {
      break;
    }
  }
  // A parenthesis opens an option list unless a query or a second parenthesis follows, so EXPLAIN
  // (SELECT 1) explains the query.
  if (peek().kind == TokKind::LParen && !peek_query_start(1) && peek(1).kind != TokKind::LParen) {
    ++pos_;
    std::vector<ExplainOption> opts;
    do {
      ExplainOption o;
      o.name = parse_identifier();
      // A value may be missing. In (ANALYZE, VERBOSE OFF) the first option has none, and the
      // second gets the identifier OFF because a parenthesis follows that word. Longer values go
      // through parse_expr.
      if (peek().kind == TokKind::Word && (peek(1).kind == TokKind::Comma || peek(1).kind == TokKind::RParen)) {
        // A bare word value (ON, OFF, yes) even where it is a keyword.
        Expr v;
        v.kind = Expr::Kind::Identifier;
        v.ident = parse_identifier();
        o.value = Box<Expr>(std::move(v));
      } else if (peek().kind != TokKind::Comma && peek().kind != TokKind::RParen) {
        o.value = parse_expr();
      }
      opts.push_back(std::move(o));
    } while (consume(TokKind::Comma));
    expect(TokKind::RParen, ")");
    e.options = std::move(opts);
  }
  // EXPLAIN may explain another EXPLAIN; the guard in parse_statement bounds such nesting.
  e.statement = Box<Statement>(parse_statement());
  return Statement{std::move(e)};
}

Statement Parser::parse_set() {
  std::string scope;
  if (parse_keyword("LOCAL")) scope = "LOCAL";
  else if (parse_keyword("SESSION")) scope = "SESSION";
  auto value = [&]() -> Expr {
    // DEFAULT, LOCAL and words that cannot start an expression (ON) are
    // values of their own here.
    const Token& v = peek();
    // In SET x = ON the word cannot begin an expression, so it becomes an identifier. This holds
    // only when a comma, a semicolon or the end follows; otherwise parse_expr reads the value and
    // reports the word.
    bool word_value = v.kind == TokKind::Word && !v.quote && (v.kw & kwc::kExprReserved) &&
                      (peek(1).kind == TokKind::Comma || peek(1).kind == TokKind::Semicolon || peek(1).kind == TokKind::Eof);
    if (peek_keyword("DEFAULT") || peek_keyword("LOCAL") || word_value) {
      Expr e;
      e.kind = Expr::Kind::Identifier;
      e.ident = parse_identifier();
      return e;
    }
    return parse_expr();
  };
  // Tested before the general form, which would take TIME as the name of a variable.
  if (parse_keywords({"TIME", "ZONE"})) {
    SetTimeZone s;
    s.local = scope == "LOCAL";
    s.value = value();
    return Statement{std::move(s)};
  }
  if (peek().kind != TokKind::Word) return Statement{OtherStatement{}};
  SetVariable sv;
  sv.scope = scope;
  sv.name = parse_object_name();
  if (consume_op("=")) {
    sv.to_keyword = false;
  } else if (parse_keyword("TO")) {
    sv.to_keyword = true;
  } else {
    // Neither = nor TO follows the name, so the statement is of another form and is kept as text
    // by the caller.
    return Statement{OtherStatement{}};
  }
  // Several values may be listed, as in SET x TO a, b, and each is read under the same rule for
  // bare words.
  do {
    sv.values.push_back(value());
  } while (consume(TokKind::Comma));
  return Statement{std::move(sv)};
}

// ------------------------------------------------------------------- queries

Query Parser::parse_query() {
  // A subquery, a common table expression and the source of an INSERT all come through here, so
  // each nested query adds a level.
  DepthGuard guard(*this);
  Query q;
  if (parse_keyword("WITH")) {
    With w;
    w.recursive = parse_keyword("RECURSIVE");
    do {
      // Each entry is read in the order written, and its own query may again start with WITH.
      Cte cte;
      cte.alias.name = parse_identifier();
      if (peek().kind == TokKind::LParen) cte.alias.columns = parse_paren_idents();
      expect_keyword("AS");
      if (parse_keyword("MATERIALIZED")) cte.materialized = true;
      else if (parse_keywords({"NOT", "MATERIALIZED"})) cte.materialized = false;
      expect(TokKind::LParen, "(");
      cte.query = Box<Query>(parse_query());
      expect(TokKind::RParen, ")");
      w.ctes.push_back(std::move(cte));
    } while (consume(TokKind::Comma));
    q.with = std::move(w);
  }
  // Zero lies below the rank of each set operator, so the whole chain of UNION, EXCEPT and
  // INTERSECT is read before ORDER BY and LIMIT, which then apply to the combined result.
  q.body = Box<SetExpr>(parse_set_expr(0));
  if (parse_keywords({"ORDER", "BY"})) {
    if (parse_keyword("ALL")) q.order_by_all = true;
    else q.order_by = parse_order_by_list();
  }
  // Two rounds accept LIMIT and OFFSET in either order. LIMIT 5 OFFSET 10 is done in the first;
  // OFFSET 10 LIMIT 5 takes the offset in the first and the limit in the second. What is already
  // set is not read again, so a repeated clause is left over as an error.
  for (int round = 0; round < 2; ++round) {
    if (!q.limit && !q.limit_all && parse_keyword("LIMIT")) {
      if (parse_keyword("ALL")) {
        q.limit_all = true;
      } else {
        q.limit = parse_expr();
        if (!q.offset && consume(TokKind::Comma)) {
          // LIMIT offset, count
          q.limit_comma = true;
          // The first number was read as the limit and turns out to be the offset: LIMIT 10, 5
          // ends with offset 10 and limit 5.
          q.offset = std::move(q.limit);
          q.limit = parse_expr();
          break;
        }
      }
    }
    if (!q.offset && parse_keyword("OFFSET")) {
      q.offset = parse_expr();
      if (parse_keyword("ROWS")) q.offset_rows = "ROWS";
      else if (parse_keyword("ROW")) q.offset_rows = "ROW";
    }
  }
  if (parse_keyword("FETCH")) {
    Fetch f;
    if (parse_keyword("FIRST")) f.first = true;
    else if (parse_keyword("NEXT")) f.first = false;
    else fail_expected("FIRST or NEXT");
    // The quantity may be missing, as in FETCH FIRST ROW ONLY, and then stays unset.
    if (!peek_keyword("ROW") && !peek_keyword("ROWS")) {
      f.quantity = parse_subexpr(prec::kBetweenLike);
      if (parse_keyword("PERCENT")) f.percent = true;
    }
    // Both spellings are accepted and neither is recorded; the error names ROW when both are
    // absent.
    if (!parse_keyword("ROWS")) expect_keyword("ROW");
    if (parse_keyword("ONLY")) f.with_ties = false;
    else if (parse_keywords({"WITH", "TIES"})) f.with_ties = true;
    else fail_expected("ONLY or WITH TIES");
    q.fetch = std::move(f);
  }
  while (peek_keyword("FOR") && (peek_keyword("UPDATE", 1) || peek_keyword("SHARE", 1) ||
                                 peek_keyword("NO", 1) || peek_keyword("KEY", 1))) {
    // FOR is consumed only after the next word has shown that a lock clause follows. The loop
    // allows several such clauses, each with tables and a wait mode of its own.
    ++pos_;
    LockClause lc;
    if (parse_keyword("UPDATE")) lc.strength = "UPDATE";
    else if (parse_keyword("SHARE")) lc.strength = "SHARE";
    else if (parse_keywords({"NO", "KEY", "UPDATE"})) lc.strength = "NO KEY UPDATE";
    else if (parse_keywords({"KEY", "SHARE"})) lc.strength = "KEY SHARE";
    else fail_expected("UPDATE or SHARE");
    if (parse_keyword("OF")) {
      do {
        lc.of.push_back(parse_object_name());
      } while (consume(TokKind::Comma));
    }
    if (parse_keyword("NOWAIT")) lc.wait = "NOWAIT";
    else if (parse_keywords({"SKIP", "LOCKED"})) lc.wait = "SKIP LOCKED";
    q.locks.push_back(std::move(lc));
  }
  return q;
}

SetExpr Parser::parse_set_operand() {
  SetExpr s;
  if (peek_keyword("SELECT")) {
    s.kind = SetExpr::Kind::Select;
    s.select = Box<Select>(parse_select());
  } else if (parse_keyword("VALUES")) {
    s.kind = SetExpr::Kind::Values;
    s.values = parse_values_rows();
  } else if (peek().kind == TokKind::LParen) {
    // A query in parentheses keeps its own ORDER BY and LIMIT in a nested Query, apart from those
    // of the enclosing one.
    ++pos_;
    s.kind = SetExpr::Kind::Query;
    s.query = Box<Query>(parse_query());
    expect(TokKind::RParen, ")");
  } else if (parse_keyword("TABLE")) {
    s.kind = SetExpr::Kind::Table;
    s.table = parse_object_name();
  } else if (peek_keyword("INSERT") || peek_keyword("UPDATE") || peek_keyword("DELETE")) {
    // Allows WITH x AS (INSERT ... RETURNING ...): the statement that changes data takes the place
    // of the query body.
    s.kind = SetExpr::Kind::Statement;
    s.statement = Box<Statement>(parse_statement());
  } else {
    fail_expected("SELECT, VALUES, or a subquery in the query body");
  }
  return s;
}

SetExpr Parser::parse_set_expr(int precedence) {
  SetExpr left = parse_set_operand();
  ChainDepth chain(*this);
  // INTERSECT at 20 binds tighter than UNION and EXCEPT at 10. In a UNION b INTERSECT c the right
  // side is read with 10 and takes b INTERSECT c. In a UNION b UNION c the inner call stops at the
  // second UNION, since 10 <= 10, so the chain groups to the left.
  while (true) {
    SetOp op;
    int p;
    if (peek_keyword("UNION")) {
      op = SetOp::Union;
      p = 10;
    } else if (peek_keyword("EXCEPT") || peek_keyword("MINUS")) {
      op = SetOp::Except;
      p = 10;
    } else if (peek_keyword("INTERSECT")) {
      op = SetOp::Intersect;
      p = 20;
    } else {
      break;
    }
    if (p <= precedence) break;
    ++pos_;
    // Counts the level that the new node puts above `left`; a long chain grows in this loop
    // without any recursion that a guard would see.
    chain.link();
    SetExpr s;
    s.kind = SetExpr::Kind::SetOperation;
    s.op = op;
    if (parse_keyword("ALL")) s.quantifier = "ALL";
    else if (parse_keyword("DISTINCT")) s.quantifier = "DISTINCT";
    s.left = Box<SetExpr>(std::move(left));
    // Covers the recursive read of the right side only, and is released at the end of each round
    // while the chain's links remain.
    DepthGuard guard(*this);
    s.right = Box<SetExpr>(parse_set_expr(p));
    left = std::move(s);
  }
  return left;
}

std::vector<std::vector<Expr>> Parser::parse_values_rows() {
  std::vector<std::vector<Expr>> rows;
  do {
    // The optional word ROW is dropped, so ROW (1) and (1) give the same row. Empty parentheses
    // give a row with no values.
    parse_keyword("ROW");
    expect(TokKind::LParen, "(");
    std::vector<Expr> row;
    if (peek().kind != TokKind::RParen) row = parse_comma_exprs();
    expect(TokKind::RParen, ")");
    rows.push_back(std::move(row));
  } while (consume(TokKind::Comma));
  return rows;
}

SelectItem Parser::parse_select_item() {
  SelectItem item;
  Expr e = parse_expr();
  // parse_expr returns * and t.* as expressions of their own kinds. They become item kinds here
  // and return before an alias is looked for.
  if (e.kind == Expr::Kind::Wildcard) {
    item.kind = SelectItem::Kind::Wildcard;
    return item;
  }
  if (e.kind == Expr::Kind::QualifiedWildcard) {
    item.kind = SelectItem::Kind::QualifiedWildcard;
    item.qualifier = std::move(e.idents);
    return item;
  }
  item.kind = SelectItem::Kind::Expr;
  item.expr = std::move(e);
  item.alias = parse_optional_alias();
  // Splits a dotted alias: in "x AS a.b" the qualifier is a and the alias b. parse_optional_alias
  // reads a single word only, so the second part is picked up here.
  if (item.alias && peek().kind == TokKind::Period && peek(1).kind == TokKind::Word) {
    ++pos_;
    item.alias_qualifier = std::move(item.alias);
    item.alias = parse_identifier();
  }
  return item;
}

std::vector<SelectItem> Parser::parse_select_items() {
  std::vector<SelectItem> items;
  do {
    items.push_back(parse_select_item());
  } while (consume(TokKind::Comma));
  return items;
}

Select Parser::parse_select() {
  expect_keyword("SELECT");
  Select s;
  if (parse_keyword("ALL")) {
    s.distinct = Select::Distinct::All;
  } else if (parse_keyword("DISTINCT")) {
    s.distinct = Select::Distinct::Distinct;
    if (parse_keyword("ON")) {
      s.distinct = Select::Distinct::On;
      expect(TokKind::LParen, "(");
      s.distinct_on = parse_comma_exprs();
      expect(TokKind::RParen, ")");
    }
  }
  // SELECT FROM t reads with an empty list, for the conversion to name it.
  const Token& after_from = peek(1);
  // FROM opens the clause only when a table could follow. In SELECT FROM WHERE ... the next word
  // is reserved, so the item list is read instead and fails at FROM, which cannot begin an
  // expression.
  bool from_first = peek_keyword("FROM") && (after_from.kind == TokKind::LParen ||
                                             (after_from.kind == TokKind::Word && !(after_from.kw & kwc::kExprReserved)));
  if (!from_first) s.projection = parse_select_items();
  if (parse_keyword("INTO")) {
    if (parse_keyword("TEMPORARY") || parse_keyword("TEMP")) s.into_temporary = true;
    // The word TABLE is optional after INTO and is not recorded.
    parse_keyword("TABLE");
    s.into = parse_object_name();
  }
  if (parse_keyword("FROM")) {
    do {
      s.from.push_back(parse_table_with_joins());
    } while (consume(TokKind::Comma));
  }
  if (parse_keyword("WHERE")) s.selection = parse_expr();
  if (parse_keywords({"GROUP", "BY"})) {
    if (parse_keyword("ALL")) s.group_by_all = true;
    else s.group_by = parse_group_by_list();
    // WITH is taken only when one of these modifiers comes next. Several may follow one another
    // and are kept in upper case in the order written.
    while (peek_keyword("WITH") &&
           (peek_keyword("ROLLUP", 1) || peek_keyword("CUBE", 1) || peek_keyword("TOTALS", 1))) {
      ++pos_;
      s.group_by_modifiers.push_back(upper(next().text));
    }
  }
  if (parse_keyword("HAVING")) s.having = parse_expr();
  if (parse_keyword("WINDOW")) {
    do {
      NamedWindow w;
      w.name = parse_identifier();
      expect_keyword("AS");
      expect(TokKind::LParen, "(");
      // The body reader consumes the closing parenthesis itself, so none is expected here.
      w.spec = parse_window_spec_body();
      s.windows.push_back(std::move(w));
    } while (consume(TokKind::Comma));
  }
  return s;
}

// GROUP BY items: expressions, and ROLLUP (...), CUBE (...) and
// GROUPING SETS (...), whose elements may be () or parenthesised lists.
std::vector<Expr> Parser::parse_group_by_list() {
  std::vector<Expr> out;
  do {
    const bool rollup = peek_keyword("ROLLUP") || peek_keyword("CUBE");
    const bool sets = peek_keyword("GROUPING") && peek_keyword("SETS", 1);
    // The words are special only directly before a parenthesis, so a plain column named cube still
    // reads as an expression.
    if ((rollup && peek(1).kind == TokKind::LParen) || (sets && peek(2).kind == TokKind::LParen)) {
      // This node is built without parse_subexpr, so its level has to be counted here.
      DepthGuard guard(*this);
      Expr e;
      e.kind = Expr::Kind::GroupingSet;
      e.op = sets ? "GROUPING SETS" : upper(peek().text);
      // Skips the words and the opening parenthesis: three tokens for GROUPING SETS (, two for
      // ROLLUP ( or CUBE (.
      pos_ += sets ? 3 : 2;
      if (peek().kind != TokKind::RParen) {
        do {
          e.list.push_back(parse_grouping_element());
        } while (consume(TokKind::Comma));
      }
      expect(TokKind::RParen, ")");
      out.push_back(std::move(e));
    } else {
      out.push_back(parse_expr());
    }
  } while (consume(TokKind::Comma));
  return out;
}

Expr Parser::parse_grouping_element() {
  // parse_expr would fail on "()", as it wants an expression inside parentheses. The empty group
  // therefore becomes a Tuple without elements.
  if (peek().kind == TokKind::LParen && peek(1).kind == TokKind::RParen) {
    pos_ += 2;
    Expr e;
    e.kind = Expr::Kind::Tuple;
    return e;
  }
  return parse_expr();
}

TableWithJoins Parser::parse_table_with_joins() {
  TableWithJoins twj;
  twj.relation = parse_table_factor();
  while (true) {
    Join j;
    // Read ahead of the join type, since it may stand before several of them. If no join follows,
    // the check in the last branch refuses it.
    j.natural = parse_keyword("NATURAL");
    if (parse_keywords({"CROSS", "JOIN"})) {
      j.op = JoinOp::Cross;
    } else if (parse_keyword("JOIN") || parse_keywords({"INNER", "JOIN"})) {
      j.op = JoinOp::Inner;
    } else if (parse_keyword("LEFT")) {
      // OUTER is optional and not recorded, so LEFT JOIN and LEFT OUTER JOIN give the same node.
      parse_keyword("OUTER");
      expect_keyword("JOIN");
      j.op = JoinOp::LeftOuter;
    } else if (parse_keyword("RIGHT")) {
      parse_keyword("OUTER");
      expect_keyword("JOIN");
      j.op = JoinOp::RightOuter;
    } else if (parse_keyword("FULL")) {
      parse_keyword("OUTER");
      expect_keyword("JOIN");
      j.op = JoinOp::FullOuter;
    } else {
      if (j.natural) fail_expected("a join type after NATURAL");
      break;
    }
    j.relation = parse_table_factor();
    // A NATURAL or CROSS join takes no condition here. The others must have ON or USING, and a
    // missing one fails at once.
    if (!j.natural && j.op != JoinOp::Cross) {
      if (parse_keyword("ON")) {
        j.on = parse_expr();
      } else if (parse_keyword("USING")) {
        j.has_using = true;
        j.using_columns = parse_paren_idents();
      } else {
        fail_expected("ON or USING after JOIN");
      }
    }
    twj.joins.push_back(std::move(j));
  }
  return twj;
}

std::optional<TableAlias> Parser::parse_table_alias() {
  auto name = parse_optional_alias();
  if (!name) return std::nullopt;
  TableAlias a;
  a.name = std::move(*name);
  // A column list is read only after an alias, as in (SELECT 1) AS t (a).
  if (peek().kind == TokKind::LParen) a.columns = parse_paren_idents();
  return a;
}

// A JSON_TABLE path: any literal, so that the conversion can name what it
// refuses.
Literal Parser::parse_path_literal() {
  Expr e = parse_prefix();
  // The text -1 parses as a unary minus applied to the number 1. The two are folded back into one
  // literal with the text "-1".
  bool negative_number = e.kind == Expr::Kind::UnaryOp && e.op == "-" && e.a->kind == Expr::Kind::Literal &&
                         e.a->lit.kind == LitKind::Number;
  if (negative_number) {
    Literal l = e.a->lit;
    l.text = "-" + l.text;
    return l;
  }
  if (e.kind != Expr::Kind::Literal) fail_expected("a JSON path string");
  return e.lit;
}

void Parser::parse_json_table_columns(std::vector<JsonTableColumn>& out) {
  // NESTED columns call this method again, so the guard is needed to bound their nesting.
  DepthGuard guard(*this);
  expect_keyword("COLUMNS");
  expect(TokKind::LParen, "(");
  do {
    JsonTableColumn c;
    // Tested before a name is read, so an unquoted column cannot be called NESTED here.
    if (parse_keyword("NESTED")) {
      c.kind = JsonTableColumn::Kind::Nested;
      parse_keyword("PATH");
      c.path = parse_path_literal();
      c.has_path = true;
      // Nested columns go into the list of this column, which keeps the tree in the shape it was
      // written in.
      parse_json_table_columns(c.columns);
    } else {
      c.name = parse_identifier();
      if (parse_keywords({"FOR", "ORDINALITY"})) {
        c.kind = JsonTableColumn::Kind::Ordinality;
      } else {
        c.kind = JsonTableColumn::Kind::Named;
        c.type = parse_data_type();
        c.exists = parse_keyword("EXISTS");
        if (parse_keyword("PATH")) {
          c.path = parse_path_literal();
          c.has_path = true;
        }
      }
    }
    out.push_back(std::move(c));
  } while (consume(TokKind::Comma));
  expect(TokKind::RParen, ")");
}

TableFactor Parser::parse_table_factor() {
  DepthGuard guard(*this);
  TableFactor f;
  f.lateral = parse_keyword("LATERAL");
  if (peek().kind == TokKind::LParen) {
    // A derived table, or a parenthesised join.
    std::size_t save = pos_;
    // The first parenthesis does not tell which form it is: ((SELECT 1) a JOIN b ON ...) starts
    // like a query. The query reading is tried first, and if it fails the tokens are read again
    // from the parenthesis as a join.
    try {
      ++pos_;
      Query q = parse_query();
      expect(TokKind::RParen, ")");
      f.kind = TableFactor::Kind::Derived;
      f.subquery = Box<Query>(std::move(q));
      f.alias = parse_table_alias();
      return f;
    } catch (Fail& fail) {
      // LATERAL goes with a subquery only, so its first error stands. A failure of depth is passed
      // on as well: each enclosing parenthesis would otherwise read the same deep text a second
      // time, doubling the work per level.
      if (f.lateral || fail.too_deep) throw;
      pos_ = save;
    }
    ++pos_;
    f.kind = TableFactor::Kind::NestedJoin;
    f.nested = Box<TableWithJoins>(parse_table_with_joins());
    expect(TokKind::RParen, ")");
    f.alias = parse_table_alias();
    return f;
  }
  if (peek_keyword("JSON_TABLE") && peek(1).kind == TokKind::LParen) {
    pos_ += 2;
    f.kind = TableFactor::Kind::JsonTable;
    f.json_expr = parse_expr();
    expect(TokKind::Comma, ",");
    f.json_path = parse_path_literal();
    parse_json_table_columns(f.json_columns);
    expect(TokKind::RParen, ")");
    f.alias = parse_table_alias();
    return f;
  }
  f.kind = TableFactor::Kind::Table;
  // ONLY is a modifier when a word that could be a name follows. In FROM only WHERE ... the next
  // word is reserved, so the table itself is called only.
  if (peek_keyword("ONLY") && peek(1).kind == TokKind::Word && !is_reserved_for_alias(peek(1))) {
    ++pos_;
    f.only = true;
  }
  f.name = parse_object_name();
  if (peek().kind == TokKind::LParen) {
    ++pos_;
    // The list is stored even when empty, so f() differs from a plain table f.
    std::vector<FunctionArg> args;
    if (peek().kind != TokKind::RParen) {
      do {
        args.push_back(parse_function_arg());
      } while (consume(TokKind::Comma));
    }
    expect(TokKind::RParen, ")");
    f.args = std::move(args);
    if (parse_keywords({"WITH", "ORDINALITY"})) f.with_ordinality = true;
  }
  f.alias = parse_table_alias();
  return f;
}

// --------------------------------------------------------------- expressions

std::vector<Expr> Parser::parse_comma_exprs() {
  std::vector<Expr> out;
  do {
    out.push_back(parse_expr());
  } while (consume(TokKind::Comma));
  return out;
}

// Zero is what next_precedence returns for a token that is no infix operator, so at this level
// each operator with a rank is taken and the first other token ends the expression.
Expr Parser::parse_expr() { return parse_subexpr(0); }

Expr Parser::parse_subexpr(int precedence) {
  DepthGuard guard(*this);
  return parse_infix_loop(parse_prefix(), precedence);
}

Expr Parser::parse_infix_loop(Expr left, int precedence) {
  ChainDepth chain(*this);
  while (true) {
    int p = next_precedence();
    // Stops at an operator that binds no tighter than the caller's. In a - b - c the right side of
    // the first minus is read with the rank of minus, so the second minus ends it and the result
    // groups as (a - b) - c.
    if (p <= precedence) break;
    chain.link();
    // The dialect gets the first chance and receives `left` by reference. It may move from it only
    // when it returns an expression; after nullopt the default reading still needs `left` whole
    // and pos_ on the operator.
    if (auto e = dialect_.parse_infix(*this, left, p)) {
      left = std::move(*e);
      continue;
    }
    left = parse_infix_default(std::move(left), p);
  }
  return left;
}

int Parser::next_precedence() const {
  // Looks at tokens without consuming any. Zero means that the token does not continue an
  // expression, which is how a comma, a closing parenthesis or a clause keyword ends it.
  const Token& t = peek();
  switch (t.kind) {
    case TokKind::DoubleColon: return prec::kDoubleColon;
    case TokKind::LBracket: return prec::kSubscript;
    case TokKind::Op: {
      const std::string& o = t.text;
      if (o == "^") return prec::kCaret;
      if (o == "*" || o == "/" || o == "//" || o == "%") return prec::kMulDiv;
      if (o == "+" || o == "-") return prec::kPlusMinus;
      if (in_list(o, kEqOps) || o == "!~~" || o == "!~~*") return prec::kEq;
      return prec::kPgOther;
    }
    case TokKind::Word: {
      // A quoted word is a name and cannot act as an operator, so "and" in double quotes ends the
      // expression.
      if (t.quote) return 0;
      const std::string& w = t.text;
      if (kw_is(w, "COLLATE")) return in_column_definition_ ? 0 : prec::kCollate;
      // AT is an operator only as part of AT TIME ZONE; anywhere else it remains an ordinary word
      // that may serve as an alias.
      if (kw_is(w, "AT")) return peek_keyword("TIME", 1) && peek_keyword("ZONE", 2) ? prec::kAtTimeZone : 0;
      if (kw_is(w, "DIV")) return prec::kMulDiv;
      if (kw_is(w, "XOR")) return prec::kXor;
      if (kw_is(w, "BETWEEN") || kw_is(w, "LIKE") || kw_is(w, "ILIKE") || kw_is(w, "SIMILAR") || kw_is(w, "IN") ||
          kw_is(w, "OPERATOR") || kw_is(w, "OVERLAPS"))
        return prec::kBetweenLike;
      // NOT takes the rank of the operator it negates, so x NOT IN (...) binds as x IN (...) does.
      // In front of any other word it ends the expression, which leaves NOT DEFERRABLE after a
      // default to the column definition.
      if (kw_is(w, "NOT")) {
        const Token& n = peek(1);
        if (word_is(n, "BETWEEN") || word_is(n, "LIKE") || word_is(n, "ILIKE") || word_is(n, "SIMILAR") ||
            word_is(n, "IN"))
          return prec::kBetweenLike;
        // In a column default the two words are the NOT NULL constraint; elsewhere they are a test
        // on the value before them.
        if (word_is(n, "NULL")) return in_column_definition_ ? 0 : prec::kIs;
        return 0;
      }
      if (kw_is(w, "IS") || kw_is(w, "ISNULL")) return prec::kIs;
      if (kw_is(w, "NOTNULL")) return in_column_definition_ ? 0 : prec::kIs;
      if (kw_is(w, "AND")) return prec::kAnd;
      if (kw_is(w, "OR")) return prec::kOr;
      return 0;
    }
    default:
      return 0;
  }
}

Expr Parser::parse_infix_default(Expr left, int precedence) {
  auto make = [](Expr::Kind k) {
    Expr e;
    e.kind = k;
    return e;
  };
  // Consumes the operator. The reference stays valid while pos_ moves on, because the token list
  // itself does not change.
  const Token& t = next();
  if (t.kind == TokKind::DoubleColon) {
    Expr e = make(Expr::Kind::Cast);
    e.op = "::";
    e.a = Box<Expr>(std::move(left));
    e.data_type = Box<DataType>(parse_data_type());
    return e;
  }
  if (t.kind == TokKind::LBracket) {
    Expr e = make(Expr::Kind::Subscript);
    e.a = Box<Expr>(std::move(left));
    // a[1] fills only `b`; a[1:2] also sets `flag` and fills `c`. Either bound of a slice may be
    // missing, so a[:] leaves both unset, while a[] fails because an index is expected.
    if (peek().kind != TokKind::Colon) e.b = Box<Expr>(parse_expr());
    if (consume(TokKind::Colon)) {
      e.flag = true;
      if (peek().kind != TokKind::RBracket) e.c = Box<Expr>(parse_expr());
    }
    expect(TokKind::RBracket, "]");
    return e;
  }
  if (t.kind == TokKind::Op) {
    // The words quantify only directly before a parenthesis. x = ANY (SELECT ...) stores the query
    // and x = ANY (arr) the expression in `b`; `op` keeps the comparison and `text` the
    // quantifier.
    if ((peek_keyword("ANY") || peek_keyword("SOME") || peek_keyword("ALL")) && peek(1).kind == TokKind::LParen) {
      Expr e = make(Expr::Kind::Quantified);
      e.op = t.text;
      e.text = upper(next().text);
      ++pos_;  // (
      e.a = Box<Expr>(std::move(left));
      if (peek_query_start()) {
        e.query = Box<Query>(parse_query());
      } else {
        e.b = Box<Expr>(parse_expr());
      }
      expect(TokKind::RParen, ")");
      return e;
    }
    Expr e = make(Expr::Kind::BinaryOp);
    e.op = t.text;
    e.a = Box<Expr>(std::move(left));
    // Passing the operator's own rank makes equal ranks group to the left, ^ included: 2 ^ 3 ^ 2
    // reads as (2 ^ 3) ^ 2.
    e.b = Box<Expr>(parse_subexpr(precedence));
    return e;
  }
  // Keywords.
  const std::string w = upper(t.text);
  if (w == "AND" || w == "OR" || w == "XOR" || w == "DIV" || w == "OVERLAPS") {
    Expr e = make(Expr::Kind::BinaryOp);
    e.op = w;
    e.a = Box<Expr>(std::move(left));
    e.b = Box<Expr>(parse_subexpr(precedence));
    return e;
  }
  if (w == "OPERATOR") {
    expect(TokKind::LParen, "(");
    // The tokens between the parentheses are joined as text, so OPERATOR(s.+) keeps its qualifier
    // and becomes the operator of a BinaryOp under that full spelling.
    std::string op;
    const Token* prev = nullptr;
    while (!at_end() && peek().kind != TokKind::RParen) append_token(op, prev, next());
    expect(TokKind::RParen, ")");
    op = "OPERATOR(" + op + ")";
    Expr e = make(Expr::Kind::BinaryOp);
    e.op = std::move(op);
    e.a = Box<Expr>(std::move(left));
    e.b = Box<Expr>(parse_subexpr(precedence));
    return e;
  }
  if (w == "COLLATE") {
    Expr e = make(Expr::Kind::Collate);
    e.a = Box<Expr>(std::move(left));
    e.idents = parse_object_name();
    return e;
  }
  if (w == "AT") {
    expect_keyword("TIME");
    expect_keyword("ZONE");
    Expr e = make(Expr::Kind::AtTimeZone);
    e.a = Box<Expr>(std::move(left));
    e.b = Box<Expr>(parse_subexpr(precedence));
    return e;
  }
  if (w == "ISNULL" || w == "NOTNULL") {
    Expr e = make(Expr::Kind::IsNull);
    e.negated = w == "NOTNULL";
    e.a = Box<Expr>(std::move(left));
    return e;
  }
  if (w == "IS") {
    // NOT is taken before the test is known and applies to whichever follows, be it NULL, DISTINCT
    // FROM or one of the words in the loop.
    bool negated = parse_keyword("NOT");
    if (parse_keyword("NULL")) {
      Expr e = make(Expr::Kind::IsNull);
      e.negated = negated;
      e.a = Box<Expr>(std::move(left));
      return e;
    }
    if (parse_keywords({"DISTINCT", "FROM"})) {
      Expr e = make(Expr::Kind::IsDistinctFrom);
      e.negated = negated;
      e.a = Box<Expr>(std::move(left));
      e.b = Box<Expr>(parse_subexpr(prec::kIs));
      return e;
    }
    for (Keyword word : std::initializer_list<Keyword>{"TRUE", "FALSE", "UNKNOWN", "NORMALIZED"}) {
      if (parse_keyword(word)) {
        Expr e = make(Expr::Kind::IsBool);
        e.negated = negated;
        e.text = std::string(word.text());
        e.a = Box<Expr>(std::move(left));
        return e;
      }
    }
    fail_expected("NULL, NOT NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
  }
  bool negated = false;
  std::string kw = w;
  // x NOT NULL is the short form of IS NOT NULL. Otherwise the next word is the negated operator;
  // next_precedence has already made sure that it is one of those handled below.
  if (w == "NOT") {
    if (parse_keyword("NULL")) {
      Expr e = make(Expr::Kind::IsNull);
      e.negated = true;
      e.a = Box<Expr>(std::move(left));
      return e;
    }
    negated = true;
    kw = upper(next().text);
  }
  if (kw == "IN") {
    expect(TokKind::LParen, "(");
    // The first tokens inside the parentheses decide between a subquery and a list, so no reading
    // has to be undone.
    if (peek_query_start()) {
      Expr e = make(Expr::Kind::InSubquery);
      e.negated = negated;
      e.a = Box<Expr>(std::move(left));
      e.query = Box<Query>(parse_query());
      expect(TokKind::RParen, ")");
      return e;
    }
    Expr e = make(Expr::Kind::InList);
    e.negated = negated;
    e.a = Box<Expr>(std::move(left));
    // An empty list is accepted, so x IN () gives an InList without elements.
    if (peek().kind != TokKind::RParen) e.list = parse_comma_exprs();
    expect(TokKind::RParen, ")");
    return e;
  }
  if (kw == "BETWEEN") {
    Expr e = make(Expr::Kind::Between);
    e.negated = negated;
    e.a = Box<Expr>(std::move(left));
    // Reading the bounds at the level of BETWEEN keeps the separating AND out of them. In x
    // BETWEEN 1 AND 2 AND y the bounds are 1 and 2, and the second AND is left to the enclosing
    // loop.
    e.b = Box<Expr>(parse_subexpr(prec::kBetweenLike));
    expect_keyword("AND");
    e.c = Box<Expr>(parse_subexpr(prec::kBetweenLike));
    return e;
  }
  if (kw == "LIKE" || kw == "ILIKE" || kw == "SIMILAR") {
    Expr e = make(Expr::Kind::Like);
    if (kw == "SIMILAR") {
      expect_keyword("TO");
      e.op = "SIMILAR TO";
    } else {
      e.op = kw;
    }
    e.negated = negated;
    e.a = Box<Expr>(std::move(left));
    if ((peek_keyword("ANY") || peek_keyword("ALL") || peek_keyword("SOME")) && peek(1).kind == TokKind::LParen) {
      e.text = upper(next().text);
      ++pos_;
      std::vector<Expr> pats = parse_comma_exprs();
      expect(TokKind::RParen, ")");
      // A single pattern is stored as it is and several as a Tuple, so LIKE ANY ('a%') has the
      // string in `b`. The quantifier in `text` still tells it from a plain LIKE.
      if (pats.size() == 1) {
        e.b = Box<Expr>(std::move(pats[0]));
      } else {
        Expr tup = make(Expr::Kind::Tuple);
        tup.list = std::move(pats);
        e.b = Box<Expr>(std::move(tup));
      }
    } else {
      e.b = Box<Expr>(parse_subexpr(prec::kBetweenLike));
    }
    if (parse_keyword("ESCAPE")) e.c = Box<Expr>(parse_subexpr(prec::kBetweenLike));
    return e;
  }
  fail_expected("an operator");
}

ast::Expr Parser::parse_interval() {
  Expr e;
  e.kind = Expr::Kind::Interval;
  // The unit that may follow is a plain word without a rank, so in INTERVAL '1' DAY the value ends
  // before DAY.
  e.a = Box<Expr>(parse_subexpr(prec::kCaret));
  auto field = [&]() -> std::string {
    const Token& t = peek();
    // An unlisted word is left unread and gives an empty string, which the callers below take as
    // no field.
    if (t.kind == TokKind::Word && !t.quote && in_list(t.text, kIntervalFields)) return upper(next().text);
    return {};
  };
  std::string lead = field();
  if (!lead.empty()) {
    e.op = lead;
    std::string rest;
    // The digits in SECOND(3) are taken only when a single number stands between the parentheses.
    // `op` is then SECOND and `text` "(3)"; for YEAR TO MONTH they are YEAR and " TO MONTH".
    if (peek().kind == TokKind::LParen && peek(1).kind == TokKind::Number && peek(2).kind == TokKind::RParen) {
      rest += "(" + peek(1).text + ")";
      pos_ += 3;
    }
    if (parse_keyword("TO")) {
      std::string last = field();
      if (last.empty()) fail_expected("an interval field after TO");
      rest += " TO " + last;
      if (peek().kind == TokKind::LParen && peek(1).kind == TokKind::Number && peek(2).kind == TokKind::RParen) {
        rest += "(" + peek(1).text + ")";
        pos_ += 3;
      }
    }
    e.text = std::move(rest);
  }
  return e;
}

bool Parser::word_is_type_name(const Token& t) const {
  return t.kind == TokKind::Word && !t.quote && (t.kw & kwc::kTypeWord);
}

Expr Parser::parse_prefix() {
  auto make = [](Expr::Kind k) {
    Expr e;
    e.kind = k;
    return e;
  };
  const Token& t = peek();
  switch (t.kind) {
    case TokKind::Number: {
      Expr e = make(Expr::Kind::Literal);
      e.lit.kind = LitKind::Number;
      e.lit.text = next().text;
      return e;
    }
    case TokKind::String:
    case TokKind::EString:
    case TokKind::UString:
    case TokKind::NString:
    case TokKind::XString:
    case TokKind::DollarString: {
      Expr e = make(Expr::Kind::Literal);
      // The index is the distance from TokKind::String, so the string kinds must be consecutive in
      // TokKind and in the order of this table. NString lies three past String and picks
      // NationalString.
      static constexpr LitKind kinds[] = {LitKind::SingleQuoted,   LitKind::EscapedString, LitKind::UnicodeString,
                                          LitKind::NationalString, LitKind::HexString,     LitKind::DollarQuoted};
      e.lit.kind = kinds[static_cast<int>(t.kind) - static_cast<int>(TokKind::String)];
      const Token& tok = next();
      e.lit.text = tok.text;
      e.lit.tag = tok.tag;
      return e;
    }
    case TokKind::Placeholder: {
      Expr e = make(Expr::Kind::Literal);
      e.lit.kind = LitKind::Placeholder;
      e.lit.text = next().text;
      return e;
    }
    case TokKind::Colon: {
      // The name has to touch the colon: ":id" is a placeholder with the colon kept in its text,
      // while ": id" fails as an expression.
      if (peek(1).kind == TokKind::Word && !peek(1).quote && !peek(1).space_before && is_identifier_word(peek(1).text)) {
        ++pos_;
        Expr e = make(Expr::Kind::Literal);
        e.lit.kind = LitKind::Placeholder;
        e.lit.text = ":" + next().text;
        return e;
      }
      fail_expected("an expression");
    }
    case TokKind::LParen: {
      ++pos_;
      // Inside parentheses the column-definition restrictions do not apply.
      struct Restore {
        bool& flag;
        bool saved;
        // A destructor puts the flag back also when a Fail passes through, so an outer reading
        // that recovers finds it unchanged.
        ~Restore() { flag = saved; }
      } restore{in_column_definition_, in_column_definition_};
      in_column_definition_ = false;
      if (peek_query_start()) {
        Expr e = make(Expr::Kind::Subquery);
        e.query = Box<Query>(parse_query());
        expect(TokKind::RParen, ")");
        return e;
      }
      std::vector<Expr> list = parse_comma_exprs();
      expect(TokKind::RParen, ")");
      // Parentheses around one expression leave no node behind, so (a) is the same as a. Two or
      // more expressions make a Tuple.
      if (list.size() == 1) return std::move(list[0]);
      Expr e = make(Expr::Kind::Tuple);
      e.list = std::move(list);
      return e;
    }
    case TokKind::LBracket: {
      ++pos_;
      Expr e = make(Expr::Kind::Array);
      if (peek().kind != TokKind::RBracket) e.list = parse_comma_exprs();
      expect(TokKind::RBracket, "]");
      return e;
    }
    case TokKind::Op: {
      const std::string op = t.text;
      // The star is accepted as an operand here. parse_select_item and parse_function_arg turn it
      // into their own wildcard kinds.
      if (op == "*") {
        ++pos_;
        return make(Expr::Kind::Wildcard);
      }
      // ? and %s are other drivers' placeholders: read as placeholders, so
      // that the conversion names them and gives this dialect's form.
      const bool percent_s =
          op == "%" && peek(1).kind == TokKind::Word && !peek(1).quote && !peek(1).space_before && peek(1).text == "s";
      if (op == "?" || percent_s) {
        // "%s" consists of two tokens, the operator and the word, while "?" is one.
        pos_ += percent_s ? 2 : 1;
        Expr e = make(Expr::Kind::Literal);
        e.lit.kind = LitKind::Placeholder;
        e.lit.text = percent_s ? "%s" : "?";
        return e;
      }
      if (op == "-" || op == "+" || op == "~" || op == "!" || op == "@" || op == "|/" || op == "||/" ||
          op == "!!" || op == "#" || op == "@-@" || op == "@@" || op == "?-" || op == "?|") {
        ++pos_;
        Expr e = make(Expr::Kind::UnaryOp);
        e.op = op;
        // The operand is read at the rank of ^, which does not take a following ^ into it: -a ^ b
        // groups as (-a) ^ b.
        e.a = Box<Expr>(parse_subexpr(prec::kCaret));
        return e;
      }
      fail_expected("an expression");
    }
    case TokKind::Word:
      break;
    default:
      fail_expected("an expression");
  }
  // A quoted word is a name in each case, so none of the keyword forms further down may see it. It
  // can still start a call or a qualified wildcard.
  if (t.quote) {
    ObjectName name = parse_object_name();
    if (peek().kind == TokKind::Period && peek_op("*", 1)) {
      pos_ += 2;
      Expr e = make(Expr::Kind::QualifiedWildcard);
      e.idents = std::move(name);
      return e;
    }
    if (peek().kind == TokKind::LParen) return parse_function_call(std::move(name));
    if (name.size() == 1) {
      Expr e = make(Expr::Kind::Identifier);
      e.ident = std::move(name[0]);
      return e;
    }
    Expr e = make(Expr::Kind::CompoundIdentifier);
    e.idents = std::move(name);
    return e;
  }
  const std::string w = upper(t.text);
  // Looked up before anything is consumed. Many of the words below are special only in front of a
  // parenthesis, so a column may still be called position or trim.
  const bool paren_next = peek(1).kind == TokKind::LParen;
  if (w == "NULL" || w == "TRUE" || w == "FALSE") {
    ++pos_;
    Expr e = make(Expr::Kind::Literal);
    e.lit.kind = w == "NULL" ? LitKind::Null : LitKind::Boolean;
    e.lit.boolean = w == "TRUE";
    return e;
  }
  if (w == "NOT") {
    ++pos_;
    // NOT EXISTS (...) becomes one negated Exists node; any other operand is wrapped in a unary
    // NOT.
    if (peek_keyword("EXISTS") && peek(1).kind == TokKind::LParen) {
      pos_ += 2;
      Expr e = make(Expr::Kind::Exists);
      e.negated = true;
      e.query = Box<Query>(parse_query());
      expect(TokKind::RParen, ")");
      return e;
    }
    Expr e = make(Expr::Kind::UnaryOp);
    e.op = "NOT";
    e.a = Box<Expr>(parse_subexpr(prec::kUnaryNot));
    return e;
  }
  if (w == "EXISTS" && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Exists);
    e.query = Box<Query>(parse_query());
    expect(TokKind::RParen, ")");
    return e;
  }
  if (w == "CASE") return parse_case();
  if ((w == "CAST" || w == "TRY_CAST" || w == "SAFE_CAST") && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Cast);
    // Keeps the spelling used, so that TRY_CAST and SAFE_CAST can be told from CAST and from "::".
    e.op = w;
    e.a = Box<Expr>(parse_expr());
    expect_keyword("AS");
    e.data_type = Box<DataType>(parse_data_type());
    expect(TokKind::RParen, ")");
    return e;
  }
  if (w == "EXTRACT" && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Extract);
    const Token& f = peek();
    if (f.kind == TokKind::Word || f.kind == TokKind::String) {
      // A bare word is stored in upper case, while a quoted name or a string stays as written.
      // `flag` marks the string form.
      e.text = f.kind == TokKind::Word && !f.quote ? upper(f.text) : f.text;
      e.flag = f.kind == TokKind::String;
      ++pos_;
    } else {
      fail_expected("a date/time field");
    }
    expect_keyword("FROM");
    e.a = Box<Expr>(parse_expr());
    expect(TokKind::RParen, ")");
    return e;
  }
  if ((w == "CEIL" || w == "FLOOR") && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::CeilFloor);
    e.op = w;
    e.a = Box<Expr>(parse_expr());
    // CEIL(x TO DAY) puts the field in `text`, and CEIL(x, 2) puts the second argument in `b`;
    // with neither, both stay unset.
    if (parse_keyword("TO")) {
      const Token& f = peek();
      if (f.kind != TokKind::Word) fail_expected("a date/time field");
      e.text = upper(next().text);
    } else if (consume(TokKind::Comma)) {
      e.b = Box<Expr>(parse_expr());
    }
    expect(TokKind::RParen, ")");
    return e;
  }
  if (w == "POSITION" && paren_next && peek(2).kind != TokKind::RParen) {
    // POSITION(a IN b), or an ordinary call named POSITION; read without
    // backtracking so nested calls stay linear.
    ObjectName name{Ident{t.text, 0}};
    pos_ += 2;
    // Read at the rank of BETWEEN, which IN shares, so the IN of POSITION(a IN b) is not taken as
    // a list test.
    Expr needle = parse_subexpr(prec::kBetweenLike);
    if (parse_keyword("IN")) {
      Expr e = make(Expr::Kind::Position);
      e.a = Box<Expr>(std::move(needle));
      e.b = Box<Expr>(parse_expr());
      expect(TokKind::RParen, ")");
      return e;
    }
    // No IN followed, so this is an ordinary call. The loop goes on with the same first argument
    // at the lowest rank and picks up any weaker operators, and the call reader continues after
    // it.
    return parse_function_call(std::move(name), parse_infix_loop(std::move(needle), 0));
  }
  if (w == "SUBSTRING" && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Substring);
    e.a = Box<Expr>(parse_expr());
    if (consume(TokKind::Comma)) {
      // `flag` marks the comma form. In the keyword form FROM and FOR may each be missing, so
      // SUBSTRING(x FOR 3) fills `c` but not `b`.
      e.flag = true;
      e.b = Box<Expr>(parse_expr());
      if (consume(TokKind::Comma)) e.c = Box<Expr>(parse_expr());
    } else {
      if (parse_keyword("FROM")) e.b = Box<Expr>(parse_expr());
      if (parse_keyword("FOR")) e.c = Box<Expr>(parse_expr());
    }
    expect(TokKind::RParen, ")");
    return e;
  }
  if (w == "TRIM" && paren_next) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Trim);
    if (parse_keyword("BOTH")) e.op = "BOTH";
    else if (parse_keyword("LEADING")) e.op = "LEADING";
    else if (parse_keyword("TRAILING")) e.op = "TRAILING";
    // The text to trim always ends up in `a`. TRIM(BOTH FROM x) names no characters; TRIM(BOTH 'y'
    // FROM x) and TRIM('y' FROM x) put 'y' in `b`; TRIM(x, 'y') puts it in `list`. A side word
    // without FROM is refused.
    if (!e.op.empty() && parse_keyword("FROM")) {
      e.a = Box<Expr>(parse_expr());
    } else {
      Expr first = parse_expr();
      if (parse_keyword("FROM")) {
        e.b = Box<Expr>(std::move(first));
        e.a = Box<Expr>(parse_expr());
      } else {
        if (!e.op.empty()) fail_expected("FROM");
        e.a = Box<Expr>(std::move(first));
        if (consume(TokKind::Comma)) e.list = parse_comma_exprs();
      }
    }
    expect(TokKind::RParen, ")");
    return e;
  }
  if (w == "INTERVAL") {
    ++pos_;
    return parse_interval();
  }
  if (w == "ARRAY" && peek(1).kind == TokKind::LBracket) {
    pos_ += 2;
    Expr e = make(Expr::Kind::Array);
    // Tells ARRAY[...] from the bare bracket form, which yields the same kind of node.
    e.flag = true;
    if (peek().kind != TokKind::RBracket) e.list = parse_comma_exprs();
    expect(TokKind::RBracket, "]");
    return e;
  }
  if (word_is_type_name(t)) {
    // A typed string: DATE '2024-01-31', TIMESTAMP WITH TIME ZONE '...'.
    std::size_t save = pos_;
    // A type word may just as well be a plain name, such as a column called date. The type is read
    // on trial, and unless a string follows, pos_ goes back and the word is read as a name.
    try {
      DataType dt = parse_data_type();
      if (peek().kind == TokKind::String) {
        Expr e = make(Expr::Kind::TypedString);
        e.data_type = Box<DataType>(std::move(dt));
        e.lit.kind = LitKind::SingleQuoted;
        e.lit.text = next().text;
        return e;
      }
    } catch (Fail& fail) {
      // An ordinary failure only shows that this was no type, so it is dropped. A failure of depth
      // must get through, or the text would be read again at each level.
      if (fail.too_deep) throw;
    }
    pos_ = save;
  }
  // `t` still refers to the first word, since pos_ has been put back. The test stands after the
  // special forms and keeps a clause keyword from being read as a column.
  if (t.kw & kwc::kExprReserved) fail_expected("an expression");
  ObjectName name = parse_object_name();
  if (peek().kind == TokKind::Period && peek_op("*", 1)) {
    pos_ += 2;
    Expr e = make(Expr::Kind::QualifiedWildcard);
    e.idents = std::move(name);
    return e;
  }
  if (peek().kind == TokKind::LParen) return parse_function_call(std::move(name));
  if (name.size() == 1) {
    // Applies to a single unquoted word only; "current_date" in quotes or s.current_date stays a
    // column reference.
    if (!name[0].quote && in_list(name[0].value, kNoParen)) {
      Function f;
      f.name = std::move(name);
      f.parens = false;
      Expr e = make(Expr::Kind::Function);
      e.func = Box<Function>(std::move(f));
      return e;
    }
    Expr e = make(Expr::Kind::Identifier);
    e.ident = std::move(name[0]);
    return e;
  }
  Expr e = make(Expr::Kind::CompoundIdentifier);
  e.idents = std::move(name);
  return e;
}

Expr Parser::parse_case() {
  expect_keyword("CASE");
  Expr e;
  e.kind = Expr::Kind::Case;
  // The operand in CASE x WHEN ... is optional, and at least one WHEN must follow in either form.
  if (!peek_keyword("WHEN")) e.a = Box<Expr>(parse_expr());
  if (!peek_keyword("WHEN")) fail_expected("WHEN");
  while (parse_keyword("WHEN")) {
    // Conditions and results alternate in one list: WHEN p THEN q WHEN r THEN s gives {p, q, r,
    // s}. Readers of the node can rely on its length being even.
    e.list.push_back(parse_expr());
    expect_keyword("THEN");
    e.list.push_back(parse_expr());
  }
  if (parse_keyword("ELSE")) e.c = Box<Expr>(parse_expr());
  expect_keyword("END");
  return e;
}

FunctionArg Parser::parse_function_arg() {
  FunctionArg a;
  // Looks two tokens ahead, because the word alone could also start an ordinary expression.
  if (peek().kind == TokKind::Word && peek(1).kind == TokKind::Op && peek(1).text == "=>") {
    a.name = parse_identifier();
    a.named_op = "=>";
    ++pos_;
    a.expr = Box<Expr>(parse_expr());
    return a;
  }
  Expr e = parse_expr();
  // Star arguments, as in count(*) or count(t.*), change the kind of the argument and leave its
  // expression unset.
  if (e.kind == Expr::Kind::Wildcard) {
    a.kind = FunctionArg::Kind::Wildcard;
  } else if (e.kind == Expr::Kind::QualifiedWildcard) {
    a.kind = FunctionArg::Kind::QualifiedWildcard;
    a.qualifier = std::move(e.idents);
  } else {
    a.expr = Box<Expr>(std::move(e));
  }
  return a;
}

std::vector<FunctionArg> Parser::parse_function_args_list() {
  std::vector<FunctionArg> out;
  do {
    out.push_back(parse_function_arg());
  } while (consume(TokKind::Comma));
  return out;
}

Expr Parser::parse_function_call(ObjectName name, std::optional<Expr> first_arg) {
  Function f;
  f.name = std::move(name);
  // With `first_arg` the caller has already consumed the opening parenthesis and one argument, so
  // reading goes on at a comma. Without it the parenthesis is still to come.
  if (first_arg) {
    FunctionArg a;
    a.expr = Box<Expr>(std::move(*first_arg));
    f.args.push_back(std::move(a));
    while (consume(TokKind::Comma)) f.args.push_back(parse_function_arg());
  } else {
    expect(TokKind::LParen, "(");
  }
  if (first_arg) {
    if (parse_keywords({"IGNORE", "NULLS"})) f.arg_null_treatment = NullTreatment::Ignore;
    else if (parse_keywords({"RESPECT", "NULLS"})) f.arg_null_treatment = NullTreatment::Respect;
    if (parse_keywords({"ORDER", "BY"})) f.arg_order_by = parse_order_by_list();
    if (parse_keyword("LIMIT")) f.arg_limit = Box<Expr>(parse_expr());
    expect(TokKind::RParen, ")");
  } else if (peek_query_start()) {
    // f(SELECT ...) takes the query as the only argument, without a second pair of parentheses.
    f.subquery = Box<Query>(parse_query());
    expect(TokKind::RParen, ")");
  } else {
    // A quantifier is looked for only in this branch, since it must stand before the first
    // argument.
    if (parse_keyword("DISTINCT")) f.quantifier = "DISTINCT";
    else if (parse_keyword("ALL")) f.quantifier = "ALL";
    if (peek().kind != TokKind::RParen) f.args = parse_function_args_list();
    if (parse_keywords({"IGNORE", "NULLS"})) f.arg_null_treatment = NullTreatment::Ignore;
    else if (parse_keywords({"RESPECT", "NULLS"})) f.arg_null_treatment = NullTreatment::Respect;
    if (parse_keywords({"ORDER", "BY"})) f.arg_order_by = parse_order_by_list();
    if (parse_keyword("LIMIT")) f.arg_limit = Box<Expr>(parse_expr());
    expect(TokKind::RParen, ")");
  }
  // A second list in parentheses right after the first, as in f(a)(b): here a is in `args` and b
  // in `parameters`.
  if (peek().kind == TokKind::LParen) {
    ++pos_;
    std::vector<FunctionArg> params;
    if (peek().kind != TokKind::RParen) params = parse_function_args_list();
    expect(TokKind::RParen, ")");
    f.parameters = std::move(params);
  }
  // The clauses after the arguments are tried once each in this order: WITHIN GROUP, FILTER, null
  // treatment, OVER. One written out of order is left unread.
  if (parse_keywords({"WITHIN", "GROUP"})) {
    expect(TokKind::LParen, "(");
    expect_keyword("ORDER");
    expect_keyword("BY");
    f.within_group = parse_order_by_list();
    expect(TokKind::RParen, ")");
  }
  if (peek_keyword("FILTER") && peek(1).kind == TokKind::LParen) {
    pos_ += 2;
    expect_keyword("WHERE");
    f.filter = Box<Expr>(parse_expr());
    expect(TokKind::RParen, ")");
  }
  // Kept apart from arg_null_treatment, so f(x IGNORE NULLS) and f(x) IGNORE NULLS remain
  // distinct.
  if (parse_keywords({"IGNORE", "NULLS"})) f.null_treatment = NullTreatment::Ignore;
  else if (parse_keywords({"RESPECT", "NULLS"})) f.null_treatment = NullTreatment::Respect;
  if (parse_keyword("OVER")) {
    // OVER takes either a definition in parentheses, whose closing one is consumed by the body
    // reader, or the name of a window.
    if (consume(TokKind::LParen)) {
      f.over = Box<WindowSpec>(parse_window_spec_body());
    } else {
      f.over_name = parse_identifier();
    }
  }
  Expr e;
  e.kind = Expr::Kind::Function;
  e.func = Box<Function>(std::move(f));
  return e;
}

// Reads a window definition after its opening parenthesis, through the closing one.
WindowSpec Parser::parse_window_spec_body() {
  WindowSpec w;
  const Token& t = peek();
  // A first word that opens none of the clauses names another window, as in OVER (w ORDER BY a). A
  // quoted "rows" counts as a name too.
  if (t.kind == TokKind::Word && !peek_keyword("PARTITION") && !peek_keyword("ORDER") && !peek_keyword("ROWS") &&
      !peek_keyword("RANGE") && !peek_keyword("GROUPS"))
    w.window_name = parse_identifier();
  if (parse_keywords({"PARTITION", "BY"})) w.partition_by = parse_comma_exprs();
  if (parse_keywords({"ORDER", "BY"})) w.order_by = parse_order_by_list();
  std::optional<FrameUnits> units;
  if (parse_keyword("ROWS")) units = FrameUnits::Rows;
  else if (parse_keyword("RANGE")) units = FrameUnits::Range;
  else if (parse_keyword("GROUPS")) units = FrameUnits::Groups;
  // Without a unit word no frame is stored. Without BETWEEN only the start is set, as in ROWS 2
  // PRECEDING, and `end` is not touched.
  if (units) {
    WindowFrame fr;
    fr.units = *units;
    if (parse_keyword("BETWEEN")) {
      fr.start = parse_frame_bound();
      expect_keyword("AND");
      fr.end = parse_frame_bound();
    } else {
      fr.start = parse_frame_bound();
    }
    w.frame = std::move(fr);
  }
  expect(TokKind::RParen, ")");
  return w;
}

FrameBound Parser::parse_frame_bound() {
  FrameBound b;
  if (parse_keywords({"CURRENT", "ROW"})) {
    b.kind = FrameBound::Kind::CurrentRow;
    return b;
  }
  // UNBOUNDED leaves the offset unset. An offset is read at the rank of AND, so the AND between
  // the two bounds ends it.
  if (!parse_keyword("UNBOUNDED")) b.offset = Box<Expr>(parse_subexpr(prec::kAnd));
  if (parse_keyword("PRECEDING")) b.kind = FrameBound::Kind::Preceding;
  else if (parse_keyword("FOLLOWING")) b.kind = FrameBound::Kind::Following;
  else fail_expected("PRECEDING or FOLLOWING");
  return b;
}

OrderByExpr Parser::parse_order_by_expr() {
  OrderByExpr o;
  o.expr = parse_expr();
  // With neither ASC nor DESC the member is not touched, and the same goes for the placement of
  // nulls.
  if (parse_keyword("ASC")) o.asc = true;
  else if (parse_keyword("DESC")) o.asc = false;
  if (parse_keywords({"NULLS", "FIRST"})) o.nulls_first = true;
  else if (parse_keywords({"NULLS", "LAST"})) o.nulls_first = false;
  return o;
}

std::vector<OrderByExpr> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> out;
  do {
    out.push_back(parse_order_by_expr());
  } while (consume(TokKind::Comma));
  return out;
}

DataType Parser::parse_data_type() {
  DataType dt;
  const Token& t = peek();
  if (t.kind != TokKind::Word) fail_expected("a data type name");
  auto modifiers = [&]() {
    if (peek().kind != TokKind::LParen) return;
    ++pos_;
    do {
      // A number may carry a leading "+", kept in the modifier's text; a
      // custom type's may also carry a "-", for the type to judge (vector
      // names the dimension it refuses).
      std::string text;
      // `custom` is filled before this runs for a type the grammar does not know, and is empty for
      // a built-in one. So vector(-1) keeps the modifier "-1", while a minus in VARCHAR(-1) fails.
      const bool sign =
          peek().kind == TokKind::Op && (peek().text == "+" || (peek().text == "-" && !dt.custom.empty()));
      if (sign && peek(1).kind == TokKind::Number) {
        text = peek().text;
        ++pos_;
      }
      const Token& m = peek();
      if (m.kind != TokKind::Number && (m.kind != TokKind::Word || m.quote)) fail_expected("a type modifier");
      text += m.text;
      ++pos_;
      dt.modifiers.push_back(std::move(text));
    } while (consume(TokKind::Comma));
    expect(TokKind::RParen, ")");
  };
  auto tz = [&]() {
    if (parse_keywords({"WITH", "TIME", "ZONE"})) dt.tz = DataType::Tz::With;
    else if (parse_keywords({"WITHOUT", "TIME", "ZONE"})) dt.tz = DataType::Tz::Without;
  };
  if (!t.quote && in_list(t.text, kTypeWords)) {
    std::string w = upper(next().text);
    // Names of two words are put together here, so DOUBLE PRECISION and CHARACTER VARYING are each
    // stored as one name. A lone DOUBLE stays as it is.
    if (w == "DOUBLE") {
      if (parse_keyword("PRECISION")) w = "DOUBLE PRECISION";
    } else if ((w == "CHARACTER" || w == "CHAR") && parse_keyword("VARYING")) {
      w += " VARYING";
    }
    dt.name = w;
    // The fields come before the modifiers, so in INTERVAL DAY TO SECOND(3) the text is "DAY TO
    // SECOND" and the 3 becomes a modifier.
    if (w == "INTERVAL") {
      const Token& f = peek();
      if (f.kind == TokKind::Word && !f.quote && in_list(f.text, kIntervalFields)) {
        std::string fields = upper(next().text);
        if (parse_keyword("TO")) {
          const Token& l = peek();
          if (l.kind != TokKind::Word || l.quote || !in_list(l.text, kIntervalFields)) fail_expected("an interval field");
          fields += " TO " + upper(next().text);
        }
        dt.interval_fields = std::move(fields);
      }
    }
    modifiers();
    // The time zone phrase comes after the precision, as in TIMESTAMP(3) WITH TIME ZONE, and is
    // read for these two names only.
    if (w == "TIME" || w == "TIMESTAMP") tz();
  } else {
    dt.custom = parse_object_name();
    modifiers();
  }
  // Only empty pairs count, so INT[][] gives 2. A bracket with something in it is left unread.
  while (peek().kind == TokKind::LBracket && peek(1).kind == TokKind::RBracket) {
    pos_ += 2;
    ++dt.array_dims;
  }
  return dt;
}

// ---------------------------------------------------------------- dialects

std::optional<Expr> Dialect::parse_infix(Parser&, Expr&, int) const { return std::nullopt; }

// Reads the operators of this dialect that the default path does not put together. Each nullopt
// has to leave `left` and the parser's position untouched, because parse_infix_loop then reads the
// same token in the default way.
std::optional<Expr> QuorvelDialect::parse_infix(Parser& p, Expr& left, int precedence) const {
  const Token& t = p.peek();
  if (t.kind == TokKind::Word && !t.quote && kw_is(t.text, "COLLATE")) {
    if (p.in_column_definition()) return std::nullopt;
    p.next();
    Expr e;
    e.kind = Expr::Kind::Collate;
    e.a = Box<Expr>(std::move(left));
    e.idents = p.parse_object_name();
    return e;
  }
  // The operator <#> arrives as the two tokens < and #>, so both are consumed and joined. Its rank
  // is that of <, the token next_precedence saw.
  if (t.kind == TokKind::Op && t.text == "<" && p.peek(1).kind == TokKind::Op && p.peek(1).text == "#>") {
    p.next();
    p.next();
    Expr e;
    e.kind = Expr::Kind::BinaryOp;
    e.op = "<#>";
    e.a = Box<Expr>(std::move(left));
    e.b = Box<Expr>(p.parse_subexpr(precedence));
    return e;
  }
  if (t.kind == TokKind::Op && (t.text == "@?" || t.text == "@@")) {
    // Here the operator and the word _tz arrive as separate tokens and are joined, so @@ followed
    // by _tz gives the operator "@@_tz". With any other word after it the default path reads the
    // plain operator.
    const Token& n = p.peek(1);
    if (n.kind == TokKind::Word && !n.quote && kw_is(n.text, "_tz")) {
      std::string op = t.text + "_tz";
      p.next();
      p.next();
      Expr e;
      e.kind = Expr::Kind::BinaryOp;
      e.op = std::move(op);
      e.a = Box<Expr>(std::move(left));
      e.b = Box<Expr>(p.parse_subexpr(precedence));
      return e;
    }
  }
  return std::nullopt;
}

const QuorvelDialect& quorvel_dialect() {
  // One shared constant object that lives until the program ends, so a Parser can go on using the
  // dialect it was given.
  static const QuorvelDialect d;
  return d;
}

const GenericDialect& generic_dialect() {
  static const GenericDialect d;
  return d;
}

}  // namespace quorvel::sql
