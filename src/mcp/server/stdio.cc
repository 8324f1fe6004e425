// The stdio transport: reader, worker and writer around two bounded queues.
#include "mcp/server/stdio.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "mcp/server/handler.h"
#include "mcp/server/handshake.h"
#include "mcp/server/log.h"
#include "sql/json/json.h"

namespace quorvel::mcp {

// --- in-flight table, byte budget, rate limiter

bool InFlightTable::insert(const RequestId& id, InFlightEntryPtr entry) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone and reports false, which the reader turns into a
  // duplicate id error. The first request keeps its id.
  return map_.emplace(id, std::move(entry)).second;
}

// The entry is compared as well as the id, because the id may have been reused. If request 7 is
// cancelled while queued and the client sends a new 7, the worker later skips the old one and
// calls this with the old entry; the new one must stay in the table.
void InFlightTable::remove(const RequestId& id, const InFlightEntryPtr& entry) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it != map_.end() && it->second == entry) map_.erase(it);
}

// The shared pointer is copied out so that the lock is released before the entry is used. remove()
// takes the same mutex, which is not recursive, so calling it with the lock held would deadlock.
// An unknown id is ignored.
void InFlightTable::cancel_in_flight(const RequestId& id) {
  InFlightEntryPtr entry;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    entry = it->second;
  }
  bool queued = false;
  // cancel() reports through its argument whether the request was still queued. When it returns
  // false, the flag and the table are left as they are.
  if (!entry->cancellable || !entry->cancel(queued)) return;
  entry->cancel_flag->cancel();
  // The worker will skip it: nothing of it is left to answer.
  if (queued) remove(id, entry);
}

// Works on a snapshot, so no entry is cancelled under the table lock. The entries stay in the
// table, and the threads that finish with them take them out. Entries marked as not cancellable
// are passed over.
void InFlightTable::cancel_all_in_flight() {
  std::vector<InFlightEntryPtr> entries;
  {
    std::lock_guard lock(mutex_);
    entries.reserve(map_.size());
    for (const auto& [id, e] : map_) entries.push_back(e);
  }
  bool queued = false;
  for (const auto& e : entries)
    if (e->cancellable && e->cancel(queued)) e->cancel_flag->cancel();
}

std::size_t InFlightTable::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

bool PendingByteBudget::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Written as a subtraction because used_ + bytes could overflow; the first test keeps the
  // subtraction from wrapping. With a limit of 100 and 70 in use, 30 bytes fit (70 > 70 is false)
  // and 40 do not (70 > 60).
  if (bytes > limit_ || used_ > limit_ - bytes) return false;
  used_ += bytes;
  return true;
}

void PendingByteBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped at zero, since an unsigned underflow would make the budget look exhausted for good.
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

std::uint64_t PendingByteBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// A token bucket that starts full. A limit of 120 per minute gives a burst of 20 and 2 tokens per
// second; a limit of 6 gives a burst of 6 and 0.1 per second. The limit must not be zero, because
// check() divides by the refill rate; serve_streams refuses zero beforehand.
ToolRateLimiter::ToolRateLimiter(std::uint32_t limit_per_minute, Clock::time_point start)
    : limit_(limit_per_minute),
      capacity_(std::min<double>(limit_per_minute, 20.0)),
      refill_per_second_(limit_per_minute / 60.0),
      tokens_(capacity_),
      last_refill_(start) {}

// Refills the bucket and tests it but takes no token; the worker calls consume() for that. The
// result is empty when a call may run, otherwise the wait in milliseconds: with 0.5 tokens and 2
// per second it is 0.5 / 2 * 1000 = 250. The minimum of 1 avoids telling a client to retry after 0
// ms.
std::optional<std::uint64_t> ToolRateLimiter::check(Clock::time_point now) {
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  last_refill_ = now;
  tokens_ = std::min(tokens_ + elapsed * refill_per_second_, capacity_);
  if (tokens_ >= 1.0) return std::nullopt;
  const double wait_ms = (1.0 - tokens_) / refill_per_second_ * 1000.0;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(wait_ms), 1);
}

namespace {

// --- queues and channels

enum class SendResult : std::uint8_t { Sent, Full, Closed };

// A bounded multi-producer queue with one consumer. Senders close their own
// side; the receiver sees the end once every sender closed and the queue is
// empty. A receiver that closes makes every send fail with Closed.
template <class T>
class BoundedQueue {
 public:
  // senders must equal the number of parties that will call close_sender(). If it is too high
  // recv() never sees the end, and if too low it may end while a producer is still sending.
  BoundedQueue(std::size_t capacity, int senders) : capacity_(capacity), senders_(senders) {}

  // The item is taken by reference and moved from only when the result is Sent. After Full or
  // Closed the caller still owns it intact and can use its fields to clean up.
  SendResult try_send(T& item) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return SendResult::Closed;
    if (items_.size() >= capacity_) return SendResult::Full;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return SendResult::Sent;
  }
  // Waits while full and the receiver lives.
  SendResult send(T& item) {
    std::unique_lock lock(mutex_);
    // The receiver's state is part of the condition, so that a sender blocked on a full queue
    // wakes when the receiver goes away.
    not_full_.wait(lock, [&] { return !receiver_open_ || items_.size() < capacity_; });
    if (!receiver_open_) return SendResult::Closed;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return SendResult::Sent;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    // Reached with an empty queue only when every sender has closed, so items queued before the
    // closing are still delivered first.
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_all();
    return item;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    // Wakes a receiver waiting on an empty queue, which would otherwise miss that the last sender
    // has left.
    not_empty_.notify_all();
  }
  // Drops what is queued; the items are released outside the lock.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_open_ = false;
      dropped.swap(items_);
      not_full_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::size_t capacity_;
  int senders_;
  bool receiver_open_ = true;
};

// One-shot: a boolean, or closed without one.
class Completion {
 public:
  void send(bool value) { settle(value); }
  void close() { settle(std::nullopt); }
  std::optional<bool> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return value_;
  }

 private:
  // The first call wins and later ones change nothing, so a result once given cannot be
  // overwritten.
  void settle(std::optional<bool> v) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    value_ = v;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<bool> value_;
};
using CompletionPtr = std::shared_ptr<Completion>;

// id and entry are set together or not at all; a message without a usable id has neither. reserved
// is the number of bytes charged to the budget, which the worker gives back. completion is set
// only when the reader waits for the outcome.
struct QueuedRequest {
  std::optional<RequestId> id;
  InFlightEntryPtr entry;
  CompletionPtr completion;
  JsonValue message;
  std::uint64_t reserved = 0;
};

// success is what the completion receives after a good write; a failed write reports false
// whatever it holds.
struct OutboundFrame {
  std::optional<RequestId> id;
  InFlightEntryPtr entry;
  std::string bytes;
  CompletionPtr completion;
  bool success = false;
};

// --- line framing

enum class ReadOutcome : std::uint8_t { Line, End, TooLong, Unterminated, Error };

// Bytes from start_ to end_ in chunk_ are read but not yet consumed, and they carry over to the
// next call, since one read may bring several lines or part of one.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), chunk_(64 * 1024) {
    // The limit may be large, so at most 8192 bytes are reserved up front and longer lines grow as
    // needed.
    line_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 8192)));
  }

  // The next line without its line feed in line(); error() after Error.
  ReadOutcome next() {
    line_.clear();
    for (;;) {
      const char* begin = chunk_.data() + start_;
      const char* end = chunk_.data() + end_;
      const char* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
      const char* stop = lf != nullptr ? lf : end;
      const std::size_t n = static_cast<std::size_t>(stop - begin);
      // Tested before appending, so line_ never grows past the limit even when a line spans many
      // reads. With a limit of 512 and 500 bytes held, 12 more are accepted and 13 are not. A
      // trailing carriage return counts, because it is stripped only later.
      if (line_.size() + n > limit_) return ReadOutcome::TooLong;
      line_.append(begin, n);
      if (lf != nullptr) {
        // Steps over the line feed and keeps the rest. For "ab\ncd\n" the first call returns "ab"
        // and leaves start_ at 3, where "cd" begins.
        start_ += n + 1;
        return ReadOutcome::Line;
      }
      start_ = end_ = 0;
      ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
      if (got == 0) return line_.empty() ? ReadOutcome::End : ReadOutcome::Unterminated;
      if (got < 0) {
        // A closed descriptor is treated like the end of input, so it is an error only when part
        // of a line had already arrived.
        if (errno == EBADF) return line_.empty() ? ReadOutcome::End : ReadOutcome::Unterminated;
        error_ = fmt::format("{} (os error {})", std::strerror(errno), errno);
        return ReadOutcome::Error;
      }
      end_ = static_cast<std::size_t>(got);
    }
  }
  std::string& line() noexcept { return line_; }
  const std::string& error() const noexcept { return error_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::vector<char> chunk_;
  std::size_t start_ = 0, end_ = 0;
  std::string line_;
  std::string error_;
};

// Writes everything; false on any failure. SIGPIPE is blocked on the writer
// thread, and one raised by a closed pipe is taken back here.
bool write_frame(int fd, const std::string& bytes) {
  char lf = '\n';
  // Sends the frame and its line feed together without copying the text. The const_cast is needed
  // because iov_base is not const; writev only reads from it.
  iovec iov[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {&lf, 1}};
  int count = 2;
  iovec* v = iov;
  while (count > 0) {
    ssize_t n = ::writev(fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        timespec zero{0, 0};
        (void)sigtimedwait(&pipe, nullptr, &zero);
      }
      return false;
    }
    std::size_t done = static_cast<std::size_t>(n);
    // Continues after a partial write. For 10 bytes plus the line feed, a result of 4 moves the
    // base by 4 and leaves 6; a result of 10 drops the first vector and leaves only the line feed.
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

// Both limits are always reported, and reason tells which of them was hit.
JsonValue busy_error(JsonValue id, std::string_view reason) {
  return error_response(std::move(id), kServerBusy, "server is busy",
                        json_object({{"reason", json_string(reason)},
                                     {"maxPendingRequests", json_uint(kRequestQueueCapacity)},
                                     {"maxPendingBytes", json_uint(kPendingByteLimit)}}));
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Everything the three threads share for one connection.
struct Connection {
  Connection(const StdioServeConfig& c, StdioStreams s, McpToolContext ctx, const McpCatalog& cat)
      : config(c), streams(s), context(std::move(ctx)), catalog(cat) {}

  const StdioServeConfig config;
  const StdioStreams streams;
  const McpToolContext context;
  const McpCatalog catalog;
  // The reader is the only sender here. The responses below have two, the reader and the worker,
  // and room for one frame, so encoded replies cannot pile up when the host reads slowly.
  BoundedQueue<QueuedRequest> requests{kRequestQueueCapacity, 1};
  BoundedQueue<OutboundFrame> responses{1, 2};
  InFlightTable in_flight;
  PendingByteBudget budget;
  std::atomic<bool> shutdown{false};

  // Does not touch the queues, so the thread that fails must close its receiving end itself. The
  // reader checks the flag before it fetches each line.
  void break_connection() {
    shutdown.store(true);
    in_flight.cancel_all_in_flight();
  }
};

// --- writer

void writer_loop(Connection& c) {
  // Blocked for this thread only. A host that closed its end then shows up as EPIPE from the write
  // instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (auto frame = c.responses.recv()) {
    // The id is free again before its reply goes out: a client may reuse it
    // as soon as it has read the reply, and the reader may see that request
    // before this thread would come back from the write. The entry is
    // claimed, so nothing can cancel it any more.
    if (frame->id) c.in_flight.remove(*frame->id, frame->entry);
    const bool written = write_frame(c.streams.out_fd, frame->bytes);
    if (!written) {
      if (frame->completion) frame->completion->send(false);
      c.break_connection();
      break;
    }
    if (frame->completion) frame->completion->send(frame->success);
  }
  // Releases a reader or worker blocked in send(), which then gets Closed.
  c.responses.close_receiver();
}

// --- worker

void worker_loop(Connection& c) {
  // Used by the worker thread alone, so it needs no lock.
  ToolRateLimiter limiter(c.config.tool_rate_limit, ToolRateLimiter::Clock::now());
  while (auto request = c.requests.recv()) {
    QueuedRequest& r = *request;
    // Every continue and break below, and the end of the loop body, calls this exactly once. A
    // path that missed it would shrink the budget for the rest of the connection.
    auto done = [&] { c.budget.release(r.reserved); };
    if (r.entry && !r.entry->start()) {
      // Cancelled while queued (its id already freed by the cancel).
      c.in_flight.remove(*r.id, r.entry);
      if (r.completion) r.completion->close();
      done();
      continue;
    }
    JsonValue echoed = echoed_id(r.message);
    std::optional<JsonValue> reply;
    const JsonValue* method = r.message.kind() == JsonValue::Object ? r.message.as_object().find("method") : nullptr;
    // Only tool calls with a tracked id are limited. Other methods, and messages without an entry,
    // pass without costing a token.
    const bool limited = r.entry && method != nullptr && method->kind() == JsonValue::String &&
                         method->as_string() == "tools/call";
    bool run = true;
    if (limited) {
      if (auto wait = limiter.check(ToolRateLimiter::Clock::now())) {
        run = false;
        reply = error_response(echoed, kRateLimited, "tool invocation rate limit exceeded",
                               json_object({{"limitPerMinute", json_uint(limiter.limit_per_minute())},
                                            {"burst", json_uint(limiter.burst())},
                                            {"retryAfterMs", json_uint(*wait)}}));
      }
    }
    if (run) {
      reply = handle_request(r.message, r.entry ? r.entry->cancel_flag : nullptr, echoed, c.context,
                             c.config.frame_limit, c.catalog);
      // Taken only after the handler has run, so refused calls use up nothing and do not push the
      // client's next chance further away.
      if (limited) limiter.consume();
    }
    // With nothing to send, the writer will never see this request, so its id is freed here and a
    // waiting reader is told false.
    if (!reply) {
      if (r.entry) {
        (void)r.entry->claim();
        c.in_flight.remove(*r.id, r.entry);
      }
      if (r.completion) r.completion->send(false);
      done();
      continue;
    }
    // An error reply is a reply but no success. The reader uses this to decide whether the
    // handshake moves forward.
    const bool success = reply->kind() == JsonValue::Object && reply->as_object().find("result") != nullptr;
    // A failed claim means the request was cancelled while it ran, so its finished reply is
    // dropped.
    if (r.entry && !r.entry->claim()) {
      c.in_flight.remove(*r.id, r.entry);
      if (r.completion) r.completion->send(false);
      done();
      continue;
    }
    OutboundFrame frame{r.id, r.entry, encode_frame(*reply, c.config.frame_limit), r.completion, success};
    // The frame holds the encoded bytes now, so the reply tree is released before a send that may
    // block.
    reply.reset();
    if (c.responses.send(frame) == SendResult::Closed) {
      if (frame.id) c.in_flight.remove(*frame.id, frame.entry);
      c.break_connection();
      if (frame.completion) frame.completion->close();
      done();
      break;
    }
    done();
  }
  // After this the reader's try_send() returns Closed, which stops it.
  c.requests.close_receiver();
}

// --- reader

struct ReaderEnd {
  std::optional<std::string> error;
};

// state_ belongs to the reader thread alone; the other threads report the handshake's result
// through a Completion.
class Reader {
 public:
  explicit Reader(Connection& c) : c_(c), lines_(c.streams.in_fd, c.config.frame_limit) {}

  ReaderEnd run() {
    for (;;) {
      if (c_.shutdown.load()) return {};
      // Framing and read failures end the session with an error, while invalid JSON in a complete
      // line is answered and reading goes on.
      switch (lines_.next()) {
        case ReadOutcome::End: return {};
        case ReadOutcome::TooLong:
          return ReaderEnd{fmt::format("stdio frame exceeds {} bytes", c_.config.frame_limit)};
        case ReadOutcome::Unterminated: return ReaderEnd{"stdio frame ended before newline delimiter"};
        case ReadOutcome::Error: return ReaderEnd{lines_.error()};
        case ReadOutcome::Line: break;
      }
      if (!frame(lines_.line())) return {};
    }
  }

 private:
  // False when the reader must stop.
  bool frame(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::uint64_t size = line.size();
    if (is_blank(line)) return true;
    auto parsed = sql::parse_json_text(line, kFrameMaxDepth);
    if (!parsed) return reply(error_response(JsonValue::null(), kParseError, "parse error: invalid JSON"));
    JsonValue message = std::move(*parsed);
    std::optional<RequestId> id;
    bool await_outcome = false;
    // Messages that do not pass the gate below leave the state unchanged.
    ConnectionState after = state_;
    if (message.kind() == JsonValue::Object) {
      const sql::JsonObject& o = message.as_object();
      if (const JsonValue* raw_id = o.find("id")) {
        id = parse_request_id(*raw_id);
        if (id && sql::render_json_text(*raw_id).size() > kMaxSerializedIdBytes)
          return reply(error_response(
              JsonValue::null(), kInvalidRequest,
              fmt::format("invalid request: serialized id exceeds {} bytes", kMaxSerializedIdBytes)));
      } else if (notification(message)) {
        return true;
      }
      // Tests for the presence of an id, not for a usable one. A request whose id cannot be parsed
      // is still gated, and if forwarded it is queued without an entry, so it cannot be cancelled.
      if (o.find("id") != nullptr) {
        GateDecision gate = connection_gate(state_, message);
        if (!gate.forward) return reply(std::move(*gate.reply));
        after = gate.next;
        await_outcome = gate.await_outcome;
      }
    }
    InFlightEntryPtr entry;
    if (id) {
      entry = std::make_shared<InFlightEntry>();
      const JsonValue* method = message.as_object().find("method");
      // The reader waits for the outcome of a handshake request, so initialize is kept out of
      // reach of cancellation.
      entry->cancellable = !(method != nullptr && method->kind() == JsonValue::String &&
                             method->as_string() == "initialize");
      if (!c_.in_flight.insert(*id, entry)) {
        // The reply carries neither the id nor the entry, because the id still belongs to the
        // earlier request and passing it on would disturb that one.
        return reply(error_response(JsonValue::null(), kInvalidRequest, "invalid request: duplicate in-flight id"));
      }
    }
    // Charged by the length of the line. Once the request is queued the worker gives the bytes
    // back; if the queue is full it is done below.
    if (!c_.budget.reserve(size)) {
      return reply(busy_error(echoed_id(message), "pending byte budget exceeded"), id, entry);
    }
    CompletionPtr completion = await_outcome ? std::make_shared<Completion>() : nullptr;
    // Must be taken before the message is moved into the queue item, as the busy reply still needs
    // it.
    JsonValue echoed = echoed_id(message);
    QueuedRequest queued{id, entry, completion, std::move(message), size};
    switch (c_.requests.try_send(queued)) {
      // The new state is adopted only once the request is queued, so a request refused as busy
      // does not advance the handshake by itself.
      case SendResult::Sent: state_ = after; break;
      case SendResult::Closed: return false;
      case SendResult::Full:
        c_.budget.release(size);
        if (!reply(busy_error(std::move(echoed), "request queue is full"), id, entry, completion)) return false;
        break;
    }
    if (!completion) return true;
    // Holds back the next line until the reply is written or given up, so that it is judged
    // against the right state. No value means the connection is gone. A true result moves on to
    // awaiting the initialized notification; false returns to New.
    std::optional<bool> outcome = completion->wait();
    if (!outcome) return false;
    state_ = *outcome ? ConnectionState::LegacyAwaitingInitialized : ConnectionState::New;
    return true;
  }

  // Notifications the reader consumes; false for shapes the handler answers.
  bool notification(const JsonValue& message) {
    const sql::JsonObject& o = message.as_object();
    const JsonValue* method = o.find("method");
    if (method == nullptr || method->kind() != JsonValue::String) return false;
    const JsonValue* jsonrpc = o.find("jsonrpc");
    const bool v2 = jsonrpc != nullptr && jsonrpc->kind() == JsonValue::String && jsonrpc->as_string() == "2.0";
    const JsonValue* params = o.find("params");
    const bool params_ok = params == nullptr || params->kind() == JsonValue::Object;
    // Consumed even when malformed, with no reply. Only a valid one, with a target id and a reason
    // that is absent or a string, cancels something.
    if (method->as_string() == "notifications/cancelled") {
      if (v2 && params != nullptr && params->kind() == JsonValue::Object) {
        const JsonValue* reason = params->as_object().find("reason");
        const JsonValue* target = params->as_object().find("requestId");
        if ((reason == nullptr || reason->kind() == JsonValue::String) && target != nullptr) {
          if (auto tid = parse_request_id(*target)) c_.in_flight.cancel_in_flight(*tid);
        }
      }
      return true;
    }
    if (is_initialized_notification(message)) {
      // In other states the notification is swallowed without effect.
      if (state_ == ConnectionState::LegacyAwaitingInitialized) state_ = ConnectionState::LegacyReady;
      return true;
    }
    // Other well-formed notifications are dropped here without taking a queue slot; malformed ones
    // return false and go on to the handler.
    return v2 && params_ok;
  }

  // Hands a reply of the reader to the writer, waiting for room while the
  // writer lives so that bursts of rejections never end a reading host's
  // connection. False (stop) when the writer is gone.
  bool reply(JsonValue response, std::optional<RequestId> id = std::nullopt, InFlightEntryPtr entry = nullptr,
             CompletionPtr completion = nullptr) {
    // Another thread may have cancelled the entry while breaking the connection. The reply is then
    // dropped, but a completion is still settled so that the caller's wait cannot hang.
    if (entry && !entry->claim()) {
      c_.in_flight.remove(*id, entry);
      if (completion) completion->send(false);
      return true;
    }
    OutboundFrame frame{id, entry, encode_frame(response, c_.config.frame_limit), completion, false};
    if (c_.responses.send(frame) == SendResult::Sent) return true;
    if (frame.id) c_.in_flight.remove(*frame.id, frame.entry);
    c_.break_connection();
    if (frame.completion) frame.completion->close();
    return false;
  }

  Connection& c_;
  LineReader lines_;
  ConnectionState state_ = ConnectionState::New;
};

// Runs `body` and reports whether it ended by an exception.
template <class F>
void guarded_thread(std::atomic<bool>& panicked, F&& body) {
  // An exception leaving a thread's function would terminate the process, so it is turned into a
  // flag that serve_streams reports after the joins.
  try {
    body();
  } catch (...) {
    panicked.store(true);
  }
}

}  // namespace

// The calling thread acts as the reader, with worker and writer beside it. They hold references to
// locals of this function, so both must be joined before it returns.
ServeResult serve_streams(mem::MemoryEnginePtr engine, std::string region, const StdioServeConfig& config,
                          StdioStreams streams, const McpCatalog& catalog) {
  if (config.frame_limit < 512 || config.tool_rate_limit == 0)
    return std::unexpected(
        std::string("stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero"));
  McpToolContext context{std::move(engine), std::move(region), config.allow_protected_memory_erasure,
                         config.frame_limit};
  Connection c(config, streams, std::move(context), catalog);
  std::atomic<bool> worker_panicked{false}, writer_panicked{false};
  std::thread worker([&] {
    guarded_thread(worker_panicked, [&] { worker_loop(c); });
    if (worker_panicked.load()) {
      // An exception skipped the closing at the end of worker_loop, so it is repeated here;
      // without it the reader could keep queueing requests that no thread takes.
      c.requests.close_receiver();
      c.break_connection();
    }
    // Done on normal and failed exits alike, because the writer ends only when both of its senders
    // have closed.
    c.responses.close_sender();
  });
  std::thread writer([&] {
    guarded_thread(writer_panicked, [&] { writer_loop(c); });
    if (writer_panicked.load()) {
      c.responses.close_receiver();
      c.break_connection();
    }
  });
  ReaderEnd end;
  try {
    // Exceptions are caught so that control reaches the joins; destroying a thread that is still
    // joinable would terminate the process.
    end = Reader(c).run();
  } catch (...) {
    end = ReaderEnd{std::string("stdio reader failed")};
  }
  // However the reader ended, what is still queued or running is cancelled:
  // a queued request never runs, a running one stops at its next
  // cancellation check (a write rolls back unless it already committed) and
  // its reply is dropped. A host that closes its input without waiting for
  // a reply thus gets none, rather than work it can no longer learn of.
  c.in_flight.cancel_all_in_flight();
  // Both closings must come before the joins. The worker drains its queue and leaves, closing its
  // own side of the responses, and only then can the writer see the end.
  c.requests.close_sender();
  c.responses.close_sender();
  worker.join();
  writer.join();
  // The reader's error comes first, then the worker's, then the writer's, so only one failure is
  // reported when several happen.
  if (end.error) return std::unexpected(std::move(*end.error));
  if (worker_panicked.load()) return std::unexpected(std::string("stdio worker panicked"));
  if (writer_panicked.load()) return std::unexpected(std::string("stdio writer panicked"));
  return {};
}

ServeResult serve_stdio(mem::MemoryEnginePtr engine, std::string region, const StdioServeConfig& config) {
  return serve_streams(std::move(engine), std::move(region), config, StdioStreams{}, default_catalog());
}

}  // namespace quorvel::mcp
