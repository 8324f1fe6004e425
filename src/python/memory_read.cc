// Memory's non-semantic reads: fetch, fetch_one, fetch_by_ids, fetch_last.
#include "mem/fetch.h"
#include "python/memory.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

nb::list hits_to_py(std::vector<mem::AtomHit> hits) {
  nb::list out;
  for (mem::AtomHit& h : hits) out.append(atom_hit_to_py(std::move(h)));
  return out;
}

nb::object optional_hit_to_py(std::optional<mem::AtomHit> hit) {
  return hit ? atom_hit_to_py(std::move(*hit)) : nb::none();
}

}  // namespace

nb::list memory_fetch(const PyMemory& self, nb::handle region_obj, nb::handle kind_obj, nb::handle filter_obj,
                      nb::handle limit_obj, nb::handle newest_obj, nb::handle after_obj) {
  mem::FetchQuery q;
  const std::string region = str_arg(region_obj, "region");
  q.kind = str_arg(kind_obj, "kind");
  q.limit = unsigned_arg(limit_obj.ptr(), "limit", UINT64_MAX);
  if (!PyBool_Check(newest_obj.ptr())) argument_type_error("newest", "bool");
  q.newest = newest_obj.ptr() == Py_True;
  if (!after_obj.is_none()) q.after_id = signed_arg(after_obj.ptr(), "after_id");
  if (!filter_obj.is_none()) q.payload_filter = py_to_json_value(filter_obj);
  return hits_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch(e, region, q); }));
}

nb::object memory_fetch_one(const PyMemory& self, nb::handle region_obj, nb::handle id_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::int64_t id = signed_arg(id_obj.ptr(), "atom_id");
  return optional_hit_to_py(call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_one(e, region, id); }));
}

nb::list memory_fetch_by_ids(const PyMemory& self, nb::handle region_obj, nb::handle ids_obj) {
  const std::string region = str_arg(region_obj, "region");
  std::vector<std::int64_t> ids;
  for (const nb::object& item : sequence_items(ids_obj, "ids")) ids.push_back(signed_arg(item.ptr(), "ids"));
  std::vector<std::optional<mem::AtomHit>> hits =
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_by_ids(e, region, ids); });
  nb::list out;
  for (std::optional<mem::AtomHit>& h : hits) out.append(optional_hit_to_py(std::move(h)));
  return out;
}

nb::object memory_fetch_last(const PyMemory& self, nb::handle region_obj, nb::handle kind_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::string kind = str_arg(kind_obj, "kind");
  return optional_hit_to_py(
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::fetch_last(e, region, kind); }));
}

}  // namespace quorvel::python
