// The completion dictionaries: requests and messages read from Python,
// requests, messages and responses rendered for Python, and LLM call errors
// as dictionaries.
#include "python/llm_dicts.h"

#include <fmt/format.h>

#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/agent_args.h"
#include "python/module_parts.h"
#include "python/py_util.h"
#include "python/values.h"
#include "sql/values/schema_objects.h"

namespace nb = nanobind;

namespace quorvel::python {

namespace {

// PyDict_Check also accepts dict subclasses; other mappings are refused with a ValueError that
// names the part at fault.
void require_dict(nb::handle obj, const char* what) {
  if (!PyDict_Check(obj.ptr())) raise_value_error(fmt::format("{} must be a dict", what));
}

// A member that is present and not None.
std::optional<nb::object> member(nb::handle dict, const char* key) { return py_dict_get_str(dict, key); }

// Missing and None both give an empty string, so callers cannot tell them from an empty text;
// required_text is for keys where that matters.
std::string text_member(nb::handle dict, const char* key) {
  std::optional<nb::object> v = member(dict, key);
  return v ? text_param(*v, key) : std::string();
}

// `missing` is the whole error message. None is refused like an absent key, but an empty string
// passes.
std::string required_text(nb::handle dict, const char* key, const char* missing) {
  std::optional<nb::object> v = member(dict, key);
  if (!v) raise_value_error(missing);
  return text_param(*v, key);
}

// A bool or a NumPy boolean.
bool bool_member(nb::handle dict, const char* key) {
  std::optional<nb::object> v = member(dict, key);
  return v ? bool_or_numpy_param(*v, key) : false;
}

// Any value the json module serialises; None counts as absent.
std::optional<sql::JsonValue> json_member(nb::handle dict, const char* key) {
  std::optional<nb::object> v = member(dict, key);
  if (!v) return std::nullopt;
  return converting(key, [&] { return py_to_json_value(*v); });
}

// Applies `convert` to each item and takes the element type from its result, so messages, tools
// and tool calls share this code. An absent key gives an empty vector, which is why a caller that
// needs the key must test for it itself.
template <class F>
auto list_member(nb::handle dict, const char* key, F&& convert) {
  std::vector<decltype(convert(std::declval<nb::handle>()))> out;
  std::optional<nb::object> v = member(dict, key);
  if (!v) return out;
  const std::vector<ProgramRef> items = converting(key, [&] { return sequence_items(*v, key); });
  out.reserve(items.size());
  for (nb::handle item : items) out.push_back(convert(item));
  return out;
}

llm::ToolCall tool_call_from_py(nb::handle obj) {
  require_dict(obj, "tool call");
  llm::ToolCall call;
  call.id = text_member(obj, "id");
  call.name = required_text(obj, "name", "tool call missing 'name'");
  // A call to a tool without parameters may leave the key out and gets an object; a value that is
  // given may be of any JSON type.
  call.arguments = json_member(obj, "arguments").value_or(sql::JsonValue::object());
  return call;
}

llm::ToolSpec tool_spec_from_py(nb::handle obj) {
  require_dict(obj, "tool spec");
  llm::ToolSpec spec;
  spec.name = required_text(obj, "name", "tool spec missing 'name'");
  spec.description = text_member(obj, "description");
  spec.input_schema = json_member(obj, "input_schema").value_or(sql::JsonValue::object());
  return spec;
}

// Takes a string or a dict. Strings ignore case, so "AUTO" works; a dict is read as the choice of
// one tool, and its "type" key is not looked at, just "name".
llm::ToolChoice tool_choice_from_py(nb::handle obj) {
  if (PyUnicode_Check(obj.ptr())) {
    const std::string text = sql::ascii_lowercase(text_param(obj, "tool_choice"));
    if (text == "auto") return llm::ToolChoice::automatic();
    if (text == "any") return llm::ToolChoice::any();
    raise_value_error(fmt::format("unknown tool_choice '{}' (auto|any|{{type:tool,name}})", text));
  }
  require_dict(obj, "tool_choice");
  return llm::ToolChoice::tool(required_text(obj, "name", "tool_choice tool requires 'name'"));
}

llm::Effort effort_from_py(nb::handle obj) {
  const std::string text = sql::ascii_lowercase(text_param(obj, "effort"));
  // A short form beside the names effort_from_name knows; after lowering, "Med" lands here as
  // well.
  if (text == "med") return llm::Effort::Medium;
  if (std::optional<llm::Effort> e = llm::effort_from_name(text)) return *e;
  raise_value_error(fmt::format("unknown effort '{}' (low|medium|high|max)", text));
}

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object json_or_none(const std::optional<sql::JsonValue>& v) { return v ? json_value_to_py(*v) : nb::none(); }

// An empty vector gives an empty list rather than None, so Python code can loop over the result
// without a test.
nb::list tool_calls_to_py(const std::vector<llm::ToolCall>& calls) {
  nb::list out;
  for (const llm::ToolCall& c : calls) {
    nb::dict d;
    d["id"] = py_str(c.id);
    d["name"] = py_str(c.name);
    d["arguments"] = json_value_to_py(c.arguments);
    out.append(d);
  }
  return out;
}

template <class T>
nb::object optional_int(const std::optional<T>& v) {
  return v ? nb::object(nb::int_(*v)) : nb::none();
}

}  // namespace

// Roles are matched exactly, so "User" is refused, unlike tool_choice and effort, which ignore
// case. Content may be absent for each role and reads as empty; tool calls are read for the
// assistant only, and a tool message must name the call it answers.
llm::ChatMessage chat_message_from_py(nb::handle obj) {
  require_dict(obj, "message");
  const std::string role = required_text(obj, "role", "message missing 'role'");
  if (role == "system") return llm::ChatMessage::system(text_member(obj, "content"));
  if (role == "user") return llm::ChatMessage::user(text_member(obj, "content"));
  if (role == "assistant") {
    std::string content = text_member(obj, "content");
    return llm::ChatMessage::assistant(std::move(content), list_member(obj, "tool_calls", tool_call_from_py));
  }
  if (role == "tool") {
    std::string call_id = required_text(obj, "call_id", "tool message requires 'call_id'");
    std::string content = text_member(obj, "content");
    return llm::ChatMessage::tool(std::move(call_id), std::move(content), bool_member(obj, "is_error"));
  }
  raise_value_error(fmt::format("unknown message role '{}' (system|user|assistant|tool)", role));
}

llm::CompletionRequest completion_request_from_py(nb::handle obj) {
  require_dict(obj, "request");
  llm::CompletionRequest request;
  // Tested apart from the conversion, because list_member would read a missing key as an empty
  // list. An explicit empty list does pass.
  if (!member(obj, "messages")) raise_value_error("request missing 'messages'");
  request.messages = list_member(obj, "messages", chat_message_from_py);
  request.tools = list_member(obj, "tools", tool_spec_from_py);
  if (auto v = member(obj, "tool_choice")) request.tool_choice = tool_choice_from_py(*v);
  if (auto v = member(obj, "max_tokens")) request.max_tokens = u32_param(*v, "max_tokens");
  // Kept in single precision: 0.1 given from Python comes back from completion_request_to_py as
  // about 0.10000000149.
  if (auto v = member(obj, "temperature")) request.temperature = static_cast<float>(f64_param(*v, "temperature"));
  if (auto v = member(obj, "effort")) request.effort = effort_from_py(*v);
  request.output_schema = json_member(obj, "output_schema");
  if (auto v = member(obj, "stop")) request.stop = text_list_param(*v, "stop");
  if (auto v = member(obj, "seed")) request.seed = u64_param(*v, "seed");
  return request;
}

// The inverse of chat_message_from_py. Content is present for each role, even when empty, while
// call_id and is_error appear on tool messages and tool_calls on assistant ones.
nb::dict chat_message_to_py(const llm::ChatMessage& m) {
  using K = llm::ChatMessage::Kind;
  nb::dict d;
  switch (m.kind) {
    case K::System: d["role"] = "system"; break;
    case K::User: d["role"] = "user"; break;
    case K::Assistant: d["role"] = "assistant"; break;
    case K::Tool:
      d["role"] = "tool";
      d["call_id"] = py_str(m.call_id);
      break;
  }
  d["content"] = py_str(m.content);
  if (m.kind == K::Assistant) d["tool_calls"] = tool_calls_to_py(m.tool_calls);
  if (m.kind == K::Tool) d["is_error"] = nb::bool_(m.is_error);
  return d;
}

// Unset members are written too, as None or an empty list, so a Python client may index the dict
// without testing for keys. model_id is added for that client; completion_request_from_py does not
// read it back.
nb::dict completion_request_to_py(const llm::CompletionRequest& r, std::string_view model_id) {
  nb::dict d;
  nb::list messages;
  for (const llm::ChatMessage& m : r.messages) messages.append(chat_message_to_py(m));
  d["messages"] = messages;
  nb::list tools;
  for (const llm::ToolSpec& t : r.tools) {
    nb::dict spec;
    spec["name"] = py_str(t.name);
    spec["description"] = py_str(t.description);
    spec["input_schema"] = json_value_to_py(t.input_schema);
    tools.append(spec);
  }
  d["tools"] = tools;
  switch (r.tool_choice.kind) {
    case llm::ToolChoice::Kind::Auto: d["tool_choice"] = "auto"; break;
    case llm::ToolChoice::Kind::Any: d["tool_choice"] = "any"; break;
    case llm::ToolChoice::Kind::Tool: {
      nb::dict choice;
      choice["type"] = "tool";
      choice["name"] = py_str(r.tool_choice.name);
      d["tool_choice"] = choice;
      break;
    }
  }
  d["max_tokens"] = optional_int(r.max_tokens);
  d["temperature"] = r.temperature ? nb::object(nb::float_(static_cast<double>(*r.temperature))) : nb::none();
  d["effort"] = r.effort ? nb::object(py_str(llm::effort_name(*r.effort))) : nb::none();
  d["output_schema"] = json_or_none(r.output_schema);
  nb::list stop;
  for (const std::string& s : r.stop) stop.append(py_str(s));
  d["stop"] = stop;
  d["seed"] = optional_int(r.seed);
  d["model_id"] = py_str(model_id);
  return d;
}

nb::dict completion_response_to_py(const llm::CompletionResponse& r) {
  nb::dict d;
  d["content"] = py_str(r.content);
  d["tool_calls"] = tool_calls_to_py(r.tool_calls);
  // Usage is either a full dict or None. Within it the cost alone may be None, which separates an
  // unknown cost from a cost of zero.
  if (r.usage) {
    nb::dict usage;
    usage["input_tokens"] = r.usage->input_tokens;
    usage["output_tokens"] = r.usage->output_tokens;
    usage["cost_usd"] = r.usage->cost_usd ? nb::object(nb::float_(*r.usage->cost_usd)) : nb::none();
    d["usage"] = usage;
  } else {
    d["usage"] = nb::none();
  }
  d["finish_reason"] = py_str(llm::finish_reason_name(r.finish_reason));
  return d;
}

// Sorts an error for callers that decide on a retry: whether the request was refused before it was
// sent, and whether a further attempt may help. The keys status and retry_after exist for HTTP
// errors alone, so look at kind before indexing them.
nb::dict llm_client_error_to_dict(const llm::LlmClientError& e) {
  using K = llm::LlmClientError::Kind;
  nb::dict d;
  // The defaults describe a backend error, so its case below has nothing to set.
  const char* kind = "backend";
  bool pre_dispatch = false;
  bool retryable = false;
  switch (e.kind()) {
    case K::Http:
      d["status"] = e.status();
      d["retry_after"] = optional_int(e.retry_after());
      kind = "http";
      // Too many requests and server errors may pass with time: 429 and 503 are retryable, 400 and
      // 404 are not.
      retryable = e.status() == 429 || (e.status() >= 500 && e.status() <= 599);
      break;
    case K::UnsupportedRequest:
      kind = "unsupported_request";
      // Refused before anything was sent.
      pre_dispatch = true;
      break;
    case K::Backend: break;
    case K::Transport:
      kind = "transport";
      // Retryable but not marked pre_dispatch: a transport failure does not tell whether the
      // request had arrived.
      retryable = true;
      break;
  }
  d["kind"] = kind;
  d["message"] = py_str(e.message());
  d["pre_dispatch"] = nb::bool_(pre_dispatch);
  d["retryable"] = nb::bool_(retryable);
  return d;
}

namespace {

// An int (not a bool) within 0..4294967295, else nothing; errors cleared.
std::optional<std::uint32_t> lenient_u32(nb::handle v) {
  // bool is a subclass of int in Python, so without the second test True would read as 1 token.
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return std::nullopt;
  // A negative value sets OverflowError here, while one such as 4294967296 converts and is stopped
  // by the range test below.
  const unsigned long long n = PyLong_AsUnsignedLongLong(v.ptr());
  if (PyErr_Occurred()) {
    clear_callback_error();
    return std::nullopt;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A client's usage is advisory: anything malformed reads as no usage (or no
// cost) rather than failing a completion that did happen.
std::optional<llm::Usage> lenient_usage(nb::handle dict) {
  std::optional<nb::object> v = member(dict, "usage");
  if (!v || !PyDict_Check(v->ptr())) return std::nullopt;
  PyObject* in = PyDict_GetItemString(v->ptr(), "input_tokens");
  PyObject* out = PyDict_GetItemString(v->ptr(), "output_tokens");
  if (in == nullptr || out == nullptr) return std::nullopt;
  std::optional<std::uint32_t> input = lenient_u32(in);
  std::optional<std::uint32_t> output = lenient_u32(out);
  // Both counts must be good: a usable input count with a bad output count is dropped too, so no
  // half-filled usage is reported.
  if (!input || !output) return std::nullopt;
  llm::Usage usage{*input, *output, std::nullopt};
  PyObject* cost = PyDict_GetItemString(v->ptr(), "cost_usd");
  // PyNumber_Check lets in int, float and objects with __float__ such as Decimal, but not strings.
  // A bad cost loses only itself: the token counts already stored in usage are still returned.
  if (cost != nullptr && !PyBool_Check(cost) && PyNumber_Check(cost)) {
    // A __float__ method may run Python code, hence the wrapper. A conversion that raises, or
    // gives a NaN, infinite or negative number, leaves the cost unset.
    const double c = run_python_code([&] { return PyFloat_AsDouble(cost); });
    if (PyErr_Occurred())
      clear_callback_error();
    else if (std::isfinite(c) && c >= 0.0)
      usage.cost_usd = c + 0.0;  // -0.0 counts as zero
  }
  return usage;
}

llm::FinishReason finish_reason_from_py(nb::handle v, bool has_calls) {
  // Without a stated reason the calls decide: at least one means ToolUse, none means Stop.
  if (v.is_none()) return has_calls ? llm::FinishReason::ToolUse : llm::FinishReason::Stop;
  const std::string text = sql::ascii_lowercase(text_param(v, "finish_reason"));
  // Spellings without the underscore are accepted beside the listed names, so "ToolUse" works. An
  // unknown reason is an error, unlike malformed usage.
  if (text == "tooluse") return llm::FinishReason::ToolUse;
  if (text == "contentfilter") return llm::FinishReason::ContentFilter;
  if (std::optional<llm::FinishReason> r = llm::finish_reason_from_name(text)) return *r;
  raise_value_error(
      fmt::format("unknown finish_reason '{}' (stop|length|tool_use|refusal|content_filter|error)", text));
}

}  // namespace

// Reads what a client's complete returned. A plain str is the short form of a finished answer
// without tool calls or usage. A dict may leave out each key, so an empty one gives empty content
// and Stop.
llm::CompletionResponse completion_result_from_py(nb::handle obj) {
  llm::CompletionResponse r;
  if (PyUnicode_Check(obj.ptr())) {
    r.content = text_param(obj, "content");
    r.finish_reason = llm::FinishReason::Stop;
    return r;
  }
  require_dict(obj, "complete() result (str or dict)");
  r.content = text_member(obj, "content");
  r.tool_calls = list_member(obj, "tool_calls", tool_call_from_py);
  r.usage = lenient_usage(obj);
  std::optional<nb::object> finish = member(obj, "finish_reason");
  // Must follow the tool calls, since a missing finish_reason is derived from whether there are
  // any.
  r.finish_reason = finish_reason_from_py(finish ? nb::handle(*finish) : nb::handle(Py_None), !r.tool_calls.empty());
  return r;
}

// The round trips make defaults visible: a message {"role": "user"} comes back with an empty
// content added.
void add_llm_dict_test_hooks(nb::module_ m) {
  m.def("_completion_request_roundtrip", [](nb::handle obj, const std::string& model_id) {
    return completion_request_to_py(completion_request_from_py(obj), model_id);
  });
  m.def("_chat_message_roundtrip", [](nb::handle obj) { return chat_message_to_py(chat_message_from_py(obj)); });
  // (content, [(id, name, arguments)], None or (input, output, cost or None), finish reason name).
  m.def("_completion_response_to_py", [](nb::handle content, nb::handle calls, nb::handle usage, nb::handle reason) {
    // Built straight from the tuples, without completion_result_from_py, so the rendering is
    // exercised apart from the parser.
    llm::CompletionResponse r;
    r.content = nb::cast<std::string>(content);
    for (nb::handle c : calls)
      r.tool_calls.push_back({nb::cast<std::string>(c[0]), nb::cast<std::string>(c[1]), py_to_json_value(c[2])});
    if (!usage.is_none()) {
      llm::Usage u{nb::cast<std::uint32_t>(usage[0]), nb::cast<std::uint32_t>(usage[1]), std::nullopt};
      if (!usage[2].is_none()) u.cost_usd = nb::cast<double>(usage[2]);
      r.usage = u;
    }
    auto finish = llm::finish_reason_from_name(nb::cast<std::string>(reason));
    if (!finish) raise_value_error("unknown finish reason");
    r.finish_reason = *finish;
    return completion_response_to_py(r);
  }, nb::arg("content"), nb::arg("calls"), any_arg("usage"), nb::arg("reason"));
  // kind: "unsupported_request", "backend", "http" or "transport".
  m.def(
      "_llm_client_error_to_dict",
      [](const std::string& kind, const std::string& text, std::uint16_t status, nb::handle retry_after) {
        // Stays empty when no kind matches, which is how an unknown one is detected. The arguments
        // status and retry_after are used for http only.
        std::optional<llm::LlmClientError> e;
        if (kind == "unsupported_request") e = llm::LlmClientError::unsupported_request(text);
        if (kind == "backend") e = llm::LlmClientError::backend(text);
        if (kind == "transport") e = llm::LlmClientError::transport(text);
        if (kind == "http")
          e = llm::LlmClientError::http(status, text,
                                        retry_after.is_none() ? std::nullopt
                                                              : std::optional(nb::cast<std::uint64_t>(retry_after)));
        if (!e) raise_value_error("unknown error kind");
        return nb::make_tuple(llm_client_error_to_dict(*e), e->text());
      },
      nb::arg("kind"), nb::arg("text"), nb::arg("status") = 0, any_arg("retry_after") = nb::none());
}

}  // namespace quorvel::python
