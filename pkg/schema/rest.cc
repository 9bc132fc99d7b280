/*
 * Compiles REST path templates into op codes over a string pool, and works out which query
 * parameters a binding's body and path already fill. CompileTemplate passes the unchecked result
 * of ParseTemplate to NewPattern, which replays the op codes against a counted stack before it
 * builds a Pattern. Filters go the other way around the same data: NeedsFilter decides whether a
 * binding should have one, BuildFilter makes it, and Covers tests a parameter against it. The
 * functions share no state beyond their arguments.
 */
#include "pkg/schema/rest.h"

#include <algorithm>

namespace schema {
namespace {

// Entries are only appended, so indexes already stored in op codes or filter paths stay right. In
// "/a/{x}/a" the literal a gets 0, x gets 1, and the second a finds 0 again.
int PoolIndex(std::vector<std::string>& pool, std::string_view s) {
  auto it = std::find(pool.begin(), pool.end(), s);
  if (it != pool.end()) return static_cast<int>(it - pool.begin());
  pool.emplace_back(s);
  return static_cast<int>(pool.size() - 1);
}

// Returns at least one part: "" gives one empty part and "x." gives "x" and "". Callers rely on
// this when they take front() or back(). The parts are views of `path`.
std::vector<std::string_view> SplitDots(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

platform::Error Bad(std::string_view path_template, std::string why) {
  return platform::Error("path template \"" + std::string(path_template) + "\": " + why);
}

}  // namespace

std::vector<std::string> Pattern::Variables() const {
  std::vector<std::string> out;
  for (const Op& op : ops) {
    // NewPattern has already checked the operand against the pool.
    if (op.code == OpCode::kCapture) out.push_back(pool[op.operand]);
  }
  return out;
}

std::vector<std::string> Pattern::Literals() const {
  std::vector<std::string> out;
  for (const Op& op : ops) {
    if (op.code == OpCode::kLitPush) out.push_back(pool[op.operand]);
  }
  return out;
}

platform::Result<OpCodes> ParseTemplate(std::string_view t) {
  if (t.empty() || t[0] != '/') return tl::unexpected(Bad(t, "does not begin with \"/\""));
  std::string_view rest = t.substr(1);
  // Segments split at every "/" outside braces.
  std::vector<std::string_view> segments;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '{') {
      if (++depth > 1) return tl::unexpected(Bad(t, "nested braces"));
    } else if (c == '}') {
      if (--depth < 0) return tl::unexpected(Bad(t, "unbalanced braces"));
    } else if (c == '/' && depth == 0) {
      // Only a slash outside braces ends a segment, so each segment has balanced braces of its
      // own.
      segments.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return tl::unexpected(Bad(t, "unbalanced braces"));
  // The last segment has no slash after it. This push also makes segments.back() valid, and turns
  // "/" into one empty segment, which is refused below.
  segments.push_back(rest.substr(start));

  OpCodes out;
  // The verb: text after the last colon outside braces of the last segment.
  std::string_view& last = segments.back();
  depth = 0;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '{') ++depth;
    if (last[i] == '}') --depth;
    // The scan runs on to the end, so a later colon wins: "a:b:c" gives the verb c and leaves a:b.
    // A colon inside braces is passed over.
    if (last[i] == ':' && depth == 0) colon = i;
  }
  if (colon != std::string_view::npos) {
    out.verb = std::string(last.substr(colon + 1));
    // `last` refers into `segments`, so the loop below sees the shortened text: alarms:search
    // becomes alarms.
    last = last.substr(0, colon);
  }

  for (std::string_view seg : segments) {
    if (seg.empty()) return tl::unexpected(Bad(t, "empty segment"));
    if (seg.front() == '{') {
      if (seg.back() != '}') return tl::unexpected(Bad(t, "text after a variable"));
      // The braces are balanced here, so the segment has at least two characters and the length
      // cannot wrap below zero.
      std::string_view var = seg.substr(1, seg.size() - 2);
      if (var.find('=') != std::string_view::npos) {
        return tl::unexpected(Bad(t, "nested templates are not supported"));
      }
      if (var.empty()) return tl::unexpected(Bad(t, "empty variable"));
      for (std::string_view part : SplitDots(var)) {
        if (part.empty()) return tl::unexpected(Bad(t, "empty field name in a variable"));
      }
      // A variable takes one segment, joins that single value and captures it. The whole dotted
      // path is one pool entry, so {subpolicy.id} adds "subpolicy.id".
      out.ops.push_back({OpCode::kPush, 0});
      out.ops.push_back({OpCode::kConcatN, 1});
      out.ops.push_back({OpCode::kCapture, PoolIndex(out.pool, var)});
    } else if (seg == "*" || seg == "**") {
      return tl::unexpected(Bad(t, "wildcards are not supported"));
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return tl::unexpected(Bad(t, "braces inside a literal"));
      }
      out.ops.push_back({OpCode::kLitPush, PoolIndex(out.pool, seg)});
    }
  }
  return out;
}

// Replays the op codes without a request, tracking only how many values would be on the stack, so
// that no join or capture can run short when the pattern is used.
platform::Result<Pattern> NewPattern(int version, std::vector<Op> ops,
                                     std::vector<std::string> pool, std::string verb) {
  if (version != 1) return platform::Fail(kInvalidPattern);
  auto in_pool = [&](int i) { return i >= 0 && static_cast<size_t>(i) < pool.size(); };
  int stack = 0;
  bool took_rest = false;
  for (const Op& op : ops) {
    switch (op.code) {
      case OpCode::kPush:
      case OpCode::kPushM:
        if (op.operand != 0) return platform::Fail(kInvalidPattern);
        if (op.code == OpCode::kPushM) {
          // Only one op may take all remaining segments, since a second would have nothing
          // definite left to take.
          if (took_rest) return platform::Fail(kInvalidPattern);
          took_rest = true;
        }
        ++stack;
        break;
      case OpCode::kLitPush:
        if (!in_pool(op.operand)) return platform::Fail(kInvalidPattern);
        // A literal does not add to the count, so it cannot be joined or captured: kLitPush
        // followed by kConcatN 1 fails.
        break;
      case OpCode::kConcatN:
        if (op.operand <= 0 || op.operand > stack) return platform::Fail(kInvalidPattern);
        // Joining n values leaves one in their place: with 3 on the stack, n = 2 leaves 2.
        stack -= op.operand - 1;
        break;
      case OpCode::kCapture:
        if (!in_pool(op.operand) || stack == 0) return platform::Fail(kInvalidPattern);
        --stack;
        break;
      // OpCode has a fixed underlying type, so a caller can cast in a number that no enumerator
      // has.
      default:
        return platform::Fail(kInvalidPattern);
    }
  }
  Pattern p;
  p.version = version;
  p.ops = std::move(ops);
  p.pool = std::move(pool);
  p.verb = std::move(verb);
  return p;
}

platform::Result<Pattern> CompileTemplate(std::string_view path_template) {
  auto codes = ParseTemplate(path_template);
  if (!codes) return tl::unexpected(codes.error());
  return NewPattern(codes->version, std::move(codes->ops), std::move(codes->pool),
                    std::move(codes->verb));
}

bool Filter::Covers(std::string_view dotted_param) const {
  std::vector<std::string_view> parts = SplitDots(dotted_param);
  for (const std::vector<int>& path : paths) {
    // A path longer than the parameter cannot be its prefix, and skipping it keeps parts[i] in
    // range below.
    if (path.size() > parts.size()) continue;
    bool prefix = true;
    // Whole components are compared, so subpolicy covers subpolicy.name but not subpolicyX.
    for (size_t i = 0; i < path.size() && prefix; ++i) prefix = tokens[path[i]] == parts[i];
    if (prefix) return true;
  }
  return false;
}

std::vector<std::string> Filter::Paths() const {
  std::vector<std::string> out;
  for (const std::vector<int>& path : paths) {
    std::string s;
    for (int t : path) {
      if (!s.empty()) s += '.';
      s += tokens[t];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// True as soon as one request field is filled by neither body nor path. With the variable id and
// the fields id and view, id is accounted for and view makes the result true.
bool NeedsFilter(const Binding& binding, const std::vector<std::string>& request_fields,
                 FilterRule rule) {
  if (binding.body == "*") return false;
  for (const std::string& field : request_fields) {
    if (field == binding.body) continue;
    bool accounted = false;
    for (const std::string& var : binding.path_variables) {
      std::vector<std::string_view> parts = SplitDots(var);
      // For method.id the first rule names method and the second names id.
      std::string_view named = rule == FilterRule::kFirstComponent ? parts.front() : parts.back();
      if (named == field) accounted = true;
    }
    if (!accounted) return true;
  }
  return false;
}

Filter BuildFilter(const Binding& binding) {
  Filter f;
  // Each path becomes a list of token indexes. The body subpolicy with the variables
  // subpolicy.parentID and subpolicy.id gives the paths [0], [0, 1] and [0, 2] over three tokens.
  auto add = [&f](std::string_view dotted) {
    std::vector<int> path;
    for (std::string_view part : SplitDots(dotted)) path.push_back(PoolIndex(f.tokens, part));
    f.paths.push_back(std::move(path));
  };
  // An empty body and "*" name no field, so neither adds a path.
  if (!binding.body.empty() && binding.body != "*") add(binding.body);
  for (const std::string& var : binding.path_variables) add(var);
  return f;
}

}  // namespace schema
