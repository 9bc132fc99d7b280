/*
 * Turns exposition text into MetricFamily messages in one forward pass over a view of the input.
 * Parser::Run takes a line at a time: a comment may set a family's help or type, and a sample
 * picks its family by name, reads labels, value and timestamp, then stores them. A step that fails
 * records a message and returns false, which unwinds to Run and ends the parse. The type has to
 * come before the samples, because it decides how suffixes, special labels and values are stored.
 * Bytes are counted before a metric is added, so the limit can stop the parse midway.
 */
#include "platform/expfmt/text_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/gotext/quote.h"

namespace platform::expfmt {
namespace {

using gotext::ValidUtf8;
using io::prometheus::client::Metric;
using io::prometheus::client::MetricType;

// Plain ASCII ranges, so the result does not depend on the locale as std::isalpha would.
bool IsMetricStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsMetricChar(char c) { return IsMetricStart(c) || (c >= '0' && c <= '9'); }
// Unlike a metric name, a label name may not hold a colon.
bool IsLabelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLabelChar(char c) { return IsLabelStart(c) || (c >= '0' && c <= '9'); }
// A line feed is not a blank, so skipping blanks never crosses into the next line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Go-style %q of a text for an error message: whole up to kQuotedBytes, else its first
// kQuotedBytes (cut before a character they would split) followed by "... [<size> bytes]", so
// that an error never carries more than a short excerpt of its input.
std::string Quote(std::string_view s) {
  std::string_view excerpt = s;
  if (s.size() > kQuotedBytes) {
    size_t cut = kQuotedBytes;
    // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), at most
    // three times, the most a character can have. With "a" and 40 two-byte characters, byte 64 is
    // a continuation and byte 63 a lead byte, so 63 bytes are kept: "a" and 31 characters.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80 &&
           kQuotedBytes - cut < 3) {
      --cut;
    }
    excerpt = s.substr(0, cut);
  }
  // Judged on the excerpt as a whole: one invalid sequence makes each byte from 0x80 up come out
  // as \xNN, while valid text keeps its characters.
  const bool utf8 = ValidUtf8(excerpt);
  std::string out = "\"";
  for (unsigned char c : excerpt) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  if (excerpt.size() < s.size()) out += "... [" + std::to_string(s.size()) + " bytes]";
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads b for the length of a. The casts are
  // needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A float as Go's strconv.ParseFloat reads it: decimal or hexadecimal, an optional sign, and the
// words Inf, Infinity and NaN in any case. Out-of-range values fail.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  // std::from_chars takes no leading plus, so the sign is stripped here and applied at the end.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) {
    if (body.size() != s.size()) return std::nullopt;  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  // from_chars accepts a minus of its own, so without this test "+-1" and "--1" would parse.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  std::from_chars_result r;
  // from_chars wants hexadecimal digits without the prefix: "0x10" is read as "10" and gives 16. A
  // bare "0x" takes the other branch, stops at the x and fails.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::hex);
  } else {
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  }
  // The whole token must be used up, so "1x" fails, and "1e400" fails as out of range.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool plus = false;
  // from_chars rejects a plus but accepts a minus, so the plus is dropped here and "+-5" is
  // refused below. "+7" gives 7; "1.5" fails because ".5" is left over.
  if (!s.empty() && s.front() == '+') {
    plus = true;
    s.remove_prefix(1);
  }
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// What a message of type T holds when empty, and its place in a repeated field.
template <typename T>
size_t HeldBy() {
  // Worked out once per T, on first use, since it is asked for again with each sample and label.
  static const size_t bytes = T::default_instance().SpaceUsedLong() + sizeof(void*);
  return bytes;
}

// Holds the state of one parse. Run moves the families out, so a Parser serves for one call, and
// the text must outlive it because the tokens are views into it.
class Parser {
 public:
  Parser(std::string_view text, size_t max_held) : text_(text), max_held_(max_held) {}

  Result<std::vector<MetricFamily>> Run() {
    while (pos_ < text_.size()) {
      // A successful Line() uses up one line, which keeps this 1-based count in step with the
      // position.
      ++line_;
      if (!Line()) return Fail(error_, over_limit_ ? &kOverLimit : nullptr);
    }
    std::vector<MetricFamily> out;
    out.reserve(families_.size());
    for (auto& f : families_) {
      if (f.metric_size() > 0) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  // Returns false so that callers can write "return Error(...)" and pass the failure up to Run.
  bool Error(std::string message) {
    error_ = "text format parsing error in line " + std::to_string(line_) + ": " + message;
    return false;
  }
  // Counts `n` more bytes held by the families; false (and the error) past the bound.
  bool Hold(size_t n) {
    held_ += n;
    // Reaching the bound exactly is allowed. Past it, the flag makes Run attach kOverLimit, which
    // tells this failure from a syntax error.
    if (held_ <= max_held_) return true;
    over_limit_ = true;
    return Error("decoded families hold more than " + std::to_string(max_held_) + " bytes");
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The position must be before the end. Comment and Sample first make sure that a line feed lies
  // ahead, and what they call does not step over it until the line is done, so they can peek
  // without testing AtEnd.
  char Peek() const { return text_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  // The rest of the input holds no line feed: the last line is unterminated.
  bool Unterminated() { return Error("unexpected end of input stream"); }

  // A new metric with its labels and a value.
  static size_t MetricHeld(const Metric& m) {
    // A Gauge is counted for the value whatever the family's type; Sample adds the parts of a
    // summary or histogram on top.
    size_t n = HeldBy<Metric>() + HeldBy<io::prometheus::client::Gauge>();
    for (const auto& l : m.label()) {
      n += HeldBy<io::prometheus::client::LabelPair>() + l.name().size() + l.value().size();
    }
    return n;
  }

  // May be empty. Stops at the blank or line feed without taking it.
  std::string_view TokenUntilBlank() {
    const size_t start = pos_;
    while (!AtEnd() && !IsBlank(Peek()) && Peek() != '\n') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Empty, with the position unchanged, when the next character cannot start a name; the callers
  // turn that into their own error.
  std::string_view MetricNameToken() {
    const size_t start = pos_;
    if (!AtEnd() && IsMetricStart(Peek())) {
      while (!AtEnd() && IsMetricChar(Peek())) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  std::string_view LabelNameToken() {
    const size_t start = pos_;
    if (!AtEnd() && IsLabelStart(Peek())) {
      while (!AtEnd() && IsLabelChar(Peek())) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // Moves past the end of the current line.
  void SkipLine() {
    const size_t nl = text_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  // Uses up one line with its line feed, or returns false with error_ set. Blanks at the very end
  // of the input pass even without a line feed.
  bool Line() {
    SkipBlanks();
    if (AtEnd()) return true;
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    if (Peek() == '#') {
      ++pos_;
      return Comment();
    }
    return Sample();
  }

  bool Comment() {
    if (text_.find('\n', pos_) == std::string_view::npos) return Unterminated();
    SkipBlanks();
    std::string_view keyword = TokenUntilBlank();
    if (keyword != "HELP" && keyword != "TYPE") {
      SkipLine();
      return true;
    }
    SkipBlanks();
    // A comment that ends early is accepted: "# HELP" alone changes nothing, and "# TYPE b" with
    // no type returns below before a family is created.
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    std::string_view name = MetricNameToken();
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    // A name cut short by a bad character is caught here: for "foo-bar" the token is "foo" and the
    // next character is "-".
    if (name.empty() || !IsBlank(Peek())) return Error("invalid metric name in comment");
    SetCurrentFamily(name);
    SkipBlanks();
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    if (keyword == "HELP") return Help();
    return Type();
  }

  bool Help() {
    MetricFamily& f = families_[current_];
    if (f.has_help()) return Error("second HELP line for metric name " + Quote(f.name()));
    std::string help;
    while (Peek() != '\n') {
      char c = text_[pos_++];
      if (c == '\\') {
        char e = Peek();
        if (e == '\\') {
          help += '\\';
        } else if (e == 'n') {
          help += '\n';
        } else {
          return Error(std::string("invalid escape sequence '\\") + e + "'");
        }
        ++pos_;
        continue;
      }
      help += c;
    }
    ++pos_;
    f.set_help(std::move(help));
    return true;
  }

  bool Type() {
    MetricFamily& f = families_[current_];
    // A sample is stored in the message that its family's type calls for, so a type arriving later
    // would not match what is already held.
    if (f.has_type() || f.metric_size() > 0) {
      return Error("second TYPE line for metric name " + Quote(f.name()) +
                   ", or TYPE reported after samples");
    }
    std::string_view token = TokenUntilBlank();
    static const std::pair<std::string_view, MetricType> kTypes[] = {
        {"COUNTER", io::prometheus::client::COUNTER},
        {"GAUGE", io::prometheus::client::GAUGE},
        {"SUMMARY", io::prometheus::client::SUMMARY},
        {"UNTYPED", io::prometheus::client::UNTYPED},
        {"HISTOGRAM", io::prometheus::client::HISTOGRAM},
        {"GAUGE_HISTOGRAM", io::prometheus::client::GAUGE_HISTOGRAM},
    };
    std::optional<MetricType> type;
    for (const auto& [name, t] : kTypes) {
      if (EqualFold(token, name)) type = t;
    }
    if (!type) return Error("unknown metric type " + Quote(token));
    f.set_type(*type);
    SkipLine();  // anything after the type word is ignored
    return true;
  }

  // Picks the family for a name and sets suffix_ for the sample being read. An exact match wins;
  // otherwise a suffix is stripped if the base is already a summary or histogram. After "# TYPE
  // rpc_seconds summary", "rpc_seconds_sum" selects rpc_seconds with kSum, while
  // "rpc_seconds_bucket" gets a family of its own, since a summary has no buckets.
  void SetCurrentFamily(std::string_view name) {
    suffix_ = Suffix::kNone;
    if (auto it = index_.find(std::string(name)); it != index_.end()) {
      current_ = it->second;
      return;
    }
    auto base_of = [&](std::string_view suffix) -> std::optional<size_t> {
      // The name must be longer than the suffix, so a metric called just "_sum" is not taken for a
      // suffix on an empty name.
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
      auto it = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
      if (it == index_.end()) return std::nullopt;
      return it->second;
    };
    const std::pair<std::string_view, Suffix> kSuffixes[] = {
        {"_sum", Suffix::kSum}, {"_count", Suffix::kCount}, {"_bucket", Suffix::kBucket}};
    for (const auto& [suffix, kind] : kSuffixes) {
      if (auto base = base_of(suffix)) {
        const MetricType t = families_[*base].type();
        const bool summary = t == io::prometheus::client::SUMMARY;
        const bool histogram = t == io::prometheus::client::HISTOGRAM;
        if ((summary && kind != Suffix::kBucket) || histogram) {
          current_ = *base;
          suffix_ = kind;
          return;
        }
      }
    }
    // The size before the append is the new family's index. An index stays right when the vector
    // grows, while a pointer or reference would not.
    current_ = families_.size();
    index_.emplace(std::string(name), current_);
    families_.emplace_back().set_name(std::string(name));
  }

  bool Sample() {
    if (text_.find('\n', pos_) == std::string_view::npos) return Unterminated();
    std::string_view name = MetricNameToken();
    if (name.empty()) return Error("invalid metric name");
    // This may grow families_, so the reference below is taken after it and then holds for the
    // rest of the sample.
    SetCurrentFamily(name);
    MetricFamily& f = families_[current_];
    if (!f.has_type()) f.set_type(io::prometheus::client::UNTYPED);  // no TYPE line
    const MetricType type = f.type();
    const bool summary = type == io::prometheus::client::SUMMARY;
    const bool histogram = type == io::prometheus::client::HISTOGRAM;

    Metric metric;
    std::optional<double> quantile, le;
    SkipBlanks();
    if (Peek() == '{') {
      ++pos_;
      if (!Labels(f, metric, summary, histogram, quantile, le)) return false;
    }
    SkipBlanks();
    // A bad character inside the name shows up here: "foo-bar 1" leaves "-bar" as the value token.
    std::string_view value_token = TokenUntilBlank();
    if (value_token.empty()) return Error("expected float as value, got \"\"");
    auto value = ParseFloat(value_token);
    if (!value) return Error("expected float as value, got " + Quote(value_token));
    std::optional<int64_t> timestamp;
    SkipBlanks();
    if (Peek() != '\n') {
      std::string_view ts = TokenUntilBlank();
      timestamp = ParseInt(ts);
      if (!timestamp) return Error("expected integer as timestamp, got " + Quote(ts));
      SkipBlanks();
      if (Peek() != '\n') {
        return Error("spurious string after timestamp: " + Quote(TokenUntilBlank()));
      }
    }
    ++pos_;

    Metric* target = nullptr;
    if (summary || histogram) {
      // One metric per label set: the samples of its parts meet there.
      std::vector<std::pair<std::string, std::string>> sig;
      // quantile and le were kept out of the labels, so rpc_seconds{quantile="0.5"} and
      // rpc_seconds_sum have the same signature. Sorting makes the order of labels irrelevant.
      for (const auto& l : metric.label()) sig.emplace_back(l.name(), l.value());
      std::sort(sig.begin(), sig.end());
      // A label set not met before gets an empty optional, which marks the first sample of its
      // group.
      auto& slot = groups_[current_][std::move(sig)];
      if (!slot) {
        // The size has to be taken before metric is moved from, and charging it first means a
        // metric over the bound is not added.
        if (!Hold(MetricHeld(metric))) return false;
        slot = f.metric_size();
        *f.add_metric() = std::move(metric);
      }
      // A quantile or bucket; the group's own map is held for the parse only.
      if (!Hold(HeldBy<io::prometheus::client::Bucket>())) return false;
      target = f.mutable_metric(static_cast<int>(*slot));
    } else {
      if (!Hold(MetricHeld(metric))) return false;
      target = f.add_metric();
      *target = std::move(metric);
    }
    // In a summary or histogram the samples share one metric, so the last timestamp given stands.
    if (timestamp) target->set_timestamp_ms(*timestamp);

    switch (type) {
      case io::prometheus::client::COUNTER:
        target->mutable_counter()->set_value(*value);
        break;
      case io::prometheus::client::GAUGE:
        target->mutable_gauge()->set_value(*value);
        break;
      case io::prometheus::client::SUMMARY: {
        auto* s = target->mutable_summary();
        if (suffix_ == Suffix::kCount) {
          s->set_sample_count(FloatToCount(*value));
        } else if (suffix_ == Suffix::kSum) {
          s->set_sample_sum(*value);
        } else if (quantile) {
          auto* q = s->add_quantile();
          q->set_quantile(*quantile);
          q->set_value(*value);
        }
        break;
      }
      case io::prometheus::client::HISTOGRAM: {
        auto* h = target->mutable_histogram();
        if (suffix_ == Suffix::kCount) {
          h->set_sample_count(FloatToCount(*value));
        } else if (suffix_ == Suffix::kSum) {
          h->set_sample_sum(*value);
        } else if (le) {
          auto* b = h->add_bucket();
          b->set_upper_bound(*le);
          b->set_cumulative_count(FloatToCount(*value));
        }
        break;
      }
      default:
        target->mutable_untyped()->set_value(*value);
    }
    return true;
  }

  static uint64_t FloatToCount(double v) {
    // Written as !(v >= 0) so that NaN is caught along with the negatives. The upper bound is
    // 2^64. Converting a value outside the range of uint64_t is undefined, so such counts become
    // 0; a fraction is cut, 2.7 giving 2.
    if (!(v >= 0) || v >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(v);
  }

  // Reads from just after the opening brace to just past the closing one. f only supplies the name
  // for messages. A quantile or le label goes to its out parameter when the type matches;
  // elsewhere, as with le on a gauge, it is an ordinary label.
  bool Labels(const MetricFamily& f, Metric& metric, bool summary, bool histogram,
              std::optional<double>& quantile, std::optional<double>& le) {
    // Kept apart from the metric's labels because quantile and le may not be stored there, yet may
    // not repeat either.
    std::vector<std::string> seen;
    while (true) {
      SkipBlanks();
      // Reached for "{}" and after a trailing comma.
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      std::string_view name = LabelNameToken();
      if (name.empty()) return Error("invalid label name for metric " + Quote(f.name()));
      if (name == "__name__") return Error("label name \"__name__\" is reserved");
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        return Error("duplicate label names for metric " + Quote(f.name()));
      }
      seen.emplace_back(name);
      SkipBlanks();
      if (Peek() != '=') {
        return Error("expected '=' after label name, found " + Quote(text_.substr(pos_, 1)));
      }
      ++pos_;
      SkipBlanks();
      if (Peek() != '"') {
        return Error("expected '\"' at start of label value, found " +
                     Quote(text_.substr(pos_, 1)));
      }
      ++pos_;
      std::string value;
      while (true) {
        char c = Peek();
        // Stopping at the line feed also keeps the scan within the current line when the closing
        // quote is absent.
        if (c == '\n') return Error("label value " + Quote(value) + " contains unescaped new-line");
        ++pos_;
        if (c == '"') break;
        if (c == '\\') {
          // At worst this is the line feed, which matches no escape and ends in the error below,
          // so the loop cannot step over it.
          char e = Peek();
          if (e == '"' || e == '\\') {
            value += e;
          } else if (e == 'n') {
            value += '\n';
          } else {
            return Error(std::string("invalid escape sequence '\\") + e + "'");
          }
          ++pos_;
          continue;
        }
        value += c;
      }
      if (!ValidUtf8(value)) return Error("invalid label value " + Quote(value));
      if (summary && name == "quantile") {
        quantile = ParseFloat(value);
        if (!quantile) {
          return Error("expected float as value for 'quantile' label, got " + Quote(value));
        }
      } else if (histogram && name == "le") {
        le = ParseFloat(value);
        if (!le) return Error("expected float as value for 'le' label, got " + Quote(value));
      } else {
        auto* pair = metric.add_label();
        pair->set_name(std::string(name));
        pair->set_value(std::move(value));
      }
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return Error("unexpected end of label value " + Quote(metric.label_size() > 0
                                                                ? metric.label().rbegin()->value()
                                                                : std::string()));
    }
  }

  enum class Suffix { kNone, kSum, kCount, kBucket };

  std::string_view text_;
  const size_t max_held_;
  // Only grows during a parse; compared with max_held_ after each addition.
  size_t held_ = 0;
  bool over_limit_ = false;
  size_t pos_ = 0;
  int line_ = 0;
  std::string error_;
  std::vector<MetricFamily> families_;
  // Family name, as first seen, to its index in families_.
  std::unordered_map<std::string, size_t> index_;
  // The family last chosen by SetCurrentFamily, as an index into families_. Help, Type and Sample
  // read it, so that call must come before them; suffix_ is set along with it.
  size_t current_ = 0;
  Suffix suffix_ = Suffix::kNone;
  // Per summary or histogram family: label set to its metric's index.
  std::map<size_t,
           std::map<std::vector<std::pair<std::string, std::string>>, std::optional<size_t>>>
      groups_;
};

}  // namespace

// The empty check must come first, as front() of an empty view is undefined.
bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !IsMetricStart(name.front())) return false;
  return std::all_of(name.begin(), name.end(), IsMetricChar);
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsLabelStart(name.front())) return false;
  return std::all_of(name.begin(), name.end(), IsLabelChar);
}

// Each call has a Parser of its own, so no parse state carries over from one text to the next.
Result<std::vector<MetricFamily>> TextToMetricFamilies(std::string_view text, size_t max_held) {
  return Parser(text, max_held).Run();
}

}  // namespace platform::expfmt
