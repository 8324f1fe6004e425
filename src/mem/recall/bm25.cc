#include "mem/recall/bm25.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "crypto/secure.h"
#include "mem/core/statement.h"
#include "sql/fts/tokenizer.h"

namespace quorvel::mem {

namespace {

constexpr std::size_t kTokensPerPoll = 64;
// Candidates counted together on one pool thread.
constexpr std::size_t kCandidatesPerSlice = 256;

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that join the letters or digits on both sides of them into one
// word. '_' and, in ICU's rules, '@' join wherever they stand.
bool is_ascii_joiner(char c) noexcept { return c == '.' || c == ',' || c == ';' || c == ':' || c == '\''; }

// The words of a plain ASCII text without a word-break iterator: when no
// joining character stands between letters or digits, every other character
// breaks words on both sides, so the words are the maximal runs of letters
// and digits, exactly as UAX #29 segments them. False leaves `out` to the
// full segmenter.
bool ascii_words(std::string_view text, std::vector<sql::fts::WordSpan>& out) {
  out.clear();
  const std::size_t n = text.size();
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (is_ascii_alnum(c)) {
      if (!in_word) start = i, in_word = true;
      continue;
    }
    if (c == '_' || c == '@' || (is_ascii_joiner(c) && in_word && i + 1 < n && is_ascii_alnum(text[i + 1]))) return false;
    if (in_word) out.push_back({start, i - start}), in_word = false;
  }
  if (in_word) out.push_back({start, n - start});
  return true;
}

// The segmenter only fails when ICU cannot give a word-break iterator.
MemStatus words_into(std::string_view text, std::vector<sql::fts::WordSpan>& out) {
  if (ascii_words(text, out)) return {};
  auto words = sql::fts::split_words(text, nullptr);
  if (!words) return fail_sql(std::move(words.error()));
  out = std::move(*words);
  return {};
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-cases one word into `out` (reused across words): ASCII by table,
// anything else by the full Unicode mapping.
void lower_into(std::string_view word, std::string& out) {
  if (is_ascii(word)) {
    out.assign(word);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  std::string lowered = sql::fts::lowercase_string(word);
  out.assign(lowered);
  wipe_string(lowered);
}

}  // namespace

QueryTerms::~QueryTerms() {
  for (std::string& t : terms_) wipe_string(t);
}

MemResult<QueryTerms> keyword_query_terms(const std::optional<std::string>& text) {
  if (!text) return QueryTerms{};
  std::vector<sql::fts::WordSpan> words;
  if (auto r = words_into(*text, words); !r) return mem_fail(std::move(r.error()));
  std::vector<std::string> terms;
  terms.reserve(words.size());
  for (const sql::fts::WordSpan& w : words) {
    std::string t;
    lower_into(std::string_view(*text).substr(w.offset, w.length), t);
    terms.push_back(std::move(t));
  }
  std::sort(terms.begin(), terms.end());
  auto last = std::unique(terms.begin(), terms.end());
  for (auto it = last; it != terms.end(); ++it) wipe_string(*it);
  terms.erase(last, terms.end());
  return QueryTerms(std::move(terms));
}

MemStatus score_keywords_bm25(std::span<RecallCandidate> candidates, const QueryTerms& query,
                              const core::CancelToken* cancel) {
  const std::span<const std::string> terms = query.terms();
  if (candidates.empty() || terms.empty()) return {};
  std::unordered_map<std::string_view, std::uint32_t> term_index;
  term_index.reserve(terms.size());
  for (std::uint32_t i = 0; i < terms.size(); ++i) term_index.emplace(terms[i], i);
  // Lower-casing keeps an ASCII word's length, so an ASCII word is compared,
  // lower-cased byte by byte and without a copy, with the few terms of its
  // length only; one of a length no term has is counted and passed over.
  std::vector<std::vector<std::uint32_t>> terms_of_length;
  for (std::uint32_t i = 0; i < terms.size(); ++i) {
    if (terms[i].size() >= terms_of_length.size()) terms_of_length.resize(terms[i].size() + 1);
    terms_of_length[terms[i].size()].push_back(i);
  }
  constexpr std::size_t kComparedTerms = 8;  // more of one length are looked up by hash
  auto ascii_match = [&](std::string_view word, std::uint32_t& term) {
    if (word.size() >= terms_of_length.size()) return false;
    for (std::uint32_t t : terms_of_length[word.size()]) {
      const std::string& x = terms[t];
      std::size_t j = 0;
      for (; j < word.size(); ++j) {
        char c = word[j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != x[j]) break;
      }
      if (j == word.size()) {
        term = t;
        return true;
      }
    }
    return false;
  };

  // Per candidate, the (term, count) pairs of the terms it holds, flat per
  // slice of candidates, and its length. Candidates are counted apart, so
  // slices run on the pool; everything summed over candidates is summed
  // afterwards, in candidate order.
  struct TermCount {
    std::uint32_t term;
    std::uint64_t count;
  };
  struct Slice {
    std::vector<TermCount> counts;
    std::vector<std::size_t> ends;  // per candidate, the end of its pairs in `counts`
    MemStatus status;
  };
  const std::size_t slices = (candidates.size() + kCandidatesPerSlice - 1) / kCandidatesPerSlice;
  std::vector<Slice> counted(slices);
  std::vector<float> lengths(candidates.size());
  auto count_slice = [&](std::size_t s) {
    Slice& out = counted[s];
    const std::size_t from = s * kCandidatesPerSlice, to = std::min(candidates.size(), from + kCandidatesPerSlice);
    out.ends.reserve(to - from);
    std::vector<std::uint32_t> matched;
    std::vector<sql::fts::WordSpan> words;
    std::string token;
    struct WipeToken {
      std::string& t;
      ~WipeToken() { wipe_string(t); }
    } wipe_token{token};
    for (std::size_t i = from; i < to; ++i) {
      const RecallCandidate& c = candidates[i];
      if (auto r = check_cancel(cancel); !r) return void(out.status = r);
      if (auto r = words_into(c.text, words); !r) return void(out.status = r);
      matched.clear();
      for (std::size_t n = 0; n < words.size(); ++n) {
        if (n % kTokensPerPoll == 0)
          if (auto r = check_cancel(cancel); !r) return void(out.status = r);
        const sql::fts::WordSpan& w = words[n];
        const std::string_view word = std::string_view(c.text).substr(w.offset, w.length);
        if (is_ascii(word) &&
            (word.size() >= terms_of_length.size() || terms_of_length[word.size()].size() <= kComparedTerms)) {
          if (std::uint32_t t; ascii_match(word, t)) matched.push_back(t);
          continue;
        }
        lower_into(word, token);
        if (auto it = term_index.find(token); it != term_index.end()) matched.push_back(it->second);
        crypto::zeroize_bytes(token.data(), token.size());
      }
      std::sort(matched.begin(), matched.end());
      for (std::size_t a = 0; a < matched.size();) {
        std::size_t b = a;
        while (b < matched.size() && matched[b] == matched[a]) ++b;
        out.counts.push_back({matched[a], b - a});
        a = b;
      }
      out.ends.push_back(out.counts.size());
      lengths[i] = static_cast<float>(words.size());
    }
  };
  if (slices < 2) {
    count_slice(0);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slices, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) count_slice(s);
    });
  }
  for (const Slice& slice : counted)
    if (!slice.status) return slice.status;

  const float n = static_cast<float>(candidates.size());
  float total = 0.0f;
  for (float dl : lengths) total += dl;
  const float avgdl = std::max(total / n, 1.0f);

  std::vector<std::uint64_t> df(terms.size(), 0);
  for (const Slice& slice : counted)
    for (const TermCount& tc : slice.counts) ++df[tc.term];
  std::vector<float> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (auto r = check_cancel(cancel); !r) return r;
    const float d = static_cast<float>(df[t]);
    idf[t] = std::log(1.0f + (n - d + 0.5f) / (d + 0.5f));
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto r = check_cancel(cancel); !r) return r;
    const Slice& slice = counted[i / kCandidatesPerSlice];
    const std::size_t at = i % kCandidatesPerSlice;
    float score = 0.0f;
    const float norm = 1.2f * (0.25f + 0.75f * lengths[i] / avgdl);
    // Pairs are in term order, the order the sum runs in.
    for (std::size_t p = at == 0 ? 0 : slice.ends[at - 1]; p < slice.ends[at]; ++p) {
      const float tf = static_cast<float>(slice.counts[p].count);
      score += idf[slice.counts[p].term] * (tf * 2.2f) / (tf + norm);
    }
    candidates[i].keyword_score = score;
  }
  return {};
}

}  // namespace quorvel::mem
