// The device client's road to the web API for interface metadata: one writer task that drains
// the interface-upload queue into authenticated HTTP calls (answers of 401 retried a bounded
// number of times after a pause), the upload of a DeviceData, and the synchronous download of the
// interfaces the web API holds for the device.
//
//   auto http = client::api::NewDefaultClient(local_proxy);
//   auto w = client::api::NewZyproxyClientWriter(log, company_id, device_id, email, token, http);
//   std::jthread task([&](std::stop_token st) { (*w)->AsyncWriter(queue, tag_url + "/", st); });
//   client::api::SendInterfaceData("SNMP", data, queue, log);
//   auto current = (*w)->NewInterfaceSource(tag_url).GetCurrentInterfaces();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "kit/legacy/tick/clock.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/api/interface.h"
#include "pkg/common/tx/http/http.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"

namespace client::api {

using HttpClient = common::tx::http::RoundTripper;

// Connect time-out of the writer's HTTP client.
inline constexpr std::chrono::seconds DIAL_TIMEOUT{20};
// Pause between two tries of the credentials source.
inline constexpr std::chrono::seconds kCredentialsRetry{20};
// Answers of 401 after which a queued request is given up, and the pause before each retry.
inline constexpr int kMaxUnauthorizedRetries = 5;
inline constexpr std::chrono::seconds kUnauthorizedPause{20};
// The error of a call answered 401.
inline constexpr platform::ErrorKind kUnauthorized{"unauthorized"};
// Bytes of an answer body that an error line shows.
inline constexpr size_t kMaxLoggedBody = 1024;

// One queued call. The writer task runs ResponseHandler after the call, except for a 401
// answer; when it gives a request up without running the handler it runs Dropped instead.
struct APIRequest {
  std::string Type;      // appended to the writer's base URL ("snmp" for interface uploads)
  std::string Method;    // empty: "PUT"
  int AttemptCount = 0;  // answers of 401 so far
  std::string JSONData;
  std::function<void(const std::string& url, int status, const std::string& body)> ResponseHandler;
  std::function<void()> Dropped;
};

// The interface-upload queue.
using APIQueue = platform::Chan<std::shared_ptr<APIRequest>>;

// Where fresh credentials come from, when anything does (nothing in this system).
class CredentialsSource {
 public:
  virtual ~CredentialsSource() = default;
  struct Credentials {
    std::string email, token;
  };
  virtual platform::Result<Credentials> GetAPICredentials(int64_t companyId) = 0;
};

// The writer's HTTP client: connect time-out DIAL_TIMEOUT, the local proxy when one is set, and
// the exchange bounded by the API time-out.
std::shared_ptr<HttpClient> NewDefaultClient(const std::string& localProxy);

struct Reply {
  std::string body;
  int status = 0;
};

class InterfaceSource;

// Test seams of a Writer: the clock of the pauses, and the limit of each request.
struct WriterOptions {
  kit::legacy::tick::Clock* clock = nullptr;  // null: the system clock
  // Whatever HTTP client is given (the agent's has no limit of its own); 0: API_TIMEOUT, the
  // limit of NewDefaultClient's exchanges.
  std::chrono::milliseconds requestTimeout{0};
};

class Writer {
 public:
  using Options = WriterOptions;

  static platform::Result<std::unique_ptr<Writer>> newWriter(
      int64_t companyId, uint32_t deviceId, std::string email, std::string password,
      std::shared_ptr<HttpClient> httpClient, std::shared_ptr<CredentialsSource> sqlClient,
      kit::v1::logger::Logger log, Options options = {});

  // The writer task: takes requests from `queue` until it is closed or `stop` is requested.
  // Uploads go to instantiateURL(urlTarget) followed by the request's Type.
  void AsyncWriter(APIQueue& queue, const std::string& urlTarget, std::stop_token stop = {});

  // The download source: `urlTarget` with the first "/internal/company/COMPANY_ID" replaced by
  // "/internal" and then the first "/tags" by "/interfaces".
  InterfaceSource NewInterfaceSource(const std::string& urlTarget) const;

  // The first "COMPANY_ID" and then the first "DEVICE_ID" of `urlTarget` replaced by the ids.
  std::string instantiateURL(const std::string& urlTarget) const;

  // One authenticated call. A 401 answer marks the credentials bad and fails.
  platform::Result<Reply> request(std::stop_token stop, const std::string& url,
                                  const std::string& method, const std::string& body);
  // `stop` ends the exchange.
  platform::Result<Reply> syncGet(const std::string& urlTarget, std::stop_token stop = {});

  int64_t companyId() const { return companyId_; }
  uint32_t deviceId() const { return deviceId_; }
  const kit::v1::logger::Logger& log() const { return log_; }

 private:
  Writer() = default;
  platform::Result<CredentialsSource::Credentials> credentials();
  void markCredentialsBad();

  kit::v1::logger::Logger log_;
  int64_t companyId_ = 0;
  uint32_t deviceId_ = 0;
  std::mutex credMutex_;
  std::string email_;
  std::string password_;
  std::shared_ptr<CredentialsSource> sqlClient_;
  bool credentialsValid_ = false;
  std::shared_ptr<HttpClient> httpClient_;
  kit::legacy::tick::Clock* clock_ = nullptr;
  std::chrono::milliseconds requestTimeout_{0};
};

platform::Result<std::unique_ptr<Writer>> NewZyproxyClientWriter(
    kit::v1::logger::Logger log, int64_t companyId, uint32_t deviceId, std::string email,
    std::string password, std::shared_ptr<HttpClient> httpClient, WriterOptions options = {});

class InterfaceSource {
 public:
  InterfaceSource(std::string url, Writer* writer) : url_(std::move(url)), writer_(writer) {}
  // The interfaces the web API holds for the device; `stop` ends the exchange.
  platform::Result<DeviceData> GetCurrentInterfaces(std::stop_token stop = {}) const;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  Writer* writer_;
};

// Queues an upload of `deviceData` (PUT to the writer's base URL + "snmp"), waiting for room.
// `devType` labels the log lines. `uploaded`, when set, is told on the writer task whether the
// web API took the upload (a 2xx answer whose body reads as an upload answer). Fails when the
// data cannot be encoded or the queue is closed (or `stop` is requested) before there is room.
platform::Status SendInterfaceData(const std::string& devType,
                                   std::shared_ptr<const DeviceData> deviceData, APIQueue& queue,
                                   const kit::v1::logger::Logger& log,
                                   std::function<void(bool)> uploaded = {},
                                   std::stop_token stop = {});

}  // namespace client::api
