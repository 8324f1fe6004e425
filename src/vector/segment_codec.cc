// Encoding and decoding of vector segments.
#include <fmt/format.h>

#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "vector/le_bytes.h"
#include "vector/segment.h"

namespace quorvel::vector {

namespace {

using K = SegmentError::Kind;

// One step is 64 KiB whatever the element width: 65536 bytes, 16384 × 4 or 8192 × 8. A cancel is
// therefore noticed after at most one such step of copying or hashing.
constexpr std::size_t kHashStep = 65536;
constexpr std::size_t kStep32 = 16384;  // u32 and f32 elements per polled step
constexpr std::size_t kStep64 = 8192;   // u64 elements per polled step

// The three helpers return std::unexpected rather than a full result, so one helper serves
// functions whose success types differ.
std::unexpected<SegmentCodecError> seg_fail(SegmentError e) { return std::unexpected(SegmentCodecError::of(std::move(e))); }
std::unexpected<SegmentCodecError> codec_interrupted() { return std::unexpected(SegmentCodecError::interrupted()); }
std::unexpected<SegmentCodecError> oom(std::string s) {
  return std::unexpected(SegmentCodecError::out_of_memory(std::move(s)));
}

// Reads sizeof(T) bytes at p without a bounds check, so the caller must have made sure they are
// there. Going byte by byte makes alignment and host byte order irrelevant: the bytes 34 12 (hex)
// read as a u16 give 0x1234.
template <class T>
T load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // The byte is widened before the shift, because shifting a promoted int by 32 or more would be
  // undefined for 64-bit fields.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  if constexpr (std::is_same_v<T, float>) {
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    float f;
    // The bits are copied, not converted, so a float comes back exactly as le_bits stored it.
    std::memcpy(&f, &u, 4);
    return f;
  } else {
    return static_cast<T>(v);
  }
}

// ---------------------------------------------------------------------------
// Encoder

// Plain BLAKE3 of `bytes` added to `h` in polled steps.
bool hash_into(crypto::Blake3Hasher& h, std::span<const std::uint8_t> bytes, SegmentWork& work) {
  // Stopping halfway leaves `h` with part of the bytes, so after a false return the hasher must
  // not be used for a digest.
  for (std::size_t i = 0; i < bytes.size(); i += kHashStep) {
    if (work.interrupted()) return false;
    const std::size_t n = std::min(kHashStep, bytes.size() - i);
    h.update(bytes.subspan(i, n));
    work.count(n);
  }
  // The closing poll catches a cancel that came during the last step, and makes an empty span poll
  // once too.
  return !work.interrupted();
}

// The payload lengths of the seven sections, in order, each known before
// its first byte is written.
using SectionLengths = std::array<std::uint64_t, 7>;
// 41 bytes go around each payload, so the seven sections add 287 bytes to the sum of their
// payloads.
inline constexpr std::uint64_t kSectionFraming = 1 + 8 + 32;  // tag, length, digest

// Appends the sections to `out`. Streaming, `out` is a buffer handed to the
// sink whenever it holds `piece` bytes or more and then emptied (wiped: it
// holds the index's vectors); each section's digest is taken over its bytes
// as they pass, so nothing but the buffer is held.
class Writer {
 public:
  // Everything is held by reference or pointer, so buffer, work, lengths and sink must outlive the
  // writer. With the default piece of SIZE_MAX, pass_on() does not reach emit(), which is why the
  // sink may be null then; finish() is for streaming alone, as it would call that sink.
  Writer(ann::WipedVec<std::uint8_t>& out, SegmentWork& work, const SectionLengths& lengths,
         std::size_t piece = SIZE_MAX, const SegmentSink* sink = nullptr)
      : out_(out), work_(work), lengths_(lengths), piece_(piece), sink_(sink) {}

  // Only appends; the buffer is not offered to the sink here. Single fields therefore pile up
  // until the next list step or section end calls pass_on().
  template <class T>
  void put(T v) {
    append_le(out_, v);
  }

  // Elements in polled steps; `counted` writes the u64 count first.
  template <class T, class V>
  bool list(const V& values, bool counted = true) {
    // The count takes 8 bytes of the section's payload, which add_list() has already included in
    // the announced length.
    if (counted) put<std::uint64_t>(values.size());
    const std::size_t step = sizeof(T) == 8 ? kStep64 : sizeof(T) == 1 ? kHashStep : kStep32;
    for (std::size_t i = 0; i < values.size(); i += step) {
      if (work_.interrupted()) return false;
      const std::size_t end = std::min(values.size(), i + step);
      for (std::size_t j = i; j < end; ++j) put<T>(static_cast<T>(values[j]));
      work_.count((end - i) * sizeof(T));
      // Checking after each step bounds the buffer: it was below `piece` after the previous check
      // and grows by one step of at most 64 KiB and a few single fields before the next.
      if (!pass_on()) return false;
    }
    return !work_.interrupted();
  }

  // Writes tag and payload length, then starts a fresh digest. The two marks are set after the
  // framing, so neither tag nor length is hashed or counted. Sections must be begun in the order
  // of SectionLengths, since the length is chosen by position and not by tag.
  void begin_section(std::uint8_t tag) {
    out_.push_back(tag);
    put<std::uint64_t>(lengths_[section_]);
    section_from_ = out_.size();
    section_start_ = emitted_ + out_.size();
    hasher_ = crypto::Blake3Hasher();
  }

  bool end_section() {
    // The payload length is measured in stream positions, so it holds even if the buffer was
    // emptied midway. For a section starting at 9, with 70000 bytes emitted and 509 in the buffer,
    // it is 70000 + 509 - 9 = 70500.
    if (emitted_ + out_.size() - section_start_ != lengths_[section_]) {
      // A plain false reads as an interruption to write_sections(), so this flag lets the encoders
      // tell the two apart.
      wrong_length_ = true;
      return false;
    }
    ++section_;
    // Only the bytes since the last emit() are still unhashed; the earlier ones were added to the
    // digest when they left the buffer.
    if (!hash_into(hasher_, std::span(out_.data() + section_from_, out_.size() - section_from_), work_)) return false;
    const crypto::Blake3Digest digest = hasher_.finalize();
    out_.insert(out_.end(), digest.begin(), digest.end());
    // Moves the mark past the digest just appended, so that an emit() following at once does not
    // hash those 32 bytes as payload.
    section_from_ = out_.size();
    return pass_on();
  }

  // What is left in the buffer, to the sink.
  bool finish() { return out_.empty() || emit(); }
  bool wrong_length() const noexcept { return wrong_length_; }

 private:
  // True both when the buffer is still small enough to keep and when it was handed on; false means
  // a cancel or a refusal by the sink.
  bool pass_on() { return out_.size() < piece_ || emit(); }
  bool emit() {
    // The digest has to take the bytes before the buffer is emptied, as they are not kept anywhere
    // else.
    if (!hash_into(hasher_, std::span(out_.data() + section_from_, out_.size() - section_from_), work_)) return false;
    if (!(*sink_)(std::span<const std::uint8_t>(out_.data(), out_.size()))) return false;
    // Added while the buffer still has its size. end_section() relies on emitted_ plus the buffer
    // size being the exact stream position.
    emitted_ += out_.size();
    ann::wipe_in_place(out_);
    out_.clear();
    // From here the section continues at the buffer's start, so all that is appended next is still
    // to be hashed.
    section_from_ = 0;
    return true;
  }

  ann::WipedVec<std::uint8_t>& out_;
  SegmentWork& work_;
  const SectionLengths& lengths_;
  // Buffer size in bytes from which it is handed on; SIZE_MAX keeps the whole encoding in the
  // buffer.
  std::size_t piece_;
  const SegmentSink* sink_;
  crypto::Blake3Hasher hasher_;
  // Position in SectionLengths, 0 to 6. It differs from the tag: the section tagged 3 is at
  // position 1.
  std::size_t section_ = 0;
  std::size_t section_from_ = 0;  // where in the buffer the section's unhashed bytes start
  // Stream position of the payload's first byte, counted over all emitted pieces and the buffer.
  std::uint64_t section_start_ = 0;
  std::uint64_t emitted_ = 0;
  bool wrong_length_ = false;
};

// Adds count × width to `total`, or returns false if the product or the sum leaves 64 bits. After
// a false return `total` must not be used.
bool add(std::uint64_t& total, std::uint64_t count, std::uint64_t width) {
  std::uint64_t part;
  return !__builtin_mul_overflow(count, width, &part) && !__builtin_add_overflow(total, part, &total);
}

// A counted list of `count` elements of `width` bytes.
bool add_list(std::uint64_t& total, std::uint64_t count, std::uint64_t width) {
  // Matches Writer::list() with its count: three u32 values take 8 + 3 × 4 = 20 bytes.
  return add(total, 1, 8) && add(total, count, width);
}

// Works out each payload length from the list sizes alone. It must name the same fields with the
// same widths as write_sections(); a field added to one and not the other makes end_section() stop
// the encoding. An overflow anywhere clears `ok`, which short-circuits the later additions and is
// reported once at the end.
std::expected<SectionLengths, SegmentCodecError> section_lengths(const AnnIndex& index, SegmentWork& work) {
  const ann::VexilIndex& e = index.engine();
  SectionLengths l{};
  // graph: node count, offsets, neighbors
  bool ok = add(l[0], 1, 8) && add_list(l[0], e.graph.offsets.size(), 4) && add_list(l[0], e.graph.neighbors.size(), 4);
  // sq8: dim, codes, mins, scales
  ok = ok && add(l[1], 1, 8) && add_list(l[1], e.sq8.codes.size(), 1) && add_list(l[1], e.sq8.mins.size(), 4) &&
       add_list(l[1], e.sq8.scales.size(), 4);
  // binary: code words, block size, words, signs
  ok = ok && add(l[2], 2, 8) && add_list(l[2], e.binary.words.size(), 8) && add_list(l[2], e.binary.signs.size(), 4);
  // partition: attribute count, split order, cell count, each cell's values and points
  ok = ok && add(l[3], 1, 8) && add_list(l[3], e.partition.split_order.size(), 8) && add(l[3], 1, 8);
  // Each cell adds two counted lists, so an empty cell still takes 16 bytes. The poll is there
  // because the number of cells depends on the index.
  for (const auto& cell : e.partition.cells) {
    if (work.interrupted()) return codec_interrupted();
    ok = ok && add_list(l[3], cell.values.size(), 4) && add_list(l[3], cell.points.size(), 4);
  }
  // identity: snapshot max, metric, dim, medoid, cell medoids, point cells, original ids, row ids
  ok = ok && add(l[4], 1, 8 + 1 + 2 + 8) && add_list(l[4], e.cell_medoids.size(), 4) &&
       add_list(l[4], e.point_cell.size(), 4) && add_list(l[4], e.original_ids.size(), 4) &&
       add_list(l[4], index.ids().size(), 8);
  // attributes: column count, point count, each column
  ok = ok && add(l[5], 2, 8);
  for (const auto& col : e.points.attributes) {
    if (work.interrupted()) return codec_interrupted();
    ok = ok && add_list(l[5], col.size(), 4);
  }
  // vectors: dim, data
  ok = ok && add(l[6], 1, 8) && add_list(l[6], e.points.data.size(), 4);
  if (!ok) return seg_fail(SegmentError::internal("encoded segment length overflows usize"));
  return l;
}

// Sums 41 bytes of framing and the payload for each section. The total equals the length of the
// finished encoding, which encode_ann_segment() compares afterwards.
std::expected<std::uint64_t, SegmentCodecError> encoded_size(const SectionLengths& l) {
  std::uint64_t t = 0;
  for (const std::uint64_t len : l)
    if (!add(t, 1, kSectionFraming) || !add(t, len, 1))
      return seg_fail(SegmentError::internal("encoded segment length overflows usize"));
  // Matters where size_t is narrower than 64 bits: the length may fit the counter and still be too
  // large for one buffer.
  if (t > SIZE_MAX) return seg_fail(SegmentError::internal("encoded segment length overflows usize"));
  return t;
}

// Writes the sections in the order of SectionLengths, with the tags 1, 3, 4, 5, 6, 7 and 8 that
// decode_impl() expects in the same order. Every failure comes back as interrupted, be it a
// cancel, the sink or a wrong length, so the caller has to ask wrong_length() before trusting that
// reason.
SegmentResult<void> write_sections(const AnnIndex& index, Writer& w, SegmentWork& work) {
  const ann::VexilIndex& e = index.engine();
  auto poll = [&]() -> bool { return !work.interrupted(); };

  if (!poll()) return codec_interrupted();
  w.begin_section(1);
  w.put<std::uint64_t>(e.graph.node_count);
  if (!w.list<std::uint32_t>(e.graph.offsets) || !w.list<std::uint32_t>(e.graph.neighbors) || !w.end_section())
    return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(3);
  w.put<std::uint64_t>(e.sq8.dim);
  if (!w.list<std::uint8_t>(e.sq8.codes) || !w.list<float>(e.sq8.mins) || !w.list<float>(e.sq8.scales) ||
      !w.end_section())
    return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(4);
  w.put<std::uint64_t>(e.binary.code_words);
  w.put<std::uint64_t>(e.binary.block_size);
  if (!w.list<std::uint64_t>(e.binary.words) || !w.list<float>(e.binary.signs) || !w.end_section())
    return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(5);
  w.put<std::uint64_t>(e.partition.attribute_count);
  if (!w.list<std::uint64_t>(e.partition.split_order)) return codec_interrupted();
  // The cell count stands apart from the lists because cells vary in size; the decoder needs it to
  // know how many pairs of lists follow.
  w.put<std::uint64_t>(e.partition.cells.size());
  for (const auto& cell : e.partition.cells) {
    if (!poll() || !w.list<std::uint32_t>(cell.values) || !w.list<std::uint32_t>(cell.points))
      return codec_interrupted();
  }
  if (!w.end_section()) return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(6);
  w.put<std::uint64_t>(index.snapshot_max());
  // One byte; the decoder accepts only 0, 1 and 2, so a further metric needs a change there as
  // well.
  w.put<std::uint8_t>(static_cast<std::uint8_t>(index.metric()));
  w.put<std::uint16_t>(index.dim());
  // Stored in 8 bytes although the decoded field is a u32; the decoder refuses larger values
  // before narrowing.
  w.put<std::uint64_t>(e.global_medoid);
  if (!w.list<std::uint32_t>(e.cell_medoids) || !w.list<std::uint32_t>(e.point_cell) ||
      !w.list<std::uint32_t>(e.original_ids) || !w.list<std::uint64_t>(index.ids()) || !w.end_section())
    return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(7);
  // The point count is written even with no columns, since the decoder takes its n from here. Each
  // column repeats the count as its own list length, and the two must agree.
  w.put<std::uint64_t>(e.points.attributes.size());
  w.put<std::uint64_t>(e.points.n);
  for (const auto& col : e.points.attributes)
    if (!poll() || !w.list<std::uint32_t>(col)) return codec_interrupted();
  if (!w.end_section()) return codec_interrupted();

  if (!poll()) return codec_interrupted();
  w.begin_section(8);
  // The dimension is stored twice, as a u16 in section 6 and as a u64 here, and the decoder
  // refuses a segment where they differ.
  w.put<std::uint64_t>(e.points.dim);
  if (!w.list<float>(e.points.data) || !w.end_section()) return codec_interrupted();
  if (!poll()) return codec_interrupted();
  return {};
}

// ---------------------------------------------------------------------------
// Decoder

class Cursor {
 public:
  // Keeps a view and a reference, no copy: the bytes and `work` must outlive the cursor.
  Cursor(std::span<const std::uint8_t> b, SegmentWork& work) : b_(b), work_(work) {}

  // Cannot wrap below zero as long as pos_ stays within the span, which get() checks and callers
  // of take() must ensure.
  std::size_t remaining() const noexcept { return b_.size() - pos_; }
  bool done() const noexcept { return pos_ == b_.size(); }

  template <class T>
  std::optional<T> get() {
    // Too few bytes give none and leave the position where it was.
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(b_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // Has no check of its own: n must be at most remaining(), otherwise subspan() is undefined.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A counted list of T into `out`, copied in 64 KiB steps with a poll per step.
  template <class T, class V>
  SegmentResult<void> list(V& out, const char* section) {
    auto count = get<std::uint64_t>();
    // Below these limits count × sizeof(T) fits in 64 bits, as 2^61 × 8 and 2^62 × 4 are both
    // 2^64. Dividing the remaining bytes avoids the product: with 20 bytes left, five u32 values
    // pass and six are Truncated. The check comes before the reservation, so a damaged count
    // cannot ask for memory the payload does not justify.
    const std::uint64_t limit = sizeof(T) == 8 ? (1ULL << 61) : sizeof(T) == 4 ? (1ULL << 62) : UINT64_MAX;
    if (!count || *count >= limit || *count > remaining() / sizeof(T))
      return seg_fail(SegmentError::named(K::Truncated, section));
    return elements<T>(out, *count, section);
  }

  // Appends `count` values without reading a count first. The caller must have checked that they
  // fit in remaining(), since neither take() nor the dereferenced get() below would stop at the
  // end.
  template <class T, class V>
  SegmentResult<void> elements(V& out, std::uint64_t count, const char* section) {
    using E = typename V::value_type;
    // A true result means the reservation failed; it is reported as OutOfMemory with the section's
    // name.
    if (ann::try_reserve(out, count)) return oom(section);
    ann::populate_pages(out.data(), out.capacity() * sizeof(E));
    const std::size_t per_step = kHashStep / sizeof(T);
    for (std::uint64_t i = 0; i < count; i += per_step) {
      if (work_.interrupted()) {
        // A list given up halfway is wiped, as it may hold part of the index's vectors.
        ann::wipe_in_place(out);
        return codec_interrupted();
      }
      const std::uint64_t end = std::min<std::uint64_t>(count, i + per_step);
      // The block copy needs both conditions: on a big-endian host, or when the element type
      // differs from the stored one, values are decoded and cast one by one.
      if constexpr (std::endian::native == std::endian::little && std::is_same_v<T, E>) {
        // The stored little-endian form is the element's own: one copy per step.
        const std::size_t at = out.size();
        const std::size_t bytes = static_cast<std::size_t>(end - i) * sizeof(T);
        out.resize(at + static_cast<std::size_t>(end - i));
        std::memcpy(out.data() + at, take(bytes).data(), bytes);
      } else {
        for (std::uint64_t j = i; j < end; ++j) out.push_back(static_cast<E>(*get<T>()));
      }
      work_.count((end - i) * sizeof(T));
    }
    return {};
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  SegmentWork& work_;
};

// One framed section: checks the tag and length, then hands the payload to
// `parse` while the payload's digest is computed beside it on the pool. The
// parse's outcome counts only once the digest has matched, so a damaged
// section is reported as such whatever its parse made of it; `parse` must
// be safe on any bytes, as the decoder is.
template <class Parse>
SegmentResult<void> read_section(Cursor& c, std::uint8_t tag, const char* name, SegmentWork& work, Parse&& parse) {
  if (work.interrupted()) return codec_interrupted();
  auto t = c.get<std::uint8_t>();
  if (!t) return seg_fail(SegmentError::named(K::Truncated, name));
  auto len = c.get<std::uint64_t>();
  // The 32 digest bytes must fit behind the payload too. With 100 bytes left a length of 68 passes
  // and 69 does not. The first comparison keeps the subtraction from wrapping.
  if (!len || *len > c.remaining() || c.remaining() - *len < 32) return seg_fail(SegmentError::named(K::Truncated, name));
  // Compared after the framing was found complete, so a stream cut short is reported as truncated
  // even if its tag is wrong as well.
  if (*t != tag) return seg_fail(SegmentError::numbers(K::TagMismatch, tag, *t));
  const auto payload = c.take(static_cast<std::size_t>(*len));
  const auto stored = c.take(32);
  SegmentWork hashing{work.cancel, 0};  // counted apart: the two run at once
  std::expected<crypto::Blake3Digest, SegmentCodecError> digest;
  tbb::task_group g;
  g.run([&] { digest = hash_bytes_interruptible(payload, hashing); });
  // Runs on the calling thread while the task hashes. Nothing may return between run() and wait(),
  // because the task writes to `digest` and `hashing` in this frame.
  SegmentResult<void> parsed = parse(payload);
  g.wait();
  // Merged only after wait(), so that the two threads do not write one counter at the same time.
  work.count(hashing.bytes);
  // A cancelled hash comes first: without a digest nothing can be said about the payload or its
  // parse.
  if (!digest) return std::unexpected(digest.error());
  if (!std::equal(digest->begin(), digest->end(), stored.begin()))
    return seg_fail(SegmentError::named(K::SectionChecksumMismatch, name));
  return parsed;
}

#define SEG_TRY(expr)                                   \
  do {                                                  \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Reads the seven sections in their fixed order, then checks the ids against each other, then lets
// the ann decoders build their structures from the moved lists. The order matters: the vectors
// section needs d.dim from "ids" and d.n from "attrs". Any failure drops everything parsed so far,
// including what a parse wrote before its digest was compared.
SegmentResult<DecodedSegment> decode_impl(std::span<const std::uint8_t> bytes, SegmentWork& work) {
  if (work.interrupted()) return codec_interrupted();
  DecodedSegment d;
  Cursor in(bytes, work);
  auto trailing = [](const char* s) { return seg_fail(SegmentError::named(K::TrailingData, s)); };
  auto truncated = [](const char* s) { return seg_fail(SegmentError::named(K::Truncated, s)); };

  // graph
  std::vector<std::uint32_t> offsets, neighbors;
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      // Each parse has a cursor over its own payload, so a wrong count cannot reach into the
      // digest or the next section.
      Cursor c(payload, work);
      auto n = c.get<std::uint64_t>();
      if (!n) return truncated("graph");
      d.graph.node_count = *n;
      SEG_TRY((c.list<std::uint32_t>(offsets, "graph")));
      SEG_TRY((c.list<std::uint32_t>(neighbors, "graph")));
      if (!c.done()) return trailing("graph");
      // Three nodes need four offsets. The largest n is refused first, as n + 1 would wrap to 0
      // and match an empty list.
      if (*n == UINT64_MAX || offsets.size() != *n + 1)
        return seg_fail(SegmentError::internal("graph offsets length != n+1"));
      return {};
    };
    SEG_TRY(read_section(in, 1, "graph", work, parse));
  }
  // sq8
  ann::WipedVec<std::uint8_t> codes;
  ann::WipedVec<float> mins, scales;
  std::uint64_t sq8_dim = 0;
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      Cursor c(payload, work);
      auto dim = c.get<std::uint64_t>();
      if (!dim) return truncated("sq8");
      sq8_dim = *dim;
      SEG_TRY((c.list<std::uint8_t>(codes, "sq8")));
      SEG_TRY((c.list<float>(mins, "sq8")));
      SEG_TRY((c.list<float>(scales, "sq8")));
      if (!c.done()) return trailing("sq8");
      return {};
    };
    SEG_TRY(read_section(in, 3, "sq8", work, parse));
  }
  // binary
  ann::WipedVec<std::uint64_t> words;
  ann::WipedVec<float> signs;
  std::uint64_t code_words = 0, block_size = 0;
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      Cursor c(payload, work);
      // 16 bytes cover both fields, which is what allows dereferencing the two get() calls without
      // a test.
      if (c.remaining() < 16) return truncated("binary");
      code_words = *c.get<std::uint64_t>();
      block_size = *c.get<std::uint64_t>();
      SEG_TRY((c.list<std::uint64_t>(words, "binary")));
      SEG_TRY((c.list<float>(signs, "binary")));
      if (!c.done()) return trailing("binary");
      return {};
    };
    SEG_TRY(read_section(in, 4, "binary", work, parse));
  }
  // tree
  std::vector<ann::PartitionCell> cells;
  std::vector<std::uint64_t> split_order;
  std::uint64_t attribute_count = 0;
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      const std::uint64_t L = payload.size();
      Cursor c(payload, work);
      if (L < 16) return truncated("tree");
      attribute_count = *c.get<std::uint64_t>();
      const std::uint64_t s = *c.get<std::uint64_t>();
      const std::uint64_t room = L < 24 ? 0 : L - 16;
      // The split order must leave 8 bytes for the cell count. A payload of 40 bytes has room 24,
      // so at most (24 - 8) / 8 = 2 entries: 16 + 16 + 8 = 40. Under 24 bytes only an empty split
      // order passes, and the missing cell count is then reported as truncated.
      if (L < 24 ? s != 0 : (s > (room - 8) / 8)) return seg_fail(SegmentError::named(K::CountExceedsPayload, "tree split order"));
      if (s > c.remaining() / 8) return truncated("tree split order");
      SEG_TRY((c.elements<std::uint64_t>(split_order, s, "tree split order")));
      if (work.interrupted()) return codec_interrupted();
      auto count = c.get<std::uint64_t>();
      if (!count) return truncated("tree");
      // Every cell has at least two 8-byte list counts, so 33 remaining bytes allow at most two
      // cells. This bounds the reservation that follows.
      if (*count > c.remaining() / 16) return seg_fail(SegmentError::named(K::CountExceedsPayload, "tree cells"));
      if (ann::try_reserve(cells, *count)) return oom("tree cells");
      for (std::uint64_t i = 0; i < *count; ++i) {
        if (work.interrupted()) return codec_interrupted();
        ann::PartitionCell cell;
        SEG_TRY((c.list<std::uint32_t>(cell.values, "tree")));
        SEG_TRY((c.list<std::uint32_t>(cell.points, "tree")));
        cells.push_back(std::move(cell));
      }
      if (!c.done()) return trailing("tree");
      return {};
    };
    SEG_TRY(read_section(in, 5, "tree", work, parse));
  }
  // ids
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      Cursor c(payload, work);
      // The 9 bytes are snapshot max and metric; the 10 checked further down are dim and global
      // medoid. Splitting them lets an unknown metric be reported before a short remainder.
      if (c.remaining() < 9) return truncated("ids");
      d.snapshot_max = *c.get<std::uint64_t>();
      d.metric = *c.get<std::uint8_t>();
      if (d.metric > 2) return seg_fail(SegmentError::numbers(K::UnknownMetric, d.metric));
      if (c.remaining() < 10) return truncated("ids");
      d.dim = *c.get<std::uint16_t>();
      const std::uint64_t gm = *c.get<std::uint64_t>();
      if (gm > ann::kMaxU32) return seg_fail(SegmentError::named(K::ValueOutOfRange, "global medoid"));
      d.global_medoid = static_cast<std::uint32_t>(gm);
      SEG_TRY((c.list<std::uint32_t>(d.medoids, "ids")));
      SEG_TRY((c.list<std::uint32_t>(d.point_cell, "ids")));
      SEG_TRY((c.list<std::uint32_t>(d.original_ids, "ids")));
      SEG_TRY((c.list<std::uint64_t>(d.ids, "ids")));
      if (!c.done()) return trailing("ids");
      return {};
    };
    SEG_TRY(read_section(in, 6, "ids", work, parse));
  }
  // attrs
  std::vector<std::vector<std::uint32_t>> columns;
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      const std::uint64_t L = payload.size();
      Cursor c(payload, work);
      if (L < 16) return truncated("attrs");
      const std::uint64_t k = *c.get<std::uint64_t>();
      d.n = *c.get<std::uint64_t>();
      // Each column has at least its 8-byte count after the two leading fields, so a 48-byte
      // payload allows at most (48 - 16) / 8 = 4 columns.
      if (k > (L - 16) / 8) return seg_fail(SegmentError::named(K::CountExceedsPayload, "attribute columns"));
      if (ann::try_reserve(columns, k)) return oom("attribute columns");
      for (std::uint64_t j = 0; j < k; ++j) {
        if (work.interrupted()) return codec_interrupted();
        std::vector<std::uint32_t> col;
        SEG_TRY((c.list<std::uint32_t>(col, "attrs")));
        if (col.size() != d.n) return seg_fail(SegmentError::internal("attr column length != n"));
        columns.push_back(std::move(col));
      }
      if (!c.done()) return trailing("attrs");
      return {};
    };
    SEG_TRY(read_section(in, 7, "attrs", work, parse));
  }
  // vectors
  {
    auto parse = [&](std::span<const std::uint8_t> payload) -> SegmentResult<void> {
      // read_section() has already taken this payload and its digest from `in`, so anything left
      // lies behind the last section. Testing it inside the parse lets a checksum mismatch take
      // precedence.
      if (!in.done()) return trailing("body");
      Cursor c(payload, work);
      auto dim = c.get<std::uint64_t>();
      if (!dim) return truncated("vectors");
      SEG_TRY((c.list<float>(d.vectors, "vectors")));
      if (!c.done()) return trailing("vectors");
      std::uint64_t nd;
      // Neither factor is bounded by the other's section, so the product is checked before use.
      // With n = 1000 and dim = 128 the section must hold 128000 floats.
      if (__builtin_mul_overflow(d.n, static_cast<std::uint64_t>(d.dim), &nd) || nd > SIZE_MAX)
        return seg_fail(SegmentError::internal("n*dim overflows usize"));
      if (*dim != d.dim) return seg_fail(SegmentError::internal("vector section dimension disagrees with ids dimension"));
      if (d.vectors.size() != nd) return seg_fail(SegmentError::numbers(K::VectorsLength, nd, d.vectors.size()));
      return {};
    };
    SEG_TRY(read_section(in, 8, "vectors", work, parse));
  }
  // These arrays are indexed by point below, so their sizes must be settled first. It is also the
  // test of d.n when there are no attribute columns.
  if (d.ids.size() != d.n || d.original_ids.size() != d.n || d.point_cell.size() != d.n)
    return seg_fail(SegmentError::internal("id arrays disagree on n"));
  if (d.n > ann::kMaxU32) return seg_fail(SegmentError::internal("point count exceeds u32 ids"));

  // The external ids, placed at their sorted-input positions, must ascend strictly.
  {
    // placed[o] is the external id of the point with original id o. With original_ids {2, 0, 1}
    // and ids {30, 10, 20} it becomes {10, 20, 30}, which ascends, so snapshot_max must be 30.
    std::vector<std::uint64_t> placed;
    std::vector<std::uint8_t> seen;
    if (ann::try_resize(placed, d.n)) return oom("external row-id order");
    if (ann::try_resize(seen, d.n)) return oom("original-id permutation");
    for (std::uint64_t i = 0; i < d.n; ++i) {
      if ((i & 1023) == 0 && work.interrupted()) return codec_interrupted();
      const std::uint32_t o = d.original_ids[i];
      // n values that are all below n and all different fill every slot, so no entry of `placed`
      // is left unset for the order check.
      if (o >= d.n || seen[o]) return seg_fail(SegmentError::internal("original ids are not a permutation of 0..n"));
      seen[o] = 1;
      placed[o] = d.ids[i];
      work.count(8);
    }
    if (work.interrupted()) return codec_interrupted();
    for (std::uint64_t i = 1; i < d.n; ++i) {
      if ((i & 1023) == 0 && work.interrupted()) return codec_interrupted();
      // Only neighbours are compared: {5, 5, 9} is a duplicate, while {5, 9, 5} is reported as out
      // of order.
      if (placed[i] == placed[i - 1]) return seg_fail(SegmentError::numbers(K::DuplicateRowId, placed[i]));
      if (placed[i] < placed[i - 1])
        return seg_fail(SegmentError::internal("external row ids do not follow original-id order"));
    }
    // The order is proven by now, so the last entry is the largest id. With no points there is
    // nothing to compare and the stored value is kept as it is.
    if (d.n >= 1 && placed.back() != d.snapshot_max)
      return seg_fail(SegmentError::numbers(K::SnapshotMaxMismatch, d.snapshot_max, placed.back()));
  }

  if (work.interrupted()) return codec_interrupted();
  // Until now d.graph held only the node count. The lists are moved away here, so `offsets` and
  // `neighbors` must not be used afterwards; the same goes for the lists given to the decoders
  // below.
  auto graph = ann::decode_csr_graph(std::move(offsets), std::move(neighbors), d.graph.node_count);
  if (!graph) return seg_fail(SegmentError::vexil(graph.error()));
  d.graph = std::move(*graph);
  if (work.interrupted()) return codec_interrupted();
  auto sq8 = ann::decode_sq8_codes(std::move(codes), std::move(mins), std::move(scales), sq8_dim);
  if (!sq8) return seg_fail(SegmentError::vexil(sq8.error()));
  d.sq8 = std::move(*sq8);
  if (work.interrupted()) return codec_interrupted();
  auto binary = ann::decode_binary_codes(std::move(words), code_words, std::move(signs), block_size);
  if (!binary) return seg_fail(SegmentError::vexil(binary.error()));
  d.binary = std::move(*binary);
  if (work.interrupted()) return codec_interrupted();
  auto partition = ann::decode_partition_cells(std::move(cells), std::move(split_order), attribute_count, d.n);
  if (!partition) return seg_fail(SegmentError::vexil(partition.error()));
  d.partition = std::move(*partition);
  if (work.interrupted()) return codec_interrupted();
  d.attributes = std::move(columns);
  if (work.interrupted()) return codec_interrupted();
  return d;
}

#undef SEG_TRY

}  // namespace

// For kinds whose text uses only a name; the numbers stay 0.
SegmentError SegmentError::named(Kind kind, std::string name) {
  SegmentError e;
  e.kind_ = kind;
  e.name_ = std::move(name);
  return e;
}

// What a and b mean depends on the kind, and text() relies on it: expected and found for
// TagMismatch and VectorsLength, stored and actual maximum for SnapshotMaxMismatch. Kinds with one
// number leave b at 0.
SegmentError SegmentError::numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
  SegmentError e;
  e.kind_ = kind;
  e.a_ = a;
  e.b_ = b;
  return e;
}

// The one factory that fills vexil_, which text() dereferences for this kind; the kind must
// therefore not be made through named() or numbers().
SegmentError SegmentError::vexil(ann::VexilError v) {
  SegmentError e;
  e.kind_ = Kind::Vexil;
  e.vexil_ = std::move(v);
  return e;
}

std::string SegmentError::text() const {
  switch (kind_) {
    case K::Truncated: return fmt::format("segment truncated in {}", name_);
    case K::TagMismatch: return fmt::format("segment section tag mismatch: expected {}, got {}", a_, b_);
    case K::SectionChecksumMismatch: return fmt::format("segment section {} failed its BLAKE3 check (corrupt)", name_);
    case K::UnknownMetric: return fmt::format("segment metric tag {} unknown", a_);
    // The numbers are printed in reverse, the found length b before the expected a.
    case K::VectorsLength: return fmt::format("rehydrated vectors length {} != n*dim {}", b_, a_);
    case K::RehydrationCount: return fmt::format("rehydration filled {} of {} vector slots", b_, a_);
    case K::Internal: return fmt::format("segment internal inconsistency: {}", name_);
    case K::CountExceedsPayload: return fmt::format("segment count in {} exceeds the available payload", name_);
    case K::ValueOutOfRange: return fmt::format("segment value in {} exceeds its supported range", name_);
    case K::AllocationFailed: return fmt::format("segment allocation failed in {}", name_);
    case K::TrailingData: return fmt::format("segment has trailing data in {}", name_);
    case K::DuplicateRowId: return fmt::format("segment contains duplicate external row id {}", a_);
    case K::SnapshotMaxMismatch: return fmt::format("segment snapshot max {} does not match maximum row id {}", a_, b_);
    case K::Vexil: return "VEXIL rejected the decoded segment: " + vexil_->text();
  }
  // All kinds return above; this is left for a value outside the enum.
  return {};
}

std::expected<crypto::Blake3Digest, SegmentCodecError> hash_bytes_interruptible(std::span<const std::uint8_t> bytes,
                                                                                SegmentWork& work) {
  crypto::Blake3Hasher h;
  for (std::size_t i = 0; i < bytes.size(); i += kHashStep) {
    if (work.interrupted()) return codec_interrupted();
    const std::size_t n = std::min(kHashStep, bytes.size() - i);
    h.update(bytes.subspan(i, n));
    work.count(n);
  }
  // Polled once more before finalizing, so a cancel during the last step yields no digest. Empty
  // input skips the loop and gives the digest of no bytes.
  if (work.interrupted()) return codec_interrupted();
  return h.finalize();
}

SegmentResult<ann::WipedVec<std::uint8_t>> encode_ann_segment(const AnnIndex& index, const core::CancelToken* cancel) {
  SegmentWork work{cancel, 0};
  if (work.interrupted()) return codec_interrupted();
  auto lengths = section_lengths(index, work);
  if (!lengths) return std::unexpected(lengths.error());
  auto size = encoded_size(*lengths);
  if (!size) return std::unexpected(size.error());
  ann::WipedVec<std::uint8_t> out;
  // The exact size is reserved up front, so the output does not have to grow and move while it is
  // written.
  if (ann::try_reserve(out, *size)) return oom("encode output");
  Writer w(out, work, *lengths);
  if (auto ok = write_sections(index, w, work); !ok) {
    // Asked before passing the error on, since write_sections() reports a wrong length as
    // interrupted.
    if (w.wrong_length()) return seg_fail(SegmentError::internal("encoded segment length disagrees with its size"));
    return std::unexpected(ok.error());
  }
  if (out.size() != *size) return seg_fail(SegmentError::internal("encoded segment length disagrees with its size"));
  return out;
}

// Uses the same two steps as encode_ann_segment() but writes nothing, so it reads list sizes and
// not their contents.
SegmentResult<std::uint64_t> encoded_ann_segment_size(const AnnIndex& index, const core::CancelToken* cancel) {
  SegmentWork work{cancel, 0};
  auto lengths = section_lengths(index, work);
  if (!lengths) return std::unexpected(lengths.error());
  return encoded_size(*lengths);
}

SegmentResult<void> encode_ann_segment_to(const AnnIndex& index, std::size_t piece, const SegmentSink& sink,
                                          const core::CancelToken* cancel) {
  SegmentWork work{cancel, 0};
  if (work.interrupted()) return codec_interrupted();
  auto lengths = section_lengths(index, work);
  if (!lengths) return std::unexpected(lengths.error());
  ann::WipedVec<std::uint8_t> buffer;
  // Room for a piece and the step that completes it, so the buffer never moves.
  if (ann::try_reserve(buffer, std::min<std::size_t>(piece, SIZE_MAX - 2 * kHashStep) + 2 * kHashStep))
    return oom("encode buffer");
  // A piece of 0 is treated as 1: the buffer is then handed on after every list step and section
  // end.
  Writer w(buffer, work, *lengths, std::max<std::size_t>(piece, 1), &sink);
  auto ok = write_sections(index, w, work);
  // The rest below `piece` goes out only after a complete encoding. On failure the sink may
  // already hold earlier pieces, which do not form a whole segment and are the caller's to
  // discard.
  if (ok && !w.finish()) ok = codec_interrupted();
  if (!ok && w.wrong_length()) return seg_fail(SegmentError::internal("encoded segment length disagrees with its size"));
  return ok;
}

SegmentResult<DecodedSegment> decode_ann_segment(std::span<const std::uint8_t> bytes, const core::CancelToken* cancel) {
  SegmentWork work{cancel, 0};
  return decode_impl(bytes, work);
}

}  // namespace quorvel::vector
