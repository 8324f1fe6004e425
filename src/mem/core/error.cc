/*
 * Turns failures of the lower layers and of embedding calls into MemError, and renders each error
 * as text. The conversions look inside an incoming error before wrapping it, so a spent read
 * budget becomes ReadLimitExceeded and an interrupted embedding call becomes the engine's own
 * cancellation. A MemError pairs a kind with a payload; text() and debug() choose the payload type
 * by the kind, so the two must agree. The accessors go by the payload type instead and fall back
 * to false, empty or zero.
 */
#include "mem/core/error.h"

#include <fmt/format.h>

namespace quorvel::mem {

std::string EmbedError::text() const {
  if (kind_ == Kind::Interrupted) return "embedding operation interrupted";
  return fmt::format("embedding backend error: {}", message_);
}

namespace {

// Reads the numbers by position: 0 is the item's size, 1 the per-item limit and 2 the bytes
// remaining, the order read_limit_exceeded takes them in.
MemError budget_excess(const core::DbError& e) {
  return MemError::read_limit_exceeded(e.field(0), e.field(1), e.field(2));
}

}  // namespace

MemError MemError::from_sql(sql::SqlError e) {
  // The numbers are read before e is moved, since db may point into it. An error with no storage
  // cause gives null here and stays Sql.
  if (const core::DbError* db = e.storage_error(); db && db->is(core::DbError::Kind::ReadBudgetExceeded))
    return budget_excess(*db);
  return sql(std::move(e));
}

// Makes the same test as from_sql, but on the storage error itself, so what doesn't match becomes
// Database rather than Sql.
MemError MemError::from_read_budget(core::DbError e) {
  if (e.is(core::DbError::Kind::ReadBudgetExceeded)) return budget_excess(e);
  return database(std::move(e));
}

MemError MemError::from_embed_call(EmbedError e) {
  if (e.is_interrupted()) return interrupted();
  return embedding(std::move(e));
}

// Looks only at a DbError held directly, so the Sql and Embedding kinds answer false. That is why
// from_embed_call replaces an interrupted EmbedError instead of wrapping it.
bool MemError::is_interrupted() const noexcept {
  const core::DbError* db = db_error();
  return db != nullptr && db->is(core::DbError::Kind::Interrupted);
}

// The reference points into this error's payload or at the static empty string, so it must not be
// kept longer than the MemError. Name serves the region variants and Invalid alike: check kind()
// before taking the text for a region.
const std::string& MemError::region_or_message() const noexcept {
  static const std::string empty;
  if (auto* n = std::get_if<Name>(&p_)) return n->text;
  if (auto* a = std::get_if<AtomInRegion>(&p_)) return a->region;
  if (auto* d = std::get_if<Dimensions>(&p_)) return d->region;
  if (auto* v = std::get_if<Provenance>(&p_)) return v->region;
  return empty;
}

// An i other than 0 or 1 gives the remaining bytes. Other kinds give 0, which can't be told from a
// real zero without checking kind().
std::uint64_t MemError::read_limit_field(int i) const noexcept {
  const auto* r = std::get_if<ReadLimit>(&p_);
  if (r == nullptr) return 0;
  return i == 0 ? r->item : i == 1 ? r->limit : r->remaining;
}

// std::get throws std::bad_variant_access if the payload isn't the type its case names, so a new
// kind needs a factory that stores the type read here. With no default label, compilers can warn
// about a missing case.
std::string MemError::text() const {
  switch (kind_) {
    case Kind::Sql: return std::get<sql::SqlError>(p_).text();
    case Kind::Embedding: return std::get<EmbedError>(p_).text();
    case Kind::Database: return std::get<core::DbError>(p_).text();
    case Kind::Io: return std::get<core::IoError>(p_).text();
    case Kind::RegionForgotten:
      return fmt::format("region '{}' has been forgotten: its content key was cryptographically erased",
                         std::get<Name>(p_).text);
    case Kind::RegionNotFound:
      return fmt::format("region '{}' not found (call create_region first)", std::get<Name>(p_).text);
    case Kind::RegionNotAttached:
      return fmt::format(
          "region '{}' exists but is not attached to an embedder in this engine (call attach_existing_region first)",
          std::get<Name>(p_).text);
    case Kind::LinkCycle: {
      const auto& l = std::get<Link>(p_);
      return fmt::format("link {}->{} would create a cycle", l.src, l.dst);
    }
    case Kind::AtomNotLive: {
      const auto& a = std::get<AtomInRegion>(p_);
      return fmt::format("atom {} is not live in region '{}'", a.atom, a.region);
    }
    case Kind::AtomNotMutable: {
      const auto& a = std::get<AtomInRegion>(p_);
      return fmt::format("atom {} is not live and mutable in region '{}'", a.atom, a.region);
    }
    case Kind::IdempotencyConflict:
      return fmt::format("idempotency key is already bound to atom {} with a different request",
                         std::get<Bound>(p_).atom);
    case Kind::DimensionMismatch: {
      const auto& d = std::get<Dimensions>(p_);
      if (d.source == DimensionSource::Vector)
        return fmt::format("region '{}' exists with dim {}, embedder has dim {}", d.region, d.stored, d.requested);
      // For a region 'notes' stored at 384 and an embedder of 768, the advice is an embedder of
      // dim 384, or reembed_region at dim 768.
      if (d.source == DimensionSource::Embedder)
        return fmt::format(
            "region '{}' exists with dim {}, embedder has dim {}; use an embedder of dim {} for it, or call "
            "reembed_region to recompute its vectors at dim {}",
            d.region, d.stored, d.requested, d.stored, d.requested);
      // What remains is Caller: with the same numbers, 768 is explained as the length of the given
      // embedding and 384 as what the region takes.
      return fmt::format(
          "region '{}' exists with dim {}, embedder has dim {} ({} is the length of the embedding given by the "
          "caller, not the embedder's dimension: the region takes vectors of {})",
          d.region, d.stored, d.requested, d.requested, d.stored);
    }
    case Kind::MetricMismatch: {
      const auto& v = std::get<Provenance>(p_);
      return fmt::format("region '{}' exists with metric {}, embedder has {}", v.region, v.stored, v.requested);
    }
    // The arguments after the first clause run requested, stored, requested: with stored 'a' and
    // requested 'b', vectors really from 'b' call for reclassify_region, and vectors from 'a' for
    // reembed_region.
    case Kind::ModelMismatch: {
      const auto& v = std::get<Provenance>(p_);
      return fmt::format(
          "region '{}' exists for model '{}', requested '{}'; if its vectors really came from '{}' and only the "
          "label is wrong, call reclassify_region, and if they came from '{}' and you want '{}', call reembed_region",
          v.region, v.stored, v.requested, v.requested, v.stored, v.requested);
    }
    case Kind::ReadLimitExceeded: {
      const auto& r = std::get<ReadLimit>(p_);
      return fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes remain",
                         r.item, r.limit, r.remaining);
    }
    case Kind::WorkLimitExceeded: {
      const auto& w = std::get<WorkLimit>(p_);
      return fmt::format("{} exceeds the work limit of {}", w.what, w.limit);
    }
    case Kind::Invalid: return std::get<Name>(p_).text;
  }
  return {};
}

// The enumerator's number indexes the table, so a new kind must be added at the same place in
// both, and kVariantCount raised with it.
const char* MemError::variant_name(Kind k) noexcept {
  static constexpr const char* kNames[kVariantCount] = {
      "Sql",         "Embedding",      "Database",          "Io",
      "RegionForgotten", "RegionNotFound", "RegionNotAttached", "LinkCycle",
      "AtomNotLive", "AtomNotMutable", "IdempotencyConflict", "DimensionMismatch",
      "MetricMismatch", "ModelMismatch", "ReadLimitExceeded", "WorkLimitExceeded",
      "Invalid"};
  const auto i = static_cast<std::size_t>(k);
  return i < kVariantCount ? kNames[i] : "Invalid";
}

std::string MemError::debug() const {
  switch (kind_) {
    case Kind::Sql: return fmt::format("Sql({})", std::get<sql::SqlError>(p_).debug());
    case Kind::Database: return fmt::format("Database({})", std::get<core::DbError>(p_).debug());
    case Kind::Io: return fmt::format("Io({})", std::get<core::IoError>(p_).debug());
    default: return fmt::format("{}({})", variant_name(kind_), core::debug_quote(text()));
  }
}

}  // namespace quorvel::mem
