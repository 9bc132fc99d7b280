#include "kit/v1/logger/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/zlog/json_text.h"
#include "platform/zlog/zlog.h"

namespace kit::v1::logger {
namespace {

using platform::zlog::JsonKind;
using platform::zlog::JsonMember;
using platform::zlog::KindOf;

bool IsReservedKey(std::string_view k) {
  return k == "l" || k == "t" || k == "m" || k == "caller" || k == "stack";
}

// JSON numbers are read as double-precision values.
void ToDoubles(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) ToDoubles(item);
  }
}

void StartLine(std::string& out, std::string_view prefix, std::string_view name) {
  if (!out.empty()) out += '\n';
  out += prefix;
  out += name;
}

void AppendCut(std::string& out, size_t from, int max_len) {
  if (out.size() - from > static_cast<size_t>(max_len)) out.resize(from + max_len);
}

bool AppendMembers(std::string_view object, std::string& prefix, int max_len,
                   const encoding::json::Codec& codec, std::string& out, int depth) {
  // The top-level scan reuses this thread's vectors; nested objects (rare) get their own.
  thread_local std::vector<JsonMember> top_members;
  thread_local std::deque<std::string> top_keys;
  std::vector<JsonMember> nested_members;
  std::deque<std::string> nested_keys;
  std::vector<JsonMember>& members = depth == 0 ? top_members : nested_members;
  std::deque<std::string>& keys = depth == 0 ? top_keys : nested_keys;
  keys.clear();
  if (!platform::zlog::ScanJsonObject(object, members, keys)) return false;
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == "kvs" && (i + 1 == members.size() || members[i + 1].key != "kvs") &&
        KindOf(members[i].value) != JsonKind::kNull) {
      return true;
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // later wins
    const JsonMember& m = members[i];
    if (IsReservedKey(m.key)) continue;
    switch (KindOf(m.value)) {
      case JsonKind::kNull:
        break;
      case JsonKind::kObject: {
        const size_t keep = prefix.size();
        prefix.append(m.key);
        bool ok = AppendMembers(m.value, prefix, max_len, codec, out, depth + 1);
        prefix.resize(keep);
        if (!ok) return false;
        break;
      }
      case JsonKind::kString:
        StartLine(out, prefix, m.key);
        if (max_len > 0) {
          out += '=';
          const size_t from = out.size();
          platform::zlog::AppendUnescaped(out, m.value);
          AppendCut(out, from, max_len);
        }
        break;
      case JsonKind::kBool:
        StartLine(out, prefix, m.key);
        if (max_len > 0) {
          out += '=';
          out.append(m.value.substr(0, std::min<size_t>(m.value.size(), max_len)));
        }
        break;
      case JsonKind::kNumber: {
        double d = 0;
        auto [ptr, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), d);
        if (ec != std::errc() || std::isinf(d)) return false;
        StartLine(out, prefix, m.key);
        if (max_len > 0) {
          out += '=';
          const size_t from = out.size();
          platform::zlog::AppendFloatText(out, d);
          AppendCut(out, from, max_len);
        }
        break;
      }
      case JsonKind::kArray: {
        auto parsed = codec.Unmarshal(m.value);
        if (!parsed) return false;
        ToDoubles(*parsed);
        auto text = codec.Marshal(*parsed);
        if (!text) return false;
        StartLine(out, prefix, m.key);
        if (max_len > 0) {
          out += '=';
          out.append(text->substr(0, std::min<size_t>(text->size(), max_len)));
        }
        break;
      }
    }
  }
  return true;
}

// Cuts long strings (never the level, time, caller or stack members); true when one was cut.
bool ApplyCaps(nlohmann::json& v, int str_max, int msg_max, bool top) {
  bool changed = false;
  const auto cut = [&](nlohmann::json& s, int max) {
    if (max > 0 && s.is_string() && s.get_ref<const std::string&>().size() > size_t(max)) {
      s = s.get_ref<const std::string&>().substr(0, max) + "...";
      changed = true;
    }
  };
  if (v.is_object()) {
    for (auto& [key, item] : v.items()) {
      if (top && (key == "l" || key == "t" || key == "caller" || key == "stack")) continue;
      if (top && key == "m") {
        cut(item, msg_max);
      } else if (item.is_string()) {
        cut(item, str_max);
      } else if (item.is_array()) {
        for (auto& e : item) cut(e, str_max);
      } else if (item.is_object()) {
        changed |= ApplyCaps(item, str_max, msg_max, false);
      }
    }
  }
  return changed;
}

}  // namespace

bool BuildKvs(std::string_view object, int max_len, const encoding::json::Codec& codec,
              std::string& out) {
  std::string prefix;
  return AppendMembers(object, prefix, max_len, codec, out, 0);
}

platform::Status JsonWriter::Write(std::string_view line) {
  if (!append_kvs_ && str_max_len_ <= 0 && msg_max_len_ <= 0) return out_->Write(line);
  std::string capped;
  if (str_max_len_ > 0 || msg_max_len_ > 0) {
    auto parsed = codec_.Unmarshal(line);
    if (!parsed || !parsed->is_object()) return out_->Write(line);
    if (ApplyCaps(*parsed, str_max_len_, msg_max_len_, true)) {
      auto text = codec_.Marshal(*parsed);
      // Written again by the codec, a string may take more than the event core gave it (HTML
      // escapes): the line stays as the core made it unless the caps kept it within bounds.
      if (text && text->size() < std::max(line.size(), platform::zlog::kMaxLineBytes)) {
        capped = std::move(*text) + "\n";
        line = capped;
      }
    }
    if (!append_kvs_) return out_->Write(line);
  }
  std::string* kvs = platform::zlog::detail::AcquireBuffer();
  std::string* result = platform::zlog::detail::AcquireBuffer();
  platform::Status status;
  if (!BuildKvs(line, kvs_max_len_, codec_, *kvs)) {
    status = out_->Write(line);
  } else if (!kvs->empty()) {
    // The object's closing brace and whatever follows it (the newline) make way for "kvs".
    result->append(line.substr(0, line.rfind('}')));
    if (result->back() != '{') *result += ',';
    *result += "\"kvs\":";
    // "kvs" repeats the line's fields: it gets what is left of the line's bound, at most a
    // value's bound.
    const size_t used = result->size() + 4;
    const size_t left =
        used < platform::zlog::kMaxLineBytes ? platform::zlog::kMaxLineBytes - used : 0;
    platform::zlog::AppendJsonStringCut(*result, *kvs,
                                        std::min(left, platform::zlog::kMaxValueBytes));
    *result += "}\n";
    status = out_->Write(*result);
  } else {
    status = out_->Write(line);
  }
  platform::zlog::detail::ReleaseBuffer(result);
  platform::zlog::detail::ReleaseBuffer(kvs);
  return status;
}

}  // namespace kit::v1::logger
