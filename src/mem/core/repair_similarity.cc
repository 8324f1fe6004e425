// Similarity-link reconciliation at open: policies whose source is gone,
// owned links whose destination is gone, and ownership rows without a policy
// are removed in one transaction. It never adds or recomputes links.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/engine.h"
#include "mem/core/engine_repair.h"
#include "mem/core/statement.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// Caps both the policies read per query and the ids spliced into one IN list, so no statement
// grows with the database. 600 ids go out as lists of 256, 256 and 88.
constexpr std::size_t kPage = 256;

}  // namespace

// Returns those of `ids` that have a row of this region in at least one of `tables`. The results
// are a union, so an atom found in two tables, or listed twice, appears once. With no ids or no
// tables the set is empty and no query runs.
MemResult<std::unordered_set<std::int64_t>> existing_atom_ids(sql::Connection& conn,
                                                               std::span<const std::string> tables,
                                                               std::int64_t region_id,
                                                               std::span<const std::int64_t> ids) {
  std::unordered_set<std::int64_t> out;
  const sql::Value rid = sql::Value::integer(region_id);
  for (std::size_t from = 0; from < ids.size(); from += kPage) {
    const std::string list = ids_text(ids.subspan(from, std::min(kPage, ids.size() - from)), ",");
    for (const std::string& table : tables) {
      // The region filter matters: an id that exists only under another region counts as absent.
      // The table name goes into the text because a parameter cannot stand for one.
      auto rows = query(conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, list),
                        std::span(&rid, 1));
      if (!rows) return mem_fail(std::move(rows.error()));
      for (const auto row : std::as_const(rows->rows)) {
        auto id = value_as_i64(row[0]);
        if (!id) return mem_fail(std::move(id.error()));
        out.insert(*id);
      }
    }
  }
  return out;
}

namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

// Runs a query whose first two columns are integers and copies all of its rows out, so callers can
// delete from the same table while walking the result. One undecodable value fails the whole read.
MemResult<std::vector<Pair>> read_pairs(sql::Connection& conn, std::string_view sql) {
  auto rows = query(conn, sql);
  if (!rows) return mem_fail(std::move(rows.error()));
  std::vector<Pair> out;
  for (const auto row : std::as_const(rows->rows)) {
    auto a = value_as_i64(row[0]);
    if (!a) return mem_fail(std::move(a.error()));
    auto b = value_as_i64(row[1]);
    if (!b) return mem_fail(std::move(b.error()));
    out.emplace_back(*a, *b);
  }
  return out;
}

// Binds the source as $1 and the destination as $2, so `sql` must number them that way. A link
// that is already gone simply matches no row.
MemStatus delete_link(sql::Connection& conn, const Pair& link, std::string_view sql) {
  const sql::Value p[] = {sql::Value::integer(link.first), sql::Value::integer(link.second)};
  if (auto r = execute(conn, sql, p); !r) return mem_fail(std::move(r.error()));
  return {};
}

// The kind filter leaves edges of other kinds between the same two atoms in place.
constexpr std::string_view kDeleteSimilarEdge =
    "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'";

}  // namespace

// Applies the removals in one transaction: first the dangling links, from memory_edges and then
// from the ownership table, then everything owned by the orphan sources. An error from any step is
// returned at once and ends the work.
MemStatus repair_similarity_links(sql::Connection& conn, std::span<const Pair> dangling,
                                  std::vector<std::int64_t> orphan_sources) {
  // Callers may pass sources in mixed order, since the scan groups each page by region. Once
  // sorted, each IN list covers its own ascending stretch of ids.
  std::sort(orphan_sources.begin(), orphan_sources.end());
  return run_transaction(conn, nullptr, [&]() -> MemStatus {
    for (const Pair& link : dangling)
      if (auto r = delete_link(conn, link, kDeleteSimilarEdge); !r) return r;
    for (const Pair& link : dangling)
      if (auto r = delete_link(conn, link, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2");
          !r)
        return r;
    for (std::size_t from = 0; from < orphan_sources.size(); from += kPage) {
      const std::string list =
          ids_text(std::span(orphan_sources).subspan(from, std::min(kPage, orphan_sources.size() - from)), ",");
      // The ownership rows are what tells which similar_to edges belong to these sources, so they
      // must be read, and their edges deleted, before the loop below removes them.
      auto owned =
          read_pairs(conn, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", list));
      if (!owned) return mem_fail(std::move(owned.error()));
      for (const Pair& link : *owned)
        if (auto r = delete_link(conn, link, kDeleteSimilarEdge); !r) return r;
      for (const char* table : {"memory_similarity_edges", "memory_similarity_policies"})
        if (auto r = execute(conn, fmt::format("DELETE FROM {} WHERE src_id IN ({})", table, list)); !r)
          return mem_fail(std::move(r.error()));
    }
    // The caller's scan walks policies, so it cannot meet an ownership row that has none. This
    // statement catches those, and it runs even when both input lists are empty.
    if (auto r = execute(conn,
                         "DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM "
                         "memory_similarity_policies)");
        !r)
      return mem_fail(std::move(r.error()));
    return {};
  });
}

// Takes the write lock before the first read and holds it through the repair. The scan only
// collects what has to go and deletes nothing, so the paging never runs over rows this function is
// changing.
MemStatus reconcile_similarity_links(MemoryEngine& engine) {
  EngineSessionGuard guard(*engine.db());
  guard.lock_write();
  auto conn_r = open_connection(engine);
  if (!conn_r) return mem_fail(std::move(conn_r.error()));
  sql::Connection& conn = **conn_r;

  auto regions = query(conn,
                       "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM "
                       "memory_regions");
  if (!regions) return mem_fail(std::move(regions.error()));
  // Maps each region to the tables its atoms may sit in. A region id missing here has no row in
  // memory_regions.
  std::unordered_map<std::int64_t, std::vector<std::string>> region_tables;
  for (const auto row : std::as_const(regions->rows)) {
    std::vector<sql::Value> cols(row.begin(), row.end());
    auto decoded = decode_region_row(cols);
    if (!decoded) return mem_fail(std::move(decoded.error()));
    auto tables = region_atom_tables(conn, *decoded);
    if (!tables) return mem_fail(std::move(tables.error()));
    region_tables[decoded->id] = std::move(*tables);
  }

  std::vector<Pair> dangling;
  std::vector<std::int64_t> orphan_sources;
  // Each page resumes after the last src_id seen, which relies on a source having one policy row:
  // the strict comparison would pass over a second one split off by a page boundary.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const sql::Value after = sql::Value::integer(cursor);
    auto page = query(conn,
                      fmt::format("SELECT region_id, src_id FROM memory_similarity_policies WHERE src_id > $1 ORDER "
                                  "BY src_id LIMIT {}",
                                  kPage),
                      std::span(&after, 1));
    if (!page) return mem_fail(std::move(page.error()));
    // Only an empty page ends the scan, so 300 policies take three queries returning 256, 44 and 0
    // rows.
    if (page->rows.empty()) break;
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    for (const auto row : std::as_const(page->rows)) {
      auto region = value_as_i64(row[0]);
      if (!region) return mem_fail(std::move(region.error()));
      auto src = value_as_i64(row[1]);
      if (!src) return mem_fail(std::move(src.error()));
      groups[*region].push_back(*src);
      cursor = *src;
    }
    for (const auto& [region, sources] : groups) {
      // With the region gone there are no tables to look in, so all its sources are orphans.
      auto tables = region_tables.find(region);
      if (tables == region_tables.end()) {
        orphan_sources.insert(orphan_sources.end(), sources.begin(), sources.end());
        continue;
      }
      auto present = existing_atom_ids(conn, tables->second, region, sources);
      if (!present) return mem_fail(std::move(present.error()));
      std::vector<std::int64_t> live;
      // Splits the sources by presence: with 4, 7 and 9 given and 4 and 9 found, 4 and 9 go to
      // `live` and 7 to `orphan_sources`.
      for (std::int64_t s : sources) (present->contains(s) ? live : orphan_sources).push_back(s);
      // Without this the IN list below would have no ids. Links of orphan sources need no check
      // here, as the repair removes them all.
      if (live.empty()) continue;
      auto owned = read_pairs(conn, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})",
                                                ids_text(live, ",")));
      if (!owned) return mem_fail(std::move(owned.error()));
      std::vector<std::int64_t> dsts;
      for (const Pair& p : *owned) dsts.push_back(p.second);
      // Several sources may link to one destination: the links 4 to 8 and 9 to 8 need a single
      // lookup of 8.
      std::sort(dsts.begin(), dsts.end());
      dsts.erase(std::unique(dsts.begin(), dsts.end()), dsts.end());
      // Destinations are looked up in the source's own region and tables, so a link to an atom
      // that exists only in another region is treated as dangling.
      auto dst_present = existing_atom_ids(conn, tables->second, region, dsts);
      if (!dst_present) return mem_fail(std::move(dst_present.error()));
      for (const Pair& p : *owned)
        if (!dst_present->contains(p.second)) dangling.push_back(p);
    }
  }
  return repair_similarity_links(conn, dangling, std::move(orphan_sources));
}

}  // namespace quorvel::mem
