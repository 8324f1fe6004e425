/*
 * Evaluates operators on JSON values and the distances between vectors. JSON operators enter
 * through one dispatcher: member access on JSONB walks the encoded bytes, other member and path
 * access works on a decoded tree, and the remaining operators go to the JSON and full-text
 * functions. Vector distances are first gathered as sums in double precision, by a scalar loop or
 * by AVX2 kernels, and one shared step then turns the sums into a distance or NULL. Each kernel
 * adds a row's terms in element order, because another order would round differently and let the
 * batched and single results drift apart.
 */
#include "sql/eval/structured_ops.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/fulltext_functions.h"
#include "sql/eval/json_path_functions.h"
#include "sql/fts/functions.h"
#include "sql/json/json.h"
#include "sql/json/json_sql.h"
#include "sql/values/casts.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

// The member an -> or ->> operand selects: an object by TEXT key, an array
// by INTEGER position (negative counts from the end); nothing otherwise.
const JsonValue* select_member(const JsonValue& tree, const Value& key) noexcept {
  // Key and container must fit: a TEXT key on an array selects nothing, even when its text is a
  // number. The returned pointer refers into tree.
  if (tree.kind() == JsonValue::Object && key.is(ValueKind::Text)) return tree.as_object().find(key.as_text());
  if (tree.kind() == JsonValue::Array && key.is(ValueKind::Integer)) {
    const auto& a = tree.as_array();
    std::int64_t i = key.as_integer();
    // On three elements, -1 becomes 2, the last one, while -4 becomes -1 and is out of range.
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0 || i >= static_cast<std::int64_t>(a.size())) return nullptr;
    return &a[static_cast<std::size_t>(i)];
  }
  return nullptr;
}

// ->> and #>>: null is NULL, a string its text, anything else compact JSON.
SqlResult<Value> member_as_text(const JsonValue& m, InterruptCheck& check) {
  if (m.is_null()) return Value::null();
  if (m.kind() == JsonValue::String) return Value::text(m.as_string());
  auto text = render_json_text(m, false, check);
  if (!text) return sql_fail(std::move(text.error()));
  return Value::text(std::move(*text));
}

// A value that was finished after a cancel is dropped for the interrupt error; an error already in
// r is kept as it is.
SqlResult<Value> finish(SqlResult<Value> r, const core::CancelToken* cancel) {
  if (r && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return r;
}

// ---- one-step lookups on JSONB bytes, without decoding the whole value

// A node inside a JSONB value: its offset and whole length.
struct NodeSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The bytes passed on stop at end, the end of the enclosing container, so a node is measured
// against its container and not against the whole value. Needs offset to be at most end.
SqlResult<NodeSpan> node_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t end) {
  auto len = jsonb_node_span(bytes.subspan(offset, end - offset));
  if (!len) return sql_fail(std::move(len.error()));
  return NodeSpan{offset, static_cast<std::size_t>(*len)};
}

// Element `index` of the array node at the start of `bytes` (negative counts
// from the end); nothing for a non-array or an index outside it.
SqlResult<std::optional<NodeSpan>> jsonb_array_element(std::span<const std::uint8_t> bytes, std::int64_t index,
                                                       InterruptCheck& check) {
  auto h = read_jsonb_header(bytes);
  if (!h) return sql_fail(std::move(h.error()));
  if (h->type != JsonbType::Array) return std::optional<NodeSpan>();
  const std::size_t end = static_cast<std::size_t>(h->node_len());
  // Elements lie end to end after the header with no table of positions, so reaching one means
  // measuring and stepping over those before it.
  std::size_t pos = h->header_len;
  if (index >= 0) {
    for (std::int64_t i = 0; pos < end; ++i) {
      // A tick per element lets a cancel stop the walk through a long array.
      if (auto t = check.tick(); !t) return sql_fail(std::move(t.error()));
      auto n = node_at(bytes, pos, end);
      if (!n) return sql_fail(std::move(n.error()));
      if (i == index) return std::optional<NodeSpan>(*n);
      pos += n->length;
    }
    return std::optional<NodeSpan>();
  }
  // The number of elements is known only after the whole walk, so the spans are collected and a
  // negative index is counted back from their end: -1 of 3 elements takes entry 2.
  std::vector<NodeSpan> all;
  while (pos < end) {
    if (auto t = check.tick(); !t) return sql_fail(std::move(t.error()));
    auto n = node_at(bytes, pos, end);
    if (!n) return sql_fail(std::move(n.error()));
    all.push_back(*n);
    pos += n->length;
  }
  const std::int64_t at = static_cast<std::int64_t>(all.size()) + index;
  // index is negative here, so at is below the number of elements and just the lower end needs a
  // test.
  if (at < 0) return std::optional<NodeSpan>();
  return std::optional<NodeSpan>(all[static_cast<std::size_t>(at)]);
}

// The value node of member `key` of the object node at the start of `bytes`.
SqlResult<std::optional<NodeSpan>> jsonb_object_member(std::span<const std::uint8_t> bytes, std::string_view key,
                                                       InterruptCheck& check) {
  auto h = read_jsonb_header(bytes);
  if (!h) return sql_fail(std::move(h.error()));
  if (h->type != JsonbType::Object) return std::optional<NodeSpan>();
  const std::size_t end = static_cast<std::size_t>(h->node_len());
  std::size_t pos = h->header_len;
  // Keys and values alternate, and pos stands at a key at the top of each turn.
  while (pos < end) {
    if (auto t = check.tick(); !t) return sql_fail(std::move(t.error()));
    auto kh = read_jsonb_header(bytes.subspan(pos, end - pos));
    if (!kh) return sql_fail(std::move(kh.error()));
    if (kh->type != JsonbType::String) return fail_invalid("JSONB object key not string");
    const std::size_t key_start = pos + kh->header_len;
    const std::size_t key_len = static_cast<std::size_t>(kh->payload_len);
    pos += static_cast<std::size_t>(kh->node_len());
    if (pos >= end) return fail_invalid("JSONB object key without value");
    // The value is measured before the keys are compared, because its length is also the step to
    // the next key when they differ.
    auto v = node_at(bytes, pos, end);
    if (!v) return sql_fail(std::move(v.error()));
    // Unequal lengths settle the comparison without reading the key bytes. The first equal key
    // ends the walk, so of duplicate keys the earliest counts.
    if (key_len == key.size()) {
      bool equal = true;
      // Long keys are compared in 8 KiB pieces with a poll before each.
      for (std::size_t i = 0; i < key_len && equal; i += 8192) {
        // Keys shorter than 8192 bytes are compared without a poll. One of 10000 bytes polls
        // twice, before pieces of 8192 and 1808 bytes.
        if (key_len >= 8192)
          if (auto p = check.poll(); !p) return sql_fail(std::move(p.error()));
        const std::size_t n = std::min<std::size_t>(8192, key_len - i);
        equal = std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(key_start + i),
                           bytes.begin() + static_cast<std::ptrdiff_t>(key_start + i + n),
                           reinterpret_cast<const std::uint8_t*>(key.data()) + i);
      }
      if (equal) return std::optional<NodeSpan>(*v);
    }
    pos += v->length;
  }
  return std::optional<NodeSpan>();
}

// -> and ->> on a JSONB left operand: only the path to the selected node is read.
SqlResult<Value> jsonb_get(const Value& left, BinaryOpKind op, const Value& right, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  const std::span<const std::uint8_t> bytes = left.as_bytes();
  SqlResult<std::optional<NodeSpan>> found = std::optional<NodeSpan>();
  // A right operand that is neither TEXT nor INTEGER selects nothing, which gives NULL and not an
  // error.
  if (right.is(ValueKind::Text)) found = jsonb_object_member(bytes, right.as_text(), check);
  else if (right.is(ValueKind::Integer)) found = jsonb_array_element(bytes, right.as_integer(), check);
  else return Value::null();
  // Two layers are told apart: a failed result is an error in the bytes or a cancel, an empty
  // optional means no such member and gives NULL.
  if (!found) return sql_fail(std::move(found.error()));
  if (!*found) return Value::null();
  const std::span<const std::uint8_t> node = bytes.subspan((*found)->offset, (*found)->length);
  if (op == BinaryOpKind::JsonGet) {
    // The selected node's bytes form a JSONB value by themselves, so nothing is decoded. Without a
    // cancel flag they go over in one step; with one, they are copied in 8 KiB pieces with a poll
    // before each.
    if (!check.has_flag()) return Value::jsonb(node);
    std::vector<std::uint8_t> copy;
    copy.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); i += 8192) {
      if (auto p = check.poll(); !p) return sql_fail(std::move(p.error()));
      const std::size_t n = std::min<std::size_t>(8192, node.size() - i);
      copy.insert(copy.end(), node.begin() + static_cast<std::ptrdiff_t>(i),
                  node.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    return Value::jsonb(copy);
  }
  std::size_t offset = 0;
  // Just the selected node is decoded. The decoder moves offset forward, and it must end exactly
  // at the node's length.
  auto tree = decode_jsonb_node(node, node.size(), offset, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  if (offset != node.size()) return fail_invalid("trailing bytes in JSONB");
  return member_as_text(*tree, check);
}

SqlResult<Value> json_get(const Value& left, BinaryOpKind op, const Value& right, const core::CancelToken* cancel) {
  // The path operators on JSONB still go through the decoded tree below, since the byte lookup
  // takes a single step.
  if (left.is(ValueKind::Jsonb) && (op == BinaryOpKind::JsonGet || op == BinaryOpKind::JsonGetText)) {
    return jsonb_get(left, op, right, cancel);
  }
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(left, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  // Points into tree, which therefore has to live until the result value is built.
  const JsonValue* found = nullptr;
  if (op == BinaryOpKind::JsonGet || op == BinaryOpKind::JsonGetText) {
    found = select_member(*tree, right);
  } else {
    auto path = json_path_segments_from_value(right, check);
    if (!path) return sql_fail(std::move(path.error()));
    auto at = json_value_at_path(*tree, *path, check);
    if (!at) return sql_fail(std::move(at.error()));
    found = *at;
  }
  if (found == nullptr) return Value::null();
  if (op == BinaryOpKind::JsonGetText || op == BinaryOpKind::JsonPathText) return member_as_text(*found, check);
  return json_subtree_to_value(*found, value_data_type(left), check);
}

}  // namespace

namespace {

// The sums a distance is made of, each added element by element in order:
// the squared differences (L2), the products (inner product, cosine) and the
// squares of the first vector (cosine; the second's come alone).
struct DistanceSums {
  double sq = 0.0, dot = 0.0, norm = 0.0;
};

// The distance from its sums; `other_norm` is the second vector's sum of
// squares. False for NULL.
bool finish_distance(VectorMetric metric, const DistanceSums& s, double other_norm, double& out) noexcept {
  switch (metric) {
    case VectorMetric::L2: out = std::sqrt(s.sq); return true;
    // Negated so that a larger product counts as nearer, which lets all metrics sort by ascending
    // distance.
    case VectorMetric::InnerProduct: out = -s.dot; return true;
    default: {
      // For (1, 0) and (0, 2) the product sum is 0 and denom is 1 * 2 = 2, so the distance is 1.
      const double denom = std::sqrt(s.norm) * std::sqrt(other_norm);
      // A vector of zeros has no direction, so the result is NULL instead of a division by zero.
      if (denom == 0.0) return false;
      out = 1.0 - s.dot / denom;
      return true;
    }
  }
}

double sum_of_squares(std::span<const float> v) noexcept {
  double s = 0.0;
  // Each element is widened before it is squared, as squaring in float would round earlier and
  // could overflow.
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

// Lane r holds vector r; the query's element is the same in every lane.
// Differences are symmetric in the operands' order ((a - b)^2 = (b - a)^2,
// products commute), so one form serves both operand orders.
template <int Lanes>
void sums_in_lanes_scalar(VectorMetric metric, std::span<const float> q, const float* rows, std::size_t count,
                          DistanceSums* out) noexcept {
  // Rows are interleaved: element i of row r is at i * Lanes + r, so with 8 lanes element 2 of row
  // 3 is entry 19. The stride stays Lanes when count is smaller, and with one lane rows is a plain
  // vector.
  for (std::size_t r = 0; r < count; ++r) {
    DistanceSums s;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const double x = rows[i * Lanes + r], y = q[i];
      if (metric == VectorMetric::L2) {
        const double d = x - y;
        s.sq += d * d;
      } else {
        s.dot += x * y;
        s.norm += x * x;
      }
    }
    out[r] = s;
  }
}

// One element's terms of four rows (x) against the query's element (y).
__attribute__((target("avx2"))) inline void add_terms(VectorMetric metric, __m256d x, __m256d y, __m256d& a,
                                                     __m256d& b) noexcept {
  // a gathers squared differences for L2 and products otherwise; b gathers the rows' squares, for
  // cosine alone. Multiply and add are separate steps that each round; a fused form would round
  // once and could change the last bits.
  if (metric == VectorMetric::L2) {
    const __m256d d = _mm256_sub_pd(x, y);
    a = _mm256_add_pd(a, _mm256_mul_pd(d, d));
  } else {
    a = _mm256_add_pd(a, _mm256_mul_pd(x, y));
    if (metric == VectorMetric::Cosine) b = _mm256_add_pd(b, _mm256_mul_pd(x, x));
  }
}

// The lanes' sums (four rows to a register) as each row's DistanceSums.
__attribute__((target("avx2"))) void lanes_to_sums(VectorMetric metric, const __m256d* a, const __m256d* b,
                                                  DistanceSums* out) noexcept {
  // The aligned stores below need 32-byte addresses.
  alignas(32) double la[kVectorDistanceBatch], lb[kVectorDistanceBatch];
  for (std::size_t g = 0; g < kVectorDistanceBatch / 4; ++g) {
    _mm256_store_pd(la + 4 * g, a[g]);
    _mm256_store_pd(lb + 4 * g, b[g]);
  }
  for (std::size_t r = 0; r < kVectorDistanceBatch; ++r) {
    // For L2 just sq is set, so the other fields keep the zeros that out was created with.
    if (metric == VectorMetric::L2) out[r].sq = la[r];
    else out[r] = DistanceSums{0.0, la[r], lb[r]};
  }
}

__attribute__((target("avx2"))) void sums_in_lanes_avx2(VectorMetric metric, std::span<const float> q,
                                                       const float* rows, DistanceSums* out) noexcept {
  // Each register sums four rows in double precision, so the batch size must be a multiple of
  // four. This kernel reads a full batch of rows and must run only on a CPU with AVX2.
  constexpr std::size_t kGroups = kVectorDistanceBatch / 4;
  __m256d a[kGroups], b[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) a[g] = b[g] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < q.size(); ++i) {
    const __m256d y = _mm256_set1_pd(static_cast<double>(q[i]));
    const float* row = rows + i * kVectorDistanceBatch;
    for (std::size_t g = 0; g < kGroups; ++g) {
      // Four floats, one from each of four rows, widen to four doubles. The load accepts any
      // alignment.
      add_terms(metric, _mm256_cvtps_pd(_mm_loadu_ps(row + 4 * g)), y, a[g], b[g]);
    }
  }
  lanes_to_sums(metric, a, b, out);
}

// sums_in_lanes_avx2 over rows stored apart: four elements of four rows are
// loaded at once and transposed in registers, so each lane still adds its
// row's terms element by element in order.
__attribute__((target("avx2"))) void sums_in_place_avx2(VectorMetric metric, std::span<const float> q,
                                                       const std::uint8_t* const* rows, DistanceSums* out) noexcept {
  constexpr std::size_t kGroups = kVectorDistanceBatch / 4;
  __m256d a[kGroups], b[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) a[g] = b[g] = _mm256_setzero_pd();
  // The body of a lambda is a function of its own, so it repeats the target attribute that the
  // intrinsics need.
  auto add = [&](std::size_t g, __m128 xs, float qi) __attribute__((target("avx2"))) {
    add_terms(metric, _mm256_cvtps_pd(xs), _mm256_set1_pd(static_cast<double>(qi)), a[g], b[g]);
  };
  const std::size_t n = q.size();
  std::size_t i = 0;
  // Written as i + 4 <= n because n is unsigned, and n - 4 would wrap around for vectors of fewer
  // than four elements.
  for (; i + 4 <= n; i += 4) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      const std::uint8_t* const* r = rows + 4 * g;
      // The row pointers count bytes, so element i lies 4 * i bytes in, while the 4 * g above
      // counts rows.
      __m128 t0 = _mm_loadu_ps(reinterpret_cast<const float*>(r[0] + 4 * i));
      __m128 t1 = _mm_loadu_ps(reinterpret_cast<const float*>(r[1] + 4 * i));
      __m128 t2 = _mm_loadu_ps(reinterpret_cast<const float*>(r[2] + 4 * i));
      __m128 t3 = _mm_loadu_ps(reinterpret_cast<const float*>(r[3] + 4 * i));
      // Before this, t0 holds elements i to i + 3 of the group's first row; after it, t0 holds
      // element i of all four rows, which is the lane layout that add expects.
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
      add(g, t0, q[i]);
      add(g, t1, q[i + 1]);
      add(g, t2, q[i + 2]);
      add(g, t3, q[i + 3]);
    }
  }
  // The last n % 4 elements are gathered singly, since a four-wide load would read past the row's
  // end. A vector of 10 elements takes two blocks of four, then elements 8 and 9.
  for (; i < n; ++i)
    for (std::size_t g = 0; g < kGroups; ++g) {
      float x[4];
      // Copying bytes reads a float from an address that may not be aligned for one.
      for (std::size_t k = 0; k < 4; ++k) std::memcpy(&x[k], rows[4 * g + k] + 4 * i, sizeof(float));
      add(g, _mm_loadu_ps(x), q[i]);
    }
  lanes_to_sums(metric, a, b, out);
}

// The CPU is asked on the first call and the answer is kept for later ones. The AVX2 kernels
// depend on it, because a CPU without these instructions would fault on them.
bool cpu_has_avx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

SqlError vector_operand_mismatch(const Value& left, const Value& right) {
  std::string got = value_data_type(left).to_string() + " vs " + value_data_type(right).to_string();
  // A quoted literal is TEXT, and TEXT never turns into VECTOR by itself.
  const Value* vector = left.is(ValueKind::Vector) ? &left : (right.is(ValueKind::Vector) ? &right : nullptr);
  if (vector != nullptr && (left.is(ValueKind::Text) || right.is(ValueKind::Text))) {
    // The hint takes the dimension of the operand that is a vector. It is added when the other
    // side is TEXT; for other kinds the message names just the two types.
    got += vector_literal_cast_hint(static_cast<std::uint32_t>(vector->as_vector().size()));
  }
  return SqlError::type_mismatch("VECTOR", got);
}

SqlResult<Value> vector_distance_op(const Value& left, const Value& right, VectorMetric metric) {
  // NULL is settled before the kinds are looked at, so NULL against a value that is no vector
  // gives NULL and not a mismatch.
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(ValueKind::Vector) || !right.is(ValueKind::Vector)) return sql_fail(vector_operand_mismatch(left, right));
  const auto a = left.as_vector(), b = right.as_vector();
  // vector_distance takes its length from the right operand alone, so unequal sizes have to be
  // refused before the call.
  if (a.size() != b.size()) {
    return fail_invalid("vector dimension mismatch: " + std::to_string(a.size()) + " vs " + std::to_string(b.size()));
  }
  const std::span<const float> right_span(b.data(), b.size());
  // The right vector's squares are read for cosine only, so the other metrics pass 0 and save the
  // pass over it.
  const auto d = vector_distance(metric, std::span<const float>(a.data(), a.size()), right_span,
                                 metric == VectorMetric::Cosine ? vector_sum_of_squares(right_span) : 0.0);
  return d ? Value::real(*d) : Value::null();
}

double vector_sum_of_squares(std::span<const float> v) noexcept { return sum_of_squares(v); }

// Both vectors must have the same length. For cosine, right_squares must be
// vector_sum_of_squares(right); taking it as an argument lets a caller with a fixed right vector
// compute it once.
std::optional<double> vector_distance(VectorMetric metric, std::span<const float> left, std::span<const float> right,
                                      double right_squares) noexcept {
  // Each metric sums only what it reads, element by element in order: the
  // same sums, bit for bit, at a fraction of the work on scan paths.
  DistanceSums s;
  // left stands as the single row and right as the query, so norm covers left and right_squares
  // supplies the other half of the cosine denominator.
  sums_in_lanes_scalar<1>(metric, right, left.data(), 1, &s);
  double d = 0.0;
  if (!finish_distance(metric, s, right_squares, d)) return std::nullopt;
  return d;
}

void vector_distances_side_by_side(VectorMetric metric, std::span<const float> query, const float* rows,
                                   std::size_t count, double* out, bool* null_out) noexcept {
  DistanceSums sums[kVectorDistanceBatch];
  // The AVX2 kernel reads a whole batch, so a shorter one goes to the scalar loop, which keeps the
  // same stride between elements.
  if (count == kVectorDistanceBatch && cpu_has_avx2()) sums_in_lanes_avx2(metric, query, rows, sums);
  else sums_in_lanes_scalar<kVectorDistanceBatch>(metric, query, rows, std::min(count, kVectorDistanceBatch), sums);
  // The query is shared by the batch, so its squares are summed once here and not for each row.
  const double qnorm = metric == VectorMetric::Cosine ? sum_of_squares(query) : 0.0;
  // Where null_out[r] becomes true, out[r] is left unwritten.
  for (std::size_t r = 0; r < count; ++r) null_out[r] = !finish_distance(metric, sums[r], qnorm, out[r]);
}

bool vector_distances_side_by_side_in_place(VectorMetric metric, std::span<const float> query,
                                            const std::uint8_t* const* rows, double* out, bool* null_out) noexcept {
  // False means that nothing was written and the caller has to get the distances another way.
  // There is no count argument, so rows must hold a full batch of pointers.
  if (!cpu_has_avx2()) return false;
  DistanceSums sums[kVectorDistanceBatch];
  sums_in_place_avx2(metric, query, rows, sums);
  const double qnorm = metric == VectorMetric::Cosine ? sum_of_squares(query) : 0.0;
  for (std::size_t r = 0; r < kVectorDistanceBatch; ++r) null_out[r] = !finish_distance(metric, sums[r], qnorm, out[r]);
  return true;
}

SqlResult<Value> tsvector_concat(const Value& left, const Value& right, const core::CancelToken* cancel) {
  // Both operands must be TSVECTOR values, as their bytes are handed on without a look at the
  // kind.
  return fts::concat_tsvectors(left.as_bytes(), right.as_bytes(), cancel);
}

SqlResult<Value> eval_json_operator(const Value& left, BinaryOpKind op, const Value& right,
                                    const core::CancelToken* cancel) {
  // Checked before the dispatch, so a statement that is already cancelled starts no decoding.
  if (auto c = check_cancel(cancel); !c) return sql_fail(std::move(c.error()));
  switch (op) {
    case BinaryOpKind::JsonGet:
    case BinaryOpKind::JsonGetText:
    case BinaryOpKind::JsonPath:
    case BinaryOpKind::JsonPathText:
      return finish(json_get(left, op, right, cancel), cancel);
    case BinaryOpKind::JsonContains: return eval_json_contains(left, right, false, cancel);
    // Shares the function of the case above, with the flag set to reverse which side has to hold
    // the other.
    case BinaryOpKind::JsonContainedBy: return eval_json_contains(left, right, true, cancel);
    case BinaryOpKind::JsonHasKey: return json_has_key(left, right, cancel);
    case BinaryOpKind::JsonHasAnyKey: return json_has_any_key(left, right, cancel);
    case BinaryOpKind::JsonHasAllKeys: return json_has_all_keys(left, right, cancel);
    case BinaryOpKind::JsonDeletePath: return eval_json_delete_path(left, right, cancel);
    case BinaryOpKind::JsonPathExists: return eval_json_path_exists_operator(left, right, cancel);
    case BinaryOpKind::JsonPathMatch:
      // One operator serves two uses, and the left operand decides: JSON or JSONB makes it a path
      // match, any other kind a full-text match.
      if (!left.is(ValueKind::Json) && !left.is(ValueKind::Jsonb)) {
        return eval_full_text_match(left, right, cancel);
      }
      return eval_match_operator(left, right, cancel);
    case BinaryOpKind::JsonPathExistsTz:
    case BinaryOpKind::JsonPathMatchTz: {
      // These two operators reuse the function-call route, which takes its arguments as an array,
      // left operand first.
      const Value args[] = {left, right};
      return call_json_path_function(
          op == BinaryOpKind::JsonPathExistsTz ? FunctionId::JsonbPathExistsTz : FunctionId::JsonbPathMatchTz, args,
          cancel);
    }
    // An operator that is none of the above ends as an error that shows its SQL spelling.
    default:
      return sql_fail(SqlError::unsupported(std::string("JSON operator ") + binary_op_sql(op) + " is not supported"));
  }
}

}  // namespace quorvel::sql
