// CREATE TABLE, CREATE INDEX and ALTER TABLE conversion. Expression texts
// kept for the catalog are the general parser's own rendering of the node, so
// they parse back to the same expression when the catalog is loaded.
#include <fmt/format.h>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/convert_query.h"
#include "sql/parser/placement.h"
#include "sql/parser/timezone_dependency.h"

#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// An absent ON DELETE or ON UPDATE clause means NO ACTION, as in standard SQL, so `REFERENCES p
// (id) ON DELETE CASCADE` yields Cascade for on_delete and NoAction for on_update.
FkAction fk_action(const std::optional<ast::RefAction>& a) {
  if (!a) return FkAction::NoAction;
  switch (*a) {
    case ast::RefAction::NoAction: return FkAction::NoAction;
    case ast::RefAction::Restrict: return FkAction::Restrict;
    case ast::RefAction::Cascade: return FkAction::Cascade;
    case ast::RefAction::SetNull: return FkAction::SetNull;
    case ast::RefAction::SetDefault: return FkAction::SetDefault;
  }
  // Reached just for a value outside the enumerators above, since each case returns; it gives
  // every path a result.
  return FkAction::NoAction;
}

// Shared by the inline REFERENCES option, the table-level FOREIGN KEY and ALTER TABLE ADD
// CONSTRAINT. The local `columns` must arrive lower-cased, because they are stored as given, while
// the foreign table and the referred columns are lower-cased here. The constraint name keeps its
// written case.
ForeignKeyDef foreign_key(const std::optional<ast::Ident>& name, std::vector<std::string> columns,
                          const ast::References& r) {
  ForeignKeyDef fk;
  if (name) fk.name = name->value;
  fk.columns = std::move(columns);
  fk.foreign_table = ascii_lowercase_string(object_name_to_string(r.table));
  // REFERENCES without a column list leaves referred_columns empty; no default column is filled in
  // here.
  for (const ast::Ident& c : r.columns) fk.referred_columns.push_back(ascii_lowercase_string(c.value));
  fk.on_delete = fk_action(r.on_delete);
  fk.on_update = fk_action(r.on_update);
  fk.deferrable = r.deferrable.value_or(false);
  fk.initially_deferred = r.initially_deferred.value_or(false);
  return fk;
}

// A CHECK condition: converted, refused when it holds a subquery.
SqlResult<Expr> convert_check(const ast::Expr& e) {
  // The subquery test works on the converted expression, so conversion comes first and its own
  // errors take precedence over the subquery refusal.
  auto conv = convert_expr(e);
  if (!conv) return conv;
  if (expr_contains_subquery(*conv)) return unsupported_error("subquery in CHECK constraint");
  return conv;
}

}  // namespace

// Takes the parser's node, not the converted Expr, so callers must still hold the original node.
// Besides the stored catalog texts, the refusal messages below use it to quote what was written.
std::string render_parser_expr(const ast::Expr& e) { return ast::to_sql(e); }

// ------------------------------------------------------------ CREATE TABLE

SqlResult<ConvertedColumn> convert_column_def(const ast::ColumnDef& def) {
  // Shared by CREATE TABLE and ALTER TABLE ADD COLUMN. What belongs to the column itself goes into
  // `spec`; what the caller must turn into table-level objects (key membership, unique index,
  // foreign key) is left in the other fields of `out`. Options are applied in written order, and
  // rules that span several options are checked after the loop.
  ConvertedColumn out;
  ColumnDef& spec = out.spec;
  spec.name = def.name.value;
  auto ty = convert_data_type(def.type);
  if (!ty) return std::unexpected(ty.error());
  spec.data_type = *ty;
  std::optional<Collation> collation;

  using K = ast::ColumnOption::Kind;
  for (const ast::ColumnOption& o : def.options) {
    switch (o.kind) {
      case K::Null: spec.nullable = true; break;
      case K::NotNull: spec.nullable = false; break;
      case K::Default: {
        auto e = convert_expr(*o.expr);
        if (!e) return std::unexpected(e.error());
        // Conversion accepts subqueries, so each context that cannot hold one has to test for it
        // after convert_expr, as DEFAULT does here.
        if (expr_contains_subquery(*e)) return unsupported_error("subquery in DEFAULT expression");
        spec.default_sql = render_parser_expr(*o.expr);
        spec.default_expr = std::move(*e);
        break;
      }
      // The fact is recorded twice: in `spec` for the column's own definition, and in
      // out.primary_key, from which convert_create_table builds the table's key list. A key column
      // is also made NOT NULL without the user writing it.
      case K::PrimaryKey:
        spec.is_primary_key = true;
        spec.nullable = false;
        out.primary_key = true;
        break;
      case K::Unique: out.unique = true; break;
      case K::References:
        // An inline REFERENCES covers one column, its own, so the list is that single name,
        // lower-cased as foreign_key expects.
        out.foreign_key = foreign_key(o.constraint_name, {ascii_lowercase_string(spec.name)}, o.references);
        break;
      case K::Check: {
        auto e = convert_check(*o.expr);
        if (!e) return std::unexpected(e.error());
        spec.check_sql = render_parser_expr(*o.expr);
        spec.check_expr = std::move(*e);
        // The name belongs to this CHECK alone: the reset in the other branch keeps an unnamed
        // CHECK from carrying a name set by an earlier option.
        if (o.constraint_name) spec.check_name = o.constraint_name->value;
        else spec.check_name.reset();
        break;
      }
      case K::Collate: {
        auto c = resolve_collation(o.collation);
        if (!c) return std::unexpected(c.error());
        // Held aside instead of being written to `spec`, because the code after the loop must tell
        // a written COLLATE from none: INTERVAL refuses the first and gets its own collation for
        // the second.
        collation = *c;
        break;
      }
      case K::Identity:
        // No column takes a value of its own accord here, an INTEGER
        // PRIMARY KEY included: the advice names what works instead.
        return unsupported_error(fmt::format("identity columns not yet supported; {}", kNoAutoFillHint));
      // Accepted without effect on the column.
      case K::Ignored: break;
      // The aggregate and window check reads the parser's node, while the subquery and volatility
      // checks read the converted expression; that is why conversion runs first. When several
      // rules are broken, the order here decides which error the user sees. Volatile calls are
      // refused because a generated value has to follow from the row alone.
      case K::Generated: {
        auto e = convert_expr(*o.expr);
        if (!e) return std::unexpected(e.error());
        if (auto r = check_no_aggregates_or_windows(*o.expr, "GENERATED"); !r) return std::unexpected(r.error());
        if (expr_contains_subquery(*e)) return unsupported_error("subquery in GENERATED expression");
        if (auto r = check_no_volatile_calls(*e, "GENERATED expression"); !r) return std::unexpected(r.error());
        spec.generated_sql = render_parser_expr(*o.expr);
        spec.generated_expr = std::move(*e);
        // An exact match on "STORED" selects stored; any other text, including an absent keyword,
        // gives a virtual column.
        spec.generated_kind = o.generated_storage == "STORED" ? GeneratedColumnKind::Stored : GeneratedColumnKind::Virtual;
        break;
      }
    }
  }
  // Checked after the loop since options may come in either order: `DEFAULT 1 GENERATED ...` and
  // `GENERATED ... DEFAULT 1` must both be refused, and inside the loop the first option could not
  // yet see the second.
  if (spec.generated_kind) {
    if (spec.default_expr) return unsupported_error("DEFAULT and GENERATED cannot be combined");
    if (out.primary_key) return unsupported_error("GENERATED column cannot be PRIMARY KEY");
  }
  // Interval columns use the IntervalLength collation and take no other, so even an explicit
  // COLLATE BINARY is refused. Every other type falls back to Binary when no COLLATE was written.
  if (spec.data_type.kind == ValueKind::Interval) {
    if (collation)
      return unsupported_error(fmt::format("collations are not supported by type {}", spec.data_type.to_string()));
    spec.collation = Collation::IntervalLength;
  } else {
    spec.collation = collation.value_or(Collation::Binary);
  }
  return out;
}

// Builds the statement in two passes: columns first, with the keys and indexes their inline
// options ask for, then the table constraints, which append to the same lists and may alter
// columns already built. The first error ends the conversion, and nothing partial is returned.
SqlResult<Statement> convert_create_table(const ast::CreateTable& ct) {
  // The AS query is not read: without columns the statement creates nothing
  // (an existing table with IF NOT EXISTS stays as it is, else execution asks
  // for a primary key). With columns it would create a table without the
  // query's rows, so it is refused.
  if (ct.query && !ct.columns.empty()) return unsupported_error("CREATE TABLE AS");
  CreateTableStmt out;
  out.name = object_name_to_string(ct.name);
  out.temporary = ct.temporary;
  out.if_not_exists = ct.if_not_exists;
  out.strict = ct.strict;

  // Names are read from col->spec before the last line of the loop moves it away, so that
  // push_back has to stay last. For `a INT PRIMARY KEY, b TEXT UNIQUE` the result is primary_key
  // {a}, one unnamed unique index on {b}, and columns {a, b}.
  for (const ast::ColumnDef& def : ct.columns) {
    auto col = convert_column_def(def);
    if (!col) return std::unexpected(col.error());
    if (col->primary_key) out.primary_key.push_back(col->spec.name);
    if (col->foreign_key) out.foreign_keys.push_back(std::move(*col->foreign_key));
    // A primary key is unique already, so `PRIMARY KEY UNIQUE` on one column does not get a second
    // index.
    if (col->unique && !col->primary_key)
      out.unique_indices.push_back(UniqueIndexDef{std::nullopt, {ascii_lowercase_string(col->spec.name)}});
    out.columns.push_back(std::move(col->spec));
  }

  using K = ast::TableConstraint::Kind;
  // Must run after the column loop: a PRIMARY KEY constraint looks its columns up in out.columns
  // to mark them. Inline and table-level foreign keys and unique indexes end up in the same lists,
  // the inline ones first.
  for (const ast::TableConstraint& c : ct.constraints) {
    switch (c.kind) {
      case K::Unique: {
        if (c.nulls_not_distinct) return unsupported_error("UNIQUE NULLS NOT DISTINCT");
        UniqueIndexDef u;
        if (c.name) u.name = c.name->value;
        for (const ast::IndexColumn& key : c.keys)
          if (key.expr.kind == ast::Expr::Kind::Identifier)
            u.columns.push_back(ascii_lowercase_string(key.expr.ident.value));
        if (!u.columns.empty()) out.unique_indices.push_back(std::move(u));
        break;
      }
      case K::PrimaryKey:
        for (const ast::IndexColumn& key : c.keys) {
          if (key.expr.kind != ast::Expr::Kind::Identifier) continue;
          const ast::Ident& col = key.expr.ident;
          out.primary_key.push_back(col.value);
          // Gives the column the same two marks that an inline PRIMARY KEY sets in
          // convert_column_def, so both spellings produce the same ColumnDef.
          for (ColumnDef& spec : out.columns) {
            if (spec.name == col.value) {
              spec.nullable = false;
              spec.is_primary_key = true;
              break;
            }
          }
        }
        break;
      case K::ForeignKey: {
        std::vector<std::string> cols;
        for (const ast::Ident& col : c.columns) cols.push_back(ascii_lowercase_string(col.value));
        out.foreign_keys.push_back(foreign_key(c.name, std::move(cols), c.references));
        break;
      }
      // A table-level CHECK goes to the table's own list, not to a column's check fields. Its text
      // is rendered from the parser's node and stored beside the converted expression.
      case K::Check: {
        std::string sql = render_parser_expr(*c.check);
        auto e = convert_check(*c.check);
        if (!e) return std::unexpected(e.error());
        std::optional<std::string> name;
        if (c.name) name = c.name->value;
        out.check_constraints.push_back(CheckConstraintDef{std::move(name), std::move(*e), std::move(sql)});
        break;
      }
    }
  }
  return Statement::CreateTable{std::move(out)};
}

// ------------------------------------------------------------ CREATE INDEX

namespace {

struct IndexOption {
  std::string key;  // lower-cased
  // Not owned: points into the statement's option list, so an IndexOption must not outlive the
  // CreateIndex it was read from.
  const ast::Expr* value = nullptr;
};

// Steps shared by the three option readers: `key = value` with a plain
// identifier key.
SqlResult<IndexOption> read_option(const ast::Expr& o, std::string_view method) {
  // The kind is tested before the operands are touched, since `a` and `b` are read as the two
  // sides of the `=`. For `metric = 'Cosine'` the result is key "metric" and a pointer to the
  // literal node; the value keeps its case and is interpreted by the caller.
  if (o.kind != ast::Expr::Kind::BinaryOp || o.op != "=")
    return unsupported_error(
        fmt::format("{} WITH option must be `key = value`, got: {}", method, render_parser_expr(o)));
  if (o.a->kind != ast::Expr::Kind::Identifier)
    return unsupported_error(fmt::format("{} WITH option key: {}", method, render_parser_expr(*o.a)));
  return IndexOption{ascii_lowercase_string(o.a->ident.value), o.b.get()};
}

// The text of an option value: a plain identifier or a single- or
// double-quoted string; none for anything else.
std::optional<std::string> option_text(const ast::Expr& v) {
  // A double-quoted string arrives as an identifier, which is why this one test covers both it and
  // a bare word. The text keeps its written case, so callers that compare it must lower-case it
  // first.
  if (v.kind == ast::Expr::Kind::Identifier) return v.ident.value;
  if (v.kind == ast::Expr::Kind::Literal && v.lit.kind == ast::LitKind::SingleQuoted) return v.lit.text;
  return std::nullopt;
}

}  // namespace

// Starts from jsonb_ops, so an index without an `ops` option gets that class. The class name is
// judged after the loop and in any letter case: `ops = 'JSONB_PATH_OPS'` gives JsonbPathOps. When
// the key is repeated, the last value counts.
SqlResult<GinOpClass> parse_gin_options(const std::vector<ast::Expr>& options) {
  std::string ops = "jsonb_ops";
  for (const ast::Expr& o : options) {
    auto opt = read_option(o, "GIN");
    if (!opt) return std::unexpected(opt.error());
    if (opt->key == "filters") continue;  // refused by the index build
    if (opt->key != "ops")
      return unsupported_error(fmt::format("GIN WITH option: unknown key '{}' (only 'ops' supported)", opt->key));
    auto text = option_text(*opt->value);
    if (!text)
      return parse_failure(
          fmt::format("GIN ops value must be a string literal, got: {}", render_parser_expr(*opt->value)));
    ops = std::move(*text);
  }
  std::string low = ascii_lowercase_string(ops);
  if (low == "jsonb_ops") return GinOpClass::JsonbOps;
  if (low == "jsonb_path_ops") return GinOpClass::JsonbPathOps;
  return unsupported_error(fmt::format("GIN opclass '{}'; supported: jsonb_ops, jsonb_path_ops", low));
}

// Follows the same pattern as parse_gin_options, with "english" as the default, but leaves judging
// the configuration name to parse_fts_config, whose error is passed on unchanged.
SqlResult<std::uint8_t> parse_fts_options(const std::vector<ast::Expr>& options) {
  std::string config = "english";
  for (const ast::Expr& o : options) {
    auto opt = read_option(o, "FTS");
    if (!opt) return std::unexpected(opt.error());
    if (opt->key == "filters") continue;  // refused by the index build
    if (opt->key != "config")
      return unsupported_error(fmt::format("FTS WITH option: unknown key '{}' (only 'config' supported)", opt->key));
    auto text = option_text(*opt->value);
    if (!text)
      return parse_failure(
          fmt::format("FTS config value must be a string literal, got: {}", render_parser_expr(*opt->value)));
    config = std::move(*text);
  }
  return parse_fts_config(config);
}

namespace {

// The column names of a `filters` value: comma-separated, trimmed, lower-cased.
std::vector<std::string> split_filter_names(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr takes the whole remainder, so the last name
    // needs no special case. Pieces that are blank are skipped: " A, ,b " gives {"a", "b"}.
    std::string_view piece = rest.substr(0, comma);
    std::size_t a = piece.find_first_not_of(" \t\n\r\f\v");
    if (a != std::string_view::npos) {
      std::size_t b = piece.find_last_not_of(" \t\n\r\f\v");
      out.push_back(ascii_lowercase_string(piece.substr(a, b - a + 1)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// WITH (filters = ...) of a method other than ANN: read so that the index
// build refuses it rather than dropping it unseen.
std::vector<std::string> non_ann_filter_names(const std::vector<ast::Expr>& options) {
  std::vector<std::string> out;
  for (const ast::Expr& o : options) {
    // The method name is empty because the message is thrown away: an option that cannot be read
    // is skipped here, and for GIN and FTS their own option reader reports it.
    auto opt = read_option(o, "");
    if (!opt || opt->key != "filters") continue;
    auto text = option_text(*opt->value);
    // A value that is neither identifier nor string is taken as its SQL text, so that it still
    // leaves a trace for the index build to refuse.
    out = split_filter_names(text ? *text : render_parser_expr(*opt->value));
  }
  return out;
}

}  // namespace

struct AnnOptions {
  // L2 applies when WITH names no metric.
  IndexMetric metric = IndexMetric::L2;
  std::vector<std::string> filters;
};

// The value is checked before the key, so an unknown key with a non-text value is reported for its
// value. The metric text is kept until after the loop and then matched in lower case; "ip",
// "inner" and "inner_product" all mean Inner.
SqlResult<AnnOptions> parse_ann_options(const std::vector<ast::Expr>& options) {
  AnnOptions out;
  std::optional<std::string> metric;
  for (const ast::Expr& o : options) {
    auto opt = read_option(o, "ANN");
    if (!opt) return std::unexpected(opt.error());
    auto text = option_text(*opt->value);
    if (!text)
      return parse_failure(
          fmt::format("ANN '{}' value must be a string literal, got: {}", opt->key, render_parser_expr(*opt->value)));
    if (opt->key == "metric") {
      metric = std::move(*text);
    } else if (opt->key == "filters") {
      out.filters = split_filter_names(*text);
    } else {
      return unsupported_error(fmt::format("ANN WITH option: unknown key '{}' (supported: metric, filters)", opt->key));
    }
  }
  if (metric) {
    std::string low = ascii_lowercase_string(*metric);
    if (low == "l2") out.metric = IndexMetric::L2;
    else if (low == "ip" || low == "inner" || low == "inner_product") out.metric = IndexMetric::Inner;
    else if (low == "cosine") out.metric = IndexMetric::Cosine;
    else
      return unsupported_error(fmt::format("ANN metric '{}'; supported: l2, inner, cosine", low));
  }
  return out;
}

// Converts the keys, then the optional WHERE predicate, then the access method with its options,
// and stops at the first error. Index and table names keep their written case.
SqlResult<Statement> convert_create_index(const ast::CreateIndex& ci) {
  if (ci.nulls_distinct == false) return unsupported_error("UNIQUE NULLS NOT DISTINCT");
  if (!ci.name) return parse_failure("index name required");
  CreateIndexStmt out;
  out.index_name = object_name_to_string(*ci.name);
  out.table_name = object_name_to_string(ci.table);
  out.unique = ci.unique;
  out.if_not_exists = ci.if_not_exists;
  out.concurrently = ci.concurrently;

  // Each key appends one entry to columns, key_exprs and collations, so the three lists stay
  // aligned by position; a new branch must push to all three. A plain column has no key
  // expression, while an expression key uses its SQL text as its column name. For `(a, lower(b))`,
  // key_exprs holds none for `a` and the converted expression with its text for the second key.
  for (const ast::IndexColumn& key : ci.columns) {
    const ast::Expr* e = &key.expr;
    std::optional<Collation> collation;
    // COLLATE over a plain column is recorded as that column's collation. Over any other
    // expression just BINARY is accepted, and `e` then moves to the inner expression, so the text
    // stored for the key no longer contains the COLLATE.
    if (e->kind == ast::Expr::Kind::Collate) {
      auto c = resolve_collation(e->idents);
      if (!c) return std::unexpected(c.error());
      if (e->a->kind == ast::Expr::Kind::Identifier) {
        out.columns.push_back(e->a->ident.value);
        out.key_exprs.emplace_back(std::nullopt);
        out.collations.push_back(*c);
        continue;
      }
      if (*c != Collation::Binary) return unsupported_error("expression index keys require BINARY collation");
      collation = Collation::Binary;
      e = e->a.get();
    } else if (e->kind == ast::Expr::Kind::Identifier) {
      out.columns.push_back(e->ident.value);
      out.key_exprs.emplace_back(std::nullopt);
      out.collations.emplace_back(std::nullopt);
      continue;
    }
    std::string sql = render_parser_expr(*e);
    auto conv = convert_expr(*e);
    if (!conv) return std::unexpected(conv.error());
    if (expr_contains_subquery(*conv)) return unsupported_error("subquery in index expression");
    // Index entries are computed when a row is written and must match what a later query computes,
    // so a call whose result can change between the two is refused.
    if (auto r = check_no_volatile_calls(*conv, "index expression"); !r) return std::unexpected(r.error());
    // Copies the text; the next line moves it, so the two must stay in this order.
    out.columns.push_back(sql);
    out.key_exprs.emplace_back(std::pair<Expr, std::string>{std::move(*conv), std::move(sql)});
    out.collations.push_back(collation);
  }
  if (out.columns.empty()) return parse_failure("index must have at least one column");

  // The same expression decides both at write time and later whether a row belongs to the index,
  // so it must depend on the row alone. General violations come first with their own reason; then
  // volatile calls and dependence on the session time zone get separate messages. Text and
  // expression are stored only once all checks have passed.
  if (ci.predicate) {
    auto pred = convert_expr(*ci.predicate);
    if (!pred) return std::unexpected(pred.error());
    if (auto reason = partial_index_predicate_violation(*pred))
      return unsupported_error(fmt::format("partial index predicate cannot contain {}", *reason));
    switch (find_volatile_or_session_tz_call(*pred).kind) {
      case VolatilityFinding::Kind::None: break;
      case VolatilityFinding::Kind::VolatileCall:
        return unsupported_error("partial index predicate cannot contain non-deterministic functions");
      case VolatilityFinding::Kind::SessionTimeZone:
        return unsupported_error(
            "partial index predicate cannot contain session-time-zone-dependent JSON path evaluation");
    }
    out.predicate_sql = render_parser_expr(*ci.predicate);
    out.predicate_expr = std::move(*pred);
  }

  // Without USING the method is the empty string, which selects a B-tree. Method names match in
  // any letter case.
  std::string method = ci.using_ ? ci.using_->value : std::string();
  std::string upper = ascii_uppercase(method);
  // Runs before the method is chosen so that a B-tree, which has no option reader of its own, also
  // records `filters`. ANN is left out because its reader fills the same field further down.
  if (!ascii_eq_ignore_case(method, "ann")) out.ann_filter_cols = non_ann_filter_names(ci.with);
  if (method.empty() || upper == "BTREE") {
    out.kind = IndexMethod{IndexMethod::BTree{}};
  } else if (upper == "GIN") {
    auto ops = parse_gin_options(ci.with);
    if (!ops) return std::unexpected(ops.error());
    out.kind = IndexMethod{IndexMethod::Inverted{InvertedIndexKind{InvertedIndexKind::Gin{*ops}}}};
  } else if (ascii_eq_ignore_case(method, "fts")) {
    auto config = parse_fts_options(ci.with);
    if (!config) return std::unexpected(config.error());
    out.kind = IndexMethod{IndexMethod::Inverted{InvertedIndexKind{InvertedIndexKind::Fts{*config}}}};
  } else if (ascii_eq_ignore_case(method, "ann")) {
    auto ann = parse_ann_options(ci.with);
    if (!ann) return std::unexpected(ann.error());
    out.kind = IndexMethod{IndexMethod::Inverted{InvertedIndexKind{InvertedIndexKind::Ann{ann->metric}}}};
    out.ann_filter_cols = std::move(ann->filters);
  } else {
    // Well-known method names are shown in upper case and anything else as written: `USING hash`
    // reports HASH, `USING Foo` reports Foo.
    bool known = upper == "HASH" || upper == "GIST" || upper == "SPGIST" || upper == "BRIN" || upper == "BLOOM";
    return unsupported_error(fmt::format("index method {}; supported: BTREE, GIN, FTS, ANN", known ? upper : method));
  }
  return Statement::CreateIndex{std::move(out)};
}

// ------------------------------------------------------------ ALTER TABLE

namespace {

// The parser's SQL text of one operation: the statement rendered with only
// that operation, less its "ALTER TABLE name " head.
std::string render_alter_op(const ast::AlterTable& alter, const ast::AlterTableOp& op) {
  // Renders the statement twice, without operations and with this one, and cuts the first length
  // plus one separating space. If the head is `ALTER TABLE t`, 13 characters, the operation's text
  // starts at offset 14. The size test keeps substr in range and returns the full text when there
  // is nothing to cut.
  ast::AlterTable head{alter.if_exists, alter.only, alter.name, {}};
  std::string prefix = ast::to_sql(ast::Statement{head});
  head.operations.push_back(op);
  std::string full = ast::to_sql(ast::Statement{std::move(head)});
  return full.size() > prefix.size() + 1 ? full.substr(prefix.size() + 1) : full;
}

}  // namespace

SqlResult<Statement> convert_alter_table(const ast::AlterTable& alter) {
  std::string table = object_name_to_string(alter.name);
  // An AlterTableStmt holds one operation, so a list of several is refused whole instead of being
  // applied in part.
  if (alter.operations.size() != 1) return unsupported_error("ALTER TABLE with multiple operations");
  const ast::AlterTableOp& op = alter.operations[0];
  // The lambda lets each case return its own operation or error, while the cases that break out of
  // the switch share the refusal at its end, which quotes the operation's SQL.
  auto built = [&]() -> SqlResult<AlterTableOp> {
    using K = ast::AlterTableOp::Kind;
    switch (op.kind) {
      case K::AddColumn: {
        // The column would land last and without its unique index: refuse the
        // forms whose meaning would be lost.
        if (!op.column_position.empty())
          return unsupported_error(fmt::format("ALTER TABLE ADD COLUMN position: {}", op.column_position));
        auto col = convert_column_def(op.column);
        if (!col) return std::unexpected(col.error());
        if (col->unique) return unsupported_error("UNIQUE in ALTER TABLE ADD COLUMN");
        return AlterTableOp{
            AlterTableOp::AddColumn{std::move(col->spec), std::move(col->foreign_key), op.if_not_exists}};
      }
      case K::DropColumn:
        if (op.names.size() != 1) return unsupported_error("DROP COLUMN with multiple columns");
        return AlterTableOp{AlterTableOp::DropColumn{op.names[0].value, op.if_exists}};
      case K::RenameColumn:
        // Relies on the parser supplying both names, the old one first; neither index is checked
        // here.
        return AlterTableOp{AlterTableOp::RenameColumn{op.names[0].value, op.names[1].value}};
      case K::RenameTable:
        return AlterTableOp{AlterTableOp::RenameTable{object_name_to_string(op.new_table)}};
      case K::DisableTrigger:
      case K::EnableTrigger: {
        const std::string& name = op.names[0].value;
        bool disable = op.kind == K::DisableTrigger;
        // ALL in any letter case selects the form for every trigger. It is tested first, before
        // the word could be taken for a single trigger's name; such names are lower-cased.
        if (ascii_eq_ignore_case(name, "all"))
          return disable ? AlterTableOp{AlterTableOp::DisableAllTriggers{}}
                         : AlterTableOp{AlterTableOp::EnableAllTriggers{}};
        if (disable) return AlterTableOp{AlterTableOp::DisableTrigger{ascii_lowercase_string(name)}};
        return AlterTableOp{AlterTableOp::EnableTrigger{ascii_lowercase_string(name)}};
      }
      case K::AddConstraint:
        // Of the constraint kinds, a foreign key can be added to an existing table; the others
        // leave the switch and are refused with their SQL text.
        if (op.constraint.kind == ast::TableConstraint::Kind::ForeignKey) {
          std::vector<std::string> cols;
          for (const ast::Ident& col : op.constraint.columns) cols.push_back(ascii_lowercase_string(col.value));
          return AlterTableOp{AlterTableOp::AddForeignKey{
              foreign_key(op.constraint.name, std::move(cols), op.constraint.references)}};
        }
        break;
      case K::Other:
        break;
    }
    return unsupported_error(fmt::format("ALTER TABLE operation: {}", render_alter_op(alter, op)));
  }();
  if (!built) return std::unexpected(built.error());
  return Statement::AlterTable{AlterTableStmt{std::move(table), std::move(*built)}};
}

}  // namespace quorvel::sql
