// The outgoing HTTP client of the web API request layer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace zyproxy::lookup {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole answer. An error means no answer (or an unreadable
  // one); every status, 4xx and 5xx included, is an answer.
  virtual platform::Result<HttpResponse> Do(const HttpRequest& req) = 0;
};

struct HttpClientOptions {
  // Bounds connecting and, separately, the whole request.
  std::chrono::milliseconds timeout{60000};
  // Every request goes through this proxy URL when not empty; otherwise through none, whatever
  // the process environment says.
  std::string proxy;
};

// A client on libcurl. Safe to use from several tasks at once.
std::unique_ptr<HttpClient> NewCurlHttpClient(HttpClientOptions options);

}  // namespace zyproxy::lookup
