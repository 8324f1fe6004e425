/*
 * Builds full-text query trees from text and encodes them as TSQUERY values. One route is a
 * recursive descent parser for the operator syntax, which leaves lexemes as written; a separate
 * pass then normalizes them where the caller wants that. The plain, phrase and web-search routes
 * take ordinary text, drop words without a lexeme, and join the rest with And, Phrase or a mix of
 * operators. Limits on depth, node count and lexeme size are applied while trees are built, since
 * later steps walk those trees recursively.
 */
#include "sql/fts/query.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "sql/fts/tokenizer.h"

namespace quorvel::sql::fts {

namespace {

using Kind = TsQueryNode::Kind;

SqlError empty_query() { return SqlError::invalid_value("tsquery would be empty (input had only stop-words?)"); }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A subtree together with its height, where a lexeme counts as 1. Carrying the height up lets a
// parent check the depth limit without walking the subtree again.
struct Parsed {
  TsQueryTree tree;
  int height = 0;
};

// Recursive descent over the query syntax; nesting is bounded by the limit
// on open parentheses and "!" operators, so the recursion is too.
class Parser {
 public:
  // `escapes`: inside a quoted lexeme a doubled quote is a quote and a
  // backslash takes the next character as it is (the form a cast reads).
  Parser(std::string_view text, const core::CancelToken* cancel, bool escapes = false)
      : text_(text), check_(cancel), escapes_(escapes) {}

  // The whole text must be used up. In `a b` the grammar ends after a, and the remaining "b" is
  // reported as trailing input; a stray closing parenthesis ends the same way.
  SqlResult<TsQueryTree> parse() {
    if (auto c = check_.poll(); !c) return sql_fail(std::move(c.error()));
    auto e = or_level();
    if (!e) return sql_fail(std::move(e.error()));
    if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
    if (pos_ < text_.size()) {
      return fail_invalid("unexpected trailing input in tsquery: " + std::string(text_.substr(pos_)));
    }
    return std::move(e->tree);
  }

 private:
  SqlStatus skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (auto c = check_.step(); !c) return c;
      ++pos_;
    }
    return {};
  }

  // Called for each node that is made, lexemes and operators alike, so `nodes_` bounds the size of
  // the tree.
  SqlStatus count_node() {
    if (auto c = check_.step(); !c) return c;
    if (++nodes_ > kMaxQueryNodes) return sql_fail(query_too_complex());
    return {};
  }

  SqlResult<Parsed> combine(Kind kind, Parsed l, Parsed r, std::uint16_t distance) {
    // One level above the taller side: heights 2 and 1 give 3. The limit is tested before the node
    // is built.
    const int h = 1 + std::max(l.height, r.height);
    if (h > kMaxQueryDepth) return sql_fail(query_too_complex());
    if (auto s = count_node(); !s) return sql_fail(std::move(s.error()));
    return Parsed{TsQueryNode::binary(kind, std::move(l.tree), std::move(r.tree), distance), h};
  }

  // Counts parentheses and "!" operators that are still open. The height cannot bound this
  // recursion, because it is known only once the inner call has returned. A failed parse does not
  // count back down, which does no harm as the parser stops there.
  SqlStatus open_nesting() {
    if (++nesting_ > kMaxQueryDepth) return sql_fail(query_too_complex());
    return {};
  }

  // Left-associative chain of `op` over operands read by `next`.
  template <class Next>
  SqlResult<Parsed> chain(char op, Kind kind, Next next) {
    // Each new operator takes the tree so far as its left side, so `a | b | c` becomes `(a | b) |
    // c`.
    auto left = (this->*next)();
    if (!left) return left;
    int count = 0;
    for (;;) {
      if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
      if (pos_ >= text_.size() || text_[pos_] != op) return left;
      ++pos_;
      // Every operator in the chain adds at least one level, so a chain this long would exceed the
      // height limit anyway. Counting stops it before the next operand is read.
      if (++count >= kMaxQueryDepth) return sql_fail(query_too_complex());
      auto right = (this->*next)();
      if (!right) return right;
      left = combine(kind, std::move(*left), std::move(*right), 0);
      if (!left) return left;
    }
  }

  // Precedence comes from which level calls which: Or is loosest, then And, then "!", and the
  // phrase operator binds tightest. `a | b & c` is read as `a | (b & c)`.
  SqlResult<Parsed> or_level() { return chain('|', Kind::Or, &Parser::and_level); }
  SqlResult<Parsed> and_level() { return chain('&', Kind::And, &Parser::not_level); }

  SqlResult<Parsed> not_level() {
    if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
    if (pos_ < text_.size() && text_[pos_] == '!') {
      ++pos_;
      if (auto s = open_nesting(); !s) return sql_fail(std::move(s.error()));
      // Calls itself, so `!!a` is accepted, and the operand reaches as far as a phrase chain: `!a
      // <-> b` means `!(a <-> b)`.
      auto child = not_level();
      if (!child) return child;
      --nesting_;
      const int h = child->height + 1;
      if (h > kMaxQueryDepth) return sql_fail(query_too_complex());
      if (auto s = count_node(); !s) return sql_fail(std::move(s.error()));
      return Parsed{TsQueryNode::negate(std::move(child->tree)), h};
    }
    return phrase_chain();
  }

  // The operands are read by primary, which does not know "!", so `a <-> !b` is an error unless
  // the negation is put in parentheses. Chains group to the left, as with the other operators.
  SqlResult<Parsed> phrase_chain() {
    auto left = primary();
    if (!left) return left;
    int count = 0;
    for (;;) {
      if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
      if (pos_ >= text_.size() || text_[pos_] != '<') return left;
      ++pos_;
      auto distance = phrase_operator();
      if (!distance) return sql_fail(std::move(distance.error()));
      if (++count >= kMaxQueryDepth) return sql_fail(query_too_complex());
      auto right = primary();
      if (!right) return right;
      left = combine(Kind::Phrase, std::move(*left), std::move(*right), *distance);
      if (!left) return left;
    }
  }

  // After "<": "->" or digits and ">".
  SqlResult<std::uint16_t> phrase_operator() {
    if (pos_ >= text_.size()) return fail_invalid("expected distance after '<' in phrase op");
    const char c = text_[pos_];
    if (c == '-') {
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
        // Steps over "->"; the "<" was consumed by the caller. The short form means a distance of
        // 1.
        pos_ += 2;
        return std::uint16_t{1};
      }
      return fail_invalid("expected '<->' phrase op");
    }
    if (c < '0' || c > '9') return fail_invalid("expected distance after '<' in phrase op");
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    bool too_big = false;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      // Resetting to 65536 keeps `value` from overflowing however many digits follow. The loop
      // goes on to the last digit so that the message can quote the whole number.
      if (value > 65535) too_big = true, value = 65536;
      ++pos_;
    }
    if (too_big) return fail_invalid("invalid phrase distance: " + std::string(text_.substr(start, pos_ - start)));
    // Zero is refused as well as anything above kMaxPosition, so the narrowing cast at the end
    // loses nothing that passed the earlier test for 65535.
    if (value == 0 || value > kMaxPosition) {
      return fail_invalid(fmt::format("phrase distance {} out of range 1..={}", value, kMaxPosition));
    }
    if (pos_ >= text_.size() || text_[pos_] != '>') return fail_invalid("expected '>' after distance");
    ++pos_;
    return static_cast<std::uint16_t>(value);
  }

  // Reads a parenthesized query or one lexeme with its optional flags. The parenthesis branch goes
  // back to the loosest level, so any operator may stand inside, and it makes no node of its own.
  SqlResult<Parsed> primary() {
    if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      if (auto s = open_nesting(); !s) return sql_fail(std::move(s.error()));
      auto inner = or_level();
      if (!inner) return inner;
      if (auto s = skip_space(); !s) return sql_fail(std::move(s.error()));
      if (pos_ >= text_.size() || text_[pos_] != ')') return fail_invalid("missing closing paren");
      ++pos_;
      --nesting_;
      return inner;
    }
    std::string lexeme;
    if (pos_ < text_.size() && text_[pos_] == '\'' && escapes_) {
      // read_quoted_lexeme is relied on to move `pos_` past the closing quote, as nothing here
      // does so.
      auto quoted = read_quoted_lexeme(text_, pos_);
      if (!quoted) return fail_invalid("unterminated quoted lexeme in tsquery");
      if (quoted->empty()) return fail_invalid("empty lexeme in tsquery");
      lexeme = std::move(*quoted);
    } else if (pos_ < text_.size() && text_[pos_] == '\'') {
      // Without escapes, the lexeme is everything up to the next quote, taken as it is: `'a b'`
      // gives one lexeme with a space in it, and a backslash stands for itself.
      const std::size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return fail_invalid("unterminated quoted lexeme in tsquery");
      if (close == pos_ + 1) return fail_invalid("empty lexeme in tsquery");
      lexeme = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      const std::size_t start = pos_;
      const auto* p = reinterpret_cast<const std::uint8_t*>(text_.data());
      const auto n = static_cast<std::int64_t>(text_.size());
      while (static_cast<std::int64_t>(pos_) < n) {
        std::int64_t i = static_cast<std::int64_t>(pos_);
        UChar32 c;
        // U8_NEXT moves `i`, not `pos_`, and gives a negative value for malformed UTF-8. `pos_`
        // follows only after the character is accepted, so the one that ends the lexeme is left
        // for the caller.
        U8_NEXT(p, i, n, c);
        if (!(c == '_' || (c >= 0 && is_alphanumeric(static_cast<std::uint32_t>(c))))) break;
        pos_ = static_cast<std::size_t>(i);
      }
      // Nothing was read, either because an operator or other character stands here or because the
      // input has ended, as after `a &`.
      if (pos_ == start) return fail_invalid("expected lexeme at: " + std::string(text_.substr(pos_)));
      lexeme = std::string(text_.substr(start, pos_ - start));
    }
    if (lexeme.size() > kMaxLexemeBytes) return sql_fail(lexeme_too_long(lexeme.size()));
    std::uint8_t weights = 0;
    bool prefix = false;
    // Flags may come in any order, and letters add up: `cat:*AB` sets the prefix flag and weights
    // 8 | 4 = 12. The first other character ends them and stays unread. No letters leave the mask
    // at 0, which matching treats as any weight.
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      for (; pos_ < text_.size(); ++pos_) {
        const char c = text_[pos_];
        if (c == '*') prefix = true;
        else if (c == 'A' || c == 'a') weights |= 8;
        else if (c == 'B' || c == 'b') weights |= 4;
        else if (c == 'C' || c == 'c') weights |= 2;
        else if (c == 'D' || c == 'd') weights |= 1;
        else break;
      }
    }
    if (auto s = count_node(); !s) return sql_fail(std::move(s.error()));
    return Parsed{TsQueryNode::lexeme(std::move(lexeme), weights, prefix), 1};
  }

  // Not a copy, so the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
  InterruptCheck check_;
  std::size_t nodes_ = 0;
  int nesting_ = 0;
  bool escapes_ = false;
};

// Rewrites lexemes in place and leaves the shape of the tree alone. It recurses once per level, so
// it relies on the tree's depth having been limited before.
SqlStatus normalize_node(TsQueryNode& n, FtsConfig config, InterruptCheck& check) {
  if (auto c = check.step(); !c) return c;
  if (n.kind != Kind::Lexeme) {
    if (n.left) {
      if (auto s = normalize_node(*n.left, config, check); !s) return s;
    }
    if (n.right) return normalize_node(*n.right, config, check);
    return {};
  }
  auto word = normalize_word(config, n.text);
  // A stop word in written operator syntax is an error and is not dropped, because removing it
  // would leave its operator without an operand.
  if (!word) return fail_invalid("tsquery: lexeme '" + n.text + "' is a stop-word");
  // Measured again, since the normalized form need not have the length that the parser checked.
  if (word->size() > kMaxLexemeBytes) return sql_fail(lexeme_too_long(word->size()));
  n.text = std::move(*word);
  return {};
}

// Kept tokens: neither stop words nor empty.
SqlResult<std::vector<FtsToken>> content_tokens(FtsConfig config, std::string_view text,
                                                const core::CancelToken* cancel) {
  // The tokens that remain keep the positions they had in the full text, which the phrase route
  // uses for its distances.
  auto tokens = tokenize_interruptible(config, text, cancel);
  if (!tokens) return tokens;
  std::vector<FtsToken> kept;
  for (FtsToken& t : *tokens) {
    if (!t.stop && !t.text.empty()) kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace

// Lexemes come back exactly as written; normalize_tsquery_lexemes is the step that applies a
// configuration.
SqlResult<TsQueryTree> parse_tsquery_text(std::string_view text, const core::CancelToken* cancel) {
  return Parser(text, cancel).parse();
}

// Parses with quote escapes on, and neither normalizes the lexemes nor can be interrupted. The
// value is then written out again and has to equal the input byte for byte.
SqlResult<Value> read_tsquery_input(std::string_view text) {
  auto tree = Parser(text, nullptr, true).parse();
  if (!tree) return sql_fail(std::move(tree.error()));
  auto value = tsquery_value(**tree, nullptr);
  if (!value) return value;
  // Only the written form: in another text (the display text of a dump of
  // an earlier build) precedence may group the operators otherwise than
  // the query that was written.
  auto written = tsquery_input_text(value->as_bytes());
  if (!written || *written != text) return fail_invalid("not a tsquery in its written form");
  return value;
}

SqlResult<TsQueryTree> normalize_tsquery_lexemes(TsQueryTree tree, FtsConfig config, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  if (auto s = normalize_node(*tree, config, check); !s) return sql_fail(std::move(s.error()));
  return tree;
}

// Joins neighbours in rounds, which keeps the leaf order and makes the height grow with the
// logarithm of the count. Five leaves shrink to 3, 2 and 1 trees and end at height 4, where a
// chain to the left would reach 5. An empty list gives a null tree, so callers must rule that out
// before using the result.
TsQueryTree reduce_query_nodes(std::vector<TsQueryTree> trees, TsQueryNode::Kind op) {
  if (trees.empty()) return nullptr;
  while (trees.size() > 1) {
    std::vector<TsQueryTree> next;
    next.reserve((trees.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < trees.size(); i += 2) {
      next.push_back(TsQueryNode::binary(op, std::move(trees[i]), std::move(trees[i + 1])));
    }
    // With an odd count the last tree has no partner and moves up to the next round unchanged.
    if (trees.size() % 2 == 1) next.push_back(std::move(trees.back()));
    trees = std::move(next);
  }
  return std::move(trees[0]);
}

// The tree is validated before it is normalized, so the recursive pass works on one that is within
// the limits.
SqlResult<Value> text_to_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto tree = parse_tsquery_text(text, cancel);
  if (!tree) return sql_fail(std::move(tree.error()));
  if (auto v = validate_tsquery(**tree); !v) return sql_fail(std::move(v.error()));
  auto normal = normalize_tsquery_lexemes(std::move(*tree), config, cancel);
  if (!normal) return sql_fail(std::move(normal.error()));
  return tsquery_value(**normal, cancel);
}

SqlResult<TsQueryTree> plain_tsquery_tree(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto kept = content_tokens(config, text, cancel);
  if (!kept) return sql_fail(std::move(kept.error()));
  if (kept->empty()) return sql_fail(empty_query());
  // n lexemes make 2n - 1 nodes.
  if (kept->size() > kMaxQueryNodes / 2) return sql_fail(query_too_complex());
  std::vector<TsQueryTree> leaves;
  leaves.reserve(kept->size());
  for (FtsToken& t : *kept) leaves.push_back(TsQueryNode::lexeme(std::move(t.text)));
  auto tree = reduce_query_nodes(std::move(leaves), Kind::And);
  if (auto v = validate_tsquery(*tree); !v) return sql_fail(std::move(v.error()));
  return tree;
}

SqlResult<Value> text_to_plain_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto tree = plain_tsquery_tree(config, text, cancel);
  if (!tree) return sql_fail(std::move(tree.error()));
  return tsquery_value(**tree, cancel);
}

SqlResult<TsQueryTree> phrase_tsquery_tree(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto kept = content_tokens(config, text, cancel);
  if (!kept) return sql_fail(std::move(kept.error()));
  if (kept->empty()) return sql_fail(empty_query());
  // The tree is a chain to the left that gains one level per lexeme, so n lexemes give height n
  // and the count can be held against the depth limit directly.
  if (kept->size() > static_cast<std::size_t>(kMaxQueryDepth)) return sql_fail(query_too_complex());
  TsQueryTree tree = TsQueryNode::lexeme(std::move((*kept)[0].text));
  for (std::size_t k = 1; k < kept->size(); ++k) {
    // The distance is the gap between token positions, so dropped words still count: kept tokens
    // at positions 1 and 4 are joined with distance 3. The subtraction is done in int so that it
    // may go to zero or below, and the lower bound of 1 then keeps the distance valid.
    const int d = static_cast<int>((*kept)[k].position) - static_cast<int>((*kept)[k - 1].position);
    tree = TsQueryNode::binary(Kind::Phrase, std::move(tree), TsQueryNode::lexeme(std::move((*kept)[k].text)),
                               static_cast<std::uint16_t>(std::max(d, 1)));
  }
  if (auto v = validate_tsquery(*tree); !v) return sql_fail(std::move(v.error()));
  return tree;
}

SqlResult<Value> text_to_phrase_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  auto tree = phrase_tsquery_tree(config, text, cancel);
  if (!tree) return sql_fail(std::move(tree.error()));
  return tsquery_value(**tree, cancel);
}

// Terms next to each other are joined with And into a group, and the word "or" starts a new group;
// Or joins the groups at the end. If normalization leaves the words alone, `cat dog or "big bird"
// -fish` becomes `(cat & dog) | ((big <-> bird) & !fish)`.
SqlResult<Value> text_to_websearch_tsquery(FtsConfig config, std::string_view text, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  std::vector<TsQueryTree> groups;
  std::vector<TsQueryTree> group;
  auto close_group = [&] {
    // An empty group adds nothing, so an "or" at the start, at the end or repeated has no effect.
    if (!group.empty()) groups.push_back(reduce_query_nodes(std::move(group), Kind::And));
    // The vector was moved from, and clearing it puts it in a known state for the next group.
    group.clear();
  };
  auto append = [&](TsQueryTree t, bool negated) -> SqlStatus {
    if (negated) t = TsQueryNode::negate(std::move(t));
    if (auto v = validate_tsquery(*t); !v) return v;
    group.push_back(std::move(t));
    return {};
  };
  std::size_t pos = 0;
  const std::size_t n = text.size();
  for (;;) {
    if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
    while (pos < n && is_space(text[pos])) ++pos;
    if (pos >= n) break;
    bool negated = false;
    // A minus negates only when a term follows directly. The test of the next character also
    // guarantees that `pos` is still inside the text after the step.
    if (text[pos] == '-' && pos + 1 < n && !is_space(text[pos + 1])) {
      negated = true;
      ++pos;
    }
    if (text[pos] == '"') {
      const std::size_t close = text.find('"', pos + 1);
      // A quote that is never closed takes the rest of the text as its phrase.
      const std::size_t end = close == std::string_view::npos ? n : close;
      auto phrase = phrase_tsquery_tree(config, text.substr(pos + 1, end - pos - 1), cancel);
      pos = close == std::string_view::npos ? n : close + 1;
      if (!phrase) {
        // An interrupt has to be told apart from the other errors, or the `continue` below would
        // swallow it and carry on.
        if (phrase.error().is_interrupted()) return sql_fail(std::move(phrase.error()));
        continue;  // a phrase that gives no query is skipped
      }
      if (auto s = append(std::move(*phrase), negated); !s) return sql_fail(std::move(s.error()));
      continue;
    }
    // A plain term runs to the next space, so a quote in its middle does not open a phrase: `a"b
    // c"` is read as the two terms `a"b` and `c"`.
    const std::size_t start = pos;
    while (pos < n && !is_space(text[pos])) ++pos;
    const std::string_view term = text.substr(start, pos - start);
    if (term.size() == 2 && (term[0] == 'o' || term[0] == 'O') && (term[1] == 'r' || term[1] == 'R')) {
      close_group();
      continue;
    }
    auto word = normalize_word(config, term);
    // A word without a lexeme is passed over here, unlike in the operator syntax, where it is an
    // error.
    if (!word) continue;
    if (word->size() > kMaxLexemeBytes) return sql_fail(lexeme_too_long(word->size()));
    if (auto s = append(TsQueryNode::lexeme(std::move(*word)), negated); !s) return sql_fail(std::move(s.error()));
  }
  close_group();
  // Reached when no term gave a lexeme, or the text was blank. Past this point reduce_query_nodes
  // has at least one tree, so its result is not null.
  if (groups.empty()) return sql_fail(empty_query());
  auto tree = reduce_query_nodes(std::move(groups), Kind::Or);
  return tsquery_value(*tree, cancel);
}

}  // namespace quorvel::sql::fts
