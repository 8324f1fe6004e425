#pragma once
// Embedders and rerankers from Python: the built-in mocks as Python classes,
// and the adapters through which the engine calls any Python object that
// follows the embedder or reranker protocol.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string_view>

#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"

namespace quorvel::python {

struct PyMockEmbedder {
  std::shared_ptr<const mem::MockEmbedder> native;
};

struct PyMockReranker {};

// "cosine"/"cos", "l2"/"euclidean", "inner"/"ip"/"dot"/"inner_product",
// after ASCII lower-casing; ValueError "unknown embedding metric ..." otherwise.
mem::RegionMetric parse_embedding_metric(std::string_view name);

// An `embedder` argument as the engine's Embedder: a MockEmbedder's native
// record, else a checked adapter over the object. Raises the protocol's
// errors. `db` is the database whose cancellation tokens the adapter hands
// to Python.
mem::EmbedderPtr py_to_embedder(nanobind::handle obj, const std::shared_ptr<database::DatabaseCore>& db);

// A `reranker` argument as the engine's Reranker (MockReranker natively).
mem::RerankerPtr py_to_reranker(nanobind::handle obj, const std::shared_ptr<database::DatabaseCore>& db);

}  // namespace quorvel::python
