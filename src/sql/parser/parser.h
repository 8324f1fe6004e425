#pragma once
// The general SQL parser: recursive descent over the tokens of one dialect,
// producing the syntax tree of sql/parser/ast.h. Nesting of expressions,
// queries and statements is limited to 50 levels. A link of an operator chain
// (a + b + c, a UNION b UNION c) deepens the tree without nesting: the whole
// tree, links included, is limited to 1000 levels, so no tree the parser
// returns is deeper than the walks over it can take.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/dialect.h"
#include "sql/parser/keywords.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {

inline constexpr int kRecursionLimit = 50;
inline constexpr int kTreeDepthLimit = 1000;

class Parser {
 public:
  Parser(const Dialect& dialect, std::vector<Token> tokens);

  // Tokenizes and parses a whole text: the statements in order, empty
  // statements between semicolons skipped.
  static std::expected<std::vector<ast::Statement>, ParserError> parse_sql(const Dialect& dialect,
                                                                           std::string_view sql);
  // The same, also telling where the body of the CREATE TRIGGER the text
  // starts with opens as this parser reads it: the place of the BEGIN it took
  // for the body's, whether or not the rest of the text reads.
  static std::expected<std::vector<ast::Statement>, ParserError> parse_sql(const Dialect& dialect,
                                                                           std::string_view sql,
                                                                           std::optional<TextPosition>& trigger_body);
  // Parses one expression that makes up the whole text.
  static std::expected<ast::Expr, ParserError> parse_expr_text(const Dialect& dialect, std::string_view sql);

  // Token-level operations (used by dialect hooks and the REINDEX reader).
  // Each failing operation returns an error value; none throws out of the class.
  const Token& peek(std::size_t k = 0) const {
    std::size_t i = pos_ + k;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  const Token& next();
  bool at_end() const { return peek().kind == TokKind::Eof; }
  bool peek_keyword(Keyword kw, std::size_t k = 0) const;
  bool parse_keyword(Keyword kw);
  bool parse_keywords(std::initializer_list<Keyword> kws);
  std::expected<ast::ObjectName, ParserError> try_parse_object_name();
  std::expected<ast::Expr, ParserError> try_parse_subexpr(int precedence);
  ParserError error_expected(std::string_view what) const;

  const Dialect& dialect() const { return dialect_; }
  bool in_column_definition() const { return in_column_definition_; }

  // Internal: thrown inside the parser and turned into an error value at the
  // public entry points.
  struct Fail {
    ParserError error;
    // The nesting limit was reached: no other reading of the same text can
    // go deeper, so an alternative is not tried.
    bool too_deep = false;
  };

  // Grammar (throw Fail on error); public so the dialect hook can call them.
  ast::Expr parse_expr();
  ast::Expr parse_subexpr(int precedence);
  ast::ObjectName parse_object_name();
  [[noreturn]] void fail_expected(std::string_view what) const;

 private:
  friend struct DepthGuard;
  friend struct ChainDepth;
  const Dialect& dialect_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;       // nesting of parenthesised and nested constructs
  int tree_depth_ = 0;  // the tree's depth so far: nesting plus chain links
  bool in_column_definition_ = false;
  // The first trigger body's BEGIN read.
  std::optional<TextPosition> trigger_body_;

  std::vector<ast::Statement> parse_statements();
  ast::Statement parse_statement();
  void expect_keyword(Keyword kw);
  void expect(TokKind k, std::string_view what);
  bool consume(TokKind k);
  bool peek_op(std::string_view op, std::size_t k = 0) const;
  bool consume_op(std::string_view op);
  ast::Ident parse_identifier();
  std::vector<ast::Ident> parse_paren_idents();
  std::optional<ast::Ident> parse_optional_alias();
  bool is_reserved_for_alias(const Token& t) const;
  std::string collect_until_statement_end();

  // expressions
  ast::Expr parse_prefix();
  ast::Expr parse_infix_default(ast::Expr left, int precedence);
  int next_precedence() const;
  // `first_arg`: the first argument when the caller has already read it
  // (positioned after it, inside the parentheses).
  ast::Expr parse_function_call(ast::ObjectName name, std::optional<ast::Expr> first_arg = std::nullopt);
  ast::Expr parse_infix_loop(ast::Expr left, int precedence);
  std::vector<ast::FunctionArg> parse_function_args_list();
  ast::FunctionArg parse_function_arg();
  ast::WindowSpec parse_window_spec_body();
  ast::FrameBound parse_frame_bound();
  ast::Expr parse_case();
  ast::DataType parse_data_type();
  bool word_is_type_name(const Token& t) const;
  std::vector<ast::OrderByExpr> parse_order_by_list();
  ast::OrderByExpr parse_order_by_expr();
  std::vector<ast::Expr> parse_comma_exprs();
  ast::Expr parse_interval();

  // queries
  ast::Query parse_query();
  ast::SetExpr parse_set_expr(int precedence);
  ast::SetExpr parse_set_operand();
  ast::Select parse_select();
  ast::SelectItem parse_select_item();
  std::vector<ast::SelectItem> parse_select_items();
  ast::TableWithJoins parse_table_with_joins();
  ast::TableFactor parse_table_factor();
  std::optional<ast::TableAlias> parse_table_alias();
  void parse_json_table_columns(std::vector<ast::JsonTableColumn>& out);
  ast::Literal parse_path_literal();
  std::vector<ast::Expr> parse_group_by_list();
  ast::Expr parse_grouping_element();
  std::vector<ast::IndexColumn> parse_key_parts();
  std::vector<std::string> parse_constraint_characteristics();
  std::string parse_clause_text(std::size_t start);
  std::vector<std::vector<ast::Expr>> parse_values_rows();
  bool peek_query_start(std::size_t k = 0) const;

  // statements
  ast::Insert parse_insert(bool replace);
  ast::Update parse_update();
  ast::Delete parse_delete();
  std::vector<ast::Assignment> parse_assignments();
  std::vector<ast::SelectItem> parse_returning();
  ast::Statement parse_create();
  ast::CreateTable parse_create_table(bool or_replace, bool temporary);
  ast::ColumnDef parse_column_def();
  std::optional<ast::TableConstraint> parse_optional_table_constraint();
  ast::References parse_references();
  ast::CreateIndex parse_create_index(bool unique);
  ast::CreateView parse_create_view(bool or_replace, bool temporary, bool materialized);
  ast::CreateTrigger parse_create_trigger(bool or_replace);
  ast::Statement parse_alter();
  ast::Statement parse_drop();
  ast::Truncate parse_truncate();
  ast::StartTransaction parse_begin(bool start);
  ast::Statement parse_explain();
  ast::Statement parse_set();
  ast::Statement parse_other(std::size_t start);

};

}  // namespace quorvel::sql
