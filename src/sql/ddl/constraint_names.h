#pragma once
// The names of a table's constraints. Violation messages and the catalog
// listings name a constraint by its name, so within one table a name may
// stand for one constraint only, and never for none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The name the primary key of a table goes by (stored table name).
std::string primary_key_constraint_name(std::string_view table);
// The name a foreign key of `table` goes by: its own, else "<table>_fkey".
std::string foreign_key_constraint_name(std::string_view table, const ForeignKeySchema& fk);

// A RENAME TO gives the primary key the new table's name: refused when
// another constraint of the table already goes by that name.
SqlStatus check_renamed_constraint_names(const TableSchema& table, std::string_view new_name);

// The names, ASCII-lower-cased, that a stored table's constraints go by: its
// primary key's and its named foreign keys and CHECK constraints (table and
// column ones). A UNIQUE constraint is kept as a unique index, which CREATE
// INDEX can make as well and a dump writes so: its name follows the index
// names' rules once stored. A definition stored before names were checked
// may list one twice; only new names are refused.
std::vector<std::string> constraint_names(const TableSchema& table);

// Takes the name of a constraint being declared on `table` (the name as the
// statement has it): one that is empty or already in `taken` (compared
// ASCII case-insensitively) is refused; otherwise it joins `taken`. An
// unnamed constraint (none) takes nothing.
SqlStatus claim_constraint_name(std::vector<std::string>& taken, const std::optional<std::string>& name,
                                std::string_view table);

// The names of the constraints a CREATE TABLE of `table` declares may each
// be used once, the primary key's included, and none may be empty.
SqlStatus check_declared_constraint_names(const CreateTableStmt& stmt, std::string_view table);

// A constraint name of a stored definition that declaring the definition
// again would refuse, and the refusal's text.
struct RefusedConstraintName {
  std::string kind;  // "CHECK constraint" or "foreign key"
  std::string name;  // as stored
  std::string reason;
};
// Claims the constraint names of a stored table in the order its CREATE
// TABLE would (the primary key's first) and takes each refused one (empty,
// or already taken by an earlier constraint) off its constraint, which
// stays, unnamed. A file written before names were checked may hold such
// names; the definition left declares again as it is.
std::vector<RefusedConstraintName> drop_refused_constraint_names(TableSchema::Parts& parts);

}  // namespace quorvel::sql
