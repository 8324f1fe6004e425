/*
 * Reads the live edges of one attached region in (src, dst, kind) order, as a full list, as pages
 * with a resume cursor, or as bare id pairs. The public calls build an EdgeQuery and hand a
 * callback to a shared shell, which looks up and revalidates the region, opens a connection and
 * decides how long the session guard is held. Inside it a keyset walk fetches batches, drops rows
 * whose ends are expired, outside the region or without a live key, and passes the rest to the
 * callback until that says stop. Since rows can be dropped after the SQL has run, the limit counts
 * kept rows, not fetched ones. Cancellation is checked between steps, and an error discards what
 * was gathered.
 */
#include "mem/edge_list.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/decode.h"
#include "mem/engine.h"
#include "mem/registry.h"
#include "mem/sealed.h"
#include "mem/statement.h"

namespace quorvel::mem {

namespace {

// A provenance walk stops at this many pairs, and the result carries no separate mark for it, so a
// caller can tell only from the size.
constexpr std::uint64_t kProvenanceLimit = 10001;
// Sealed rows can be dropped once their keys are looked up, so a small limit still fetches at
// least this many rows at a time. Otherwise a limit of 1 would cost one query and one key lookup
// for each dropped edge.
constexpr std::uint64_t kSealedBatchMin = 64;

// The growing WHERE clause with its bound values. Conditions name parameters by position, so
// values may only be appended: inserting or removing one would shift the numbers already written
// into the conditions.
struct QueryParts {
  std::vector<sql::Value> params;
  std::vector<std::string> conditions;

  // Returns the placeholder number of the value just added. Placeholders count from 1, so the size
  // after the push is that number: the first value gets $1.
  std::size_t add(sql::Value v) {
    params.push_back(std::move(v));
    return params.size();
  }
};

// False when the filter can match nothing.
MemResult<bool> push_id_filter(const AtomIdFilter& f, std::string_view column, QueryParts& q,
                               const core::CancelToken* cancel) {
  // Each alternative of the filter adds at most one condition, and the ids themselves are bound as
  // parameters, not written into the SQL.
  if (const auto* one = std::get_if<std::int64_t>(&f.v)) {
    const std::size_t n = q.add(sql::Value::integer(*one));
    q.conditions.push_back(fmt::format("{} = ${}", column, n));
    return true;
  }
  const auto* many = std::get_if<std::vector<std::int64_t>>(&f.v);
  // Neither one id nor a list: the filter accepts every atom and adds no condition.
  if (many == nullptr) return true;
  // An empty list matches no edge. The caller then ends without a query, and no empty IN list is
  // built.
  if (many->empty()) return false;
  std::string list;
  // With two parameters already bound, ids 7 and 9 become "$3, $4". A repeated id only repeats a
  // placeholder, as IN still matches a row once.
  for (std::int64_t id : *many) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const std::size_t n = q.add(sql::Value::integer(id));
    if (!list.empty()) list += ", ";
    fmt::format_to(std::back_inserter(list), "${}", n);
  }
  q.conditions.push_back(fmt::format("{} IN ({})", column, list));
  return true;
}

// Selects the column list. Both shapes start with src, dst and kind, because the walk builds its
// cursor from the first three columns whatever the shape.
enum class RowShape : std::uint8_t { Edge, Provenance };

// The keyset walk over live region-local edges; `take` decodes one kept row
// and returns false once the result is full.
template <class Take>
MemStatus run_edge_query(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                         const EdgeQuery& query, RowShape shape, const core::CancelToken* cancel, Take&& take) {
  if (query.limit == 0) return check_cancel(cancel);
  // Taken once, so that every batch judges expiry at the same instant.
  const std::int64_t now = now_micros();
  // The read starts from the atoms an id filter names, looked up by key, and
  // reaches their edges through the edge key (sources) or the destination
  // index: started from the edge table, the planner reads that table and the
  // atom table whole for an id list.
  const bool by_src = !std::holds_alternative<AtomIdFilter::Any>(query.src.v);
  // When both filters name atoms, the sources drive the read and the destination filter becomes a
  // plain condition on e.dst_id.
  const bool by_dst = !by_src && !std::holds_alternative<AtomIdFilter::Any>(query.dst.v);
  const std::string_view table = handle.atom_table;
  // Both joins are inner joins on the region's atom table, so an edge with an end that has no row
  // there does not appear.
  const std::string from =
      by_src   ? fmt::format("{0} s JOIN memory_edges e ON e.src_id = s.id JOIN {0} d ON d.id = e.dst_id", table)
      : by_dst ? fmt::format("{0} d JOIN memory_edges e ON e.dst_id = d.id JOIN {0} s ON s.id = e.src_id", table)
               : fmt::format("memory_edges e JOIN {0} s ON s.id = e.src_id JOIN {0} d ON d.id = e.dst_id", table);
  // Started from named atoms, both ends' region and expiry are tested here on
  // the rows read: stated in the WHERE, they turn each end's key lookup into
  // a walk over the region's (region_id, kind) index.
  const bool ends_in_memory = by_src || by_dst;
  QueryParts base;
  if (!ends_in_memory) {
    // These two must be the first values bound, since the conditions below spell out $1 and $2
    // instead of using the numbers add returns.
    base.add(sql::Value::integer(handle.region_id));
    base.add(sql::Value::timestamp(now));
    base.conditions = {"s.region_id = $1", "d.region_id = $1", "(s.expires_at IS NULL OR s.expires_at > $2)",
                       "(d.expires_at IS NULL OR d.expires_at > $2)"};
  }
  // The filter on the driving side is put on the atom's own id, so the read starts with a key
  // lookup there. The other filter tests the edge's column.
  for (auto [filter, column] : {std::pair{&query.src, by_src ? "s.id" : "e.src_id"},
                                std::pair{&query.dst, by_dst ? "d.id" : "e.dst_id"}}) {
    auto can_match = push_id_filter(*filter, column, base, cancel);
    if (!can_match) return mem_fail(std::move(can_match.error()));
    if (!*can_match) return check_cancel(cancel);
  }
  if (query.kind) {
    const std::size_t n = base.add(sql::Value::text(edge_kind_str(*query.kind)));
    base.conditions.push_back(fmt::format("e.kind = ${}", n));
  }
  const bool sealed = handle.encrypted();
  // With a limit of 10 a sealed region fetches 64 rows at a time and a plaintext one 10; with 200
  // both fetch 200.
  const std::uint64_t batch = sealed ? std::max(query.limit, kSealedBatchMin) : query.limit;
  // LIMIT is bound as a signed 64-bit value, so a larger batch would turn negative in the cast
  // below.
  if (batch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail_invalid("edge fetch limit out of range");
  const std::string_view columns = shape == RowShape::Edge
                                       ? "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)"
                                       : "e.src_id, e.dst_id, e.kind";
  // The optional columns follow the fixed ones in this order: six key columns when sealed, then
  // four region and expiry columns when the ends are tested here. The two offsets below depend on
  // that order.
  const std::string extra =
      fmt::format("{}{}", sealed ? ", s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen" : "",
                  ends_in_memory ? ", s.region_id, s.expires_at, d.region_id, d.expires_at" : "");
  // The Edge shape has five fixed columns, so its keys start at 5 and, when sealed, its region and
  // expiry columns at 11. For Provenance the two are 3 and 9.
  const std::size_t key_col = shape == RowShape::Edge ? 5 : 3;
  const std::size_t live_col = key_col + (sealed ? 6 : 0);
  // Tests one end from its region at `col` and its expiry at `col + 1`, by the same rule as the
  // SQL conditions: a null expiry does not run out, and one equal to `now` already has. A value
  // that is neither null nor a timestamp counts as not live.
  auto live_end = [&](std::span<const sql::Value> row, std::size_t col) -> MemResult<bool> {
    auto region = value_as_i64(row[col]);
    if (!region) return mem_fail(std::move(region.error()));
    const sql::Value& expires = row[col + 1];
    return *region == handle.region_id &&
           (expires.is_null() || (expires.is(sql::ValueKind::Timestamp) && expires.as_timestamp() > now));
  };

  std::optional<EdgeCursor> cursor = query.after;
  for (;;) {
    if (auto c = check_cancel(cancel); !c) return c;
    // Each round starts from a fresh copy, so the previous round's cursor and limit parameters do
    // not pile up.
    QueryParts q = base;
    if (cursor) {
      const std::size_t a = q.add(sql::Value::integer(cursor->src));
      const std::size_t b = q.add(sql::Value::integer(cursor->dst));
      const std::size_t c = q.add(sql::Value::text(edge_kind_str(cursor->kind)));
      // Spells out "row after cursor" for the three sort columns. After (3, 8, kind) it admits (3,
      // 8) with a later kind, (3, 9) with any kind, and (4, 1). It must agree with the ORDER BY,
      // including kind being compared as stored text, or edges would be skipped or repeated.
      q.conditions.push_back(fmt::format(
          "(e.src_id > ${0} OR (e.src_id = ${0} AND e.dst_id > ${1}) OR (e.src_id = ${0} AND e.dst_id = ${1} AND "
          "e.kind > ${2}))",
          a, b, c));
    }
    const std::size_t n = q.add(sql::Value::integer(static_cast<std::int64_t>(batch)));
    auto rows = mem::query(
        conn,
        fmt::format("SELECT {}{} FROM {} WHERE {} ORDER BY e.src_id, e.dst_id, e.kind LIMIT ${}", columns, extra,
                    from, fmt::join(q.conditions, " AND "), n),
        q.params);
    if (!rows) return mem_fail(std::move(rows.error()));
    const std::size_t got = rows->rows.size();
    if (got == 0) return {};
    {
      // The next batch resumes after the last row read, kept or not.
      const auto last = rows->rows.row(got - 1);
      auto s = value_as_i64(last[0]);
      if (!s) return mem_fail(std::move(s.error()));
      auto d = value_as_i64(last[1]);
      if (!d) return mem_fail(std::move(d.error()));
      auto k = value_as_text(last[2]);
      if (!k) return mem_fail(std::move(k.error()));
      auto kind = parse_edge_kind(*k);
      if (!kind) return mem_fail(std::move(kind.error()));
      // Taking the last kept row instead would go wrong when a whole batch is dropped: the cursor
      // would stay put and the same batch would be read again without end.
      cursor = EdgeCursor{*s, *d, *kind};
    }
    std::vector<bool> keep(got, true);
    if (ends_in_memory) {
      for (std::size_t i = 0; i < got; ++i) {
        const auto row = rows->rows.row(i);
        // The four columns are source region, source expiry, destination region and destination
        // expiry, so the destination pair starts two further on.
        auto src_live = live_end(row, live_col);
        if (!src_live) return mem_fail(std::move(src_live.error()));
        auto dst_live = live_end(row, live_col + 2);
        if (!dst_live) return mem_fail(std::move(dst_live.error()));
        keep[i] = *src_live && *dst_live;
      }
    }
    if (sealed) {
      // Two references go in for each row, source then destination, including rows already dropped
      // above. Row i therefore owns entries 2i and 2i + 1 of the answer; leaving dropped rows out
      // would break that indexing.
      std::vector<AtomKeyRef> refs;
      refs.reserve(2 * got);
      for (std::size_t i = 0; i < got; ++i) {
        if (auto c = check_cancel(cancel); !c) return c;
        const auto row = rows->rows.row(i);
        for (std::size_t base_col : {key_col, key_col + 3}) {
          auto id = value_as_i64(row[base_col]);
          if (!id) return mem_fail(std::move(id.error()));
          auto ref = decode_atom_key_ref(*id, row[base_col + 1], row[base_col + 2]);
          if (!ref) return mem_fail(std::move(ref.error()));
          refs.push_back(*ref);
        }
      }
      auto live = read_atom_key_slots(db, refs);
      if (!live) return mem_fail(std::move(live.error()));
      // Both ends need a live key. An edge with one end whose key is gone is left out just like
      // one with an expired end.
      for (std::size_t i = 0; i < got; ++i) keep[i] = keep[i] && (*live)[2 * i] && (*live)[2 * i + 1];
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (!keep[i]) continue;
      if (auto c = check_cancel(cancel); !c) return c;
      auto more = take(rows->rows.row(i));
      if (!more) return mem_fail(std::move(more.error()));
      // The callback has all it wants, so the rest of this batch is left unread.
      if (!*more) return {};
    }
    // Fewer rows than asked for means the edges are exhausted. A batch that is exactly full needs
    // another query, which may come back empty.
    if (got < batch) return {};
  }
}

// Turns one Edge-shaped row into a MemoryEdge. Columns past the fifth are allowed and ignored,
// since the walk appends key and liveness columns there.
MemResult<MemoryEdge> decode_edge_row(std::span<const sql::Value> row) {
  if (row.size() < 5) return fail_invalid("unexpected edge row shape");
  MemoryEdge e;
  if (!row[4].is_null()) {
    auto ev = decode_stored_payload(row[4]);
    if (!ev) return mem_fail(std::move(ev.error()));
    e.evidence = std::move(*ev);
  }
  // Charged as soon as the evidence is decoded and before the edge joins the result, so a listing
  // that exceeds the budget fails on this edge instead of gathering more.
  if (auto c = charge_read_budget_for_edge(ReadStack::Result, e.evidence ? &*e.evidence : nullptr); !c)
    return mem_fail(std::move(c.error()));
  auto s = value_as_i64(row[0]);
  if (!s) return mem_fail(std::move(s.error()));
  auto d = value_as_i64(row[1]);
  if (!d) return mem_fail(std::move(d.error()));
  auto k = value_as_text(row[2]);
  if (!k) return mem_fail(std::move(k.error()));
  auto kind = parse_edge_kind(*k);
  if (!kind) return mem_fail(std::move(kind.error()));
  auto w = decode_stored_f32(row[3]);
  if (!w) return mem_fail(std::move(w.error()));
  e.src = *s;
  e.dst = *d;
  e.kind = *kind;
  e.weight = *w;
  return e;
}

// The shell of a listing: revalidation under the session lock; an encrypted
// region is read under it, a plaintext one under a pin only.
template <class Run>
MemStatus with_listing(MemoryEngine& engine, std::string_view region, Run&& run) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return c;
  // The folded name is used for the lookup, the revalidation and any later removal, so all of them
  // address the same attachment.
  const std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  EngineSessionGuard guard(db);
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  // The handle was looked up before the guard was taken, so it has to be checked again before its
  // table and keys are used. On failure the guard is still held and is passed to the detach call.
  if (auto v = handle->revalidate(engine, **conn, name, false); !v) {
    detach_stale_region_after_error(engine, name, handle->region_id, v.error(), guard);
    return v;
  }
  MemStatus result;
  if (handle->encrypted()) {
    // The guard covers the key lookups as well as the queries. The connection is let go before a
    // stale region is detached, and the guard goes last.
    result = run(db, **conn, *handle, token.get());
    conn->reset();
    if (!result) detach_stale_region_after_error(engine, name, handle->region_id, result.error(), guard);
    guard.release();
  } else {
    // The pin is taken before the guard is released, so there is no moment when the region is held
    // by neither.
    auto pin = db.pin_region(handle->region_id);
    guard.release();
    result = run(db, **conn, *handle, token.get());
    // A plaintext attachment holds no keys: it can go here, outside every lock.
    if (!result && result.error().is(MemError::Kind::RegionNotFound))
      (void)engine.registry().remove(name, handle->region_id);
    conn->reset();
  }
  if (!result) return result;
  // A cancellation that arrives after the last row still fails the listing.
  return check_cancel(token.get());
}

}  // namespace

// An edge without evidence costs nothing. Otherwise only the evidence is weighed, with the other
// two amounts passed as zero.
MemStatus charge_read_budget_for_edge(ReadStack stack, const sql::JsonValue* evidence) {
  if (evidence == nullptr) return {};
  return charge_read_budget(stack, 0, 0, *evidence);
}

MemResult<std::vector<MemoryEdge>> list_edges(MemoryEngine& engine, std::string_view region, const EdgeQuery& q) {
  std::vector<MemoryEdge> out;
  auto r = with_listing(engine, region,
                        [&](database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                            const core::CancelToken* cancel) -> MemStatus {
                          // The limit can be far larger than the number of edges, so the advance
                          // reservation is capped and the vector grows from there.
                          out.reserve(std::min<std::uint64_t>(q.limit, 1024));
                          return run_edge_query(db, conn, handle, q, RowShape::Edge, cancel,
                                                [&](std::span<const sql::Value> row) -> MemResult<bool> {
                                                  auto e = decode_edge_row(row);
                                                  if (!e) return mem_fail(std::move(e.error()));
                                                  out.push_back(std::move(*e));
                                                  // Tested after the push: with a limit of 3, the
                                                  // third edge is stored and then ends the walk.
                                                  return out.size() < q.limit;
                                                });
                        });
  if (!r) return mem_fail(std::move(r.error()));
  return out;
}

// Fetches one edge more than the page holds to learn whether another page follows. The cursor it
// returns goes back in as `after`.
MemResult<EdgePage> edge_page(MemoryEngine& engine, std::string_view region, std::optional<std::int64_t> src,
                              std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                              std::optional<EdgeCursor> after, std::uint64_t page_size) {
  EdgePage page;
  // Answered before the region is looked up, so an unknown region is not reported for a zero page
  // size.
  if (page_size == 0) return page;
  EdgeQuery q;
  q.src = src ? AtomIdFilter::one(*src) : AtomIdFilter::any();
  q.dst = dst ? AtomIdFilter::one(*dst) : AtomIdFilter::any();
  q.kind = kind;
  q.after = after;
  // Adding one to the largest value would wrap to 0 and read nothing. Left as it is, that value is
  // refused by the range check in the walk.
  q.limit = page_size == std::numeric_limits<std::uint64_t>::max() ? page_size : page_size + 1;
  auto edges = list_edges(engine, region, q);
  if (!edges) return mem_fail(std::move(edges.error()));
  // With a page size of 2 and edges A, B, C, the page keeps A and B and the cursor names B, so the
  // next call starts at C. With no surplus edge `next` stays empty, which marks the last page.
  if (edges->size() > page_size) {
    edges->resize(page_size);
    const MemoryEdge& last = edges->back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  // Decoding has already charged these edges to the Result stack; this charges them to Scan too.
  // It runs after the trim, so the surplus edge is not counted here.
  for (const MemoryEdge& e : *edges)
    if (auto c = charge_read_budget_for_edge(ReadStack::Scan, e.evidence ? &*e.evidence : nullptr); !c)
      return mem_fail(std::move(c.error()));
  page.edges = std::move(*edges);
  return page;
}

// Returns (src, dst) pairs of DerivedFrom edges that leave the given atoms, ordered by src and
// then dst. The evidence column is not selected, so no payload is decoded or charged.
MemResult<std::vector<std::pair<std::int64_t, std::int64_t>>> provenance_edges(MemoryEngine& engine,
                                                                               std::string_view region,
                                                                               std::span<const std::int64_t> ids) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  EdgeQuery q;
  q.src = AtomIdFilter::any_of(std::vector<std::int64_t>(ids.begin(), ids.end()));
  q.kind = EdgeKind::DerivedFrom;
  q.limit = kProvenanceLimit;
  auto r = with_listing(engine, region,
                        [&](database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                            const core::CancelToken* cancel) -> MemStatus {
                          return run_edge_query(db, conn, handle, q, RowShape::Provenance, cancel,
                                                [&](std::span<const sql::Value> row) -> MemResult<bool> {
                                                  auto s = value_as_i64(row[0]);
                                                  if (!s) return mem_fail(std::move(s.error()));
                                                  auto d = value_as_i64(row[1]);
                                                  if (!d) return mem_fail(std::move(d.error()));
                                                  out.emplace_back(*s, *d);
                                                  return out.size() < q.limit;
                                                });
                        });
  if (!r) return mem_fail(std::move(r.error()));
  return out;
}

}  // namespace quorvel::mem
