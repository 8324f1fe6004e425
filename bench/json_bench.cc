// Parse and render throughput of the engine's JSON reader and writer against
// nlohmann/json and simdjson on a few MB of generated, realistic documents
// (API-style records: ids, names, prices with exact decimals, timestamps,
// nested addresses, tag arrays, event histories, some escapes and non-ASCII).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

#include "sql/json/json.h"

namespace {

// Times parsing, rendering and JSONB coding over one shared text, which corpus() builds through
// make_corpus on its first call and then hands out by reference. The parse benchmarks time the
// step from text to value. The render and JSONB benchmarks prepare their tree or bytes before the
// loop, so that only the conversion itself is timed. Throughput is passes times bytes: input text
// for parsing, the produced text for rendering and the JSONB size for both JSONB benchmarks. The
// seed is fixed, so repeated runs of one build work on the same text.
std::string make_corpus(std::size_t target_bytes) {
  std::mt19937_64 rng(42);
  // Gives 0 to n-1, so n must not be 0. Each call advances the shared generator, so an added or
  // removed call changes all the data after it.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* kCities[] = {"Lisbon", "Zürich", "Kraków", "Osaka", "São Paulo", "Toronto", "Nairobi"};
  static const char* kTags[] = {"new", "vip", "trial", "churn-risk", "beta", "eu", "apac", "mobile"};
  // These hold real quotes, newlines, tabs and backslashes, so they must be escaped before they go
  // into the text.
  static const char* kNotes[] = {"refund \"partial\"", "line1\nline2", "ok", "tab\there", "naïve café", "path C:\\tmp"};
  std::string s = "[";
  // The size is tested between records, so the last record is always whole and the text ends
  // slightly above the target.
  for (std::size_t i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(100000 + i);
    s += ",\"name\":\"user_" + std::to_string(i) + "\"";
    s += ",\"email\":\"user" + std::to_string(i) + "@example.com\"";
    s += ",\"active\":" + std::string(pick(3) ? "true" : "false");
    // Adding 10 keeps the fraction at two digits without a leading zero: 57 and 10 + 24 give
    // 57.34.
    s += ",\"score\":" + std::to_string(pick(100)) + "." + std::to_string(10 + pick(90));
    s += ",\"balance\":" + std::to_string(pick(100000)) + ".50";
    s += ",\"ratio\":1.5e-" + std::to_string(1 + pick(9));
    // Month 01 to 09 and day 10 to 19 keep every date valid: draws of 4 and 7 give 2024-05-17.
    s += ",\"created\":\"2024-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10)) + "T12:34:56Z\"";
    s += ",\"address\":{\"street\":\"" + std::to_string(pick(999)) + " Main St\",\"city\":\"" + kCities[pick(7)] +
         "\",\"zip\":\"" + std::to_string(10000 + pick(89999)) + "\",\"geo\":[" + std::to_string(pick(90)) + "." +
         std::to_string(pick(1000000)) + ",-" + std::to_string(pick(180)) + "." + std::to_string(pick(1000000)) + "]}";
    s += ",\"tags\":[";
    // The count is drawn once, in the loop's initializer. It is 0 to 4, and 0 leaves an empty
    // array.
    for (std::size_t t = 0, n = pick(5); t < n; ++t) s += std::string(t ? "," : "") + "\"" + kTags[pick(8)] + "\"";
    s += "],\"history\":[";
    for (std::size_t h = 0, n = pick(6); h < n; ++h) {
      if (h) s += ',';
      // dump() adds the surrounding quotes as well as the escapes, so none are written here.
      s += "{\"ts\":" + std::to_string(1700000000 + pick(10000000)) + ",\"amount\":" + std::to_string(pick(500)) +
           "." + std::to_string(pick(100)) + ",\"note\":" + nlohmann::json(kNotes[pick(6)]).dump() + "}";
    }
    s += "],\"meta\":null}";
  }
  s += "]";
  return s;
}

const std::string& corpus() {
  // The callers fetch the text before their timed loops, so building these 4,194,304 bytes is not
  // measured.
  static const std::string c = make_corpus(4 << 20);
  return c;
}

void BM_Parse_Quorvel(benchmark::State& st) {
  const std::string& text = corpus();
  for (auto _ : st) {
    auto v = quorvel::sql::parse_json_text(text);
    // SkipWithError marks the run as failed but does not leave the function, so the next statement
    // still runs.
    if (!v) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Same work as BM_Parse_Quorvel plus an interrupt check on a token that is never cancelled; the
// difference between the two is the cost of checking.
void BM_Parse_QuorvelWithCancelFlag(benchmark::State& st) {
  const std::string& text = corpus();
  quorvel::core::CancelToken token;
  for (auto _ : st) {
    // Constructed in every pass, so its setup counts as parse time.
    quorvel::sql::InterruptCheck check(&token);
    auto v = quorvel::sql::parse_json_text(text, check);
    if (!v) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& st) {
  const std::string& text = corpus();
  for (auto _ : st) {
    // Throws on malformed input, so there is no result to test.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void BM_Parse_Simdjson(benchmark::State& st) {
  const std::string& text = corpus();
  // simdjson may read past the end of its input, so the text is copied once, untimed, into a
  // buffer with the padding it needs.
  simdjson::padded_string padded(text);
  // Reused across passes, which saves allocations; each parse invalidates the document of the one
  // before.
  simdjson::dom::parser parser;
  for (auto _ : st) {
    auto doc = parser.parse(padded);
    if (doc.error()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void BM_Render_Quorvel(benchmark::State& st) {
  auto tree = *quorvel::sql::parse_json_text(corpus());
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = quorvel::sql::render_json_text(tree, false);
    // Output can be shorter than the corpus, since a balance of 12.50 may be written as 12.5, so
    // the rate uses the bytes really produced.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void BM_Render_Nlohmann(benchmark::State& st) {
  auto tree = nlohmann::json::parse(corpus());
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = tree.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void BM_Render_Simdjson(benchmark::State& st) {
  simdjson::padded_string padded(corpus());
  simdjson::dom::parser parser;
  // The element points into the parser's memory, so the parser must outlive it.
  simdjson::dom::element root = parser.parse(padded).value();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = simdjson::to_string(root);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void BM_JsonbEncode_Quorvel(benchmark::State& st) {
  auto tree = *quorvel::sql::parse_json_text(corpus());
  std::vector<std::uint8_t> out;
  for (auto _ : st) {
    // Keeps the capacity, so later passes need not grow the buffer again.
    out.clear();
    if (!quorvel::sql::encode_jsonb_uninterruptible(tree, out)) st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}

void BM_JsonbDecode_Quorvel(benchmark::State& st) {
  auto tree = *quorvel::sql::parse_json_text(corpus());
  std::vector<std::uint8_t> bytes;
  (void)quorvel::sql::encode_jsonb_uninterruptible(tree, bytes);
  for (auto _ : st) {
    auto v = quorvel::sql::decode_jsonb(bytes);
    if (!v) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}

}  // namespace

// No iteration count is set, so the library chooses one, and the byte totals must scale with
// st.iterations().
BENCHMARK(BM_Parse_Quorvel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_QuorvelWithCancelFlag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_Quorvel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonbEncode_Quorvel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonbDecode_Quorvel)->Unit(benchmark::kMillisecond);
