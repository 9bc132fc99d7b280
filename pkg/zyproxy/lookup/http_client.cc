/*
 * Performs HTTP requests through libcurl's easy interface and hands back status and body. Each Do
 * call builds its own handle, header list and response, and the client's options are only read, so
 * concurrent calls share no changing state. The handle is fully configured before the blocking
 * perform call; only then is the status read from it. A transfer failure becomes an error naming
 * method and URL.
 */
#include "pkg/zyproxy/lookup/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace zyproxy::lookup {
namespace {

void GlobalInit() {
  // The once flag makes curl_global_init run a single time, even when several threads build
  // clients at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl delivers the body in pieces, so each call appends. Returning any count other than size *
// n would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    GlobalInit();
  }

  platform::Result<HttpResponse> Do(const HttpRequest& req) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return platform::Fail("curl: cannot create a handle");
    CURL* h = curl.get();
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" pause before POST bodies.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl keeps only a pointer to the list, so it must live until the transfer ends. The guard
    // also frees it on the error return.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                             curl_slist_free_all);
    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    long ms = static_cast<long>(options_.timeout.count());
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A POST with an empty body still enters here, so it goes out with a length of 0. The bytes
    // aren't copied: req.body must stay unchanged until perform returns. The explicit size lets a
    // body contain zero bytes.
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
    // An empty proxy text turns off the proxy variables of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return platform::Fail(req.method + " " + req.url + ": " + text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient(HttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace zyproxy::lookup
