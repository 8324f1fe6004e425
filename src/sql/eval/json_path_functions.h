#pragma once
// The SQL side of the SQL/JSON path language: JSON_VALUE, JSON_QUERY,
// JSON_EXISTS, the JSONB_PATH_* family with its _TZ forms, the operators
// @?, @@ (path form), @?_tz and @@_tz, and the glue they share (argument
// readers, compiling with the session zone, running, the silent rule).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "jsonpath/ast.h"
#include "sql/eval/functions.h"
#include "sql/json/json_value.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// Parses the path and attaches the thread's JSON session zone and date;
// "invalid JSON path: {}" on a syntax error.
SqlResult<jsonpath::JsonPath> compile_json_path(std::string_view text);

// The path text of a TEXT or JSON argument; TypeMismatch "TEXT path" otherwise.
SqlResult<std::string> json_path_text_arg(const Value& v, const core::CancelToken* cancel);
SqlResult<std::string_view> json_path_text_from_value(const Value& v);

// The vars argument: NULL gives none; otherwise a JSON or JSONB object.
SqlResult<std::optional<JsonValue>> json_path_vars_arg(const Value& v, InterruptCheck& check);
// The silent argument: BOOLEAN, NULL meaning false.
SqlResult<bool> json_path_silent_arg(const Value& v);

// The query shapes; `vars` null means none. Errors of evaluation come back as
// "JSON path eval: {}" unless `silent` drops them.
SqlResult<std::vector<JsonValue>> json_path_query_all(const JsonValue& doc, std::string_view path,
                                                      const JsonValue* vars, bool silent, bool tz = false);
SqlResult<std::optional<JsonValue>> json_path_query_first(const JsonValue& doc, std::string_view path,
                                                          const JsonValue* vars, bool silent, bool tz = false);
// nullopt: unknown (a silenced error).
SqlResult<std::optional<bool>> json_path_exists(const JsonValue& doc, std::string_view path, const JsonValue* vars,
                                                bool silent, bool tz = false);

// One of the path functions, after the dispatch's count and NULL checks.
SqlResult<Value> call_json_path_function(FunctionId id, std::span<const Value> args, const core::CancelToken* cancel);

// `@@` with a JSON or JSONB left operand and a TEXT path: TRUE when any item
// is the boolean true. Other pairs here are a type mismatch (the evaluator
// sends non-JSON left operands to the full-text match).
SqlResult<Value> eval_match_operator(const Value& left, const Value& right, const core::CancelToken* cancel);
// `@?`.
SqlResult<Value> eval_json_path_exists_operator(const Value& left, const Value& right, const core::CancelToken* cancel);

}  // namespace quorvel::sql
