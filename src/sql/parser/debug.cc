// The single-line debug rendering of expressions, queries, DML and
// statements. The planner compares these texts byte for byte, so every field
// is shown, in declaration order, with fixed forms for texts and numbers.
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdlib>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace quorvel::sql {
namespace {

// Walks an expression, query or statement tree depth first and appends its text to one growing
// string. The debug_string overloads at the end create a D, call the method for their node and
// move the buffer out. The methods call one another for nested nodes and share nothing but that
// buffer, so the order of calls is the order of the text. Strings and numbers get their fixed form
// in text, value and write_float; open, field and close frame a record, while list and opt show
// repetition and absence. The helper here picks the code points that text shows in hexadecimal.
bool escape_code_point(UChar32 cp) {
  if (cp == ' ') return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
  }
}

// Shortest round-trip digits of a finite, non-zero magnitude: the digits and
// the exponent of the first digit (value = d.ddd * 10^exp).
template <class F>
void shortest_digits(F x, std::string& digits, int& exp10) {
  // With an empty format, fmt gives the fewest digits that read back as the same value of type F,
  // in plain or exponent notation depending on the size. The code below therefore accepts both,
  // for example 0.00123 and 1.5e+20.
  std::string s = fmt::format("{}", x);
  std::string mant = s;
  int e = 0;
  if (auto p = s.find_first_of("eE"); p != std::string::npos) {
    mant = s.substr(0, p);
    // The text after the letter may carry a sign and padding; atoi reads +20 as 20 and -05 as -5.
    e = std::atoi(s.c_str() + p + 1);
  }
  std::size_t dot = mant.find('.');
  // Counts the digits before the point, which places the first digit: 123.45 has three, so its
  // exponent starts at 2.
  int int_len = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // Leading zeros (0.0001) move the exponent.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // Worked through for 0.00123: one digit before the point, digits 000123, three leading zeros
  // dropped, so the exponent is 1 - 1 - 3 + 0 = -3 and the digits are 123, meaning 1.23 * 10^-3.
  // Trailing zeros can go afterwards because they do not move the first digit: 100 becomes digit 1
  // with exponent 2.
  exp10 = int_len - 1 - static_cast<int>(lead) + e;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Writes a floating-point number in one fixed form. A finite result contains a point or an
// exponent, so 1.0 cannot be mistaken for the integer 1. Special values leave first, then the
// magnitude is laid out from the digits and exponent that shortest_digits returns.
template <class F>
void write_float(std::string& out, F x) {
  // NaN is handled before the sign, so a NaN with its sign bit set still prints without a minus.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; -0.0 and
  // 0.0 therefore give different texts. From here on only the magnitude m is used.
  if (std::signbit(x)) out.push_back('-');
  F m = std::fabs(x);
  if (std::isinf(m)) {
    out += "inf";
    return;
  }
  // Zero has no first significant digit, which shortest_digits requires. It would also fall under
  // the small-number limit below and come out as 0e0.
  if (m == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int e;
  shortest_digits(m, d, e);
  // Magnitudes from 1e16 up and below 1e-4 use exponent form, with no plus sign and no padding:
  // 1e16 prints as 1e16, and 0.00000015 has digits 15 and exponent -7, so it prints as 1.5e-7. The
  // limits are cast to F so that a float is compared at its own precision; 0.0001 itself stays in
  // plain form.
  if (m >= static_cast<F>(1e16) || m < static_cast<F>(1e-4)) {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d, 1, std::string::npos);
    }
    out += fmt::format("e{}", e);
    return;
  }
  // Magnitudes below 1 get the zeros between the point and the first digit put back: 0.00123 has
  // exponent -3, hence two zeros and then 123.
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d;
    return;
  }
  // The exponent plus one is the number of digits before the point. If there are fewer significant
  // digits, zeros fill the gap: 1500 has digits 15 and exponent 3, so two zeros and .0 are added,
  // giving 1500.0.
  std::size_t int_digits = static_cast<std::size_t>(e) + 1;
  if (d.size() <= int_digits) {
    out += d;
    out.append(int_digits - d.size(), '0');
    out += ".0";
  } else {
    // The digits reach past the point, so they are split there: 12345 with exponent 2 becomes
    // 123.45.
    out.append(d, 0, int_digits);
    out.push_back('.');
    out.append(d, int_digits, std::string::npos);
  }
}

// Holds the buffer of one rendering. Its methods append to the buffer and do not read it back, and
// no nesting depth or context is kept, so a node gives the same text at the top as deep inside
// another tree.
class D {
 public:
  std::string out;

  void s(std::string_view t) { out.append(t); }

  // Writes a text in double quotes, one code point at a time. Quotes and backslashes inside are
  // escaped, so the closing quote stays unambiguous and two different valid texts do not render
  // alike.
  void text(std::string_view t) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    std::int32_t i = 0, n = static_cast<std::int32_t>(t.size());
    while (i < n) {
      // U8_NEXT moves i past the code point it decodes, so the start is kept to copy the original
      // bytes further down.
      std::int32_t start = i;
      UChar32 cp;
      U8_NEXT(p, i, n, cp);
      if (cp < 0) {
        // Invalid UTF-8 never comes from the parser; show the byte escaped.
        out += fmt::format("\\u{{{:x}}}", 0xFFFD);
        continue;
      }
      switch (cp) {
        case '"': s("\\\""); continue;
        case '\\': s("\\\\"); continue;
        case '\t': s("\\t"); continue;
        case '\r': s("\\r"); continue;
        case '\n': s("\\n"); continue;
        case 0: s("\\0"); continue;
        default: break;
      }
      if (escape_code_point(cp)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      } else {
        // Printable characters outside ASCII are copied as their UTF-8 bytes, so a precomposed é
        // stays readable.
        out.append(t.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
    out.push_back('"');
  }
  void boolean(bool b) { s(b ? "true" : "false"); }
  // Bytes print as decimal numbers: 0x01 0xff gives [1, 255]. to_string promotes the byte to int,
  // which keeps it from being written as a character.
  void bytes(std::span<const std::uint8_t> b) {
    s("[");
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) s(", ");
      out += std::to_string(b[i]);
    }
    s("]");
  }

  // Puts the kind's name around the payload, so values that look alike stay apart: Integer(1),
  // Real(1.0) and Text("1"). Null has no payload and stands bare.
  void value(const Value& v) {
    switch (v.kind()) {
      case ValueKind::Null: s("Null"); break;
      case ValueKind::Integer: out += fmt::format("Integer({})", v.as_integer()); break;
      case ValueKind::Real:
        s("Real(");
        write_float(out, v.as_real());
        s(")");
        break;
      case ValueKind::Text: s("Text("); text(v.as_text()); s(")"); break;
      // Json is read through the same text accessor as Text and differs only in its label, whereas
      // Jsonb below is shown as raw bytes.
      case ValueKind::Json: s("Json("); text(v.as_text()); s(")"); break;
      case ValueKind::Blob: s("Blob("); bytes(v.as_bytes()); s(")"); break;
      case ValueKind::Boolean: s("Boolean("); boolean(v.as_boolean()); s(")"); break;
      case ValueKind::Time: out += fmt::format("Time({})", v.as_time()); break;
      case ValueKind::Date: out += fmt::format("Date({})", v.as_date()); break;
      case ValueKind::Timestamp: out += fmt::format("Timestamp({})", v.as_timestamp()); break;
      case ValueKind::Interval: {
        Interval iv = v.as_interval();
        // The three parts are printed separately and are not folded into one another, so an
        // interval of 1 month and one of 30 days differ. Doubled braces in the format string
        // produce single literal ones.
        out += fmt::format("Interval {{ months: {}, days: {}, micros: {} }}", iv.months, iv.days, iv.micros);
        break;
      }
      case ValueKind::Jsonb: s("Jsonb("); bytes(v.as_bytes()); s(")"); break;
      case ValueKind::TsVector: s("TsVector("); bytes(v.as_bytes()); s(")"); break;
      case ValueKind::TsQuery: s("TsQuery("); bytes(v.as_bytes()); s(")"); break;
      case ValueKind::Array: {
        s("Array([");
        bool first = true;
        // Elements go through value again, so each carries its own kind and arrays may nest: an
        // integer and a null give Array([Integer(1), Null]).
        for (const Value& e : v.as_array()) {
          if (!first) s(", ");
          first = false;
          value(e);
        }
        s("])");
        break;
      }
      case ValueKind::Vector: {
        s("Vector([");
        bool first = true;
        // Elements stay float, so write_float finds the shortest digits for that precision: 0.1f
        // prints as 0.1 and not as the long digits of its double equivalent. Unlike array
        // elements, they have no Real( ) around them.
        for (float f : v.as_vector()) {
          if (!first) s(", ");
          first = false;
          write_float(out, f);
        }
        s("])");
        break;
      }
    }
  }
  // A vector type is the one kind shown with a parameter, such as Vector { dim: 3 }; the others
  // are fully described by the name of their kind.
  void type(const DataType& t) {
    if (t.kind == ValueKind::Vector) out += fmt::format("Vector {{ dim: {} }}", t.dim);
    else s(value_kind_name(t.kind));
  }
  void collation(Collation c) { s(collation_debug_name(c)); }

  // Writes the brackets and separators while f appends the element itself. An empty vector gives
  // [], which differs from the None that opt writes for an absent one.
  template <class T, class F>
  void list(const std::vector<T>& v, F&& f) {
    s("[");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s(", ");
      f(v[i]);
    }
    s("]");
  }
  void exprs(const std::vector<Expr>& v) {
    list(v, [&](const Expr& e) { expr(e); });
  }
  void strings(const std::vector<std::string>& v) {
    list(v, [&](const std::string& t) { text(t); });
  }
  // Works for std::optional and Box alike, since it needs just a test for emptiness and a
  // dereference. For an optional bool the test asks about presence and not about the value, so a
  // stored false prints as Some(false).
  template <class T, class F>
  void opt(const T& o, F&& f) {
    if (!o) {
      s("None");
      return;
    }
    s("Some(");
    f(*o);
    s(")");
  }
  // Takes a boxed expression, where a null box means absent. Fields held as std::optional<Expr>
  // use the local opt_e lambdas in column_spec and statement instead.
  void opt_expr(const Box<Expr>& e) {
    opt(e, [&](const Expr& x) { expr(x); });
  }
  void opt_text(const std::optional<std::string>& t) {
    opt(t, [&](const std::string& x) { text(x); });
  }
  // Field separators of a record: "Name { a: ..., b: ... }".
  void open(std::string_view name) {
    s(name);
    s(" { ");
  }
  // The caller says which field is first, because no count is kept. When fields are reordered the
  // flag has to move along with the front position, or the record gets a stray comma after its
  // brace or loses one between two fields.
  void field(std::string_view name, bool first = false) {
    if (!first) s(", ");
    s(name);
    s(": ");
  }
  void close() { s(" }"); }

  // The methods declared from here on are defined below the class and call each other in cycles:
  // expr reaches select_stmt through a subquery, and select_stmt comes back to expr for its
  // clauses.
  void expr(const Expr& e);
  void window(const WindowSpec& w);
  void bound(const FrameBound& b);
  void order_item(const OrderByItem& o);
  void order_items(const std::vector<OrderByItem>& v) {
    list(v, [&](const OrderByItem& o) { order_item(o); });
  }
  void select_stmt(const SelectStmt& st);
  void select_query(const SelectQuery& q);
  void body(const SelectBody& b);
  void compound(const CompoundSelect& c);
  void projection(const ProjectionItem& p);
  void projections(const std::vector<ProjectionItem>& v) {
    list(v, [&](const ProjectionItem& p) { projection(p); });
  }
  void opt_projections(const std::optional<std::vector<ProjectionItem>>& v) {
    opt(v, [&](const std::vector<ProjectionItem>& x) { projections(x); });
  }
  void derived(const DerivedTable& d);
  void json_spec(const JsonTableSpec& j);
  void json_column(const JsonTableColumnSpec& c);
  void join(const JoinClause& j);
  void insert(const InsertStmt& st);
  void update(const UpdateStmt& st);
  void del(const DeleteStmt& st);
  // Each assignment prints as a pair of quoted column name and expression. UPDATE and the DoUpdate
  // action of an INSERT share this form.
  void assignments(const std::vector<std::pair<std::string, Expr>>& v) {
    list(v, [&](const std::pair<std::string, Expr>& p) {
      s("(");
      text(p.first);
      s(", ");
      expr(p.second);
      s(")");
    });
  }
  void statement(const Statement& st);
  void column_spec(const ColumnDef& c);
  void foreign_key(const ForeignKeyDef& f);
};

const char* fk_action_name(FkAction a) {
  switch (a) {
    case FkAction::NoAction: return "NoAction";
    case FkAction::Restrict: return "Restrict";
    case FkAction::Cascade: return "Cascade";
    case FkAction::SetNull: return "SetNull";
    case FkAction::SetDefault: return "SetDefault";
  }
  // Reached only when no case matches; it also gives the function a return on that path.
  return "";
}

void D::bound(const FrameBound& b) {
  switch (b.kind) {
    case FrameBound::Kind::UnboundedPreceding: s("UnboundedPreceding"); break;
    // The offset is dereferenced unchecked, so Preceding and Following bounds must carry one. The
    // other three kinds do not touch it.
    case FrameBound::Kind::Preceding: s("Preceding("); expr(*b.offset); s(")"); break;
    case FrameBound::Kind::CurrentRow: s("CurrentRow"); break;
    case FrameBound::Kind::Following: s("Following("); expr(*b.offset); s(")"); break;
    case FrameBound::Kind::UnboundedFollowing: s("UnboundedFollowing"); break;
  }
}

void D::window(const WindowSpec& w) {
  open("WindowSpec");
  field("partition_by", true);
  exprs(w.partition_by);
  field("order_by");
  order_items(w.order_by);
  field("frame");
  // A window without a frame prints None. No default frame is filled in, so an explicit frame
  // gives a different text even when it means the same.
  opt(w.frame, [&](const WindowFrame& f) {
    open("WindowFrame");
    field("units", true);
    // Groups is the fallback of this chain: a new frame unit would print as Groups until it gets
    // its own test.
    s(f.units == FrameUnits::Rows ? "Rows" : f.units == FrameUnits::Range ? "Range" : "Groups");
    field("start");
    bound(f.start);
    field("end");
    bound(f.end);
    close();
  });
  close();
}

void D::order_item(const OrderByItem& o) {
  open("OrderByItem");
  field("expr", true);
  expr(o.expr);
  // The name and the ordinal are printed next to the expression and independently of it, so two
  // items with equal expressions still differ if only one of them refers to an output column.
  field("output_name");
  opt_text(o.output_name);
  field("output_ordinal");
  opt(o.output_ordinal, [&](std::uint64_t n) { out += std::to_string(n); });
  field("descending");
  boolean(o.descending);
  field("nulls_first");
  // Three states show here: None when no null placement is recorded, Some(true) and Some(false).
  // The None is not replaced by a default derived from descending.
  opt(o.nulls_first, [&](bool b) { boolean(b); });
  close();
}

// Picks the branch by the node's type at compile time. The chain has no closing else, so a new
// Expr alternative needs a branch here: the compiler will not ask for it, and the node would
// render as empty text. Nodes with several fields print as records, while those with a single
// payload mostly use the shorter Name(...) form.
void D::expr(const Expr& e) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          s("Literal(");
          value(n.value);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::BoundColumn>) {
          open("BoundColumn");
          field("value", true);
          value(n.value);
          field("collation");
          collation(n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::InputRef>) {
          open("InputRef");
          field("index", true);
          out += std::to_string(n.index);
          field("collation");
          // The collation is optional for an InputRef, hence None or Some(...); a BoundColumn
          // above prints its collation directly.
          opt(n.collation, [&](Collation c) { collation(c); });
          close();
        } else if constexpr (std::is_same_v<T, Expr::Column>) {
          s("Column(");
          text(n.name);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::QualifiedColumn>) {
          // Table and column stay separate texts, so this node cannot be confused with a Column
          // whose name happens to contain a dot, which prints as Column("t.x").
          open("QualifiedColumn");
          field("table", true);
          text(n.table);
          field("column");
          text(n.column);
          close();
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          open("BinaryOp");
          field("left", true);
          // Children dereferenced like this one must be present; only those printed through
          // opt_expr may be null. Nesting shows the grouping without parentheses: for a * (b + c)
          // the whole inner BinaryOp appears in the right field.
          expr(*n.left);
          field("op");
          s(binary_op_name(n.op));
          field("right");
          expr(*n.right);
          close();
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp>) {
          open("UnaryOp");
          field("op", true);
          s(n.op == UnaryOpKind::Neg ? "Neg" : "Not");
          field("expr");
          expr(*n.expr);
          close();
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          s("IsNull(");
          expr(*n.expr);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::IsNotNull>) {
          s("IsNotNull(");
          expr(*n.expr);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          open("Function");
          field("name", true);
          text(n.name);
          field("args");
          exprs(n.args);
          field("distinct");
          boolean(n.distinct);
          field("filter");
          // A call without a FILTER condition still prints filter: None, so the set of fields does
          // not depend on the call.
          opt_expr(n.filter);
          close();
        } else if constexpr (std::is_same_v<T, Expr::CountStar>) {
          s("CountStar");
        } else if constexpr (std::is_same_v<T, Expr::InSubquery>) {
          open("InSubquery");
          field("expr", true);
          expr(*n.expr);
          field("subquery");
          // Subqueries inside expressions are SelectStmt nodes, so they show no ctes or recursive
          // field, in contrast to the SelectQuery inside a derived table.
          select_stmt(*n.subquery);
          // Negation is a field of the node here and in the similar predicates below. A node with
          // negated: true and a Not around the plain node therefore give different texts, even
          // where both mean the same.
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          open("InList");
          field("expr", true);
          expr(*n.expr);
          field("list");
          exprs(n.list);
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          open("Exists");
          field("subquery", true);
          select_stmt(*n.subquery);
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::ScalarSubquery>) {
          s("ScalarSubquery(");
          select_stmt(*n.subquery);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::InSet>) {
          open("InSet");
          field("expr", true);
          expr(*n.expr);
          field("values");
          s("{");
          bool first = true;
          // Values follow the iteration order of their container; nothing is sorted here. Braces
          // instead of brackets set the set apart from the list of an InList.
          for (const Value& v : n.values) {
            if (!first) s(", ");
            first = false;
            value(v);
          }
          s("}");
          field("families");
          // The families are printed as the decimal number of their bit mask, so bits 1 and 4
          // together show as ConversionFamilies(5).
          out += fmt::format("ConversionFamilies({})", n.families.bits);
          field("has_null");
          boolean(n.has_null);
          field("negated");
          boolean(n.negated);
          field("collation");
          collation(n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          open("Between");
          field("expr", true);
          expr(*n.expr);
          field("low");
          expr(*n.low);
          field("high");
          expr(*n.high);
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          open("IsDistinctFrom");
          field("left", true);
          expr(*n.left);
          field("right");
          expr(*n.right);
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          open("Like");
          field("expr", true);
          expr(*n.expr);
          field("pattern");
          expr(*n.pattern);
          field("escape");
          // None means that no escape expression was stored; no default character is put in its
          // place.
          opt_expr(n.escape);
          field("negated");
          boolean(n.negated);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          open("Case");
          field("operand", true);
          opt_expr(n.operand);
          field("conditions");
          // Each pair is the condition and its result, in stored order, which matters because CASE
          // takes the first match. The operand field above is None when the node holds no operand.
          list(n.conditions, [&](const std::pair<Expr, Expr>& p) {
            s("(");
            expr(p.first);
            s(", ");
            expr(p.second);
            s(")");
          });
          field("else_result");
          opt_expr(n.else_result);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          s("Coalesce(");
          exprs(n.args);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          open("Cast");
          field("expr", true);
          expr(*n.expr);
          field("data_type");
          type(n.data_type);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Parameter>) {
          out += fmt::format("Parameter({})", n.index);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          open("WindowFunction");
          field("name", true);
          text(n.name);
          field("args");
          exprs(n.args);
          field("spec");
          // The window specification is dereferenced unchecked, so a WindowFunction node must own
          // one even if its partition and order lists are empty.
          window(*n.spec);
          close();
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          open("Collate");
          field("expr", true);
          expr(*n.expr);
          field("collation");
          collation(n.collation);
          close();
        } else if constexpr (std::is_same_v<T, Expr::TypedNullRecord>) {
          s("TypedNullRecord(");
          text(n.type_name);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          s("ArrayLiteral(");
          exprs(n.elements);
          s(")");
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          open("Quantified");
          field("left", true);
          expr(*n.left);
          field("op");
          s(binary_op_name(n.op));
          field("quantifier");
          s(n.quantifier == QuantifierKind::Any ? "Any" : "All");
          field("right");
          // The kind decides which of the two pointers is read, so it must agree with the one that
          // is set. Both branches open a parenthesis that the shared line after them closes.
          if (n.right.kind == QuantifiedOperand::Kind::Subquery) {
            s("Subquery(");
            select_stmt(*n.right.subquery);
          } else {
            s("Array(");
            expr(*n.right.array);
          }
          s(")");
          close();
        }
      },
      e.node);
}

void D::projection(const ProjectionItem& p) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ProjectionItem::AllColumns>) {
          s("AllColumns");
        } else if constexpr (std::is_same_v<T, ProjectionItem::AllFromOld>) {
          s("AllFromOld");
        } else if constexpr (std::is_same_v<T, ProjectionItem::AllFromNew>) {
          s("AllFromNew");
        } else {
          // The closing branch reads n.expr and n.alias, so a new ProjectionItem alternative
          // without these members fails to compile here until it gets its own branch. The three
          // star forms have no fields to show and print as bare names.
          open("Expr");
          field("expr", true);
          expr(n.expr);
          field("alias");
          opt_text(n.alias);
          close();
        }
      },
      p.node);
}

void D::derived(const DerivedTable& d) {
  open("DerivedTable");
  field("query", true);
  // A derived table holds a whole SelectQuery, so its own WITH list is printed inside it, separate
  // from that of the enclosing query.
  select_query(d.query);
  field("lateral");
  boolean(d.lateral);
  field("alias");
  // The alias is a plain text and not an optional, so an empty one would show as "" and not as
  // None.
  text(d.alias);
  close();
}

void D::json_column(const JsonTableColumnSpec& c) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, JsonTableColumnSpec::Named>) {
          open("Named");
          field("name", true);
          text(n.name);
          field("ty");
          type(n.ty);
          field("path");
          text(n.path);
          field("exists");
          boolean(n.exists);
          close();
        } else if constexpr (std::is_same_v<T, JsonTableColumnSpec::Ordinality>) {
          open("Ordinality");
          field("name", true);
          text(n.name);
          close();
        } else {
          open("Nested");
          field("path", true);
          text(n.path);
          field("columns");
          // Nested columns recurse into this same method, so the text follows the nesting of the
          // JSON_TABLE definition to whatever depth the tree has.
          list(n.columns, [&](const JsonTableColumnSpec& x) { json_column(x); });
          close();
        }
      },
      c.node);
}

void D::json_spec(const JsonTableSpec& j) {
  open("JsonTableSpec");
  field("source", true);
  expr(j.source);
  field("root_path");
  text(j.root_path);
  field("columns");
  list(j.columns, [&](const JsonTableColumnSpec& c) { json_column(c); });
  close();
}

void D::join(const JoinClause& j) {
  open("JoinClause");
  field("join_type", true);
  // The join type's integer value indexes this table, so the names must stay in the order of the
  // enumerators: value 2 prints Left. A new join type needs an entry at its own position, or the
  // index runs past the end.
  static constexpr const char* kinds[] = {"Inner", "Cross", "Left", "Right", "FullOuter"};
  s(kinds[static_cast<int>(j.join_type)]);
  field("table");
  // The joined table is a record nested inside JoinClause, with its own first field and its own
  // close; the subquery and the ON condition after it belong to the outer record again.
  open("TableRef");
  field("name", true);
  text(j.table.name);
  field("alias");
  opt_text(j.table.alias);
  field("args");
  opt(j.table.args, [&](const std::vector<Expr>& a) { exprs(a); });
  close();
  field("subquery");
  opt(j.subquery, [&](const DerivedTable& d) { derived(d); });
  field("on_clause");
  opt_expr(j.on_clause);
  close();
}

// Fields do not run in the order of SQL clauses: joins come before distinct, and group_by and
// having follow limit and offset. Since the texts are compared byte for byte, moving a field
// changes the result for each query.
void D::select_stmt(const SelectStmt& st) {
  open("SelectStmt");
  field("columns", true);
  projections(st.columns);
  field("from");
  text(st.from);
  field("from_alias");
  opt_text(st.from_alias);
  field("from_subquery");
  opt(st.from_subquery, [&](const DerivedTable& d) { derived(d); });
  field("from_args");
  // An absent argument list and an empty one differ: None for a source without arguments, Some([])
  // for one with an empty list.
  opt(st.from_args, [&](const std::vector<Expr>& a) { exprs(a); });
  field("from_json_table");
  opt(st.from_json_table, [&](const JsonTableSpec& j) { json_spec(j); });
  field("joins");
  list(st.joins, [&](const JoinClause& j) { join(j); });
  field("distinct");
  boolean(st.distinct);
  field("where_clause");
  opt_expr(st.where_clause);
  field("order_by");
  order_items(st.order_by);
  field("limit");
  opt_expr(st.limit);
  field("offset");
  opt_expr(st.offset);
  field("group_by");
  exprs(st.group_by);
  field("having");
  opt_expr(st.having);
  close();
}

void D::compound(const CompoundSelect& c) {
  open("CompoundSelect");
  field("op", true);
  s(c.op == CompoundOp::Union ? "Union" : c.op == CompoundOp::Intersect ? "Intersect" : "Except");
  field("all");
  boolean(c.all);
  field("left");
  // Both sides are full bodies, so chained set operations nest: (A UNION B) EXCEPT C prints an
  // Except whose left field is Compound(...) holding the Union. The order_by, limit and offset
  // below belong to the combined result and not to a side.
  body(c.left);
  field("right");
  body(c.right);
  field("order_by");
  order_items(c.order_by);
  field("limit");
  opt_expr(c.limit);
  field("offset");
  opt_expr(c.offset);
  close();
}

void D::body(const SelectBody& b) {
  // The numbers are the positions of the alternatives in the body's variant, so a change of order
  // there must be repeated here. Each case opens a parenthesis, and the line after the switch
  // closes it.
  switch (b.node.index()) {
    case 0: s("Select("); select_stmt(*std::get<0>(b.node)); break;
    case 1: s("Compound("); compound(*std::get<1>(b.node)); break;
    case 2: s("Insert("); insert(*std::get<2>(b.node)); break;
    case 3: s("Update("); update(*std::get<3>(b.node)); break;
    case 4: s("Delete("); del(*std::get<4>(b.node)); break;
  }
  s(")");
}

void D::select_query(const SelectQuery& q) {
  open("SelectQuery");
  field("ctes", true);
  // The definitions appear in stored order. Each body goes through the same method as the main
  // one, so a WITH item that modifies data prints as Insert(...), Update(...) or Delete(...).
  list(q.ctes, [&](const CteDefinition& c) {
    open("CteDefinition");
    field("name", true);
    text(c.name);
    field("column_aliases");
    strings(c.column_aliases);
    field("body");
    body(c.body);
    close();
  });
  field("recursive");
  // The flag belongs to the whole WITH list and is printed once; the single definitions carry no
  // such mark.
  boolean(q.recursive);
  field("body");
  body(q.body);
  close();
}

void D::insert(const InsertStmt& st) {
  open("InsertStmt");
  field("table", true);
  text(st.table);
  field("columns");
  strings(st.columns);
  field("source");
  // The source is either literal rows or a query. Rows print as a list of lists, so two rows of
  // one column give Values([[...], [...]]). If it is not Values, std::get expects Select and would
  // throw for another alternative.
  if (auto* v = std::get_if<InsertSource::Values>(&st.source.node)) {
    s("Values(");
    list(v->rows, [&](const std::vector<Expr>& row) { exprs(row); });
  } else {
    s("Select(");
    select_query(*std::get<InsertSource::Select>(st.source.node).query);
  }
  s(")");
  field("on_conflict");
  opt(st.on_conflict, [&](const OnConflictClause& oc) {
    open("OnConflictClause");
    field("target", true);
    // Two levels of absence stay visible: on_conflict: None for no clause at all, and target: None
    // inside Some(...) for a clause that names no target.
    opt(oc.target, [&](const OnConflictTarget& t) {
      if (auto* c = std::get_if<OnConflictTarget::Columns>(&t.node)) {
        s("Columns(");
        strings(c->columns);
      } else {
        s("Constraint(");
        text(std::get<OnConflictTarget::Constraint>(t.node).name);
      }
      s(")");
    });
    field("action");
    // An action that is not DoUpdate prints as DoNothing, which has no fields.
    if (auto* u = std::get_if<ConflictAction::DoUpdate>(&oc.action.node)) {
      open("DoUpdate");
      field("assignments", true);
      assignments(u->assignments);
      field("where_clause");
      opt_expr(u->where_clause);
      close();
    } else {
      s("DoNothing");
    }
    close();
  });
  field("returning");
  // None means no RETURNING list; a list holding just the star item prints as Some([AllColumns]).
  // update and del below use the same form.
  opt_projections(st.returning);
  close();
}

void D::update(const UpdateStmt& st) {
  open("UpdateStmt");
  field("table", true);
  text(st.table);
  field("assignments");
  assignments(st.assignments);
  field("where_clause");
  // A missing condition prints as where_clause: None, so a statement that touches the whole table
  // is recognisable in the text.
  opt_expr(st.where_clause);
  field("returning");
  opt_projections(st.returning);
  close();
}

void D::del(const DeleteStmt& st) {
  open("DeleteStmt");
  field("table", true);
  text(st.table);
  field("where_clause");
  opt_expr(st.where_clause);
  field("returning");
  opt_projections(st.returning);
  close();
}

// One form serves the keys of a CREATE TABLE, a key that comes with an added column and a key
// added by ALTER TABLE, so equal definitions give equal texts whichever statement they arrive in.
void D::foreign_key(const ForeignKeyDef& f) {
  open("ForeignKeyDef");
  field("name", true);
  opt_text(f.name);
  field("columns");
  strings(f.columns);
  field("foreign_table");
  text(f.foreign_table);
  field("referred_columns");
  strings(f.referred_columns);
  field("on_delete");
  s(fk_action_name(f.on_delete));
  field("on_update");
  s(fk_action_name(f.on_update));
  field("deferrable");
  boolean(f.deferrable);
  field("initially_deferred");
  boolean(f.initially_deferred);
  close();
}

void D::column_spec(const ColumnDef& c) {
  auto opt_e = [&](const std::optional<Expr>& e) { opt(e, [&](const Expr& x) { expr(x); }); };
  // The label is ColumnSpec although the struct is called ColumnDef. The label is part of the
  // compared text, so renaming the type must not change it.
  open("ColumnSpec");
  field("name", true);
  text(c.name);
  field("data_type");
  type(c.data_type);
  field("nullable");
  boolean(c.nullable);
  field("is_primary_key");
  boolean(c.is_primary_key);
  field("default_expr");
  // Defaults, checks and generated columns are each shown twice, as expression and as SQL text.
  // Two columns whose expressions match can therefore still differ through their stored text.
  opt_e(c.default_expr);
  field("default_sql");
  opt_text(c.default_sql);
  field("check_expr");
  opt_e(c.check_expr);
  field("check_sql");
  opt_text(c.check_sql);
  field("check_name");
  opt_text(c.check_name);
  field("generated_expr");
  opt_e(c.generated_expr);
  field("generated_sql");
  opt_text(c.generated_sql);
  field("generated_kind");
  // None marks a column that is not generated. For a generated one, a kind other than Stored
  // prints as Virtual.
  opt(c.generated_kind, [&](GeneratedColumnKind k) { s(k == GeneratedColumnKind::Stored ? "Stored" : "Virtual"); });
  field("collation");
  collation(c.collation);
  close();
}

// Uses the same compile-time chain as expr, again without a closing else, so a new statement type
// needs its own branch to show up. Statements that hold a statement struct print as Name(Struct {
// ... }), those with direct fields, such as Begin and Explain, as a plain record, and Commit and
// Rollback as a bare word. Trigger bodies and EXPLAIN call the method recursively.
void D::statement(const Statement& st) {
  auto opt_e = [&](const std::optional<Expr>& e) { opt(e, [&](const Expr& x) { expr(x); }); };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Statement::CreateTable>) {
          const CreateTableStmt& c = n.stmt;
          s("CreateTable(");
          open("CreateTableStmt");
          field("name", true);
          text(c.name);
          field("columns");
          list(c.columns, [&](const ColumnDef& x) { column_spec(x); });
          field("primary_key");
          // The table's key columns are listed apart from the is_primary_key flag that column_spec
          // prints for each column; neither is derived from the other here.
          strings(c.primary_key);
          field("if_not_exists");
          boolean(c.if_not_exists);
          field("check_constraints");
          list(c.check_constraints, [&](const CheckConstraintDef& x) {
            // As with ColumnSpec, this label differs from the name of the C++ type,
            // CheckConstraintDef, and is a fixed part of the text.
            open("TableCheckConstraint");
            field("name", true);
            opt_text(x.name);
            field("expr");
            expr(x.expr);
            field("sql");
            text(x.sql);
            close();
          });
          field("foreign_keys");
          list(c.foreign_keys, [&](const ForeignKeyDef& x) { foreign_key(x); });
          field("unique_indices");
          list(c.unique_indices, [&](const UniqueIndexDef& x) {
            open("UniqueIndexDef");
            field("name", true);
            opt_text(x.name);
            field("columns");
            strings(x.columns);
            close();
          });
          field("strict");
          boolean(c.strict);
          field("temporary");
          boolean(c.temporary);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::DropTable>) {
          s("DropTable(");
          open("DropTableStmt");
          field("name", true);
          text(n.stmt.name);
          field("if_exists");
          boolean(n.stmt.if_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::CreateIndex>) {
          const CreateIndexStmt& c = n.stmt;
          s("CreateIndex(");
          open("CreateIndexStmt");
          field("index_name", true);
          text(c.index_name);
          field("table_name");
          text(c.table_name);
          field("columns");
          strings(c.columns);
          field("key_exprs");
          // Entries are optional one by one. A key without an expression prints None and so keeps
          // its place in the list, while one with an expression prints Some((expression, "text")).
          list(c.key_exprs, [&](const std::optional<std::pair<Expr, std::string>>& k) {
            opt(k, [&](const std::pair<Expr, std::string>& p) {
              s("(");
              expr(p.first);
              s(", ");
              text(p.second);
              s(")");
            });
          });
          field("unique");
          boolean(c.unique);
          field("if_not_exists");
          boolean(c.if_not_exists);
          field("predicate_sql");
          opt_text(c.predicate_sql);
          field("predicate_expr");
          opt_e(c.predicate_expr);
          field("collations");
          // Collations are optional per entry as well: one entry without and one with a collation
          // give [None, Some(...)].
          list(c.collations, [&](const std::optional<Collation>& x) { opt(x, [&](Collation y) { collation(y); }); });
          field("kind");
          if (std::holds_alternative<IndexMethod::BTree>(c.kind.node)) {
            s("BTree");
          } else {
            // std::get throws if the method is not Inverted, so a third index method would need a
            // test before this line. The inner kind is then nested in the label, as in
            // Inverted(Gin(JsonbOps)) or Inverted(Ann { metric: L2 }).
            const InvertedIndexKind& ik = std::get<IndexMethod::Inverted>(c.kind.node).kind;
            s("Inverted(");
            if (auto* g = std::get_if<InvertedIndexKind::Gin>(&ik.node)) {
              s(g->op_class == GinOpClass::JsonbOps ? "Gin(JsonbOps)" : "Gin(JsonbPathOps)");
            } else if (auto* f = std::get_if<InvertedIndexKind::Fts>(&ik.node)) {
              out += fmt::format("Fts {{ config_id: {} }}", f->config_id);
            } else {
              IndexMetric m = std::get<InvertedIndexKind::Ann>(ik.node).metric;
              out += fmt::format("Ann {{ metric: {} }}",
                                 m == IndexMetric::L2 ? "L2" : m == IndexMetric::Inner ? "Inner" : "Cosine");
            }
            s(")");
          }
          field("ann_filter_cols");
          strings(c.ann_filter_cols);
          field("concurrently");
          boolean(c.concurrently);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::DropIndex>) {
          s("DropIndex(");
          open("DropIndexStmt");
          field("index_name", true);
          text(n.stmt.index_name);
          field("if_exists");
          boolean(n.stmt.if_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::CreateView>) {
          const CreateViewStmt& c = n.stmt;
          s("CreateView(");
          open("CreateViewStmt");
          field("name", true);
          text(c.name);
          field("sql");
          // An ordinary view shows its query as SQL text alone. The materialized view further down
          // also prints the parsed query next to its text.
          text(c.sql);
          field("column_aliases");
          strings(c.column_aliases);
          field("or_replace");
          boolean(c.or_replace);
          field("if_not_exists");
          boolean(c.if_not_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::DropView>) {
          s("DropView(");
          open("DropViewStmt");
          field("name", true);
          text(n.stmt.name);
          field("if_exists");
          boolean(n.stmt.if_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::CreateMaterializedView>) {
          const CreateMatviewStmt& c = *n.stmt;
          s("CreateMaterializedView(");
          open("CreateMatviewStmt");
          field("name", true);
          text(c.name);
          field("select_sql");
          text(c.select_sql);
          field("select_parsed");
          select_query(c.select_parsed);
          field("with_data");
          boolean(c.with_data);
          field("if_not_exists");
          boolean(c.if_not_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::RefreshMaterializedView>) {
          s("RefreshMaterializedView(");
          open("RefreshMatviewStmt");
          field("name", true);
          text(n.stmt.name);
          field("concurrently");
          boolean(n.stmt.concurrently);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::DropMaterializedView>) {
          s("DropMaterializedView(");
          open("DropMatviewStmt");
          field("name", true);
          text(n.stmt.name);
          field("if_exists");
          boolean(n.stmt.if_exists);
          field("cascade");
          boolean(n.stmt.cascade);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Reindex>) {
          s("Reindex(");
          // All has no name and prints bare. The other targets are expected to have a name member,
          // and one that is neither Table nor Index is labelled TableOrIndex; a table target gives
          // Reindex(Table("t")).
          std::visit(
              [&](const auto& t) {
                using R = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<R, ReindexTarget::All>) {
                  s("All");
                } else {
                  s(std::is_same_v<R, ReindexTarget::Table>   ? "Table("
                    : std::is_same_v<R, ReindexTarget::Index> ? "Index("
                                                              : "TableOrIndex(");
                  text(t.name);
                  s(")");
                }
              },
              n.target.node);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::CreateTrigger>) {
          const CreateTriggerStmt& c = n.stmt;
          s("CreateTrigger(");
          open("CreateTriggerStmt");
          field("name", true);
          text(c.name);
          field("timing");
          s(c.timing == TriggerTiming::Before ? "Before" : c.timing == TriggerTiming::After ? "After" : "InsteadOf");
          field("events");
          list(c.events, [&](const TriggerEventKind& ev) {
            if (std::holds_alternative<TriggerEventKind::Insert>(ev.node)) {
              s("Insert");
            } else if (auto* u = std::get_if<TriggerEventKind::Update>(&ev.node)) {
              // The column list is printed even when empty: convert_create_trigger leaves it so
              // for an UPDATE event without columns, which shows as Update([]).
              s("Update(");
              strings(u->columns);
              s(")");
            } else {
              s("Delete");
            }
          });
          field("target");
          text(c.target);
          field("granularity");
          s(c.granularity == TriggerGranularity::ForEachRow ? "ForEachRow" : "ForEachStatement");
          field("referencing");
          // None means no REFERENCING clause. Inside Some(...) each alias is optional by itself,
          // so a trigger that names just the new table shows old_table_alias: None.
          opt(c.referencing, [&](const TransitionTables& t) {
            open("TransitionTables");
            field("new_table_alias", true);
            opt_text(t.new_table_alias);
            field("old_table_alias");
            opt_text(t.old_table_alias);
            close();
          });
          field("when_sql");
          // convert_create_trigger sets the text and the expression of the condition together, so
          // for its statements both fields are None or both are Some(...).
          opt_text(c.when_sql);
          field("when_expr");
          opt_e(c.when_expr);
          field("body_sql");
          text(c.body_sql);
          field("body");
          // Each body statement is rendered in full by this method, wrapper included, next to the
          // joined SQL text in body_sql.
          list(c.body, [&](const Statement& b) { statement(b); });
          field("if_not_exists");
          boolean(c.if_not_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::DropTrigger>) {
          s("DropTrigger(");
          open("DropTriggerStmt");
          field("name", true);
          text(n.stmt.name);
          field("table");
          opt_text(n.stmt.table);
          field("if_exists");
          boolean(n.stmt.if_exists);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::AlterTable>) {
          s("AlterTable(");
          open("AlterTableStmt");
          field("table", true);
          text(n.stmt.table);
          field("op");
          std::visit(
              [&](const auto& op) {
                using O = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<O, AlterTableOp::AddColumn>) {
                  open("AddColumn");
                  field("column", true);
                  column_spec(op.column);
                  field("foreign_key");
                  // The foreign key is printed beside the column because the column record has no
                  // field for one.
                  opt(op.foreign_key, [&](const ForeignKeyDef& f) { foreign_key(f); });
                  field("if_not_exists");
                  boolean(op.if_not_exists);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::DropColumn>) {
                  open("DropColumn");
                  field("name", true);
                  text(op.name);
                  field("if_exists");
                  boolean(op.if_exists);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::RenameColumn>) {
                  open("RenameColumn");
                  field("old_name", true);
                  text(op.old_name);
                  field("new_name");
                  text(op.new_name);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::RenameTable>) {
                  open("RenameTable");
                  field("new_name", true);
                  text(op.new_name);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::DisableTrigger>) {
                  open("DisableTrigger");
                  field("name", true);
                  text(op.name);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::EnableTrigger>) {
                  open("EnableTrigger");
                  field("name", true);
                  text(op.name);
                  close();
                } else if constexpr (std::is_same_v<O, AlterTableOp::DisableAllTriggers>) {
                  s("DisableAllTriggers");
                } else if constexpr (std::is_same_v<O, AlterTableOp::AddForeignKey>) {
                  open("AddForeignKey");
                  field("foreign_key", true);
                  foreign_key(op.foreign_key);
                  close();
                } else {
                  // This is the closing else, so an alteration added without its own branch above
                  // would compile and print as EnableAllTriggers.
                  s("EnableAllTriggers");
                }
              },
              n.stmt.op.node);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Insert>) {
          s("Insert(");
          insert(n.stmt);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Select>) {
          s("Select(");
          // The content is a SelectQuery with its WITH list, whereas the Select(...) written by
          // body wraps a bare SelectStmt; the same word therefore stands for two different shapes.
          select_query(*n.query);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          s("Update(");
          update(n.stmt);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Delete>) {
          s("Delete(");
          del(n.stmt);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Truncate>) {
          s("Truncate(");
          open("TruncateStmt");
          field("tables", true);
          strings(n.stmt.tables);
          close();
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::Begin>) {
          open("Begin");
          field("access_mode", true);
          // ReadOnly is the fallback of the chain, and a BEGIN without a stated mode shows Default
          // instead of the mode it would resolve to.
          s(n.access_mode == TxnAccessMode::Default    ? "Default"
            : n.access_mode == TxnAccessMode::ReadWrite ? "ReadWrite"
                                                        : "ReadOnly");
          close();
        } else if constexpr (std::is_same_v<T, Statement::Commit>) {
          s("Commit");
        } else if constexpr (std::is_same_v<T, Statement::Rollback>) {
          s("Rollback");
        } else if constexpr (std::is_same_v<T, Statement::Savepoint>) {
          s("Savepoint(");
          text(n.name);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::ReleaseSavepoint>) {
          s("ReleaseSavepoint(");
          text(n.name);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::RollbackTo>) {
          s("RollbackTo(");
          text(n.name);
          s(")");
        } else if constexpr (std::is_same_v<T, Statement::SetTimezone>) {
          open("SetTimezone");
          field("zone", true);
          std::visit(
              [&](const auto& z) {
                using Z = std::decay_t<decltype(z)>;
                if constexpr (std::is_same_v<Z, TimezoneSpec::Default>) {
                  s("Default");
                } else if constexpr (std::is_same_v<Z, TimezoneSpec::Local>) {
                  s("Local");
                } else if constexpr (std::is_same_v<Z, TimezoneSpec::Named>) {
                  s("Named(");
                  text(z.name);
                  s(")");
                } else {
                  // A zone that is neither Default, Local nor Named must offer a seconds member,
                  // which is printed as a plain number.
                  out += fmt::format("OffsetSeconds({})", z.seconds);
                }
              },
              n.zone.node);
          field("local");
          boolean(n.local);
          close();
        } else if constexpr (std::is_same_v<T, Statement::SetWorkMemory>) {
          open("SetWorkMemory");
          field("bytes", true);
          // None stands for a setting without a byte count and differs from a count of zero, which
          // prints as Some(0).
          opt(n.bytes, [&](std::uint64_t b) { out += std::to_string(b); });
          field("local");
          boolean(n.local);
          close();
        } else if constexpr (std::is_same_v<T, Statement::Explain>) {
          open("Explain");
          field("inner", true);
          // The inner statement keeps its own wrapper, so an explained query reads Explain {
          // inner: Select(...), analyze: false }.
          statement(*n.inner);
          field("analyze");
          boolean(n.analyze);
          close();
        }
      },
      st.node);
}

}  // namespace

std::string debug_string(const Expr& e) {
  D d;
  d.expr(e);
  // The buffer is a member of d, so a plain return would copy it; std::move hands its storage to
  // the result. That is fine because d ends here, and the overloads below do the same.
  return std::move(d.out);
}
// The member form goes through the free function, so both give the same text.
std::string Expr::debug() const { return debug_string(*this); }
std::string debug_string(const SelectQuery& q) {
  D d;
  d.select_query(q);
  return std::move(d.out);
}
// Because D keeps no context, the text of a body rendered alone equals the part it would form
// inside a larger query. The same holds for the other overloads, which lets fragments be compared
// directly.
std::string debug_string(const SelectBody& b) {
  D d;
  d.body(b);
  return std::move(d.out);
}
std::string debug_string(const SelectStmt& st) {
  D d;
  d.select_stmt(st);
  return std::move(d.out);
}
std::string debug_string(const CompoundSelect& c) {
  D d;
  d.compound(c);
  return std::move(d.out);
}
std::string debug_string(const OrderByItem& o) {
  D d;
  d.order_item(o);
  return std::move(d.out);
}
std::string debug_string(const ProjectionItem& p) {
  D d;
  d.projection(p);
  return std::move(d.out);
}
std::string debug_string(const WindowSpec& w) {
  D d;
  d.window(w);
  return std::move(d.out);
}
std::string debug_string(const InsertStmt& st) {
  D d;
  d.insert(st);
  return std::move(d.out);
}
std::string debug_string(const UpdateStmt& st) {
  D d;
  d.update(st);
  return std::move(d.out);
}
std::string debug_string(const DeleteStmt& st) {
  D d;
  d.del(st);
  return std::move(d.out);
}
std::string debug_string(const Value& v) {
  D d;
  d.value(v);
  return std::move(d.out);
}
std::string debug_string(const DataType& t) {
  D d;
  d.type(t);
  return std::move(d.out);
}
// A collation is a bare name and needs no buffer; D::collation appends the same name inside larger
// texts.
std::string debug_string(Collation c) { return collation_debug_name(c); }
std::string debug_string(const Statement& st) {
  D d;
  d.statement(st);
  return std::move(d.out);
}
std::string Statement::debug() const { return debug_string(*this); }

}  // namespace quorvel::sql
