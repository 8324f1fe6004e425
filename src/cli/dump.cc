#include "cli/dump.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "cli/execute.h"
#include "cli/format.h"
#include "cli/script_input.h"
#include "database/database.h"
#include "fmt/format.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/constraint_names.h"
#include "sql/ddl/column_refs.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/triggers.h"
#include "sql/ddl/views.h"
#include "sql/eval/civil.h"
#include "sql/exec/dml/insert_shape.h"
#include "sql/exec/scan/scan_table.h"
#include "sql/exec/select/query_columns.h"
#include "sql/fts/values.h"
#include "sql/parser/parse.h"
#include "sql/session/handlers.h"
#include "sql/session/session_state.h"
#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/text_render.h"
#include "sync/apply.h"
#include "sql/values/utf8.h"
#include "txn/read_txn.h"

namespace quorvel::cli {

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

void append_shortest_float(std::string& out, float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

// The dump goes out in large pieces: a write per row would dominate a big dump.
class DumpSink {
 public:
  explicit DumpSink(TextWriter& w) : w_(w) {}
  std::string& buf() { return buf_; }
  std::expected<void, core::IoError> maybe_flush() {
    if (buf_.size() < (1u << 16)) return {};
    return flush();
  }
  std::expected<void, core::IoError> flush() {
    auto r = w_.write(buf_);
    buf_.clear();
    return r;
  }

 private:
  TextWriter& w_;
  std::string buf_;
};

const char* fk_action_text(sql::FkAction a) {
  switch (a) {
    case sql::FkAction::NoAction: return "NO ACTION";
    case sql::FkAction::Restrict: return "RESTRICT";
    case sql::FkAction::Cascade: return "CASCADE";
    case sql::FkAction::SetNull: return "SET NULL";
    case sql::FkAction::SetDefault: return "SET DEFAULT";
  }
  return "NO ACTION";
}

const char* collation_name(sql::Collation c) {
  switch (c) {
    case sql::Collation::NoCase: return "NOCASE";
    case sql::Collation::Rtrim: return "RTRIM";
    default: return nullptr;
  }
}

std::string column_list(const sql::TableSchema& t, std::span<const std::uint16_t> cols) {
  std::string s;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) s += ", ";
    s += quote_identifier(t.columns()[cols[i]].shown_name());
  }
  return s;
}

std::string key_column_list(const sql::TableSchema& t, const sql::IndexDef& ix) {
  std::string s;
  for (std::size_t i = 0; i < ix.key_parts.size(); ++i) {
    if (i > 0) s += ", ";
    s += quote_identifier(t.columns()[ix.key_parts[i].column].shown_name());
  }
  return s;
}

// A unique index that comes back as a UNIQUE constraint of the CREATE TABLE:
// the indexes that UNIQUE constraints made themselves ("__uq_..."), which no
// CREATE INDEX may name.
bool written_as_constraint(const sql::IndexDef& ix) { return ix.unique && ix.name.starts_with("__uq_"); }

// "[CONSTRAINT name] FOREIGN KEY (...) REFERENCES ..." as declared.
std::string foreign_key_clause(const sql::TableSchema& t, const sql::ForeignKeySchema& fk) {
  std::string s;
  if (fk.name) s += "CONSTRAINT " + quote_identifier(*fk.name) + " ";
  s += "FOREIGN KEY (" + column_list(t, fk.columns) + ") REFERENCES " + quote_identifier(fk.foreign_table);
  if (!fk.referred_columns.empty()) {
    s += " (";
    for (std::size_t i = 0; i < fk.referred_columns.size(); ++i) {
      if (i > 0) s += ", ";
      s += quote_identifier(fk.referred_columns[i]);
    }
    s += ")";
  }
  if (fk.on_delete != sql::FkAction::NoAction) s += fmt::format(" ON DELETE {}", fk_action_text(fk.on_delete));
  if (fk.on_update != sql::FkAction::NoAction) s += fmt::format(" ON UPDATE {}", fk_action_text(fk.on_update));
  if (fk.deferrable) s += fk.initially_deferred ? " DEFERRABLE INITIALLY DEFERRED" : " DEFERRABLE";
  return s;
}

// The whole definition, so that the table reads back as it was, with its
// first `inline_keys` foreign keys (the others are added after the rows).
std::string full_table_ddl(const sql::TableSchema& t, std::size_t inline_keys) {
  std::string s = "CREATE TABLE " + quote_identifier(t.name()) + " (";
  bool first = true;
  auto item = [&]() -> std::string& {
    s += first ? "\n  " : ",\n  ";
    first = false;
    return s;
  };
  for (const auto& c : t.columns()) {
    item() += quote_identifier(c.name) + " " + c.data_type.to_string();
    if (!c.nullable) s += " NOT NULL";
    if (const char* coll = collation_name(c.key_collation)) s += fmt::format(" COLLATE {}", coll);
    if (c.default_sql) s += " DEFAULT (" + *c.default_sql + ")";
    if (c.is_generated() && c.generated_sql)
      s += " GENERATED ALWAYS AS (" + *c.generated_sql + ")" +
           (c.generated_kind == sql::GeneratedKind::Stored ? " STORED" : " VIRTUAL");
    if (c.check_sql) {
      if (c.check_name) s += " CONSTRAINT " + quote_identifier(*c.check_name);
      s += " CHECK (" + *c.check_sql + ")";
    }
  }
  if (!t.primary_key().empty()) item() += "PRIMARY KEY (" + column_list(t, t.primary_key()) + ")";
  // An unnamed constraint's index is named by its place among the statement's
  // UNIQUE constraints; one whose name that place would not give again keeps
  // it by naming it.
  std::size_t place = 0;
  for (const auto& ix : t.indexes()) {
    if (!written_as_constraint(ix)) continue;
    item();
    if (sql::ascii_lowercase(ix.name) != sql::unique_index_name(t.name(), place))
      s += "CONSTRAINT " + quote_identifier(ix.name) + " ";
    s += "UNIQUE (" + key_column_list(t, ix) + ")";
    ++place;
  }
  for (const auto& ck : t.check_constraints()) {
    item();
    if (ck.name) s += "CONSTRAINT " + quote_identifier(*ck.name) + " ";
    s += "CHECK (" + ck.sql + ")";
  }
  for (std::size_t k = 0; k < inline_keys; ++k) item() += foreign_key_clause(t, t.foreign_keys()[k]);
  s += "\n)";
  if (t.strict()) s += " STRICT";
  s += ";\n";
  return s;
}

std::string index_ddl(const sql::TableSchema& t, const sql::IndexDef& ix) {
  std::string s = fmt::format("CREATE {}INDEX {} ON {}", ix.unique ? "UNIQUE " : "", quote_identifier(ix.name),
                              quote_identifier(t.name()));
  switch (ix.kind) {
    case sql::IndexKind::BTree: break;
    case sql::IndexKind::Gin: s += " USING gin"; break;
    case sql::IndexKind::Fts: s += " USING fts"; break;
    case sql::IndexKind::Ann: s += " USING ann"; break;
  }
  s += " (";
  for (std::size_t i = 0; i < ix.key_parts.size(); ++i) {
    if (i > 0) s += ", ";
    const auto& p = ix.key_parts[i];
    if (p.is_expression()) {
      s += "(" + p.sql + ")";
    } else {
      s += quote_identifier(t.columns()[p.column].shown_name());
      if (const char* coll = collation_name(p.collation);
          coll != nullptr && p.collation != t.columns()[p.column].key_collation)
        s += fmt::format(" COLLATE {}", coll);
    }
  }
  s += ")";
  switch (ix.kind) {
    case sql::IndexKind::BTree: break;
    case sql::IndexKind::Gin:
      if (ix.gin_opclass() == sql::GinOpclass::JsonbPathOps) s += " WITH (ops = 'jsonb_path_ops')";
      break;
    case sql::IndexKind::Fts: s += ix.fts_config_id() == 0 ? " WITH (config = 'simple')" : " WITH (config = 'english')"; break;
    case sql::IndexKind::Ann: {
      static const char* kMetric[] = {"l2", "inner", "cosine"};
      s += fmt::format(" WITH (metric = '{}'", kMetric[std::min<int>(ix.option, 2)]);
      if (!ix.ann_filter_cols.empty()) {
        std::string cols;
        for (auto c : ix.ann_filter_cols) {
          if (!cols.empty()) cols += ",";
          cols += t.columns()[c].shown_name();
        }
        s += ", filters = ";
        append_quoted(s, cols);
      }
      s += ")";
      break;
    }
  }
  if (ix.predicate_sql) s += " WHERE " + *ix.predicate_sql;
  s += ";\n";
  return s;
}

std::string trigger_ddl(const sql::TriggerDef& tr) {
  static const char* kTiming[] = {"BEFORE", "AFTER", "INSTEAD OF"};
  std::string s = fmt::format("CREATE TRIGGER {} {} ", quote_identifier(tr.name), kTiming[static_cast<int>(tr.timing)]);
  for (std::size_t i = 0; i < tr.events.size(); ++i) {
    if (i > 0) s += " OR ";
    const auto& ev = tr.events[i];
    switch (ev.kind) {
      case sql::TriggerEvent::Kind::Insert: s += "INSERT"; break;
      case sql::TriggerEvent::Kind::Delete: s += "DELETE"; break;
      case sql::TriggerEvent::Kind::Update:
        s += "UPDATE";
        for (std::size_t k = 0; k < ev.columns.size(); ++k) s += (k == 0 ? " OF " : ", ") + quote_identifier(ev.columns[k]);
        break;
    }
  }
  s += " ON " + quote_identifier(tr.table);
  if (tr.referencing && (tr.referencing->new_table_alias || tr.referencing->old_table_alias)) {
    s += " REFERENCING";
    if (tr.referencing->new_table_alias) s += " NEW TABLE AS " + quote_identifier(*tr.referencing->new_table_alias);
    if (tr.referencing->old_table_alias) s += " OLD TABLE AS " + quote_identifier(*tr.referencing->old_table_alias);
  }
  s += tr.granularity == sql::TriggerGranularity::ForEachRow ? " FOR EACH ROW" : " FOR EACH STATEMENT";
  if (tr.when_sql) s += " WHEN (" + *tr.when_sql + ")";
  s += " BEGIN " + tr.body_sql + "; END;\n";
  return s;
}

// The items with each one after the items it needs (`needs(a, b)`: a needs
// b), in the given order otherwise; items in a cycle keep the given order.
template <class Item, class Needs>
std::vector<Item> dependency_order(std::vector<Item> items, Needs needs) {
  const std::size_t n = items.size();
  std::vector<bool> placed(n, false);
  std::vector<Item> out;
  out.reserve(n);
  auto place = [&](std::size_t i) {
    placed[i] = true;
    out.push_back(std::move(items[i]));
  };
  while (out.size() < n) {
    bool progressed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (std::size_t j = 0; j < n && ready; ++j)
        if (j != i && !placed[j] && needs(items[i], items[j])) ready = false;
      if (ready) {
        place(i);
        progressed = true;
      }
    }
    if (!progressed) place(static_cast<std::size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin()));
  }
  return out;
}

// Referenced tables before the tables that reference them.
bool references_table(const sql::TableSchema* t, const sql::TableSchema* other) {
  const std::string name = sql::ascii_lowercase(other->name());
  for (const auto& fk : t->foreign_keys())
    if (sql::ascii_lowercase(fk.foreign_table) == name) return true;
  return false;
}

// A view or materialized view as the dump writes it.
struct DerivedRelation {
  std::string name;   // ASCII lower case
  std::string label;  // "view" or "materialized view"
  std::string create;   // the CREATE statement, ending in ";"
  std::string indexes;  // a materialized view's CREATE INDEX lines, each ending in ";\n"
  // What the place among the derived relations writes: the CREATE and the
  // indexes, or for a materialized view created before the rows, its
  // REFRESH and the indexes.
  std::string ddl;
  // A materialized view created WITH NO DATA right after the tables, before
  // their rows: its columns take the types its query gives with no row.
  std::optional<std::string> early;
  // Why a materialized view cannot come back as it is (empty when it can).
  std::string problem;
  std::set<std::string> mentions;  // the other derived relations it reads
};

// A definition that cannot be run again, written as comment lines: the
// reason, then the statement.
void append_left_out(std::string& out, std::string_view what, std::string_view reason, std::string_view ddl) {
  out += fmt::format("-- Error: {} cannot be recreated: {}\n", what, reason);
  std::size_t pos = 0;
  while (pos < ddl.size()) {
    const std::size_t nl = ddl.find('\n', pos);
    const std::string_view line = ddl.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += "-- ";
    out += line;
    out += "\n";
    pos = nl == std::string_view::npos ? ddl.size() : nl + 1;
  }
}

// Why the restore would refuse a definition's statement before it changes
// anything: read as a user's statement (qualifiers checked), the name and
// operand checks every user statement meets, and for a view what CREATE VIEW
// checks of its body. Empty when it would not.
std::string refused_statement(const sql::SchemaCache& cache, std::string_view text) {
  auto stmt = sql::parse_statement(text, false);
  if (!stmt) return stmt.error().text();
  if (auto n = sql::run_statement_name_check(cache, *stmt); !n) return n.error().text();
  if (auto o = sql::run_statement_operand_check(cache, *stmt, {}); !o) return o.error().text();
  if (const auto* v = stmt->get_if<sql::Statement::CreateView>())
    if (auto c = sql::check_view_body(cache, v->stmt); !c) return c.error().text();
  return {};
}

std::vector<std::string> relation_names(sql::Connection& connection, std::string_view type) {
  std::vector<std::string> names;
  auto r = connection.query(fmt::format(
      "SELECT table_name FROM information_schema.tables WHERE table_type = '{}' ORDER BY table_name", type));
  if (!r) return names;
  for (auto row : r->rows)
    if (row[0].is(sql::ValueKind::Text)) names.emplace_back(row[0].as_text());
  return names;
}

// The rows as literal lines, in byte order: two results hold the same rows
// when these are equal. A materialized view stores -0.0 as 0.0, and its
// CREATE in the restore stores it so again: both count as 0.0 here.
std::vector<std::string> sorted_row_literals(const sql::RowTable& rows) {
  std::vector<std::string> out;
  for (auto row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ", ";
      const bool negative_zero = row[i].is(sql::ValueKind::Real) && row[i].as_real() == 0.0;
      append_sql_literal(line, negative_zero ? sql::Value::real(0.0) : row[i]);
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + quote_identifier(n);
  return s;
}

// What a materialized view's query text gives now: its rows and the
// columns its CREATE would give it, or why it cannot run.
struct QueryNow {
  std::string text;
  sql::QueryResult rows;
  std::unique_ptr<sql::Statement> parsed;
  const sql::SelectQuery* query = nullptr;
  std::vector<sql::ColumnSpec> columns;
};
std::expected<QueryNow, std::string> query_now(sql::Connection& connection, const std::string& text) {
  auto fresh = connection.query(text);
  if (!fresh) return std::unexpected(fresh.error().text());
  auto parsed = sql::parse_statement(text, true);
  const auto* select = parsed ? parsed->get_if<sql::Statement::Select>() : nullptr;
  if (select == nullptr || !select->query) {
    return std::unexpected(parsed ? "its definition is not a query" : parsed.error().text());
  }
  auto columns = sql::matview_columns(connection.session().schema(), *select->query, *fresh);
  if (!columns) return std::unexpected(columns.error().text());
  sql::name_matview_columns(connection.session().schema(), *select->query, *columns);
  QueryNow out{text, std::move(*fresh), std::make_unique<sql::Statement>(std::move(*parsed)), nullptr,
               std::move(*columns)};
  out.query = &*out.parsed->get_if<sql::Statement::Select>()->query;
  return out;
}

std::vector<std::string> shown_names(std::span<const sql::ColumnSpec> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.shown_name());
  return out;
}

// Which columns are named whole and answer to the part after a '.' too (an
// earlier build's names, `ColumnSpec::name_split_unknown`): no CREATE names
// a column so.
std::vector<bool> split_unknown(std::span<const sql::ColumnSpec> columns) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.qualifier.empty() && c.name_split_unknown);
  return out;
}

// How a materialized view comes back. Its CREATE runs its query on the
// restored rows and takes each column's type from the first row (without
// one, the type its query declares, else TEXT), so it comes back as it is
// only when its query still gives the columns and rows it holds (where only
// the columns' names differ, with its select list written out to show the
// names it holds, `query_text_showing`). One whose
// types are those its query gives over empty tables (made before they had
// rows) is created again before the rows and refreshed after them
// (`keep_early_chains` says whether one reading others can be). Anything else
// (rows kept from before a change of its tables, a query that fails or gives
// rows it could not store) cannot be written: `problem` says why.
void settle_matview(sql::Connection& connection, const sql::MatviewDef& mv, const sql::TableSchema& kept,
                    DerivedRelation& d) {
  auto fresh = query_now(connection, mv.select_sql);
  if (!fresh) {
    d.problem = fresh.error();
    return;
  }
  const sql::SchemaCache& cache = connection.session().schema();
  const std::vector<std::string> had = shown_names(kept.columns());
  if (const std::vector<std::string> now = shown_names(fresh->columns);
      had != now || split_unknown(kept.columns()) != split_unknown(fresh->columns)) {
    // Its columns were named otherwise than its query names them now (a
    // column renamed under its `*` since, an earlier build's names of a
    // join read through an alias, `iq.t0.id`, or of an alias `"t.a"` that
    // also answered to a): it comes back with its select list written out
    // to show the names it holds, where that text gives them (such a name
    // split at its last '.').
    // A `*` is written out by its columns' qualifiers, else (a qualifier
    // they are merely shown with: a join inside a derived table) by their
    // full names.
    auto described = sql::describe_query_columns(cache, nullptr, *fresh->query);
    auto showing = [&](bool by_full_name) -> std::expected<QueryNow, std::string> {
      auto text = described && *described
                      ? sql::query_text_showing(mv.select_sql, **described, kept.columns(), by_full_name)
                      : std::nullopt;
      auto shown = text ? query_now(connection, *text) : std::unexpected(std::string());
      if (!shown || shown_names(shown->columns) != had) return std::unexpected(std::string());
      return shown;
    };
    auto shown = showing(false);
    if (!shown) shown = showing(true);
    if (!shown) {
      d.problem = fmt::format("its query now gives the columns ({}), not ({})", joined_names(now), joined_names(had));
      return;
    }
    fresh = std::move(shown);
    d.create = "CREATE MATERIALIZED VIEW " + quote_identifier(mv.name) + " AS " + fresh->text +
               (mv.populated ? ";" : " WITH NO DATA;");
    d.ddl = d.create + "\n" + d.indexes;
  }
  if (mv.populated) {
    auto rows = connection.query(fmt::format("SELECT * FROM {};", quote_identifier(kept.name())));
    if (!rows) {
      d.problem = rows.error().text();
      return;
    }
    if (sorted_row_literals(rows->rows) != sorted_row_literals(fresh->rows.rows)) {
      d.problem = fmt::format("its rows are not the rows its query gives now; REFRESH MATERIALIZED VIEW {} first "
                              "keeps it",
                              quote_identifier(mv.name));
      return;
    }
  }
  auto same_types = [&](const std::vector<sql::ColumnSpec>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (kept.columns()[i].data_type.to_string() != cols[i].data_type.to_string()) return false;
    return true;
  };
  if (same_types(fresh->columns)) return;
  // Created before the rows, it takes the types its query gives without them.
  const sql::QueryResult no_rows{fresh->rows.columns, {}};
  if (auto early = sql::matview_columns(cache, *fresh->query, no_rows); early && same_types(*early)) {
    d.early = "CREATE MATERIALIZED VIEW " + quote_identifier(mv.name) + " AS " + fresh->text + " WITH NO DATA;";
    d.ddl = (mv.populated ? "REFRESH MATERIALIZED VIEW " + quote_identifier(mv.name) + ";\n" : std::string()) +
            d.indexes;
    return;
  }
  d.problem = "its column types are not those its query gives now";
}

// A materialized view with the types of no rows made over others created empty (a
// chain made before its tables had rows, then refreshed in order) comes back
// the same way: created before the rows, after those it reads, each reading
// the others empty, and refreshed after the rows in that order. That holds
// only when everything it reads comes back early too; one reading a view or
// a materialized view created after the rows would get other types there.
void keep_early_chains(std::vector<DerivedRelation>& all) {
  std::set<std::string> early;
  for (bool grew = true; grew;) {
    grew = false;
    for (const DerivedRelation& d : all) {
      if (!d.early || early.contains(d.name)) continue;
      if (std::all_of(d.mentions.begin(), d.mentions.end(), [&](const auto& m) { return early.contains(m); })) {
        early.insert(d.name);
        grew = true;
      }
    }
  }
  for (DerivedRelation& d : all) {
    if (!d.early || early.contains(d.name)) continue;
    d.early.reset();
    d.ddl = d.create + "\n" + d.indexes;
    d.problem = "its column types are not those its query gives now";
  }
}

// The views and materialized views, each after the ones it reads.
// `waiting`: materialized views an unfinished sync left waiting here.
std::vector<DerivedRelation> derived_relations(sql::Connection& connection, const sql::SchemaCache& cache,
                                               const std::set<std::string>& waiting) {
  std::vector<DerivedRelation> all;
  for (const auto& v : relation_names(connection, "VIEW")) {
    const sql::ViewDef* view = cache.lookup_view(v);
    if (view == nullptr) continue;
    std::string s = "CREATE VIEW " + quote_identifier(view->name);
    if (!view->column_aliases.empty()) {
      s += " (";
      for (std::size_t i = 0; i < view->column_aliases.size(); ++i)
        s += (i > 0 ? ", " : "") + quote_identifier(view->column_aliases[i]);
      s += ")";
    }
    DerivedRelation d;
    d.name = sql::ascii_lowercase(view->name);
    d.label = "view";
    d.create = s + " AS " + view->sql + ";";
    all.push_back(std::move(d));
  }
  for (const auto& m : relation_names(connection, "MATERIALIZED VIEW")) {
    const sql::MatviewDef* mv = cache.get_matview(m);
    if (mv == nullptr) continue;
    DerivedRelation d;
    d.name = sql::ascii_lowercase(mv->name);
    d.label = "materialized view";
    // Its rows are kept in a table of their own, with the indexes made on
    // it; the rows come back from the definition, the indexes after it.
    d.create = "CREATE MATERIALIZED VIEW " + quote_identifier(mv->name) + " AS " + mv->select_sql +
               (mv->populated ? ";" : " WITH NO DATA;");
    if (const sql::TableSchema* rows = cache.get_table(mv->backing_table))
      for (const auto& ix : rows->indexes())
        if (!ix.name.starts_with("__")) d.indexes += index_ddl(*rows, ix);
    all.push_back(std::move(d));
  }
  // What each reads, and the order, come from the one graph of stored
  // definitions; a relation that reads itself through others cannot be
  // created again in any order.
  const sql::RelationGraph graph(cache);
  std::set<std::string> cyclic;
  const std::vector<std::string> order = graph.order(&cyclic);
  std::set<std::string> names;
  for (const auto& d : all) names.insert(d.name);
  for (auto& d : all) {
    for (const std::string& r : graph.reads(d.name))
      if (r != d.name && names.contains(r)) d.mentions.insert(r);
    d.ddl = d.create + "\n" + d.indexes;
    if (cyclic.contains(d.name)) {
      auto chain = graph.cycle_through(d.name);
      d.problem = fmt::format("it reads itself through {}", chain ? sql::describe_relation_chain(*chain) : d.name);
      continue;
    }
    d.problem = refused_statement(cache, d.create);
    // Whether it waits lives in the sync's own record, which a script
    // cannot write: restored, it would be a view made WITH NO DATA that no
    // sync judges. Left out, the next sync brings it as new.
    if (d.problem.empty() && d.label != "view" && waiting.contains(d.name))
      d.problem = "an unfinished sync left it waiting for its rows (the next sync from that database brings it)";
    if (d.label == "view" || !d.problem.empty()) continue;
    const sql::MatviewDef* mv = cache.get_matview(d.name);
    const sql::TableSchema* kept = mv != nullptr ? cache.get_table(mv->backing_table) : nullptr;
    if (kept != nullptr) settle_matview(connection, *mv, *kept, d);
  }
  keep_early_chains(all);
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);
  std::stable_sort(all.begin(), all.end(), [&](const DerivedRelation& a, const DerivedRelation& b) {
    auto pa = place.find(a.name), pb = place.find(b.name);
    const std::size_t ia = pa == place.end() ? order.size() : pa->second;
    const std::size_t ib = pb == place.end() ? order.size() : pb->second;
    return ia != ib ? ia < ib : a.name < b.name;
  });
  return all;
}

}  // namespace

namespace {

// A literal reads years 9999 BC to 9999, but arithmetic stores dates and
// timestamps past them (9999-12-31 + 1). Those are written as their distance
// from 1970-01-01, which the restore adds back exactly.
constexpr std::int64_t kFirstLiteralDay = sql::datetime::days_from_civil(-9998, 1, 1);
constexpr std::int64_t kLastLiteralDay = sql::datetime::days_from_civil(9999, 12, 31);

void append_date_literal(std::string& out, std::int32_t days) {
  if (sql::datetime::is_infinite_date(days) || (days >= kFirstLiteralDay && days <= kLastLiteralDay))
    out += "DATE '" + sql::format_date(days) + "'";
  else
    out += fmt::format("(DATE '1970-01-01' {} {})", days < 0 ? '-' : '+', std::abs(std::int64_t{days}));
}

void append_timestamp_literal(std::string& out, std::int64_t micros) {
  constexpr std::int64_t kFirst = kFirstLiteralDay * sql::datetime::kMicrosPerDay;
  constexpr std::int64_t kLast = (kLastLiteralDay + 1) * sql::datetime::kMicrosPerDay - 1;
  if (sql::datetime::is_infinite_timestamp(micros) || (micros >= kFirst && micros <= kLast))
    out += "TIMESTAMP '" + sql::format_timestamp(micros) + "'";
  else
    out += fmt::format("(TIMESTAMP '1970-01-01 00:00:00' + INTERVAL '{} microseconds')", micros);
}

}  // namespace

bool append_sql_literal(std::string& out, const sql::Value& v) {
  using K = sql::ValueKind;
  switch (v.kind()) {
    case K::Null: out += "NULL"; return true;
    case K::Integer: out += std::to_string(v.as_integer()); return true;
    case K::Real: {
      const double x = v.as_real();
      // -0 would read back as the integer 0, which has no sign.
      if (x == 0 && std::signbit(x))
        out += "'-0'::REAL";
      else if (std::isfinite(x))
        out += real_display_text(x);
      else
        out += std::isnan(x) ? "'NaN'::REAL" : (x < 0 ? "'-inf'::REAL" : "'inf'::REAL");
      return true;
    }
    case K::Text: append_quoted(out, v.as_text()); return true;
    case K::Blob: out += value_display_text(v, ""); return true;
    case K::Boolean: out += v.as_boolean() ? "TRUE" : "FALSE"; return true;
    case K::Time: out += "TIME '" + sql::format_time(v.as_time()) + "'"; return true;
    case K::Date: append_date_literal(out, v.as_date()); return true;
    case K::Timestamp: append_timestamp_literal(out, v.as_timestamp()); return true;
    case K::Interval: {
      const auto iv = v.as_interval();
      out += "INTERVAL '" + sql::format_interval(iv.months, iv.days, iv.micros) + "'";
      return true;
    }
    case K::Json:
      append_quoted(out, v.as_text());
      out += "::json";
      return true;
    case K::Jsonb: {
      auto t = sql::format_jsonb_value(v.as_bytes());
      append_quoted(out, t ? *t : std::string());
      out += "::jsonb";
      return t.has_value();
    }
    // The texts the casts read back to the same bytes: the display forms
    // neither double a quote inside a lexeme nor keep a query's grouping.
    case K::TsVector: {
      auto t = sql::fts::tsvector_input_text(v.as_bytes());
      append_quoted(out, t ? *t : std::string("<invalid tsvector>"));
      out += "::tsvector";
      return t.has_value();
    }
    case K::TsQuery: {
      auto t = sql::fts::tsquery_input_text(v.as_bytes());
      append_quoted(out, t ? *t : std::string("<invalid tsquery>"));
      out += "::tsquery";
      return t.has_value();
    }
    case K::Array: {
      out += "ARRAY[";
      bool first = true, whole = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        whole = append_sql_literal(out, e) && whole;
      }
      out += "]";
      return whole;
    }
    case K::Vector: {
      const auto comps = v.as_vector();
      out += "'[";
      for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i > 0) out += ",";
        append_shortest_float(out, comps[i]);
      }
      out += fmt::format("]'::VECTOR({})", comps.size());
      return true;
    }
  }
  return false;
}

std::vector<std::string> render_sql_literals(std::span<const sql::Value> row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& v : row) {
    std::string s;
    append_sql_literal(s, v);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Where a table's foreign keys go: the first `inline_keys` into its CREATE
// TABLE, the rest into ALTER TABLE ... ADD after every row is in. A key to
// the table itself or to a table created after it (a cycle) goes after the
// rows, so that rows come back whatever they reference; the keys after it
// follow it there, so that the keys keep their order.
std::size_t inline_foreign_keys(const sql::TableSchema& t, const std::set<std::string>& created,
                                const std::set<std::string>& dumped) {
  const std::string self = sql::ascii_lowercase(t.name());
  for (std::size_t k = 0; k < t.foreign_keys().size(); ++k) {
    const std::string target = sql::ascii_lowercase(t.foreign_keys()[k].foreign_table);
    if (target == self || (dumped.contains(target) && !created.contains(target))) return k;
  }
  return t.foreign_keys().size();
}

// The place of the first child-side index that a foreign key from
// `first_key` on made for itself (the table's index count when none).
std::size_t first_index_of_keys(const sql::TableSchema& t, std::size_t first_key) {
  for (std::size_t i = 0; i < t.indexes().size(); ++i) {
    const auto& ix = t.indexes()[i];
    if (!ix.name.starts_with("__fk_")) continue;
    for (std::size_t k = first_key; k < t.foreign_keys().size(); ++k) {
      const auto& cols = t.foreign_keys()[k].columns;
      if (ix.key_parts.size() != cols.size()) continue;
      bool same = true;
      for (std::size_t c = 0; c < cols.size() && same; ++c)
        same = !ix.key_parts[c].is_expression() && ix.key_parts[c].column == cols[c];
      if (same) return i;
    }
  }
  return t.indexes().size();
}

// A foreign key as a left-out line names it: by its name, else by its
// columns and target.
std::string foreign_key_label(const sql::TableSchema& t, const sql::ForeignKeySchema& fk) {
  if (fk.name && !fk.name->empty()) return fmt::format("'{}'", *fk.name);
  return fmt::format("({}) REFERENCES {}", column_list(t, fk.columns), quote_identifier(fk.foreign_table));
}

// A generated column written as a plain one in its place: it holds what the
// rows hold (a VIRTUAL one stores nothing, so it may hold NULL).
void drop_generation(sql::ColumnSpec& c) {
  if (c.generated_kind == sql::GeneratedKind::Virtual) c.nullable = true;
  c.generated_expr = {};
  c.generated_sql.reset();
  c.generated_kind = sql::GeneratedKind::None;
}

// The line naming a generation written as a plain column; `virtual_values`
// says what a VIRTUAL one holds then.
std::string generation_left_out(const sql::TableSchema& t, const sql::ColumnSpec& c, std::string_view virtual_values,
                                const sql::SqlError& why) {
  const bool stored = c.generated_kind == sql::GeneratedKind::Stored;
  return fmt::format("the GENERATED expression of column '{}' of table '{}', written without it{}: {}", c.name,
                     t.name(), stored ? "" : fmt::format(" ({})", virtual_values), why.text());
}

// The table as declaring it again would accept it. A file written by an
// older build may hold definitions that are now refused where they are
// declared, and the restore would then refuse the whole CREATE TABLE and
// lose the rows. Each such piece is taken out, the DDL's own checks
// deciding, and `left_out` says what and why: a DEFAULT or a generation the
// column cannot hold, a foreign key a declaration refuses (to a materialized view or a
// view, an action writing a generated column, ...), a constraint name that
// is empty or already taken. None when nothing is taken out.
std::optional<sql::TableSchema> declarable_table(const sql::SchemaCache& cache, const sql::TableSchema& t,
                                                 std::vector<std::string>& left_out, std::vector<std::size_t>& read) {
  sql::TableSchema::Parts parts = t.parts();
  const std::size_t before = left_out.size();
  for (sql::ColumnSpec& c : parts.columns) {
    auto d = sql::check_column_default(c, t.strict(), nullptr);
    if (d) continue;
    left_out.push_back(fmt::format("the DEFAULT of column '{}' of table '{}', written without it: {}", c.name,
                                   t.name(), d.error().text()));
    c.default_expr = {};
    c.default_sql.reset();
  }
  // A generation no value of its column can come from: the column is written
  // as a plain one in its place, holding what the rows hold. A VIRTUAL one
  // stores nothing: it holds the values this build reads for it (`read`),
  // NULL where a row's value cannot be computed.
  for (std::size_t i = 0; i < parts.columns.size(); ++i) {
    sql::ColumnSpec& c = parts.columns[i];
    auto g = sql::check_column_generation(c, t.columns(), t.strict(), nullptr);
    if (g) continue;
    left_out.push_back(generation_left_out(t, c, "the values this build reads, NULL where they cannot be computed",
                                           g.error()));
    if (c.generated_kind == sql::GeneratedKind::Virtual) read.push_back(i);
    drop_generation(c);
  }
  // A CHECK that refuses every value its operands can have.
  for (sql::ColumnSpec& c : parts.columns) {
    if (!c.check_sql) continue;
    auto k = sql::check_check_expression(*c.check_sql, t.columns());
    if (k) continue;
    left_out.push_back(fmt::format("the {} of table '{}', written without it: {}", sql::column_check_label(c),
                                   t.name(), k.error().text()));
    c.check_expr = {};
    c.check_sql.reset();
    c.check_name.reset();
  }
  std::erase_if(parts.check_constraints, [&](const sql::TableCheckConstraint& c) {
    auto k = sql::check_check_expression(c.sql, t.columns());
    if (k) return false;
    left_out.push_back(fmt::format("the {} of table '{}', written without it: {}", sql::table_check_label(c),
                                   t.name(), k.error().text()));
    return true;
  });
  parts.foreign_keys.clear();
  for (const sql::ForeignKeySchema& fk : t.foreign_keys()) {
    if (auto f = sql::check_foreign_key_as_declared(cache, t, fk); !f) {
      left_out.push_back(fmt::format("foreign key {} of table '{}', written without it: {}", foreign_key_label(t, fk),
                                     t.name(), f.error().text()));
      continue;
    }
    parts.foreign_keys.push_back(fk);
  }
  for (const sql::RefusedConstraintName& r : sql::drop_refused_constraint_names(parts))
    left_out.push_back(fmt::format("the name of {} '{}' of table '{}', written without it: {}", r.kind, r.name,
                                   t.name(), r.reason));
  if (left_out.size() == before) return std::nullopt;
  auto built = sql::TableSchema::create(std::move(parts));
  // Taking pieces out leaves a definition that builds; should it not, the
  // table is written as it is and nothing is said to be left out.
  if (!built) {
    left_out.resize(before);
    read.clear();
    return std::nullopt;
  }
  return std::move(*built);
}

// How one table's rows are read and written. `stored`: the table as the
// catalog holds it; `written`: as the dump declares it (the same, or a copy
// with pieces taken out). `computed`: VIRTUAL columns whose generation is
// written as a plain column because some row's value cannot be computed; the
// others' values are computed from `base`, the table before that. `read`:
// VIRTUAL columns whose generation a declaration now refuses, written as
// plain columns holding what this build reads for them from `stored`.
struct RowPlan {
  const sql::TableSchema* stored = nullptr;
  const sql::TableSchema* base = nullptr;
  const sql::TableSchema* written = nullptr;
  std::vector<std::size_t> computed;
  std::vector<std::size_t> read;
};

// The value a read of the stored table gives its VIRTUAL column `column` for
// `row` (the stored columns' values): computed over the row and converted as
// a read converts it.
sql::SqlResult<sql::Value> read_virtual_value(const sql::TableSchema& stored, std::size_t column,
                                              std::span<const sql::Value> row) {
  const sql::ColumnSpec& c = stored.columns()[column];
  if (!c.generated_expr) return sql::Value();
  auto v = sql::eval_column_program({}, *c.generated_expr, row, stored.column_map(), {});
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return sql::Value();
  return sql::coerce_to_column_type(*v, c.data_type, stored.strict());
}

// Lines as SQL comments: each line of a value spread over several is one.
std::string commented(std::string_view lines) {
  std::string out = "-- ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (lines[i] == '\n' && i + 1 < lines.size()) out += "-- ";
  }
  return out;
}

// The row's primary key as a message names it: "(id) = (3)".
std::string row_label(const sql::TableSchema& t, std::span<const sql::Value> row) {
  std::vector<std::string> values;
  for (std::uint16_t c : t.primary_key()) {
    std::string v;
    append_sql_literal(v, row[c]);
    values.push_back(std::move(v));
  }
  return fmt::format("({}) = ({})", column_list(t, t.primary_key()), fmt::join(values, ", "));
}

// Reads the rows of `plan.stored` as rows of `table` (the table as written,
// or on its way there): one value per column, a VIRTUAL column of the stored
// table NULL, since it is computed again from the others. `each` sees every
// row and may stop the read with an I/O error. The read's error text when the
// rows cannot be read, else empty.
template <class Each>
std::expected<std::string, core::IoError> read_rows(sql::Connection& connection, const RowPlan& plan,
                                                    const sql::TableSchema& table, Each&& each) {
  const sql::TableSchema& stored = *plan.stored;
  std::vector<std::size_t> read;
  std::string cols;
  for (std::size_t i = 0; i < stored.columns().size(); ++i) {
    if (stored.columns()[i].generated_kind == sql::GeneratedKind::Virtual) continue;
    cols += (cols.empty() ? "" : ", ") + quote_identifier(stored.columns()[i].name);
    read.push_back(i);
  }
  std::vector<sql::Value> full(table.columns().size());
  auto rows = connection.query(fmt::format("SELECT {} FROM {};", cols, quote_identifier(stored.name())));
  if (rows) {
    for (auto row : rows->rows) {
      std::fill(full.begin(), full.end(), sql::Value());
      for (std::size_t j = 0; j < read.size(); ++j) full[read[j]] = row[j];
      if (auto w = each(full); !w) return std::unexpected(w.error());
    }
    return std::string();
  }
  if (plan.written == plan.stored) return rows.error().text();
  // A stored DEFAULT that no value of its column can come from fails every
  // read of a row stored before the column was added, which holds no value
  // there, as a refused VIRTUAL generation fails every read of its column.
  // Read as the table is written, without them, such a row holds NULL
  // there, as it will after the restore.
  sql::TableSchema::Parts parts = table.parts();
  for (sql::ColumnSpec& c : parts.columns)
    if (c.generated_kind == sql::GeneratedKind::Virtual) drop_generation(c);
  auto raw = sql::TableSchema::create(std::move(parts));
  if (!raw) return rows.error().text();
  txn::ReadTxn snapshot = connection.database()->begin_read();
  auto scanned = sql::scan_table(snapshot, *raw, nullptr, std::nullopt, sql::AccessPath{sql::AccessPath::FullScan{}},
                                 nullptr, {});
  if (!scanned) return rows.error().text();
  for (auto row : scanned->rows) {
    full.assign(row.begin(), row.end());
    if (auto w = each(full); !w) return std::unexpected(w.error());
  }
  return std::string();
}

bool has_row_checks(const sql::TableSchema& t) {
  if (!t.check_constraints().empty()) return true;
  return std::any_of(t.columns().begin(), t.columns().end(),
                     [](const sql::ColumnSpec& c) { return c.is_generated() || c.check_sql; });
}

// The generated columns whose value the restore's INSERT cannot compute for
// some row (a file of an older build, which stored rows this build computes
// otherwise: an overflow, a text its column's type refuses): each is written
// as a plain column holding what the rows hold (a STORED one its stored
// values, a VIRTUAL one the values that can be computed, NULL elsewhere) and
// named in `left_out`. The table as it is then written, or none.
std::optional<sql::TableSchema> plain_where_rows_fail(sql::Connection& connection, const sql::SchemaCache& cache,
                                                      RowPlan& plan, std::vector<std::string>& left_out) {
  const sql::TableSchema& base = *plan.base;
  if (std::none_of(base.columns().begin(), base.columns().end(), [](const auto& c) { return c.is_generated(); }))
    return std::nullopt;
  auto check = sql::InsertedRowCheck::prepare(cache, base);
  if (!check) return std::nullopt;
  std::map<std::size_t, sql::SqlError> failing;
  std::vector<sql::InsertedRowCheck::Failed> failed;
  std::vector<sql::Value> row;
  auto judged = read_rows(connection, plan, base, [&](std::span<const sql::Value> full) -> std::expected<void, core::IoError> {
    row.assign(full.begin(), full.end());
    failed.clear();
    (void)check->complete(row, &failed);
    for (auto& f : failed) failing.emplace(f.column, std::move(f.error));
    return {};
  });
  if (!judged || !judged->empty() || failing.empty()) return std::nullopt;
  sql::TableSchema::Parts parts = base.parts();
  for (auto& [column, why] : failing) {
    left_out.push_back(generation_left_out(base, base.columns()[column], "NULL where it cannot be computed", why));
    if (base.columns()[column].generated_kind == sql::GeneratedKind::Virtual) plan.computed.push_back(column);
    drop_generation(parts.columns[column]);
  }
  auto built = sql::TableSchema::create(std::move(parts));
  if (!built) {
    left_out.resize(left_out.size() - failing.size());
    plan.computed.clear();
    return std::nullopt;
  }
  return std::move(*built);
}

// The rows of one table as INSERT statements, each judged by the checks its
// INSERT will run where the table has generated columns or CHECK
// constraints: a row the restore would refuse is written as a comment, and
// `refused` names it. Why the rows cannot be read when they cannot.
std::expected<std::string, core::IoError> dump_rows(sql::Connection& connection, const sql::SchemaCache& cache,
                                                    const RowPlan& plan, DumpSink& sink,
                                                    std::vector<std::string>& refused) {
  const sql::TableSchema& t = *plan.written;
  // Generated columns are computed again on insert; they are not written.
  std::string cols;
  std::vector<std::size_t> written;  // their places among the table's columns
  for (std::size_t i = 0; i < t.columns().size(); ++i) {
    const auto& c = t.columns()[i];
    if (c.is_generated()) continue;
    if (!cols.empty()) cols += ", ";
    cols += quote_identifier(c.name);
    written.push_back(i);
  }
  if (cols.empty()) return std::string();
  const std::string prefix = fmt::format("INSERT INTO {} ({}) VALUES (", quote_identifier(t.name()), cols);
  std::optional<sql::InsertedRowCheck> judge, compute;
  if (has_row_checks(t))
    if (auto c = sql::InsertedRowCheck::prepare(cache, t)) judge.emplace(std::move(*c));
  if (!plan.computed.empty())
    if (auto c = sql::InsertedRowCheck::prepare(cache, *plan.base)) compute.emplace(std::move(*c));
  std::vector<sql::Value> scratch;
  std::vector<sql::InsertedRowCheck::Failed> failed;
  std::string line;
  // The rows whose value of a `plan.read` column cannot be computed: how
  // many, and the first with its error.
  struct Unread {
    std::size_t rows = 0;
    std::string first;
  };
  std::map<std::size_t, Unread> unread;
  auto read = read_rows(connection, plan, t, [&](std::span<sql::Value> row) -> std::expected<void, core::IoError> {
    // Computed before any other column of the row is: each reads the stored
    // columns only, as a read of the stored table computes it.
    for (std::size_t c : plan.read) {
      auto v = read_virtual_value(*plan.stored, c, row);
      if (v) {
        row[c] = std::move(*v);
        continue;
      }
      row[c] = sql::Value();
      Unread& u = unread[c];
      if (u.rows++ == 0) u.first = fmt::format("{}: {}", row_label(t, row), v.error().text());
    }
    if (compute) {
      scratch.assign(row.begin(), row.end());
      failed.clear();
      (void)compute->complete(scratch, &failed);
      for (std::size_t c : plan.computed) row[c] = scratch[c];
    }
    line = prefix;
    std::optional<std::size_t> unwritable;  // the first column whose value cannot be written
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (i > 0) line += ", ";
      if (!append_sql_literal(line, row[written[i]]) && !unwritable) unwritable = written[i];
    }
    line += ");\n";
    if (unwritable) {
      const std::string what =
          fmt::format("the row {} of table '{}', written as a comment: the stored value of its column '{}' cannot "
                      "be written as SQL",
                      row_label(t, row), t.name(), t.columns()[*unwritable].name);
      sink.buf() += "-- Error: .dump left out " + what + "\n" + commented(line);
      refused.push_back(what);
      return sink.maybe_flush();
    }
    if (judge) {
      scratch.assign(row.begin(), row.end());
      if (auto ok = judge->complete(scratch); !ok) {
        const std::string what = fmt::format("the row {} of table '{}', written as a comment: its INSERT fails: {}",
                                             row_label(t, row), t.name(), ok.error().text());
        sink.buf() += "-- Error: .dump left out " + what + "\n" + commented(line);
        refused.push_back(what);
        return sink.maybe_flush();
      }
    }
    sink.buf() += line;
    return sink.maybe_flush();
  });
  if (!read) return std::unexpected(read.error());
  for (const auto& [c, u] : unread) {
    refused.push_back(fmt::format("the value of column '{}' of table '{}' in {} row{}, written as NULL: it cannot be "
                                  "computed (the first, {})",
                                  t.columns()[c].name, t.name(), u.rows, u.rows == 1 ? "" : "s", u.first));
    sink.buf() += "-- Error: .dump left out " + refused.back() + "\n";
  }
  if (!read->empty()) sink.buf() += fmt::format("-- Error dumping {}: {}\n", t.name(), *read);
  return *read;
}

// The dump walks the cached catalog's definitions while it runs queries, and
// a query outside a transaction brings the cache current, replacing those
// definitions when another connection has changed the catalog since. So the
// dump runs in one read-only transaction of its own (unless one is already
// open): the cache is brought current once, at its start, and the catalog
// and the rows are read from the same snapshot.
class DumpSnapshot {
 public:
  explicit DumpSnapshot(sql::Connection& connection) : connection_(connection) {
    if (connection.in_transaction()) return;
    auto begun = connection.execute("BEGIN READ ONLY;");
    if (begun)
      owned_ = true;
    else
      error_ = begun.error().text();
  }
  ~DumpSnapshot() {
    if (owned_) (void)connection_.execute("COMMIT;");
  }
  DumpSnapshot(const DumpSnapshot&) = delete;
  DumpSnapshot& operator=(const DumpSnapshot&) = delete;
  // Why the snapshot could not be taken; empty when it was.
  const std::string& error() const noexcept { return error_; }

 private:
  sql::Connection& connection_;
  bool owned_ = false;
  std::string error_;
};

}  // namespace

std::expected<std::vector<std::string>, core::IoError> dump_database(sql::Connection& connection,
                                                                    const std::string* table, TextWriter& sink_writer) {
  DumpSink sink(sink_writer);
  std::vector<std::string> missing;
  const DumpSnapshot snapshot(connection);
  if (!snapshot.error().empty()) {
    sink.buf() += fmt::format("BEGIN TRANSACTION;\n-- Error: {}\nCOMMIT;\n", snapshot.error());
    if (auto w = sink.flush(); !w) return std::unexpected(w.error());
    return std::vector<std::string>{fmt::format("every table: the catalog cannot be read: {}", snapshot.error())};
  }
  const sql::SchemaCache& cache = connection.session().schema();
  std::vector<std::string> names;
  if (table != nullptr) {
    names.push_back(*table);
  } else {
    names = connection.tables();
    std::sort(names.begin(), names.end());
  }
  sink.buf() += "BEGIN TRANSACTION;\n";
  std::vector<const sql::TableSchema*> schemas;
  std::set<std::string> dumped;
  // Tables written with pieces taken out, and the lines saying which.
  std::deque<sql::TableSchema> declarable;
  std::map<const sql::TableSchema*, std::vector<std::string>> taken_out;
  std::map<const sql::TableSchema*, RowPlan> plans;
  for (const auto& name : names) {
    const sql::TableSchema* t = cache.get_table(name);
    if (t == nullptr) {
      sink.buf() += fmt::format("-- Error: table '{}' not found\n", name);
      missing.push_back(fmt::format("table '{}': not found", name));
      continue;
    }
    // A materialized view's rows come back from its definition.
    if (table == nullptr && cache.get_matview(t->name()) != nullptr) continue;
    RowPlan plan;
    plan.stored = t;
    std::vector<std::string> left;
    if (auto d = declarable_table(cache, *t, left, plan.read)) {
      declarable.push_back(std::move(*d));
      t = &declarable.back();
    }
    plan.base = t;
    if (auto d = plain_where_rows_fail(connection, cache, plan, left)) {
      declarable.push_back(std::move(*d));
      t = &declarable.back();
    }
    plan.written = t;
    plans.emplace(t, std::move(plan));
    missing.insert(missing.end(), left.begin(), left.end());
    if (!left.empty()) taken_out[t] = std::move(left);
    schemas.push_back(t);
    dumped.insert(sql::ascii_lowercase(t->name()));
  }
  schemas = dependency_order(std::move(schemas), references_table);
  // The tables with their indexes first, then the materialized views that
  // must see them empty, then the rows, then the foreign keys that the rows
  // had to come in before.
  std::set<std::string> created;
  std::string late_keys;
  for (const sql::TableSchema* t : schemas) {
    const std::size_t inline_keys = inline_foreign_keys(*t, created, dumped);
    created.insert(sql::ascii_lowercase(t->name()));
    if (auto it = taken_out.find(t); it != taken_out.end())
      for (const std::string& what : it->second) sink.buf() += fmt::format("-- Error: .dump left out {}\n", what);
    sink.buf() += full_table_ddl(*t, inline_keys);
    // Internal indexes come back with their owners, constraints with the
    // table. The indexes made after a late key's own index follow that key,
    // so that the table's indexes keep their order.
    const std::size_t cut = first_index_of_keys(*t, inline_keys);
    std::string later_indexes;
    for (std::size_t i = 0; i < t->indexes().size(); ++i) {
      const auto& ix = t->indexes()[i];
      if (!ix.name.starts_with("__")) (i < cut ? sink.buf() : later_indexes) += index_ddl(*t, ix);
    }
    for (std::size_t k = inline_keys; k < t->foreign_keys().size(); ++k)
      late_keys += fmt::format("ALTER TABLE {} ADD {};\n", quote_identifier(t->name()),
                               foreign_key_clause(*t, t->foreign_keys()[k]));
    late_keys += later_indexes;
  }
  std::vector<DerivedRelation> derived;
  if (table == nullptr) {
    std::set<std::string> waiting;
    if (auto w = sync::waiting_matviews(*connection.database()))
      waiting = std::move(*w);
    else
      missing.push_back(fmt::format("what an unfinished sync left waiting: {}", w.error().text()));
    derived = derived_relations(connection, cache, waiting);
  }
  for (const DerivedRelation& d : derived)
    if (d.early && d.problem.empty()) sink.buf() += *d.early + "\n";
  for (const sql::TableSchema* t : schemas) {
    std::vector<std::string> refused;
    auto r = dump_rows(connection, cache, plans.at(t), sink, refused);
    if (!r) return std::unexpected(r.error());
    missing.insert(missing.end(), refused.begin(), refused.end());
    if (!r->empty()) missing.push_back(fmt::format("the rows of table '{}': {}", t->name(), *r));
  }
  sink.buf() += late_keys;
  // Views and materialized views follow the tables, each after those it
  // reads, then the triggers, which also serve views. A materialized view
  // that cannot come back as it is (its query no longer runs, or no longer
  // gives the rows it holds) would fail the restore's statement or come back
  // different: it is written at the end as comments saying why.
  std::string left_out;
  std::set<std::string> left_out_names;
  for (const DerivedRelation& d : derived) {
    // One reading a relation left out would fail there too, or come back
    // reading nothing, though its query still runs here.
    std::string reason = d.problem;
    for (const auto& m : d.mentions)
      if (reason.empty() && left_out_names.contains(m))
        reason = fmt::format("it reads '{}', which cannot be recreated", m);
    if (!reason.empty()) {
      append_left_out(left_out, fmt::format("{} '{}'", d.label, d.name), reason, d.create + "\n" + d.indexes);
      left_out_names.insert(d.name);
      missing.push_back(fmt::format("{} '{}', written as comments: it cannot be recreated: {}", d.label, d.name, reason));
      continue;
    }
    sink.buf() += d.ddl;
  }
  // A trigger an older build left behind never fires here and could not be
  // created (an INSTEAD OF trigger on a table): it is named, not written.
  std::set<const sql::TriggerDef*> orphans;
  for (const sql::TriggerDef* t : sql::find_orphan_triggers(cache)) {
    if (table != nullptr && sql::ascii_lowercase(t->table) != sql::ascii_lowercase(*table)) continue;
    // One on a view that is there (BEFORE or AFTER, which an older build
    // accepted) is left out below with the reason a declaration gives.
    if (table == nullptr && cache.lookup_view(sql::ascii_lowercase(t->table)) != nullptr) continue;
    orphans.insert(t);
    left_out += fmt::format("-- Trigger '{}' left on '{}' by an older build is not written: remove it with .upgrade "
                            "or DROP TRIGGER {}\n",
                            t->name, sql::ascii_lowercase(t->table), quote_identifier(t->name));
  }
  std::vector<std::string> trigger_owners;
  for (const auto& name : names)
    if (const sql::TableSchema* t = cache.get_table(name)) trigger_owners.push_back(t->name());
  if (table == nullptr)
    for (const auto& v : relation_names(connection, "VIEW")) trigger_owners.push_back(v);
  for (const auto& owner : trigger_owners) {
    for (const auto& tr : cache.table_triggers(owner)) {
      if (orphans.contains(&tr)) continue;
      std::string ddl = trigger_ddl(tr);
      // One on a materialized view, or BEFORE or AFTER on a view, which an
      // older build accepted, could never fire and is now refused.
      std::string reason;
      if (left_out_names.contains(sql::ascii_lowercase(owner)))
        reason = fmt::format("it is on '{}', which cannot be recreated", sql::ascii_lowercase(owner));
      else if (auto m = sql::check_trigger_target(cache, tr.table, tr.timing); !m)
        reason = m.error().text();
      else
        reason = refused_statement(cache, ddl);
      // Its body would fail each time it fires there. Its REFERENCING
      // names are its statement's rows, whatever relation they are named like.
      for (const std::string& r : sql::relations_read(tr.body_sql, sql::trigger_place(tr)))
        if (reason.empty() && left_out_names.contains(r))
          reason = fmt::format("it reads '{}', which cannot be recreated", r);
      if (!reason.empty()) {
        ddl.pop_back();
        append_left_out(left_out, fmt::format("trigger '{}'", tr.name), reason, ddl);
        missing.push_back(fmt::format("trigger '{}', written as comments: {}", tr.name, reason));
        continue;
      }
      sink.buf() += ddl;
      // A trigger is created enabled.
      if (!tr.enabled)
        sink.buf() += fmt::format("ALTER TABLE {} DISABLE TRIGGER {};\n", quote_identifier(owner),
                                  quote_identifier(tr.name));
    }
  }
  sink.buf() += left_out;
  sink.buf() += "COMMIT;\n";
  if (auto w = sink.flush(); !w) return std::unexpected(w.error());
  return missing;
}

DotOutcome dump_command(std::span<const std::string> args, sql::Connection& connection, ShellSettings& settings,
                        TextWriter& out) {
  FdWriter file_writer(settings.output ? settings.output->fd() : -1);
  TextWriter& sink = settings.output ? static_cast<TextWriter&>(file_writer) : out;
  auto r = dump_database(connection, args.empty() ? nullptr : &args[0], sink);
  if (!r) {
    (void)out.write(fmt::format("Error writing dump: {}\n", r.error().text()));
    return DotOutcome::failed();
  }
  // The script says it in comments; the one running .dump reads it here.
  for (const std::string& what : *r) print_error_line(fmt::format("Error: .dump left out {}", what));
  return DotOutcome::of(r->empty());
}

namespace {

// Results of .read go to the output file, else to the terminal writer.
bool write_result_text(const ShellSettings& settings, TextWriter& out, std::string_view text) {
  std::expected<void, core::IoError> w;
  if (settings.output) {
    w = write_output_line(settings, text);
  } else {
    std::string line(text);
    line.push_back('\n');
    w = out.write(line);
  }
  if (!w) {
    (void)out.write(fmt::format("Error writing output: {}\n", w.error().text()));
    return false;
  }
  return true;
}

// One statement of a .read file: results to the output file or the
// terminal writer, errors to the terminal writer.
bool run_read_statement(std::string_view sql, const ErrorPlace& place, sql::Connection& connection,
                        const ShellSettings& settings, TextWriter& out) {
  const auto start = std::chrono::steady_clock::now();
  auto result = connection.execute(sql);
  if (!result) {
    (void)out.write(fmt::format("Error: {}\n", place.tell(result.error())));
    return false;
  }
  bool ok = true;
  const std::string shown = format_result(*result, settings);
  if (!shown.empty() && !write_result_text(settings, out, shown)) ok = false;
  if (settings.timer) {
    const double secs = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!write_result_text(settings, out, run_time_line(secs))) ok = false;
  }
  return ok;
}

}  // namespace

DotOutcome read_command(std::span<const std::string> args, const std::shared_ptr<database::DatabaseCore>& database,
                        sql::Connection& connection, ShellSettings& settings, TextWriter& out) {
  if (args.empty()) {
    (void)out.write("Usage: .read FILE\n");
    return DotOutcome::failed();
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(args[0], ec);
  if (ec) {
    (void)out.write(fmt::format("Error resolving file: {}\n", core::io_error_from_errno(ec.value()).text()));
    return DotOutcome::failed();
  }
  for (const auto& p : settings.read_stack)
    if (std::filesystem::path(p) == canonical) {
      (void)out.write(fmt::format("Error: recursive .read detected: {}\n", canonical.string()));
      return DotOutcome::failed();
    }
  if (settings.read_stack.size() >= 32) {
    (void)out.write("Error: .read nesting exceeds 32 files\n");
    return DotOutcome::failed();
  }
  std::string text;
  {
    std::ifstream in(canonical, std::ios::binary);
    if (!in) {
      (void)out.write(fmt::format("Error reading file: {}\n", core::io_error_from_errno(errno).text()));
      return DotOutcome::failed();
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = std::move(ss).str();
  }
  settings.read_stack.push_back(canonical.string());
  // A statement that is not UTF-8 is refused where it stands, naming its
  // line; the rest of the file runs, as after any failing statement.
  ScriptInput script({
      .statement = [&](std::string_view sql, const ErrorPlace& place) {
        return run_read_statement(sql, place, connection, settings, out);
      },
      .command = [&](std::string_view line) { return run_dot_command(line, database, connection, settings, out); },
      .place = "inside .read",
      .report = [&](std::string_view message) { (void)out.write(fmt::format("Error: {}\n", message)); },
  });
  if (script.feed_text(text)) script.finish("incomplete SQL at end of .read input");
  settings.read_stack.pop_back();
  if (script.stopped()) return DotOutcome{script.ok() ? DotOutcome::Kind::Quit : DotOutcome::Kind::QuitFailed, {}};
  return DotOutcome::of(script.ok());
}

}  // namespace quorvel::cli
