/*
 * Evaluates a parsed path against a JSON document and returns the sequence of matching items.
 * eval_json_path builds the context, then eval_path_expr and eval_path_predicate call each other
 * down the tree, with apply_accessor handling one step for one item. The context is passed as
 * const and copied wherever a child needs another current item, array length or first_only flag;
 * the table of object ids is shared by pointer among the copies. Errors travel up as values, but a
 * predicate turns a failing operand into Unknown unless a variable is missing. Strict mode reports
 * structural mismatches that lax mode unwraps or skips.
 */
#include "jsonpath/eval.h"

#include <re2/re2.h>

#include <charconv>

#include "jsonpath/numeric.h"
#include "sql/json/json.h"

namespace quorvel::jsonpath {

using K = JsonPathError::Kind;

// The raw pointer and the shared pointer name the same heap value. Moving sp hands over ownership
// without moving the value, so p stays valid.
PathItem PathItem::owned(JsonValue v) {
  auto sp = std::make_shared<const JsonValue>(std::move(v));
  const JsonValue* p = sp.get();
  return PathItem{p, std::move(sp), nullptr};
}

// A datetime item has a null json pointer. Code that reads item.json must therefore test
// is_datetime() or is_kind() first.
PathItem PathItem::of_datetime(DatetimeValue v) {
  return PathItem{nullptr, nullptr, std::make_shared<const DatetimeValue>(std::move(v))};
}

JsonValue item_to_json(const PathItem& item) {
  if (item.is_datetime()) return JsonValue::string(item.datetime->text);
  return *item.json;
}

namespace {

// The null test makes this false for a datetime item whatever kind is asked for, so callers can
// use it without a separate check.
bool is_kind(const PathItem& i, JsonValue::Kind k) { return i.json != nullptr && i.json->kind() == k; }
bool is_array(const PathItem& i) { return is_kind(i, JsonValue::Array); }

PathSequence single_item_sequence(PathItem i) {
  PathSequence s;
  s.push_back(std::move(i));
  return s;
}
PathItem number_item(std::string text) { return PathItem::owned(JsonValue::number(std::move(text))); }
PathItem string_item(std::string text) { return PathItem::owned(JsonValue::string(std::move(text))); }

// The candidates of an accessor: a lax array's elements, else the item.
PathSequence candidates(const EvalContext& ctx, const PathItem& item) {
  PathSequence out;
  // One level is opened and no more: a lax [[1],2] gives the candidates [1] and 2, and the caller
  // sees the inner array as an array.
  if (!ctx.strict && is_array(item)) {
    out.reserve(item.json->as_array().size());
    for (const JsonValue& e : item.json->as_array()) out.push_back(item.child(e));
  } else {
    out.push_back(item);
  }
  return out;
}

// Absent vars, vars that are not an object and an unknown name all end in the same
// VariableNotFound error, the one kind that operand() does not turn into Unknown.
PathResult<const JsonValue*> variable(const EvalContext& ctx, const std::string& name) {
  if (ctx.vars != nullptr && ctx.vars->kind() == JsonValue::Object) {
    if (const JsonValue* v = ctx.vars->as_object().find(name)) return v;
  }
  return path_fail(JsonPathError(K::VariableNotFound, name));
}

// A predicate used as a value has three outcomes, and Unknown is shown as JSON null.
PathItem truth_item(PathTruth t) {
  if (t == PathTruth::Unknown) return PathItem::owned(JsonValue::null());
  return PathItem::owned(JsonValue::boolean(t == PathTruth::True));
}

PathResult<PathSequence> eval_primary(const EvalContext& ctx, const PathPrimary& p) {
  using PK = PathPrimary::Kind;
  switch (p.kind) {
    case PK::Root: return single_item_sequence(PathItem::ref(*ctx.root));
    case PK::Current: return single_item_sequence(ctx.current);
    case PK::Last: {
      // The length is set by the subscript being evaluated: 4 elements give 3, and an empty array
      // gives -1, which no element has. With no length set, 1 is assumed and the result is 0.
      const auto n = static_cast<std::int64_t>(ctx.last_length.value_or(1));
      return single_item_sequence(number_item(std::to_string(n - 1)));
    }
    case PK::Value: {
      const PathValue& v = p.value;
      switch (v.kind) {
        case PathValue::Kind::Null: return single_item_sequence(PathItem::owned(JsonValue::null()));
        case PathValue::Kind::Bool: return single_item_sequence(PathItem::owned(JsonValue::boolean(v.boolean)));
        case PathValue::Kind::Number: return single_item_sequence(number_item(v.text));
        case PathValue::Kind::String: return single_item_sequence(PathItem::owned(JsonValue::string(v.text)));
        case PathValue::Kind::Variable: {
          auto r = variable(ctx, v.text);
          if (!r) return path_fail(std::move(r.error()));
          return single_item_sequence(PathItem::ref(**r));
        }
      }
      break;
    }
    case PK::Paren:
      // A parenthesised predicate becomes one boolean or null item, so later accessors and
      // operators can work on its outcome like on other values.
      if (p.paren->pred) {
        auto t = eval_path_predicate(ctx, *p.paren->pred);
        if (!t) return path_fail(std::move(t.error()));
        return single_item_sequence(truth_item(*t));
      }
      return eval_path_expr(ctx, *p.paren->expr);
  }
  return PathSequence{};
}

// ---- subscripts and levels

PathResult<std::int64_t> subscript_value(const EvalContext& ctx, const PathExpr& e, std::uint64_t n) {
  // The copy keeps the current item but binds "last" to the array being subscripted, so a nested
  // subscript sees its own length. first_only is cleared because the result is counted below, and
  // a shortened sequence could make several items look like one.
  EvalContext c = ctx;
  c.last_length = n;
  c.first_only = false;
  auto s = eval_path_expr(c, e);
  if (!s) return path_fail(std::move(s.error()));
  // There is no unwrapping here, not even in lax mode: a subscript that yields the array [1] is an
  // error, as is an empty result.
  if (s->size() != 1 || !is_kind((*s)[0], JsonValue::Number)) return path_fail(K::SubscriptNotSingleNumber);
  auto d = Decimal::parse((*s)[0].json->number_text());
  if (!d) return path_fail(K::SubscriptOutOfIntegerRange);
  // Keeps the sign and the integer digits and drops the fraction, so 2.9 selects element 2 and
  // -1.7 becomes -1. The result must then fit 32 bits, so 3000000000 is an out of integer range
  // error rather than a missing element.
  auto ip = Decimal::from_digit_values(d->negative, d->integer_part_digit_values(), 0);
  if (!ip) return path_fail(K::SubscriptOutOfIntegerRange);
  auto v = parse_i32_text(ip->render(0));
  if (!v) return path_fail(K::SubscriptOutOfIntegerRange);
  return *v;
}

// Collects the target elements first, then serves the subscripts in the order written, so $[2,0]
// gives element 2 before element 0 and $[1,1] gives the same element twice. In lax mode a
// non-array counts as an array of one, which makes $[0] return the item itself.
PathResult<PathSequence> elements(const EvalContext& ctx, const PathItem& item, const PathAccessor& a) {
  PathSequence target;
  if (is_array(item)) {
    for (const JsonValue& e : item.json->as_array()) target.push_back(item.child(e));
  } else if (ctx.strict) {
    return path_fail(K::ArrayAccessorNotArray);
  } else {
    target.push_back(item);
  }
  const auto n = static_cast<std::int64_t>(target.size());
  PathSequence out;
  for (const ArraySubscript& s : a.subscripts) {
    auto from = subscript_value(ctx, *s.from, static_cast<std::uint64_t>(n));
    if (!from) return path_fail(std::move(from.error()));
    if (!s.to) {
      // A single subscript outside the array is dropped in lax mode and is an error in strict
      // mode. The lower bound matters because subscripts can be negative, for example "last" on an
      // empty array.
      if (*from >= 0 && *from < n) out.push_back(target[static_cast<std::size_t>(*from)]);
      else if (ctx.strict) return path_fail(K::SubscriptOutOfBounds);
      continue;
    }
    auto to = subscript_value(ctx, *s.to, static_cast<std::uint64_t>(n));
    if (!to) return path_fail(std::move(to.error()));
    std::int64_t f = *from, t = *to;
    if (ctx.strict) {
      // Strict mode also rejects a reversed range such as [2 to 1]. With an empty array n is 0, so
      // every range fails here.
      if (f < 0 || t < 0 || f > t || t >= n) return path_fail(K::SubscriptOutOfBounds);
    } else {
      // Lax mode clamps instead: with 3 elements [1 to 9] becomes 1 to 2, while [5 to 9] becomes 5
      // to 2 and the loop below does not run.
      f = std::max<std::int64_t>(f, 0);
      t = std::min<std::int64_t>(t, n - 1);
    }
    for (std::int64_t i = f; i <= t; ++i) out.push_back(target[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Walks breadth first and keeps all levels in one vector, with bounds marking where each starts,
// so a range of levels is one contiguous slice. For {"a":{"b":1}} the vector holds the object,
// {"b":1} and 1, bounds ends as 0, 1, 2, 3, and the levels are 0 to 2.
PathSequence any_level(const EvalContext& ctx, const PathItem& item, const LevelBounds& b) {
  std::vector<PathItem> all;
  std::vector<std::size_t> bounds;  // start of each level in `all`
  bounds.push_back(0);
  if (!ctx.strict && is_array(item)) {
    for (const JsonValue& e : item.json->as_array()) all.push_back(item.child(e));
  } else {
    all.push_back(item);
  }
  // A known last level lets the walk stop early. "last" as the end needs the true depth, so the
  // limit then stays at its maximum and the walk runs until a level is empty.
  std::uint64_t max_level = UINT64_MAX;
  if (b.kind == LevelBounds::Kind::Single && !b.from.last) max_level = b.from.n;
  if (b.kind == LevelBounds::Kind::Range && !b.to.last) max_level = b.to.n;
  std::uint64_t level = 0;
  // bounds.back() is the start of the newest level, so the first test fails once that level has no
  // items.
  while (bounds.back() < all.size() && level < max_level) {
    const std::size_t lo = bounds.back(), hi = all.size();
    bounds.push_back(hi);
    for (std::size_t i = lo; i < hi; ++i) {
      // This must be a copy: push_back below can reallocate the vector, and a reference to all[i]
      // would then dangle.
      const PathItem it = all[i];
      if (is_kind(it, JsonValue::Object))
        for (const auto& m : it.json->as_object()) all.push_back(it.child(m.second));
    }
    ++level;
  }
  // When the limit stopped the walk, the newest level has a start but no end yet. With a limit of
  // 0, bounds is just 0 here and gets 1 added; after a full walk the end is already present.
  if (bounds.back() != all.size()) bounds.push_back(all.size());
  // Levels: [bounds[k], bounds[k+1]); D is the deepest non-empty one.
  std::int64_t deepest = -1;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
    if (bounds[k + 1] > bounds[k]) deepest = static_cast<std::int64_t>(k);
  // Happens when a lax empty array left nothing to start from, so there is not even a level 0.
  if (deepest < 0) return {};
  std::int64_t f = 0, t = deepest;
  switch (b.kind) {
    case LevelBounds::Kind::All: break;
    case LevelBounds::Kind::Single:
      f = t = b.from.last ? deepest : static_cast<std::int64_t>(b.from.n);
      break;
    case LevelBounds::Kind::Range:
      f = b.from.last ? deepest : static_cast<std::int64_t>(b.from.n);
      // The end of a range is cut to the deepest level but the start is not. With a deepest level
      // of 3, "2 to 9" gives levels 2 and 3, while "5 to 9" leaves f at 5 and t at 3 and yields
      // nothing below.
      t = b.to.last ? deepest : std::min<std::int64_t>(b.to.n, deepest);
      break;
  }
  if (f > t || t > deepest) return {};
  return PathSequence(all.begin() + static_cast<std::ptrdiff_t>(bounds[static_cast<std::size_t>(f)]),
                      all.begin() + static_cast<std::ptrdiff_t>(bounds[static_cast<std::size_t>(t) + 1]));
}

// ---- arithmetic

PathResult<PathSequence> eval_unary(const EvalContext& ctx, const PathExpr& e) {
  auto s = eval_path_expr(ctx, *e.left);
  if (!s) return s;
  PathSequence out;
  // Unlike a binary operator, a unary one maps over the whole sequence, one result per number. The
  // first item that is not a number fails the entire expression, and results already collected are
  // discarded.
  auto one = [&](const PathItem& it) -> PathResult<void> {
    if (!is_kind(it, JsonValue::Number)) return path_fail(JsonPathError::unary(e.unary_op));
    if (e.unary_op == UnaryOp::Plus) {
      out.push_back(it);
      return {};
    }
    auto r = decimal_negate_text(it.json->number_text());
    if (!r) return path_fail(K::NumericOverflow);
    out.push_back(number_item(std::move(*r)));
    return {};
  };
  for (const PathItem& it : *s) {
    // Opens one array level in lax mode: -[1,2] gives -1 and -2, an empty array adds nothing, and
    // an element that is itself an array is an error.
    if (!ctx.strict && is_array(it)) {
      for (const JsonValue& el : it.json->as_array())
        if (auto r = one(it.child(el)); !r) return path_fail(std::move(r.error()));
    } else if (auto r = one(it); !r) {
      return path_fail(std::move(r.error()));
    }
  }
  return out;
}

// Both operands are evaluated before either is checked, so an error raised inside the right one is
// reported ahead of a left one with the wrong number of items. first_only is cleared so that the
// size tests see the real counts.
PathResult<PathSequence> eval_binary(const EvalContext& ctx, const PathExpr& e) {
  EvalContext c = ctx;
  c.first_only = false;
  auto l = eval_path_expr(c, *e.left);
  if (!l) return l;
  auto r = eval_path_expr(c, *e.right);
  if (!r) return r;
  const BinaryOp op = e.binary_op;
  if (l->size() != 1) return path_fail(JsonPathError::left(op));
  if (r->size() != 1) return path_fail(JsonPathError::right(op));
  // In lax mode an array of exactly one element stands for that element, so [5] + 1 gives 6 while
  // [1,2] + 1 fails. [[5]] opens to [5] and is then rejected by the number test.
  auto unwrap = [&](const PathItem& it) -> std::optional<PathItem> {
    if (it.is_datetime()) return std::nullopt;
    if (is_array(it)) {
      if (ctx.strict || it.json->as_array().size() != 1) return std::nullopt;
      return it.child(it.json->as_array()[0]);
    }
    return it;
  };
  auto a = unwrap((*l)[0]);
  if (!a) return path_fail(JsonPathError::left(op));
  auto b = unwrap((*r)[0]);
  if (!b) return path_fail(JsonPathError::right(op));
  if (!is_kind(*a, JsonValue::Number)) return path_fail(JsonPathError::left(op));
  if (!is_kind(*b, JsonValue::Number)) return path_fail(JsonPathError::right(op));
  const std::string& x = a->json->number_text();
  const std::string& y = b->json->number_text();
  NumericResult v;
  switch (op) {
    case BinaryOp::Add: v = decimal_add_text(x, y, false); break;
    case BinaryOp::Sub: v = decimal_add_text(x, y, true); break;
    case BinaryOp::Mul: v = decimal_mul_text(x, y); break;
    case BinaryOp::Div: v = decimal_div_text(x, y); break;
    case BinaryOp::Mod: v = decimal_mod_text(x, y); break;
  }
  // Arithmetic runs on the decimal texts and not on doubles, so 0.1 + 0.2 is not subject to binary
  // rounding. A failure keeps division by zero apart from overflow.
  if (!v) return path_fail(JsonPathError::from_numeric(v.error()));
  return single_item_sequence(number_item(std::move(*v)));
}

// ---- predicates

PathTruth ordering_truth(CompareOp op, std::strong_ordering o) {
  bool r = false;
  switch (op) {
    case CompareOp::Eq: r = o == 0; break;
    case CompareOp::Ne: r = o != 0; break;
    case CompareOp::Lt: r = o < 0; break;
    case CompareOp::Le: r = o <= 0; break;
    case CompareOp::Gt: r = o > 0; break;
    case CompareOp::Ge: r = o >= 0; break;
  }
  return r ? PathTruth::True : PathTruth::False;
}

// The order of the tests matters: datetimes come first because their json pointer is null, and
// containers come before nulls so that an array against null is Unknown. Errors here end the whole
// comparison, unlike errors inside an operand.
PathResult<PathTruth> compare_items(const EvalContext& ctx, CompareOp op, const PathItem& l, const PathItem& r) {
  if (l.is_datetime() && r.is_datetime()) {
    auto o = compare_datetimes(*l.datetime, *r.datetime, ctx.session);
    if (!o) return path_fail(std::move(o.error()));
    if (!*o) return PathTruth::Unknown;
    return ordering_truth(op, **o);
  }
  if (l.is_datetime() || r.is_datetime()) return PathTruth::Unknown;
  const JsonValue& a = *l.json;
  const JsonValue& b = *r.json;
  if (a.is_container() || b.is_container()) return PathTruth::Unknown;
  // Null equals null. Against another scalar just != is true, so null < 1 is False and not
  // Unknown.
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return ordering_truth(op, std::strong_ordering::equal);
    return op == CompareOp::Ne ? PathTruth::True : PathTruth::False;
  }
  // Kinds are not converted for a comparison: "1" == 1 is Unknown.
  if (a.kind() != b.kind()) return PathTruth::Unknown;
  switch (a.kind()) {
    case JsonValue::Bool: return ordering_truth(op, a.as_bool() <=> b.as_bool());
    case JsonValue::Number: {
      auto o = compare_decimal_texts(a.number_text(), b.number_text());
      if (!o) return path_fail(K::NumericOverflow);
      return ordering_truth(op, *o);
    }
    case JsonValue::String: {
      const int c = a.as_string().compare(b.as_string());  // bytewise (char_traits<char> compares unsigned)
      // The comparison with 0 turns the sign of c into an ordering. No locale takes part, and for
      // UTF-8 text byte order is the same as code point order.
      return ordering_truth(op, c <=> 0);
    }
    default: return PathTruth::Unknown;
  }
}

// Folds pair truths with the early ends of each mode.
struct Fold {
  // Decides when add() may stop. Strict mode cannot stop at a True, because a later Unknown would
  // still override it; lax mode can, because nothing seen later changes a True.
  bool strict;
  bool any_true = false, any_unknown = false;
  // True when the fold is decided.
  bool add(PathTruth t) {
    if (t == PathTruth::True) {
      any_true = true;
      return !strict;
    }
    if (t == PathTruth::Unknown) {
      any_unknown = true;
      return strict;
    }
    return false;
  }
  // For the truths True and Unknown, strict gives Unknown and lax gives True. For False and
  // Unknown both modes give Unknown, and with no truths at all the result is False.
  PathTruth result() const {
    if (strict && any_unknown) return PathTruth::Unknown;
    if (any_true) return PathTruth::True;
    return any_unknown ? PathTruth::Unknown : PathTruth::False;
  }
};

// Operand evaluation: a missing variable propagates, other errors give nullopt (Unknown).
PathResult<std::optional<PathSequence>> operand(const EvalContext& ctx, const PathExpr& e, bool first_only) {
  EvalContext c = ctx;
  c.first_only = first_only;
  auto s = eval_path_expr(c, e);
  // Three outcomes reach the caller: a sequence, an empty optional that means Unknown, or an error
  // to pass on. So $.a / 0 == 1 is Unknown instead of a division error.
  if (s) return std::optional<PathSequence>(std::move(*s));
  if (s.error().kind() == K::VariableNotFound) return path_fail(std::move(s.error()));
  return std::optional<PathSequence>();
}

// Compares each left item with each right item and folds the truths, so one matching pair is
// enough unless strict mode meets an Unknown. The right operand is not evaluated once the left one
// has failed.
PathResult<PathTruth> eval_compare(const EvalContext& ctx, const PathPredicate& p) {
  auto l = operand(ctx, *p.left, false);
  if (!l) return path_fail(std::move(l.error()));
  if (!*l) return PathTruth::Unknown;
  auto r = operand(ctx, *p.right, false);
  if (!r) return path_fail(std::move(r.error()));
  if (!*r) return PathTruth::Unknown;
  // Having nothing to compare is False, not Unknown. The test waits until both operands have been
  // evaluated, so a failing right operand still counts when the left one is empty.
  if ((*r)->empty() || (*l)->empty()) return PathTruth::False;
  Fold fold{ctx.strict};
  // The right items drive the outer loop. This order decides whether an early end of the fold
  // comes before a pair whose comparison returns an error.
  for (const PathItem& ri : **r) {
    for (const PathItem& li : **l) {
      auto t = compare_items(ctx, p.op, li, ri);
      if (!t) return path_fail(std::move(t.error()));
      if (fold.add(*t)) return fold.result();
    }
  }
  return fold.result();
}

// Serves both "starts with" and "like_regex"; the two differ in the prefix lookup and in the test
// applied to each string.
PathResult<PathTruth> eval_string_test(const EvalContext& ctx, const PathPredicate& p) {
  auto s = operand(ctx, *p.left, false);
  if (!s) return path_fail(std::move(s.error()));
  if (!*s) return PathTruth::Unknown;
  std::string prefix;
  if (p.kind == PathPredicate::Kind::StartsWith) {
    const JsonValue* pv = nullptr;
    // Declared outside the branch because pv may point at it and is read after the branch has
    // ended.
    JsonValue literal;
    if (p.prefix.kind == PathValue::Kind::Variable) {
      auto v = variable(ctx, p.prefix.text);
      if (!v) return path_fail(std::move(v.error()));
      pv = *v;
    } else {
      literal = JsonValue::string(p.prefix.text);
      pv = &literal;
    }
    // Checked before the items, so a variable that is not a string gives Unknown even when there
    // are no items to test.
    if (pv->kind() != JsonValue::String) return PathTruth::Unknown;
    prefix = pv->as_string();
  }
  if ((*s)->empty()) return PathTruth::False;
  Fold fold{ctx.strict};
  for (const PathItem& it : **s) {
    PathTruth t = PathTruth::Unknown;
    // An item that is not a string keeps the Unknown set above and raises no error; the fold then
    // weighs it by mode.
    if (is_kind(it, JsonValue::String)) {
      const std::string& str = it.json->as_string();
      // The regular expression may match anywhere in the string, while the prefix must match at
      // its start. An empty prefix matches every string.
      const bool hit = p.kind == PathPredicate::Kind::StartsWith ? str.starts_with(prefix)
                                                                 : RE2::PartialMatch(str, *p.matcher);
      t = hit ? PathTruth::True : PathTruth::False;
    }
    if (fold.add(t)) break;
  }
  return fold.result();
}

// ---- item methods

JsonPathError bad_argument(std::string text, const char* method, const char* type) {
  // The argument order here is the payload order that the InvalidMethodArgument text expects:
  // offending text, method, type.
  return JsonPathError(K::InvalidMethodArgument, std::move(text), method, type);
}

// Sends the text through the JSON parser instead of wrapping it directly, so a text that JSON does
// not accept as a number becomes an invalid argument error naming the method.
PathResult<PathItem> number_item_from_text(const std::string& text, const char* method) {
  auto v = sql::parse_json_text(text);
  if (!v || v->kind() != JsonValue::Number) return path_fail(bad_argument(text, method, "numeric"));
  return PathItem::owned(std::move(*v));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim_ascii_ws(std::string_view s) {
  // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
  auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one leading sign and ignores ASCII case. A payload in brackets may hold letters, digits
// and underscores or be empty, so "-Infinity", "NaN(12)" and "nan()" match, while "nan(a b)" does
// not.
bool is_nan_or_inf_word(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  const std::string l = lower_ascii(t);
  if (l == "inf" || l == "infinity" || l == "nan") return true;
  if (l.size() >= 5 && l.starts_with("nan(") && l.back() == ')') {
    for (std::size_t i = 4; i + 1 < l.size(); ++i) {
      const char c = l[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
  }
  return false;
}

PathResult<PathItem> method_double(const PathItem& item) {
  if (is_kind(item, JsonValue::Number)) {
    const std::string canon = canonical_number_text(item.json->number_text());
    // For a number the conversion is just a check that it can be read as a double. The original
    // item is returned, so its digits are not rounded.
    if (parse_double_text(canon)) return item;
    return path_fail(bad_argument(canon, "double", "double precision"));
  }
  if (!is_kind(item, JsonValue::String)) return path_fail(JsonPathError(K::MethodNeedsStringOrNumeric, "double"));
  const std::string& s = item.json->as_string();
  if (is_nan_or_inf_word(trim_ascii_ws(s))) return path_fail(JsonPathError(K::NanOrInfinity, "double"));
  auto x = parse_double_text(s);
  if (!x) return path_fail(bad_argument(s, "double", "double precision"));
  // The shortest scientific form that reads back as the same double is at most 24 characters, as
  // in -1.7976931348623157e+308, so 64 bytes are ample. The text then passes through Decimal to be
  // rendered as a JSON number.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *x, std::chars_format::scientific);
  std::string text(buf, end);
  auto d = Decimal::parse(text);
  if (!d) return path_fail(bad_argument(s, "double", "double precision"));
  return number_item_from_text(d->render(), "double");
}

PathResult<PathItem> method_integer(const PathItem& item, const char* method, bool bigint) {
  // Limits for the magnitude without its sign. The negative one is larger by one, so "-2147483648"
  // is a valid integer and "2147483648" is not.
  const std::uint64_t pos = bigint ? 9223372036854775807ULL : 2147483647ULL;
  const std::uint64_t neg = bigint ? 9223372036854775808ULL : 2147483648ULL;
  const char* type = bigint ? "bigint" : "integer";
  if (is_kind(item, JsonValue::Number)) {
    const std::string canon = canonical_number_text(item.json->number_text());
    auto v = decimal_text_to_i64(item.json->number_text());
    // The number was read as a 64-bit value; integer narrows it further to 32 bits, while bigint
    // needs no second test.
    const bool in_range = v && (bigint || (*v >= -2147483648LL && *v <= 2147483647LL));
    if (!in_range) return path_fail(bad_argument(canon, method, type));
    return number_item(std::to_string(*v));
  }
  if (!is_kind(item, JsonValue::String)) return path_fail(JsonPathError(K::MethodNeedsStringOrNumeric, method));
  const std::string& s = item.json->as_string();
  auto r = parse_integer_text(s, pos, neg);
  if (!r || r->overflow) return path_fail(bad_argument(s, method, type));
  // The magnitude stays unsigned because 9223372036854775808, valid for a negative bigint, does
  // not fit a signed 64-bit value. The sign is added as text and left out for zero, so "-0" gives
  // 0.
  const std::string digits = std::to_string(r->magnitude);
  return number_item(r->negative && r->magnitude != 0 ? "-" + digits : digits);
}

// Serves .number() and .decimal(): both first bring the input to a rendered decimal text, and a
// precision, if given, is applied to that text afterwards.
PathResult<PathItem> number_or_decimal_method(const PathItem& item, const ItemMethod& m) {
  const char* method = method_keyword(m.kind);
  std::string rendered;
  if (is_kind(item, JsonValue::String)) {
    const std::string& s = item.json->as_string();
    std::string_view t = trim_ascii_ws(s);
    const std::string l = lower_ascii(t);
    std::string_view unsigned_part = l;
    if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-'))
      unsigned_part.remove_prefix(1);
    // A sign is allowed before inf and infinity but not before nan; "-nan" is left for
    // Decimal::parse to judge.
    if (l == "nan" || unsigned_part == "inf" || unsigned_part == "infinity")
      return path_fail(JsonPathError(K::NanOrInfinity, method));
    auto d = Decimal::parse(s);
    if (!d) return path_fail(bad_argument(s, method, "numeric"));
    rendered = d->render();
    // Parsed here just to check that JSON accepts the rendered number, so the error can quote the
    // string as the user wrote it and not its rendered form.
    if (auto v = sql::parse_json_text(rendered); !v) return path_fail(bad_argument(s, method, "numeric"));
  } else if (is_kind(item, JsonValue::Number)) {
    auto d = Decimal::parse(item.json->number_text());
    if (!d) return path_fail(bad_argument(item.json->number_text(), method, "numeric"));
    rendered = d->render();
  } else {
    return path_fail(JsonPathError(K::MethodNeedsStringOrNumeric, method));
  }
  if (!m.precision) return number_item_from_text(rendered, method);
  // An absent scale counts as 0, so .decimal(5) is treated as .decimal(5,0).
  const std::int64_t p = *m.precision, s = m.scale.value_or(0);
  // Fitting 32 bits is tested before the NUMERIC limits because the messages differ: 3000000000 is
  // out of range for type integer, while 2000 is named as not between 1 and 1000.
  if (p < INT32_MIN || p > INT32_MAX) return path_fail(K::DecimalPrecisionNotInteger);
  if (s < INT32_MIN || s > INT32_MAX) return path_fail(K::DecimalScaleNotInteger);
  if (p < 1 || p > 1000) return path_fail(JsonPathError::count(K::PrecisionOutOfRange, p));
  if (s < -1000 || s > 1000) return path_fail(JsonPathError::count(K::ScaleOutOfRange, s));
  auto r = decimal_with_precision(rendered, p, s);
  if (!r) return path_fail(bad_argument(rendered, "decimal", "numeric"));
  return number_item_from_text(*r, "decimal");
}

PathResult<PathItem> method_boolean(const PathItem& item) {
  if (is_kind(item, JsonValue::Bool)) return item;
  if (is_kind(item, JsonValue::Number)) {
    const std::string canon = canonical_number_text(item.json->number_text());
    // A number counts as boolean if its canonical text reads as a 32-bit integer: 0 is false and
    // any other value, negative ones included, is true.
    auto v = parse_i32_text(canon);
    if (!v) return path_fail(bad_argument(canon, "boolean", "boolean"));
    return PathItem::owned(JsonValue::boolean(*v != 0));
  }
  if (!is_kind(item, JsonValue::String)) return path_fail(K::BooleanMethodType);
  const std::string& s = item.json->as_string();
  const std::string l = lower_ascii(s);
  const std::size_t n = l.size();
  // Accepts a non-empty beginning of the word, so "t", "TR" and "true" all pass, since l is
  // already lower case. Spaces are not trimmed: " true" matches no case and fails.
  auto prefix_of = [&](std::string_view word, std::size_t max) {
    return n >= 1 && n <= max && word.substr(0, n) == l;
  };
  std::optional<bool> r;
  if (n > 0) {
    switch (l[0]) {
      case 't': if (prefix_of("true", 4)) r = true; break;
      case 'f': if (prefix_of("false", 5)) r = false; break;
      case 'y': if (prefix_of("yes", 3)) r = true; break;
      case 'n': if (prefix_of("no", 2)) r = false; break;
      case 'o':
        // "o" alone could start either word and is rejected, so at least "on" or "of" is needed.
        if (l == "on") r = true;
        else if (l == "of" || l == "off") r = false;
        break;
      case '1': if (n == 1) r = true; break;
      case '0': if (n == 1) r = false; break;
      default: break;
    }
  }
  if (!r) return path_fail(bad_argument(s, "boolean", "boolean"));
  return PathItem::owned(JsonValue::boolean(*r));
}

PathResult<PathSequence> keyvalue_method(const EvalContext& ctx, const PathItem& item) {
  if (!is_kind(item, JsonValue::Object)) return path_fail(K::KeyValueNeedsObject);
  const JsonValue* node = item.json;
  std::int64_t id = 0;
  // Ids are keyed by the address of the object, so the same node met again in one evaluation gets
  // the same id. All pairs from one object share it, which lets a path tell which pairs belong
  // together.
  if (auto it = ctx.object_ids->ids.find(node); it != ctx.object_ids->ids.end()) {
    id = it->second;
  } else {
    id = ++ctx.object_ids->counter;
    ctx.object_ids->ids.emplace(node, id);
  }
  PathSequence out;
  // Each member becomes a new object with id, key and value; an empty object gives an empty
  // sequence.
  for (const auto& m : node->as_object()) {
    sql::JsonObject o;
    o.put("id", JsonValue::number(std::to_string(id)));
    o.put("key", JsonValue::string(m.first));
    o.put("value", m.second);
    out.push_back(PathItem::owned(JsonValue::object(std::move(o))));
  }
  return out;
}

PathResult<PathSequence> method_one(const EvalContext& ctx, const PathItem& item, const ItemMethod& m) {
  using MK = ItemMethodKind;
  const char* name = method_keyword(m.kind);
  auto one = [](PathResult<PathItem> r) -> PathResult<PathSequence> {
    if (!r) return path_fail(std::move(r.error()));
    return single_item_sequence(std::move(*r));
  };
  switch (m.kind) {
    case MK::Type: {
      const char* t = "null";
      if (item.is_datetime()) {
        t = datetime_type_name(item.datetime->kind);
      } else {
        // Indexed directly by the JSON kind, so the order of the names must match the order of
        // that enum.
        static const char* const kNames[] = {"null", "boolean", "number", "string", "array", "object"};
        t = kNames[item.json->kind()];
      }
      return single_item_sequence(PathItem::owned(JsonValue::string(t)));
    }
    case MK::Size:
      if (is_array(item)) return single_item_sequence(number_item(std::to_string(item.json->as_array().size())));
      // A lax non-array has size 1, in line with its treatment as an array of one element by
      // subscripts.
      if (ctx.strict) return path_fail(K::SizeNeedsArray);
      return single_item_sequence(number_item("1"));
    case MK::Double: return one(method_double(item));
    case MK::Ceiling:
    case MK::Floor:
    case MK::Abs: {
      if (!is_kind(item, JsonValue::Number)) return path_fail(JsonPathError(K::MethodNeedsNumeric, name));
      auto r = m.kind == MK::Abs ? decimal_abs_text(item.json->number_text())
                                 : decimal_ceil_floor_text(item.json->number_text(), m.kind == MK::Ceiling);
      if (!r) return path_fail(K::NumericOverflow);
      auto v = sql::parse_json_text(*r);
      if (!v) return path_fail(K::NumericOverflow);
      return single_item_sequence(PathItem::owned(std::move(*v)));
    }
    case MK::KeyValue: return keyvalue_method(ctx, item);
    case MK::BigInt: return one(method_integer(item, name, true));
    case MK::Integer: return one(method_integer(item, name, false));
    case MK::Number:
    case MK::Decimal: return one(number_or_decimal_method(item, m));
    case MK::String:
      // Must come before the switch, which reads item.json and would dereference null for a
      // datetime.
      if (item.is_datetime()) return single_item_sequence(PathItem::owned(JsonValue::string(item.datetime->text)));
      switch (item.json->kind()) {
        case JsonValue::String: return single_item_sequence(item);
        case JsonValue::Number:
          return single_item_sequence(string_item(canonical_number_text(item.json->number_text())));
        case JsonValue::Bool: return single_item_sequence(string_item(item.json->as_bool() ? "true" : "false"));
        default: return path_fail(K::StringMethodType);
      }
    case MK::Boolean: return one(method_boolean(item));
    case MK::Datetime: {
      if (!is_kind(item, JsonValue::String)) return path_fail(K::DatetimeNeedsString);
      auto r = m.template_text ? parse_datetime_template(item.json->as_string(), *m.template_text)
                               : recognize_datetime(item.json->as_string());
      if (!r) return path_fail(std::move(r.error()));
      return single_item_sequence(PathItem::of_datetime(std::move(*r)));
    }
    case MK::Date:
    case MK::Time:
    case MK::TimeTz:
    case MK::Timestamp:
    case MK::TimestampTz: {
      if (!is_kind(item, JsonValue::String)) return path_fail(JsonPathError(K::MethodNeedsString, name));
      const DatetimeKind target = m.kind == MK::Date      ? DatetimeKind::Date
                                  : m.kind == MK::Time    ? DatetimeKind::Time
                                  : m.kind == MK::TimeTz  ? DatetimeKind::TimeTz
                                  : m.kind == MK::Timestamp ? DatetimeKind::Timestamp
                                                            : DatetimeKind::TimestampTz;
      // The date target gets no precision even if the method carries one, because a date has no
      // fractional seconds.
      auto r = convert_datetime(item.json->as_string(), ctx.session, name, target,
                                m.kind == MK::Date ? std::nullopt : m.precision);
      if (!r) return path_fail(std::move(r.error()));
      return single_item_sequence(PathItem::of_datetime(std::move(*r)));
    }
  }
  return PathSequence{};
}

}  // namespace

PathResult<PathSequence> apply_item_method(const EvalContext& ctx, const PathItem& item, const ItemMethod& m) {
  // Lax mode applies a method to the elements of an array, and the recursion opens nested arrays
  // too: .abs() on [[-1],2] gives 1 and 2. .type() and .size() are exempt because they ask about
  // the array itself. One failing element fails the whole call.
  if (!ctx.strict && is_array(item) && m.kind != ItemMethodKind::Type && m.kind != ItemMethodKind::Size) {
    PathSequence out;
    for (const JsonValue& e : item.json->as_array()) {
      auto r = apply_item_method(ctx, item.child(e), m);
      if (!r) return r;
      for (PathItem& i : *r) out.push_back(std::move(i));
    }
    return out;
  }
  return method_one(ctx, item, m);
}

// Applies one step to one item. The input is ctx.current, so a caller must store the item there
// first, as eval_path_expr does for each item of the base.
PathResult<PathSequence> apply_accessor(const EvalContext& ctx, const PathAccessor& a) {
  using AK = PathAccessor::Kind;
  const PathItem& item = ctx.current;
  switch (a.kind) {
    case AK::Member:
    case AK::MemberWildcard: {
      const bool wild = a.kind == AK::MemberWildcard;
      const K not_object = wild ? K::WildcardMemberAccessorNotObject : K::MemberAccessorNotObject;
      if (item.is_datetime()) {
        if (ctx.strict) return path_fail(not_object);
        return PathSequence{};
      }
      PathSequence out;
      for (const PathItem& c : candidates(ctx, item)) {
        if (!is_kind(c, JsonValue::Object)) {
          if (ctx.strict) return path_fail(not_object);
          // Lax mode passes over a candidate that is not an object, so .a on [1,{"a":2}] gives
          // just 2. A missing key is treated likewise further down.
          continue;
        }
        if (wild) {
          for (const auto& m : c.json->as_object()) out.push_back(c.child(m.second));
        } else if (const JsonValue* v = c.json->as_object().find(a.key)) {
          out.push_back(c.child(*v));
        } else if (ctx.strict) {
          return path_fail(JsonPathError(K::KeyNotFound, a.key));
        }
      }
      return out;
    }
    case AK::ElementWildcard: {
      if (is_array(item)) {
        PathSequence out;
        for (const JsonValue& e : item.json->as_array()) {
          out.push_back(item.child(e));
          // Stopping early is limited to lax mode; strict evaluation goes on to the full result.
          if (ctx.first_only && !ctx.strict) break;
        }
        return out;
      }
      if (ctx.strict) return path_fail(K::WildcardArrayAccessorNotArray);
      // A lax non-array behaves like an array holding just itself, so $[*] on a scalar returns
      // that scalar.
      return single_item_sequence(item);
    }
    case AK::Elements: return elements(ctx, item, a);
    case AK::AnyLevel: return any_level(ctx, item, a.levels);
    case AK::FilterAccessor: {
      PathSequence out;
      for (const PathItem& c : candidates(ctx, item)) {
        EvalContext sub = ctx;
        // Makes @ inside the filter mean this candidate, while $ still means the document root.
        sub.current = c;
        auto t = eval_path_predicate(sub, *a.filter);
        if (!t) return path_fail(std::move(t.error()));
        // An Unknown outcome drops the candidate just like False does, so a filter whose operand
        // fails on one item does not fail the path.
        if (*t == PathTruth::True) {
          out.push_back(c);
          if (ctx.first_only && !ctx.strict) break;
        }
      }
      return out;
    }
    case AK::Method: return apply_item_method(ctx, item, a.method);
  }
  return PathSequence{};
}

PathResult<PathSequence> eval_path_expr(const EvalContext& ctx, const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary: return eval_primary(ctx, e.primary);
    case PathExpr::Kind::Unary: return eval_unary(ctx, e);
    case PathExpr::Kind::Binary: return eval_binary(ctx, e);
    case PathExpr::Kind::Accessor: {
      EvalContext base_ctx = ctx;
      // The base must be complete even if one result is wanted. For $[*].a on [{"b":1},{"a":2}] a
      // shortened base would hold just the first object and the match in the second would be lost.
      base_ctx.first_only = false;
      auto base = eval_path_expr(base_ctx, *e.left);
      if (!base) return base;
      PathSequence out;
      for (PathItem& it : *base) {
        EvalContext c = ctx;
        c.current = std::move(it);
        auto r = apply_accessor(c, e.accessor);
        if (!r) return r;
        const bool any = !r->empty();
        for (PathItem& x : *r) out.push_back(std::move(x));
        // One non-empty result is enough in lax mode. Strict mode goes on, because a later item
        // can still raise an error that must not be hidden by an early match.
        if (any && ctx.first_only && !ctx.strict) break;
      }
      return out;
    }
  }
  return PathSequence{};
}

PathResult<PathTruth> eval_path_predicate(const EvalContext& ctx, const PathPredicate& p) {
  using PK = PathPredicate::Kind;
  switch (p.kind) {
    case PK::And:
    case PK::Or: {
      // Both sides are evaluated with no short cut, so a missing variable on the right is reported
      // even when the left side already settles the result.
      auto a = eval_path_predicate(ctx, *p.p);
      if (!a) return a;
      auto b = eval_path_predicate(ctx, *p.q);
      if (!b) return b;
      const PathTruth x = *a, y = *b;
      if (p.kind == PK::And) {
        // Three-valued logic: False decides an And even next to Unknown, and below True decides an
        // Or in the same way. Otherwise an Unknown side makes the result Unknown.
        if (x == PathTruth::False || y == PathTruth::False) return PathTruth::False;
        if (x == PathTruth::True && y == PathTruth::True) return PathTruth::True;
        return PathTruth::Unknown;
      }
      if (x == PathTruth::True || y == PathTruth::True) return PathTruth::True;
      if (x == PathTruth::False && y == PathTruth::False) return PathTruth::False;
      return PathTruth::Unknown;
    }
    case PK::Not: {
      auto a = eval_path_predicate(ctx, *p.p);
      if (!a) return a;
      // Negating Unknown leaves it Unknown; "is unknown" below is the way to turn it into a plain
      // True or False.
      if (*a == PathTruth::Unknown) return PathTruth::Unknown;
      return *a == PathTruth::True ? PathTruth::False : PathTruth::True;
    }
    case PK::IsUnknown: {
      auto a = eval_path_predicate(ctx, *p.p);
      if (!a) return a;
      return *a == PathTruth::Unknown ? PathTruth::True : PathTruth::False;
    }
    case PK::Exists: {
      // Whether there is an item at all is what counts, so the operand may stop at its first one.
      // An operand that fails makes the test Unknown, not False.
      auto s = operand(ctx, *p.left, true);
      if (!s) return path_fail(std::move(s.error()));
      if (!*s) return PathTruth::Unknown;
      return (*s)->empty() ? PathTruth::False : PathTruth::True;
    }
    case PK::Compare: return eval_compare(ctx, p);
    case PK::StartsWith:
    case PK::LikeRegex: return eval_string_test(ctx, p);
  }
  return PathTruth::Unknown;
}

PathResult<PathSequence> eval_json_path(const JsonPath& path, const JsonValue& document, const EvalSettings& s) {
  // Stands in when the caller gives no variables, so ctx.vars is not null; a lookup in it ends in
  // VariableNotFound.
  static const JsonValue kNoVars;
  // Lives for one call, so object ids start afresh with every evaluation and hold no meaning
  // between calls.
  ObjectIds ids;
  EvalContext ctx;
  ctx.current = PathItem::ref(document);
  ctx.root = &document;
  ctx.vars = s.vars != nullptr ? s.vars : &kNoVars;
  ctx.session = SessionZoneContext{s.zone, s.current_date, s.tz_usage_allowed};
  ctx.object_ids = &ids;
  ctx.strict = path.mode == JsonPathMode::Strict;
  ctx.first_only = s.first_only;
  // A path that is a predicate as a whole gives exactly one item, true, false or null, and not a
  // sequence of matches.
  if (path.body.pred) {
    auto t = eval_path_predicate(ctx, *path.body.pred);
    if (!t) return path_fail(std::move(t.error()));
    return single_item_sequence(truth_item(*t));
  }
  return eval_path_expr(ctx, *path.body.expr);
}

}  // namespace quorvel::jsonpath
