// Random scripts of triggers and plain statements: every way a script comes
// in cuts it into the statements it was written as, each of which the parser
// reads whole on its own, and a dump of what they made restores to the same
// database.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/dump.h"
#include "cli/execute.h"
#include "cli/line_editor.h"
#include "cli/script_input.h"
#include "cli/shell.h"
#include "cli_fixture.h"
#include "sql/parser/parse.h"

namespace quorvel::cli::test {
namespace {

const char* const kTables[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
    "CREATE TABLE log (n INTEGER, m TEXT, PRIMARY KEY (n, m))",
    "CREATE TABLE ev (id INTEGER PRIMARY KEY, \"begin\" INTEGER, \"case\" INTEGER, \"end\" INTEGER)",
};

class ScriptWriter {
 public:
  explicit ScriptWriter(std::uint32_t seed) : rng_(seed) {}

  // The statements of one script, as the splitter must hand them on: from
  // their first token to their last, comments and odd spaces inside.
  std::vector<std::string> statements() {
    std::vector<std::string> out;
    const int n = 4 + pick(8);
    for (int k = 0; k < n; ++k) out.push_back(pick(3) == 0 ? plain() : trigger(k));
    for (int id = 1; id <= 3; ++id)
      out.push_back(join({"INSERT INTO ev VALUES (", std::to_string(id), ",", std::to_string(id), ",", "0", ",",
                          "2", ")"}));
    out.push_back(join({"UPDATE ev SET", "begin", "=", "begin", "+", "10", "WHERE", "id", "=", "2"}));
    return out;
  }

  // The same with, among them, statements the engine refuses or reads only
  // in its fallback dialect: triggers with a syntax error in one body
  // statement, heads left unfinished, Unicode spaces glued to their
  // keywords, backquoted names.
  std::vector<std::string> statements_with_odd_ones() {
    std::vector<std::string> odd_ones;
    const int n = 1 + pick(3);
    for (int k = 0; k < n; ++k) odd_ones.push_back(odd(k));
    return statements_with(odd_ones);
  }
  // The statements with `odd_ones` among them, in order, before the rows of ev.
  std::vector<std::string> statements_with(const std::vector<std::string>& odd_ones) {
    std::vector<std::string> out = statements();
    std::size_t after = 0;
    for (const std::string& o : odd_ones) {
      after += pick(out.size() - 3 - after);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(after++), o);
    }
    return out;
  }
  // A refused head (refused_head) with a body that would show if it ran.
  std::string refused_trigger(const std::string& name, std::size_t edit) {
    std::vector<std::string> tokens = refused_head(name, edit);
    for (const char* t : {"BEGIN", "DELETE FROM t;", "UPDATE log SET m = 'ran alone';", "END"}) tokens.push_back(t);
    return join(tokens);
  }

  // What goes between two statements: the semicolon and blanks, comments
  // and Unicode spaces around it.
  std::string between() {
    static const char* const around[] = {"", "\n", "  ", "\u00a0", "\u3000", "\u2007", " -- END; CASE\n",
                                         "/* END; */", "\n/* a /* b; END */ c */\n", "\t\u00a0\n"};
    return std::string(around[pick(std::size(around))]) + ";" + around[pick(std::size(around))] + "\n";
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

  // Tokens joined by blanks, line breaks or comments holding what the
  // splitter could misread: semicolons, END, CASE, Unicode spaces.
  std::string join(const std::vector<std::string>& tokens) {
    static const char* const gaps[] = {" ",
                                       " ",
                                       "\n  ",
                                       " /* ; END; CASE\u00a0*/ ",
                                       " -- ; END;\u3000BEGIN\n",
                                       " /* x /* END; */ y; */ ",
                                       "\t"};
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += gaps[pick(std::size(gaps))];
      out += tokens[i];
    }
    return out;
  }

  // A text value holding what the splitter could misread; `tag` keeps the
  // rows of each body statement apart (log's key is every column).
  std::string text_value(int tag) {
    static const char* const texts[] = {"x", "a; END;", "it''s; CASE", "\u00a0begin\u3000", "end"};
    return "'" + std::string(texts[pick(std::size(texts))]) + std::to_string(tag) + "'";
  }

  // A body statement: aliases and columns named case, end and begin, nested
  // CASE, strings holding semicolons.
  // CASE. A row's key (id * 1000 + begin) differs at each firing, as begin
  // only grows.
  std::vector<std::string> body_statement(int tag) {
    switch (pick(8)) {
      case 6:
        // begin as a table's alias and end as a column's, without AS.
        return {"DELETE FROM log WHERE n IN (SELECT begin.n FROM log begin WHERE begin.m =", text_value(tag),
                "AND", "begin.n", "< 0)"};
      case 7:
        return {"INSERT INTO log SELECT NEW.id * 1000 + NEW.begin + 500, v begin FROM (SELECT", text_value(tag),
                "AS v) AS end"};
      case 0: return {"INSERT INTO log SELECT NEW.id * 1000 + NEW.begin,", text_value(tag), "AS", "case"};
      case 1: return {"INSERT INTO log SELECT NEW.id * 1000 + NEW.begin,", text_value(tag), "AS", "end"};
      case 2: return {"INSERT INTO log SELECT NEW.id * 1000 + NEW.begin AS", "begin,", text_value(tag)};
      case 3:
        return {"INSERT INTO log VALUES (NEW.id * 1000 + NEW.begin,", "CASE WHEN NEW.case > 0 THEN", text_value(tag),
                "ELSE", "CASE NEW.end WHEN 2 THEN", "'end;" + std::to_string(tag) + "'", "ELSE", text_value(tag),
                "END", "END)"};
      case 4: return {"DELETE FROM log WHERE m =", "'begin'", "AND n = NEW.\"end\""};
      default: return {"UPDATE log SET m =", text_value(tag), "WHERE n = NEW.case"};
    }
  }

  // A trigger's name: the first ones may be begin, end or case, written
  // bare, each once in a script.
  std::string trigger_name(const char* prefix, int k) {
    static const char* const words[] = {"begin", "end", "case"};
    if (const char* word = words[pick(std::size(words))]; k == 0 && pick(2) == 0 && used_words_.insert(word).second)
      return word;
    return prefix + std::to_string(k);
  }

  std::string trigger(int k) {
    const bool on_insert = pick(2) == 0;
    std::vector<std::string> tokens = {"CREATE", "TRIGGER", trigger_name("tr", k), "AFTER"};
    if (on_insert) {
      tokens.push_back("INSERT");
    } else {
      for (const char* t : {"UPDATE", "OF", pick(2) == 0 ? "begin" : "begin, case, end"}) tokens.push_back(t);
    }
    for (const char* t : {"ON", "ev", "FOR", "EACH", "ROW"}) tokens.push_back(t);
    if (pick(3) == 0)
      for (const char* t : {"WHEN", "(CASE WHEN NEW.case = 0 THEN TRUE ELSE", "NEW.end > 1", "END)"}) tokens.push_back(t);
    if (pick(3) == 0) {
      // One statement without BEGIN ... END; an AFTER INSERT one may write
      // the table, as nothing then fires it again.
      std::vector<std::string> body = on_insert && pick(2) == 0
                                          ? std::vector<std::string>{"UPDATE ev SET", "begin", "=", "begin", "+", "1",
                                                                     "WHERE", "id", "=", "NEW.id"}
                                          : body_statement(k * 10);
      tokens.insert(tokens.end(), body.begin(), body.end());
    } else {
      tokens.push_back("BEGIN");
      const int n = 1 + pick(3);
      for (int s = 0; s < n; ++s) {
        std::vector<std::string> body = body_statement(k * 10 + s);
        body.back() += ";";
        tokens.insert(tokens.end(), body.begin(), body.end());
      }
      tokens.push_back("END");
    }
    return join(tokens);
  }

  std::string odd(int k) {
    const std::string name = trigger_name("odd", k);
    // Body statements that, run alone, would show: rows of t and log go.
    const std::vector<std::string> harm = {"DELETE FROM t;", "UPDATE log SET m = 'ran alone';"};
    switch (pick(7)) {
      case 5:
        // A head with one token missing or one wrong token put in, anywhere
        // after TRIGGER: an open ( or CASE before the BEGIN, BEGIN read as a
        // name, or the parser stopped well before it.
        return refused_trigger(name, pick(kHeadEdits));
      case 6: {
        // A body naming begin, end and case (aliases written with and
        // without AS) with a syntax error.
        std::vector<std::string> tokens = {"CREATE TRIGGER", name, "AFTER INSERT ON ev FOR EACH ROW BEGIN", harm[0],
                                           "INSERT INTO log SELECT NEW.id, v begin FROM (SELECT 'x' AS v) AS end;",
                                           "DELETE FROM log WHERE n IN (SELECT begin.n FROM log begin WHERE (;",
                                           harm[1], "END"};
        if (pick(2) == 0) std::swap(tokens[3], tokens[6]);
        return join(tokens);
      }
      case 0: {
        // A syntax error in one body statement (two operands, or END as an
        // alias written without AS), among ones naming case, end and begin
        // and nesting CASE ... END.
        std::vector<std::string> body = body_statement(k * 10 + 9);
        body.back() += ";";
        const bool end_alias = pick(2) == 0;
        const char* const error[2][2] = {{"INSERT INTO log VALUES (NEW.id", "1);"},
                                         {"INSERT INTO log SELECT NEW.id end", "FROM ev;"}};
        std::vector<std::string> tokens = {"CREATE TRIGGER", name, "AFTER INSERT ON ev FOR EACH ROW BEGIN", harm[0],
                                           error[end_alias][0], error[end_alias][1], harm[1]};
        if (pick(2) == 0) std::swap(tokens[3], tokens[6]);
        tokens.insert(tokens.begin() + 3 + pick(4), body.begin(), body.end());
        tokens.push_back("END");
        return join(tokens);
      }
      case 1: return join({"CREATE TRIGGER", name, "AFTER INSERT ON ev FOR EACH ROW WHEN (NEW.id > 1"});
      case 2: return join({"CREATE TRIGGER", name, "AFTER UPDATE OF begin ON"});
      case 3: {
        // A space or byte order mark glued inside or beside a keyword.
        static const char* const glue[] = {"\u00a0", "\xef\xbb\xbf", "\u3000", "\u2007"};
        const std::string g = glue[pick(std::size(glue))];
        std::vector<std::string> tokens = {"CREATE", "TRIGGER", name, "AFTER INSERT ON ev FOR EACH ROW", "BEGIN",
                                           harm[0], harm[1], "END"};
        switch (pick(5)) {
          case 0: tokens[0] += g; break;
          case 1: tokens[0] += g + tokens[1], tokens.erase(tokens.begin() + 1); break;
          case 2: tokens[4] += g; break;
          case 3: tokens[4] = g + tokens[4]; break;
          default: tokens[7] = g + tokens[7]; break;
        }
        return join(tokens);
      }
      default:
        // Accepted, by the fallback dialect: it fires as any other does.
        return join({"CREATE TRIGGER", name, "AFTER INSERT ON `ev` FOR EACH ROW BEGIN",
                     "INSERT INTO `log` VALUES (NEW.id * 1000 + NEW.begin,", text_value(k * 10 + 7) + ");",
                     "INSERT INTO log VALUES (NEW.id * 1000 + NEW.begin + 1,", text_value(k * 10 + 8) + ");", "END"});
    }
  }

public:
  // A trigger's head, from CREATE TRIGGER to where its body's BEGIN goes,
  // made wrong by one edit: edit number `edit` (below kHeadEdits) puts a
  // wrong token in at a place after CREATE TRIGGER, or drops the token
  // there. kHeadPlaces places, the head's end included.
  static constexpr const char* kWrongTokens[] = {"AS", ",", "AND", "(", "CASE", "begin", "end", "1"};
  static constexpr std::size_t kEditsPerPlace = std::size(kWrongTokens) + 1;
  static constexpr std::size_t kHeadPlaces = 20;
  static constexpr std::size_t kHeadEdits = kHeadPlaces * kEditsPerPlace - 1;  // nothing to drop at the end
  static std::vector<std::string> refused_head(const std::string& name, std::size_t edit) {
    std::vector<std::string> head = {"CREATE TRIGGER", name, "AFTER", "INSERT", "ON", "ev", "FOR", "EACH", "ROW",
                                     "WHEN", "(", "CASE", "WHEN", "NEW.id", ">", "0", "THEN", "true", "END", ")"};
    const auto at = head.begin() + 1 + static_cast<std::ptrdiff_t>(edit / kEditsPerPlace);
    if (const std::size_t what = edit % kEditsPerPlace; what < std::size(kWrongTokens))
      head.insert(at, kWrongTokens[what]);
    else
      head.erase(at);
    return head;
  }

 private:
  std::string plain() {
    ++id_;
    switch (pick(4)) {
      case 0: return join({"INSERT INTO t VALUES (", std::to_string(id_), ",", text_value(id_), ")"});
      case 1:
        return join({"INSERT INTO log SELECT", std::to_string(id_), "AS", "begin,", text_value(id_), "AS", "end"});
      case 2: return join({"UPDATE t SET v =", "CASE WHEN id > 0 THEN", text_value(id_), "END"});
      default: return join({"DELETE FROM log WHERE m =", "'case'"});
    }
  }

  std::mt19937 rng_;
  int id_ = 100;
  std::set<std::string> used_words_;
};

class ScriptSplitTest : public ShellTest {
 protected:
  // A fresh database holding the tables, with its own connection.
  struct Db {
    std::shared_ptr<database::DatabaseCore> core;
    std::unique_ptr<sql::Connection> conn;
  };
  static Db fresh() {
    Db d{sql::session_test::memory_database(), nullptr};
    auto c = sql::Connection::open(d.core);
    EXPECT_TRUE(c.has_value());
    d.conn = std::move(*c);
    for (const char* t : kTables) {
      auto r = d.conn->execute(t);
      EXPECT_TRUE(r.has_value()) << t << ": " << r.error().text();
    }
    return d;
  }
  static std::string dump(sql::Connection& conn) {
    BufferWriter sink;
    auto r = dump_database(conn, nullptr, sink);
    EXPECT_TRUE(r.has_value() && r->empty());
    return sink.buffer;
  }
  // Piped input works on a connection of its own: the dump reads through
  // another, opened after it.
  static std::string dump(const std::shared_ptr<database::DatabaseCore>& core) {
    auto c = sql::Connection::open(core);
    EXPECT_TRUE(c.has_value());
    return dump(**c);
  }
  std::string write_file(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("quorvel_split_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path.string();
  }
  int piped(Db& d, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const int code = run_piped_input_fd(fd, d.core, settings);
    ::close(fd);
    return code;
  }
  void TearDown() override {
    for (const auto& p : files_) std::filesystem::remove(p);
  }
  // Statements the engine refuses run nowhere, not even in part, and the
  // statements around them run as they would alone: every way a script
  // comes in, the SQL argument one statement at a time, and the prompt.
  void runs_as_alone(const std::vector<std::string>& statements, ScriptWriter& writer);
  std::vector<std::filesystem::path> files_;
};

// The statements a script reader hands on, fed as piped input feeds it
// (line by line) or as .read and the init file do (the whole text).
std::vector<std::string> cut(const std::string& script, bool by_line) {
  std::vector<std::string> got;
  ScriptInput input({
      .statement = [&](std::string_view sql, const ErrorPlace&) {
        got.emplace_back(sql);
        return true;
      },
      .command = [](std::string_view) { return DotOutcome::failed(); },
      .place = "in a test",
      .report = [&](std::string_view text) { got.push_back("error: " + std::string(text)); },
  });
  if (by_line) {
    std::size_t at = 0;
    while (at < script.size()) {
      const std::size_t nl = script.find('\n', at);
      const std::size_t end = nl == std::string::npos ? script.size() : nl;
      input.feed_line(std::string_view(script).substr(at, end - at));
      at = end + 1;
    }
  } else {
    input.feed_text(script);
  }
  input.finish("incomplete");
  return got;
}

TEST_F(ScriptSplitTest, EveryWayInCutsWhereTheParserDoesAndADumpRestoresTheSame) {
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    ScriptWriter writer(seed);
    const std::vector<std::string> statements = writer.statements();
    std::string script = "\xef\xbb\xbf-- a script\n";
    for (const std::string& s : statements) script += s + writer.between();

    // The parser reads each statement whole on its own, and running them one
    // by one makes the database the script must make.
    Db expected = fresh();
    for (const std::string& s : statements) {
      ASSERT_TRUE(sql::parse_statement(s, false).has_value()) << s;
      auto r = expected.conn->execute(s);
      ASSERT_TRUE(r.has_value()) << s << ": " << r.error().text();
    }
    const std::string want = dump(*expected.conn);

    EXPECT_EQ(cut(script, true), statements);
    EXPECT_EQ(cut(script, false), statements);

    const std::string path = write_file("script.sql", script);
    Db by_pipe = fresh();
    EXPECT_EQ(piped(by_pipe, path), 0);
    EXPECT_EQ(dump(by_pipe.core), want) << "piped";

    Db by_read = fresh();
    BufferWriter said;
    EXPECT_EQ(read_command(std::vector<std::string>{path}, by_read.core, *by_read.conn, settings, said).kind,
              DotOutcome::Kind::Ok)
        << said.buffer;
    EXPECT_EQ(dump(*by_read.conn), want) << ".read";

    Db by_init = fresh();
    run_init_file(path, by_init.core, *by_init.conn, settings);
    EXPECT_EQ(dump(*by_init.conn), want) << "init file";

    Db by_argument = fresh();
    for (const std::string& s : statements)
      EXPECT_TRUE(run_sql_argument(*by_argument.conn, s + writer.between(), settings)) << s;
    EXPECT_EQ(dump(*by_argument.conn), want) << "SQL argument";

    // A dump of every such trigger, piped into a new database, makes it again.
    Db restored{sql::session_test::memory_database(), nullptr};
    EXPECT_EQ(piped(restored, write_file("dump.sql", want)), 0);
    restored.conn = std::move(*sql::Connection::open(restored.core));
    EXPECT_EQ(dump(restored.core), want) << "restored";
    // The restored triggers fire as the first ones do.
    for (Db* d : {&expected, &restored}) ASSERT_TRUE(d->conn->execute("INSERT INTO ev VALUES (9, 9, 0, 9)").has_value());
    EXPECT_EQ(dump(*restored.conn), dump(*expected.conn)) << "after firing";
  }
}

// The error a statement's text gets, without the place it names (counted in
// the statement, or in the script holding it).
std::string without_place(const sql::SqlError& e) {
  const std::string text = e.text();
  return text.substr(0, text.find(" at Line: "));
}

// Statements the engine refuses run nowhere, not even in part, and the
// statements around them run as they would alone: every way a script comes
// in, the SQL argument one statement at a time, and the prompt.
TEST_F(ScriptSplitTest, RefusedStatementsRunNowhereAndTheRestRunsAsAlone) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    ScriptWriter writer(seed);
    runs_as_alone(writer.statements_with_odd_ones(), writer);
  }
}

// Every head made wrong by one edit (ScriptWriter::refused_head), the edits
// of one place in one script.
TEST_F(ScriptSplitTest, EveryRefusedHeadRunsNowhere) {
  for (std::size_t place = 0; place < ScriptWriter::kHeadPlaces; ++place) {
    SCOPED_TRACE(place);
    ScriptWriter writer(static_cast<std::uint32_t>(1000 + place));
    std::vector<std::string> heads;
    for (std::size_t edit = place * ScriptWriter::kEditsPerPlace;
         edit < std::min(ScriptWriter::kHeadEdits, (place + 1) * ScriptWriter::kEditsPerPlace); ++edit)
      heads.push_back(writer.refused_trigger("h" + std::to_string(edit), edit));
    runs_as_alone(writer.statements_with(heads), writer);
  }
}

void ScriptSplitTest::runs_as_alone(const std::vector<std::string>& statements, ScriptWriter& writer) {
  std::string body;
  for (const std::string& s : statements) body += s + writer.between();
  const std::string script = "\xef\xbb\xbf-- a script\n" + body;

  // Each statement alone: a refused one changes nothing.
  Db expected = fresh();
  const std::string empty = dump(*expected.conn);
  std::optional<sql::SqlError> first_refused;
  for (const std::string& s : statements)
    if (auto r = expected.conn->execute(s); !r && !first_refused) first_refused = r.error();
  const std::string want = dump(*expected.conn);

  EXPECT_EQ(cut(script, true), statements);
  EXPECT_EQ(cut(script, false), statements);

  const std::string path = write_file("odd.sql", script);
  Db by_pipe = fresh();
  EXPECT_EQ(piped(by_pipe, path), first_refused ? 1 : 0);
  EXPECT_EQ(dump(by_pipe.core), want) << "piped";

  Db by_read = fresh();
  BufferWriter said;
  (void)read_command(std::vector<std::string>{path}, by_read.core, *by_read.conn, settings, said);
  EXPECT_EQ(dump(*by_read.conn), want) << ".read";

  Db by_init = fresh();
  run_init_file(path, by_init.core, *by_init.conn, settings);
  EXPECT_EQ(dump(*by_init.conn), want) << "init file";

  // A script run whole is parsed whole first: a refused statement stops
  // it with that statement's error, before anything runs. (Its pieces
  // run from one semicolon to the next, so no Unicode space stands
  // between them.)
  std::string plain_script;
  for (const std::string& s : statements) plain_script += s + ";\n";
  Db by_script = fresh();
  const sql::ScriptResult ran = by_script.conn->execute_script(plain_script);
  if (first_refused) {
    ASSERT_TRUE(ran.error.has_value());
    EXPECT_EQ(without_place(*ran.error), without_place(*first_refused));
    EXPECT_EQ(dump(*by_script.conn), empty) << "execute_script";
  } else {
    EXPECT_FALSE(ran.error.has_value()) << ran.error->text();
    EXPECT_EQ(dump(*by_script.conn), want) << "execute_script";
  }

  // One at a time, a refused trigger is one statement: its parser error
  // is told, not that the argument holds several.
  Db by_argument = fresh();
  testing::internal::CaptureStderr();
  for (const std::string& s : statements) (void)run_sql_argument(*by_argument.conn, s + writer.between(), settings);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("multiple statements"), std::string::npos);
  EXPECT_EQ(dump(*by_argument.conn), want) << "SQL argument";

  // Typed at the prompt (the editor reading lines it cannot draw on).
  Db at_prompt = fresh();
  {
    const int in = ::open(write_file("typed.sql", body).c_str(), O_RDONLY | O_CLOEXEC);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    auto editor = LineEditor::create(in, sink);
    ASSERT_TRUE(editor.has_value());
    ShellHelper helper;
    (*editor)->set_helper(&helper);
    PendingStatement pending;
    testing::internal::CaptureStderr();
    for (ReadOutcome r = (*editor)->read_line("> "); r.kind == ReadOutcome::Kind::Line;
         r = (*editor)->read_line("> "))
      if (!trim_text(r.text).empty()) (void)run_prompt_text(*at_prompt.conn, pending, r.text, settings);
    (void)testing::internal::GetCapturedStderr();
    ::close(in);
    ::close(sink);
  }
  EXPECT_EQ(dump(*at_prompt.conn), want) << "prompt";
}

}  // namespace
}  // namespace quorvel::cli::test
