#pragma once
// The keyword signal of recall: BM25 (k1 1.2, b 0.75) of each candidate's
// text against the query's words, with every collection statistic taken
// from the candidate pool itself. Words are the Unicode (UAX #29) word
// segments holding a letter or digit, fully lower-cased; no normalisation,
// stemming or stop words. Texts may be decrypted plaintext, so every
// transient copy is wiped before it is released.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"

namespace quorvel::mem {

// Distinct lower-cased query words, ascending by bytes; wiped when dropped.
class QueryTerms {
 public:
  QueryTerms() = default;
  explicit QueryTerms(std::vector<std::string> terms) : terms_(std::move(terms)) {}
  QueryTerms(QueryTerms&&) noexcept = default;
  QueryTerms& operator=(QueryTerms&&) noexcept = default;
  ~QueryTerms();

  std::span<const std::string> terms() const noexcept { return terms_; }
  bool empty() const noexcept { return terms_.empty(); }

 private:
  std::vector<std::string> terms_;
};

// No text gives no terms.
MemResult<QueryTerms> keyword_query_terms(const std::optional<std::string>& text);

// Sets every candidate's keyword_score (left as is when there are no
// candidates or no terms). A cancelled call may have set some scores.
MemStatus score_keywords_bm25(std::span<RecallCandidate> candidates, const QueryTerms& terms,
                              const core::CancelToken* cancel);

}  // namespace quorvel::mem
