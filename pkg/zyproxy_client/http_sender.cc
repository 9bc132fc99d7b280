#include "pkg/zyproxy_client/http_sender.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "kit/legacy/metrics/registry.h"
#include "pkg/util/redact.h"
#include "platform/gotext/duration.h"
#include "zyagent-capability/agent_http.h"

namespace zyproxy_client {
namespace {

namespace tx = common::tx::http;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kMaxConnAge = 300s;
constexpr std::chrono::seconds kMaxConnAgeJitter = 150s;

// Parses a URL that is to be requested as it stands (no scheme guessing).
platform::Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return platform::Fail("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return platform::Fail(curl_url_strerror(rc));
  return platform::Ok();
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::chrono::nanoseconds SaturatingSeconds(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  if (s < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(s);
}

int Index(std::string_view value, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == value) return i;
    ++i;
  }
  return -1;
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "Mon, 02 Jan 2006 15:04:05 MST" as seconds since the epoch.
std::optional<int64_t> ParseHttpDate(std::string_view t) {
  // Fixed positions up to the zone: "Www, DD Mmm YYYY HH:MM:SS " is 26 bytes.
  if (t.size() < 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t[25] != ' ') {
    return std::nullopt;
  }
  if (Index(t.substr(0, 3), {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}) < 0) {
    return std::nullopt;
  }
  const int month = Index(t.substr(8, 3), {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                           "Sep", "Oct", "Nov", "Dec"});
  const auto day = t.substr(5, 2), year = t.substr(12, 4), hh = t.substr(17, 2),
             mm = t.substr(20, 2), ss = t.substr(23, 2);
  const auto zone = t.substr(26);
  if (month < 0 || !Digits(day) || !Digits(year) || !Digits(hh) || !Digits(mm) || !Digits(ss)) {
    return std::nullopt;
  }
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(year)) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = std::stoi(std::string(day));
  tm.tm_hour = std::stoi(std::string(hh));
  tm.tm_min = std::stoi(std::string(mm));
  tm.tm_sec = std::stoi(std::string(ss));
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  int64_t seconds = static_cast<int64_t>(::timegm(&tm));
  // A zone abbreviation of this host's zone takes its offset; any other counts as UTC.
  ::tzset();
  const std::string z(zone);
  if (z == tzname[0]) {
    seconds += timezone;
  } else if (daylight && z == tzname[1]) {
    seconds += timezone - 3600;
  }
  return seconds;
}

// The tag text of a sender's meters: company and device id are the first and last fields of the
// client id (a device name may itself hold colons).
std::string SenderTags(std::string_view client_id, int sender_id) {
  const auto first = client_id.find(':');
  const auto last = client_id.rfind(':');
  const std::string_view cid = client_id.substr(0, first);
  const std::string_view did = last == std::string_view::npos ? "" : client_id.substr(last + 1);
  return "^cid=" + std::string(cid) + "^did=" + std::string(did) +
         "^sender_id=" + std::to_string(sender_id);
}

// What the senders know of the client's close: whether it came, and when by the sender's clock.
class CloseWatch {
 public:
  explicit CloseWatch(const SenderSettings& settings)
      : clock_(settings.clock),
        grace_(settings.close_grace),
        stop_(settings.stop),
        on_stop_(stop_, [this] {
          std::lock_guard lock(mu_);
          at_ = clock_.now();
        }) {}

  bool Closing() const { return stop_.stop_requested(); }
  // True once the grace after the close has passed: queued batches are no longer tried.
  bool PastGrace() const {
    auto left = Left();
    return left && left->count() <= 0;
  }
  // What is left of the grace; empty before the close.
  std::optional<std::chrono::nanoseconds> Left() const {
    std::optional<Clock::time_point> at;
    {
      std::lock_guard lock(mu_);
      at = at_;
    }
    if (!at) return std::nullopt;
    const auto grace = std::chrono::duration_cast<Clock::duration>(grace_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*at + grace - clock_.now());
  }
  const std::stop_token& token() const { return stop_; }

 private:
  const SenderClock& clock_;
  const std::chrono::nanoseconds grace_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> at_;  // guarded by mu_
  std::stop_callback<std::function<void()>> on_stop_;
};

void runHttpSender(Transport& transport, HttpQueue& queue, kit::legacy::metrics::Meter& failed,
                   kit::legacy::metrics::Meter& accepted, const SenderSettings& settings,
                   const kit::v1::logger::Logger& log) {
  log.Info().Msg("HTTP runHttpSender: online");
  const SenderClock& clock = settings.clock;
  const CloseWatch close(settings);
  auto deadline = jitteredClientMaxConnAgeTime(clock);
  bool transport_error = false;
  int64_t lost_batches = 0, lost_records = 0, in_flight_batches = 0, in_flight_records = 0;

  // Pauses before the next try, at most max_pause; false when the client is closing, which ends
  // the pause at once.
  auto pause = [&](std::chrono::nanoseconds d) {
    if (close.Closing()) return false;
    if (d.count() <= 0) return true;
    return clock.sleep(std::min(d, settings.max_pause), close.token());
  };

  // The batch in hand, counted while it is (with its request out or not) and then by its end.
  struct InHand {
    UploadLosses* losses;
    int64_t records;
    bool out = false;
    UploadLosses::End end = UploadLosses::End::kPosted;
    InHand(UploadLosses* l, int64_t n) : losses(l), records(n) {
      if (losses) losses->Take(records);
    }
    ~InHand() {
      if (losses) losses->Leave(records, out, end);
    }
    void Out(bool now_out) {
      if (now_out == out) return;
      out = now_out;
      if (losses) losses->Out(records, out);
    }
  };
  while (auto post = queue.Receive()) {
    InHand in_hand(settings.losses.get(), post->RecordCount);
    if (close.PastGrace()) {
      ++lost_batches;
      lost_records += post->RecordCount;
      in_hand.end = UploadLosses::End::kLost;
      failed.Mark(1);
      if (settings.buffers) settings.buffers->Put(std::move(post->Data));
      continue;
    }
    bool done = false;
    bool lost_at_close = false;
    bool in_flight_at_close = false;
    int tries = 0;
    for (int attempt = 0; attempt < kMaxSendTries && !done; ++attempt) {
      // A try that starts after the close is the batch's last one.
      const bool last_chance = close.Closing();
      if (last_chance && close.PastGrace()) {
        lost_at_close = true;
        break;
      }
      tries = attempt + 1;
      auto request = createRequestHead(*post);
      if (!request) {
        log.Error().Str("error", request.error().What()).Msg("Error Creating Request");
        continue;
      }
      const auto l =
          log.With().Str("url", util::RedactUrlPassword(request->url)).Int("try", attempt).Logger();
      if (clock.now() >= deadline) {
        // The server closes the connection after its reply; the next request opens a new one.
        request->AddHeader("Connection", "Close");
        deadline = jitteredClientMaxConnAgeTime(clock);
      }
      // A try ends with the grace after a close, whether it started before the close or after
      // it: an ingest that takes the connection and never answers holds no sender longer.
      tx::ExchangeLimits limits;
      limits.abort = [&close] { return close.PastGrace(); };
      if (auto left = close.Left()) {
        limits.timeout = std::max(std::chrono::milliseconds(1),
                                  std::chrono::ceil<std::chrono::milliseconds>(*left));
      }
      // From the moment the request goes out the ingest may have the batch.
      limits.sent = [&in_hand] { in_hand.Out(true); };
      // The batch is lent to the request for the try, not copied: batches run to megabytes.
      request->body = std::move(post->Data);
      auto response = transport.RoundTrip(*request, limits);
      post->Data = std::move(request->body);
      if (!response && in_hand.out && close.PastGrace()) {
        // Cut at the end of the grace with the request out and no answer: neither posted nor
        // lost. An answer that came first, even at the very end, decided the batch instead.
        in_flight_at_close = true;
        break;
      }
      std::chrono::nanoseconds wait{0};
      bool renew_connection = false;
      if (!response) {
        l.Warn().Str("error", response.error().What()).Msg("send POST request failed");
        wait = settings.retry_pause;
        renew_connection = true;
        transport_error = true;
      } else {
        const long status = response->status;
        if (status < 300) {
          accepted.Mark(1);
          done = true;
        } else {
          l.Warn().Int("status_code", status).Msg("got non-200");
          if (status == 503) {
            wait = settings.retry_pause;
            std::string retry_after;
            for (const auto& [k, v] : response->headers) {
              if (k.size() == 11 && ::strncasecmp(k.c_str(), "Retry-After", 11) == 0) {
                retry_after = v;
                break;
              }
            }
            if (!retry_after.empty()) {
              l.Info().Msgf("Received 'Retry-After' for 503: {}", retry_after);
              if (auto d = parseRetryAfter(retry_after, clock.now())) {
                wait = std::min(*d, settings.max_pause);
                l.Info().Msgf("Retrying in {}", platform::gotext::FormatDuration(wait));
              }
            }
          } else if (status == 507) {
            wait = settings.retry_pause;
          } else if (status < 400) {
            // Redirects are not followed: the batch and its credentials go to the configured
            // host only. The try counts as failed, like a refused one.
            l.Warn().Int("status_code", status).Msg("not following redirect of upload");
            wait = settings.retry_pause;
          } else {
            l.Error()
                .Int("status_code", status)
                .Bool("flow_dropped", true)
                .Msg("not retrying on unexpected code");
            done = true;
            in_hand.end = UploadLosses::End::kLost;
          }
        }
        if (done && transport_error) {
          log.Info().Int("status_code", status).Msg("send POST request succeeded");
          transport_error = false;
        }
      }
      if (done) break;
      if (last_chance) {
        lost_at_close = true;
        break;
      }
      in_hand.Out(false);
      // A pause that the close cuts short is followed by one more try, when one is left.
      pause(wait);
      if (renew_connection) deadline = jitteredClientMaxConnAgeTime(clock);
    }
    if (in_flight_at_close) {
      ++in_flight_batches;
      in_flight_records += post->RecordCount;
      in_hand.end = UploadLosses::End::kInFlight;
      log.Warn()
          .Int("tries", tries)
          .Int("records", post->RecordCount)
          .Str("url", util::RedactUrlPassword(post->Url))
          .Msg("runHttpSender: in flight at close");
    } else if (lost_at_close) {
      ++lost_batches;
      lost_records += post->RecordCount;
      in_hand.end = UploadLosses::End::kLost;
      log.Error()
          .Int("tries", tries)
          .Int("records", post->RecordCount)
          .Bool("flow_dropped", true)
          .Str("url", util::RedactUrlPassword(post->Url))
          .Msg("runHttpSender: giving up POST at close");
      failed.Mark(1);
    } else if (!done) {
      in_hand.end = UploadLosses::End::kLost;
      log.Error()
          .Int("tries", kMaxSendTries)
          .Bool("flow_dropped", true)
          .Str("url", util::RedactUrlPassword(post->Url))
          .Msg("runHttpSender: giving up POST after multiple failed tries");
      failed.Mark(1);
    }
    if (settings.buffers) settings.buffers->Put(std::move(post->Data));
  }
  if (lost_batches > 0 || in_flight_batches > 0) {
    log.Error()
        .Int("batches", lost_batches)
        .Int("records", lost_records)
        .Int("batches_in_flight", in_flight_batches)
        .Int("records_in_flight", in_flight_records)
        .Bool("flow_dropped", lost_batches > 0)
        .Msg("runHttpSender: left behind at close");
  }
  log.Info().Msg("HTTP runHttpSender: halted");
}

}  // namespace

bool StopSleep(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

platform::Result<tx::Request> createRequest(const HttpPost& post) {
  auto req = createRequestHead(post);
  if (req) req->body = post.Data;
  return req;
}

platform::Result<tx::Request> createRequestHead(const HttpPost& post) {
  tx::Request req;
  req.method = "POST";
  req.url = post.Url + "?sender_id=" + QueryEscape(post.SenderId) +
            "&sid=" + std::to_string(post.ServerId);
  if (auto ok = CheckURL(req.url); !ok) {
    return platform::Fail(util::RedactUrlPassword(post.Url) + ": " + ok.error().What());
  }
  req.AddHeader("Content-Type", post.ContentType);
  req.AddHeader("X-BV-Auth-Email", post.UserEmail);
  req.AddHeader("X-BV-Auth-API-Token", post.UserPassword);
  req.AddHeader("X-BV-Agent-Hostname", tx::Hostname());
  req.AddHeader("X-BV-Agent-LocalAdresses", tx::LocalAddresses());
  req.AddHeader("User-Agent", tx::USER_AGENT_BASE() + ": " + post.SenderId + " AGENT");
  req.AddHeader("x-tv-application-origin", "zyproxy");
  req.AddHeader("x-tv-data-resolution", "full");
  req.AddHeader("x-tv-record-count", std::to_string(post.RecordCount));
  req.AddHeader("X-BV-App-Protocol", std::to_string(post.AppProtocol));
  if (post.CompanyId > 0) req.AddHeader("x-tv-cid", std::to_string(post.CompanyId));
  if (post.DeviceId != 0) req.AddHeader("x-tv-did", std::to_string(post.DeviceId));
  return req;
}

std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view text,
                                                        Clock::time_point now) {
  if (auto seconds = ParseInt(text)) return SaturatingSeconds(*seconds);
  if (auto date = ParseHttpDate(text)) {
    // In whole seconds first: dates far from now do not fit a span of nanoseconds.
    const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
    const auto pause = SaturatingSeconds(*date - now_s.time_since_epoch().count());
    if (pause == std::chrono::nanoseconds::max() || pause == std::chrono::nanoseconds::min()) {
      return pause;
    }
    return pause - std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_s);
  }
  return std::nullopt;
}

Clock::time_point jitteredClientMaxConnAgeTime(const SenderClock& clock) {
  const uint64_t bound = std::chrono::nanoseconds(kMaxConnAgeJitter).count();
  uint64_t jitter;
  if (clock.uniform) {
    jitter = clock.uniform(bound);
  } else {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    jitter = std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng);
  }
  return clock.now() + kMaxConnAge +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::nanoseconds(static_cast<int64_t>(jitter)));
}

void RunHttpSenders(std::string_view meter_prefix, int sender_id, HttpQueue& queue,
                    Transport& transport, std::string_view client_id,
                    const kit::v1::logger::Logger& log, const SenderSettings& settings) {
  log.Info().Msgf("HTTP RunHttpSenders {}: online for {}", sender_id, client_id);
  const std::string tags = SenderTags(client_id, sender_id);
  const std::string ok_name = std::string(meter_prefix) + "HttpSenderOKPost" + tags;
  const std::string failed_name = std::string(meter_prefix) + "HttpSenderFailedPost" + tags;
  auto accepted = kit::legacy::metrics::GetOrRegisterMeter(ok_name);
  auto failed = kit::legacy::metrics::GetOrRegisterMeter(failed_name);
  const auto l = log.With()
                     .Int("http_sender_id", sender_id)
                     .Str("user_agent", tx::USER_AGENT_BASE() + ": " + std::string(client_id))
                     .Str("client_id", client_id)
                     .Logger();
  runHttpSender(transport, queue, *failed, *accepted, settings, l);
  kit::legacy::metrics::Unregister(ok_name);
  kit::legacy::metrics::Unregister(failed_name);
  log.Info().Msgf("HTTP RunHttpSenders {}: halted for {}", sender_id, client_id);
}

std::shared_ptr<Transport> MakeUploadTransport(const UploadTransportOptions& options,
                                               const kit::v1::logger::Logger& log) {
  tx::TransportOptions t;
  t.dial_timeout = tx::API_TIMEOUT();
  t.tls_timeout = 10s;
  t.total_timeout = tx::API_TIMEOUT();
  t.follow_redirects = false;
  t.http1_only = true;
  t.ca_file = options.ca_file;
  t.cert_file = options.cert_file;
  t.key_file = options.key_file;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("TARVEX_AGENT_ID") && set("TARVEX_API_EMAIL") && set("TARVEX_API_TOKEN")) {
    // Capability mode: the agent transport (reliable dialer, agent CA pool, proxies from the
    // environment), still on HTTP/1.1 with the upload's limits and TLS files.
    tx::TransportOptions agent = zyagent_capability::TarvexHTTPTransportOptions();
    agent.http1_only = true;
    agent.follow_redirects = false;
    agent.total_timeout = t.total_timeout;
    agent.ca_file = t.ca_file;
    agent.cert_file = t.cert_file;
    agent.key_file = t.key_file;
    return std::make_shared<Transport>(std::move(agent));
  } else if (!options.proxy_url.empty()) {
    if (auto ok = tx::ParseProxyURL(options.proxy_url); !ok) {
      log.Error().Str("error", ok.error().What()).Msg("Error setting proxy");
    } else {
      t.proxy_url = options.proxy_url;
      log.Info().Msgf("Set outbound proxy: {}", util::RedactUrlPassword(options.proxy_url));
    }
  }
  return std::make_shared<Transport>(std::move(t));
}

void handleHealthCheck(const client::listen::HttpRequest&, client::listen::HttpResponse& response) {
  response.status = 200;
  response.body = "OK";
}

}  // namespace zyproxy_client
