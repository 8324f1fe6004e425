/*
 * Builds one page of per-kind statistics for a region in a single pass over its rows in id order,
 * holding one batch of rows and at most limit + 1 kinds at a time. summarize checks the request,
 * resolves the region and runs summarize_rows inside a region read. That loop folds each live row
 * into a map ordered by kind, whose one extra kind only tells whether another page follows. Back
 * in summarize the page's kind strings are charged to the read budget, and wiped if a charge
 * fails.
 */
#include "mem/recall/summarize.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/read_limits.h"
#include "mem/core/recall_types.h"
#include "mem/core/region_read.h"
#include "mem/core/statement.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

constexpr std::size_t kSummaryBatch = 4096;

struct KindAccumulator {
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  double importance_sum = 0.0;
  double confidence_sum = 0.0;
};

MemResult<SummaryPage> summarize_rows(sql::Connection& conn, const SummaryRequest& request,
                                      const RegionHandle& handle, database::DatabaseCore& db,
                                      const core::CancelToken* cancel, std::int64_t now) {
  const bool sealed = handle.encrypted();
  // The id cursor resumes each batch after the last row seen, which needs the ORDER BY id. The key
  // columns are selected for encrypted regions alone and must stay at positions 5 and 6, where
  // read_live_atom_keys is told to look.
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR expires_at > $3) AND id "
      "> $4 ORDER BY id LIMIT {}",
      sealed ? "id, kind, created_at, score, confidence, key_slot, key_gen" : "id, kind, created_at, score, confidence",
      handle.atom_table, kSummaryBatch);
  std::map<std::string, KindAccumulator> kinds;
  std::uint64_t total = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  while (true) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const sql::Value params[4] = {sql::Value::integer(handle.region_id), sql::Value::timestamp(request.since_micros),
                                  sql::Value::timestamp(now), sql::Value::integer(cursor)};
    auto rows = query(conn, sql, params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const sql::RowTable& table = rows->rows;
    if (table.empty()) break;
    auto last = value_as_i64(table.row(table.size() - 1)[0]);
    if (!last) return mem_fail(std::move(last.error()));
    cursor = *last;
    LiveAtomKeys keys;
    if (sealed) {
      auto k = read_live_atom_keys(table, db, 5, 6);
      if (!k) return mem_fail(std::move(k.error()));
      keys = std::move(*k);
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (sealed && (i >= keys.size() || !keys[i])) continue;
      const auto row = table.row(i);
      if (total == std::numeric_limits<std::uint64_t>::max()) return fail_invalid("summary count overflow");
      // Counted before the kind filters below, so total also covers live atoms whose kinds are not
      // on this page.
      ++total;
      auto kind = value_as_text(row[1]);
      if (!kind) return mem_fail(std::move(kind.error()));
      if (request.after_kind && !(*kind > std::string_view(*request.after_kind))) continue;
      auto it = kinds.find(std::string(*kind));
      if (it == kinds.end()) {
        // The map is full at limit + 1 kinds. A new kind past its largest cannot be on this page,
        // and a smaller one pushes the largest out. With limit 2 and a, c, d held, b evicts d. A
        // later d is past c and is skipped, so an evicted kind never comes back with a partial
        // count.
        if (kinds.size() == request.limit + 1) {
          if (*kind > std::string_view(kinds.rbegin()->first)) continue;
          kinds.erase(std::prev(kinds.end()));
        }
      }
      auto created = decode_stored_timestamp(row[2]);
      if (!created) return mem_fail(std::move(created.error()));
      auto importance = decode_stored_f32(row[3]);
      if (!importance) return mem_fail(std::move(importance.error()));
      auto confidence = decode_stored_f32(row[4]);
      if (!confidence) return mem_fail(std::move(confidence.error()));
      // Made only once the row's values have decoded, with its own time as both earliest and
      // latest. Starting them at 0 would pull earliest down to 0.
      if (it == kinds.end()) it = kinds.emplace(std::string(*kind), KindAccumulator{0, *created, *created, 0, 0}).first;
      KindAccumulator& acc = it->second;
      ++acc.count;
      acc.earliest = std::min(acc.earliest, *created);
      acc.latest = std::max(acc.latest, *created);
      acc.importance_sum += static_cast<double>(*importance);
      acc.confidence_sum += static_cast<double>(*confidence);
    }
    for (auto& k : keys)
      if (k) crypto::zeroize_bytes(k->data(), k->size());
    // A short batch is the last one. After a full one the loop asks again, and an empty result
    // ends it above.
    if (table.size() < kSummaryBatch) break;
  }
  SummaryPage page;
  page.total = total;
  // The extra kind proves that more follow: with limit 2 and a, b, c held, c is dropped and
  // next_after_kind is b. The limit is at least 1, so a kind is left to name.
  if (kinds.size() > request.limit) {
    kinds.erase(std::prev(kinds.end()));
    page.next_after_kind = kinds.rbegin()->first;
  }
  page.kinds.reserve(kinds.size());
  for (auto& [kind, acc] : kinds) {
    const double n = static_cast<double>(acc.count);
    page.kinds.push_back(KindSummary{kind, acc.count, acc.earliest, acc.latest,
                                     static_cast<float>(acc.importance_sum / n),
                                     static_cast<float>(acc.confidence_sum / n)});
  }
  return page;
}

}  // namespace

MemResult<SummaryPage> summarize(MemoryEngine& engine, std::string_view region, const SummaryRequest& request) {
  if (request.limit == 0 || request.limit > kSummaryLimitMax)
    return fail_invalid(fmt::format("summary limit must be in 1..={}, got {}", kSummaryLimitMax, request.limit));
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  std::string name;
  auto handle = resolve_region(engine, region, name);
  if (!handle) return mem_fail(std::move(handle.error()));
  // Read once, so that each batch judges expiry against the same instant.
  const std::int64_t now = now_micros();
  auto page = run_region_read(engine, name, *handle, [&](sql::Connection& conn) {
    return summarize_rows(conn, request, *handle, *engine.db(), token.get(), now);
  });
  if (!page) return page;
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  auto wipe_all = [&] {
    for (KindSummary& k : page->kinds) wipe_string(k.kind);
    if (page->next_after_kind) wipe_string(*page->next_after_kind);
  };
  for (const KindSummary& k : page->kinds)
    if (auto c = charge_read_budget_bytes(ReadStack::Result, k.kind.size()); !c) {
      wipe_all();
      return mem_fail(std::move(c.error()));
    }
  if (page->next_after_kind)
    if (auto c = charge_read_budget_bytes(ReadStack::Result, page->next_after_kind->size()); !c) {
      wipe_all();
      return mem_fail(std::move(c.error()));
    }
  return page;
}

}  // namespace quorvel::mem
