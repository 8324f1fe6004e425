/*
 * Hands the value layer a table of functions that read full-text values and turn a stored TSQUERY
 * back into text.
 */
#include "sql/fts/register.h"

#include "sql/fts/query.h"
#include "sql/fts/values.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

SqlResult<std::string> tsquery_to_text(std::span<const std::uint8_t> bytes, const core::CancelToken* cancel) {
  auto tree = fts::decode_tsquery_interruptible(bytes, cancel);
  if (!tree) return sql_fail(std::move(tree.error()));
  return fts::render_tsquery_text_interruptible(**tree, cancel);
}

constexpr FullTextSeam kSeam{&fts::read_lexeme_entry, &tsquery_to_text, &fts::read_tsvector_input,
                              &fts::read_tsquery_input};

}  // namespace

// kSeam has static storage, so the registered pointer stays valid after this returns.
void register_full_text_values() noexcept { register_full_text_seam(&kSeam); }

}  // namespace quorvel::sql
