// GIN key walks, containment, key tests, simple paths and tree changes.
#include "sql/json/json_ops.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "sql/json/json_limits.h"

namespace quorvel::sql {

namespace {

// Derives GIN keys from JSON trees, tests containment and key presence on JSONB bytes or on trees,
// parses path texts into segments, and uses segments to read or change a tree. The walks over
// bytes read a node's header, use its length to reach the next sibling and hand errors for
// malformed nodes upwards. Both containment walks accept a null check, which lets the
// uninterruptible entry points share their code. Functions that edit a tree work in place, so
// after an interruption the tree may be half changed and has to be dropped. The integer loads for
// the hash use little-endian order on every machine, so equal bytes hash alike.
std::uint64_t u64_at(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
// The four-byte counterpart of u64_at. Its result is widened with zeros when it is combined with
// the 64-bit hash state.
std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
// Multiplies to 128 bits and folds the upper half onto the lower, so high input bits reach the low
// output bits. For 2^63 and 2 the product is 2^64: the lower half is 0, the upper half 1, and the
// result 1.
std::uint64_t mix(std::uint64_t a, std::uint64_t c) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * c;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::string_view as_sv(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Equal strings; long ones are compared in 8 KiB pieces with a poll before each.
JsonResult<bool> equal_bytes(std::string_view a, std::string_view b, InterruptCheck* check) {
  // Besides being the quick answer, equal sizes are what allows the loop below to read both
  // strings with a single offset.
  if (a.size() != b.size()) return false;
  // Without a flag there is nothing to poll, so one plain comparison does the work.
  if (check == nullptr || !check->has_flag()) return a == b;
  for (std::size_t off = 0; off < a.size(); off += kJsonPollChunk) {
    if (auto st = check->poll(); !st) return json_fail(st.error());
    std::size_t n = std::min(kJsonPollChunk, a.size() - off);
    if (std::memcmp(a.data() + off, b.data() + off, n) != 0) return false;
  }
  return true;
}

// A null check stands for an uninterruptible call, which never fails here.
JsonStatus tick(InterruptCheck* c) { return c != nullptr ? c->tick() : JsonStatus{}; }

// Returns from the enclosing function when the status is a failure. That function has to return a
// JsonStatus or a JsonResult, as json_fail converts to either. The do-while makes it one
// statement, so it can follow an if without braces.
#define JSON_TRY(expr)                                  \
  do {                                                  \
    if (auto st_ = (expr); !st_) return json_fail(std::move(st_.error())); \
  } while (0)

// ---- GIN

void append_key_piece(std::string& key, std::string_view piece, InterruptCheck& check, JsonStatus& st) {
  // An earlier failure in st turns the call into a no-op. A caller can therefore build a key from
  // several pieces and test st once at the end; the partial key must then be thrown away.
  if (!st) return;
  if (!check.has_flag()) {
    key.append(piece);
    return;
  }
  while (!piece.empty()) {
    if (auto p = check.poll(); !p) {
      st = p;
      return;
    }
    std::size_t n = std::min(kJsonPollChunk, piece.size());
    key.append(piece.data(), n);
    piece.remove_prefix(n);
  }
}

// The view borrows from v, or from a literal, and is valid only while v lives unchanged. Arrays
// and objects give an empty view, which looks the same as an empty string, so callers test
// is_scalar first.
std::string_view scalar_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Null: return "null";
    case JsonValue::Bool: return v.as_bool() ? "true" : "false";
    case JsonValue::Number: return v.number_text();
    case JsonValue::String: return v.as_string();
    default: return {};
  }
}

// Tells ops_walk when a value is large enough to deserve extra polls around its handling.
bool long_string(const JsonValue& v) { return v.kind() == JsonValue::String && v.as_string().size() >= kJsonPollChunk; }

// The first byte gives the kind of key: 1 for a member name, 2 for a name with its scalar value, 3
// for a scalar array element. {"a":1} yields 1,a and then 2,a,0,1 as text; ["x"] yields 3,x. A
// scalar root yields nothing, and repeated keys are kept.
JsonStatus ops_walk(const JsonValue& v, std::vector<std::string>& keys, InterruptCheck& check) {
  if (v.kind() == JsonValue::Array) {
    for (const JsonValue& e : v.as_array()) {
      JSON_TRY(check.tick());
      bool big = check.has_flag() && long_string(e);
      if (big) JSON_TRY(check.poll());
      if (e.is_scalar()) {
        std::string k(1, '\x03');
        JsonStatus st;
        // The scalar's text carries no type mark, so the number 1 and the string "1" give the same
        // key.
        append_key_piece(k, scalar_text(e), check, st);
        JSON_TRY(st);
        keys.push_back(std::move(k));
      }
      // For a scalar this call only returns; for a container it adds the inner keys, which carry
      // no trace of the level they came from.
      JSON_TRY(ops_walk(e, keys, check));
      if (big) JSON_TRY(check.poll());
    }
  } else if (v.kind() == JsonValue::Object) {
    for (const JsonMember& m : v.as_object()) {
      JSON_TRY(check.tick());
      bool big = check.has_flag() && (m.first.size() >= kJsonPollChunk || long_string(m.second));
      if (big) JSON_TRY(check.poll());
      JsonStatus st;
      std::string k(1, '\x01');
      append_key_piece(k, m.first, check, st);
      JSON_TRY(st);
      keys.push_back(std::move(k));
      if (m.second.is_scalar()) {
        std::string pk(1, '\x02');
        append_key_piece(pk, m.first, check, st);
        // The zero byte separates name from value, so the name ab with value c and the name a with
        // value bc give different keys.
        pk.push_back('\0');
        append_key_piece(pk, scalar_text(m.second), check, st);
        JSON_TRY(st);
        keys.push_back(std::move(pk));
      }
      JSON_TRY(ops_walk(m.second, keys, check));
      if (big) JSON_TRY(check.poll());
    }
  }
  return {};
}

std::uint32_t low32(std::uint64_t x) { return static_cast<std::uint32_t>(x); }

// The value is laid out as eight bytes, lowest first, so the hash does not depend on the machine's
// byte order.
std::uint32_t hash_le8(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return low32(gin_hash64(std::span<const std::uint8_t>(b, 8)));
}

// Reduces a scalar to 32 bits for the path key. Null, true and false have fixed codes; strings
// hash their bytes.
std::uint32_t scalar_path_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Null: return 1;
    case JsonValue::Bool: return v.as_bool() ? 2 : 4;
    case JsonValue::String: return low32(gin_hash64(v.as_string()));
    case JsonValue::Number: {
      const std::string& t = v.number_text();
      std::int64_t i;
      // Numbers are tried as signed, then unsigned, then double, so that integers beyond the exact
      // range of a double keep all their digits.
      if (json_text_to_i64(t, i)) return hash_le8(static_cast<std::uint64_t>(i));
      std::uint64_t u;
      if (json_text_to_u64(t, u)) return hash_le8(u);
      double x = 0;
      if (!json_text_to_double(t, x)) x = 0;
      // A whole double within range hashes as the integer it equals: 1.0 is not integer text, but
      // it ends up with the hash of 1. The bound is needed because converting a double outside the
      // signed 64-bit range is undefined.
      if (std::trunc(x) == x && std::fabs(x) < 9223372036854775808.0)
        return hash_le8(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
      // Doubles with a fraction, or too large for the cast above, hash their bit pattern.
      return hash_le8(std::bit_cast<std::uint64_t>(x));
    }
    default: return 0;
  }
}

// Stores the hash lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_path_key(std::vector<std::string>& keys, std::uint32_t k) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(k >> (8 * i));
  keys.push_back(std::move(s));
}

// ---- containment on JSONB bytes

JsonResult<bool> bin_contains(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, InterruptCheck* check,
                              int depth) {
  JSON_TRY(tick(check));
  // The root has depth 0 and each nested call adds one, which bounds the recursion on bytes that
  // were never decoded into a tree.
  if (depth > kJsonMaxDepth) return json_fail(json_invalid(kJsonbTooDeep));
  auto ha = read_jsonb_header(a);
  if (!ha) return json_fail(ha.error());
  auto hb = read_jsonb_header(b);
  if (!hb) return json_fail(hb.error());
  // Cuts both spans to exactly one node, since the whole-node comparisons below must not include
  // bytes that follow it.
  a = a.first(static_cast<std::size_t>(ha->node_len()));
  b = b.first(static_cast<std::size_t>(hb->node_len()));
  auto pa = a.subspan(ha->header_len);
  auto pb = b.subspan(hb->header_len);

  if (ha->type == JsonbType::Object) {
    // The node type is part of the first header byte, so an object and a node of another type
    // cannot compare equal.
    if (hb->type != JsonbType::Object) return equal_bytes(as_sv(a), as_sv(b), check);
    if (pb.empty()) return true;
    // The answer is already known to be false, but the headers of B's first member are still read
    // so that malformed bytes are reported as an error.
    if (pa.empty()) {
      auto kh = read_jsonb_header(pb);
      if (!kh) return json_fail(kh.error());
      auto vh = read_jsonb_header(pb.subspan(static_cast<std::size_t>(kh->node_len())));
      if (!vh) return json_fail(vh.error());
      return false;
    }
    std::size_t posb = 0;
    // For each member of B, A is scanned from its start. The cost grows with the product of the
    // member counts, but no order of the keys has to be assumed.
    while (posb < pb.size()) {
      JSON_TRY(tick(check));
      auto kb = read_jsonb_header(pb.subspan(posb));
      if (!kb) return json_fail(kb.error());
      auto kb_bytes = as_sv(pb.subspan(posb + kb->header_len, static_cast<std::size_t>(kb->payload_len)));
      std::size_t vposb = posb + static_cast<std::size_t>(kb->node_len());
      auto vb_len = jsonb_node_span(pb.subspan(vposb));
      if (!vb_len) return json_fail(vb_len.error());
      auto vb = pb.subspan(vposb, static_cast<std::size_t>(*vb_len));
      // Scan A's members for the key.
      std::size_t posa = 0;
      bool found = false;
      std::span<const std::uint8_t> va;
      while (posa < pa.size()) {
        JSON_TRY(tick(check));
        auto ka = read_jsonb_header(pa.subspan(posa));
        if (!ka) return json_fail(ka.error());
        std::size_t vposa = posa + static_cast<std::size_t>(ka->node_len());
        auto va_len = jsonb_node_span(pa.subspan(vposa));
        if (!va_len) return json_fail(va_len.error());
        // Comparing lengths first avoids a byte comparison for most keys that differ.
        if (ka->payload_len == kb->payload_len) {
          auto eq = equal_bytes(as_sv(pa.subspan(posa + ka->header_len, static_cast<std::size_t>(ka->payload_len))),
                                kb_bytes, check);
          if (!eq) return eq;
          if (*eq) {
            found = true;
            va = pa.subspan(vposa, static_cast<std::size_t>(*va_len));
            break;
          }
        }
        posa = vposa + static_cast<std::size_t>(*va_len);
      }
      if (!found) return false;
      auto hva = read_jsonb_header(va);
      if (!hva) return json_fail(hva.error());
      auto hvb = read_jsonb_header(vb);
      if (!hvb) return json_fail(hvb.error());
      // Below the root the types have to agree exactly, so {"a":[1]} does not contain {"a":1},
      // although the array [1] by itself contains the scalar 1.
      if (hva->type != hvb->type) return false;
      auto r = bin_contains(va, vb, check, depth + 1);
      // Hands on both an error and a plain false; only a contained value lets the loop go on to
      // B's next member.
      if (!r || !*r) return r;
      posb = vposb + vb.size();
    }
    return true;
  }

  if (ha->type == JsonbType::Array) {
    // An array never contains a bare object: [{"a":1}] contains [{"a":1}] but not {"a":1}.
    if (hb->type == JsonbType::Object) return false;
    if (hb->type == JsonbType::Array) {
      if (pb.empty()) return true;
      if (pa.empty()) {
        auto eh = read_jsonb_header(pb);
        if (!eh) return json_fail(eh.error());
        return false;
      }
      std::size_t posb = 0;
      // Each element of B needs some match in A, and one element of A may serve several times: [1]
      // contains [1,1]. Order does not matter either.
      while (posb < pb.size()) {
        JSON_TRY(tick(check));
        auto eb_len = jsonb_node_span(pb.subspan(posb));
        if (!eb_len) return json_fail(eb_len.error());
        auto eb = pb.subspan(posb, static_cast<std::size_t>(*eb_len));
        // The type sits in bits 4 to 6 of the first header byte. The byte can be read directly
        // because jsonb_node_span has just accepted the node.
        JsonbType tb = static_cast<JsonbType>((eb[0] >> 4) & 7);
        bool satisfied = false;
        std::size_t posa = 0;
        while (posa < pa.size()) {
          JSON_TRY(tick(check));
          auto ea_len = jsonb_node_span(pa.subspan(posa));
          if (!ea_len) return json_fail(ea_len.error());
          auto ea = pa.subspan(posa, static_cast<std::size_t>(*ea_len));
          if (static_cast<JsonbType>((ea[0] >> 4) & 7) == tb) {
            auto r = bin_contains(ea, eb, check, depth + 1);
            if (!r) return r;
            if (*r) {
              satisfied = true;
              break;
            }
          }
          posa += ea.size();
        }
        if (!satisfied) return false;
        posb += eb.size();
      }
      return true;
    }
    // B is a scalar: an element with the same bytes.
    std::size_t posa = 0;
    // Whole nodes are compared, header included, so type and payload must both agree: [1,2]
    // contains 2, but an Integer node never matches a Real one.
    while (posa < pa.size()) {
      JSON_TRY(tick(check));
      auto ea_len = jsonb_node_span(pa.subspan(posa));
      if (!ea_len) return json_fail(ea_len.error());
      auto ea = pa.subspan(posa, static_cast<std::size_t>(*ea_len));
      auto eq = equal_bytes(as_sv(ea), as_sv(b), check);
      if (!eq || *eq) return eq;
      posa += ea.size();
    }
    return false;
  }
  // A is a scalar here, and it contains B only if the two nodes are the same byte for byte.
  return equal_bytes(as_sv(a), as_sv(b), check);
}

// ---- containment on trees

JsonResult<bool> tree_contains(const JsonValue& a, const JsonValue& b, InterruptCheck* check) {
  // Follows the same rules as bin_contains, on decoded trees: arrays ignore order and repetition,
  // and nested values need the same kind. B's members are looked up by key, not by a scan of A.
  JSON_TRY(tick(check));
  if (a.kind() == JsonValue::String) {
    if (b.kind() == JsonValue::String) return equal_bytes(a.as_string(), b.as_string(), check);
    return false;
  }
  if (a.kind() == JsonValue::Array) {
    const JsonArray& ea = a.as_array();
    if (b.kind() == JsonValue::Object) return false;
    if (b.kind() == JsonValue::Array) {
      for (const JsonValue& eb : b.as_array()) {
        JSON_TRY(tick(check));
        bool ok = false;
        for (const JsonValue& x : ea) {
          JSON_TRY(tick(check));
          // Skipping other kinds also keeps the array-contains-scalar rule from applying one level
          // down: [[1]] does not contain [1].
          if (x.kind() != eb.kind()) continue;
          auto r = tree_contains(x, eb, check);
          if (!r) return r;
          if (*r) {
            ok = true;
            break;
          }
        }
        if (!ok) return false;
      }
      return true;
    }
    // B is a scalar at this point, so it is compared with the direct elements only; elements that
    // are containers differ in kind and are skipped.
    for (const JsonValue& x : ea) {
      JSON_TRY(tick(check));
      if (x.kind() != b.kind()) continue;
      auto r = tree_contains(x, b, check);
      if (!r || *r) return r;
    }
    return false;
  }
  if (a.kind() == JsonValue::Object && b.kind() == JsonValue::Object) {
    const JsonObject& oa = a.as_object();
    for (const JsonMember& m : b.as_object()) {
      JSON_TRY(tick(check));
      const JsonValue* va = oa.find(m.first);
      if (va == nullptr || va->kind() != m.second.kind()) return false;
      auto r = tree_contains(*va, m.second, check);
      if (!r || !*r) return r;
    }
    return true;
  }
  // Left for null, booleans and numbers, and for an object tested against something that is not an
  // object.
  return a == b;
}

// ---- paths

bool normalise_index(std::int64_t i, std::size_t len, std::size_t& out) {
  // With a length of 3, -1 gives 2 and -3 gives 0, while -4 and 3 are refused. On a refusal out is
  // left unset, so callers must not use it.
  auto l = static_cast<std::int64_t>(len);
  if (i < 0) i += l;
  if (i < 0 || i >= l) return false;
  out = static_cast<std::size_t>(i);
  return true;
}

JsonStatus strip_nulls(JsonValue& v, InterruptCheck& check) {
  JSON_TRY(check.tick());
  if (v.kind() == JsonValue::Array) {
    // Nulls that are array elements stay, because removing them would shift the positions of the
    // others; only objects inside the elements lose members.
    for (JsonValue& e : v.as_array()) JSON_TRY(strip_nulls(e, check));
  } else if (v.kind() == JsonValue::Object) {
    auto& members = v.as_object().members();
    // Kept members are moved down over dropped ones, which preserves their order in one pass. Of
    // a:null, b:1, c:null, d:2 the members b and d move to slots 0 and 1, and the rest is cut off.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      JSON_TRY(check.tick());
      if (members[i].second.is_null()) continue;
      JSON_TRY(strip_nulls(members[i].second, check));
      // The test avoids moving a member onto itself while nothing has been dropped yet.
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  return {};
}

}  // namespace

// Unicode White_Space characters, as UTF-8 sequences.
std::size_t white_space_len_at(std::string_view s, std::size_t i) noexcept {
  // Reads s[i] without a test, so i must be below the size. The result is the byte length of the
  // character, or 0 when it is not white space.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Bytes past the end read as 0, so a sequence cut off by the end of the text matches nothing.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

namespace {

bool white_space_ends_at(std::string_view s, std::size_t end, std::size_t& len) {
  // Looks backwards by trying each possible length and accepting it only if the character found
  // there is exactly that long. For a text ending in C2 A0, length 1 fails on A0 and length 2
  // succeeds.
  for (std::size_t l : {1, 2, 3}) {
    if (end < l) break;
    if (white_space_len_at(s, end - l) == l) {
      len = l;
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns a view into s with nothing copied; a text made of white space alone gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size(), l;
  while (b < e && (l = white_space_len_at(s, b)) != 0) b += l;
  while (e > b && white_space_ends_at(s.substr(0, e), e, l)) e -= l;
  return s.substr(b, e - b);
}

// Keeps two 64-bit lanes, fills them from the input and mixes them with the length at the end. The
// constants and the order of the steps determine the value, so changing them changes the keys made
// from it.
std::uint64_t gin_hash64(std::span<const std::uint8_t> b) noexcept {
  const std::uint64_t n = b.size();
  const std::uint8_t* p = b.data();
  std::uint64_t s0 = 0x243f6a8885a308d3ULL, s1 = 0x13198a2e03707344ULL;
  if (n <= 16) {
    // From 8 to 16 bytes the two loads cover the input from both ends and may overlap: for 10
    // bytes they start at 0 and 2. The 4-to-7-byte case does the same with smaller loads.
    if (n >= 8) {
      s0 ^= u64_at(p);
      s1 ^= u64_at(p + n - 8);
    } else if (n >= 4) {
      s0 ^= u32_at(p);
      s1 ^= u32_at(p + n - 4);
    } else if (n >= 1) {
      s0 ^= p[0];
      // One to three bytes are covered by the first, middle and last byte. An empty input skips
      // the branches and leaves the starting state.
      s1 ^= (static_cast<std::uint64_t>(p[n - 1]) << 8) | p[n / 2];
    }
  } else {
    // Stops before the last 16 bytes, which are always taken by the two loads after the loop. For
    // 20 bytes one block at 0 is mixed, then the loads at 4 and 12 follow, so the tail needs no
    // padding.
    for (std::uint64_t off = 0; off < n - 16; off += 16) {
      std::uint64_t x = u64_at(p + off), y = u64_at(p + off + 8);
      std::uint64_t t = mix(s0 ^ x, 0xa4093822299f31d0ULL ^ y);
      s0 = s1;
      s1 = t;
    }
    s0 ^= u64_at(p + n - 16);
    s1 ^= u64_at(p + n - 8);
  }
  // The length goes into the result because the overlapping loads alone do not tell inputs of
  // different lengths apart.
  std::uint64_t d = mix(s0, s1) ^ n;
  constexpr std::uint64_t K = 0xf1357aea2e62a9c5ULL;
  std::uint64_t state = (n * K + d) * K;
  return std::rotl(state, 26);
}

JsonStatus jsonb_ops_keys(const JsonValue& tree, std::vector<std::string>& keys, InterruptCheck& check) {
  return ops_walk(tree, keys, check);
}

// Emits one four-byte key per scalar leaf, combining the hash of the member names above it with
// the leaf's value. Containers without leaves emit nothing.
JsonStatus jsonb_path_ops_keys(const JsonValue& v, std::uint32_t h, std::vector<std::string>& keys,
                               InterruptCheck& check) {
  switch (v.kind()) {
    case JsonValue::Array:
      for (const JsonValue& e : v.as_array()) {
        JSON_TRY(check.tick());
        // h is passed on unchanged, so array levels and positions leave no trace: {"a":1} and
        // {"a":[1]} give the same key.
        JSON_TRY(jsonb_path_ops_keys(e, h, keys, check));
      }
      return {};
    case JsonValue::Object:
      for (const JsonMember& m : v.as_object()) {
        JSON_TRY(check.tick());
        if (m.first.size() >= kJsonPollChunk) JSON_TRY(check.poll());
        // The rotation before the exclusive-or makes the order of the names count, so the path a,
        // b generally hashes differently from b, a.
        JSON_TRY(jsonb_path_ops_keys(m.second, std::rotl(h, 1) ^ low32(gin_hash64(m.first)), keys, check));
      }
      return {};
    default:
      // The leaf may be a long string that is hashed in one go, so the flag is polled on both
      // sides of it.
      JSON_TRY(check.poll());
      put_path_key(keys, std::rotl(h, 1) ^ scalar_path_value(v));
      JSON_TRY(check.poll());
      return {};
  }
}

// Containers give an empty optional, which differs from the empty view of an empty string. The
// view borrows from scalar, so that value has to outlive it.
JsonResult<std::optional<std::string_view>> json_scalar_key_text(const JsonValue& scalar,
                                                                 const core::CancelToken* flag) {
  if (core::cancelled(flag)) return json_fail(json_interrupted());
  if (!scalar.is_scalar()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(scalar_text(scalar));
}

JsonResult<bool> jsonb_contains(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                InterruptCheck& check) {
  return bin_contains(a, b, &check, 0);
}

JsonResult<bool> jsonb_contains_uninterruptible(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return bin_contains(a, b, nullptr, 0);
}

JsonResult<bool> json_tree_contains(const JsonValue& a, const JsonValue& b, InterruptCheck& check) {
  return tree_contains(a, b, &check);
}

bool json_tree_contains_uninterruptible(const JsonValue& a, const JsonValue& b) {
  auto r = tree_contains(a, b, nullptr);
  // Without a check the walk has no way to fail, so reducing the result to a bool hides no error.
  return r && *r;
}

// Looks at the top level only: member names of an object, string elements of an array. A scalar
// has no keys and gives false.
JsonResult<bool> jsonb_has_key(std::span<const std::uint8_t> bytes, std::string_view key, InterruptCheck& check) {
  auto h = read_jsonb_header(bytes);
  if (!h) return json_fail(h.error());
  if (h->type != JsonbType::Array && h->type != JsonbType::Object) return false;
  bool object = h->type == JsonbType::Object;
  auto p = bytes.subspan(h->header_len, static_cast<std::size_t>(h->payload_len));
  std::size_t pos = 0;
  while (pos < p.size()) {
    JSON_TRY(check.tick());
    auto eh = read_jsonb_header(p.subspan(pos));
    if (!eh) return json_fail(eh.error());
    // Equal lengths are required before the subspan is taken with the key's size, so it stays
    // within the node.
    if (eh->type == JsonbType::String && eh->payload_len == key.size()) {
      auto eq = equal_bytes(as_sv(p.subspan(pos + eh->header_len, key.size())), key, &check);
      if (!eq || *eq) return eq;
    }
    pos += static_cast<std::size_t>(eh->node_len());
    // In an object the value node is stepped over, so a string value equal to the key does not
    // count as a match.
    if (object) {
      auto vl = jsonb_node_span(p.subspan(pos));
      if (!vl) return json_fail(vl.error());
      pos += static_cast<std::size_t>(*vl);
    }
  }
  return false;
}

JsonResult<bool> json_tree_has_key(const JsonValue& tree, std::string_view key, InterruptCheck& check) {
  if (tree.kind() == JsonValue::Object) {
    JSON_TRY(check.poll());
    bool found = tree.as_object().find(key) != nullptr;
    JSON_TRY(check.poll());
    return found;
  }
  // For an array the key is compared with its string elements, as jsonb_has_key does on bytes.
  if (tree.kind() == JsonValue::Array) {
    for (const JsonValue& e : tree.as_array()) {
      JSON_TRY(check.tick());
      if (e.kind() != JsonValue::String) continue;
      auto eq = equal_bytes(e.as_string(), key, &check);
      if (!eq || *eq) return eq;
    }
  }
  return false;
}

// Reads a path such as $.a[0]["b"] into the segments key a, index 0 and key b. The leading dollar
// sign is optional, and an empty path gives no segments, which stands for the root.
JsonResult<JsonPathSegments> parse_simple_json_path(std::string_view text, InterruptCheck& check) {
  std::string_view t = trim_white_space(text);
  JsonPathSegments out;
  if (!t.empty() && t[0] == '$') t.remove_prefix(1);
  std::size_t i = 0, n = t.size();
  while (i < n) {
    JSON_TRY(check.tick());
    char c = t[i];
    if (c == '.' && i + 1 < n) {
      std::size_t j = i + 1;
      while (j < n && t[j] != '.' && t[j] != '[') {
        JSON_TRY(check.tick());
        ++j;
      }
      // An empty name between two dots adds no segment.
      if (j > i + 1) {
        auto k = copy_json_string(t.substr(i + 1, j - i - 1), check);
        if (!k) return json_fail(k.error());
        out.push_back(PathSegment::make_key(std::move(*k)));
      }
      i = j;
    } else if (c == '[') {
      std::size_t j = i + 1;
      while (j < n && t[j] != ']') {
        JSON_TRY(check.tick());
        ++j;
      }
      if (j >= n) return json_fail(json_invalid("unterminated index"));
      std::string_view inner = t.substr(i + 1, j - i - 1);
      std::int64_t idx;
      if (trim_white_space(inner) == "*") {
        out.push_back(PathSegment::wildcard());
      } else if (json_text_to_i64(inner, idx)) {
        out.push_back(PathSegment::make_index(idx));
      } else {
        while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
        while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
        while (!inner.empty() && inner.front() == '\'') inner.remove_prefix(1);
        while (!inner.empty() && inner.back() == '\'') inner.remove_suffix(1);
        auto k = copy_json_string(inner, check);
        if (!k) return json_fail(k.error());
        out.push_back(PathSegment::make_key(std::move(*k)));
      }
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Takes the comma-separated text: a,0,b gives key a, index 0 and key b. An empty text gives no
// segments.
JsonResult<JsonPathSegments> parse_brace_path(std::string_view inner, InterruptCheck& check) {
  JsonPathSegments out;
  if (inner.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    JSON_TRY(check.tick());
    std::size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
    piece = trim_white_space(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    for (std::size_t k = 0; k < piece.size(); ++k)
      if (piece[k] >= '0' && piece[k] <= '9') JSON_TRY(check.tick());
    std::int64_t idx;
    // Quotes have been removed by now, so a quoted integer counts as an index here, unlike in the
    // bracket form above.
    if (json_text_to_i64(piece, idx)) {
      out.push_back(PathSegment::make_index(idx));
    } else {
      auto k = copy_json_string(piece, check);
      if (!k) return json_fail(k.error());
      out.push_back(PathSegment::make_key(std::move(*k)));
    }
    // The last piece is handled before the loop ends, so a text without any comma still gives one
    // segment.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A null pointer means that the path leads nowhere, whereas a JSON null that was found gives a
// valid pointer to it. The pointer refers into root and lives no longer than it.
JsonResult<const JsonValue*> json_value_at_path(const JsonValue& root, const JsonPathSegments& path,
                                                InterruptCheck& check) {
  const JsonValue* cur = &root;
  for (const PathSegment& s : path) {
    JSON_TRY(check.tick());
    if (cur->kind() == JsonValue::Object) {
      if (s.kind != PathSegment::Key) return nullptr;
      cur = cur->as_object().find(s.key);
      if (cur == nullptr) return nullptr;
    } else if (cur->kind() == JsonValue::Array) {
      std::int64_t i;
      if (s.kind == PathSegment::Index)
        i = s.index;
      else if (s.kind != PathSegment::Key || !json_text_to_i64(s.key, i))
        return nullptr;
      std::size_t at;
      if (!normalise_index(i, cur->as_array().size(), at)) return nullptr;
      cur = &cur->as_array()[at];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The editing functions use this walk to find a parent. It is stricter than the reading one:
// objects are entered by key segments and arrays by index segments, with no conversion between
// them.
JsonValue* json_value_at_path_mut(JsonValue& root, std::span<const PathSegment> path) {
  JsonValue* cur = &root;
  for (const PathSegment& s : path) {
    if (cur->kind() == JsonValue::Object && s.kind == PathSegment::Key) {
      cur = cur->as_object().find(s.key);
      if (cur == nullptr) return nullptr;
    } else if (cur->kind() == JsonValue::Array && s.kind == PathSegment::Index) {
      std::size_t at;
      if (!normalise_index(s.index, cur->as_array().size(), at)) return nullptr;
      cur = &cur->as_array()[at];
    } else {
      return nullptr;
    }
  }
  return cur;
}

JsonStatus json_delete_at_path(JsonValue& root, const JsonPathSegments& path, InterruptCheck& check) {
  if (path.empty()) return {};
  // The walk to the parent takes no check, so its steps are ticked beforehand. The last segment is
  // left out because it names the target, not a level to descend.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) JSON_TRY(check.tick());
  JsonValue* parent = json_value_at_path_mut(root, std::span<const PathSegment>(path).first(path.size() - 1));
  // A path that does not exist leaves the tree as it was and counts as success.
  if (parent == nullptr) return {};
  const PathSegment& last = path.back();
  if (parent->kind() == JsonValue::Object && last.kind == PathSegment::Key) {
    parent->as_object().erase(last.key);
  } else if (parent->kind() == JsonValue::Array && last.kind == PathSegment::Index) {
    json_remove_index(*parent, last.index);
  }
  return {};
}

JsonStatus json_remove_key(JsonValue& tree, std::string_view key, InterruptCheck& check) {
  if (tree.kind() == JsonValue::Object) {
    tree.as_object().erase(key);
  } else if (tree.kind() == JsonValue::Array) {
    // Array elements equal to the key are all removed, not just the first; elements that are not
    // strings stay. The kept ones move down as in strip_nulls.
    JsonArray& a = tree.as_array();
    std::size_t out = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      JSON_TRY(check.tick());
      if (a[i].kind() == JsonValue::String) {
        auto eq = equal_bytes(a[i].as_string(), key, &check);
        if (!eq) return json_fail(eq.error());
        if (*eq) continue;
      }
      if (out != i) a[out] = std::move(a[i]);
      ++out;
    }
    a.resize(out);
  }
  return {};
}

void json_remove_index(JsonValue& tree, std::int64_t index) {
  if (tree.kind() != JsonValue::Array) return;
  JsonArray& a = tree.as_array();
  std::size_t at;
  // An index out of range changes nothing, and negative ones count from the end.
  if (normalise_index(index, a.size(), at)) a.erase(a.begin() + static_cast<std::ptrdiff_t>(at));
}

// Two arrays are joined, two objects merged, and an array on the left takes anything else as one
// new element. Other pairs are wrapped: 1 with [2] gives [1,2], and 1 with 2 gives [1,2]. Both
// sides are owned, so their parts are moved.
JsonResult<JsonValue> json_concat(JsonValue left, JsonValue right, InterruptCheck& check) {
  if (left.kind() == JsonValue::Array) {
    JsonArray& a = left.as_array();
    if (right.kind() == JsonValue::Array) {
      for (JsonValue& e : right.as_array()) {
        JSON_TRY(check.tick());
        a.push_back(std::move(e));
      }
    } else {
      JSON_TRY(check.tick());
      a.push_back(std::move(right));
    }
    return left;
  }
  if (left.kind() == JsonValue::Object && right.kind() == JsonValue::Object) {
    JsonObject& o = left.as_object();
    for (JsonMember& m : right.as_object()) {
      JSON_TRY(check.tick());
      o.put(std::move(m.first), std::move(m.second));
    }
    return left;
  }
  JsonArray out;
  if (right.kind() == JsonValue::Array) {
    out.reserve(right.as_array().size() + 1);
    out.push_back(std::move(left));
    for (JsonValue& e : right.as_array()) {
      JSON_TRY(check.tick());
      out.push_back(std::move(e));
    }
  } else {
    out.push_back(std::move(left));
    out.push_back(std::move(right));
  }
  return JsonValue::array(std::move(out));
}

JsonStatus json_set_at_path(JsonValue& root, std::span<const PathSegment> path, JsonValue value, bool insert_mode,
                            bool flag) {
  // The root itself cannot be replaced or inserted beside, so an empty path leaves the tree
  // unchanged.
  if (path.empty()) return {};
  JsonValue* parent = json_value_at_path_mut(root, path.first(path.size() - 1));
  // Missing parents are not created, whatever the flag says; the new value is then dropped.
  if (parent == nullptr) return {};
  const PathSegment& last = path.back();
  if (parent->kind() == JsonValue::Array && last.kind == PathSegment::Index) {
    JsonArray& a = parent->as_array();
    auto len = static_cast<std::int64_t>(a.size());
    std::int64_t i = last.index;
    // The index lies before the first element, such as -4 with three elements. The value goes to
    // the front, except for a plain set without the flag, which does nothing.
    if (i < 0 && -i > len) {
      if (!insert_mode && !flag) return {};
      a.insert(a.begin(), std::move(value));
      return {};
    }
    if (i < 0) i += len;
    // Indexes past the end are brought back to the length, so 7 with three elements becomes 3, the
    // position for appending.
    if (i > len) i = len;
    if (insert_mode) {
      // With flag set, index 1 inserts at 2, behind the addressed element. At i equal to len there
      // is no such element, and adding one would pass the end.
      std::int64_t at = (flag && i < len) ? i + 1 : i;
      a.insert(a.begin() + at, std::move(value));
    } else if (i < len) {
      a[static_cast<std::size_t>(i)] = std::move(value);
    } else if (flag) {
      a.push_back(std::move(value));
    }
    return {};
  }
  if (parent->kind() == JsonValue::Object && last.kind == PathSegment::Key) {
    JsonObject& o = parent->as_object();
    if (JsonValue* existing = o.find(last.key)) {
      // Insert refuses to touch an existing member, while a set overwrites it whether or not the
      // flag is given.
      if (insert_mode) return json_fail(json_invalid("cannot replace existing key; jsonb_set replaces a key's value"));
      *existing = std::move(value);
    } else if (insert_mode || flag) {
      o.put(last.key, std::move(value));
    }
  }
  return {};
}

JsonStatus strip_json_nulls(JsonValue& tree, InterruptCheck& check) { return strip_nulls(tree, check); }

}  // namespace quorvel::sql
