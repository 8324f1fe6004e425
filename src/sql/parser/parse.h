#pragma once
// Front door of the SQL front end: one statement or a whole script of SQL
// text to the engine's statements. Pure functions; no state, no catalog.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/keywords.h"
#include "sql/parser/statement.h"
#include "sql/parser/tokenizer.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// `lenient` is true for texts the engine stored or generated itself.
SqlResult<Statement> parse_statement(std::string_view sql, bool lenient);
// The engine's statement of one statement the general parser gave
// (`parse_with_fallback`), as `parse_statement` makes it from a text that
// is neither REFRESH MATERIALIZED VIEW, REINDEX nor CREATE MATERIALIZED VIEW.
SqlResult<Statement> statement_from_parsed(ast::Statement&& parsed, bool lenient);
SqlResult<std::vector<Statement>> parse_script(std::string_view sql, bool lenient);
// A stored trigger body as the trigger reads it (lenient): NEW and OLD are
// the trigger's rows there, as CREATE TRIGGER read them.
SqlResult<std::vector<Statement>> parse_trigger_body(std::string_view sql);

// The general parser with the engine dialect, then with the generic dialect;
// the engine dialect's error when both fail.
std::expected<std::vector<ast::Statement>, ParserError> parse_with_fallback(std::string_view sql);
// Its two readings, in the order it tries them, for a caller that weighs
// both errors (the statement splitter: how far each read a text).
// `trigger_body`, when given, is set to where the parser took a CREATE
// TRIGGER's body to open (Parser::parse_sql).
std::expected<std::vector<ast::Statement>, ParserError> parse_engine_dialect(
    std::string_view sql, std::optional<TextPosition>* trigger_body = nullptr);
std::expected<std::vector<ast::Statement>, ParserError> parse_fallback_dialect(
    std::string_view sql, std::optional<TextPosition>* trigger_body = nullptr);
SqlError parser_error_to_sql_error(const ParserError& e);

// Cuts a script where its statements end (StatementSplitter: semicolons
// outside strings, quoted identifiers, dollar-quoted and trigger bodies and
// comments); each piece runs from just after a semicolon to the next, and
// pieces that are only white space are dropped.
std::vector<std::string_view> split_script(std::string_view sql);

// ---- statement pre-parser ----

// REFRESH MATERIALIZED VIEW and REINDEX, read on the plain text; nullopt when
// the text is neither.
std::optional<SqlResult<Statement>> preparse_statement(std::string_view sql);
// Removes a trailing WITH NO DATA from each CREATE MATERIALIZED VIEW of the
// text; one flag per such statement, true where the clause was removed.
std::pair<std::string, std::vector<bool>> prescan_matview_no_data(std::string_view sql);
bool is_create_matview(std::string_view statement);
std::optional<std::size_t> find_trailing_with_no_data(std::string_view statement);
std::optional<std::string_view> skip_keyword(std::string_view text, Keyword keyword);

}  // namespace quorvel::sql
