#pragma once
// The replication dot-commands: .keygen, .nodeid, .sync and .listen, with
// the socket work on the shell's side of a session (address parsing,
// connecting, listening) and the summary both sides print.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/dot_commands.h"
#include "core/db_error.h"
#include "sync/session.h"

namespace quorvel::cli {

inline constexpr std::uint16_t kDefaultSyncPort = 4248;
inline constexpr int kSyncConnectTimeoutSeconds = 30;

DotOutcome keygen_command(TextWriter& out);
DotOutcome nodeid_command(database::DatabaseCore& db, TextWriter& out);
DotOutcome sync_command(std::span<const std::string> args, database::DatabaseCore& db, sql::Connection& connection,
                        TextWriter& out);
DotOutcome listen_command(std::span<const std::string> args, database::DatabaseCore& db,
                          sql::Connection& connection, TextWriter& out);

// The catalog's part (the definitions) as one line, the synced tables and
// materialized views with their counts and the total, the tables only the
// receiver holds, then an "Error:" line per relation the sync refused (on
// the receiver, those the sender held back too); false when there was
// such a relation. A session that did not finish
// (`finished` false) prints no "No tables synced." line.
bool print_sync_summary(std::span<const sync::TableSyncSummary> summaries, TextWriter& out, bool finished = true);

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". Host names are
// never resolved; anything else is an invalid-input I/O error.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
std::expected<SocketAddress, core::IoError> parse_socket_address(std::string_view text);
// "ip:port", or "[ip]:port" for IPv6.
std::string format_socket_address(const sockaddr* address);

// Decimal digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quorvel::cli
