#pragma once
// The SQL engine's one error type: a fixed list of 51 variants, each with one
// line of text. Storage failures travel unchanged inside `Storage`.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/db_error.h"

namespace quorvel::sql {

// The advice of every refusal met by a column expected to fill itself in
// (identity and serial columns, a primary key left out of an INSERT).
inline constexpr std::string_view kNoAutoFillHint =
    "no column is filled in automatically: give the value in each INSERT or declare a DEFAULT expression";

class SqlError {
 public:
  enum class Kind : std::uint8_t {
    Parse,
    Plan,
    TableNotFound,
    TableAlreadyExists,
    ColumnNotFound,
    DuplicateKey,
    NotNullViolation,
    TypeMismatch,
    PrimaryKeyRequired,
    DuplicateColumn,
    RowTooLarge,
    KeyTooLarge,
    Unsupported,
    InvalidValue,
    DivisionByZero,
    IntegerOverflow,
    AmbiguousColumn,
    IndexNotFound,
    IndexAlreadyExists,
    UniqueViolation,
    CheckViolation,
    ForeignKeyViolation,
    TransactionAlreadyActive,
    NoActiveTransaction,
    SavepointNotFound,
    SubqueryMultipleColumns,
    SubqueryMultipleRows,
    QueryReturnedNoRows,
    ParameterCountMismatch,
    CompoundColumnCountMismatch,
    CteColumnAliasMismatch,
    DuplicateCteName,
    RecursiveCteNoUnion,
    RecursiveCteMaxIterations,
    WindowFunctionRequiresOrderBy,
    ViewNotFound,
    ViewAlreadyExists,
    CannotModifyView,
    CircularViewReference,
    Storage,
    InvalidDateLiteral,
    InvalidTimeLiteral,
    InvalidTimestampLiteral,
    InvalidIntervalLiteral,
    InvalidExtractField,
    InvalidDateTruncUnit,
    TimeZoneUnsupported,
    InvalidTimezone,
    CannotInsertIntoGeneratedColumn,
    CannotUpdateGeneratedColumn,
    GeneratedColumnReference,
  };
  static constexpr int kVariantCount = 51;

  // Variants without payload.
  explicit SqlError(Kind k) noexcept : kind_(k) {}
  // A storage error reaches SQL callers wrapped as `Storage`.
  SqlError(core::DbError e);  // NOLINT: the conversion is the wrapping

  static SqlError parse(std::string t) { return text1(Kind::Parse, std::move(t)); }
  static SqlError plan(std::string t) { return text1(Kind::Plan, std::move(t)); }
  static SqlError table_not_found(std::string name) { return text1(Kind::TableNotFound, std::move(name)); }
  static SqlError table_already_exists(std::string name) { return text1(Kind::TableAlreadyExists, std::move(name)); }
  static SqlError column_not_found(std::string name) { return text1(Kind::ColumnNotFound, std::move(name)); }
  // The same variant met by LIMIT or OFFSET: its text says that they cannot
  // read the row's columns, which is why a column of the statement is not found.
  static SqlError column_not_found_in_limit(std::string name) {
    return text1(Kind::ColumnNotFound, std::move(name), 1);
  }
  static SqlError duplicate_key() { return SqlError(Kind::DuplicateKey); }
  static SqlError not_null_violation(std::string column) { return text1(Kind::NotNullViolation, std::move(column)); }
  // The same variant for a primary-key column an INSERT left without a value:
  // its text adds `kNoAutoFillHint`.
  static SqlError not_null_key_violation(std::string column) {
    return text1(Kind::NotNullViolation, std::move(column), 1);
  }
  static SqlError type_mismatch(std::string expected, std::string got);
  static SqlError primary_key_required() { return SqlError(Kind::PrimaryKeyRequired); }
  static SqlError duplicate_column(std::string name) { return text1(Kind::DuplicateColumn, std::move(name)); }
  static SqlError row_too_large(std::uint64_t size, std::uint64_t max) { return counts(Kind::RowTooLarge, size, max); }
  static SqlError key_too_large(std::uint64_t size, std::uint64_t max) { return counts(Kind::KeyTooLarge, size, max); }
  static SqlError unsupported(std::string t) { return text1(Kind::Unsupported, std::move(t)); }
  static SqlError invalid_value(std::string t) { return text1(Kind::InvalidValue, std::move(t)); }
  static SqlError division_by_zero() { return SqlError(Kind::DivisionByZero); }
  static SqlError integer_overflow() { return SqlError(Kind::IntegerOverflow); }
  static SqlError ambiguous_column(std::string name) { return text1(Kind::AmbiguousColumn, std::move(name)); }
  static SqlError index_not_found(std::string name) { return text1(Kind::IndexNotFound, std::move(name)); }
  static SqlError index_already_exists(std::string name) { return text1(Kind::IndexAlreadyExists, std::move(name)); }
  static SqlError unique_violation(std::string index) { return text1(Kind::UniqueViolation, std::move(index)); }
  static SqlError check_violation(std::string constraint) { return text1(Kind::CheckViolation, std::move(constraint)); }
  static SqlError foreign_key_violation(std::string t) { return text1(Kind::ForeignKeyViolation, std::move(t)); }
  static SqlError transaction_already_active() { return SqlError(Kind::TransactionAlreadyActive); }
  static SqlError no_active_transaction() { return SqlError(Kind::NoActiveTransaction); }
  static SqlError savepoint_not_found(std::string name) { return text1(Kind::SavepointNotFound, std::move(name)); }
  static SqlError subquery_multiple_columns() { return SqlError(Kind::SubqueryMultipleColumns); }
  static SqlError subquery_multiple_rows() { return SqlError(Kind::SubqueryMultipleRows); }
  static SqlError query_returned_no_rows() { return SqlError(Kind::QueryReturnedNoRows); }
  static SqlError parameter_count_mismatch(std::uint64_t expected, std::uint64_t got) {
    return counts(Kind::ParameterCountMismatch, expected, got);
  }
  static SqlError compound_column_count_mismatch(std::uint64_t left, std::uint64_t right) {
    return counts(Kind::CompoundColumnCountMismatch, left, right);
  }
  static SqlError cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got);
  static SqlError duplicate_cte_name(std::string name) { return text1(Kind::DuplicateCteName, std::move(name)); }
  static SqlError recursive_cte_no_union(std::string name) { return text1(Kind::RecursiveCteNoUnion, std::move(name)); }
  static SqlError recursive_cte_max_iterations(std::string name, std::uint64_t limit);
  static SqlError window_function_requires_order_by(std::string function) {
    return text1(Kind::WindowFunctionRequiresOrderBy, std::move(function));
  }
  static SqlError view_not_found(std::string name) { return text1(Kind::ViewNotFound, std::move(name)); }
  static SqlError view_already_exists(std::string name) { return text1(Kind::ViewAlreadyExists, std::move(name)); }
  static SqlError cannot_modify_view(std::string name) { return text1(Kind::CannotModifyView, std::move(name)); }
  // The same variant for a materialized view, whose text says what to do instead.
  static SqlError cannot_modify_matview(std::string name) { return text1(Kind::CannotModifyView, std::move(name), 1); }
  static SqlError circular_view_reference(std::string name) {
    return text1(Kind::CircularViewReference, std::move(name));
  }
  static SqlError storage(core::DbError e) { return SqlError(std::move(e)); }
  // Cancellation of SQL work: `Storage` carrying `Interrupted`.
  static SqlError interrupted() { return SqlError(core::DbError::interrupted()); }
  static SqlError invalid_date_literal(std::string t) { return text1(Kind::InvalidDateLiteral, std::move(t)); }
  static SqlError invalid_time_literal(std::string t) { return text1(Kind::InvalidTimeLiteral, std::move(t)); }
  static SqlError invalid_timestamp_literal(std::string t) {
    return text1(Kind::InvalidTimestampLiteral, std::move(t));
  }
  static SqlError invalid_interval_literal(std::string t) { return text1(Kind::InvalidIntervalLiteral, std::move(t)); }
  static SqlError invalid_extract_field(std::string f) { return text1(Kind::InvalidExtractField, std::move(f)); }
  static SqlError invalid_date_trunc_unit(std::string u) { return text1(Kind::InvalidDateTruncUnit, std::move(u)); }
  static SqlError time_zone_unsupported(std::string zone) { return text1(Kind::TimeZoneUnsupported, std::move(zone)); }
  static SqlError invalid_timezone(std::string zone) { return text1(Kind::InvalidTimezone, std::move(zone)); }
  static SqlError cannot_insert_into_generated_column(std::string column) {
    return text1(Kind::CannotInsertIntoGeneratedColumn, std::move(column));
  }
  static SqlError cannot_update_generated_column(std::string column) {
    return text1(Kind::CannotUpdateGeneratedColumn, std::move(column));
  }
  static SqlError generated_column_reference(std::string column) {
    return text1(Kind::GeneratedColumnReference, std::move(column));
  }

  // The same error naming the column a written value was converted for, and
  // the `$N` parameter that gave the value when `parameter` is not 0: a type
  // mismatch then reads "type mismatch: expected INTEGER, got TEXT (column
  // 'x')" or "... (column 'x', parameter $2)". Kind and fields stay, so the
  // error classifies as before. An integer overflow names the column alone
  // ("integer overflow (column 'g')"): the value computed for it overflowed.
  // Every other variant is returned unchanged.
  SqlError for_column(std::string_view column, std::uint64_t parameter = 0) const;
  // The column a type mismatch or an overflow names ("" when none).
  const std::string& column_name() const noexcept;

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  int variant_index() const noexcept { return static_cast<int>(kind_); }
  // True for `Storage` carrying `Interrupted`.
  bool is_interrupted() const noexcept;

  // Payload fields in the order of the variant's declaration.
  const std::string& text_field() const noexcept;    // first text (name, message, `expected`)
  const std::string& second_text() const noexcept;   // `got` of TypeMismatch
  std::uint64_t count(int i) const noexcept;          // counts in declared order (0 or 1)
  const core::DbError* storage_error() const noexcept;  // Storage only

  // The one-line display text, e.g. "type mismatch: expected INTEGER, got TEXT".
  std::string text() const;
  void fmt(std::string& out) const;
  // Variant name with its payload.
  std::string debug() const;
  static const char* variant_name(Kind k) noexcept;

  bool operator==(const SqlError& o) const;

 private:
  struct Detail;
  // One text; `n0` marks a variant's second form (its first count).
  static SqlError text1(Kind k, std::string t, std::uint64_t n0 = 0);
  static SqlError counts(Kind k, std::uint64_t a, std::uint64_t b);

  Kind kind_;
  std::shared_ptr<const Detail> d_;  // payload; absent for variants without one
};

template <class T>
using SqlResult = std::expected<T, SqlError>;
using SqlStatus = std::expected<void, SqlError>;

inline std::unexpected<SqlError> sql_fail(SqlError e) { return std::unexpected<SqlError>(std::move(e)); }
inline std::unexpected<SqlError> fail_invalid(std::string text) {
  return std::unexpected<SqlError>(SqlError::invalid_value(std::move(text)));
}

}  // namespace quorvel::sql
