// Expression evaluation throughput: one filter and one scalar-function-heavy
// expression evaluated over 10 million in-memory rows on one thread, bound
// once per run as an executor binds them once per statement. The rows/s
// counter is the rate of one core.
//
// QUORVEL_EVAL_BENCH_ROWS overrides the row count (default 10,000,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval.h"

namespace {

using namespace quorvel::sql;

constexpr std::size_t kColumns = 5;  // a, b, c, name, n

std::size_t row_count() {
  if (const char* s = std::getenv("QUORVEL_EVAL_BENCH_ROWS")) return std::strtoull(s, nullptr, 10);
  return 10'000'000;
}

// Rows laid out one after another: a, b, c INTEGER, name a short TEXT, n an
// INTEGER that is NULL every third row.
const std::vector<Value>& table() {
  static const std::vector<Value> rows = [] {
    const std::size_t n = row_count();
    std::vector<Value> v;
    v.reserve(n * kColumns);
    std::mt19937_64 rng(7);
    const char* prefixes[] = {"ab", "AB", "abc", "xy", "zz", "Abc"};
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(Value::integer(static_cast<std::int64_t>(rng() % 1000)));
      v.push_back(Value::integer(static_cast<std::int64_t>(rng() % 1000)));
      v.push_back(Value::integer(static_cast<std::int64_t>(rng() % 3000)));
      v.push_back(Value::text(std::string(prefixes[rng() % 6]) + "-user-" + std::to_string(rng() % 100000)));
      v.push_back(i % 3 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(i)));
    }
    return v;
  }();
  return rows;
}

void run_expression(benchmark::State& state, const char* sql) {
  const auto& rows = table();
  const std::size_t n = rows.size() / kColumns;
  auto expr = parse_expr_text(sql);
  if (!expr) {
    state.SkipWithError(expr.error().text().c_str());
    return;
  }
  const ColumnMap map = ColumnMap::from_names(std::vector<std::string>{"a", "b", "c", "name", "n"});
  const CompiledExpr compiled = CompiledExpr::compile(*expr, map);
  EvalContext ctx;
  ctx.columns = &map;
  std::int64_t checksum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      // Rows reach the evaluator hot from the decoder in a scan; here they
      // stream from a table far larger than the caches, so fetch ahead.
      const std::size_t ahead = std::min(i + 16, n - 1) * kColumns;
      __builtin_prefetch(rows.data() + ahead);
      __builtin_prefetch(rows.data() + ahead + 2);
      ctx.row = std::span<const Value>(rows.data() + i * kColumns, kColumns);
      auto v = compiled.eval(ctx);
      if (!v) {
        state.SkipWithError(v.error().text().c_str());
        return;
      }
      checksum += v->is(ValueKind::Boolean) ? v->as_boolean() : v->is(ValueKind::Integer) ? v->as_integer() : 1;
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FilterExpression(benchmark::State& state) { run_expression(state, "a + b * 2 > c AND name LIKE 'ab%'"); }
BENCHMARK(BM_FilterExpression)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_ScalarFunctionExpression(benchmark::State& state) {
  run_expression(state,
                 "CASE WHEN LOWER(SUBSTR(name, 1, 3)) = 'abc' THEN COALESCE(n, a) "
                 "ELSE LENGTH(name) + COALESCE(n, b) END");
}
BENCHMARK(BM_ScalarFunctionExpression)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
