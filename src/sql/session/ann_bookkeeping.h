#pragma once
// The markers every SQL commit leaves in the database's ANN cache so that a
// cached ANN index is reused only while the rows it covers are unchanged:
// commits in flight, failed commits, the last generation that changed a
// table, and the recent append-only commits of a table. Entries are
// immutable once stored (a change stores a new entry); readers take the
// entry for a key with `AnnCache::get` and cast it to the kind of the key.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"

namespace quorvel::database {
class AnnCache;
class DatabaseCore;
}  // namespace quorvel::database
namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

class SessionState;

// "ann_pending:{table}": ids of write transactions whose commit touching the table is in flight.
struct AnnPendingSet {
  std::vector<std::uint64_t> ids;
};
// "ann_failed_commit:{table}": the highest id of a failed commit that touched the table.
struct AnnFailedCommit {
  std::uint64_t id = 0;
};
// "ann_dml_gen:{table}": the highest commit generation that changed the table
// other than by a compatible append.
struct AnnDmlGeneration {
  std::uint64_t generation = 0;
};
struct AnnAppendEntry {
  std::uint64_t generation = 0;
  std::int64_t min_key = 0;  // the smallest primary key that commit appended
};
// For the build generation of a cached index: the smallest key appended
// after it among the evicted pairs.
struct AnnBuildLow {
  std::uint64_t generation = 0;
  std::int64_t low_key = 0;
};
// "ann_append_history:{table}": recent append-only commits, by ascending
// generation. The oldest pairs are folded into a summary (the largest
// generation and the smallest key among them), which on its own cannot tell
// the appends before an index's build from those after it: for the build
// generations of the indexes cached when a pair leaves, the smallest key
// appended after each is kept exactly (`build_lows`), so an index every
// append since its build lay above stays admitted however long the history.
struct AnnAppendHistory {
  static constexpr std::size_t kMaxPairs = 256;
  bool has_evicted = false;
  std::int64_t evicted_min_key = 0;
  std::deque<AnnAppendEntry> pairs;
  std::uint64_t evicted_max_gen = 0;
  std::vector<AnnBuildLow> build_lows;  // by ascending generation, all below evicted_max_gen
  // Records an append-only commit. `cached` holds the build generations of
  // the table's cached indexes (ascending, distinct), for which the pairs
  // evicted now are kept exactly.
  void record(std::uint64_t generation, std::int64_t min_key, std::span<const std::uint64_t> cached);
  // Whether an index built at generation `built` covering keys up to
  // `max_key` (negative: no bound) misses rows appended since.
  bool stale_for(std::uint64_t built, std::int64_t max_key) const noexcept;

 private:
  void evict_oldest(std::span<const std::uint64_t> cached);
};

// What a commit reads of a cached ANN index ("ann:{table}:{column}:{metric}"):
// the committed generation of the snapshot it was built from and the largest
// row key it covers (negative: no bound).
struct AnnIndexCoverage {
  std::uint64_t generation = 0;
  std::int64_t max_key = -1;
};
// The vector layer owns the entry type and installs its reader; while none is
// installed, a cached index counts as stale at every append.
using AnnCoverageReader = AnnIndexCoverage (*)(const std::shared_ptr<void>& entry);
void set_ann_coverage_reader(AnnCoverageReader reader) noexcept;

std::string ann_pending_key(std::string_view table);
std::string ann_failed_commit_key(std::string_view table);
std::string ann_dml_gen_key(std::string_view table);
std::string ann_append_history_key(std::string_view table);

// "ann:{table}:": the prefix of every cached ANN index of the table.
std::string ann_index_prefix(std::string_view table);

// Commits the transaction, leaving the markers of the tables the session's
// schema cache recorded as written or appended (and emptying those records).
// A table changed other than by an append, or touched by a failed commit,
// loses its cached ANN indexes; an append keeps only those that cover none
// of the rows appended since their build.
core::DbResult<std::uint64_t> commit_with_ann_markers(std::unique_ptr<txn::WriteTxn> write, SessionState& session,
                                                      database::AnnCache& cache);

}  // namespace quorvel::sql
