/*
 * Checks how DbError values render as user text and as debug text, how a system error number is
 * kept, and how ReadBudget charges bytes. Errors are built through the static factories and
 * compared as whole strings, so a change of wording, quoting or number format fails here. The
 * budget test joins the two types: a refused charge must equal an error built by hand.
 */
#include "core/db_error.h"

#include <gtest/gtest.h>

#include "core/cancel.h"

namespace quorvel::core {
namespace {

// Hex fields are padded to eight digits, so 0xbeef prints as 0x0000beef, and a quote inside a
// table name is escaped.
TEST(DbError, TextsOfFieldedVariants) {
  struct Case {
    DbError err;
    const char* text;
  } cases[] = {
      {DbError::invalid_magic(0x7B3D9E21, 0), "invalid magic number: expected 0x7B3D9E21, found 0x00000000"},
      {DbError::page_out_of_bounds(9), "page page:9 is out of bounds (beyond high water mark)"},
      {DbError::invalid_page_type(7, 3), "invalid page type 7 on page page:3"},
      {DbError::read_budget_exceeded(10, 5, 2),
       "read materialization budget exceeded: value is 10 bytes, per-value limit is 5 bytes, 2 bytes remain"},
      {DbError::named_table_hash_collision(0xbeef, "orders", "us\"ers"),
       "table name \"orders\" collides with existing table \"us\\\"ers\" in commit-slot hash 0x0000beef"},
      {DbError::io_message(IoErrorKind::InvalidInput, "PBKDF2 iterations too low: 5 (minimum 10)"),
       "I/O error: PBKDF2 iterations too low: 5 (minimum 10)"},
      {DbError::durability_and_audit_failure_after_operation(
           "database backup", io_error_from_string(IoErrorKind::Other, "x"), DbError::interrupted()),
       "database backup completed, but its directory entry could not be confirmed durable: x; audit logging also "
       "failed: the operation was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
}

TEST(DbError, DebugForms) {
  EXPECT_EQ(DbError::page_tampered(17).debug(), "PageTampered(PageId(17))");
  EXPECT_EQ(DbError::key_too_large(5, 4).debug(), "KeyTooLarge { size: 5, max: 4 }");
  EXPECT_EQ(DbError::table_not_found("t").debug(), "TableNotFound(\"t\")");
  EXPECT_EQ(DbError::interrupted().debug(), "Interrupted");
  EXPECT_EQ(DbError::variant_name(DbError::Kind::AtomInUse), std::string("AtomInUse"));
  // Pins the number as well as the name, so an enumerator inserted ahead of this one is noticed.
  EXPECT_EQ(static_cast<int>(DbError::Kind::AtomInUse), 45);
}

TEST(DbError, SystemErrorsCarryTheirNumber) {
  auto e = DbError::io_errno(2);
  EXPECT_EQ(e.io_error()->kind, IoErrorKind::NotFound);
  EXPECT_NE(e.text().find("(os error 2)"), std::string::npos);
}

TEST(ReadBudget, ChargesUntilExhaustedAndLeavesStateOnFailure) {
  ReadBudget b(100, 60);
  std::uint64_t seen = 0;
  EXPECT_FALSE(b.try_charge(61, &seen));  // over the per-value limit
  EXPECT_EQ(b.remaining(), 100u);
  EXPECT_TRUE(b.try_charge(60, &seen));
  // 60 of the 100 are spent, so 41 is over the 40 left; the refusal takes nothing and reports 40
  // through `seen`.
  EXPECT_FALSE(b.try_charge(41, &seen));
  EXPECT_EQ(seen, 40u);
  EXPECT_TRUE(b.try_charge(40, &seen));
  EXPECT_EQ(b.remaining(), 0u);
  // 1 is within the per-value limit of 60, but nothing remains.
  auto r = b.charge(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::read_budget_exceeded(1, 60, 0));
}

}  // namespace
}  // namespace quorvel::core
