// The evaluator's hot path allocates nothing per row: column references,
// constants, comparisons, arithmetic, AND/OR, LIKE and the common scalar
// functions over short texts.
#include "eval_fixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Every form that can pair with the deletes below is replaced, so no block
// from the runtime's allocator ever reaches free() (sanitizers check pairing).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvel::sql::testing {
namespace {

TEST(HotPath, CompiledEvaluationAllocatesNothingPerRow) {
  const ColumnMap map = ColumnMap::from_names(std::vector<std::string>{"a", "b", "c", "name", "r"});
  const char* exprs[] = {
      "a + b * 2 > c AND name LIKE 'ab%'",
      "a - b <> c OR name = 'abc-user' OR r * 2.5 < 1.0",
      "NOT (a % 7 = 0) AND name NOT LIKE '%zz%' AND a IS NOT NULL",
      "(a * 3 + 7) / 2",
      // Scalar functions over short texts stay inline too.
      "CASE WHEN LOWER(SUBSTR(name, 1, 3)) = 'abc' THEN COALESCE(NULL, a) ELSE LENGTH(name) + b END",
  };
  for (const char* sql : exprs) {
    const Expr e = parse(sql);
    const CompiledExpr compiled = CompiledExpr::compile(e, map);
    EvalContext ctx;
    ctx.columns = &map;
    std::vector<Value> row = {Value::integer(1), Value::integer(2), Value::integer(3), Value::text("abc-user-123"),
                              Value::real(0.25)};
    ctx.row = row;
    ASSERT_TRUE(compiled.eval(ctx).has_value()) << sql;
    const std::size_t before = g_allocations.load();
    for (int i = 0; i < 1000; ++i) {
      row[0] = Value::integer(i);
      auto v = compiled.eval(ctx);
      ASSERT_TRUE(v.has_value());
    }
    EXPECT_EQ(g_allocations.load() - before, 0u) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql::testing
