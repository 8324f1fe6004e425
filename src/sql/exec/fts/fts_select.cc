/*
 * Answers full-text SELECTs on one table from the postings of an inverted index instead of
 * scanning rows. Both executors start from the planner's InvertedScan path: one returns rows made
 * of primary-key columns only, the other the best rows by ts_rank under a LIMIT. Each gives an
 * empty optional when the statement does not fit, so the caller can answer it another way.
 * Matching keys come from intersecting ascending posting lists, and phrase queries also compare
 * word positions and read the matched row to check its document for overflow. Keys travel as
 * 64-bit integers under a single INTEGER primary key, otherwise as encoded bytes.
 */
#include "sql/exec/fts/fts_select.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>
#include <utility>

#include "sql/exec/fts/fts_postings.h"
#include "sql/exec/plan/planner.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/exec/select/select.h"
#include "sql/exec/sort/sort.h"
#include "sql/fts/functions.h"
#include "sql/fts/match.h"
#include "sql/fts/tokenizer.h"
#include "sql/values/key_encoding.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

namespace {

using K = fts::TsQueryNode::Kind;
using Declined = std::optional<QueryResult>;
using KeyBytes = std::vector<std::uint8_t>;

// The mask lets indexes 0, 256, 512 and so on through to the token, so a loop counting from zero
// checks before its first step and then pays for the check only now and then.
SqlStatus poll_every_256(std::size_t i, const core::CancelToken* cancel) {
  if ((i & 0xFF) == 0 && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

// Rejects shapes whose output is not one row per matching table row, or whose source is not a
// stored table. Both executors build rows straight from keys and rely on this.
bool plain_single_table(const SelectStmt& s) {
  if (!s.joins.empty() || !s.group_by.empty() || s.having || s.distinct || s.from_subquery || s.from_json_table) {
    return false;
  }
  // Window functions need the whole row set, so one anywhere in a SELECT expression rules the
  // statement out. Items that are not expressions pass here and are refused later by the callers.
  for (const ProjectionItem& item : s.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
    if (e != nullptr && expr_contains_window_function(e->expr)) return false;
  }
  return true;
}

// The planner's inverted-index path for a plain single-table SELECT with a
// WHERE clause; none for any other shape or path.
std::optional<AccessPath> inverted_path(const TableSchema& table, const SelectStmt& stmt, const RowEvalEnv& env) {
  if (!plain_single_table(stmt) || !stmt.where_clause) return std::nullopt;
  AccessPath path = plan_access_path(table, stmt.where_clause.get(), true, env.params);
  if (!path.is<AccessPath::InvertedScan>()) return std::nullopt;
  return path;
}

// The qualifier of a qualified reference is dropped, which is enough because the callers deal with
// one table. The pointer refers into the expression and is null for anything but a bare reference.
const std::string* plain_column_name(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return &c->name;
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

// The primary-key position of the table column a plain reference names.
std::optional<std::size_t> key_position(const TableSchema& table, const Expr& e) {
  const std::string* name = plain_column_name(e);
  if (name == nullptr) return std::nullopt;
  const std::string lower = ascii_lowercase(*name);
  const auto& cols = table.columns();
  const auto& pk = table.primary_key();
  for (std::size_t i = 0; i < pk.size(); ++i) {
    // Gives the place within the key, not the column index: with key columns {3, 0}, a reference
    // to column 0 yields 1. Names compare without regard to ASCII case.
    if (pk[i] < cols.size() && ascii_lowercase(cols[pk[i]].name) == lower) return i;
  }
  return std::nullopt;
}

// Decides which key form the rest of the code uses. A composite key, or a single key of another
// type, goes through encoded bytes.
bool integer_keys(const TableSchema& table) {
  const auto& pk = table.primary_key();
  return pk.size() == 1 && pk[0] < table.columns().size() &&
         table.columns()[pk[0]].data_type.kind == ValueKind::Integer;
}

// The byte after the term ends it, so the prefix for "cat" does not also cover the postings of
// "cats".
KeyBytes posting_prefix(std::span<const std::uint8_t> term) {
  KeyBytes p(term.begin(), term.end());
  p.push_back(0x1F);
  return p;
}

QueryResult no_rows(std::vector<std::string> names) {
  // Read before names is moved from: braced initializers run left to right, so calling
  // names.size() inside the braces would see the emptied vector.
  const std::size_t width = names.size();
  return QueryResult{std::move(names), RowTable(width)};
}

// Intersection of two ascending sequences, keeping the first one's order.
template <class T>
SqlStatus intersect_into(std::vector<T>& running, const std::vector<T>& other, const core::CancelToken* cancel) {
  // A match advances both sides, so {2, 5, 8} with {5, 8, 9} gives {5, 8}. Matched elements are
  // moved out of running as the merge goes, so after an interrupt its contents must be discarded.
  std::vector<T> out;
  std::size_t i = 0, j = 0, steps = 0;
  while (i < running.size() && j < other.size()) {
    if (auto c = poll_every_256(steps++, cancel); !c) return c;
    if (running[i] < other[j]) {
      ++i;
    } else if (other[j] < running[i]) {
      ++j;
    } else {
      out.push_back(std::move(running[i]));
      ++i;
      ++j;
    }
  }
  running = std::move(out);
  return {};
}

// Needs at least one list, since lists[0] seeds the result without a check. Each list has to be
// ascending for the merge in intersect_into to find the common keys.
template <class T>
SqlResult<std::vector<T>> intersect_shortest_first(std::vector<std::vector<T>> lists, const core::CancelToken* cancel) {
  if (auto s = sort_posting_lists(lists, cancel); !s) {
    return sql_fail(std::move(s.error()));
  }
  std::vector<T> running = std::move(lists[0]);
  // The running result can only shrink, so once it is empty the remaining lists cannot change the
  // answer and are skipped.
  for (std::size_t l = 1; l < lists.size() && !running.empty(); ++l) {
    if (auto c = poll_every_256(l, cancel); !c) return sql_fail(std::move(c.error()));
    if (auto s = intersect_into(running, lists[l], cancel); !s) return sql_fail(std::move(s.error()));
  }
  return running;
}

// One lexeme's postings with positions, in either key form.
struct PositionedList {
  // Only one of the two key vectors is filled, chosen by the ints argument of read_positioned.
  std::vector<std::int64_t> int_keys;
  std::vector<KeyBytes> byte_keys;
  // Holds one entry more than there are keys; the leading 0 lets at(i) take its bounds from
  // neighbours. With offsets {0, 2, 3} and positions {3, 7, 2}, at(0) is {3, 7} and at(1) is {2}.
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint16_t> positions;
  // Counted from offsets rather than from a key vector, so it holds for both key forms. It depends
  // on offsets keeping its leading entry, or the subtraction would wrap.
  std::size_t size() const { return offsets.size() - 1; }
  std::span<const std::uint16_t> at(std::size_t i) const {
    return std::span<const std::uint16_t>(positions).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// The integer reader already delivers flat arrays, which are moved over whole. The byte-key reader
// delivers one vector per key, flattened here into the same layout so later code sees no
// difference.
SqlResult<PositionedList> read_positioned(txn::ReadTxn& snap, std::string_view tree, std::span<const std::uint8_t> term,
                                          bool ints) {
  const KeyBytes prefix = posting_prefix(term);
  PositionedList out;
  if (ints) {
    auto p = collect_int_postings_with_positions(snap, tree, prefix);
    if (!p) return sql_fail(std::move(p.error()));
    out.int_keys = std::move(p->keys);
    out.offsets = std::move(p->offsets);
    out.positions = std::move(p->positions);
    return out;
  }
  auto p = collect_key_postings_with_positions(snap, tree, prefix);
  if (!p) return sql_fail(std::move(p.error()));
  for (auto& [key, pos] : *p) {
    out.byte_keys.push_back(std::move(key));
    out.positions.insert(out.positions.end(), pos.begin(), pos.end());
    // Pushed after the positions are appended, so it marks the end of this key's range and the
    // start of the next one's.
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
  }
  return out;
}

// Keys present in every list, driven by the first shortest one; `keep` sees
// the driver key's index and every list's index of it.
template <class KeyAt, class Keep>
SqlStatus drive_shortest(const std::vector<PositionedList>& lists, KeyAt key_at, const core::CancelToken* cancel,
                         Keep keep) {
  std::size_t driver = 0;
  for (std::size_t l = 1; l < lists.size(); ++l) {
    if (lists[l].size() < lists[driver].size()) driver = l;
  }
  // Cursors only move forward. That works because the driver's keys and those of the other lists
  // ascend, and it means each list is walked at most once overall.
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::vector<std::size_t> at(lists.size(), 0);
  for (std::size_t d = 0; d < lists[driver].size(); ++d) {
    if (auto c = poll_every_256(d, cancel); !c) return c;
    bool all = true;
    for (std::size_t l = 0; l < lists.size() && all; ++l) {
      if (l == driver) {
        at[l] = d;
        continue;
      }
      while (cursor[l] < lists[l].size() && key_at(lists[l], cursor[l]) < key_at(lists[driver], d)) ++cursor[l];
      // The cursor now stands on the first key not below the driver's, so one reversed comparison
      // settles equality. A miss ends the inner loop early; lists not reached keep their old
      // cursors and catch up at a later driver key.
      all = cursor[l] < lists[l].size() && !(key_at(lists[driver], d) < key_at(lists[l], cursor[l]));
      at[l] = cursor[l];
    }
    // After a miss, at is only partly updated for this key, so keep must not see it.
    if (!all) continue;
    if (auto s = keep(driver, d, at); !s) return s;
  }
  return {};
}

// What ts_rank's document argument is, against the indexed column: the
// column itself (a TSVECTOR column), or to_tsvector over it (a TEXT column)
// under the configuration the index was built with, whose positions the
// postings hold.
enum class RankDocument { Other, Column, TextColumn };

RankDocument rank_document(const Expr& doc, const ColumnSpec& indexed, std::uint8_t option, const RowEvalEnv& env) {
  const std::string indexed_name = ascii_lowercase(indexed.name);
  auto names_indexed = [&](const Expr& e) {
    const std::string* col = plain_column_name(e);
    return col != nullptr && ascii_lowercase(*col) == indexed_name;
  };
  // A TSVECTOR column already holds the document, so only a direct reference to it counts;
  // wrapping it in a function makes it something else.
  if (indexed.data_type.kind == ValueKind::TsVector) return names_indexed(doc) ? RankDocument::Column : RankDocument::Other;
  const auto* f = doc.get_if<Expr::Function>();
  // The document is the last argument in both accepted forms, to_tsvector(col) and
  // to_tsvector(config, col), hence args.back().
  if (indexed.data_type.kind != ValueKind::Text || f == nullptr || ascii_lowercase(f->name) != "to_tsvector" ||
      f->args.empty() || f->args.size() > 2 || !names_indexed(f->args.back())) {
    return RankDocument::Other;
  }
  // The one-argument form is taken as English, so it fits only an index whose option is the
  // English value.
  FtsConfig config = FtsConfig::English;
  if (f->args.size() == 2) {
    // The configuration has to be the same for all rows, or it could not be compared once with the
    // index. A failed evaluation or an unknown name gives Other, so planning declines instead of
    // raising an error.
    if (!is_scan_constant_expr(f->args[0])) return RankDocument::Other;
    auto name = eval_constant(f->args[0], env);
    if (!name || !name->is(ValueKind::Text)) return RankDocument::Other;
    auto parsed = fts::parse_fts_config(name->as_text());
    if (!parsed) return RankDocument::Other;
    config = *parsed;
  }
  return static_cast<std::uint8_t>(config) == option ? RankDocument::TextColumn : RankDocument::Other;
}

// A TEXT row's positions of one lexeme as to_tsvector keeps them: the index
// stores a word past the last position as position 0 (sorted first), which
// to_tsvector drops, and to_tsvector keeps a lexeme's first positions only.
std::span<const std::uint16_t> as_text_tsvector_positions(std::span<const std::uint16_t> stored) {
  // Zeros sort first, so skipping a leading run removes them all: {0, 0, 5, 9} becomes {5, 9}, and
  // a list of zeros becomes empty. The cap is applied after the skip, so dropped entries do not
  // use up its room.
  std::size_t skip = 0;
  while (skip < stored.size() && stored[skip] == 0) ++skip;
  return stored.subspan(skip, std::min(stored.size() - skip, fts::kMaxPositionsPerLexeme));
}

bool is_text_column(const TableSchema& table, std::size_t column) {
  return column < table.columns().size() && table.columns()[column].data_type.kind == ValueKind::Text;
}

// The indexed document of the row under `key`: gone with the row, or
// whether its position-overflow flag is set (for a TEXT column, as the row's
// to_tsvector under english would set it). A phrase query fails on an
// overflowed document rather than answer from the positions it kept.
enum class CandidateDocument : std::uint8_t { Gone, Fits, Overflowed };

// `plan` decodes the document column alone.
SqlResult<CandidateDocument> candidate_document(txn::ReadTxn& snap, const TableSchema& table, RowDecoder& dec,
                                                const DecodePlan& plan, std::size_t column,
                                                std::span<const std::uint8_t> key) {
  // Postings can name a key for which the snapshot finds no row; that is reported as Gone, not as
  // an error.
  auto stored = snap.get(table.name(), key);
  if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
  if (!*stored) return CandidateDocument::Gone;
  if (auto s = dec.decode_with(plan, key, **stored, snap.cancel.get()); !s) return sql_fail(std::move(s.error()));
  // Refers into the decoder's scratch row, where only the document column was decoded by the plan.
  // The value has to be used before the next decode.
  const Value& doc = dec.scratch()[column];
  bool overflowed = false;
  if (doc.is(ValueKind::TsVector)) {
    // The flag is the low bit of the first stored byte; an empty value has no such byte and counts
    // as not overflowed. A document of neither type, such as NULL, also keeps the default.
    overflowed = !doc.as_bytes().empty() && (doc.as_bytes()[0] & 1) != 0;
  } else if (doc.is(ValueKind::Text)) {
    auto o = fts::text_tsvector_overflows(FtsConfig::English, doc.as_text(), snap.cancel.get());
    if (!o) return sql_fail(std::move(o.error()));
    overflowed = *o;
  }
  return overflowed ? CandidateDocument::Overflowed : CandidateDocument::Fits;
}

}  // namespace

// Returns null for every obstacle alike: another operator, a right side that does not evaluate to
// a TSQUERY, or bytes that fail to decode. Evaluation errors are dropped here, so the caller
// declines instead of failing.
fts::TsQueryTree constant_match_query(const Expr& predicate, const RowEvalEnv& env) {
  const auto* b = predicate.get_if<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinaryOpKind::JsonPathMatch || !b->right) return nullptr;
  auto v = eval_constant(*b->right, env);
  if (!v || !v->is(ValueKind::TsQuery)) return nullptr;
  auto tree = fts::decode_tsquery(v->as_bytes());
  return tree ? std::move(*tree) : nullptr;
}

// True for trees of phrase nodes over exact, unweighted words, and for such a word alone. Both
// children of a phrase node are dereferenced unchecked, so the tree must be complete.
bool is_pure_phrase_query(const fts::TsQueryNode& n) {
  if (n.kind == K::Lexeme) return !n.prefix && n.weights == 0;
  if (n.kind != K::Phrase) return false;
  return is_pure_phrase_query(*n.left) && is_pure_phrase_query(*n.right);
}

// Words come out left to right with repeats kept, so a phrase over a, b, a yields three entries.
// An explicit stack replaces recursion.
std::vector<std::string> collect_query_lexemes(const fts::TsQueryNode& tree) {
  std::vector<std::string> out;
  std::vector<const fts::TsQueryNode*> stack{&tree};
  while (!stack.empty()) {
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == K::Lexeme) {
      out.push_back(n->text);
      continue;
    }
    // The right child goes on first so that the left one is popped, and therefore listed, first.
    if (n->right) stack.push_back(n->right.get());
    if (n->left) stack.push_back(n->left.get());
  }
  return out;
}

// Expects a tree accepted by is_pure_phrase_query and the list collect_query_lexemes made from it.
std::unique_ptr<PhrasePlan> build_phrase_plan(const fts::TsQueryNode& tree, std::span<const std::string> lexemes) {
  auto p = std::make_unique<PhrasePlan>();
  if (tree.kind == K::Lexeme) {
    // Finds the first occurrence, so both a leaves in a, b, a get index 0. A word not in the list
    // would get lexemes.size(), which eval_phrase_positions treats as having no positions.
    p->leaf = static_cast<std::size_t>(std::find(lexemes.begin(), lexemes.end(), tree.text) - lexemes.begin());
    return p;
  }
  p->distance = tree.distance;
  p->left = build_phrase_plan(*tree.left, lexemes);
  p->right = build_phrase_plan(*tree.right, lexemes);
  return p;
}

// Returns the positions where the phrase ends, that is, those of its right operand that follow a
// left match at the given distance. An empty result means no match. Both inputs must ascend by
// position; the output is a subsequence of the right side, so it keeps that order for the parent
// node.
SqlResult<std::vector<std::uint16_t>> eval_phrase_positions(const PhrasePlan& node,
                                                            std::span<const std::span<const std::uint16_t>> positions,
                                                            fts::InterruptCheck& check) {
  if (node.is_leaf()) {
    const auto src = node.leaf < positions.size() ? positions[node.leaf] : std::span<const std::uint16_t>();
    std::vector<std::uint16_t> out;
    out.reserve(src.size());
    // Copied in chunks of 256 so that a long position list still polls for cancellation.
    for (std::size_t i = 0; i < src.size(); i += 256) {
      if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
      const auto chunk = src.subspan(i, std::min<std::size_t>(256, src.size() - i));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
  }
  auto l = eval_phrase_positions(*node.left, positions, check);
  if (!l) return l;
  auto r = eval_phrase_positions(*node.right, positions, check);
  if (!r) return r;
  std::vector<std::uint16_t> out;
  std::size_t j = 0, k = 0;
  while (j < l->size() && k < r->size()) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    // The low 14 bits hold the position and the top two the weight class, so the mask drops the
    // weight. With left {2, 9}, right {3, 12} and distance 1, target 3 matches 3, then target 10
    // misses 12, giving {3}. Positions stop at 16383, so a capped target matches nothing.
    const std::uint32_t t = std::min<std::uint32_t>(((*l)[j] & 0x3FFF) + std::uint32_t{node.distance}, 0xFFFF);
    const std::uint32_t p = (*r)[k] & 0x3FFF;
    if (p == t) {
      // Keeps the whole word, weight bits included. Only the right side advances, so a further
      // entry at the same position but with another weight can still match the same left word.
      if (out.empty() || out.back() != (*r)[k]) out.push_back((*r)[k]);
      ++k;
    } else if (p > t) {
      ++j;
    } else {
      ++k;
    }
  }
  return out;
}

// An empty Declined() means the statement is not handled here, while Declined holding a result is
// an answer, even with zero rows. Without an ORDER BY the rows come in ascending key order.
SqlResult<std::optional<QueryResult>> try_fts_index_only_select(txn::ReadTxn& snap, const TableSchema& table,
                                                                const SelectStmt& stmt, const RowEvalEnv& env) {
  const core::CancelToken* cancel = snap.cancel.get();
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  // Must outlive inv, which points into it and is used until the keys are collected.
  const std::optional<AccessPath> path = inverted_path(table, stmt, env);
  const auto* inv = path ? path->get_if<AccessPath::InvertedScan>() : nullptr;
  if (inv == nullptr) return Declined();
  fts::TsQueryTree phrase;
  // With complex_query set, the query is decoded from the predicate and only a pure phrase
  // continues. Otherwise phrase stays null, and that null later selects the plain intersection of
  // inv->keys.
  if (inv->complex_query != 0) {
    if (inv->kind != 1) return Declined();
    phrase = constant_match_query(inv->predicate, env);
    if (!phrase || !is_pure_phrase_query(*phrase)) return Declined();
  }
  // SELECT items: primary-key columns only.
  std::vector<std::size_t> item_key;
  std::vector<std::string> names;
  for (const ProjectionItem& item : stmt.columns) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
    if (e == nullptr) return Declined();
    auto pos = key_position(table, e->expr);
    if (!pos) return Declined();
    item_key.push_back(*pos);
    // The name is spelled as in the query unless an alias is given. The pointer cannot be null,
    // because key_position has just succeeded on the same expression.
    names.push_back(e->alias ? *e->alias : *plain_column_name(e->expr));
  }
  // Checked before any postings are read, and relied on by the sort step below, which dereferences
  // key_position without testing it.
  for (const OrderByItem& o : stmt.order_by) {
    if (!key_position(table, o.expr)) return Declined();
  }
  const bool ints = integer_keys(table);
  const bool text_rows = is_text_column(table, inv->column);

  // Matching keys, ascending.
  std::vector<std::int64_t> int_keys;
  std::vector<KeyBytes> byte_keys;
  if (!phrase && ints) {
    // Skipping cursors: a frequent lexeme's postings are read only where the
    // rarer ones have rows.
    std::vector<IntPostingCursor> cursors;
    cursors.reserve(inv->keys.size());
    for (std::size_t t = 0; t < inv->keys.size(); ++t) {
      if (auto c = poll_every_256(t, cancel); !c) return sql_fail(std::move(c.error()));
      auto cur = IntPostingCursor::open(snap, inv->tree_name, posting_prefix(inv->keys[t]), text_rows);
      if (!cur) return sql_fail(std::move(cur.error()));
      // All terms are required, so one term without postings already proves the result empty and
      // the remaining terms need not be opened.
      if (cur->at_end()) return Declined(no_rows(std::move(names)));
      cursors.push_back(std::move(*cur));
    }
    auto s = intersect_int_postings(cursors, cancel, [&](std::int64_t key) -> SqlResult<bool> {
      int_keys.push_back(key);
      return true;
    });
    if (!s) return sql_fail(std::move(s.error()));
  } else if (!phrase) {
    std::vector<std::vector<KeyBytes>> byte_lists;
    for (std::size_t t = 0; t < inv->keys.size(); ++t) {
      if (auto c = poll_every_256(t, cancel); !c) return sql_fail(std::move(c.error()));
      auto l = collect_key_postings(snap, inv->tree_name, posting_prefix(inv->keys[t]), text_rows);
      if (!l) return sql_fail(std::move(l.error()));
      if (l->empty()) return Declined(no_rows(std::move(names)));
      byte_lists.push_back(std::move(*l));
    }
    auto r = intersect_shortest_first(std::move(byte_lists), cancel);
    if (!r) return sql_fail(std::move(r.error()));
    byte_keys = std::move(*r);
  } else {
    // One list is read per entry, in this order, so a plan leaf's index is also its index in lists
    // and row_positions. A repeated word is read again, but its leaves all point at the first
    // copy.
    const std::vector<std::string> lexemes = collect_query_lexemes(*phrase);
    const auto plan = build_phrase_plan(*phrase, lexemes);
    std::vector<PositionedList> lists;
    for (std::size_t t = 0; t < lexemes.size(); ++t) {
      if (auto c = poll_every_256(t, cancel); !c) return sql_fail(std::move(c.error()));
      auto l = read_positioned(snap, inv->tree_name, Value::as_bytes(lexemes[t]), ints);
      if (!l) return sql_fail(std::move(l.error()));
      if (l->size() == 0) return Declined(no_rows(std::move(names)));
      lists.push_back(std::move(*l));
    }
    fts::InterruptCheck check(cancel);
    std::vector<std::span<const std::uint16_t>> row_positions(lists.size());
    RowDecoder dec(table);
    const std::size_t doc_column[] = {inv->column};
    const DecodePlan doc_plan = build_scan_decode_plan(table, doc_column);
    // Reused between candidates; the key span below may point into it, so it must stay unchanged
    // until candidate_document returns.
    ByteBuffer int_key;
    auto keep = [&](std::size_t driver, std::size_t d, const std::vector<std::size_t>& at) -> SqlStatus {
      // A document past the position limit refuses the phrase. A TEXT row
      // shows it where a word of the phrase lies past the limit (stored as
      // position 0); otherwise the document of a row the phrase matches is
      // read to learn it. Candidates the phrase misses are not read: like
      // every overflowed row the index does not reach, they refuse the
      // phrase in a table scan only.
      for (std::size_t l = 0; l < lists.size(); ++l) {
        const auto stored = lists[l].at(at[l]);
        if (text_rows && !stored.empty() && stored.front() == 0) return sql_fail(fts::phrase_overflow_error());
        row_positions[l] = text_rows ? as_text_tsvector_positions(stored) : stored;
      }
      auto m = eval_phrase_positions(*plan, row_positions, check);
      if (!m) return sql_fail(std::move(m.error()));
      // Position checks come before the row lookup because they need only postings; rows that
      // merely contain all the words cost no read.
      if (m->empty()) return {};
      std::span<const std::uint8_t> key;
      if (ints) {
        int_key.clear();
        // Integer postings carry the bare number, while the table is looked up by encoded key, so
        // it has to be encoded again.
        encode_key_value(Value::integer(lists[driver].int_keys[d]), int_key);
        key = int_key;
      } else {
        key = lists[driver].byte_keys[d];
      }
      auto doc = candidate_document(snap, table, dec, doc_plan, inv->column, key);
      if (!doc) return sql_fail(std::move(doc.error()));
      if (*doc == CandidateDocument::Gone) return {};
      if (*doc == CandidateDocument::Overflowed) return sql_fail(fts::phrase_overflow_error());
      // Candidates arrive in the driver's order, so the collected keys stay ascending as in the
      // other two branches.
      if (ints) {
        int_keys.push_back(lists[driver].int_keys[d]);
      } else {
        byte_keys.push_back(lists[driver].byte_keys[d]);
      }
      return {};
    };
    // The two key readers are different lambda types, hence two instantiations. The byte form
    // returns a reference, which avoids copying a key at each comparison.
    SqlStatus s = ints ? drive_shortest(
                             lists, [](const PositionedList& l, std::size_t i) { return l.int_keys[i]; }, cancel, keep)
                       : drive_shortest(
                             lists, [](const PositionedList& l, std::size_t i) -> const KeyBytes& { return l.byte_keys[i]; },
                             cancel, keep);
    if (!s) return sql_fail(std::move(s.error()));
  }

  // Rows of key values.
  const std::size_t count = ints ? int_keys.size() : byte_keys.size();
  RowTable rows(item_key.size());
  rows.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    if (auto c = poll_every_256(r, cancel); !c) return sql_fail(std::move(c.error()));
    auto row = rows.append_row();
    if (ints) {
      // An integer key has a single column, so each selected item, however often repeated or
      // aliased, is that same value.
      for (std::size_t i = 0; i < item_key.size(); ++i) row[i] = Value::integer(int_keys[r]);
      continue;
    }
    auto values = decode_key_values(byte_keys[r], table.primary_key().size());
    if (!values) return sql_fail(std::move(values.error()));
    // item_key maps output columns to key parts: with key (a, b) and SELECT b, a it is {1, 0}, so
    // the decoded parts are written swapped.
    for (std::size_t i = 0; i < item_key.size(); ++i) row[i] = (*values)[item_key[i]];
  }
  if (!stmt.order_by.empty()) {
    // Each ORDER BY key is the first SELECT item naming the same column.
    std::vector<SortKey> keys;
    for (const OrderByItem& o : stmt.order_by) {
      const std::size_t pos = *key_position(table, o.expr);
      const auto it = std::find(item_key.begin(), item_key.end(), pos);
      // Sorting works on the output rows, so a key column that is ordered by but not selected
      // cannot be sorted here and the statement is declined.
      if (it == item_key.end()) return Declined();
      // The collation comes from the key column itself, so text keys order by the column's own
      // rule and not by their encoded bytes.
      keys.push_back({static_cast<std::size_t>(it - item_key.begin()), o.descending,
                      table.columns()[table.primary_key()[pos]].key_collation, o.nulls_first});
    }
    if (auto s = sort_rows_by_sort_keys(rows, keys, cancel); !s) return sql_fail(std::move(s.error()));
  }
  // Runs after the sort, since which rows an offset skips depends on the final order.
  if (auto s = apply_offset(rows, stmt, env); !s) return sql_fail(std::move(s.error()));
  return Declined(to_query_result(SelectOutput{std::move(names), std::move(rows)}));
}

// ---- ranked top-k

SqlResult<std::optional<std::vector<std::size_t>>> map_rank_lexemes_to_terms(
    const fts::TsQueryNode& tree, std::span<const std::vector<std::uint8_t>> terms, const core::CancelToken* cancel) {
  using Out = std::optional<std::vector<std::size_t>>;
  // Maps each query word to its index in terms, walking left to right. Only AND nodes over exact,
  // unweighted words qualify; any other node, or a word missing from terms, gives an empty
  // optional.
  std::vector<std::size_t> out;
  std::vector<const fts::TsQueryNode*> stack{&tree};
  std::size_t visited = 0;
  while (!stack.empty()) {
    if (auto c = poll_every_256(visited++, cancel); !c) return sql_fail(std::move(c.error()));
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == K::And) {
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
      continue;
    }
    if (n->kind != K::Lexeme || n->prefix || n->weights != 0) return Out();
    const auto text = Value::as_bytes(n->text);
    // The binary search requires terms to be sorted bytewise. It may land on the next larger term,
    // so equality is tested afterwards.
    const auto it = std::lower_bound(terms.begin(), terms.end(), text, [](const std::vector<std::uint8_t>& t, auto x) {
      return std::lexicographical_compare(t.begin(), t.end(), x.begin(), x.end());
    });
    if (it == terms.end() || !std::equal(it->begin(), it->end(), text.begin(), text.end())) return Out();
    // Repeats are kept: for terms {cat, dog}, the query dog & cat & dog gives {1, 0, 1}, and
    // fts_rank_score then counts dog twice.
    out.push_back(static_cast<std::size_t>(it - terms.begin()));
  }
  return Out(std::move(out));
}

// Sums, per query word, its position weights times 1 + ln(1 + n), n being its number of positions.
// One word at two positions of class 0 scores 0.2 * (1 + ln 3), about 0.42. The indexes in
// rank_lexemes must be valid for term_positions.
SqlResult<double> fts_rank_score(std::span<const std::span<const std::uint16_t>> term_positions,
                                 std::span<const std::size_t> rank_lexemes, fts::InterruptCheck& check) {
  static constexpr double kWeights[4] = {0.1, 0.2, 0.4, 1.0};
  double score = 0.0;
  for (std::size_t t : rank_lexemes) {
    const auto positions = term_positions[t];
    // A TEXT row can match a word whose stored positions were all dropped as 0; such a word adds
    // nothing to the score.
    if (positions.empty()) continue;
    double w = 0.0;
    for (std::uint16_t p : positions) {
      if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
      // Shifting a 16-bit word by 14 leaves 0 to 3, so the index stays within the four weights.
      w += kWeights[p >> 14];
    }
    score += w * (1.0 + std::log(1.0 + static_cast<double>(positions.size())));
  }
  return score;
}

namespace {

// Whether ORDER BY item `o` is the single INTEGER primary key ascending: the
// order in which the operator already breaks rank ties. It may name the key
// column or a SELECT item that is the key; the key is never NULL, so NULLS
// FIRST / LAST change nothing.
SqlResult<bool> orders_by_key_ascending(const OrderByItem& o, const TableSchema& table, const ColumnMap& output_map,
                                        std::span<const ColumnSpec> outputs, const SelectStmt& stmt,
                                        std::size_t rank_item) {
  if (o.descending) return false;
  auto target = resolve_order_by_item(o, output_map, outputs.size());
  if (!target) return sql_fail(std::move(target.error()));
  // With no output column resolved, the item is an expression over the table and is tested
  // directly against the key columns.
  if (!target->output) return key_position(table, o.expr).has_value();
  if (*target->output == rank_item) return false;
  const auto* e = std::get_if<ProjectionItem::Expr>(&stmt.columns[*target->output].node);
  return e != nullptr && key_position(table, e->expr).has_value();
}

}  // namespace

// Settles from the statement and schema alone whether the ranked path applies, without reading
// postings. An empty optional means it does not; interrupts and failures to resolve ORDER BY or
// evaluate LIMIT come back as errors.
SqlResult<std::optional<FtsRankedPlan>> plan_fts_ranked_topk(const TableSchema& table, const SelectStmt& stmt,
                                                             const RowEvalEnv& env, const core::CancelToken* cancel) {
  using NoPlan = std::optional<FtsRankedPlan>;
  std::optional<AccessPath> path = inverted_path(table, stmt, env);
  const auto* inv = path ? path->get_if<AccessPath::InvertedScan>() : nullptr;
  if (inv == nullptr || inv->kind != 1 || inv->complex_query != 0) return NoPlan();
  if (inv->column >= table.columns().size()) return NoPlan();
  const ColumnSpec& indexed = table.columns()[inv->column];
  if (indexed.data_type.kind != ValueKind::TsVector && indexed.data_type.kind != ValueKind::Text) return NoPlan();

  std::optional<std::size_t> rank_item;
  std::vector<std::size_t> rank_lexemes;
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&stmt.columns[i].node);
    if (e == nullptr) return NoPlan();
    // Key columns need no further planning, because their value is filled in from each hit's key.
    if (key_position(table, e->expr)) continue;
    const auto* f = e->expr.get_if<Expr::Function>();
    // A second ts_rank item is refused too, since a hit carries just one score.
    if (f == nullptr || rank_item || ascii_lowercase(f->name) != "ts_rank" || f->args.size() != 2) return NoPlan();
    if (rank_document(f->args[0], indexed, inv->option, env) == RankDocument::Other ||
        !is_scan_constant_expr(f->args[1])) {
      return NoPlan();
    }
    auto q = eval_constant(f->args[1], env);
    if (!q || !q->is(ValueKind::TsQuery)) return NoPlan();
    auto tree = fts::decode_tsquery_interruptible(q->as_bytes(), cancel);
    if (!tree) {
      // An interrupt has to surface as an error; other decoding failures only mean that this path
      // cannot serve the query.
      if (tree.error().is_interrupted()) return sql_fail(std::move(tree.error()));
      return NoPlan();
    }
    auto mapped = map_rank_lexemes_to_terms(**tree, inv->keys, cancel);
    if (!mapped) return sql_fail(std::move(mapped.error()));
    if (!*mapped) return NoPlan();
    rank_lexemes = std::move(**mapped);
    rank_item = i;
  }
  // ORDER BY the rank, optionally followed by the key ascending, which the
  // hit order already breaks ties by.
  if (!rank_item || stmt.order_by.empty() || stmt.order_by.size() > 2) return NoPlan();
  const std::vector<ColumnSpec> outputs = describe_output_columns(stmt.columns, table.columns());
  const ColumnMap output_map = ColumnMap::build(outputs);
  auto target = resolve_order_by_item(stmt.order_by[0], output_map, outputs.size());
  if (!target) return sql_fail(std::move(target.error()));
  // Compares two optionals: rank_item is set here, so an ORDER BY that resolved to no output
  // column differs from it and declines.
  if (target->output != rank_item) return NoPlan();
  if (stmt.order_by.size() == 2) {
    auto by_key = orders_by_key_ascending(stmt.order_by[1], table, output_map, outputs, stmt, *rank_item);
    if (!by_key) return sql_fail(std::move(by_key.error()));
    if (!*by_key) return NoPlan();
  }
  // The heap holds just LIMIT hits, so rows an OFFSET would need beyond them are already gone.
  // Without a LIMIT there is no bound to size it by.
  if (!stmt.limit || stmt.offset) return NoPlan();
  auto limit = eval_integer_expr(*stmt.limit, env);
  if (!limit) return sql_fail(std::move(limit.error()));
  // Also protects the heap code: with a limit of 0, try_fts_ranked_topk would call top() on an
  // empty heap.
  if (*limit < 1) return NoPlan();
  // Completes the tie-break test above, which accepts any key column: with a single INTEGER key,
  // that column is the whole key the hits are ordered by.
  if (!integer_keys(table)) return NoPlan();

  // Moving path out leaves inv pointing at a moved-from object, so it must not be used past here.
  // The executor fetches the pointer again from plan.path.
  FtsRankedPlan plan{std::move(*path), *rank_item, std::move(rank_lexemes), stmt.order_by[0].descending,
                     static_cast<std::size_t>(*limit), {}};
  for (const ColumnSpec& c : outputs) plan.names.push_back(c.shown_name());
  return NoPlan(std::move(plan));
}

// Scores each key found in all posting lists, keeps the best LIMIT hits in a heap, then sorts them
// and writes rows from the hits alone. No table row is read.
SqlResult<std::optional<QueryResult>> try_fts_ranked_topk(txn::ReadTxn& snap, const TableSchema& table,
                                                          const SelectStmt& stmt, const RowEvalEnv& env) {
  const core::CancelToken* cancel = snap.cancel.get();
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  auto planned = plan_fts_ranked_topk(table, stmt, env, cancel);
  if (!planned) return sql_fail(std::move(planned.error()));
  if (!*planned) return Declined();
  FtsRankedPlan& plan = **planned;
  const auto* inv = plan.path.get_if<AccessPath::InvertedScan>();
  const ColumnSpec& indexed = table.columns()[inv->column];
  const std::size_t rank_item = plan.rank_item;
  const std::vector<std::size_t>& rank_lexemes = plan.rank_lexemes;
  const bool descending = plan.descending;
  std::vector<std::string> names = std::move(plan.names);
  const bool text_column = indexed.data_type.kind == ValueKind::Text;
  // One cursor per term; the rarest list sets the pace and the others are
  // only probed at its keys.
  std::vector<IntPostingCursor> cursors;
  cursors.reserve(inv->keys.size());
  for (std::size_t t = 0; t < inv->keys.size(); ++t) {
    if (auto c = poll_every_256(t, cancel); !c) return sql_fail(std::move(c.error()));
    auto cur = IntPostingCursor::open(snap, inv->tree_name, posting_prefix(inv->keys[t]), text_column);
    if (!cur) return sql_fail(std::move(cur.error()));
    if (cur->at_end()) return Declined(no_rows(std::move(names)));
    cursors.push_back(std::move(*cur));
  }
  const std::size_t k = plan.limit;

  // Ordered by the hit order, the heap keeps its worst hit on top.
  auto better = [](const RankedHit& a, const RankedHit& b) { return compare_ranked_hits(a, b) < 0; };
  std::priority_queue<RankedHit, std::vector<RankedHit>, decltype(better)> heap(better);
  fts::InterruptCheck check(cancel);
  // Buffers reused for each candidate, one per term and in the order of inv->keys, which is the
  // numbering rank_lexemes uses.
  std::vector<std::vector<std::uint16_t>> words(cursors.size());
  std::vector<std::span<const std::uint16_t>> row_positions(cursors.size());
  auto keep = [&](std::int64_t key) -> SqlResult<bool> {
    for (std::size_t l = 0; l < cursors.size(); ++l) {
      words[l].clear();
      // Reads the posting under each cursor, so it relies on all cursors standing on key while the
      // callback runs.
      if (auto p = append_posting_positions(cursors[l].value(), cancel, words[l]); !p) {
        return sql_fail(std::move(p.error()));
      }
      // Taken after the append, because growing the buffer can move its storage and leave an
      // earlier span dangling.
      row_positions[l] = text_column ? as_text_tsvector_positions(words[l]) : std::span<const std::uint16_t>(words[l]);
    }
    auto score = fts_rank_score(row_positions, rank_lexemes, check);
    if (!score) return sql_fail(std::move(score.error()));
    // The direction is folded into the order key here and taken out again by ranked_score when
    // rows are written; both calls must get the same flag.
    const RankedHit hit{ranked_order_key(*score, descending), key};
    // Fills up to k hits, then admits only those that beat the worst one held. With k = 2 and the
    // hits placed first and third held, one placed second evicts the third. Memory thus depends on
    // LIMIT and not on the number of matches.
    if (heap.size() < k) {
      heap.push(hit);
    } else if (better(hit, heap.top())) {
      heap.pop();
      heap.push(hit);
    }
    return true;
  };
  if (auto s = intersect_int_postings(cursors, cancel, keep); !s) return sql_fail(std::move(s.error()));
  std::vector<RankedHit> hits;
  hits.reserve(heap.size());
  // Popping yields the worst hit first, so hits is in reverse of the wanted order until the index
  // sort below.
  while (!heap.empty()) {
    hits.push_back(heap.top());
    heap.pop();
  }
  // The sort arranges indexes into hits and leaves the hits in place, so rows must be read through
  // order.
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (auto s = order_ranked_hits(order, cancel, hits); !s) return sql_fail(std::move(s.error()));
  QueryResult out{std::move(names), RowTable(stmt.columns.size())};
  out.rows.reserve(hits.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    if (auto c = poll_every_256(r, cancel); !c) return sql_fail(std::move(c.error()));
    const RankedHit& hit = hits[order[r]];
    std::span<Value> row = out.rows.append_row();
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Planning admitted only the one rank item and references to the INTEGER key, so a column
      // that is not the rank is the key.
      row[i] = i == rank_item ? Value::real(ranked_score(hit.order_key, descending)) : Value::integer(hit.row_key);
    }
  }
  // The row loop polls at multiples of 256 only, so a cancel arriving after its last poll is
  // caught here before a result is returned.
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return Declined(std::move(out));
}

}  // namespace quorvel::sql
