// quorvel_demo: the engine's main job as it stands, end to end on a real file.
// Creates an encrypted database, writes named tables inside one transaction,
// commits, reopens it with the passphrase, reads the rows back, shows that a
// wrong passphrase and a tampered page are refused, runs the integrity check
// and encodes SQL rows and JSON documents with the value layer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/json/json.h"
#include "sql/json/json_sql.h"
#include "sql/values/key_encoding.h"
#include "sql/values/value.h"
#include "txn/integrity.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// Never returns, because std::exit ends the process with status 1. Callers rely on that: after a
// failed check has gone through here, the next line may dereference the result without an else
// branch.
[[noreturn]] void die(const std::string& what, const core::DbError& e) {
  fmt::print(stderr, "demo: {}: {}\n", what, e.text());
  std::exit(1);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Creating and both kinds of reopening go through this one place, so the key derivation profile is
// the same each time and only the passphrase varies.
database::DatabaseBuilder builder(const std::string& path, std::string_view passphrase) {
  database::DatabaseBuilder b(path);
  b.argon2_profile = database::Argon2Profile::Iot;  // quick key derivation for a demo
  b.passphrase(passphrase);
  return b;
}

}  // namespace

int main() {
  // The process id in the name keeps demos that run at the same time in separate directories.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvel-demo-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "demo.qdb").string();
  const std::string pass = "correct horse battery staple";

  fmt::print("== creating encrypted database {}\n", path);
  {
    // The handle lives only in this block, so it is destroyed before the file is opened again
    // below. The write transaction is declared after it and is therefore destroyed first.
    auto db = builder(path, pass).create();
    if (!db) die("create", db.error());
    auto w = (*db)->begin_write();
    if (!w) die("begin write", w.error());
    if (auto r = (*w)->create_table("people"); !r) die("create table", r.error());
    const char* people[][2] = {{"ada", "mathematician"}, {"grace", "admiral"}, {"linus", "kernel hacker"}};
    for (auto& p : people)
      if (auto r = (*w)->insert("people", bytes(p[0]), bytes(p[1]), false); !r) die("insert", r.error());
    // A value far larger than a page goes to an overflow chain.
    std::string big(50'000, 'x');
    if (auto r = (*w)->insert("people", bytes("big"), bytes(big), false); !r) die("insert big", r.error());
    // Commit takes the transaction by move, so w must not be used after this line. The table and
    // its four entries are committed together.
    auto committed = txn::WriteTxn::commit(std::move(*w));
    if (!committed) die("commit", committed.error());
    fmt::print("   committed 4 entries in table 'people' (one of 50,000 bytes)\n");
  }

  fmt::print("== reopening with the passphrase\n");
  {
    auto db = builder(path, pass).open();
    if (!db) die("open", db.error());
    auto r = (*db)->begin_read();
    // "nobody" was never inserted and shows the absent case.
    for (const char* k : {"ada", "grace", "linus", "big", "nobody"}) {
      // The result has two layers: the outer one carries a read error, which ends the demo, and
      // the inner one is empty when the key has no value.
      auto v = r.get("people", bytes(k));
      if (!v) die("get", v.error());
      if (!*v)
        fmt::print("   {:<6} -> (absent)\n", k);
      else if ((*v)->size() > 40)
        fmt::print("   {:<6} -> {} bytes\n", k, (*v)->size());
      else
        fmt::print("   {:<6} -> {}\n", k, text(**v));
    }
    auto report = (*db)->integrity_check(nullptr);
    if (!report) die("integrity check", report.error());
    fmt::print("   integrity check: {} pages checked, {} issues\n", report->pages_checked, report->error_count());
    // A failure here only drops the line of names, while a failed audit history below ends the
    // demo.
    auto names = (*db)->named_table_names();
    if (names) fmt::print("   named tables: {}\n", fmt::join(*names, ", "));
    auto history = (*db)->verify_audit_history();
    if (!history) die("audit history", history.error());
    std::uint64_t entries = 0;
    for (const auto& seg : *history) entries += seg.entries_verified;
    fmt::print("   audit log: {} segment(s), {} HMAC-chained entries verified\n", history->size(), entries);
  }

  fmt::print("== wrong passphrase\n");
  {
    // Failure is the expected outcome, so the error is printed and not passed to die.
    auto db = builder(path, "wrong passphrase").open();
    fmt::print("   refused: {}\n", db ? std::string("NOT REFUSED") : db.error().text());
  }

  fmt::print("== tampering with one byte of page 1 on disk\n");
  {
    // The earlier handles are gone by now, and this raw descriptor changes the file without going
    // through the engine.
    int fd = ::open(path.c_str(), O_RDWR);
    const off_t off = static_cast<off_t>(crypto::page_offset(1) + 100);
    unsigned char b = 0;
    if (fd >= 0 && ::pread(fd, &b, 1, off) == 1) {
      // XOR with 1 flips the lowest bit, so the byte is sure to differ from what was read: 0x41
      // becomes 0x40, and 0x40 becomes 0x41.
      b ^= 0x01;
      (void)!::pwrite(fd, &b, 1, off);
    }
    if (fd >= 0) ::close(fd);
    // The passphrase is the right one this time. Both outcomes are handled: open may fail at once,
    // or it may succeed and leave the integrity check to list the issues.
    auto db = builder(path, pass).open();
    if (!db) {
      fmt::print("   open refused: {}\n", db.error().text());
    } else {
      auto report = (*db)->integrity_check(nullptr);
      if (!report) die("integrity check", report.error());
      fmt::print("   integrity check: {} issues, {} tampered\n", report->error_count(), report->tampered_count());
      for (const auto& issue : report->issues) fmt::print("   - {}\n", issue.message());
    }
  }

  fmt::print("== SQL values and JSON\n");
  {
    sql::register_json_support();
    auto doc = sql::parse_json_text(R"({"name": "ada", "born": 1815, "tags": ["math", "poetry"]})");
    if (doc) fmt::print("   JSON round trip: {}\n", sql::render_json_text(*doc, false));
    std::vector<sql::Value> key{sql::Value::integer(42), sql::Value::text("ada")};
    // The values are passed in key column order, the integer first and then the text. Only the
    // encoded length is printed.
    auto enc = sql::encode_key_values(key);
    fmt::print("   order-preserving key of (42, 'ada'): {} bytes\n", enc.size());
  }

  // With an error code argument remove_all reports a file system error there instead of throwing,
  // so a failed cleanup does not change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  fmt::print("done\n");
  return 0;
}
