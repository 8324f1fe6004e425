#pragma once
// TSQUERY constructors: the to_tsquery syntax, plain text ANDed, phrases, and
// web-search lines.
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/fts/values.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql::fts {

// The to_tsquery parser: the tree before normalisation.
SqlResult<TsQueryTree> parse_tsquery_text(std::string_view text, const core::CancelToken* cancel);
// A TSQUERY from the text `tsquery_input_text` writes, and from that text
// alone: lexemes as written (not normalised), quotes inside doubled.
SqlResult<Value> read_tsquery_input(std::string_view text);
// Rebuilds the tree with every lexeme normalised under the configuration.
SqlResult<TsQueryTree> normalize_tsquery_lexemes(TsQueryTree tree, FtsConfig config, const core::CancelToken* cancel);
// Pairwise reduction under And or Or; none for an empty list.
TsQueryTree reduce_query_nodes(std::vector<TsQueryTree> trees, TsQueryNode::Kind op);

SqlResult<Value> text_to_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel);
SqlResult<Value> text_to_plain_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel);
SqlResult<Value> text_to_phrase_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel);
SqlResult<Value> text_to_websearch_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel);

// The trees behind the last three, before encoding.
SqlResult<TsQueryTree> plain_tsquery_tree(FtsConfig config, std::string_view text, const core::CancelToken* cancel);
SqlResult<TsQueryTree> phrase_tsquery_tree(FtsConfig config, std::string_view text, const core::CancelToken* cancel);

}  // namespace quorvel::sql::fts
