// Test-only entry points (underscore names, outside __all__): they expose the
// value conversions directly so that the tests can check every value kind in
// both directions without going through a statement.
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"
#include "sql/json/json.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// A parameter, or a tagged tuple naming a value Python cannot produce:
// ("interval", months, days, micros), ("date", days), ("time", micros),
// ("timestamp", micros), ("json", text), ("jsonb", text), ("tsvector", bytes),
// ("tsquery", bytes).
sql::Value hook_value(nb::handle obj) {
  if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) == 0) return py_to_sql_value(obj);
  nb::tuple t = nb::borrow<nb::tuple>(obj);
  const std::string tag = nb::cast<std::string>(t[0]);
  if (tag == "interval")
    return sql::Value::interval(nb::cast<std::int32_t>(t[1]), nb::cast<std::int32_t>(t[2]),
                                nb::cast<std::int64_t>(t[3]));
  if (tag == "date") return sql::Value::date(nb::cast<std::int32_t>(t[1]));
  if (tag == "time") return sql::Value::time(nb::cast<std::int64_t>(t[1]));
  if (tag == "timestamp") return sql::Value::timestamp(nb::cast<std::int64_t>(t[1]));
  if (tag == "json") return sql::Value::json(nb::cast<std::string>(t[1]));
  if (tag == "jsonb") {
    auto tree = sql::parse_json_text(nb::cast<std::string>(t[1]));
    if (!tree) raise_value_error(tree.error().text());
    std::vector<std::uint8_t> bytes;
    if (auto ok = sql::encode_jsonb_uninterruptible(*tree, bytes); !ok) raise_value_error(ok.error().text());
    return sql::Value::jsonb(bytes);
  }
  if (!PyBytes_Check(t[1].ptr())) raise_value_error("tag " + tag + " needs bytes");
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(t[1].ptr())),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(t[1].ptr())));
  if (tag == "tsvector") return sql::Value::tsvector(span);
  if (tag == "tsquery") return sql::Value::tsquery(span);
  if (tag == "jsonb_raw") return sql::Value::jsonb(span);
  raise_value_error("unknown tag " + tag);
}

}  // namespace

void add_test_hooks(nb::module_ m) {
  add_agent_tool_test_hooks(m);
  // Values in, (debug texts, QueryResult with one row) out.
  m.def("_convert_values", [](nb::handle items, nb::handle columns) {
    QueryRows rows;
    std::vector<sql::Value> row;
    nb::list debug;
    for (nb::handle item : items) {
      row.push_back(hook_value(item));
      debug.append(row.back().debug());
    }
    if (!columns.is_none())
      for (nb::handle c : columns) rows.columns.push_back(nb::cast<std::string>(c));
    rows.rows = sql::RowTable(row.size());
    rows.rows.append_row_moved(row);
    return nb::make_tuple(debug, query_result_to_py(std::move(rows)));
  }, nb::arg("items"), any_arg("columns"));
  m.def("_params_debug", [](nb::handle params) {
    auto values = py_params_to_values(params);
    if (!values) return nb::object(nb::none());
    nb::list out;
    for (const sql::Value& v : *values) out.append(v.debug());
    return nb::object(out);
  }, any_arg("params"));
  // How long the exit hook waits for other threads' database calls.
  m.def("_set_exit_wait_limit", [](double seconds) { set_interpreter_exit_wait_limit(seconds); });
  m.def("_json_roundtrip", [](nb::handle obj) { return json_value_to_py(py_to_json_value(obj)); }, any_arg("obj"));
  m.def("_dict_get_str", [](nb::handle d, const std::string& key) {
    auto v = py_dict_get_str(d, key.c_str());
    return v ? *v : nb::object(nb::none());
  });
}

}  // namespace quorvel::python
