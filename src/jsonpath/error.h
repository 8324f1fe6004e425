/*
 * Defines the error value that path evaluation returns instead of throwing, and the PathResult
 * type that carries it. A failing step builds a JsonPathError from a kind and ready-made text
 * payloads and wraps it with path_fail; callers test the result and pass the error upwards.
 * Decimal arithmetic has its own small error enum, which from_numeric maps into the same type.
 */
#pragma once
// The one error type of path evaluation, its texts, and the failure of the
// exact decimal arithmetic that turns into it.
#include <cstdint>
#include <expected>
#include <string>

namespace quorvel::jsonpath {

enum class UnaryOp : std::uint8_t { Plus, Minus };
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod };

const char* op_symbol(UnaryOp op) noexcept;
const char* op_symbol(BinaryOp op) noexcept;

enum class NumericError : std::uint8_t { InvalidNumber = 0, Overflow = 1, DivisionByZero = 2 };

class JsonPathError {
 public:
  enum class Kind : std::uint8_t {
    KeyNotFound,
    ArrayAccessorNotArray,
    WildcardArrayAccessorNotArray,
    MemberAccessorNotObject,
    WildcardMemberAccessorNotObject,
    SubscriptOutOfBounds,
    SubscriptOutOfIntegerRange,
    SubscriptNotSingleNumber,
    VariableNotFound,
    VarsNotObject,
    UnaryOperandNotNumeric,
    LeftOperandNotNumeric,
    RightOperandNotNumeric,
    MethodNeedsNumeric,
    SizeNeedsArray,
    KeyValueNeedsObject,
    DivisionByZero,
    NumericOverflow,
    SingleBooleanExpected,
    DatetimeNeedsString,
    DatetimeFormatNotRecognized,
    ZonedNotTimed,
    InvalidDatetimeInput,
    InvalidFormatSeparator,
    InvalidFieldValue,
    TrailingCharacters,
    UnmatchedFormatCharacter,
    InputTooShort,
    TimeZoneUsage,
    InvalidDatetimeTemplate,
    UnsupportedTemplateDirective,
    MethodNeedsStringOrNumeric,
    InvalidMethodArgument,
    BooleanMethodType,
    StringMethodType,
    MethodNeedsString,
    FormatNotRecognized,
    NanOrInfinity,
    PrecisionOutOfRange,
    ScaleOutOfRange,
    DecimalPrecisionNotInteger,
    DecimalScaleNotInteger,
    TimePrecisionNotInteger,
  };

  explicit JsonPathError(Kind k) : kind_(k) {}
  // Must stay non-explicit: the factories below return braced lists such as {k, text}, which an
  // explicit constructor would reject.
  JsonPathError(Kind k, std::string a, std::string b = {}, std::string c = {})
      : kind_(k), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  static JsonPathError unary(UnaryOp op) { return {Kind::UnaryOperandNotNumeric, op_symbol(op)}; }
  static JsonPathError left(BinaryOp op) { return {Kind::LeftOperandNotNumeric, op_symbol(op)}; }
  static JsonPathError right(BinaryOp op) { return {Kind::RightOperandNotNumeric, op_symbol(op)}; }
  static JsonPathError count(Kind k, std::int64_t n) { return {k, std::to_string(n)}; }
  // Has two outcomes: DivisionByZero keeps its meaning, while InvalidNumber and Overflow are both
  // reported as NumericOverflow.
  static JsonPathError from_numeric(NumericError e) {
    return JsonPathError(e == NumericError::DivisionByZero ? Kind::DivisionByZero : Kind::NumericOverflow);
  }

  Kind kind() const noexcept { return kind_; }
  // Never silenced by a silent call.
  bool unsuppressible() const noexcept { return kind_ == Kind::VariableNotFound || kind_ == Kind::TimeZoneUsage; }
  std::string text() const;

 private:
  Kind kind_;
  // A payload that a kind does not use stays empty; text() decides by kind which ones it reads.
  std::string a_, b_, c_;  // payloads in message order
};

template <class T>
using PathResult = std::expected<T, JsonPathError>;
// Returns a bare std::unexpected, which converts to PathResult<T> for whatever T the calling
// function returns, so callers need not name T.
inline std::unexpected<JsonPathError> path_fail(JsonPathError e) {
  return std::unexpected<JsonPathError>(std::move(e));
}
inline std::unexpected<JsonPathError> path_fail(JsonPathError::Kind k) {
  return std::unexpected<JsonPathError>(JsonPathError(k));
}

}  // namespace quorvel::jsonpath
