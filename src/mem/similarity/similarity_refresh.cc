/*
 * Walks a region's stored similarity policies in pages ordered by source id and recomputes each
 * against the vectors stored now. A policy first goes through a read phase, which finds the
 * source's neighbours and turns them into targets, then through a write phase in its own
 * transaction, which replaces the owned links or clears what a dead source left. The optional list
 * returned by the read phase decides between the two. The region handle is resolved once and
 * revalidated on the connection of each read phase. The first error or tripped cancel token ends
 * the walk.
 */
#include "mem/similarity/similarity_refresh.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/engine_repair.h"
#include "mem/core/recall_types.h"
#include "mem/core/statement.h"
#include "mem/recall/sealed_recall.h"
#include "mem/similarity/similarity.h"
#include "sql/json/json.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// Bounds the ids held at once and the length of the IN list built from them. With 600 policies the
// loop reads pages of 256, 256 and 88 ids, and a fourth, empty page ends it.
constexpr std::size_t kPolicyPage = 256;

struct StoredPolicy {
  // An empty list means no kind filter: the exact query then leaves the condition out.
  std::vector<std::string> kinds;  // sorted, unique
  std::int64_t src_id = 0;
  std::uint64_t neighbors = 0;
  float max_distance = 0.0f;
};

// Expects the columns src_id, neighbors, max_distance and kinds as text, in that order, so these
// indexes and the SELECT in refresh_similarity_links must change together. A value that does not
// decode fails the row; no default takes its place.
MemResult<StoredPolicy> decode_policy(std::span<const sql::Value> row) {
  StoredPolicy p;
  auto neighbors = value_as_i64(row[1]);
  if (!neighbors) return mem_fail(std::move(neighbors.error()));
  // Has to come before the cast: -1 as an unsigned 64-bit value would ask for 18446744073709551615
  // neighbours.
  if (*neighbors < 0) return fail_invalid("stored similarity neighbor count is out of range");
  p.neighbors = static_cast<std::uint64_t>(*neighbors);
  auto max_distance = decode_stored_f32(row[2]);
  if (!max_distance) return mem_fail(std::move(max_distance.error()));
  p.max_distance = *max_distance;
  auto kinds_text = value_as_text(row[3]);
  if (!kinds_text) return mem_fail(std::move(kinds_text.error()));
  auto parsed = sql::parse_json_text(*kinds_text);
  if (!parsed)
    return fail_invalid(
        fmt::format("stored similarity kind filter is invalid: {}", json_reader_message(parsed.error())));
  if (parsed->kind() != sql::JsonValue::Array)
    return fail_invalid("stored similarity kind filter is invalid: expected a JSON array of strings");
  for (const sql::JsonValue& k : parsed->as_array()) {
    if (k.kind() != sql::JsonValue::String)
      return fail_invalid("stored similarity kind filter is invalid: expected a JSON array of strings");
    p.kinds.push_back(k.as_string());
  }
  // std::unique drops adjacent duplicates, so the sort comes first: note, fact, note becomes fact,
  // note.
  std::sort(p.kinds.begin(), p.kinds.end());
  p.kinds.erase(std::unique(p.kinds.begin(), p.kinds.end()), p.kinds.end());
  auto src = value_as_i64(row[0]);
  if (!src) return mem_fail(std::move(src.error()));
  p.src_id = *src;
  return p;
}

// A metric other than L2 and Inner gets "<=>". The exact query sorts ascending on the operator's
// result, so a smaller value has to mean a nearer atom.
std::string_view metric_operator(RegionMetric m) noexcept {
  return m == RegionMetric::L2 ? "<->" : m == RegionMetric::Inner ? "<#>" : "<=>";
}

// The plaintext neighbour query: exact distances, ties by ascending id.
MemResult<std::vector<NeighbourHit>> query_exact_neighbours(const RegionHandle& handle, const RecallQuery& query_,
                                                            std::span<const float> vector, sql::Connection& conn,
                                                            const core::CancelToken* cancel) {
  // $1 and $2 are fixed; later placeholders take their number from params.size() right after the
  // push, which matches SQL's counting from 1. With two kinds they are $3 and $4, and the current
  // time is $5.
  std::vector<sql::Value> params{sql::Value::vector(vector), sql::Value::integer(handle.region_id)};
  std::vector<std::string> conds{"region_id = $2"};
  if (!query_.kinds.empty()) {
    std::vector<std::string> marks;
    for (const std::string& k : query_.kinds) {
      params.push_back(sql::Value::text(k));
      marks.push_back(fmt::format("${}", params.size()));
    }
    conds.push_back(fmt::format("kind IN ({})", fmt::join(marks, ", ")));
  }
  params.push_back(sql::Value::timestamp(now_micros()));
  const std::size_t n = params.size();
  conds.push_back(fmt::format("(expires_at IS NULL OR expires_at > ${})", n));
  // An atom is hidden when a live atom of the same region supersedes it; once the superseding atom
  // expires, the older one is eligible again. The expiry tests reuse the time parameter n, so both
  // filters judge by the same instant. The join on dst also keeps NULL ids out of the subquery,
  // where a single one would stop NOT IN from accepting any row.
  if (!query_.include_superseded)
    conds.push_back(fmt::format(
        "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id JOIN {0} dst ON dst.id = "
        "e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND dst.region_id = $2 AND (src.expires_at IS "
        "NULL OR src.expires_at > ${1}) AND (dst.expires_at IS NULL OR dst.expires_at > ${1}))",
        handle.atom_table, n));
  const std::string_view op = metric_operator(handle.metric);
  auto rows = query(conn,
                    fmt::format("SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, "
                                "expires_at, embedding {0} $1, 0.0, immutable FROM {1} WHERE {2} ORDER BY embedding "
                                "{0} $1, id LIMIT {3}",
                                op, handle.atom_table, fmt::join(conds, " AND "), query_.k),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<NeighbourHit> out;
  for (const auto row : std::as_const(rows->rows)) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    NeighbourHit hit{*id, std::nullopt};
    // Column 8 is the computed distance, so adding or moving a selected column shifts this index.
    // A NULL distance stays a hit without one, which similarity_targets later drops.
    if (!row[8].is_null()) {
      auto d = decode_stored_f32(row[8]);
      if (!d) return mem_fail(std::move(d.error()));
      hit.distance = *d;
    }
    out.push_back(hit);
  }
  return out;
}

// With the semantic weight alone, ranking is by distance, nearest first.
void rank_by_distance(std::vector<NeighbourHit>& hits) {
  // Hits without a distance go last and equal distances fall back to the id, so the order does not
  // depend on how the hits arrived: (7, 0.2), (3, none), (5, 0.2) becomes 5, 7, 3.
  std::stable_sort(hits.begin(), hits.end(), [](const NeighbourHit& a, const NeighbourHit& b) {
    if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
    if (a.distance && *a.distance != *b.distance) return *a.distance < *b.distance;
    return a.id < b.id;
  });
}

// The read phase of one policy: the targets, or none for a dead source.
MemResult<std::optional<std::vector<SimilarityTarget>>> policy_targets(MemoryEngine& engine, std::string_view name,
                                                                       const RegionHandle& handle,
                                                                       const StoredPolicy& policy,
                                                                       EngineSessionGuard& guard,
                                                                       const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto conn_r = open_connection(engine);
  if (!conn_r) return mem_fail(std::move(conn_r.error()));
  sql::Connection& conn = **conn_r;
  if (auto v = handle.revalidate(engine, conn, name, true); !v) return mem_fail(std::move(v.error()));
  // A source that was deleted, has expired or sits in another region gives no row and counts as
  // dead. A NULL expires_at means it does not expire.
  const sql::Value live_params[] = {sql::Value::integer(policy.src_id), sql::Value::integer(handle.region_id),
                                    sql::Value::timestamp(now_micros())};
  auto live = query(conn,
                    fmt::format("SELECT 1 FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR "
                                "expires_at > $3) LIMIT 1",
                                handle.atom_table),
                    live_params);
  if (!live) return mem_fail(std::move(live.error()));
  // The empty optional means a dead source and leads to clear_dead_policy. A live source with no
  // neighbour in range returns an empty vector instead, which goes to sync_similar_edges; the two
  // must not be merged.
  if (live->rows.empty()) return std::optional<std::vector<SimilarityTarget>>{};
  auto source = read_atom_vector_and_usage(engine, conn, name, handle, policy.src_id);
  if (!source) return mem_fail(std::move(source.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  RecallQuery q;
  q.embedding = source->vector;
  // Asks for one more than wanted because the source can be among its own hits and
  // similarity_targets drops it: for 5 neighbours, 6 hits still leave 5. The largest value is kept
  // as it is, since adding 1 would wrap to 0.
  q.k = policy.neighbors == std::numeric_limits<std::uint64_t>::max() ? policy.neighbors : policy.neighbors + 1;
  q.kinds = policy.kinds;
  q.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<NeighbourHit> hits;
  if (handle.encrypted()) {
    // An encrypted region takes its candidates from the sealed recall instead of the SQL distance
    // query. Just the id and distance are kept, so both branches end in the same hit list.
    auto window = sealed_window_candidates(engine, handle, q, source->vector, conn, guard, q.k, cancel);
    if (!window) return mem_fail(std::move(window.error()));
    for (const RecallCandidate& c : window->candidates) hits.push_back(NeighbourHit{c.id, c.distance});
  } else {
    auto exact = query_exact_neighbours(handle, q, source->vector, conn, cancel);
    if (!exact) return mem_fail(std::move(exact.error()));
    hits = std::move(*exact);
  }
  rank_by_distance(hits);
  // Cutting has to follow the ranking, or a nearer candidate late in the list could be lost.
  if (hits.size() > q.k) hits.resize(static_cast<std::size_t>(q.k));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return std::optional(similarity_targets(hits, policy.src_id, policy.neighbors, policy.max_distance));
}

// The write phase of a dead source: its policy, ownership rows and owned
// links go; the outcome's removed count is the ownership rows it had.
MemResult<SimilaritySyncOutcome> clear_dead_policy(MemoryEngine& engine, sql::Connection& conn, std::string_view name,
                                                   const RegionHandle& handle, std::int64_t src,
                                                   const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (auto v = handle.revalidate(engine, conn, name, true); !v) return mem_fail(std::move(v.error()));
  const sql::Value p = sql::Value::integer(src);
  // Counted before the deletes, because the ownership rows are gone afterwards and the count is
  // what the caller reports as cleared.
  auto count = query(conn, "SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1", std::span(&p, 1));
  if (!count) return mem_fail(std::move(count.error()));
  std::uint64_t owned = 0;
  if (!count->rows.empty()) {
    auto n = value_as_i64(count->rows.row(0)[0]);
    if (!n) return mem_fail(std::move(n.error()));
    owned = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  }
  // The order matters: the first DELETE finds the owned links through the ownership rows. Were
  // those rows removed first, it would match nothing and the links would stay behind looking like
  // manual ones. The caller's transaction makes the three deletes take effect together.
  for (const char* sql :
       {"DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT dst_id FROM "
        "memory_similarity_edges WHERE src_id = $1)",
        "DELETE FROM memory_similarity_edges WHERE src_id = $1", "DELETE FROM memory_similarity_policies WHERE src_id = $1"})
    if (auto r = execute(conn, sql, std::span(&p, 1)); !r) return mem_fail(std::move(r.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return SimilaritySyncOutcome{0, owned};
}

}  // namespace

MemResult<SimilarityRefresh> refresh_similarity_links(MemoryEngine& engine, std::string_view region,
                                                      const core::CancelToken* cancel, EngineSessionGuard& guard) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto handle_r = engine.attached_region(region);
  if (!handle_r) return mem_fail(std::move(handle_r.error()));
  const RegionHandle& handle = *handle_r;

  SimilarityRefresh totals;
  // Paging continues after the last id seen, not at a row offset, so policies deleted by
  // clear_dead_policy along the way do not make the next page skip any.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    std::vector<std::int64_t> page;
    {
      auto conn = open_connection(engine);
      if (!conn) return mem_fail(std::move(conn.error()));
      const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(cursor)};
      auto rows = query(**conn,
                        fmt::format("SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND src_id > "
                                    "$2 ORDER BY src_id LIMIT {}",
                                    kPolicyPage),
                        params);
      if (!rows) return mem_fail(std::move(rows.error()));
      for (const auto row : std::as_const(rows->rows)) {
        if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
        auto id = value_as_i64(row[0]);
        if (!id) return mem_fail(std::move(id.error()));
        page.push_back(*id);
      }
    }
    if (page.empty()) return totals;
    cursor = page.back();

    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Full rows are loaded for the page's ids in a second query, whose connection closes with this
    // block before the policies are processed. A row that fails to decode stops its page before
    // anything in it is written, while earlier pages stay committed.
    std::vector<StoredPolicy> policies;
    {
      auto conn = open_connection(engine);
      if (!conn) return mem_fail(std::move(conn.error()));
      const sql::Value rid = sql::Value::integer(handle.region_id);
      auto rows = query(**conn,
                        fmt::format("SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                                    "memory_similarity_policies WHERE region_id = $1 AND src_id IN ({}) ORDER BY src_id",
                                    ids_text(page, ",")),
                        std::span(&rid, 1));
      if (!rows) return mem_fail(std::move(rows.error()));
      // The whole page decodes before any policy of it is processed.
      for (const auto row : std::as_const(rows->rows)) {
        auto p = decode_policy(row);
        if (!p) return mem_fail(std::move(p.error()));
        policies.push_back(std::move(*p));
      }
    }

    for (const StoredPolicy& policy : policies) {
      auto targets = policy_targets(engine, region, handle, policy, guard, cancel);
      if (!targets) {
        // Reads the error, so it has to run before the move in the return below.
        detach_stale_region_after_error(engine, region, handle.region_id, targets.error(), guard);
        return mem_fail(std::move(targets.error()));
      }
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      auto conn = open_connection(engine);
      if (!conn) return mem_fail(std::move(conn.error()));
      // One transaction per policy: a failure or cancellation inside it rolls back this policy
      // alone.
      auto outcome = run_transaction(**conn, cancel, [&]() -> MemResult<SimilaritySyncOutcome> {
        if (*targets)
          return sync_similar_edges(engine, **conn, region, handle, policy.src_id, **targets, cancel, true);
        return clear_dead_policy(engine, **conn, region, handle, policy.src_id, cancel);
      });
      if (!outcome) {
        detach_stale_region_after_error(engine, region, handle.region_id, outcome.error(), guard);
        return mem_fail(std::move(outcome.error()));
      }
      // Added after the commit, so rolled-back work is not counted. An error return carries no
      // totals, even when earlier policies were committed.
      totals.rewoven += outcome->added;
      totals.cleared += outcome->removed;
      // A token tripped here ends the call with an error although this policy is already
      // committed.
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    }
  }
}

}  // namespace quorvel::mem
