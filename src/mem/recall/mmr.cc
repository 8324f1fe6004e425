/*
 * Picks a varied subset of ranked hits by weighing closeness to the query against closeness to
 * hits already picked. mmr_select pins the atoms of an encrypted region, reads the candidates'
 * vectors back through fetch_candidate_vectors, drops hits without one and then selects greedily.
 * Each batch of reads runs under its own child budget, whose use is charged to the surrounding
 * budget afterwards. recall_mmr checks its arguments and widens the recall to fetch_k candidates,
 * while preflight_mmr runs the argument and region limits ahead of time. A cancel token is polled
 * throughout.
 */
#include "mem/recall/mmr.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/live_atoms.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/recall/recall.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"

namespace quorvel::mem {

namespace {

constexpr std::uint64_t kMmrVectorBytesLimit = 16'777'216;
constexpr std::uint64_t kMmrComponentsLimit = 67'108'864;
// Number of ids that share one child budget; 4097 ids would take two batches, each with a fresh
// allowance.
constexpr std::size_t kMmrIdsPerQuery = 4096;
constexpr std::uint64_t kPlainChildBudget = 16'777'216;

using VectorMap = std::unordered_map<std::int64_t, ann::WipedVec<float>>;

// The allowance of one candidate-vector query, charged to its parent after.
struct ChildReadBudget {
  core::ReadBudgetPtr child;
  core::ReadBudgetPtr parent;
  std::uint64_t initial = 0;

  // Must run before the child is pushed as a scope, since it takes the budget current at that
  // moment as the parent. A plain child gets at most 16 MiB and no more than the parent has left:
  // a parent with 5 MiB remaining gives a child of 5 MiB. A sealed child is not capped by the
  // parent here, so an excess shows up only in settle.
  static ChildReadBudget derive(bool sealed) {
    ChildReadBudget b;
    b.parent = current_read_budget(ReadStack::Scan);
    if (sealed) {
      b.child = sealed_sql_read_budget();
    } else {
      const std::uint64_t remaining = b.parent ? std::min(b.parent->remaining(), kPlainChildBudget) : kPlainChildBudget;
      b.child = std::make_shared<core::ReadBudget>(remaining, b.parent ? std::min(b.parent->max_value(), remaining)
                                                                         : kPlainChildBudget);
    }
    b.initial = b.child->remaining();
    return b;
  }

  // Lowers the parent by what the child consumed, not below zero.
  MemStatus settle() {
    if (!parent) return {};
    const std::uint64_t left = child->remaining();
    // Guards the unsigned subtraction, which would otherwise wrap to a huge amount.
    std::uint64_t consumed = initial > left ? initial - left : 0;
    const std::uint64_t had = parent->remaining();
    // Charges in pieces because the parent's max_value caps each one: 10 MiB under a cap of 4 MiB
    // goes as 4, 4 and 2. A refused charge is tried again with freshly read figures. A piece of 0
    // means the parent is exhausted, and what is still uncharged becomes the error below.
    while (consumed > 0) {
      const std::uint64_t have = parent->remaining();
      const std::uint64_t piece = std::min({consumed, have, parent->max_value()});
      if (piece == 0) break;
      if (!parent->try_charge(piece, nullptr)) continue;
      consumed -= piece;
    }
    if (consumed > 0)
      return mem_fail(MemError::read_limit_exceeded(initial - left, parent->max_value(), had));
    return {};
  }
};

MemStatus add_sealed_vectors(const sql::RowTable& rows, database::DatabaseCore& db, const RegionHandle& handle,
                             std::string_view region, VectorMap& vectors, const core::CancelToken* cancel) {
  // Columns 2 and 3 are key_slot and key_gen in the sealed select list, so that list and these
  // numbers must change together.
  auto keys = read_live_atom_keys(rows, db, 2, 3);
  if (!keys) return mem_fail(std::move(keys.error()));
  MemStatus status;
  for (std::size_t i = 0; i < rows.size() && status; ++i) {
    const auto row = rows.row(i);
    // The lambda turns every early return into a status, so a failing row ends the loop but still
    // reaches the key wiping below.
    status = [&]() -> MemStatus {
      if (auto c = check_cancel(cancel); !c) return c;
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      // An atom without a live key is skipped without an error. It gets no entry in the map, and
      // mmr_select then leaves its hit out.
      if (!(*keys)[i]) return {};
      if (!row[1].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[1].debug()));
      const auto blob = row[1].as_bytes();
      // The sealed bytes are charged before they are opened, and the decoded floats, 4 bytes each,
      // before they are built, so an exhausted budget stops the work ahead of the allocation.
      if (auto c = charge_read_budget_bytes(ReadStack::Scan, blob.size()); !c) return c;
      auto plain = open_sealed_atom_plaintext(*handle.atom_wrap_key, *(*keys)[i], static_cast<std::uint64_t>(*id), blob);
      if (!plain) return mem_fail(std::move(plain.error()));
      auto spans = split_sealed_atom_plaintext(*plain);
      if (!spans) return mem_fail(std::move(spans.error()));
      if (spans->dim != handle.dim)
        return fail_invalid(
            fmt::format("stored embedding for atom {} has dim {} != region dim {}", *id, spans->dim, handle.dim));
      if (auto c = charge_read_budget_bytes(ReadStack::Scan, std::uint64_t{handle.dim} * 4); !c) return c;
      ann::WipedVec<float> v = decode_sealed_embedding(spans->embedding);
      if (auto f = check_embedding_finite(region, handle.dim, v, "stored"); !f) return f;
      vectors[*id] = std::move(v);
      return check_cancel(cancel);
    }();
  }
  // Reached after success and after a failed row alike, so the unwrapped keys do not linger in
  // memory.
  for (auto& k : *keys)
    if (k) crypto::zeroize_bytes(k->data(), k->size());
  return status;
}

MemStatus add_plain_vectors(const sql::RowTable& rows, const RegionHandle& handle, std::string_view region,
                            VectorMap& vectors, const core::CancelToken* cancel) {
  for (const auto row : rows) {
    if (auto c = check_cancel(cancel); !c) return c;
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    if (!row[1].is(sql::ValueKind::Vector))
      return fail_invalid(fmt::format("stored embedding for atom {} is not a vector: {}", *id, row[1].debug()));
    const auto stored = row[1].as_vector();
    if (auto f = check_embedding_finite(region, handle.dim, stored, "stored"); !f) return f;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{stored.size()}, 4u, &bytes)) return fail_invalid("stored embedding size overflow");
    if (auto c = charge_read_budget_bytes(ReadStack::Scan, bytes); !c) return c;
    // Copies the floats out, because the stored span belongs to the rows and those last for one
    // query only.
    vectors[*id] = ann::WipedVec<float>(stored.begin(), stored.end());
    if (auto c = check_cancel(cancel); !c) return c;
  }
  return {};
}

MemResult<VectorMap> fetch_candidate_vectors(MemoryEngine& engine, std::string_view region, const RegionHandle& handle,
                                             std::span<const std::int64_t> ids, const core::CancelToken* cancel) {
  return run_region_read(engine, region, handle, [&](sql::Connection& conn) -> MemResult<VectorMap> {
    // Read once, so every id is tested for expiry against the same instant even when the reads
    // take long.
    const std::int64_t now = now_micros();
    const bool sealed = handle.encrypted();
    VectorMap vectors;
    // One point read per id through the same statement text, which the
    // connection compiles once: a statement listing the ids would test the
    // list against every row of the region.
    const std::string sql = fmt::format(
        "SELECT {} FROM {} WHERE region_id = $1 AND id = $3 AND (expires_at IS NULL OR expires_at > $2)",
        sealed ? "id, sealed, key_slot, key_gen" : "id, embedding", handle.atom_table);
    // Bound by position: the last slot is $3, the atom id, and is refilled for each read.
    sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::timestamp(now), sql::Value::null()};
    for (std::size_t at = 0; at < ids.size(); at += kMmrIdsPerQuery) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      const auto batch = ids.subspan(at, std::min(kMmrIdsPerQuery, ids.size() - at));
      ChildReadBudget budget = ChildReadBudget::derive(sealed);
      // From here until the pop, failures must break out of the loop rather than return, or the
      // child budget would stay on the scope stack.
      sql::push_read_budget_scope(budget.child);
      MemStatus added;
      for (const std::int64_t id : batch) {
        if (auto c = check_cancel(cancel); !c) {
          added = c;
          break;
        }
        params[2] = sql::Value::integer(id);
        auto rows = query(conn, sql, params);
        if (!rows) {
          added = mem_fail(std::move(rows.error()));
          break;
        }
        added = sealed ? add_sealed_vectors(rows->rows, *engine.db(), handle, region, vectors, cancel)
                       : add_plain_vectors(rows->rows, handle, region, vectors, cancel);
        if (!added) break;
      }
      if (auto p = sql::pop_read_budget_scope(); !p) return fail_sql(std::move(p.error()));
      // Settled before the batch's own error is looked at, so reads made by a failed batch are
      // still charged. If both fail, the budget error is the one returned.
      if (auto s = budget.settle(); !s) return mem_fail(std::move(s.error()));
      if (!added) return mem_fail(std::move(added.error()));
    }
    return vectors;
  });
}

}  // namespace

MemStatus check_mmr_arguments(float lambda_mult, std::uint64_t fetch_k) {
  // The finiteness test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(lambda_mult) || lambda_mult < 0.0f || lambda_mult > 1.0f)
    return fail_invalid("MMR lambda must be finite and between 0 and 1");
  if (fetch_k > kMmrCandidateLimit)
    return mem_fail(MemError::work_limit_exceeded("MMR candidate count", kMmrCandidateLimit));
  return {};
}

MemStatus check_mmr_limits(const RegionHandle& handle, std::uint64_t fetch_k, std::uint64_t k) {
  if (handle.metric != RegionMetric::Cosine) return fail_invalid("MMR recall currently requires a cosine region");
  std::uint64_t bytes = 0;
  // Both limits are inclusive. For 1024 dimensions, 4096 candidates need exactly 16,777,216 bytes
  // and pass, while one more dimension is refused.
  if (__builtin_mul_overflow(fetch_k, std::uint64_t{handle.dim} * 4, &bytes))
    return fail_invalid("MMR candidate-vector size overflow");
  if (bytes > kMmrVectorBytesLimit)
    return mem_fail(MemError::work_limit_exceeded("MMR candidate-vector bytes", kMmrVectorBytesLimit));
  std::uint64_t components = 0;
  // No more hits can be picked than there are candidates, hence the smaller of the two. With 4096
  // candidates and 1024 dimensions, k = 16 gives exactly 67,108,864 components and passes; k = 17
  // does not.
  if (__builtin_mul_overflow(fetch_k, std::min(fetch_k, k), &components) ||
      __builtin_mul_overflow(components, std::uint64_t{handle.dim}, &components))
    return fail_invalid("MMR similarity work overflow");
  if (components > kMmrComponentsLimit)
    return mem_fail(MemError::work_limit_exceeded("MMR similarity components", kMmrComponentsLimit));
  return {};
}

// Gathers the dot product and both norms in one pass: (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96.
// A NaN component makes the result NaN rather than 0, so callers have to expect one.
MemResult<double> mmr_cosine(std::span<const float> a, std::span<const float> b, const core::CancelToken* cancel) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel != nullptr && i % 1024 == 0)
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double den = std::sqrt(na) * std::sqrt(nb);
  return den == 0.0 ? 0.0 : dot / den;
}

MemResult<std::vector<ProtectedHit>> mmr_select(MemoryEngine& engine, std::string_view region,
                                                const RegionHandle& handle, std::vector<ProtectedHit> candidates,
                                                float lambda_mult, std::span<const float> query, std::uint64_t k,
                                                const core::CancelToken* cancel) {
  if (k == 0 || candidates.empty()) return std::vector<ProtectedHit>{};
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const ProtectedHit& h : candidates) ids.push_back(h.hit().id);
  // Encrypted regions: the atoms stay pinned against erasure until the end.
  std::vector<RecallCandidate> to_pin(handle.encrypted() ? ids.size() : 0);
  for (std::size_t i = 0; i < to_pin.size(); ++i) to_pin[i].id = ids[i];
  auto pins = pin_candidate_atoms(engine, region, handle, to_pin);
  if (!pins) return mem_fail(std::move(pins.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  auto vectors = fetch_candidate_vectors(engine, region, handle, ids, cancel);
  if (!vectors) return mem_fail(std::move(vectors.error()));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  std::vector<ProtectedHit> kept;
  std::vector<ann::WipedVec<float>> kept_vectors;
  // Packs the hits that have a vector so that kept and kept_vectors share one index, still in rank
  // order. Erasing the entry also drops a second hit with the same id.
  for (ProtectedHit& h : candidates) {
    auto it = vectors->find(h.hit().id);
    if (it == vectors->end()) continue;
    kept_vectors.push_back(std::move(it->second));
    vectors->erase(it);
    kept.push_back(std::move(h));
  }
  candidates.clear();
  const std::size_t m = kept.size();
  if (m == 0) return std::vector<ProtectedHit>{};
  const std::size_t k_eff = static_cast<std::size_t>(std::min<std::uint64_t>(k, m));
  std::vector<double> relevance(m), max_similarity(m, 0.0);
  std::vector<std::uint8_t> picked(m, 0);
  for (std::size_t i = 0; i < m; ++i) {
    // Relevance is measured afresh as the cosine to the query; the score the hit already carries
    // plays no part in the selection.
    auto r = mmr_cosine(query, kept_vectors[i], cancel);
    if (!r) return mem_fail(std::move(r.error()));
    relevance[i] = *r;
  }
  std::size_t first = 0;
  for (std::size_t i = 1; i < m; ++i)
    if (relevance[i] > relevance[first]) first = i;
  std::vector<std::size_t> selected{first};
  selected.reserve(k_eff);
  // Skipped when a single hit is wanted, since the similarities would never be read.
  if (k_eff > 1) {
    picked[first] = 1;
    for (std::size_t j = 0; j < m; ++j) {
      auto s = mmr_cosine(kept_vectors[first], kept_vectors[j], cancel);
      if (!s) return mem_fail(std::move(s.error()));
      // Assigned rather than combined with the initial 0, so a negative similarity such as -0.3
      // survives and counts in the candidate's favour.
      max_similarity[j] = *s;
    }
  }
  const double lambda = lambda_mult;
  const double rest = 1.0 - lambda;
  while (selected.size() < k_eff) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (picked[j]) continue;
      // With lambda 0.7, a candidate of relevance 0.9 and similarity 0.95 scores 0.63 - 0.285 =
      // 0.345 and loses to one of 0.8 and 0.2, at 0.56 - 0.06 = 0.5. Lambda 1 ranks by relevance
      // alone; lambda 0 looks only at similarity once the first hit is chosen.
      const double score = lambda * relevance[j] - rest * max_similarity[j];
      // The first open candidate is taken whatever its score, so a negative score can still win.
      // As k_eff is at most m, one is open in every round.
      if (!best || score > best_score) {
        best = j;
        best_score = score;
      }
    }
    if (!best) return fail_invalid("unselected MMR candidate remains");
    selected.push_back(*best);
    picked[*best] = 1;
    // Comparing with the newest pick is enough, because max_similarity already covers the earlier
    // ones. Together with the query pass and the first seeding this makes at most m * k_eff
    // cosines, the amount check_mmr_limits bounds. The last round needs no update.
    if (selected.size() < k_eff)
      for (std::size_t j = 0; j < m; ++j) {
        if (picked[j]) continue;
        auto s = mmr_cosine(kept_vectors[*best], kept_vectors[j], cancel);
        if (!s) return mem_fail(std::move(s.error()));
        // A NaN similarity is ignored, so the candidate keeps the value from the earlier picks.
        if (!std::isnan(*s)) max_similarity[j] = std::max(max_similarity[j], *s);
      }
  }
  std::vector<ProtectedHit> out;
  out.reserve(selected.size());
  for (std::size_t pos : selected) out.push_back(std::move(kept[pos]));
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return out;
}

MemResult<std::vector<AtomHit>> recall_mmr(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                           std::uint64_t fetch_k, MmrParams mmr) {
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  // Checked before the shortcut for zero counts, so a bad lambda is reported even when nothing is
  // asked for.
  if (auto r = check_mmr_arguments(mmr.lambda_mult, fetch_k); !r) return mem_fail(std::move(r.error()));
  if (query.graph_expand) return fail_invalid("MMR recall does not support graph expansion");
  if (mmr.k == 0 || fetch_k == 0) return std::vector<AtomHit>{};
  // The recall has to deliver the whole candidate pool; the final count travels separately in
  // mmr.k.
  query.k = fetch_k;
  auto hits = recall_core(engine, region, std::move(query), true, true, mmr, token.get());
  if (!hits) return mem_fail(std::move(hits.error()));
  return ProtectedHit::into_atom_hits(std::move(*hits));
}

MemStatus preflight_mmr(MemoryEngine& engine, std::string_view region_name, std::uint64_t k, std::uint64_t fetch_k,
                        float lambda_mult) {
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return c;
  if (auto r = check_mmr_arguments(lambda_mult, fetch_k); !r) return r;
  // Returns before the region is resolved, so with a zero count a region name that cannot be
  // resolved raises no error here.
  if (k == 0 || fetch_k == 0) return {};
  std::string region;
  auto handle = resolve_region(engine, region_name, region);
  if (!handle) return mem_fail(std::move(handle.error()));
  if (auto r = check_mmr_limits(*handle, fetch_k, k); !r) return r;
  {
    auto pin = preflight_region(engine, region, *handle, token.get());
    if (!pin) return mem_fail(std::move(pin.error()));
  }
  // The pin is gone; a token tripped meanwhile still wins.
  return check_cancel(token.get());
}

}  // namespace quorvel::mem
