#pragma once
// The string functions of the scalar library. Arguments are non-NULL where
// the function's NULL rule says so (the dispatch has applied it); a
// non-TEXT argument is used through its text form.
#include <span>

#include "core/cancel.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

SqlResult<Value> fn_length(const Value& v, const core::CancelToken* cancel);
SqlResult<Value> fn_change_case(const Value& v, bool upper, const core::CancelToken* cancel);
SqlResult<Value> fn_trim(std::span<const Value> args, bool leading, bool trailing, const core::CancelToken* cancel);
SqlResult<Value> fn_substr(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> fn_instr(const Value& haystack, const Value& needle, const core::CancelToken* cancel);
SqlResult<Value> fn_replace(const Value& text, const Value& from, const Value& to, const core::CancelToken* cancel);
SqlResult<Value> fn_concat(std::span<const Value> args, const core::CancelToken* cancel);
SqlResult<Value> fn_hex(const Value& v, const core::CancelToken* cancel);
Value fn_typeof(const Value& v);

// Characters of UTF-8 text: the bytes that are not continuation bytes.
std::size_t utf8_char_count(std::string_view s) noexcept;

}  // namespace quorvel::sql
