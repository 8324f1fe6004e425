// Rendering of the syntax tree back to SQL text. Operands get parentheses
// exactly where the precedences need them, so the text parses back to the
// same tree and never nests deeper than its source (which would trip the
// parser's nesting limit when a stored text is read again). Identifiers are
// written bare only where the engine dialect reads them back as the same
// name; stored texts are read with that dialect first.
#include <fmt/format.h>

#include "sql/parser/ast.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql::ast {
namespace {

int precedence_of(const Expr& e);
bool open_ended(const Expr& e);

// Writes a tree into `out` by mutual recursion, one member per node type. Blanks and commas are
// the business of the member that writes around a node, so most members neither start nor end with
// a blank. Where spacing depends on how an operand begins, the operand is rendered in a second
// instance first and its first character is inspected.
class W {
 public:
  std::string out;

  // Appends the text unchanged, so it suits keywords and fragments already in SQL form. Names and
  // string values have to go through `ident`, `quoted` or `dquoted` instead.
  void s(std::string_view t) { out.append(t); }
  // A word written bare reads back as it was read (a keyword where one stood,
  // as a function without parentheses); any other name is written so that
  // it reads back as itself.
  void ident(const Ident& i) {
    // Three conditions guard the bare form: the name was not quoted, names are not being
    // normalised, and the text is a plain word. Failing any of them sends it to quote_identifier.
    if (!i.quote && !names_by_value && is_identifier_word(i.value)) out.append(i.value);
    else out.append(quote_identifier(i.value));
  }
  // Every name through `quote_identifier`, whether it was quoted or not:
  // two texts whose names differ only in how they were written render alike.
  bool names_by_value = false;
  // A date/time field read as a word: bare when it reads back as itself.
  void field(std::string_view v) {
    // One lower-case ASCII letter is enough to force quotes: YEAR is written bare, while year
    // becomes "year".
    bool upper = true;
    for (char c : v) upper = upper && !(c >= 'a' && c <= 'z');
    if (upper && is_identifier_word(v)) s(v);
    else dquoted(v);
  }
  // An inner double quote is doubled so that it does not end the name: a"b becomes "a""b".
  void dquoted(std::string_view v) {
    out.push_back('"');
    for (char c : v) {
      out.push_back(c);
      if (c == '"') out.push_back('"');
    }
    out.push_back('"');
  }
  // Each part is quoted on its own and the dots stay outside the quotes, so the parts remain
  // separate names.
  void name(const ObjectName& n) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (i) out.push_back('.');
      ident(n[i]);
    }
  }
  void idents(const std::vector<Ident>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s(", ");
      ident(v[i]);
    }
  }
  // A single quote is doubled, so it's becomes 'it''s'. Backslashes pass through unchanged, which
  // is why escaped strings have their own branch in `literal`.
  void quoted(std::string_view t) {
    out.push_back('\'');
    for (char c : t) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
  }

  void literal(const Literal& l);
  void type(const DataType& t);
  // `follow`: the precedence of the operator written right after the
  // expression (0 when none): a prefix operator at its right edge would read
  // that operator into its operand, so it is enclosed then.
  void expr(const Expr& e, int follow = 0);
  void operand(const Expr& e);
  // The left operand of an operator of precedence p (left-associative), and
  // an operand read by the parser at precedence p and followed by `follow`.
  void left(const Expr& e, int p) { wrap(e, precedence_of(e) < p, p); }
  // Equal precedence is enclosed here but not on the left, because operators group to the left.
  // Subtracting (b - c) from a gives a - (b - c), since 80 <= 80, while (a - b) - c is written a -
  // b - c, since 80 < 80 is false.
  void right(const Expr& e, int p, int follow) { wrap(e, precedence_of(e) <= p, follow); }
  // Inside parentheses `follow` drops to 0, because the closing parenthesis already stops a prefix
  // operator from reading on.
  void wrap(const Expr& e, bool parens, int follow) {
    if (parens) s("(");
    expr(e, parens ? 0 : follow);
    if (parens) s(")");
  }
  void exprs(const std::vector<Expr>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s(", ");
      expr(v[i]);
    }
  }
  void function(const Function& f);
  void fargs(const std::vector<FunctionArg>& v);
  void window(const WindowSpec& w);
  void bound(const FrameBound& b);
  void order_by(const std::vector<OrderByExpr>& v);
  void query(const Query& q);
  void set_expr(const SetExpr& s);
  void select(const Select& s);
  void select_item(const SelectItem& i);
  void select_items(const std::vector<SelectItem>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s(", ");
      select_item(v[i]);
    }
  }
  void twj(const TableWithJoins& t);
  void factor(const TableFactor& f);
  void alias(const std::optional<TableAlias>& a);
  void json_columns(const std::vector<JsonTableColumn>& cols);
  void assignments(const std::vector<Assignment>& v);
  void references(const References& r);
  void column(const ColumnDef& c);
  void index_columns(const std::vector<IndexColumn>& v);
  void constraint(const TableConstraint& c);
  void statement(const Statement& st);
};

// Above every operator precedence used here (the highest is 140), so comparing an atom with an
// operator never asks for parentheses.
constexpr int kAtom = 1000;
// `follow` for an expression followed by a bare word (the fields of an
// INTERVAL): every open-ended expression is enclosed.
constexpr int kFollowWord = 1000;

// Higher numbers bind tighter: in (a + b) * c the left operand has 80, below 90, and is enclosed,
// while a * b + c needs nothing. The numbers must agree with the precedences the parser uses, or
// the text reads back as a different tree. Words are matched in upper case only.
int op_precedence(std::string_view op) {
  if (op == "AND") return 20;
  if (op == "OR") return 10;
  if (op == "XOR") return 75;
  if (op == "DIV") return 90;
  // The explicit OPERATOR(...) form takes this precedence whatever operator it names inside the
  // parentheses.
  if (op == "OVERLAPS" || op.starts_with("OPERATOR(")) return 60;
  if (op == "^") return 100;
  if (op == "*" || op == "/" || op == "//" || op == "%") return 90;
  if (op == "+" || op == "-") return 80;
  for (std::string_view eq : {"=", "==", "<>", "!=", "<", ">", "<=", ">=", "<=>", ":=", "~", "~*", "!~", "!~*",
                              "~~", "~~*", "!~~", "!~~*"})
    if (op == eq) return 50;
  // Any operator not listed above, such as || or ->, lands here, between the comparisons and the
  // additive operators.
  return 70;
}

// Precedence of the operator at the top of an expression; atoms bind tightest.
int precedence_of(const Expr& e) {
  // Prefix operators and INTERVAL count as atoms here. What they need depends on what follows
  // them, not on a comparison of precedences, so `expr` settles it with open_ended and reach_of.
  switch (e.kind) {
    case Expr::Kind::BinaryOp: return op_precedence(e.op);
    case Expr::Kind::Quantified: return op_precedence(e.op);
    case Expr::Kind::IsNull:
    case Expr::Kind::IsBool:
    case Expr::Kind::IsDistinctFrom: return 40;
    case Expr::Kind::InList:
    case Expr::Kind::InSubquery:
    case Expr::Kind::Between:
    case Expr::Kind::Like: return 60;
    case Expr::Kind::Collate: return 120;
    case Expr::Kind::AtTimeZone: return 110;
    case Expr::Kind::Subscript: return 130;
    // The :: form is a postfix operator with a precedence of its own. The function-like form
    // closes itself with a parenthesis and is an atom.
    case Expr::Kind::Cast: return e.op == "::" ? 140 : kAtom;
    default: return kAtom;
  }
}

// Prefix operators and INTERVAL without fields read their operand as far to
// the right as its precedence lets them (the reach).
bool open_ended(const Expr& e) {
  return e.kind == Expr::Kind::UnaryOp || (e.kind == Expr::Kind::Interval && e.op.empty());
}
// NOT reads on through comparisons (50) and IS tests (40) but stops before AND (20); the others
// stop at 100. An operator that follows with a number above the reach would be swallowed:
// (-a)::int needs its parentheses because 140 > 100, and -a + b does not.
int reach_of(const Expr& e) { return e.kind == Expr::Kind::UnaryOp && e.op == "NOT" ? 30 : 100; }

// Any compound expression (the operand of a prefix operator).
bool needs_parens(const Expr& e) { return open_ended(e) || precedence_of(e) < kAtom; }

// Characters that could join a prefix operator written directly before them and form a different
// token.
bool is_op_char(char c) {
  switch (c) {
    case '!': case '#': case '%': case '&': case '*': case '+': case '-': case '/':
    case '<': case '=': case '>': case '?': case '@': case '^': case '~': case '`': case '|':
      return true;
    default:
      return false;
  }
}

void W::literal(const Literal& l) {
  switch (l.kind) {
    case LitKind::Number: s(l.text); break;
    case LitKind::SingleQuoted: quoted(l.text); break;
    case LitKind::EscapedString:
      // The text is held decoded, so escapes are produced afresh here. A line feed becomes \n, and
      // other control bytes get exactly two hex digits, for example \x01.
      s("E'");
      for (char c : l.text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, would pass
        // the test for less than 0x20 and be written as control characters.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') s("\\\\");
        else if (c == '\'') s("\\'");
        else if (c == '\n') s("\\n");
        else if (c == '\t') s("\\t");
        else if (c == '\r') s("\\r");
        else if (u < 0x20) s(fmt::format("\\x{:02x}", u));
        else out.push_back(c);
      }
      out.push_back('\'');
      break;
    case LitKind::UnicodeString:
      // Backslash introduces an escape in this form too and is doubled, but a quote is doubled
      // instead of backslashed. Other bytes are copied as they are.
      s("U&'");
      for (char c : l.text) {
        if (c == '\\') s("\\\\");
        else if (c == '\'') s("''");
        else out.push_back(c);
      }
      out.push_back('\'');
      break;
    case LitKind::NationalString: s("N"); quoted(l.text); break;
    case LitKind::HexString: s("X"); quoted(l.text); break;
    // Nothing is escaped between the delimiters, so the tag must be one whose closing delimiter
    // does not occur in the text. An empty tag gives $$...$$.
    case LitKind::DollarQuoted:
      s("$");
      s(l.tag);
      s("$");
      s(l.text);
      s("$");
      s(l.tag);
      s("$");
      break;
    case LitKind::Boolean: s(l.boolean ? "TRUE" : "FALSE"); break;
    case LitKind::Null: s("NULL"); break;
    case LitKind::Placeholder: s(l.text); break;
  }
}

// The order of the parts matters: interval fields stand before the modifiers, and the time zone
// words after them, as in TIMESTAMP(3) WITH TIME ZONE. A custom type is written as a name, with
// quoting where needed, a built-in one as its stored text.
void W::type(const DataType& t) {
  if (t.is_custom()) {
    name(t.custom);
  } else {
    s(t.name);
    if (!t.interval_fields.empty()) {
      s(" ");
      s(t.interval_fields);
    }
  }
  if (!t.modifiers.empty()) {
    s("(");
    for (std::size_t i = 0; i < t.modifiers.size(); ++i) {
      if (i) s(", ");
      s(t.modifiers[i]);
    }
    s(")");
  }
  if (t.tz == DataType::Tz::With) s(" WITH TIME ZONE");
  if (t.tz == DataType::Tz::Without) s(" WITHOUT TIME ZONE");
  // One empty pair per dimension, so 2 gives [][].
  for (int i = 0; i < t.array_dims; ++i) s("[]");
}

// For places that take a single closed operand, such as a DEFAULT value, a frame offset or an
// index key. It encloses anything but an atom, whatever the precedence: a + b becomes (a + b), and
// a prefix operator is enclosed as well, so minus x is written (-x).
void W::operand(const Expr& e) {
  if (needs_parens(e)) {
    s("(");
    expr(e);
    s(")");
  } else {
    expr(e);
  }
}

void W::fargs(const std::vector<FunctionArg>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s(", ");
    const FunctionArg& a = v[i];
    // A named argument keeps the operator it was written with, because `named_op` is copied and
    // not normalised.
    if (a.name) {
      ident(*a.name);
      s(" ");
      s(a.named_op);
      s(" ");
    }
    switch (a.kind) {
      case FunctionArg::Kind::Expr: expr(*a.expr); break;
      case FunctionArg::Kind::Wildcard: s("*"); break;
      case FunctionArg::Kind::QualifiedWildcard: name(a.qualifier); s(".*"); break;
    }
  }
}

void W::order_by(const std::vector<OrderByExpr>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s(", ");
    expr(v[i].expr);
    // Both settings are optional: an absent direction is left out and not written as ASC, so the
    // tree read back has the same gap.
    if (v[i].asc) s(*v[i].asc ? " ASC" : " DESC");
    if (v[i].nulls_first) s(*v[i].nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
}

void W::bound(const FrameBound& b) {
  if (b.kind == FrameBound::Kind::CurrentRow) {
    s("CURRENT ROW");
    return;
  }
  // A missing offset means UNBOUNDED. A present one goes through `operand`, so a compound offset
  // cannot run into PRECEDING, FOLLOWING or the AND between two bounds.
  if (b.offset) operand(*b.offset);
  else s("UNBOUNDED");
  s(b.kind == FrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING");
}

void W::window(const WindowSpec& w) {
  s("(");
  bool space = false;
  // Puts a blank before every part except the first, so any subset of the parts is spaced
  // correctly and an empty specification comes out as ().
  auto sep = [&] {
    if (space) s(" ");
    space = true;
  };
  if (w.window_name) {
    sep();
    ident(*w.window_name);
  }
  if (!w.partition_by.empty()) {
    sep();
    s("PARTITION BY ");
    exprs(w.partition_by);
  }
  if (!w.order_by.empty()) {
    sep();
    s("ORDER BY ");
    order_by(w.order_by);
  }
  if (w.frame) {
    sep();
    s(w.frame->units == FrameUnits::Rows ? "ROWS " : w.frame->units == FrameUnits::Range ? "RANGE " : "GROUPS ");
    // Without an end bound the short form is written, such as ROWS 1 PRECEDING, and not BETWEEN
    // with an assumed end.
    if (w.frame->end) {
      s("BETWEEN ");
      bound(w.frame->start);
      s(" AND ");
      bound(*w.frame->end);
    } else {
      bound(w.frame->start);
    }
  }
  s(")");
}

// The suffixes follow in a fixed order: arguments, parameters, WITHIN GROUP, FILTER, null
// treatment, OVER. The ORDER BY and LIMIT of the arguments belong inside the first pair of
// parentheses and have to be written before it closes.
void W::function(const Function& f) {
  name(f.name);
  // A function written without parentheses, such as CURRENT_DATE, ends here, so nothing after the
  // name is rendered for it.
  if (!f.parens) return;
  s("(");
  if (f.subquery) {
    query(*f.subquery);
  } else {
    if (!f.quantifier.empty()) {
      s(f.quantifier);
      s(" ");
    }
    fargs(f.args);
    // The null treatment can stand inside the argument parentheses or after the call. The tree
    // keeps the two places in separate fields, and this one is the inner.
    if (f.arg_null_treatment != NullTreatment::None)
      s(f.arg_null_treatment == NullTreatment::Ignore ? " IGNORE NULLS" : " RESPECT NULLS");
    if (!f.arg_order_by.empty()) {
      s(" ORDER BY ");
      order_by(f.arg_order_by);
    }
    if (f.arg_limit) {
      s(" LIMIT ");
      expr(*f.arg_limit);
    }
  }
  s(")");
  if (f.parameters) {
    s("(");
    fargs(*f.parameters);
    s(")");
  }
  if (!f.within_group.empty()) {
    s(" WITHIN GROUP (ORDER BY ");
    order_by(f.within_group);
    s(")");
  }
  if (f.filter) {
    s(" FILTER (WHERE ");
    expr(*f.filter);
    s(")");
  }
  if (f.null_treatment != NullTreatment::None)
    s(f.null_treatment == NullTreatment::Ignore ? " IGNORE NULLS" : " RESPECT NULLS");
  // OVER w and OVER (w) are different trees: the first has `over_name`, the second is a
  // specification with a window name, which `window` writes in parentheses.
  if (f.over_name) {
    s(" OVER ");
    ident(*f.over_name);
  } else if (f.over) {
    s(" OVER ");
    window(*f.over);
  }
}

void W::expr(const Expr& e, int follow) {
  using K = Expr::Kind;
  // In a = (NOT b) = c, the inner comparison is the left operand of the outer one and passes
  // follow = 50 down to NOT b. As 50 > 30 it is enclosed; bare, NOT would take b = c as its
  // operand. The inner call uses 0, which exceeds no reach, so this branch is not entered twice
  // for the same node.
  if (open_ended(e) && follow > reach_of(e)) {
    s("(");
    expr(e, 0);
    s(")");
    return;
  }
  switch (e.kind) {
    case K::Identifier: ident(e.ident); break;
    case K::CompoundIdentifier: name(e.idents); break;
    case K::Wildcard: s("*"); break;
    case K::QualifiedWildcard: name(e.idents); s(".*"); break;
    case K::Literal: literal(e.lit); break;
    case K::TypedString:
      type(*e.data_type);
      s(" ");
      quoted(e.lit.text);
      break;
    case K::Interval:
      s("INTERVAL ");
      // With fields, a word comes next, and kFollowWord makes any prefix operator in the operand
      // enclosed, as in INTERVAL (-x) DAY. Without fields, whatever follows the whole INTERVAL
      // also follows the operand, so `follow` is passed on.
      right(*e.a, 100, e.op.empty() ? follow : kFollowWord);
      if (!e.op.empty()) {
        s(" ");
        s(e.op);
        // `text` is joined to the field words without a blank, so it must bring any separator it
        // needs.
        s(e.text);
      }
      break;
    case K::UnaryOp: {
      // A chain of prefix operators needs no parentheses, only blanks.
      s(e.op);
      // Rendered apart, because whether a blank is needed depends on the first character the
      // operand turns out to have.
      W inner;
      // A new writer starts with the flag off. Without this copy, names below a prefix operator
      // would be written in the other style.
      inner.names_by_value = names_by_value;
      // NOT reads its operand at precedence 30, the other prefix operators at 100.
      inner.right(*e.a, reach_of(e), follow);
      // Minus applied to minus a has to be written - -a, since -- would start a comment. NOT is a
      // word and needs its blank in any case.
      if (e.op == "NOT" || (!inner.out.empty() && is_op_char(inner.out[0]))) s(" ");
      s(inner.out);
      break;
    }
    case K::BinaryOp: {
      int p = op_precedence(e.op);
      // The operator written next is the one that follows the left operand, so `left` passes p
      // down. What follows the whole expression touches only the right operand, which gets the
      // caller's `follow`.
      left(*e.a, p);
      s(" ");
      s(e.op);
      s(" ");
      right(*e.b, p, follow);
      break;
    }
    case K::Quantified:
      left(*e.a, op_precedence(e.op));
      s(" ");
      s(e.op);
      s(" ");
      s(e.text);
      s(" (");
      // The parentheses are already written, so neither a query nor an array expression needs
      // precedence handling here.
      if (e.query) query(*e.query);
      else expr(*e.b);
      s(")");
      break;
    case K::IsNull:
      // A looser operand such as a AND b (20) is enclosed, and so is NOT a, because 40 exceeds its
      // reach of 30: (NOT a) IS NULL stays distinct from NOT a IS NULL.
      left(*e.a, 40);
      s(e.negated ? " IS NOT NULL" : " IS NULL");
      break;
    case K::IsBool:
      left(*e.a, 40);
      s(e.negated ? " IS NOT " : " IS ");
      s(e.text);
      break;
    case K::IsDistinctFrom:
      left(*e.a, 40);
      s(e.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
      right(*e.b, 40, follow);
      break;
    case K::InList:
      left(*e.a, 60);
      s(e.negated ? " NOT IN (" : " IN (");
      exprs(e.list);
      s(")");
      break;
    case K::InSubquery:
      left(*e.a, 60);
      s(e.negated ? " NOT IN (" : " IN (");
      query(*e.query);
      s(")");
      break;
    case K::Between:
      left(*e.a, 60);
      s(e.negated ? " NOT BETWEEN " : " BETWEEN ");
      // 20 is the precedence of AND, the word written next. It is below both reaches, so a prefix
      // operator in the lower bound stays bare, while an AND inside either bound is enclosed
      // because 20 <= 60: x BETWEEN 1 AND (a AND b).
      right(*e.b, 60, 20);
      s(" AND ");
      right(*e.c, 60, follow);
      break;
    case K::Like:
      left(*e.a, 60);
      s(e.negated ? " NOT " : " ");
      s(e.op);
      s(" ");
      if (!e.text.empty()) {
        s(e.text);
        s(" (");
        // A tuple already stands for the parenthesised pattern list, so only its elements are
        // written. Rendering it as an expression would double the parentheses, as in ANY ((p, q)).
        if (e.b->kind == K::Tuple) exprs(e.b->list);
        else expr(*e.b);
        s(")");
      } else {
        // With an ESCAPE clause, that word comes after the pattern and the caller's operator comes
        // after the escape operand, so `follow` goes to the latter.
        right(*e.b, 60, e.c ? 0 : follow);
      }
      if (e.c) {
        s(" ESCAPE ");
        right(*e.c, 60, follow);
      }
      break;
    case K::Cast:
      if (e.op == "::") {
        // A chain such as a::int::text stays without parentheses, since 140 < 140 is false. Every
        // other operator has a lower precedence and is enclosed, as in (a + b)::int.
        left(*e.a, 140);
        s("::");
        type(*e.data_type);
      } else {
        s(e.op);
        s("(");
        expr(*e.a);
        s(" AS ");
        type(*e.data_type);
        s(")");
      }
      break;
    case K::Collate:
      left(*e.a, 120);
      s(" COLLATE ");
      name(e.idents);
      break;
    case K::AtTimeZone:
      left(*e.a, 110);
      s(" AT TIME ZONE ");
      right(*e.b, 110, follow);
      break;
    case K::Extract:
      s("EXTRACT(");
      // The flag tells a field given as a string from one given as a word, and each is written
      // back in its own form.
      if (e.flag) quoted(e.text);
      else field(e.text);
      s(" FROM ");
      expr(*e.a);
      s(")");
      break;
    case K::CeilFloor:
      s(e.op);
      s("(");
      expr(*e.a);
      // The two second arguments exclude each other: a field after TO takes precedence, and only
      // without one is the scale after the comma considered.
      if (!e.text.empty()) {
        s(" TO ");
        field(e.text);
      } else if (e.b) {
        s(", ");
        expr(*e.b);
      }
      s(")");
      break;
    case K::Position:
      s("POSITION(");
      // IN is also an operator of precedence 60, so an operand at that level or looser is
      // enclosed, and NOT as well because 60 > 30. Otherwise the IN of POSITION could be read as
      // part of the operand.
      right(*e.a, 60, 60);
      s(" IN ");
      expr(*e.b);
      s(")");
      break;
    case K::Substring:
      s("SUBSTRING(");
      expr(*e.a);
      // The flag selects the comma form, where the start must be present. In the FROM/FOR form
      // either part may be missing.
      if (e.flag) {
        s(", ");
        expr(*e.b);
        if (e.c) {
          s(", ");
          expr(*e.c);
        }
      } else {
        if (e.b) {
          s(" FROM ");
          expr(*e.b);
        }
        if (e.c) {
          s(" FOR ");
          expr(*e.c);
        }
      }
      s(")");
      break;
    case K::Trim:
      s("TRIM(");
      if (!e.op.empty()) {
        s(e.op);
        s(" ");
      }
      // With a side word but no characters to trim, FROM still has to be written, as in TRIM(BOTH
      // FROM x). The list holds the arguments of the comma form.
      if (e.b) {
        expr(*e.b);
        s(" FROM ");
      } else if (!e.op.empty()) {
        s("FROM ");
      }
      expr(*e.a);
      if (!e.list.empty()) {
        s(", ");
        exprs(e.list);
      }
      s(")");
      break;
    case K::Function: function(*e.func); break;
    case K::Case:
      s("CASE");
      if (e.a) {
        s(" ");
        expr(*e.a);
      }
      // `list` is flat, with conditions at even and results at odd positions: four elements make
      // two WHEN branches. The bound i + 1 keeps a lone last element from being read as half a
      // pair.
      for (std::size_t i = 0; i + 1 < e.list.size(); i += 2) {
        s(" WHEN ");
        expr(e.list[i]);
        s(" THEN ");
        expr(e.list[i + 1]);
      }
      if (e.c) {
        s(" ELSE ");
        expr(*e.c);
      }
      s(" END");
      break;
    case K::Exists:
      s(e.negated ? "NOT EXISTS (" : "EXISTS (");
      query(*e.query);
      s(")");
      break;
    case K::Subquery:
      s("(");
      query(*e.query);
      s(")");
      break;
    case K::Array:
      // ARRAY[1] and [1] give the same node kind; the flag remembers whether the keyword was
      // there.
      s(e.flag ? "ARRAY[" : "[");
      exprs(e.list);
      s("]");
      break;
    case K::Tuple:
      s("(");
      exprs(e.list);
      s(")");
      break;
    case K::GroupingSet:
      s(e.op);
      s(" (");
      exprs(e.list);
      s(")");
      break;
    case K::Subscript: {
      left(*e.a, 130);
      s("[");
      // A leading ":" would start the slice, and ":" before ":x" would make "::".
      W inner;
      // As for prefix operators, the new writer has to be told how names are written.
      inner.names_by_value = names_by_value;
      if (e.b) inner.expr(*e.b);
      if (!inner.out.empty() && inner.out[0] == ':') inner.out = "(" + inner.out + ")";
      s(inner.out);
      // The flag marks a slice. Either end may be absent, so [:], [1:] and [:2] are all possible.
      if (e.flag) {
        s(":");
        W upper;
        if (e.c) upper.expr(*e.c);
        if (!upper.out.empty() && upper.out[0] == ':') s(" ");
        s(upper.out);
      }
      s("]");
      break;
    }
  }
}

// AS is written for every alias, which keeps an alias from being taken for a keyword of the clause
// around it.
void W::alias(const std::optional<TableAlias>& a) {
  if (!a) return;
  s(" AS ");
  ident(a->name);
  if (!a->columns.empty()) {
    s(" (");
    idents(a->columns);
    s(")");
  }
}

void W::json_columns(const std::vector<JsonTableColumn>& cols) {
  s("COLUMNS (");
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) s(", ");
    const JsonTableColumn& c = cols[i];
    switch (c.kind) {
      case JsonTableColumn::Kind::Named:
        ident(c.name);
        s(" ");
        type(c.type);
        if (c.exists) s(" EXISTS");
        // The path literal has no empty state of its own, so a separate flag tells whether one was
        // given. Nested columns have no such test and write their path every time.
        if (c.has_path) {
          s(" PATH ");
          literal(c.path);
        }
        break;
      case JsonTableColumn::Kind::Ordinality:
        ident(c.name);
        s(" FOR ORDINALITY");
        break;
      case JsonTableColumn::Kind::Nested:
        s("NESTED PATH ");
        literal(c.path);
        s(" ");
        // Recursion writes a nested COLUMNS list with its own parentheses, to whatever depth the
        // tree has.
        json_columns(c.columns);
        break;
    }
  }
  s(")");
}

void W::factor(const TableFactor& f) {
  if (f.lateral) s("LATERAL ");
  switch (f.kind) {
    case TableFactor::Kind::Table:
      if (f.only) s("ONLY ");
      name(f.name);
      // `args` being present, even if empty, makes the source a function call: f() and f are
      // different sources. WITH ORDINALITY is considered for the call form only.
      if (f.args) {
        s("(");
        fargs(*f.args);
        s(")");
        if (f.with_ordinality) s(" WITH ORDINALITY");
      }
      break;
    case TableFactor::Kind::Derived:
      s("(");
      query(*f.subquery);
      s(")");
      break;
    case TableFactor::Kind::JsonTable:
      s("JSON_TABLE(");
      expr(*f.json_expr);
      s(", ");
      literal(f.json_path);
      s(" ");
      json_columns(f.json_columns);
      s(")");
      break;
    case TableFactor::Kind::NestedJoin:
      // These parentheses carry meaning: they keep a JOIN (b JOIN c) from being regrouped as (a
      // JOIN b) JOIN c.
      s("(");
      twj(*f.nested);
      s(")");
      break;
  }
  alias(f.alias);
}

// The joins form a list applied from left to right, so no grouping is needed between them. A
// grouped right side arrives as a nested join factor. If a join has both conditions, ON is the one
// written, and CROSS or NATURAL joins usually have neither.
void W::twj(const TableWithJoins& t) {
  factor(t.relation);
  for (const Join& j : t.joins) {
    s(" ");
    if (j.natural) s("NATURAL ");
    switch (j.op) {
      case JoinOp::Inner: s("JOIN "); break;
      case JoinOp::LeftOuter: s("LEFT JOIN "); break;
      case JoinOp::RightOuter: s("RIGHT JOIN "); break;
      case JoinOp::FullOuter: s("FULL JOIN "); break;
      case JoinOp::Cross: s("CROSS JOIN "); break;
    }
    factor(j.relation);
    if (j.on) {
      s(" ON ");
      expr(*j.on);
    } else if (j.has_using) {
      s(" USING (");
      idents(j.using_columns);
      s(")");
    }
  }
}

void W::select_item(const SelectItem& i) {
  switch (i.kind) {
    case SelectItem::Kind::Wildcard: s("*"); break;
    case SelectItem::Kind::QualifiedWildcard: name(i.qualifier); s(".*"); break;
    case SelectItem::Kind::Expr:
      expr(i.expr);
      if (i.alias) {
        s(" AS ");
        if (i.alias_qualifier) {
          ident(*i.alias_qualifier);
          s(".");
        }
        ident(*i.alias);
      }
      break;
  }
}

void W::select(const Select& sel) {
  s("SELECT ");
  switch (sel.distinct) {
    case Select::Distinct::None: break;
    case Select::Distinct::All: s("ALL "); break;
    case Select::Distinct::Distinct: s("DISTINCT "); break;
    case Select::Distinct::On:
      s("DISTINCT ON (");
      exprs(sel.distinct_on);
      s(") ");
      break;
  }
  select_items(sel.projection);
  // With no items the blank after SELECT or DISTINCT is taken back, because the next clause brings
  // its own: SELECT FROM t and not two blanks in between.
  if (sel.projection.empty() && !out.empty() && out.back() == ' ') out.pop_back();
  if (sel.into) {
    s(sel.into_temporary ? " INTO TEMPORARY " : " INTO ");
    name(*sel.into);
  }
  if (!sel.from.empty()) {
    s(" FROM ");
    for (std::size_t i = 0; i < sel.from.size(); ++i) {
      if (i) s(", ");
      twj(sel.from[i]);
    }
  }
  if (sel.selection) {
    s(" WHERE ");
    expr(*sel.selection);
  }
  if (sel.group_by_all) {
    s(" GROUP BY ALL");
  } else if (!sel.group_by.empty()) {
    s(" GROUP BY ");
    exprs(sel.group_by);
  }
  // The modifiers are written after either GROUP BY form, each with its own WITH.
  for (const std::string& m : sel.group_by_modifiers) {
    s(" WITH ");
    s(m);
  }
  if (sel.having) {
    s(" HAVING ");
    expr(*sel.having);
  }
  if (!sel.windows.empty()) {
    s(" WINDOW ");
    for (std::size_t i = 0; i < sel.windows.size(); ++i) {
      if (i) s(", ");
      ident(sel.windows[i].name);
      s(" AS ");
      window(sel.windows[i].spec);
    }
  }
}

// Set operations are written flat with no precedence check. Grouping survives because a
// parenthesised arm is a Query node, which writes its own parentheses, so code that builds such
// trees has to wrap an arm that must stay together.
void W::set_expr(const SetExpr& se) {
  switch (se.kind) {
    case SetExpr::Kind::Select: select(*se.select); break;
    case SetExpr::Kind::Query:
      s("(");
      query(*se.query);
      s(")");
      break;
    case SetExpr::Kind::SetOperation:
      set_expr(*se.left);
      s(se.op == SetOp::Union ? " UNION " : se.op == SetOp::Except ? " EXCEPT " : " INTERSECT ");
      if (!se.quantifier.empty()) {
        s(se.quantifier);
        s(" ");
      }
      set_expr(*se.right);
      break;
    case SetExpr::Kind::Values:
      s("VALUES ");
      for (std::size_t i = 0; i < se.values.size(); ++i) {
        if (i) s(", ");
        s("(");
        exprs(se.values[i]);
        s(")");
      }
      break;
    // A data-changing statement used as a query body, as in a CTE with INSERT ... RETURNING, goes
    // back to the statement renderer.
    case SetExpr::Kind::Statement: statement(*se.statement); break;
    case SetExpr::Kind::Table:
      s("TABLE ");
      name(se.table);
      break;
  }
}

void W::query(const Query& q) {
  if (q.with) {
    s(q.with->recursive ? "WITH RECURSIVE " : "WITH ");
    for (std::size_t i = 0; i < q.with->ctes.size(); ++i) {
      if (i) s(", ");
      const Cte& c = q.with->ctes[i];
      ident(c.alias.name);
      if (!c.alias.columns.empty()) {
        s(" (");
        idents(c.alias.columns);
        s(")");
      }
      s(" AS ");
      // Three states: no word at all, MATERIALIZED, or NOT MATERIALIZED.
      if (c.materialized) s(*c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ");
      s("(");
      query(*c.query);
      s(")");
    }
    s(" ");
  }
  set_expr(*q.body);
  if (q.order_by_all) s(" ORDER BY ALL");
  if (!q.order_by.empty()) {
    s(" ORDER BY ");
    order_by(q.order_by);
  }
  // In the comma form the offset comes first: LIMIT 5, 10 skips 5 rows and returns 10. Both values
  // must be present when the flag is set. The OFFSET clause below tests the flag so that the
  // offset is not written twice.
  if (q.limit_comma) {
    s(" LIMIT ");
    expr(*q.offset);
    s(", ");
    expr(*q.limit);
  } else if (q.limit_all) {
    s(" LIMIT ALL");
  } else if (q.limit) {
    s(" LIMIT ");
    expr(*q.limit);
  }
  if (q.offset && !q.limit_comma) {
    s(" OFFSET ");
    expr(*q.offset);
    if (!q.offset_rows.empty()) {
      s(" ");
      s(q.offset_rows);
    }
  }
  if (q.fetch) {
    s(q.fetch->first ? " FETCH FIRST " : " FETCH NEXT ");
    if (q.fetch->quantity) {
      // Quantities whose top operator has precedence 60 or lower are enclosed; a + b at 80 stays
      // bare. Without a quantity, FETCH FIRST ROWS ONLY results.
      right(*q.fetch->quantity, 60, 0);
      s(q.fetch->percent ? " PERCENT " : " ");
    }
    s(q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY");
  }
  for (const LockClause& l : q.locks) {
    s(" FOR ");
    s(l.strength);
    if (!l.of.empty()) {
      s(" OF ");
      for (std::size_t i = 0; i < l.of.size(); ++i) {
        if (i) s(", ");
        name(l.of[i]);
      }
    }
    if (!l.wait.empty()) {
      s(" ");
      s(l.wait);
    }
  }
}

void W::assignments(const std::vector<Assignment>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s(", ");
    const Assignment& a = v[i];
    // The parentheses come from the flag and not from the number of targets, so (a) = ... and a =
    // ... stay distinct.
    if (a.tuple) s("(");
    for (std::size_t k = 0; k < a.targets.size(); ++k) {
      if (k) s(", ");
      name(a.targets[k]);
    }
    if (a.tuple) s(")");
    s(" = ");
    expr(a.value);
  }
}

const char* action_text(RefAction a) {
  switch (a) {
    case RefAction::NoAction: return "NO ACTION";
    case RefAction::Restrict: return "RESTRICT";
    case RefAction::Cascade: return "CASCADE";
    case RefAction::SetNull: return "SET NULL";
    case RefAction::SetDefault: return "SET DEFAULT";
  }
  // Reached only for a value without a case above; the clause would then have no action after ON
  // DELETE or ON UPDATE.
  return "";
}

void W::references(const References& r) {
  s("REFERENCES ");
  name(r.table);
  if (!r.columns.empty()) {
    s(" (");
    idents(r.columns);
    s(")");
  }
  if (r.on_delete) {
    s(" ON DELETE ");
    s(action_text(*r.on_delete));
  }
  if (r.on_update) {
    s(" ON UPDATE ");
    s(action_text(*r.on_update));
  }
  // The two settings are independent optionals. An absent one stays unwritten, so the default is
  // not turned into explicit text.
  if (r.deferrable) s(*r.deferrable ? " DEFERRABLE" : " NOT DEFERRABLE");
  if (r.initially_deferred) s(*r.initially_deferred ? " INITIALLY DEFERRED" : " INITIALLY IMMEDIATE");
}

void W::column(const ColumnDef& c) {
  ident(c.name);
  s(" ");
  type(c.type);
  // Options are written in the order of the vector, each with its own constraint name in front, so
  // a name stays with the option it belongs to.
  for (const ColumnOption& o : c.options) {
    s(" ");
    if (o.constraint_name) {
      s("CONSTRAINT ");
      ident(*o.constraint_name);
      s(" ");
    }
    switch (o.kind) {
      case ColumnOption::Kind::Null: s("NULL"); break;
      case ColumnOption::Kind::NotNull: s("NOT NULL"); break;
      // A default has no parentheses of its own in the syntax, so `operand` adds them to anything
      // compound; otherwise the parser might take the next option's words as part of the
      // expression. CHECK and GENERATED bring their own pair.
      case ColumnOption::Kind::Default: s("DEFAULT "); operand(*o.expr); break;
      case ColumnOption::Kind::PrimaryKey: s("PRIMARY KEY"); break;
      case ColumnOption::Kind::Unique: s("UNIQUE"); break;
      case ColumnOption::Kind::Check: s("CHECK ("); expr(*o.expr); s(")"); break;
      case ColumnOption::Kind::References: references(o.references); break;
      case ColumnOption::Kind::Collate: s("COLLATE "); name(o.collation); break;
      case ColumnOption::Kind::Generated:
        s("GENERATED ALWAYS AS (");
        expr(*o.expr);
        s(")");
        if (!o.generated_storage.empty()) {
          s(" ");
          s(o.generated_storage);
        }
        break;
      case ColumnOption::Kind::Identity:
        s(o.always ? "GENERATED ALWAYS AS IDENTITY" : "GENERATED BY DEFAULT AS IDENTITY");
        break;
      case ColumnOption::Kind::Ignored:
        // Stored text goes out as it is, followed by its expression if there is one.
        s(o.text);
        if (o.expr) {
          s(" ");
          operand(*o.expr);
        }
        break;
    }
  }
}

void W::constraint(const TableConstraint& c) {
  if (c.name) {
    s("CONSTRAINT ");
    ident(*c.name);
    s(" ");
  }
  switch (c.kind) {
    case TableConstraint::Kind::PrimaryKey:
      s("PRIMARY KEY (");
      // Primary and unique keys share the index column form, with order and operator class,
      // whereas foreign keys list plain names.
      index_columns(c.keys);
      s(")");
      break;
    case TableConstraint::Kind::Unique:
      s(c.nulls_not_distinct ? "UNIQUE NULLS NOT DISTINCT (" : "UNIQUE (");
      index_columns(c.keys);
      s(")");
      break;
    case TableConstraint::Kind::Check:
      s("CHECK (");
      expr(*c.check);
      s(")");
      break;
    case TableConstraint::Kind::ForeignKey:
      s("FOREIGN KEY (");
      idents(c.columns);
      s(") ");
      references(c.references);
      break;
  }
  for (const std::string& ch : c.characteristics) {
    s(" ");
    s(ch);
  }
}

void W::index_columns(const std::vector<IndexColumn>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s(", ");
    const IndexColumn& c = v[i];
    // An expression key gets its own pair inside the pair of the caller: an index on a + b reads
    // ((a + b)). A column or a function call is an atom and stays bare.
    operand(c.expr);
    if (!c.opclass.empty()) {
      s(" ");
      name(c.opclass);
    }
    if (c.asc) s(*c.asc ? " ASC" : " DESC");
    if (c.nulls_first) s(*c.nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
}

// Dispatches on the statement type at compile time. A type without a branch would write nothing
// and raise no error, so a new statement type needs its branch here.
void W::statement(const Statement& st) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Query>) {
          query(n);
        } else if constexpr (std::is_same_v<T, Insert>) {
          // REPLACE has no conflict policy and no IGNORE; both are written for the INSERT form
          // only.
          if (n.replace_into) {
            s("REPLACE ");
          } else {
            s("INSERT ");
            if (!n.or_policy.empty()) {
              s("OR ");
              s(n.or_policy);
              s(" ");
            }
            if (n.ignore) s("IGNORE ");
          }
          if (n.into) s("INTO ");
          if (n.table_keyword) s("TABLE ");
          name(n.table);
          if (n.alias) {
            s(" AS ");
            ident(*n.alias);
          }
          if (!n.columns.empty()) {
            s(" (");
            idents(n.columns);
            s(")");
          }
          // Without DEFAULT VALUES there must be a source query, as it is dereferenced untested. A
          // VALUES list counts as a query too.
          if (n.default_values) {
            s(" DEFAULT VALUES");
          } else {
            s(" ");
            query(*n.source);
          }
          if (n.on_conflict) {
            const OnConflict& oc = *n.on_conflict;
            s(" ON CONFLICT");
            // With neither columns nor a constraint as target, the action follows ON CONFLICT
            // directly.
            if (oc.target == OnConflict::Target::Columns) {
              s(" (");
              idents(oc.columns);
              s(")");
            } else if (oc.target == OnConflict::Target::Constraint) {
              s(" ON CONSTRAINT ");
              name(oc.constraint);
            }
            if (!oc.do_update) {
              s(" DO NOTHING");
            } else {
              s(" DO UPDATE SET ");
              assignments(oc.assignments);
              if (oc.where) {
                s(" WHERE ");
                expr(*oc.where);
              }
            }
          }
          if (n.on_duplicate) {
            s(" ON DUPLICATE KEY UPDATE ");
            assignments(*n.on_duplicate);
          }
          if (n.returning) {
            s(" RETURNING ");
            select_items(*n.returning);
          }
        } else if constexpr (std::is_same_v<T, Update>) {
          s("UPDATE ");
          if (!n.or_policy.empty()) {
            s("OR ");
            s(n.or_policy);
            s(" ");
          }
          twj(n.table);
          s(" SET ");
          assignments(n.assignments);
          if (!n.from.empty()) {
            s(" FROM ");
            for (std::size_t i = 0; i < n.from.size(); ++i) {
              if (i) s(", ");
              twj(n.from[i]);
            }
          }
          if (n.selection) {
            s(" WHERE ");
            expr(*n.selection);
          }
          if (n.returning) {
            s(" RETURNING ");
            select_items(*n.returning);
          }
          // LIMIT is placed after RETURNING, here as in DELETE.
          if (n.limit) {
            s(" LIMIT ");
            expr(*n.limit);
          }
        } else if constexpr (std::is_same_v<T, Delete>) {
          s("DELETE ");
          // The names before FROM are the tables to delete from in the multi-table form, as in
          // DELETE a FROM a JOIN b. FROM itself has a separate flag because it can be left out.
          for (std::size_t i = 0; i < n.targets.size(); ++i) {
            if (i) s(", ");
            name(n.targets[i]);
          }
          if (!n.targets.empty()) s(" ");
          if (n.from_keyword) s("FROM ");
          for (std::size_t i = 0; i < n.from.size(); ++i) {
            if (i) s(", ");
            twj(n.from[i]);
          }
          if (!n.using_.empty()) {
            s(" USING ");
            for (std::size_t i = 0; i < n.using_.size(); ++i) {
              if (i) s(", ");
              twj(n.using_[i]);
            }
          }
          if (n.selection) {
            s(" WHERE ");
            expr(*n.selection);
          }
          if (n.returning) {
            s(" RETURNING ");
            select_items(*n.returning);
          }
          if (!n.order_by.empty()) {
            s(" ORDER BY ");
            order_by(n.order_by);
          }
          if (n.limit) {
            s(" LIMIT ");
            expr(*n.limit);
          }
        } else if constexpr (std::is_same_v<T, CreateTable>) {
          s("CREATE ");
          if (n.or_replace) s("OR REPLACE ");
          if (n.temporary) s("TEMPORARY ");
          s("TABLE ");
          if (n.if_not_exists) s("IF NOT EXISTS ");
          name(n.name);
          // Without columns and constraints there are no parentheses, as in CREATE TABLE t AS
          // SELECT; an empty pair would be a different text.
          if (!n.columns.empty() || !n.constraints.empty()) {
            s(" (");
            // Shared by both loops, so the comma between the last column and the first constraint
            // appears, and a table with constraints alone starts without one.
            bool first = true;
            for (const ColumnDef& c : n.columns) {
              if (!first) s(", ");
              first = false;
              column(c);
            }
            for (const TableConstraint& c : n.constraints) {
              if (!first) s(", ");
              first = false;
              constraint(c);
            }
            s(")");
          }
          if (n.strict) s(" STRICT");
          // Table options are separated by a comma, so the form depends on whether STRICT was
          // written: STRICT, WITHOUT ROWID, or WITHOUT ROWID alone.
          if (n.without_rowid) s(n.strict ? ", WITHOUT ROWID" : " WITHOUT ROWID");
          for (const std::string& o : n.options) {
            s(" ");
            s(o);
          }
          if (n.query) {
            s(" AS ");
            query(*n.query);
          }
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          s(n.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
          if (n.concurrently) s("CONCURRENTLY ");
          if (n.if_not_exists) s("IF NOT EXISTS ");
          if (n.name) {
            name(*n.name);
            s(" ");
          }
          s("ON ");
          if (n.only) s("ONLY ");
          name(n.table);
          if (n.using_) {
            s(" USING ");
            ident(*n.using_);
          }
          s(" (");
          index_columns(n.columns);
          s(")");
          if (!n.include.empty()) {
            s(" INCLUDE (");
            idents(n.include);
            s(")");
          }
          // Left out when not stated, so an index without the clause does not gain one.
          if (n.nulls_distinct) s(*n.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
          if (!n.with.empty()) {
            s(" WITH (");
            exprs(n.with);
            s(")");
          }
          if (n.predicate) {
            s(" WHERE ");
            expr(*n.predicate);
          }
        } else if constexpr (std::is_same_v<T, AlterTable>) {
          s("ALTER TABLE ");
          if (n.if_exists) s("IF EXISTS ");
          if (n.only) s("ONLY ");
          name(n.name);
          for (std::size_t i = 0; i < n.operations.size(); ++i) {
            // The first operation follows the table name after a blank, later ones after a comma.
            s(i ? ", " : " ");
            const AlterTableOp& op = n.operations[i];
            switch (op.kind) {
              case AlterTableOp::Kind::AddColumn:
                s("ADD ");
                if (op.column_keyword) s("COLUMN ");
                if (op.if_not_exists) s("IF NOT EXISTS ");
                column(op.column);
                if (!op.column_position.empty()) {
                  s(" ");
                  s(op.column_position);
                }
                break;
              case AlterTableOp::Kind::AddConstraint:
                s("ADD ");
                constraint(op.constraint);
                break;
              case AlterTableOp::Kind::DropColumn:
                s("DROP ");
                if (op.column_keyword) s("COLUMN ");
                if (op.if_exists) s("IF EXISTS ");
                idents(op.names);
                if (!op.drop_behavior.empty()) {
                  s(" ");
                  s(op.drop_behavior);
                }
                break;
              case AlterTableOp::Kind::RenameColumn:
                s(op.column_keyword ? "RENAME COLUMN " : "RENAME ");
                // A rename needs two names: the old one at index 0 and the new one at index 1.
                ident(op.names[0]);
                s(" TO ");
                ident(op.names[1]);
                break;
              case AlterTableOp::Kind::RenameTable:
                s("RENAME TO ");
                name(op.new_table);
                break;
              case AlterTableOp::Kind::DisableTrigger:
              case AlterTableOp::Kind::EnableTrigger:
                s(op.kind == AlterTableOp::Kind::DisableTrigger ? "DISABLE TRIGGER " : "ENABLE TRIGGER ");
                ident(op.names[0]);
                break;
              // Operations kept as plain text are copied as they are, so `names_by_value` does not
              // change the names in them.
              case AlterTableOp::Kind::Other: s(op.text); break;
            }
          }
        } else if constexpr (std::is_same_v<T, CreateView>) {
          s("CREATE ");
          if (n.or_replace) s("OR REPLACE ");
          if (n.temporary) s("TEMPORARY ");
          if (n.materialized) s("MATERIALIZED ");
          s("VIEW ");
          if (n.if_not_exists) s("IF NOT EXISTS ");
          name(n.name);
          if (!n.columns.empty()) {
            s(" (");
            idents(n.columns);
            s(")");
          }
          if (!n.options.empty()) {
            s(" WITH (");
            exprs(n.options);
            s(")");
          }
          s(" AS ");
          query(*n.query);
        } else if constexpr (std::is_same_v<T, CreateTrigger>) {
          s("CREATE ");
          if (n.or_replace) s("OR REPLACE ");
          s("TRIGGER ");
          name(n.name);
          if (!n.timing.empty()) {
            s(" ");
            s(n.timing);
          }
          for (std::size_t i = 0; i < n.events.size(); ++i) {
            // Several events are joined by OR, and each UPDATE carries its own column list: INSERT
            // OR UPDATE OF a, b.
            s(i ? " OR " : " ");
            const TriggerEvent& ev = n.events[i];
            switch (ev.kind) {
              case TriggerEvent::Kind::Insert: s("INSERT"); break;
              case TriggerEvent::Kind::Update:
                s("UPDATE");
                if (!ev.columns.empty()) {
                  s(" OF ");
                  idents(ev.columns);
                }
                break;
              case TriggerEvent::Kind::Delete: s("DELETE"); break;
              case TriggerEvent::Kind::Truncate: s("TRUNCATE"); break;
            }
          }
          s(" ON ");
          name(n.table);
          if (!n.referencing.empty()) {
            s(" REFERENCING");
            for (const TriggerReferencing& r : n.referencing) {
              s(r.is_new ? " NEW" : " OLD");
              s(r.table_keyword ? " TABLE" : " ROW");
              if (r.as_keyword) s(" AS");
              s(" ");
              name(r.name);
            }
          }
          if (!n.for_each.empty()) {
            s(n.each_keyword ? " FOR EACH " : " FOR ");
            s(n.for_each);
          }
          if (n.when) {
            s(" WHEN (");
            expr(*n.when);
            s(")");
          }
          // A trigger either calls a routine or holds statements. If both were set, the call would
          // be written and the body dropped.
          if (n.exec) {
            s(" EXECUTE ");
            s(n.exec_kind);
            s(" ");
            expr(*n.exec);
          } else if (n.body) {
            // Inside BEGIN ... END each statement ends with a semicolon, the last one included.
            // Without the block, statements are separated by blanks only.
            if (n.begin_end) {
              s(" BEGIN");
              for (const Statement& b : *n.body) {
                s(" ");
                statement(b);
                s(";");
              }
              s(" END");
            } else {
              for (const Statement& b : *n.body) {
                s(" ");
                statement(b);
              }
            }
          }
        } else if constexpr (std::is_same_v<T, Drop>) {
          s("DROP ");
          if (n.temporary) s("TEMPORARY ");
          s(n.object_type);
          s(" ");
          if (n.if_exists) s("IF EXISTS ");
          for (std::size_t i = 0; i < n.names.size(); ++i) {
            if (i) s(", ");
            name(n.names[i]);
          }
          if (n.on_table) {
            s(" ON ");
            name(*n.on_table);
          }
          if (n.cascade) s(" CASCADE");
          if (n.restrict) s(" RESTRICT");
          if (n.purge) s(" PURGE");
        } else if constexpr (std::is_same_v<T, DropTrigger>) {
          s("DROP TRIGGER ");
          if (n.if_exists) s("IF EXISTS ");
          name(n.name);
          if (n.table) {
            s(" ON ");
            name(*n.table);
          }
          if (!n.behavior.empty()) {
            s(" ");
            s(n.behavior);
          }
        } else if constexpr (std::is_same_v<T, Truncate>) {
          s("TRUNCATE");
          if (n.table_keyword) s(" TABLE");
          if (n.if_exists) s(" IF EXISTS");
          if (n.only) s(" ONLY");
          for (std::size_t i = 0; i < n.tables.size(); ++i) {
            s(i ? ", " : " ");
            name(n.tables[i]);
          }
          if (!n.identity.empty()) {
            s(" ");
            s(n.identity);
          }
          if (n.cascade) s(" CASCADE");
          if (n.restrict) s(" RESTRICT");
        } else if constexpr (std::is_same_v<T, StartTransaction>) {
          s(n.start ? "START TRANSACTION" : "BEGIN");
          if (!n.modifier.empty()) {
            s(" ");
            s(n.modifier);
          }
          if (!n.keyword.empty()) {
            s(" ");
            s(n.keyword);
          }
          for (std::size_t i = 0; i < n.modes.size(); ++i) {
            s(i ? ", " : " ");
            s(n.modes[i]);
          }
        } else if constexpr (std::is_same_v<T, Commit>) {
          s(n.end ? "END" : "COMMIT");
          if (!n.keyword.empty()) {
            s(" ");
            s(n.keyword);
          }
          if (n.chain) s(" AND CHAIN");
        } else if constexpr (std::is_same_v<T, Rollback>) {
          s("ROLLBACK");
          if (!n.keyword.empty()) {
            s(" ");
            s(n.keyword);
          }
          if (n.chain) s(" AND CHAIN");
          // ROLLBACK without a savepoint ends the transaction, so the TO part is written only when
          // a name is present.
          if (n.savepoint) {
            s(n.savepoint_keyword ? " TO SAVEPOINT " : " TO ");
            ident(*n.savepoint);
          }
        } else if constexpr (std::is_same_v<T, Savepoint>) {
          s("SAVEPOINT ");
          ident(n.name);
        } else if constexpr (std::is_same_v<T, ReleaseSavepoint>) {
          s(n.savepoint_keyword ? "RELEASE SAVEPOINT " : "RELEASE ");
          ident(n.name);
        } else if constexpr (std::is_same_v<T, Explain>) {
          s("EXPLAIN");
          if (n.analyze) s(" ANALYZE");
          if (n.verbose) s(" VERBOSE");
          if (n.query_plan) s(" QUERY PLAN");
          if (n.estimate) s(" ESTIMATE");
          if (n.format) {
            s(" FORMAT ");
            ident(*n.format);
          }
          // `options` is optional as a whole, so a present but empty list would still write its
          // parentheses. An option without a value is its name alone.
          if (n.options) {
            s(" (");
            for (std::size_t i = 0; i < n.options->size(); ++i) {
              if (i) s(", ");
              ident((*n.options)[i].name);
              if ((*n.options)[i].value) {
                s(" ");
                expr(*(*n.options)[i].value);
              }
            }
            s(")");
          }
          s(" ");
          statement(*n.statement);
        } else if constexpr (std::is_same_v<T, SetTimeZone>) {
          s(n.local ? "SET LOCAL TIME ZONE " : "SET TIME ZONE ");
          expr(n.value);
        } else if constexpr (std::is_same_v<T, SetVariable>) {
          s("SET ");
          if (!n.scope.empty()) {
            s(n.scope);
            s(" ");
          }
          name(n.name);
          s(n.to_keyword ? " TO " : " = ");
          exprs(n.values);
        } else if constexpr (std::is_same_v<T, OtherStatement>) {
          // The stored text is all there is for these statements, so they come out unchanged,
          // whichever name style was asked for.
          s(n.text);
        }
      },
      st.node);
}

}  // namespace

// The writer is local and about to end, and returning its member by name would copy the string, so
// it is moved out. The other entry points do the same.
std::string to_sql(const Statement& s) {
  W w;
  w.statement(s);
  return std::move(w.out);
}
// Meant for comparing, not for storing: a bare and a quoted spelling of the same name give the
// same text, so two texts that differ in nothing else compare equal.
std::string to_sql_names_by_value(const Statement& s) {
  W w;
  w.names_by_value = true;
  w.statement(s);
  return std::move(w.out);
}
std::string to_sql_names_by_value(const Expr& e) {
  W w;
  w.names_by_value = true;
  w.expr(e);
  return std::move(w.out);
}
std::string to_sql(const Query& q) {
  W w;
  w.query(q);
  return std::move(w.out);
}
// Starts with `follow` at 0, as if nothing came after. A caller that puts the text before an
// operator has to add parentheses itself.
std::string to_sql(const Expr& e) {
  W w;
  w.expr(e);
  return std::move(w.out);
}
std::string to_sql(const DataType& t) {
  W w;
  w.type(t);
  return std::move(w.out);
}
std::string to_sql(const ObjectName& n) {
  W w;
  w.name(n);
  return std::move(w.out);
}
std::string to_sql(const Ident& i) {
  W w;
  w.ident(i);
  return std::move(w.out);
}
std::string to_sql(const SelectItem& i) {
  W w;
  w.select_item(i);
  return std::move(w.out);
}

}  // namespace quorvel::sql::ast
