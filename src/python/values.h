#pragma once
// Values across the boundary: Python parameters to SQL values, SQL values to
// Python objects, JSON through the Python json module, and QueryResult.
#include <Python.h>

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/values/value.h"

namespace quorvel::python {

// Column names and rows of one statement, moved in unchanged.
struct QueryRows {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
};

// Each throws python_error with the Python error of the failure.
sql::Value py_to_sql_value(nanobind::handle obj);
std::optional<std::vector<sql::Value>> py_params_to_values(nanobind::handle params);
nanobind::object sql_value_to_py(const sql::Value& v);
nanobind::object json_value_to_py(const sql::JsonValue& v);
sql::JsonValue py_to_json_value(nanobind::handle obj);
// The value under `key`; nothing for a missing key or None.
std::optional<nanobind::object> py_dict_get_str(nanobind::handle dict, const char* key);

nanobind::object query_result_to_py(QueryRows rows);

}  // namespace quorvel::python
