// The interactive loop: prompts, history, init file, start-up command and
// switching databases with .open.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/dot_commands.h"
#include "cli/execute.h"
#include "cli/format.h"
#include "cli/helper.h"
#include "cli/line_editor.h"
#include "cli/script_input.h"
#include "cli/shell.h"
#include "database/builder.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/parser/parse.h"

namespace quorvel::cli {

namespace {

// An empty HOME counts as unset and falls through to the password database's entry for the real
// user ID. The result is copied because getpwuid returns storage that a later call may overwrite.
std::optional<std::string> home_directory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// Without a home directory there is no path, and history then lasts only as long as the editor
// does.
std::optional<std::string> history_path() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::path(*home) / ".local" / "share" / "quorvel";
  std::error_code ec;
  // A failure is not reported here; the path is still returned.
  std::filesystem::create_directories(dir, ec);
  return (dir / "history").string();
}

// Lines carrying a sync key stay out of the history file.
bool keep_in_history(std::string_view line) {
  // Split as the dispatcher splits, so no spelling of the command that runs
  // (other white space, upper case) slips its key into the file.
  const std::vector<std::string> words = split_words(line);
  // A blank line names no command, so there is nothing to hold back.
  if (words.empty()) return true;
  std::string word = words[0];
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Compared after lower-casing, so ".SYNC" is held back like ".sync". Only the first word counts,
  // and the test does not know whether a statement is pending.
  return word != ".sync" && word != ".listen";
}

// Runs each statement of the text; a text without one runs as it is, for
// the engine to say so.
void run_statements(sql::Connection& connection, std::string_view text, const ShellSettings& settings) {
  // The pieces are views into `text`, which must outlive the loop. Results are dropped, so a
  // failing statement does not stop those after it.
  const std::vector<std::string_view> statements = statement_texts(text);
  if (statements.empty()) {
    (void)execute_and_print(connection, text, settings, settings.color);
    return;
  }
  for (std::string_view sql : statements) (void)execute_and_print(connection, sql, settings, settings.color);
}

}  // namespace

// Returns false while the statement still needs more lines, true once the collected text has been
// run and cleared, even if a statement failed. The caller takes true as the cue to refresh the
// completion names.
bool run_prompt_text(sql::Connection& connection, PendingStatement& pending, std::string_view text,
                     const ShellSettings& settings) {
  pending.append_line(text);
  if (!pending.complete()) return false;
  // Where its statements end is known already: each runs as cut.
  std::vector<sql::StatementSpan> spans;
  (void)pending.statements(spans);
  // The spans are offsets into the pending text, so a copy is taken before it is cleared; the
  // statements below are cut from that copy.
  const std::string sql = pending.text();
  pending.clear();
  // A text without one runs as it is, for the engine to say so.
  if (spans.empty()) (void)execute_and_print(connection, trim_text(sql), settings, settings.color);
  for (const sql::StatementSpan& s : spans)
    (void)execute_and_print(connection, std::string_view(sql).substr(s.begin, s.end - s.begin), settings,
                            settings.color);
  return true;
}

namespace {

std::expected<std::shared_ptr<database::DatabaseCore>, core::DbError> open_database(const std::string& path,
                                                                                  const SecretText& passphrase) {
  database::DatabaseBuilder builder(path);
  builder.passphrase(passphrase.view());
  return std::move(builder).open();
}

}  // namespace

// A file that cannot be opened is passed over silently. Errors inside it are printed and the rest
// still runs, because a failed step marks the script as failed without stopping it.
void run_init_file(const std::string& path, const std::shared_ptr<database::DatabaseCore>& db,
                   sql::Connection& connection, ShellSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = std::move(ss).str();
  // Read as piped input and .read are, except that a command's outcome
  // (.quit, .open) changes nothing here and statements print no timer line.
  ScriptInput script({
      .statement = [&](std::string_view sql, const ErrorPlace& place) {
        auto r = connection.execute(sql);
        if (!r) {
          print_error_line("Error: " + place.tell(r.error()));
          return false;
        }
        const std::string shown = format_result(*r, settings);
        if (!shown.empty())
          if (auto w = write_output_line(settings, shown); !w) {
            print_error_line("Error writing output: " + w.error().text());
            return false;
          }
        return true;
      },
      .command = [&](std::string_view line) {
        // The command's output is collected first so that it goes through write_output_line under
        // the current settings, as statement results do.
        BufferWriter buffer;
        (void)run_dot_command(line, db, connection, settings, buffer);
        if (!buffer.buffer.empty())
          if (auto w = write_output_line(settings, buffer.buffer); !w)
            print_error_line("Error writing output: " + w.error().text());
        return DotOutcome::ok();
      },
      .place = "in the init file",
      .report = [](std::string_view message) { print_error_line(fmt::format("Error: {}", message)); },
  });
  script.feed_text(text);
  // A last statement left unfinished is reported with this text instead of being run; leftover
  // blanks and comments are dropped quietly.
  script.finish("incomplete SQL at end of the init file");
}

// Each pass of the outer loop serves one open database, and the inner loop reads lines until the
// user leaves or picks another with .open. `path` and `passphrase` always belong to the last
// database opened successfully, so that a failed switch can go back to it.
int run_repl(std::shared_ptr<database::DatabaseCore> database, std::string path, SecretText passphrase,
             ShellSettings settings, std::optional<std::string> init, std::optional<std::string> command) {
  const std::optional<std::string> history_file = history_path();
  auto created = LineEditor::create(STDIN_FILENO, STDOUT_FILENO);
  if (!created) {
    print_error_line(created.error());
    return 1;
  }
  std::unique_ptr<LineEditor> editor = std::move(*created);
  if (history_file) (void)editor->load_history(*history_file);

  FdWriter out(STDOUT_FILENO);
  std::unique_ptr<sql::Connection> connection;
  ShellHelper helper;
  bool leaving = false;
  while (!leaving) {
    // Preparing a connection: at the start and after every .open.
    auto opened = sql::Connection::open(database);
    if (!opened) {
      print_error_line("Error opening connection: " + opened.error().text());
      break;
    }
    connection = std::move(*opened);
    // A fresh helper carries no names over from the previous database. The editor keeps only a
    // pointer to it, so it is detached before the connection is closed and before this function
    // returns.
    helper = ShellHelper();
    helper.refresh_names(*connection);
    editor->set_helper(&helper);
    // The init file comes before the start-up command, so settings it changes already apply to
    // that command. Both run again on each pass, against the newly opened database.
    if (init) run_init_file(*init, database, *connection, settings);
    if (command) {
      const std::string_view cmd = trim_text(*command);
      if (!cmd.empty() && cmd.front() == '.')
        (void)run_dot_command(cmd, database, *connection, settings, out);
      else
        run_statements(*connection, cmd, settings);
    }
    // These three start empty for each database: no half-typed statement or earlier switch request
    // crosses over.
    PendingStatement pending;
    std::optional<std::string> open_path;
    std::optional<SecretText> entered;
    while (true) {
      // A pending statement takes precedence over an open transaction, whose prompt is marked with
      // a star. data() serves as a C string here because the constant is built from a literal.
      const char* prompt = !pending.empty() ? kContinuationPrompt.data() : connection->in_transaction() ? "quorvel*> " : "quorvel> ";
      ReadOutcome r = editor->read_line(prompt);
      if (r.kind == ReadOutcome::Kind::Interrupted) {
        // Only the half-typed statement is discarded; the connection, and any transaction open on
        // it, stay as they are.
        pending.clear();
        continue;
      }
      if (r.kind == ReadOutcome::Kind::Eof) {
        leaving = true;
        break;
      }
      if (r.kind == ReadOutcome::Kind::Error) {
        print_error_line("Error: " + r.text);
        leaving = true;
        break;
      }
      const std::string_view trimmed = trim_text(r.text);
      if (trimmed.empty()) continue;
      if (keep_in_history(r.text)) editor->add_history(r.text);
      // A dot starts a command only when nothing is pending; otherwise the line joins the
      // statement. Scripts differ: there a dot line is a command even in the middle of a
      // statement, unless it lies inside an open string or body.
      if (pending.empty() && trimmed.front() == '.') {
        DotOutcome d = run_dot_command(trimmed, database, *connection, settings, out);
        if (d.kind == DotOutcome::Kind::Quit || d.kind == DotOutcome::Kind::QuitFailed) {
          leaving = true;
          break;
        }
        if (d.kind == DotOutcome::Kind::Open) {
          // Asked while the current database is still open, so a failed read just returns to its
          // prompt.
          auto p = read_passphrase("Enter passphrase: ");
          if (!p) {
            print_error_line("Error: " + p.error().text());
            continue;
          }
          entered = std::move(*p);
          open_path = d.path;
          break;
        }
        // A dot command may have changed the schema, so the names offered for completion are read
        // again.
        helper.refresh_names(*connection);
        continue;
      }
      // The line is passed untrimmed, because blanks at its ends may belong to a string literal
      // that spans lines.
      if (run_prompt_text(*connection, pending, r.text, settings)) helper.refresh_names(*connection);
    }
    // Past this point both `open_path` and `entered` hold values, as the switch below requires.
    if (leaving || !open_path) break;

    // Switching databases.
    editor->set_helper(nullptr);
    // The connection goes before the database it was opened on, and this function gives up its own
    // reference before opening the next one.
    connection.reset();
    database.reset();
    auto next = open_database(*open_path, *entered);
    if (next) {
      database = std::move(*next);
      path = *open_path;
      // Moved only on success; after a failure the old path and passphrase are still here for the
      // reopening below.
      passphrase = std::move(*entered);
      continue;
    }
    print_error_line(fmt::format("Error opening {}: {}", *open_path,
                                 database::explain_path_error(std::move(next.error()), *open_path, false, kOpenHints)
                                     .text()));
    // The old database was already released, so going back means opening it anew. The next pass
    // then makes a new connection, and a transaction left open before .open does not carry over.
    auto again = open_database(path, passphrase);
    if (!again) {
      print_error_line("Fatal: cannot reopen original database: " + again.error().text());
      break;
    }
    database = std::move(*again);
  }
  // Every way out of the loop ends here, including those where the connection is already gone, for
  // which the reset does nothing. The history is therefore saved after errors too.
  editor->set_helper(nullptr);
  connection.reset();
  if (history_file) (void)editor->save_history(*history_file);
  passphrase.wipe();
  return 0;
}

}  // namespace quorvel::cli
