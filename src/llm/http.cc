/*
 * Sends one JSON POST through libcurl and turns the outcome into parsed JSON or a client error.
 * post_json checks the headers, renders the body, configures a handle and blocks in
 * curl_easy_perform. Meanwhile the callbacks fill a Transfer on its stack with the status, the
 * body and the time each phase began, and on_progress ends the transfer when a phase runs too
 * long. Afterwards head_at decides the path: without a final response head the call is a Transport
 * error, otherwise the collected parts go to interpret_http_response. Each call has its own handle
 * and Transfer, so concurrent calls share only the agent's constant settings and the one-time
 * library setup.
 */
#include "llm/http.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <curl/curl.h>

#include "fmt/format.h"
#include "llm/json_read.h"
#include "sql/json/json.h"
#include "sql/values/utf8.h"

namespace quorvel::llm {

namespace {

using Clock = std::chrono::steady_clock;

// These two stop at UINT64_MAX instead of wrapping, so a huge time-out stays huge and cannot turn
// into a tiny one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t secs_to_ms(std::uint64_t s) noexcept { return s > UINT64_MAX / 1000 ? UINT64_MAX : s * 1000; }
// `from` must not be later than `now`, or the negative difference would become a huge unsigned
// number. The steady clock ensures this for time points recorded earlier in the same transfer.
std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// call_once makes simultaneous first callers wait until the setup has finished. Both
// build_http_agent and post_json come here, because an HttpAgent can also be constructed directly.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line ending, so CR and LF are removed at the back
  // as well.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool is_header_name(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// No line breaks or other control bytes: a value must not be able to add
// headers of its own.
bool is_header_value(std::string_view s) noexcept {
  // The bytes are read as unsigned so that those from 0x80 up pass; as negative chars they would
  // count as control bytes. Zero bytes are refused too, which keeps the later c_str() from cutting
  // the line short.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The state of one transfer, seen by the library's callbacks.
struct Transfer {
  const HttpTimeouts* limits = nullptr;
  std::size_t request_bytes = 0;
  std::optional<Clock::time_point> send_start;  // connected, request about to go out
  // Set by on_progress once the uploaded byte count reaches request_bytes, so it is only as exact
  // as the interval between those calls.
  std::optional<Clock::time_point> sent_at;
  // Set at the end of the first head with a status of 200 or more. It starts the body phase and
  // tells post_json that an answer arrived.
  std::optional<Clock::time_point> head_at;
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
  std::string body;
  bool body_too_large = false;
  std::string timeout_reason;
};

int on_prereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  // Runs once the connection is up, so connecting does not count toward the send limit. Only the
  // first call sets the time, so a repeated one cannot restart the phase.
  if (!t->send_start) t->send_start = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one, the final one).
    t->status = 0;
    // A hint from an interim head must not be carried over to the final response.
    t->retry_after.reset();
    std::size_t sp = line.find(' ');
    // Needs three characters after the first space. In "HTTP/1.1 200 OK" the space is at index 8
    // and the digits at 9 to 11; if one is not a digit, the status stays 0 and head_at is not set.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned v = 0;
      bool digits = true;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') digits = false;
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
      }
      if (digits) t->status = static_cast<std::uint16_t>(v);
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head. An interim 1xx head does not count, so the head limit keeps
    // running until the final one.
    if (t->status >= 200 && !t->head_at) t->head_at = Clock::now();
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && !t->retry_after && ascii_iequal(line.substr(0, colon), "retry-after"))
    t->retry_after = std::string(trim_ows(line.substr(colon + 1)));
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  // Decompressed bytes count, so a small compressed body cannot grow past the cap.
  if (t->body.size() + len > kMaxResponseBody) {
    // Returning less than was offered makes libcurl fail the transfer; the flag lets post_json
    // name the real cause. A body of exactly kMaxResponseBody bytes is still accepted.
    t->body_too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// The library calls this at least once a second: the phase limits are checked
// here, on a monotonic clock.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(p);
  Clock::time_point now = Clock::now();
  if (t->send_start && !t->sent_at && static_cast<std::uint64_t>(ulnow) >= t->request_bytes) t->sent_at = now;
  const HttpTimeouts& l = *t->limits;
  // The phases are tested from last to first, because earlier time points stay set. A head that
  // arrives before the upload is complete therefore moves the call straight to the body limit.
  if (t->head_at) {
    if (ms_since(*t->head_at, now) > l.body_ms)
      t->timeout_reason = fmt::format("timed out reading the response body after {} s", l.body_ms / 1000);
  } else if (t->sent_at) {
    if (ms_since(*t->sent_at, now) > l.head_ms)
      t->timeout_reason = fmt::format("timed out waiting for the response head after {} s", l.head_ms / 1000);
  } else if (t->send_start) {
    if (ms_since(*t->send_start, now) > l.send_ms)
      t->timeout_reason = fmt::format("timed out sending the request after {} s", l.send_ms / 1000);
  }
  // A nonzero result makes libcurl abort the transfer, and the stored reason later replaces its
  // generic abort text.
  return t->timeout_reason.empty() ? 0 : 1;
}

// Owns the handle and the header list, so each early return in post_json frees both. It must not
// be copied, since both copies would free the same pointers.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

long clamp_ms(std::uint64_t ms) noexcept {
  // Far beyond any real call; keeps the library's own arithmetic from overflowing.
  constexpr std::uint64_t kCap = 10ull * 365 * 24 * 3600 * 1000;
  return static_cast<long>(std::min(ms, kCap));
}

}  // namespace

HttpTimeouts http_timeouts(std::uint64_t t) noexcept {
  // For T = 120 the limits are 180 s whole, 15 s connect, 60 s send, and 120 s each for head and
  // body; for T = 20 the send limit rises to 30 s. The phases can add up to more than the whole
  // limit, which then ends the call first.
  return HttpTimeouts{secs_to_ms(sat_add(t, 60)), 15'000, secs_to_ms(std::max<std::uint64_t>(t / 2, 30)),
                      secs_to_ms(t), secs_to_ms(t)};
}

HttpAgentPtr build_http_agent(std::uint64_t timeout_secs) { return build_http_agent(timeout_secs, std::string()); }

HttpAgentPtr build_http_agent(std::uint64_t timeout_secs, std::string ca_file) {
  init_curl_once();
  return std::make_shared<const HttpAgent>(timeout_secs, std::move(ca_file));
}

std::optional<std::uint64_t> parse_retry_after(std::string_view v) noexcept {
  // HTTP dates contain spaces and so fail here, before the number parser sees them.
  for (unsigned char c : v)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  return parse_plus_decimal(v);
}

std::string error_body_text(std::string_view body) {
  // The whole body is checked before it is cut, so one invalid byte even beyond the cut gives "<no
  // body>".
  if (!sql::is_valid_utf8(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())))
    return "<no body>";
  // The limit counts characters while the result is a size in bytes, so a cut does not split a
  // multi-byte character. A body of exactly 500 characters is returned unchanged.
  const std::size_t kept = sql::utf8_prefix_size(body, kMaxErrorBodyChars);
  if (kept == body.size()) return std::string(body);
  return std::string(body.substr(0, kept)) + "...";
}

LlmResult<JsonValue> interpret_http_response(const HttpExchange& x) {
  if (x.status >= 200 && x.status <= 299) {
    if (x.body_error) return llm_fail(LlmClientError::backend("malformed response body: " + *x.body_error));
    auto v = sql::parse_json_text(x.body);
    if (!v) return llm_fail(LlmClientError::backend("malformed response body: " + v.error().text_field()));
    return std::move(*v);
  }
  std::optional<std::uint64_t> hint = x.retry_after ? parse_retry_after(*x.retry_after) : std::nullopt;
  // A body that broke off does not hide the status: the caller still gets the Http error with its
  // status and retry hint.
  std::string body = x.body_error ? std::string("<no body>") : error_body_text(x.body);
  return llm_fail(LlmClientError::http(x.status, std::move(body), hint));
}

LlmResult<JsonValue> post_json(const HttpAgent& agent, std::string_view url, std::span<const HttpHeader> headers,
                               const JsonValue& body) {
  init_curl_once();
  // libcurl takes the URL as a C string, so an embedded zero byte would silently shorten it to a
  // different URL.
  if (url.find('\0') != std::string_view::npos) return llm_fail(LlmClientError::transport("invalid URL"));
  EasyHandle e;
  if (e.h == nullptr) return llm_fail(LlmClientError::transport("cannot create an HTTP request"));

  bool has_content_type = false;
  for (const HttpHeader& h : headers) {
    // Texts name the header, never its value: values may hold keys.
    if (!is_header_name(h.first)) return llm_fail(LlmClientError::transport("invalid header name"));
    if (!is_header_value(h.second))
      return llm_fail(LlmClientError::transport(fmt::format("invalid value for header {}", h.first)));
    if (ascii_iequal(h.first, "content-type")) has_content_type = true;
    // "name;" is how the library sends a header whose value is empty.
    std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
    // curl_slist_append copies the text, so `line` may go out of scope after each round.
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // A content type given by the caller takes precedence, whatever the case of its name.
  if (!has_content_type) e.headers = curl_slist_append(e.headers, "content-type: application/json; charset=utf-8");
  e.headers = curl_slist_append(e.headers, "Expect:");  // send the body at once, never wait for 100-continue

  // libcurl keeps a pointer to the POST data instead of a copy, so `text` has to live until the
  // transfer ends. Its size is also what on_progress compares the upload with.
  const std::string text = sql::render_json_text(body, true);
  const std::string url_text(url);
  const HttpTimeouts& limits = agent.timeouts();
  Transfer t;
  t.limits = &limits;
  t.request_bytes = text.size();
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A URL without a scheme goes out encrypted.
  curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "https");
  // A redirect is not followed but comes back as an Http error with its 3xx status, so the body
  // and the headers, which may hold keys, go only to the given URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  // libcurl also unpacks the answer, so on_body receives plain bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be taken for
  // the server's response head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!agent.ca_file().empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, agent.ca_file().c_str());
    // Clears the default certificate directory, so that only ca_file is consulted.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // libcurl enforces the connect and whole limits itself; on_progress handles send, head and body.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(limits.connect_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(limits.whole_ms));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // The progress callback is off by default, and without this line the three phase limits would
  // have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  std::string why;
  if (rc != CURLE_OK) {
    // The recorded reasons come first, because for a callback that stopped the transfer libcurl
    // reports only a general abort or write error.
    if (!t.timeout_reason.empty())
      why = t.timeout_reason;
    else if (t.body_too_large)
      why = fmt::format("response body exceeds {} bytes", kMaxResponseBody);
    else if (errbuf[0] != '\0')
      why = errbuf;
    else
      why = curl_easy_strerror(rc);
  }
  if (!t.head_at) {
    if (rc == CURLE_OK) why = "no response head received";
    return llm_fail(LlmClientError::transport(std::move(why)));
  }
  HttpExchange x;
  x.status = t.status;
  x.retry_after = std::move(t.retry_after);
  x.body = std::move(t.body);
  // The partial body stays in x.body, but interpret_http_response does not read it once body_error
  // is set.
  if (rc != CURLE_OK) x.body_error = std::move(why);
  return interpret_http_response(x);
}

}  // namespace quorvel::llm
