// Read budgets: JSON sizing, charging the innermost budget of the result and
// scan stacks, all-or-nothing charges, and concurrent charges of one budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mem/core/read_limits.h"
#include "sql/json/json.h"

namespace quorvel::mem {
namespace {

// Tests how reads are charged against byte budgets: how large a JSON value counts, which budget
// pays, and what a refusal leaves behind. A budget holds a remaining total and a per-item limit,
// and a scope object puts it on the result or scan stack until the scope ends. Charges go to the
// top of the named stack and either take the whole cost or nothing. The helpers build JSON values
// and budgets and turn a status into comparable text.
sql::JsonValue parsed_json(std::string_view text) {
  auto v = sql::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : sql::JsonValue();
}

// The total comes first and the per-item limit second; swapping them compiles without complaint.
core::ReadBudgetPtr budget(std::uint64_t remaining, std::uint64_t per_item) {
  return std::make_shared<core::ReadBudget>(remaining, per_item);
}

std::string outcome(const MemStatus& s) { return s ? "ok" : s.error().text(); }

TEST(ReadBudget, JsonSizesCountEveryNode) {
  constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
  // Each node costs 16. Strings and numbers add their length, so -1.50 is 16 + 5 with its trailing
  // zero; null adds 4 and either boolean adds 5. Containers add 1 per child plus the key's length,
  // so {"a":true} is 16 + 1 + 1 + 21 = 39.
  const struct {
    const char* text;
    std::uint64_t size;
  } cases[] = {
      {"{}", 16}, {R"({"a":true})", 39}, {R"([1,"xy"])", 53}, {"null", 20}, {"false", 21},
      {"-1.50", 21}, {"[]", 16}, {R"({"ab":{"c":null}})", 16 + 1 + 2 + 16 + 1 + 1 + 20},
  };
  for (const auto& c : cases) EXPECT_EQ(json_materialized_size(parsed_json(c.text), kNoCap), c.size) << c.text;
}

TEST(ReadBudget, JsonSizingStopsOncePastTheCap) {
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) big += i == 0 ? "1" : ",1";
  big += "]";
  const sql::JsonValue v = parsed_json(big);
  const std::uint64_t full = json_materialized_size(v, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full, 16 + 10000 + 10000 * 17u);
  // The cap lies above 16 + 10000, the cost of the array without its elements, so it is passed
  // only while elements are being sized. The result is then a partial sum, larger than the cap but
  // below the full 180016.
  const std::uint64_t capped = json_materialized_size(v, 10100);
  EXPECT_GT(capped, 10100u);
  EXPECT_LT(capped, full);
}

TEST(ReadBudget, NoBudgetChargesNothing) {
  // A budget left on the stack by an earlier test would make the charges below fail, so the stack
  // must start out empty.
  ASSERT_EQ(current_read_budget(ReadStack::Result), nullptr);
  EXPECT_TRUE(charge_read_budget(ReadStack::Result, 1u << 30, 1u << 30, parsed_json(R"({"a":[1,2,3]})")));
  EXPECT_TRUE(charge_read_budget_bytes(ReadStack::Scan, std::numeric_limits<std::uint64_t>::max()));
  // Popping an empty stack is reported as false.
  EXPECT_FALSE(pop_read_budget(ReadStack::Scan));
}

TEST(ReadBudget, ChargesAreWholeOrNothing) {
  const sql::JsonValue payload = parsed_json(std::string("\"") + std::string(44, 'x') + "\"");  // 16 + 44 = 60
  {
    ReadBudgetStackScope scope(ReadStack::Result, budget(100, 100));
    EXPECT_EQ(outcome(charge_read_budget(ReadStack::Result, 0, 0, payload)), "ok");
    EXPECT_EQ(current_read_budget(ReadStack::Result)->remaining(), 40u);
    // The item fits the per-item limit of 100 but not the 40 bytes that remain, and the refusal
    // leaves those 40 in place.
    EXPECT_EQ(outcome(charge_read_budget(ReadStack::Result, 0, 0, payload)),
              "memory read limit exceeded: item is 60 bytes, per-item limit is 100 bytes, 40 bytes remain");
    EXPECT_EQ(current_read_budget(ReadStack::Result)->remaining(), 40u);
    // The scan stack is a stack of its own.
    EXPECT_TRUE(charge_read_budget_bytes(ReadStack::Scan, 1000));
  }
  EXPECT_EQ(current_read_budget(ReadStack::Result), nullptr);

  // Exactly the per-item limit is accepted; one byte more is not.
  ReadBudgetStackScope scope(ReadStack::Scan, budget(1000, 64));
  // The two byte counts are added to the payload: 3 + 1 + 60 = 64 just fits, leaving 1000 - 64 =
  // 936. With 3 + 2 the cost is 65 and is refused.
  EXPECT_EQ(outcome(charge_read_budget(ReadStack::Scan, 3, 1, payload)), "ok");
  EXPECT_EQ(outcome(charge_read_budget(ReadStack::Scan, 3, 2, payload)),
            "memory read limit exceeded: item is 65 bytes, per-item limit is 64 bytes, 936 bytes remain");
  EXPECT_EQ(outcome(charge_read_budget_bytes(ReadStack::Scan, 65)),
            "memory read limit exceeded: item is 65 bytes, per-item limit is 64 bytes, 936 bytes remain");
  // Byte counts saturate rather than wrap around to a small cost.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // With wrapping arithmetic the sum would come to 58, which is under the limit of 64, and the
  // charge would be accepted.
  auto wrapped = charge_read_budget(ReadStack::Scan, huge, huge, payload);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().read_limit_field(0), huge);
}

TEST(ReadBudget, APayloadPastTheCapReportsAPartialSize) {
  ReadBudgetStackScope scope(ReadStack::Result, budget(30, 1000));
  // Sizing stops at the remaining 30 bytes, well before the per-item limit of 1000, so the
  // reported size lies between 30 and the full 16 + 6 + 6 * 17 = 124.
  auto r = charge_read_budget(ReadStack::Result, 0, 0, parsed_json("[1,1,1,1,1,1]"));  // full size 124
  ASSERT_FALSE(r);
  EXPECT_GT(r.error().read_limit_field(0), 30u);
  EXPECT_LT(r.error().read_limit_field(0), 124u);
  EXPECT_EQ(r.error().read_limit_field(2), 30u);
}

TEST(ReadBudget, TheInnermostBudgetIsCharged) {
  const auto outer = budget(100, 100);
  const auto inner = budget(10, 10);
  ReadBudgetStackScope a(ReadStack::Scan, outer);
  {
    ReadBudgetStackScope b(ReadStack::Scan, inner);
    // The inner budget alone decides: 11 is refused although the outer one could pay it.
    EXPECT_FALSE(charge_read_budget_bytes(ReadStack::Scan, 11));
    EXPECT_TRUE(charge_read_budget_bytes(ReadStack::Scan, 10));
  }
  EXPECT_TRUE(charge_read_budget_bytes(ReadStack::Scan, 11));
  // 100 - 11 = 89: the 10 bytes paid inside the inner scope were not taken from the outer budget
  // as well.
  EXPECT_EQ(outer->remaining(), 89u);
  EXPECT_EQ(inner->remaining(), 0u);
}

TEST(ReadBudget, ConcurrentChargesNeverOverdraw) {
  constexpr std::uint64_t kInitial = 100000;
  const auto shared = budget(kInitial, 1000);
  std::atomic<std::uint64_t> paid{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Each thread has its own stacks; the budget object is shared.
      ReadBudgetStackScope scope(t % 2 ? ReadStack::Scan : ReadStack::Result, shared);
      const ReadStack stack = t % 2 ? ReadStack::Scan : ReadStack::Result;
      for (int i = 0; i < 5000; ++i) {
        // Costs range from 1 to 37. The 40000 charges ask for roughly 760000 bytes in all, far
        // more than the 100000 available, so some have to be refused.
        const std::uint64_t cost = 1 + static_cast<std::uint64_t>((i * 7 + t) % 37);
        if (charge_read_budget_bytes(stack, cost))
          paid.fetch_add(cost);
        else
          refused.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last check rests on this one. The remainder only shrinks, so if 37 or more were left at
  // the end, no charge could have been refused.
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(paid.load(), kInitial);
  EXPECT_EQ(shared->remaining(), kInitial - paid.load());
  EXPECT_LT(shared->remaining(), 37u);  // only an item larger than what was left could be refused
}

TEST(ReadBudget, ARefusedDecryptedAtomIsWiped) {
  PlainText text = plain_text_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("secret"), 6));
  // Makes the buffer larger than the six characters, so the check on the wipe also covers bytes
  // past the end of the text.
  text.reserve(32);
  sql::JsonValue payload = parsed_json(R"({"k":"v"})");  // 16 + 1 + 1 + 16 + 1 = 35
  ReadBudgetStackScope scope(ReadStack::Scan, budget(1000, 45));
  // An accepted charge leaves text and payload untouched, even at exactly the per-item limit.
  EXPECT_TRUE(charge_read_budget_or_wipe(4, text, payload));  // 4 + 6 + 35 = 45
  EXPECT_EQ(as_string_view(text), "secret");
  auto refused = charge_read_budget_or_wipe(5, text, payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().read_limit_field(0), 46u);
  EXPECT_TRUE(text.empty());
  // Looks at the whole capacity because an emptied string has no characters left to inspect.
  EXPECT_TRUE(std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; }));
  EXPECT_TRUE(payload.is_null());
  // Only the accepted 45 bytes were taken from the 1000.
  EXPECT_EQ(current_read_budget(ReadStack::Scan)->remaining(), 955u);
}

TEST(ReadBudget, SealedSqlBudgetIsClampedFromTheScanBudget) {
  auto plain = sealed_sql_read_budget();
  EXPECT_EQ(plain->remaining(), 33554432u);
  EXPECT_EQ(plain->max_value(), 8388608u);
  {
    ReadBudgetStackScope scope(ReadStack::Scan, budget(1000, 5000));
    auto b = sealed_sql_read_budget();
    EXPECT_EQ(b->remaining(), 1000u);
    // The value limit is held to the remaining 1000 too, not just to the scan budget's per-item
    // 5000.
    EXPECT_EQ(b->max_value(), 1000u);
  }
  // A scan budget above the defaults does not raise them; it can only lower them.
  ReadBudgetStackScope scope(ReadStack::Scan, budget(1ull << 40, 1ull << 40));
  auto b = sealed_sql_read_budget();
  EXPECT_EQ(b->remaining(), 33554432u);
  EXPECT_EQ(b->max_value(), 8388608u);
}

}  // namespace
}  // namespace quorvel::mem
