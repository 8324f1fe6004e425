/*
 * Runs real child processes through RunCommandTool to check what it refuses, what it passes on and
 * what it cleans up. The fixture builds a temporary directory with small shell scripts, puts it
 * first on PATH and gives the tool a separate working directory. A call takes JSON arguments,
 * checks program name, allowlist and argument form in that order, then starts the program without
 * a shell and returns JSON with exit code, both output streams and flags for time-out and
 * truncation. Because the environment belongs to the whole process, the tests change it through
 * scoped objects that put the old values back.
 */
#include "ai/command_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/json_test_util.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using sql::JsonValue;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the name must outlive the object; the callers here pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value has to be copied before setenv runs, since the pointer from getenv may no
    // longer be valid afterwards.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which the destructor must tell apart from a
  // variable set to an empty string.
  std::optional<std::string> old_;
};

// Linux lists one entry per thread of the process under /proc/self/task. Comparing the count
// before and after a call shows whether a helper thread was left behind.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits up to a minute: a loaded machine may take long to reap.
bool process_gone(pid_t pid) {
  // 6000 rounds of 10 ms make the minute.
  for (int i = 0; i < 6000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Once a process has been reaped its stat file is gone, so the read fails.
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // search starts from the last one. In "123 (sh) Z 1" it is at index 7 and the state letter at
    // index 9.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;  // unreaped orphan
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A directory of small programs put first on PATH: argv_echo prints each
// argument in brackets on a line of its own.
class CommandTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = fs::temp_directory_path().string() + "/qv-cmd-XXXXXX";
    // Made canonical because registration resolves the working directory, and the expected paths
    // are compared as text; a symlink in the temporary path would make them differ.
    dir = fs::canonical(::mkdtemp(tmpl.data())).string();
    fs::create_directory(dir + "/bin");
    fs::create_directory(dir + "/work");
    script("argv_echo", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    // Writes the pid of its background sleep to the file named by the first argument, then sleeps
    // itself, so both processes are alive at the time-out.
    script("sleeper", "sleep 300 &\necho $! > \"$1\"\nsleep 300\n");
    // Ends at once, but the background sleep has inherited its output pipes and keeps them open.
    script("spawner", "sleep 300 &\necho $! > \"$1\"\necho started\n");
    // The old PATH stays at the end so that the system's sh, sleep, head and env are still found.
    path = std::make_unique<ScopedEnv>("PATH", dir + "/bin:" + std::string(::getenv("PATH")));
  }
  void TearDown() override {
    // PATH is restored before the directory it points to is deleted. The error code keeps a failed
    // removal from throwing.
    path.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void script(const std::string& name, const std::string& body) {
    const std::string p = dir + "/bin/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // Programs that end by themselves get a limit no loaded machine reaches.
  RunCommandTool tool(std::vector<std::string> allowed, std::chrono::milliseconds timeout = 120s) {
    return RunCommandTool(std::move(allowed), dir + "/work", timeout);
  }
  // A refused call is recorded as a test failure and yields a default JsonValue; tests that expect
  // a refusal use t.call directly.
  static JsonValue run(RunCommandTool& t, std::string_view args) {
    auto r = t.call(parse(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *sql::parse_json_text(*r) : JsonValue();
  }

  std::string dir;
  std::unique_ptr<ScopedEnv> path;
};

// Returns a reference into v, so v must outlive its use. The member has to exist and be a string.
const std::string& member_string(const JsonValue& v, std::string_view key) { return v.as_object().find(key)->as_string(); }

TEST(ProgramNameRule, Table) {
  // Besides path separators and whitespace, this covers Unicode spaces, control characters and
  // script extensions in either case, even when followed by dots as in "RUN.BAT.". The name with a
  // NUL needs an explicit length, because a plain literal would end at the NUL and read as "l".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "../bin/ls", "/bin/ls", "ls -l", "a\\b", "x.CMD", "RUN.BAT.", "x.Js", "...", ".",
                               "a..b", "ls\t", "l\ns", "ls\x7f", "ls\xc2\x85", "ls\xc2\xa0", "ls\xe2\x80\xa8",
                               "ls\xe3\x80\x80", "ls\xc2\x9f", std::string_view("l\0s", 3), "a.vbs", "a.wsh."})
    EXPECT_TRUE(is_unsafe_program_name(bad)) << bad;
  // The whole extension has to match: "x.jsx" passes although "x.Js" is refused.
  for (std::string_view good : {"ls", "node", "make.sh", "LS", "x.jsx", "python3.11", ".hidden", "git-lfs"})
    EXPECT_FALSE(is_unsafe_program_name(good)) << good;
}

TEST(ChildEnvironment, AllowlistMinusSecrets) {
  // Entries without an equals sign or without a name are dropped, and the order of the rest is
  // kept. LC_API_KEY shows that sharing a prefix with LC_ALL does not let a key through. The null
  // pointer ends the list.
  const char* parent[] = {"PATH=/bin",           "HOME=/h",         "LC_ALL=C",        "LC_API_KEY=x",
                          "QUORVEL_KEY=k",       "TERM=xterm",      "NOEQ",            "=x",
                          "SSH_AUTH_SOCK=/s",    "OPENAI_API_KEY=k", "My_Api_Key=k",   "HTTPS_PROXY=http://u:p@h",
                          "CARGO_TARGET_DIR=/t", "TMPDIR=/tmp",     "lang=x",          nullptr};
  EXPECT_EQ(child_environment(parent),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LC_ALL=C", "TERM=xterm", "TMPDIR=/tmp"}));
}

TEST_F(CommandTool, ArgumentsAreLiteral) {
  auto t = tool({"argv_echo"});
  struct Case {
    std::string_view args;
    std::string_view out;
  };
  // A string is split on whitespace, including the no-break space, and quotes have no meaning: 'a
  // b' becomes two tokens with their quote marks. A string that holds a JSON array of strings is
  // used as that array. Elements of a real array are passed whole, so "a b" stays one argument.
  // Null, blank and missing args all mean no arguments.
  const Case cases[] = {
      {R"({"program":"argv_echo","args":"; rm -rf /"})", "[;]\n[rm]\n[-rf]\n[/]\n"},
      {R"j({"program":"argv_echo","args":["$HOME","`id`","a b","*",">x","$(id)"]})j",
       "[$HOME]\n[`id`]\n[a b]\n[*]\n[>x]\n[$(id)]\n"},
      {R"({"program":"argv_echo","args":" -l \u00a0 -a "})", "[-l]\n[-a]\n"},
      {R"({"program":"argv_echo","args":" [\"-l\", \"-a\"] "})", "[-l]\n[-a]\n"},
      {R"({"program":"argv_echo","args":"'a b' \"c\""})", "['a]\n[b']\n[\"c\"]\n"},
      {R"({"program":"argv_echo","args":null})", ""},
      {R"({"program":"argv_echo","args":"   "})", ""},
      {R"({"program":"argv_echo"})", ""},
  };
  for (const Case& c : cases) {
    const JsonValue r = run(t, c.args);
    EXPECT_EQ(member_string(r, "stdout"), c.out) << c.args;
  }
  // A shell would have taken ">x" as a redirection and created this file in the working directory.
  EXPECT_FALSE(fs::exists(dir + "/work/x"));
  EXPECT_EQ(*t.call(parse(R"({"program":"argv_echo","args":["ok"]})")),
            R"({"exit_code":0,"stderr":"","stdout":"[ok]\n","timed_out":false,"truncated":false})");
}

TEST_F(CommandTool, RefusalsInOrder) {
  auto t = tool({"ls", "argv_echo"});
  const std::string unsafe =
      "tool run_command failed: program must be a bare basename (no path separator, no '..', no whitespace, and not "
      "a .bat/.cmd/.com/script wrapper)";
  struct Case {
    std::string_view args;
    std::string text;
  };
  // Several rows contain two mistakes to show which is reported first: "/bin/ls" with args 3 fails
  // on the name, and "LS" with args 3 fails on the allowlist, which is case-sensitive. Only an
  // allowed program gets as far as the check of its arguments.
  const Case cases[] = {
      {R"({"args":"x"})", "bad arguments for run_command: missing string 'program'"},
      {R"({"program":3})", "bad arguments for run_command: missing string 'program'"},
      {R"({"program":"/bin/ls","args":3})", unsafe},
      {R"({"program":"x.CMD"})", unsafe},
      {R"({"program":"LS","args":3})",
       R"(tool run_command failed: program "LS" not in allowlist; allowed programs: ["ls", "argv_echo"])"},
      {R"({"program":"ls","args":3})",
       "bad arguments for run_command: 'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a "
       "single string split on whitespace into literal tokens (e.g. \"test --release\")"},
      {R"({"program":"ls","args":["-l",3]})",
       "bad arguments for run_command: every element of the 'args' array must be a string, e.g. [\"test\", "
       "\"--release\"]"},
      {R"({"program":"ls","args":"[\"-l\", 3]"})",
       "bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of strings, e.g. "
       "[\"test\", \"--release\"]"},
      {R"({"program":"ls","args":"[-l"})",
       "bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of strings, e.g. "
       "[\"test\", \"--release\"]"},
  };
  for (const Case& c : cases) {
    auto r = t.call(parse(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().text(), c.text) << c.args;
  }
  // detail() gives the message without the "tool run_command failed: " prefix, and an empty
  // allowlist refuses the program.
  EXPECT_EQ(RunCommandTool({}, dir, 1000ms).call(parse(R"({"program":"ls"})")).error().detail(),
            "program \"ls\" not in allowlist; allowed programs: []");
}

TEST_F(CommandTool, SecretsNeverReachTheChild) {
  ScopedEnv e1("QUORVEL_KEY", "passphrase");
  ScopedEnv e2("SSH_AUTH_SOCK", "/tmp/agent.sock");
  ScopedEnv e3("OPENAI_API_KEY", "sk-1");
  ScopedEnv e4("My_Api_Key", "k");
  ScopedEnv e5("HTTPS_PROXY", "http://user:pw@proxy:8080");
  ScopedEnv e6("CARGO_TARGET_DIR", "/elsewhere");
  ScopedEnv e7("LC_ALL", "C");
  ScopedEnv e8("HOME", "/home/agent");
  auto t = tool({"env"});
  // The added newline lets the search for "\nHOME=" match even if HOME is the first line printed.
  const std::string out = "\n" + member_string(run(t, R"({"program":"env"})"), "stdout");
  // Two of the values are searched for as well, so a secret passed on under another name would
  // also be noticed.
  for (std::string_view gone : {"QUORVEL_KEY", "SSH_AUTH_SOCK", "OPENAI_API_KEY", "My_Api_Key", "HTTPS_PROXY",
                                "CARGO_TARGET_DIR", "passphrase", "user:pw"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << " in\n" << out;
  EXPECT_NE(out.find("\nHOME=/home/agent\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LC_ALL=C\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=" + dir + "/bin:"), std::string::npos) << out;
}

TEST_F(CommandTool, EmptyAndRelativePathEntriesAreSkipped) {
  fs::create_directory(dir + "/work/relbin");
  // Planted where a relative or empty PATH entry would lead: the child starts in work, and an
  // empty entry traditionally means the current directory.
  for (const std::string& p : {dir + "/work/relbin/planted", dir + "/work/planted"}) {
    std::ofstream(p) << "#!/bin/sh\necho planted\n";
    ::chmod(p.c_str(), 0755);
  }
  auto t = tool({"planted"});
  for (const std::string& path_value : {std::string("relbin:/usr/bin:/bin"), std::string(":/usr/bin:/bin"),
                                        std::string("./relbin::.")}) {
    ScopedEnv p("PATH", path_value);
    auto r = t.call(parse(R"({"program":"planted"})"));
    ASSERT_FALSE(r) << path_value;
    EXPECT_EQ(r.error().text(), "tool run_command failed: spawn planted: No such file or directory (os error 2)");
  }
  EXPECT_EQ(find_program("argv_echo", "relative:" + dir + "/bin"), dir + "/bin/argv_echo");
  // A missing working directory produces the same message, which names the program and not the
  // directory.
  EXPECT_EQ(RunCommandTool({"argv_echo"}, dir + "/missing", 1000ms).call(parse(R"({"program":"argv_echo"})")).error().text(),
            "tool run_command failed: spawn argv_echo: No such file or directory (os error 2)");
}

TEST_F(CommandTool, ExitStatusSignalAndLargeOutput) {
  auto t = tool({"sh", "head"});
  EXPECT_EQ(*t.call(parse(R"({"program":"sh","args":["-c","echo err >&2; exit 3"]})")),
            R"({"exit_code":3,"stderr":"err\n","stdout":"","timed_out":false,"truncated":false})");
  // The shell kills itself with a signal, so there is no exit code; timed_out stays false because
  // the tool did not end it.
  EXPECT_EQ(*t.call(parse(R"({"program":"sh","args":["-c","kill -9 $$"]})")),
            R"({"exit_code":null,"stderr":"","stdout":"","timed_out":false,"truncated":false})");
  const JsonValue big = run(t, R"({"program":"head","args":["-c","2000000","/dev/zero"]})");
  EXPECT_EQ(member_string(big, "stdout").size(), kCommandOutputCap);
  EXPECT_EQ(big.as_object().find("truncated")->as_bool(), true);
  // Exit code 0 shows that head could write all 2,000,000 bytes: output beyond the cap is still
  // drained, otherwise head would block or die on a closed pipe.
  EXPECT_EQ(big.as_object().find("exit_code")->number_text(), "0");
  // Bytes cut inside a character read as U+FFFD.
  RunCommandTool small({"printf"}, dir + "/work", 120s, 4);
  // The last character takes two bytes, making five in all. The cap of 4 keeps "abc" and the first
  // of the two, which is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(member_string(run(small, R"({"program":"printf","args":["abc\u00e9"]})"), "stdout"), "abc\xEF\xBF\xBD");
}

TEST_F(CommandTool, SleeperWithGrandchildIsKilledWhole) {
  const std::size_t threads_before = thread_count();
  const std::string pid_file = dir + "/grandchild.pid";
  JsonValue r;
  std::chrono::steady_clock::duration took{};
  pid_t grandchild = 0;
  // The time-out must come after the script started its grandchild: a busy
  // machine may need longer for that, so the limit grows until it does.
  for (const auto limit : {300ms, 3000ms, 30000ms}) {
    auto t = tool({"sleeper"}, limit);
    const auto start = std::chrono::steady_clock::now();
    r = run(t, R"({"program":"sleeper","args":[")" + pid_file + R"("]})");
    took = std::chrono::steady_clock::now() - start;
    // If the file is missing or still empty the value stays 0, and the next, longer limit is
    // tried.
    std::ifstream(pid_file) >> grandchild;
    if (grandchild > 0) break;
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_LT(took, 90s);  // killed at the time-out, long before the sleeps end
  EXPECT_TRUE(r.as_object().find("timed_out")->as_bool());
  EXPECT_TRUE(r.as_object().find("exit_code")->is_null());
  // The sleeping grandchild would live for 300 seconds if only the direct child were killed,
  // longer than process_gone waits.
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_EQ(thread_count(), threads_before);
}

// The program ends but leaves a process holding its output pipe: the call
// returns after the collection window with that stream empty, and the
// leftover process is gone too.
TEST_F(CommandTool, LeftoverHolderIsCutAtTheCollectionWindow) {
  const std::size_t threads_before = thread_count();
  auto t = tool({"spawner"});
  const std::string pid_file = dir + "/grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  const JsonValue r = run(t, R"({"program":"spawner","args":[")" + pid_file + R"("]})");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kCommandCollectWindow);
  EXPECT_LT(took, 90s);  // long before the leftover's sleep ends
  EXPECT_EQ(r.as_object().find("exit_code")->number_text(), "0");
  EXPECT_FALSE(r.as_object().find("timed_out")->as_bool());
  // The script did print "started", but the pipe never reached its end within the window, so the
  // text is not returned.
  EXPECT_EQ(member_string(r, "stdout"), "");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(CommandTool, SpecAndPermissions) {
  auto t = tool({"ls", "git"}, 1500ms);
  const llm::ToolSpec s = t.spec();
  EXPECT_EQ(s.name, "run_command");
  EXPECT_EQ(s.description, "Run an allowlisted program (argument vector, no shell) in the working directory " + dir +
                               "/work and capture its output. The program already starts in that directory. Not an "
                               "OS sandbox: that path is only the starting directory (the program may cd elsewhere, "
                               "open absolute paths, or fork).");
  // Only the two ends of the schema are compared, which leaves the wording in the middle free to
  // change.
  const std::string schema = sql::render_json_text(s.input_schema);
  EXPECT_TRUE(schema.starts_with(R"({"properties":{"args":{"description":"Argument vector, passed verbatim)")) << schema;
  EXPECT_TRUE(schema.ends_with(
      R"(Use the array form when an argument legitimately contains spaces.","items":{"type":"string"},"type":["array","string"]},"program":{"description":"executable basename; must be in the allowlist","type":"string"}},"required":["program"],"type":"object"})"))
      << schema;
  // The permission states what the tool was built with: the allowlist in its given order, the
  // working directory and the time-out in milliseconds.
  EXPECT_EQ(t.permissions().exec, (ExecPermission{{"ls", "git"}, dir + "/work", 1500}));
  EXPECT_FALSE(t.permissions().filesystem || t.permissions().network);
}

TEST_F(CommandTool, RegistrationCanonicalisesAndChecksTheAllowlist) {
  fs::create_symlink(dir + "/work", dir + "/link");
  auto made = make_run_command_tool({"argv_echo", "make", "argv_echo"}, dir + "/link/../work/.", 5000);
  ASSERT_TRUE(made) << made.error().text();
  // The repeated argv_echo is kept once, in its first position, and the path through the symlink
  // is reported in its resolved form.
  EXPECT_EQ((*made)->permissions().exec, (ExecPermission{{"argv_echo", "make"}, dir + "/work", 5000}));
  EXPECT_EQ(made.value()->call(parse(R"({"program":"argv_echo","args":["x"]})")).value().find("[x]") != std::string::npos,
            true);

  EXPECT_EQ(make_run_command_tool({"ls"}, dir + "/missing", 1).error().text(),
            "tool run_command failed: working dir " + dir + "/missing is not resolvable: No such file or directory (os error 2)");
  // Each bad name follows a good one, so a single bad entry is enough to refuse the whole list.
  for (std::string_view bad : {"run.BAT..", "a b", "../ls", ""})
    EXPECT_EQ(make_run_command_tool({"ls", std::string(bad)}, dir, 1).error().text(),
              "tool run_command failed: allowed program " + quoted(bad) + " must be a bare basename")
        << bad;
  // The quote mark and the control character appear escaped in the message, which keeps it
  // readable and on one line.
  EXPECT_EQ(make_run_command_tool({"a\"1\x01"}, dir, 1).error().detail(),
            R"(allowed program "a\"1\u0001" must be a bare basename)");
}

// A time-out too long for the clock is kept as given and means no limit,
// never a deadline that has already passed.
TEST_F(CommandTool, HugeTimeoutIsNoLimit) {
  RunCommandTool t({"argv_echo"}, dir + "/work", std::numeric_limits<std::uint64_t>::max());
  // As a signed 64-bit count this value would read as -1 ms, a deadline before the start. The
  // permission still shows the number that was passed in.
  EXPECT_EQ(t.permissions().exec->timeout_ms, std::numeric_limits<std::uint64_t>::max());
  const JsonValue out = run(t, R"({"program":"argv_echo","args":["ok"]})");
  EXPECT_EQ(member_string(out, "stdout"), "[ok]\n");
  EXPECT_EQ(out.as_object().find("timed_out")->as_bool(), false);
}

}  // namespace
}  // namespace quorvel::ai
