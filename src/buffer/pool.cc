#include "buffer/pool.h"

#include <array>
#include <span>

#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/page.h"

namespace quorvel::buffer {

using page::Page;
using page::PageRef;

core::DbResult<PageRef> open_stored_page(core::PageId id, const std::uint8_t* stored,
                                         const crypto::PageCipher& cipher) {
  // Decryption writes every byte of the body, and a body that fails is dropped.
  PageRef body = PageRef::allocate_uninitialized();
  if (!body) return core::fail(page::out_of_memory_error());
  if (!body.unique()) return core::fail(page::internal_error("fresh page Arc is unique"));
  std::uint8_t* out = body.mutable_body();
  if (auto r = cipher.decrypt_page(id, crypto::StoredPageSpan(stored, crypto::kStoredPageSize),
                                   std::span<std::uint8_t, crypto::kPageBodySize>(out, crypto::kPageBodySize));
      !r) {
    return core::fail(r.error());
  }
  if (Page::compute_checksum(out) != Page::checksum(out)) return core::fail(core::DbError::checksum_mismatch(id));
  if (auto v = Page::validate(out, id); !v) return core::fail(v.error());
  return body;
}

core::DbResult<PageRef> fetch_page(io::PageIo& backend, core::PageId id, const crypto::PageCipher& cipher) {
  std::array<std::uint8_t, crypto::kStoredPageSize> stored;  // filled by the read, or not used
  if (auto r = backend.read_page(page::page_file_offset(id), stored); !r) return core::fail(r.error());
  return open_stored_page(id, stored.data(), cipher);
}

}  // namespace quorvel::buffer
