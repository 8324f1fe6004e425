#pragma once
// Page and transaction identifiers shared by every storage layer.
#include <cstdint>
#include <string>

namespace quorvel::core {

using PageId = std::uint32_t;  // shown as "page:{}"
using TxnId = std::uint64_t;   // shown as "txn:{}"

// Never names a page; marks an empty page field (catalog root, list heads).
inline constexpr PageId kNoPage = 0xFFFFFFFFu;

std::string page_id_text(PageId id);
std::string txn_id_text(TxnId id);

}  // namespace quorvel::core
