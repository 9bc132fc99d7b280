#include "pkg/client/st/gnmi/split.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/gotext/quote.h"

namespace client::st::gnmi {

namespace {

// Bytes of a key that does not parse that its line shows.
constexpr size_t kShownKeyBytes = 256;

// The names of the first `most` elements of `text`, split as StringToStructuredPath splits it
// (one leading "/" dropped, "/" between elements outside brackets, a backslash taking the next
// character literally) with the bracketed keys skipped. False when the text up to there does not
// split: an empty name, an unterminated bracket, text after a "]" that is not "[" or "/", a
// trailing backslash.
bool ElementNames(std::string_view text, size_t most, std::vector<std::string>& names) {
  names.clear();
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '/') ++i;
  while (i < n && names.size() < most) {
    std::string& name = names.emplace_back();
    while (i < n && text[i] != '/' && text[i] != '[') {
      if (text[i] == ']' || text[i] == '=') return false;
      if (text[i] == '\\' && ++i == n) return false;
      name += text[i++];
    }
    if (name.empty()) return false;
    while (i < n && text[i] == '[') {
      for (++i;; ++i) {
        if (i == n) return false;
        if (text[i] == ']') break;
        if (text[i] == '\\' && ++i == n) return false;
      }
      ++i;  // ']'
    }
    if (i < n && text[i] != '/') return false;
    if (i < n) ++i;
  }
  return true;
}

}  // namespace

Value ValueOf(const ::telemetry::KeyValue& kv) {
  using KV = ::telemetry::KeyValue;
  Value v;
  switch (kv.value_case()) {
    case KV::kDoubleValue:
      v.kind = Value::kDouble;
      v.d = kv.double_value();
      break;
    case KV::kIntValue:
      v.kind = Value::kInt;
      v.i = kv.int_value();
      break;
    case KV::kUintValue:
      v.kind = Value::kUint;
      v.u = kv.uint_value();
      break;
    case KV::kSintValue:
      v.kind = Value::kSint;
      v.i = kv.sint_value();
      break;
    case KV::kBoolValue:
      v.kind = Value::kBool;
      v.b = kv.bool_value();
      break;
    case KV::kStrValue:
      v.kind = Value::kString;
      v.s = kv.str_value();
      break;
    case KV::kBytesValue:
      v.kind = Value::kBytes;
      v.s = kv.bytes_value();
      break;
    case KV::VALUE_NOT_SET:
      break;
  }
  return v;
}

bool SplitMessage(const ::telemetry::OpenConfigData& msg, const Logger& log,
                  const std::function<bool(SensorUpdate&&)>& emit,
                  platform::zlog::Throttle* bad_path) {
  static platform::zlog::Throttle process_bad_path;
  if (bad_path == nullptr) bad_path = &process_bad_path;
  SensorUpdate id;
  id.systemId = msg.system_id();
  if (!emit(std::move(id))) return false;
  std::string prefix;
  for (const ::telemetry::KeyValue& kv : msg.kv()) {
    if (kv.key() == kPrefixKey) {
      prefix = kv.value_case() == ::telemetry::KeyValue::kStrValue ? kv.str_value() : "";
      continue;
    }
    std::string full = prefix + kv.key();
    auto path = platform::ocpath::StringToStructuredPath(full);
    if (!path) {
      if (auto w = bad_path->At(log, kit::v1::logger::Level::kWarn)) {
        // The key is the router's bytes: quoted, escaped and cut (past the length of the
        // longest interface name kept), and not repeated from the parser's reason, which starts
        // with it.
        std::string why = path.error().What();
        const std::string lead = "path " + full + ": ";
        why = why.starts_with(lead) ? why.substr(lead.size()) : platform::gotext::QuoteExcerpt(why);
        w->Msg("StringToStructuredPath error on " +
               platform::gotext::QuoteExcerpt(full, kShownKeyBytes) + ": " + why);
      }
      continue;
    }
    SensorUpdate u;
    u.key = std::move(*path);
    u.val = ValueOf(kv);
    if (!emit(std::move(u))) return false;
  }
  return true;
}

AskedPaths::AskedPaths(std::span<const std::string_view> paths) {
  for (std::string_view p : paths.first(std::min(paths.size(), kMaxPaths))) {
    std::vector<std::string> names;
    if (!ElementNames(p, p.size(), names)) names.clear();  // serves nothing
    longest_ = std::max(longest_, names.size());
    if (!names.empty()) all_ |= uint32_t{1} << paths_.size();
    paths_.push_back(std::move(names));
  }
}

uint32_t AskedPaths::Served(const ::telemetry::OpenConfigData& msg) const {
  uint32_t served = 0;
  std::string prefix, full;
  std::vector<std::string> names;
  for (const ::telemetry::KeyValue& kv : msg.kv()) {
    if (kv.key() == kPrefixKey) {
      prefix = kv.value_case() == ::telemetry::KeyValue::kStrValue ? kv.str_value() : "";
      continue;
    }
    full.assign(prefix).append(kv.key());
    if (!ElementNames(full, longest_, names)) continue;
    for (size_t p = 0; p < paths_.size(); ++p) {
      const std::vector<std::string>& want = paths_[p];
      if (!want.empty() && names.size() >= want.size() &&
          std::equal(want.begin(), want.end(), names.begin())) {
        served |= uint32_t{1} << p;
      }
    }
    if (served == all_) break;
  }
  return served;
}

const AskedPaths& SubscribedPaths() {
  static const AskedPaths asked = [] {
    std::array<std::string_view, std::size(kPaths)> paths;
    for (size_t i = 0; i < paths.size(); ++i) paths[i] = kPaths[i].first;
    return AskedPaths(paths);
  }();
  return asked;
}

}  // namespace client::st::gnmi
