#pragma once
// Argument conversions of the agent API. A failed conversion raises its own
// exception (TypeError for a wrong type, OverflowError for an integer out of
// range) with the note "while processing '{name}'" naming the argument.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::python {

std::string text_param(nanobind::handle obj, const char* name);
// None as absent.
std::optional<std::string> optional_text_param(nanobind::handle obj, const char* name);
// Any object with __index__; out of range keeps Python's own OverflowError.
std::int64_t i64_param(nanobind::handle obj, const char* name);
std::uint64_t u64_param(nanobind::handle obj, const char* name);
// Out of range: OverflowError "out of range integral type conversion attempted".
std::uint32_t u32_param(nanobind::handle obj, const char* name);
// Python's float conversion.
double f64_param(nanobind::handle obj, const char* name);
// A bool, nothing else.
bool bool_param(nanobind::handle obj, const char* name);
// A bool or a NumPy boolean.
bool bool_or_numpy_param(nanobind::handle obj, const char* name);
// A sequence that is not a str.
std::vector<std::string> text_list_param(nanobind::handle obj, const char* name);
std::vector<std::int64_t> i64_list_param(nanobind::handle obj, const char* name);

}  // namespace quorvel::python
