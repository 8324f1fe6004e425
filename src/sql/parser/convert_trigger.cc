// CREATE TRIGGER conversion: shape checks, the WHEN condition, and the body
// statements converted exactly as top-level statements, with the body's SQL
// text kept for the catalog (it is parsed again when triggers load).
#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"

namespace quorvel::sql {

// Fills one CreateTriggerStmt in a single pass and returns at the first refusal, so a half-filled
// statement is not handed out. Timing, events and granularity are checked before the WHEN
// condition and the body convert, so their errors win over errors inside those. The condition and
// the body are each stored twice, as a converted tree and as SQL text rendered from the syntax
// tree.
SqlResult<Statement> convert_create_trigger(const ast::CreateTrigger& ct) {
  CreateTriggerStmt out;
  out.name = object_name_to_string(ct.name);
  out.target = object_name_to_string(ct.table);

  if (ct.timing == "BEFORE") out.timing = TriggerTiming::Before;
  else if (ct.timing == "AFTER") out.timing = TriggerTiming::After;
  else if (ct.timing == "INSTEAD OF") out.timing = TriggerTiming::InsteadOf;
  else return std::unexpected(SqlError::parse("CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"));

  if (ct.events.empty())
    return std::unexpected(SqlError::parse("CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"));
  for (const ast::TriggerEvent& ev : ct.events) {
    switch (ev.kind) {
      case ast::TriggerEvent::Kind::Insert: out.events.push_back(TriggerEventKind{TriggerEventKind::Insert{}}); break;
      case ast::TriggerEvent::Kind::Delete: out.events.push_back(TriggerEventKind{TriggerEventKind::Delete{}}); break;
      case ast::TriggerEvent::Kind::Update: {
        TriggerEventKind::Update u;
        // Column names are stored in ASCII lower case; an UPDATE event without columns leaves the
        // list empty.
        for (const ast::Ident& c : ev.columns) u.columns.push_back(ascii_lowercase_string(c.value));
        out.events.push_back(TriggerEventKind{std::move(u)});
        break;
      }
      case ast::TriggerEvent::Kind::Truncate:
        return std::unexpected(SqlError::unsupported("TRUNCATE triggers are not supported"));
    }
  }

  // Only the exact text STATEMENT selects statement granularity; an empty or different text means
  // per row.
  out.granularity = ct.for_each == "STATEMENT" ? TriggerGranularity::ForEachStatement : TriggerGranularity::ForEachRow;
  if (out.timing == TriggerTiming::InsteadOf && out.granularity == TriggerGranularity::ForEachStatement)
    return std::unexpected(SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW"));

  if (!ct.referencing.empty()) {
    TransitionTables t;
    for (const ast::TriggerReferencing& r : ct.referencing) {
      // With NEW or OLD named twice, the later alias replaces the earlier one.
      if (r.is_new) t.new_table_alias = object_name_to_string(r.name);
      else t.old_table_alias = object_name_to_string(r.name);
    }
    out.referencing = std::move(t);
  }

  if (ct.when) {
    auto w = convert_expr(*ct.when);
    if (!w) return std::unexpected(w.error());
    out.when_expr = std::move(*w);
    out.when_sql = ast::to_sql(*ct.when);
  }

  if (!ct.body)
    return std::unexpected(
        SqlError::parse("CREATE TRIGGER body must contain BEGIN ... END or one or more statements"));
  for (const ast::Statement& s : *ct.body) {
    // Converts a temporary copy, since to_sql still needs s intact below.
    auto st = convert_statement(ast::Statement(s));
    if (!st) return std::unexpected(st.error());
    out.body.push_back(std::move(*st));
    // The statement is already pushed, so a size above 1 means text precedes it: two statements
    // give A;B with no trailing semicolon.
    if (out.body.size() > 1) out.body_sql += ";";
    out.body_sql += ast::to_sql(s);
  }
  out.if_not_exists = false;
  return Statement::CreateTrigger{std::move(out)};
}

}  // namespace quorvel::sql
