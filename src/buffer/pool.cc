#include "buffer/pool.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/page.h"

namespace quorvel::buffer {

using page::Page;
using page::PageRef;

namespace {

// The checks of a body just decrypted (into `body`, which decryption wrote
// whole): its checksum, then its structure.
core::DbResult<PageRef> check_opened_page(core::PageId id, PageRef body) {
  const std::uint8_t* out = body.body();
  if (Page::compute_checksum(out) != Page::checksum(out)) return core::fail(core::DbError::checksum_mismatch(id));
  if (auto v = Page::validate(out, id); !v) return core::fail(v.error());
  return body;
}

// Opens a stored page with `decrypt(id, stored, body)`, which checks the tag
// before it writes the body.
template <class Decrypt>
core::DbResult<PageRef> open_stored_page_with(core::PageId id, const std::uint8_t* stored, Decrypt&& decrypt) {
  // Decryption writes every byte of the body, and a body that fails is dropped.
  PageRef body = PageRef::allocate_uninitialized();
  if (!body) return core::fail(page::out_of_memory_error());
  if (!body.unique()) return core::fail(page::internal_error("fresh page Arc is unique"));
  if (auto r = decrypt(id, crypto::StoredPageSpan(stored, crypto::kStoredPageSize),
                       std::span<std::uint8_t, crypto::kPageBodySize>(body.mutable_body(), crypto::kPageBodySize));
      !r) {
    return core::fail(r.error());
  }
  return check_opened_page(id, std::move(body));
}

// Pages a run reads at once: 64 KiB, so a read's pages are still in the
// second-level cache when they are authenticated and decrypted.
constexpr std::size_t kRunReadPages = 8;

}  // namespace

core::DbResult<PageRef> open_stored_page(core::PageId id, const std::uint8_t* stored,
                                         const crypto::PageCipher& cipher) {
  return open_stored_page_with(id, stored, [&](auto... a) { return cipher.decrypt_page(a...); });
}

core::DbResult<PageRef> fetch_page(io::PageIo& backend, core::PageId id, const crypto::PageCipher& cipher) {
  std::array<std::uint8_t, crypto::kStoredPageSize> stored;  // filled by the read, or not used
  if (auto r = backend.read_page(page::page_file_offset(id), stored); !r) return core::fail(r.error());
  return open_stored_page(id, stored.data(), cipher);
}

core::DbStatus fetch_page_run(io::PageIo& backend, core::PageId first, std::span<PageRef> out,
                              const crypto::PageCipher& cipher) {
  // Reused by every run on this thread: ciphertext only, nothing to wipe.
  thread_local std::vector<std::uint8_t> stored;
  crypto::PageRunDecryptor decryptor(cipher);
  auto decrypt = [&](auto... a) { return decryptor.decrypt_page(a...); };
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min(kRunReadPages, out.size() - at);
    const core::PageId id = first + static_cast<core::PageId>(at);
    if (stored.size() < n * crypto::kStoredPageSize) stored.resize(kRunReadPages * crypto::kStoredPageSize);
    if (auto r = backend.read_at(page::page_file_offset(id), std::span(stored.data(), n * crypto::kStoredPageSize));
        !r) {
      // The pages one by one, so the error is the first page's own.
      for (std::size_t i = 0; i < n; ++i) {
        auto pg = fetch_page(backend, id + static_cast<core::PageId>(i), cipher);
        if (!pg) return core::fail(pg.error());
        out[at + i] = std::move(*pg);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        auto pg = open_stored_page_with(id + static_cast<core::PageId>(i),
                                        stored.data() + i * crypto::kStoredPageSize, decrypt);
        if (!pg) return core::fail(pg.error());
        out[at + i] = std::move(*pg);
      }
    }
    at += n;
  }
  return {};
}

}  // namespace quorvel::buffer
