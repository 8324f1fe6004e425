/*
 * Evaluates SQL/JSON path expressions for the scalar functions and for two operators. A document
 * argument becomes a JSON tree and the path text is copied; the text is then compiled, run against
 * the tree, and the resulting items are shaped into a SQL value. The query helper joins compiling
 * and running, and the all, first and exists entry points each reduce its answer differently.
 * Compiling also stores the session's zone and date in the path, so evaluation uses them in place
 * of the system clock. Cancellation is tested between the stages, and a silenced path error
 * travels as an empty optional instead of an error.
 */
#include "sql/eval/json_path_functions.h"

#include "jsonpath/eval.h"
#include "jsonpath/parser.h"
#include "sql/eval/civil.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/time_zone.h"
#include "sql/json/json.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql {

namespace {

using jsonpath::JsonPathError;

SqlResult<Value> interrupted() { return sql_fail(SqlError::interrupted()); }

// A PathZone carries either a named zone or a fixed offset. The named form sets the offset to 0
// and the fixed form sets the zone to null, and today_in relies on this by testing the named part
// first. Other kinds give a default PathZone.
jsonpath::PathZone path_zone(const datetime::TimeZone& z) {
  switch (z.kind()) {
    case datetime::TimeZone::Kind::Named: return jsonpath::PathZone{z.database_zone(), 0};
    case datetime::TimeZone::Kind::Fixed: return jsonpath::PathZone{nullptr, z.fixed_offset()};
    default: return jsonpath::PathZone{};
  }
}

// Takes a day count rather than seconds; today_in divides by 86400 before calling it. The casts
// only fit the fields to the types of the path library.
jsonpath::CivilDate path_date(std::int64_t days) {
  const datetime::CivilDate d = datetime::civil_from_days(days);
  return jsonpath::CivilDate{static_cast<std::int32_t>(d.year), static_cast<std::uint32_t>(d.month),
                             static_cast<std::uint32_t>(d.day)};
}

// Today in the zone, from the system clock.
jsonpath::CivilDate today_in(const jsonpath::PathZone& zone) {
  const std::int64_t secs = system_clock_micros() / 1000000;
  // The fixed offset is the starting value and is replaced only when a named zone is present. A
  // named zone that yields no offset for this instant is treated as offset 0.
  std::int64_t offset = zone.fixed_offset;
  if (zone.named != nullptr) {
    datetime::TimeZone z = datetime::TimeZone::named(zone.named);
    offset = z.offset_at(secs).value_or(0);
  }
  const std::int64_t local = secs + offset;
  // Integer division truncates toward zero, so negative times need their own formula to round down
  // to the day they fall in. For local = -1 it gives -((1 + 86399) / 86400) = -1, the day before
  // day 0, where plain division would give 0. For -86400 it also gives -1, and for -86401 it gives
  // -2.
  return path_date(local >= 0 ? local / 86400 : -((-local + 86399) / 86400));
}

// The prefix differs from the "invalid JSON path: " of compile_json_path, so a message shows
// whether the path failed to parse or failed while running.
SqlError eval_error(const JsonPathError& e) { return SqlError::invalid_value("JSON path eval: " + e.text()); }

// Runs a compiled path: the items as owned JSON values, or the path error.
std::expected<std::vector<JsonValue>, JsonPathError> run_json_path(const jsonpath::JsonPath& path, const JsonValue& doc,
                                                                  const JsonValue* vars, bool first_only, bool tz) {
  // json_path_vars_arg already refuses a non-object, but the query entry points also accept a vars
  // pointer directly, and this check covers them. Here the failure is a path error, so it passes
  // through the silent test in query.
  if (vars != nullptr && vars->kind() != JsonValue::Object) {
    return std::unexpected(JsonPathError(JsonPathError::Kind::VarsNotObject));
  }
  jsonpath::EvalSettings s;
  s.vars = vars;
  s.first_only = first_only;
  s.tz_usage_allowed = tz;
  s.zone = path.session_zone.value_or(jsonpath::PathZone{});
  // The date stored at compile time wins. The clock is read only when there is none, and then in
  // the same zone that the evaluation uses.
  s.current_date = path.current_date ? *path.current_date : today_in(s.zone);
  auto items = jsonpath::eval_json_path(path, doc, s);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<JsonValue> out;
  out.reserve(items->size());
  for (const jsonpath::PathItem& i : *items) out.push_back(jsonpath::item_to_json(i));
  return out;
}

// Compiles and runs; a silenced error gives nullopt.
SqlResult<std::optional<std::vector<JsonValue>>> query(const JsonValue& doc, std::string_view text,
                                                       const JsonValue* vars, bool silent, bool first_only, bool tz) {
  auto path = compile_json_path(text);
  // A path that does not parse is reported even when silent is set, because silent is consulted
  // only for errors from the run below.
  if (!path) return sql_fail(std::move(path.error()));
  auto r = run_json_path(*path, doc, vars, first_only, tz);
  if (r) return std::optional<std::vector<JsonValue>>(std::move(*r));
  // Some errors are marked unsuppressible and pass through even in silent mode. Callers thus see
  // three outcomes: a list of items (possibly empty), an empty optional for a silenced error, or a
  // failure.
  if (silent && !r.error().unsuppressible()) return std::optional<std::vector<JsonValue>>();
  return sql_fail(eval_error(r.error()));
}

// Supplies the name for error messages about the argument limit and about match results. The three
// SQL forms do not get here, since the limit check excludes them and the other use lies in the
// match branch.
const char* lower_name(FunctionId id) {
  using F = FunctionId;
  switch (id) {
    case F::JsonbPathExists: return "jsonb_path_exists";
    case F::JsonbPathExistsTz: return "jsonb_path_exists_tz";
    case F::JsonbPathMatch: return "jsonb_path_match";
    case F::JsonbPathMatchTz: return "jsonb_path_match_tz";
    case F::JsonbPathQueryArray: return "jsonb_path_query_array";
    case F::JsonbPathQueryArrayTz: return "jsonb_path_query_array_tz";
    case F::JsonbPathQueryFirst: return "jsonb_path_query_first";
    default: return "jsonb_path_query_first_tz";
  }
}

SqlResult<Value> to_jsonb(JsonValue v, InterruptCheck& check) {
  return json_tree_to_value(std::move(v), DataType(ValueKind::Jsonb), check);
}

}  // namespace

SqlResult<jsonpath::JsonPath> compile_json_path(std::string_view text) {
  auto p = jsonpath::parse_json_path(text);
  if (!p) return sql_fail(SqlError::invalid_value("invalid JSON path: " + p.error().text()));
  // Zone and date are taken from the same setting, so they agree with each other. A setting
  // without a zone still fixes the date. With no setting at all both stay empty, and run_json_path
  // falls back to a default zone and the system clock.
  if (const auto& setting = json_session_zone(); setting) {
    p->session_zone = setting->zone ? path_zone(*setting->zone) : jsonpath::PathZone{};
    p->current_date = path_date(setting->local_date);
  }
  return std::move(*p);
}

// TEXT and JSON values are accepted as a path, but JSONB is a type mismatch. The text is copied
// under an interrupt check, so a long path can be cancelled and the result does not depend on v
// staying alive.
SqlResult<std::string> json_path_text_arg(const Value& v, const core::CancelToken* cancel) {
  if (!v.is(ValueKind::Text) && !v.is(ValueKind::Json)) {
    return sql_fail(SqlError::type_mismatch("TEXT path", value_data_type(v).to_string()));
  }
  InterruptCheck check(cancel);
  return copy_json_string(v.as_text(), check);
}

// Applies the same type rule as json_path_text_arg but returns a view without copying, so v must
// outlive the result.
SqlResult<std::string_view> json_path_text_from_value(const Value& v) {
  if (!v.is(ValueKind::Text) && !v.is(ValueKind::Json)) {
    return sql_fail(SqlError::type_mismatch("TEXT path", value_data_type(v).to_string()));
  }
  return v.as_text();
}

// SQL NULL means "no variables" and gives an empty optional. Anything else must convert to a JSON
// object. This failure arises before the path is compiled, so the silent argument has no effect on
// it.
SqlResult<std::optional<JsonValue>> json_path_vars_arg(const Value& v, InterruptCheck& check) {
  if (v.is_null()) return std::optional<JsonValue>();
  auto tree = json_tree_from_value(v, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  if (tree->kind() != JsonValue::Object) return fail_invalid("jsonpath vars argument must be a JSONB object");
  return std::optional<JsonValue>(std::move(*tree));
}

// NULL counts as false, so errors are reported unless the argument is an actual TRUE.
SqlResult<bool> json_path_silent_arg(const Value& v) {
  if (v.is_null()) return false;
  if (!v.is(ValueKind::Boolean)) return sql_fail(SqlError::type_mismatch("BOOLEAN", value_data_type(v).to_string()));
  return v.as_boolean();
}

SqlResult<std::vector<JsonValue>> json_path_query_all(const JsonValue& doc, std::string_view path,
                                                      const JsonValue* vars, bool silent, bool tz) {
  auto r = query(doc, path, vars, silent, false, tz);
  if (!r) return sql_fail(std::move(r.error()));
  // A silenced error becomes an empty list, which the caller cannot tell apart from a path that
  // matched nothing.
  if (!*r) return std::vector<JsonValue>();
  return std::move(**r);
}

SqlResult<std::optional<JsonValue>> json_path_query_first(const JsonValue& doc, std::string_view path,
                                                          const JsonValue* vars, bool silent, bool tz) {
  auto r = query(doc, path, vars, silent, true, tz);
  if (!r) return sql_fail(std::move(r.error()));
  // No match and a silenced error both give an empty optional. A matched JSON null is different:
  // it comes back as a present value of kind null.
  if (!*r || (*r)->empty()) return std::optional<JsonValue>();
  return std::optional<JsonValue>(std::move((**r)[0]));
}

SqlResult<std::optional<bool>> json_path_exists(const JsonValue& doc, std::string_view path, const JsonValue* vars,
                                                bool silent, bool tz) {
  auto r = query(doc, path, vars, silent, true, tz);
  if (!r) return sql_fail(std::move(r.error()));
  // Unlike the two functions above, this one keeps a silenced error apart from no match: empty for
  // the error, false for no items, true for at least one.
  if (!*r) return std::optional<bool>();
  return std::optional<bool>(!(*r)->empty());
}

// Requires at least two arguments, because args[0] and args[1] are read without a size test. The
// optional third and fourth are the variables and the silent flag.
SqlResult<Value> call_json_path_function(FunctionId id, std::span<const Value> args, const core::CancelToken* cancel) {
  using F = FunctionId;
  if (core::cancelled(cancel)) return interrupted();
  // These three take neither variables nor a silent flag from the arguments, so `vars` stays
  // empty, `silent` stays false, and the limit of four is not applied to them.
  const bool sql_form = id == F::JsonValue || id == F::JsonQuery || id == F::JsonExists;
  if (!sql_form && args.size() > 4) {
    return fail_invalid(std::string(lower_name(id)) + ": expected 2..=4 arguments");
  }
  InterruptCheck check(cancel);
  auto doc = json_tree_from_value(args[0], check);
  if (!doc) return sql_fail(std::move(doc.error()));
  auto text = json_path_text_arg(args[1], cancel);
  if (!text) return sql_fail(std::move(text.error()));
  std::optional<JsonValue> vars;
  bool silent = false;
  if (!sql_form && args.size() >= 3) {
    auto v = json_path_vars_arg(args[2], check);
    if (!v) return sql_fail(std::move(v.error()));
    vars = std::move(*v);
  }
  if (!sql_form && args.size() == 4) {
    auto s = json_path_silent_arg(args[3]);
    if (!s) return sql_fail(std::move(s.error()));
    silent = *s;
  }
  if (core::cancelled(cancel)) return interrupted();
  // Points into the local `vars`, which lives until the function returns; null stands for no
  // variables.
  const JsonValue* vp = vars ? &*vars : nullptr;
  const bool tz = id == F::JsonbPathExistsTz || id == F::JsonbPathMatchTz || id == F::JsonbPathQueryArrayTz ||
                  id == F::JsonbPathQueryFirstTz || id == F::JsonbPathQueryTz;
  // Starting from NULL lets the branches below simply break when there is nothing to return.
  SqlResult<Value> result = Value::null();
  switch (id) {
    case F::JsonExists:
    case F::JsonbPathExists:
    case F::JsonbPathExistsTz: {
      auto r = json_path_exists(*doc, *text, vp, silent, tz);
      if (!r) return sql_fail(std::move(r.error()));
      if (core::cancelled(cancel)) return interrupted();
      result = *r ? Value::boolean(**r) : Value::null();
      break;
    }
    case F::JsonValue: {
      auto r = json_path_query_first(*doc, *text, nullptr, false, false);
      if (!r) return sql_fail(std::move(r.error()));
      if (core::cancelled(cancel)) return interrupted();
      // No match and a matched JSON null both become SQL NULL.
      if (!*r || (*r)->is_null()) break;
      // A string is returned as its bare content, without JSON quotes. Other kinds are rendered as
      // JSON text, so the number 12 becomes the text 12.
      if ((*r)->kind() == JsonValue::String) {
        result = Value::text((*r)->as_string());
        break;
      }
      auto rendered = render_json_text(**r, false, check);
      if (!rendered) return sql_fail(std::move(rendered.error()));
      result = Value::text(std::move(*rendered));
      break;
    }
    case F::JsonQuery:
    case F::JsonbPathQueryArray:
    case F::JsonbPathQueryArrayTz: {
      auto r = json_path_query_all(*doc, *text, vp, silent, tz);
      if (!r) return sql_fail(std::move(r.error()));
      if (core::cancelled(cancel)) return interrupted();
      // JSON_QUERY depends on the number of items: none gives NULL, one gives the item itself,
      // more give an array. For a single match 5 it returns 5, while the array functions return
      // [5]; with no match they return an empty array.
      if (id == F::JsonQuery && r->empty()) break;
      if (id == F::JsonQuery && r->size() == 1) {
        result = to_jsonb(std::move((*r)[0]), check);
        break;
      }
      result = to_jsonb(JsonValue::array(std::move(*r)), check);
      break;
    }
    case F::JsonbPathQueryFirst:
    case F::JsonbPathQueryFirstTz:
    case F::JsonbPathQueryTz: {
      auto r = json_path_query_first(*doc, *text, vp, silent, tz);
      if (!r) return sql_fail(std::move(r.error()));
      if (core::cancelled(cancel)) return interrupted();
      // A matched JSON null is converted like any other item here, whereas JSON_VALUE turns it
      // into SQL NULL.
      if (*r) result = to_jsonb(std::move(**r), check);
      break;
    }
    case F::JsonbPathMatch:
    case F::JsonbPathMatchTz: {
      // All items are fetched, not just the first, because a second item has to be noticed for the
      // count test below.
      auto r = json_path_query_all(*doc, *text, vp, silent, tz);
      if (!r) return sql_fail(std::move(r.error()));
      if (core::cancelled(cancel)) return interrupted();
      const std::string name = lower_name(id);
      if (r->size() != 1) {
        // Silent also covers a wrong count and a non-boolean result, giving NULL. A silenced path
        // error arrives as an empty list and ends here too.
        if (silent) break;
        return fail_invalid(name + ": expected exactly one boolean result");
      }
      if ((*r)[0].kind() != JsonValue::Bool) {
        if (silent) break;
        return fail_invalid(name + ": result is not a boolean");
      }
      result = Value::boolean((*r)[0].as_bool());
      break;
    }
    default: return sql_fail(SqlError::unsupported("scalar function: " + std::string(scalar_function_name(id))));
  }
  // A success is replaced by the interruption if the call was cancelled meanwhile, but a
  // conversion that already failed keeps its own error.
  if (result && core::cancelled(cancel)) return interrupted();
  return result;
}

SqlResult<Value> eval_json_path_exists_operator(const Value& left, const Value& right,
                                                const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  auto doc = json_tree_from_value(left, check);
  if (!doc) return sql_fail(std::move(doc.error()));
  auto text = json_path_text_arg(right, cancel);
  if (!text) return sql_fail(std::move(text.error()));
  auto r = json_path_exists(*doc, *text, nullptr, false, false);
  if (!r) return sql_fail(std::move(r.error()));
  if (core::cancelled(cancel)) return interrupted();
  // The optional is empty only for silenced errors, and silent is false here, so the fallback
  // merely satisfies the type.
  return Value::boolean(r->value_or(false));
}

// A NULL on either side gives NULL before any type is examined. Otherwise the only accepted pair
// is JSON or JSONB on the left with TEXT on the right.
SqlResult<Value> eval_match_operator(const Value& left, const Value& right, const core::CancelToken* cancel) {
  if (left.is_null() || right.is_null()) return Value::null();
  const bool left_json = left.is(ValueKind::Json) || left.is(ValueKind::Jsonb);
  if (left_json && right.is(ValueKind::Text)) {
    if (core::cancelled(cancel)) return interrupted();
    InterruptCheck check(cancel);
    auto doc = json_tree_from_value(left, check);
    if (!doc) return sql_fail(std::move(doc.error()));
    auto text = json_path_text_arg(right, cancel);
    if (!text) return sql_fail(std::move(text.error()));
    if (core::cancelled(cancel)) return interrupted();
    auto items = json_path_query_all(*doc, *text, nullptr, false, false);
    if (!items) return sql_fail(std::move(items.error()));
    if (core::cancelled(cancel)) return interrupted();
    bool any = false;
    for (const JsonValue& i : *items) {
      if (auto t = check.tick(); !t) return sql_fail(std::move(t.error()));
      // One true item is enough and other kinds are skipped, so the items false, 3, true give true
      // and an empty list gives false. This is looser than jsonb_path_match, which insists on
      // exactly one boolean.
      if (i.kind() == JsonValue::Bool && i.as_bool()) {
        any = true;
        break;
      }
    }
    if (core::cancelled(cancel)) return interrupted();
    return Value::boolean(any);
  }
  const std::string got = value_data_type(left).to_string() + " @@ " + value_data_type(right).to_string();
  return sql_fail(SqlError::type_mismatch("JSONB @@ text, tsvector @@ tsquery", got));
}

}  // namespace quorvel::sql
