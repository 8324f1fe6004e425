#pragma once
// Full-text SELECTs answered from a full-text index alone: the primary keys
// of the rows matching one @@ predicate (a conjunction of lexemes, or a pure
// phrase, which also reads the document of each row it matches to refuse
// the phrase past the position limit as a match would), and the ranked top-k
// of ts_rank over a TSVECTOR column. Both decline (nullopt) any shape they do
// not take; the general path then answers it with the same rows.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/exec/plan/access_path.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/fts/values.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

SqlResult<std::optional<QueryResult>> try_fts_index_only_select(txn::ReadTxn& snapshot, const TableSchema& table,
                                                                const SelectStmt& stmt, const RowEvalEnv& env);
SqlResult<std::optional<QueryResult>> try_fts_ranked_topk(txn::ReadTxn& snapshot, const TableSchema& table,
                                                          const SelectStmt& stmt, const RowEvalEnv& env);

// What the ranked top-k reads and returns, settled from the statement and the
// table's definition alone: the full-text index path of its match, the
// SELECT item holding ts_rank and the rank query's lexemes among the path's
// terms, the direction, LIMIT and the output names. ORDER BY is the rank,
// optionally followed by the INTEGER primary key ascending (ties come in key
// order either way). Nothing for any other shape; errors of resolving ORDER
// BY, of LIMIT, and cancellation are returned.
struct FtsRankedPlan {
  AccessPath path;  // an InvertedScan
  std::size_t rank_item = 0;
  std::vector<std::size_t> rank_lexemes;
  bool descending = false;
  std::size_t limit = 0;
  std::vector<std::string> names;
};
SqlResult<std::optional<FtsRankedPlan>> plan_fts_ranked_topk(const TableSchema& table, const SelectStmt& stmt,
                                                             const RowEvalEnv& env, const core::CancelToken* cancel);

// The query tree of `predicate` (@@ with a right operand that evaluates,
// without a row, to a decodable TSQUERY), or nothing.
fts::TsQueryTree constant_match_query(const Expr& predicate, const RowEvalEnv& env);
// Only Phrase nodes and plain lexemes (no prefix, no weights).
bool is_pure_phrase_query(const fts::TsQueryNode& tree);
// Lexemes left to right, repeats included.
std::vector<std::string> collect_query_lexemes(const fts::TsQueryNode& tree);

struct PhrasePlan {
  std::size_t leaf = 0;      // Leaf: index of the lexeme in the lexeme list
  std::uint16_t distance = 0;  // Follow: distance
  std::unique_ptr<PhrasePlan> left, right;  // Follow only
  bool is_leaf() const noexcept { return !left; }
};
std::unique_ptr<PhrasePlan> build_phrase_plan(const fts::TsQueryNode& tree, std::span<const std::string> lexemes);
// The positions at which the plan node matches, given each lexeme's positions in one row.
SqlResult<std::vector<std::uint16_t>> eval_phrase_positions(const PhrasePlan& node,
                                                            std::span<const std::span<const std::uint16_t>> positions,
                                                            fts::InterruptCheck& check);

// The index of every rank-query lexeme among the sorted terms, or nothing
// when the tree is not a conjunction of plain lexemes all among the terms.
SqlResult<std::optional<std::vector<std::size_t>>> map_rank_lexemes_to_terms(
    const fts::TsQueryNode& tree, std::span<const std::vector<std::uint8_t>> terms, const core::CancelToken* cancel);
// Sum over the rank lexemes of W * (1 + ln(1 + n)) for each term's positions in one row.
SqlResult<double> fts_rank_score(std::span<const std::span<const std::uint16_t>> term_positions,
                                 std::span<const std::size_t> rank_lexemes, fts::InterruptCheck& check);

}  // namespace quorvel::sql
