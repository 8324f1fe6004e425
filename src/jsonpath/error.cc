/*
 * Turns an error's kind and its payload strings into the message a user reads. One switch picks a
 * fixed wording for the kind and splices in up to three payloads, which were made into text when
 * the error was built, so no number is formatted here. The operator errors take their payload from
 * op_symbol, through the factories of the error class. The order of the payloads is an agreement
 * with the code that builds the error: swapping two of them there still compiles but gives a
 * misleading message.
 */
#include "jsonpath/error.h"

namespace quorvel::jsonpath {

const char* op_symbol(UnaryOp op) noexcept { return op == UnaryOp::Plus ? "+" : "-"; }

// The default branch stands for Mod, so an operator added to the enum without its own case here
// would be shown as "%".
const char* op_symbol(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    default: return "%";
  }
}

std::string JsonPathError::text() const {
  using K = Kind;
  switch (kind_) {
    case K::KeyNotFound: return "JSON object does not contain key \"" + a_ + "\"";
    case K::ArrayAccessorNotArray: return "jsonpath array accessor can only be applied to an array";
    case K::WildcardArrayAccessorNotArray: return "jsonpath wildcard array accessor can only be applied to an array";
    case K::MemberAccessorNotObject: return "jsonpath member accessor can only be applied to an object";
    case K::WildcardMemberAccessorNotObject:
      return "jsonpath wildcard member accessor can only be applied to an object";
    case K::SubscriptOutOfBounds: return "jsonpath array subscript is out of bounds";
    case K::SubscriptOutOfIntegerRange: return "jsonpath array subscript is out of integer range";
    case K::SubscriptNotSingleNumber: return "jsonpath array subscript is not a single numeric value";
    case K::VariableNotFound: return "could not find jsonpath variable \"" + a_ + "\"";
    case K::VarsNotObject: return "\"vars\" argument is not an object";
    // For the operand errors a_ holds a symbol and not a name: unary(UnaryOp::Minus) stores "-",
    // so the text reads "operator - is not".
    case K::UnaryOperandNotNumeric: return "operand of unary jsonpath operator " + a_ + " is not a numeric value";
    case K::LeftOperandNotNumeric:
      return "left operand of jsonpath operator " + a_ + " is not a single numeric value";
    case K::RightOperandNotNumeric:
      return "right operand of jsonpath operator " + a_ + " is not a single numeric value";
    case K::MethodNeedsNumeric: return "jsonpath item method ." + a_ + "() can only be applied to a numeric value";
    case K::SizeNeedsArray: return "jsonpath item method .size() can only be applied to an array";
    case K::KeyValueNeedsObject: return "jsonpath item method .keyvalue() can only be applied to an object";
    case K::DivisionByZero: return "division by zero";
    case K::NumericOverflow: return "value overflows numeric format";
    case K::SingleBooleanExpected: return "single boolean result is expected";
    case K::DatetimeNeedsString: return "jsonpath item method .datetime() can only be applied to a string";
    case K::DatetimeFormatNotRecognized: return "datetime format is not recognized: " + a_;
    case K::ZonedNotTimed: return "datetime format is zoned but not timed";
    case K::InvalidDatetimeInput: return "invalid datetime input: " + a_;
    case K::InvalidFormatSeparator: return "invalid datetime format separator: " + a_;
    case K::InvalidFieldValue: return "invalid value " + a_ + " for " + b_;
    case K::TrailingCharacters: return "trailing characters remain in input string after datetime format";
    case K::UnmatchedFormatCharacter: return "unmatched format character " + a_;
    case K::InputTooShort: return "input string is too short for datetime format";
    // The payloads follow the direction of the conversion, source type first and target type
    // second.
    case K::TimeZoneUsage: return "cannot convert value from " + a_ + " to " + b_ + " without time zone usage";
    case K::InvalidDatetimeTemplate: return "invalid datetime template: " + a_;
    case K::UnsupportedTemplateDirective: return "template directive " + a_ + " is not supported by jsonpath";
    case K::MethodNeedsStringOrNumeric:
      return "jsonpath item method ." + a_ + "() can only be applied to a string or numeric value";
    case K::InvalidMethodArgument:
      // Takes all three payloads: bad_argument("x", "double", "double precision") in the evaluator
      // reads: argument "x" of jsonpath item method .double() is invalid for type double
      // precision.
      return "argument \"" + a_ + "\" of jsonpath item method ." + b_ + "() is invalid for type " + c_;
    case K::BooleanMethodType:
      return "jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value";
    case K::StringMethodType:
      return "jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value";
    case K::MethodNeedsString: return "jsonpath item method ." + a_ + "() can only be applied to a string";
    case K::FormatNotRecognized: return a_ + " format is not recognized: \"" + b_ + "\"";
    case K::NanOrInfinity: return "NaN or Infinity is not allowed for jsonpath item method ." + a_ + "()";
    // a_ is a count written out by JsonPathError::count, so a precision of 0 reads "NUMERIC
    // precision 0 must be between 1 and 1000".
    case K::PrecisionOutOfRange: return "NUMERIC precision " + a_ + " must be between 1 and 1000";
    case K::ScaleOutOfRange: return "NUMERIC scale " + a_ + " must be between -1000 and 1000";
    case K::DecimalPrecisionNotInteger:
      // Used when the argument does not even fit 32 bits; one that fits but lies outside 1 to 1000
      // gets PrecisionOutOfRange instead.
      return "precision of jsonpath item method .decimal() is out of range for type integer";
    case K::DecimalScaleNotInteger: return "scale of jsonpath item method .decimal() is out of range for type integer";
    case K::TimePrecisionNotInteger:
      return "time precision of jsonpath item method ." + a_ + "() is out of range for type integer";
  }
  // Reached when kind_ matches no enumerator. The switch has no default, which lets a compiler
  // warn when a new kind has no text.
  return {};
}

}  // namespace quorvel::jsonpath
