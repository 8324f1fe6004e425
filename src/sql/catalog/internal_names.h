#pragma once
// Names of the internal trees and indexes that DDL creates beside user
// objects, and the checks that keep user names and internal names apart.
// Internal names can coincide for two different user names ("__idx_a_b_c"
// for table a_b, index c and for table a, index b_c): a tree is never shared,
// the second creation is refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

std::string pk_index_name(std::string_view table);                          // "__pk_{}"
std::string fk_index_name(std::string_view table, std::string_view fk);     // "__fk_{}_{}" (name or position)
std::string unique_index_name(std::string_view table, std::uint64_t n);    // "__uq_{}_{}"
std::string index_tree_name(std::string_view table, std::string_view index);  // "__idx_{}_{}"
std::string temp_table_name(std::uint64_t connection, std::string_view name);  // "__temp_{}_{}"

// True for names in the reserved internal form (beginning with "__").
bool is_reserved_name(std::string_view name) noexcept;

// Refuses a user table or index name beginning with "__": Unsupported
// "{kind} name '{name}' is reserved: names beginning with \"__\" are for internal objects".
// `kind` is "table" or "index" (or another object word).
SqlStatus check_user_object_name(std::string_view kind, std::string_view name);

// Before creating an internal tree: refuses a name that an existing tree
// already holds with Unsupported "internal name '{}' is already in use".
// Storage errors are returned as Storage.
SqlStatus ensure_internal_tree_name_free(txn::WriteTxn& txn, std::string_view tree);

}  // namespace quorvel::sql
