// ts_headline: the whole document with matching words marked.
#include <algorithm>
#include <string>

#include "sql/fts/functions.h"
#include "sql/fts/tokenizer.h"

namespace quorvel::sql::fts {

namespace {

// The polarity flips at each Not, so a lexeme under two of them counts as positive again: `a & !b`
// gives only a, while `!(a & !b)` gives only b. Phrase, And and Or nodes all take the default
// branch, which needs both children set.
void collect(const TsQueryNode& n, bool positive, std::vector<std::string>& out) {
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      if (positive) out.push_back(n.text);
      return;
    case TsQueryNode::Kind::Not: collect(*n.left, !positive, out); return;
    default:
      collect(*n.left, positive, out);
      collect(*n.right, positive, out);
  }
}

}  // namespace

// Lexemes come in left-to-right query order, and one named twice in the query is listed twice.
std::vector<std::string> collect_positive_lexemes(const TsQueryNode& tree) {
  std::vector<std::string> out;
  collect(tree, true, out);
  return out;
}

SqlResult<Value> headline_text(FtsConfig config, std::string_view document, std::span<const std::uint8_t> tsquery,
                               const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  auto query = decode_tsquery_interruptible(tsquery, cancel);
  if (!query) return sql_fail(std::move(query.error()));
  const std::vector<std::string> positive = collect_positive_lexemes(**query);
  auto words = split_words(document, cancel);
  if (!words) return sql_fail(std::move(words.error()));
  // Compares whole strings against a plain list, so the cost per word grows with the number of
  // positive lexemes.
  auto is_positive = [&](std::string_view s) {
    return std::find(positive.begin(), positive.end(), s) != positive.end();
  };
  std::string out;
  // Offset of the first document byte not yet written to `out`. This needs the word spans to come
  // in ascending order without overlap.
  std::size_t copied = 0;
  if (!positive.empty()) {
    for (const WordSpan& w : *words) {
      const std::string_view word = document.substr(w.offset, w.length);
      const std::string lower = lowercase_string(word);
      const auto lexeme = normalize_word(config, lower);
      // A query lexeme may be stored normalized or just as it was typed, so both the normalized
      // and the lowercased word are tried. A word that normalizes to nothing is left unmarked.
      if (!lexeme || !(is_positive(*lexeme) || is_positive(lower))) continue;
      // Copies the gap before the word, then the word in its original spelling. In "The cats sat"
      // with "cats" matching, the gap is bytes 0 to 3, and `copied` moves to 8.
      out.append(document.substr(copied, w.offset - copied));
      out += "<b>";
      out.append(word);
      out += "</b>";
      copied = w.offset + w.length;
    }
  }
  // Writes the tail after the last mark. With no match `copied` is still 0, so the document comes
  // out unchanged.
  out.append(document.substr(copied));
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return Value::text(std::move(out));
}

SqlResult<Value> eval_ts_headline(std::span<const Value> args, const core::CancelToken* cancel) {
  if (args.size() < 2 || args.size() > 4) return fail_invalid("ts_headline requires 2 to 4 arguments");
  // Nulls are looked at before any type, so a null argument gives NULL even beside one of the
  // wrong type.
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].is_null()) return Value::null();
  }
  FtsConfig config = FtsConfig::English;
  const Value* doc = &args[0];
  const Value* query = &args[1];
  // With two arguments they are document and query; from three on, the first is the configuration
  // and the other two move up by one.
  if (args.size() >= 3) {
    if (!args[0].is(ValueKind::Text)) {
      return sql_fail(SqlError::type_mismatch("TEXT (config)", value_data_type(args[0]).to_string()));
    }
    auto c = parse_fts_config(args[0].as_text());
    if (!c) return sql_fail(std::move(c.error()));
    config = *c;
    doc = &args[1];
    query = &args[2];
  }
  if (!doc->is(ValueKind::Text)) return sql_fail(SqlError::type_mismatch("TEXT", "non-text"));
  if (!query->is(ValueKind::TsQuery)) return sql_fail(SqlError::type_mismatch("TSQUERY", "non-tsquery"));
  return headline_text(config, doc->as_text(), query->as_bytes(), cancel);
}

}  // namespace quorvel::sql::fts
