#include "cmd/zyproxy/seams.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/gotext/quote.h"

namespace cmd::zyproxy {
namespace {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Level FromSink(util::LogLevel l) {
  switch (l) {
    case util::LogLevel::kDebug:
      return Level::kDebug;
    case util::LogLevel::kInfo:
      return Level::kInfo;
    case util::LogLevel::kWarn:
      return Level::kWarn;
    case util::LogLevel::kError:
      return Level::kError;
    case util::LogLevel::kPanic:
      return Level::kPanic;
  }
  return Level::kInfo;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    default:
      return "";
  }
}

}  // namespace

platform::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"", Level::kNoLevel}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size() && v >= -128 && v <= 127) {
    return static_cast<Level>(v);
  }
  return platform::Fail("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel");
}

void FileLineWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

void JsonLineLog::Log(util::LogLevel level, std::string_view message,
                      std::vector<util::LogField> fields) {
  Level l = FromSink(level);
  if (min_ == Level::kDisabled || static_cast<int>(l) < static_cast<int>(min_)) return;
  std::string line = "{\"l\":" + JsonString(LevelName(l));
  for (const auto& [k, v] : int_context_) line += "," + JsonString(k) + ":" + std::to_string(v);
  for (const auto& f : context_) line += "," + JsonString(f.key) + ":" + JsonString(f.value);
  for (const auto& f : fields) line += "," + JsonString(f.key) + ":" + JsonString(f.value);
  if (!message.empty()) line += ",\"m\":" + JsonString(message);
  line += "}\n";
  for (LineWriter* w : writers_) w->Write(line);
}

platform::Result<DeviceIdParts> ParseDeviceId(std::string_view client_id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = client_id.find(':', start);
    parts.push_back(client_id.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts[0].empty()) {
    return platform::Fail("Invalid device id: " + std::string(client_id));
  }
  auto parse = [](std::string_view s) -> platform::Result<int64_t> {
    int64_t v = 0;
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      std::string why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return platform::Fail("strconv.ParseInt: parsing " + platform::gotext::Quote(s) + ": " + why);
    }
    return v;
  };
  auto company = parse(parts[0]);
  if (!company) return platform::Fail(company.error());
  auto device = parse(parts[2]);
  if (!device) return platform::Fail(device.error());
  return DeviceIdParts{*company, std::string(parts[1]), static_cast<uint32_t>(*device)};
}

std::string UserAgentBase() {
  return std::string(ZY_VERSION) + " Built on linux/amd64 [g++ " + __VERSION__ + "] debian (" +
         ZY_BUILD_DATE + ")";
}

std::string ServiceVersion(std::string_view service) {
  return std::string(service) + ": " + UserAgentBase();
}

std::string VersionTag() { return std::string(ZY_BUILD_DATE) + "/" + ZY_VERSION; }

}  // namespace cmd::zyproxy
