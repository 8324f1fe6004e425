#pragma once
// The non-semantic reads: live atoms of one region in id order (narrowed by
// kind, payload containment, creation window, id cursor and a newest
// window), atoms by id in the caller's order, and single atoms. No embedder,
// no scoring. Plaintext regions are read with one statement each; encrypted
// regions in id-keyed batches whose rows are opened in memory, keeping only
// rows whose per-atom key is live.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "crypto/blake3.h"
#include "crypto/secure.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"
#include "sql/json/json_value.h"
#include "sql/values/value.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

struct FetchQuery {
  std::optional<std::string> kind;  // exact, case-sensitive
  std::optional<sql::JsonValue> payload_filter;
  std::optional<std::int64_t> after_id;
  std::optional<std::int64_t> created_from;    // inclusive
  std::optional<std::int64_t> created_before;  // exclusive
  std::uint64_t limit = 100;
  // The last `limit` matches instead of the first; still returned ascending.
  bool newest = false;
};

// The most rows one statement of a sealed read asks for.
inline constexpr std::size_t kSealedScanBatch = 4096;

// Nine columns: id, kind, payload text, text, score, confidence, immutable,
// created_at, expires_at. Charges the read budget.
MemResult<AtomHit> decode_plaintext_atom_row(std::span<const sql::Value> row);

MemResult<std::vector<AtomHit>> scan_plaintext_atoms(sql::Connection& conn, std::int64_t region_id,
                                                     std::string_view atom_table, const FetchQuery& query,
                                                     const core::CancelToken* cancel);
// The sealed scan for callers without an engine (the maintenance handle):
// with a wrap key the region is encrypted.
MemResult<std::vector<AtomHit>> scan_atoms_db(sql::Connection& conn, database::DatabaseCore& db,
                                              std::int64_t region_id, std::string_view atom_table,
                                              const FetchQuery& query, const crypto::Key32* atom_wrap_key,
                                              const core::CancelToken* cancel);

MemResult<std::vector<AtomHit>> scan_atoms(MemoryEngine& engine, std::string_view region, const FetchQuery& query);
// scan_atoms charged to the result budget.
MemResult<std::vector<AtomHit>> fetch(MemoryEngine& engine, std::string_view region, const FetchQuery& query);
MemResult<std::vector<AtomHit>> fetch_kind(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                           const std::optional<sql::JsonValue>& payload_filter, std::uint64_t limit);

// One live atom as stored, for readers that need a few of its fields only:
// its id, its text, its payload column as the table holds it (JSONB, text
// or NULL) and its immutable flag. The views last until the reader returns.
struct StoredKindRow {
  std::int64_t id = 0;
  std::string_view text;
  const sql::Value* payload = nullptr;
  bool immutable = false;
};
using StoredKindTake = std::function<MemStatus(const StoredKindRow&)>;
// The live atoms of `kind` in id order, at most `limit`, handed to `take`
// without building hits or payload trees. Reads only a plaintext region with
// no read budget installed (what fetch_kind charges is the hits it builds):
// otherwise it reads nothing and answers false, and fetch_kind is the read.
MemResult<bool> visit_stored_kind(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                  std::uint64_t limit, const StoredKindTake& take);

// What a caller keeps between reads of one kind of one sealed region to open
// only the rows that changed: per row it was handed opened, a digest of the
// row's wrapped atom key and sealed bytes, and what the row charged to the
// read budgets. The same wrapped key over the same bytes opens to the same
// atom, so a row whose key the store still holds live and whose digest is
// unchanged needs no opening. Rows missing from a read (forgotten, evicted,
// expired) leave the memo with it; another region or wrap key resets it.
struct SealedScanMemo {
  struct Row {
    crypto::Blake3Digest digest{};
    std::uint64_t charged = 0;
  };
  std::int64_t region_id = -1;
  std::weak_ptr<const crypto::Key32> wrap_key;
  std::unordered_map<std::int64_t, Row> rows;

  void clear() noexcept {
    region_id = -1;
    wrap_key.reset();
    rows.clear();
  }
};

// A read of one kind against a memo: the rows new or changed since the
// memo's last read, opened, and the ids of the unchanged ones, each list
// ascending. A plaintext region has no memo: every row comes opened.
struct KindChanges {
  std::vector<AtomHit> opened;
  std::vector<std::int64_t> unchanged;
};
// fetch_kind without a payload filter, charging the budgets as it does, that
// opens only what changed since the memo's last read and brings the memo up
// to this read. On an error the memo is cleared.
MemResult<KindChanges> fetch_kind_changes(MemoryEngine& engine, std::string_view region, std::string_view kind,
                                          std::uint64_t limit, SealedScanMemo& memo);

// "atom ids must be unique; duplicate id {}".
MemStatus check_unique_ids(std::span<const std::int64_t> ids);
// The live atoms among `ids`, by id; 4096 ids per statement.
using AtomsById = std::unordered_map<std::int64_t, ProtectedHit>;
MemResult<AtomsById> fetch_rows_by_ids(sql::Connection& conn, database::DatabaseCore& db, std::int64_t region_id,
                                       std::string_view atom_table, std::span<const std::int64_t> ids,
                                       const crypto::Key32* atom_wrap_key, const core::CancelToken* cancel);
std::vector<std::optional<ProtectedHit>> take_hits_in_input_order(AtomsById& atoms,
                                                                  std::span<const std::int64_t> ids);
// Charges every present hit to the result budget; on refusal all are wiped.
MemResult<std::vector<std::optional<AtomHit>>> charge_result_budget_or_wipe(
    std::vector<std::optional<ProtectedHit>> hits);
// One entry per id, in input order; empty where no live atom has that id.
MemResult<std::vector<std::optional<AtomHit>>> fetch_by_ids(MemoryEngine& engine, std::string_view region,
                                                            std::span<const std::int64_t> ids);

MemResult<std::optional<AtomHit>> fetch_one(MemoryEngine& engine, std::string_view region, std::int64_t atom_id);
// The live atom of `kind` with the greatest id.
MemResult<std::optional<AtomHit>> fetch_last(MemoryEngine& engine, std::string_view region, std::string_view kind);

}  // namespace quorvel::mem
