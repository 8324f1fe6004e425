#include "sql/ddl/constraint_names.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::sql {

std::string primary_key_constraint_name(std::string_view table) { return fmt::format("{}_pkey", table); }

std::string foreign_key_constraint_name(std::string_view table, const ForeignKeySchema& fk) {
  return fk.name ? *fk.name : fmt::format("{}_fkey", table);
}

// The primary key's name is not stored but follows the table, so a rename
// that would give it a name another constraint holds is refused rather than
// naming either anew: the other's name is the user's own, and every reader
// of a stored definition (listings, messages, dumps) takes the key's name
// from the table's.
SqlStatus check_renamed_constraint_names(const TableSchema& table, std::string_view new_name) {
  const std::string key = ascii_lowercase(primary_key_constraint_name(new_name));
  std::vector<std::string> names = constraint_names(table);
  for (auto it = names.begin() + 1; it != names.end(); ++it) {
    if (*it != key) continue;
    return sql_fail(SqlError::unsupported(
        fmt::format("cannot rename table '{}' to '{}': its constraint '{}' would share its name with the primary key",
                    table.name(), new_name, key)));
  }
  return {};
}

std::vector<std::string> constraint_names(const TableSchema& table) {
  std::vector<std::string> out{ascii_lowercase(primary_key_constraint_name(table.name()))};
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    if (fk.name) out.push_back(ascii_lowercase(*fk.name));
  }
  for (const TableCheckConstraint& c : table.check_constraints()) {
    if (c.name) out.push_back(ascii_lowercase(*c.name));
  }
  for (const ColumnSpec& c : table.columns()) {
    if (c.check_name) out.push_back(ascii_lowercase(*c.check_name));
  }
  return out;
}

namespace {

// The refusals of claim_constraint_name, without taking the name.
SqlStatus check_new_constraint_name(const std::vector<std::string>& taken, const std::optional<std::string>& name,
                                    std::string_view table) {
  if (!name) return {};
  if (name->empty()) return sql_fail(SqlError::unsupported("constraint name cannot be empty"));
  if (std::find(taken.begin(), taken.end(), ascii_lowercase(*name)) != taken.end()) {
    return sql_fail(
        SqlError::unsupported(fmt::format("constraint '{}' for table '{}' already exists", *name, table)));
  }
  return {};
}

}  // namespace

SqlStatus claim_constraint_name(std::vector<std::string>& taken, const std::optional<std::string>& name,
                                std::string_view table) {
  if (auto r = check_new_constraint_name(taken, name, table); !r) return r;
  if (name) taken.push_back(ascii_lowercase(*name));
  return {};
}

namespace {

// The named constraints of a definition other than its UNIQUE ones, in the
// order a CREATE TABLE claims their names: column CHECKs, table CHECKs,
// foreign keys. `visit` takes each name (the optional field itself) and may
// stop the walk with an error.
template <class Columns, class Checks, class Keys, class Visit>
SqlStatus for_each_constraint_name(Columns& columns, Checks& checks, Keys& keys, Visit visit) {
  for (auto& c : columns) {
    if (auto r = visit(c.check_name, "CHECK constraint"); !r) return r;
  }
  for (auto& c : checks) {
    if (auto r = visit(c.name, "CHECK constraint"); !r) return r;
  }
  for (auto& f : keys) {
    if (auto r = visit(f.name, "foreign key"); !r) return r;
  }
  return {};
}

}  // namespace

SqlStatus check_declared_constraint_names(const CreateTableStmt& stmt, std::string_view table) {
  std::vector<std::string> taken{ascii_lowercase(primary_key_constraint_name(table))};
  auto claim = [&](const std::optional<std::string>& name, std::string_view) {
    return claim_constraint_name(taken, name, table);
  };
  if (auto r = for_each_constraint_name(stmt.columns, stmt.check_constraints, stmt.foreign_keys, claim); !r) return r;
  // Two UNIQUE constraints of one name are left to their backing indexes:
  // over the same columns the second is the first, over others its index
  // name is refused.
  for (const UniqueIndexDef& u : stmt.unique_indices) {
    if (auto r = check_new_constraint_name(taken, u.name, table); !r) return r;
  }
  return {};
}

std::vector<RefusedConstraintName> drop_refused_constraint_names(TableSchema::Parts& parts) {
  std::vector<RefusedConstraintName> refused;
  std::vector<std::string> taken{ascii_lowercase(primary_key_constraint_name(parts.name))};
  auto claim = [&](std::optional<std::string>& name, std::string_view kind) -> SqlStatus {
    if (auto r = claim_constraint_name(taken, name, parts.name); !r) {
      refused.push_back({std::string(kind), *name, r.error().text()});
      name.reset();
    }
    return {};
  };
  (void)for_each_constraint_name(parts.columns, parts.check_constraints, parts.foreign_keys, claim);
  return refused;
}

}  // namespace quorvel::sql
