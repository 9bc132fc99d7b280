// Requests to the maker's web API: the same headers on every request, one rule for answers by
// status, and the proxy's own identity.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/common/tx/http/http.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"

namespace zyproxy::lookup {

// Refused requests, compared by kind.
inline constexpr platform::ErrorKind kNotFound{"HTTP error 404: Not Found"};
inline constexpr platform::ErrorKind kUnauthenticated{"HTTP error 401: Unauthenticated"};
inline constexpr platform::ErrorKind kForbidden{"HTTP error 403: Forbidden"};
// A lookup of a new source not made because the budget of such lookups was spent: the source is
// not known yet, and is asked about again at its next datagram.
inline constexpr platform::ErrorKind kLookupDeferred{
    "device lookup deferred: too many new sources at once"};

// What a caller may add to a request: its cancellation, and a gate asked before each attempt
// (the budget of the caller's requests). A refused first attempt ends the call with
// kLookupDeferred, a refused later one with the same error, nothing more being asked.
struct CallOptions {
  std::stop_token stop;
  std::function<bool()> admit;
};

// The field "prefix" of every line of the request layer.
inline constexpr char kLogPrefix[] = "[BVF] [zyproxy device update]";
inline const util::LogField kPrefixField{"prefix", kLogPrefix};

// Who is asking: sent as headers with every request.
struct ApiIdentity {
  std::string email;
  std::string token;
  std::string hostname;
  // The build's user-agent base; the User-Agent header is
  // "Tarvex: <base>: <tag> AGENT".
  std::string user_agent_base;
  // Reads the agent id (TARVEX_AGENT_ID) at each request; unset gives the empty text.
  std::function<std::string()> agent_id;
};

// Logs `message` when `throttle` lets a line through now, with the field "suppressed" when lines
// were held back since the previous one.
void LogThrottled(util::LogSink& log, platform::zlog::Throttle& throttle, util::LogLevel level,
                  std::string_view message, std::vector<util::LogField> fields = {},
                  platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current());

// The request layer over one HTTP transport. Every status, 4xx and 5xx included, is an answer;
// only a failed exchange is a transport error. Its lines (one for each refused or failed request,
// which a source the web API does not know sets off) go out at most one of a kind an interval,
// on the clock `log_now` (the steady clock when empty).
class Api {
 public:
  Api(std::shared_ptr<common::tx::http::RoundTripper> client, ApiIdentity identity,
      util::LogSink& log, platform::zlog::Throttle::Now log_now = {})
      : client_(std::move(client)),
        identity_(std::move(identity)),
        log_(log),
        logs_(std::make_unique<Throttles>(log_now)) {}

  // GET of url; the body of a successful answer or an error (see Judge). A second attempt, when
  // allowed, follows at once after any failure of the first.
  platform::Result<std::string> Get(const std::string& url, std::string_view tag, int attempts,
                                    const CallOptions& options = {});
  // POST of the JSON body that make_body builds (afresh for each attempt).
  platform::Result<std::string> Post(const std::string& url, std::string_view tag,
                                     const std::function<std::string()>& make_body, int attempts,
                                     const CallOptions& options = {});

  // The headers of a request with this tag, in the order they are sent.
  std::vector<std::pair<std::string, std::string>> Headers(std::string_view tag) const;

 private:
  platform::Result<std::string> Send(const common::tx::http::Request& req, std::stop_token stop);
  platform::Result<std::string> Judge(const common::tx::http::Request& req,
                                      platform::Result<common::tx::http::Response> resp);

  struct Throttles {
    explicit Throttles(const platform::zlog::Throttle::Now& now)
        : transport(platform::zlog::Throttle::kDefaultInterval, now),
          refused(platform::zlog::Throttle::kDefaultInterval, now),
          failed(platform::zlog::Throttle::kDefaultInterval, now) {}
    platform::zlog::Throttle transport, refused, failed;
  };

  std::shared_ptr<common::tx::http::RoundTripper> client_;
  ApiIdentity identity_;
  util::LogSink& log_;
  std::unique_ptr<Throttles> logs_;
};

// The identity used for the web API from the process: host name, TARVEX_AGENT_ID.
ApiIdentity ProcessIdentity(std::string email, std::string token, std::string user_agent_base);

// The HTTP transport of the request layer for a local proxy URL: `timeout` (the API time-out)
// for connecting and for the whole request, keep-alive and TLS handshake limits of 60 s, the
// proxy when given and otherwise none, whatever the process environment says. Fails with
// "invalid proxy string %q: ..." for a proxy that is no URL; logs "Set outbound local proxy: %s"
// with its password hidden.
platform::Result<std::shared_ptr<common::tx::http::RoundTripper>> NewHttpClient(
    const std::string& local_proxy, std::chrono::milliseconds timeout, util::LogSink& log);

// The proxy's own client id ("company:name:device") from GET <base>/zyproxy.
platform::Result<std::string> GetZyproxyProxyCID(const std::string& base_url,
                                                 const ApiIdentity& identity,
                                                 const std::string& local_proxy,
                                                 std::chrono::milliseconds timeout,
                                                 util::LogSink& log);
// The same over a given client; for tests and callers that own a client.
platform::Result<std::string> GetZyproxyProxyCIDWith(Api& api, const std::string& base_url);

}  // namespace zyproxy::lookup
