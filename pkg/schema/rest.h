// REST path templates compiled into patterns, and the query-parameter filters of a binding.
//
// A template such as "/policies/{subpolicy.parentID}/subpolicies/{subpolicy.id}:search" is
// compiled into op codes over a pool of strings and a verb, the form a REST-to-RPC gateway
// matches requests with. Op codes, each with one operand:
//   1 (0) take one path segment        2 (i) take the literal at pool index i
//   3 (0) take all remaining segments  4 (n) join the last n values taken into one
//   5 (i) capture the joined value into the field path at pool index i
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.h"

namespace schema {

inline constexpr platform::ErrorKind kInvalidPattern{"invalid pattern"};

enum class OpCode : int { kPush = 1, kLitPush = 2, kPushM = 3, kConcatN = 4, kCapture = 5 };

struct Op {
  OpCode code;
  int operand;
  bool operator==(const Op&) const = default;
};

// A compiled path pattern. Only NewPattern makes one, so every Pattern is valid.
struct Pattern {
  int version = 0;
  std::vector<Op> ops;
  std::vector<std::string> pool;
  std::string verb;
  // The field paths the pattern captures, in template order.
  std::vector<std::string> Variables() const;
  // The literal segments, in template order.
  std::vector<std::string> Literals() const;
};

// The un-checked form of a template: what the gateway's compiler takes.
struct OpCodes {
  int version = 1;
  std::vector<Op> ops;
  std::vector<std::string> pool;
  std::string verb;
};

// Splits a path template into op codes, pool and verb (version 1). Fails on a template that is
// not "/" followed by segments, on unbalanced braces and on an empty segment or variable.
platform::Result<OpCodes> ParseTemplate(std::string_view path_template);

// The gateway's compiler: checks the version (only 1), every op code and operand and the
// stack of taken values. Any fault gives the error "invalid pattern".
platform::Result<Pattern> NewPattern(int version, std::vector<Op> ops,
                                     std::vector<std::string> pool, std::string verb);

// ParseTemplate then NewPattern.
platform::Result<Pattern> CompileTemplate(std::string_view path_template);

// Which request fields a binding's path variables account for when deciding whether the
// binding gets a query filter; each schema family has its own rule.
enum class FilterRule {
  // A variable accounts for the top-level field its path starts with ({agent.id}: agent).
  kFirstComponent,
  // A variable accounts for the top-level field named like its path's last component
  // ({subpolicy.parentID}: parentID).
  kLastComponent,
};

// The request field paths that a binding's body and path already fill: the gateway takes no
// query parameter under one of them. Tokens are the paths' dot-separated components, numbered
// in order of first appearance, the body field's first.
struct Filter {
  std::vector<std::string> tokens;
  std::vector<std::vector<int>> paths;
  bool Empty() const { return paths.empty(); }
  // True when one of the filter's paths is a prefix (component-wise) of the dotted parameter.
  bool Covers(std::string_view dotted_param) const;
  // The paths written back as dotted texts.
  std::vector<std::string> Paths() const;
};

struct Binding {
  std::string body;                         // "", "*" or a top-level field name
  std::vector<std::string> path_variables;  // field paths, in template order
};

// The filter of one binding, or none (false) when the body is "*" or the rule leaves no
// top-level request field for the query string.
bool NeedsFilter(const Binding& binding, const std::vector<std::string>& request_fields,
                 FilterRule rule);
Filter BuildFilter(const Binding& binding);

}  // namespace schema
