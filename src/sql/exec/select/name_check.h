#pragma once
// The names of a user statement checked before any row is read: every column
// reference must name a column that a source in its scope (or an enclosing
// one, or an output alias) provides, a bare name must not be a column of two
// sources of the level that resolves it, and every function call must name a
// known function. A misspelt name then fails on an empty table just as it
// would on the first row, with the same error.
//
// Names are found by the column map's rule (a qualified name reads only its
// own source, or a join's stored name that is its whole text). The check
// only refuses what evaluation would refuse: a source whose columns cannot be
// told without running it (a materialized view, a derived query with computed
// unnamed items) makes every bare name of its scope, and every name qualified
// by it, pass. Table functions and system relations have fixed columns and
// are checked like tables.
#include "sql/values/sql_error.h"

namespace quorvel::sql {

class SchemaCache;
struct Statement;
struct TriggerDef;

SqlStatus check_statement_names(const SchemaCache& schema, const Statement& stmt);

// A stored trigger checked the same way over `schema`, before it ever
// fires: its WHEN condition and every statement of its body, with NEW and
// OLD naming its table's row and its REFERENCING names that table's rows,
// and each INSERT's and UPDATE's target columns and each INSERT's value
// counts as the statement checks them when it runs (a plain view written to
// needs its INSTEAD OF trigger for the write). The error is the one the
// firing would meet.
SqlStatus check_trigger_names(const SchemaCache& schema, const TriggerDef& trigger);

// Installs the check in the session (called once at engine registration).
void register_name_check();

}  // namespace quorvel::sql
