// The client id "company:name:device" that names one device client, and small helpers around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result/result.h"
#include "platform/zlog/zlog.h"

namespace common::util {

// A device seen as company id, device id and name.
class IDable {
 public:
  virtual ~IDable() = default;
  virtual int64_t CompanyID() const = 0;
  virtual int64_t DeviceID() const = 0;
  virtual std::string DeviceName() const = 0;
};

// "company:name:device", for example "100:default:110".
std::string GetClientIDExternal(const IDable& device);

struct ClientID {
  int64_t company_id = 0;
  std::string device_name;
  uint32_t device_id = 0;
};

// Reads a client id: the company id from the first field, the device id from the last and the
// name from everything between, so a name may hold colons ("1:a:b:2" is company 1, name "a:b",
// device 2). Fails with "Invalid device id: <text>" when fields are missing, the company field
// is empty or the device id is not within 1..4294967295; with "Invalid company id: <text>" when
// the company id is not greater than 0; and with the number-parse error for non-numeric ids.
platform::Result<ClientID> ParseDeviceId(std::string_view text);

// A child logger with "client_id", "company_id", "device_id" and "device_name".
platform::zlog::Logger DecorateWithDeviceInfo(const IDable& device,
                                              const platform::zlog::Logger& log);

// Runs `op` between "[LogStartStop] CALL <name>" and "[LogStartStop] DONE <name>" (the latter
// with "elapsed_ms", also when `op` throws) on a child logger with "util_component" and
// "operation_name".
void LogStartStop(std::string_view name, const std::function<void()>& op,
                  const platform::zlog::Logger& log);

// The scheme and host of an absolute URL ("https://h:8080"); "" for an absolute path.
platform::Result<std::string> BaseURL(std::string_view url);

// Go-style decimal parse of a signed 64-bit integer with its error texts
// (strconv.Atoi: parsing "x": invalid syntax / value out of range).
platform::Result<int64_t> Atoi(std::string_view text);

}  // namespace common::util
