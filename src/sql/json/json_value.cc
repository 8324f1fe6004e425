/*
 * Finds, inserts and removes the members of a JSON object held as a vector sorted by key, compares
 * whole JSON trees, and copies string text under cancellation. Lookup, put and erase share one
 * binary search through KeyLess, so they are right only while keys are in order and unique.
 * push_unordered suspends that rule, and finish_unordered must run before the next search or
 * comparison.
 */
#include "sql/json/json_value.h"

#include <algorithm>
#include <cstring>

namespace quorvel::sql {

namespace {
struct KeyLess {
  // string_view compares char as unsigned bytes, so a key starting with a non-ASCII byte sorts
  // after an ASCII one even where char is signed.
  bool operator()(const JsonMember& m, std::string_view k) const noexcept { return std::string_view(m.first) < k; }
};
}  // namespace

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonObject::find(std::string_view key) noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

void JsonObject::put(std::string key, JsonValue value) {
  // Appending in key order is the common case (builders, decoders).
  if (members_.empty() || std::string_view(members_.back().first) < std::string_view(key)) {
    members_.push_back(JsonMember{std::move(key), std::move(value)});
    return;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  // A key equal to the last one also lands here, since the append test above is strict.
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void JsonObject::push_unordered(std::string key, JsonValue value) {
  members_.push_back(JsonMember{std::move(key), std::move(value)});
}

void JsonObject::finish_unordered() {
  bool ordered = true;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    // The strict test also catches equal neighbours, so input that is sorted but holds duplicates
    // still goes through the merge below.
    if (!(std::string_view(members_[i - 1].first) < std::string_view(members_[i].first))) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  std::stable_sort(members_.begin(), members_.end(), [](const JsonMember& a, const JsonMember& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  // Of equal keys the last one (latest in input order) wins.
  std::size_t out = 0;
  // For a=1, b=2, a=3 the stable sort gives a=1, a=3, b=2; a=1 is skipped, the other two move to
  // slots 0 and 1, and the size becomes 2.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i].first == members_[i + 1].first) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Null: return true;
    case JsonValue::Bool: return a.as_bool() == b.as_bool();
    // Compares the digits as written, so 1 and 1.0 are unequal.
    case JsonValue::Number: return a.number_text() == b.number_text();
    case JsonValue::String: return a.as_string() == b.as_string();
    case JsonValue::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case JsonValue::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      // Pairing by index works because both sides are sorted by key with no duplicates.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !(x[i].second == y[i].second)) return false;
      return true;
    }
  }
  return false;
}

JsonResult<std::string> copy_json_string(std::string_view text, InterruptCheck& check) {
  if (!check.has_flag()) return std::string(text);
  std::string out;
  out.resize(text.size());
  constexpr std::size_t kChunk = 8192;
  for (std::size_t off = 0; off < text.size(); off += kChunk) {
    // Polled before each chunk, so a cancelled copy returns the error and drops the partial
    // string.
    if (auto st = check.poll(); !st) return json_fail(st.error());
    std::size_t n = std::min(kChunk, text.size() - off);
    std::memcpy(out.data() + off, text.data() + off, n);
  }
  return out;
}

}  // namespace quorvel::sql
