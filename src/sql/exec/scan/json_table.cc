/*
 * Turns JSON nodes into SQL rows in two ways. For JSON_TABLE, plan_columns lays the column specs
 * out as positions in a row, and rows_for_node evaluates each column's path against a context
 * node, recursing into nested columns and combining their rows. For record population, fill_record
 * looks up object members by column name and casts them to the column types. Both append to a
 * RowTable supplied by the caller and check for interruption as they go. The plans point at the
 * column specs, which must outlive a JsonTableGenerator.
 */
#include "sql/exec/scan/json_table.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "sql/exec/scan/pipeline.h"
#include "sql/json/json.h"
#include "sql/json/json_sql.h"
#include "sql/values/casts.h"

namespace quorvel::sql {

namespace {

// Nested columns get positions counted from 0 within their own group, and the group takes up the
// sum of their widths in the enclosing row. With plain columns one slot wide, a, NESTED (b, c), d
// puts a at 0, the group at 1 and d at 3, while b and c are 0 and 1 inside it.
std::vector<JsonTableColumnPlan> plan_columns(std::span<const JsonTableColumnSpec> columns, std::size_t& pos) {
  std::vector<JsonTableColumnPlan> out;
  out.reserve(columns.size());
  for (const JsonTableColumnSpec& c : columns) {
    JsonTableColumnPlan cc;
    // Keeps the address of the caller's spec, not a copy.
    cc.spec = &c;
    cc.pos = pos;
    if (const auto* n = std::get_if<JsonTableColumnSpec::Nested>(&c.node)) {
      std::size_t inner = 0;
      cc.nested = plan_columns(n->columns, inner);
      cc.width = inner;
    }
    pos += cc.width;
    out.push_back(std::move(cc));
  }
  return out;
}

// Parses a path on first use and keeps it in the plan, which is why the plans are passed around as
// mutable. A malformed path is therefore reported when a row is first produced, not when the plan
// is made. The pointer returned leads into the plan.
SqlResult<const JsonPathSegments*> column_path(JsonTableColumnPlan& c, std::string_view text, InterruptCheck& check) {
  if (!c.path) {
    auto p = parse_simple_json_path(text, check);
    if (!p) return std::unexpected(std::move(p.error()));
    c.path = std::move(*p);
  }
  return &*c.path;
}

// A matched node as a value of a Named column's type.
SqlResult<Value> convert_node(const JsonValue& node, DataType ty, InterruptCheck& check) {
  // Direct conversions come first; a break means the node's kind and the column type do not pair
  // up, and the JSON and text routes below take over. JSON null returns here, so it becomes SQL
  // NULL even in a JSON column.
  switch (node.kind()) {
    case JsonValue::Null: return Value();
    case JsonValue::Number:
      if (ty.kind == ValueKind::Integer) {
        if (auto i = parse_i64_text(node.number_text())) return Value::integer(*i);
        // A number that does not fit, such as 9223372036854775808, is an error here and is not
        // turned into a real.
        return fail_invalid("JSON_TABLE: number not i64");
      }
      if (ty.kind == ValueKind::Real) {
        auto d = parse_f64_text(node.number_text());
        if (d && std::isfinite(*d)) return Value::real(*d);
        return fail_invalid("JSON_TABLE: number not f64");
      }
      break;
    case JsonValue::String:
      if (ty.kind == ValueKind::Text) {
        auto s = copy_json_string(node.as_string(), check);
        if (!s) return std::unexpected(std::move(s.error()));
        return Value::text(std::move(*s));
      }
      break;
    case JsonValue::Bool:
      if (ty.kind == ValueKind::Boolean) return Value::boolean(node.as_bool());
      break;
    default: break;
  }
  if (ty.kind == ValueKind::Json || ty.kind == ValueKind::Jsonb) return json_subtree_to_value(node, ty, check);
  Value text;
  // A string goes into coercion by its contents, other nodes by their JSON text.
  if (node.kind() == JsonValue::String) {
    text = Value::text(node.as_string());
  } else {
    auto rendered = render_json_text(node, false, check);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    text = Value::text(std::move(*rendered));
  }
  auto v = coerce_value(text, ty);
  if (!v) return fail_invalid(fmt::format("JSON_TABLE: cannot coerce value to {}", ty.to_string()));
  return std::move(*v);
}

// Fills the plain columns into one base row and collects the rows of each nested column as a
// group, then appends the cross product of the groups to out. Groups must be complete before the
// product starts, since their rows are used repeatedly.
SqlStatus rows_for_node(std::vector<JsonTableColumnPlan>& columns, std::size_t width, const JsonValue& context,
                        std::int64_t ordinal, InterruptCheck& check, RowTable& out) {
  // The values start as NULL, which is what a named column keeps when its path matches nothing.
  std::vector<Value> base(width);
  std::vector<RowTable> groups;
  std::vector<const JsonTableColumnPlan*> group_columns;
  for (JsonTableColumnPlan& c : columns) {
    if (auto t = check.tick(); !t) return t;
    if (std::holds_alternative<JsonTableColumnSpec::Ordinality>(c.spec->node)) {
      base[c.pos] = Value::integer(ordinal);
    } else if (const auto* n = std::get_if<JsonTableColumnSpec::Named>(&c.spec->node)) {
      auto path = column_path(c, n->path, check);
      if (!path) return std::unexpected(std::move(path.error()));
      auto matches = eval_simple_json_path(context, **path, check);
      if (!matches) return std::unexpected(std::move(matches.error()));
      // EXISTS yields true or false rather than NULL, and a match that is JSON null counts as
      // existing.
      if (n->exists) {
        base[c.pos] = Value::boolean(!matches->empty());
      } else if (!matches->empty()) {
        // Only the first match is used; further ones are ignored without an error.
        auto v = convert_node(*matches->front(), n->ty, check);
        if (!v) return std::unexpected(std::move(v.error()));
        base[c.pos] = std::move(*v);
      }
    } else {
      const auto& nested = std::get<JsonTableColumnSpec::Nested>(c.spec->node);
      auto path = column_path(c, nested.path, check);
      if (!path) return std::unexpected(std::move(path.error()));
      auto matches = eval_simple_json_path(context, **path, check);
      if (!matches) return std::unexpected(std::move(matches.error()));
      RowTable group(c.width);
      std::int64_t j = 0;
      for (const JsonValue* m : *matches) {
        if (auto t = check.tick(); !t) return t;
        // The ordinal of nested rows starts at 1 again for each context node and counts the
        // matches of this path.
        if (auto st = rows_for_node(c.nested, c.width, *m, ++j, check, group); !st) return st;
      }
      // No match still yields the enclosing row, with NULLs here.
      if (group.empty()) group.append_row();
      groups.push_back(std::move(group));
      group_columns.push_back(&c);
    }
  }
  if (groups.empty()) {
    if (auto t = check.tick(); !t) return t;
    out.append_row_moved(base);
    return {};
  }
  // Every combination of one row per group, the last group cycling fastest.
  std::vector<std::size_t> at(groups.size(), 0);
  // Works like an odometer over at: groups of 2 and 3 rows give (0,0), (0,1), (0,2), (1,0), (1,1),
  // (1,2), six rows in all. Each group has at least one row, thanks to the NULL row added above,
  // so index 0 is valid throughout.
  for (;;) {
    if (auto t = check.tick(); !t) return t;
    auto dst = out.append_row();
    // Copied rather than moved, because the base row is needed again for the next combination.
    for (std::size_t i = 0; i < width; ++i) dst[i] = base[i];
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto src = groups[g][at[g]];
      for (std::size_t i = 0; i < src.size(); ++i) dst[group_columns[g]->pos + i] = src[i];
    }
    std::size_t g = groups.size();
    while (g > 0) {
      --g;
      // A group with rows left ends the carry; otherwise it returns to 0 and the group before it
      // advances. When the first group runs out, all combinations are done.
      if (++at[g] < groups[g].size()) break;
      at[g] = 0;
      if (g == 0) return {};
    }
  }
}

// The value a populated column starts from before CAST.
SqlResult<Value> intermediate_value(const JsonValue& member, InterruptCheck& check) {
  switch (member.kind()) {
    case JsonValue::Null: return Value();
    case JsonValue::Bool: return Value::boolean(member.as_bool());
    case JsonValue::Number: {
      // Integers are tried first so that whole numbers in range do not pass through a real and
      // lose digits. A number that is no finite real either becomes NULL, where convert_node would
      // fail.
      if (auto i = parse_i64_text(member.number_text())) return Value::integer(*i);
      auto d = parse_f64_text(member.number_text());
      if (d && std::isfinite(*d)) return Value::real(*d);
      return Value();
    }
    case JsonValue::String: {
      auto s = copy_json_string(member.as_string(), check);
      if (!s) return std::unexpected(std::move(s.error()));
      return Value::text(std::move(*s));
    }
    default: {
      auto rendered = render_json_text(member, false, check);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      return Value::text(std::move(*rendered));
    }
  }
}

// Needs a node that is an object and a dst with a slot for each column, initially NULL. The
// columns drive the lookup, so members that match no column are ignored.
SqlStatus fill_record(const JsonValue& object, std::span<const ColumnSpec> columns, InterruptCheck& check,
                      std::span<Value> dst) {
  const JsonObject& members = object.as_object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (auto t = check.tick(); !t) return t;
    const ColumnSpec& col = columns[i];
    const JsonValue* m = members.find(col.name);
    // A missing member and a JSON null both leave the slot as it was.
    if (!m || m->is_null()) continue;
    const ValueKind kind = col.data_type.kind;
    SqlResult<Value> v;
    // JSON columns take the subtree directly, without the detour through an SQL scalar and a cast.
    if (kind == ValueKind::Json || kind == ValueKind::Jsonb) {
      v = json_subtree_to_value(*m, col.data_type, check);
    } else {
      v = intermediate_value(*m, check);
      // A TEXT column takes a string member as it is.
      if (v && !(kind == ValueKind::Text && m->kind() == JsonValue::String)) {
        v = cast_value_interruptible(*v, col.data_type, check.flag());
      }
    }
    if (!v) return std::unexpected(std::move(v.error()));
    dst[i] = std::move(*v);
  }
  return {};
}

}  // namespace

// Lists names depth first in declaration order, with nested names in place of their group, which
// is the order in which plan_columns assigns row positions.
std::vector<std::string> json_table_column_names(std::span<const JsonTableColumnSpec> columns) {
  std::vector<std::string> names;
  for (const JsonTableColumnSpec& c : columns) {
    if (const auto* n = std::get_if<JsonTableColumnSpec::Named>(&c.node)) {
      names.push_back(n->name);
    } else if (const auto* o = std::get_if<JsonTableColumnSpec::Ordinality>(&c.node)) {
      names.push_back(o->name);
    } else {
      for (std::string& inner : json_table_column_names(std::get<JsonTableColumnSpec::Nested>(c.node).columns)) {
        names.push_back(std::move(inner));
      }
    }
  }
  return names;
}

// Applies the steps one after another, each to all nodes the previous one matched, so matches keep
// document order for wildcards. With no steps the context itself is the match. The pointers lead
// into the context's tree and are valid only while it lives unchanged.
SqlResult<std::vector<const JsonValue*>> eval_simple_json_path(const JsonValue& context,
                                                               std::span<const PathSegment> steps,
                                                               InterruptCheck& check) {
  std::vector<const JsonValue*> current{&context};
  std::vector<const JsonValue*> next;
  for (const PathSegment& step : steps) {
    next.clear();
    for (const JsonValue* node : current) {
      if (auto t = check.tick(); !t) return std::unexpected(std::move(t.error()));
      // A step that does not suit the node's kind, such as a key on an array, drops the node
      // without an error.
      if (node->kind() == JsonValue::Array) {
        const JsonArray& items = node->as_array();
        if (step.kind == PathSegment::Wildcard) {
          for (const JsonValue& e : items) next.push_back(&e);
        } else if (step.kind == PathSegment::Index) {
          const auto len = static_cast<std::int64_t>(items.size());
          // Negative indexes count from the end: with 4 items, -1 gives 3, while -5 gives -1 and
          // matches nothing.
          const std::int64_t i = step.index < 0 ? len + step.index : step.index;
          if (i >= 0 && i < len) next.push_back(&items[static_cast<std::size_t>(i)]);
        }
      } else if (node->kind() == JsonValue::Object && step.kind == PathSegment::Key) {
        if (const JsonValue* m = node->as_object().find(step.key)) next.push_back(m);
      }
    }
    current.swap(next);
  }
  return current;
}

// plan_columns advances width_ by reference and leaves the row width in it, so width_ must be
// initialised to 0 before columns_ is.
JsonTableGenerator::JsonTableGenerator(std::span<const JsonTableColumnSpec> columns)
    : columns_(plan_columns(columns, width_)) {}

SqlStatus JsonTableGenerator::rows(const JsonValue& context, std::int64_t ordinal, InterruptCheck& check,
                                   RowTable& out) {
  return rows_for_node(columns_, width_, context, ordinal, check, out);
}

// Plans the columns and parses their paths anew on each call; a JsonTableGenerator kept across
// context nodes does that work once.
SqlStatus json_table_rows(const JsonValue& context, std::span<const JsonTableColumnSpec> columns,
                          std::int64_t ordinal, InterruptCheck& check, RowTable& out) {
  JsonTableGenerator gen(columns);
  return gen.rows(context, ordinal, check, out);
}

SqlStatus populate_record_row(const JsonValue& object, std::span<const ColumnSpec> columns, InterruptCheck& check,
                              RowTable& out) {
  if (auto p = check.poll(); !p) return p;
  const std::size_t at = out.size();
  out.append_row();
  if (auto st = fill_record(object, columns, check, out[at]); !st) return st;
  return check.poll();
}

// Appends one row per array element. On failure out is not rolled back: earlier rows stay, and the
// last one may be partly filled.
SqlStatus populate_recordset_rows(const JsonValue& array, std::span<const ColumnSpec> columns, InterruptCheck& check,
                                  RowTable& out) {
  const JsonArray& items = array.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto c = check_cancel_every_256(i, check.flag()); !c) return c;
    // A single element of another kind, JSON null included, fails the whole call, and fill_record
    // relies on this test.
    if (items[i].kind() != JsonValue::Object) {
      return fail_invalid("jsonb_populate_recordset array elements must be objects");
    }
    const std::size_t at = out.size();
    out.append_row();
    if (auto st = fill_record(items[i], columns, check, out[at]); !st) return st;
  }
  return {};
}

}  // namespace quorvel::sql
