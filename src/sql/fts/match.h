#pragma once
// Matching a TSQUERY against a TSVECTOR (the @@ operator), and the position
// lookups that ranking reuses.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/fts/values.h"

namespace quorvel::sql::fts {

using PositionList = std::vector<std::uint16_t>;

// The refusal of a phrase over a TSVECTOR whose position-overflow flag is set.
SqlError phrase_overflow_error();

// Refuses a query that holds AND, OR or NOT inside a phrase operand. A
// statement whose query is a constant is refused so before any row is read,
// so that no access path answers it where another fails (a match itself
// fails only when it reaches such a phrase).
SqlStatus check_phrase_operands(const TsQueryNode& tree);

SqlResult<bool> match_tsquery(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                              const core::CancelToken* cancel);

SqlResult<bool> eval_tsquery_node(const TsQueryNode& node, std::span<const LexemeEntry> entries, bool overflow);
SqlResult<bool> eval_tsquery_node_interruptible(const TsQueryNode& node, std::span<const LexemeEntry> entries,
                                                bool overflow, InterruptCheck& check);

bool match_lexeme(std::span<const LexemeEntry> entries, std::string_view text, std::uint8_t weights, bool prefix);
SqlResult<PositionList> lexeme_positions_interruptible(std::span<const LexemeEntry> entries, std::string_view text,
                                                       std::uint8_t weights, bool prefix, InterruptCheck& check);
PositionList lexeme_positions(std::span<const LexemeEntry> entries, std::string_view text, std::uint8_t weights,
                              bool prefix);
SqlResult<PositionList> phrase_positions_interruptible(const TsQueryNode& node, std::span<const LexemeEntry> entries,
                                                       InterruptCheck& check);
SqlResult<PositionList> phrase_positions(const TsQueryNode& node, std::span<const LexemeEntry> entries);
bool phrase_pair_matches(std::span<const std::uint16_t> left, std::span<const std::uint16_t> right,
                         std::uint16_t distance);

}  // namespace quorvel::sql::fts
