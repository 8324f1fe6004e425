// Memory's non-semantic reads: fetch, fetch_one, fetch_by_ids, count,
// fetch_last and summarize.
#include <fmt/format.h>

#include "crypto/secure.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/region_read.h"
#include "mem/recall/fetch.h"
#include "mem/recall/summarize.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// Serves the reads that need no embedding: arguments are converted, the read runs through
// call_engine, and hits, counts or summary pages become Python objects. The methods other than
// Memory.count hand the read to a mem function, whereas Memory.count runs count_atoms, which
// builds its own SQL and looks up atom keys when the region is encrypted. fetch_query_args also
// serves MemoryMaintenance.fetch, so a change to its checks alters both APIs.
nb::object optional_hit_to_py(std::optional<mem::AtomHit> hit) {
  return hit ? atom_hit_to_py(std::move(*hit)) : nb::none();
}

// Live, unexpired atoms of one kind. A plaintext region is counted by one
// aggregate under its pin; an encrypted one under the session lock, a row
// counting only while its atom key is live.
mem::MemResult<std::uint64_t> count_atoms(mem::MemoryEngine& engine, std::string_view region_arg,
                                          const std::string& kind) {
  // `cancel` is a raw pointer into `token`, so `token` has to stay in scope through the last
  // check.
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  const core::CancelToken* cancel = token.get();
  if (auto c = mem::check_cancel(cancel); !c) return mem::mem_fail(std::move(c.error()));
  std::string region;
  auto handle = mem::resolve_region(engine, region_arg, region);
  if (!handle) return mem::mem_fail(std::move(handle.error()));
  const bool sealed = handle->encrypted();
  // Only the table name is formatted in, as SQL cannot bind one; the values are bound. An
  // encrypted region needs its rows, not an aggregate, to check each key. The expiry test is
  // strict: with $3 = 1000 an atom expiring at 1000 is out, one expiring at 1001 is counted, and
  // NULL never expires.
  const std::string sql =
      (sealed ? fmt::format("SELECT id, key_slot, key_gen FROM {}", handle->atom_table)
              : fmt::format("SELECT COUNT(*) FROM {}", handle->atom_table)) +
      " WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3)";
  // The order follows $1 to $3. The clock is read once, so all rows are judged against the same
  // moment.
  const sql::Value params[3] = {sql::Value::integer(handle->region_id), sql::Value::text(kind),
                                sql::Value::timestamp(mem::now_micros())};
  auto n = mem::run_region_read(engine, region, *handle, [&](sql::Connection& conn) -> mem::MemResult<std::uint64_t> {
    auto rows = mem::query(conn, sql, params);
    if (!rows) return mem::mem_fail(std::move(rows.error()));
    const sql::RowTable& table = rows->rows;
    if (!sealed) {
      // The emptiness tests must come first, since they keep row(0) and its first cell from being
      // read when absent. The message below repeats them for the same reason.
      if (table.empty() || table.row(0).empty() || !table.row(0)[0].is(sql::ValueKind::Integer))
        return mem::fail_invalid(fmt::format("COUNT returned no integer: {}",
                                             table.empty() || table.row(0).empty() ? std::string("None")
                                                                                   : table.row(0)[0].debug()));
      return static_cast<std::uint64_t>(table.row(0)[0].as_integer());
    }
    // 1 and 2 are the columns of key_slot and key_gen in the SELECT above, counted from 0;
    // reordering that list means changing them too.
    auto keys = mem::read_live_atom_keys(table, *engine.db(), 1, 2);
    if (!keys) return mem::mem_fail(std::move(keys.error()));
    std::uint64_t live = 0;
    mem::MemStatus status{};
    // Five rows of which two have no live key count as 3. On cancellation the loop breaks and does
    // not return, so that the keys are still wiped below.
    for (const auto& key : *keys) {
      status = mem::check_cancel(cancel);
      if (!status) break;
      if (key) ++live;
    }
    // Wipes every key that was read, including those not reached before a break. The status is
    // examined only afterwards; returning earlier would leave key bytes in released memory.
    for (auto& key : *keys)
      if (key) crypto::zeroize_bytes(key->data(), key->size());
    if (!status) return mem::mem_fail(std::move(status.error()));
    return live;
  });
  if (!n) return n;
  // Checked once more, so a cancellation that came in during the read fails the call and the count
  // is discarded.
  if (auto c = mem::check_cancel(cancel); !c) return mem::mem_fail(std::move(c.error()));
  return n;
}

}  // namespace

// The conversion order decides which error is seen: a bad limit is reported before a bad
// payload_filter.
mem::FetchQuery fetch_query_args(std::optional<std::string> kind, nb::handle filter_obj, nb::handle limit_obj,
                                 nb::handle newest_obj, nb::handle after_obj) {
  mem::FetchQuery q;
  q.kind = std::move(kind);
  q.limit = unsigned_arg(limit_obj.ptr(), "limit", UINT64_MAX);
  // As strict as bool_arg: `newest=1` is refused.
  if (!PyBool_Check(newest_obj.ptr())) argument_type_error("newest", "bool");
  q.newest = newest_obj.ptr() == Py_True;
  // None leaves after_id unset, which is not the same as 0, an id like any other.
  if (!after_obj.is_none()) q.after_id = signed_arg(after_obj.ptr(), "after_id");
  if (!filter_obj.is_none()) q.payload_filter = py_to_json_value(filter_obj);
  return q;
}

nb::list memory_fetch(const PyMemory& self, nb::handle region_obj, nb::handle kind_obj, nb::handle filter_obj,
                      nb::handle limit_obj, nb::handle newest_obj, nb::handle after_obj) {
  const std::string region = str_arg(region_obj, "region");
  std::string kind = str_arg(kind_obj, "kind");
  const mem::FetchQuery q = fetch_query_args(std::move(kind), filter_obj, limit_obj, newest_obj, after_obj);
  return hits_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch(e, region, q); }));
}

nb::object memory_fetch_one(const PyMemory& self, nb::handle region_obj, nb::handle id_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t id = signed_arg(id_obj.ptr(), "atom_id");
  // An atom that is not found gives None, while a failed read raises.
  return optional_hit_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_one(e, region, id); }));
}

nb::list memory_fetch_by_ids(const PyMemory& self, nb::handle region_obj, nb::handle ids_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::vector<std::int64_t> ids = atom_ids_arg(ids_obj, "ids");
  return optional_hits_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_by_ids(e, region, ids); }));
}

nb::object memory_fetch_last(const PyMemory& self, nb::handle region_obj, nb::handle kind_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::string kind = str_arg(kind_obj, "kind");
  return optional_hit_to_py(
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_last(e, region, kind); }));
}

std::uint64_t memory_count(const PyMemory& self, nb::handle region_obj, nb::handle kind_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::string kind = str_arg(kind_obj, "kind");
  return call_engine(self, [&](mem::MemoryEngine& e) { return count_atoms(e, region, kind); });
}

nb::dict memory_summarize(const PyMemory& self, nb::handle region_obj, nb::handle since_obj, nb::handle after_obj,
                          nb::handle limit_obj) {
  const std::string region = str_arg(region_obj, "region");
  mem::SummaryRequest request;
  request.since_micros = signed_arg(since_obj.ptr(), "since_micros");
  // None leaves after_kind unset. A page's next_after_kind is likewise a value or None, so it can
  // be passed back here.
  if (!after_obj.is_none()) request.after_kind = str_arg(after_obj, "after_kind");
  request.limit = unsigned_arg(limit_obj.ptr(), "limit", UINT64_MAX);
  // The page is complete in C++ before any dict is built, so the conversion below needs no further
  // engine access.
  mem::SummaryPage page = call_engine(self, [&](mem::MemoryEngine& e) { return mem::summarize(e, region, request); });
  nb::list kinds;
  for (const mem::KindSummary& k : page.kinds) {
    nb::dict d;
    d["kind"] = k.kind;
    d["count"] = k.count;
    d["earliest"] = k.earliest;
    d["latest"] = k.latest;
    d["avg_importance"] = static_cast<double>(k.avg_importance);
    d["avg_confidence"] = static_cast<double>(k.avg_confidence);
    kinds.append(std::move(d));
  }
  nb::dict out;
  out["total"] = page.total;
  out["kinds"] = std::move(kinds);
  out["next_after_kind"] = page.next_after_kind ? nb::cast(*page.next_after_kind) : nb::none();
  return out;
}

}  // namespace quorvel::python
