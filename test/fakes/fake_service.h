// Runs the stand-ins of the web API and of the ingest service (fake_service.py) for C++ tests:
// starts the script on loopback with a free port, rewrites its per-test script, and reads what
// it recorded.
//
//   auto api = test::fakes::FakeService::Start(test::fakes::FakeService::Kind::kWebApi,
//                                               {{"identity", {...}}});
//   ASSERT_TRUE(api) << api.error().What();
//   ... (*api)->BaseUrl() + "/api/internal" ...
//   auto reqs = (*api)->Requests();
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result/result.h"

namespace test::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Tagging only: the body gunzipped (empty when it is not gzip) and the arrival time in seconds.
  std::string gunzipped;
  double time = 0;
  // The first header of that name (compared without regard to case), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeService {
 public:
  enum class Kind { kWebApi, kIngest, kTagging };

  // Starts the stand-in with the given script (see fake_service.py for its keys) and waits until
  // it listens.
  static platform::Result<std::unique_ptr<FakeService>> Start(Kind kind,
                                                              const nlohmann::json& script = {});
  // Where and how it listens: an address of 127.0.0.0/8, and https with a certificate and key.
  struct Listen {
    std::string address = "127.0.0.1";
    std::string cert_file;
    std::string key_file;
  };
  static platform::Result<std::unique_ptr<FakeService>> Start(Kind kind,
                                                              const nlohmann::json& script,
                                                              const Listen& listen);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" and the listen address as started)
  std::string BaseUrl() const;
  // Replaces the script; the next request sees it.
  void SetScript(const nlohmann::json& script);
  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

 private:
  FakeService() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
  std::string address_ = "127.0.0.1";
  std::string dir_;
  std::string script_path_;
  std::string record_path_;
};

// Directory of fake_service.py.
std::string FakesDir();

// Certificate files made by openssl in `dir`: a CA ("ca.crt") and a server certificate signed by
// it ("server.crt", key "server.key") for the given DNS names and IP addresses.
struct TlsFiles {
  std::string ca_cert, cert, key;
};
platform::Result<TlsFiles> MakeTlsFiles(const std::string& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ips);

}  // namespace test::fakes
