// Costs of the value layer: copying and comparing values, and encoding and
// decoding index keys and row records (throughput in bytes per second).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"
#include "sql/values/value.h"

namespace {

using namespace quorvel::sql;

// A row shaped like a typical table: numbers, short and long text, a date, a vector.
std::vector<Value> sample_row(std::mt19937_64& rng) {
  std::vector<float> emb(16);
  for (float& f : emb) f = static_cast<float>(rng() % 1000) / 7.0f;
  // Callers pick columns by position: the key benchmarks use 0 and 2, and the partial row decode
  // uses 0 and 5, so reordering changes what they measure. Braces evaluate left to right, which
  // keeps the random draws in a fixed order. The long text has 80 to 119 characters.
  return {Value::integer(static_cast<std::int64_t>(rng() % 1000000)),
          Value::real(static_cast<double>(rng() % 100000) / 3.0),
          Value::text("user-" + std::to_string(rng() % 100000)),
          Value::text(std::string(80 + rng() % 40, 'x')),
          Value::boolean(rng() % 2),
          Value::date(static_cast<std::int32_t>(rng() % 30000)),
          Value(),
          Value::vector(emb)};
}

std::vector<std::vector<Value>> sample_rows(std::size_t n) {
  // The fixed seed gives every benchmark and every run the same rows.
  std::mt19937_64 rng(1);
  std::vector<std::vector<Value>> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(sample_row(rng));
  return rows;
}

void BM_CopyValue(benchmark::State& state) {
  const Value vals[] = {Value::integer(42), Value::text("short text"), Value::text(std::string(200, 'y')),
                        Value::array(std::vector<Value>{Value::integer(1), Value::integer(2)})};
  // The benchmark argument indexes vals directly, so each Arg registered below needs an entry
  // here.
  const Value& v = vals[state.range(0)];
  for (auto _ : state) {
    // The copy dies at the end of the iteration, so its destruction is timed too.
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyValue)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgNames({"int|short|long|array"});

void BM_CompareValues(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<Value> vals;
  for (int i = 0; i < 1024; ++i) {
    switch (state.range(0)) {
      case 0: vals.push_back(Value::integer(static_cast<std::int64_t>(rng()))); break;
      // Odd slots hold integers and even slots reals, so each neighbouring pair mixes the types,
      // including the wrap from 1023 to 0.
      case 1: vals.push_back(i % 2 ? Value::integer(static_cast<std::int64_t>(rng() % 1000)) : Value::real(static_cast<double>(rng() % 1000) / 3)); break;
      default: vals.push_back(Value::text("key-" + std::to_string(rng() % 100000))); break;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask works as a modulo because 1024 is a power of two: at i = 1023 the pair is 1023 and
    // 0.
    benchmark::DoNotOptimize(Value::compare(vals[i & 1023], vals[(i + 1) & 1023]));
    ++i;
  }
}
BENCHMARK(BM_CompareValues)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"int|mixed|text"});

void BM_KeyEncode(benchmark::State& state) {
  auto rows = sample_rows(1024);
  ByteBuffer out;
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    // Without this, out.size() would count the keys of earlier iterations again.
    out.clear();
    const auto& r = rows[i++ & 1023];
    encode_key_value(r[0], out);
    encode_key_value(r[2], out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyEncode);

void BM_KeyDecode(benchmark::State& state) {
  auto rows = sample_rows(1024);
  std::vector<ByteBuffer> keys;
  // Keys are built before the timed loop, so only decoding is measured. The two values here must
  // match the count passed to decode_key_values.
  for (const auto& r : rows) keys.push_back(encode_key_values(std::vector<Value>{r[0], r[2]}));
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const ByteBuffer& k = keys[i++ & 1023];
    auto v = decode_key_values(k, 2);
    benchmark::DoNotOptimize(v);
    bytes += k.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyDecode);

void BM_RowEncode(benchmark::State& state) {
  auto rows = sample_rows(1024);
  ByteBuffer out;
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    out.clear();
    (void)encode_row(rows[i++ & 1023], out);
    // Throughput counts encoded bytes, not the in-memory size of the values.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowEncode);

// Decodes all columns, or two of eight (the common scan that skips the rest).
void BM_RowDecode(benchmark::State& state) {
  auto rows = sample_rows(1024);
  std::vector<ByteBuffer> recs;
  for (const auto& r : rows) {
    ByteBuffer b;
    (void)encode_row(r, b);
    recs.push_back(std::move(b));
  }
  std::vector<std::uint16_t> wanted;
  std::vector<std::size_t> slots;
  for (std::uint16_t c = 0; c < 8; ++c) {
    // Argument 1 leaves wanted and slots as {0, 5}; argument 0 keeps all eight columns.
    if (state.range(0) == 1 && c != 0 && c != 5) continue;
    wanted.push_back(c);
    slots.push_back(c);
  }
  // Slots are column numbers, so out needs eight entries even when two columns are decoded: slot 5
  // would lie outside a vector of two.
  std::vector<Value> out(8);
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const ByteBuffer& rec = recs[i++ & 1023];
    (void)decode_row_columns(rec, wanted, slots, out);
    benchmark::DoNotOptimize(out.data());
    // The whole record counts even when two columns are decoded, so both variants report
    // throughput over the same record bytes.
    bytes += rec.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowDecode)->Arg(0)->Arg(1)->ArgNames({"all|two"});

}  // namespace
