#include "sql/fts/index_entries.h"

#include <algorithm>
#include <map>
#include <utility>

#include "sql/fts/tokenizer.h"
#include "sql/fts/values.h"
#include "sql/json/json_ops.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql::fts {

namespace {

using PositionMap = std::map<std::string, std::vector<std::uint16_t>, std::less<>>;

SqlResult<std::vector<InvertedEntry>> fts_entries(const Value& value, std::uint8_t option,
                                                  const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  if (option >= 2) return fail_invalid("unknown FTS config_id: " + std::to_string(option));
  std::vector<InvertedEntry> out;
  if (value.is_null()) return out;
  PositionMap map;
  if (value.is(ValueKind::Text)) {
    auto tokens = tokenize_interruptible(static_cast<FtsConfig>(option), value.as_text(), cancel);
    if (!tokens) return sql_fail(std::move(tokens.error()));
    for (FtsToken& t : *tokens) {
      if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
      if (t.stop || t.text.empty()) continue;
      auto it = map.find(t.text);
      if (it == map.end()) it = map.emplace(std::move(t.text), std::vector<std::uint16_t>()).first;
      it->second.push_back(static_cast<std::uint16_t>(t.position & 0x3FFF));
    }
  } else if (value.is(ValueKind::TsVector)) {
    auto s = for_each_tsvector_entry(value.as_bytes(), cancel, [&](const LexemeEntry& e) -> SqlStatus {
      auto& list = map[std::string(reinterpret_cast<const char*>(e.lexeme.data()), e.lexeme.size())];
      list.insert(list.end(), e.positions.begin(), e.positions.end());
      return {};
    });
    if (!s) return sql_fail(std::move(s.error()));
  } else {
    return sql_fail(SqlError::unsupported("FTS index requires TEXT or TSVECTOR, got " +
                                          value_data_type(value).to_string()));
  }
  InterruptCheck walk(cancel);
  out.reserve(map.size());
  for (auto& [lexeme, list] : map) {
    if (auto c = walk.step(); !c) return sql_fail(std::move(c.error()));
    if (lexeme.size() > kMaxIndexedLexemeBytes) continue;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    InvertedEntry entry{lexeme, {}};
    entry.value.reserve(2 * list.size());
    for (std::uint16_t w : list) {
      entry.value.push_back(static_cast<std::uint8_t>(w & 0xFF));
      entry.value.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    out.push_back(std::move(entry));
  }
  if (auto c = walk.poll(); !c) return sql_fail(std::move(c.error()));
  return out;
}

}  // namespace

SqlResult<std::vector<std::string>> jsonb_gin_keys(const Value& value, std::uint8_t opclass,
                                                   const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  std::vector<std::string> keys;
  if (value.is_null()) return keys;
  sql::InterruptCheck check(cancel);
  auto tree = json_tree_from_value(value, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  auto s = opclass == 0 ? jsonb_ops_keys(*tree, keys, check) : jsonb_path_ops_keys(*tree, 0, keys, check);
  if (!s) return sql_fail(std::move(s.error()));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return keys;
}

SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, std::uint8_t kind, std::uint8_t option,
                                                             const core::CancelToken* cancel) {
  if (kind == kInvertedFts) return fts_entries(value, option, cancel);
  std::vector<InvertedEntry> out;
  if (kind != kInvertedGin) return out;
  auto keys = jsonb_gin_keys(value, option, cancel);
  if (!keys) return sql_fail(std::move(keys.error()));
  InterruptCheck check(cancel);
  out.reserve(keys->size());
  for (std::string& k : *keys) {
    if (auto c = check.step(); !c) return sql_fail(std::move(c.error()));
    out.push_back({std::move(k), {}});
  }
  if (auto c = check.poll(); !c) return sql_fail(std::move(c.error()));
  return out;
}

SqlResult<std::vector<InvertedEntry>> inverted_index_entries(const Value& value, const IndexDef& index,
                                                             const core::CancelToken* cancel) {
  switch (index.kind) {
    case IndexKind::Gin: return inverted_index_entries(value, kInvertedGin, index.option, cancel);
    case IndexKind::Fts: return inverted_index_entries(value, kInvertedFts, index.option, cancel);
    default: return std::vector<InvertedEntry>();
  }
}

std::vector<std::uint8_t> join_with_unit_separator(std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second) {
  std::vector<std::uint8_t> out;
  out.reserve(first.size() + 1 + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.push_back(0x1F);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace quorvel::sql::fts
