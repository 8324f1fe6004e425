/*
 * Decides whether a decoded query tree matches the lexeme entries of a document, and finds the
 * positions where lexemes and phrases occur. Lexemes are found by binary search, so the entries
 * must be in ascending bytewise order. Boolean nodes are evaluated by recursion; a phrase instead
 * collects the position lists of its two sides and walks them together to find pairs at the right
 * distance. The exported functions with and without interruption share one implementation, in
 * which a null InterruptCheck pointer means that the work cannot be interrupted.
 */
#include "sql/fts/match.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sql/values/stable_sort.h"

namespace quorvel::sql::fts {

namespace {

// Views the entry's bytes as characters without copying. std::string_view compares char data as
// unsigned bytes, so its `<` gives the bytewise order the entries are sorted in.
std::string_view lexeme_text(const LexemeEntry& e) noexcept {
  return {reinterpret_cast<const char*>(e.lexeme.data()), e.lexeme.size()};
}

// The first entry whose lexeme is not below `text` (bytewise).
std::size_t lower_bound_entry(std::span<const LexemeEntry> entries, std::string_view text) noexcept {
  const auto it = std::lower_bound(entries.begin(), entries.end(), text,
                                   [](const LexemeEntry& e, std::string_view t) { return lexeme_text(e) < t; });
  return static_cast<std::size_t>(it - entries.begin());
}

// A mask of 0 puts no limit on weights. Otherwise bit n admits weight code n: mask 8 lets through
// only words of code 3, and mask 12 those of codes 2 and 3.
bool weight_passes(std::uint16_t word, std::uint8_t mask) noexcept {
  return mask == 0 || (mask & (1u << weight_of(word))) != 0;
}

// Positions of the two lists' words, compared without weights; `emit` sees
// every right word whose position is the left one's plus the distance.
template <class Emit>
SqlStatus walk_pairs(std::span<const std::uint16_t> l, std::span<const std::uint16_t> r, std::uint16_t distance,
                     InterruptCheck* check, Emit emit) {
  // Both lists must be ascending by position, so each cursor only moves forward. With left 1, 5,
  // right 3, 6 and distance 1, target 2 is below 3 and the left side moves on; target 6 is above 3
  // and the right side moves on; then 6 meets 6 and is emitted.
  std::size_t i = 0, j = 0;
  while (i < l.size() && j < r.size()) {
    if (check != nullptr) {
      if (auto c = check->step(); !c) return c;
    }
    // The sum is formed in 32 bits, so it cannot wrap round to a small position and pair with an
    // early word.
    const std::uint32_t target = std::min<std::uint32_t>(position_of(l[i]) + std::uint32_t{distance}, 65535);
    const std::uint32_t at = position_of(r[j]);
    if (at == target) {
      // A false return from `emit` ends the walk as a success, which lets callers that need just
      // one pair stop early.
      if (!emit(r[j])) return {};
      // Only the right side moves after a match, so a further right word at the same position but
      // with another weight is emitted as well.
      ++j;
    } else if (at > target) {
      ++i;
    } else {
      ++j;
    }
  }
  return {};
}

SqlError phrase_operand_error() {
  return SqlError::unsupported("tsquery: AND/OR/NOT inside phrase operator not supported");
}

// A phrase is represented by the positions of its right operand, which lets phrases nest. For `a
// <-> b <-> c` with a at 1, b at 2 and c at 3, the inner phrase gives 2, and the outer one pairs
// that with c and gives 3.
SqlResult<PositionList> phrase_positions_impl(const TsQueryNode& node, std::span<const LexemeEntry> entries,
                                              InterruptCheck* check) {
  switch (node.kind) {
    case TsQueryNode::Kind::Lexeme:
      if (check != nullptr) return lexeme_positions_interruptible(entries, node.text, node.weights, node.prefix, *check);
      return lexeme_positions(entries, node.text, node.weights, node.prefix);
    case TsQueryNode::Kind::Phrase: {
      auto l = phrase_positions_impl(*node.left, entries, check);
      if (!l) return l;
      auto r = phrase_positions_impl(*node.right, entries, check);
      if (!r) return r;
      PositionList out;
      auto s = walk_pairs(*l, *r, node.distance, check, [&](std::uint16_t w) {
        // Skips a word equal to the one just kept, so a repeat in the right list does not show up
        // twice in the result.
        if (out.empty() || out.back() != w) out.push_back(w);
        return true;
      });
      if (!s) return sql_fail(std::move(s.error()));
      return out;
    }
    default: return sql_fail(phrase_operand_error());
  }
}

// Evaluates the left operand first and the right one only if the result is still open. An error in
// a right operand therefore surfaces only when evaluation gets there.
SqlResult<bool> eval_node(const TsQueryNode& node, std::span<const LexemeEntry> entries, bool overflow,
                          InterruptCheck* check) {
  if (check != nullptr) {
    if (auto c = check->step(); !c) return sql_fail(std::move(c.error()));
  }
  switch (node.kind) {
    case TsQueryNode::Kind::Lexeme: return match_lexeme(entries, node.text, node.weights, node.prefix);
    case TsQueryNode::Kind::And: {
      auto l = eval_node(*node.left, entries, overflow, check);
      // Returns both an error and a plain false from the left side; Or below does the same with an
      // error or a true.
      if (!l || !*l) return l;
      return eval_node(*node.right, entries, overflow, check);
    }
    case TsQueryNode::Kind::Or: {
      auto l = eval_node(*node.left, entries, overflow, check);
      if (!l || *l) return l;
      return eval_node(*node.right, entries, overflow, check);
    }
    case TsQueryNode::Kind::Not: {
      auto c = eval_node(*node.left, entries, overflow, check);
      if (!c) return c;
      return !*c;
    }
    case TsQueryNode::Kind::Phrase: {
      // Positions of an overflowed document cannot decide a phrase. The test stands here and not
      // at the start, so a query without phrases still works on such a document.
      if (overflow) return sql_fail(phrase_overflow_error());
      auto l = phrase_positions_impl(*node.left, entries, check);
      if (!l) return sql_fail(std::move(l.error()));
      auto r = phrase_positions_impl(*node.right, entries, check);
      if (!r) return sql_fail(std::move(r.error()));
      // Only the existence of a pair matters here, so the callback stops the walk at the first one
      // and no list is built.
      bool found = false;
      auto s = walk_pairs(*l, *r, node.distance, check, [&](std::uint16_t) {
        found = true;
        return false;
      });
      if (!s) return sql_fail(std::move(s.error()));
      return found;
    }
  }
  return false;
}

// Sorts by position, weight code breaking ties.
SqlStatus sort_positions(PositionList& list, InterruptCheck* check) {
  // Position in the high part, weight code in the low two bits: position 5 gives 20 for code 0 and
  // 23 for code 3, both below the 24 of position 6.
  auto key = [](std::uint16_t w) { return (static_cast<std::uint32_t>(position_of(w)) << 2) | weight_of(w); };
  return stable_sort_elements(std::span<std::uint16_t>(list),
                              [&](std::uint16_t a, std::uint16_t b) { return key(a) < key(b); },
                              check != nullptr ? check->flag() : nullptr);
}

SqlResult<PositionList> positions_impl(std::span<const LexemeEntry> entries, std::string_view text,
                                       std::uint8_t weights, bool prefix, InterruptCheck* check) {
  PositionList out;
  // For an exact lexeme, only the entry at the lower bound can match, and its words are returned
  // in stored order without sorting.
  std::size_t i = lower_bound_entry(entries, text);
  if (!prefix) {
    if (i < entries.size() && lexeme_text(entries[i]) == text) {
      for (std::uint16_t w : entries[i].positions) {
        if (weight_passes(w, weights)) out.push_back(w);
      }
    }
    return out;
  }
  // In bytewise order all lexemes with a common prefix stand side by side, starting at the lower
  // bound of the prefix itself, so the loop can stop at the first one that lacks it.
  for (; i < entries.size() && lexeme_text(entries[i]).starts_with(text); ++i) {
    if (check != nullptr) {
      if (auto c = check->step(); !c) return sql_fail(std::move(c.error()));
    }
    for (std::uint16_t w : entries[i].positions) {
      if (weight_passes(w, weights)) out.push_back(w);
    }
  }
  // The words of several lexemes were joined end to end, so the list is ascending only within
  // each. walk_pairs needs it ascending throughout, and std::unique needs equal words to be
  // adjacent.
  if (auto s = sort_positions(out, check); !s) return sql_fail(std::move(s.error()));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool match_lexeme(std::span<const LexemeEntry> entries, std::string_view text, std::uint8_t weights, bool prefix) {
  for (std::size_t i = lower_bound_entry(entries, text); i < entries.size(); ++i) {
    const std::string_view lex = lexeme_text(entries[i]);
    if (prefix ? !lex.starts_with(text) : lex != text) return false;
    // An entry without positions has no weight to test and matches under every mask.
    // positions_impl differs: such an entry contributes nothing there, so it cannot take part in a
    // phrase.
    if (weights == 0 || entries[i].positions.empty()) return true;
    for (std::uint16_t w : entries[i].positions) {
      if (weight_passes(w, weights)) return true;
    }
    // For an exact lexeme the failed weight test is final. For a prefix, the next lexeme that
    // shares it may still have a word of a wanted weight.
    if (!prefix) return false;
  }
  return false;
}

PositionList lexeme_positions(std::span<const LexemeEntry> entries, std::string_view text, std::uint8_t weights,
                              bool prefix) {
  // The result is taken without testing for an error, so a new way to fail in positions_impl must
  // depend on `check` being set.
  return std::move(*positions_impl(entries, text, weights, prefix, nullptr));
}

SqlResult<PositionList> lexeme_positions_interruptible(std::span<const LexemeEntry> entries, std::string_view text,
                                                       std::uint8_t weights, bool prefix, InterruptCheck& check) {
  return positions_impl(entries, text, weights, prefix, &check);
}

SqlResult<PositionList> phrase_positions(const TsQueryNode& node, std::span<const LexemeEntry> entries) {
  return phrase_positions_impl(node, entries, nullptr);
}

SqlResult<PositionList> phrase_positions_interruptible(const TsQueryNode& node, std::span<const LexemeEntry> entries,
                                                       InterruptCheck& check) {
  return phrase_positions_impl(node, entries, &check);
}

// The status is dropped because walk_pairs can fail only through its InterruptCheck, and none is
// passed.
bool phrase_pair_matches(std::span<const std::uint16_t> left, std::span<const std::uint16_t> right,
                         std::uint16_t distance) {
  bool found = false;
  (void)walk_pairs(left, right, distance, nullptr, [&](std::uint16_t) {
    found = true;
    return false;
  });
  return found;
}

SqlResult<bool> eval_tsquery_node(const TsQueryNode& node, std::span<const LexemeEntry> entries, bool overflow) {
  return eval_node(node, entries, overflow, nullptr);
}

SqlResult<bool> eval_tsquery_node_interruptible(const TsQueryNode& node, std::span<const LexemeEntry> entries,
                                                bool overflow, InterruptCheck& check) {
  return eval_node(node, entries, overflow, &check);
}

SqlStatus check_phrase_operands(const TsQueryNode& tree) {
  // `inside` marks the operands of a phrase, where only lexemes and phrases may stand.
  std::vector<std::pair<const TsQueryNode*, bool>> stack{{&tree, false}};
  // Uses its own stack in place of recursion. Once set, `inside` is handed down to all
  // descendants: `(a | b) <-> c` is refused when the Or is popped, while `a | (b <-> c)` passes.
  while (!stack.empty()) {
    const auto [node, inside] = stack.back();
    stack.pop_back();
    const bool phrase = node->kind == TsQueryNode::Kind::Phrase;
    if (inside && !phrase && node->kind != TsQueryNode::Kind::Lexeme) return sql_fail(phrase_operand_error());
    if (node->left) stack.emplace_back(node->left.get(), inside || phrase);
    if (node->right) stack.emplace_back(node->right.get(), inside || phrase);
  }
  return {};
}

SqlError phrase_overflow_error() {
  return SqlError::unsupported("tsvector position overflow; phrase queries unreliable");
}

SqlResult<bool> match_tsquery(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                              const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  auto query = decode_tsquery_interruptible(tsquery, cancel);
  if (!query) return sql_fail(std::move(query.error()));
  auto doc = decode_tsvector_entries_interruptible(tsvector, cancel);
  if (!doc) return sql_fail(std::move(doc.error()));
  InterruptCheck check(cancel);
  auto r = eval_node(**query, doc->entries, doc->overflow, cancel != nullptr ? &check : nullptr);
  // A last look at the token, so that an answer computed while the statement was being cancelled
  // is not returned. An error from the evaluation is passed on as it is.
  if (r && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return r;
}

}  // namespace quorvel::sql::fts
