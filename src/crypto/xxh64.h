#pragma once
// XXH64 checksums: page bodies and commit slots (seed 0), table-name hashes.
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

std::uint64_t xxh64(std::span<const std::uint8_t> data, std::uint64_t seed = 0) noexcept;

// "tabl" read as a big-endian number.
inline constexpr std::uint64_t kTableNameHashSeed = 0x7461626Cull;

// Low 32 bits of XXH64(name, kTableNameHashSeed).
std::uint32_t table_name_hash(std::string_view name) noexcept;

}  // namespace quorvel::crypto
