/*
 * Reads the agent's configuration, a small subset of TOML, line by line into a Config. LoadText
 * remembers the current section and hands each setting to that section's setter; ParseValue first
 * turns the text after '=' into a variant, and the setters convert it to the field's type through
 * Set. Unknown sections and settings are errors, except that outputs other than http are kept by
 * name and their settings passed over. Errors come back as results, and LoadText puts the line
 * number in front.
 */
#include "platform/hostmetrics/config.h"

#include <charconv>
#include <variant>

namespace platform::hostmetrics {
namespace {

// Stands for `{}`, which only the headers setting of an HTTP output accepts.
struct EmptyTable {};
using Value = std::variant<std::string, int64_t, bool, EmptyTable>;

// Strips carriage returns too, so lines ending in CR LF read the same as lines ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The value at the start of `s`, and what follows it.
Result<Value> ParseValue(std::string_view s) {
  s = Trim(s);
  std::string_view rest;
  Value v;
  if (!s.empty() && s[0] == '"') {
    std::string out;
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        // A backslash at the very end leaves `i` at the size, which the check after the loop
        // reports as unterminated.
        if (++i == s.size()) break;
        if (s[i] != '"' && s[i] != '\\') return Fail("unknown escape in string");
      }
      out += s[i];
    }
    if (i >= s.size()) return Fail("unterminated string");
    v = std::move(out);
    rest = s.substr(i + 1);
  } else if (s.substr(0, 4) == "true") {
    v = true;
    rest = s.substr(4);
  } else if (s.substr(0, 5) == "false") {
    v = false;
    rest = s.substr(5);
  } else if (!s.empty() && s[0] == '{') {
    size_t close = s.find('}');
    if (close == std::string_view::npos || !Trim(s.substr(1, close - 1)).empty()) {
      return Fail("only an empty inline table {} is accepted");
    }
    v = EmptyTable{};
    rest = s.substr(close + 1);
  } else {
    size_t end = 0;
    while (end < s.size() && (s[end] == '-' || (s[end] >= '0' && s[end] <= '9'))) ++end;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + end, n);
    // The scan takes minus signs anywhere, so from_chars must have used the whole run: "1-2" stops
    // after the 1 and fails. Numbers beyond 64 bits fail through `ec`.
    if (end == 0 || ec != std::errc() || p != s.data() + end) return Fail("value is not readable");
    v = n;
    rest = s.substr(end);
  }
  rest = Trim(rest);
  // Only a comment may follow the value. A bare 10s fails here with "s" left over, so durations
  // have to be quoted.
  if (!rest.empty() && rest[0] != '#') return Fail("unexpected text after the value");
  return v;
}

Result<std::string> AsString(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return Fail("expected a string");
}
Result<bool> AsBool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return Fail("expected true or false");
}
Result<int> AsInt(const Value& v) {
  auto* n = std::get_if<int64_t>(&v);
  // The upper limit keeps the value within int, so the cast below loses nothing.
  if (n == nullptr || *n < 0 || *n > 1000000000) return Fail("expected a count");
  return static_cast<int>(*n);
}
Result<Duration> AsDuration(const Value& v) {
  auto s = AsString(v);
  if (!s) return tl::unexpected(s.error());
  return ParseDuration(*s);
}

// Stores the converted value only on success; on a wrong type the field keeps what it had.
template <typename T, typename F>
Status Set(T& field, const Value& v, F convert) {
  auto r = convert(v);
  if (!r) return tl::unexpected(r.error());
  field = std::move(*r);
  return Ok();
}

Status SetAgent(AgentSection& a, std::string_view key, const Value& v) {
  if (key == "interval") return Set(a.interval, v, AsDuration);
  if (key == "round_interval") return Set(a.round_interval, v, AsBool);
  if (key == "collection_jitter") return Set(a.collection_jitter, v, AsDuration);
  if (key == "flush_interval") return Set(a.flush_interval, v, AsDuration);
  if (key == "flush_jitter") return Set(a.flush_jitter, v, AsDuration);
  if (key == "metric_batch_size") return Set(a.metric_batch_size, v, AsInt);
  if (key == "metric_buffer_limit") return Set(a.metric_buffer_limit, v, AsInt);
  if (key == "precision") return Set(a.precision, v, AsDuration);
  if (key == "debug") return Set(a.debug, v, AsBool);
  if (key == "quiet") return Set(a.quiet, v, AsBool);
  if (key == "logtarget") return Set(a.logtarget, v, AsString);
  if (key == "logfile") return Set(a.logfile, v, AsString);
  return Fail("unknown agent setting \"" + std::string(key) + "\"");
}

Status SetHttp(HttpOutput& h, std::string_view key, const Value& v) {
  if (key == "url") return Set(h.url, v, AsString);
  if (key == "timeout") return Set(h.timeout, v, AsDuration);
  if (key == "method") return Set(h.method, v, AsString);
  if (key == "http_proxy_url") return Set(h.http_proxy_url, v, AsString);
  if (key == "headers") {
    if (!std::holds_alternative<EmptyTable>(v)) return Fail("headers must be a table");
    // An empty table also discards headers set earlier for this output.
    h.headers.clear();
    return Ok();
  }
  return Fail("unknown http output setting \"" + std::string(key) + "\"");
}

Status SetCpu(CpuInput& c, std::string_view key, const Value& v) {
  if (key == "percpu") return Set(c.percpu, v, AsBool);
  if (key == "totalcpu") return Set(c.totalcpu, v, AsBool);
  if (key == "collect_cpu_time") return Set(c.collect_cpu_time, v, AsBool);
  if (key == "report_active") return Set(c.report_active, v, AsBool);
  return Fail("unknown cpu input setting \"" + std::string(key) + "\"");
}

// Dots are not allowed, so a dotted key is refused, as is a heading such as [[outputs.a.b]].
bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Adds up number and unit pairs: "1m30s" is 60 s + 30 s = 90 s. Order and repetition of units are
// free. Signs and fractions are refused: "1.5s" gives the unit ".", which is unknown.
Result<Duration> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  // The one number accepted without a unit; "5" ends with an empty unit and fails.
  if (text == "0") return Duration{0};
  Duration total{0};
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return Fail("invalid duration \"" + std::string(text) + "\"");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + i, n);
    // Each number may be at most 1000000000, so "2000000000ns" is refused where "2s" is read.
    if (ec != std::errc() || n > 1000000000) {
      return Fail("invalid duration \"" + std::string(text) + "\"");
    }
    // The unit runs to the next digit, so blanks between the parts become part of it and fail.
    size_t ustart = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    std::string_view unit = text.substr(ustart, i - ustart);
    using namespace std::chrono;
    if (unit == "ns") {
      total += nanoseconds(n);
    } else if (unit == "us") {
      total += microseconds(n);
    } else if (unit == "ms") {
      total += milliseconds(n);
    } else if (unit == "s") {
      total += seconds(n);
    } else if (unit == "m") {
      total += minutes(n);
    } else if (unit == "h") {
      total += hours(n);
    } else {
      return Fail("invalid duration \"" + std::string(text) + "\"");
    }
  }
  return total;
}

// Fills the Config as it goes: after an error, what earlier lines set stays in place. Output and
// input headings append, while a repeated setting in the same section overwrites the earlier
// value.
Status Config::LoadText(std::string_view text) {
  enum class Section { kNone, kAgent, kHttp, kHttpHeaders, kOtherOutput, kCpu, kMem };
  Section sec = Section::kNone;
  int line_no = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack a newline. `end` at the text's size marks it, and each path through
    // the loop checks for that.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(at, end - at));
    at = end + 1;
    ++line_no;
    auto fail = [&](const std::string& what) {
      return Fail("line " + std::to_string(line_no) + ": " + what);
    };
    if (line.empty() || line[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return fail("unterminated section heading");
      bool array = line.size() > 1 && line[1] == '[';
      std::string_view name;
      if (array) {
        // The second bracket must directly follow the first: [[inputs.mem] ] is refused.
        if (line.size() < close + 2 || line[close + 1] != ']') {
          return fail("unterminated section heading");
        }
        name = Trim(line.substr(2, close - 2));
        line = Trim(line.substr(close + 2));
      } else {
        name = Trim(line.substr(1, close - 1));
        line = Trim(line.substr(close + 1));
      }
      if (!line.empty() && line[0] != '#') return fail("unexpected text after the heading");
      if (!array && name == "agent") {
        sec = Section::kAgent;
      } else if (array && name == "outputs.http") {
        // The new output is the last one, and the settings that follow reach it through
        // outputs.back().
        outputs.push_back({"http", std::make_unique<HttpOutput>()});
        sec = Section::kHttp;
      } else if (!array && name == "outputs.http.headers") {
        // The table belongs to the HTTP output just before it. The check also ensures that
        // outputs.back() has HTTP settings for the header lines to write to.
        if (sec != Section::kHttp && sec != Section::kHttpHeaders) {
          return fail("headers table outside an http output");
        }
        sec = Section::kHttpHeaders;
      } else if (array && name.substr(0, 8) == "outputs." && ValidKey(name.substr(8))) {
        outputs.push_back({std::string(name.substr(8)), nullptr});
        sec = Section::kOtherOutput;
      } else if (array && name == "inputs.cpu") {
        cpu.emplace_back();
        sec = Section::kCpu;
      } else if (array && name == "inputs.mem") {
        ++mem;
        sec = Section::kMem;
      } else {
        return fail("unknown section \"" + std::string(name) + "\"");
      }
      if (end == text.size()) break;
      continue;
    }
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected key = value");
    std::string_view key = Trim(line.substr(0, eq));
    // Quotes around a key are dropped, but the name inside must still pass ValidKey.
    bool quoted = key.size() >= 2 && key.front() == '"' && key.back() == '"';
    if (quoted) key = key.substr(1, key.size() - 2);
    if (!ValidKey(key)) return fail("invalid key");
    // The key has been checked by now but the value is not parsed, so kinds of value that
    // ParseValue refuses do no harm here.
    if (sec == Section::kOtherOutput) {  // kept by name only
      if (end == text.size()) break;
      continue;
    }
    auto value = ParseValue(line.substr(eq + 1));
    if (!value) return fail(value.error().What());
    Status st = Ok();
    switch (sec) {
      case Section::kNone:
        st = Fail("setting outside a section");
        break;
      case Section::kAgent:
        st = SetAgent(agent, key, *value);
        break;
      case Section::kHttp:
        // `http` is not null in this section: any other output heading would have changed `sec`.
        st = SetHttp(*outputs.back().http, key, *value);
        break;
      case Section::kHttpHeaders: {
        auto s = AsString(*value);
        if (!s) {
          st = tl::unexpected(s.error());
        } else {
          // A repeated header name takes the later value.
          outputs.back().http->headers[std::string(key)] = *s;
        }
        break;
      }
      // Such lines were skipped above; the case only completes the switch.
      case Section::kOtherOutput:
        break;
      case Section::kCpu:
        st = SetCpu(cpu.back(), key, *value);
        break;
      case Section::kMem:
        st = Fail("the mem input takes no settings");
        break;
    }
    if (!st) return fail(st.error().What());
    if (end == text.size()) break;
  }
  return Ok();
}

}  // namespace platform::hostmetrics
