/*
 * Builds, renders and compares the SQL engine's errors. An error is a kind plus an optional shared
 * payload: the factories fill a fresh payload and then store it as const, so copies of an error
 * can share it. The accessors hide whether a payload exists by answering with empty or zero
 * values, and the display text, the debug text and equality are written on top of them. What the
 * payload's numbers mean depends on the kind, so a factory and the cases that print its kind must
 * change together.
 */
#include "sql/values/sql_error.h"

#include <optional>

#include <fmt/format.h>

namespace quorvel::sql {

// One layout serves every kind, and unused fields keep their empty or zero defaults. The numbers
// in `n` are counts for some kinds, a marker for a longer text for others, and a parameter number
// for a type mismatch.
struct SqlError::Detail {
  std::string s1;
  std::string s2;
  std::string column;  // a type mismatch's column, with its parameter in n[0]
  std::uint64_t n[2] = {0, 0};
  std::optional<core::DbError> db;
};

namespace {
// The text accessors return references, so an error without a payload needs a string that outlives
// the call. A temporary would leave the caller with a dangling reference.
const std::string& empty_string() {
  static const std::string e;
  return e;
}
}  // namespace

// The payload is filled while still mutable and becomes const on the move into `d_`. The later
// factories follow the same order.
SqlError::SqlError(core::DbError e) : kind_(Kind::Storage) {
  auto d = std::make_shared<Detail>();
  d->db.emplace(std::move(e));
  d_ = std::move(d);
}

// A non-zero `n0` does not change the kind, only the wording: fmt() tests it for 1 under
// ColumnNotFound, NotNullViolation and CannotModifyView.
SqlError SqlError::text1(Kind k, std::string t, std::uint64_t n0) {
  SqlError e(k);
  auto d = std::make_shared<Detail>();
  d->s1 = std::move(t);
  d->n[0] = n0;
  e.d_ = std::move(d);
  return e;
}

// The argument order is the print order. For example, row_too_large(9000, 8000) stores 9000 then
// 8000 and reads "row too large: encoded size 9000 exceeds limit 8000".
SqlError SqlError::counts(Kind k, std::uint64_t a, std::uint64_t b) {
  SqlError e(k);
  auto d = std::make_shared<Detail>();
  d->n[0] = a;
  d->n[1] = b;
  e.d_ = std::move(d);
  return e;
}

// The numbers stay 0 here, which fmt() takes as no parameter known; for_column() may supply one
// later.
SqlError SqlError::type_mismatch(std::string expected, std::string got) {
  SqlError e(Kind::TypeMismatch);
  auto d = std::make_shared<Detail>();
  d->s1 = std::move(expected);
  d->s2 = std::move(got);
  e.d_ = std::move(d);
  return e;
}

SqlError SqlError::cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
  SqlError e(Kind::CteColumnAliasMismatch);
  auto d = std::make_shared<Detail>();
  d->s1 = std::move(name);
  d->n[0] = expected;
  d->n[1] = got;
  e.d_ = std::move(d);
  return e;
}

SqlError SqlError::recursive_cte_max_iterations(std::string name, std::uint64_t limit) {
  SqlError e(Kind::RecursiveCteMaxIterations);
  auto d = std::make_shared<Detail>();
  d->s1 = std::move(name);
  d->n[0] = limit;
  e.d_ = std::move(d);
  return e;
}

// Returns a new error or a plain copy and never changes this one. An overflow keeps the first
// column it was given, while a type mismatch takes the column and parameter of the latest call.
SqlError SqlError::for_column(std::string_view column, std::uint64_t parameter) const {
  // An overflow that already names a column skips this branch and is returned unchanged by the
  // next test. The parameter number is dropped, as an overflow has no place for it.
  if (kind_ == Kind::IntegerOverflow && column_name().empty()) {
    SqlError e(kind_);
    auto d = std::make_shared<Detail>();
    d->column = std::string(column);
    e.d_ = std::move(d);
    return e;
  }
  // A type mismatch made from the bare kind has no payload to extend, so it is returned as it is.
  if (kind_ != Kind::TypeMismatch || !d_) return *this;
  SqlError e(kind_);
  // The payload may be shared with other copies of this error, so it is duplicated before the
  // column is written. Both type texts come along with the copy.
  auto d = std::make_shared<Detail>(*d_);
  d->column = std::string(column);
  d->n[0] = parameter;
  e.d_ = std::move(d);
  return e;
}

const std::string& SqlError::column_name() const noexcept { return d_ ? d_->column : empty_string(); }

// Other kinds have no storage error, so the null test also answers false for them.
bool SqlError::is_interrupted() const noexcept {
  const core::DbError* db = storage_error();
  return db != nullptr && db->is(core::DbError::Kind::Interrupted);
}

const std::string& SqlError::text_field() const noexcept { return d_ ? d_->s1 : empty_string(); }
const std::string& SqlError::second_text() const noexcept { return d_ ? d_->s2 : empty_string(); }
// An index outside 0 and 1 gives 0, as does a missing payload, so callers need not check the kind
// first.
std::uint64_t SqlError::count(int i) const noexcept { return d_ && i >= 0 && i < 2 ? d_->n[i] : 0; }
const core::DbError* SqlError::storage_error() const noexcept {
  // Points into the payload, so it stays valid only while this error or a copy sharing that
  // payload is alive.
  return d_ && d_->db ? &*d_->db : nullptr;
}

// These names also start the debug() output, so renaming one changes that text. The switch has no
// default, which lets a compiler warn when a new kind is not handled.
const char* SqlError::variant_name(Kind k) noexcept {
  switch (k) {
    case Kind::Parse: return "Parse";
    case Kind::Plan: return "Plan";
    case Kind::TableNotFound: return "TableNotFound";
    case Kind::TableAlreadyExists: return "TableAlreadyExists";
    case Kind::ColumnNotFound: return "ColumnNotFound";
    case Kind::DuplicateKey: return "DuplicateKey";
    case Kind::NotNullViolation: return "NotNullViolation";
    case Kind::TypeMismatch: return "TypeMismatch";
    case Kind::PrimaryKeyRequired: return "PrimaryKeyRequired";
    case Kind::DuplicateColumn: return "DuplicateColumn";
    case Kind::RowTooLarge: return "RowTooLarge";
    case Kind::KeyTooLarge: return "KeyTooLarge";
    case Kind::Unsupported: return "Unsupported";
    case Kind::InvalidValue: return "InvalidValue";
    case Kind::DivisionByZero: return "DivisionByZero";
    case Kind::IntegerOverflow: return "IntegerOverflow";
    case Kind::AmbiguousColumn: return "AmbiguousColumn";
    case Kind::IndexNotFound: return "IndexNotFound";
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::UniqueViolation: return "UniqueViolation";
    case Kind::CheckViolation: return "CheckViolation";
    case Kind::ForeignKeyViolation: return "ForeignKeyViolation";
    case Kind::TransactionAlreadyActive: return "TransactionAlreadyActive";
    case Kind::NoActiveTransaction: return "NoActiveTransaction";
    case Kind::SavepointNotFound: return "SavepointNotFound";
    case Kind::SubqueryMultipleColumns: return "SubqueryMultipleColumns";
    case Kind::SubqueryMultipleRows: return "SubqueryMultipleRows";
    case Kind::QueryReturnedNoRows: return "QueryReturnedNoRows";
    case Kind::ParameterCountMismatch: return "ParameterCountMismatch";
    case Kind::CompoundColumnCountMismatch: return "CompoundColumnCountMismatch";
    case Kind::CteColumnAliasMismatch: return "CteColumnAliasMismatch";
    case Kind::DuplicateCteName: return "DuplicateCteName";
    case Kind::RecursiveCteNoUnion: return "RecursiveCteNoUnion";
    case Kind::RecursiveCteMaxIterations: return "RecursiveCteMaxIterations";
    case Kind::WindowFunctionRequiresOrderBy: return "WindowFunctionRequiresOrderBy";
    case Kind::ViewNotFound: return "ViewNotFound";
    case Kind::ViewAlreadyExists: return "ViewAlreadyExists";
    case Kind::CannotModifyView: return "CannotModifyView";
    case Kind::CircularViewReference: return "CircularViewReference";
    case Kind::Storage: return "Storage";
    case Kind::InvalidDateLiteral: return "InvalidDateLiteral";
    case Kind::InvalidTimeLiteral: return "InvalidTimeLiteral";
    case Kind::InvalidTimestampLiteral: return "InvalidTimestampLiteral";
    case Kind::InvalidIntervalLiteral: return "InvalidIntervalLiteral";
    case Kind::InvalidExtractField: return "InvalidExtractField";
    case Kind::InvalidDateTruncUnit: return "InvalidDateTruncUnit";
    case Kind::TimeZoneUnsupported: return "TimeZoneUnsupported";
    case Kind::InvalidTimezone: return "InvalidTimezone";
    case Kind::CannotInsertIntoGeneratedColumn: return "CannotInsertIntoGeneratedColumn";
    case Kind::CannotUpdateGeneratedColumn: return "CannotUpdateGeneratedColumn";
    case Kind::GeneratedColumnReference: return "GeneratedColumnReference";
  }
  // Reached only by a value that is not one of the enumerators.
  return "Unknown";
}

// Appends to `out` without clearing it, so a caller can put a prefix there first.
void SqlError::fmt(std::string& out) const {
  const std::string& a = text_field();
  const std::uint64_t n0 = count(0), n1 = count(1);
  // The iterator appends to the same string as the direct `+=` calls below, so the two can be
  // mixed and the pieces land in the order written.
  auto sink = std::back_inserter(out);
// The macro uses the local `sink`, so it is undefined again right after the switch.
#define put(...) fmt::format_to(sink, __VA_ARGS__)
  switch (kind_) {
    case Kind::Parse: put("parse error: {}", a); break;
    case Kind::Plan: put("plan error: {}", a); break;
    case Kind::TableNotFound: put("table '{}' not found", a); break;
    case Kind::TableAlreadyExists: put("table '{}' already exists", a); break;
    case Kind::ColumnNotFound:
      put("column '{}' not found", a);
      if (n0 == 1) out += "; LIMIT and OFFSET are computed once, before any row is read, and cannot read the row's columns";
      break;
    case Kind::DuplicateKey: out += "duplicate primary key"; break;
    case Kind::NotNullViolation:
      put("NOT NULL constraint failed: {}", a);
      if (n0 == 1) put("; {}", kNoAutoFillHint);
      break;
    case Kind::TypeMismatch:
      put("type mismatch: expected {}, got {}", a, second_text());
      // The parameter is printed only inside the column clause. With column 'x' and parameter 0
      // the suffix is " (column 'x')"; with 2 it is " (column 'x', parameter $2)".
      if (!column_name().empty()) {
        put(" (column '{}'", column_name());
        if (n0 != 0) put(", parameter ${}", n0);
        out += ')';
      }
      break;
    case Kind::PrimaryKeyRequired: out += "primary key required"; break;
    case Kind::DuplicateColumn: put("duplicate column: {}", a); break;
    case Kind::RowTooLarge: put("row too large: encoded size {} exceeds limit {}", n0, n1); break;
    case Kind::KeyTooLarge: put("key too large: encoded size {} exceeds limit {}", n0, n1); break;
    case Kind::Unsupported: put("unsupported: {}", a); break;
    case Kind::InvalidValue: put("invalid value: {}", a); break;
    case Kind::DivisionByZero: out += "division by zero"; break;
    case Kind::IntegerOverflow:
      out += "integer overflow";
      // The column is present only after for_column(), since the plain overflow error carries no
      // payload.
      if (!column_name().empty()) put(" (column '{}')", column_name());
      break;
    case Kind::AmbiguousColumn: put("column '{}' is ambiguous", a); break;
    case Kind::IndexNotFound: put("index '{}' not found", a); break;
    case Kind::IndexAlreadyExists: put("index '{}' already exists", a); break;
    case Kind::UniqueViolation: put("unique constraint violated on index '{}'", a); break;
    case Kind::CheckViolation: put("CHECK constraint failed: {}", a); break;
    case Kind::ForeignKeyViolation: put("FOREIGN KEY constraint violated: {}", a); break;
    case Kind::TransactionAlreadyActive: out += "transaction already active"; break;
    case Kind::NoActiveTransaction: out += "no active transaction"; break;
    case Kind::SavepointNotFound: put("savepoint '{}' does not exist", a); break;
    case Kind::SubqueryMultipleColumns: out += "subquery must return exactly one column"; break;
    case Kind::SubqueryMultipleRows: out += "scalar subquery returned more than one row"; break;
    case Kind::QueryReturnedNoRows: out += "query returned no rows"; break;
    case Kind::ParameterCountMismatch: put("parameter count mismatch: expected {}, got {}", n0, n1); break;
    case Kind::CompoundColumnCountMismatch:
      put("compound column count mismatch: left has {}, right has {}", n0, n1);
      break;
    case Kind::CteColumnAliasMismatch:
      put("CTE '{}' column alias count mismatch: expected {}, got {}", a, n0, n1);
      break;
    case Kind::DuplicateCteName: put("duplicate CTE name: '{}'", a); break;
    case Kind::RecursiveCteNoUnion: put("recursive CTE '{}' requires UNION or UNION ALL", a); break;
    case Kind::RecursiveCteMaxIterations: put("recursive CTE '{}' exceeded maximum iterations ({})", a, n0); break;
    case Kind::WindowFunctionRequiresOrderBy: put("window function '{}' requires ORDER BY", a); break;
    case Kind::ViewNotFound: put("view '{}' not found", a); break;
    case Kind::ViewAlreadyExists: put("view '{}' already exists", a); break;
    case Kind::CannotModifyView:
      // Both forms share one kind, so code that tests the kind treats ordinary and materialized
      // views alike.
      if (n0 == 1)
        put("materialized view '{}' is read-only — use REFRESH MATERIALIZED VIEW", a);
      else
        put("cannot modify view '{}'", a);
      break;
    case Kind::CircularViewReference: put("circular or too deeply nested view reference: '{}'", a); break;
    case Kind::Storage: {
      const core::DbError* db = storage_error();
      out += "storage error: ";
      // An error built from the bare Storage kind has no inner error, and its text then ends after
      // the prefix.
      if (db != nullptr) out += db->text();
      break;
    }
    case Kind::InvalidDateLiteral: put("invalid DATE literal: {}", a); break;
    case Kind::InvalidTimeLiteral: put("invalid TIME literal: {}", a); break;
    case Kind::InvalidTimestampLiteral: put("invalid TIMESTAMP literal: {}", a); break;
    case Kind::InvalidIntervalLiteral: put("invalid INTERVAL literal: {}", a); break;
    case Kind::InvalidExtractField: put("invalid EXTRACT field: {}", a); break;
    case Kind::InvalidDateTruncUnit: put("invalid DATE_TRUNC unit: {}", a); break;
    case Kind::TimeZoneUnsupported: put("time zone not supported: {}", a); break;
    case Kind::InvalidTimezone: put("invalid timezone: {}", a); break;
    case Kind::CannotInsertIntoGeneratedColumn: put("cannot insert into generated column '{}'", a); break;
    case Kind::CannotUpdateGeneratedColumn: put("cannot update generated column '{}'", a); break;
    case Kind::GeneratedColumnReference:
      put("GENERATED column '{}' cannot reference another generated column", a);
      break;
  }
#undef put
}

std::string SqlError::text() const {
  std::string out;
  fmt(out);
  return out;
}

// Uses the variant name and quoted fields in place of the sentence fmt() writes. A kind whose
// payload is more than one text needs its own case here, or the default prints its first text
// alone.
std::string SqlError::debug() const {
  const char* name = variant_name(kind_);
  const std::string& a = text_field();
  switch (kind_) {
    case Kind::DuplicateKey:
    case Kind::PrimaryKeyRequired:
    case Kind::DivisionByZero:
    // A column added to an overflow by for_column() shows in text() but not here.
    case Kind::IntegerOverflow:
    case Kind::TransactionAlreadyActive:
    case Kind::NoActiveTransaction:
    case Kind::SubqueryMultipleColumns:
    case Kind::SubqueryMultipleRows:
    case Kind::QueryReturnedNoRows: return name;
    case Kind::TypeMismatch:
      if (!column_name().empty()) {
        // Once a column is named the parameter is printed too, even when it is 0, unlike in the
        // display text.
        return fmt::format("{} {{ expected: {}, got: {}, column: {}, parameter: {} }}", name, core::debug_quote(a),
                           core::debug_quote(second_text()), core::debug_quote(column_name()), count(0));
      }
      return fmt::format("{} {{ expected: {}, got: {} }}", name, core::debug_quote(a), core::debug_quote(second_text()));
    case Kind::RowTooLarge:
    case Kind::KeyTooLarge: return fmt::format("{} {{ size: {}, max: {} }}", name, count(0), count(1));
    case Kind::ParameterCountMismatch: return fmt::format("{} {{ expected: {}, got: {} }}", name, count(0), count(1));
    case Kind::CompoundColumnCountMismatch: return fmt::format("{} {{ left: {}, right: {} }}", name, count(0), count(1));
    case Kind::CteColumnAliasMismatch:
      return fmt::format("{} {{ name: {}, expected: {}, got: {} }}", name, core::debug_quote(a), count(0), count(1));
    case Kind::RecursiveCteMaxIterations: return fmt::format("{}({}, {})", name, core::debug_quote(a), count(0));
    case Kind::Storage: {
      const core::DbError* db = storage_error();
      return fmt::format("{}({})", name, db != nullptr ? db->debug() : std::string());
    }
    // Covers the kinds with a single text. The marker number is left out, so the LIMIT form of
    // ColumnNotFound prints the same as the ordinary one.
    default: return fmt::format("{}({})", name, core::debug_quote(a));
  }
}

// Compares contents, not payload pointers, so two errors built separately from the same values are
// equal.
bool SqlError::operator==(const SqlError& o) const {
  if (kind_ != o.kind_) return false;
  if (kind_ == Kind::Storage) {
    const core::DbError *a = storage_error(), *b = o.storage_error();
    // Storage errors match only when both carry an inner error and those two compare equal.
    return a != nullptr && b != nullptr && *a == *b;
  }
  // Going through the accessors makes a missing payload equal to one with empty fields. The
  // numbers count as well, so column_not_found("x") differs from column_not_found_in_limit("x"),
  // and a mismatch that names a column differs from the one it was made from.
  return text_field() == o.text_field() && second_text() == o.second_text() && column_name() == o.column_name() &&
         count(0) == o.count(0) && count(1) == o.count(1);
}

}  // namespace quorvel::sql
