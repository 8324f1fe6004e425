#pragma once
// Values across the boundary: Python parameters to SQL values, SQL values to
// Python objects, JSON through the Python json module, and QueryResult.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/values/row_table.h"
#include "sql/values/value.h"

namespace quorvel::python {

// Column names and rows of one statement, moved in unchanged.
struct QueryRows {
  std::vector<std::string> columns;
  sql::RowTable rows;
};

// The converted parameters of one call: a few are held in place, so a
// statement with a short parameter list allocates nothing for it.
class ParamValues {
 public:
  static constexpr std::size_t kInline = 8;
  ParamValues() noexcept = default;
  ~ParamValues() { clear(); }
  ParamValues(const ParamValues&) = delete;
  ParamValues& operator=(const ParamValues&) = delete;

  void reserve(std::size_t n);
  void push_back(sql::Value v);
  std::span<const sql::Value> view() const noexcept {
    return spilled_ ? std::span<const sql::Value>(heap_) : std::span<const sql::Value>(in_place(), count_);
  }
  std::vector<sql::Value> take_vector();

 private:
  sql::Value* in_place() noexcept { return std::launder(reinterpret_cast<sql::Value*>(storage_)); }
  const sql::Value* in_place() const noexcept { return std::launder(reinterpret_cast<const sql::Value*>(storage_)); }
  void clear() noexcept;

  alignas(sql::Value) unsigned char storage_[kInline * sizeof(sql::Value)];
  std::size_t count_ = 0;          // values constructed in `storage_`
  bool spilled_ = false;           // the values live in `heap_`
  std::vector<sql::Value> heap_;
};

// Imports what the conversions use (datetime's C API, json), at module
// import: a first import on another thread while the main thread forks would
// leave the child waiting for that module's import lock for good.
void import_value_modules();
// Each throws python_error with the Python error of the failure.
sql::Value py_to_sql_value(nanobind::handle obj);
// False for None (no parameters given); else every item converted into `out`, in order.
bool py_params_into(nanobind::handle params, ParamValues& out);
std::optional<std::vector<sql::Value>> py_params_to_values(nanobind::handle params);
nanobind::object sql_value_to_py(const sql::Value& v);
nanobind::object json_value_to_py(const sql::JsonValue& v);
sql::JsonValue py_to_json_value(nanobind::handle obj);
// The value under `key`; nothing for a missing key or None.
std::optional<nanobind::object> py_dict_get_str(nanobind::handle dict, const char* key);

nanobind::object query_result_to_py(QueryRows rows);

// Appends a text in double quotes with the debug escapes of reprs: a
// backslash before quotes and backslashes, control and non-printable
// characters as escape sequences.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace quorvel::python
