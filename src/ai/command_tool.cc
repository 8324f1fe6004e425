/*
 * Runs one allowlisted program per call and turns its exit status and captured output into JSON
 * text. The name is checked, looked up on PATH and spawned as leader of its own process group with
 * a filtered environment; two pump threads then read stdout and stderr while the calling thread
 * waits for the child. The pumps hand their captures over through a mutex-guarded collector and
 * are stopped through an event descriptor. The child is waited for without being reaped, and a
 * destructor does the final kill, join and reap, so every early return after the spawn cleans up
 * in the same order.
 */
#include "ai/command_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ai/file_tools.h"
#include "ai/json_fields.h"
#include "core/db_error.h"
#include "sql/json/json.h"
#include "sql/json/json_ops.h"

extern char** environ;

namespace quorvel::ai {

using sql::JsonValue;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTool = "run_command";
constexpr std::size_t kPumpReadSize = 8192;

std::string errno_text(int err) { return core::io_error_from_errno(err).text(); }

std::unexpected<ToolError> failed(std::string detail) {
  return tool_fail(ToolError::failed(std::string(kTool), std::move(detail)));
}
// For arguments of the wrong shape; a refused program name and a run that goes wrong are reported
// through the other helper, as a failure of the tool.
std::unexpected<ToolError> bad(std::string detail) {
  return tool_fail(ToolError::bad_arguments(std::string(kTool), std::move(detail)));
}

// Works on bytes, so a two-byte UTF-8 control is reported at its lead byte: C2 85 gives true at
// the index of C2. A C2 at the very end of the text is not a control, and the length test keeps
// the read in bounds.
bool is_control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080..U+009F: C2 80..C2 9F.
  return c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Pieces of `s` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Start of the piece being read; npos means the scan is between pieces, which is why leading or
  // doubled white space yields no empty strings.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t ws = sql::white_space_len_at(s, i);
    if (ws > 0) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A last piece that runs to the end of the text has no white space after it to flush it in the
  // loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

constexpr std::string_view kElementText =
    "every element of the 'args' array must be a string, e.g. [\"test\", \"--release\"]";

// All or nothing: one element that is not a string rejects the whole array, so no argument is
// silently dropped or converted. The value must already be known to be an array.
std::optional<std::vector<std::string>> strings_of(const JsonValue& array) {
  std::vector<std::string> out;
  out.reserve(array.as_array().size());
  for (const JsonValue& e : array.as_array()) {
    if (e.kind() != JsonValue::String) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// Accepts three shapes. A missing or null value means no arguments, an array is taken element by
// element, and a string is first tried as JSON text, so "[\"test\"]" gives the one argument test.
// Any other string is split, so "test --release" gives two arguments and an empty one gives none.
ToolResult<std::vector<std::string>> read_argument_vector(const JsonValue& args) {
  const JsonValue* v = json_member(args, "args");
  if (v == nullptr || v->is_null()) return std::vector<std::string>{};
  if (v->kind() == JsonValue::Array) {
    if (auto list = strings_of(*v)) return std::move(*list);
    return bad(std::string(kElementText));
  }
  if (v->kind() == JsonValue::String) {
    const std::string_view trimmed = sql::trim_white_space(v->as_string());
    if (auto parsed = sql::parse_json_text(trimmed); parsed && parsed->kind() == JsonValue::Array) {
      if (auto list = strings_of(*parsed)) return std::move(*list);
    }
    // Text that opens with a bracket but did not yield a list of strings, such as [1] or an
    // unclosed array, is refused here. Splitting it would pass brackets and quotes to the program
    // as literal arguments.
    if (!trimmed.empty() && trimmed.front() == '[')
      return bad("'args' looks like a malformed JSON array; send a real array of strings, e.g. [\"test\", \"--release\"]");
    return split_white_space(trimmed);
  }
  return bad(
      "'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a single string split on whitespace "
      "into literal tokens (e.g. \"test --release\")");
}

// ---- output pumps

struct Capture {
  std::string bytes;
  // Set only when bytes were actually dropped; output that exactly fills the cap leaves it false.
  bool truncated = false;
};

// What the pumps hand the calling thread: one capture per stream, each
// published once its stream ended; a pump told to stop publishes nothing.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  // Index 0 is stdout and index 1 is stderr, here and in the pipe and thread arrays. The mutex
  // guards both arrays while pumps may still be running.
  std::array<Capture, 2> captures;
  std::array<bool, 2> arrived{false, false};
};

// Body of one pump thread; it owns the pipe descriptor and closes it on every way out. The capture
// is built locally and published under the lock in one move, so the waiting thread cannot see a
// half-filled one.
void pump_output(int fd, int stop_fd, std::size_t max_output_bytes, int stream, Collector& out) {
  Capture cap;
  bool stopped = false;
  char buf[kPumpReadSize];
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal is looked at before the data, so a descendant that writes without pause
    // cannot keep the pump from ending.
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // end of stream, or any read error, ends the capture
    const auto got = static_cast<std::size_t>(n);
    // Past the cap the pump goes on reading and throws the bytes away. If it stopped reading, the
    // pipe would fill up and the child would block in its write until the time limit.
    if (cap.bytes.size() >= max_output_bytes) {
      cap.truncated = true;
      continue;
    }
    // With a cap of 10, 8 bytes held and 5 just read, 2 are kept and the capture is marked
    // truncated.
    const std::size_t keep = std::min(got, max_output_bytes - cap.bytes.size());
    cap.bytes.append(buf, keep);
    if (keep < got) cap.truncated = true;
  }
  ::close(fd);
  if (stopped) return;
  std::lock_guard lock(out.mu);
  out.captures[static_cast<std::size_t>(stream)] = std::move(cap);
  out.arrived[static_cast<std::size_t>(stream)] = true;
  out.cv.notify_all();
}

// One started child and its pumps. Whatever way the call leaves, the
// destructor kills the child's process group, stops and joins the pumps and
// reaps the child; the child is reaped last, so its pid (the group's id)
// cannot be reused while the group is signalled.
class ChildRun {
 public:
  ChildRun() = default;
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    // The test for a positive pid matters: negating the initial -1 would address process 1, and 0
    // would address the caller's own group.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    // The pumps use the stop descriptor and the collector, so they must be joined before the
    // descriptor is closed and the members are destroyed.
    stop_pumps();
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {pipe_fds_[0], pipe_fds_[1], stop_fd_})
      if (fd >= 0) ::close(fd);
  }

  // Stays -1 until the spawn has succeeded, which tells the destructor that there is nothing to
  // kill or reap.
  pid_t pid_ = -1;
  std::array<int, 2> pipe_fds_{-1, -1};  // read ends, until handed to a pump
  int stop_fd_ = -1;
  std::array<std::thread, 2> pumps_;
  Collector collector_;

  // The pumps poll the event descriptor but do not read it, so one write stays visible to both of
  // them. Calling this twice is harmless: joined threads are skipped, which lets the tool call
  // stop the pumps itself before the destructor does so again.
  void stop_pumps() {
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
    }
    for (auto& t : pumps_)
      if (t.joinable()) t.join();
  }
};

// Ties the spawn actions and attributes to a scope, so they are destroyed whether or not the spawn
// succeeds.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The child's state once it has ended, without reaping it.
enum class WaitOutcome : std::uint8_t { Ended, TimedOut, Failed };

// Returns once the child has ended, the deadline has passed or waiting fails. The child is left as
// a zombie, so its pid stays taken and the group can still be signalled; the reaping is left to
// the ChildRun destructor. Without a deadline it waits as long as it takes.
WaitOutcome wait_without_reaping(pid_t pid, std::optional<Clock::time_point> deadline, siginfo_t& info) {
  // The handle becomes readable when the child ends, which lets poll sleep exactly until then.
  // Where the call fails, the loop falls back to short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    // With WNOHANG a child that is still running also gives a return of 0, so only the pid field
    // tells the two cases apart; it must be zero beforehand.
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      if (pidfd >= 0) ::close(pidfd);
      return WaitOutcome::Failed;
    }
    if (info.si_pid == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return WaitOutcome::Ended;
    }
    int wait_ms = 20;  // without a pid handle the state is polled
    if (deadline) {
      // Rounded up so that a remainder of 0.4 ms counts as 1 ms and not as an expired deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        if (pidfd >= 0) ::close(pidfd);
        return WaitOutcome::TimedOut;
      }
      // poll takes an int, so a very long remainder is cut to its range and the loop simply goes
      // round again. With 5000 ms left the wait is 5000 with a handle and 20 without.
      wait_ms = static_cast<int>(std::min<long long>(left, pidfd >= 0 ? INT32_MAX : 20));
    } else if (pidfd >= 0) {
      wait_ms = -1;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
}

constexpr std::string_view kAllowedEnv[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TERM", "TMPDIR"};
constexpr std::string_view kSecretNames[] = {"GH_TOKEN",           "GITHUB_TOKEN",      "OPENAI_API_KEY",
                                             "ANTHROPIC_API_KEY",  "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY",
                                             "GOOGLE_APPLICATION_CREDENTIALS", "CARGO_TARGET_DIR"};
constexpr std::string_view kSecretParts[] = {"API_KEY",    "APIKEY",     "_TOKEN",      "SECRET",
                                             "PASSWORD",   "PASSWD",     "CREDENTIAL",  "PRIVATE_KEY"};

// A name must first be on the allowlist, compared with case, and then survive the credential
// check, compared in upper case. The second step matters for the open LC_ prefix: LC_ALL passes,
// while LC_my_token becomes LC_MY_TOKEN and is dropped for containing _TOKEN.
bool env_name_passes(std::string_view name) {
  bool allowed = name.starts_with("LC_");
  for (std::string_view a : kAllowedEnv) allowed = allowed || name == a;
  if (!allowed) return false;
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  for (std::string_view s : kSecretNames)
    if (upper == s) return false;
  for (std::string_view s : kSecretParts)
    if (upper.find(s) != std::string::npos) return false;
  return true;
}

}  // namespace

bool is_unsafe_program_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  if (name.find("..") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (is_control_at(name, i) || sql::white_space_len_at(name, i) > 0) return true;
  // Trailing dots are dropped before the suffix test, so "run.bat." is refused like "run.bat", and
  // a lone "." leaves nothing and is refused too. A name such as python3.11 passes.
  std::string_view stem = name;
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  if (stem.empty()) return true;
  std::string lower(stem);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view ext : {".bat", ".cmd", ".com", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh"})
    if (lower.ends_with(ext)) return true;
  return false;
}

std::vector<std::string> child_environment(const char* const* parent) {
  std::vector<std::string> out;
  for (const char* const* e = parent; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Entries without a name before the equals sign cannot be matched against the allowlist and
    // are left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (env_name_passes(entry.substr(0, eq))) out.emplace_back(entry);
  }
  return out;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_value) {
  std::size_t i = 0;
  // The bound is inclusive so that the step past the last entry ends the loop. For "/usr/bin:/bin"
  // the entries start at 0 and 9, and the index then becomes 14, beyond the length of 13.
  while (i <= path_value.size()) {
    std::size_t j = path_value.find(':', i);
    if (j == std::string_view::npos) j = path_value.size();
    const std::string_view dir = path_value.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    // Directories usually carry the execute bit as well, so the regular-file test is needed
    // besides the access test. stat follows symbolic links, so a link to an executable file
    // counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Only the program is required in the schema, which matches the argument reader taking a missing
// args member as an empty list.
llm::ToolSpec RunCommandTool::spec() const {
  JsonValue program = JsonValue::object();
  program.as_object().put("type", JsonValue::string("string"));
  program.as_object().put("description", JsonValue::string("executable basename; must be in the allowlist"));
  JsonValue items = JsonValue::object();
  items.as_object().put("type", JsonValue::string("string"));
  JsonValue types = JsonValue::array({JsonValue::string("array"), JsonValue::string("string")});
  JsonValue args = JsonValue::object();
  args.as_object().put("type", std::move(types));
  args.as_object().put("items", std::move(items));
  args.as_object().put(
      "description",
      JsonValue::string(
          "Argument vector, passed verbatim (no shell, no metacharacter or quote interpretation). Prefer an array, "
          "e.g. [\"test\", \"--release\"]. A plain string is also accepted and is split on whitespace into literal "
          "tokens, so \"test --release\" becomes [\"test\", \"--release\"] (NOT a shell line: \"; rm -rf /\" would "
          "just pass the literal tokens \";\" \"rm\" \"-rf\" \"/\" to the program). Use the array form when an "
          "argument legitimately contains spaces."));
  JsonValue props = JsonValue::object();
  props.as_object().put("program", std::move(program));
  props.as_object().put("args", std::move(args));
  JsonValue schema = JsonValue::object();
  schema.as_object().put("type", JsonValue::string("object"));
  schema.as_object().put("required", JsonValue::array({JsonValue::string("program")}));
  schema.as_object().put("properties", std::move(props));
  return {"run_command",
          fmt::format("Run an allowlisted program (argument vector, no shell) in the working directory {} and capture "
                      "its output. The program already starts in that directory. Not an OS sandbox: that path is only "
                      "the starting directory (the program may cd elsewhere, open absolute paths, or fork).",
                      display_text(workdir_)),
          std::move(schema)};
}

ToolPermissions RunCommandTool::permissions() const {
  ToolPermissions p;
  p.exec = ExecPermission{allowed_, workdir_, timeout_ms_};
  return p;
}

// Everything that can be refused is checked before any descriptor is opened or process started:
// name form, allowlist, argument shape, nul bytes, then the PATH lookup. A program that runs and
// exits with a nonzero status is still a successful call, with the status in the JSON.
ToolResult<std::string> RunCommandTool::call(const JsonValue& args) {
  auto program = require_string_arg(args, "program", kTool);
  if (!program) return std::unexpected(program.error());
  if (is_unsafe_program_name(*program))
    return failed(
        "program must be a bare basename (no path separator, no '..', no whitespace, and not a .bat/.cmd/.com/script "
        "wrapper)");
  if (std::find(allowed_.begin(), allowed_.end(), *program) == allowed_.end())
    return failed(fmt::format("program {} not in allowlist; allowed programs: {}", bounded_quoted(*program),
                              quoted_list(allowed_)));
  auto argv_args = read_argument_vector(args);
  if (!argv_args) return std::unexpected(argv_args.error());

  auto spawn_error = [&](const std::string& why) { return failed(fmt::format("spawn {}: {}", *program, why)); };
  // The arguments reach the child as C strings, so one with a nul inside would arrive cut short.
  for (const std::string& a : *argv_args)
    if (a.find('\0') != std::string::npos) return spawn_error("an argument contains a nul byte");

  const char* path_env = ::getenv("PATH");
  auto exe = find_program(*program, path_env != nullptr ? path_env : "/usr/bin:/bin");
  if (!exe) return spawn_error(errno_text(ENOENT));

  // The pointer arrays below point into these strings and into the argument strings, so neither
  // may be changed or destroyed before the spawn returns.
  std::vector<std::string> env = child_environment(environ);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(argv_args->size() + 2);
  // The child sees the bare name as its argument zero, while the spawn itself uses the full path
  // that was found.
  argv.push_back(program->data());
  for (std::string& a : *argv_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // From here on, each return relies on this object to release what it has been given. The write
  // ends of the pipes are not among that and are closed by hand on each path.
  ChildRun run;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of programs other threads may start meanwhile; the
  // copies made for the child's stdout and stderr do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return spawn_error(errno_text(errno));
  run.pipe_fds_[0] = out_pipe[0];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the close below may overwrite errno.
    const int e = errno;
    ::close(out_pipe[1]);
    return spawn_error(errno_text(e));
  }
  run.pipe_fds_[1] = err_pipe[0];
  run.stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (run.stop_fd_ < 0) {
    const int e = errno;
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return spawn_error(errno_text(e));
  }

  {
    // The file actions run in the order they are added: the pipes are copied to 1 and 2 before
    // everything from 3 upward is closed. Standard input is /dev/null, so a program that reads it
    // gets end of file at once instead of hanging.
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, workdir_.c_str());
    // Blocked and ignored signals are inherited across exec, so the mask is emptied and
    // dispositions are reset to default; SIGKILL and SIGSTOP are left out because theirs cannot be
    // changed. Process group 0 makes the child's pid its group id, which the kills with a negated
    // pid depend on.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno. The parent's write ends are
    // closed right after in either case, since a pump would not see end of file while one stayed
    // open.
    const int rc = ::posix_spawn(&pid, exe->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) return spawn_error(errno_text(rc));
    run.pid_ = pid;
  }
  const auto started = Clock::now();

  // Starting a thread can throw. If the second pump fails, the first is already running and the
  // child is alive; the destructor of the run deals with both.
  try {
    for (int s = 0; s < 2; ++s) {
      const int fd = run.pipe_fds_[static_cast<std::size_t>(s)];
      run.pumps_[static_cast<std::size_t>(s)] = std::thread(
          [fd, stop = run.stop_fd_, cap = max_output_, s, &c = run.collector_] { pump_output(fd, stop, cap, s, c); });
      // Cleared only after the thread exists; if its start throws, the descriptor is still listed
      // here and the destructor closes it.
      run.pipe_fds_[static_cast<std::size_t>(s)] = -1;  // the pump owns it now
    }
  } catch (const std::system_error& e) {
    return spawn_error(fmt::format("could not start an output pump: {}", e.what()));
  }

  siginfo_t info{};
  bool timed_out = false;
  // A time-out beyond what the clock can add is no limit at all (rather than
  // an overflowed deadline in the past).
  std::optional<Clock::time_point> deadline;
  // Milliseconds the clock can still represent. A time-out at or above this sets no deadline, and
  // one below it fits the signed cast.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started);
  if (timeout_ms_ < static_cast<std::uint64_t>(room.count()))
    deadline = started + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms_));
  WaitOutcome outcome = wait_without_reaping(run.pid_, deadline, info);
  if (outcome == WaitOutcome::TimedOut) {
    timed_out = true;
    ::kill(-run.pid_, SIGKILL);
    // Waits again without a limit, as the killed child still needs a moment to become waitable.
    outcome = wait_without_reaping(run.pid_, std::nullopt, info);
  }
  const bool wait_failed = outcome == WaitOutcome::Failed;
  // Ends whatever still holds the pipes open, so the collection below need not run out its full
  // window.
  if (wait_failed) ::kill(-run.pid_, SIGKILL);

  std::array<Capture, 2> captures;
  {
    // The child has ended, but a background process it left may still hold a pipe open, so end of
    // stream may not come. The wait is therefore bounded, and such a process in the group is
    // killed only when the run object is destroyed.
    std::unique_lock lock(run.collector_.mu);
    run.collector_.cv.wait_until(lock, Clock::now() + kCommandCollectWindow,
                                 [&] { return run.collector_.arrived[0] && run.collector_.arrived[1]; });
  }
  run.stop_pumps();
  // No lock is needed once the pumps are joined. A stream that did not end within the window has
  // published nothing and is reported as empty text.
  for (std::size_t s = 0; s < 2; ++s)
    if (run.collector_.arrived[s]) captures[s] = std::move(run.collector_.captures[s]);
  if (wait_failed) return failed("waiting on the child process failed");

  JsonValue out = JsonValue::object();
  // The exit code is null after a time-out and also when a signal ended the child, as there is no
  // exit status to give in that case.
  out.as_object().put("exit_code", !timed_out && info.si_code == CLD_EXITED ? json_i64(info.si_status)
                                                                             : JsonValue::null());
  out.as_object().put("stdout", JsonValue::string(display_text(captures[0].bytes)));
  out.as_object().put("stderr", JsonValue::string(display_text(captures[1].bytes)));
  out.as_object().put("timed_out", JsonValue::boolean(timed_out));
  out.as_object().put("truncated", JsonValue::boolean(captures[0].truncated || captures[1].truncated));
  return sql::render_json_text(out, false);
}

ToolResult<AgentToolPtr> make_run_command_tool(const std::vector<std::string>& allowed, const std::string& workdir,
                                               std::uint64_t timeout_ms) {
  auto dir = canonical_path(workdir);
  if (!dir)
    return failed(fmt::format("working dir {} is not resolvable: {}", display_text(workdir), errno_text(dir.error())));
  std::vector<std::string> programs;
  // One unacceptable entry refuses the whole tool instead of being skipped. The list git, ls, git
  // becomes git, ls; calls are later compared with these names exactly, including case.
  for (const std::string& name : allowed) {
    if (is_unsafe_program_name(name))
      return failed(fmt::format("allowed program {} must be a bare basename", quoted(name)));
    if (std::find(programs.begin(), programs.end(), name) == programs.end()) programs.push_back(name);
  }
  return std::make_unique<RunCommandTool>(std::move(programs), std::move(*dir), timeout_ms);
}

}  // namespace quorvel::ai
