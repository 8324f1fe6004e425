// Replication over loopback TCP, beside TLS 1.3 with ChaCha20-Poly1305
// (OpenSSL, a self-signed Ed25519 certificate made in the run and verified by
// the client), in one run:
//  1. transport: the Noise channel's framing and encryption (1 MiB messages)
//     against TLS writes of 1 MiB buffers, 256 MiB each way (target: Noise
//     takes at most 0.9 of the time TLS takes);
//  2. first sync of a table of 500,000 rows (about 50 MiB of keys and
//     values, INTEGER PRIMARY KEY, filled in key order) into an empty
//     database, against copying the database file over the TLS link (written
//     and flushed at the far end) and, when QUORVEL_SCP_TARGET is set (for
//     example "-P 2222 -i key root@127.0.0.1:/tmp/copy"), with scp
//     (target 0.25x);
//  3. resync after same-size updates of 1% of the rows in one key range:
//     only the changed leaves travel (target under a tenth of the first
//     sync's time).
// QUORVEL_SYNC_ROWS changes the row count; QUORVEL_SYNC_SHUFFLED=1 fills the
// table in a shuffled key order instead; QUORVEL_SYNC_RESYNCS (3) sets the
// number of resyncs (each after updating the next 1% range; the median is
// shown); QUORVEL_SYNC_PEERS=0 skips the TLS and scp figures;
// QUORVEL_SYNC_TRANSPORT=noise (or tls) measures that transport alone and
// stops, for profiling one side.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_temp_dir.h"
#include "database/builder.h"
#include "database/database.h"
#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sync/session.h"
#include "sync/sync_test_util.h"
#include "sync/transport.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 1 << 20;
constexpr std::size_t kTransportBytes = std::size_t{256} << 20;
constexpr int kRepeats = 3;
// 500,000 rows of this much text make a 50 MiB file whose first sync fits
// one patch (64 MiB of entries, 27 bytes of header counted for each).
constexpr std::size_t kTextBytes = 80;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

using quorvel::bench::TempDir;

// A connected TCP pair on 127.0.0.1, both ends set up as the sync sessions
// set theirs (TCP_NODELAY, time-outs), for Noise and TLS alike.
std::pair<int, int> loopback_pair() {
  const auto [a, b] = sync::testing::loopback_pair();
  if (a < 0 || b < 0) die("no loopback connection");
  if (!sync::configure_sync_socket(a) || !sync::configure_sync_socket(b)) die("socket options refused");
  return {a, b};
}

crypto::Key32 bench_key() {
  crypto::Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// --- TLS 1.3 ChaCha20-Poly1305 peer

struct Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;

  Tls() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) die("TLS key generation failed");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, nullptr) == 0) die("TLS certificate signing failed");
    server = context(TLS_server_method());
    if (SSL_CTX_use_certificate(server, cert) != 1 || SSL_CTX_use_PrivateKey(server, key) != 1)
      die("TLS server set-up failed");
    client = context(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client), cert);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  }
  ~Tls() {
    SSL_CTX_free(client);
    SSL_CTX_free(server);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  static SSL_CTX* context(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256") != 1)
      die("TLS context set-up failed");
    return ctx;
  }

  // Both ends of a handshaken TLS connection over a fresh loopback pair.
  std::pair<SSL*, SSL*> connect() {
    auto [a, b] = loopback_pair();
    SSL* c = SSL_new(client);
    SSL* s = SSL_new(server);
    SSL_set_fd(c, a);
    SSL_set_fd(s, b);
    SSL_set1_host(c, "localhost");
    auto accepted = std::async(std::launch::async, [s] { return SSL_accept(s); });
    if (SSL_connect(c) != 1 || accepted.get() != 1) die("TLS handshake failed");
    const char* suite = SSL_CIPHER_get_name(SSL_get_current_cipher(c));
    if (std::string(suite) != "TLS_CHACHA20_POLY1305_SHA256") die(std::string("TLS suite ") + suite);
    return {c, s};
  }

  static void close(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
};

bool tls_write_all(SSL* ssl, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    std::size_t wrote = 0;
    if (SSL_write_ex(ssl, data, n, &wrote) != 1) return false;
    data += wrote;
    n -= wrote;
  }
  return true;
}

// --- transport throughput

double noise_rate() {
  auto [a, b] = loopback_pair();
  const crypto::Key32 key = bench_key();
  auto responder = std::async(std::launch::async,
                              [b, &key] { return sync::NoiseTransport::handshake_responder(io::UniqueFd(b), key); });
  auto initiator = sync::NoiseTransport::handshake_initiator(io::UniqueFd(a), key);
  auto r = responder.get();
  if (!initiator || !r) die("Noise handshake failed");
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5a);
  const std::size_t count = kTransportBytes / kMessageBytes;
  const auto start = Clock::now();
  auto receiver = std::async(std::launch::async, [&] {
    std::size_t got = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto m = (*r)->recv_encoded();
      if (!m) die("Noise receive failed: " + m.error().text());
      got += m->size();
    }
    return got;
  });
  for (std::size_t i = 0; i < count; ++i)
    if (auto ok = (*initiator)->send_encoded(message); !ok) die("Noise send failed: " + ok.error().text());
  if (receiver.get() != kTransportBytes) die("Noise lost bytes");
  return static_cast<double>(kTransportBytes) / seconds_since(start);
}

double tls_rate(Tls& tls) {
  auto [c, s] = tls.connect();
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5a);
  const std::size_t count = kTransportBytes / kMessageBytes;
  const auto start = Clock::now();
  auto receiver = std::async(std::launch::async, [s = s] {
    std::vector<std::uint8_t> buffer(kMessageBytes);
    std::size_t got = 0;
    while (got < kTransportBytes) {
      std::size_t n = 0;
      if (SSL_read_ex(s, buffer.data(), buffer.size(), &n) != 1) die("TLS read failed");
      got += n;
    }
    return got;
  });
  for (std::size_t i = 0; i < count; ++i)
    if (!tls_write_all(c, message.data(), message.size())) die("TLS write failed");
  receiver.get();
  const double rate = static_cast<double>(kTransportBytes) / seconds_since(start);
  Tls::close(c);
  Tls::close(s);
  return rate;
}

// --- databases

std::shared_ptr<database::DatabaseCore> create_db(const std::string& path) {
  database::DatabaseBuilder b(path);
  b.argon2_profile = database::Argon2Profile::Iot;
  b.audit.enabled = false;
  b.passphrase("sync bench");
  auto c = std::move(b).create();
  if (!c) die("create " + path + ": " + c.error().text());
  return *c;
}

std::unique_ptr<sql::Connection> connect(const std::shared_ptr<database::DatabaseCore>& db) {
  auto c = sql::Connection::open(db);
  if (!c) die("connection: " + c.error().text());
  return std::move(*c);
}

void run(sql::Connection& c, std::string_view statement, std::span<const sql::Value> params = {}) {
  auto r = c.execute(statement, params);
  if (!r) die(std::string(statement) + ": " + r.error().text());
}

// kTextBytes of text for row `id`; `upper` makes a same-size different value.
std::string row_text(std::int64_t id, bool upper) {
  std::string s = "row " + std::to_string(id) + " ";
  while (s.size() < kTextBytes) s += upper ? "QUORVEL SYNC PAYLOAD " : "quorvel sync payload ";
  s.resize(kTextBytes);
  return s;
}

void fill(sql::Connection& c, std::int64_t rows, bool shuffled) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
  std::iota(ids.begin(), ids.end(), 0);
  if (shuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
  run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  run(c, "BEGIN");
  for (std::int64_t id : ids) {
    const sql::Value params[] = {sql::Value::integer(id), sql::Value::text(row_text(id, false))};
    run(c, "INSERT INTO t VALUES ($1, $2)", params);
  }
  run(c, "COMMIT");
}

// The initiator's transport, timing how long it waits for answers, by their
// kind: digest walk, leaf entries and patch (whose answer waits for the
// receiver's apply and commit). Requests go out in windows, so a wait is the
// time blocked in a receive, and the initiator's own work is the rest.
class TimedTransport final : public sync::SyncTransport {
 public:
  explicit TimedTransport(sync::SyncTransport& inner) : inner_(inner) {}
  sync::SyncStatus send(const sync::SyncMessage& message) override { return inner_.send(message); }
  sync::SyncStatus send_frame(std::span<const std::uint8_t> frame) override { return inner_.send_frame(frame); }
  sync::SyncResult<sync::SyncMessage> recv() override {
    const auto start = Clock::now();
    auto m = inner_.recv();
    if (m) count(m->kind_name(), start);
    return m;
  }
  sync::SyncResult<sync::SyncFrame> recv_frame() override {
    const auto start = Clock::now();
    auto f = inner_.recv_frame();
    if (f) count(sync::entries_payload(*f) ? "EntriesResponse" : "other frames", start);
    return f;
  }
  void shutdown() noexcept override { inner_.shutdown(); }

  struct Phase {
    std::uint64_t count = 0;
    double seconds = 0;
  };
  std::map<std::string, Phase> phases;
  double waiting_seconds() const {
    double sum = 0;
    for (const auto& [kind, p] : phases) sum += p.seconds;
    return sum;
  }

 private:
  void count(const std::string& kind, Clock::time_point start) {
    Phase& p = phases[kind];
    ++p.count;
    p.seconds += seconds_since(start);
  }
  sync::SyncTransport& inner_;
};

struct SyncRun {
  double seconds = 0;
  std::vector<sync::TableSyncSummary> summaries;
  std::map<std::string, TimedTransport::Phase> phases;
  double own_seconds = 0;
  double initiator_seconds = 0;

  std::string breakdown() const {
    std::string out = "initiator " + std::to_string(initiator_seconds).substr(0, 5) + " s, its own work " +
                      std::to_string(own_seconds).substr(0, 5) + " s; waiting for";
    for (const auto& [kind, p] : phases)
      out += "   " + kind + " " + std::to_string(p.count) + "x " + std::to_string(p.seconds).substr(0, 5) + " s";
    return out;
  }
};

SyncRun push(database::DatabaseCore& from, database::DatabaseCore& to) {
  auto [a, b] = loopback_pair();
  const crypto::Key32 key = bench_key();
  auto node = sync::load_or_create_node_id(from);
  if (!node) die("node id: " + node.error().text());
  const auto start = Clock::now();
  auto responder = std::async(std::launch::async, [&to, b = b, &key] {
    return sync::serve_sync_session(to, io::UniqueFd(b), key);
  });
  auto transport = sync::NoiseTransport::handshake_initiator(io::UniqueFd(a), key);
  if (!transport) die("handshake: " + transport.error().text());
  TimedTransport timed(**transport);
  const auto initiator_start = Clock::now();
  auto sent = sync::run_sync_initiator(from, timed, *node);
  const double initiator_seconds = seconds_since(initiator_start);
  if (!sent) die("sync: " + sent.error().text());
  auto served = responder.get();
  if (!served) die("responder: " + served.error().text());
  const double own_seconds = initiator_seconds - timed.waiting_seconds();
  return SyncRun{seconds_since(start), std::move(*sent), std::move(timed.phases), own_seconds, initiator_seconds};
}

// The database file over a TLS connection, written and flushed at the far end.
double tls_copy(Tls& tls, const std::string& from, const std::string& to) {
  auto [c, s] = tls.connect();
  const auto start = Clock::now();
  auto receiver = std::async(std::launch::async, [s = s, &to] {
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) die("open " + to);
    std::vector<std::uint8_t> buffer(kMessageBytes);
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(s, buffer.data(), buffer.size(), &n) != 1) break;  // the sender's close_notify
      if (std::fwrite(buffer.data(), 1, n, out) != n) die("write " + to);
    }
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
  });
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) die("open " + from);
  std::vector<std::uint8_t> buffer(kMessageBytes);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    if (!tls_write_all(c, buffer.data(), n)) die("TLS write failed");
  }
  std::fclose(in);
  SSL_shutdown(c);
  receiver.get();
  const double seconds = seconds_since(start);
  Tls::close(c);
  Tls::close(s);
  return seconds;
}

std::uint64_t applied(const std::vector<sync::TableSyncSummary>& summaries, std::string_view table) {
  for (const auto& s : summaries)
    if (s.name == table) return s.applied;
  return 0;
}

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoll(v) : fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  sql::register_sql_engine();
  const std::int64_t rows = env_int("QUORVEL_SYNC_ROWS", 500000);
  const bool peers = env_int("QUORVEL_SYNC_PEERS", 1) != 0;
  const bool shuffled = env_int("QUORVEL_SYNC_SHUFFLED", 0) == 1;
  Tls tls;

  // "noise" or "tls" runs that side of the transport comparison alone (to
  // profile it) and stops there.
  const char* only = std::getenv("QUORVEL_SYNC_TRANSPORT");
  const bool alone = only != nullptr && *only != '\0';
  const bool run_noise = !alone || std::string_view(only) == "noise";
  const bool run_tls = !alone || std::string_view(only) == "tls";
  if (!run_noise && !run_tls) die("QUORVEL_SYNC_TRANSPORT is \"noise\" or \"tls\"");
  std::vector<double> noise, tls_rates;
  for (int i = 0; (peers || alone) && i < kRepeats; ++i) {
    if (run_noise) noise.push_back(noise_rate());
    if (run_tls) tls_rates.push_back(tls_rate(tls));
  }
  if (alone) {
    const double rate = median(run_noise ? noise : tls_rates);
    std::printf("%s alone, 1 MiB messages, median of %d x 256 MiB: %8.0f MiB/s\n", only, kRepeats, rate / (1 << 20));
    return 0;
  }
  if (peers) {
    const double n = median(noise), t = median(tls_rates);
    std::printf("transport, 1 MiB messages, median of %d x 256 MiB:\n", kRepeats);
    std::printf("  Noise %8.0f MiB/s   TLS 1.3 ChaCha20-Poly1305 %8.0f MiB/s   time ratio %.2fx (target 0.9x)\n",
                n / (1 << 20), t / (1 << 20), t / n);
  }

  TempDir dir;
  auto sender = create_db(dir.path + "/sender.qv");
  {
    auto c = connect(sender);
    const auto start = Clock::now();
    fill(*c, rows, shuffled);
    std::printf("filled %lld rows (%s) in %.1f s; database file %.1f MiB\n", static_cast<long long>(rows),
                shuffled ? "shuffled key order" : "key order", seconds_since(start),
                std::filesystem::file_size(dir.path + "/sender.qv") / 1048576.0);
  }

  auto receiver = create_db(dir.path + "/receiver.qv");
  const SyncRun first = push(*sender, *receiver);
  std::printf("first sync  %7.2f s   rows applied %llu\n%s\n", first.seconds,
              static_cast<unsigned long long>(applied(first.summaries, "t")), first.breakdown().c_str());
  {
    auto c = connect(receiver);
    auto r = c->query("SELECT count(*), sum(length(v)) FROM t");
    if (!r || r->rows.size() != 1) die("receiver count failed");
  }

  std::vector<double> copies;
  for (int i = 0; peers && i < kRepeats; ++i) copies.push_back(tls_copy(tls, dir.path + "/sender.qv", dir.path + "/copy.qv"));
  if (peers) {
    const double copy = median(copies);
    std::printf("file copy over TLS %7.2f s   sync/copy rate %.2fx (target 0.25x)\n", copy, copy / first.seconds);
  }
  if (const char* target = std::getenv("QUORVEL_SCP_TARGET"); peers && target != nullptr) {
    const std::string cmd = "scp -q -c chacha20-poly1305@openssh.com -o StrictHostKeyChecking=no "
                            "-o UserKnownHostsFile=/dev/null " +
                            std::string(target).insert(std::string(target).rfind(' ') + 1, dir.path + "/sender.qv ");
    std::vector<double> scps;
    for (int i = 0; i < kRepeats; ++i) {
      const auto start = Clock::now();
      if (std::system(cmd.c_str()) != 0) die("scp failed: " + cmd);
      scps.push_back(seconds_since(start));
    }
    std::printf("scp to local sshd  %7.2f s   sync/scp rate %.2fx (target 0.25x)\n", median(scps),
                median(scps) / first.seconds);
  } else if (peers) {
    std::printf("scp: set QUORVEL_SCP_TARGET to compare with scp to a local sshd\n");
  }

  // 1% of the rows, one key range, same-size values; each resync updates the
  // next range.
  const int resyncs = env_int("QUORVEL_SYNC_RESYNCS", 3);
  std::vector<double> times;
  std::string last;
  for (int r = 0; r < resyncs; ++r) {
    auto c = connect(sender);
    const std::int64_t changed = rows / 100, from = rows / 4 + r * changed;
    run(*c, "BEGIN");
    for (std::int64_t id = from; id < from + changed; ++id) {
      const sql::Value params[] = {sql::Value::text(row_text(id, true)), sql::Value::integer(id)};
      run(*c, "UPDATE t SET v = $1 WHERE id = $2", params);
    }
    run(*c, "COMMIT");
    c.reset();
    const SyncRun again = push(*sender, *receiver);
    times.push_back(again.seconds);
    last = "rows applied " + std::to_string(applied(again.summaries, "t")) + "; " + again.breakdown();
  }
  if (!times.empty()) {
    std::printf("resync after %lld updated rows, median of %d  %7.3f s (%.3f of the first sync, target under 0.1)\n"
                "   last: %s\n",
                static_cast<long long>(rows / 100), resyncs, median(times), median(times) / first.seconds,
                last.c_str());
  }
  return 0;
}
