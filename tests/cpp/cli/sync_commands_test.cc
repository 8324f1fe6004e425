/*
 * Checks the shell's sync commands and the helpers behind them, mostly by exact output text. The
 * first tests need no peer: they cover key and node id output, argument errors, the time-out
 * variable, port and address parsing, and the printed summary. The session tests run `.listen` on
 * a second thread over its own in-memory database, wait for the port it prints, then connect from
 * the test thread. They collect the listener's outcome before judging its final output, since that
 * is what shows its thread has finished. The last test drives the initiator directly, through a
 * transport wrapper, to slip a commit into the middle of a session.
 */
#include "cli/sync_commands.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "cli_fixture.h"
#include "sync/message.h"
#include "sync/transport.h"

namespace quorvel::cli::test {
namespace {

using K = DotOutcome::Kind;
using SyncCommandTest = ShellTest;

// Has to stay a well-formed key: the mid-session test dereferences its decoded form without a
// check.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A terminal writer another thread can watch: `.listen` runs on its own
// thread while the test waits for the port it printed.
class WatchedWriter final : public TextWriter {
 public:
  std::expected<void, core::IoError> write(std::string_view text) override {
    std::lock_guard lock(mu_);
    buffer_.append(text);
    // Wakes wait_for_port, which searches the whole buffer again after each write, so it does not
    // matter how the line is split between writes.
    cv_.notify_all();
    return {};
  }
  std::string text() {
    // Returns a copy made under the lock, so the caller can search it while the listener goes on
    // writing.
    std::lock_guard lock(mu_);
    return buffer_;
  }
  // The port of the "Listening on 0.0.0.0:N..." line, once written.
  int wait_for_port() {
    std::unique_lock lock(mu_);
    std::smatch m;
    const std::regex line("Listening on 0\\.0\\.0\\.0:([0-9]+)\\.\\.\\.\n");
    // The buffer is tested before the first wait, so a line printed earlier still counts. A
    // `.listen` that fails without printing it costs the full 120 seconds and yields -1, hence the
    // callers' check that the port is above 0.
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return std::regex_search(buffer_, m, line); })) return -1;
    // The match holds iterators into buffer_, which a later append may invalidate; it is read here
    // while the lock is still held.
    return std::stoi(m[1].str());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
};

// A second shell over its own in-memory database, listening for one peer.
struct Receiver {
  ShellSettings settings;
  std::shared_ptr<database::DatabaseCore> db = sql::session_test::memory_database();
  std::unique_ptr<sql::Connection> conn = std::move(*sql::Connection::open(db));
  WatchedWriter out;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // the task, which uses settings, db, conn and out until `.listen` returns. Moved above them, it
  // would let a test that leaves early destroy objects still in use.
  std::future<DotOutcome> outcome;

  int listen(std::string key = kKey) {
    // Port 0 lets the system pick a free port, so tests never compete for a fixed one; the real
    // number comes back through the printed line.
    const std::string line = ".listen 0 " + key;
    // The async policy forces a thread of its own; a deferred task would not start before get(),
    // and the wait below would time out. The line is copied because the task outlives this call,
    // and `this` is captured, so the Receiver must stay where it is.
    outcome = std::async(std::launch::async, [this, line] { return run_dot_command(line, db, *conn, settings, out); });
    return out.wait_for_port();
  }
};

TEST_F(SyncCommandTest, KeygenAndNodeId) {
  ASSERT_EQ(dot(".keygen extra words").kind, K::Ok);
  const std::string first = out.buffer;
  ASSERT_EQ(first.size(), 45u);
  // 44 characters and a newline, with exactly one '=' of padding: 44 / 4 * 3 = 33 bytes, less one
  // for the padding, is the 32 a key needs.
  EXPECT_EQ(first.substr(42), first.substr(42, 1) + "=\n");
  EXPECT_NE(first[42], '=');
  EXPECT_TRUE(sync::decode_sync_key(first.substr(0, 44)));
  ASSERT_EQ(dot(".keygen").kind, K::Ok);
  EXPECT_NE(out.buffer, first);

  ASSERT_EQ(dot(".nodeid").kind, K::Ok);
  EXPECT_TRUE(std::regex_match(out.buffer, std::regex("[0-9a-f]{16}\n"))) << out.buffer;
  const std::string id = out.buffer;
  // Command names match in any case, and asking again gives the same id rather than a new one.
  ASSERT_EQ(dot(".NODEID").kind, K::Ok);
  EXPECT_EQ(out.buffer, id);
}

TEST_F(SyncCommandTest, ArgumentErrorsWriteOneLineAndConnectNowhere) {
  // A malformed key says where a valid one comes from.
  auto bad_key = [](std::string_view why) {
    return fmt::format("Error: invalid sync key: {}; a sync key is the 44-character text that .keygen prints, the "
                       "same on both sides\n",
                       why);
  };
  // Symbol 45 is '-', at offset 3 of "not-base64" counted from 0; "AAAA" decodes to 3 bytes;
  // "AAAAAA=" lacks the second '=' its length calls for. A lone argument to `.listen` is taken as
  // the key, and with two the port is judged first, so 70000 is reported although the key is bad
  // too.
  const struct {
    const char* line;
    std::string text;
  } cases[] = {
      {".sync", "Usage: .sync HOST:PORT KEY\n"},
      {".sync 127.0.0.1:1", "Usage: .sync HOST:PORT KEY\n"},
      {".sync 127.0.0.1:1 not-base64", bad_key("Invalid symbol 45, offset 3.")},
      {".sync 127.0.0.1:1 AAAA", bad_key("expected 32 bytes, got 3")},
      {".sync 127.0.0.1:1 AAAAAA=", bad_key("Invalid padding")},
      {".listen", "Usage: .listen [PORT] KEY\n"},
      {".listen AAAA", bad_key("expected 32 bytes, got 3")},
      {".listen 70000 AAAA", "Error: invalid port '70000'\n"},
      {".listen -1 AAAA", "Error: invalid port '-1'\n"},
      {".listen 0 AAAA", bad_key("expected 32 bytes, got 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dot(c.line).kind, K::Failed);
    EXPECT_EQ(out.buffer, c.text);
  }
  // Host names are never resolved: the address fails before any connection.
  EXPECT_EQ(dot(std::string(".sync localhost:4248 ") + kKey).kind, K::Failed);
  // The "Syncing to" line comes before the address is parsed but after the key is: the bad-key
  // cases above print no such line.
  EXPECT_EQ(out.buffer,
            "Syncing to localhost:4248...\nError: I/O error: invalid socket address syntax: give a numeric IPv4 or "
            "[IPv6] address and a port, such as 192.0.2.7:4248 (host names are not resolved)\n");
}

// A time-out the environment sets is refused by name, before anything is
// sent or waited for, unless it is whole seconds from 1 to 3600.
TEST_F(SyncCommandTest, TheTimeOutFromTheEnvironmentIsWholeSecondsOrRefused) {
  // The variable belongs to the whole process, so the test unsets it at the end for the tests that
  // follow. The checks are EXPECT, not ASSERT, so that a failure still gets there.
  for (const char* value : {"0", "5000", "abc", " 7", "+5", "12abc", "3601"}) {
    SCOPED_TRACE(value);
    ::setenv("QUORVEL_SYNC_TIMEOUT", value, 1);
    // This is the entire output of both commands: the value is refused before "Syncing to" or
    // "Listening on" is printed.
    const std::string said = fmt::format(
        "Error: QUORVEL_SYNC_TIMEOUT is '{}': it takes the sync socket time-out in whole seconds, 1 to 3600 (digits "
        "only); unset it for the default of 30 seconds\n",
        value);
    EXPECT_EQ(dot(std::string(".sync 127.0.0.1:1 ") + kKey).kind, K::Failed);
    EXPECT_EQ(out.buffer, said);
    EXPECT_EQ(dot(std::string(".listen 0 ") + kKey).kind, K::Failed);
    EXPECT_EQ(out.buffer, said);
  }
  for (const auto& [value, seconds] : {std::pair<const char*, int>{"7", 7}, {"3600", 3600}, {"", 30}}) {
    ::setenv("QUORVEL_SYNC_TIMEOUT", value, 1);
    EXPECT_EQ(sync::sync_socket_timeout_seconds(), seconds) << value;
  }
  ::unsetenv("QUORVEL_SYNC_TIMEOUT");
  EXPECT_EQ(sync::sync_socket_timeout_seconds(), sync::kSyncSocketTimeoutSeconds);
}

TEST_F(SyncCommandTest, PortsAndAddressesParseStrictly) {
  // One leading '+' and leading zeros are accepted, so "+80" and "00080" are both 80; a second
  // sign, a space or trailing letters are not. 65536 is one past what 16 bits hold.
  const struct {
    const char* text;
    int port;  // -1: refused
  } ports[] = {{"4248", 4248}, {"+80", 80}, {"0", 0}, {"65535", 65535}, {"00080", 80}, {"65536", -1},
               {"", -1},       {"+", -1},   {"-1", -1}, {"12a", -1},   {" 1", -1},   {"++1", -1}};
  for (const auto& p : ports) {
    SCOPED_TRACE(p.text);
    auto got = parse_port(p.text);
    EXPECT_EQ(got ? int(*got) : -1, p.port);
  }
  // Stricter than parse_port: "+80" is refused after an address. An IPv6 address needs its
  // brackets, as "::1:80" would otherwise read as an address itself, and brackets around IPv4 are
  // refused.
  const struct {
    const char* text;
    const char* formatted;  // nullptr: refused
  } addresses[] = {
      {"127.0.0.1:4248", "127.0.0.1:4248"}, {"[::1]:80", "[::1]:80"}, {"[fe80::1]:0", "[fe80::1]:0"},
      {"localhost:80", nullptr},            {"1.2.3:80", nullptr},      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},              {"127.0.0.1:+80", nullptr}, {"127.0.0.1:65536", nullptr},
      {"[::1]", nullptr},                   {"::1:80", nullptr},        {"[127.0.0.1]:80", nullptr},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.text);
    auto got = parse_socket_address(a.text);
    if (!a.formatted) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, core::IoErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(format_socket_address(reinterpret_cast<const sockaddr*>(&got->storage)), a.formatted);
  }
}

TEST_F(SyncCommandTest, SummaryLines) {
  print_sync_summary({}, out);
  EXPECT_EQ(out.buffer, "No tables synced.\n");
  out.buffer.clear();
  // The first number is the one printed and summed: 3 + 0 + 40 = 43. The byte 0xFF is not valid
  // UTF-8, so it is written as U+FFFD, the bytes EF BF BD.
  const sync::TableSyncSummary s[] = {
      {"alpha", 3, 9, 9, {}}, {std::string("b\xff", 2), 0, 0, 0, {}}, {"c", 40, 0, 1, {}}};
  EXPECT_TRUE(print_sync_summary(s, out));
  EXPECT_EQ(out.buffer,
            "  alpha: 3 entries\n  b\xEF\xBF\xBD: 0 entries\n  c: 40 entries\n"
            "Synced 3 table(s), 43 total entries.\n");
  // Refused tables come after the total, one error line each.
  out.buffer.clear();
  // A refused table makes the result false and is left out of the count, so one table of three is
  // synced here.
  const sync::TableSyncSummary partial[] = {
      {"t", 0, 0, 0, "table 't' not synced: why"}, {"u", 2, 0, 0, {}}, {"v", 0, 0, 0, "table 'v' not synced: why"}};
  EXPECT_FALSE(print_sync_summary(partial, out));
  EXPECT_EQ(out.buffer,
            "  u: 2 entries\nSynced 1 table(s), 2 total entries.\n"
            "Error: table 't' not synced: why\nError: table 'v' not synced: why\n");
  out.buffer.clear();
  EXPECT_FALSE(print_sync_summary(std::span(partial).first(1), out));
  EXPECT_EQ(out.buffer, "No tables synced.\nError: table 't' not synced: why\n");
  // Tables only the receiver holds are named once, after the total; a
  // session that did not finish prints no "No tables synced." line.
  out.buffer.clear();
  const sync::TableSyncSummary kept[] = {{"old", 0, 0, 0, {}, true}, {"mine", 0, 0, 0, {}, true}};
  EXPECT_TRUE(print_sync_summary(kept, out));
  EXPECT_EQ(out.buffer,
            "No tables synced.\nKept as they are on the receiver, which alone holds them (a sync never drops a "
            "table): old, mine\n");
  out.buffer.clear();
  EXPECT_FALSE(print_sync_summary(std::span(partial).first(1), out, false));
  EXPECT_EQ(out.buffer, "Error: table 't' not synced: why\n");
  // The catalog's trees are one line of their own, not tables, and a
  // materialized view's rows are labelled as such; the total keeps its one
  // form, its entries those of every line above it.
  out.buffer.clear();
  // The two catalog trees merge into one line of 2 + 1 = 3 entries. They add to the entries, 3 + 3
  // + 2 = 8, but not to the tables, which are t and mv.
  const sync::TableSyncSummary with_catalog[] = {{"_schema", 2, 0, 0, {}},
                                                 {"_matviews", 1, 0, 0, {}},
                                                 {"t", 3, 0, 0, {}},
                                                 {"mv", 2, 0, 0, {}, false, true}};
  EXPECT_TRUE(print_sync_summary(with_catalog, out));
  EXPECT_EQ(out.buffer,
            "  catalog (definitions): 3 entries\n  t: 3 entries\n  mv (materialized view): 2 entries\n"
            "Synced 2 table(s), 8 total entries.\n");
  // A catalog that changed nothing (every record held back or kept) is no line.
  out.buffer.clear();
  // An ordinary table with 0 entries does get a line, as "b" does above.
  const sync::TableSyncSummary empty_catalog[] = {{"_views", 0, 0, 0, {}}, {"_triggers", 0, 0, 0, {}}};
  EXPECT_TRUE(print_sync_summary(empty_catalog, out));
  EXPECT_EQ(out.buffer, "No tables synced.\n");
}

TEST_F(SyncCommandTest, ConnectionRefusedIsAnIoErrorThatSaysToStartTheListener) {
  // A port just freed by a listener of our own: nobody is there.
  Receiver r;
  io::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back. The
  // probe never listens, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  probe.reset();
  EXPECT_EQ(dot(fmt::format(".sync 127.0.0.1:{} {}", port, kKey)).kind, K::Failed);
  EXPECT_EQ(out.buffer, fmt::format("Syncing to 127.0.0.1:{0}...\nError: I/O error: Connection refused (os error 111); "
                                    "nothing listens at 127.0.0.1:{0}: start .listen {0} KEY on the database there "
                                    "first, then run .sync again\n",
                                    port));
}

TEST_F(SyncCommandTest, SyncPushesTablesAndIndexesToAListener) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)");
  exec("CREATE INDEX t_n ON t (n)");
  exec("INSERT INTO t VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 20)");
  exec("CREATE TABLE empty (x TEXT PRIMARY KEY)");

  Receiver r;
  const int port = r.listen();
  ASSERT_GT(port, 0) << r.out.text();
  ASSERT_EQ(dot(fmt::format(".sync 127.0.0.1:{} {}", port, kKey)).kind, K::Ok) << out.buffer;
  // get() waits for the listener's thread to end, so the summary is complete when r.out is read
  // below.
  ASSERT_EQ(r.outcome.get().kind, K::Ok) << r.out.text();

  // The catalog travels as its tree "_schema", one record per table, and is
  // listed as the catalog's part.
  const std::string summary =
      "  catalog (definitions): 2 entries\n  empty: 0 entries\n  t: 3 entries\n"
      "Synced 2 table(s), 5 total entries.\n";
  EXPECT_EQ(out.buffer, fmt::format("Syncing to 127.0.0.1:{}...\n", port) + summary);
  // `[^]*` takes the rest of the output, newlines included, which `.` would not match.
  EXPECT_TRUE(std::regex_match(r.out.text(), std::regex("Listening on 0\\.0\\.0\\.0:[0-9]+\\.\\.\\.\nConnection from "
                                                        "127\\.0\\.0\\.1:[0-9]+\n[^]*")))
      << r.out.text();
  EXPECT_TRUE(r.out.text().ends_with(summary));

  // The receiver's shell sees the new tables at once, indexes included.
  for (const char* q : {"SELECT id, name FROM t WHERE n = 20 ORDER BY id", "SELECT id FROM t WHERE name = 'two'",
                        "SELECT count(*) FROM empty"}) {
    SCOPED_TRACE(q);
    auto mine = conn->execute(q);
    // r.conn was opened before the sync and is not refreshed here, so it has to notice the new
    // catalog by itself.
    auto theirs = r.conn->execute(q);
    ASSERT_TRUE(mine && theirs) << (theirs ? "" : theirs.error().text());
    EXPECT_EQ(format_result(*theirs, settings), format_result(*mine, settings));
  }
  // Id 4 is free, so the repeated name 'one' is the one thing that can refuse this row.
  auto dup = r.conn->execute("INSERT INTO t VALUES (4, 'one', 0)");
  EXPECT_FALSE(dup) << "the unique index travelled with its table";

  // Nothing changed since: the second run sends no patch.
  Receiver again;
  // A Receiver starts with a database of its own, so both db and conn are pointed at the one
  // already synced, before listen() hands them to its thread.
  again.db = r.db;
  again.conn = std::move(*sql::Connection::open(r.db));
  const int port2 = again.listen();
  ASSERT_GT(port2, 0);
  ASSERT_EQ(dot(fmt::format(".sync 127.0.0.1:{} {}", port2, kKey)).kind, K::Ok) << out.buffer;
  EXPECT_EQ(again.outcome.get().kind, K::Ok);
  EXPECT_TRUE(out.buffer.ends_with("No tables synced.\n")) << out.buffer;
}

TEST_F(SyncCommandTest, WrongKeyFailsOnBothSides) {
  exec("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  Receiver r;
  // Well formed, and different from kKey in its second character alone, so `.listen` accepts it
  // and the failure comes in the handshake.
  const int port = r.listen("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_GT(port, 0);
  EXPECT_EQ(dot(fmt::format(".sync 127.0.0.1:{} {}", port, kKey)).kind, K::Failed);
  EXPECT_EQ(r.outcome.get().kind, K::Failed);
  // The two sides report differently: the listener is the one that fails to decrypt, while the
  // initiator just sees the connection drop.
  EXPECT_TRUE(out.buffer.ends_with("Error: sync error: handshake failed: connection lost (wrong sync key?)\n"))
      << out.buffer;
  EXPECT_TRUE(r.out.text().ends_with("Error: sync error: handshake failed: decryption failed (wrong sync key?)\n"))
      << r.out.text();
  EXPECT_TRUE(r.conn->tables().empty());
}

// The initiator's channel with a hook run when the peer's table list arrives.
class HookOnTableList final : public sync::SyncTransport {
 public:
  HookOnTableList(sync::SyncTransport& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  sync::SyncStatus send(const sync::SyncMessage& m) override { return inner_.send(m); }
  sync::SyncResult<sync::SyncMessage> recv() override {
    auto m = inner_.recv();
    // Runs once the listener has sent its list but before the initiator sees it, so whatever the
    // hook commits falls between the list and the initiator's answer. A failed receive passes
    // through without the hook.
    if (m && m->get_if<sync::SyncMessage::TableListResponse>()) hook_();
    return m;
  }
  void shutdown() noexcept override { inner_.shutdown(); }

 private:
  // Borrowed, not owned: the wrapped transport has to outlive this object.
  sync::SyncTransport& inner_;
  std::function<void()> hook_;
};

TEST_F(SyncCommandTest, CommitOnTheListenerMidSessionEndsItAsStale) {
  exec("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  exec("INSERT INTO t VALUES (1)");
  Receiver r;
  const int port = r.listen();
  ASSERT_GT(port, 0);
  auto address = parse_socket_address(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(address);
  io::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length), 0);
  // Takes over the socket; the handshake uses the listener's key, so the session gets as far as
  // the table list.
  auto transport = sync::NoiseTransport::handshake_initiator(std::move(fd), *sync::decode_sync_key(kKey));
  ASSERT_TRUE(transport);
  // Another writer of the listening database commits after the list went out.
  auto writer = std::move(*sql::Connection::open(r.db));
  // An ASSERT inside the lambda leaves the lambda, not the test; the session would then carry on
  // and the checks below would fail.
  HookOnTableList hooked(**transport, [&] { ASSERT_TRUE(writer->execute("CREATE TABLE w (k INTEGER PRIMARY KEY)")); });
  auto pushed = sync::run_sync_initiator(*db, hooked, *sync::load_or_create_node_id(*db));
  ASSERT_FALSE(pushed);
  // The "remote error" prefix marks a failure the listener reported over the channel; the listener
  // prints the same reason without it.
  EXPECT_EQ(pushed.error().text(), "remote error: sync target changed after its table list was advertised");
  EXPECT_EQ(r.outcome.get().kind, K::Failed);
  EXPECT_TRUE(r.out.text().ends_with(
      "Error: sync error: sync target changed after its table list was advertised\n"))
      << r.out.text();
  // Nothing of the session landed; the other writer's table did.
  ASSERT_TRUE(r.conn->refresh_schema());
  // An exact match, so it also shows that t, which the initiator offered, was not created.
  EXPECT_EQ(r.conn->tables(), std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace quorvel::cli::test
