#pragma once
// The in-memory JSON tree shared by every JSON and JSONB operation, and the
// per-call cancellation state that JSON work polls.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "sql/json/json_error.h"

namespace quorvel::sql {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
struct JsonMember;

// Object members, unique keys, kept sorted by the unsigned bytes of the key.
// A flat sorted vector: lookups are binary searches, walks are linear, and a
// parsed object costs one allocation instead of one per member.
class JsonObject {
 public:
  using iterator = std::vector<JsonMember>::iterator;
  using const_iterator = std::vector<JsonMember>::const_iterator;

  // Declared here and defined once JsonMember is complete.
  JsonObject() noexcept;
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;

  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;
  // Puts a member; an existing key keeps its place and takes the new value.
  void put(std::string key, JsonValue value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  // Appends without ordering; finish_unordered() restores the invariant, a
  // later duplicate replacing an earlier one. Used by bulk builders.
  void push_unordered(std::string key, JsonValue value);
  void finish_unordered();

  std::vector<JsonMember>& members() noexcept { return members_; }
  const std::vector<JsonMember>& members() const noexcept { return members_; }

 private:
  std::vector<JsonMember> members_;
};

struct JsonNumber {
  std::string text;  // exact decimal text
};

class JsonValue {
 public:
  // Variant tags, in this order.
  enum Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  JsonValue() noexcept = default;  // null
  static JsonValue null() noexcept { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Storage(std::in_place_index<Bool>, b)); }
  static JsonValue number(std::string text) {
    return JsonValue(Storage(std::in_place_index<Number>, JsonNumber{std::move(text)}));
  }
  static JsonValue string(std::string s) { return JsonValue(Storage(std::in_place_index<String>, std::move(s))); }
  static JsonValue array(JsonArray a = {}) { return JsonValue(Storage(std::in_place_index<Array>, std::move(a))); }
  static JsonValue object(JsonObject o = {}) { return JsonValue(Storage(std::in_place_index<Object>, std::move(o))); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Null; }
  bool is_scalar() const noexcept { return kind() < Array; }
  bool is_container() const noexcept { return kind() >= Array; }

  // Accessors: only for the matching kind.
  bool as_bool() const noexcept { return *std::get_if<Bool>(&v_); }
  const std::string& number_text() const noexcept { return std::get_if<Number>(&v_)->text; }
  std::string& number_text() noexcept { return std::get_if<Number>(&v_)->text; }
  const std::string& as_string() const noexcept { return *std::get_if<String>(&v_); }
  std::string& as_string() noexcept { return *std::get_if<String>(&v_); }
  const JsonArray& as_array() const noexcept { return *std::get_if<Array>(&v_); }
  JsonArray& as_array() noexcept { return *std::get_if<Array>(&v_); }
  const JsonObject& as_object() const noexcept { return *std::get_if<Object>(&v_); }
  JsonObject& as_object() noexcept { return *std::get_if<Object>(&v_); }

  // Deep equality: same kind; numbers and strings by exact text; containers
  // element by element (objects in key order).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Storage = std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  explicit JsonValue(Storage s) noexcept : v_(std::move(s)) {}
  Storage v_;
};

struct JsonMember {
  std::string first;
  JsonValue second;
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.cbegin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.cend(); }
inline JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }
inline void JsonObject::reserve(std::size_t n) { members_.reserve(n); }

// Deep equality under the name the operators use.
inline bool json_value_eq(const JsonValue& a, const JsonValue& b) { return a == b; }

// Cancellation state of one JSON operation. `tick` reads the flag on every
// 256th call; `poll` reads it now. Without a flag both do nothing.
class InterruptCheck {
 public:
  InterruptCheck() noexcept = default;
  explicit InterruptCheck(const core::CancelToken* flag) noexcept : flag_(flag) {}

  bool has_flag() const noexcept { return flag_ != nullptr; }
  const core::CancelToken* flag() const noexcept { return flag_; }
  std::uint64_t steps() const noexcept { return steps_; }

  JsonStatus tick() {
    std::uint64_t before = steps_++;
    if (flag_ != nullptr && (before & 0xFF) == 0xFF && flag_->is_cancelled()) return json_fail(json_interrupted());
    return {};
  }
  JsonStatus poll() const {
    if (flag_ != nullptr && flag_->is_cancelled()) return json_fail(json_interrupted());
    return {};
  }
  bool cancelled() const noexcept { return flag_ != nullptr && flag_->is_cancelled(); }

 private:
  const core::CancelToken* flag_ = nullptr;
  std::uint64_t steps_ = 0;
};

// Copies text into an owned string; with a flag, 8 KiB at a time with a poll
// before each piece.
JsonResult<std::string> copy_json_string(std::string_view text, InterruptCheck& check);

// Nesting limit of arrays and objects for text and for JSONB.
inline constexpr int kJsonMaxDepth = 127;

}  // namespace quorvel::sql
