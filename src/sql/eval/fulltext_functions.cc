/*
 * Connects the evaluator to the text search library: one switch tells which function ids belong to
 * it, a second picks the library call, and arguments and the cancel token pass through unchanged.
 */
#include "sql/eval/fulltext_functions.h"

#include "sql/fts/functions.h"

namespace quorvel::sql {

bool is_full_text_function(FunctionId id) noexcept {
  using F = FunctionId;
  switch (id) {
    case F::ToTsvector: case F::ToTsquery: case F::PlaintoTsquery: case F::PhrasetoTsquery:
    case F::WebsearchToTsquery: case F::Strip: case F::Numnode: case F::Setweight: case F::TsLexize:
    case F::TsRank: case F::TsRankCd: case F::TsHeadline:
      return true;
    default: return false;
  }
}

SqlResult<Value> call_full_text_function(FunctionId id, std::span<const Value> args, const core::CancelToken* cancel) {
  using F = FunctionId;
  switch (id) {
    case F::Strip: return fts::eval_strip(args, cancel);
    case F::Numnode: return fts::eval_numnode(args, cancel);
    case F::Setweight: return fts::eval_setweight(args, cancel);
    case F::TsLexize: return fts::eval_ts_lexize(args, cancel);
    // Both rank functions share one entry; the flag alone tells them apart.
    case F::TsRank: return fts::eval_ts_rank(args, false, cancel);
    case F::TsRankCd: return fts::eval_ts_rank(args, true, cancel);
    case F::TsHeadline: return fts::eval_ts_headline(args, cancel);
    // The five constructors share one entry, which learns the kind from the SQL name. Any other id
    // would land here too, so callers pass only ids that is_full_text_function() accepts.
    default: return fts::eval_fts_constructor(fts::fts_function_kind(scalar_function_name(id)), args, cancel);
  }
}

SqlResult<Value> eval_full_text_match(const Value& left, const Value& right, const core::CancelToken* cancel) {
  return fts::eval_full_text_match(left, right, cancel);
}

// The kind of the value is not checked, so the caller must pass a TSVECTOR.
SqlResult<Value> tsvector_length(const Value& v) {
  auto n = fts::tsvector_lexeme_count(v.as_bytes());
  if (!n) return sql_fail(std::move(n.error()));
  return Value::integer(*n);
}

}  // namespace quorvel::sql
