// Statements parsed per second by the general SQL parser (engine dialect,
// tokenizing included): short point statements and a 100-line analytic query.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/parser/parser.h"

namespace {

using quorvel::sql::Parser;
using quorvel::sql::quorvel_dialect;

// Feeds one SQL string at a time to the parser, again and again, through run, which turns the
// passes into rates of statements and bytes. Two statements are short literals; the long one is
// put together here once and kept by its benchmark. The text is parsed but not executed, so its
// tables need not exist and its parameters need no values.
std::string analytic_query() {
  std::string q =
      "WITH recent AS (\n"
      "  SELECT o.id, o.customer_id, o.total, o.created_at, o.status\n"
      "  FROM sales.orders AS o\n"
      "  WHERE o.created_at >= TIMESTAMP '2024-01-01 00:00:00'\n"
      "    AND o.status IN ('paid', 'shipped', 'delivered')\n"
      "), per_customer AS (\n"
      "  SELECT r.customer_id,\n"
      "         count(*) AS orders,\n"
      "         sum(r.total) AS revenue,\n"
      "         avg(r.total) FILTER (WHERE r.status = 'delivered') AS avg_delivered,\n"
      "         max(r.created_at) AS last_order\n"
      "  FROM recent AS r\n"
      "  GROUP BY r.customer_id\n"
      "  HAVING count(*) > 2\n"
      ")\n"
      "SELECT c.id,\n"
      "       c.name,\n";
  // The projection grows the text to about 100 lines of typical analytic items.
  for (int i = 0; i < 70; ++i) {
    // The 70 items split into 14 of each kind. The number in each alias keeps it unique: i = 7
    // takes case 2 and yields adj7. With 17 lines before and 10 after, the query has 97 lines.
    switch (i % 5) {
      case 0:
        q += "       sum(p.revenue) OVER (PARTITION BY c.region ORDER BY p.last_order ROWS BETWEEN 3 PRECEDING AND "
             "CURRENT ROW) AS w" + std::to_string(i) + ",\n";
        break;
      case 1:
        // The threshold changes with i, so these items differ in more than their alias: i = 6
        // compares with 600.
        q += "       CASE WHEN p.revenue > " + std::to_string(i * 100) +
             " THEN 'high' WHEN p.revenue > 10 THEN 'mid' ELSE 'low' END AS band" + std::to_string(i) + ",\n";
        break;
      case 2:
        q += "       coalesce(p.avg_delivered, 0.0) * (1 + c.discount / 100.0) AS adj" + std::to_string(i) + ",\n";
        break;
      case 3:
        q += "       c.profile ->> 'segment' || '-' || lower(c.country) AS seg" + std::to_string(i) + ",\n";
        break;
      default:
        q += "       rank() OVER (ORDER BY p.orders DESC NULLS LAST) AS rk" + std::to_string(i) + ",\n";
        break;
    }
  }
  // Every generated item ends in a comma, so one plain column without a comma must close the list
  // before FROM.
  q +=
      "       p.orders\n"
      "FROM customers AS c\n"
      "JOIN per_customer AS p ON p.customer_id = c.id\n"
      "LEFT JOIN regions AS g ON g.code = c.region\n"
      "WHERE c.active AND NOT c.deleted\n"
      "  AND c.created_at BETWEEN DATE '2020-01-01' AND DATE '2024-12-31'\n"
      "  AND EXISTS (SELECT 1 FROM tickets AS t WHERE t.customer_id = c.id AND t.severity >= $1)\n"
      "  AND c.embedding <=> $2 < 0.5\n"
      "ORDER BY p.revenue DESC, c.name\n"
      "LIMIT 100 OFFSET $3";
  return q;
}

void run(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    auto r = Parser::parse_sql(quorvel_dialect(), sql);
    // The message belongs to r, so it is passed on while r is still alive.
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides by the measured time: 200,000 passes in 2 s are shown as 100,000 per second.
  state.counters["stmts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}

void BM_PointSelect(benchmark::State& state) { run(state, "SELECT id, name, balance FROM accounts WHERE id = $1"); }
void BM_Insert(benchmark::State& state) {
  run(state, "INSERT INTO events (id, kind, payload, created_at) VALUES ($1, $2, $3, now())");
}
void BM_Analytic100Lines(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count.
  static const std::string q = analytic_query();
  run(state, q);
}

BENCHMARK(BM_PointSelect);
BENCHMARK(BM_Insert);
BENCHMARK(BM_Analytic100Lines);

}  // namespace
