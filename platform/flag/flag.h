// A command-line flag set with single-dash flags.
//
// Syntax: "-name", "--name", "-name=value" and "-name value". A boolean flag alone means true and
// takes a value only after "=" ("-stdout=false"); every other flag takes the next argument as its
// value when it has no "=". Parsing stops before the first argument that is not a flag (a lone "-"
// included) and after a lone "--"; the rest stays available through Args().
//
// Numbers are read like source literals: an optional sign, then decimal, or 0x/0o/0b/leading-0
// prefixed, with '_' allowed between digits of a prefixed number. Booleans take 1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false and False.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::flag {

// Parse ended at "-h" or "-help" (when no such flag was defined): the caller prints the usage and
// stops successfully.
inline constexpr ErrorKind kHelp{"flag: help requested"};
// Any other parse failure: an undefined flag, a missing or malformed value.
inline constexpr ErrorKind kParse{"flag: parse error"};

enum class Type { kBool, kString, kInt, kUint, kFloat };

// One registered flag: where its value lives and how it prints.
struct Flag {
  std::string name;
  Type type;
  std::string usage;
  std::string default_text;  // The default as the usage text prints it.
  void* value;               // Points at bool, std::string, int64_t, uint64_t or double.
};

// Text of a value in the form the usage text and flag dumps print it.
std::string FormatValue(const Flag& f);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration stores the default into *value and binds the flag to it; the storage must
  // outlive the set. Registering a name twice is a programming error and aborts.
  void Bool(bool* value, std::string name, bool def, std::string usage);
  void String(std::string* value, std::string name, std::string def, std::string usage);
  void Int(int64_t* value, std::string name, int64_t def, std::string usage);
  void Uint(uint64_t* value, std::string name, uint64_t def, std::string usage);
  void Float(double* value, std::string name, double def, std::string usage);

  // Parses the arguments after the program name. Errors are of kind kHelp or kParse; the text of
  // a kParse error is the one-line message to print before the usage.
  Status Parse(const std::vector<std::string>& args);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // Flags given on the command line, by name, in the order they were set.
  const std::vector<std::string>& Actual() const { return actual_; }
  bool WasSet(std::string_view name) const;

  // Flags in registration order.
  const std::vector<Flag>& Flags() const { return flags_; }
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag from text as the command line would. Errors name the flag.
  Status Set(std::string_view name, std::string_view value);

  // "Usage of <name>:" and every flag sorted by name with its type, help text and default.
  void PrintUsage(std::ostream& out) const;
  const std::string& Name() const { return name_; }

 private:
  void Add(Type type, void* value, std::string name, std::string usage, std::string def_text);
  Status SetValue(const Flag& f, std::string_view text);
  Result<bool> ParseOne(size_t* i, const std::vector<std::string>& args);

  std::string name_;
  std::vector<Flag> flags_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<std::string> actual_;
  std::vector<std::string> rest_;
};

// Number parsing of the flag set, exposed for reuse and tests. Errors are "parse error" or
// "value out of range".
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
Result<double> ParseFloat(std::string_view s);
Result<bool> ParseBool(std::string_view s);

}  // namespace platform::flag
