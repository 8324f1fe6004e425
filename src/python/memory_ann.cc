// Memory's recall-index persistence: persist_ann_index and ann_cache_status.
#include "mem/sealed/sealed_segment.h"
#include "python/ann_dicts.h"
#include "python/memory.h"
#include "python/py_util.h"

namespace nb = nanobind;

namespace quorvel::python {

// Converts the region name while the interpreter lock is held, runs the recall-index operation
// through call_engine without it, and builds the Python result once the lock is back. Persisting
// returns the manifest as a dict, while the status query returns a dict or None.
nb::dict memory_persist_ann_index(const PyMemory& self, nb::handle region_obj) {
  const std::string region = str_arg(region_obj, "region");
  const mem::AnnSegmentManifest m =
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::persist_ann_index(e, region); });
  return segment_manifest_to_dict(m);
}

nb::object memory_ann_cache_status(const PyMemory& self, nb::handle region_obj) {
  const std::string region = str_arg(region_obj, "region");
  const std::optional<mem::AnnCacheReport> report =
      call_engine(self, [&](mem::MemoryEngine& e) { return mem::ann_cache_status(e, region); });
  // No report is a normal answer, not an error.
  if (!report) return nb::none();
  return ann_source_dict(report->loaded, report->segment_b3, report->refusal);
}

}  // namespace quorvel::python
