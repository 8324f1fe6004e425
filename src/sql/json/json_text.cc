// JSON text reader and writer.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "fmt/format.h"
#include "sql/json/json.h"
#include "sql/json/json_limits.h"

namespace quorvel::sql {

namespace {

// Reads JSON text straight from memory. With a cancellation flag the readable
// window grows by 8 KiB at a time and the flag is read before each growth, so
// a cancelled statement stops within one chunk of input.
class TextReader {
 public:
  // Keeps pointers into `text` without copying it, so the bytes must outlive the reader. `check`
  // may be null, which reads the same as a check without a flag.
  TextReader(std::string_view text, InterruptCheck* check, int max_depth = kJsonMaxDepth)
      : begin_(text.data()),
        p_(text.data()),
        real_end_(text.data() + text.size()),
        check_(check),
        max_depth_(max_depth) {
    // With a flag the window starts empty, so the first byte wanted already goes through refill()
    // and its flag test. Otherwise the whole text is readable at once and refill() returns before
    // it touches `check_`.
    end_ = (check_ != nullptr && check_->has_flag()) ? begin_ : real_end_;
  }

  // A cancellation looks like end of input to the parsing methods, so value() can even succeed on
  // a cut-off number or stop before trailing text. That is why `interrupted_` is tested before
  // `ok`.
  JsonResult<JsonValue> run() {
    JsonValue root;
    bool ok = value(root, 0);
    if (ok && skip_ws()) ok = fail_peek("trailing characters");
    if (interrupted_) return json_fail(json_interrupted());
    if (!ok) return json_fail(error());
    return root;
  }

 private:
  // False means either the real end or a cancellation, and callers treat both as end of input. The
  // first test also guards `check_`, which may be null only when the window is already complete.
  bool refill() {
    if (end_ == real_end_ || interrupted_) return false;
    if (check_->cancelled()) {
      interrupted_ = true;  // reported as the cancellation error, whatever else fails
      return false;
    }
    // Comparing the remaining length keeps the window from passing the real end. A text of 20000
    // bytes is opened up to 8192, then 16384, then 20000.
    end_ = static_cast<std::size_t>(real_end_ - end_) > kJsonPollChunk ? end_ + kJsonPollChunk : real_end_;
    return true;
  }
  bool more() { return p_ < end_ || refill(); }

  // Failure positions: `index` is the number of bytes read, the failing byte
  // included.
  bool fail_at(const char* msg, std::size_t index) {
    // The first failure is the innermost one. Later reports made while the recursion unwinds must
    // not replace its message or position.
    if (msg_ == nullptr) {
      msg_ = msg;
      index_ = index;
    }
    return false;
  }
  // For a failing byte that has not been consumed, hence the extra one. In `[1 2]` the `2` sits at
  // offset 3 and gives index 4, printed as column 4. At the real end there is no byte to add.
  bool fail_peek(const char* msg) {
    std::size_t i = static_cast<std::size_t>(p_ - begin_);
    return fail_at(msg, p_ < real_end_ ? i + 1 : i);
  }
  // The failing byte has already been stepped over, so the offset of `p_` counts it.
  bool fail_consumed(const char* msg) { return fail_at(msg, static_cast<std::size_t>(p_ - begin_)); }
  bool fail_eof(const char* msg) { return fail_at(msg, static_cast<std::size_t>(p_ - begin_)); }

  SqlError error() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index_; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return json_invalid(fmt::format("invalid JSON: {} at line {} column {}", msg_, line, index_ - line_start));
  }

  // True means that `p_` stands on a readable byte that is not whitespace, so callers may read
  // `*p_` at once. False means end of input or cancellation.
  bool skip_ws() {
    for (;;) {
      while (p_ < end_) {
        char c = *p_;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
          ++p_;
        else
          return true;
      }
      if (!refill()) return false;
    }
  }

  // The caller has consumed the first letter and passes the rest. `nulx` fails here at its fourth
  // byte, while `nullx` passes and is rejected by whatever reads the next byte.
  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (!more()) return fail_eof("EOF while parsing a value");
      if (*p_++ != *rest) return fail_consumed("expected ident");
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    for (;;) {
      while (p_ < end_ && digit(*p_)) ++p_;
      // A byte left in the window is a non-digit and ends the run. An exhausted window may only be
      // a chunk boundary, so the scan goes on after a refill. Zero digits are accepted, so callers
      // check the first digit themselves.
      if (p_ < end_ || !refill()) return true;
    }
  }

  bool number(JsonValue& out) {
    // The start pointer stays valid across refills, because growing the window moves only `end_`
    // and never the bytes.
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (!more()) return fail_eof("EOF while parsing a value");
    char c = *p_++;
    if (c == '0') {
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` fails on the `1`.
      if (more() && digit(*p_)) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      digits();
    } else {
      return fail_consumed("invalid number");
    }
    if (more() && *p_ == '.') {
      ++p_;
      if (!more()) return fail_eof("EOF while parsing a value");
      // At least one digit must follow the point, so `1.` and `1.e5` are rejected. The exponent
      // below has the same rule after its optional sign.
      if (!digit(*p_++)) return fail_consumed("invalid number");
      digits();
    }
    if (more() && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (more() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!more()) return fail_eof("EOF while parsing a value");
      if (!digit(*p_++)) return fail_consumed("invalid number");
      digits();
    }
    // The number is passed on as text and never converted to a binary type, so `1.50` and very
    // long digit strings keep every digit. The length test limits the rewrite to exactly `-0`;
    // `-0.0` keeps its spelling.
    std::size_t n = static_cast<std::size_t>(p_ - start);
    // Integers are written canonically; JSON's grammar leaves "-0" as the
    // only integer text that changes.
    if (n == 2 && start[0] == '-' && start[1] == '0')
      out = JsonValue::number("0");
    else
      out = JsonValue::number(std::string(start, n));
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, most significant first, in either case: `00e9` gives 0xE9.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return fail_eof("EOF while parsing a string");
      int h = hex(static_cast<unsigned char>(*p_++));
      if (h < 0) return fail_consumed("invalid escape");
      out = (out << 4) | static_cast<unsigned>(h);
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which escape() ensures before
  // calling. 0xE9 takes the two-byte branch and becomes C3 A9.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string& s) {
    if (!more()) return fail_eof("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': s.push_back('"'); return true;
      case '\\': s.push_back('\\'); return true;
      case '/': s.push_back('/'); return true;
      case 'b': s.push_back('\b'); return true;
      case 'f': s.push_back('\f'); return true;
      case 'n': s.push_back('\n'); return true;
      case 'r': s.push_back('\r'); return true;
      case 't': s.push_back('\t'); return true;
      case 'u': break;
      default: return fail_consumed("invalid escape");
    }
    unsigned n1;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      put_utf8(s, n1);
      return true;
    }
    if (!more()) return fail_eof("EOF while parsing a string");
    if (*p_++ != '\\') return fail_consumed("unexpected end of hex escape");
    if (!more()) return fail_eof("EOF while parsing a string");
    if (*p_++ != 'u') return fail_consumed("unexpected end of hex escape");
    unsigned n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
    put_utf8(s, 0x10000 + (((n1 - 0xD800) << 10) | (n2 - 0xDC00)));
    return true;
  }

  // One UTF-8 sequence starting with a byte >= 0x80; the text may come from
  // outside the engine, and strings are stored as UTF-8.
  bool utf8(std::string& s) {
    const char* start = p_;
    unsigned char b0 = static_cast<unsigned char>(*p_++);
    int extra;
    unsigned cp;
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
    // would exceed 0x10FFFF. All of these fall through to the error.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
    } else {
      return fail_consumed("invalid unicode code point");
    }
    for (int i = 0; i < extra; ++i) {
      if (!more()) return fail_eof("EOF while parsing a string");
      unsigned char b = static_cast<unsigned char>(*p_);
      // The byte is tested before it is consumed, so fail_peek() counts it in the position.
      if ((b & 0xC0) != 0x80) return fail_peek("invalid unicode code point");
      ++p_;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values past the Unicode
    // limit. E0 80 80 decodes to 0 and ED A0 80 to 0xD800, and both fail. Two-byte sequences need
    // no test, since a lead of C2 or more already means at least 0x80.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fail_consumed("invalid unicode code point");
    s.append(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Starts after the opening quote and consumes the closing one. Text is appended to `s`, so
  // object keys and string values share this method.
  bool string(std::string& s) {
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      // Plain ASCII is copied in whole runs. The copy comes before the window test, so a run cut
      // by a chunk boundary is kept and the next pass starts a new one.
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) {
        if (!refill()) return fail_eof("EOF while parsing a string");
        continue;
      }
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(s)) return false;
      } else if (c < 0x20) {
        ++p_;
        return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (!utf8(s)) {
        return false;
      }
    }
  }

  // `depth` is the number of containers already open around this value. Scalars are accepted at
  // any depth. With a limit of 2, `[[1]]` parses and the third bracket of `[[[1]]]` fails, which
  // bounds the recursion.
  bool value(JsonValue& out, int depth) {
    if (!skip_ws()) return fail_peek("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        ++p_;
        if (!ident("ull")) return false;
        out = JsonValue::null();
        return true;
      case 't':
        ++p_;
        if (!ident("rue")) return false;
        out = JsonValue::boolean(true);
        return true;
      case 'f':
        ++p_;
        if (!ident("alse")) return false;
        out = JsonValue::boolean(false);
        return true;
      case '"': {
        ++p_;
        std::string s;
        if (!string(s)) return false;
        out = JsonValue::string(std::move(s));
        return true;
      }
      case '[':
        if (depth >= max_depth_) return fail_peek("recursion limit exceeded");
        ++p_;
        return array(out, depth + 1);
      case '{':
        if (depth >= max_depth_) return fail_peek("recursion limit exceeded");
        ++p_;
        return object(out, depth + 1);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(out);
      default: return fail_peek("expected value");
    }
  }

  // Children are gathered on a stack shared by the whole parse and moved
  // into an exactly sized vector when the container closes: one allocation
  // per container, no regrowth.
  bool array(JsonValue& out, int depth) {
    if (!skip_ws()) return fail_peek("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      out = JsonValue::array();
      return true;
    }
    // Marks where this array's elements begin on the shared stack. It is an index because nested
    // arrays may reallocate the vector. In `[1,[2,3]]` the inner array starts at 1, takes 2 and 3
    // off, and is then pushed as the outer array's second element.
    const std::size_t base = values_.size();
    for (;;) {
      // The element is built in a local and pushed only when complete, since nested arrays use the
      // same stack while it is being parsed.
      JsonValue v;
      if (!value(v, depth)) return false;
      values_.push_back(std::move(v));
      if (!skip_ws()) return fail_peek("EOF while parsing a list");
      char c = *p_;
      if (c == ']') {
        ++p_;
        JsonArray arr(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(values_.end()));
        // Drops the moved-from elements, leaving the enclosing arrays' elements as they were.
        values_.resize(base);
        out = JsonValue::array(std::move(arr));
        return true;
      }
      if (c != ',') return fail_peek("expected `,` or `]`");
      ++p_;
      if (!skip_ws()) return fail_peek("EOF while parsing a value");
      // Tested here so that `[1,]` is reported as a trailing comma; value() would only say that it
      // expected a value.
      if (*p_ == ']') return fail_peek("trailing comma");
    }
  }

  // Moves the members gathered since `base` into `dst` in key order; of
  // equal keys the one read last wins. Sorting indices keeps the members
  // themselves from being shuffled around.
  void take_members(std::vector<JsonMember>& dst, std::size_t base) {
    const std::size_t n = members_.size() - base;
    JsonMember* m = members_.data() + base;
    // The comparison is strict, so a repeated key also counts as unordered and goes to the branch
    // that removes duplicates. Keys already in ascending order need no sort.
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i)
      ordered = std::string_view(m[i - 1].first) < std::string_view(m[i].first);
    dst.reserve(n);
    if (ordered) {
      for (std::size_t i = 0; i < n; ++i) dst.push_back(std::move(m[i]));
    } else {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
      // Stability keeps equal keys in reading order, so the last one read ends each group. For
      // keys b, a, b the sorted indices are 1, 0, 2; index 0 is skipped, leaving a and the second
      // b.
      std::stable_sort(order_.begin(), order_.end(), [m](std::uint32_t a, std::uint32_t b) {
        return std::string_view(m[a].first) < std::string_view(m[b].first);
      });
      for (std::size_t i = 0; i < n; ++i) {
        // Keys are compared before the move below, and a moved member is not looked at again, so
        // no emptied key takes part in a comparison.
        if (i + 1 < n && m[order_[i]].first == m[order_[i + 1]].first) continue;
        dst.push_back(std::move(m[order_[i]]));
      }
    }
    members_.resize(base);
  }

  bool object(JsonValue& out, int depth) {
    if (!skip_ws()) return fail_peek("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      out = JsonValue::object();
      return true;
    }
    const std::size_t base = members_.size();
    for (;;) {
      // `p_` is on a readable byte on every pass, thanks to the skip_ws() call before the loop or
      // the one after the comma.
      if (*p_ != '"') return fail_peek("key must be a string");
      ++p_;
      std::string key;
      if (!string(key)) return false;
      if (!skip_ws()) return fail_peek("EOF while parsing an object");
      if (*p_ != ':') return fail_peek("expected `:`");
      ++p_;
      JsonValue v;
      if (!value(v, depth)) return false;
      // Pushed only after the value is complete, so members of nested objects have come and gone
      // above `base` and this object's members stay contiguous.
      members_.push_back(JsonMember{std::move(key), std::move(v)});
      if (!skip_ws()) return fail_peek("EOF while parsing an object");
      char c = *p_;
      if (c == '}') {
        ++p_;
        out = JsonValue::object();
        take_members(out.as_object().members(), base);
        return true;
      }
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++p_;
      if (!skip_ws()) return fail_peek("EOF while parsing a value");
      if (*p_ == '}') return fail_peek("trailing comma");
    }
  }

  const char* begin_;
  const char* p_;
  // End of the readable window; `p_` never passes it, and it never passes `real_end_`.
  const char* end_;
  const char* real_end_;
  InterruptCheck* check_;
  int max_depth_;
  bool interrupted_ = false;
  // Null until something fails. Only string literals are stored, so the pointer needs no owner.
  const char* msg_ = nullptr;
  std::size_t index_ = 0;
  std::vector<JsonValue> values_;
  std::vector<JsonMember> members_;
  // Scratch space for take_members(). One vector can serve every object because no parsing happens
  // while it is in use.
  std::vector<std::uint32_t> order_;
};

// Bytes that a JSON string literal cannot hold as they are.
struct EscapeTable {
  bool need[256] = {};
  constexpr EscapeTable() {
    // Bytes from 0x7F up stay unmarked, so UTF-8 text is written through unchanged.
    for (int i = 0; i < 0x20; ++i) need[i] = true;
    need[static_cast<unsigned char>('"')] = true;
    need[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// Works with any sink that has put() for a character and for a view. Failure is not checked here:
// a failed sink ignores further writes.
template <class Sink>
void write_string_to(Sink& out, std::string_view text) {
  out.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kEscape.need[static_cast<unsigned char>(*p)]) ++p;
    if (p > run) out.put(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case 0x08: out.put("\\b"); break;
      case 0x09: out.put("\\t"); break;
      case 0x0A: out.put("\\n"); break;
      case 0x0C: out.put("\\f"); break;
      case 0x0D: out.put("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(std::string_view(buf, 6));
      }
    }
  }
  out.put('"');
}

struct PlainSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
  bool failed() const { return false; }
};

// Output only counted: its bytes, and those of them that are '"' or '\\'.
struct JsonMeasuringSink {
  // Refers to the caller's counters and adds to them. The text `a"b` is written as a six-byte
  // literal, of which four bytes are quotes or backslashes.
  JsonTextMeasure& n;
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view v) {
    n.bytes += v.size();
    for (char c : v) n.quotes_and_backslashes += (c == '"' || c == '\\') ? 1 : 0;
  }
  bool failed() const { return false; }
};

// Output bounded in bytes: the first write that would pass the limit fails
// the sink, and the rest of the tree is skipped.
struct LimitedSink {
  std::string& s;
  std::size_t limit;
  bool over = false;
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view v) {
    // `s` must not already be longer than `limit`, or the unsigned subtraction wraps. Testing
    // `over` first also drops later writes that would fit, so the output stays a true prefix:
    // `[10,20]` with limit 5 stops at `[10,`.
    if (over || v.size() > limit - s.size()) {
      over = true;
      return;
    }
    s.append(v);
  }
  bool failed() const { return over; }
};

// Output with cancellation: each write appends at most 8 KiB at a time and
// reads the flag before each piece. Once interrupted, writes are dropped.
struct InterruptibleJsonWriter {
  std::string& s;
  InterruptCheck& check;
  bool interrupted = false;
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view v) {
    while (!interrupted) {
      // The flag is read at least once per write, even for a single character. A string of 20000
      // bytes goes out in three pieces with three reads.
      if (check.cancelled()) {
        interrupted = true;
        return;
      }
      std::size_t n = v.size() < kJsonPollChunk ? v.size() : kJsonPollChunk;
      s.append(v.data(), n);
      v.remove_prefix(n);
      if (v.empty()) return;
    }
  }
  bool failed() const { return interrupted; }
};

// `level` is the indentation of the line the node starts on and matters only when `pretty` is set.
// The recursion goes one call deeper per nested container, so stack use follows the depth of the
// tree.
template <class Sink>
void render_node(Sink& out, const JsonValue& v, bool pretty, int level) {
  // Stops descent after a failure. Loops already running in enclosing containers still step
  // through their remaining children, but each returns here.
  if (out.failed()) return;
  switch (v.kind()) {
    case JsonValue::Null: out.put("null"); return;
    case JsonValue::Bool: out.put(v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
    case JsonValue::Number: out.put(v.number_text()); return;
    case JsonValue::String: write_string_to(out, v.as_string()); return;
    case JsonValue::Array: {
      const JsonArray& a = v.as_array();
      // Empty containers stay on one line in pretty output too.
      if (a.empty()) {
        out.put("[]");
        return;
      }
      out.put('[');
      bool first = true;
      for (const JsonValue& e : a) {
        if (!first) out.put(',');
        first = false;
        if (pretty) {
          out.put('\n');
          // Children are indented by `level + 1` steps of two spaces and the closing bracket by
          // `level`, which lines it up with the line that opened the container.
          for (int i = 0; i <= level; ++i) out.put("  ");
        }
        render_node(out, e, pretty, level + 1);
      }
      if (pretty) {
        out.put('\n');
        for (int i = 0; i < level; ++i) out.put("  ");
      }
      out.put(']');
      return;
    }
    case JsonValue::Object: {
      const JsonObject& o = v.as_object();
      if (o.empty()) {
        out.put("{}");
        return;
      }
      out.put('{');
      bool first = true;
      // Members are written in the order the object holds them; nothing is sorted here.
      for (const JsonMember& m : o) {
        if (!first) out.put(',');
        first = false;
        if (pretty) {
          out.put('\n');
          for (int i = 0; i <= level; ++i) out.put("  ");
        }
        write_string_to(out, m.first);
        out.put(pretty ? std::string_view(": ") : std::string_view(":"));
        render_node(out, m.second, pretty, level + 1);
      }
      if (pretty) {
        out.put('\n');
        for (int i = 0; i < level; ++i) out.put("  ");
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

JsonResult<JsonValue> parse_json_text(std::string_view text, InterruptCheck& check) {
  return TextReader(text, &check).run();
}

JsonResult<JsonValue> parse_json_text(std::string_view text) { return TextReader(text, nullptr).run(); }

// A limit of 0 admits scalars only, since the first bracket is already refused.
JsonResult<JsonValue> parse_json_text(std::string_view text, int max_depth) {
  return TextReader(text, nullptr, max_depth).run();
}

// Writes the compact form. Text of exactly `max_bytes` still fits; on false, `out` holds a cut-off
// prefix and not valid output.
bool render_json_text(const JsonValue& tree, std::size_t max_bytes, std::string& out) {
  out.clear();
  // The reservation is capped at one chunk, so a generous limit does not allocate that much memory
  // for a small tree.
  out.reserve(max_bytes < kJsonPollChunk ? max_bytes : kJsonPollChunk);
  LimitedSink sink{out, max_bytes};
  render_node(sink, tree, false, 0);
  return !sink.over;
}

std::string render_json_text(const JsonValue& tree, bool pretty) {
  std::string s;
  s.reserve(128);
  PlainSink sink{s};
  render_node(sink, tree, pretty, 0);
  return s;
}

JsonResult<std::string> render_json_text(const JsonValue& tree, bool pretty, InterruptCheck& check) {
  // Without a flag the plain sink gives the same text and avoids a check on each write.
  if (!check.has_flag()) return render_json_text(tree, pretty);
  std::string s;
  s.reserve(128);
  InterruptibleJsonWriter w{s, check};
  render_node(w, tree, pretty, 0);
  // The partial text is discarded, so a caller receives either the whole rendering or the
  // cancellation error.
  if (w.interrupted) return json_fail(json_interrupted());
  return s;
}

// Appends the quoted literal to what `out` already holds; nothing is cleared.
void write_json_string(std::string& out, std::string_view text) {
  PlainSink sink{out};
  write_string_to(sink, text);
}

// Runs the same renderer as the real output, so the byte count matches compact render_json_text()
// without building the string.
JsonTextMeasure measure_json_text(const JsonValue& tree) {
  JsonTextMeasure n;
  JsonMeasuringSink sink{n};
  render_node(sink, tree, false, 0);
  return n;
}

// The enclosing quotes are included: `ab` counts four bytes, two of them quotes.
JsonTextMeasure measure_json_string(std::string_view text) {
  JsonTextMeasure n;
  JsonMeasuringSink sink{n};
  write_string_to(sink, text);
  return n;
}

}  // namespace quorvel::sql
