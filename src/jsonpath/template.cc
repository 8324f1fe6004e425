/*
 * Reads a date/time string under the control of a template and turns it into a kind plus a
 * normalized text such as "2024-03-05T14:30:00+02:00". The template is first split into items, and
 * the classes of its keywords alone fix the kind of result before any input is read. The items are
 * then walked in order, each taking its share from the front of one shared input view while
 * keywords store fields in a Parsed record. Only after the last item are the fields combined,
 * range-checked and formatted, because AM/PM, era and zone parts may come in any order. The first
 * failure at any step ends the parse with an error.
 */
#include <fmt/format.h>

#include <array>
#include <vector>

#include "jsonpath/chars.h"
#include "jsonpath/datetime.h"

namespace quorvel::jsonpath {

namespace {

using K = JsonPathError::Kind;

// What a keyword does to the input. Several spellings share one action: YYYY, IYYY and RRRR all
// map to Year4 and so behave alike. A new value needs a case in apply(), which otherwise falls
// through to success without consuming anything.
enum class Act : std::uint8_t {
  Year4, Year3, Year2, Year1, Month, MonthAbbrev, MonthName, RomanMonth, Day, Digits1, Digits2, Digits3,
  Weekday, Era2, Era4, Hour12, Hour24, Minute, Second, DaySeconds, Millis, Micros, Frac, Meridiem2, Meridiem4,
  TzHour, TzMinute, TzWhole, Julian,
};
// Used only to choose the result kind from the template; reading the input depends on Act alone.
enum class Cls : std::uint8_t { Date, Time, Zone };

// One keyword spelling. Upper and lower case are separate entries because the template is compared
// exactly, so a mixed form such as "Yyyy" matches no four-letter entry.
struct Form {
  // Forms that leave the field name empty have actions that never call read_template_digits(), the
  // place where that name is quoted.
  constexpr Form(std::string_view t, Act a, Cls c, int digits = 0, std::string_view f = {}, bool flag = false)
      : text(t), act(a), cls(c), n(digits), field(f), bc_or_pm(flag) {}
  std::string_view text;
  Act act;
  Cls cls;
  int n;                   // digit count of FFn
  // Can differ from the spelling in the template: HH12 is reported as "HH", and iyy as "YYY".
  std::string_view field;  // name quoted in InvalidFieldValue
  bool bc_or_pm;           // BC / PM
};

// In matching order: the first form that prefixes the template wins.
constexpr Form kForms[] = {
    {"FF1", Act::Frac, Cls::Time, 1, "FF1"}, {"FF2", Act::Frac, Cls::Time, 2, "FF2"},
    {"FF3", Act::Frac, Cls::Time, 3, "FF3"}, {"FF4", Act::Frac, Cls::Time, 4, "FF4"},
    {"FF5", Act::Frac, Cls::Time, 5, "FF5"}, {"FF6", Act::Frac, Cls::Time, 6, "FF6"},
    {"ff1", Act::Frac, Cls::Time, 1, "ff1"}, {"ff2", Act::Frac, Cls::Time, 2, "ff2"},
    {"ff3", Act::Frac, Cls::Time, 3, "ff3"}, {"ff4", Act::Frac, Cls::Time, 4, "ff4"},
    {"ff5", Act::Frac, Cls::Time, 5, "ff5"}, {"ff6", Act::Frac, Cls::Time, 6, "ff6"},
    {"IYYY", Act::Year4, Cls::Date, 0, "IYYY"}, {"IYY", Act::Year3, Cls::Date, 0, "YYY"},
    {"IY", Act::Year2, Cls::Date, 0, "YY"},     {"iyyy", Act::Year4, Cls::Date, 0, "IYYY"},
    {"iyy", Act::Year3, Cls::Date, 0, "YYY"},   {"iy", Act::Year2, Cls::Date, 0, "YY"},
    {"RRRR", Act::Year4, Cls::Date, 0, "RRRR"}, {"rrrr", Act::Year4, Cls::Date, 0, "RRRR"},
    {"YYYY", Act::Year4, Cls::Date, 0, "YYYY"}, {"YYY", Act::Year3, Cls::Date, 0, "YYY"},
    {"YY", Act::Year2, Cls::Date, 0, "YY"},     {"yyyy", Act::Year4, Cls::Date, 0, "YYYY"},
    {"yyy", Act::Year3, Cls::Date, 0, "YYY"},   {"yy", Act::Year2, Cls::Date, 0, "YY"},
    {"RR", Act::Year2, Cls::Date, 0, "YY"},     {"rr", Act::Year2, Cls::Date, 0, "YY"},
    {"MONTH", Act::MonthName, Cls::Date},       {"Month", Act::MonthName, Cls::Date},
    {"month", Act::MonthName, Cls::Date},       {"MON", Act::MonthAbbrev, Cls::Date},
    {"Mon", Act::MonthAbbrev, Cls::Date},       {"mon", Act::MonthAbbrev, Cls::Date},
    {"RM", Act::RomanMonth, Cls::Date},         {"rm", Act::RomanMonth, Cls::Date},
    {"MM", Act::Month, Cls::Date, 0, "MM"},     {"MI", Act::Minute, Cls::Time, 0, "MI"},
    {"mm", Act::Month, Cls::Date, 0, "MM"},     {"mi", Act::Minute, Cls::Time, 0, "MI"},
    {"IDDD", Act::Digits3, Cls::Date, 0, "IDDD"}, {"DDD", Act::Digits3, Cls::Date, 0, "DDD"},
    {"iddd", Act::Digits3, Cls::Date, 0, "iddd"}, {"ddd", Act::Digits3, Cls::Date, 0, "ddd"},
    {"DAY", Act::Weekday, Cls::Date},           {"Day", Act::Weekday, Cls::Date},
    {"day", Act::Weekday, Cls::Date},           {"DY", Act::Weekday, Cls::Date},
    {"Dy", Act::Weekday, Cls::Date},            {"dy", Act::Weekday, Cls::Date},
    {"DD", Act::Day, Cls::Date, 0, "DD"},       {"ID", Act::Digits1, Cls::Date, 0, "ID"},
    {"dd", Act::Day, Cls::Date, 0, "DD"},       {"id", Act::Digits1, Cls::Date, 0, "id"},
    {"IW", Act::Digits2, Cls::Date, 0, "IW"},   {"WW", Act::Digits2, Cls::Date, 0, "WW"},
    {"CC", Act::Digits2, Cls::Date, 0, "CC"},   {"iw", Act::Digits2, Cls::Date, 0, "iw"},
    {"ww", Act::Digits2, Cls::Date, 0, "ww"},   {"cc", Act::Digits2, Cls::Date, 0, "cc"},
    {"HH24", Act::Hour24, Cls::Time, 0, "HH24"}, {"HH12", Act::Hour12, Cls::Time, 0, "HH"},
    {"HH", Act::Hour12, Cls::Time, 0, "HH"},    {"hh24", Act::Hour24, Cls::Time, 0, "HH24"},
    {"hh12", Act::Hour12, Cls::Time, 0, "HH"},  {"hh", Act::Hour12, Cls::Time, 0, "HH"},
    {"SSSSS", Act::DaySeconds, Cls::Time, 0, "SSSSS"}, {"SSSS", Act::DaySeconds, Cls::Time, 0, "SSSS"},
    {"sssss", Act::DaySeconds, Cls::Time, 0, "sssss"}, {"ssss", Act::DaySeconds, Cls::Time, 0, "ssss"},
    {"MS", Act::Millis, Cls::Time, 0, "MS"},    {"US", Act::Micros, Cls::Time, 0, "US"},
    {"SS", Act::Second, Cls::Time, 0, "SS"},    {"ms", Act::Millis, Cls::Time, 0, "ms"},
    {"us", Act::Micros, Cls::Time, 0, "us"},    {"ss", Act::Second, Cls::Time, 0, "SS"},
    {"TZH", Act::TzHour, Cls::Zone},            {"TZM", Act::TzMinute, Cls::Zone},
    {"OF", Act::TzWhole, Cls::Zone, 0, "OF"},   {"TZ", Act::TzWhole, Cls::Zone, 0, "TZ"},
    {"tzh", Act::TzHour, Cls::Zone},            {"tzm", Act::TzMinute, Cls::Zone},
    {"of", Act::TzWhole, Cls::Zone, 0, "of"},   {"tz", Act::TzWhole, Cls::Zone, 0, "tz"},
    {"A.M.", Act::Meridiem4, Cls::Time},        {"P.M.", Act::Meridiem4, Cls::Time, 0, {}, true},
    {"a.m.", Act::Meridiem4, Cls::Time},        {"p.m.", Act::Meridiem4, Cls::Time, 0, {}, true},
    {"AM", Act::Meridiem2, Cls::Time},          {"PM", Act::Meridiem2, Cls::Time, 0, {}, true},
    {"am", Act::Meridiem2, Cls::Time},          {"pm", Act::Meridiem2, Cls::Time, 0, {}, true},
    {"A.D.", Act::Era4, Cls::Date},             {"B.C.", Act::Era4, Cls::Date, 0, {}, true},
    {"a.d.", Act::Era4, Cls::Date},             {"b.c.", Act::Era4, Cls::Date, 0, {}, true},
    {"AD", Act::Era2, Cls::Date},               {"BC", Act::Era2, Cls::Date, 0, {}, true},
    {"ad", Act::Era2, Cls::Date},               {"bc", Act::Era2, Cls::Date, 0, {}, true},
    {"D", Act::Digits1, Cls::Date, 0, "D"},     {"Q", Act::Digits2, Cls::Date, 0, "Q"},
    {"W", Act::Digits2, Cls::Date, 0, "W"},     {"Y", Act::Year1, Cls::Date, 0, "Y"},
    {"I", Act::Year1, Cls::Date, 0, "Y"},       {"J", Act::Julian, Cls::Date},
};

// One step of the parsed template. The form pointer is set only for Keyword items and points into
// the static kForms table, so copying or moving items is harmless; text stays empty for keywords.
struct Item {
  enum class Kind : std::uint8_t { Separator, Literal, Keyword } kind;
  std::string text;  // separator character or literal
  const Form* form = nullptr;
};

bool is_separator(char c) { return std::string_view(" ',-./:;").find(c) != std::string_view::npos; }
// Only the input side is lowered, so word must already be lowercase; an uppercase letter in it
// could never match.
bool ieq_prefix(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

// Adds quotes without escaping the content, unlike escaped_quoted().
std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// A quoted text with backslashes before quotes and backslashes, and escapes
// for control characters.
std::string escaped_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      // The backslash goes first, so a quote in the text comes out as \" and cannot be taken for
      // the closing one.
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* kHex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Splits the template from left to right, trying a separator, then a quoted literal, then a
// keyword. Whatever fits none of these is an error, so unquoted free text is not accepted. An
// empty template gives an empty list, which the caller rejects for lack of fields.
PathResult<std::vector<Item>> tokenize(std::string_view t) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < t.size()) {
    if (is_separator(t[i])) {
      // Each separator becomes an item of its own, so ", " in the template demands exactly one
      // comma and then one space in the input.
      items.push_back({Item::Kind::Separator, std::string(1, t[i])});
      ++i;
      continue;
    }
    if (t[i] == '"') {
      std::string lit;
      std::size_t j = i + 1;
      bool closed = false;
      for (; j < t.size(); ++j) {
        // A backslash makes the next character literal, so \" does not close the text. A backslash
        // as the very last character has nothing to escape; it is stored as is and the literal
        // then counts as unterminated.
        if (t[j] == '\\' && j + 1 < t.size()) {
          lit.push_back(t[++j]);
        } else if (t[j] == '"') {
          closed = true;
          break;
        } else {
          lit.push_back(t[j]);
        }
      }
      if (!closed) return path_fail(JsonPathError(K::InvalidDatetimeTemplate, "unterminated literal"));
      items.push_back({Item::Kind::Literal, std::move(lit)});
      // j stands on the closing quote, so scanning resumes just after it.
      i = j + 1;
      continue;
    }
    const std::string_view rest = t.substr(i);
    // These prefixes are accepted and skipped without leaving an item, so they change nothing in
    // how the input is read.
    if (rest.starts_with("FM") || rest.starts_with("fm") || rest.starts_with("FX") || rest.starts_with("fx")) i += 2;
    const std::string_view r = t.substr(i);
    // Tested before the table so that these two-letter codes get their own error; no form begins
    // with them, and they would otherwise be reported as a bad separator.
    if (r.starts_with("SP") || r.starts_with("sp") || r.starts_with("TM") || r.starts_with("tm")) {
      return path_fail(JsonPathError(K::UnsupportedTemplateDirective, std::string(r.substr(0, 2))));
    }
    const Form* found = nullptr;
    // Taking the first match is right only while longer spellings precede their own prefixes in
    // kForms. With "D" ahead of "DD", the template "DD" would become two one-digit items. Keep
    // that order when adding forms.
    for (const Form& f : kForms) {
      if (r.starts_with(f.text)) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      // The rest is empty when a skipped prefix such as FM ends the template; "?" then stands in
      // for the missing character.
      return path_fail(JsonPathError(K::InvalidFormatSeparator, quoted(r.empty() ? "?" : r.substr(0, 1))));
    }
    items.push_back({Item::Kind::Keyword, {}, found});
    i += found->text.size();
    // An ordinal suffix, as in DDTH, is dropped and leaves no item. No form starts with TH, so
    // this cannot swallow the beginning of the next keyword.
    if (t.substr(i).starts_with("TH") || t.substr(i).starts_with("th")) i += 2;
  }
  return items;
}

// Fields gathered while walking the template. The optionals tell an absent field from a zero one,
// which matters for the defaults and the AM/PM rule; a repeated field keeps the last value
// written.
struct Parsed {
  std::optional<std::int64_t> year, month, day, hour;
  std::int64_t minute = 0, second = 0, micros = 0;
  // Signed seconds from UTC, built up from separate hour and minute keywords or set at once by a
  // whole-offset one.
  std::optional<std::int32_t> offset;
  bool bc = false;
  // Unset means no marker in the template, which leaves the hour as read.
  std::optional<bool> pm;
};

// Reads exactly n digits, with no sign or padding allowed, and advances the view only on success.
// Callers ask for at most six digits, so the value cannot overflow.
PathResult<std::int64_t> read_template_digits(std::string_view& in, int n, std::string_view field) {
  // Length is checked before content, so "1x" read as four digits is reported as too short, not as
  // an invalid value.
  if (static_cast<int>(in.size()) < n) return path_fail(K::InputTooShort);
  std::int64_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (!digit(in[static_cast<std::size_t>(i)])) {
      return path_fail(JsonPathError(K::InvalidFieldValue, quoted(in.substr(0, static_cast<std::size_t>(n))),
                                     quoted(field)));
    }
    v = v * 10 + (in[static_cast<std::size_t>(i)] - '0');
  }
  in.remove_prefix(static_cast<std::size_t>(n));
  return v;
}

JsonPathError bad_input(std::string text) { return JsonPathError(K::InvalidDatetimeInput, std::move(text)); }

// Lowercase as ieq_prefix() requires. The index plus one is the month number, and the first three
// letters, distinct for every month, serve as the abbreviations.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};

// Consumes what one keyword stands for from the front of the input and stores it in p. Values are
// not range-checked here; that waits until all fields are known. After a failure the view and p
// may be partly changed, so the caller must give up the parse.
PathResult<void> apply(const Form& f, std::string_view& in, Parsed& p) {
  auto digits = [&](int n) { return read_template_digits(in, n, f.field); };
  // Clamped to what is left, since remove_prefix() past the end is undefined.
  auto take = [&](std::size_t n) { in.remove_prefix(std::min(n, in.size())); };
  switch (f.act) {
    case Act::Year4: case Act::Year3: case Act::Year2: case Act::Year1: {
      const int n = f.act == Act::Year4 ? 4 : f.act == Act::Year3 ? 3 : f.act == Act::Year2 ? 2 : 1;
      auto v = digits(n);
      if (!v) return path_fail(std::move(v.error()));
      // Short years are offsets into fixed bases: "24" gives 2024 and "987" gives 2987, while a
      // single digit counts from 2020, so "5" gives 2025.
      p.year = n == 4 ? *v : n == 1 ? 2020 + *v : 2000 + *v;
      return {};
    }
    case Act::Month:
    case Act::Day: {
      auto v = digits(2);
      if (!v) return path_fail(std::move(v.error()));
      (f.act == Act::Month ? p.month : p.day) = *v;
      return {};
    }
    case Act::MonthAbbrev: {
      if (in.size() < 3) return path_fail(bad_input("expected month name"));
      for (std::size_t m = 0; m < 12; ++m) {
        if (ieq_prefix(in, kMonths[m].substr(0, 3))) {
          p.month = static_cast<std::int64_t>(m + 1);
          take(3);
          return {};
        }
      }
      return path_fail(bad_input("unknown month: " + escaped_quoted(in.substr(0, 3))));
    }
    case Act::MonthName:
      for (std::size_t m = 0; m < 12; ++m) {
        if (ieq_prefix(in, kMonths[m])) {
          p.month = static_cast<std::int64_t>(m + 1);
          take(kMonths[m].size());
          return {};
        }
      }
      return path_fail(bad_input("unknown month: " + escaped_quoted(in.substr(0, 10))));
    case Act::RomanMonth: {
      static const std::pair<std::string_view, int> kRoman[] = {{"xii", 12}, {"xi", 11}, {"x", 10},  {"ix", 9},
                                                                {"viii", 8}, {"vii", 7}, {"vi", 6},  {"v", 5},
                                                                {"iv", 4},   {"iii", 3}, {"ii", 2},  {"i", 1}};
      // The longest numeral at the start.
      std::size_t best = 0;
      int value = 0;
      for (const auto& [r, v] : kRoman) {
        // Keeping only a longer match makes the result independent of table order: "viii" also
        // matches "vii", "vi" and "v", but 8 wins.
        if (ieq_prefix(in, r) && r.size() > best) {
          best = r.size();
          value = v;
        }
      }
      if (best == 0) return path_fail(bad_input("invalid roman month"));
      p.month = value;
      take(best);
      return {};
    }
    case Act::Weekday:
      // Full names are tried for all days before abbreviations; otherwise "monday" would lose only
      // "mon" and leave "day" for the next item. The name is consumed but not compared with the
      // date.
      for (std::string_view d : kDays) {
        if (ieq_prefix(in, d)) {
          take(d.size());
          return {};
        }
      }
      for (std::string_view d : kDays) {
        if (ieq_prefix(in, d.substr(0, 3))) {
          take(3);
          return {};
        }
      }
      return path_fail(bad_input("unknown weekday"));
    case Act::Digits1: case Act::Digits2: case Act::Digits3: {
      // The digits must be present but are dropped, so week or day-of-year numbers do not
      // influence the resulting date.
      auto v = digits(f.act == Act::Digits1 ? 1 : f.act == Act::Digits2 ? 2 : 3);
      if (!v) return path_fail(std::move(v.error()));
      return {};
    }
    case Act::Era2: case Act::Era4:
      take(f.act == Act::Era2 ? 2 : 4);
      p.bc = f.bc_or_pm;
      return {};
    case Act::Meridiem2: case Act::Meridiem4: {
      const std::size_t n = f.act == Act::Meridiem2 ? 2 : 4;
      if (in.size() < n) return path_fail(bad_input(f.bc_or_pm ? "expected PM marker" : "expected AM marker"));
      take(n);
      p.pm = f.bc_or_pm;
      return {};
    }
    case Act::Hour12: case Act::Hour24: {
      auto v = digits(2);
      if (!v) return path_fail(std::move(v.error()));
      // Stored unadjusted, because the AM/PM marker may come before or after the hour in the
      // template.
      p.hour = *v;
      return {};
    }
    case Act::Minute: case Act::Second: {
      auto v = digits(2);
      if (!v) return path_fail(std::move(v.error()));
      (f.act == Act::Minute ? p.minute : p.second) = *v;
      return {};
    }
    case Act::DaySeconds: {
      auto v = digits(5);
      if (!v) return path_fail(std::move(v.error()));
      // Splits seconds since midnight: 45296 gives hour 12, minute 34, second 56. A value of 86400
      // or more yields hour 24 or higher and is rejected later by bad_time().
      p.hour = *v / 3600;
      p.minute = *v % 3600 / 60;
      p.second = *v % 60;
      return {};
    }
    case Act::Millis: case Act::Micros: case Act::Frac: {
      const int n = f.act == Act::Millis ? 3 : f.act == Act::Micros ? 6 : f.n;
      auto v = digits(n);
      if (!v) return path_fail(std::move(v.error()));
      // Scales n digits up to microseconds: "123" for FF3 is multiplied by 1000 to give 123000,
      // while six digits are kept as they are.
      std::int64_t scale = 1;
      for (int i = n; i < 6; ++i) scale *= 10;
      p.micros = *v * scale;
      return {};
    }
    case Act::TzHour: case Act::TzMinute: {
      int sign = 1;
      // Only the hour keyword takes a sign; the minute keyword follows the sign of the offset
      // stored so far.
      if (f.act == Act::TzHour && !in.empty() && (in[0] == '+' || in[0] == '-')) {
        sign = in[0] == '-' ? -1 : 1;
        take(1);
      }
      std::int64_t v = 0;
      std::size_t n = 0;
      while (n < 2 && n < in.size() && digit(in[n])) v = v * 10 + (in[n++] - '0');
      // One digit is enough here, unlike the fixed-width fields, but none at all is an error.
      if (n == 0) {
        if (in.empty()) return path_fail(K::InputTooShort);
        return path_fail(JsonPathError(K::InvalidFieldValue, quoted(in.substr(0, 1)), quoted(f.text)));
      }
      take(n);
      // Each of the two keywords replaces its own part of the offset and keeps the other. "-05"
      // for TZH stores -18000; "30" for TZM then gives -(18000 + 1800) = -19800.
      const std::int64_t prev = p.offset.value_or(0);
      const std::int64_t mag = prev < 0 ? -prev : prev;
      if (f.act == Act::TzHour) {
        p.offset = static_cast<std::int32_t>(sign * (v * 3600 + mag % 3600 / 60 * 60));
      } else {
        const int s = prev < 0 ? -1 : 1;
        p.offset = static_cast<std::int32_t>(s * (mag / 3600 * 3600 + v * 60));
      }
      return {};
    }
    case Act::TzWhole: {
      int sign = 1;
      if (!in.empty() && (in[0] == '+' || in[0] == '-')) {
        sign = in[0] == '-' ? -1 : 1;
        take(1);
      }
      auto h = digits(2);
      if (!h) return path_fail(std::move(h.error()));
      std::int64_t m = 0;
      // Minutes are optional but need the colon: "+05:30" gives 19800 and "+05" gives 18000,
      // whereas in "+0530" the "30" is left for the following items.
      if (!in.empty() && in[0] == ':') {
        take(1);
        auto mm = digits(2);
        if (!mm) return path_fail(std::move(mm.error()));
        m = *mm;
      }
      p.offset = static_cast<std::int32_t>(sign * (*h * 3600 + m * 60));
      return {};
    }
    case Act::Julian: {
      std::size_t n = 0;
      while (n < in.size() && digit(in[n])) ++n;
      if (n == 0) return path_fail(bad_input("expected digits"));
      take(n);
      return {};
    }
  }
  return {};
}

std::string two(std::int64_t v) { return fmt::format("{:02}", v); }

// m must be 1 to 12, as it indexes the table; bad_date() checks the month first for that reason.
std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDaysIn[m - 1];
}

// The first invalid field of a civil date, described.
std::optional<std::string> bad_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (y < -9999 || y > 9999) return "year " + std::to_string(y) + " is out of range";
  if (m < 1 || m > 12) return "month " + std::to_string(m) + " is out of range";
  if (d < 1 || d > days_in_month(y, m)) return "day " + std::to_string(d) + " is out of range";
  return std::nullopt;
}
std::optional<std::string> bad_time(std::int64_t h, std::int64_t mi, std::int64_t s) {
  // 24:00:00 and a leap second of 60 are both rejected.
  if (h < 0 || h > 23) return "hour " + std::to_string(h) + " is out of range";
  if (mi < 0 || mi > 59) return "minute " + std::to_string(mi) + " is out of range";
  if (s < 0 || s > 59) return "second " + std::to_string(s) + " is out of range";
  return std::nullopt;
}

}  // namespace

// Template errors come before input errors, since the whole template is tokenized and classified
// before the input is touched.
PathResult<DatetimeValue> parse_datetime_template(std::string_view input, std::string_view tmpl) {
  auto items = tokenize(tmpl);
  if (!items) return path_fail(std::move(items.error()));
  bool has_date = false, has_time = false, has_zone = false;
  for (const Item& it : *items) {
    if (it.kind != Item::Kind::Keyword) continue;
    has_date |= it.form->cls == Cls::Date;
    has_time |= it.form->cls == Cls::Time;
    has_zone |= it.form->cls == Cls::Zone;
  }
  DatetimeKind kind;
  // A zone needs a time: date plus zone without a time is refused here, and a zone alone ends in
  // the last branch as a template without date or time fields.
  if (has_date && has_time) kind = has_zone ? DatetimeKind::TimestampTz : DatetimeKind::Timestamp;
  else if (has_date && has_zone) return path_fail(K::ZonedNotTimed);
  else if (has_date) kind = DatetimeKind::Date;
  else if (has_time) kind = has_zone ? DatetimeKind::TimeTz : DatetimeKind::Time;
  else return path_fail(JsonPathError(K::InvalidDatetimeTemplate, "template has no date or time fields"));

  std::string_view in = trim_unicode_space(input);
  Parsed p;
  for (const Item& it : *items) {
    switch (it.kind) {
      case Item::Kind::Separator:
        if (in.empty()) return path_fail(K::InputTooShort);
        if (in[0] != it.text[0]) return path_fail(JsonPathError(K::UnmatchedFormatCharacter, quoted(it.text)));
        in.remove_prefix(1);
        break;
      case Item::Kind::Literal:
        // An empty literal matches at any position, so the error below is reached only with at
        // least one character to quote.
        if (!in.starts_with(it.text)) {
          return path_fail(JsonPathError(K::UnmatchedFormatCharacter, quoted(std::string_view(it.text).substr(0, 1))));
        }
        in.remove_prefix(it.text.size());
        break;
      case Item::Kind::Keyword:
        if (auto r = apply(*it.form, in, p); !r) return path_fail(std::move(r.error()));
        break;
    }
  }
  if (!in.empty()) return path_fail(K::TrailingCharacters);

  std::int64_t hour = 0;
  if (p.hour) {
    hour = *p.hour;
    // Turns 3 PM into 15 and leaves 12 PM at 12; the next line turns 12 AM into 0. Without a
    // marker the hour passes through unchanged.
    if (p.pm && *p.pm && hour < 12) hour += 12;
    if (p.pm && !*p.pm && hour == 12) hour = 0;
  } else if (p.pm && *p.pm) {
    // PM without an hour field means noon; AM without one stays at 0.
    hour = 12;
  }
  std::int64_t year = p.year.value_or(1970);
  // Converts to a numbering that has a year zero: 1 BC becomes 0 and 44 BC becomes -43. An era
  // marker without a year leaves the 1970 default alone.
  if (p.year && p.bc) year = 1 - year;
  // Missing parts default to the first, so a template with only a year yields January 1 of that
  // year.
  const std::int64_t month = p.month.value_or(1), day = p.day.value_or(1);

  const bool timed = kind != DatetimeKind::Date;
  const bool dated = kind == DatetimeKind::Date || kind == DatetimeKind::Timestamp || kind == DatetimeKind::TimestampTz;
  const char* label = kind == DatetimeKind::Date ? "date: " : dated ? "timestamp: " : "time: ";
  if (dated) {
    // Must precede formatting, which relies on fields in range for its fixed widths.
    if (auto bad = bad_date(year, month, day)) return path_fail(bad_input(label + *bad));
  }
  if (timed) {
    if (auto bad = bad_time(hour, p.minute, p.second)) return path_fail(bad_input(label + *bad));
  }
  std::string text;
  if (dated) {
    // Negative years are written with a sign and six digits, so -43 becomes "-000043"; others use
    // four digits.
    text = year < 0 ? fmt::format("-{:06}-{:02}-{:02}", -year, month, day)
                    : fmt::format("{:04}-{:02}-{:02}", year, month, day);
  }
  if (timed) {
    if (dated) text += "T";
    text += two(hour) + ":" + two(p.minute) + ":" + two(p.second);
    if (p.micros != 0) {
      // Works in nanoseconds to get nine digits, then trims: 120000 microseconds become
      // "120000000" and end up as ".12".
      std::string f = std::to_string(p.micros * 1000);
      // Restores leading zeros: 5 microseconds give "5000", padded to "000005000" and trimmed to
      // "000005". Micros stays below one million, so the string never exceeds nine characters and
      // the subtraction cannot wrap. The trimming loop stops because a nonzero digit is sure to
      // exist.
      f.insert(0, 9 - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      text += "." + f;
    }
  }
  if (kind == DatetimeKind::TimeTz || kind == DatetimeKind::TimestampTz) {
    const std::int32_t o = p.offset.value_or(0);
    // Splitting the magnitude keeps the sign out of the divisions: -19800 prints as "-05:30".
    const std::int32_t a = o < 0 ? -o : o;
    text += fmt::format("{}{:02}:{:02}", o < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return DatetimeValue{kind, std::move(text)};
}

}  // namespace quorvel::jsonpath
