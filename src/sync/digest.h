#pragma once
// What replication has to send: the named tables of one read snapshot as
// SyncTables that answer page digests and leaf entries, the checks on a
// peer's table list, and the diff that walks the local and the peer's trees
// in step and collects the local entries under every pair of pages whose
// stored Merkle hashes differ.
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
DbStatus validate_digest(PageId expected, const PageDigest& digest);
// Moves `entries` to the end of `acc` within the diff's count and size bounds.
DbStatus append_entries(std::vector<DiffEntry>& acc, std::vector<DiffEntry> entries, std::uint64_t& running_size);

class SyncTransport;
DbResult<TableDiff> diff_table(SyncTable& local, PageId remote_root, const RootHash& remote_hash,
                               SyncTransport& transport);
// Every entry of the table, in key order.
DbResult<std::vector<DiffEntry>> collect_table_entries(SyncTable& table, PageId root);

}  // namespace quorvel::sync
