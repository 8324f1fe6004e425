#pragma once
// One replication session: the initiator pushes every named table of its
// database into the responder's over one Noise transport, one patch per
// table holding only the entries under differing pages; the responder
// applies each patch in its own conditional write transaction. Both sides
// return the same per-table summary.
#include <cstdint>
#include <string>
#include <vector>

#include "core/db_error.h"
#include "crypto/secure.h"
#include "io/file_util.h"
#include "sync/sync_error.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sync {

class SyncTransport;

// One patched table: its name and the counters of its PatchAck. A table,
// view, materialized view or trigger the sync refused (defined differently on
// the two sides, or depending on such a relation) is listed with the reason
// in `refused` and no counts; nothing of it was sent. The responder lists
// the refusals it made and, by name, those of the initiator.
struct TableSyncSummary {
  std::string name;
  std::uint64_t applied = 0;
  std::uint64_t kept = 0;
  std::uint64_t unchanged = 0;
  std::string refused;
  // A table only the receiver holds (made there, or dropped on the sender):
  // a sync never drops a table, so the receiver keeps it as it is.
  bool receiver_only = false;
  // The rows of a materialized view (sent to a receiver that lacked it).
  bool materialized_view = false;
  // A trigger held back (`refused`): its name is a trigger's, not a
  // relation's.
  bool trigger = false;
  bool operator==(const TableSyncSummary&) const = default;
};

// The database's 64-bit sync node id, stored big-endian under the default
// tree's reserved key; drawn from the secure generator on first use.
core::DbResult<std::uint64_t> load_or_create_node_id(database::DatabaseCore& db);

// The whole responder side over an accepted socket; the socket is closed on
// every path. Transport and session failures come back as storage errors
// (see db_error_from_sync_error).
core::DbResult<std::vector<TableSyncSummary>> serve_sync_session(database::DatabaseCore& db, io::UniqueFd socket,
                                                                 const crypto::Key32& key);

// The initiator side over a transport whose handshake is done.
SyncResult<std::vector<TableSyncSummary>> run_sync_initiator(database::DatabaseCore& db, SyncTransport& transport,
                                                             std::uint64_t node_id);
// The same, listing each table in `summaries` as it is done, so that a
// session that fails part way still tells what was applied and refused.
SyncStatus run_sync_initiator(database::DatabaseCore& db, SyncTransport& transport, std::uint64_t node_id,
                              std::vector<TableSyncSummary>& summaries);

}  // namespace quorvel::sync
