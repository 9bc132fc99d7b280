// Stand-ins for the forwarder's collaborators in the proxy's tests: a device, a sender that
// records what it is given, and a registry answering from a table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/zyproxy/forwarder.h"
#include "pkg/zyproxy/lookup/api.h"

namespace zyproxy::testing {

using namespace std::chrono_literals;

class FakeDevice final : public util::DeviceInfo {
 public:
  FakeDevice(int64_t cid, std::string name, int64_t did)
      : cid_(cid), name_(std::move(name)), did_(did) {}
  platform::Result<util::ClientCmdspec> Cmdline(
      std::string_view, uint32_t, std::string_view,
      const common::proxyclient::ProxyFlowType&) const override {
    return platform::Fail("not used");
  }
  int64_t CompanyID() const override { return cid_; }
  int64_t DeviceID() const override { return did_; }
  std::string DeviceName() const override { return name_; }
  std::string DownsamplingMethod() const override { return ""; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 1000; }
  uint64_t PlanID() const override { return 7; }
  int64_t SamplingInterval() const override { return -1; }

 private:
  int64_t cid_;
  std::string name_;
  int64_t did_;
};

// Waits on a predicate with a bound; false when it did not hold in time.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits for a future with a bound; false when it was not ready in time. A stand-in that waits
// for the test to let it go on (a lookup held until the sources are in place) returns a failure
// then, so that a test that failed before setting it ends instead of hanging.
template <typename Future>
bool Await(const Future& f, std::chrono::milliseconds limit = 10s) {
  return f.wait_for(limit) == std::future_status::ready;
}

class FakeSender final : public DeviceSender {
 public:
  explicit FakeSender(SenderParams p) : params(std::move(p)) {}

  void SendUDP(SharedBytes data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    got_.emplace_back(data.view.begin(), data.view.end());
    cv_.notify_all();
  }
  bool Forward(std::stop_token) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || finish_; });
    return remember_failed_;
  }
  void NewSource(const std::string& address) override {
    std::lock_guard lock(mu_);
    sources_.push_back(address);
  }
  std::string HostPort() const override {
    std::lock_guard lock(mu_);
    return port_ ? "127.0.0.1:" + std::to_string(port_) : "";
  }
  uint32_t ClientPort() const override {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string GetClientInfo() const override {
    return "* " + common::util::GetClientIDExternal(*params.device) + " -> fake";
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Ends Forward by itself, asking (or not) for the addresses to be remembered as failed.
  void Finish(bool remember_failed) {
    std::lock_guard lock(mu_);
    finish_ = true;
    remember_failed_ = remember_failed;
    cv_.notify_all();
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void SetPort(uint32_t p) {
    std::lock_guard lock(mu_);
    port_ = p;
  }
  std::vector<std::vector<uint8_t>> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  SenderParams params;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
  std::vector<std::string> sources_;
  bool hold_ = false;
  bool closed_ = false;
  bool finish_ = false;
  bool remember_failed_ = false;
  uint32_t port_ = 0;
};

// A registry answering from a table of address -> device; others get a 404, or a deferral when
// so set. A gate can hold every lookup until released.
class FakeRegistry {
 public:
  void Add(const std::string& address, std::shared_ptr<FakeDevice> d) {
    std::lock_guard lock(mu_);
    devices_[address] = std::move(d);
  }
  // Lookups of `address` are deferred (budget spent) while `on`.
  void Defer(const std::string& address, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      deferred_.insert(address);
    } else {
      deferred_.erase(address);
    }
  }
  void Gate(bool closed) {
    std::lock_guard lock(mu_);
    gate_closed_ = closed;
    cv_.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  DeviceLookup Func() {
    return
        [this](const std::string& address,
               std::stop_token stop) -> platform::Result<std::shared_ptr<const util::DeviceInfo>> {
          std::unique_lock lock(mu_);
          ++calls_;
          asked_.push_back(address);
          cv_.notify_all();
          // A held lookup ends with the caller's cancellation, as a request in flight would.
          if (!cv_.wait(lock, stop, [&] { return !gate_closed_; })) {
            ++cancelled_;
            cv_.notify_all();
            return platform::Fail("GET " + address + ": context canceled");
          }
          if (deferred_.count(address) > 0) return platform::Fail(lookup::kLookupDeferred);
          auto it = devices_.find(address);
          if (it == devices_.end()) return platform::Fail(lookup::kNotFound);
          return std::shared_ptr<const util::DeviceInfo>(it->second);
        };
  }
  // The addresses asked about, in order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices_;
  std::set<std::string> deferred_;
  bool gate_closed_ = false;
  int calls_ = 0;
  int cancelled_ = 0;
  std::vector<std::string> asked_;
};

// Every sender a factory made, in order.
class SenderLog {
 public:
  SenderFactory Factory() {
    return [this](SenderParams p) {
      auto s = std::make_shared<FakeSender>(std::move(p));
      std::lock_guard lock(mu_);
      made_.push_back(s);
      return s;
    };
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  std::shared_ptr<FakeSender> At(size_t i) const {
    std::lock_guard lock(mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeSender>> made_;
};

inline SharedBytes Bytes(std::initializer_list<uint8_t> b) {
  return SharedBytes::From(std::vector<uint8_t>(b));
}

inline IpAddr Addr(const char* text) { return *IpAddr::Parse(text); }

}  // namespace zyproxy::testing
