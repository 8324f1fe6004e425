/*
 * Evaluates SQL expressions by compiling the tree into a flat array of nodes and interpreting that
 * array against a row. Compiler settles column positions, collations, constant IN lists and LIKE
 * patterns once for a given ColumnMap. Runner walks the nodes from the root and relies on the
 * settled positions and collations only while the context's map has the same id; otherwise it
 * works them out again per evaluation. Nodes keep raw pointers into the source tree, so the Expr
 * must outlive its program. The session time zone and the statement's local date are installed
 * around a run.
 */
#include "sql/eval/eval.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <limits>
#include <string>

#include "sql/eval/collation.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/functions.h"
#include "sql/eval/like.h"
#include "sql/eval/operators.h"
#include "sql/parser/placement.h"
#include "sql/values/casts.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

namespace {

// The tag Runner::run switches on. Fail stands for an expression that compiles but reports an
// error when it is reached, so one sitting in a CASE branch that is not taken raises nothing.
enum class Op : std::uint8_t {
  Const,
  Column,
  QualifiedColumn,
  RowQualifiedColumn,  // EXCLUDED.x, NEW.x, OLD.x: resolved per evaluation
  InputRef,
  Parameter,
  Binary,
  Unary,
  IsNull,
  IsNotNull,
  Function,
  Fail,
  InList,
  InSet,
  Between,
  IsDistinctFrom,
  Like,
  Case,
  Coalesce,
  Cast,
  ArrayLiteral,
  Quantified,
};

enum class FailKind : std::uint8_t { CountStar, Subquery, Window };

enum class RowQualifier : std::uint8_t { Other, Excluded, New, Old };

// Marks an absent child. Runner tests for it to see that a LIKE has no ESCAPE and that a
// quantified comparison has no array operand.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// One compiled node, whose fields change meaning with op. Children are positions in Program::nodes
// and not pointers, because that vector grows during compilation. In an IN list, for example,
// index is the start of its collations, and aux 1 means that c names its set; in a LIKE, aux 1
// means that index names its pattern shortcut.
struct Node {
  Op op = Op::Const;
  BinaryOpKind bop = BinaryOpKind::Add;
  UnaryOpKind uop = UnaryOpKind::Neg;
  FunctionId fn = FunctionId::Unknown;
  Collation coll = kNoCollation;
  Collation coll2 = kNoCollation;
  bool flag = false;   // negated, ALL, CASE operand present, column resolved
  bool flag2 = false;  // CASE ELSE present
  std::uint8_t aux = 0;  // FailKind, RowQualifier
  std::uint32_t a = kNone, b = kNone, c = kNone;
  std::uint32_t first = 0, count = 0;  // children in `kids`; per-child collations in `colls`
  std::uint32_t index = 0;             // column position, constant index
  // Borrowed from the source tree, past any COLLATE wrapper. Runner still reads names, slot
  // numbers and cast types through it.
  const Expr* expr = nullptr;
};

RowQualifier row_qualifier(std::string_view q) noexcept {
  if (ascii_eq_ignore_case(q, "excluded")) return RowQualifier::Excluded;
  if (ascii_eq_ignore_case(q, "new")) return RowQualifier::New;
  if (ascii_eq_ignore_case(q, "old")) return RowQualifier::Old;
  return RowQualifier::Other;
}

// The thread's installed evaluation context (its zone is in force).
thread_local const EvalContext* t_installed_context = nullptr;

// The column map of the firing trigger, built again only when the column
// list changes (compared by content: a list may reuse a freed one's address).
const ColumnMap& trigger_column_map(const TriggerContext& tc) {
  // The cache is per thread, and the reference handed out is to this map: a later call on the same
  // thread with another column list replaces its contents.
  thread_local std::vector<std::pair<std::string, Collation>> cached_columns;
  thread_local ColumnMap cached;
  // The sizes are compared first because std::equal is given no end for the cached list and would
  // read past it.
  const bool same = cached_columns.size() == tc.columns.size() &&
                    std::equal(tc.columns.begin(), tc.columns.end(), cached_columns.begin(),
                               [](const ColumnSpec& c, const auto& k) {
                                 return c.name == k.first && c.key_collation == k.second;
                               });
  if (!same) {
    cached = ColumnMap::build(tc.columns);
    cached_columns.clear();
    for (const ColumnSpec& c : tc.columns) cached_columns.emplace_back(c.name, c.key_collation);
  }
  return cached;
}

// Statement-clock bounds: the date-time library's timestamp range.
constexpr std::int64_t kMinClock = -377705023201000000LL;
constexpr std::int64_t kMaxClock = 253402207200000000LL;

// Rounds towards minus infinity, so that instants before 1970 land in the earlier second or day:
// -1 by 86400 gives -1, where plain division gives 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Runs the callable with the zone handed to the date-time code and with the zone and local date
// handed to the JSON code. An instant outside the clock bounds is an error, and the callable is
// then not run at all.
template <class Run>
SqlResult<Value> with_statement_clock(const TimeZonePtr& zone, Run&& run) {
  SlotGuard zone_guard(set_datetime_session_time_zone, zone);
  const std::optional<std::int64_t> tx = transaction_clock();
  // A transaction clock, where there is one, replaces the system clock, so evaluations that share
  // it agree on the instant.
  const std::int64_t instant = tx ? *tx : system_clock_micros();
  if (instant < kMinClock || instant > kMaxClock) {
    return sql_fail(SqlError::plan("SQL statement clock must be a valid timestamp"));
  }
  const std::int64_t seconds = floor_div(instant, 1000000);
  std::int64_t offset = 0;
  const DateTimeHooks* hooks = datetime_hooks();
  // The offset is the zone's at this very second. Without a zone or a hook it stays 0 and the
  // local date is the UTC one.
  if (zone && hooks != nullptr && hooks->utc_offset_seconds != nullptr) offset = hooks->utc_offset_seconds(*zone, seconds);
  // The offset is added before the division so that the day changes at local midnight. With
  // seconds 1 and an offset of -18000, -17999 by 86400 floors to -1, which is 1969-12-31.
  const auto local_date = static_cast<std::int32_t>(floor_div(seconds + offset, 86400));
  SlotGuard json_guard(set_json_session_time_zone, std::optional<JsonSessionZone>(JsonSessionZone{zone, local_date}));
  return run();
}

template <class Run>
SqlResult<Value> with_installed_zone(const EvalContext& ctx, Run&& run) {
  // A nested evaluation under the same context object skips the set-up. The test is by address, so
  // an equal context elsewhere installs its zone again, and a context without a zone runs under
  // whatever is already in force.
  if (!ctx.session_time_zone || t_installed_context == &ctx) return run();
  const EvalContext* previous = t_installed_context;
  t_installed_context = &ctx;
  TimeZonePtr zone = ctx.session_time_zone;
  auto r = with_statement_clock(zone, run);
  // Going back to the previous context and not to null lets evaluations under different contexts
  // nest.
  t_installed_context = previous;
  return r;
}

}  // namespace

// The constant items of an IN list, gathered once when the list is compiled
// so that a row is tested with one hash probe instead of one comparison per item.
struct InListSet {
  ValueSet values;          // the non-NULL items, first occurrence kept
  std::uint32_t kinds = 0;  // bit per ValueKind of the members
  bool has_null = false;
  Collation collation = kNoCollation;  // the one collation of every item
};

// The mask has 32 bits, so the numeric value of a ValueKind has to stay below 32.
constexpr std::uint32_t kind_bit(ValueKind k) noexcept { return 1u << static_cast<unsigned>(k); }
constexpr std::uint32_t kTemporalKinds = kind_bit(ValueKind::Date) | kind_bit(ValueKind::Time) |
                                         kind_bit(ValueKind::Timestamp) | kind_bit(ValueKind::Interval);

// Whether value equality (what the probe tests) is what `=` under the list's
// collation says for this needle against every member. It is not when text
// compares under a folding collation, when a temporal operand meets another
// kind (the comparison converts), for intervals and arrays (compared by
// their order, not their bytes).
bool in_list_probe_applies(const Value& needle, const InListSet& s) noexcept {
  const ValueKind k = needle.kind();
  if (k == ValueKind::Interval || k == ValueKind::Array) return false;
  if (k == ValueKind::Text && is_text_collation(s.collation)) return false;
  // A DATE needle probes only a list whose non-NULL items are all DATE. A list holding nothing but
  // NULLs has kinds 0 and fails this test, which sends it to the item-by-item loop.
  if ((kind_bit(k) & kTemporalKinds) != 0) return s.kinds == kind_bit(k);
  return (s.kinds & kTemporalKinds) == 0;
}

// Lists shorter than this are compared item by item: building the set costs
// more than it saves.
constexpr std::size_t kInListSetMin = 8;

// Node lives in this file's anonymous namespace; in a batched build this file is
// not the main file, which makes g++ warn about a member of that type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct CompiledExpr::Program {
  // Children are appended before their parent, so the root is the last entry.
  std::vector<Node> nodes;
  std::vector<InListSet> in_sets;
  std::vector<std::uint32_t> kids;
  std::vector<Collation> colls;
  std::vector<Value> consts;
  std::vector<LikeShortcut> likes;
  // The id of the map the positions and collations were worked out for; Runner compares it with
  // the id of its context's map.
  std::uint64_t map_id = 0;
  std::uint32_t root = 0;
};
#pragma GCC diagnostic pop

namespace {

using Program = CompiledExpr::Program;

class Compiler {
 public:
  Compiler(Program& p, const ColumnMap& map) : p_(p), map_(map) {}

  std::uint32_t compile(const Expr& e) {
    // COLLATE only matters to the comparisons that look at the tree.
    const Expr* x = &e;
    while (const auto* c = x->get_if<Expr::Collate>()) x = c->expr.get();
    // The node is filled as a local and appended last, because build compiles the children and so
    // grows p_.nodes; a reference into that vector could dangle.
    Node n;
    n.expr = x;
    std::visit([&](const auto& v) { build(n, v); }, x->node);
    p_.nodes.push_back(n);
    return static_cast<std::uint32_t>(p_.nodes.size() - 1);
  }

 private:
  std::uint32_t constant(Value v) {
    p_.consts.push_back(std::move(v));
    return static_cast<std::uint32_t>(p_.consts.size() - 1);
  }
  void children(Node& n, std::span<const Expr> items) {
    // The positions are gathered here first because compiling an item may append its own children
    // to p_.kids. Written there directly, the children of f(g(x), y) would not form the unbroken
    // run from first to first + count.
    std::vector<std::uint32_t> ids;
    ids.reserve(items.size());
    for (const Expr& i : items) ids.push_back(compile(i));
    n.first = static_cast<std::uint32_t>(p_.kids.size());
    n.count = static_cast<std::uint32_t>(ids.size());
    p_.kids.insert(p_.kids.end(), ids.begin(), ids.end());
  }
  std::uint32_t collations_begin() const { return static_cast<std::uint32_t>(p_.colls.size()); }

  void build(Node& n, const Expr::Literal& v) {
    n.op = Op::Const;
    n.index = constant(v.value);
  }
  void build(Node& n, const Expr::BoundColumn& v) {
    n.op = Op::Const;
    n.index = constant(v.value);
  }
  void build(Node& n, const Expr::TypedNullRecord&) {
    n.op = Op::Const;
    n.index = constant(Value::null());
  }
  void build(Node& n, const Expr::InputRef&) { n.op = Op::InputRef; }
  void build(Node& n, const Expr::Parameter&) { n.op = Op::Parameter; }
  void build(Node& n, const Expr::Column& v) {
    n.op = Op::Column;
    // A name that does not resolve is no compile error. The flag stays false, and Runner looks the
    // name up again when the node is evaluated and returns the error then.
    if (auto idx = map_.resolve(v.name)) {
      n.flag = true;
      n.index = static_cast<std::uint32_t>(*idx);
    }
  }
  void build(Node& n, const Expr::QualifiedColumn& v) {
    const RowQualifier q = row_qualifier(v.table);
    n.op = q == RowQualifier::Other ? Op::QualifiedColumn : Op::RowQualifiedColumn;
    n.aux = static_cast<std::uint8_t>(q);
    // EXCLUDED, NEW and OLD are looked up in the plain map as well, because row_qualified_column
    // falls back to it when no such row is in force.
    if (auto idx = map_.resolve_qualified(v.table, v.column)) {
      n.flag = true;
      n.index = static_cast<std::uint32_t>(*idx);
    }
  }
  void build(Node& n, const Expr::BinaryOp& v) {
    n.op = Op::Binary;
    n.bop = v.op;
    n.a = compile(*v.left);
    n.b = compile(*v.right);
    n.coll = binary_op_collation(v.op, *v.left, *v.right, map_);
  }
  void build(Node& n, const Expr::UnaryOp& v) {
    n.op = Op::Unary;
    n.uop = v.op;
    n.a = compile(*v.expr);
  }
  void build(Node& n, const Expr::IsNull& v) {
    n.op = Op::IsNull;
    n.a = compile(*v.expr);
  }
  void build(Node& n, const Expr::IsNotNull& v) {
    n.op = Op::IsNotNull;
    n.a = compile(*v.expr);
  }
  void build(Node& n, const Expr::Function& v) {
    n.op = Op::Function;
    n.fn = find_scalar_function(v.name);
    children(n, v.args);
    if (n.fn == FunctionId::Min || n.fn == FunctionId::Max || n.fn == FunctionId::Least ||
        n.fn == FunctionId::Greatest) {
      // The first argument that has a collation decides for the whole call, and BINARY counts as
      // having one. In MAX(a, b) a BINARY column a therefore hides a NOCASE column b.
      for (const Expr& arg : v.args) {
        if (Collation c = expr_collation(arg, map_); c != kNoCollation) {
          n.coll = c;
          break;
        }
      }
    }
  }
  void build(Node& n, const Expr::CountStar&) { fail(n, FailKind::CountStar); }
  void build(Node& n, const Expr::InSubquery&) { fail(n, FailKind::Subquery); }
  void build(Node& n, const Expr::Exists&) { fail(n, FailKind::Subquery); }
  void build(Node& n, const Expr::ScalarSubquery&) { fail(n, FailKind::Subquery); }
  void build(Node& n, const Expr::WindowFunction&) { fail(n, FailKind::Window); }
  void fail(Node& n, FailKind k) {
    n.op = Op::Fail;
    n.aux = static_cast<std::uint8_t>(k);
  }
  void build(Node& n, const Expr::InList& v) {
    n.op = Op::InList;
    n.flag = v.negated;
    n.a = compile(*v.expr);
    children(n, v.list);
    // Taken after the children are compiled, since a nested IN or CASE adds its own entries to
    // p_.colls. An earlier start would point at those.
    n.index = collations_begin();
    for (const Expr& item : v.list) p_.colls.push_back(comparison_collation(*v.expr, item, map_));
    constant_set(n);
  }
  // Gathers a list of constants under one collation into a set (aux 1, set in `c`).
  void constant_set(Node& n) {
    // Every early return leaves aux at 0, which makes in_list compare item by item.
    if (n.count < kInListSetMin) return;
    InListSet set;
    set.collation = p_.colls[n.index];
    for (std::uint32_t k = 0; k < n.count; ++k) {
      const Node& item = p_.nodes[p_.kids[n.first + k]];
      // The whole list is checked before a value is copied. A single item that is not a constant,
      // such as a parameter, or that compares under another collation rules the set out.
      if (item.op != Op::Const || p_.colls[n.index + k] != set.collation) return;
    }
    for (std::uint32_t k = 0; k < n.count; ++k) {
      const Value& v = p_.consts[p_.nodes[p_.kids[n.first + k]].index];
      // NULL items are kept out of the set and its kinds; they matter only on a miss, which then
      // gives NULL.
      if (v.is_null()) {
        set.has_null = true;
        continue;
      }
      set.kinds |= kind_bit(v.kind());
      set.values.insert(v);
    }
    n.aux = 1;
    n.c = static_cast<std::uint32_t>(p_.in_sets.size());
    p_.in_sets.push_back(std::move(set));
  }
  void build(Node& n, const Expr::InSet& v) {
    n.op = Op::InSet;
    n.a = compile(*v.expr);
    // The operand's own collation comes first. BINARY counts as found, so the set's collation is
    // not consulted in that case, and the narrowing below turns it into none.
    Collation c = expr_collation(*v.expr, map_);
    if (c == kNoCollation) c = v.collation;
    n.coll = is_text_collation(c) ? c : kNoCollation;
  }
  void build(Node& n, const Expr::Between& v) {
    n.op = Op::Between;
    n.flag = v.negated;
    n.a = compile(*v.expr);
    n.b = compile(*v.low);
    n.c = compile(*v.high);
    // Each bound gets its own collation: in x BETWEEN a AND b COLLATE NOCASE over plain columns,
    // the COLLATE governs the upper comparison alone.
    n.coll = comparison_collation(*v.expr, *v.low, map_);
    n.coll2 = comparison_collation(*v.expr, *v.high, map_);
  }
  void build(Node& n, const Expr::IsDistinctFrom& v) {
    n.op = Op::IsDistinctFrom;
    n.flag = v.negated;
    n.a = compile(*v.left);
    n.b = compile(*v.right);
    n.coll = comparison_collation(*v.left, *v.right, map_);
  }
  void build(Node& n, const Expr::Like& v) {
    n.op = Op::Like;
    n.flag = v.negated;
    n.a = compile(*v.expr);
    n.b = compile(*v.pattern);
    // A LIKE with ESCAPE gets no shortcut, and its set c also keeps it out of fast_like.
    if (v.escape) {
      n.c = compile(*v.escape);
      return;
    }
    // Only a bare TEXT literal can be planned now; any other pattern leaves aux at 0 and is
    // matched afresh per evaluation.
    const auto* lit = v.pattern->get_if<Expr::Literal>();
    if (lit == nullptr || !lit->value.is(ValueKind::Text)) return;
    LikeShortcut plan = plan_like_pattern(lit->value.as_text());
    if (plan.kind == LikeShortcut::Kind::None) return;
    n.aux = 1;
    n.index = static_cast<std::uint32_t>(p_.likes.size());
    p_.likes.push_back(std::move(plan));
  }
  void build(Node& n, const Expr::Case& v) {
    n.op = Op::Case;
    n.flag = static_cast<bool>(v.operand);
    n.flag2 = static_cast<bool>(v.else_result);
    if (v.operand) n.a = compile(*v.operand);
    if (v.else_result) n.c = compile(*v.else_result);
    std::vector<std::uint32_t> ids;
    // WHEN and THEN positions alternate in kids, while count is the number of pairs. Branch k
    // therefore has its test at first + 2k and its result at first + 2k + 1.
    ids.reserve(2 * v.conditions.size());
    for (const auto& [when, then] : v.conditions) {
      ids.push_back(compile(when));
      ids.push_back(compile(then));
    }
    n.first = static_cast<std::uint32_t>(p_.kids.size());
    n.count = static_cast<std::uint32_t>(v.conditions.size());
    p_.kids.insert(p_.kids.end(), ids.begin(), ids.end());
    n.index = collations_begin();
    for (const auto& cond : v.conditions) {
      p_.colls.push_back(v.operand ? comparison_collation(*v.operand, cond.first, map_) : kNoCollation);
    }
  }
  void build(Node& n, const Expr::Coalesce& v) {
    n.op = Op::Coalesce;
    children(n, v.args);
  }
  void build(Node& n, const Expr::Cast& v) {
    n.op = Op::Cast;
    n.a = compile(*v.expr);
  }
  // compile() looks through COLLATE before visiting; kept for completeness.
  void build(Node& n, const Expr::Collate& v) { n = p_.nodes[compile(*v.expr)]; }
  void build(Node& n, const Expr::ArrayLiteral& v) {
    n.op = Op::ArrayLiteral;
    children(n, v.elements);
  }
  void build(Node& n, const Expr::Quantified& v) {
    n.op = Op::Quantified;
    n.bop = v.op;
    n.flag = v.quantifier == QuantifierKind::All;
    n.a = compile(*v.left);
    // A subquery operand leaves b at kNone, which becomes an error when the node is evaluated and
    // not here.
    if (v.right.kind == QuantifiedOperand::Kind::Array && v.right.array) {
      n.b = compile(*v.right.array);
      n.coll = comparison_collation(*v.left, *v.right.array, map_);
    }
  }

  Program& p_;
  const ColumnMap& map_;
};

// Arguments of one call, inline up to a handful; only the slots in use are
// ever constructed.
class ArgBuffer {
 public:
  static constexpr std::size_t kInline = 6;
  // The argument is a capacity and must cover every later push. It alone picks the storage: up to
  // 6 values are built in place, and from 7 on all of them go to the heap vector.
  explicit ArgBuffer(std::size_t n) : n_(n) {
    if (n > kInline) heap_.reserve(n);
  }
  ~ArgBuffer() {
    // Destroys only what was pushed. When an argument fails to evaluate, the function returns
    // early with used_ below n_, and the remaining slots hold no object.
    if (n_ <= kInline) std::destroy_n(inline_data(), used_);
  }
  // A memberwise copy would duplicate the raw bytes of live Values, and both buffers would then
  // destroy them.
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;

  void push(Value&& v) {
    if (n_ > kInline) {
      heap_.push_back(std::move(v));
    } else {
      new (inline_data() + used_) Value(std::move(v));
    }
    ++used_;
  }
  std::span<const Value> span() const {
    return n_ > kInline ? std::span<const Value>(heap_) : std::span<const Value>(inline_data(), used_);
  }

 private:
  Value* inline_data() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* inline_data() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }

  std::size_t n_;
  std::size_t used_ = 0;
  alignas(Value) std::byte storage_[kInline * sizeof(Value)];
  std::vector<Value> heap_;
};

// Interprets one program against one context, holding references to both. bound_ says that
// compiled positions and collations apply to this row: the map ids agree, or the context has no
// map. Wherever it is false, names and collations are worked out again through map_.
class Runner {
 public:
  Runner(const Program& p, const EvalContext& ctx, const InputSlotSource* source)
      : p_(p),
        ctx_(ctx),
        source_(source),
        map_(ctx.columns != nullptr ? *ctx.columns : ColumnMap::empty()),
        bound_(ctx.columns == nullptr || ctx.columns->id() == p.map_id) {}

  SqlResult<Value> run(std::uint32_t i) {
    const Node& n = p_.nodes[i];
    switch (n.op) {
      case Op::Const: return p_.consts[n.index];
      case Op::Column: return column(n);
      case Op::QualifiedColumn: return qualified_column(n);
      case Op::RowQualifiedColumn: return row_qualified_column(n);
      case Op::InputRef: return input_ref(n);
      case Op::Parameter: return parameter(n);
      case Op::Binary: {
        if (Num x; fast_binary(n, x)) return x.to_value();
        if (n.bop == BinaryOpKind::And || n.bop == BinaryOpKind::Or) return logic(n);
        // ref may return pointers into these two, so they have to live until the operator has run.
        Value ls, rs;
        auto l = ref(n.a, ls);
        if (!l) return sql_fail(std::move(l.error()));
        auto r = ref(n.b, rs);
        if (!r) return sql_fail(std::move(r.error()));
        return eval_binary_with_collation(**l, n.bop, **r, collation_of(n), ctx_.cancel);
      }
      case Op::Unary: {
        Value s;
        auto v = ref(n.a, s);
        if (!v) return sql_fail(std::move(v.error()));
        return eval_unary_op(n.uop, **v);
      }
      case Op::IsNull:
      case Op::IsNotNull: {
        Value s;
        auto v = ref(n.a, s);
        if (!v) return sql_fail(std::move(v.error()));
        // One comparison serves both operators. For 5 IS NOT NULL it reads false == false, which
        // is true.
        return Value::boolean((*v)->is_null() == (n.op == Op::IsNull));
      }
      case Op::Function: return function(n);
      case Op::Fail: return fail(n);
      case Op::InList: return in_list(n);
      case Op::InSet: {
        auto v = run(n.a);
        if (!v) return v;
        const auto& set = *n.expr->get_if<Expr::InSet>();
        Collation c = n.coll;
        // The steps of the compiler's choice are repeated here for a foreign map and must stay in
        // line with it.
        if (!bound_) {
          c = expr_collation(*set.expr, map_);
          if (c == kNoCollation) c = set.collation;
          if (!is_text_collation(c)) c = kNoCollation;
        }
        return eval_in_set(*v, set, c);
      }
      case Op::Between: {
        auto v = run(n.a);
        if (!v) return v;
        auto lo = run(n.b);
        if (!lo) return lo;
        auto hi = run(n.c);
        if (!hi) return hi;
        Collation c1 = n.coll, c2 = n.coll2;
        if (!bound_) {
          const auto& b = *n.expr->get_if<Expr::Between>();
          c1 = comparison_collation(*b.expr, *b.low, map_);
          c2 = comparison_collation(*b.expr, *b.high, map_);
        }
        return eval_between(*v, *lo, *hi, n.flag, c1, c2);
      }
      case Op::IsDistinctFrom: return is_distinct(n);
      case Op::Like: {
        Value vs, ps, es;
        auto v = ref(n.a, vs);
        if (!v) return sql_fail(std::move(v.error()));
        auto pat = ref(n.b, ps);
        if (!pat) return sql_fail(std::move(pat.error()));
        if (n.c == kNone) return eval_like(**v, **pat, nullptr, n.flag);
        auto esc = ref(n.c, es);
        if (!esc) return sql_fail(std::move(esc.error()));
        return eval_like(**v, **pat, *esc, n.flag);
      }
      case Op::Case: return case_expr(n);
      case Op::Coalesce:
        for (std::uint32_t k = 0; k < n.count; ++k) {
          auto v = run(p_.kids[n.first + k]);
          // An error or the first non-NULL value ends the loop, so the arguments after it are not
          // evaluated and cannot fail.
          if (!v || !v->is_null()) return v;
        }
        return Value::null();
      case Op::Cast: {
        auto v = run(n.a);
        if (!v) return v;
        return cast_value_interruptible(*v, n.expr->get_if<Expr::Cast>()->data_type, ctx_.cancel);
      }
      case Op::ArrayLiteral: {
        std::vector<Value> elems;
        elems.reserve(n.count);
        for (std::uint32_t k = 0; k < n.count; ++k) {
          auto v = run(p_.kids[n.first + k]);
          if (!v) return v;
          elems.push_back(std::move(*v));
        }
        return Value::array(std::move(elems));
      }
      case Op::Quantified: return quantified(n);
    }
    return sql_fail(SqlError::plan("unknown expression node"));
  }

 private:
  // A number, boolean or NULL held without building a Value.
  // Left uninitialised on purpose: it lives on the hottest path and every
  // writer sets `kind` together with the member it names.
  struct Num {
    enum class Kind : std::uint8_t { Null, Int, Real, Bool } kind;
    union {
      std::int64_t i;
      double r;
      bool b;
    };
    // The truth of an AND/OR operand; false for a REAL (the general path
    // reports its type mismatch).
    bool truth(std::optional<bool>& t) const noexcept {
      // The return value tells whether this kind has a truth at all; the truth itself goes to t,
      // where empty stands for NULL.
      switch (kind) {
        case Kind::Null: t.reset(); return true;
        case Kind::Int: t = i != 0; return true;
        case Kind::Bool: t = b; return true;
        default: return false;
      }
    }
    Value to_value() const {
      switch (kind) {
        case Kind::Int: return Value::integer(i);
        case Kind::Real: return Value::real(r);
        case Kind::Bool: return Value::boolean(b);
        default: return Value::null();
      }
    }
  };

  [[gnu::always_inline]] static bool scalar(const Value& v, Num& out) noexcept {
    switch (v.kind()) {
      case ValueKind::Null: out.kind = Num::Kind::Null; return true;
      case ValueKind::Integer: out.kind = Num::Kind::Int; out.i = v.as_integer(); return true;
      case ValueKind::Real: out.kind = Num::Kind::Real; out.r = v.as_real(); return true;
      case ValueKind::Boolean: out.kind = Num::Kind::Bool; out.b = v.as_boolean(); return true;
      default: return false;
    }
  }

  // The plain-number path of columns, constants, arithmetic and comparisons.
  // False sends the node to the general path, which also reports every error
  // (overflow, division by zero) and handles every other kind; the nodes read
  // here have no side effects, so evaluating them again there is harmless.
  [[gnu::always_inline]] bool fast(std::uint32_t i, Num& out) const noexcept {
    const Node& n = p_.nodes[i];
    switch (n.op) {
      case Op::Const: return scalar(p_.consts[n.index], out);
      // A compiled position is used only under the same map, when it was resolved, and when the
      // row is long enough. A row that is too short gives false, and the general path then names
      // the column in its error.
      case Op::Column: return bound_ && n.flag && n.index < ctx_.row.size() && scalar(ctx_.row[n.index], out);
      case Op::Binary: return fast_binary(n, out);
      case Op::Like: return fast_like(n, out);
      default: return false;
    }
  }

  // A value read in place (a constant or a bound column), or null.
  const Value* direct(std::uint32_t i) const noexcept {
    // The pointer leads into the program's constants or the context's row and is good only as long
    // as those are.
    const Node& n = p_.nodes[i];
    if (n.op == Op::Const) return &p_.consts[n.index];
    if (n.op == Op::Column && bound_ && n.flag && n.index < ctx_.row.size()) return &ctx_.row[n.index];
    return nullptr;
  }

  // LIKE over a column or constant with a TEXT pattern and no ESCAPE.
  bool fast_like(const Node& n, Num& out) const noexcept {
    if (n.c != kNone) return false;
    // The pattern was planned at compile time, so only the subject has to be read.
    if (n.aux != 0) {  // constant pattern with a shortcut
      const Value* v = direct(n.a);
      if (v == nullptr) return false;
      if (v->is_null()) {
        out.kind = Num::Kind::Null;
        return true;
      }
      if (!v->is(ValueKind::Text)) return false;
      out.kind = Num::Kind::Bool;
      // Comparing with the negation flag flips the match: under NOT LIKE a matching text gives
      // true != true, which is false.
      out.b = like_shortcut_match(p_.likes[n.index], v->as_text()) != n.flag;
      return true;
    }
    const Value* v = direct(n.a);
    const Value* p = direct(n.b);
    if (v == nullptr || p == nullptr) return false;
    if (v->is_null() || p->is_null()) {
      out.kind = Num::Kind::Null;
      return true;
    }
    if (!v->is(ValueKind::Text) || !p->is(ValueKind::Text)) return false;
    const std::string_view pattern = p->as_text();
    // Patterns above the limit are left to eval_like, as this path cannot report an error.
    if (pattern.size() > kLikePatternMaxBytes) return false;
    out.kind = Num::Kind::Bool;
    out.b = like_match(v->as_text(), pattern, kNoLikeEscape) != n.flag;
    return true;
  }

  // Nested operators recurse through fast, which is forced inline, so this half of the pair has to
  // remain a real function.
  [[gnu::noinline]] bool fast_binary(const Node& n, Num& out) const noexcept {
    using K = BinaryOpKind;
    // This rests on the order of the enumerators: an operator placed after Or bypasses this path,
    // and one placed before it has to be handled or refused below.
    if (n.bop > K::Or) return false;  // concatenation and the rest take the general path
    Num l, r;
    if (!fast(n.a, l) || !fast(n.b, r)) return false;
    if (n.bop == K::And || n.bop == K::Or) {
      std::optional<bool> t1, t2;
      if (!l.truth(t1) || !r.truth(t2)) return false;
      const std::optional<bool> t = combine_logic(n.bop, t1, t2);
      out.kind = t ? Num::Kind::Bool : Num::Kind::Null;
      out.b = t.value_or(false);
      return true;
    }
    // This has to come after AND and OR, because FALSE AND NULL is FALSE, while arithmetic and
    // comparisons with a NULL side give NULL.
    if (l.kind == Num::Kind::Null || r.kind == Num::Kind::Null) {
      out.kind = Num::Kind::Null;
      return true;
    }
    if (l.kind == Num::Kind::Int && r.kind == Num::Kind::Int) {
      const std::int64_t a = l.i, b = r.i;
      if (is_comparison_op(n.bop)) {
        out.kind = Num::Kind::Bool;
        out.b = ordering_satisfies(a <=> b, n.bop);
        return true;
      }
      out.kind = Num::Kind::Int;
      // A false, as on overflow, makes the caller ignore what is in out and evaluate the node
      // again on the general path.
      return integer_arith_checked(n.bop, a, b, &out.i);
    }
    // Past this line both sides are numbers and at least one is REAL, which the two conversions
    // below depend on.
    if (l.kind == Num::Kind::Bool || r.kind == Num::Kind::Bool || is_comparison_op(n.bop)) return false;
    // Arithmetic with a REAL side is plain double arithmetic.
    const double a = l.kind == Num::Kind::Int ? static_cast<double>(l.i) : l.r;
    const double b = r.kind == Num::Kind::Int ? static_cast<double>(r.i) : r.r;
    out.kind = Num::Kind::Real;
    switch (n.bop) {
      case K::Add: out.r = a + b; return true;
      case K::Sub: out.r = a - b; return true;
      case K::Mul: out.r = a * b; return true;
      default: return false;  // division keeps its zero-divisor check in the general path
    }
  }

  // A column or constant in place; anything else evaluated into `scratch`.
  SqlResult<const Value*> ref(std::uint32_t i, Value& scratch) {
    // The result points either at the stored value or at scratch, so the caller must keep scratch
    // alive for as long as it uses the pointer.
    if (const Value* d = direct(i)) return d;
    auto v = run(i);
    if (!v) return sql_fail(std::move(v.error()));
    scratch = std::move(*v);
    return &scratch;
  }

  // The truth of an AND/OR operand.
  SqlResult<std::optional<bool>> truth_of(std::uint32_t i) {
    if (Num x; fast(i, x)) {
      // A REAL has no truth here and goes on to truth_value below.
      if (std::optional<bool> t; x.truth(t)) return t;
    }
    Value s;
    auto v = ref(i, s);
    if (!v) return sql_fail(std::move(v.error()));
    return truth_value(**v);
  }

  // AND and OR: both operands judged, then three-valued logic.
  SqlResult<Value> logic(const Node& n) {
    // There is no short circuit: the right operand is evaluated even when the left one settles the
    // outcome. FALSE AND 1 / 0 = 1 therefore reports the division by zero.
    auto t1 = truth_of(n.a);
    if (!t1) return sql_fail(std::move(t1.error()));
    auto t2 = truth_of(n.b);
    if (!t2) return sql_fail(std::move(t2.error()));
    return truth_to_value(combine_logic(n.bop, *t1, *t2));
  }

  Collation collation_of(const Node& n) const {
    if (bound_) return n.coll;
    const auto& b = *n.expr->get_if<Expr::BinaryOp>();
    return binary_op_collation(b.op, *b.left, *b.right, map_);
  }

  SqlResult<Value> row_value(std::size_t index) const {
    if (index >= ctx_.row.size()) {
      return sql_fail(SqlError::plan("internal column " + std::to_string(index) + " is outside the execution row"));
    }
    return ctx_.row[index];
  }

  SqlResult<Value> column(const Node& n) const {
    if (bound_ && n.flag) return row_value(n.index);
    auto idx = map_.resolve(n.expr->get_if<Expr::Column>()->name);
    if (!idx) return sql_fail(std::move(idx.error()));
    return row_value(*idx);
  }

  SqlResult<Value> qualified_column(const Node& n) const {
    if (bound_ && n.flag) return row_value(n.index);
    const auto& q = *n.expr->get_if<Expr::QualifiedColumn>();
    auto idx = map_.resolve_qualified(q.table, q.column);
    if (!idx) return sql_fail(std::move(idx.error()));
    return row_value(*idx);
  }

  static SqlResult<Value> from_trigger_row(const ColumnMap& map, std::string_view name,
                                           const std::optional<std::span<const Value>>& row) {
    auto idx = map.resolve(ascii_lowercase(name));
    if (!idx) return sql_fail(std::move(idx.error()));
    // The name was checked first, so an unknown column is an error even without a row. A known
    // column of an absent row, or one beyond the row's end, reads as NULL.
    if (!row) return Value::null();
    if (*idx >= row->size()) return Value::null();
    return (*row)[*idx];
  }

  SqlResult<Value> row_qualified_column(const Node& n) const {
    const auto& q = *n.expr->get_if<Expr::QualifiedColumn>();
    const auto kind = static_cast<RowQualifier>(n.aux);
    if (kind == RowQualifier::Excluded && ctx_.excluded_map != nullptr) {
      auto idx = ctx_.excluded_map->resolve(ascii_lowercase(q.column));
      if (!idx) return sql_fail(std::move(idx.error()));
      // A source, when given, takes precedence over excluded_row, which is then not looked at.
      if (ctx_.excluded_source != nullptr) return ctx_.excluded_source->value_at(*idx);
      if (*idx >= ctx_.excluded_row.size()) return Value::null();
      return ctx_.excluded_row[*idx];
    }
    if (kind == RowQualifier::New || kind == RowQualifier::Old) {
      // The context's own trigger map wins over the current trigger context. With neither, control
      // falls to the ordinary qualified lookup, so a table that is merely called new or old still
      // resolves.
      if (ctx_.trigger_map != nullptr) {
        return from_trigger_row(*ctx_.trigger_map, q.column, kind == RowQualifier::New ? ctx_.new_row : ctx_.old_row);
      }
      if (const TriggerContext* tc = current_trigger_context()) {
        const TriggerContext copy = *tc;
        return from_trigger_row(trigger_column_map(copy), q.column,
                                kind == RowQualifier::New ? copy.new_row : copy.old_row);
      }
    }
    return qualified_column(n);
  }

  SqlResult<Value> input_ref(const Node& n) const {
    const std::uint64_t slot = n.expr->get_if<Expr::InputRef>()->index;
    if (source_ != nullptr) {
      if (core::cancelled(ctx_.cancel)) return sql_fail(SqlError::interrupted());
      // An empty answer means that the source does not supply this slot, and the row is tried
      // next. An error inside the answer is returned as it is.
      if (auto v = source_->slot_value(static_cast<std::size_t>(slot), ctx_)) return std::move(*v);
    }
    if (slot < ctx_.row.size()) return ctx_.row[static_cast<std::size_t>(slot)];
    return sql_fail(SqlError::plan("internal input slot " + std::to_string(slot) + " is outside the execution row"));
  }

  SqlResult<Value> parameter(const Node& n) const {
    const std::uint64_t k = n.expr->get_if<Expr::Parameter>()->index;
    // The context's parameters are used when it has some; otherwise those of the running statement
    // apply.
    const std::span<const Value> params = ctx_.params.empty() ? statement_parameters() : ctx_.params;
    // Parameters count from 1, so number 1 reads params[0]. Refusing 0 also keeps the subtraction
    // below from wrapping around.
    if (k == 0 || k > params.size()) return sql_fail(SqlError::parameter_count_mismatch(k, params.size()));
    return params[static_cast<std::size_t>(k - 1)];
  }

  SqlResult<Value> function(const Node& n) {
    // Arguments are evaluated left to right and all before the call; the first one that fails ends
    // it.
    ArgBuffer args(n.count);
    for (std::uint32_t k = 0; k < n.count; ++k) {
      auto v = run(p_.kids[n.first + k]);
      if (!v) return v;
      args.push(std::move(*v));
    }
    const auto& call = *n.expr->get_if<Expr::Function>();
    Collation c = n.coll;
    if (!bound_ && c != kNoCollation) {
      c = kNoCollation;
      for (const Expr& arg : call.args) {
        if ((c = expr_collation(arg, map_)) != kNoCollation) break;
      }
    }
    return call_scalar_function(n.fn, call.name, args.span(), c, ctx_);
  }

  static SqlResult<Value> fail(const Node& n) {
    switch (static_cast<FailKind>(n.aux)) {
      case FailKind::CountStar: return sql_fail(SqlError::unsupported("COUNT(*) in non-aggregate context"));
      case FailKind::Subquery: return sql_fail(SqlError::unsupported("subquery not materialized (internal error)"));
      default: return sql_fail(SqlError::unsupported("window functions are only allowed in SELECT columns"));
    }
  }

  Collation item_collation(const Node& n, std::uint32_t k, const Expr& left, const Expr& right) const {
    return bound_ ? p_.colls[n.index + k] : comparison_collation(left, right, map_);
  }

  SqlResult<Value> in_list(const Node& n) {
    auto needle = run(n.a);
    if (!needle) return needle;
    // An empty list is decided before the NULL test, so NULL IN () is FALSE and NULL NOT IN () is
    // TRUE. The needle has already been evaluated, and its errors still surface.
    if (n.count == 0) return Value::boolean(n.flag);
    if (needle->is_null()) return Value::null();
    // Collations were fixed for the compiled column map; another map resolves per row.
    if (n.aux == 1 && bound_) {
      const InListSet& set = p_.in_sets[n.c];
      if (in_list_probe_applies(*needle, set)) {
        if (set.values.contains(*needle)) return Value::boolean(!n.flag);
        // A miss has to give the same answer as the end of the loop below, NULL included.
        return set.has_null ? Value::null() : Value::boolean(n.flag);
      }
    }
    const auto& list = *n.expr->get_if<Expr::InList>();
    bool saw_null = false;
    // Items are evaluated one at a time and a match ends the loop, so an item after the match
    // cannot raise an error.
    for (std::uint32_t k = 0; k < n.count; ++k) {
      auto item = run(p_.kids[n.first + k]);
      if (!item) return item;
      if (item->is_null()) {
        saw_null = true;
        continue;
      }
      auto eq = eval_equality_with_collation(*needle, *item, item_collation(n, k, *list.expr, list.list[k]));
      if (!eq) return sql_fail(std::move(eq.error()));
      if (*eq) return Value::boolean(!n.flag);
    }
    // No match and a NULL seen leaves the answer unknown: 5 IN (1, NULL) is NULL, and so is 5 NOT
    // IN (1, NULL), whereas 1 IN (1, NULL) has already returned TRUE.
    if (saw_null) return Value::null();
    return Value::boolean(n.flag);
  }

  SqlResult<Value> is_distinct(const Node& n) {
    auto l = run(n.a);
    if (!l) return l;
    auto r = run(n.b);
    if (!r) return r;
    bool distinct;
    if (l->is_null() || r->is_null()) {
      // Two NULLs are not distinct, while a NULL and any value are, so the result is never NULL.
      distinct = l->is_null() != r->is_null();
    } else {
      Collation c = n.coll;
      if (!bound_) {
        const auto& d = *n.expr->get_if<Expr::IsDistinctFrom>();
        c = comparison_collation(*d.left, *d.right, map_);
      }
      auto eq = eval_equality_with_collation(*l, *r, c);
      if (!eq) return sql_fail(std::move(eq.error()));
      distinct = !*eq;
    }
    return Value::boolean(distinct != n.flag);
  }

  SqlResult<Value> case_expr(const Node& n) {
    const auto& ce = *n.expr->get_if<Expr::Case>();
    // Evaluated once, ahead of the branches, and then compared with each WHEN in turn.
    Value operand;
    if (n.flag) {
      auto v = run(n.a);
      if (!v) return v;
      operand = std::move(*v);
    }
    for (std::uint32_t k = 0; k < n.count; ++k) {
      auto when = run(p_.kids[n.first + 2 * k]);
      if (!when) return when;
      bool selected = false;
      if (n.flag) {
        // A NULL on either side matches nothing, so CASE x WHEN NULL does not select its branch
        // for a NULL x.
        if (!operand.is_null() && !when->is_null()) {
          auto eq = eval_equality_with_collation(operand, *when, item_collation(n, k, *ce.operand, ce.conditions[k].first));
          if (!eq) return sql_fail(std::move(eq.error()));
          selected = *eq;
        }
      } else {
        const Value& w = *when;
        // Without an operand the WHEN is a condition: a boolean counts as itself and an integer as
        // nonzero. Values of other kinds select the branch whenever they are not NULL, REAL 0.0
        // included.
        selected = w.is(ValueKind::Boolean) ? w.as_boolean()
                   : w.is(ValueKind::Integer) ? w.as_integer() != 0
                                              : !w.is_null();
      }
      // Only the chosen THEN is evaluated, and the WHENs after it are not reached.
      if (selected) return run(p_.kids[n.first + 2 * k + 1]);
    }
    if (n.flag2) return run(n.c);
    return Value::null();
  }

  SqlResult<Value> quantified(const Node& n) {
    const auto& q = *n.expr->get_if<Expr::Quantified>();
    if (!is_comparison_op(n.bop)) {
      return sql_fail(SqlError::unsupported(std::string("ANY/ALL comparison op ") + binary_op_name(n.bop)));
    }
    auto left = run(n.a);
    if (!left) return left;
    if (n.b == kNone) return sql_fail(SqlError::unsupported("ANY/ALL subquery not materialized (internal error)"));
    auto right = run(n.b);
    if (!right) return right;
    if (right->is_null()) return Value::null();
    if (!right->is(ValueKind::Array)) {
      return sql_fail(SqlError::type_mismatch("ARRAY", value_data_type(*right).to_string()));
    }
    const bool all = n.flag;
    const auto elems = right->as_array();
    if (left->is_null()) {
      // Over an empty array even a NULL left side has a definite answer: TRUE for ALL and FALSE
      // for ANY.
      if (elems.empty()) return Value::boolean(all);
      return Value::null();
    }
    const Collation c = bound_ ? n.coll : comparison_collation(*q.left, *q.right.array, map_);
    bool saw_null = false, any_true = false, any_false = false;
    // The loop runs to the end even after an element has settled the outcome, so a comparison that
    // fails further on is still reported.
    for (const Value& e : elems) {
      if (e.is_null()) {
        saw_null = true;
        continue;
      }
      auto r = eval_binary_with_collation(*left, n.bop, e, c, ctx_.cancel);
      if (!r) return r;
      if (r->is_null()) {
        saw_null = true;
      } else if (!r->is(ValueKind::Boolean)) {
        return sql_fail(SqlError::type_mismatch("BOOLEAN", value_data_type(*r).to_string()));
      } else if (r->as_boolean()) {
        any_true = true;
      } else {
        any_false = true;
      }
    }
    // A deciding element outweighs a NULL. Over the elements 5 and NULL, 3 > ALL is FALSE; over 1
    // and NULL it is NULL, whereas 3 > ANY is TRUE there.
    if (all) {
      if (any_false) return Value::boolean(false);
      if (saw_null) return Value::null();
      return Value::boolean(true);
    }
    if (any_true) return Value::boolean(true);
    if (saw_null) return Value::null();
    return Value::boolean(false);
  }

  const Program& p_;
  const EvalContext& ctx_;
  const InputSlotSource* source_;
  const ColumnMap& map_;
  bool bound_;
};

std::shared_ptr<const Program> build_program(const Expr& expr, const ColumnMap& columns) {
  auto p = std::make_shared<Program>();
  // The id must come from the very map given to the compiler, since Runner takes equal ids to mean
  // equal positions.
  p->map_id = columns.id();
  Compiler c(*p, columns);
  p->root = c.compile(expr);
  return p;
}

SqlResult<Value> run_program(const Program& p, const EvalContext& ctx, const InputSlotSource* source) {
  Runner r(p, ctx, source);
  return r.run(p.root);
}

}  // namespace

// The outer optional is empty when the expression is no column reference at all; a reference that
// fails to resolve comes back as an error inside it.
std::optional<SqlResult<std::size_t>> resolve_column_reference(const Expr& e, const ColumnMap& columns) {
  if (const auto* c = e.get_if<Expr::Column>()) return columns.resolve(c->name);
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return columns.resolve_qualified(q->table, q->column);
  return std::nullopt;
}

std::optional<std::size_t> referenced_column(const Expr& e, const ColumnMap& columns) {
  // EXCLUDED, NEW and OLD name other rows, so a position in this map would mislead even if the
  // lookup found one.
  if (const auto* q = e.get_if<Expr::QualifiedColumn>(); q != nullptr && row_qualifier(q->table) != RowQualifier::Other) {
    return std::nullopt;
  }
  auto r = resolve_column_reference(e, columns);
  if (!r || !*r) return std::nullopt;
  return **r;
}

CompiledExpr CompiledExpr::compile(const Expr& expr, const ColumnMap& columns) {
  CompiledExpr c;
  c.program_ = build_program(expr, columns);
  return c;
}

SqlResult<Value> CompiledExpr::eval(const EvalContext& ctx, const InputSlotSource* source) const {
  // An object that was not produced by compile holds no program and evaluates to NULL.
  if (!program_) return Value::null();
  return with_installed_zone(ctx, [&] { return run_program(*program_, ctx, source); });
}

// Compiles anew on every call, against the context's own map, so the compiled positions always
// apply. For many rows, CompiledExpr does that work once.
SqlResult<Value> eval_expr(const Expr& expr, const EvalContext& ctx, const InputSlotSource* source) {
  return with_installed_zone(ctx, [&] {
    const auto p = build_program(expr, ctx.columns != nullptr ? *ctx.columns : ColumnMap::empty());
    return run_program(*p, ctx, source);
  });
}

// Sets up the zone and clock on every call, where eval_expr skips this for a context that has no
// zone or is already installed.
SqlResult<Value> eval_with_statement_clock(const TimeZonePtr& zone, const Expr& expr, const EvalContext& ctx,
                                           const InputSlotSource* source) {
  return with_statement_clock(zone, [&] {
    const auto p = build_program(expr, ctx.columns != nullptr ? *ctx.columns : ColumnMap::empty());
    return run_program(*p, ctx, source);
  });
}

SqlResult<std::vector<Value>> eval_key_part_values(std::span<const IndexKeyPart> parts, std::span<const Value> row,
                                                   const ColumnMap& columns, const core::CancelToken* cancel) {
  std::vector<Value> out;
  out.reserve(parts.size());
  // No session time zone is set, so with_installed_zone adds nothing and the key expressions run
  // under whatever is in force.
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &columns;
  ctx.cancel = cancel;
  for (const IndexKeyPart& part : parts) {
    if (!part.is_expression()) {
      if (part.column >= row.size()) {
        return sql_fail(SqlError::plan("internal column " + std::to_string(part.column) +
                                       " is outside the execution row"));
      }
      out.push_back(row[part.column]);
      continue;
    }
    // A missing compiled expression is an error and not a NULL key value, which would pass for
    // real data.
    if (!part.expr) return sql_fail(SqlError::unsupported("index expression is not available: " + part.sql));
    auto v = part.expr->eval(ctx);
    if (!v) return sql_fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quorvel::sql
