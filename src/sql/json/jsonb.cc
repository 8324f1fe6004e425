// JSONB byte form: headers, decoder, encoder, and number texts.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "fmt/format.h"
#include "sql/json/json.h"
#include "sql/json/json_limits.h"

namespace quorvel::sql {

namespace {

// Builds the value from the highest byte down: the bytes 34 12 (hex) with n = 2 give 0x1234. n may
// be at most 8, and the caller must have checked that n bytes are there.
std::uint64_t load_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Inverse of load_le: appends the low n bytes of v, lowest first. Higher bytes are dropped, so n
// must be wide enough for v.
void store_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Skips ASCII in blocks, then decodes one multi-byte sequence at a time and checks both its form
// and the code point it yields. Empty input is valid.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask tests the top bit of all eight bytes at once; as it is the same for each byte,
      // the machine's byte order does not matter.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast path may have consumed the whole input, and p[n] must not be read.
    if (i >= n) break;
    std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes,
    // so these fall through to the rejection.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so it must be below n; this catches a
    // sequence cut off by the end.
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      std::uint8_t c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms and surrogates: E0 80 80 has the right shape but decodes to 0, below
    // 0x800. The four-byte check below also bounds the code point at 0x10FFFF.
    if (extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Total header size, type byte included, for a payload of len bytes. Lengths up to 11 fit in the
// type byte's low four bits, whose values 12 to 15 announce a separate length field of 1, 2, 4 or
// 8 bytes.
int header_len_for(std::uint64_t len) {
  if (len <= 11) return 1;
  if (len <= 0xFF) return 2;
  if (len <= 0xFFFF) return 3;
  if (len <= 0xFFFFFFFFULL) return 5;
  return 9;
}

// Decimal exponent of the first significant digit of a JSON number text, or
// a very small value for zero; saturates far outside the double range.
long long decimal_magnitude(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  long long int_digits = 0, lead = -1, pos = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++pos, ++int_digits)
    if (lead < 0 && t[i] != '0') lead = pos;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++pos)
      if (lead < 0 && t[i] != '0') lead = pos;
  }
  if (lead < 0) return -1000000000000LL;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // Digits past the cap are still consumed but no longer added, so an absurdly long exponent
    // cannot overflow exp.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (exp < 1000000000LL) exp = exp * 10 + (t[i] - '0');
    if (neg) exp = -exp;
  }
  // For "0.05", int_digits is 1 and lead is 2, giving -2; for "123e4" it is 3 - 1 - 0 + 4 = 6, as
  // in 1.23e6.
  return int_digits - 1 - lead + exp;
}

// The decoder's element and member stacks, kept by each thread between
// decodes: reading many small documents (a row's payload each) would
// otherwise allocate them every time.
struct DecodeStacks {
  std::vector<JsonValue> values;
  std::vector<JsonMember> members;
  // Set while a Decoder on this thread holds the vectors, so that a second one alive at the same
  // time does not take them too.
  bool lent = false;
};
thread_local DecodeStacks t_decode_stacks;
constexpr std::size_t kKeptStackItems = 4096;

// Recursive decoder over one byte span. Each node is confined to its parent's payload, and
// unfinished children wait on values_ and members_ until their container closes.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, InterruptCheck& check) : bytes_(bytes), check_(check) {
    DecodeStacks& kept = t_decode_stacks;
    // With the stacks already lent, this decoder works on its own empty vectors, and the
    // destructor hands nothing back.
    if (kept.lent) return;
    kept.lent = borrowed_ = true;
    values_.swap(kept.values);
    members_.swap(kept.members);
  }
  ~Decoder() {
    if (!borrowed_) return;
    DecodeStacks& kept = t_decode_stacks;
    // Clearing first destroys elements left behind by a failed decode, so the next decoder starts
    // with empty stacks but keeps their capacity.
    values_.clear();
    members_.clear();
    // A stack that grew past the limit is not returned and is freed with this decoder, which keeps
    // one huge document from pinning memory to the thread.
    if (values_.capacity() <= kKeptStackItems) values_.swap(kept.values);
    if (members_.capacity() <= kKeptStackItems) members_.swap(kept.members);
    kept.lent = false;
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // offset moves past the node only on success; after a failure it still points at the node's
  // start.
  JsonResult<JsonValue> node(std::size_t end, std::size_t& offset, int depth) {
    JsonValue out;
    if (auto st = node_into(end, offset, depth, out); !st) return json_fail(st.error());
    return out;
  }

 private:
  // Decodes one node into `out` (null on entry). Values are built where they
  // end up and object keys straight into their member, so a document costs
  // its strings and containers rather than a move of every node per level.
  JsonStatus node_into(std::size_t end, std::size_t& offset, int depth, JsonValue& out) {
    if (auto st = check_.tick(); !st) return st;
    // The view stops at end, the parent's payload limit, so a child that claims more bytes than
    // its parent holds is rejected as truncated.
    auto h = read_jsonb_header(bytes_.subspan(offset, end - offset));
    if (!h) return json_fail(h.error());
    const std::uint8_t* payload = bytes_.data() + offset + h->header_len;
    std::size_t plen = static_cast<std::size_t>(h->payload_len);
    std::size_t next = offset + h->header_len + plen;
    switch (h->type) {
      case JsonbType::Null: offset = next; return {};
      case JsonbType::True: offset = next; out = JsonValue::boolean(true); return {};
      case JsonbType::False: offset = next; out = JsonValue::boolean(false); return {};
      case JsonbType::Integer: {
        // read_jsonb_header has already ensured that 8 payload bytes are present, whatever length
        // the header coded.
        auto v = static_cast<std::int64_t>(load_le(payload, 8));
        offset = next;
        out = JsonValue::number(fmt::format_int(v).str());
        return {};
      }
      case JsonbType::Real: {
        double d = std::bit_cast<double>(load_le(payload, 8));
        // Infinity and NaN have no JSON number text.
        if (!std::isfinite(d)) return json_fail(json_invalid("non-finite JSONB number"));
        offset = next;
        out = JsonValue::number(json_number_text_from_double(d));
        return {};
      }
      case JsonbType::String: {
        auto s = string_payload(payload, plen);
        if (!s) return json_fail(s.error());
        offset = next;
        out = JsonValue::string(std::move(*s));
        return {};
      }
      case JsonbType::Array: {
        // The root has depth 0, so containers nest at most 127 deep, while a scalar may still sit
        // at depth 127 inside the innermost one.
        if (depth >= kJsonMaxDepth) return json_fail(json_invalid(kJsonbTooDeep));
        // Elements gather on a stack shared by the whole decode and move into
        // an exactly sized vector at the end.
        const std::size_t base = values_.size();
        std::size_t pos = offset + h->header_len;
        // Each node takes at least its header byte and cannot pass next, so the loop advances and
        // ends exactly at next. An empty payload gives an empty array.
        while (pos < next) {
          // Decoded into a local, not into a slot of values_: nested arrays push onto the same
          // vector and may reallocate it.
          JsonValue e;
          if (auto st = node_into(next, pos, depth + 1, e); !st) return st;
          values_.push_back(std::move(e));
        }
        // Everything from base up belongs to this array, since nested arrays have already cut the
        // stack back to their own base. base is an index because iterators would not survive
        // reallocation.
        JsonArray arr(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(values_.end()));
        // Drops the moved-from elements and leaves the enclosing array's earlier elements on top
        // again.
        values_.resize(base);
        offset = next;
        out = JsonValue::array(std::move(arr));
        return {};
      }
      case JsonbType::Object: {
        if (depth >= kJsonMaxDepth) return json_fail(json_invalid(kJsonbTooDeep));
        // Same scheme as for arrays: members from base up are this object's.
        const std::size_t base = members_.size();
        std::size_t pos = offset + h->header_len;
        while (pos < next) {
          // The key: a string node, checked as the value decoder would.
          if (auto st = check_.tick(); !st) return st;
          auto kh = read_jsonb_header(bytes_.subspan(pos, next - pos));
          if (!kh) return json_fail(kh.error());
          if (kh->type != JsonbType::String) {
            // Still a node: its own faults come first, as a decoded key's would.
            JsonValue k;
            // A malformed non-string key thus reports its own error; a well-formed one gets the
            // key error below.
            if (auto st = node_into(next, pos, depth + 1, k); !st) return st;
            return json_fail(json_invalid("JSONB object key not string"));
          }
          auto key = string_payload(bytes_.data() + pos + kh->header_len, static_cast<std::size_t>(kh->payload_len));
          if (!key) return json_fail(key.error());
          pos += kh->header_len + static_cast<std::size_t>(kh->payload_len);
          JsonValue v;
          if (auto st = node_into(next, pos, depth + 1, v); !st) return st;
          members_.push_back(JsonMember{std::move(*key), std::move(v)});
        }
        out = JsonValue::object();
        JsonObject& obj = out.as_object();
        // Members go in as stored, in whatever order the bytes had, so the object breaks its
        // sorting rule until finish_unordered runs. That call also settles repeated keys: a=1 then
        // a=2 leaves a=2.
        obj.members().assign(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                             std::make_move_iterator(members_.end()));
        members_.resize(base);
        obj.finish_unordered();
        offset = next;
        return {};
      }
    }
    return json_fail(json_invalid("invalid JSONB type tag"));
  }

  // Checks the whole payload as UTF-8 before copying it; with a cancel flag, the copy polls
  // between chunks. Serves both string values and object keys.
  JsonResult<std::string> string_payload(const std::uint8_t* payload, std::size_t plen) {
    if (!valid_utf8(payload, plen)) return json_fail(json_invalid("JSONB string not UTF-8"));
    return copy_json_string(std::string_view(reinterpret_cast<const char*>(payload), plen), check_);
  }

  std::span<const std::uint8_t> bytes_;
  InterruptCheck& check_;
  std::vector<JsonValue> values_;
  std::vector<JsonMember> members_;
  // True only if this decoder took the thread's stacks and so must release them.
  bool borrowed_ = false;
};

// Encoding runs in two walks: the first measures every container's payload
// (in pre-order), the second writes headers and payloads straight into the
// output, so nested containers are never copied.
class Encoder {
 public:
  // check may be null, in which case neither walk can be interrupted.
  Encoder(std::vector<std::uint8_t>& out, InterruptCheck* check) : out_(out), check_(check) {}

  // Appends the encoded tree after whatever out already holds. Use an Encoder for one run only, as
  // sizes_ is not emptied between runs.
  JsonStatus run(const JsonValue& root) {
    std::uint64_t total = 0;
    if (auto st = measure(root, 0, total); !st) return st;
    std::size_t start = out_.size();
    out_.reserve(start + static_cast<std::size_t>(total));
    cursor_ = 0;
    if (auto st = write(root); !st) {
      // Cuts off the partial document, so on failure the caller's earlier bytes remain and nothing
      // is added.
      out_.resize(start);
      return st;
    }
    return {};
  }

 private:
  JsonStatus tick() { return check_ != nullptr ? check_->tick() : JsonStatus{}; }
  JsonStatus poll() { return check_ != nullptr ? check_->poll() : JsonStatus{}; }

  // Sets len to the node's full encoded size, header included, and records the payload size of
  // each container. The sizes must match what write emits, because write puts container headers
  // out before their contents.
  JsonStatus measure(const JsonValue& v, int depth, std::uint64_t& len) {
    switch (v.kind()) {
      case JsonValue::Null:
      case JsonValue::Bool: len = 1; return {};
      // One type byte plus 8 bytes, the same for an integer and a real, so the text need not be
      // parsed yet.
      case JsonValue::Number: len = 9; return {};
      case JsonValue::String: {
        std::uint64_t n = v.as_string().size();
        len = header_len_for(n) + n;
        return {};
      }
      case JsonValue::Array:
      case JsonValue::Object: break;
    }
    if (depth >= kJsonMaxDepth) return json_fail(json_invalid(kJsonbTooDeep));
    // The slot is taken before the children are measured, which puts parents ahead of children.
    // For [[1],2] the inner payload is 9 and its node 10, so sizes_ becomes 19, 9 and the whole
    // takes 21 bytes.
    std::size_t slot = sizes_.size();
    sizes_.push_back(0);
    std::uint64_t payload = 0, child = 0;
    if (v.kind() == JsonValue::Array) {
      for (const JsonValue& e : v.as_array()) {
        if (auto st = measure(e, depth + 1, child); !st) return st;
        payload += child;
      }
    } else {
      for (const JsonMember& m : v.as_object()) {
        std::uint64_t kn = m.first.size();
        payload += header_len_for(kn) + kn;
        if (auto st = measure(m.second, depth + 1, child); !st) return st;
        payload += child;
      }
    }
    // Written through the index, since measuring the children may have reallocated sizes_.
    sizes_[slot] = payload;
    len = header_len_for(payload) + payload;
    return {};
  }

  void put_bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }

  JsonStatus put_string_node(std::string_view s) {
    write_jsonb_header(JsonbType::String, s.size(), out_);
    // Without a flag there is nothing to poll for, so the text goes out in one insert.
    if (check_ == nullptr || !check_->has_flag()) {
      put_bytes(s);
      return {};
    }
    while (!s.empty()) {
      if (auto st = check_->poll(); !st) return st;
      std::size_t n = s.size() < kJsonPollChunk ? s.size() : kJsonPollChunk;
      put_bytes(s.substr(0, n));
      s.remove_prefix(n);
    }
    return {};
  }

  // Second walk. It must visit containers in the same order as measure, because cursor_ pairs each
  // one with its recorded size.
  JsonStatus write(const JsonValue& v) {
    if (auto st = tick(); !st) return st;
    switch (v.kind()) {
      case JsonValue::Null: out_.push_back(0x00); return {};
      case JsonValue::Bool: out_.push_back(v.as_bool() ? 0x10 : 0x20); return {};
      case JsonValue::Number: {
        const std::string& t = v.number_text();
        std::int64_t i;
        // Integer first: text that is all digits and fits in 64 signed bits keeps its exact value.
        // Anything else, such as 1.0 or 9223372036854775808, is stored as a double.
        if (json_text_to_i64(t, i)) {
          out_.push_back(0x30);
          store_le(out_, static_cast<std::uint64_t>(i), 8);
          return {};
        }
        double d;
        // Reached by text that overflows a double, such as 1e400, or is not a number.
        if (!json_text_to_double(t, d)) return json_fail(json_invalid(fmt::format("unsupported number: {}", t)));
        out_.push_back(0x40);
        store_le(out_, std::bit_cast<std::uint64_t>(d), 8);
        return {};
      }
      case JsonValue::String: return put_string_node(v.as_string());
      case JsonValue::Array: {
        // The cursor steps on before the children are written, so the next container met reads its
        // own slot.
        write_jsonb_header(JsonbType::Array, sizes_[cursor_++], out_);
        for (const JsonValue& e : v.as_array())
          if (auto st = write(e); !st) return st;
        return {};
      }
      case JsonValue::Object: {
        if (auto st = poll(); !st) return st;
        write_jsonb_header(JsonbType::Object, sizes_[cursor_++], out_);
        for (const JsonMember& m : v.as_object()) {
          if (auto st = tick(); !st) return st;
          if (auto st = put_string_node(m.first); !st) return st;
          if (auto st = write(m.second); !st) return st;
        }
        return {};
      }
    }
    return {};
  }

  std::vector<std::uint8_t>& out_;
  InterruptCheck* check_;
  std::vector<std::uint64_t> sizes_;
  std::size_t cursor_ = 0;
};

JsonStatus scan_nul(std::string_view s, InterruptCheck& check) {
  while (!s.empty()) {
    if (auto st = check.poll(); !st) return st;
    std::size_t n = s.size() < kJsonPollChunk ? s.size() : kJsonPollChunk;
    // A NUL is a single byte, so cutting the text into chunks cannot hide one.
    if (std::memchr(s.data(), 0, n) != nullptr)
      return json_fail(json_invalid("unsupported Unicode escape sequence \\u0000"));
    s.remove_prefix(n);
  }
  return {};
}

// Walks the tree depth first and stops at the first string value or object key that holds a NUL
// byte. Numbers, booleans and null pass.
JsonStatus reject_nul(const JsonValue& v, InterruptCheck& check) {
  if (auto st = check.tick(); !st) return st;
  switch (v.kind()) {
    case JsonValue::String: return scan_nul(v.as_string(), check);
    case JsonValue::Array:
      for (const JsonValue& e : v.as_array())
        if (auto st = reject_nul(e, check); !st) return st;
      return {};
    case JsonValue::Object:
      for (const JsonMember& m : v.as_object()) {
        if (auto st = check.tick(); !st) return st;
        if (auto st = scan_nul(m.first, check); !st) return st;
        if (auto st = reject_nul(m.second, check); !st) return st;
      }
      return {};
    default: return {};
  }
}

}  // namespace

// Reads the first byte as a clear top bit, three type bits and a four-bit length code, and
// succeeds only if the whole payload lies within bytes. The payload's content is not examined.
JsonResult<JsonbHeader> read_jsonb_header(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  if (n == 0) return json_fail(json_invalid("empty JSONB"));
  std::uint8_t b0 = bytes[0];
  if (b0 & 0x80) return json_fail(json_invalid("invalid JSONB type tag"));
  JsonbHeader h;
  h.type = static_cast<JsonbType>((b0 >> 4) & 0x07);
  std::uint8_t code = b0 & 0x0F;
  std::uint64_t coded = code;
  // Codes 0 to 11 are the length itself. Code 12 followed by the byte C8 (hex) means a two-byte
  // header and a length of 200.
  if (code >= 12) {
    static constexpr std::uint8_t kLen[4] = {2, 3, 5, 9};
    h.header_len = kLen[code - 12];
    if (n < h.header_len) return json_fail(json_invalid("truncated JSONB header"));
    coded = load_le(bytes.data() + 1, h.header_len - 1);
  }
  // For these fixed-size types the coded length is ignored, which is why the encoder can write
  // integers and reals with a length code of 0.
  switch (h.type) {
    case JsonbType::Null:
    case JsonbType::True:
    case JsonbType::False: h.payload_len = 0; return h;
    case JsonbType::Integer:
    case JsonbType::Real: h.payload_len = 8; break;
    default: h.payload_len = coded; break;
  }
  // Compared by subtraction because a 64-bit coded length added to header_len could wrap around.
  if (h.payload_len > n - h.header_len) return json_fail(json_invalid("JSONB payload truncated"));
  return h;
}

// Size of the first node from its header alone; nested nodes are not checked.
JsonResult<std::uint64_t> jsonb_node_span(std::span<const std::uint8_t> bytes) {
  auto h = read_jsonb_header(bytes);
  if (!h) return json_fail(h.error());
  return h->node_len();
}

// Decodes the node at offset and moves offset past it, so sibling nodes can be read by repeated
// calls. end is clamped to the buffer.
JsonResult<JsonValue> decode_jsonb_node(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& offset,
                                        InterruptCheck& check) {
  if (end > bytes.size()) end = bytes.size();
  // Keeps end - offset from wrapping in the decoder. An offset equal to end goes on and fails
  // there as empty input.
  if (offset > end) return json_fail(json_invalid("empty JSONB"));
  return Decoder(bytes, check).node(end, offset, 0);
}

// The buffer must hold exactly one node; leftover bytes are an error.
JsonResult<JsonValue> decode_jsonb(std::span<const std::uint8_t> bytes) {
  InterruptCheck none;
  std::size_t offset = 0;
  auto v = decode_jsonb_node(bytes, bytes.size(), offset, none);
  if (!v) return v;
  if (offset != bytes.size()) return json_fail(json_invalid("trailing bytes in JSONB"));
  return v;
}

JsonStatus encode_jsonb(const JsonValue& tree, std::vector<std::uint8_t>& out, InterruptCheck& check) {
  return Encoder(out, &check).run(tree);
}

JsonStatus encode_jsonb_uninterruptible(const JsonValue& tree, std::vector<std::uint8_t>& out) {
  return Encoder(out, nullptr).run(tree);
}

// Writes the shortest header for len, sized by the same function measure uses. A length of 300
// puts code 13 in the type byte, followed by 2C 01 (hex).
void write_jsonb_header(JsonbType type, std::uint64_t len, std::vector<std::uint8_t>& out) {
  auto t = static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4);
  switch (header_len_for(len)) {
    case 1: out.push_back(static_cast<std::uint8_t>(t | len)); return;
    case 2: out.push_back(t | 12); store_le(out, len, 1); return;
    case 3: out.push_back(t | 13); store_le(out, len, 2); return;
    case 5: out.push_back(t | 14); store_le(out, len, 4); return;
    default: out.push_back(t | 15); store_le(out, len, 8); return;
  }
}

JsonStatus reject_nul_in_json_strings(const JsonValue& tree, InterruptCheck& check) { return reject_nul(tree, check); }

// Accepts an optional sign and decimal digits only; a point, an exponent or an out-of-range value
// returns false and leaves out unchanged.
bool json_text_to_i64(std::string_view t, std::int64_t& out) noexcept {
  if (t.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return false;
  std::uint64_t v = 0;
  // The negative side reaches one further, to 2^63.
  const std::uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against limit without computing it, as the product could overflow. With v =
    // 922337203685477580, a final 7 is accepted and an 8 is refused for a positive number.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic gives the right bits even for 2^63, whose signed negation
  // would start from an unrepresentable value.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Like json_text_to_i64 but for the full unsigned range; a minus sign fails the digit test.
bool json_text_to_u64(std::string_view t, std::uint64_t& out) noexcept {
  std::size_t i = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool json_text_to_double(std::string_view t, double& out) noexcept {
  std::string_view s = t;
  // from_chars does not accept a leading plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '.')) return false;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the magnitude tells them
    // apart: 1e400 gives 400 and fails, 1e-400 gives -400 and becomes zero.
    if (decimal_magnitude(s) >= 0) return false;  // overflow
    out = s[0] == '-' ? -0.0 : 0.0;               // underflow rounds to zero
    return true;
  }
  // The finite test also stops "-inf" and "-nan", which get past the first-character check.
  if (r.ec != std::errc() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

namespace {

// The shortest decimal digits of |x| that read back as x, and the decimal
// exponent of the first one, when some decimal of at most 15 significant
// digits in [1e-5, 1e15) names x: scaling by the fewest powers of ten that
// land on an integer finds it. Two such decimals of one length lie further
// apart than x's rounding interval, so the one found is the one a shortest
// round-trip conversion gives. False when none does.
bool short_decimal_digits(double x, char* digits, std::size_t& nd, int& k) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double a = std::fabs(x);
  // Written as a negation so that NaN is refused too.
  if (!(a >= 1e-5 && a < 1e15)) return false;
  for (int p = 0; p < 16; ++p) {
    const double scaled = a * kPow10[p];
    // Past this point the integer would need more than 15 digits, so the caller falls back to the
    // general conversion.
    if (scaled >= 1e15) return false;
    const double r = std::nearbyint(scaled);
    // r and 10^p are exact, so the quotient is the double the text reads as.
    if (r == 0 || r / kPow10[p] != a) continue;
    auto end = std::to_chars(digits, digits + 24, static_cast<std::uint64_t>(r)).ptr;
    const auto written = static_cast<std::size_t>(end - digits);
    // 0.05 succeeds at p = 2 with r = 5, so k = 1 - 1 - 2 = -2. 1500 succeeds at p = 0 with k = 3,
    // and dropping its trailing zeros leaves the digits 15.
    k = static_cast<int>(written) - 1 - p;
    nd = written;
    while (nd > 1 && digits[nd - 1] == '0') --nd;
    return true;
  }
  return false;
}

}  // namespace

// Gets the shortest digits and the exponent k of the first one, then lays them out in plain or
// scientific form. The result always has a point or an exponent, so json_text_to_i64 refuses it
// and a real is encoded again as a real. x must be finite.
std::string json_number_text_from_double(double x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Built in stack buffers: decoding a document calls this for every real.
  char out[64];
  std::size_t len = 0;
  auto put = [&](std::string_view t) {
    std::memcpy(out + len, t.data(), t.size());
    len += t.size();
  };
  auto zeros = [&](int count) {
    std::memset(out + len, '0', static_cast<std::size_t>(count));
    len += static_cast<std::size_t>(count);
  };
  if (std::signbit(x)) out[len++] = '-';
  char digit_buf[32];
  std::size_t nd = 0;
  int k = 0;
  if (!short_decimal_digits(x, digit_buf, nd, k)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // The sign is already in out.
    if (sci[0] == '-') sci.remove_prefix(1);
    const std::size_t epos = sci.find('e');
    for (char c : sci.substr(0, epos))
      if (c != '.') digit_buf[nd++] = c;
    while (nd > 1 && digit_buf[nd - 1] == '0') --nd;
    // Skips a plus, which from_chars would refuse, but keeps a minus: "e+20" is read from "20" and
    // "e-07" from "-07".
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), k);
  }
  const std::string_view digits(digit_buf, nd);
  const int n = static_cast<int>(nd);
  // Exponents from -5 to 15 are written without an exponent part.
  if (k >= -5 && k <= 15) {
    if (k < 0) {
      put("0.");
      // With digits 5 and k = -2 this adds one zero, giving 0.05.
      zeros(-k - 1);
      put(digits);
    } else if (k < n - 1) {
      // The point falls inside the digits: 125 with k = 1 becomes 12.5.
      put(digits.substr(0, static_cast<std::size_t>(k + 1)));
      out[len++] = '.';
      put(digits.substr(static_cast<std::size_t>(k + 1)));
    } else {
      put(digits);
      // Restores the zeros trimmed from the digits: 15 with k = 3 gets two, giving 1500.0.
      zeros(k - n + 1);
      put(".0");
    }
  } else {
    // One digit stands before the point, and the point is left out when there are no more:
    // 1.5e+20, but 1e+20.
    out[len++] = digits[0];
    if (n > 1) {
      out[len++] = '.';
      put(digits.substr(1));
    }
    out[len++] = 'e';
    out[len++] = k < 0 ? '-' : '+';
    auto e = std::to_chars(out + len, out + sizeof out, k < 0 ? -k : k);
    len = static_cast<std::size_t>(e.ptr - out);
  }
  return std::string(out, len);
}

}  // namespace quorvel::sql
