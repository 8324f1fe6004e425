/*
 * Carries out the shell's commands for making a sync key, showing the node id, pushing tables to a
 * peer and receiving them from one. Both sync commands check key and time-out first, then open a
 * socket under an InterruptScope, hand it to the sync session and print the per-table summaries it
 * yields. The shell's schema is refreshed afterwards so that its SQL sees what changed. Socket
 * helpers report failure as an IoError; the commands turn failures into an output line and a
 * failed DotOutcome. The address and port parsers at the end serve both sides.
 */
#include "cli/sync_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/execute.h"
#include "core/base64.h"
#include "crypto/secure.h"
#include "fmt/format.h"
#include "io/file_util.h"
#include "sync/table_definitions.h"
#include "sync/transport.h"
#include "txn/catalog.h"

namespace quorvel::cli {

namespace {

using core::DbError;
using core::IoError;
using Summaries = std::vector<sync::TableSyncSummary>;

// The write's result is dropped, so output that cannot be written does not change a command's
// outcome.
void say_line(TextWriter& out, std::string_view text) { (void)out.write(text); }

// How often a blocking wait looks at the interrupt token: a Ctrl-C that
// lands just before poll() starts is still seen this soon.
constexpr int kInterruptPollMs = 250;

IoError invalid_address() {
  return core::io_error_from_string(core::IoErrorKind::InvalidInput,
                                    "invalid socket address syntax: give a numeric IPv4 or [IPv6] address and a "
                                    "port, such as 192.0.2.7:4248 (host names are not resolved)");
}

// Prints the error itself, so a caller that gets no key just returns failed.
std::expected<crypto::Key32, std::string> key_from_argument(std::string_view text, TextWriter& out) {
  auto key = sync::decode_sync_key(text);
  if (!key)
    say_line(out, fmt::format("Error: invalid sync key: {}; a sync key is the 44-character text that .keygen "
                              "prints, the same on both sides\n",
                              key.error()));
  return key;
}

// Reads the flags and changes one bit, so the descriptor's other status flags stay as they are.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Picks the struct by address family and takes anything but AF_INET6 as IPv4; parse_socket_address
// fills in just these two.
std::uint16_t socket_port(const SocketAddress& address) {
  const auto* a = reinterpret_cast<const sockaddr*>(&address.storage);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
}

// Connects with a deadline; a signal only shortens the wait when it was a
// Ctrl-C meant for this command.
std::expected<io::UniqueFd, IoError> connect_with_timeout(const SocketAddress& address,
                                                          const InterruptScope& interrupt) {
  // Non-blocking from the start, so connect() returns at once with EINPROGRESS and the wait below
  // can be bounded and interrupted.
  io::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(core::io_error_from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(core::io_error_from_errno(errno));
    // Fixed once before the loop, so that signals and short polls do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSyncConnectTimeoutSeconds);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(core::io_error_from_errno(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      // Sleeps for the time left, but at most one interrupt slice: with 1000 ms left it polls for
      // 250, with 100 left for 100.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kInterruptPollMs)));
      // Writable means only that the attempt has ended, perhaps in failure; SO_ERROR below tells
      // which.
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return std::unexpected(core::io_error_from_errno(errno));
      // Reached after an empty slice and after EINTR alike. A signal that was no Ctrl-C for this
      // command just starts another round with the time that remains.
      if (interrupt.interrupted()) return std::unexpected(core::io_error_from_errno(EINTR));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(core::io_error_from_errno(err));
  }
  // Non-blocking mode served the connect deadline; the caller gets a blocking socket.
  if (!set_blocking(fd.get(), true)) return std::unexpected(core::io_error_from_errno(errno));
  return fd;
}

// Fills `summaries` as the session goes, so that a failure part way still
// tells which tables were applied and refused.
core::DbStatus push_tables(std::string_view target, database::DatabaseCore& db, const crypto::Key32& key,
                           const InterruptScope& interrupt, Summaries& summaries, bool& session_started) {
  // The node id and the address are settled before connecting, so a failure in either never
  // reaches the peer.
  auto node = sync::load_or_create_node_id(db);
  if (!node) return core::fail(node.error());
  auto address = parse_socket_address(target);
  if (!address) return core::fail_io(address.error());
  auto fd = connect_with_timeout(*address, interrupt);
  if (!fd && fd.error().os_errno == ECONNREFUSED)
    return core::fail(DbError::io(std::move(fd.error()))
                          .with_note(fmt::format("nothing listens at {}: start .listen {} KEY on the database there "
                                                 "first, then run .sync again",
                                                 target, socket_port(*address))));
  if (!fd) return core::fail_io(fd.error());
  if (auto ok = sync::configure_sync_socket(fd->get()); !ok)
    return core::fail(sync::db_error_from_sync_error(std::move(ok.error())));
  auto transport = sync::NoiseTransport::handshake_initiator(std::move(*fd), key);
  if (!transport) return core::fail(sync::db_error_from_sync_error(std::move(transport.error())));
  // Set once the handshake is done. sync_command uses it to tell a peer that left during the
  // session from one that was lost while connecting or shaking hands, when no table could have
  // been sent.
  session_started = true;
  if (auto ok = sync::run_sync_initiator(db, **transport, *node, summaries); !ok)
    return core::fail(sync::db_error_from_sync_error(std::move(ok.error())));
  return {};
}

// A time-out the environment sets that the session would refuse is said
// before anything is sent or waited for.
bool socket_timeout_usable(TextWriter& out) {
  const auto seconds = sync::sync_socket_timeout_seconds();
  if (!seconds) say_line(out, fmt::format("Error: {}\n", seconds.error()));
  return seconds.has_value();
}

// A connection that ends under a running session: the peer went away (its
// process ended, or the network dropped it).
bool peer_closed(const DbError& e) {
  const IoError* io = e.io_error();
  if (!e.is(DbError::Kind::Io) || io == nullptr) return false;
  // An orderly close shows up as an unexpected end of input, a broken connection as one of these
  // errno values, so both have to be tested.
  return io->kind == core::IoErrorKind::UnexpectedEof || io->os_errno == ECONNRESET || io->os_errno == EPIPE ||
         io->os_errno == ECONNABORTED;
}

// Tables the peer created or changed become visible to the shell's SQL.
void refresh_after_sync(sql::Connection& connection, TextWriter& out) {
  // A warning and not a failure: the tables already applied stay applied whether or not the shell
  // can reread the schema.
  if (auto ok = connection.refresh_schema(); !ok)
    say_line(out, fmt::format("Warning: failed to refresh schema: {}\n", ok.error().text()));
}

std::expected<io::UniqueFd, IoError> listen_on(std::uint16_t port) {
  io::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(core::io_error_from_errno(errno));
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Listens on all of the machine's IPv4 addresses; an IPv6 peer cannot reach this socket
  // directly.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR has to be set before bind() to help: it lets the port be taken again while
  // connections of an earlier .listen linger in TIME_WAIT. The chain stops at the first call that
  // fails, so errno belongs to that call.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(core::io_error_from_errno(errno));
  return fd;
}

// Waits without a time-out for one peer; Ctrl-C ends the wait. The listening
// socket is non-blocking, so a peer that vanished between poll and accept
// only sends us back to waiting.
std::expected<io::UniqueFd, IoError> accept_one(int listener, sockaddr_storage& peer,
                                                const InterruptScope& interrupt) {
  while (true) {
    // Tested at the top of each round, so a Ctrl-C is noticed whether poll() timed out, was
    // interrupted or woke for a peer that had already gone.
    if (interrupt.interrupted()) return std::unexpected(core::io_error_from_errno(EINTR));
    pollfd p{listener, POLLIN, 0};
    const int n = ::poll(&p, 1, kInterruptPollMs);
    if (n < 0 && errno != EINTR) return std::unexpected(core::io_error_from_errno(errno));
    if (n <= 0) continue;
    // accept4() overwrites the length, so it is set to the full buffer size again for each try.
    socklen_t len = sizeof peer;
    // The accepted socket is blocking: Linux does not pass O_NONBLOCK on.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return io::UniqueFd(fd);
    // These errors mean that the waiting peer is gone or a signal came in between, so the wait
    // resumes; any other error ends it.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return std::unexpected(core::io_error_from_errno(errno));
  }
}

}  // namespace

DotOutcome keygen_command(TextWriter& out) {
  crypto::Key32 key;
  crypto::random_bytes(key.span());
  std::string text = core::base64_encode(key.span());
  text.push_back('\n');
  say_line(out, text);
  // Overwrites the printed copy of the key before the string gives its memory back.
  crypto::zeroize_bytes(text.data(), text.size());
  return DotOutcome::ok();
}

DotOutcome nodeid_command(database::DatabaseCore& db, TextWriter& out) {
  InterruptScope interrupt(db);
  auto id = sync::load_or_create_node_id(db);
  if (!id) {
    say_line(out, fmt::format("Error: {}\n", id.error().text()));
    return DotOutcome::failed();
  }
  // Padded with zeros to 16 hex digits, so ids line up: 255 prints as 00000000000000ff.
  say_line(out, fmt::format("{:016x}\n", *id));
  return DotOutcome::ok();
}

DotOutcome sync_command(std::span<const std::string> args, database::DatabaseCore& db, sql::Connection& connection,
                        TextWriter& out) {
  if (args.size() < 2) {
    say_line(out, "Usage: .sync HOST:PORT KEY\n");
    return DotOutcome::failed();
  }
  // Key and time-out are checked before the Syncing line, so a mistake in either is told without
  // touching the network.
  auto key = key_from_argument(args[1], out);
  if (!key) return DotOutcome::failed();
  if (!socket_timeout_usable(out)) {
    key->wipe();
    return DotOutcome::failed();
  }
  say_line(out, fmt::format("Syncing to {}...\n", args[0]));
  Summaries summaries;
  bool session_started = false;
  // The lambda bounds the interrupt scope to the push itself: it has ended before the summary is
  // printed and the schema refreshed.
  core::DbStatus pushed = [&] {
    InterruptScope interrupt(db);
    return push_tables(args[0], db, *key, interrupt, summaries, session_started);
  }();
  key->wipe();
  if (!pushed) {
    // What the session did before it failed: tables applied (each one's
    // commit confirmed by the receiver), tables refused, then the failure.
    if (!summaries.empty()) print_sync_summary(summaries, out, false);
    // Both tests are needed. A reset during the handshake also looks like a closed peer, but the
    // text about tables applied above makes sense only for a session that had begun.
    if (session_started && peer_closed(pushed.error()))
      say_line(out, fmt::format("Error: the peer closed the connection during the sync ({}); the tables reported "
                                "above were applied on it; the others were not, except perhaps the table (or the "
                                "tables of a foreign-key cycle) being sent when it closed\n",
                                pushed.error().text()));
    else
      say_line(out, fmt::format("Error: {}\n", pushed.error().text()));
    // A push that failed before any table was reported has nothing new to show, so the refresh is
    // skipped.
    if (!summaries.empty()) refresh_after_sync(connection, out);
    return DotOutcome::failed();
  }
  // False when the receiver refused some table: the session itself went through, yet the command
  // still counts as failed.
  const bool complete = print_sync_summary(summaries, out);
  refresh_after_sync(connection, out);
  return complete ? DotOutcome::ok() : DotOutcome::failed();
}

DotOutcome listen_command(std::span<const std::string> args, database::DatabaseCore& db,
                          sql::Connection& connection, TextWriter& out) {
  if (args.empty()) {
    say_line(out, "Usage: .listen [PORT] KEY\n");
    return DotOutcome::failed();
  }
  std::uint16_t port = kDefaultSyncPort;
  // The port comes first but is the optional one: a single argument is taken as the key and the
  // default port is kept, while with two the first must parse as a port.
  if (args.size() >= 2) {
    auto parsed = parse_port(args[0]);
    if (!parsed) {
      say_line(out, fmt::format("Error: invalid port '{}'\n", args[0]));
      return DotOutcome::failed();
    }
    port = *parsed;
  }
  auto key = key_from_argument(args.size() >= 2 ? args[1] : args[0], out);
  if (!key) return DotOutcome::failed();
  // The session writes through the database's one write transaction; an open
  // one would refuse every patch, so nobody is kept waiting for that.
  if (connection.in_transaction()) {
    key->wipe();
    say_line(out, "Error: .listen cannot receive inside an open transaction: COMMIT or ROLLBACK first\n");
    return DotOutcome::failed();
  }
  if (!socket_timeout_usable(out)) {
    key->wipe();
    return DotOutcome::failed();
  }

  // In place before the Listening line: a Ctrl-C sent once it shows ends the wait.
  InterruptScope interrupt(db);
  auto listener = listen_on(port);
  if (!listener) {
    say_line(out, fmt::format("Error binding port {}: {}\n", port, listener.error().text()));
    return DotOutcome::failed();
  }
  // Asks the socket for its address instead of repeating the argument: with port 0 the system
  // picks a free port, and the Listening line has to show that one for a peer to connect.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    say_line(out, fmt::format("Error binding port {}: {}\n", port, core::io_error_from_errno(errno).text()));
    return DotOutcome::failed();
  }
  say_line(out, fmt::format("Listening on {}...\n", format_socket_address(reinterpret_cast<const sockaddr*>(&bound))));

  // Prints each failure at the point where it happens, so the code after it needs only to see that
  // there is no result and return failed.
  core::DbResult<Summaries> summaries = [&]() -> core::DbResult<Summaries> {
    sockaddr_storage peer{};
    auto accepted = accept_one(listener->get(), peer, interrupt);
    listener->reset();  // exactly one peer per command
    if (!accepted) {
      say_line(out, fmt::format("Error accepting connection: {}\n", accepted.error().text()));
      return core::fail(DbError::io(accepted.error()));
    }
    say_line(out, fmt::format("Connection from {}\n", format_socket_address(reinterpret_cast<const sockaddr*>(&peer))));
    // The session takes over the socket, so the connection is no longer this function's to close.
    auto served = sync::serve_sync_session(db, std::move(*accepted), *key);
    if (!served) say_line(out, fmt::format("Error: {}\n", served.error().text()));
    return served;
  }();
  key->wipe();
  if (!summaries) return DotOutcome::failed();
  // Tables whose rows were refused fail the command, as on the sender.
  const bool complete = print_sync_summary(*summaries, out);
  refresh_after_sync(connection, out);
  return complete ? DotOutcome::ok() : DotOutcome::failed();
}

// Goes over the summaries twice: first to add up what was applied, then to print refusals after
// the totals. Catalog entries of 3 and tables of 10 and 5 give "Synced 2 table(s), 18 total
// entries.". The result is false if any table was refused; `finished` is false when the session
// broke off.
bool print_sync_summary(std::span<const sync::TableSyncSummary> summaries, TextWriter& out, bool finished) {
  // The catalog's trees hold the definitions, not tables of the user's: they
  // are listed as one line of their own, which the total's entries include.
  std::uint64_t total = 0, catalog_entries = 0;
  std::size_t tables = 0;
  std::vector<std::string> kept, lines;
  for (const auto& s : summaries) {
    if (s.receiver_only) kept.push_back(txn::lossy_name(s.name));
    // Refused and receiver-only tables add nothing to the totals and get no line here; they are
    // named further down.
    if (!s.refused.empty() || s.receiver_only) continue;
    total += s.applied;
    if (sync::is_catalog_tree(s.name)) {
      catalog_entries += s.applied;
      continue;
    }
    lines.push_back(fmt::format("  {}{}: {} entries\n", txn::lossy_name(s.name),
                                s.materialized_view ? " (materialized view)" : "", s.applied));
    ++tables;
  }
  // A catalog whose every record was held back or kept changed nothing.
  if (catalog_entries > 0) say_line(out, fmt::format("  catalog (definitions): {} entries\n", catalog_entries));
  for (const std::string& line : lines) say_line(out, line);
  if (catalog_entries == 0 && lines.empty()) {
    // After a broken session nothing is said here, since the caller prints the failure itself
    // next.
    if (finished) say_line(out, "No tables synced.\n");
  } else {
    say_line(out, fmt::format("Synced {} table(s), {} total entries.\n", tables, total));
  }
  if (!kept.empty())
    say_line(out, fmt::format("Kept as they are on the receiver, which alone holds them (a sync never drops a "
                              "table): {}\n",
                              fmt::join(kept, ", ")));
  bool complete = true;
  for (const auto& s : summaries) {
    if (s.refused.empty()) continue;
    say_line(out, fmt::format("Error: {}\n", s.refused));
    complete = false;
  }
  return complete;
}

// Takes 0 to 65535 in decimal, with one leading '+' allowed; an empty text or a lone '+' gives
// nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so long input cannot overflow: the value is at most 65535 before a
    // step and 655359 after it, which fits 32 bits. "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<SocketAddress, IoError> parse_socket_address(std::string_view text) {
  // The last colon splits off the port, because an IPv6 address has colons of its own:
  // "[::1]:4248" gives "[::1]" and "4248".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_address());
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // The port is plain digits here: "+80" is not an address.
  if (port_text.empty() || port_text.front() == '+') return std::unexpected(invalid_address());
  const std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return std::unexpected(invalid_address());

  SocketAddress out;
  // IPv6 is recognised by its brackets alone. Without them "::1:4248" splits into "::1" and
  // "4248", goes on to the IPv4 branch and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Copied into a string because inet_pton() needs a terminating NUL, which a view into a longer
    // text does not have.
    const std::string inner(host.substr(1, host.size() - 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &a->sin6_addr) != 1) return std::unexpected(invalid_address());
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    // connect() is given this length, so it must be that of the family's own struct and not of the
    // whole storage.
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const std::string v4(host);
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  // inet_pton takes only the four-part dotted decimal form, never a name.
  if (::inet_pton(AF_INET, v4.c_str(), &a->sin_addr) != 1) return std::unexpected(invalid_address());
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

std::string format_socket_address(const sockaddr* address) {
  // Sized for the longest IPv6 text, which leaves room for IPv4 too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The brackets keep the port apart from the address's own colons, in the form
    // parse_socket_address reads.
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

}  // namespace quorvel::cli
