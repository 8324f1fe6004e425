// MCP server start-up.
#include "mcp/server/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <span>

#include "ai/tool.h"
#include "ann/memory.h"
#include "database/builder.h"
#include "database/database.h"
#include "fmt/format.h"
#include "mcp/server/log.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "sql/values/casts.h"
#include "sql/values/utf8.h"

namespace quorvel::mcp {

namespace {

using Fail = std::unexpected<std::string>;

// Trims Unicode whitespace before testing, so a value made only of spaces is refused just like an
// empty one.
bool blank_text(std::string_view s) { return sql::trim_unicode_whitespace(s).empty(); }

// Text from outside (the command line, the storage layer, the engine) as a
// diagnostic quotes it: its first 300 characters and its full length.
std::string shown(std::string_view text) { return ai::bounded_display_text(text); }

// There is no default case, so a compiler can warn when a metric is added without a name here. The
// final return only serves a value outside the enumerators.
std::string_view metric_display(mem::RegionMetric m) {
  switch (m) {
    case mem::RegionMetric::Cosine: return "Cosine";
    case mem::RegionMetric::L2: return "L2";
    case mem::RegionMetric::Inner: return "InnerProduct";
  }
  return "Cosine";
}

using Passphrase = ann::WipedVec<std::uint8_t>;

// None of the messages quotes the value, which keeps the passphrase out of diagnostics. Text that
// is not UTF-8 gets the same message as an unset variable, while an empty value passes that test
// and gets a message of its own.
std::expected<Passphrase, std::string> read_passphrase() {
  const char* raw = std::getenv("QUORVEL_KEY");
  if (raw == nullptr) return Fail("set QUORVEL_KEY to the database passphrase");
  const std::string_view text(raw);
  Passphrase bytes(text.begin(), text.end());
  if (!sql::is_valid_utf8(std::span<const std::uint8_t>(bytes.data(), bytes.size())))
    return Fail("set QUORVEL_KEY to the database passphrase");
  if (bytes.empty()) return Fail("QUORVEL_KEY must not be empty");
  return bytes;
}

// Opens the file when something is at the path and creates it otherwise. The same answer is handed
// to explain_path_error, so the explanation fits the operation that was tried.
std::expected<std::shared_ptr<database::DatabaseCore>, std::string> open_database(const McpServerOptions& o,
                                                                                  Passphrase passphrase) {
  // The builder keeps a wiped copy of its own; ours is wiped when this returns.
  database::DatabaseBuilder builder(o.db_path);
  builder.argon2_profile = database::Argon2Profile::Iot;
  // Without region keys an encrypted region cannot be inspected. That is how run_mcp_server
  // notices a plaintext start against an encrypted region and adds the hint about the mode.
  builder.region_keys = o.region_mode == RegionMode::Encrypted;
  builder.passphrase(std::span<const std::uint8_t>(passphrase.data(), passphrase.size()));
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling link counts as existing and goes to open,
  // not create. Any failure of lstat, not only a missing file, selects create.
  const bool exists = ::lstat(o.db_path.c_str(), &st) == 0;
  auto core = exists ? std::move(builder).open() : std::move(builder).create();
  if (!core) {
    const core::DbError told =
        database::explain_path_error(std::move(core.error()), o.db_path, !exists, {.passphrase = "set QUORVEL_KEY to"});
    return Fail(fmt::format("open database {}: {}", shown(o.db_path), shown(told.text())));
  }
  return std::move(*core);
}

// What a failed attach adds when the region is of the other kind.
std::string region_mode_hint(bool region_encrypted) {
  // For an encrypted region the result reads "; the region is encrypted: --region-mode encrypted
  // serves it". The leading semicolon lets it be appended to an error that is already complete.
  const char* kind = region_encrypted ? "encrypted" : "plaintext";
  return fmt::format("; the region is {}: --region-mode {} serves it", kind, kind);
}

}  // namespace

// Looks only at the option values and stops at the first refusal, so the order of the tests
// decides which message the user sees.
std::expected<void, std::string> check_server_options(const McpServerOptions& o) {
  if (blank_text(o.db_path)) return Fail("--db needs a non-empty path");
  if (blank_text(o.region)) return Fail("--region needs a non-empty name");
  if (o.tool_rate_limit == 0) return Fail("--tool-rate-limit must be a positive integer");
  if (blank_text(o.embedder)) return Fail("--embedder needs a non-empty name");
  // Pointers avoid copying the optionals. An option that was not given passes; only one given with
  // a blank value is refused, and that happens before the refusals for unsupported builds so that
  // the more precise message wins.
  const std::pair<const std::optional<std::string>*, const char*> paths[] = {
      {&o.model_dir, "--model-dir"}, {&o.models_dir, "--models-dir"}, {&o.reranker_dir, "--reranker-dir"}};
  for (const auto& [field, option] : paths)
    if (*field && blank_text(**field)) return Fail(fmt::format("{} needs a non-empty path", option));
  if (o.reranker && blank_text(*o.reranker)) return Fail("--reranker needs a non-empty name");
  if (o.model_dir || o.reranker_dir || o.reranker)
    return Fail(
        "--model-dir, --reranker, and --reranker-dir need a build with semantic embeddings and reranking support");
  if (o.models_dir) return Fail("--models-dir needs a build with model download support");
  // The name is compared after trimming, so " mock " is accepted, but case counts and "Mock" is
  // refused.
  const std::string_view name = sql::trim_unicode_whitespace(o.embedder);
  if (name != "mock")
    return Fail(
        fmt::format("embedder '{}' is not available: only the mock embedder is available in this build", shown(name)));
  return {};
}

std::expected<void, std::string> run_mcp_server(const McpServerOptions& o, StdioStreams streams,
                                                const McpCatalog& catalog) {
  // Nothing has been read from the environment or touched on disk yet, so a bad option leaves no
  // new database file behind.
  if (auto checked = check_server_options(o); !checked) return checked;
  auto passphrase = read_passphrase();
  if (!passphrase) return Fail(std::move(passphrase.error()));
  auto db = open_database(o, std::move(*passphrase));
  if (!db) return Fail(std::move(db.error()));
  auto engine = mem::MemoryEngine::open(std::move(*db));
  if (!engine) return Fail(fmt::format("open memory engine: {}", shown(engine.error().text())));
  const bool encrypted = o.region_mode == RegionMode::Encrypted;
  // There are two levels of result: an error means the inspection failed, while a success holding
  // nothing means there is no stored identity to follow.
  auto identity = (*engine)->region_identity(o.region);
  if (!identity) {
    std::string text = fmt::format("inspect region '{}': {}", shown(o.region), shown(identity.error().text()));
    // Opened without region keys for --region-mode plaintext, the region
    // turned out to be encrypted.
    const core::DbError* db_error = identity.error().db_error();
    if (!encrypted && db_error != nullptr && db_error->is(core::DbError::Kind::RegionKeysDisabled))
      text += region_mode_hint(true);
    return Fail(std::move(text));
  }
  // These defaults apply when no identity is stored. Otherwise the embedder must take the stored
  // values: a region with dimension 384 gets a mock embedder of 384, as one of 256 would not fit
  // it.
  std::uint64_t dim = 256;
  mem::RegionMetric metric = mem::RegionMetric::Cosine;
  if (*identity) {
    dim = (*identity)->dim;
    metric = (*identity)->metric;
  }
  // Written before the region is attached, so the user sees the embedder's limits even when the
  // attach then fails.
  write_diagnostic(fmt::format(
      "WARNING mock embedder (dim={}, metric={}) - keyword-only recall, not semantic. This build has only the mock "
      "embedder, so a region created with another model cannot be served.",
      dim, metric_display(metric)));
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, metric);
  // Called for a region that already exists as well as for a new one, so this step both creates
  // and attaches.
  auto bound = encrypted ? (*engine)->create_encrypted_region(o.region, embedder)
                         : (*engine)->create_region(o.region, embedder);
  if (!bound) {
    // Both additions below may apply to one failure, so the text is built up in steps and stays a
    // single line.
    std::string text = fmt::format("{} '{}': {}", encrypted ? "attach encrypted region" : "attach region",
                                   shown(o.region), shown(bound.error().text()));
    // The mode must match the stored region, not only choose a new one's.
    if (*identity && (*identity)->encrypted != encrypted) text += region_mode_hint((*identity)->encrypted);
    // The engine's remedies are methods of the Python API; an MCP host has no
    // tool or option for them.
    if (bound.error().kind() == mem::MemError::Kind::ModelMismatch)
      text += "; reclassify_region and reembed_region are Python API calls (Memory.reclassify_region, "
              "Memory.reembed_region), not MCP tools or server options";
    return Fail(std::move(text));
  }
  write_diagnostic(fmt::format("serving region '{}' ({}, embedder={}) from {} (MCP stdio)", shown(o.region),
                               encrypted ? "encrypted" : "plaintext", sql::trim_unicode_whitespace(o.embedder),
                               shown(o.db_path)));
  // The values are positional and must follow the order of the fields in StdioServeConfig.
  StdioServeConfig config{kStdioFrameLimit, o.tool_rate_limit, o.allow_protected_memory_erasure};
  // The engine is handed over here and must not be used afterwards. The call returns only when the
  // session has ended and its threads are joined.
  auto served = serve_streams(std::move(*engine), o.region, config, streams, catalog);
  if (!served) return Fail(fmt::format("serve: {}", shown(served.error())));
  return {};
}

// Default-constructed streams and the default catalog make this the ordinary entry point; all the
// work is in the overload above.
std::expected<void, std::string> run_mcp_server(const McpServerOptions& options) {
  return run_mcp_server(options, StdioStreams{}, default_catalog());
}

}  // namespace quorvel::mcp
