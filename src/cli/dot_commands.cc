/*
 * Runs the shell's dot-commands: a line is split at white space, its first word is lower-cased and
 * compared with the known names, and the matching handler gets the remaining words. Handlers write
 * their messages through `say` to the given writer and answer with a `DotOutcome`. Quitting and
 * opening another database are not done here; they are handed back as outcomes for the caller to
 * act on. Display commands change `ShellSettings`, the listings read the refreshed catalog, and
 * the administrative commands work on the database itself. `.dump`, `.read` and the sync commands
 * are passed on to functions declared elsewhere.
 */
#include "cli/dot_commands.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "cli/dump.h"
#include "cli/sync_commands.h"
#include "cli/terminal.h"
#include "crypto/kdf.h"
#include "database/audit.h"
#include "database/database.h"
#include "database/key_file_slot.h"
#include "fmt/format.h"
#include "sql/catalog/schema_cache.h"
#include "sql/session/session_state.h"
#include "sql/values/schema_objects.h"
#include "txn/integrity.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace quorvel::cli {

// Only `.help` reads this table; dispatch is the chain of comparisons in `run_dot_command`, so a
// new command needs an entry in both. The size must agree with the declaration in the header, and
// an initializer short of it would leave entries with empty names that `.help` prints as blank
// lines.
const DotCommandInfo DOT_COMMANDS[27] = {
    {".help", "[CMD]", "Show help for dot-commands"},
    {".quit", "", "Exit the shell"},
    {".exit", "", "Exit the shell"},
    {".tables", "", "List all tables"},
    {".schema", "[TABLE]", "Show CREATE TABLE statement"},
    {".indexes", "[TABLE]", "Show indexes"},
    {".mode", "MODE", "Set output mode (box/table/csv/json/line)"},
    {".headers", "on|off", "Toggle column headers"},
    {".nullvalue", "STRING", "Set NULL display string"},
    {".timer", "on|off", "Toggle query timing"},
    {".changes", "on|off", "Toggle 'N row(s) affected' display"},
    {".stats", "", "Show database statistics"},
    {".backup", "PATH", "Create a hot backup"},
    {".compact", "PATH", "Compact database to a new file"},
    {".verify", "", "Run integrity check"},
    {".upgrade", "", "Upgrade the file to the authenticated slot format (one-way)"},
    {".audit", "[verify]", "Show or verify audit log"},
    {".rekey", "", "Change database passphrase"},
    {".dump", "[TABLE]", "Dump CREATE + INSERT statements"},
    {".read", "FILE", "Execute SQL from a file"},
    {".open", "PATH", "Open a different database"},
    {".output", "[FILE]", "Redirect output to file (no arg = stdout)"},
    {".width", "N...", "Set column widths for box/table mode"},
    {".sync", "HOST:PORT KEY", "Push tables to a remote peer"},
    {".listen", "[PORT] KEY", "Listen for one incoming sync"},
    {".keygen", "", "Generate a sync key"},
    {".nodeid", "", "Show this database's node ID"},
};

namespace {

using Args = std::span<const std::string>;

// Message writes to the terminal writer are best effort.
void say(TextWriter& out, std::string_view text) { (void)out.write(text); }

// Takes exactly "on" or "off", in lower case. For anything else, a missing argument included, the
// setting keeps its value, the usage text is printed and the command counts as failed.
DotOutcome on_off(Args args, bool& target, std::string_view usage, TextWriter& out) {
  if (!args.empty() && (args[0] == "on" || args[0] == "off")) {
    target = args[0] == "on";
    return DotOutcome::ok();
  }
  say(out, usage);
  return DotOutcome::failed();
}

DotOutcome help(Args args, TextWriter& out) {
  if (args.empty()) {
    for (const auto& c : DOT_COMMANDS) say(out, fmt::format("{:<16} {:<12} {}\n", c.name, c.args, c.description));
    return DotOutcome::ok();
  }
  std::string name = args[0];
  // The dot is optional in the argument: "mode" becomes ".mode" before the lookup, and ".mode"
  // stays as it is.
  if (name.empty() || name[0] != '.') name.insert(name.begin(), '.');
  for (const auto& c : DOT_COMMANDS)
    if (c.name == name) {
      say(out, fmt::format("{} {}  -- {}\n", c.name, c.args, c.description));
      return DotOutcome::ok();
    }
  say(out, fmt::format("Unknown command: {}\n", name));
  return DotOutcome::failed();
}

// The listings read the connection's cached catalog, which another
// connection's DDL leaves behind until the next statement: it is brought
// current first. False (the error written) when the catalog cannot be read.
bool catalog_current(sql::Connection& connection, TextWriter& out) {
  // A failed refresh must end the calling command, since the cached definitions may then be out of
  // date. The error is already written here, so callers just return `failed()`.
  auto r = connection.refresh_schema();
  if (!r) say(out, fmt::format("Error: {}\n", r.error().text()));
  return r.has_value();
}

// The order is by byte value, so upper-case ASCII letters come before lower-case ones: "Zeta" is
// listed before "alpha".
std::vector<std::string> sorted_tables(sql::Connection& connection) {
  std::vector<std::string> names = connection.tables();
  std::sort(names.begin(), names.end());
  return names;
}

DotOutcome tables(sql::Connection& connection, TextWriter& out) {
  if (!catalog_current(connection, out)) return DotOutcome::failed();
  for (const auto& n : sorted_tables(connection)) say(out, n + "\n");
  return DotOutcome::ok();
}

// Either the one table named, or every table; `each` gets the name as typed
// or listed and the schema.
template <class F>
DotOutcome for_each_table(Args args, sql::Connection& connection, TextWriter& out, F&& each) {
  if (!catalog_current(connection, out)) return DotOutcome::failed();
  std::vector<std::string> names = args.empty() ? sorted_tables(connection) : std::vector<std::string>{args[0]};
  bool ok = true;
  // A name without a schema is reported and the loop goes on, so the remaining tables are still
  // shown; `ok` remembers the miss and turns the final outcome into a failure.
  for (const auto& name : names) {
    auto schema = connection.table_schema(name);
    if (!schema) {
      say(out, fmt::format("Error: table '{}' not found\n", name));
      ok = false;
      continue;
    }
    each(name, *schema);
  }
  return DotOutcome::of(ok);
}

// Names only the plain columns of the key. For a key of column a and an expression over b the
// result is "a".
std::string index_columns(const sql::TableSchema& schema, const sql::IndexDef& index) {
  std::string cols;
  for (const auto& part : index.key_parts) {
    // The expression test comes first because `part.column` is meaningful only for a plain column
    // part; the range test then keeps the index below within the schema's columns.
    if (part.is_expression() || part.column >= schema.columns().size()) continue;
    if (!cols.empty()) cols += ", ";
    cols += schema.columns()[part.column].name;
  }
  return cols;
}

DotOutcome mode(Args args, ShellSettings& settings, TextWriter& out) {
  if (args.empty()) {
    say(out, fmt::format("Current mode: {}\n", output_mode_name(settings.mode)));
    return DotOutcome::ok();
  }
  // The parsed mode is stored only once it is known to be valid, so a mistyped name leaves the
  // current mode in force.
  auto m = parse_output_mode(args[0]);
  if (!m) {
    say(out, fmt::format("Unknown mode: {}. Use: box, table, csv, json, line\n", args[0]));
    return DotOutcome::failed();
  }
  settings.mode = *m;
  return DotOutcome::ok();
}

// Accepts decimal digits with at most one leading plus sign: "+12" gives 12, while "+", "++1",
// "-1" and "1.5" give nothing.
std::optional<std::uint64_t> parse_width(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits were checked above, so what can still fail is the range: 18446744073709551616, one
  // past the 64-bit maximum, is refused rather than wrapped.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

DotOutcome width(Args args, ShellSettings& settings, TextWriter& out) {
  if (args.empty()) {
    settings.column_widths.clear();
    say(out, "Column widths reset.\n");
    return DotOutcome::ok();
  }
  // Widths are gathered in a local list and moved into the settings only when every argument has
  // parsed. With "10 x 5" the command stops at "x" and the earlier widths stay as they were.
  std::vector<std::uint64_t> widths;
  for (const auto& a : args) {
    auto w = parse_width(a);
    if (!w) {
      say(out, fmt::format("Error: '{}' is not a valid width\n", a));
      return DotOutcome::failed();
    }
    widths.push_back(*w);
  }
  settings.column_widths = std::move(widths);
  return DotOutcome::ok();
}

DotOutcome output(Args args, ShellSettings& settings, TextWriter& out) {
  if (args.empty()) {
    settings.output.reset();
    say(out, "Output: stdout\n");
    return DotOutcome::ok();
  }
  // The new file is opened before the old one is given up: if opening fails, results keep going
  // where they went before.
  auto file = open_output_file(args[0]);
  if (!file) {
    say(out, fmt::format("Error opening output file: {}\n", file.error().text()));
    return DotOutcome::failed();
  }
  settings.output = std::move(*file);
  say(out, fmt::format("Output: {}\n", args[0]));
  return DotOutcome::ok();
}

// ---- administrative commands

void hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The text is appended, so
  // whatever `out` already holds is kept.
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

DotOutcome stats(database::DatabaseCore& db, TextWriter& out) {
  // The state is held in one local object, so all the figures printed below belong to the same
  // commit even if another one lands meanwhile.
  const io::CommitSlot s = db.manager()->committed_state();
  std::string root;
  hex_lower(root, s.merkle_root);
  // Depth and count describe the storage layer's unnamed default tree, which
  // SQL tables and memory regions do not use (each table has a tree of its
  // own): the lines say so rather than look like a row count.
  say(out, fmt::format("Tree depth:       {} (default tree only)\n"
                       "Entry count:      {} (default tree only; SQL rows are not counted here)\n"
                       "Total pages:      {}\nHigh water mark:  {}\nMerkle root:      {}\n",
                       s.tree_depth, s.entry_count, s.total_pages, s.high_water_mark, root));
  return DotOutcome::ok();
}

// Shared by `.backup` and `.compact`; `compact` picks the usage text, the database call and the
// success message together, so the three must be kept in step.
DotOutcome copy_command(Args args, database::DatabaseCore& db, TextWriter& out, bool compact) {
  if (args.empty()) {
    say(out, compact ? "Usage: .compact PATH\n" : "Usage: .backup PATH\n");
    return DotOutcome::failed();
  }
  auto r = compact ? db.compact_to(args[0]) : db.backup_to(args[0]);
  if (!r) {
    say(out, fmt::format("Error: {}\n", r.error().text()));
    return DotOutcome::failed();
  }
  say(out, (compact ? "Compacted to: " : "Backup created: ") + args[0] + "\n");
  return DotOutcome::ok();
}

// Picks the issue kinds that `.verify` counts as altered bytes. Other kinds are still printed and
// still fail the command, but stay out of that count; a new kind is left out of it until it is
// added here.
bool means_altered_bytes(txn::IntegrityIssueKind k) {
  using K = txn::IntegrityIssueKind;
  return k == K::CommitSlotChecksumMismatch || k == K::CommitSlotMacMismatch || k == K::CommitSlotDowngrade ||
         k == K::CommitSlotUnknownFormat || k == K::CommitSlotUnknownMerkleScheme || k == K::PageTampered ||
         k == K::ChecksumMismatch;
}

DotOutcome verify(database::DatabaseCore& db, TextWriter& out) {
  // The token pointer is kept in a local for the whole check, because `integrity_check` is given
  // only the raw pointer.
  const core::CancelTokenPtr token = db.active_cancel_token();
  auto report = db.integrity_check(token.get());
  if (!report) {
    say(out, fmt::format("Error: {}\n", report.error().text()));
    return DotOutcome::failed();
  }
  say(out, fmt::format("Pages checked: {}\n", report->pages_checked));
  if (report->issues.empty()) {
    say(out, "No errors found.\n");
    return DotOutcome::ok();
  }
  say(out, fmt::format("Errors found: {}\n", report->issues.size()));
  std::size_t altered = 0;
  for (const auto& issue : report->issues) {
    say(out, fmt::format("  {}\n", issue.message()));
    if (means_altered_bytes(issue.kind())) ++altered;
  }
  if (altered > 0) say(out, fmt::format("{} of those mean the bytes on disk were altered, not merely unreadable.\n", altered));
  // Finding issues is a failed outcome although the check itself ran to its end; success is
  // returned only for an empty issue list.
  return DotOutcome::failed();
}

// The slots of `entered` follow the prompts: 0 is the current passphrase, 1 the new one, 2 its
// confirmation. The order matters to the calls below.
DotOutcome rekey(database::DatabaseCore& db, TextWriter& out) {
  SecretText entered[3];
  const char* prompts[3] = {"Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "};
  for (int i = 0; i < 3; ++i) {
    auto p = read_passphrase(prompts[i]);
    if (!p) {
      say(out, fmt::format("Error: {}\n", p.error().text()));
      return DotOutcome::failed();
    }
    entered[i] = std::move(*p);
  }
  // Compared before the database is called, so a typing slip in the new passphrase changes
  // nothing. The current passphrase is not judged here; that is left to `change_passphrase`.
  if (entered[1].view() != entered[2].view()) {
    say(out, "Error: passphrases do not match\n");
    return DotOutcome::failed();
  }
  auto r = db.change_passphrase(crypto::passphrase_bytes(entered[0].view()), crypto::passphrase_bytes(entered[1].view()));
  if (!r) {
    say(out, fmt::format("Error: {}\n", r.error().text()));
    return DotOutcome::failed();
  }
  say(out, "Passphrase changed successfully.\n");
  return DotOutcome::ok();
}

// An audit log that is enabled and written to a file.
bool keeps_audit_log(database::DatabaseCore& db) { return db.has_audit() && db.audit().has_writer(); }

DotOutcome audit_verify(database::DatabaseCore& db, TextWriter& out) {
  auto reports = db.verify_audit_history();
  if (!reports) {
    say(out, fmt::format("Error verifying audit history: {}\n", reports.error().text()));
    return DotOutcome::failed();
  }
  // `short_by` starts with the entries found missing when the database was opened and grows by
  // what each intact file lacks against its header, so one figure covers both.
  std::uint64_t verified = 0, short_by = db.audit_entries_missing_at_open().value_or(0);
  bool broken = false;
  // Adds without wrapping: when the sum would pass the 64-bit maximum it stays at that maximum, so
  // a huge count from a header cannot wrap the shortage round to a small number or zero.
  auto add = [](std::uint64_t& sum, std::uint64_t n) { sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n; };
  for (const auto& r : *reports) {
    const std::string name = std::filesystem::path(r.path).filename().string();
    add(verified, r.entries_verified);
    if (r.chain_valid) {
      say(out, fmt::format("{}: valid ({} entries)\n", name, r.entries_verified));
      // The comparison guards the unsigned subtraction. A header declaring 10 with 7 entries
      // verified adds 3; one declaring fewer than were verified adds nothing.
      if (r.header_entry_count > r.entries_verified) add(short_by, r.header_entry_count - r.entries_verified);
      continue;
    }
    // A broken chain skips the shortage sum. Its header difference is printed with the file, and
    // `broken` alone is enough to fail the command.
    broken = true;
    say(out, fmt::format("{}: BROKEN\n", name));
    if (r.chain_break_at) say(out, fmt::format("  chain break at sequence: {}\n", *r.chain_break_at));
    if (r.header_entry_count != r.entries_verified)
      say(out, fmt::format("  header declared {}, verified {} before the break\n", r.header_entry_count,
                           r.entries_verified));
  }
  say(out, fmt::format("Entries verified: {}\nHMAC chain: {}\n", verified, broken ? "BROKEN" : "valid"));
  if (short_by > 0)
    say(out, fmt::format("Header-count consistency: short by {} entries (count is not authenticated)\n", short_by));
  else
    say(out, "Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n");
  // Both conditions must hold: an intact chain that is short of entries still fails, because
  // dropping entries from the end need not break the chain of those that remain.
  return DotOutcome::of(!broken && short_by == 0);
}

// The entries of every generation, oldest first, after the whole history has
// verified; entries that do not line up with what was verified stop it.
DotOutcome audit_list(database::DatabaseCore& db, TextWriter& out) {
  auto fail_with = [&](const std::string& text) {
    say(out, fmt::format("Error verifying audit history: {}\n",
                         core::DbError::io(core::io_error_from_string(core::IoErrorKind::Other, text)).text()));
    return DotOutcome::failed();
  };
  auto reports = db.verify_audit_history();
  if (!reports) {
    say(out, fmt::format("Error verifying audit history: {}\n", reports.error().text()));
    return DotOutcome::failed();
  }
  auto history = database::open_audit_history(db.path());
  if (!history) {
    say(out, fmt::format("Error verifying audit history: {}\n", history.error().text()));
    return DotOutcome::failed();
  }
  // Verification and this opening are two separate reads of the history, and the code below pairs
  // report i with segment i. Differing counts mean the pairing no longer holds, so nothing is
  // listed.
  if (history->segments.size() != reports->size()) return fail_with("audit history changed while its verified snapshot was read");
  for (std::size_t i = 0; i < reports->size(); ++i) {
    const auto& r = (*reports)[i];
    // These checks cover all generations before the first entry is printed, so a bad one anywhere
    // in the history prevents the listing from starting.
    if (!r.chain_valid) return fail_with(fmt::format("audit generation {} failed authentication", history->segments[i].number));
    if (r.entries_verified < r.header_entry_count)
      return fail_with(fmt::format("audit generation {} is shorter than its header count", history->segments[i].number));
  }
  if (auto missing = db.audit_entries_missing_at_open(); missing && *missing > 0)
    return fail_with(fmt::format("audit history was short by {} entries when opened", *missing));
  std::uint64_t total = 0;
  // Walks the segments from the last index to the first, which puts the oldest generation on top.
  // With three segments k takes the values 2, 1 and 0; the decrement inside the condition keeps
  // the unsigned index from passing below zero.
  for (std::size_t k = history->segments.size(); k-- > 0;) {
    const auto& seg = history->segments[k];
    std::uint64_t offset = seg.header.size(), count = 0;
    // Reset for each segment, so the sequence is required to be gapless within a file but is not
    // compared across the boundary between two files.
    std::optional<std::uint64_t> last_seq;
    bool named = false;
    while (offset < seg.size) {
      auto entry = database::read_audit_entry_at(seg.file.get(), offset, seg.size);
      if (!entry) {
        say(out, fmt::format("Error verifying audit history: {}\n", entry.error().text()));
        return DotOutcome::failed();
      }
      // No entry at this offset ends the segment without an error here; the count comparison after
      // the loop decides whether it ended too early.
      if (!*entry) break;
      const auto& e = **entry;
      if (last_seq && e.sequence != *last_seq + 1) return fail_with("audit history changed while its verified snapshot was read");
      // The file's heading is written with its first entry, so a segment without entries leaves no
      // heading behind.
      if (!named) {
        say(out, fmt::format("-- {} --\n", std::filesystem::path(seg.path).filename().string()));
        named = true;
      }
      const std::string detail = database::AuditDetail::decode(e.event, e.detail).display();
      say(out, fmt::format("[seq={:>4}] {:>20} {}{}{}\n", e.sequence, e.timestamp_ns,
                           database::audit_event_display_name(e.event), detail.empty() ? "" : ": ", detail));
      last_seq = e.sequence;
      offset = e.next_offset;
      if (total == UINT64_MAX) return fail_with("audit entry count overflow");
      ++total;
      ++count;
    }
    // The listing must have seen exactly as many entries as verification did. Lines already
    // printed stay on the output when this fails, so the outcome, not the text, says whether the
    // listing is complete.
    if (count != (*reports)[k].entries_verified) return fail_with("audit history changed while its verified snapshot was read");
  }
  say(out, total == 0 ? std::string("No audit entries.\n") : fmt::format("Total: {} entries\n", total));
  return DotOutcome::ok();
}

DotOutcome audit(Args args, database::DatabaseCore& db, TextWriter& out) {
  // Any letter case of "verify" is accepted, but only as the sole argument; a second word leads to
  // the usage text.
  const bool verify = args.size() == 1 && sql::ascii_lowercase(args[0]) == "verify";
  if (!args.empty() && !verify) {
    say(out, "Usage: .audit [verify]\n");
    return DotOutcome::failed();
  }
  // Only the listing asks for a log that is currently being written. `.audit verify` goes on to
  // examine the history regardless.
  if (!verify && !keeps_audit_log(db)) {
    say(out, "Audit logging is not enabled.\n");
    return DotOutcome::ok();
  }
  return verify ? audit_verify(db, out) : audit_list(db, out);
}

// One-way move to authenticated commit slots (and audit log): every named
// table is rewritten so the commits reseal both slots, the audit log is
// upgraded, the slots are checked, the key file records the policy and the
// header flag is set. Triggers an older build left behind (see
// find_orphan_triggers) are dropped first, each named.
DotOutcome upgrade(database::DatabaseCore& db, sql::Connection& connection, TextWriter& out) {
  auto fail_with = [&](const core::DbError& e) {
    say(out, fmt::format("Error: {}\n", e.text()));
    return DotOutcome::failed();
  };
  const bool file_db = !db.key_file_path().empty();
  // The key file is read before anything is changed, so one that cannot be read stops the upgrade
  // while tables and triggers are still untouched.
  if (file_db)
    if (auto st = db.read_key_file_state(); !st) return fail_with(st.error());
  // Names are copied out of the catalog first: the pointers returned by `find_orphan_triggers`
  // refer to cached definitions, and each DROP TRIGGER below changes the catalog they come from.
  std::vector<std::pair<std::string, std::string>> orphans;
  if (!catalog_current(connection, out)) return DotOutcome::failed();
  for (const sql::TriggerDef* t : sql::find_orphan_triggers(connection.session().schema()))
    orphans.emplace_back(t->name, sql::ascii_lowercase(t->table));
  for (const auto& [name, relation] : orphans) {
    if (auto r = connection.execute("DROP TRIGGER " + quote_identifier(name) + ";"); !r) {
      say(out, fmt::format("Error: {}\n", r.error().text()));
      return DotOutcome::failed();
    }
    say(out, fmt::format("Removed trigger '{}', left on '{}' by an older build\n", name, relation));
  }
  auto tables = db.manager()->scan_named_tables();
  if (!tables) return fail_with(tables.error());
  std::uint64_t refreshed = 0;
  for (const auto& t : *tables) {
    // Each table has a transaction of its own. A failure partway leaves the tables before it
    // committed and returns at once, so the key file and the header flag are not reached.
    auto w = db.begin_write();
    if (!w) return fail_with(w.error());
    const std::string names[1] = {t.name};
    // A failed step drops the transaction with its writes.
    if (auto r = (*w)->refresh_named_table(names); !r) return fail_with(r.error());
    if (auto c = txn::WriteTxn::commit(std::move(*w)); !c) return fail_with(c.error());
    ++refreshed;
  }
  bool audit_upgraded = false;
  const bool audited = keeps_audit_log(db);
  if (audited) {
    auto u = db.audit().upgrade();
    if (!u) return fail_with(u.error());
    audit_upgraded = *u;
  }
  // The slots have to pass before the key file and the header flag are touched, since those two
  // record that the new format is in force.
  if (auto v = db.manager()->verify_v1_slots(); !v) return fail_with(v.error());
  if (file_db) {
    database::KeyFileSlot& slot = db.key_file_slot();
    // Held from loading the record until the replaced one is stored back, so that no other user of
    // this mutex can change the record between the decision and the write. It is released before
    // the header flag is set.
    std::lock_guard lock(slot.mutex());
    auto st = slot.load_locked(db.key_file_path());
    if (!st) return fail_with(st.error());
    const crypto::KeyFile& rec = st->record;
    const bool legacy_mac = rec.cipher_id != 0;
    // Concerns only a database that keeps an audit log; without one a missing audit flag is no
    // reason to rewrite the key file.
    const bool wants_audit = audited && (rec.flags & crypto::kKeyFileFlagAuditV2) == 0;
    // Any one of the three reasons is enough. An audited file with `cipher_id` 0 and the V1 flag
    // set, but no audit flag, is rewritten through `upgrade_full`; with the audit flag set too,
    // the file is left alone.
    if (legacy_mac || (rec.flags & crypto::kKeyFileFlagV1) == 0 || wants_audit) {
      const crypto::KeyFile updated = audited ? crypto::KeyFile::upgrade_full(rec, slot.mac_key())
                                                     : crypto::KeyFile::upgrade_v1(rec, slot.mac_key());
      crypto::KeyFile current = slot.record_locked();
      const auto r = database::replace_key_file(current, db.key_file_path(), updated);
      // Stored back before `r` is examined, so the slot receives `current` as the replacement left
      // it, on failure as well as on success.
      slot.set_record_locked(current);
      if (!r) return fail_with(r.error());
    }
  }
  // Comes last, after every step it vouches for has succeeded. A false value is not an error: it
  // is reported as "flag pending" and the command still succeeds.
  auto flag = db.manager()->set_v1_header_flag();
  if (!flag) return fail_with(flag.error());
  say(out, fmt::format("Tables refreshed: {}\nCommit slots: {}\nAudit log: {}\n", refreshed,
                       *flag ? "sealed V1, header flag set" : "resealed, flag pending",
                       audit_upgraded ? "upgraded to v2" : "already current (or disabled)"));
  return DotOutcome::ok();
}

// Uses the Unicode White_Space property, so a no-break space (U+00A0) separates words just as a
// tab does.
bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

// `word_start` is the byte offset of the open word, or -1 between words. For ".mode csv" the space
// at offset 5 closes the word begun at 0, and "csv" opens at 6. Quote characters have no special
// meaning, so a quoted text with a space in it still becomes two words.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto n = static_cast<std::int32_t>(line.size());
  std::int32_t i = 0, word_start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // `U8_NEXT` gives a negative value for ill-formed UTF-8. Such bytes count as part of a word
    // and are kept unchanged.
    if (c >= 0 && is_white(c)) {
      if (word_start >= 0) words.emplace_back(line.substr(word_start, at - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = at;
    }
  }
  // The last word has no white space after it to close it, so it is added here.
  if (word_start >= 0) words.emplace_back(line.substr(word_start));
  return words;
}

// The result is a view into `text`, so it must not outlive the caller's storage. Ill-formed bytes
// count as content and stop the trimming at either end.
std::string_view trim_text(std::string_view text) {
  // Only the white space at either end is read: the text between may be long
  // (a statement typed over thousands of lines, trimmed at each of them).
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t first = 0;
  while (first < n) {
    std::int32_t at = first;
    UChar32 c;
    U8_NEXT(s, at, n, c);
    if (c < 0 || !is_white(c)) break;
    first = at;
  }
  // Text that is empty or all white space ends here; past this point at least one character is
  // kept.
  if (first == n) return {};
  std::int32_t last = n;
  while (last > first) {
    std::int32_t at = last;
    UChar32 c;
    // Steps back over one whole character, never before `first`, so a multi-byte white space
    // character is removed entirely or not at all.
    U8_PREV(s, first, at, c);
    if (c < 0 || !is_white(c)) break;
    last = at;
  }
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
}

// A display form: column names, types, NOT NULL and the primary key, with names unquoted.
// Defaults, checks, foreign keys and unique constraints do not appear; the dump builds its
// restorable text separately.
std::string render_table_ddl(std::string_view name, const sql::TableSchema& schema) {
  std::string s = fmt::format("CREATE TABLE {} (\n", name);
  const auto& cols = schema.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) s += ",\n";
    s += "  " + cols[i].name + " " + cols[i].data_type.to_string();
    if (!cols[i].nullable) s += " NOT NULL";
  }
  if (!schema.primary_key().empty()) {
    // No column line ends with a comma, so the key clause brings its own separator.
    s += ",\n  PRIMARY KEY (";
    for (std::size_t i = 0; i < schema.primary_key().size(); ++i) {
      if (i > 0) s += ", ";
      // The primary key holds positions in the column list, in key order, which may differ from
      // the order of the columns.
      s += cols[schema.primary_key()[i]].name;
    }
    s += ")";
  }
  s += "\n);";
  return s;
}

DotOutcome run_dot_command(std::string_view line, const std::shared_ptr<database::DatabaseCore>& database,
                           sql::Connection& connection, ShellSettings& settings, TextWriter& out) {
  std::vector<std::string> words = split_words(line);
  // Must come before `words[0]` and `subspan(1)`, both of which need at least one word.
  if (words.empty()) return DotOutcome::ok();
  const std::string cmd = sql::ascii_lowercase(words[0]);
  // A view into `words`, which therefore has to live until the handler returns. Only the command
  // word was lower-cased; the arguments keep their case, as paths and table names need.
  const Args args = std::span<const std::string>(words).subspan(1);

  if (cmd == ".help") return help(args, out);
  if (cmd == ".quit" || cmd == ".exit") return {DotOutcome::Kind::Quit, {}};
  if (cmd == ".open") {
    if (args.empty()) {
      say(out, "Usage: .open PATH\n");
      return DotOutcome::failed();
    }
    // Refused while a transaction is open, so that the user decides between COMMIT and ROLLBACK
    // before the switch.
    if (connection.in_transaction()) {
      say(out, "Error: COMMIT or ROLLBACK first\n");
      return DotOutcome::failed();
    }
    return {DotOutcome::Kind::Open, args[0]};
  }
  if (cmd == ".tables") return tables(connection, out);
  if (cmd == ".schema")
    return for_each_table(args, connection, out, [&](const std::string& name, const sql::TableSchema& schema) {
      say(out, render_table_ddl(name, schema) + "\n");
    });
  if (cmd == ".indexes")
    return for_each_table(args, connection, out, [&](const std::string& name, const sql::TableSchema& schema) {
      // Index names are not filtered, so those beginning with "__", which the dump leaves to their
      // owners, are listed as well.
      for (const auto& index : schema.indexes())
        say(out, fmt::format("{}{} ON {} ({})\n", index.name, index.unique ? " UNIQUE" : "", name,
                             index_columns(schema, index)));
    });
  if (cmd == ".mode") return mode(args, settings, out);
  if (cmd == ".headers") return on_off(args, settings.headers, "Usage: .headers on|off\n", out);
  if (cmd == ".timer") return on_off(args, settings.timer, "Usage: .timer on|off\n", out);
  if (cmd == ".changes") return on_off(args, settings.changes, "Usage: .changes on|off\n", out);
  if (cmd == ".nullvalue") {
    if (args.empty())
      say(out, fmt::format("Current null display: \"{}\"\n", settings.null_display));
    else
      settings.null_display = args[0];
    return DotOutcome::ok();
  }
  if (cmd == ".width") return width(args, settings, out);
  if (cmd == ".output") return output(args, settings, out);
  if (cmd == ".stats") return stats(*database, out);
  if (cmd == ".backup") return copy_command(args, *database, out, false);
  if (cmd == ".compact") return copy_command(args, *database, out, true);
  if (cmd == ".verify") return verify(*database, out);
  if (cmd == ".rekey") return rekey(*database, out);
  // Takes the settings because the dump goes to the `.output` file when one is set, whereas the
  // listings above always go to `out`.
  if (cmd == ".dump") return dump_command(args, connection, settings, out);
  // Can come back here: dot-command lines inside the file are run through `run_dot_command` again.
  // `read_command` keeps the stack of open files in the settings, refusing a file already on it
  // and nesting beyond 32.
  if (cmd == ".read") return read_command(args, database, connection, settings, out);
  if (cmd == ".audit") return audit(args, *database, out);
  if (cmd == ".upgrade") return upgrade(*database, connection, out);
  if (cmd == ".keygen") return keygen_command(out);
  if (cmd == ".nodeid") return nodeid_command(*database, out);
  if (cmd == ".sync") return sync_command(args, *database, connection, out);
  if (cmd == ".listen") return listen_command(args, *database, connection, out);
  say(out, fmt::format("Unknown command: {}. Use .help for available commands.\n", cmd));
  return DotOutcome::failed();
}

}  // namespace quorvel::cli
