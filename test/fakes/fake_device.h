// A device for tests of the launcher and the sender: fixed identity and sampling settings, and a
// launch spec made by a function the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/device_info.h"

namespace test::fakes {

class FakeDevice final : public util::DeviceInfo {
 public:
  // host, port and flow type to the launch spec.
  using MakeSpec = std::function<platform::Result<util::ClientCmdspec>(
      std::string_view, uint32_t, const common::proxyclient::ProxyFlowType&)>;

  FakeDevice(int64_t company, int64_t device, std::string name, MakeSpec make)
      : company_(company), device_(device), name_(std::move(name)), make_(std::move(make)) {}

  int64_t CompanyID() const override { return company_; }
  int64_t DeviceID() const override { return device_; }
  std::string DeviceName() const override { return name_; }
  std::string DownsamplingMethod() const override { return ""; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return max_fps; }
  uint64_t PlanID() const override { return 0; }
  int64_t SamplingInterval() const override { return sampling_interval_ms; }

  platform::Result<util::ClientCmdspec> Cmdline(
      std::string_view host, uint32_t port, std::string_view /*unused*/,
      const common::proxyclient::ProxyFlowType& flow_type) const override {
    return make_(host, port, flow_type);
  }

  int64_t max_fps = 1000;
  int64_t sampling_interval_ms = -1;

 private:
  int64_t company_;
  int64_t device_;
  std::string name_;
  MakeSpec make_;
};

// A launch spec that runs `command` with `args` and the environment `envp`.
inline util::ClientCmdspec Spec(std::string command, std::vector<std::string> args,
                                std::vector<std::string> envp = {}) {
  util::ClientCmdspec s;
  s.command = std::move(command);
  s.client_id = "1:fake:2";
  s.args = std::move(args);
  s.envp = std::move(envp);
  return s;
}

}  // namespace test::fakes
