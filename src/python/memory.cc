// The Memory class: region administration and the reranker slot. Every method
// that runs an engine operation converts its arguments first (with the
// interpreter lock), then runs the operation with the lock released.
#include "python/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mem/core/read_limits.h"
#include "mem/core/statement.h"
#include "mem/migrate/attach.h"
#include "mem/migrate/reembed.h"
#include "python/embedders.h"
#include "python/module_parts.h"
#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

// Dropping this handle may release the last reference to the engine, so the reference is given up
// explicitly instead of being left to member destruction. A handle with no engine has nothing to
// release, and a true result from abandon_if_inherited also ends the destructor before the reset.
PyMemory::~PyMemory() {
  if (!engine_ || abandon_if_inherited(made_in, engine_)) return;
  // The interpreter lock can only be released by a thread that holds it, so this is tested first.
  // On a thread without the lock the block is skipped, and engine_ is released by ordinary member
  // destruction once the body ends, again with no lock held by this thread.
  if (PyGILState_Check() != 0) {
    // Must be declared before the reset: engine teardown then runs with the interpreter lock
    // released, and the lock is taken back at the closing brace. Resetting with the lock held
    // would stall other Python threads for the whole teardown, or deadlock if teardown waited on
    // one of them.
    UnlockedInterpreter unlocked;
    engine_.reset();
  }
}

namespace {

using mem::MemResult;

// Identities of the regions whose stored key state is live, by name; one
// failing row (a dead region key included) fails the whole listing.
MemResult<std::vector<mem::RegionIdentity>> list_regions(mem::MemoryEngine& engine) {
  // Holds its own reference to the database core, so the core outlives the guard and the
  // connection opened from it below.
  const std::shared_ptr<database::DatabaseCore>& db = engine.db();
  // The token is fetched once, and the same one is tested before the connection is opened, before
  // each row is decoded and after the sort. A cancelled listing therefore returns an error and
  // never a partial list.
  const core::CancelTokenPtr cancel = db->active_cancel_token();
  if (auto c = mem::check_cancel(cancel.get()); !c) return mem::mem_fail(std::move(c.error()));
  std::vector<mem::RegionIdentity> out;
  {
    // The guard comes first in this block so that it is destroyed last, after the rows and the
    // connection. The block closes before sorting and budget charging, which work only on the
    // copied identities and need no session.
    mem::EngineSessionGuard guard(*db);
    auto conn = mem::open_connection(db);
    if (!conn) return mem::mem_fail(std::move(conn.error()));
    // The column order is a contract with the loop below: name is read from column 0, and the
    // other seven, from id to rsk_gen, go to decode_region_row as one span in exactly this order.
    // Adding or moving a column means changing the decoder as well. There is no ORDER BY because
    // the result is sorted after the session ends.
    auto rows = mem::query(**conn,
                           "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen "
                           "FROM memory_regions");
    if (!rows) return mem::mem_fail(std::move(rows.error()));
    for (const auto row : std::as_const(rows->rows)) {
      if (auto c = mem::check_cancel(cancel.get()); !c) return mem::mem_fail(std::move(c.error()));
      auto name = mem::value_as_text(row[0]);
      if (!name) return mem::mem_fail(std::move(name.error()));
      // subspan(1) drops the name, so the decoder sees id as its column 0.
      auto region = mem::decode_region_row(row.subspan(1));
      if (!region) return mem::mem_fail(std::move(region.error()));
      // Only encrypted regions have a key to check; plaintext rows go straight to the output. A
      // failed check returns at once and discards the identities gathered so far, so one bad key
      // hides the healthy regions too.
      if (region->encrypted)
        if (auto live = engine.check_region_key_live(*name, *region); !live) return mem::mem_fail(std::move(live.error()));
      // The name is built into an owned std::string because the identity must outlive the row set,
      // which is gone when this block ends. Moving model_id out is fine here because region is not
      // read again in this iteration.
      out.push_back(mem::RegionIdentity{std::string(*name), region->embedding_dim, region->embedding_metric,
                                        region->encrypted, std::move(region->model_id)});
    }
  }
  // Gives callers a stable order whatever order the rows arrived in. The comparison is by bytes,
  // not by locale, so "Zeta" sorts before "alpha".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  if (auto c = mem::check_cancel(cancel.get()); !c) return mem::mem_fail(std::move(c.error()));
  // Charges the variable-length text of the result against the read budget. A region with a 5-byte
  // name and a 12-byte model id costs 5 and then 12 bytes; the fixed-size fields are not charged.
  // A refused charge fails the whole listing, even though the rows have already been read.
  for (const mem::RegionIdentity& id : out) {
    if (auto r = mem::charge_read_budget_bytes(mem::ReadStack::Result, id.name.size()); !r)
      return mem::mem_fail(std::move(r.error()));
    if (auto r = mem::charge_read_budget_bytes(mem::ReadStack::Result, id.model_id.size()); !r)
      return mem::mem_fail(std::move(r.error()));
  }
  return out;
}

// --- region administration

std::int64_t create_region(const PyMemory& self, nb::handle name_obj, nb::handle embedder_obj) {
  // Both arguments become C++ values here, while the interpreter lock is held, because the Python
  // handles must not be touched inside the engine call. The name is converted first, so a bad name
  // is reported before the embedder is looked at.
  std::string name = str_arg(name_obj, "name");
  mem::EmbedderPtr embedder = py_to_embedder(embedder_obj, self.engine()->db());
  // The lambda captures the locals by reference and moves the embedder out, so it is good for one
  // run only: a second run would hand the engine an emptied pointer.
  return call_engine(self, [&](mem::MemoryEngine& e) { return e.create_region(name, std::move(embedder)); });
}

// Follows the same path as create_region and differs only in the engine call. The wrapper does not
// look at whether the database has region keys; any refusal on that ground has to come from the
// engine and is reported through call_engine.
std::int64_t create_encrypted_region(const PyMemory& self, nb::handle name_obj, nb::handle embedder_obj) {
  std::string name = str_arg(name_obj, "name");
  mem::EmbedderPtr embedder = py_to_embedder(embedder_obj, self.engine()->db());
  return call_engine(self,
                     [&](mem::MemoryEngine& e) { return e.create_encrypted_region(name, std::move(embedder)); });
}

// Works in two phases: list_regions fills plain C++ identities with the interpreter lock released,
// then the Python list is built with the lock held again. Creating Python objects inside the
// engine call would break that split. A database with no regions gives an empty list, not None.
nb::list regions(const PyMemory& self) {
  std::vector<mem::RegionIdentity> ids = call_engine(self, [](mem::MemoryEngine& e) { return list_regions(e); });
  nb::list out;
  for (mem::RegionIdentity& id : ids) out.append(region_identity_to_py(std::move(id)));
  return out;
}

// Looks up a single name through the engine instead of filtering list_regions, so a dead key in
// some other region does not make this call fail the way it fails regions(). An empty optional
// means there is no such identity and becomes None; an error is still raised by call_engine.
nb::object region(const PyMemory& self, nb::handle name_obj) {
  std::string name = str_arg(name_obj, "name");
  std::optional<mem::RegionIdentity> id =
      call_engine(self, [&](mem::MemoryEngine& e) { return e.region_identity(name); });
  if (!id) return nb::none();
  return region_identity_to_py(std::move(*id));
}

// Unlike region creation, which is a method of the engine, attaching is a free function that takes
// the cancel token as an argument, so the lambda has to fetch the token itself. The explicit
// return type gives the early failure and the attach result one common type.
std::int64_t attach_existing_region(const PyMemory& self, nb::handle name_obj, nb::handle embedder_obj) {
  std::string name = str_arg(name_obj, "name");
  mem::EmbedderPtr embedder = py_to_embedder(embedder_obj, self.engine()->db());
  return call_engine(self, [&](mem::MemoryEngine& e) -> mem::MemResult<std::int64_t> {
    // The shared token is kept in a local because only a raw pointer is passed on; the local keeps
    // the token alive until the attach returns.
    const core::CancelTokenPtr token = e.db()->active_cancel_token();
    // Tested before the attach so that an operation already cancelled fails without starting any
    // work.
    if (auto c = mem::check_cancel(token.get()); !c) return mem::mem_fail(std::move(c.error()));
    return mem::attach_existing_region(e, name, std::move(embedder), token.get(), false);
  });
}

// Takes a model id as a string and no embedder, since no vector is computed here: only the
// recorded model changes. When the vectors themselves are wrong, reembed_region is the method to
// use. Python receives None on success.
void reclassify_region(const PyMemory& self, nb::handle name_obj, nb::handle model_obj) {
  std::string name = str_arg(name_obj, "name");
  std::string model_id = str_arg(model_obj, "model_id");
  call_engine(self, [&](mem::MemoryEngine& e) { return mem::reclassify_region(e, name, model_id); });
}

// call_engine is evaluated as the argument of reembed_report_to_py, so the long engine run
// finishes with the interpreter lock released and the report is turned into a Python object only
// after the lock is back.
nb::object reembed_region(const PyMemory& self, nb::handle name_obj, nb::handle embedder_obj) {
  std::string name = str_arg(name_obj, "name");
  mem::EmbedderPtr embedder = py_to_embedder(embedder_obj, self.engine()->db());
  return reembed_report_to_py(
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::reembed_region(e, name, std::move(embedder)); }));
}

// --- reranker slot

void set_reranker(const PyMemory& self, nb::handle reranker_obj, nb::handle strategy_obj, nb::handle rrf_k_obj) {
  // All arguments are converted and checked before the slot is touched, so a call that raises
  // leaves the current reranker in place.
  std::string strategy = str_arg(strategy_obj, "strategy");
  // Narrowing to float comes before the range check, so the check judges the value that is
  // actually stored. For example, 1e-50 is positive as a double but becomes 0 as a float, and is
  // then refused for "rrf".
  const float rrf_k = static_cast<float>(float_arg(rrf_k_obj.ptr(), "rrf_k"));
  const mem::MemoryEnginePtr& engine = self.engine();
  mem::RerankerPtr reranker = py_to_reranker(reranker_obj, engine->db());
  // Makes the strategy name case-insensitive for ASCII letters only, independent of locale: in
  // "RRF", 'R' is 17 past 'A' and becomes 'a' + 17, which is 'r'. The error below quotes the
  // lowered text, so "Mean" is reported as 'mean'.
  for (char& c : strategy)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Left unset on purpose: both accepted names assign it, and any other name raises before it is
  // read.
  mem::RerankStrategy kind;
  if (strategy == "rrf") {
    // The check applies to "rrf" alone, because that is the strategy that uses the damping value.
    // With "replace", an rrf_k of 0 or less is accepted and stored in the setting along with the
    // rest.
    if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f)) raise_value_error("rrf_k must be finite and greater than zero");
    kind = mem::RerankStrategy::Rrf;
  } else if (strategy == "replace") {
    kind = mem::RerankStrategy::Replace;
  } else {
    raise_value_error(fmt::format("unknown rerank strategy '{}' (replace|rrf)", strategy));
  }
  // Declared outside the block so that the old reranker is destroyed last, after the slot's mutex
  // is released and the interpreter lock is held again. The old setting may own a Python object,
  // whose reference count may only be changed under the interpreter lock, and its cleanup should
  // not run while recalls are shut out.
  std::optional<mem::RerankerSetting> previous;
  {
    // Never wait for the slot's lock while holding the interpreter lock: a
    // recall holding it shared may be calling a Python reranker.
    UnlockedInterpreter unlocked;
    // Must come after unlocked: destruction runs in reverse, so the mutex is released before this
    // thread waits for the interpreter lock. In the other order it would wait for the interpreter
    // lock while holding the mutex, and a thread holding the one and wanting the other would
    // deadlock with it. The lock is exclusive, so the swap waits for recalls that hold it shared.
    std::unique_lock lock(engine->reranker_mutex());
    // The exchange installs the new setting and hands the old one out in a single step under the
    // mutex, so readers see either the old setting or the new one, never an empty slot in between.
    previous = std::exchange(engine->reranker_slot(), mem::RerankerSetting{std::move(reranker), kind, rrf_k});
  }
}

// Uses the same lock discipline as set_reranker, but with the function body as the scope, so the
// order of the three locals matters. They unwind as mutex, interpreter lock, then the old setting;
// moving previous below the other two would destroy a Python reranker without the interpreter
// lock. With nothing attached, the call swaps empty for empty and has no effect.
void clear_reranker(const PyMemory& self) {
  const mem::MemoryEnginePtr& engine = self.engine();
  std::optional<mem::RerankerSetting> previous;
  UnlockedInterpreter unlocked;
  std::unique_lock lock(engine->reranker_mutex());
  previous = std::exchange(engine->reranker_slot(), std::nullopt);
}

}  // namespace

// Builds the Python class on the first call and returns the cached object on later ones, so the
// scope argument matters only the first time. No constructor is bound, so Python code cannot
// create a Memory directly; instances come from memory_to_py.
nb::object memory_type(nb::handle scope) {
  static ProcessLifeObject cls;
  if (cls.is_valid()) return cls;
  // Parameters after nb::kw_only() must be passed by name, so their order can change without
  // breaking callers, while the order of those before it is part of the API. The defaults given
  // here are repeated by hand in the signature texts below, for example k=10 for recall but k=4
  // and fetch_k=20 for recall_mmr, so a changed default has to be edited in both places.
  cls = nb::class_<PyMemory>(scope, "Memory",
                             "The memory engine over a `Database`. Obtain via `db.memory()`.\n\nShares the engine's "
                             "database reference and remains usable after the originating\nPython `Database` handle "
                             "closes.",
                             nb::is_final())
            .def("create_region", &create_region, any_arg("name"), any_arg("embedder"))
            .def("create_encrypted_region", &create_encrypted_region, any_arg("name"), any_arg("embedder"))
            .def("regions", &regions)
            .def("region", &region, any_arg("name"))
            .def("attach_existing_region", &attach_existing_region, any_arg("name"), any_arg("embedder"))
            .def("drop_region", &memory_drop_region, any_arg("name"))
            .def("reclassify_region", &reclassify_region, any_arg("name"), any_arg("model_id"))
            .def("reembed_region", &reembed_region, any_arg("name"), any_arg("embedder"))
            .def("remember", &memory_remember, any_arg("region"), any_arg("atom"))
            .def("remember_if_absent_keyed", &memory_remember_if_absent_keyed, any_arg("region"), any_arg("atom"),
                 any_arg("key"))
            .def("remember_if_absent_keyed_batch", &memory_remember_if_absent_keyed_batch, any_arg("region"),
                 any_arg("entries"))
            .def("remember_replacing_keyed", &memory_remember_replacing_keyed, any_arg("region"), any_arg("atom"),
                 any_arg("key"))
            .def("remember_replacing_keyed_batch", &memory_remember_replacing_keyed_batch, any_arg("region"),
                 any_arg("entries"))
            .def("remember_batch", &memory_remember_batch, any_arg("region"), any_arg("atoms"))
            .def("recall", &memory_recall, any_arg("region"), nb::kw_only(), any_arg("text") = nb::none(),
                 any_arg("embedding") = nb::none(), any_arg("k") = 10, any_arg("kinds") = nb::none(),
                 any_arg("options") = nb::none())
            .def("preflight_mmr", &memory_preflight_mmr, any_arg("region"), nb::kw_only(), any_arg("k") = 4,
                 any_arg("fetch_k") = 20, any_arg("lambda_mult") = 0.5)
            .def("recall_mmr", &memory_recall_mmr, any_arg("region"), nb::kw_only(), any_arg("text") = nb::none(),
                 any_arg("embedding") = nb::none(), any_arg("k") = 4, any_arg("fetch_k") = 20,
                 any_arg("lambda_mult") = 0.5, any_arg("kinds") = nb::none(), any_arg("options") = nb::none())
            .def("profile", &memory_profile, any_arg("region"), nb::kw_only(), any_arg("text") = nb::none(),
                 any_arg("embedding") = nb::none(), any_arg("k") = 10, any_arg("kinds") = nb::none(),
                 any_arg("options") = nb::none(), any_arg("edge_limit") = 500)
            .def("fetch", &memory_fetch, any_arg("region"), any_arg("kind"), nb::kw_only(),
                 any_arg("payload_filter") = nb::none(), any_arg("limit") = 100, any_arg("newest") = false,
                 any_arg("after_id") = nb::none())
            .def("fetch_one", &memory_fetch_one, any_arg("region"), any_arg("atom_id"))
            .def("fetch_by_ids", &memory_fetch_by_ids, any_arg("region"), any_arg("ids"))
            .def("count", &memory_count, any_arg("region"), any_arg("kind"))
            .def("link", &memory_link, any_arg("region"), any_arg("src"), any_arg("dst"), any_arg("kind"),
                 any_arg("weight") = 1.0)
            .def("unlink", &memory_unlink, any_arg("region"), any_arg("src"), any_arg("dst"), any_arg("kind"))
            .def("evict", &memory_evict, any_arg("region"), any_arg("policy"))
            .def("forget", &memory_forget, any_arg("region"), any_arg("ids"), any_arg("force") = false,
                 any_arg("cascade_dependents") = false)
            .def("verify", &memory_verify, any_arg("region"), any_arg("ids"))
            .def("update_atom_payload", &memory_update_atom_payload, any_arg("region"), any_arg("atom_id"),
                 any_arg("payload"))
            .def("fetch_last", &memory_fetch_last, any_arg("region"), any_arg("kind"))
            .def("fetch_edges", &memory_fetch_edges, any_arg("region"), nb::kw_only(), any_arg("src") = nb::none(),
                 any_arg("dst") = nb::none(), any_arg("kind") = nb::none(), any_arg("limit") = 1000)
            .def("evolve", &memory_evolve, any_arg("region"), any_arg("atom_id"), any_arg("neighbors"),
                 any_arg("max_distance"))
            .def("summarize", &memory_summarize, any_arg("region"), any_arg("since_micros"), nb::kw_only(),
                 any_arg("after_kind") = nb::none(), any_arg("limit") = 256)
            .def("set_reranker", &set_reranker, any_arg("reranker"), nb::kw_only(), any_arg("strategy") = "rrf",
                 any_arg("rrf_k") = 20.0)
            .def("clear_reranker", &clear_reranker)
            .def("persist_ann_index", &memory_persist_ann_index, any_arg("region"))
            .def("ann_cache_status", &memory_ann_cache_status, any_arg("region"));
  // Each text opens with a signature line, followed by "--" and a blank line. This is the CPython
  // convention that lets inspect and help() separate the signature from the description, so the
  // separator must stay exactly as it is. Entries that end right after it, such as drop_region and
  // count, supply a signature and no description. The first string of a pair has to match a name
  // bound above.
  document_methods(
      cls,
      {
          {"create_region", "create_region($self, name, embedder)\n--\n\nCreate a plaintext region bound to "
                            "`embedder`."},
          {"create_encrypted_region",
           "create_encrypted_region($self, name, embedder)\n--\n\nCreate an encrypted region (per-atom sealing + "
           "crypto-erasure). Requires the\ndatabase to have been opened with `region_keys=True`, on every connect; "
           "an\nin-memory database cannot have region keys and holds plaintext regions only."},
          {"regions", "regions($self)\n--\n\nIdentities for operational regions whose persisted key state is "
                      "live.\n\nNo embedder or attachment is needed, but encrypted rows still authenticate\ntheir "
                      "region-key binding. Use `Database.memory_maintenance().regions()` to\ninventory rows whose "
                      "content key may already be unavailable."},
          {"region", "region($self, name)\n--\n\nOne operational region identity, including its live key-state "
                     "check."},
          {"attach_existing_region", "attach_existing_region($self, name, embedder)\n--\n\nAttach an existing "
                                     "region bound to `embedder`."},
          {"drop_region", "drop_region($self, name)\n--\n\n"},
          {"reclassify_region", "reclassify_region($self, name, model_id)\n--\n\nCorrect persisted model "
                                "provenance without changing vectors. Use only when\nthe vectors are already correct "
                                "and `model_id` is wrong."},
          {"reembed_region",
           "reembed_region($self, name, embedder)\n--\n\nRecompute a region's vectors with a different model, from "
           "the stored text.\n\nFor a store whose vectors are wrong, which is the opposite fault to\n"
           "`reclassify_region`. Atom ids are preserved, so edges, idempotency\nrecords, TTLs, confidence, scores "
           "and access counts all survive; only the\nvectors change, and the `SimilarTo` web is rebuilt over "
           "them.\n\nRefuses rather than converting a region holding atoms that carry a vector\nbut no text, since "
           "no new vector can be computed for those."},
          {"remember",
           "remember($self, region, atom)\n--\n\nRemember one atom (a dict with `kind` + `text`, optional "
           "`embedding`,\n`payload`, `importance`, `confidence`, `created_at`, `expires_at`, `immutable`).\nA "
           "supplied embedding skips passage embedding but is still validated against\nthe region's dimension and "
           "finite-value rules. Returns the atom id."},
          {"remember_if_absent_keyed",
           "remember_if_absent_keyed($self, region, atom, key)\n--\n\nRemember one atom under a non-replacing "
           "idempotency key. An identical\nretry returns the original id with `inserted = false`; changed reuse "
           "of\na live key fails without modifying the stored atom."},
          {"remember_if_absent_keyed_batch",
           "remember_if_absent_keyed_batch($self, region, entries)\n--\n\nStore `(atom, key)` pairs atomically "
           "without replacing any live key.\nOutcomes preserve input order and distinguish inserts from exact "
           "replays."},
          {"remember_replacing_keyed",
           "remember_replacing_keyed($self, region, atom, key)\n--\n\nRemember one atom as the sole occupant of "
           "`key`, superseding whatever atom\nthat key named before. Insert, rebind and the old row's delete "
           "commit\ntogether, so concurrent writers to one key serialize instead of each\ninserting. Returns the "
           "atom's id; an identical retry returns the stored\none untouched. Keys are scoped to `(region, kind)`."},
          {"remember_replacing_keyed_batch",
           "remember_replacing_keyed_batch($self, region, entries)\n--\n\n`remember_replacing_keyed` over `(atom, "
           "key)` pairs in one transaction,\nwhich keeps bulk ingest at one fsync for the batch rather than one "
           "per\natom. Returns their ids, in order. Keys must be distinct within a batch."},
          {"remember_batch", "remember_batch($self, region, atoms)\n--\n\nRemember a list of atom dicts in one "
                             "transaction. Returns their ids."},
          {"recall", "recall($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)\n--\n\n"
                     "Hybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n`embedding`; returns "
                     "the top `k` atoms by fused relevance. `options` is a\n`RecallOptions` with the advanced modifiers "
                     "(payload filter, weights, recency, graph)."},
          {"preflight_mmr", "preflight_mmr($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)\n--\n\nValidate MMR "
                            "limits and the attached region without embedding or reading atoms."},
          {"recall_mmr", "recall_mmr($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, "
                         "kinds=None, options=None)\n--\n\nRecall `fetch_k` candidates from a cosine region, then "
                         "return `k` selected\nby maximal marginal relevance. Graph expansion is not supported."},
          {"profile", "profile($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, "
                      "edge_limit=500)\n--\n\nRecall atoms and return their induced region-local edge subgraph."},
          {"fetch", "fetch($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)"
                    "\n--\n\nNon-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\n"
                    "Always id-ascending; `newest` takes the last `limit` rows, `after_id` pages."},
          {"fetch_one", "fetch_one($self, region, atom_id)\n--\n\n"},
          {"fetch_by_ids", "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order; missing "
                           "atoms are returned as `None`."},
          {"evict", "evict($self, region, policy)\n--\n\nEvict atoms by policy; returns the number removed."},
          {"forget", "forget($self, region, ids, force=False, cascade_dependents=False)\n--\n\nForget atoms, "
                     "optionally including their transitive provenance dependents.\n\nEncrypted regions use "
                     "cryptographic erasure and return its receipt."},
          {"verify", "verify($self, region, ids)\n--\n\nAttest the integrity/origin of atoms (encrypted regions)."},
          {"update_atom_payload", "update_atom_payload($self, region, atom_id, payload)\n--\n\nReplace an atom's "
                                  "JSON payload; returns false for an exact no-op."},
          {"fetch_last", "fetch_last($self, region, kind)\n--\n\nThe most recently created atom of `kind`, if "
                         "any."},
          {"count", "count($self, region, kind)\n--\n\n"},
          {"link", "link($self, region, src, dst, kind, weight=1.0)\n--\n\nLink two atoms with a typed edge "
                   "(causes/contradicts/refines/precedes/\nsupersedes/derived_from/depends_on/similar_to)."},
          {"unlink", "unlink($self, region, src, dst, kind)\n--\n\nRemove one exact typed edge. Returns false when "
                     "it does not exist."},
          {"fetch_edges", "fetch_edges($self, region, *, src=None, dst=None, kind=None, limit=1000)\n--\n\nRead at "
                          "most `limit` live region-local edges, optionally filtered by\n`src`/`dst`/`kind`; each is "
                          "`{src, dst, kind, weight, evidence}`."},
          {"evolve", "evolve($self, region, atom_id, neighbors, max_distance)\n--\n\nRecompute an atom's "
                     "`similar_to` links by ANN search; returns\n`{links_added, importance}`."},
          {"summarize", "summarize($self, region, since_micros, *, after_kind=None, limit=256)\n--\n\nOne bounded "
                        "kind-summary page since `since_micros`."},
          {"set_reranker",
           "set_reranker($self, reranker, *, strategy=\"rrf\", rrf_k=20.0)\n--\n\nAttach a cross-encoder reranker "
           "applied in `recall` before truncation.\n`reranker` is a built-in `MockReranker` or any object "
           "with\n`model_id` + `rerank_with_cancel(query, passages, cancel_token)`. `strategy`\nis \"rrf\" "
           "(reciprocal-rank fusion, damping `rrf_k`) or \"replace\"."},
          {"clear_reranker", "clear_reranker($self)\n--\n\nDetach the reranker so later `recall`s use linear fusion "
                             "only (the default)."},
          {"persist_ann_index",
           "persist_ann_index($self, region)\n--\n\nFreeze the region's ANN index into a persisted segment so a later "
           "cold\nreopen LOADs it instead of paying the full VEXIL rebuild (encrypted regions\nseal it under an "
           "erasable key). Returns the segment manifest dict."},
          {"ann_cache_status",
           "ann_cache_status($self, region)\n--\n\nHow this region's recall is served: `None` if nothing is cached "
           "yet, else\n`{\"source\": \"loaded\", \"segment_b3\": bytes}` or `{\"source\": \"built\",\n\"refusal\": "
           "str|None}`."},
      });
  finish_class(cls);
  return cls;
}

// Needs memory_type to have run first, because nb::cast fails for a C++ type that has no
// registered Python class. The engine reference is moved into a temporary handle, which nb::cast
// transfers to the new Python object; the temporary is then destroyed here, and the null test in
// the destructor covers the case where its engine has been moved out.
nb::object memory_to_py(mem::MemoryEnginePtr engine) { return nb::cast(PyMemory(std::move(engine))); }

}  // namespace quorvel::python
