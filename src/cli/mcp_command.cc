/*
 * Turns the server's arguments into start-up options, runs the server with them and maps the
 * outcome to an output stream and an exit code. The walk goes left to right and stops at the first
 * failure, so the checks for required options run only after every argument has been accepted.
 * Serving itself is done by the runner the caller passes in, which is called once and only with
 * options that passed those checks. The usage text is the one thing this code writes to standard
 * output; failures go to standard error.
 */
#include "cli/mcp_command.h"

#include <unistd.h>

#include <charconv>

#include "ai/tool.h"
#include "cli/dot_commands.h"
#include "cli/settings.h"
#include "fmt/format.h"
#include "mcp/server/log.h"

namespace quorvel::cli {

namespace {

// 1..4294967295, digits only after at most one leading plus sign.
std::optional<std::uint32_t> parse_rate_limit(std::string_view s) {
  // One sign is removed, so "+120" gives 120, while "++5" still holds a sign and fails the digit
  // loop, and a lone "+" is left empty and refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  // The digits are known to be good here, so a conversion error means overflow: 4294967295 passes,
  // 4294967296 is out of range. Zero converts without error and has to be refused separately.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// The shell's and other tools' ways of passing the passphrase, which the
// server takes from its environment instead.
bool names_key_option(std::string_view a) {
  // Either the whole word or the option followed by "=" counts. "--key=abc" matches, "--keyring"
  // does not, and "--passphrase-fd=3" is missed by "--passphrase" (the rest starts with "-") but
  // caught by its own entry.
  for (std::string_view option : {"--key", "--passphrase", "--passphrase-fd"})
    if (a == option || (a.starts_with(option) && a.substr(option.size()).starts_with("="))) return true;
  return false;
}

constexpr std::string_view kMcpUsage =
    "usage: zezoruvud-oze --db PATH --embedder mock [--region NAME] [--region-mode encrypted|plaintext]\n"
    "                     [--tool-rate-limit N] [--allow-protected-memory-erasure]\n"
    "\n"
    "Serves one memory region of an encrypted database to an MCP host over standard\n"
    "input and output, until the host closes standard input.\n"
    "\n"
    "  --db PATH                 the database file; created when nothing is there\n"
    "  --embedder mock           the embedder; this build has only the mock embedder\n"
    "                            (keyword-only recall)\n"
    "  --region NAME             the region served (default: default)\n"
    "  --region-mode MODE        encrypted (default: atoms sealed under per-atom keys)\n"
    "                            or plaintext; a new region is created so, and an\n"
    "                            existing region must already be of this kind\n"
    "  --tool-rate-limit N       tool calls per minute (default: 120)\n"
    "  --allow-protected-memory-erasure\n"
    "                            allow mem_forget's \"force\" and mem_evict's\n"
    "                            \"purge_region\" (off by default)\n"
    "  -h, --help                print this help and exit\n"
    "\n"
    "The passphrase comes from the environment variable QUORVEL_KEY.\n"
    "The README's \"MCP server\" section and docs/guide.md say more.\n";

}  // namespace

std::expected<McpServerOptions, std::string> parse_mcp_arguments(const std::vector<std::string>& args,
                                                                 bool* help_requested) {
  // Recognised only as the first word; further on, where an option may stand, "pull" is an unknown
  // argument.
  if (!args.empty() && args[0] == "pull")
    return std::unexpected("pull: model download is not part of this build; it needs a build with model download support");
  McpServerOptions o;
  bool have_db = false, have_embedder = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options that take a value test this before reading args[++i], which would otherwise run past
    // the end of the vector. The next word is taken as the value whatever it looks like: "--db
    // --help" names a file "--help". A repeated option overwrites the earlier value.
    const bool last = i + 1 >= args.size();
    if (a == "--db") {
      if (last) return std::unexpected("--db needs a path");
      o.db_path = args[++i];
      have_db = true;
    } else if (a == "--region") {
      if (last) return std::unexpected("--region needs a name");
      o.region = args[++i];
    } else if (a == "--region-mode") {
      // With no word left, a placeholder stands in so that one message serves both failures: "got
      // (nothing)". The tests on `last` keep the placeholder from ever being compared as a mode.
      const std::string value = last ? std::string("(nothing)") : args[++i];
      if (!last && value == "encrypted") o.region_mode = RegionMode::Encrypted;
      else if (!last && value == "plaintext") o.region_mode = RegionMode::Plaintext;
      else return std::unexpected(
            fmt::format("--region-mode must be encrypted|plaintext, got {}", ai::bounded_display_text(value)));
    } else if (a == "--embedder") {
      if (last) return std::unexpected("--embedder needs a name");
      o.embedder = args[++i];
      have_embedder = true;
    } else if (a == "--tool-rate-limit") {
      if (last) return std::unexpected("--tool-rate-limit needs calls per minute");
      auto v = parse_rate_limit(args[++i]);
      if (!v) return std::unexpected("--tool-rate-limit must be a positive integer");
      o.tool_rate_limit = *v;
    } else if (help_requested != nullptr && (a == "--help" || a == "-h")) {
      *help_requested = true;
      // These options are incomplete, since the required ones have not been checked. A caller that
      // passes the flag must look at it before using the result.
      return o;
    } else if (a == "--allow-protected-memory-erasure") {
      o.allow_protected_memory_erasure = true;
    } else if (a == "--reranker" || a == "--model-dir" || a == "--reranker-dir") {
      return std::unexpected(fmt::format(
          "{} needs a build with semantic embeddings and reranking, which this build does not contain", a));
    } else if (a == "--models-dir") {
      return std::unexpected(fmt::format("{} needs a build with model download support", a));
    } else if (names_key_option(a)) {
      return std::unexpected(fmt::format(
          "unknown argument: {}; the server reads the database passphrase from the environment variable QUORVEL_KEY",
          ai::bounded_display_text(a)));
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", ai::bounded_display_text(a)));
    }
  }
  // Tracked by flags rather than by empty strings, so leaving an option out gets a different
  // message from giving it an empty value.
  if (!have_db) return std::unexpected("--db <path> is required");
  if (!have_embedder)
    return std::unexpected(
        "--embedder <name> is required; this build has only the mock embedder: pass --embedder mock "
        "(keyword-only recall)");
  // Surrounding blanks are dropped before the emptiness test, so a quoted name of blanks alone is
  // refused. Whether the name is a known embedder is not decided here.
  o.embedder = std::string(trim_text(o.embedder));
  if (o.embedder.empty()) return std::unexpected("--embedder needs a non-empty name");
  return o;
}

int run_mcp_command(const std::vector<std::string>& args, const McpServerRunner& server) {
  bool help = false;
  auto options = parse_mcp_arguments(args, &help);
  // Tested before the options, because a help request returns normally with unchecked ones. An
  // error met earlier in the walk wins: "--bogus --help" reports the unknown argument, "--help
  // --bogus" prints the usage.
  if (help) {
    (void)write_all(STDOUT_FILENO, kMcpUsage);
    return 0;
  }
  // Every line on standard error carries the server's prefix, whatever the
  // quoted text holds.
  if (!options) {
    mcp::write_diagnostic(options.error());
    mcp::write_diagnostic("Try 'zezoruvud-oze --help' for the options.");
    return 1;
  }
  if (auto r = server(*options); !r) {
    mcp::write_diagnostic(r.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvel::cli
