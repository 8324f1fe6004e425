#pragma once
// Page fetch: read a stored page, authenticate and decrypt it, check its
// checksum and structure, and hand it out as a shared body.
#include <span>

#include "core/db_error.h"
#include "page/page_ref.h"

namespace quorvel::crypto {
class PageCipher;
}
namespace quorvel::io {
class PageIo;
}

namespace quorvel::buffer {

// Reads, verifies and checks page `id`; the result is not cached here.
core::DbResult<page::PageRef> fetch_page(io::PageIo& backend, core::PageId id, const crypto::PageCipher& cipher);

// Pages first, first + 1, ... (out.size() of them), read from the backend in
// a few large reads and opened in order as fetch_page opens each, under one
// key schedule. Stops at the first page that fails and returns its error, the
// one fetch_page gives for that page; out[i] holds each page before it. Not
// cached here either.
core::DbStatus fetch_page_run(io::PageIo& backend, core::PageId first, std::span<page::PageRef> out,
                              const crypto::PageCipher& cipher);

// The same steps on a stored page already in memory (used by the fetch above).
core::DbResult<page::PageRef> open_stored_page(core::PageId id, const std::uint8_t* stored,
                                               const crypto::PageCipher& cipher);

}  // namespace quorvel::buffer
