#pragma once
// The memory engine's errors: `EmbedError`, what an embedder or reranker call
// fails with, and `MemError`, the one error of every engine operation. Both
// render fixed one-line texts that reach users unchanged; errors of the layers
// below (SQL, storage, I/O) travel inside and render as their own text.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "core/db_error.h"
#include "sql/values/sql_error.h"

namespace quorvel::mem {

class EmbedError {
 public:
  enum class Kind : std::uint8_t { Interrupted, Backend };

  static EmbedError interrupted() { return EmbedError(Kind::Interrupted, {}); }
  static EmbedError backend(std::string message) { return EmbedError(Kind::Backend, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  bool is_interrupted() const noexcept { return kind_ == Kind::Interrupted; }
  // The backend's text; empty for Interrupted.
  const std::string& message() const noexcept { return message_; }

  // "embedding operation interrupted" / "embedding backend error: {}".
  std::string text() const;
  bool operator==(const EmbedError&) const = default;

 private:
  EmbedError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using EmbedResult = std::expected<T, EmbedError>;

class MemError {
 public:
  // The order is the variant's number, which the Python layer classifies on.
  enum class Kind : std::uint8_t {
    Sql,
    Embedding,
    Database,
    Io,
    RegionForgotten,
    RegionNotFound,
    RegionNotAttached,
    LinkCycle,
    AtomNotLive,
    AtomNotMutable,
    IdempotencyConflict,
    DimensionMismatch,
    MetricMismatch,
    ModelMismatch,
    ReadLimitExceeded,
    WorkLimitExceeded,
    Invalid,
  };
  static constexpr int kVariantCount = 17;

  // Plain wrappers: the error is held unchanged.
  static MemError sql(sql::SqlError e) { return MemError(Kind::Sql, std::move(e)); }
  static MemError embedding(EmbedError e) { return MemError(Kind::Embedding, std::move(e)); }
  static MemError database(core::DbError e) { return MemError(Kind::Database, std::move(e)); }
  static MemError io(core::IoError e) { return MemError(Kind::Io, std::move(e)); }

  static MemError region_forgotten(std::string region) { return named(Kind::RegionForgotten, std::move(region)); }
  static MemError region_not_found(std::string region) { return named(Kind::RegionNotFound, std::move(region)); }
  static MemError region_not_attached(std::string region) {
    return named(Kind::RegionNotAttached, std::move(region));
  }
  static MemError link_cycle(std::int64_t src, std::int64_t dst) { return MemError(Kind::LinkCycle, Link{src, dst}); }
  static MemError atom_not_live(std::int64_t atom, std::string region) {
    return MemError(Kind::AtomNotLive, AtomInRegion{atom, std::move(region)});
  }
  static MemError atom_not_mutable(std::int64_t atom, std::string region) {
    return MemError(Kind::AtomNotMutable, AtomInRegion{atom, std::move(region)});
  }
  static MemError idempotency_conflict(std::int64_t atom) { return MemError(Kind::IdempotencyConflict, Bound{atom}); }
  // A vector of the wrong length; `supplied`: it came from the caller, not
  // from the embedder.
  static MemError dimension_mismatch(std::string region, std::uint16_t stored, std::uint64_t requested,
                                     bool supplied = false) {
    return MemError(Kind::DimensionMismatch, Dimensions{std::move(region), stored, requested,
                                                        supplied ? DimensionSource::Caller : DimensionSource::Vector});
  }
  // An existing region and the embedder a call brings for it.
  static MemError region_dimension_mismatch(std::string region, std::uint16_t stored, std::uint64_t requested) {
    return MemError(Kind::DimensionMismatch,
                    Dimensions{std::move(region), stored, requested, DimensionSource::Embedder});
  }
  // Metric names are the stored texts "cosine", "l2", "inner".
  static MemError metric_mismatch(std::string region, std::string stored, std::string requested) {
    return MemError(Kind::MetricMismatch, Provenance{std::move(region), std::move(stored), std::move(requested)});
  }
  static MemError model_mismatch(std::string region, std::string stored, std::string requested) {
    return MemError(Kind::ModelMismatch, Provenance{std::move(region), std::move(stored), std::move(requested)});
  }
  static MemError read_limit_exceeded(std::uint64_t item, std::uint64_t limit, std::uint64_t remaining) {
    return MemError(Kind::ReadLimitExceeded, ReadLimit{item, limit, remaining});
  }
  // `what` is one of the fixed labels ("graph expansion", "graph edge inspection").
  static MemError work_limit_exceeded(const char* what, std::uint64_t limit) {
    return MemError(Kind::WorkLimitExceeded, WorkLimit{what, limit});
  }
  static MemError invalid(std::string message) { return named(Kind::Invalid, std::move(message)); }
  // A tripped cancellation token: Database carrying Interrupted.
  static MemError interrupted() { return database(core::DbError::interrupted()); }

  // The engine's conversions.
  // Every Connection call: a storage read-budget excess becomes
  // ReadLimitExceeded with its three numbers; anything else stays Sql.
  static MemError from_sql(sql::SqlError e);
  // A direct storage call's error: Database, unchanged.
  static MemError from_db(core::DbError e) { return database(std::move(e)); }
  // A read budget's own refusal (core::ReadBudget::charge): ReadBudgetExceeded
  // becomes ReadLimitExceeded with the charged size, the per-item limit and
  // the remaining bytes; any other error is Database.
  static MemError from_read_budget(core::DbError e);
  // The error of an embedding or reranking call the engine made: an
  // interrupted call is the operation's cancellation (Database carrying
  // Interrupted), a backend failure is Embedding.
  static MemError from_embed_call(EmbedError e);

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  int variant_index() const noexcept { return static_cast<int>(kind_); }
  // Database carrying Interrupted.
  bool is_interrupted() const noexcept;

  // Payload accessors; null when the variant carries no such field.
  const sql::SqlError* sql_error() const noexcept { return std::get_if<sql::SqlError>(&p_); }
  const EmbedError* embed_error() const noexcept { return std::get_if<EmbedError>(&p_); }
  const core::DbError* db_error() const noexcept { return std::get_if<core::DbError>(&p_); }
  const core::IoError* io_error() const noexcept { return std::get_if<core::IoError>(&p_); }
  // The region name of the region variants and of the atom, dimension,
  // metric and model variants; the message of Invalid; empty otherwise.
  const std::string& region_or_message() const noexcept;
  // ReadLimitExceeded: item, limit, remaining.
  std::uint64_t read_limit_field(int i) const noexcept;

  // The one-line display text.
  std::string text() const;
  // Variant name and payload, for test failures and diagnostics.
  std::string debug() const;
  static const char* variant_name(Kind k) noexcept;

 private:
  struct Name {
    std::string text;
  };
  struct Link {
    std::int64_t src, dst;
  };
  struct AtomInRegion {
    std::int64_t atom;
    std::string region;
  };
  struct Bound {
    std::int64_t atom;
  };
  // What the region's dimension was compared with.
  enum class DimensionSource : std::uint8_t { Vector, Caller, Embedder };
  struct Dimensions {
    std::string region;
    std::uint16_t stored;
    std::uint64_t requested;
    DimensionSource source = DimensionSource::Vector;
  };
  struct Provenance {
    std::string region, stored, requested;
  };
  struct ReadLimit {
    std::uint64_t item, limit, remaining;
  };
  struct WorkLimit {
    const char* what;
    std::uint64_t limit;
  };
  using Payload = std::variant<sql::SqlError, EmbedError, core::DbError, core::IoError, Name, Link, AtomInRegion, Bound,
                               Dimensions, Provenance, ReadLimit, WorkLimit>;

  template <class P>
  MemError(Kind k, P p) : kind_(k), p_(std::move(p)) {}
  static MemError named(Kind k, std::string s) { return MemError(k, Name{std::move(s)}); }

  Kind kind_;
  Payload p_;
};

template <class T>
using MemResult = std::expected<T, MemError>;
using MemStatus = std::expected<void, MemError>;

inline std::unexpected<MemError> mem_fail(MemError e) { return std::unexpected<MemError>(std::move(e)); }
inline std::unexpected<MemError> fail_invalid(std::string message) { return mem_fail(MemError::invalid(std::move(message))); }
inline std::unexpected<MemError> fail_sql(sql::SqlError e) { return mem_fail(MemError::from_sql(std::move(e))); }
inline std::unexpected<MemError> fail_db(core::DbError e) { return mem_fail(MemError::from_db(std::move(e))); }

}  // namespace quorvel::mem
