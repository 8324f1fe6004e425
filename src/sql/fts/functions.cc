/*
 * Evaluates the text search SQL functions on argument values that are already computed. The eval_
 * functions check argument count, NULLs and types, then pass text or encoded bytes to the helpers
 * that do the work. Functions that change a TSVECTOR never edit its bytes: they walk the entries
 * and feed them to a new TsVectorBuilder, whose finish produces the result. The cancel token is
 * handed down through these steps, and an interrupt comes back as an ordinary error.
 */
#include "sql/fts/functions.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "sql/fts/match.h"
#include "sql/fts/query.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/values.h"

namespace quorvel::sql::fts {

namespace {

// Indexed by the kind number from fts_function_kind, so the order here, the numbers there and the
// switch in eval_fts_constructor must change together.
constexpr std::string_view kConstructorNames[] = {"to_tsvector", "to_tsquery", "plainto_tsquery", "phraseto_tsquery",
                                                  "websearch_to_tsquery"};

std::string type_name(const Value& v) { return value_data_type(v).to_string(); }

SqlError mismatch(const char* expected, const Value& got) { return SqlError::type_mismatch(expected, type_name(got)); }

SqlStatus check_count(std::string_view name, std::size_t count, std::size_t n) {
  if (count == n) return {};
  return fail_invalid(std::string(name) + " requires " + std::to_string(n) + " argument(s), got " +
                      std::to_string(count));
}

bool any_null(std::span<const Value> args) {
  for (const Value& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}


// The entry again with every position at weight `weight` (or its own weight
// when `weight` is above 3).
SqlStatus readd_entry(TsVectorBuilder& b, const LexemeEntry& e, std::uint8_t weight) {
  const std::string_view lex = as_view(e.lexeme);
  // A lexeme without positions has to be added explicitly; the loop below would run zero times and
  // drop it from the result.
  if (e.positions.empty()) return b.add_lexeme(lex);
  for (std::uint16_t w : e.positions) {
    // Each stored position carries its own weight, and any value above 3 means keep it. Callers
    // pass 0xFF for that, as 0 to 3 are real weights.
    const std::uint8_t code = weight > 3 ? weight_of(w) : weight;
    if (auto s = b.add_position(lex, position_of(w), code); !s) return s;
  }
  return {};
}

}  // namespace

std::uint8_t fts_function_kind(std::string_view upper_name) noexcept {
  if (upper_name == "TO_TSVECTOR") return 0;
  if (upper_name == "TO_TSQUERY") return 1;
  if (upper_name == "PLAINTO_TSQUERY") return 2;
  if (upper_name == "PHRASETO_TSQUERY") return 3;
  if (upper_name == "WEBSEARCH_TO_TSQUERY") return 4;
  return kNotFtsConstructor;
}

SqlResult<FtsConfig> parse_fts_config(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // Only ASCII letters are changed, independent of locale, and other bytes pass through. The
    // error below therefore shows the lowered name.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "simple") return FtsConfig::Simple;
  if (lower == "english" || lower == "pg_catalog.english") return FtsConfig::English;
  return sql_fail(SqlError::unsupported("unknown text search configuration: " + lower));
}

SqlResult<Value> eval_fts_constructor(std::uint8_t kind, std::span<const Value> args, const core::CancelToken* cancel) {
  // Must come before kConstructorNames is indexed, as kNotFtsConstructor is 255 and the table ends
  // at 4.
  if (kind > 4) return sql_fail(SqlError::unsupported("scalar function: unknown full-text constructor"));
  if (args.size() != 1 && args.size() != 2) {
    return fail_invalid(std::string(kConstructorNames[kind]) + " requires 1 or 2 arguments");
  }
  // NULL is tested before types, so a NULL document gives NULL even when the configuration
  // argument is not TEXT.
  if (any_null(args)) return Value::null();
  if (args.size() == 2 && !args[0].is(ValueKind::Text)) return sql_fail(mismatch("TEXT (config)", args[0]));
  // The document is the last argument in both forms; with one argument the configuration stays
  // English.
  const Value& doc = args.back();
  if (!doc.is(ValueKind::Text)) return sql_fail(mismatch("TEXT", doc));
  FtsConfig config = FtsConfig::English;
  if (args.size() == 2) {
    auto c = parse_fts_config(args[0].as_text());
    if (!c) return sql_fail(std::move(c.error()));
    config = *c;
  }
  const std::string_view text = doc.as_text();
  switch (kind) {
    case 0: return text_to_tsvector(config, text, cancel);
    case 1: return text_to_tsquery(config, text, cancel);
    case 2: return text_to_plain_tsquery(config, text, cancel);
    case 3: return text_to_phrase_tsquery(config, text, cancel);
    // Only kind 4 arrives here, larger kinds having been refused at the top.
    default: return text_to_websearch_tsquery(config, text, cancel);
  }
}

SqlResult<Value> eval_strip(std::span<const Value> args, const core::CancelToken* cancel) {
  if (auto s = check_count("strip", args.size(), 1); !s) return sql_fail(std::move(s.error()));
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) return sql_fail(mismatch("TSVECTOR", args[0]));
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  TsVectorBuilder b;
  // Adding just the lexeme, without its positions, is what strips them, and the weights go too
  // because they are stored in the positions.
  auto s = for_each_tsvector_entry(args[0].as_bytes(), cancel, [&](const LexemeEntry& e) { return b.add_lexeme(as_view(e.lexeme)); });
  if (!s) return sql_fail(std::move(s.error()));
  return std::move(b).finish(cancel);
}

SqlResult<Value> setweight_all(std::span<const std::uint8_t> tsv, std::uint8_t weight,
                               const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  TsVectorBuilder b;
  // Positions stay where they were and only their weight is replaced; lexemes without positions
  // have no weight to set and come through unchanged.
  auto s = for_each_tsvector_entry(tsv, cancel, [&](const LexemeEntry& e) { return readd_entry(b, e, weight); });
  if (!s) return sql_fail(std::move(s.error()));
  return std::move(b).finish(cancel);
}

SqlResult<Value> setweight_listed(std::span<const std::uint8_t> tsv, std::uint8_t weight,
                                  std::span<const Value> lexemes, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  // The set holds views into the text of `lexemes`, which must stay alive until the walk below
  // ends. Matching is on exact bytes, with no normalization of the listed words.
  std::unordered_set<std::string_view> listed;
  for (const Value& v : lexemes) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    // A NULL element matches nothing and is skipped, whereas eval_setweight returns NULL when the
    // whole array is NULL.
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Text)) return sql_fail(mismatch("TEXT[]", v));
    listed.insert(v.as_text());
  }
  TsVectorBuilder b;
  auto s = for_each_tsvector_entry(tsv, cancel, [&](const LexemeEntry& e) {
    // With only cat listed and weight 3, the positions of cat become 3, while dog gets 0xFF and
    // keeps the weights it had.
    return readd_entry(b, e, listed.contains(as_view(e.lexeme)) ? weight : std::uint8_t{0xFF});
  });
  if (!s) return sql_fail(std::move(s.error()));
  return std::move(b).finish(cancel);
}

SqlResult<Value> eval_setweight(std::span<const Value> args, const core::CancelToken* cancel) {
  if (args.size() != 2 && args.size() != 3) {
    // The count is neither 2 nor 3 here, so checking it against 2 is bound to fail and there is an
    // error to read.
    return sql_fail(check_count("setweight", args.size(), 2).error());
  }
  if (any_null(args)) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) return sql_fail(mismatch("TSVECTOR", args[0]));
  if (!args[1].is(ValueKind::Text)) return sql_fail(mismatch("TEXT", args[1]));
  const std::string_view w = args[1].as_text();
  // Stays -1 unless the text is exactly one letter from A to D in either case. A maps to the
  // highest code, 3, and D to 0, so b gives 2.
  int code = -1;
  if (w.size() == 1) {
    switch (w[0]) {
      case 'A': case 'a': code = 3; break;
      case 'B': case 'b': code = 2; break;
      case 'C': case 'c': code = 1; break;
      case 'D': case 'd': code = 0; break;
      default: break;
    }
  }
  if (code < 0) {
    // The message reports the first byte as a number: x gives 120 and an empty string gives 0. The
    // cast to unsigned char keeps bytes above 127 from turning negative.
    const unsigned first = w.empty() ? 0u : static_cast<unsigned char>(w[0]);
    return fail_invalid("unrecognized weight: " + std::to_string(first));
  }
  const auto weight = static_cast<std::uint8_t>(code);
  if (args.size() == 2) {
    return setweight_all(args[0].as_bytes(), weight, cancel);
  }
  if (!args[2].is(ValueKind::Array)) return sql_fail(mismatch("TEXT[]", args[2]));
  return setweight_listed(args[0].as_bytes(), weight, args[2].as_array(), cancel);
}

SqlResult<std::size_t> count_tsquery_nodes_interruptible(const TsQueryNode& tree, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  // An explicit stack replaces recursion, so a deeply nested query cannot exhaust the call stack.
  // Visiting order does not affect the count: a root with two leaves is popped first, then each
  // leaf, giving 3.
  std::vector<const TsQueryNode*> stack{&tree};
  std::size_t n = 0;
  while (!stack.empty()) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    const TsQueryNode* node = stack.back();
    stack.pop_back();
    ++n;
    if (node->left) stack.push_back(node->left.get());
    if (node->right) stack.push_back(node->right.get());
  }
  return n;
}

// Reads the result without testing it, which relies on a null token never reporting an interrupt.
std::size_t count_tsquery_nodes(const TsQueryNode& tree) { return *count_tsquery_nodes_interruptible(tree, nullptr); }

SqlResult<Value> eval_numnode(std::span<const Value> args, const core::CancelToken* cancel) {
  if (auto s = check_count("numnode", args.size(), 1); !s) return sql_fail(std::move(s.error()));
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsQuery)) return sql_fail(mismatch("TSQUERY", args[0]));
  // The query has to be decoded into a tree first, because the count is taken over nodes,
  // operators as well as lexemes.
  auto tree = decode_tsquery_interruptible(args[0].as_bytes(), cancel);
  if (!tree) return sql_fail(std::move(tree.error()));
  auto n = count_tsquery_nodes_interruptible(**tree, cancel);
  if (!n) return sql_fail(std::move(n.error()));
  return Value::integer(static_cast<std::int64_t>(*n));
}

std::optional<std::string> lexize_word(FtsConfig config, std::string_view word) { return normalize_word(config, word); }

SqlResult<Value> eval_ts_lexize(std::span<const Value> args, const core::CancelToken* cancel) {
  if (args.size() != 2) return fail_invalid("ts_lexize requires 2 arguments (config, word)");
  if (any_null(args)) return Value::null();
  if (!args[0].is(ValueKind::Text)) return sql_fail(mismatch("TEXT (config)", args[0]));
  auto config = parse_fts_config(args[0].as_text());
  if (!config) return sql_fail(std::move(config.error()));
  if (!args[1].is(ValueKind::Text)) return sql_fail(mismatch("TEXT (word)", args[1]));
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  auto word = lexize_word(*config, args[1].as_text());
  // lexize_word takes no token, so cancellation is checked on both sides of it; an interrupt
  // during the call is reported here instead of a result.
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  // A word that normalizes to nothing becomes SQL NULL, not an empty string.
  if (!word) return Value::null();
  return Value::text(std::move(*word));
}

SqlResult<Value> concat_tsvectors(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                  const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  // Both operands are checked for length before either is read, so a short right side fails before
  // any work is done on the left.
  if (left.empty() || right.empty()) return fail_invalid("empty tsvector");
  if (left.size() < 5 || right.size() < 5) return fail_invalid("truncated tsvector header");
  TsVectorBuilder b;
  // 0xFF makes readd_entry keep every position's own weight from both sides.
  auto add = [&](const LexemeEntry& e) { return readd_entry(b, e, 0xFF); };
  if (auto s = for_each_tsvector_entry(left, cancel, add); !s) return sql_fail(std::move(s.error()));
  if (auto s = for_each_tsvector_entry(right, cancel, add); !s) return sql_fail(std::move(s.error()));
  return std::move(b).finish(cancel);
}

SqlResult<std::int64_t> tsvector_lexeme_count(std::span<const std::uint8_t> tsv) {
  auto reader = TsVectorReader::open(tsv);
  if (!reader) return sql_fail(std::move(reader.error()));
  return static_cast<std::int64_t>(reader->count());
}

SqlResult<Value> eval_full_text_match(const Value& left, const Value& right, const core::CancelToken* cancel) {
  if (left.is_null() || right.is_null()) return Value::null();
  const ValueKind lk = left.kind(), rk = right.kind();
  const bool doc_ok = lk == ValueKind::Text || lk == ValueKind::TsVector;
  const bool query_ok = rk == ValueKind::Text || rk == ValueKind::TsQuery;
  // The reversed form is handled first with its operands swapped, since match_tsquery takes the
  // document before the query. It applies only to this exact pair: TSQUERY @@ TEXT and TEXT @@
  // TSVECTOR fall through to the mismatch.
  if (lk == ValueKind::TsQuery && rk == ValueKind::TsVector) {
    auto m = match_tsquery(right.as_bytes(), left.as_bytes(), cancel);
    if (!m) return sql_fail(std::move(m.error()));
    return Value::boolean(*m);
  }
  if (!doc_ok || !query_ok) {
    return sql_fail(SqlError::type_mismatch("JSONB @@ text, tsvector @@ tsquery",
                                            type_name(left) + " @@ " + type_name(right)));
  }
  // Working copies, because a TEXT side is replaced by its converted value while the parameters
  // are const. For TEXT @@ TEXT both conversions run, each with the English configuration, so that
  // words on the two sides are normalized alike.
  Value doc = left, query = right;
  if (lk == ValueKind::Text) {
    auto v = text_to_tsvector(FtsConfig::English, left.as_text(), cancel);
    if (!v) return v;
    doc = std::move(*v);
  }
  if (rk == ValueKind::Text) {
    auto q = text_to_plain_tsquery(FtsConfig::English, right.as_text(), cancel);
    if (!q) return q;
    query = std::move(*q);
  }
  auto m = match_tsquery(doc.as_bytes(), query.as_bytes(), cancel);
  if (!m) return sql_fail(std::move(m.error()));
  return Value::boolean(*m);
}

}  // namespace quorvel::sql::fts
