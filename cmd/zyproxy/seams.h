// Small pieces that start-up needs from neighbouring libraries which are being built elsewhere:
// log levels, the JSON line logger, client-id parsing and the version strings. Each keeps the
// behaviour the entry relies on and is to be replaced by the shared library when it is ready.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace cmd::zyproxy {

// Levels of the structured logger in numeric order.
enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7
};

// A level name without regard to case, the empty text, or a number from -128 to 127.
platform::Result<Level> ParseLevel(std::string_view text);

// Writes one JSON object a line: "l" (level), the context fields, the event's fields, "m".
// Lines below the minimum level, and every line when the level is disabled, are dropped.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void Write(std::string_view line) = 0;
};

class FileLineWriter final : public LineWriter {
 public:
  explicit FileLineWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override;

 private:
  std::FILE* f_;
  std::mutex mu_;
};

class JsonLineLog final : public util::LogSink {
 public:
  JsonLineLog(std::vector<LineWriter*> writers, Level min, std::vector<util::LogField> context = {},
              std::vector<std::pair<std::string, int64_t>> int_context = {})
      : writers_(std::move(writers)),
        min_(min),
        context_(std::move(context)),
        int_context_(std::move(int_context)) {}
  void Log(util::LogLevel level, std::string_view message,
           std::vector<util::LogField> fields = {}) override;

 private:
  std::vector<LineWriter*> writers_;
  Level min_;
  std::vector<util::LogField> context_;
  std::vector<std::pair<std::string, int64_t>> int_context_;
};

// "company:name:device": fewer than three fields or an empty first one fail with
// "Invalid device id: <text>"; the company id is a decimal 64-bit number and the device id a
// decimal number cut to 32 bits.
struct DeviceIdParts {
  int64_t company_id;
  std::string device_name;
  uint32_t device_id;
};
platform::Result<DeviceIdParts> ParseDeviceId(std::string_view client_id);

// "<version> Built on <platform> [<toolchain>] <distribution> (<date>)".
std::string UserAgentBase();
// "<service>: " + UserAgentBase().
std::string ServiceVersion(std::string_view service);
// "<build date>/<version>".
std::string VersionTag();

}  // namespace cmd::zyproxy
