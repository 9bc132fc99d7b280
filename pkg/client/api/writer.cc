/*
 * Moves interface metadata between a device and the web API over authenticated HTTP. Uploads are
 * built by SendInterfaceData, wait in a queue and are sent one at a time by AsyncWriter, which
 * then runs the request's handler, drops it or queues it again. Downloads skip the queue:
 * InterfaceSource calls syncGet on the caller's own thread. Both paths meet in request(), which
 * obtains credentials, does the exchange and turns a 401 into an error of kind kUnauthorized. The
 * credentials are shared by both paths under credMutex_, so with a credentials source a 401 on one
 * path makes the next call on either fetch again.
 */
#include "pkg/client/api/writer.h"

#include <fmt/format.h>

#include "pkg/util/redact.h"
#include "platform/backoff/backoff.h"
#include "platform/gotext/duration.h"

namespace client::api {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Returns the string unchanged when `from` does not occur, so a URL without a placeholder passes
// through.
std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string Shown(const std::string& url) { return util::RedactUrlPassword(url); }

// A body of exactly 1024 bytes comes back whole; one of 1025 is cut to 1024 and gains "...". The
// cut counts bytes, so it can fall inside a multi-byte character.
std::string Bounded(const std::string& body) {
  if (body.size() <= kMaxLoggedBody) return body;
  return body.substr(0, kMaxLoggedBody) + "...";
}

}  // namespace

std::shared_ptr<HttpClient> NewDefaultClient(const std::string& localProxy) {
  common::tx::http::TransportOptions o;
  o.dial_timeout = DIAL_TIMEOUT;
  o.proxy_url = localProxy;
  // A web API that stops answering must not hold the writer task for ever.
  o.total_timeout = common::tx::http::API_TIMEOUT();
  return std::make_shared<HttpClient>(o);
}

Result<std::unique_ptr<Writer>> Writer::newWriter(int64_t companyId, uint32_t deviceId,
                                                  std::string email, std::string password,
                                                  std::shared_ptr<HttpClient> httpClient,
                                                  std::shared_ptr<CredentialsSource> sqlClient,
                                                  kit::v1::logger::Logger log, Options options) {
  // request() uses httpClient_ without a check, so null has to be refused here. A null sqlClient
  // is accepted and means fixed credentials.
  if (!httpClient) return Fail("httpClient must not be nil");
  std::unique_ptr<Writer> w(new Writer());
  w->log_ = std::move(log);
  w->companyId_ = companyId;
  w->deviceId_ = deviceId;
  w->email_ = std::move(email);
  w->password_ = std::move(password);
  w->httpClient_ = std::move(httpClient);
  w->sqlClient_ = std::move(sqlClient);
  // The clock is borrowed, not owned: one passed in the options must outlive the writer.
  w->clock_ = options.clock ? options.clock : &kit::legacy::tick::SystemClock();
  w->requestTimeout_ =
      options.requestTimeout.count() > 0 ? options.requestTimeout : common::tx::http::API_TIMEOUT();
  return w;
}

Result<std::unique_ptr<Writer>> NewZyproxyClientWriter(kit::v1::logger::Logger log,
                                                       int64_t companyId, uint32_t deviceId,
                                                       std::string email, std::string password,
                                                       std::shared_ptr<HttpClient> httpClient,
                                                       Writer::Options options) {
  // With no credentials source, credentials() keeps returning the email and password given here,
  // even after a 401.
  return Writer::newWriter(companyId, deviceId, std::move(email), std::move(password),
                           std::move(httpClient), nullptr, std::move(log), options);
}

// credentialsValid_ starts out false, so a writer with a source fetches on its first call and
// overwrites the email and password it was built with. The lock stays held during the fetch, so a
// concurrent caller waits and then uses the same result. A failed fetch leaves the flag false, and
// the next call tries again.
Result<CredentialsSource::Credentials> Writer::credentials() {
  std::lock_guard lock(credMutex_);
  if (sqlClient_ && !credentialsValid_) {
    log_.Info().Msg(
        "Either don't have credentials or credentials appear expired. Fetching new ones for "
        "SNMP API call.");
    auto got = sqlClient_->GetAPICredentials(companyId_);
    if (!got) return platform::Wrap("updating API credentials from SQL Client", got.error());
    log_.Info().Msgf("Fetched new API credentials - user: {}", got->email);
    email_ = got->email;
    password_ = got->token;
    credentialsValid_ = true;
  }
  // The copy is made under the lock, so email and token come from the same fetch and request() can
  // use them without locking.
  return CredentialsSource::Credentials{email_, password_};
}

void Writer::markCredentialsBad() {
  std::lock_guard lock(credMutex_);
  credentialsValid_ = false;
}

// Fails when no credentials were obtained, when the exchange broke down, or on a 401. Any other
// status, 500 included, comes back as a Reply for the caller to judge.
Result<Reply> Writer::request(std::stop_token stop, const std::string& url,
                              const std::string& method, const std::string& body) {
  CredentialsSource::Credentials creds;
  platform::backoff::ConstantBackOff every(kCredentialsRetry);
  // Each try takes and releases credMutex_ inside credentials(), so the lock is not held during
  // the pause between tries. Passing `stop` lets a shutdown end the wait.
  auto got = platform::backoff::RetryNotify(
      [&]() -> Status {
        auto c = credentials();
        if (!c) return Fail(c.error());
        creds = std::move(*c);
        return Ok();
      },
      every, *clock_, stop,
      [&](const Error& e, platform::backoff::Duration wait) {
        log_.Warn()
            .Err(e)
            .Str("url", Shown(url))
            .Str("backoff", platform::gotext::FormatDuration(wait))
            .Msg("retrying failed credentials request");
      });
  // Without credentials nothing is sent: the failure is returned before a request is built.
  if (!got) {
    log_.Error()
        .Err(got.error())
        .Str("url", Shown(url))
        .Str("http_method", method)
        .Msg("request failed");
    return Fail(got.error());
  }

  common::tx::http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.AddHeader("Content-Type", "application/json");
  req.AddHeader("X-BV-Auth-Email", creds.email);
  req.AddHeader("X-BV-Auth-API-Token", creds.token);
  common::tx::http::ExchangeLimits limits;
  limits.timeout = requestTimeout_;
  limits.abort = [stop] { return stop.stop_requested(); };
  auto resp = httpClient_->RoundTrip(req, limits);
  if (!resp) {
    return Fail(fmt::format("{}| Error submitting API request for SNMP with API email {}: {}",
                            Shown(url), creds.email, resp.error().What()));
  }
  // The error kind is what lets AsyncWriter tell this case, which it retries, from a failed
  // exchange, which it does not.
  if (resp->status == 401) {
    markCredentialsBad();
    return Fail(fmt::format("{}| Received unauthorized response from API request with email {}",
                            Shown(url), creds.email),
                &kUnauthorized);
  }
  return Reply{std::move(resp->body), static_cast<int>(resp->status)};
}

std::string Writer::instantiateURL(const std::string& urlTarget) const {
  std::string url = ReplaceFirst(urlTarget, "COMPANY_ID", std::to_string(companyId_));
  url = ReplaceFirst(std::move(url), "DEVICE_ID", std::to_string(deviceId_));
  log_.Info().Msgf("base API URL for SNMP: {}", Shown(url));
  return url;
}

// The target may still hold placeholders; InterfaceSource passes a URL with DEVICE_ID in it,
// filled in here on each download.
Result<Reply> Writer::syncGet(const std::string& urlTarget, std::stop_token stop) {
  return request(stop, instantiateURL(urlTarget), "GET", "");
}

void Writer::AsyncWriter(APIQueue& queue, const std::string& urlTarget, std::stop_token stop) {
  const std::string base = instantiateURL(urlTarget);
  while (auto item = queue.Receive(stop)) {
    std::shared_ptr<APIRequest> r = std::move(*item);
    // Type is appended with no separator, so the target needs its own trailing slash: ".../tags/"
    // and "snmp" give ".../tags/snmp".
    const std::string url = base + r->Type;
    const std::string method = r->Method.empty() ? "PUT" : r->Method;
    auto reply = request(stop, url, method, r->JSONData);
    if (!reply && reply.error().Is(kUnauthorized)) {
      r->AttemptCount++;
      // The count travels with the request through the queue. With a bound of 5, the fifth 401
      // still leads to a retry and the sixth gives up.
      if (r->AttemptCount > kMaxUnauthorizedRetries) {
        log_.Error().Msgf("{}| Giving up API request after {} unauthorized answers", Shown(url),
                          r->AttemptCount);
        if (r->Dropped) r->Dropped();
        continue;
      }
      log_.Info().Msgf("Queueing SNMP API request for retry. Attempts so far for this request: {}",
                       r->AttemptCount);
      // The same credentials go out again: give whoever mends them time first.
      if (!clock_->SleepUntil(clock_->Now() + kUnauthorizedPause, stop)) {
        if (r->Dropped) r->Dropped();
        return;
      }
      // This task is the queue's reader, so a blocking send into a full queue could wait on
      // itself. The retry joins the back, behind requests that arrived during the pause.
      if (queue.TrySend(r) != platform::SendStatus::kOk) {
        log_.Error().Msgf("{}| Failed to requeued API request", Shown(url));
        if (r->Dropped) r->Dropped();
      }
      continue;
    }
    // When the exchange failed, the handler still runs, with status 0 and an empty body.
    Reply out;
    if (!reply) {
      log_.Error().Err(reply.error()).Msg("Unable to send request");
    } else {
      out = std::move(*reply);
    }
    if (r->ResponseHandler) r->ResponseHandler(url, out.status, out.body);
  }
}

// The source keeps a plain pointer to this writer, which must outlive it. The cast is needed
// because syncGet can change the stored credentials and so is not const.
InterfaceSource Writer::NewInterfaceSource(const std::string& urlTarget) const {
  std::string url = ReplaceFirst(urlTarget, "/internal/company/COMPANY_ID", "/internal");
  url = ReplaceFirst(std::move(url), "/tags", "/interfaces");
  return InterfaceSource(std::move(url), const_cast<Writer*>(this));
}

Result<DeviceData> InterfaceSource::GetCurrentInterfaces(std::stop_token stop) const {
  auto reply = writer_->syncGet(url_, stop);
  if (!reply) return Fail(reply.error());
  auto d = UnmarshalInterfaces(reply->body);
  if (!d) return Fail(d.error());
  writer_->log().Info().Msgf("API -- {}:{} -- downloaded {} existing interfaces",
                             writer_->companyId(), writer_->deviceId(), d->InterfaceData->size());
  return d;
}

// Ok means queued, not uploaded; the outcome arrives later through `uploaded`. When this function
// itself fails, `uploaded` is not called.
Status SendInterfaceData(const std::string& devType, std::shared_ptr<const DeviceData> deviceData,
                         APIQueue& queue, const kit::v1::logger::Logger& log,
                         std::function<void(bool)> uploaded, std::stop_token stop) {
  auto body = MarshalDeviceData(*deviceData);
  if (!body) return Fail(body.error());
  auto r = std::make_shared<APIRequest>();
  r->Type = "snmp";
  r->Method = "PUT";
  r->JSONData = std::move(*body);
  // Captures are copies because the handler runs later on the writer task, possibly after this
  // function has returned.
  r->ResponseHandler = [devType, deviceData, log, uploaded](const std::string& url, int status,
                                                            const std::string& body) {
    const std::string shown = Shown(url);
    // Status 0 from a failed exchange lands here too.
    if (status < 200 || status > 299) {
      log.Error().Msgf("{}| {}: Upload failed with status {}: {}", shown, devType, status,
                       Bounded(body));
      if (uploaded) uploaded(false);
      return;
    }
    auto rep = UnmarshalUploadIntRep(body);
    if (!rep) {
      log.Error().Msgf("{}| {}: Error unmarshalling response: {}; response: {}", shown, devType,
                       rep.error().What(), Bounded(body));
      if (uploaded) uploaded(false);
      return;
    }
    const size_t sent = deviceData->InterfaceData ? deviceData->InterfaceData->size() : 0;
    log.Info().Msgf("{}| {}: Uploaded Info. Count: Sent {}, Added {}, Removed {}", shown, devType,
                    sent, rep->Added, rep->Removed);
    if (uploaded) uploaded(true);
  };
  // AsyncWriter runs either the handler or Dropped for a request, not both, so `uploaded` hears at
  // most one result.
  if (uploaded) r->Dropped = [uploaded] { uploaded(false); };
  if (!queue.Send(std::move(r), stop)) return Fail("the interface-upload queue is closed");
  return Ok();
}

}  // namespace client::api
