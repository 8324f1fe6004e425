#pragma once
// The command-line shell: argument vector in, exit code out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"
#include "cli/terminal.h"
#include "database/builder.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::cli {

class PendingStatement;

// The console script the shell is installed as: its help, usage, version and
// advice name the command a user types.
inline constexpr std::string_view kShellCommand = "rerevuziz";

// What the shell says to do when a database does not open: how it creates
// one, how it opens one, how it is given the passphrase.
inline constexpr database::OpenHints kOpenHints{
    .create = "start the shell with --create to create one",
    .open = "start the shell without --create to open it",
    .passphrase = "give the shell (with --passphrase-fd FD, --passphrase or at the prompt)",
};

// The parsed command line.
struct Cli {
  std::optional<std::string> database;
  std::optional<std::string> sql;
  bool create = false;
  std::optional<SecretText> passphrase;
  std::optional<int> passphrase_fd;
  std::string mode = "box";
  std::string header = "on";
  std::string null_value = "NULL";
  bool no_color = false;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// Parsing ends in a command line, or in an exit code after the parser
// printed help or version text (0) or its error (2).
struct ParsedCli {
  std::optional<Cli> cli;
  int exit_code = 0;
};
ParsedCli parse_cli(const std::vector<std::string>& argv);

// The whole shell; argv[0] is the program name.
int run_shell(const std::vector<std::string>& argv);

// The SQL argument: one statement, run as piped input runs it; several, a
// text that ends inside a block comment and a dot-command are refused,
// nothing of them run. True when it ran and its result was written.
bool run_sql_argument(sql::Connection& connection, std::string_view text, const ShellSettings& settings);

// The REPL's init file: read as piped input is, except that a command's
// outcome (.quit, .open) changes nothing and statements print no timer line;
// what a command writes goes out as one result.
void run_init_file(const std::string& path, const std::shared_ptr<database::DatabaseCore>& db,
                   sql::Connection& connection, ShellSettings& settings);

// SQL text the line editor handed over at the prompt (a line, or a statement
// typed over several): added to the pending statement, whose statements run
// once it is complete. True when they ran (the pending statement is empty).
bool run_prompt_text(sql::Connection& connection, PendingStatement& pending, std::string_view text,
                     const ShellSettings& settings);

// Statements and dot-commands read from a non-terminal standard input.
int run_piped_input(const std::shared_ptr<database::DatabaseCore>& database, ShellSettings& settings);
int run_piped_input_fd(int fd, const std::shared_ptr<database::DatabaseCore>& database, ShellSettings& settings);

// The interactive loop; takes over the database, path, passphrase and settings.
// Returns the exit code (0, or 1 when the line editor cannot be created).
int run_repl(std::shared_ptr<database::DatabaseCore> database, std::string path, SecretText passphrase,
             ShellSettings settings, std::optional<std::string> init, std::optional<std::string> command);

}  // namespace quorvel::cli
