#pragma once
// The text search SQL functions over evaluated arguments: configuration
// names, the constructors, strip, setweight, numnode, ts_lexize, ts_rank,
// ts_rank_cd and ts_headline, plus the TSVECTOR || and the @@ operand forms.
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/fts/values.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql::fts {

inline constexpr std::uint8_t kNotFtsConstructor = 255;

// 0 TO_TSVECTOR, 1 TO_TSQUERY, 2 PLAINTO_TSQUERY, 3 PHRASETO_TSQUERY,
// 4 WEBSEARCH_TO_TSQUERY, 255 anything else (upper-cased name, exact).
std::uint8_t fts_function_kind(std::string_view upper_name) noexcept;
// "simple", "english", "pg_catalog.english" (ASCII case-insensitive).
SqlResult<FtsConfig> parse_fts_config(std::string_view name);

// A constructor of the kind above with its 1 or 2 arguments.
SqlResult<Value> eval_fts_constructor(std::uint8_t kind, std::span<const Value> args, const core::CancelToken* cancel);

SqlResult<Value> eval_strip(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> eval_setweight(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> eval_numnode(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> eval_ts_lexize(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> eval_ts_rank(std::span<const Value> args, bool cover_density, const core::CancelToken* cancel);
SqlResult<Value> eval_ts_headline(std::span<const Value> args, const core::CancelToken* cancel);

SqlResult<Value> setweight_all(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                               const core::CancelToken* cancel);
SqlResult<Value> setweight_listed(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                  std::span<const Value> lexemes, const core::CancelToken* cancel);
std::size_t count_tsquery_nodes(const TsQueryNode& tree);
SqlResult<std::size_t> count_tsquery_nodes_interruptible(const TsQueryNode& tree, const core::CancelToken* cancel);
std::optional<std::string> lexize_word(FtsConfig config, std::string_view word);

// Ranking cores.
SqlResult<double> ts_rank_score(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                std::int64_t flags, const core::CancelToken* cancel);
SqlResult<double> ts_rank_cd_score(std::span<const std::uint8_t> tsvector, std::span<const std::uint8_t> tsquery,
                                   std::int64_t flags, const core::CancelToken* cancel);

// Headline: the document with the words matching the query's positive
// lexemes wrapped in <b> and </b>.
std::vector<std::string> collect_positive_lexemes(const TsQueryNode& tree);
SqlResult<Value> headline_text(FtsConfig config, std::string_view document, std::span<const std::uint8_t> tsquery,
                               const core::CancelToken* cancel);

// || of two TSVECTOR values: both read into one builder, positions unshifted.
SqlResult<Value> concat_tsvectors(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                  const core::CancelToken* cancel);
// LENGTH of a TSVECTOR: its number of lexemes.
SqlResult<std::int64_t> tsvector_lexeme_count(std::span<const std::uint8_t> tsvector);

// @@ outside the JSON path match: NULL on either side gives NULL; then
// TSVECTOR/TSQUERY either way round, TEXT documents (to_tsvector, english)
// and TEXT queries (plainto_tsquery, english); any other pair is a
// TypeMismatch expecting "JSONB @@ text, tsvector @@ tsquery".
SqlResult<Value> eval_full_text_match(const Value& left, const Value& right, const core::CancelToken* cancel);

}  // namespace quorvel::sql::fts
