/*
 * Declares the scalar function library around one name list that a macro expands, so the ids in
 * FunctionId come from the same entries as the SQL names. A name is turned into an id, and that id
 * then selects the function when a call is run on evaluated arguments; a whole Function node goes
 * through its arguments first and makes the call afterwards. Errors travel back in SqlStatus and
 * SqlResult, so a caller has to test each result before using it. Date-time work is reached
 * through a table of function pointers, which has to be registered before date-time functions or
 * operator arithmetic can succeed.
 */
#pragma once
// The scalar function library: every function name the engine accepts, the
// argument-count rules of the dispatch, and the hook through which the
// date-time layer plugs in its function family and operator arithmetic.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sql/parser/expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// A forward declaration is enough here because eval_function_call takes the source only as a
// pointer. Code that calls members of the class needs its full definition.
class InputSlotSource;

// X(id, "NAME"): one entry per accepted name.
#define QUORVEL_SCALAR_FUNCTIONS(X)                                   \
  X(Abs, "ABS")                                                       \
  X(Sign, "SIGN")                                                     \
  X(Sqrt, "SQRT")                                                     \
  X(Floor, "FLOOR")                                                   \
  X(Ceil, "CEIL")                                                     \
  X(Ceiling, "CEILING")                                               \
  X(Round, "ROUND")                                                   \
  X(Random, "RANDOM")                                                 \
  X(Min, "MIN")                                                       \
  X(Max, "MAX")                                                       \
  X(Least, "LEAST")                                                   \
  X(Greatest, "GREATEST")                                             \
  X(Length, "LENGTH")                                                 \
  X(Upper, "UPPER")                                                   \
  X(Lower, "LOWER")                                                   \
  X(Trim, "TRIM")                                                     \
  X(Ltrim, "LTRIM")                                                   \
  X(Rtrim, "RTRIM")                                                   \
  X(Substr, "SUBSTR")                                                 \
  X(Substring, "SUBSTRING")                                           \
  X(Instr, "INSTR")                                                   \
  X(Replace, "REPLACE")                                               \
  X(Concat, "CONCAT")                                                 \
  X(Hex, "HEX")                                                       \
  X(Typeof, "TYPEOF")                                                 \
  X(Now, "NOW")                                                       \
  X(TransactionTimestamp, "TRANSACTION_TIMESTAMP")                    \
  X(StatementTimestamp, "STATEMENT_TIMESTAMP")                        \
  X(ClockTimestamp, "CLOCK_TIMESTAMP")                                \
  X(CurrentTimestamp, "CURRENT_TIMESTAMP")                            \
  X(LocalTimestamp, "LOCALTIMESTAMP")                                 \
  X(CurrentTime, "CURRENT_TIME")                                      \
  X(LocalTime, "LOCALTIME")                                           \
  X(CurrentDate, "CURRENT_DATE")                                      \
  X(Date, "DATE")                                                     \
  X(Time, "TIME")                                                     \
  X(Datetime, "DATETIME")                                             \
  X(Julianday, "JULIANDAY")                                           \
  X(Unixepoch, "UNIXEPOCH")                                           \
  X(Timediff, "TIMEDIFF")                                             \
  X(Age, "AGE")                                                       \
  X(MakeDate, "MAKE_DATE")                                            \
  X(MakeTime, "MAKE_TIME")                                            \
  X(MakeTimestamp, "MAKE_TIMESTAMP")                                  \
  X(MakeInterval, "MAKE_INTERVAL")                                    \
  X(JustifyDays, "JUSTIFY_DAYS")                                      \
  X(JustifyHours, "JUSTIFY_HOURS")                                    \
  X(JustifyInterval, "JUSTIFY_INTERVAL")                              \
  X(DateBin, "DATE_BIN")                                              \
  X(Isfinite, "ISFINITE")                                             \
  X(Strftime, "STRFTIME")                                             \
  X(DateTrunc, "DATE_TRUNC")                                          \
  X(DatePart, "DATE_PART")                                            \
  X(Datepart, "DATEPART")                                             \
  X(Extract, "EXTRACT")                                               \
  X(AtTimezone, "AT_TIMEZONE")                                        \
  X(ToJson, "TO_JSON")                                                \
  X(ToJsonb, "TO_JSONB")                                              \
  X(RowToJson, "ROW_TO_JSON")                                         \
  X(RowToJsonb, "ROW_TO_JSONB")                                       \
  X(JsonValid, "JSON_VALID")                                          \
  X(JsonTypeof, "JSON_TYPEOF")                                        \
  X(JsonbTypeof, "JSONB_TYPEOF")                                      \
  X(JsonPretty, "JSON_PRETTY")                                        \
  X(JsonbPretty, "JSONB_PRETTY")                                      \
  X(JsonStripNulls, "JSON_STRIP_NULLS")                               \
  X(JsonbStripNulls, "JSONB_STRIP_NULLS")                             \
  X(JsonArrayLength, "JSON_ARRAY_LENGTH")                             \
  X(JsonbArrayLength, "JSONB_ARRAY_LENGTH")                           \
  X(JsonObjectLength, "JSON_OBJECT_LENGTH")                           \
  X(JsonbObjectLength, "JSONB_OBJECT_LENGTH")                         \
  X(JsonExtract, "JSON_EXTRACT")                                      \
  X(JsonHasKey, "JSON_HAS_KEY")                                       \
  X(JsonbHasKey, "JSONB_HAS_KEY")                                     \
  X(JsonHasAnyKey, "JSON_HAS_ANY_KEY")                                \
  X(JsonbHasAnyKey, "JSONB_HAS_ANY_KEY")                              \
  X(JsonHasAllKeys, "JSON_HAS_ALL_KEYS")                              \
  X(JsonbHasAllKeys, "JSONB_HAS_ALL_KEYS")                            \
  X(JsonSet, "JSON_SET")                                              \
  X(JsonbSet, "JSONB_SET")                                            \
  X(JsonInsert, "JSON_INSERT")                                        \
  X(JsonbInsert, "JSONB_INSERT")                                      \
  X(JsonExtractPath, "JSON_EXTRACT_PATH")                             \
  X(JsonbExtractPath, "JSONB_EXTRACT_PATH")                           \
  X(JsonExtractPathText, "JSON_EXTRACT_PATH_TEXT")                    \
  X(JsonbExtractPathText, "JSONB_EXTRACT_PATH_TEXT")                  \
  X(JsonObject, "JSON_OBJECT")                                        \
  X(JsonBuildArray, "JSON_BUILD_ARRAY")                               \
  X(JsonbBuildArray, "JSONB_BUILD_ARRAY")                             \
  X(JsonBuildObject, "JSON_BUILD_OBJECT")                             \
  X(JsonbBuildObject, "JSONB_BUILD_OBJECT")                           \
  X(JsonValue, "JSON_VALUE")                                          \
  X(JsonQuery, "JSON_QUERY")                                          \
  X(JsonExists, "JSON_EXISTS")                                        \
  X(JsonbPathExists, "JSONB_PATH_EXISTS")                             \
  X(JsonbPathMatch, "JSONB_PATH_MATCH")                               \
  X(JsonbPathQueryArray, "JSONB_PATH_QUERY_ARRAY")                    \
  X(JsonbPathQueryFirst, "JSONB_PATH_QUERY_FIRST")                    \
  X(JsonbPathExistsTz, "JSONB_PATH_EXISTS_TZ")                        \
  X(JsonbPathMatchTz, "JSONB_PATH_MATCH_TZ")                          \
  X(JsonbPathQueryArrayTz, "JSONB_PATH_QUERY_ARRAY_TZ")               \
  X(JsonbPathQueryFirstTz, "JSONB_PATH_QUERY_FIRST_TZ")               \
  X(JsonbPathQueryTz, "JSONB_PATH_QUERY_TZ")                          \
  X(ToTsvector, "TO_TSVECTOR")                                        \
  X(ToTsquery, "TO_TSQUERY")                                          \
  X(PlaintoTsquery, "PLAINTO_TSQUERY")                                \
  X(PhrasetoTsquery, "PHRASETO_TSQUERY")                              \
  X(WebsearchToTsquery, "WEBSEARCH_TO_TSQUERY")                       \
  X(Strip, "STRIP")                                                   \
  X(Numnode, "NUMNODE")                                               \
  X(Setweight, "SETWEIGHT")                                           \
  X(TsLexize, "TS_LEXIZE")                                            \
  X(TsRank, "TS_RANK")                                                \
  X(TsRankCd, "TS_RANK_CD")                                           \
  X(TsHeadline, "TS_HEADLINE")

// Ids are numbered from 0 in list order: Abs is 0, Sign is 1, and the 115 entries end with
// TsHeadline at 114, which makes Unknown 115. Inserting or reordering an entry therefore renumbers
// what follows it, so numeric values should not be stored or compared across builds. The one-byte
// underlying type leaves room for 255 names plus Unknown; an enumerator above 255 would not
// compile. Aliases such as CEIL and CEILING, or DATE_PART and DATEPART, are separate ids, so a
// switch on FunctionId has to name each spelling it handles.
enum class FunctionId : std::uint8_t {
// Keeps the first macro argument and drops the quoted name, so X(Abs, "ABS") becomes the
// enumerator `Abs,`. Another expansion of the same list can pick the string instead, which keeps
// names and ids in step without a second table. The comma belongs to the expansion, because the
// list itself has no separators between its entries.
#define QUORVEL_FUNCTION_ID(id, name) id,
  // The last expanded entry also ends in a comma, which is what lets Unknown follow directly.
  // Keeping Unknown after the list means that a new name never collides with it, though its
  // numeric value grows by one with each addition.
  QUORVEL_SCALAR_FUNCTIONS(QUORVEL_FUNCTION_ID)
#undef QUORVEL_FUNCTION_ID
      Unknown,
};

// The id of an upper-case function name, or Unknown.
FunctionId find_scalar_function(std::string_view upper_name) noexcept;
// The upper-case name of an id.
std::string_view scalar_function_name(FunctionId id) noexcept;
// True for the names the date-time layer implements (DATE_TRUNC, AGE, CURRENT_DATE, ...).
bool is_datetime_function(FunctionId id) noexcept;

// Argument-count checks with the dispatch's messages.
SqlStatus check_arity_exact(std::string_view name, std::size_t count, std::size_t n);
// There is a single bound, n, and no parameter for an upper limit, so a function with optional
// arguments needs its maximum enforced somewhere else. The JSON path functions are an example:
// call_json_path_function itself rejects a fifth argument, while it reads the first two without
// testing that they are there. The failure comes back as a status and is lost if the caller
// ignores it.
SqlStatus check_arity_at_least(std::string_view name, std::size_t count, std::size_t n);
// The precision argument of the current-time functions: none, or 0..6.
SqlResult<std::optional<std::int64_t>> optional_precision_arg(std::string_view name, std::span<const Value> args);

// Runs a function on evaluated arguments: the argument count is checked, then
// the function applied. `collation` is the comparison collation of MIN, MAX,
// LEAST and GREATEST (kNoCollation for none).
SqlResult<Value> call_scalar_function(FunctionId id, std::string_view name, std::span<const Value> args,
                                      Collation collation, const EvalContext& ctx);

// The whole Function node: arguments evaluated in order, then the call.
SqlResult<Value> eval_function_call(const Expr::Function& call, const EvalContext& ctx, const InputSlotSource* source);

// The date-time layer's part of the library and of the operators. It
// registers once at start-up; until then these report "not supported yet".
struct DateTimeHooks {
  // A date-time function (`is_datetime_function`); its argument count has
  // been checked by the dispatch, its NULL rules are its own.
  SqlResult<Value> (*call)(FunctionId id, std::span<const Value> args, const EvalContext& ctx) = nullptr;
  // The date, time and interval arithmetic combinations: DATE ± INTEGER,
  // DATE - DATE, DATE/TIMESTAMP/TIME ± INTERVAL, TIMESTAMP - TIMESTAMP,
  // TIME - TIME, INTERVAL ± INTERVAL, INTERVAL * or / a number.
  SqlResult<Value> (*arithmetic)(const Value& left, BinaryOpKind op, const Value& right) = nullptr;
  // The UTC offset of a zone at an instant, in seconds.
  std::int64_t (*utc_offset_seconds)(const datetime::TimeZone& zone, std::int64_t unix_seconds) = nullptr;
};
// The table is passed by pointer and the declaration promises no copy, so give it static storage
// duration rather than building it on the stack of a start-up routine. Each member defaults to
// nullptr, which means that a field left out of the initializer stays a null function pointer and
// is not replaced by a stub. Register before the first query is evaluated, since code that runs
// earlier finds no date-time support.
void register_datetime_hooks(const DateTimeHooks* hooks) noexcept;
// Gives read-only access to the registered table. Test both the returned pointer and the member
// that is about to be used: members default to null, and calling through a null function pointer
// is undefined behaviour. The three members are independent, so finding `call` set says nothing
// about `arithmetic` or `utc_offset_seconds`.
const DateTimeHooks* datetime_hooks() noexcept;

}  // namespace quorvel::sql
