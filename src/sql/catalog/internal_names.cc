/*
 * Builds the names of internal trees and indexes from user names, and provides two checks: one
 * refuses user names in the reserved form, the other refuses an internal name already taken.
 */
#include "sql/catalog/internal_names.h"

#include <fmt/format.h>

#include "txn/write_txn.h"

namespace quorvel::sql {

std::string pk_index_name(std::string_view table) { return fmt::format("__pk_{}", table); }
std::string fk_index_name(std::string_view table, std::string_view fk) { return fmt::format("__fk_{}_{}", table, fk); }
std::string unique_index_name(std::string_view table, std::uint64_t n) { return fmt::format("__uq_{}_{}", table, n); }
std::string index_tree_name(std::string_view table, std::string_view index) {
  return fmt::format("__idx_{}_{}", table, index);
}
std::string temp_table_name(std::uint64_t connection, std::string_view name) {
  return fmt::format("__temp_{}_{}", connection, name);
}

// Every name built above starts with this prefix, so a user name that passes the check cannot
// equal one of them.
bool is_reserved_name(std::string_view name) noexcept { return name.starts_with("__"); }

SqlStatus check_user_object_name(std::string_view kind, std::string_view name) {
  if (!is_reserved_name(name)) return {};
  return sql_fail(SqlError::unsupported(
      fmt::format("{} name '{}' is reserved: names beginning with \"__\" are for internal objects", kind, name)));
}

SqlStatus ensure_internal_tree_name_free(txn::WriteTxn& txn, std::string_view tree) {
  // Two layers are tested: the outer result fails on a storage error, and the inner optional holds
  // a value when the tree exists.
  auto v = txn.table_version(tree);
  if (!v) return sql_fail(SqlError::storage(std::move(v.error())));
  if (v->has_value()) return sql_fail(SqlError::unsupported(fmt::format("internal name '{}' is already in use", tree)));
  return {};
}

}  // namespace quorvel::sql
