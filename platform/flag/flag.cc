/*
 * Turns command-line text into typed values in the caller's variables and prints the usage text.
 * Registering a flag stores its default through the pointer and appends a Flag to flags_, with
 * index_ mapping the name to its position. Parse calls ParseOne until it reports the end or an
 * error; ParseOne splits an argument into name and value, and SetValue runs the parser for the
 * flag's type, writes the result and notes the name in actual_. Flags must be registered before
 * Parse, since an unknown name is an error. The value parsers fail with kSyntax or kRange, whose
 * text Set and ParseOne wrap in a kParse message naming the flag.
 */
#include "platform/flag/flag.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/gotext/quote.h"

namespace platform::flag {
namespace {

using gotext::Quote;

constexpr ErrorKind kSyntax{"parse error"};
constexpr ErrorKind kRange{"value out of range"};

// The fallback 99 exceeds every base in use, so the single d >= base test in ParseMagnitude
// refuses both foreign characters and digits too large for the base, such as 9 in octal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads an unsigned literal with an optional base prefix. '_' may separate digits of a prefixed
// literal (and follow its prefix), never lead, trail or double.
Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Fail(kSyntax);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII capital to lower case, so "0X1F" and "0x1f" take the same
    // branch.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading zero before anything else selects octal: "010" leaves "10", which reads as 8. A
      // lone "0" has one character, so it skips this block and is read as decimal.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  if (s.empty() && base != 8) return Fail(kSyntax);  // "0x" alone; "0" alone is octal zero.
  uint64_t v = 0;
  // Overflow is only noted during the loop, so a bad character later in the text is still reported
  // as a parse error rather than a range error.
  bool range = false;
  // 'p' after a prefix, 'd' after a digit, '_' after an underscore, 's' at the start.
  char prev = prefixed ? 'p' : 's';
  bool any_digit = base == 8 && prefixed;  // The leading 0 of an octal literal is a digit.
  for (char c : s) {
    if (c == '_') {
      if (prev != 'd' && prev != 'p') return Fail(kSyntax);
      prev = '_';
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Fail(kSyntax);
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // v at 1844674407370955161, a next digit of 5 still fits and a 6 sets the flag.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) range = true;
    v = v * base + d;
    any_digit = true;
    prev = 'd';
  }
  // Catches what the loop cannot see: text that ends in an underscore ("1_") or right after its
  // prefix ("0o").
  if (!any_digit || prev == '_' || prev == 'p') return Fail(kSyntax);
  if (range) return Fail(kRange);
  return v;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return Fail(kSyntax);
  return ParseMagnitude(s);
}

// Strips one sign and reads the magnitude as unsigned, so prefixes work behind a sign: "-0x10"
// gives -16. A second sign reaches ParseMagnitude and fails there as a non-digit.
Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s);
  if (!m) return Fail(m.error());
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive. That magnitude, 2^63, is returned
    // as the minimum directly because it does not fit int64_t before negation.
    if (*m > kMaxPos + 1) return Fail(kRange);
    return *m == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*m);
  }
  if (*m > kMaxPos) return Fail(kRange);
  return static_cast<int64_t>(*m);
}

// Handles infinities and NaN itself, in any letter case, and leaves other numbers to strtod, which
// must consume the whole text.
Result<double> ParseFloat(std::string_view s) {
  // Underscores may only separate digits; they are dropped before conversion.
  std::string text;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      text += s[i];
      continue;
    }
    bool between = i > 0 && i + 1 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1]));
    if (!between) return Fail(kSyntax);
  }
  if (text.empty()) return Fail(kSyntax);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The sign was cut from body, so it is read back from lower.
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // strtod would skip leading blanks and take forms such as "nan(1)"; demanding a digit or point
  // first keeps those out.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return Fail(kSyntax);
  }
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE has to
  // be removed first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Fail(kSyntax);
  // ERANGE can also mean a result too close to zero. Only overflow is refused; a tiny number keeps
  // whatever strtod returned.
  if (errno == ERANGE && std::isinf(v)) return Fail(kRange);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(kSyntax);
}

std::string FormatValue(const Flag& f) {
  switch (f.type) {
    case Type::kBool:
      return *static_cast<const bool*>(f.value) ? "true" : "false";
    case Type::kString:
      return *static_cast<const std::string*>(f.value);
    case Type::kInt:
      return std::to_string(*static_cast<const int64_t*>(f.value));
    case Type::kUint:
      return std::to_string(*static_cast<const uint64_t*>(f.value));
    case Type::kFloat: {
      char buf[64];
      // Without a format argument, to_chars writes the shortest text that reads back to the same
      // double, so 0.0 becomes "0", the form IsZeroDefault looks for.
      auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const double*>(f.value));
      return std::string(buf, r.ptr);
    }
  }
  return {};
}

void FlagSet::Add(Type type, void* value, std::string name, std::string usage,
                  std::string def_text) {
  if (index_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // The position is taken before the push, and the name is copied here because the next line moves
  // it away.
  index_.emplace(name, flags_.size());
  flags_.push_back(Flag{std::move(name), type, std::move(usage), std::move(def_text), value});
}

void FlagSet::Bool(bool* value, std::string name, bool def, std::string usage) {
  *value = def;
  Add(Type::kBool, value, std::move(name), std::move(usage), def ? "true" : "false");
}
// The default goes to the caller's string first, since the Add call then moves def away.
void FlagSet::String(std::string* value, std::string name, std::string def, std::string usage) {
  *value = def;
  Add(Type::kString, value, std::move(name), std::move(usage), std::move(def));
}
void FlagSet::Int(int64_t* value, std::string name, int64_t def, std::string usage) {
  *value = def;
  Add(Type::kInt, value, std::move(name), std::move(usage), std::to_string(def));
}
void FlagSet::Uint(uint64_t* value, std::string name, uint64_t def, std::string usage) {
  *value = def;
  Add(Type::kUint, value, std::move(name), std::move(usage), std::to_string(def));
}
void FlagSet::Float(double* value, std::string name, double def, std::string usage) {
  *value = def;
  // FormatValue reads through the value pointer, so the probe prints the default only because it
  // has already been stored there.
  Flag probe{name, Type::kFloat, "", "", value};
  std::string text = FormatValue(probe);
  Add(Type::kFloat, value, std::move(name), std::move(usage), std::move(text));
}

// Returns nullptr for an unknown name. The pointer refers to an element of flags_, so registering
// another flag may invalidate it.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &flags_[it->second];
}

bool FlagSet::WasSet(std::string_view name) const {
  return std::find(actual_.begin(), actual_.end(), name) != actual_.end();
}

// The caller's variable changes only after the text has parsed; on failure it keeps its former
// value and the flag is not recorded as set.
Status FlagSet::SetValue(const Flag& f, std::string_view text) {
  switch (f.type) {
    case Type::kBool: {
      auto v = ParseBool(text);
      if (!v) return Fail(v.error());
      *static_cast<bool*>(f.value) = *v;
      break;
    }
    case Type::kString:
      *static_cast<std::string*>(f.value) = std::string(text);
      break;
    case Type::kInt: {
      auto v = ParseInt(text);
      if (!v) return Fail(v.error());
      *static_cast<int64_t*>(f.value) = *v;
      break;
    }
    case Type::kUint: {
      auto v = ParseUint(text);
      if (!v) return Fail(v.error());
      *static_cast<uint64_t*>(f.value) = *v;
      break;
    }
    case Type::kFloat: {
      auto v = ParseFloat(text);
      if (!v) return Fail(v.error());
      *static_cast<double*>(f.value) = *v;
      break;
    }
  }
  // A repeated flag overwrites its value but keeps its first place in actual_, so each name
  // appears once.
  if (std::find(actual_.begin(), actual_.end(), f.name) == actual_.end()) {
    actual_.push_back(f.name);
  }
  return Ok();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* f = Lookup(name);
  if (f == nullptr) return Fail("no such flag -" + std::string(name), &kParse);
  auto st = SetValue(*f, value);
  if (!st) {
    return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    st.error().What(),
                &kParse);
  }
  return Ok();
}

// Parses the flag at args[*i]. True when a flag was consumed, false when parsing is over.
Result<bool> FlagSet::ParseOne(size_t* i, const std::vector<std::string>& args) {
  const std::string& s = args[*i];
  // The index is not advanced here, so the argument that stops parsing stays in the rest.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped.
      ++*i;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s, &kParse);
  }
  ++*i;
  bool has_value = false;
  std::string_view value;
  // Only the first '=' splits, so "-host=a=b" gives the value "a=b". has_value tells "-host=", an
  // explicit empty value, from "-host", which takes the next argument.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const Flag* f = Lookup(name);
  if (f == nullptr) {
    // Checked only after the lookup fails, so a program may register its own "h" or "help" flag.
    if (name == "help" || name == "h") return Fail(kHelp);
    return Fail("flag provided but not defined: -" + std::string(name), &kParse);
  }
  if (f->type == Type::kBool) {
    if (!has_value) value = "true";
    if (auto st = SetValue(*f, value); !st) {
      return Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                      st.error().What(),
                  &kParse);
    }
    return true;
  }
  if (!has_value) {
    // The index already points past the flag, so reaching the size means nothing is left to serve
    // as its value.
    if (*i >= args.size()) return Fail("flag needs an argument: -" + std::string(name), &kParse);
    value = args[*i];
    ++*i;
  }
  if (auto st = SetValue(*f, value); !st) {
    return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    st.error().What(),
                &kParse);
  }
  return true;
}

// Stops at the first error without undoing flags already applied, and Args() is then empty. The
// loop ends because ParseOne advances the index whenever it returns true.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    auto more = ParseOne(&i, args);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  // For "-port=2 -- -v" the index is 2 here, as ParseOne stepped over "--", so the rest is just
  // "-v".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Ok();
}

namespace {

// Compares the stored text, not the variable, which parsing may have changed since registration.
bool IsZeroDefault(const Flag& f) {
  switch (f.type) {
    case Type::kBool:
      return f.default_text == "false";
    case Type::kString:
      return f.default_text.empty();
    default:
      return f.default_text == "0";
  }
}

}  // namespace

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ keeps its registration order and the positions in index_ stay valid.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value; otherwise the type does.
    std::string usage = f->usage;
    std::string value_name;
    if (auto open = usage.find('`'); open != std::string::npos) {
      // Only the first complete pair counts, and its quotes are dropped from the text: "Pass
      // `mode`" has them at 5 and 10, giving the name "mode" and the text "Pass mode". An unpaired
      // quote is printed as it is.
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (value_name.empty()) {
      switch (f->type) {
        case Type::kBool:
          break;
        case Type::kString:
          value_name = "string";
          break;
        case Type::kInt:
          value_name = "int";
          break;
        case Type::kUint:
          value_name = "uint";
          break;
        case Type::kFloat:
          value_name = "float";
          break;
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // Two blanks, a dash and a one-letter name make 4 characters, so only such a flag without a
    // value name has its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!IsZeroDefault(*f)) {
      line += " (default ";
      // Quoting a string default makes its blanks and special characters visible; other types
      // print bare.
      line += f->type == Type::kString ? Quote(f->default_text) : f->default_text;
      line += ")";
    }
    out << line << "\n";
  }
}

}  // namespace platform::flag
