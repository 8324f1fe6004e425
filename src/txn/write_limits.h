#pragma once
// Entry limits the write paths share.
#include <cstddef>

#include "core/db_error.h"
#include "page/page.h"

namespace quorvel::txn {

// Longest key a table takes; values longer than kInlineThreshold bytes go to
// an overflow chain.
inline constexpr std::size_t kMaxKeyLength = 2048;
inline constexpr std::size_t kInlineThreshold = 1920;

// The internal error of a lookup that must find its key and did not.
inline core::DbError no_entry() { return page::internal_error("no entry found for key"); }

}  // namespace quorvel::txn
