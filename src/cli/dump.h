#pragma once
// .dump (the database as an SQL script) and .read (a script file run as if
// typed).
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dot_commands.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::cli {

// One SQL literal per value, as a dump writes them. False when the value's
// stored bytes do not decode (or a lexeme is not UTF-8): a placeholder its
// restore refuses is written in its place.
std::vector<std::string> render_sql_literals(std::span<const sql::Value> row);
bool append_sql_literal(std::string& out, const sql::Value& value);
// Names are written by the parser's own rule, so that they read back whole.
using sql::quote_identifier;

// Writes the script to `sink`: what it had to leave out and why (a missing
// or unreadable table, a materialized view written as comments), empty when
// nothing; the I/O error when a write failed.
std::expected<std::vector<std::string>, core::IoError> dump_database(sql::Connection& connection,
                                                                    const std::string* table, TextWriter& sink);

DotOutcome dump_command(std::span<const std::string> args, sql::Connection& connection, ShellSettings& settings,
                        TextWriter& out);
DotOutcome read_command(std::span<const std::string> args, const std::shared_ptr<database::DatabaseCore>& database,
                        sql::Connection& connection, ShellSettings& settings, TextWriter& out);

}  // namespace quorvel::cli
