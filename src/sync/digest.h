#pragma once
// What replication has to send: the named tables of one read snapshot as
// SyncTables that answer page digests and leaf entries, the checks on a
// peer's table list, and the diff that walks the local and the peer's trees
// level by level and ships the local entries the peer does not hold.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db_error.h"
#include "sync/message.h"
#include "sync/patch.h"

namespace quorvel::database {
class DatabaseCore;
}
namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sync {

using core::DbResult;
using core::DbStatus;
using core::PageId;

// One named table as a sync serves it, from a snapshot shared by all the
// tables of one listing.
struct SyncTable {
  std::string name;
  std::shared_ptr<txn::ReadTxn> snapshot;
  PageId root_page = core::kNoPage;
  RootHash root_hash{};  // zeros without stored hashes
  bool hashes = false;   // pages carry stored Merkle hashes

  // The pages a peer may ask about: the root and the children of branches
  // already digested; leaves whose digest was served. Only ever grow.
  struct Served {
    std::mutex mutex;
    std::unordered_set<PageId> reachable;
    std::unordered_set<PageId> served_leaves;
  };
  std::shared_ptr<Served> served;
};

struct SyncTableList {
  std::uint64_t generation = 0;  // of the snapshot the tables were read from
  std::vector<SyncTable> tables;
};

struct TableDiff {
  std::vector<DiffEntry> entries;
  std::uint64_t pages_compared = 0;
  std::uint64_t subtrees_equal = 0;
};

// Names of two or more bytes beginning with "__" belong to the engine
// (indexes, constraints, temporary and vector-search trees).
bool is_reserved_table_name(std::string_view name) noexcept;

// Every named table of a new snapshot except the reserved trees, which are
// never transferred (the receiver rebuilds what derives from table rows).
DbResult<SyncTableList> list_sync_tables(database::DatabaseCore& db);

// The text of the first rule the list breaks, or none.
std::optional<std::string> check_advertised_tables(std::span<const TableInfo> tables);
const SyncTable* first_reserved_table(std::span<const SyncTable> tables) noexcept;
const TableInfo* first_reserved_table(std::span<const TableInfo> tables) noexcept;

std::map<std::string, SyncTable> table_map(std::vector<SyncTable> tables);
std::map<std::string, TableInfo> advertised_map(std::vector<TableInfo> tables);
// Both maps' names, bytewise ascending, each once.
std::vector<std::string> union_table_names(const std::map<std::string, SyncTable>& local,
                                           const std::map<std::string, TableInfo>& remote);

DbResult<PageDigest> page_digest(SyncTable& table, PageId page_id);
DbResult<std::vector<DiffEntry>> leaf_entries(SyncTable& table, PageId page_id);
// The same as the whole EntriesResponse message, written straight from the
// page (no buffer per entry), as the responder sends it.
DbResult<std::vector<std::uint8_t>> leaf_entries_frame(SyncTable& table, PageId page_id);
DbStatus validate_digest(PageId expected, const PageDigest& digest);
// Moves `entries` to the end of `acc` within the diff's count and size bounds.
DbStatus append_entries(std::vector<DiffEntry>& acc, std::vector<DiffEntry> entries, std::uint64_t& running_size);

// The same bounds for entries shipped one at a time: the count, and the
// running size counted with the largest patch entry header so that the
// entries fit a plain or a CRDT patch.
struct EntryBounds {
  std::uint64_t count = 0;
  std::uint64_t running_size = 0;
  DbStatus admit(std::size_t key_len, std::uint8_t value_type, std::uint64_t value_len);
};

class SyncTransport;
// The local entries the peer's table lacks or holds with another value, in
// key order. Pages are paired by their stored hashes wherever they sit in
// either tree (a hash covers exactly the entries beneath the page), so equal
// key ranges are recognised whatever the shape of the trees; the peer's
// leaves left without a twin are fetched and compared entry by entry.
DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport, EntrySink& sink);
// The same, the entries collected in the result.
DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport);
// Every entry of the peer's table under `root`, read through digest and
// entries requests (the peer's leaves in the order its levels list them).
DbResult<std::vector<DiffEntry>> fetch_peer_table(SyncTransport& transport, PageId root);
// Every entry of the table, in key order.
DbStatus collect_table_entries(SyncTable& table, PageId root, EntrySink& sink);
DbResult<std::vector<DiffEntry>> collect_table_entries(SyncTable& table, PageId root);

}  // namespace quorvel::sync
