#pragma once
// The frame every read of one region runs in: under the session lock a
// fresh connection and a revalidated handle; then a plaintext region is
// pinned and read with the lock released, while an encrypted region is read
// under the lock, so that no key erasure runs between its key reads and its
// openings. A region found gone leaves the registry.
#include <string>
#include <string_view>
#include <utility>

#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"

namespace quorvel::mem {

// `body(sql::Connection&)` returns a MemResult.
template <class F>
auto run_region_read(MemoryEngine& engine, std::string_view region, const RegionHandle& handle, F&& body)
    -> decltype(body(std::declval<sql::Connection&>())) {
  // A long holder of the session lock (a sealed persist, a re-embedding
  // batch) is waited for, unless the caller's token trips meanwhile.
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  EngineSessionGuard guard(*engine.db(), token.get());
  if (auto w = guard.wait_status(); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  if (auto r = handle.revalidate(engine, **conn, region, false); !r) {
    detach_stale_region_after_error(engine, region, handle.region_id, r.error(), guard);
    return mem_fail(std::move(r.error()));
  }
  if (handle.encrypted()) {
    auto out = body(**conn);
    conn->reset();
    if (!out) detach_stale_region_after_error(engine, region, handle.region_id, out.error(), guard);
    return out;
  }
  database::RegionPinGuard pin = engine.db()->pin_region(handle.region_id);
  guard.release();
  auto out = body(**conn);
  if (!out && out.error().is(MemError::Kind::RegionNotFound)) (void)engine.registry().remove(region, handle.region_id);
  return out;
}

// The attached handle of a region name as typed (folded here).
inline MemResult<RegionHandle> resolve_region(MemoryEngine& engine, std::string_view region, std::string& folded) {
  folded = fold_region_name(region);
  return engine.attached_region(folded);
}

// How a read of one region starts: the caller's cancel token, checked once,
// and the region's attached handle under its folded name.
struct RegionReadStart {
  core::CancelTokenPtr token;
  std::string name;
  RegionHandle handle;
  const core::CancelToken* cancel() const noexcept { return token.get(); }
};

inline MemResult<RegionReadStart> start_region_read(MemoryEngine& engine, std::string_view region) {
  RegionReadStart s;
  s.token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(s.token.get()); !c) return mem_fail(std::move(c.error()));
  auto handle = resolve_region(engine, region, s.name);
  if (!handle) return mem_fail(std::move(handle.error()));
  s.handle = std::move(*handle);
  return s;
}

}  // namespace quorvel::mem
