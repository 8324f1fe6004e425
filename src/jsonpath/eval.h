#pragma once
// Evaluation of a parsed path over one JSON value: items, sequences, the
// three-valued truth of predicates, and the evaluation context.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "jsonpath/ast.h"
#include "jsonpath/datetime.h"
#include "jsonpath/error.h"
#include "sql/json/json_value.h"

namespace quorvel::jsonpath {

using sql::JsonValue;

// A reference into the input or variables (no owner), an owned JSON value
// (`owner` keeps it, and the parts of it that accessors select, alive), or a
// datetime item.
struct PathItem {
  const JsonValue* json = nullptr;
  std::shared_ptr<const JsonValue> owner;
  std::shared_ptr<const DatetimeValue> datetime;

  static PathItem ref(const JsonValue& v) { return PathItem{&v, nullptr, nullptr}; }
  static PathItem owned(JsonValue v);
  static PathItem of_datetime(DatetimeValue v);
  bool is_datetime() const noexcept { return datetime != nullptr; }
  bool is_owned() const noexcept { return owner != nullptr || datetime != nullptr; }
  // A part of this item's value, kept alive with it.
  PathItem child(const JsonValue& part) const { return PathItem{&part, owner, nullptr}; }
};
using PathSequence = std::vector<PathItem>;

enum class PathTruth : std::uint8_t { True, False, Unknown };

// Numbers given to objects by .keyvalue(), by node identity.
struct ObjectIds {
  std::map<const JsonValue*, std::int64_t> ids;
  std::int64_t counter = 0;
};

struct EvalContext {
  PathItem current;
  std::optional<std::uint64_t> last_length;
  const JsonValue* root = nullptr;
  const JsonValue* vars = nullptr;
  SessionZoneContext session;
  ObjectIds* object_ids = nullptr;
  bool strict = false;
  bool first_only = false;
};

PathResult<PathSequence> eval_path_expr(const EvalContext& ctx, const PathExpr& e);
PathResult<PathTruth> eval_path_predicate(const EvalContext& ctx, const PathPredicate& p);
PathResult<PathSequence> apply_accessor(const EvalContext& ctx, const PathAccessor& a);
PathResult<PathSequence> apply_item_method(const EvalContext& ctx, const PathItem& item, const ItemMethod& m);

// What a caller of the evaluation entry chooses.
struct EvalSettings {
  const JsonValue* vars = nullptr;  // null: no variables
  bool first_only = false;
  bool tz_usage_allowed = false;
  PathZone zone;           // the path's zone, else UTC
  CivilDate current_date;  // the path's date, else today in that zone
};

// Runs the path over `document`: an expression body gives its items, a
// predicate body one item (true, false, or null for unknown).
PathResult<PathSequence> eval_json_path(const JsonPath& path, const JsonValue& document, const EvalSettings& s);

// An owned JSON copy of an item (a datetime becomes its text).
JsonValue item_to_json(const PathItem& item);

}  // namespace quorvel::jsonpath
