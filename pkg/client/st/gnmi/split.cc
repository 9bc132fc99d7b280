#include "pkg/client/st/gnmi/split.h"

#include <string>

#include "platform/gotext/quote.h"

namespace client::st::gnmi {

namespace {

// Bytes of a key that does not parse that its line shows.
constexpr size_t kShownKeyBytes = 256;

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

}  // namespace client::st::gnmi
