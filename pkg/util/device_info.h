// A device as the registry hands it to the forwarder, the sender and the launcher, and the launch
// spec of the client process that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/util/client_id.h"
#include "platform/result/result.h"

namespace util {

// The launch spec of one client process.
struct ClientCmdspec {
  // The program to run.
  std::string command;
  // "company:name:device" of the device the client serves.
  std::string client_id;
  // The arguments after the program. Never holds a credential.
  std::vector<std::string> args;
  // The whole environment of the process, "NAME=value", each name at most once. Credentials
  // (API token, SNMP and telemetry settings) travel only here.
  std::vector<std::string> envp;
  // Filled in once the process runs.
  int pid = 0;
  // When the command line was built.
  std::chrono::system_clock::time_point started{};

  // The command line as it may be logged: program and arguments with secret flag values and URL
  // user information hidden.
  std::vector<std::string> LoggableCommandLine() const;
};

// How a sender rate-limits a device.
class DeviceSamplingConfig {
 public:
  virtual ~DeviceSamplingConfig() = default;
  virtual std::string DownsamplingMethod() const = 0;
  virtual bool IsSharedFPSPlan() const = 0;
  virtual int64_t MaxFps() const = 0;
  virtual uint64_t PlanID() const = 0;
  // The sampling interval in milliseconds; -1 means the proxy-wide interval.
  virtual int64_t SamplingInterval() const = 0;
};

class DeviceInfo : public common::util::IDable, public DeviceSamplingConfig {
 public:
  // The launch spec of a client of the detected flow type listening on host:port. The third
  // argument is not used.
  virtual platform::Result<ClientCmdspec> Cmdline(
      std::string_view host, uint32_t port, std::string_view unused,
      const common::proxyclient::ProxyFlowType& flow_type) const = 0;
};

}  // namespace util
