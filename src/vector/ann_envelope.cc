/*
 * Encodes, decodes and loads the stored form of an ANN index segment. The encoder writes the
 * header fields in a fixed order and ends the record with a BLAKE3 hash over all the bytes before
 * it. The decoder checks that hash first, then reads the same fields in the same order, testing
 * counts against the bytes left before reserving memory for them. The body reader takes a decoded
 * header, because chunk_count tells it what to read and body_digest what the bytes must hash to.
 * It reads chunks through a pipeline whose last stage hashes them in chunk order, then turns the
 * recorded faults into one result.
 */
#include "vector/ann_envelope.h"

#include <fmt/format.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "txn/read_txn.h"
#include "vector/le_bytes.h"
#include "vector/segment.h"

namespace quorvel::vector {

namespace {

// The trailing zero is part of the magic: the decoder compares seven bytes and starts parsing
// after them.
constexpr std::uint8_t kMagic[7] = {'A', 'N', 'N', 'S', 'E', 'G', 0};

// Callers name T explicitly because it fixes the width in the record: a size_t count written as
// put<std::uint64_t> takes eight bytes whatever the platform's size_t is.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  append_le(out, v);
}

// Grows then copies: g++ 12 sees a false overflow in an insert at the end of
// a vector that is still empty (-Wstringop-overflow).
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  // Taken before the resize, since afterwards size() no longer marks where the new bytes start.
  const std::size_t at = out.size();
  out.resize(at + b.size());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

sql::SqlError header_error(std::string_view detail) {
  return sql::SqlError::invalid_value(fmt::format("ANN segment header: {}", detail));
}

// Reads confined to the bytes before the self-hash.
class HeaderReader {
 public:
  explicit HeaderReader(std::span<const std::uint8_t> b) : b_(b) {}
  // Cannot wrap as long as pos_ stays within b_: both get overloads check before they advance, and
  // callers of take must do so themselves.
  std::size_t remaining() const noexcept { return b_.size() - pos_; }
  // Assembles a little-endian integer byte by byte, so the result does not depend on host byte
  // order or alignment: bytes 02 01 read as a uint16 give 0x0102. On a short buffer it returns
  // false and leaves both v and the position unchanged.
  template <class T>
  bool get(T& v) {
    if (remaining() < sizeof(T)) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
    v = static_cast<T>(x);
    pos_ += sizeof(T);
    return true;
  }
  // Overload for fingerprints and digests, which are copied as raw bytes with no byte order
  // applied.
  template <std::size_t N>
  bool get(std::array<std::uint8_t, N>& v) {
    if (remaining() < N) return false;
    std::memcpy(v.data(), b_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  // Does no bounds check: the caller must have compared n with remaining() first. The returned
  // span points into the input and owns nothing.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Copies valid UTF-8 sequences through and replaces each byte that starts none with U+FFFD, moving
// on by one byte only. The bytes C0 80 therefore give two replacement characters, and a valid
// character after a bad byte is kept.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. Zero
    // marks a byte that cannot start a sequence, such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len != 0 && i + len <= b.size();
    for (std::size_t j = 1; valid && j < len; ++j) valid = (b[i + j] & 0xC0) == 0x80;
    if (valid && len > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (b[i + j] & 0x3F);
      // Smallest code point allowed for each length, indexed by len. It rejects overlong forms: C0
      // 80 decodes to 0, below 0x80. The next line also rejects surrogates and values past
      // 0x10FFFF.
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ann_segment_tree_name(std::string_view table) { return fmt::format("__annseg_{}", table); }

// Most significant byte first, so comparing keys as bytes gives the same order as comparing chunk
// numbers: chunk 258 becomes 00 00 01 02.
std::array<std::uint8_t, 4> ann_chunk_key(std::uint32_t chunk) {
  return {static_cast<std::uint8_t>(chunk >> 24), static_cast<std::uint8_t>(chunk >> 16),
          static_cast<std::uint8_t>(chunk >> 8), static_cast<std::uint8_t>(chunk)};
}

// Rounds up, so a partly filled last chunk counts: 1048576 bytes give 1, 1048577 give 2, and an
// empty body gives 0, which read_ann_segment_body refuses.
std::uint32_t ann_chunk_count(std::uint64_t body_len) {
  return static_cast<std::uint32_t>((body_len + kAnnChunkBytes - 1) / kAnnChunkBytes);
}

// The field order and widths here must stay in step with decode_ann_segment_header, which has no
// field tags to go by. Variable parts are written as a count or length followed by their data.
std::vector<std::uint8_t> encode_ann_segment_envelope(const AnnSegmentHeader& h) {
  std::vector<std::uint8_t> out;
  put_bytes(out, kMagic);
  put<std::uint16_t>(out, h.version);
  put_bytes(out, h.config_fingerprint);
  put<std::uint16_t>(out, h.dim);
  put<std::uint8_t>(out, h.metric);
  put<std::uint64_t>(out, h.row_count);
  put<std::uint64_t>(out, h.largest_row_id);
  put<std::uint64_t>(out, h.root_page);
  put<std::uint64_t>(out, h.root_txn);
  put<std::uint32_t>(out, h.vector_column);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(h.filter_columns.size()));
  for (std::uint32_t f : h.filter_columns) put<std::uint32_t>(out, f);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(h.dictionaries.size()));
  for (const AnnDictionary& d : h.dictionaries) {
    put<std::uint64_t>(out, d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      put<std::uint64_t>(out, d[i].size());
      put_bytes(out, d[i]);
      // The code is simply the key's position. It is stored all the same, and the decoder refuses
      // a record where the two differ.
      put<std::uint32_t>(out, static_cast<std::uint32_t>(i));
    }
  }
  put_bytes(out, h.content_fingerprint);
  put_bytes(out, h.body_digest);
  put<std::uint32_t>(out, h.chunk_count);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(h.writer_tag.size()));
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(h.writer_tag.data()), h.writer_tag.size()));
  // Must come after the last field, because the hash covers all that is in out at this point.
  const crypto::Blake3Digest self = crypto::blake3_hash(out);
  put_bytes(out, self);
  return out;
}

sql::SqlResult<AnnSegmentHeader> decode_ann_segment_header(std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string_view d) { return std::unexpected(header_error(d)); };
  // The last 32 bytes are the self-hash. Without this check the subtraction on the next line would
  // wrap for a shorter input.
  if (bytes.size() < 32) return bad("truncated");
  const auto body = bytes.first(bytes.size() - 32);
  const crypto::Blake3Digest self = crypto::blake3_hash(body);
  // Compared before the fields are parsed, so a damaged record is reported as corrupt and not as
  // some odd field error.
  if (!std::equal(self.begin(), self.end(), bytes.end() - 32)) return bad("self-hash mismatch (corrupt)");
  // 39 is the 7 magic bytes plus the 32-byte hash. A shorter body would make the magic comparison
  // and subspan(7) run past its end.
  if (bytes.size() < 39) return bad("truncated");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), body.begin())) return bad("bad magic");
  HeaderReader r(body.subspan(7));
  AnnSegmentHeader h;
  std::uint32_t f = 0;
  if (!r.get(h.version) || !r.get(h.config_fingerprint) || !r.get(h.dim) || !r.get(h.metric) || !r.get(h.row_count) ||
      !r.get(h.largest_row_id) || !r.get(h.root_page) || !r.get(h.root_txn) || !r.get(h.vector_column) || !r.get(f))
    return bad("truncated");
  // Widened to 64 bits so that the product cannot wrap: a count of 0x40000000 times 4 would be 0
  // in 32 bits and pass.
  if (static_cast<std::uint64_t>(f) * 4 > r.remaining()) return bad("filter column count exceeds the header");
  if (ann::try_reserve(h.filter_columns, f)) return bad("filter column count is too large");
  for (std::uint32_t i = 0; i < f; ++i) {
    std::uint32_t c = 0;
    // The result can be ignored, as the check above proved that all f values are present.
    r.get(c);
    h.filter_columns.push_back(c);
  }
  std::uint32_t dcount = 0;
  if (!r.get(dcount)) return bad("truncated");
  if (dcount != f) return bad("dictionary count does not match filter columns");
  // Each dictionary takes at least the 8 bytes of its entry count, which bounds how many can fit.
  if (static_cast<std::uint64_t>(dcount) * 8 > r.remaining()) return bad("dictionary count exceeds the header");
  if (ann::try_reserve(h.dictionaries, dcount)) return bad("dictionary count is too large");
  for (std::uint32_t d = 0; d < dcount; ++d) {
    std::uint64_t e = 0;
    if (!r.get(e)) return bad("truncated");
    // An entry takes at least 12 bytes: 8 for the key length and 4 for the code. Dividing the
    // remaining bytes avoids the overflow that e * 12 could have.
    if (e > r.remaining() / 12) return bad("dictionary entry count exceeds the header");
    AnnDictionary dict;
    if (ann::try_reserve(dict, e)) return bad("dictionary entry count is too large");
    for (std::uint64_t i = 0; i < e; ++i) {
      std::uint64_t k = 0;
      if (!r.get(k)) return bad("truncated");
      // Keeps back 4 bytes for the code after the key: with 10 bytes left a key may have at most
      // 6. This is also the check that take relies on.
      const std::uint64_t room = r.remaining() < 4 ? 0 : r.remaining() - 4;
      if (k > room) return bad("truncated");
      auto key = r.take(static_cast<std::size_t>(k));
      std::uint32_t code = 0;
      if (!r.get(code)) return bad("truncated");
      if (i >= (1ULL << 32)) return bad("dictionary has too many codes");
      // Codes must run 0, 1, 2 and so on, since AnnDictionary keeps no codes and a key's index
      // stands for its code.
      if (code != i) return bad("dictionary codes are not canonical");
      dict.emplace_back(key.begin(), key.end());
    }
    // The views point into the keys held by dict, so dict must not be changed while they are in
    // use.
    std::unordered_set<std::string_view> keys;
    try {
      keys.reserve(dict.size());
    } catch (const std::exception&) {
      return bad("dictionary key set is too large");
    }
    for (const auto& key : dict)
      if (!keys.insert(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())).second)
        return bad("dictionary contains duplicate keys");
    h.dictionaries.push_back(std::move(dict));
  }
  std::uint32_t tag_len = 0;
  if (!r.get(h.content_fingerprint) || !r.get(h.body_digest) || !r.get(h.chunk_count) || !r.get(tag_len) ||
      tag_len > r.remaining())
    return bad("truncated");
  // tag_len counts the stored bytes. The decoded string can differ in length when invalid bytes
  // were replaced.
  h.writer_tag = utf8_lossy(r.take(tag_len));
  // The fields must use up the body exactly, so leftover bytes are refused even though the hash
  // matched.
  if (r.remaining() != 0) return bad("trailing bytes");
  return h;
}

namespace {

// What became of one body chunk.
enum class ChunkFault : std::uint8_t { None, Missing, BadLength, Interrupted };

// Feeds `bytes` to the hasher in 64 KiB steps, polling between them.
bool hash_polled(crypto::Blake3Hasher& h, std::span<const std::uint8_t> bytes, const core::CancelToken* cancel) {
  constexpr std::size_t kStep = 65536;
  for (std::size_t i = 0; i < bytes.size(); i += kStep) {
    if (core::cancelled(cancel)) return false;
    h.update(bytes.subspan(i, std::min(kStep, bytes.size() - i)));
  }
  // Polls once more, so a cancel that arrives during the last update, or with an empty span, still
  // counts.
  return !core::cancelled(cancel);
}

}  // namespace

// Runs in three steps: allocate room for n full chunks, read and hash them in the pipeline, then
// report the lowest fault or check the digest. A SegmentRefusal means the stored data is not
// usable; a SqlError means an interrupt or a failed allocation.
std::expected<ann::WipedBytes, SegmentLoadFailure> read_ann_segment_body(txn::ReadTxn& snapshot, const std::string& tree,
                                                                          const AnnSegmentHeader& header) {
  using Fail = std::unexpected<SegmentLoadFailure>;
  auto refuse = [](std::string reason) { return Fail(SegmentRefusal{std::move(reason), true}); };
  auto interrupted = []() { return Fail(sql::SqlError::storage(core::DbError::interrupted())); };
  const core::CancelToken* cancel = snapshot.cancel.get();
  const std::uint32_t n = header.chunk_count;
  // The later n - 1 arithmetic also depends on n being at least 1.
  if (n == 0) return refuse("segment has no body chunks");
  // Not zeroed first: each chunk's pages are first written by its reader.
  const std::uint64_t room = static_cast<std::uint64_t>(n) * kAnnChunkBytes;
  // The 64-bit product cannot overflow with a 32-bit n, but it may exceed size_t on a 32-bit
  // platform.
  auto allocated = room > SIZE_MAX ? std::nullopt : ann::WipedBytes::allocate(static_cast<std::size_t>(room));
  if (!allocated) return Fail(sql::SqlError::invalid_value("ANN segment allocation failed in segment body"));
  ann::WipedBytes body = std::move(*allocated);

  // Chunks are read side by side, each into its place in the body, by
  // snapshots of the same state (one per pool thread; a snapshot is not
  // shared between threads), and hashed in order as they arrive. A snapshot
  // that sees a transaction's uncommitted tables reads alone.
  std::vector<ChunkFault> faults(n + 1, ChunkFault::None);
  // Both vectors are indexed by chunk number, so slot 0 is unused. Each slot is written by the one
  // token that reads the chunk, and the hashing stage sees it only after that token is passed on.
  std::vector<std::uint32_t> lengths(n + 1, 0);
  // The smallest chunk found at fault: later chunks are never reported, so
  // they need not be read; earlier ones still are.
  std::atomic<std::uint32_t> first_fault{UINT32_MAX};
  const bool alone = snapshot.overlay.has_value();
  struct Reader {
    std::optional<txn::ReadTxn> txn;
  };
  tbb::enumerable_thread_specific<Reader> readers;
  auto read_chunk = [&](std::uint32_t k) {
    // Relaxed order is enough, because a stale value only causes an extra read.
    if (k > first_fault.load(std::memory_order_relaxed)) return;
    auto fault = [&](ChunkFault f) {
      faults[k] = f;
      std::uint32_t seen = first_fault.load(std::memory_order_relaxed);
      // Lowers first_fault to k unless a smaller value is there already. A failed exchange reloads
      // seen, so with chunks 7 and 3 failing together the result is 3 in either order.
      while (k < seen && !first_fault.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
      }
    };
    if (k % 256 == 0 && core::cancelled(cancel)) return fault(ChunkFault::Interrupted);
    Reader& r = readers.local();
    if (!alone && !r.txn) r.txn.emplace(snapshot.sibling());
    txn::ReadTxn& txn = alone ? snapshot : *r.txn;
    const auto key = ann_chunk_key(k);
    // Read straight into the chunk's place; its pages are mapped in one call
    // rather than a fault each.
    const std::span<std::uint8_t> place(body.data() + static_cast<std::size_t>(k - 1) * kAnnChunkBytes, kAnnChunkBytes);
    ann::populate_pages(place.data(), place.size());
    auto got = txn.get_into(tree, key, place);
    if (!got) return fault(got.error().is(core::DbError::Kind::Interrupted) ? ChunkFault::Interrupted : ChunkFault::Missing);
    if (!got->has_value()) return fault(ChunkFault::Missing);
    const std::size_t len = **got;
    // Only the last chunk may be short. A short one earlier would leave a gap in the body, where
    // each offset assumes full chunks.
    if (len == 0 || len > kAnnChunkBytes || (k < n && len != kAnnChunkBytes)) return fault(ChunkFault::BadLength);
    lengths[k] = static_cast<std::uint32_t>(len);
  };
  crypto::Blake3Hasher hasher;
  bool hashed = true;  // every chunk so far read whole and hashed
  std::uint32_t next = 1;
  // Limits how many chunks are in flight: four per thread, so 32 with a concurrency of 8.
  const std::size_t tokens = 4 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::uint32_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& fc) -> std::uint32_t {
                                              if (next > n) {
                                                fc.stop();
                                                return 0;
                                              }
                                              return next++;
                                            }) &
          tbb::make_filter<std::uint32_t, std::uint32_t>(
              alone ? tbb::filter_mode::serial_in_order : tbb::filter_mode::parallel,
              [&](std::uint32_t k) {
                read_chunk(k);
                return k;
              }) &
          tbb::make_filter<std::uint32_t, void>(tbb::filter_mode::serial_in_order, [&](std::uint32_t k) {
            // The short circuit stops hashing at the first fault, so the hasher only ever holds an
            // unbroken run of chunks from chunk 1.
            hashed = hashed && faults[k] == ChunkFault::None &&
                     hash_polled(hasher, {body.data() + static_cast<std::size_t>(k - 1) * kAnnChunkBytes, lengths[k]},
                                 cancel);
          }));
  readers.clear();
  // Going upwards reports the lowest fault. Chunks skipped because of first_fault still say None,
  // but they lie after a recorded fault, so the loop returns before reaching them.
  for (std::uint32_t k = 1; k <= n; ++k) {
    switch (faults[k]) {
      case ChunkFault::None: break;
      case ChunkFault::Missing: return refuse(fmt::format("missing chunk {}", k));
      case ChunkFault::BadLength: return refuse(fmt::format("invalid chunk {} length", k));
      case ChunkFault::Interrupted: return interrupted();
    }
  }
  if (!hashed) return interrupted();  // every chunk was read: only a poll stopped the hashing
  // Cuts the unused tail of the last chunk: 3 chunks with 10 bytes in the last leave 2097162
  // bytes.
  body.shrink(static_cast<std::size_t>(n - 1) * kAnnChunkBytes + lengths[n]);
  if (hasher.finalize() != header.body_digest) return refuse("segment body BLAKE3 mismatch (corrupt)");
  return body;
}

}  // namespace quorvel::vector
