/*
 * Turns index persistence results into fresh Python dicts, sending digests through one shared
 * bytes conversion so that both dicts show them alike; since it creates Python objects, callers
 * must hold the interpreter lock.
 */
#include "python/ann_dicts.h"

namespace nb = nanobind;

namespace quorvel::python {

nb::bytes digest_bytes(std::span<const std::uint8_t> d) {
  return nb::bytes(reinterpret_cast<const char*>(d.data()), d.size());
}

nb::dict segment_manifest_to_dict(const vector::AnnPersistManifest& m) {
  nb::dict d;
  d["segment_b3"] = digest_bytes(m.segment_digest);
  d["content_fingerprint"] = digest_bytes(m.content_fingerprint);
  d["n"] = m.n;
  d["dim"] = m.dim;
  d["metric_tag"] = m.metric_tag;
  d["chunk_count"] = m.chunk_count;
  return d;
}

nb::dict ann_source_dict(bool loaded, std::span<const std::uint8_t> segment_digest,
                         const std::optional<std::string>& refusal) {
  nb::dict d;
  if (loaded) {
    d["source"] = "loaded";
    d["segment_b3"] = digest_bytes(segment_digest);
  } else {
    d["source"] = "built";
    // The length goes along with the pointer, so a text with an embedded NUL is not cut short.
    if (refusal) d["refusal"] = nb::str(refusal->data(), refusal->size());
    else d["refusal"] = nb::none();
  }
  return d;
}

}  // namespace quorvel::python
