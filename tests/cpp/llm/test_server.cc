/*
 * Runs a small HTTP server on a thread of its own, so a test can point a real client at it. The
 * constructor binds the socket before starting the thread, which means base_url() is valid at
 * once. run() accepts a connection and passes it to serve(), which reads one request, stores it,
 * and writes the oldest queued reply. The test thread fills the queue with push() and reads the
 * stored requests with requests(), both under mu_. The destructor sets stop_ and joins the thread
 * before releasing the socket and the TLS context.
 */
#include "llm/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "sql/json/json.h"

namespace quorvel::llm::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal lengths were checked above, so one index serves both views. The casts matter because
  // tolower is undefined for negative char values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own format.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // The buffer is sized to the worst case, so the single deflate call with Z_FINISH can complete
  // without a loop.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd and cuts the buffer to the bytes really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string file;
};

// The pointer refers to memory that the BIO owns, so the text is copied out before the caller
// frees the BIO.
std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid one day.
const Certificate& certificate() {
  // A function-local static is initialized once, on the first call, even when several threads
  // arrive together. Servers and ca_file() therefore see the same key pair.
  static const Certificate cert = [] {
    Certificate c;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Validity begins an hour in the past, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after the extensions, because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    c.cert_pem = bio_text(cb);
    BIO_free(cb);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    c.key_pem = bio_text(kb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);

    char path[] = "/tmp/quorvel-llm-test-ca-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path holds the real file name afterwards.
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, c.cert_pem.data(), c.cert_pem.size()) != static_cast<ssize_t>(c.cert_pem.size()))
      throw std::runtime_error("cannot write the test certificate");
    close(fd);
    c.file = path;
    std::atexit([] { std::remove(certificate().file.c_str()); });
    return c;
  }();
  return cert;
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd;
  // Null means a plain connection, and read and write_all choose their calls by it.
  SSL* ssl = nullptr;
  long read(char* buf, std::size_t n) {
    // Zero or a negative result covers a closed peer, an error and a receive timeout alike;
    // callers stop reading on any of them.
    return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view s) {
    while (!s.empty()) {
      // A call may take only part of the data, hence the loop. SSL_write has an int length, so
      // each call is given at most 1 MiB.
      long w = ssl != nullptr ? SSL_write(ssl, s.data(), static_cast<int>(std::min<std::size_t>(s.size(), 1 << 20)))
                              : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

}  // namespace

sql::JsonValue json(std::string_view text) {
  auto v = sql::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  // EXPECT_TRUE records the failure but doesn't stop the test, so a default value is returned for
  // the caller to go on with.
  return v ? *v : sql::JsonValue();
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

int RecordedRequest::header_index(std::string_view name) const {
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (iequal(headers[i].first, name)) return static_cast<int>(i);
  return -1;
}

CannedReply http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers, bool compress) {
  // Compression comes first because Content-Length must count the bytes sent, not those of the
  // original body.
  std::string payload = compress ? gzip(body) : std::string(body);
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  if (compress) raw += "Content-Encoding: gzip\r\n";
  raw += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
  raw += payload;
  return {std::move(raw), false};
}

CannedReply json_reply(std::string_view body) { return http_reply(200, body, {{"Content-Type", "application/json"}}); }

// With empty raw bytes the client gets not even a status line, which lets a test exercise its
// timeout or cancellation.
CannedReply hang_reply() { return {std::string(), true}; }

const std::string& TestServer::ca_file() { return certificate().file; }

TestServer::TestServer(bool tls) : tls_(tls) {
  // SSL_write can't be given MSG_NOSIGNAL, so a client that hangs up early would otherwise end the
  // process with SIGPIPE. The setting applies to the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    const Certificate& c = certificate();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local ones can be
    // freed below.
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reports after the bind.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because run() uses the listening socket and the TLS context at once.
  thread_ = std::thread([this] { run(); });
}

TestServer::~TestServer() {
  stop_ = true;
  // Joining before the close keeps run() from polling a descriptor that is already closed. An idle
  // thread notices stop_ within about 50 ms.
  thread_.join();
  ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::push(CannedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the test can inspect it while the server thread adds more.
  return requests_;
}

void TestServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout brings the loop back to check stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // A client that goes silent for five seconds makes the read fail, so it can't block the server
    // thread forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve(fd);
    ::close(fd);
  }
}

void TestServer::serve(int fd) {
  Conn c{fd};
  if (tls_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    // A client that rejects the certificate ends here: no request is recorded and no scripted
    // reply is used up. The OpenSSL error queue belongs to the thread, so it is emptied before the
    // next connection.
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      ERR_clear_error();
      return;
    }
  }
  std::string in;
  char buf[16384];
  std::size_t head_end;
  // The head may arrive in several pieces, so the search repeats after each read. If the
  // connection ends first, head_end stays npos and nothing is recorded.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    RecordedRequest r;
    // This view points into `in`, which must not change while the head is parsed; later body bytes
    // go to r.body instead.
    std::string_view head(in.data(), head_end);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "POST /v1/chat/completions HTTP/1.1" the text up to the first space is the method and
    // the text up to the next is the target.
    r.method = std::string(line.substr(0, line.find(' ')));
    std::string_view rest = line.substr(line.find(' ') + 1);
    r.target = std::string(rest.substr(0, rest.find(' ')));
    std::size_t content_length = 0;
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      // After the last header no line break is found; eol becomes npos, substr takes the rest, and
      // the loop ends after this round.
      eol = head.find("\r\n");
      std::string_view h = head.substr(0, eol);
      std::size_t colon = h.find(':');
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
      if (iequal(h.substr(0, colon), "content-length")) content_length = std::stoul(std::string(v));
    }
    // The reads for the head may already have brought part of the body, so only the remainder is
    // read below.
    r.body = in.substr(head_end + 4);
    while (r.body.size() < content_length) {
      long n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    CannedReply reply = http_reply(500, "no reply scripted");
    {
      // The lock covers just the recording and the dequeuing. Writing happens outside it, so a
      // hanging reply doesn't block push() or requests().
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    c.write_all(reply.raw);
    // A hanging reply then waits for the client to give up (or the test to end).
    while (reply.hang && !stop_) {
      pollfd p{fd, POLLIN, 0};
      // Bytes that arrive while hanging are thrown away; a closed or failed connection ends the
      // wait.
      if (::poll(&p, 1, 50) > 0 && c.read(buf, sizeof buf) <= 0) break;
    }
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    ERR_clear_error();
  }
}

}  // namespace quorvel::llm::testing
