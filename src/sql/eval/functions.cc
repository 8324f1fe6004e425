/*
 * Resolves scalar function names and runs the built-in functions on evaluated arguments.
 * call_scalar_function() is the gate: it rejects unknown ids, checks the argument count, hands
 * date-time ids to the registered hooks, applies the function's NULL rule and only then
 * dispatches. The helpers index their arguments on the strength of that order. One name table
 * serves the lookups in both directions. The state kept here is a process-wide hook pointer and a
 * random generator per thread, while the transaction and statement clocks are read from the
 * thread's evaluation slots.
 */
#include "sql/eval/functions.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>

#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/fulltext_functions.h"
#include "sql/eval/json_path_functions.h"
#include "sql/eval/operators.h"
#include "sql/eval/string_functions.h"
#include "sql/json/json_sql.h"
#include "sql/values/compare.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

// Entry i must be the name of FunctionId i, because the lookups below cast between index and id.
// The order of the macro list is therefore part of the contract.
constexpr std::string_view kNames[] = {
#define QUORVEL_FUNCTION_NAME(id, name) name,
    QUORVEL_SCALAR_FUNCTIONS(QUORVEL_FUNCTION_NAME)
#undef QUORVEL_FUNCTION_NAME
};

// How the dispatch checks the argument count.
enum class Arity : std::uint8_t {
  Any,         // no check (or the callee checks)
  Exact,       // exactly n
  AtLeast,     // at least n
  OneOrTwo,    // "{} requires 1 or 2 arguments"
  TwoOrThree,  // "{} requires 2 or 3 arguments"
  ThreeOrFour, // "{} requires 3 or 4 arguments"
  AtLeastOne,  // "{} requires at least 1 argument"
  // One argument, or else exactly two: a call with three is told that it requires 2.
  OneOrExactTwo,
  AtMostSeven,
  // Two or more; the check sets no upper limit.
  FormatAndValue,
  FullTextConstructor,  // 1 or 2, named in lower case
};

// Which NULL arguments make the result NULL before anything is checked.
enum class NullRule : std::uint8_t { None, Any, First, FirstTwo };

// `n` is read for Exact and AtLeast only. A default signature checks neither the count nor NULLs.
struct Signature {
  Arity arity = Arity::Any;
  std::uint8_t n = 0;
  NullRule nulls = NullRule::None;
};

Signature signature_of(FunctionId id) noexcept {
  using F = FunctionId;
  switch (id) {
    case F::Abs: case F::Sign: case F::Sqrt: case F::Floor: case F::Ceil: case F::Ceiling:
    case F::Length: case F::Upper: case F::Lower: case F::Hex:
    case F::ToJson: case F::ToJsonb: case F::JsonValid: case F::JsonTypeof: case F::JsonbTypeof:
    case F::JsonPretty: case F::JsonbPretty: case F::JsonStripNulls: case F::JsonbStripNulls:
    case F::JsonArrayLength: case F::JsonbArrayLength: case F::JsonObjectLength: case F::JsonbObjectLength:
      return {Arity::Exact, 1, NullRule::Any};
    // No NULL rule, so a NULL argument reaches the function itself instead of ending the call
    // early.
    case F::Typeof: case F::RowToJson: case F::RowToJsonb:
      return {Arity::Exact, 1, NullRule::None};
    case F::JustifyDays: case F::JustifyHours: case F::JustifyInterval: case F::Isfinite:
      return {Arity::Exact, 1, NullRule::None};
    case F::Round: return {Arity::OneOrTwo, 0, NullRule::Any};
    case F::Random: case F::Now: case F::TransactionTimestamp: case F::StatementTimestamp:
    case F::ClockTimestamp: case F::CurrentDate:
      return {Arity::Exact, 0, NullRule::None};
    // MIN and MAX need two arguments and give NULL as soon as one is NULL. LEAST and GREATEST,
    // next, take one or more and skip NULLs themselves, so they must not have a NULL rule.
    case F::Min: case F::Max: return {Arity::AtLeast, 2, NullRule::Any};
    case F::Least: case F::Greatest: return {Arity::AtLeast, 1, NullRule::None};
    case F::Trim: case F::Ltrim: case F::Rtrim: return {Arity::OneOrTwo, 0, NullRule::Any};
    case F::Substr: case F::Substring: return {Arity::TwoOrThree, 0, NullRule::Any};
    case F::Instr: case F::JsonExtract: case F::JsonHasKey: case F::JsonbHasKey: case F::JsonHasAnyKey:
    case F::JsonbHasAnyKey: case F::JsonHasAllKeys: case F::JsonbHasAllKeys: case F::JsonValue:
    case F::JsonQuery: case F::JsonExists:
      return {Arity::Exact, 2, NullRule::Any};
    case F::Replace: return {Arity::Exact, 3, NullRule::FirstTwo};
    case F::Timediff: case F::DatePart: case F::Datepart: case F::Extract: case F::AtTimezone:
      return {Arity::Exact, 2, NullRule::None};
    case F::MakeDate: case F::MakeTime: case F::DateBin: return {Arity::Exact, 3, NullRule::None};
    case F::MakeTimestamp: return {Arity::Exact, 6, NullRule::None};
    case F::MakeInterval: return {Arity::AtMostSeven, 0, NullRule::None};
    case F::Julianday: case F::Unixepoch: return {Arity::AtLeastOne, 0, NullRule::None};
    case F::Age: return {Arity::OneOrExactTwo, 0, NullRule::None};
    case F::Strftime: return {Arity::FormatAndValue, 0, NullRule::None};
    case F::DateTrunc: return {Arity::TwoOrThree, 0, NullRule::None};
    // Only a NULL document ends the call early; a NULL path, value or flag is passed on.
    case F::JsonSet: case F::JsonbSet: case F::JsonInsert: case F::JsonbInsert:
      return {Arity::ThreeOrFour, 0, NullRule::First};
    case F::JsonExtractPath: case F::JsonbExtractPath: case F::JsonExtractPathText: case F::JsonbExtractPathText:
      return {Arity::AtLeastOne, 0, NullRule::First};
    case F::JsonbPathExists: case F::JsonbPathMatch: case F::JsonbPathQueryArray: case F::JsonbPathQueryFirst:
    case F::JsonbPathExistsTz: case F::JsonbPathMatchTz: case F::JsonbPathQueryArrayTz:
    case F::JsonbPathQueryFirstTz: case F::JsonbPathQueryTz:
      return {Arity::AtLeast, 2, NullRule::FirstTwo};
    case F::ToTsvector: case F::ToTsquery: case F::PlaintoTsquery: case F::PhrasetoTsquery:
    case F::WebsearchToTsquery:
      return {Arity::FullTextConstructor, 0, NullRule::Any};
    // CONCAT, JSON_BUILD_ARRAY and others without a case come here: any number of arguments, NULLs
    // included, reaches the function called.
    default: return {};
  }
}

std::string lower_name(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    // 32 is the distance between the cases in ASCII, 'A' being 65 and 'a' 97. Other bytes stay as
    // they are, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

SqlStatus check_arity(const Signature& sig, std::string_view name, std::size_t count) {
  auto fixed = [&](const char* tail) { return sql_fail(SqlError::invalid_value(std::string(name) + tail)); };
  switch (sig.arity) {
    case Arity::Any: return {};
    case Arity::Exact: return check_arity_exact(name, count, sig.n);
    case Arity::AtLeast: return check_arity_at_least(name, count, sig.n);
    case Arity::OneOrTwo:
      if (count == 1 || count == 2) return {};
      return fixed(" requires 1 or 2 arguments");
    case Arity::TwoOrThree:
      if (count == 2 || count == 3) return {};
      return fixed(" requires 2 or 3 arguments");
    case Arity::ThreeOrFour:
      if (count == 3 || count == 4) return {};
      return fixed(" requires 3 or 4 arguments");
    case Arity::AtLeastOne:
      if (count >= 1) return {};
      return fixed(" requires at least 1 argument");
    case Arity::OneOrExactTwo:
      if (count == 1) return {};
      return check_arity_exact(name, count, 2);
    case Arity::AtMostSeven:
      if (count <= 7) return {};
      return fixed(" accepts at most 7 arguments");
    case Arity::FormatAndValue:
      if (count >= 2) return {};
      return fixed(" requires format + value");
    case Arity::FullTextConstructor:
      if (count == 1 || count == 2) return {};
      return fail_invalid(lower_name(name) + " requires 1 or 2 arguments");
  }
  return {};
}

bool null_result(NullRule rule, std::span<const Value> args) noexcept {
  switch (rule) {
    case NullRule::None: return false;
    case NullRule::Any:
      for (const Value& v : args) {
        if (v.is_null()) return true;
      }
      return false;
    case NullRule::First: return !args.empty() && args[0].is_null();
    // REPLACE uses this rule: REPLACE(NULL, 'a', 'b') and REPLACE('x', NULL, 'b') are NULL at
    // once, while a NULL replacement text is left to fn_replace().
    case NullRule::FirstTwo: return (!args.empty() && args[0].is_null()) || (args.size() > 1 && args[1].is_null());
  }
  return false;
}

SqlError not_supported_yet(std::string_view name) {
  return SqlError::unsupported(std::string(name) + " is not supported yet");
}

// ---- numbers

SqlError numeric_mismatch(const Value& v) { return SqlError::type_mismatch("numeric", value_data_type(v).to_string()); }

SqlResult<Value> fn_abs(const Value& v) {
  if (v.is(ValueKind::Integer)) {
    // The minimum, -2^63, has no positive counterpart in 64 bits: 2^63 is one above the maximum,
    // and negating it would be undefined behaviour.
    if (v.as_integer() == std::numeric_limits<std::int64_t>::min()) return sql_fail(SqlError::integer_overflow());
    return Value::integer(v.as_integer() < 0 ? -v.as_integer() : v.as_integer());
  }
  if (v.is(ValueKind::Real)) return Value::real(std::fabs(v.as_real()));
  return sql_fail(numeric_mismatch(v));
}

SqlResult<Value> fn_sign(const Value& v) {
  if (v.is(ValueKind::Integer)) return Value::integer((v.as_integer() > 0) - (v.as_integer() < 0));
  // The difference of the two tests is 1, 0 or -1. NaN fails both and gives 0. The result is an
  // INTEGER for a REAL argument too, as function_types() declares.
  if (v.is(ValueKind::Real)) return Value::integer((v.as_real() > 0) - (v.as_real() < 0));
  return sql_fail(numeric_mismatch(v));
}

// An INTEGER or REAL as a double.
std::optional<double> as_double(const Value& v) noexcept {
  // A double holds whole numbers exactly up to 2^53; a larger INTEGER may lose low digits on its
  // way into SQRT or ROUND.
  if (v.is(ValueKind::Integer)) return static_cast<double>(v.as_integer());
  if (v.is(ValueKind::Real)) return v.as_real();
  return std::nullopt;
}

SqlResult<Value> fn_sqrt(const Value& v) {
  const auto x = as_double(v);
  if (!x) return sql_fail(numeric_mismatch(v));
  // A negative argument gives NULL, not an error. NaN is not less than zero and goes on to sqrt().
  if (*x < 0) return Value::null();
  return Value::real(std::sqrt(*x));
}

// Converting a double outside the 64-bit range is undefined behaviour, so the ends are clamped and
// NaN becomes 0 before the cast.
std::int64_t saturate_to_i64(double r) noexcept {
  if (std::isnan(r)) return 0;
  // As a double this literal is 2^63 - 1024, the largest one below 2^63. The test thus catches
  // 2^63 itself, which would not fit, and still lets the literal's own value through to the cast.
  if (r > 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exact as a double and fits, so only values strictly below it are clamped.
  if (r < -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

SqlResult<Value> fn_floor_ceil(const Value& v, bool ceil) {
  // Returned as it is, because a detour through double could change large integers.
  if (v.is(ValueKind::Integer)) return v;
  // The result is an INTEGER, clamped at the ends of its range: FLOOR(1e30) gives the largest
  // INTEGER.
  if (v.is(ValueKind::Real)) return Value::integer(saturate_to_i64(ceil ? std::ceil(v.as_real()) : std::floor(v.as_real())));
  return sql_fail(numeric_mismatch(v));
}

SqlResult<Value> fn_round(std::span<const Value> args) {
  const auto x = as_double(args[0]);
  if (!x) return sql_fail(numeric_mismatch(args[0]));
  double scale = 1.0;
  if (args.size() == 2) {
    if (!args[1].is(ValueKind::Integer)) {
      return sql_fail(SqlError::type_mismatch("INTEGER", value_data_type(args[1]).to_string()));
    }
    const auto digits = static_cast<std::int32_t>(static_cast<std::uint32_t>(args[1].as_integer()));
    // A negative digit count makes the scale smaller than one and rounds left of the decimal
    // point: ROUND(1234, -2) scales to about 12.34, which becomes 12 and is divided back to 1200.
    scale = std::pow(10.0, digits);
  }
  const double y = *x * scale;
  // Adding almost a half with the sign of y and then truncating rounds halves away from zero: 2.5
  // gives 3 and -2.5 gives -3. A full 0.5 would be wrong just below a half, since
  // 0.49999999999999994 + 0.5 rounds to 1.0 in double arithmetic.
  return Value::real(std::trunc(y + std::copysign(0.49999999999999994, y)) / scale);
}

std::uint64_t random_seed() noexcept {
  // A keyed mix of the clock and the thread identity.
  std::uint64_t z = static_cast<std::uint64_t>(system_clock_micros()) ^ 0x6a09e667f3bcc909ULL;
  // The thread's hash separates threads that take their seed in the same microsecond.
  z ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdULL;
  return z ^ (z >> 33);
}

// Each thread seeds its own state on first use, so calls need no lock and one thread's calls do
// not disturb another's sequence.
Value fn_random() noexcept {
  thread_local bool seeded = false;
  thread_local std::uint64_t state = 0;
  if (!seeded) {
    state = random_seed();
    seeded = true;
  }
  // The state only advances by a fixed odd step, so it runs through all 64-bit values before
  // repeating; the mixing below works on a copy and leaves the state alone.
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  auto r = static_cast<std::int64_t>(z);
  // The minimum is replaced by the maximum so that ABS(RANDOM()) cannot hit the overflow error in
  // fn_abs().
  if (r == std::numeric_limits<std::int64_t>::min()) r = std::numeric_limits<std::int64_t>::max();
  return Value::integer(r);
}

// ---- comparison functions

// w < v under the collation; NULL or a non-boolean comparison is not less.
SqlResult<bool> less_than(const Value& w, const Value& v, Collation c) {
  // The collation matters only between two texts. Every other pair goes through the < operator,
  // whose error ends the whole function call.
  if (is_text_collation(c) && w.is(ValueKind::Text) && v.is(ValueKind::Text)) {
    return compare_text_collated(c, w.as_text(), v.as_text()) < 0;
  }
  auto r = eval_binary_op(w, BinaryOpKind::Lt, v, nullptr);
  if (!r) return sql_fail(std::move(r.error()));
  return r->is(ValueKind::Boolean) && r->as_boolean();
}

SqlResult<Value> fn_min_max(std::span<const Value> args, bool max, Collation c) {
  std::size_t w = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto lt = less_than(args[w], args[i], c);
    if (!lt) return sql_fail(std::move(lt.error()));
    // Equal values are treated differently: MAX moves on only for a strictly greater value and
    // keeps the first, MIN moves unless the current one is strictly less and takes the last. Where
    // 1 and 1.0 compare equal, MAX(1, 1.0) returns the INTEGER and MIN(1, 1.0) the REAL.
    if (max ? *lt : !*lt) w = i;
  }
  return args[w];
}

SqlResult<Value> fn_least_greatest(std::span<const Value> args, bool greatest, Collation c) {
  // The size is no valid index and stands for "nothing chosen yet"; if it is still there after the
  // loop, every argument was NULL.
  std::size_t w = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].is_null()) continue;
    if (w == args.size()) {
      w = i;
      continue;
    }
    // The operands swap so that the test is strict in both directions: among equal values the
    // first one stays, for LEAST as well as GREATEST.
    auto lt = greatest ? less_than(args[w], args[i], c) : less_than(args[i], args[w], c);
    if (!lt) return sql_fail(std::move(lt.error()));
    if (*lt) w = i;
  }
  if (w == args.size()) return Value::null();
  return args[w];
}

// ---- clock functions

Value clock_value(FunctionId id) {
  std::optional<std::int64_t> slot;
  if (id == FunctionId::Now || id == FunctionId::TransactionTimestamp) slot = transaction_clock();
  if (id == FunctionId::StatementTimestamp) slot = statement_clock();
  // CLOCK_TIMESTAMP matches neither test above and so reads the system clock on each call. The
  // others do so only while their slot is empty, which is why NOW() repeats the same value as long
  // as the transaction clock is set.
  return Value::timestamp(slot ? *slot : system_clock_micros());
}

// ---- JSON

DataType json_result(bool jsonb) { return jsonb ? DataType(ValueKind::Jsonb) : DataType(ValueKind::Json); }

// Runs after the count check and the NULL rule, so the fixed-count cases can index their arguments
// directly. Paired JSON and JSONB functions share one implementation and, where they return a
// document, differ in the result type passed.
SqlResult<Value> json_function(FunctionId id, std::span<const Value> args, const core::CancelToken* cancel) {
  using F = FunctionId;
  switch (id) {
    case F::ToJson: case F::RowToJson: return eval_to_json(args[0], json_result(false), cancel);
    case F::ToJsonb: case F::RowToJsonb: return eval_to_json(args[0], json_result(true), cancel);
    case F::JsonValid: return eval_json_valid(args[0], cancel);
    case F::JsonTypeof: case F::JsonbTypeof: return eval_json_typeof(args[0], cancel);
    case F::JsonPretty: case F::JsonbPretty: return eval_json_pretty(args[0], cancel);
    case F::JsonStripNulls: return eval_json_strip_nulls(args[0], json_result(false), cancel);
    case F::JsonbStripNulls: return eval_json_strip_nulls(args[0], json_result(true), cancel);
    case F::JsonArrayLength: case F::JsonbArrayLength: return eval_json_array_length(args[0], cancel);
    case F::JsonObjectLength: case F::JsonbObjectLength: return eval_json_object_length(args[0], cancel);
    case F::JsonExtract: return eval_json_extract(args[0], args[1], cancel);
    case F::JsonHasKey: case F::JsonbHasKey: return json_has_key(args[0], args[1], cancel);
    case F::JsonHasAnyKey: case F::JsonbHasAnyKey: return json_has_any_key(args[0], args[1], cancel);
    case F::JsonHasAllKeys: case F::JsonbHasAllKeys: return json_has_all_keys(args[0], args[1], cancel);
    case F::JsonSet: case F::JsonbSet: {
      // Missing members are created when the fourth argument is left out; a NULL or non-boolean
      // fourth argument counts as false.
      const bool create = args.size() < 4 || (args[3].is(ValueKind::Boolean) && args[3].as_boolean());
      return eval_json_set(args[0], args[1], args[2], create, json_result(id == F::JsonbSet), cancel);
    }
    case F::JsonInsert: case F::JsonbInsert: {
      // The default is the opposite of the one for JSON_SET: without a fourth argument the flag is
      // false.
      const bool after = args.size() == 4 && args[3].is(ValueKind::Boolean) && args[3].as_boolean();
      return eval_json_insert(args[0], args[1], args[2], after, json_result(id == F::JsonbInsert), cancel);
    }
    case F::JsonExtractPath: return eval_json_extract_path(args, json_result(false), false, cancel);
    case F::JsonbExtractPath: return eval_json_extract_path(args, json_result(true), false, cancel);
    case F::JsonExtractPathText: return eval_json_extract_path(args, DataType(ValueKind::Text), true, cancel);
    case F::JsonbExtractPathText: return eval_json_extract_path(args, DataType(ValueKind::Text), true, cancel);
    case F::JsonObject: return eval_json_object(args, cancel);
    case F::JsonBuildArray: return eval_json_build_array(args, json_result(false), cancel);
    case F::JsonbBuildArray: return eval_json_build_array(args, json_result(true), cancel);
    case F::JsonBuildObject: return eval_json_build_object(args, json_result(false), cancel);
    case F::JsonbBuildObject: return eval_json_build_object(args, json_result(true), cancel);
    // call_scalar_function() sends every id without a case of its own here, so a listed but
    // unimplemented function ends in this error.
    default: return sql_fail(not_supported_yet(scalar_function_name(id)));
  }
}

// Null until hooks are registered; until then date-time functions report that they are not
// supported. Only the pointer is kept, so the hooks must outlive every later call.
std::atomic<const DateTimeHooks*> g_datetime_hooks{nullptr};

}  // namespace

// The match is exact, so the name must already be in upper case; anything else gives Unknown.
FunctionId find_scalar_function(std::string_view upper_name) noexcept {
  // Built once, on the first call, with the initialisation guarded by the language against
  // concurrent callers. The map is never freed, so it remains usable during program exit, and its
  // keys are views of string literals, which live as long as the program.
  static const auto* const kIndex = [] {
    auto* m = new std::unordered_map<std::string_view, FunctionId>();
    for (std::size_t i = 0; i < std::size(kNames); ++i) m->emplace(kNames[i], static_cast<FunctionId>(i));
    return m;
  }();
  auto it = kIndex->find(upper_name);
  return it == kIndex->end() ? FunctionId::Unknown : it->second;
}

std::string_view scalar_function_name(FunctionId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  // An id beyond the table gives an empty name instead of reading past its end.
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

bool is_datetime_function(FunctionId id) noexcept {
  // This is a test on enum order: a date-time function listed outside these two ends is not sent
  // to the hooks.
  return id >= FunctionId::CurrentTimestamp && id <= FunctionId::AtTimezone;
}

SqlStatus check_arity_exact(std::string_view name, std::size_t count, std::size_t n) {
  if (count == n) return {};
  return fail_invalid(std::string(name) + " requires " + std::to_string(n) + " argument(s), got " +
                      std::to_string(count));
}

SqlStatus check_arity_at_least(std::string_view name, std::size_t count, std::size_t n) {
  if (count >= n) return {};
  return fail_invalid(std::string(name) + " requires at least " + std::to_string(n) + " argument(s), got " +
                      std::to_string(count));
}

SqlResult<std::optional<std::int64_t>> optional_precision_arg(std::string_view name, std::span<const Value> args) {
  // Success without a value: the caller can tell a call without precision from a failed one.
  if (args.empty()) return std::optional<std::int64_t>();
  if (args.size() > 1) {
    return fail_invalid(std::string(name) + " requires zero or one argument, got " + std::to_string(args.size()));
  }
  // No NULL rule is applied here, so a NULL precision fails as a type mismatch.
  if (!args[0].is(ValueKind::Integer)) {
    return sql_fail(SqlError::type_mismatch("INTEGER precision", value_data_type(args[0]).to_string()));
  }
  const std::int64_t p = args[0].as_integer();
  // Six fractional digits are whole microseconds, the unit of the clock slots.
  if (p < 0 || p > 6) {
    return fail_invalid(std::string(name) + " precision " + std::to_string(p) + " must be between 0 and 6");
  }
  return std::optional<std::int64_t>(p);
}

void register_datetime_hooks(const DateTimeHooks* hooks) noexcept { g_datetime_hooks.store(hooks); }
const DateTimeHooks* datetime_hooks() noexcept { return g_datetime_hooks.load(std::memory_order_relaxed); }

SqlResult<Value> call_scalar_function(FunctionId id, std::string_view name, std::span<const Value> args,
                                      Collation collation, const EvalContext& ctx) {
  using F = FunctionId;
  // The message uses the name the caller passed, since an unknown id identifies no function.
  if (id == F::Unknown) return sql_fail(SqlError::unsupported("scalar function: " + std::string(name)));
  const Signature sig = signature_of(id);
  // The count comes before the NULL rule, so ABS(NULL, 1) is an error and not NULL.
  if (auto ok = check_arity(sig, name, args.size()); !ok) return sql_fail(std::move(ok.error()));
  // Leaves before the NULL rule below, so the hooks receive NULL arguments and have to deal with
  // them.
  if (is_datetime_function(id)) {
    const DateTimeHooks* hooks = datetime_hooks();
    if (hooks == nullptr || hooks->call == nullptr) return sql_fail(not_supported_yet(name));
    return hooks->call(id, args, ctx);
  }
  if (null_result(sig.nulls, args)) return Value::null();
  const core::CancelToken* cancel = ctx.cancel;
  switch (id) {
    case F::Abs: return fn_abs(args[0]);
    case F::Sign: return fn_sign(args[0]);
    case F::Sqrt: return fn_sqrt(args[0]);
    case F::Floor: return fn_floor_ceil(args[0], false);
    case F::Ceil: case F::Ceiling: return fn_floor_ceil(args[0], true);
    case F::Round: return fn_round(args);
    case F::Random: return fn_random();
    case F::Min: return fn_min_max(args, false, collation);
    case F::Max: return fn_min_max(args, true, collation);
    case F::Least: return fn_least_greatest(args, false, collation);
    case F::Greatest: return fn_least_greatest(args, true, collation);
    case F::Length: return fn_length(args[0], cancel);
    case F::Upper: return fn_change_case(args[0], true, cancel);
    case F::Lower: return fn_change_case(args[0], false, cancel);
    case F::Trim: return fn_trim(args, true, true, cancel);
    case F::Ltrim: return fn_trim(args, true, false, cancel);
    case F::Rtrim: return fn_trim(args, false, true, cancel);
    case F::Substr: case F::Substring: return fn_substr(args, cancel);
    case F::Instr: return fn_instr(args[0], args[1], cancel);
    case F::Replace: return fn_replace(args[0], args[1], args[2], cancel);
    case F::Concat: return fn_concat(args, cancel);
    case F::Hex: return fn_hex(args[0], cancel);
    case F::Typeof: return fn_typeof(args[0]);
    case F::Now: case F::TransactionTimestamp: case F::StatementTimestamp: case F::ClockTimestamp:
      return clock_value(id);
    case F::JsonValue: case F::JsonQuery: case F::JsonExists: case F::JsonbPathExists: case F::JsonbPathMatch:
    case F::JsonbPathQueryArray: case F::JsonbPathQueryFirst: case F::JsonbPathExistsTz: case F::JsonbPathMatchTz:
    case F::JsonbPathQueryArrayTz: case F::JsonbPathQueryFirstTz: case F::JsonbPathQueryTz:
      return call_json_path_function(id, args, cancel);
    case F::ToTsvector: case F::ToTsquery: case F::PlaintoTsquery: case F::PhrasetoTsquery:
    case F::WebsearchToTsquery: case F::Strip: case F::Numnode: case F::Setweight: case F::TsLexize:
    case F::TsRank: case F::TsRankCd: case F::TsHeadline:
      return call_full_text_function(id, args, cancel);
    default: return json_function(id, args, cancel);
  }
}

// The node is copied into a temporary Expr, which lives until eval_expr() has returned.
SqlResult<Value> eval_function_call(const Expr::Function& call, const EvalContext& ctx,
                                    const InputSlotSource* source) {
  // The call node alone, evaluated through the evaluator so that arguments
  // and collations are handled in one place.
  return eval_expr(Expr(call), ctx, source);
}

}  // namespace quorvel::sql
