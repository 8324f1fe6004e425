/*
 * Turns a passphrase and a 16-byte salt into a 32-byte key, through OpenSSL for PBKDF2 or the
 * Argon2 library for Argon2id. Costs are checked before any expensive work starts, and for Argon2
 * the working memory is also compared with what the machine or its cgroup allows. That memory is
 * allocated here and passed to the library through thread-local variables, which are set just
 * before the call and cleared right after it. Costs read from a stored file should go through the
 * separate limit check first, since the derivation itself does not apply that limit.
 */
#include "crypto/kdf.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace quorvel::crypto {
namespace {

using core::DbError;
using core::IoErrorKind;

std::unexpected<DbError> invalid(std::string msg) {
  return core::fail(DbError::io(core::io_error_from_string(IoErrorKind::InvalidInput, std::move(msg))));
}
std::unexpected<DbError> out_of_memory(std::string msg) {
  return core::fail(DbError::io(core::io_error_from_string(IoErrorKind::OutOfMemory, std::move(msg))));
}

// A cgroup limit in bytes from a file holding a number or "max".
std::optional<std::uint64_t> read_limit(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  // A missing file, an empty one and "max" all count as no limit, so the caller can probe paths
  // that may not exist.
  if (!f || !(f >> s) || s == "max") return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // The whole token must be a number: "4096x" is refused rather than read as 4096. Zero also
  // counts as no limit.
  if (end == s.c_str() || *end != '\0' || v == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  std::optional<std::uint64_t> best;
  const auto take = [&](std::optional<std::uint64_t> v) {
    // Keeps the smallest limit found, so the order of the probes does not matter.
    if (v && (!best || *v < *best)) best = v;
  };
  // cgroup v2: the process's own group ("0::/path"), then the root of the mount.
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) {
      const std::string rel = line.substr(3);
      // The root group is skipped here because its path is read below anyway. A line "0::/app"
      // leads to /sys/fs/cgroup/app/memory.max.
      if (!rel.empty() && rel != "/") take(read_limit("/sys/fs/cgroup" + rel + "/memory.max"));
    }
  }
  take(read_limit("/sys/fs/cgroup/memory.max"));
  // cgroup v1 reports "no limit" as a huge number, which never lowers anything.
  take(read_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  return best;
}

// Hands the pre-allocated working memory to the Argon2 library, which asks for
// it through a callback without a user pointer.
thread_local std::uint8_t* tl_argon2_memory = nullptr;
thread_local std::size_t tl_argon2_size = 0;

int argon2_take_memory(std::uint8_t** memory, std::size_t bytes) {
  // The size must match exactly what the library computed from its own rounding; a mismatch fails
  // the derivation instead of letting it run past the buffer.
  if (tl_argon2_memory == nullptr || bytes != tl_argon2_size) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = tl_argon2_memory;
  return ARGON2_OK;
}
// Does nothing because derive_kek_argon2id owns the memory; freeing it here as well would be a
// double free.
void argon2_keep_memory(std::uint8_t*, std::size_t) {}

std::string argon2_message(int code) {
  switch (code) {
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_INCORRECT_TYPE: return "algorithm identifier invalid";
    case ARGON2_SECRET_TOO_LONG: return "key ID is too long";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_LANES_TOO_FEW: return "not enough threads";
    default: return argon2_error_message(code);
  }
}

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

// For example, 4194304 pages of 4096 bytes give 16 GiB, and a cgroup limit of 2 GiB lowers the
// result to 2 GiB. An unknown page count, or a product that overflows, gives no value, and the
// caller then skips its check.
std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &total) ||
      total == 0)
    return std::nullopt;
  if (const auto limit = cgroup_memory_limit(); limit && *limit < total) total = *limit;
  return total;
}

core::DbStatus check_stored_kdf_costs(std::uint8_t kdf_id, std::uint32_t memory_kib, std::uint32_t memory_limit_kib,
                                      std::string_view file) {
  // With PBKDF2 the first cost is an iteration count, not KiB. Comparing it would refuse even the
  // minimum of 600000 against the default limit of 131072.
  if (kdf_id != kKdfArgon2id || memory_kib <= memory_limit_kib) return {};
  return invalid(fmt::format("{} asks for {} KiB of Argon2 memory, above the limit of {} KiB: the file may be damaged "
                             "(raise the KDF memory limit to open it anyway)",
                             file, memory_kib, memory_limit_kib));
}

core::DbResult<Key32> derive_kek_pbkdf2(Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                        std::uint32_t iterations) {
  // These bounds also keep the count within the int that OpenSSL takes.
  if (iterations < kPbkdf2MinIterations)
    return invalid(fmt::format("PBKDF2 iterations too low: {} (minimum {})", iterations, kPbkdf2MinIterations));
  if (iterations > kPbkdf2MaxIterations)
    return invalid(fmt::format("PBKDF2 iterations too high: {} (maximum {})", iterations, kPbkdf2MaxIterations));
  Key32 kek;
  // An empty span may carry a null pointer, so an empty passphrase is passed as a valid pointer
  // with length 0.
  static const char kEmpty = 0;
  const char* pw = passphrase.empty() ? &kEmpty : reinterpret_cast<const char*>(passphrase.data());
  // HMAC hashes a passphrase longer than its block size first, as required.
  if (passphrase.size() > static_cast<std::size_t>(INT32_MAX) ||
      PKCS5_PBKDF2_HMAC(pw, static_cast<int>(passphrase.size()), salt.data(), 16, static_cast<int>(iterations),
                        EVP_sha256(), 32, kek.data()) != 1) {
    kek.wipe();
    return invalid("PBKDF2 derivation failed");
  }
  return kek;
}

core::DbResult<Key32> derive_kek_argon2id(Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                          std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  if (t > kArgon2MaxPasses)
    return invalid(fmt::format("Argon2 time cost too high: {} (maximum {})", t, kArgon2MaxPasses));
  if (p > kArgon2MaxLanes)
    return invalid(fmt::format("Argon2 parallelism too high: {} (maximum {})", p, kArgon2MaxLanes));
  // Argon2 needs at least 8 blocks of 1 KiB per lane. The product is taken in 64 bits, so a large
  // p cannot wrap around and pass.
  if (m < 8 || static_cast<std::uint64_t>(m) < 8ull * p) return invalid("memory cost is too small");
  if (t == 0) return invalid("time cost is too small");
  // Must come before the division by 4 * p below; the memory check above lets p = 0 through once m
  // is 8 or more.
  if (p == 0) return invalid("not enough threads");

  // Blocks rounded down to a whole number per lane and sync point (4 per lane).
  const std::uint64_t blocks = 4ull * p * (m / (4ull * p));
  // With m = 100 and p = 4 the division gives 6, so blocks is 96 and working is 98304 bytes. This
  // must equal the library's own figure, or argon2_take_memory refuses the request.
  const std::uint64_t working = blocks * 1024;
  if (const auto phys = physical_memory_bytes(); phys && working > *phys)
    return out_of_memory(fmt::format("Argon2 memory cost of {} MiB exceeds this machine's {} MiB of physical memory",
                                     working / kMiB, *phys / kMiB));

  // The size is a multiple of 1024, which meets the rule that aligned_alloc sizes be a multiple of
  // the alignment.
  void* mem = std::aligned_alloc(64, working);
  if (mem == nullptr)
    return out_of_memory(fmt::format("Argon2 memory cost of {} MiB cannot be allocated", working / kMiB));
  // From here on the release object wipes and frees the block on every return, whether the
  // derivation succeeds or not.
  std::memset(mem, 0, working);
  struct Release {
    void* p;
    std::size_t n;
    ~Release() {
      zeroize_bytes(p, n);
      std::free(p);
    }
  } release{mem, working};

  // The library's length field has 32 bits; a longer passphrase would be cut short by the cast
  // below.
  if (passphrase.size() > 0xFFFFFFFFull) return invalid("password is too long");

  Key32 kek;
  argon2_context ctx{};
  ctx.out = kek.data();
  ctx.outlen = 32;
  ctx.pwd = const_cast<std::uint8_t*>(passphrase.data());
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = 16;
  ctx.t_cost = t;
  ctx.m_cost = m;
  // The lane count is part of the Argon2 result, so changing it gives a different key. The thread
  // count only affects scheduling.
  ctx.lanes = p;
  ctx.threads = 1;  // every lane on the calling thread
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = argon2_take_memory;
  ctx.free_cbk = argon2_keep_memory;
  // The default flags do not ask the library to clear the password, which matters because pwd
  // points at the caller's const bytes.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  tl_argon2_memory = static_cast<std::uint8_t*>(mem);
  tl_argon2_size = working;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Cleared before release frees the block, so no later callback on this thread can pick up a
  // dangling pointer.
  tl_argon2_memory = nullptr;
  tl_argon2_size = 0;
  if (rc != ARGON2_OK) {
    kek.wipe();
    return invalid(argon2_message(rc));
  }
  return kek;
}

// The meaning of the costs depends on the KDF: PBKDF2 takes the first as its iteration count and
// ignores the other two, while Argon2id reads memory in KiB, passes and lanes.
core::DbResult<Key32> derive_kek(bool is_pbkdf2, Passphrase passphrase, std::span<const std::uint8_t, 16> salt,
                                 std::uint32_t first_cost, std::uint32_t second_cost, std::uint32_t third_cost) {
  if (is_pbkdf2) return derive_kek_pbkdf2(passphrase, salt, first_cost);
  return derive_kek_argon2id(passphrase, salt, first_cost, second_cost, third_cost);
}

}  // namespace quorvel::crypto
