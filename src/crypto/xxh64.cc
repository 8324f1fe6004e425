/*
 * Hands a byte span or a table name to xxHash's one-shot XXH64, cutting the name hash to 32 bits.
 */
#include "crypto/xxh64.h"

#include <xxhash.h>

namespace quorvel::crypto {

std::uint64_t xxh64(std::span<const std::uint8_t> data, std::uint64_t seed) noexcept {
  return XXH64(data.data(), data.size(), seed);
}

std::uint32_t table_name_hash(std::string_view name) noexcept {
  return static_cast<std::uint32_t>(XXH64(name.data(), name.size(), kTableNameHashSeed));
}

}  // namespace quorvel::crypto
