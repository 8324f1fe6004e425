#pragma once
// The integrity check: verifies both commit slots of the file header and
// walks everything a slot reaches (default tree, catalog, named tables,
// overflow chains, pending-free chain), reading every page straight from the
// file. Findings are data: each is an IntegrityIssue of one of 38 kinds with a
// fixed message and tamper flag. The check fails only when it cannot run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/db_error.h"
#include "core/ids.h"
#include "io/file_header.h"
#include "page/digest.h"
#include "txn/page_executor.h"

namespace quorvel::crypto {
class PageCipher;
}
namespace quorvel::io {
class PageIo;
}

namespace quorvel::txn {

class TxnManager;

using core::DbResult;
using core::PageId;
using core::TxnId;

using Hash28 = page::MerkleDigest;

enum class IntegrityIssueKind : std::uint8_t {
  CommitSlotChecksumMismatch = 0,
  CommitSlotMacMismatch,
  CommitSlotDowngrade,
  CommitSlotUnknownFormat,
  CommitSlotUnknownMerkleScheme,
  PageReadFailed,
  PageTampered,
  ChecksumMismatch,
  PageIdMismatch,
  PageTransactionOutOfBounds,
  ReachablePageOutOfBounds,
  TreeDepthMismatch,
  PageMerkleMismatch,
  SlotMerkleRootMismatch,
  PageCountMetadataMismatch,
  KeyOrderViolation,
  KeyRangeViolation,
  MalformedPage,
  MalformedOverflowReference,
  OverflowLengthOutOfBounds,
  OverflowPageDataLengthOutOfBounds,
  OverflowChainLengthMismatch,
  OverflowChainPageCountOutOfBounds,
  OverflowDigestMismatch,
  DuplicatePageRef,
  EntryCountMismatch,
  NamedTableEntryCountMismatch,
  MalformedTableDescriptor,
  InvalidTableDescriptor,
  NamedTableHashCollision,
  DuplicateNamedTableSlotHash,
  InvalidPageType,
  PendingFreeEntryCountOutOfBounds,
  PendingFreePageOutOfBounds,
  PendingFreeEntryOutOfBounds,
  PendingFreeTransactionOutOfBounds,
  DuplicatePendingFreeEntry,
  PendingFreeEntryStillReachable,
  CommitSlotRollback,
  TableRootDigestMismatch,
  OrphanTrigger,
  TableTreeMissing,
};
inline constexpr int kIntegrityIssueKindCount = 42;

// The stable snake_case name ("commit_slot_mac_mismatch", ...).
std::string_view integrity_issue_kind_name(IntegrityIssueKind kind) noexcept;

// One finding: its kind and that kind's values. Numbers are kept in message
// order in `n`; hashes in `h`; owned texts (error text, table names, fixed
// detail texts) in `text` and `text2`.
class IntegrityIssue {
 public:
  IntegrityIssueKind kind() const noexcept { return kind_; }
  bool is_tampered() const noexcept;
  std::string message() const;
  std::uint64_t number(int i) const noexcept { return n_[i]; }
  const Hash28& hash(int i) const noexcept { return h_[i]; }
  const std::string& text() const noexcept { return text_; }
  const std::string& text2() const noexcept { return text2_; }
  bool has_name() const noexcept { return has_name_; }
  bool operator==(const IntegrityIssue&) const = default;

  static IntegrityIssue commit_slot_checksum_mismatch(std::uint64_t slot);
  static IntegrityIssue commit_slot_mac_mismatch(std::uint64_t slot);
  static IntegrityIssue commit_slot_downgrade(std::uint64_t slot);
  static IntegrityIssue commit_slot_unknown_format(std::uint64_t slot);
  static IntegrityIssue commit_slot_unknown_merkle_scheme(std::uint64_t slot);
  static IntegrityIssue commit_slot_rollback(std::uint64_t active, TxnId active_txn, TxnId inactive_txn);
  // `recorded` holds the catalog's digest prefix, zero-padded.
  static IntegrityIssue table_root_digest_mismatch(std::string name, PageId root, const Hash28& recorded,
                                                   const Hash28& recomputed);
  // A trigger that never fires, left by an older build: its relation is gone,
  // or it is of a kind its relation cannot have (an INSTEAD OF trigger on a
  // table, left by a DROP VIEW; a BEFORE or AFTER trigger on a view, which
  // an older CREATE TRIGGER accepted).
  enum class OrphanCause : std::uint8_t { RelationGone, InsteadOfOnTable, BeforeOnView, AfterOnView };
  static IntegrityIssue orphan_trigger(std::string trigger, std::string relation,
                                       OrphanCause cause = OrphanCause::RelationGone);
  // A table the SQL catalog defines whose tree (its rows', or with `index`
  // that index's) the file does not hold.
  static IntegrityIssue table_tree_missing(std::string table, std::string index = {});
  static IntegrityIssue page_read_failed(PageId page, std::string error_text);
  static IntegrityIssue page_tampered(PageId page);
  static IntegrityIssue checksum_mismatch(PageId page);
  static IntegrityIssue page_id_mismatch(PageId physical, PageId embedded);
  static IntegrityIssue page_transaction_out_of_bounds(PageId page, TxnId page_txn, TxnId commit_txn);
  static IntegrityIssue reachable_page_out_of_bounds(PageId page, std::uint32_t high_water_mark);
  static IntegrityIssue tree_depth_mismatch(PageId root, std::uint16_t recorded, PageId deepest, std::uint32_t depth);
  static IntegrityIssue page_merkle_mismatch(PageId page, const Hash28& stored, const Hash28& recomputed);
  static IntegrityIssue slot_merkle_root_mismatch(const Hash28& stored, const Hash28& recomputed);
  static IntegrityIssue page_count_metadata_mismatch(std::uint32_t total_pages, std::uint32_t high_water_mark);
  static IntegrityIssue key_order_violation(PageId page, std::uint64_t index);
  static IntegrityIssue key_range_violation(PageId page, std::uint64_t index);
  static IntegrityIssue malformed_page(PageId page, std::string detail);
  static IntegrityIssue malformed_overflow_reference(PageId leaf, std::uint64_t cell, std::uint64_t value_length);
  static IntegrityIssue overflow_length_out_of_bounds(PageId leaf, std::uint64_t cell, std::uint32_t declared,
                                                      std::uint64_t maximum);
  static IntegrityIssue overflow_page_data_length_out_of_bounds(PageId page, std::uint32_t data_length,
                                                                std::uint64_t maximum);
  static IntegrityIssue overflow_chain_length_mismatch(PageId head, std::uint32_t declared, std::uint64_t summed);
  static IntegrityIssue overflow_chain_page_count_out_of_bounds(PageId head, std::uint64_t used, std::uint64_t allowed);
  static IntegrityIssue overflow_digest_mismatch(PageId head, const Hash28& stored, const Hash28& recomputed);
  static IntegrityIssue duplicate_page_ref(PageId page);
  static IntegrityIssue entry_count_mismatch(std::uint64_t recorded, std::uint64_t walked);
  static IntegrityIssue named_table_entry_count_mismatch(std::optional<std::string> name, std::uint32_t hash,
                                                         std::uint64_t recorded, std::uint64_t walked);
  static IntegrityIssue malformed_table_descriptor(PageId leaf, std::uint8_t value_type, std::uint64_t value_length,
                                                   std::string name);
  static IntegrityIssue invalid_table_descriptor(PageId leaf, std::string name, std::string reason);
  static IntegrityIssue named_table_hash_collision(std::string first, std::string second, std::uint32_t hash);
  static IntegrityIssue duplicate_named_table_slot_hash(std::uint64_t first, std::uint64_t second, std::uint32_t hash);
  static IntegrityIssue invalid_page_type(PageId page, std::string expected);
  static IntegrityIssue pending_free_entry_count_out_of_bounds(PageId page, std::uint32_t count, std::uint64_t maximum);
  static IntegrityIssue pending_free_page_out_of_bounds(PageId page, std::uint32_t high_water_mark);
  static IntegrityIssue pending_free_entry_out_of_bounds(PageId page, std::uint64_t index, PageId freed,
                                                         std::uint32_t high_water_mark);
  static IntegrityIssue pending_free_transaction_out_of_bounds(PageId page, std::uint64_t index, TxnId freed_by,
                                                               TxnId commit_txn);
  static IntegrityIssue duplicate_pending_free_entry(PageId freed, PageId first_page, PageId second_page);
  static IntegrityIssue pending_free_entry_still_reachable(PageId page);

 private:
  explicit IntegrityIssue(IntegrityIssueKind k) : kind_(k) {}

  IntegrityIssueKind kind_;
  bool has_name_ = false;
  std::uint64_t n_[4] = {0, 0, 0, 0};
  Hash28 h_[2] = {};
  std::string text_;
  std::string text2_;
};

struct IntegrityReport {
  std::vector<IntegrityIssue> issues;  // in the order found
  std::uint64_t pages_checked = 0;

  std::uint64_t error_count() const noexcept { return issues.size(); }
  std::uint64_t tampered_count() const noexcept;
  bool is_ok() const noexcept { return issues.empty(); }
};

// Page verification is handed to a PageBatchExecutor in batches; the report
// does not depend on how the calls are scheduled.

// What the check needs of an open file.
struct IntegritySource {
  io::PageIo* io = nullptr;
  const crypto::PageCipher* cipher = nullptr;
  std::span<const std::uint8_t, 32> slot_mac_key;
  bool v1_required = false;  // the manager's latch: V1 slots are mandatory
  // The single-writer flag: claimed for the whole check.
  std::function<bool()> claim_writer;
  std::function<void()> release_writer;
};

// Interrupted, WriteTransactionActive, or the header's read and format
// errors; every other problem is a finding of the report.
DbResult<IntegrityReport> run_integrity_check(const IntegritySource& source, const core::CancelToken* cancel,
                                              const PageBatchExecutor* executor = nullptr);

// The check over an open manager's file. When the pages are sound, the
// catalog check registered by the SQL layer adds its findings.
DbResult<IntegrityReport> integrity_check(TxnManager& manager, const core::CancelToken* cancel,
                                          const PageBatchExecutor* executor = nullptr);

// Findings about the catalog's records, which only the SQL layer can read;
// a catalog that cannot be read adds none (the page check reports why).
using CatalogIntegrityCheck = void (*)(TxnManager& manager, std::vector<IntegrityIssue>& issues);
void set_catalog_integrity_check(CatalogIntegrityCheck check) noexcept;

bool named_table_entries_equal(std::span<const io::NamedTableEntry> a, std::span<const io::NamedTableEntry> b) noexcept;

}  // namespace quorvel::txn
