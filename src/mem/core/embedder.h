#pragma once
// What the memory engine asks of a model: an `Embedder` turns texts into
// fixed-length float vectors, a `Reranker` scores passages against a query.
// The engine never computes either itself. `MockEmbedder` and `MockReranker`
// are deterministic stand-ins that need no model files.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/error.h"

namespace quorvel::mem {

// The vector metric a region records and an embedder declares (stored as
// "cosine", "l2", "inner"); defined with the stored-row decoders.
enum class RegionMetric : std::uint8_t;

using Embedding = std::vector<float>;

// Implementations are shared by every thread using a region or the engine:
// operations take the object as const and may run concurrently. Contract: one
// vector per text (or one score per passage), in input order, every vector
// `dim()` long, every number finite; dim, metric and model id never change.
// With a token, it is looked at before each text or passage and once after
// the last; a tripped one stops the call with Interrupted, never a partial
// result.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::uint64_t dim() const = 0;
  virtual RegionMetric metric() const = 0;
  virtual std::string model_id() const = 0;
  // Passages (texts to be stored).
  virtual EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                                const core::CancelToken* cancel) const = 0;
  // Query texts; a symmetric model answers as for passages.
  virtual EmbedResult<std::vector<Embedding>> embed_queries_with_cancel(std::span<const std::string_view> texts,
                                                                        const core::CancelToken* cancel) const {
    return embed_with_cancel(texts, cancel);
  }
  EmbedResult<std::vector<Embedding>> embed(std::span<const std::string_view> texts) const {
    return embed_with_cancel(texts, nullptr);
  }
  EmbedResult<std::vector<Embedding>> embed_queries(std::span<const std::string_view> texts) const {
    return embed_queries_with_cancel(texts, nullptr);
  }
};
using EmbedderPtr = std::shared_ptr<const Embedder>;

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string model_id() const = 0;
  // Higher is more relevant.
  virtual EmbedResult<std::vector<float>> rerank_with_cancel(std::string_view query,
                                                             std::span<const std::string_view> passages,
                                                             const core::CancelToken* cancel) const = 0;
  EmbedResult<std::vector<float>> rerank(std::string_view query, std::span<const std::string_view> passages) const {
    return rerank_with_cancel(query, passages, nullptr);
  }
};
using RerankerPtr = std::shared_ptr<const Reranker>;

// Hashed bag of words: each whitespace-separated word adds 1 to the component
// FNV-1a-64(word) mod dim. No case folding, weighting or normalisation.
class MockEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kModelId = "mock-fnv1a-bow-v1";
  // `dim` is 1..65535; the Python constructor checks it.
  MockEmbedder(std::uint64_t dim, RegionMetric metric) noexcept : dim_(dim), metric_(metric) {}

  std::uint64_t dim() const override { return dim_; }
  RegionMetric metric() const override { return metric_; }
  std::string model_id() const override { return std::string(kModelId); }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken* cancel) const override;

 private:
  std::uint64_t dim_;
  RegionMetric metric_;
};

// Scores a passage by how many of its words (repeats counted) equal some
// query word byte for byte.
class MockReranker final : public Reranker {
 public:
  static constexpr std::string_view kModelId = "mock-reranker";
  std::string model_id() const override { return std::string(kModelId); }
  EmbedResult<std::vector<float>> rerank_with_cancel(std::string_view query,
                                                     std::span<const std::string_view> passages,
                                                     const core::CancelToken* cancel) const override;
};

}  // namespace quorvel::mem
