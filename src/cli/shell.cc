#include "cli/shell.h"

#include <unistd.h>

#include <charconv>

#include "cli/dot_commands.h"
#include "cli/execute.h"
#include "cli/format.h"
#include "cli/script_input.h"
#include "database/builder.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/engine/engine.h"
#include "sql/parser/parse.h"
#include "vector/register.h"

namespace quorvel::cli {

namespace {

// The shell is installed as the console script of this name; help, usage and
// version text name the command a user types.
#define QUORVEL_SHELL_COMMAND "rerevuziz"
static_assert(kShellCommand == QUORVEL_SHELL_COMMAND);

constexpr std::string_view kUsage = "Usage: " QUORVEL_SHELL_COMMAND " [OPTIONS] <DATABASE> [SQL]";

constexpr std::string_view kHelp =
    "Interactive SQL shell for Quorvel encrypted database\n"
    "\n"
    "Usage: " QUORVEL_SHELL_COMMAND " [OPTIONS] <DATABASE> [SQL]\n"
    "\n"
    "Arguments:\n"
    "  <DATABASE>  Path to database file\n"
    "  [SQL]       SQL to execute (non-interactive mode)\n"
    "\n"
    "Options:\n"
    "      --create                 Create a new database\n"
    "      --passphrase <PASSPHRASE>\n"
    "                               Passphrase (prompted if omitted)\n"
    "      --passphrase-fd <FD>     Read the passphrase as one line from descriptor FD\n"
    "      --mode <MODE>            Output mode: box, table, csv, json, line [default: box]\n"
    "      --header <HEADER>        Show column headers [default: on]\n"
    "      --null-value <NULL_VALUE>\n"
    "                               NULL display string [default: NULL]\n"
    "      --no-color               Disable colors\n"
    "      --init <INIT>            Read/execute commands from FILE on startup\n"
    "      --cmd <CMD>              Execute TEXT before interactive input\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

// The exit status of a shell that Ctrl-C stopped, as a shell reports a
// command ended by SIGINT.
constexpr int kInterruptedExit = 130;

int parser_error(const std::string& message) {
  print_error_line(fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.", message, kUsage));
  return 2;
}

void sql_engine_ready() {
  sql::register_sql_engine();
  vector::register_vector_support();
}

}  // namespace

ParsedCli parse_cli(const std::vector<std::string>& argv) {
  Cli cli;
  std::vector<std::string> positional;
  bool options_done = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      (void)write_all(STDOUT_FILENO, kHelp);
      return {std::nullopt, 0};
    }
    if (a == "-V" || a == "--version") {
      (void)write_all(STDOUT_FILENO, QUORVEL_SHELL_COMMAND " 2.7.0\n");
      return {std::nullopt, 0};
    }
    const std::size_t eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = a.substr(eq + 1);
    if (name == "--create" || name == "--no-color") {
      if (inline_value) return {std::nullopt, parser_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, name))};
      (name == "--create" ? cli.create : cli.no_color) = true;
      continue;
    }
    static const std::pair<std::string_view, std::string_view> kValued[] = {
        {"--passphrase", "<PASSPHRASE>"}, {"--passphrase-fd", "<FD>"}, {"--mode", "<MODE>"},
        {"--header", "<HEADER>"},         {"--null-value", "<NULL_VALUE>"}, {"--init", "<INIT>"},
        {"--cmd", "<CMD>"}};
    const auto* opt = std::find_if(std::begin(kValued), std::end(kValued), [&](const auto& o) { return o.first == name; });
    if (opt == std::end(kValued)) return {std::nullopt, parser_error(fmt::format("unexpected argument '{}' found", a))};
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else {
      if (i + 1 >= argv.size())
        return {std::nullopt, parser_error(fmt::format("a value is required for '{} {}' but none was supplied", opt->first, opt->second))};
      value = argv[++i];
    }
    if (name == "--passphrase") {
      cli.passphrase.emplace(value);
    } else if (name == "--passphrase-fd") {
      int fd = -1;
      auto r = std::from_chars(value.data(), value.data() + value.size(), fd);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || fd < 0)
        return {std::nullopt, parser_error(fmt::format("invalid value '{}' for '--passphrase-fd <FD>': not a descriptor number", value))};
      cli.passphrase_fd = fd;
    } else if (name == "--mode") {
      cli.mode = value;
    } else if (name == "--header") {
      cli.header = value;
    } else if (name == "--null-value") {
      cli.null_value = value;
    } else if (name == "--init") {
      cli.init = value;
    } else {
      cli.cmd = value;
    }
    // The parsed copy of a passphrase does not outlive its use.
    if (name == "--passphrase") std::fill(value.begin(), value.end(), '\0');
  }
  if (positional.size() > 2)
    return {std::nullopt, parser_error(fmt::format("unexpected argument '{}' found", positional[2]))};
  if (!positional.empty()) cli.database = positional[0];
  if (positional.size() > 1) cli.sql = positional[1];
  return {std::move(cli), 0};
}

int run_shell(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = argv_in;
  ParsedCli parsed = parse_cli(argv);
  // The argument copies held a passphrase in the clear: wipe them now.
  for (auto& a : argv) std::fill(a.begin(), a.end(), '\0');
  if (!parsed.cli) return parsed.exit_code;
  Cli& cli = *parsed.cli;

  if (!cli.database) {
    print_error_line("Error: database path is required");
    print_error_line(kUsage);
    return 1;
  }
  const bool stdin_tty = is_terminal(STDIN_FILENO);
  // Ctrl-C is the shell's from here on (the passphrase prompt reads it as a
  // key). While the database opens it cancels the open: key derivation
  // cannot stop halfway, so the watch notes it and nothing runs once the
  // open returns. Later it cancels the statement running, or (TERM=dumb) the
  // line being typed.
  InterruptGuard interrupts;
  std::optional<InterruptWatch> opening(std::in_place);
  auto interrupted = [&](std::string_view what) {
    print_error_line(fmt::format("Interrupted: {}", what));
    return kInterruptedExit;
  };
  auto interrupted_open = [&] {
    return interrupted(cli.create ? "the database was created, but nothing was run"
                                  : "the open of the database was cancelled; nothing was run");
  };

  SecretText passphrase;
  if (cli.passphrase) {
    print_error_line("Warning: --passphrase can be read by other local users; prefer --passphrase-fd or the prompt");
    passphrase = std::move(*cli.passphrase);
  } else if (cli.passphrase_fd) {
    auto p = read_passphrase_fd(*cli.passphrase_fd);
    if (!p) {
      print_error_line("Error reading passphrase: " + p.error().text());
      return 1;
    }
    passphrase = std::move(*p);
  } else if (stdin_tty) {
    auto p = read_passphrase("Enter passphrase: ");
    if (!p) {
      print_error_line("Error reading passphrase: " + p.error().text());
      return 1;
    }
    passphrase = std::move(*p);
    // A typo in a new database's passphrase would leave a file nobody can
    // open: creation asks twice, as .rekey does.
    if (cli.create) {
      auto again = read_passphrase("Confirm passphrase: ");
      if (!again) {
        print_error_line("Error reading passphrase: " + again.error().text());
        return 1;
      }
      if (again->view() != passphrase.view()) {
        print_error_line("Error: passphrases do not match; nothing was created");
        return 1;
      }
    }
  } else {
    print_error_line(
        "Error: passphrase required (use --passphrase-fd FD in non-interactive mode, or --passphrase, which other "
        "local users can read)");
    return 1;
  }

  std::shared_ptr<database::DatabaseCore> db;
  {
    database::DatabaseBuilder builder(*cli.database);
    builder.passphrase(passphrase.view());
    auto r = cli.create ? std::move(builder).create() : std::move(builder).open();
    if (!r) {
      print_error_line(fmt::format("{}{}", cli.create ? "Error creating database: " : "Error opening database: ",
                                   database::explain_path_error(std::move(r.error()), *cli.database, cli.create,
                                                                kOpenHints)
                                       .text()));
      return 1;
    }
    db = std::move(*r);
  }
  auto mode = parse_output_mode(cli.mode);
  if (!mode) {
    print_error_line(fmt::format("Error: unknown output mode '{}'. Use: box, table, csv, json, line", cli.mode));
    return 1;
  }
  const bool interactive = !cli.sql && stdin_tty;
  ShellSettings settings;
  settings.null_display = cli.null_value;
  settings.headers = cli.header != "off";
  settings.color = interactive && !cli.no_color;
  settings.mode = *mode;

  sql_engine_ready();
  if (opening->interrupted()) return interrupted_open();
  if (cli.sql) {
    passphrase.wipe();
    auto conn = sql::Connection::open(db);
    if (!conn) {
      print_error_line("Error: " + conn.error().text());
      return 1;
    }
    if (opening->interrupted()) return interrupted_open();
    return run_sql_argument(**conn, *cli.sql, settings) ? 0 : 1;
  }
  opening.reset();
  if (!interactive) {
    passphrase.wipe();
    return run_piped_input(db, settings);
  }
  return run_repl(std::move(db), *cli.database, std::move(passphrase), std::move(settings), std::move(cli.init),
                  std::move(cli.cmd));
}

namespace {

// The text as one word for a POSIX shell: between single quotes, each
// single quote inside written '\'' (end the quotes, a quoted quote, reopen).
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// How a script runs, told where the SQL argument cannot run one.
constexpr std::string_view kScriptAdvice =
    "run several by piping them in, " QUORVEL_SHELL_COMMAND " --passphrase-fd 3 DATABASE < script.sql 3< "
    "passphrase.txt, or with .read FILE in piped input or at the prompt";

}  // namespace

bool run_sql_argument(sql::Connection& connection, std::string_view text, const ShellSettings& settings) {
  text = without_byte_order_mark(text);
  // Dot-commands are the shell's, read only where lines are read.
  if (const std::string_view line = trim_text(text.substr(0, text.find('\n'))); line.starts_with('.')) {
    print_error_line(fmt::format(
        "Error: {} is a dot-command, and the SQL argument runs SQL only; dot-commands run in piped input and at "
        "the prompt: echo {} | " QUORVEL_SHELL_COMMAND " --passphrase-fd 3 DATABASE 3< passphrase.txt, or start "
        "" QUORVEL_SHELL_COMMAND " DATABASE and type it at the prompt",
        line.substr(0, std::min(line.find_first_of(" \t"), line.size())), shell_word(line)));
    return false;
  }
  // The argument is cut as a script is: it runs when it holds one statement.
  std::vector<sql::StatementSpan> statements;
  const sql::StatementSplitter::Ends ends = sql::StatementSplitter::split(text, &statements);
  if (statements.size() > 1) {
    print_error_line(fmt::format(
        "Error: unsupported: multiple statements (the SQL argument runs one statement; {})", kScriptAdvice));
    return false;
  }
  const TextPlace place(text, statements.empty() ? 0 : statements.front().begin);
  // A comment left open may hide what was meant to run with the rest.
  if (ends.open_comment) {
    print_error_line(fmt::format("Error: near line {}: the SQL argument ends inside a block comment (\"/*\" without "
                                 "\"*/\"); nothing was run (close the comment; the SQL argument runs one "
                                 "statement; {})",
                                 place.position_of(*ends.open_comment).line, kScriptAdvice));
    return false;
  }
  // Without a statement the engine says what the text lacks.
  if (statements.empty()) return execute_and_print(connection, text, settings);
  const sql::StatementSpan s = statements.front();
  const std::string_view sql = text.substr(s.begin, s.end - s.begin);
  // Bytes that are not text are refused first, naming their line, so
  // nothing of them is stored.
  if (auto bad = invalid_utf8_line_start(sql)) {
    print_error_line(fmt::format("Error: near line {}: {}", place.position_of(s.begin + *bad).line, kNotUtf8Statement));
    return false;
  }
  return execute_and_print(connection, sql, settings, false, &place);
}

int run_piped_input(const std::shared_ptr<database::DatabaseCore>& database, ShellSettings& settings) {
  return run_piped_input_fd(STDIN_FILENO, database, settings);
}

int run_piped_input_fd(int fd, const std::shared_ptr<database::DatabaseCore>& database, ShellSettings& settings) {
  auto opened = sql::Connection::open(database);
  if (!opened) {
    print_error_line("Error: " + opened.error().text());
    return 1;
  }
  sql::Connection& connection = **opened;
  FdWriter out(STDOUT_FILENO);
  ScriptInput script({
      .statement = [&](std::string_view sql, const ErrorPlace& place) {
        return execute_and_print(connection, sql, settings, false, &place);
      },
      .command = [&](std::string_view line) { return run_dot_command(line, database, connection, settings, out); },
      .place = "in piped input",
      .report = [](std::string_view text) { print_error_line(fmt::format("Error: {}", text)); },
  });
  std::string buf;
  std::size_t at = 0;        // start of the next line in buf
  std::size_t searched = 0;  // buf holds no line feed between `at` and here
  bool eof = false;
  char chunk[1 << 16];
  while (true) {
    // A long line read in many chunks is searched once, not once per chunk.
    std::size_t nl = buf.find('\n', std::max(at, searched));
    if (nl == std::string::npos && !eof) {
      buf.erase(0, at);
      at = 0;
      searched = buf.size();
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        print_error_line("Error reading stdin: " + core::io_error_from_errno(errno).text());
        return 1;
      }
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (nl == std::string::npos && at >= buf.size()) break;
    const std::size_t end = nl == std::string::npos ? buf.size() : nl;
    const std::string_view line = std::string_view(buf).substr(at, end - at);
    at = end + 1;
    if (!script.feed_line(line)) break;
  }
  // What is pending at the end (or at .quit) runs as it stands.
  script.finish(std::nullopt);
  return script.ok() ? 0 : 1;
}

}  // namespace quorvel::cli

#undef QUORVEL_SHELL_COMMAND
