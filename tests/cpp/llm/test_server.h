#pragma once
// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for the client
// tests: plain or TLS (with a certificate made when first needed), replaying
// scripted answers and recording every request it reads.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sql/json/json_value.h"

namespace quorvel::llm::testing {

// Parses JSON text written by a test (a parse failure fails the test).
sql::JsonValue json(std::string_view text);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Position of the first header of that name, or -1.
  int header_index(std::string_view name) const;
};

struct CannedReply {
  std::string raw;    // the bytes written back, status line to body
  bool hang = false;  // after writing `raw`, keep the connection open and silent
};

// A complete HTTP/1.1 answer with Content-Length and "Connection: close";
// `gzip` compresses the body and says so in Content-Encoding.
CannedReply http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}, bool gzip = false);
CannedReply json_reply(std::string_view body);
CannedReply hang_reply();

class TestServer {
 public:
  explicit TestServer(bool tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  void push(CannedReply reply);
  std::vector<RecordedRequest> requests() const;

  // The PEM file of the certificate TLS servers present (self-signed, for
  // 127.0.0.1 and localhost), made once per process.
  static const std::string& ca_file();

 private:
  void run();
  void serve(int fd);

  bool tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::deque<CannedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quorvel::llm::testing
