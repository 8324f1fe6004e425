// ts_rank and ts_rank_cd.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "sql/fts/functions.h"
#include "sql/fts/match.h"
#include "sql/values/stable_sort.h"

namespace quorvel::sql::fts {

namespace {

// Indexed by weight_of, whose result must stay within 0 to 3; kRankTenths has to hold the same
// values times ten, or the two ranking functions would disagree.
constexpr double kRankWeights[4] = {0.1, 0.2, 0.4, 1.0};
// The same weights in tenths, so that window sums stay exact.
constexpr std::int64_t kRankTenths[4] = {1, 2, 4, 10};

// A null check means the query runs without a cancel token, so the tree walks can call this at
// every node and position either way.
SqlStatus step(InterruptCheck* check) {
  if (check == nullptr) return {};
  return check->step();
}

// Returns an empty list when the lexeme has no positions in the document; rank_tree then adds
// nothing, while ts_rank_cd_score turns it into a score of 0.
SqlResult<PositionList> positions_of(const TsQueryNode& n, std::span<const LexemeEntry> entries,
                                     InterruptCheck* check) {
  if (check != nullptr) return lexeme_positions_interruptible(entries, n.text, n.weights, n.prefix, *check);
  return lexeme_positions(entries, n.text, n.weights, n.prefix);
}

// Sum of the contributions of the lexemes under an even number of NOTs.
SqlStatus rank_tree(const TsQueryNode& n, bool positive, std::span<const LexemeEntry> entries, double& s,
                    InterruptCheck* check) {
  if (auto c = step(check); !c) return c;
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme: {
      if (!positive) return {};
      auto p = positions_of(n, entries, check);
      if (!p) return sql_fail(std::move(p.error()));
      if (p->empty()) return {};
      double sum = 0.0;
      for (std::uint16_t w : *p) {
        if (auto c = step(check); !c) return c;
        sum += kRankWeights[weight_of(w)];
      }
      // Repeats raise the score beyond their plain sum. Two positions of weight index 0 give sum
      // 0.2 and a factor of ln 3 + 1, about 2.099, so 0.42 is added.
      s += sum * (std::log(1.0 + static_cast<double>(p->size())) + 1.0);
      return {};
    }
    // Flipping the sign makes a lexeme under two NOTs count again.
    case TsQueryNode::Kind::Not: return rank_tree(*n.left, !positive, entries, s, check);
    // Binary operators are not told apart: both sides simply add up, so a document that fails an
    // And still scores for the side it has.
    default:
      if (auto r = rank_tree(*n.left, positive, entries, s, check); !r) return r;
      return rank_tree(*n.right, positive, entries, s, check);
  }
}

// One term per lexeme outside every NOT subtree, left to right.
SqlStatus collect_terms(const TsQueryNode& n, std::span<const LexemeEntry> entries, std::vector<PositionList>& terms,
                        InterruptCheck* check) {
  if (auto c = step(check); !c) return c;
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme: {
      auto p = positions_of(n, entries, check);
      if (!p) return sql_fail(std::move(p.error()));
      // An empty list is pushed too, since the caller needs to see that a term is missing. A
      // lexeme written twice in the query becomes two terms.
      terms.push_back(std::move(*p));
      return {};
    }
    // Unlike in rank_tree, a nested NOT does not bring its lexemes back.
    case TsQueryNode::Kind::Not: return {};
    default:
      if (auto r = collect_terms(*n.left, entries, terms, check); !r) return r;
      return collect_terms(*n.right, entries, terms, check);
  }
}

// Applies the chosen divisions in a fixed order, each to the result of the one before. With flags
// 34 (2 and 32), s = 0.4 and 4 positions, s becomes 0.1 and then 0.1 / 1.1, about 0.091.
SqlResult<double> normalize(double s, std::int64_t flags, std::span<const LexemeEntry> entries,
                            InterruptCheck* check) {
  std::uint64_t length = 0;
  for (const LexemeEntry& e : entries) {
    if (auto c = step(check); !c) return sql_fail(std::move(c.error()));
    length += e.positions.size();
  }
  const auto len = static_cast<double>(length);
  const auto uniq = static_cast<double>(entries.size());
  // One position would divide by ln 1 + 1 = 1 and change nothing; at zero the logarithm would be
  // minus infinity.
  if ((flags & 1) && length > 1) s /= std::log(len) + 1.0;
  if ((flags & 2) && length > 0) s /= len;
  if ((flags & 8) && !entries.empty()) s /= uniq;
  if ((flags & 16) && entries.size() > 1) s /= std::log(uniq) + 1.0;
  if (flags & 32) s /= 1.0 + s;
  if (check != nullptr) {
    if (auto c = check->poll(); !c) return sql_fail(std::move(c.error()));
  }
  return s;
}

struct Doc {
  DecodedTsVector doc;
  TsQueryTree query;
};

SqlResult<Doc> decode_both(std::span<const std::uint8_t> tsv, std::span<const std::uint8_t> tsq,
                           const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  auto doc = decode_tsvector_entries_interruptible(tsv, cancel);
  if (!doc) return sql_fail(std::move(doc.error()));
  auto query = decode_tsquery_interruptible(tsq, cancel);
  if (!query) return sql_fail(std::move(query.error()));
  return Doc{std::move(*doc), std::move(*query)};
}

struct CoverEntry {
  std::uint32_t term;
  std::uint16_t position;
  std::uint8_t weight;
};

// Finds the best-scoring window of positions that holds every term: the right end r advances one
// entry at a time, and the left end k follows while the window still covers all terms. A window
// scores its summed weights divided by its width.
SqlResult<double> cover_density(const std::vector<PositionList>& terms, InterruptCheck* check) {
  std::vector<CoverEntry> flat;
  for (std::uint32_t t = 0; t < terms.size(); ++t) {
    for (std::uint16_t w : terms[t]) {
      if (auto c = step(check); !c) return sql_fail(std::move(c.error()));
      flat.push_back({t, position_of(w), weight_of(w)});
    }
  }
  auto by_position = [](const CoverEntry& a, const CoverEntry& b) { return a.position < b.position; };
  const core::CancelToken* cancel = check != nullptr ? check->flag() : nullptr;
  // The sweep needs entries in position order, but flat is grouped by term until here.
  if (auto s = stable_sort_elements(std::span<CoverEntry>(flat), by_position, cancel); !s) {
    return sql_fail(std::move(s.error()));
  }
  std::vector<std::uint32_t> counts(terms.size(), 0);
  std::size_t covered = 0, k = 0;
  std::int64_t tenths = 0;
  double best = 0.0;
  for (std::size_t r = 0; r < flat.size(); ++r) {
    if (auto c = step(check); !c) return sql_fail(std::move(c.error()));
    if (counts[flat[r].term]++ == 0) ++covered;
    tenths += kRankTenths[flat[r].weight];
    // Terms at {3, 10} and {5}, all of weight index 0, give window 3 to 5 with 0.2 / 3 = 0.067,
    // then 5 to 10 with 0.2 / 6 = 0.033, so 0.067 wins. Dropping entry r itself leaves nothing
    // covered, so k never passes r + 1.
    while (covered == terms.size()) {
      // Both ends count, so the span is at least 1 even when several terms share a position.
      const double span = static_cast<double>(flat[r].position) - static_cast<double>(flat[k].position) + 1.0;
      best = std::max(best, (static_cast<double>(tenths) / 10.0) / span);
      tenths -= kRankTenths[flat[k].weight];
      if (--counts[flat[k].term] == 0) --covered;
      ++k;
    }
  }
  return best;
}

}  // namespace

SqlResult<double> ts_rank_score(std::span<const std::uint8_t> tsv, std::span<const std::uint8_t> tsq,
                                std::int64_t flags, const core::CancelToken* cancel) {
  auto d = decode_both(tsv, tsq, cancel);
  if (!d) return sql_fail(std::move(d.error()));
  InterruptCheck check(cancel);
  // Without a token the helpers get null, which selects the plain position lookup and skips
  // polling.
  InterruptCheck* poll = cancel != nullptr ? &check : nullptr;
  double s = 0.0;
  if (auto r = rank_tree(*d->query, true, d->doc.entries, s, poll); !r) return sql_fail(std::move(r.error()));
  return normalize(s, flags, d->doc.entries, poll);
}

SqlResult<double> ts_rank_cd_score(std::span<const std::uint8_t> tsv, std::span<const std::uint8_t> tsq,
                                   std::int64_t flags, const core::CancelToken* cancel) {
  auto d = decode_both(tsv, tsq, cancel);
  if (!d) return sql_fail(std::move(d.error()));
  InterruptCheck check(cancel);
  InterruptCheck* poll = cancel != nullptr ? &check : nullptr;
  std::vector<PositionList> terms;
  if (auto r = collect_terms(*d->query, d->doc.entries, terms, poll); !r) return sql_fail(std::move(r.error()));
  // The operators are gone by now, so every term is required, even under Or: for cat | dog, a
  // document with only cat scores 0.
  const bool empty = terms.empty() ||
                     std::any_of(terms.begin(), terms.end(), [](const PositionList& p) { return p.empty(); });
  if (empty) {
    if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
    return 0.0;
  }
  auto s = cover_density(terms, poll);
  if (!s) return s;
  return normalize(*s, flags, d->doc.entries, poll);
}

// The flag cover_density hides the function of that name here. A null among the first two
// arguments yields null before any type is checked; a null norm does so only after both types have
// passed.
SqlResult<Value> eval_ts_rank(std::span<const Value> args, bool cover_density, const core::CancelToken* cancel) {
  const std::string name = cover_density ? "ts_rank_cd" : "ts_rank";
  if (args.size() != 2 && args.size() != 3) return fail_invalid(name + " requires 2 or 3 arguments");
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) {
    return sql_fail(SqlError::type_mismatch("TSVECTOR", value_data_type(args[0]).to_string()));
  }
  if (!args[1].is(ValueKind::TsQuery)) {
    return sql_fail(SqlError::type_mismatch("TSQUERY", value_data_type(args[1]).to_string()));
  }
  std::int64_t flags = 0;
  if (args.size() == 3) {
    if (args[2].is_null()) return Value::null();
    if (!args[2].is(ValueKind::Integer)) {
      return sql_fail(SqlError::type_mismatch("INTEGER (norm)", value_data_type(args[2]).to_string()));
    }
    flags = args[2].as_integer();
  }
  auto s = cover_density ? ts_rank_cd_score(args[0].as_bytes(), args[1].as_bytes(), flags, cancel)
                         : ts_rank_score(args[0].as_bytes(), args[1].as_bytes(), flags, cancel);
  if (!s) return sql_fail(std::move(s.error()));
  return Value::real(*s);
}

}  // namespace quorvel::sql::fts
