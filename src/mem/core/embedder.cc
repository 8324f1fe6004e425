/*
 * Turns text into word-count vectors and word-overlap scores, with no model behind either. Both
 * operations cut text with the same splitter and compare raw bytes, so "Cat" and "cat" are
 * different words to each. Neither touches shared mutable state, so concurrent calls do not
 * interfere.
 */
#include "mem/core/embedder.h"

#include "sql/json/json_ops.h"

namespace quorvel::mem {

namespace {

// Calls f(word) for each piece of `text` between Unicode White_Space
// characters; empty pieces are dropped and nothing else is changed.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  // `start` marks the open word. For "a", two spaces, "b", the second space finds i == start and
  // emits nothing; "b" comes from the check after the loop.
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t n = sql::white_space_len_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) f(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) f(text.substr(start));
}

std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, because a sign-extended byte of 0x80 or above would flip the high bits of `h` too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

EmbedResult<std::vector<Embedding>> MockEmbedder::embed_with_cancel(std::span<const std::string_view> texts,
                                                                    const core::CancelToken* cancel) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    if (core::cancelled(cancel)) return std::unexpected(EmbedError::interrupted());
    Embedding v(dim_, 0.0f);
    // A zero `dim_` would make the modulo divide by zero. Words with equal remainders share a
    // component.
    if (dim_ != 0) for_each_word(text, [&](std::string_view word) { v[fnv1a_64(word) % dim_] += 1.0f; });
    out.push_back(std::move(v));
  }
  if (core::cancelled(cancel)) return std::unexpected(EmbedError::interrupted());
  return out;
}

EmbedResult<std::vector<float>> MockReranker::rerank_with_cancel(std::string_view query,
                                                                 std::span<const std::string_view> passages,
                                                                 const core::CancelToken* cancel) const {
  std::vector<std::string_view> query_words;
  for_each_word(query, [&](std::string_view w) { query_words.push_back(w); });
  std::vector<float> scores;
  scores.reserve(passages.size());
  for (std::string_view passage : passages) {
    if (core::cancelled(cancel)) return std::unexpected(EmbedError::interrupted());
    std::uint64_t hits = 0;
    for_each_word(passage, [&](std::string_view w) {
      for (std::string_view q : query_words)
        if (q.size() == w.size() && q == w) {
          ++hits;
          // Stops a repeated query word from counting twice: query "a a" against passage "a b a"
          // scores 2, not 4.
          break;
        }
    });
    scores.push_back(static_cast<float>(hits));
  }
  if (core::cancelled(cancel)) return std::unexpected(EmbedError::interrupted());
  return scores;
}

}  // namespace quorvel::mem
