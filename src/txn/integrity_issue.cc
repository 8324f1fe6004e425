// Integrity findings: kind names, tamper classification and message texts.
#include <fmt/format.h>

#include "txn/catalog.h"
#include "txn/integrity.h"
#include "txn/integrity_format.h"

namespace quorvel::txn {

using K = IntegrityIssueKind;

namespace {

// Looked up by enumerator value, so the entries keep the enum's order: PageTampered is 6 and
// kNames[6] is "page_tampered". Adding or moving a kind means the same change here, plus
// kIntegrityIssueKindCount when the number changes. One name too many fails to compile, but one
// too few leaves an empty name at the end.
constexpr std::string_view kNames[kIntegrityIssueKindCount] = {
    "commit_slot_checksum_mismatch",
    "commit_slot_mac_mismatch",
    "commit_slot_downgrade",
    "commit_slot_unknown_format",
    "commit_slot_unknown_merkle_scheme",
    "page_read_failed",
    "page_tampered",
    "checksum_mismatch",
    "page_id_mismatch",
    "page_transaction_out_of_bounds",
    "reachable_page_out_of_bounds",
    "tree_depth_mismatch",
    "page_merkle_mismatch",
    "slot_merkle_root_mismatch",
    "page_count_metadata_mismatch",
    "key_order_violation",
    "key_range_violation",
    "malformed_page",
    "malformed_overflow_reference",
    "overflow_length_out_of_bounds",
    "overflow_page_data_length_out_of_bounds",
    "overflow_chain_length_mismatch",
    "overflow_chain_page_count_out_of_bounds",
    "overflow_digest_mismatch",
    "duplicate_page_ref",
    "entry_count_mismatch",
    "named_table_entry_count_mismatch",
    "malformed_table_descriptor",
    "invalid_table_descriptor",
    "named_table_hash_collision",
    "duplicate_named_table_slot_hash",
    "invalid_page_type",
    "pending_free_entry_count_out_of_bounds",
    "pending_free_page_out_of_bounds",
    "pending_free_entry_out_of_bounds",
    "pending_free_transaction_out_of_bounds",
    "duplicate_pending_free_entry",
    "pending_free_entry_still_reachable",
    "commit_slot_rollback",
    "table_root_digest_mismatch",
    "orphan_trigger",
    "table_tree_missing",
};

// Gives two hex digits per digest byte, 56 in all. The result of fmt_digest can be ignored because
// StringOutput never refuses a write.
std::string hex28(const Hash28& h) {
  std::string s;
  StringOutput out(s);
  fmt_digest(out, h);
  return s;
}

// Names are raw bytes, so they are quoted and escaped before they enter a message: the bytes 61 0A
// come out as `a\x0a` within backticks. The refusal result is ignored for the same reason as in
// hex28.
std::string render_table_name(std::string_view name) {
  std::string s;
  StringOutput out(s);
  fmt_quoted_name(out, name);
  return s;
}

// Numbers sit in n_ as 64-bit values whatever their type was; the factories widened a PageId to
// store it, so the cast back recovers it.
std::string pg(std::uint64_t p) { return core::page_id_text(static_cast<PageId>(p)); }
std::string tx(std::uint64_t t) { return core::txn_id_text(t); }
// Named-table hashes enter the factories as 32-bit values, so narrowing loses nothing. Zero
// padding keeps the width constant: 255 prints as 0x000000ff.
std::string name_hash(std::uint64_t h) { return fmt::format("0x{:08x}", static_cast<std::uint32_t>(h)); }

// The argument is the raw type byte found in a descriptor cell, which may be no valid type at all,
// so values above 2 still need a printable answer.
const char* value_type_name(std::uint64_t t) {
  switch (t) {
    case 0: return "Inline";
    case 1: return "Overflow";
    case 2: return "Tombstone";
    default: return "Unknown";
  }
}

}  // namespace

// An enum with a std::uint8_t base can hold values that have no enumerator. The bounds check turns
// such a value, say 200, into an empty view instead of a read past the table.
std::string_view integrity_issue_kind_name(IntegrityIssueKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kIntegrityIssueKindCount ? kNames[i] : std::string_view();
}

// A kind counts as tampering only if it is listed here; a new one falls to the default and is
// reported as an ordinary error. Merkle and overflow digest mismatches take the default too.
// Changing this list also changes tampered_count().
bool IntegrityIssue::is_tampered() const noexcept {
  switch (kind_) {
    case K::CommitSlotChecksumMismatch:
    case K::CommitSlotMacMismatch:
    case K::CommitSlotDowngrade:
    case K::CommitSlotUnknownFormat:
    case K::CommitSlotUnknownMerkleScheme:
    case K::CommitSlotRollback:
    case K::TableRootDigestMismatch:
    case K::PageTampered:
    case K::ChecksumMismatch:
      return true;
    default:
      return false;
  }
}

// Walks the list on each call rather than keeping a running count, so it stays right when findings
// are appended later. The result is a subset of error_count(), not an addition to it.
std::uint64_t IntegrityReport::tampered_count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& i : issues) n += i.is_tampered() ? 1 : 0;
  return n;
}

// Values are read by position, so each case depends on the order in which the factory for the same
// kind fills n_, h_, text_ and text2_. The numbers all have one type, so a swapped pair still
// compiles and merely prints wrong values. The switch has no default, which lets compilers warn
// about an enumerator that lacks a text.
std::string IntegrityIssue::message() const {
  const auto& n = n_;
  switch (kind_) {
    case K::CommitSlotChecksumMismatch:
      return fmt::format("commit slot {} failed its checksum; its write was torn or altered", n[0]);
    case K::CommitSlotMacMismatch:
      return fmt::format("commit slot {} failed its authentication tag; its contents were altered", n[0]);
    case K::CommitSlotDowngrade:
      return fmt::format("commit slot {} uses the legacy format after V1 became mandatory", n[0]);
    case K::CommitSlotUnknownFormat: return fmt::format("commit slot {} has an unrecognized format marker", n[0]);
    case K::CommitSlotUnknownMerkleScheme:
      return fmt::format("commit slot {} has an unrecognized Merkle-scheme marker", n[0]);
    // The error text is inserted as it was given, without the quoting that table names get.
    case K::PageReadFailed: return fmt::format("{} could not be read: {}", pg(n[0]), text_);
    case K::PageTampered: return fmt::format("{} failed its authentication tag; contents were altered", pg(n[0]));
    case K::ChecksumMismatch:
      return fmt::format("{} failed its checksum; contents were altered or a write was torn", pg(n[0]));
    case K::PageIdMismatch: return fmt::format("physical {} embeds the different id {}", pg(n[0]), pg(n[1]));
    case K::PageTransactionOutOfBounds:
      return fmt::format("{} belongs to future {}, beyond commit {}", pg(n[0]), tx(n[1]), tx(n[2]));
    case K::ReachablePageOutOfBounds:
      return fmt::format("reachable {} lies beyond commit high-water mark {}", pg(n[0]), n[1]);
    // n[1] is the depth recorded for the tree and n[3] the depth at which page n[2] was found.
    // With n = {5, 2, 9, 3}, the tree at page 5 records capacity 2 while page 9 requires depth 3.
    case K::TreeDepthMismatch:
      return fmt::format("tree at {} records walk capacity {}, but {} requires depth {}", pg(n[0]), n[1], pg(n[2]),
                         n[3]);
    // For pairs of digests, h_[0] is the stored or recorded one and h_[1] the recomputed one; the
    // other digest cases below rely on the same order.
    case K::PageMerkleMismatch:
      return fmt::format("{} stores Merkle hash {}, but its contents recompute to {}", pg(n[0]), hex28(h_[0]),
                         hex28(h_[1]));
    case K::SlotMerkleRootMismatch:
      return fmt::format("commit slot stores Merkle root {}, but the default tree recomputes to {}", hex28(h_[0]),
                         hex28(h_[1]));
    case K::PageCountMetadataMismatch:
      return fmt::format("commit slot records total_pages {}, but high_water_mark is {}", n[0], n[1]);
    case K::KeyOrderViolation: return fmt::format("{} has keys out of order at index {}", pg(n[0]), n[1]);
    case K::KeyRangeViolation: return fmt::format("{} has a key outside its parent range at index {}", pg(n[0]), n[1]);
    case K::MalformedPage: return fmt::format("{} has malformed cell metadata: {}", pg(n[0]), text_);
    // The required length is written into the text, so only the length actually found travels in
    // n[2].
    case K::MalformedOverflowReference:
      return fmt::format("{} cell {} stores {} overflow-reference bytes; exactly 8 are required", pg(n[0]), n[1], n[2]);
    case K::OverflowLengthOutOfBounds:
      return fmt::format("{} cell {} declares an overflow value of {} bytes; the maximum is {}", pg(n[0]), n[1], n[2],
                         n[3]);
    case K::OverflowPageDataLengthOutOfBounds:
      return fmt::format("{} declares {} overflow-data bytes; at most {} fit in one page", pg(n[0]), n[1], n[2]);
    case K::OverflowChainLengthMismatch:
      return fmt::format("overflow chain at {} declares {} bytes but contains {}", pg(n[0]), n[1], n[2]);
    case K::OverflowChainPageCountOutOfBounds:
      return fmt::format("overflow chain at {} uses {} pages; at most {} are valid for its declared length", pg(n[0]),
                         n[1], n[2]);
    case K::OverflowDigestMismatch: {
      // A stored digest made up entirely of zero bytes is worded as having no digest, instead of
      // printing 56 zeros. A single non-zero byte selects the text that shows both digests.
      bool zero = true;
      for (auto b : h_[0]) zero = zero && b == 0;
      if (zero)
        return fmt::format("overflow chain at {} has no payload digest; its payload recomputes to {}", pg(n[0]),
                           hex28(h_[1]));
      return fmt::format("overflow chain at {} stores payload digest {}, but its payload recomputes to {}", pg(n[0]),
                         hex28(h_[0]), hex28(h_[1]));
    }
    case K::DuplicatePageRef: return fmt::format("{} is reachable by more than one path", pg(n[0]));
    case K::EntryCountMismatch:
      return fmt::format("the commit slot records {} entries but the tree holds {}", n[0], n[1]);
    // has_name_ decides here, not an empty text_: a table whose name is the empty string still
    // prints as a pair of backticks, while a missing name prints as "with no catalog name". The
    // hash identifies the table in either case.
    case K::NamedTableEntryCountMismatch:
      return fmt::format("named table {} (hash {}) records {} entries but its tree holds {}",
                         has_name_ ? render_table_name(text_) : std::string("with no catalog name"), name_hash(n[0]),
                         n[1], n[2]);
    // The type byte is shown as a word next to the length found. Type 1 with length 8 reads "uses
    // Overflow with 8 bytes", followed by the 20 bytes of Inline data that are required.
    case K::MalformedTableDescriptor:
      return fmt::format("{} uses {} with {} bytes for table descriptor {}; an Inline value of exactly {} bytes is "
                         "required",
                         pg(n[0]), value_type_name(n[1]), n[2], render_table_name(text_), 20);
    case K::InvalidTableDescriptor:
      return fmt::format("{} has an invalid descriptor for table {}: {}", pg(n[0]), render_table_name(text_), text2_);
    case K::NamedTableHashCollision:
      return fmt::format("named tables {} and {} share slot hash {}", render_table_name(text_),
                         render_table_name(text2_), name_hash(n[0]));
    // n[0] and n[1] are positions among the slot's entries, not pages, so they print as plain
    // numbers without pg().
    case K::DuplicateNamedTableSlotHash:
      return fmt::format("named-table slot entries {} and {} repeat hash {}", n[0], n[1], name_hash(n[2]));
    case K::InvalidPageType: return fmt::format("{} is not a {} page", pg(n[0]), text_);
    case K::PendingFreeEntryCountOutOfBounds:
      return fmt::format("{} records {} pending-free entries, but at most {} fit in one page", pg(n[0]), n[1], n[2]);
    case K::PendingFreePageOutOfBounds:
      return fmt::format("pending-free chain page {} lies beyond high-water mark {}", pg(n[0]), n[1]);
    case K::PendingFreeEntryOutOfBounds:
      return fmt::format("{} pending-free entry {} names {}, beyond high-water mark {}", pg(n[0]), n[1], pg(n[2]),
                         n[3]);
    // The lower bound of 1 is part of the text, so the message fits a freeing transaction of 0 as
    // well as one later than the commit in n[3].
    case K::PendingFreeTransactionOutOfBounds:
      return fmt::format("{} pending-free entry {} was freed at {}, outside committed range txn:1..={}", pg(n[0]), n[1],
                         tx(n[2]), tx(n[3]));
    case K::DuplicatePendingFreeEntry:
      return fmt::format("pending-free page {} is listed by both {} and {}", pg(n[0]), pg(n[1]), pg(n[2]));
    case K::PendingFreeEntryStillReachable:
      return fmt::format("pending-free page {} is still reachable in the same commit", pg(n[0]));
    // The wording comes from the io layer; the arguments are the active slot, its transaction and
    // the inactive slot's transaction, as commit_slot_rollback stores them.
    case K::CommitSlotRollback:
      return io::slot_rollback_text(n[0], n[1], n[2]);
    // The recorded digest is only a prefix padded with zeros. Each byte takes two hex digits, so
    // cutting at 2 * kRootDigestPrefixSize drops the padding, which would otherwise look like
    // recorded data. The recomputed digest is shown whole.
    case K::TableRootDigestMismatch:
      return fmt::format("the catalog records a root digest beginning {} for table {}, but its root {} recomputes to {}",
                         hex28(h_[0]).substr(0, 2 * kRootDigestPrefixSize), render_table_name(text_), pg(n[0]),
                         hex28(h_[1]));
    case K::OrphanTrigger: {
      // The cause travels as a number in n_[0], so its enumerator values only need to agree with
      // the cast in orphan_trigger.
      const auto cause = static_cast<OrphanCause>(n_[0]);
      // The two causes that concern views have their own wording; RelationGone and
      // InsteadOfOnTable share the text after this block. The trigger's name is passed twice, once
      // to identify it and once to complete the DROP TRIGGER command.
      if (cause == OrphanCause::BeforeOnView || cause == OrphanCause::AfterOnView) {
        return fmt::format("trigger '{}' is {} trigger on view '{}', which an older build accepted and which never "
                           "fires; remove it with .upgrade or DROP TRIGGER {}",
                           text_, cause == OrphanCause::BeforeOnView ? "a BEFORE" : "an AFTER", text2_, text_);
      }
      return fmt::format("trigger '{}' was left on '{}' by an older build (its view was dropped) and never fires; "
                         "remove it with .upgrade or DROP TRIGGER {}",
                         text_, text2_, text_);
    }
    case K::TableTreeMissing:
      // An empty index name is the marker for the table's own row tree; otherwise text2_ names the
      // index whose tree is absent.
      if (text2_.empty()) return fmt::format("table '{}' is defined but its rows' tree is gone", text_);
      return fmt::format("index '{}' of table '{}' is defined but its tree is gone", text2_, text_);
  }
  // Each case above returns, so this is reached only by a kind_ value with no case, and the
  // message is then empty.
  return {};
}

// ---------------------------------------------------------------------------
// Construction.

#define QV_ISSUE(kind) IntegrityIssue i(K::kind)

// The factories share one pattern: QV_ISSUE declares a local i of the given kind through the
// private constructor, and the values then go into the positions message() reads. Positions left
// alone keep their zero or empty defaults, so findings built from equal values compare equal under
// the defaulted operator==.
IntegrityIssue IntegrityIssue::commit_slot_checksum_mismatch(std::uint64_t slot) {
  QV_ISSUE(CommitSlotChecksumMismatch);
  i.n_[0] = slot;
  return i;
}
IntegrityIssue IntegrityIssue::commit_slot_mac_mismatch(std::uint64_t slot) {
  QV_ISSUE(CommitSlotMacMismatch);
  i.n_[0] = slot;
  return i;
}
IntegrityIssue IntegrityIssue::commit_slot_downgrade(std::uint64_t slot) {
  QV_ISSUE(CommitSlotDowngrade);
  i.n_[0] = slot;
  return i;
}
IntegrityIssue IntegrityIssue::commit_slot_unknown_format(std::uint64_t slot) {
  QV_ISSUE(CommitSlotUnknownFormat);
  i.n_[0] = slot;
  return i;
}
IntegrityIssue IntegrityIssue::commit_slot_unknown_merkle_scheme(std::uint64_t slot) {
  QV_ISSUE(CommitSlotUnknownMerkleScheme);
  i.n_[0] = slot;
  return i;
}
// n_[0] is the active slot's number and the two transactions follow, active before inactive;
// swapping them would reverse what the message says.
IntegrityIssue IntegrityIssue::commit_slot_rollback(std::uint64_t active, TxnId active_txn, TxnId inactive_txn) {
  QV_ISSUE(CommitSlotRollback);
  i.n_[0] = active;
  i.n_[1] = active_txn;
  i.n_[2] = inactive_txn;
  return i;
}
// The caller pads the recorded prefix to a full digest so that it fits h_[0]; message() cuts it
// back. has_name_ tells callers that text() is a table name, although the message for this kind
// does not consult it.
IntegrityIssue IntegrityIssue::table_root_digest_mismatch(std::string name, PageId root, const Hash28& recorded,
                                                         const Hash28& recomputed) {
  QV_ISSUE(TableRootDigestMismatch);
  i.text_ = std::move(name);
  i.has_name_ = true;
  i.n_[0] = root;
  i.h_[0] = recorded;
  i.h_[1] = recomputed;
  return i;
}
// The names are taken by value and moved in, so the finding owns them. Because the cause is kept
// in n_[0], two findings for the same trigger with different causes do not compare equal.
IntegrityIssue IntegrityIssue::orphan_trigger(std::string trigger, std::string relation, OrphanCause cause) {
  QV_ISSUE(OrphanTrigger);
  i.text_ = std::move(trigger);
  i.text2_ = std::move(relation);
  i.n_[0] = static_cast<std::uint64_t>(cause);
  return i;
}
// Leaving out the index argument stores an empty text2_, which is how a missing row tree is told
// from a missing index tree.
IntegrityIssue IntegrityIssue::table_tree_missing(std::string table, std::string index) {
  QV_ISSUE(TableTreeMissing);
  i.text_ = std::move(table);
  i.text2_ = std::move(index);
  return i;
}
// The error is kept as owned text, so the finding stays usable after the error it came from is
// gone.
IntegrityIssue IntegrityIssue::page_read_failed(PageId page, std::string error_text) {
  QV_ISSUE(PageReadFailed);
  i.n_[0] = page;
  i.text_ = std::move(error_text);
  return i;
}
IntegrityIssue IntegrityIssue::page_tampered(PageId page) {
  QV_ISSUE(PageTampered);
  i.n_[0] = page;
  return i;
}
IntegrityIssue IntegrityIssue::checksum_mismatch(PageId page) {
  QV_ISSUE(ChecksumMismatch);
  i.n_[0] = page;
  return i;
}
// The physical id says where the page was read and comes first; the embedded id is what the page
// claims about itself.
IntegrityIssue IntegrityIssue::page_id_mismatch(PageId physical, PageId embedded) {
  QV_ISSUE(PageIdMismatch);
  i.n_[0] = physical;
  i.n_[1] = embedded;
  return i;
}
// For a page 9 stamped with transaction 12 under commit 10, n_ becomes {9, 12, 10}.
IntegrityIssue IntegrityIssue::page_transaction_out_of_bounds(PageId page, TxnId page_txn, TxnId commit_txn) {
  QV_ISSUE(PageTransactionOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = page_txn;
  i.n_[2] = commit_txn;
  return i;
}
// The high-water mark is stored as a plain number and printed that way, unlike the page id before
// it.
IntegrityIssue IntegrityIssue::reachable_page_out_of_bounds(PageId page, std::uint32_t hwm) {
  QV_ISSUE(ReachablePageOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = hwm;
  return i;
}
// This fills all four places of n_, as some factories below also do. A kind that needs a fifth
// number must first enlarge the array in the class.
IntegrityIssue IntegrityIssue::tree_depth_mismatch(PageId root, std::uint16_t recorded, PageId deepest,
                                                   std::uint32_t depth) {
  QV_ISSUE(TreeDepthMismatch);
  i.n_[0] = root;
  i.n_[1] = recorded;
  i.n_[2] = deepest;
  i.n_[3] = depth;
  return i;
}
IntegrityIssue IntegrityIssue::page_merkle_mismatch(PageId page, const Hash28& stored, const Hash28& recomputed) {
  QV_ISSUE(PageMerkleMismatch);
  i.n_[0] = page;
  i.h_[0] = stored;
  i.h_[1] = recomputed;
  return i;
}
// No page is involved, so n_ stays zero; a caller that reads number(0) for this kind must not take
// that 0 for a page id.
IntegrityIssue IntegrityIssue::slot_merkle_root_mismatch(const Hash28& stored, const Hash28& recomputed) {
  QV_ISSUE(SlotMerkleRootMismatch);
  i.h_[0] = stored;
  i.h_[1] = recomputed;
  return i;
}
IntegrityIssue IntegrityIssue::page_count_metadata_mismatch(std::uint32_t total_pages, std::uint32_t hwm) {
  QV_ISSUE(PageCountMetadataMismatch);
  i.n_[0] = total_pages;
  i.n_[1] = hwm;
  return i;
}
IntegrityIssue IntegrityIssue::key_order_violation(PageId page, std::uint64_t index) {
  QV_ISSUE(KeyOrderViolation);
  i.n_[0] = page;
  i.n_[1] = index;
  return i;
}
// The layout is the same as for key_order_violation, so only the kind tells the two findings
// apart.
IntegrityIssue IntegrityIssue::key_range_violation(PageId page, std::uint64_t index) {
  QV_ISSUE(KeyRangeViolation);
  i.n_[0] = page;
  i.n_[1] = index;
  return i;
}
// The detail is printed word for word after the page id, so it should read as the end of a
// sentence.
IntegrityIssue IntegrityIssue::malformed_page(PageId page, std::string detail) {
  QV_ISSUE(MalformedPage);
  i.n_[0] = page;
  i.text_ = std::move(detail);
  return i;
}
IntegrityIssue IntegrityIssue::malformed_overflow_reference(PageId leaf, std::uint64_t cell, std::uint64_t len) {
  QV_ISSUE(MalformedOverflowReference);
  i.n_[0] = leaf;
  i.n_[1] = cell;
  i.n_[2] = len;
  return i;
}
IntegrityIssue IntegrityIssue::overflow_length_out_of_bounds(PageId leaf, std::uint64_t cell, std::uint32_t declared,
                                                             std::uint64_t maximum) {
  QV_ISSUE(OverflowLengthOutOfBounds);
  i.n_[0] = leaf;
  i.n_[1] = cell;
  i.n_[2] = declared;
  i.n_[3] = maximum;
  return i;
}
IntegrityIssue IntegrityIssue::overflow_page_data_length_out_of_bounds(PageId page, std::uint32_t len,
                                                                       std::uint64_t maximum) {
  QV_ISSUE(OverflowPageDataLengthOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = len;
  i.n_[2] = maximum;
  return i;
}
// The declared length is 32-bit but the sum is 64-bit, so a chain holding more than a 32-bit
// length can express is still reported with its true total.
IntegrityIssue IntegrityIssue::overflow_chain_length_mismatch(PageId head, std::uint32_t declared,
                                                              std::uint64_t summed) {
  QV_ISSUE(OverflowChainLengthMismatch);
  i.n_[0] = head;
  i.n_[1] = declared;
  i.n_[2] = summed;
  return i;
}
IntegrityIssue IntegrityIssue::overflow_chain_page_count_out_of_bounds(PageId head, std::uint64_t used,
                                                                       std::uint64_t allowed) {
  QV_ISSUE(OverflowChainPageCountOutOfBounds);
  i.n_[0] = head;
  i.n_[1] = used;
  i.n_[2] = allowed;
  return i;
}
// A stored digest of all zeros is passed on unchanged; message() picks the wording for it.
IntegrityIssue IntegrityIssue::overflow_digest_mismatch(PageId head, const Hash28& stored, const Hash28& recomputed) {
  QV_ISSUE(OverflowDigestMismatch);
  i.n_[0] = head;
  i.h_[0] = stored;
  i.h_[1] = recomputed;
  return i;
}
// Only the page is kept. The paths that lead to it are not recorded, so the finding cannot say
// which references collide.
IntegrityIssue IntegrityIssue::duplicate_page_ref(PageId page) {
  QV_ISSUE(DuplicatePageRef);
  i.n_[0] = page;
  return i;
}
IntegrityIssue IntegrityIssue::entry_count_mismatch(std::uint64_t recorded, std::uint64_t walked) {
  QV_ISSUE(EntryCountMismatch);
  i.n_[0] = recorded;
  i.n_[1] = walked;
  return i;
}
// Without a name, text_ stays empty and has_name_ stays false. Callers should test has_name()
// before using text(), because an empty string may also be a real name.
IntegrityIssue IntegrityIssue::named_table_entry_count_mismatch(std::optional<std::string> name, std::uint32_t hash,
                                                                std::uint64_t recorded, std::uint64_t walked) {
  QV_ISSUE(NamedTableEntryCountMismatch);
  i.has_name_ = name.has_value();
  if (name) i.text_ = std::move(*name);
  i.n_[0] = hash;
  i.n_[1] = recorded;
  i.n_[2] = walked;
  return i;
}
// The type is kept as the raw byte, so a value outside the known types reaches the message
// unchanged and is shown there as "Unknown".
IntegrityIssue IntegrityIssue::malformed_table_descriptor(PageId leaf, std::uint8_t value_type,
                                                          std::uint64_t value_length, std::string name) {
  QV_ISSUE(MalformedTableDescriptor);
  i.n_[0] = leaf;
  i.n_[1] = value_type;
  i.n_[2] = value_length;
  i.text_ = std::move(name);
  i.has_name_ = true;
  return i;
}
// text2_ carries the reason here, not a second table name as in named_table_hash_collision. The
// message escapes the name but prints the reason as given.
IntegrityIssue IntegrityIssue::invalid_table_descriptor(PageId leaf, std::string name, std::string reason) {
  QV_ISSUE(InvalidTableDescriptor);
  i.n_[0] = leaf;
  i.text_ = std::move(name);
  i.text2_ = std::move(reason);
  i.has_name_ = true;
  return i;
}
IntegrityIssue IntegrityIssue::named_table_hash_collision(std::string first, std::string second, std::uint32_t hash) {
  QV_ISSUE(NamedTableHashCollision);
  i.text_ = std::move(first);
  i.text2_ = std::move(second);
  i.n_[0] = hash;
  i.has_name_ = true;
  return i;
}
// The hash goes in n_[2], after the two entry positions, whereas named_table_hash_collision keeps
// it in n_[0]. Code that reads number() must choose the index by kind.
IntegrityIssue IntegrityIssue::duplicate_named_table_slot_hash(std::uint64_t first, std::uint64_t second,
                                                               std::uint32_t hash) {
  QV_ISSUE(DuplicateNamedTableSlotHash);
  i.n_[0] = first;
  i.n_[1] = second;
  i.n_[2] = hash;
  return i;
}
// The expected type is a word placed in the sentence: "leaf" gives "is not a leaf page". The type
// actually found is not kept.
IntegrityIssue IntegrityIssue::invalid_page_type(PageId page, std::string expected) {
  QV_ISSUE(InvalidPageType);
  i.n_[0] = page;
  i.text_ = std::move(expected);
  return i;
}
IntegrityIssue IntegrityIssue::pending_free_entry_count_out_of_bounds(PageId page, std::uint32_t count,
                                                                      std::uint64_t maximum) {
  QV_ISSUE(PendingFreeEntryCountOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = count;
  i.n_[2] = maximum;
  return i;
}
IntegrityIssue IntegrityIssue::pending_free_page_out_of_bounds(PageId page, std::uint32_t hwm) {
  QV_ISSUE(PendingFreePageOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = hwm;
  return i;
}
// Two page ids are stored: the chain page holding the entry in n_[0] and the page that entry names
// in n_[2], with the entry's index between them.
IntegrityIssue IntegrityIssue::pending_free_entry_out_of_bounds(PageId page, std::uint64_t index, PageId freed,
                                                                std::uint32_t hwm) {
  QV_ISSUE(PendingFreeEntryOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = index;
  i.n_[2] = freed;
  i.n_[3] = hwm;
  return i;
}
// The layout follows the previous factory, but n_[2] and n_[3] are transactions here, so message()
// formats them with tx() instead of as a page and a mark.
IntegrityIssue IntegrityIssue::pending_free_transaction_out_of_bounds(PageId page, std::uint64_t index,
                                                                      TxnId freed_by, TxnId commit_txn) {
  QV_ISSUE(PendingFreeTransactionOutOfBounds);
  i.n_[0] = page;
  i.n_[1] = index;
  i.n_[2] = freed_by;
  i.n_[3] = commit_txn;
  return i;
}
// The freed page comes first, then the two chain pages that list it, in the order the caller
// passes them.
IntegrityIssue IntegrityIssue::duplicate_pending_free_entry(PageId freed, PageId first_page, PageId second_page) {
  QV_ISSUE(DuplicatePendingFreeEntry);
  i.n_[0] = freed;
  i.n_[1] = first_page;
  i.n_[2] = second_page;
  return i;
}
IntegrityIssue IntegrityIssue::pending_free_entry_still_reachable(PageId page) {
  QV_ISSUE(PendingFreeEntryStillReachable);
  i.n_[0] = page;
  return i;
}

#undef QV_ISSUE

}  // namespace quorvel::txn
