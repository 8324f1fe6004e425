#pragma once
// The parent-key cache of the write transaction: for each parent table the
// last primary key a foreign-key probe confirmed to exist there. A run of
// child rows that reference the same parent row then reads the parent once.
//
// The entry of a table is only true while the table is unchanged: every
// write to a table drops its entry, and returning to a savepoint drops them
// all (the rows the entries vouch for may be among those taken back).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_error.h"

namespace quorvel::txn {

class ParentKeyCache {
 public:
  // Whether `key` is the last key confirmed in `table`.
  bool holds(std::string_view table, std::span<const std::uint8_t> key) const noexcept;
  // Makes `key` the last key confirmed in `table`; the entry's buffers are
  // reused, so a run of records allocates nothing.
  void record(std::string_view table, std::span<const std::uint8_t> key);
  // Drops the entry of `table`; nothing happens when the cache is empty.
  void forget(std::string_view table) noexcept {
    if (live_ != 0) forget_entry(table);
  }
  // Drops every entry.
  void clear() noexcept;
  bool empty() const noexcept { return live_ == 0; }

  // Parent lookups that went to the tree (misses), for tests and diagnostics.
  std::uint64_t tree_lookups() const noexcept { return tree_lookups_; }
  void count_tree_lookup() noexcept { ++tree_lookups_; }

 private:
  void forget_entry(std::string_view table) noexcept;

  struct Entry {
    std::string table;
    std::vector<std::uint8_t> key;
    bool live = false;
  };
  // One entry per parent table ever probed; few, so searched in order.
  std::vector<Entry> entries_;
  std::size_t live_ = 0;
  std::uint64_t tree_lookups_ = 0;
};

}  // namespace quorvel::txn
