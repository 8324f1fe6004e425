#pragma once
// The syntax tree of a SQL/JSON path: its mode, its body (a value expression
// or a predicate) and the node kinds. Children are owned exclusively; the
// compiled pattern of a like_regex predicate is shared by copies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonpath/error.h"

namespace re2 {
class RE2;
}
namespace date {
class time_zone;
}

namespace quorvel::jsonpath {

enum class JsonPathMode : std::uint8_t { Lax, Strict };

struct PathExpr;
struct PathPredicate;
using ExprPtr = std::unique_ptr<PathExpr>;
using PredPtr = std::unique_ptr<PathPredicate>;

struct PathValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Variable };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // number text, string, or variable name
};

// An expression or a predicate; exactly one is set.
struct PathBody {
  ExprPtr expr;
  PredPtr pred;
  PathBody() = default;
  PathBody(PathBody&&) noexcept = default;
  PathBody& operator=(PathBody&&) noexcept = default;
  PathBody(const PathBody& o);
  PathBody& operator=(const PathBody& o);
  ~PathBody();
  bool is_predicate() const noexcept { return pred != nullptr; }
};

struct PathPrimary {
  enum class Kind : std::uint8_t { Root, Current, Last, Value, Paren };
  Kind kind = Kind::Root;
  PathValue value;
  std::unique_ptr<PathBody> paren;
};

enum class ItemMethodKind : std::uint8_t {
  Type, Size, Double, Ceiling, Floor, Abs, KeyValue, Datetime, BigInt, Integer, Number, Decimal, String,
  Boolean, Date, Time, TimeTz, Timestamp, TimestampTz,
};
// The keyword of a method as written in paths ("timestamp_tz").
const char* method_keyword(ItemMethodKind kind) noexcept;

struct ItemMethod {
  ItemMethodKind kind = ItemMethodKind::Type;
  std::optional<std::string> template_text;  // datetime
  std::optional<std::int64_t> precision;     // decimal, time, time_tz, timestamp, timestamp_tz
  std::optional<std::int64_t> scale;         // decimal, only with a precision
};

struct PathLevel {
  bool last = false;
  std::uint32_t n = 0;
  bool operator==(const PathLevel&) const = default;
};
struct LevelBounds {
  enum class Kind : std::uint8_t { All, Single, Range };
  Kind kind = Kind::All;
  PathLevel from, to;  // Single uses `from`
};

// Index when `to` is null, else Range(from, to).
struct ArraySubscript {
  ExprPtr from;
  ExprPtr to;
};

struct PathAccessor {
  enum class Kind : std::uint8_t {
    MemberWildcard, AnyLevel, ElementWildcard, Member, Elements, FilterAccessor, Method,
  };
  Kind kind = Kind::MemberWildcard;
  std::string key;
  LevelBounds levels;
  std::vector<ArraySubscript> subscripts;
  PredPtr filter;
  ItemMethod method;
};

struct PathExpr {
  enum class Kind : std::uint8_t { Primary, Accessor, Unary, Binary };
  Kind kind = Kind::Primary;
  PathPrimary primary;
  PathAccessor accessor;
  UnaryOp unary_op = UnaryOp::Plus;
  BinaryOp binary_op = BinaryOp::Add;
  ExprPtr left;   // Accessor base, Unary operand, Binary left
  ExprPtr right;  // Binary right
  std::uint32_t depth = 1;  // height of the subtree
};

enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct PathPredicate {
  enum class Kind : std::uint8_t { Compare, Exists, And, Or, Not, IsUnknown, StartsWith, LikeRegex };
  Kind kind = Kind::Compare;
  CompareOp op = CompareOp::Eq;
  ExprPtr left, right;  // Compare sides; Exists, StartsWith and LikeRegex use `left`
  PredPtr p, q;         // And, Or; Not and IsUnknown use `p`
  PathValue prefix;     // StartsWith
  std::string flags;    // LikeRegex
  std::shared_ptr<const re2::RE2> matcher;
  std::uint32_t depth = 1;  // height of the subtree
};

// The session time zone as the path sees it: a database zone, or a fixed
// offset east of UTC in seconds (0 with no zone is UTC).
struct PathZone {
  const date::time_zone* named = nullptr;
  std::int32_t fixed_offset = 0;
};
struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1, day = 1;
};

struct JsonPath {
  JsonPathMode mode = JsonPathMode::Lax;
  PathBody body;
  std::optional<PathZone> session_zone;
  std::optional<CivilDate> current_date;
};

// Height limit of a parsed tree: evaluation, copies and release recurse once per level.
inline constexpr std::uint32_t kMaxPathTreeDepth = 512;

// The height of a node from its children's recorded heights.
std::uint32_t node_depth(const PathExpr& e);
std::uint32_t node_depth(const PathPredicate& p);

ExprPtr clone_expr(const PathExpr& e);
PredPtr clone_pred(const PathPredicate& p);

// Whether evaluating the body can consult the session time zone.
bool path_depends_on_session_tz(const PathBody& body);

}  // namespace quorvel::jsonpath
