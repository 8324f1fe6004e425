/*
 * Turns one parsed syntax tree statement into the engine's statement model, or into an error that
 * says what is unsupported or malformed. Control enters at convert_statement, which picks a branch
 * by the type held in the tree's variant; larger kinds go to converters of their own, small ones
 * are built in place. EXPLAIN comes back to the same entry point for its inner statement, and a
 * view's query is rendered to SQL and parsed again. No state is kept between calls, and the first
 * error ends the conversion.
 */
#include "sql/parser/convert.h"

#include <fmt/format.h>

#include "sql/parser/parse.h"

namespace quorvel::sql {

// Only the bytes A to Z change, independent of locale, so the bytes of a multi-byte UTF-8
// character pass through untouched.
std::string ascii_lowercase_string(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Joins the parts with dots, dropping the quotes and keeping the case: the parts S and "T" give
// S.T. An empty name gives an empty string.
std::string object_name_to_string(const ast::ObjectName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i) out.push_back('.');
    out += name[i].value;
  }
  return out;
}

// Each name is folded by its value alone, whatever its quote field says: both Total and "Total"
// become total.
std::vector<std::string> convert_view_columns(const std::vector<ast::Ident>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const ast::Ident& c : columns) out.push_back(ascii_lowercase_string(c.value));
  return out;
}

// A null value means the option was written bare, as in EXPLAIN (ANALYZE), and counts as true.
// Boolean literals, the numbers 1 and 0 and the words on/off, yes/no and true/false in any case
// are accepted; the rest is a parse error.
SqlResult<bool> explain_option_bool(const ast::Ident& name, const ast::Expr* value) {
  if (!value) return true;
  using K = ast::Expr::Kind;
  if (value->kind == K::Literal) {
    if (value->lit.kind == ast::LitKind::Boolean) return value->lit.boolean;
    if (value->lit.kind == ast::LitKind::Number) {
      // Numbers are compared as written text, so only the exact digits 1 and 0 match here; 2
      // matches neither and ends in the error below.
      if (value->lit.text == "1") return true;
      if (value->lit.text == "0") return false;
    }
  }
  // An identifier is taken by its value so that its quotes play no part in the word match; any
  // other expression is rendered, which also gives the error message its text.
  std::string text = value->kind == K::Identifier ? value->ident.value : ast::to_sql(*value);
  std::string low = ascii_lowercase_string(text);
  if (low == "on" || low == "yes" || low == "true") return true;
  if (low == "off" || low == "no" || low == "false") return false;
  return std::unexpected(SqlError::parse(fmt::format("EXPLAIN option {} expects a boolean, got {}", name.value, text)));
}

namespace {

using StatementResult = SqlResult<Statement>;

// Renders the whole statement into the message, so the caller must not have moved anything out of
// it before calling.
std::unexpected<SqlError> refuse_kind(const ast::Statement& s) {
  return std::unexpected(SqlError::unsupported(fmt::format("statement type: {}", ast::to_sql(s))));
}

StatementResult convert_view(const ast::CreateView& v) {
  // Views live in the catalog; a temporary one would silently outlive the session.
  if (v.temporary)
    return std::unexpected(
        SqlError::unsupported(v.materialized ? "CREATE TEMPORARY MATERIALIZED VIEW" : "CREATE TEMPORARY VIEW"));
  // A materialized view keeps only its query: a column list would be lost.
  if (v.materialized && !v.columns.empty())
    return std::unexpected(SqlError::unsupported("CREATE MATERIALIZED VIEW column list"));
  // The rendered text is what both kinds of view store. Parsing it again checks that it reads back
  // as exactly one SELECT, and gives the materialized view its converted query.
  std::string name = object_name_to_string(v.name);
  std::string sql = ast::to_sql(*v.query);
  auto parsed = parse_script(sql, true);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->size() != 1)
    return std::unexpected(SqlError::parse("matview body must be a single SELECT statement"));
  // This points into the parse result, which therefore has to outlive the move of the query
  // further down.
  auto* sel = (*parsed)[0].get_if<Statement::Select>();
  if (!sel) return std::unexpected(SqlError::parse("matview body must be a SELECT statement"));
  if (v.materialized) {
    CreateMatviewStmt m;
    m.name = std::move(name);
    m.select_sql = std::move(sql);
    m.select_parsed = std::move(*sel->query);
    // The tree has no field for a WITH DATA choice, so this is fixed.
    m.with_data = true;
    m.if_not_exists = v.if_not_exists;
    return Statement::CreateMaterializedView{Box<CreateMatviewStmt>(std::move(m))};
  }
  CreateViewStmt c;
  c.name = std::move(name);
  c.sql = std::move(sql);
  c.column_aliases = convert_view_columns(v.columns);
  c.or_replace = v.or_replace;
  c.if_not_exists = v.if_not_exists;
  return Statement::CreateView{std::move(c)};
}

StatementResult convert_drop(const ast::Statement& whole, const ast::Drop& d) {
  const std::string& t = d.object_type;
  // The table has two uses: it holds the message for a drop of several objects, and a null marks
  // an object type with no conversion, such as SCHEMA.
  const char* multi = t == "TABLE"               ? "multi-table DROP"
                      : t == "VIEW"              ? "multi-view DROP"
                      : t == "MATERIALIZED VIEW" ? "multi-matview DROP"
                      : t == "INDEX"             ? "multi-index DROP"
                                                 : nullptr;
  if (!multi) return refuse_kind(whole);
  // Exactly one name gets past this check, which is what makes reading the first element below
  // valid.
  if (d.names.size() != 1) return std::unexpected(SqlError::unsupported(multi));
  std::string name = object_name_to_string(d.names[0]);
  if (t == "TABLE") return Statement::DropTable{DropTableStmt{std::move(name), d.if_exists, d.cascade}};
  if (t == "VIEW") return Statement::DropView{DropViewStmt{std::move(name), d.if_exists, d.cascade}};
  if (t == "MATERIALIZED VIEW")
    return Statement::DropMaterializedView{DropMatviewStmt{std::move(name), d.if_exists, d.cascade}};
  // INDEX is the one type left, as the others have returned and unknown ones were refused above.
  return Statement::DropIndex{DropIndexStmt{std::move(name), d.if_exists}};
}

// CASCADE and IF EXISTS are refused rather than dropped, since the resulting statement is given
// only the table names.
StatementResult convert_truncate(const ast::Truncate& t) {
  if (t.cascade) return std::unexpected(SqlError::unsupported("TRUNCATE CASCADE"));
  if (t.if_exists) return std::unexpected(SqlError::unsupported("TRUNCATE IF EXISTS"));
  if (t.tables.empty()) return std::unexpected(SqlError::parse("TRUNCATE requires at least one table"));
  TruncateStmt out;
  for (const ast::ObjectName& n : t.tables) out.tables.push_back(object_name_to_string(n));
  return Statement::Truncate{std::move(out)};
}

// Takes the node by rvalue because the inner statement is moved out of it; that statement must be
// present, as it is dereferenced without a check.
StatementResult convert_explain(ast::Explain&& e) {
  if (e.verbose) return std::unexpected(SqlError::unsupported("EXPLAIN VERBOSE"));
  if (e.query_plan) return std::unexpected(SqlError::unsupported("EXPLAIN QUERY PLAN"));
  if (e.estimate) return std::unexpected(SqlError::unsupported("EXPLAIN ESTIMATE"));
  if (e.format)
    return std::unexpected(SqlError::unsupported(fmt::format("EXPLAIN FORMAT {}", ast::to_sql(*e.format))));
  // The keyword form supplies the starting value and an ANALYZE entry in the option list replaces
  // it, so (ANALYZE off) yields false.
  bool analyze = e.analyze;
  if (e.options) {
    bool seen = false;
    for (const ast::ExplainOption& o : *e.options) {
      if (ascii_lowercase_string(o.name.value) != "analyze")
        return std::unexpected(SqlError::unsupported(fmt::format("EXPLAIN option {}", o.name.value)));
      // A repeat is an error even when both entries agree, so the order of options can't decide
      // the result.
      if (seen) return std::unexpected(SqlError::parse("EXPLAIN option ANALYZE was specified more than once"));
      seen = true;
      auto b = explain_option_bool(o.name, o.value.get());
      if (!b) return std::unexpected(b.error());
      analyze = *b;
    }
  }
  // The inner statement goes through the full conversion, so anything refused on its own is
  // refused under EXPLAIN with the same error.
  auto inner = convert_statement(std::move(*e.statement));
  if (!inner) return inner;
  return Statement::Explain{Box<Statement>(std::move(*inner)), analyze};
}

StatementResult convert_set_variable(const ast::Statement& whole, const ast::SetVariable& s) {
  std::string name = object_name_to_string(s.name);
  // An empty scope and SESSION both give false here.
  const bool local = s.scope == "LOCAL";
  // The part count matters: a qualified name such as x.work_memory is not this setting and falls
  // through to the refusal.
  if (s.name.size() == 1 && ascii_lowercase_string(name) == "work_memory") {
    if (s.values.size() != 1) return std::unexpected(SqlError::parse("SET work_memory expects exactly one value"));
    auto bytes = convert_set_work_memory(s.values[0]);
    if (!bytes) return std::unexpected(bytes.error());
    return Statement::SetWorkMemory{*bytes, local};
  }
  // The length test spares lowercasing names that cannot match, timezone being 8 letters long.
  if (s.name.size() != 1 || name.size() != 8 || ascii_lowercase_string(name) != "timezone") return refuse_kind(whole);
  if (s.values.size() != 1) return std::unexpected(SqlError::parse("SET TIME ZONE expects exactly one value"));
  // Shares its value conversion with the SET TIME ZONE form, so both spellings end in the same
  // statement.
  auto zone = convert_set_time_zone(s.values[0]);
  if (!zone) return std::unexpected(zone.error());
  return Statement::SetTimezone{std::move(*zone), local};
}

}  // namespace

// The visitor gets a mutable reference into stmt, not a copy, so n and stmt are the same storage.
// The branches that may refuse the whole statement pass stmt along with n, and only read from n
// before doing so.
SqlResult<Statement> convert_statement(ast::Statement&& stmt) {
  return std::visit(
      [&](auto& n) -> StatementResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ast::Query>) {
          auto q = convert_query(n);
          if (!q) return std::unexpected(q.error());
          return Statement::Select{Box<SelectQuery>(std::move(*q))};
        } else if constexpr (std::is_same_v<T, ast::Insert>) {
          return convert_insert(n);
        } else if constexpr (std::is_same_v<T, ast::Update>) {
          return convert_update(n);
        } else if constexpr (std::is_same_v<T, ast::Delete>) {
          return convert_delete(n);
        } else if constexpr (std::is_same_v<T, ast::CreateTable>) {
          return convert_create_table(n);
        } else if constexpr (std::is_same_v<T, ast::CreateIndex>) {
          return convert_create_index(n);
        } else if constexpr (std::is_same_v<T, ast::AlterTable>) {
          return convert_alter_table(n);
        } else if constexpr (std::is_same_v<T, ast::CreateTrigger>) {
          return convert_create_trigger(n);
        } else if constexpr (std::is_same_v<T, ast::CreateView>) {
          return convert_view(n);
        } else if constexpr (std::is_same_v<T, ast::Drop>) {
          return convert_drop(stmt, n);
        } else if constexpr (std::is_same_v<T, ast::DropTrigger>) {
          DropTriggerStmt d;
          d.name = object_name_to_string(n.name);
          if (n.table) d.table = object_name_to_string(*n.table);
          d.if_exists = n.if_exists;
          return Statement::DropTrigger{std::move(d)};
        } else if constexpr (std::is_same_v<T, ast::Truncate>) {
          return convert_truncate(n);
        } else if constexpr (std::is_same_v<T, ast::StartTransaction>) {
          // The last access mode in the list wins: READ ONLY followed by READ WRITE gives
          // ReadWrite. Other mode texts leave the value as it is.
          TxnAccessMode mode = TxnAccessMode::Default;
          for (const std::string& m : n.modes) {
            if (m == "READ ONLY")
              mode = TxnAccessMode::ReadOnly;
            else if (m == "READ WRITE")
              mode = TxnAccessMode::ReadWrite;
          }
          return Statement::Begin{mode};
        } else if constexpr (std::is_same_v<T, ast::Commit>) {
          if (n.chain) return std::unexpected(SqlError::unsupported("COMMIT AND CHAIN"));
          return Statement::Commit{};
        } else if constexpr (std::is_same_v<T, ast::Rollback>) {
          if (n.chain) return std::unexpected(SqlError::unsupported("ROLLBACK AND CHAIN"));
          // Savepoint names are folded to lower case here and in the two branches below, so
          // SAVEPOINT A is found by ROLLBACK TO a. The folding must stay the same in all three.
          if (n.savepoint) return Statement::RollbackTo{ascii_lowercase_string(n.savepoint->value)};
          return Statement::Rollback{};
        } else if constexpr (std::is_same_v<T, ast::Savepoint>) {
          return Statement::Savepoint{ascii_lowercase_string(n.name.value)};
        } else if constexpr (std::is_same_v<T, ast::ReleaseSavepoint>) {
          return Statement::ReleaseSavepoint{ascii_lowercase_string(n.name.value)};
        } else if constexpr (std::is_same_v<T, ast::Explain>) {
          // The move leaves stmt without its inner statement, so stmt must not be rendered after
          // this call.
          return convert_explain(std::move(n));
        } else if constexpr (std::is_same_v<T, ast::SetTimeZone>) {
          auto zone = convert_set_time_zone(n.value);
          if (!zone) return std::unexpected(zone.error());
          return Statement::SetTimezone{std::move(*zone), n.local};
        } else if constexpr (std::is_same_v<T, ast::SetVariable>) {
          return convert_set_variable(stmt, n);
        } else {
          // Only OtherStatement gets here now. A type added to the variant without its own branch
          // would still compile and be refused at run time.
          return refuse_kind(stmt);
        }
      },
      stmt.node);
}

}  // namespace quorvel::sql
