// The HTTP upload senders: tasks that take upload requests from the HTTP queue and post each to
// the ingest service with up to five tries, honouring its back-off replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kit/v1/logger/logger.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/zyproxy_client/upload_batch.h"
#include "platform/chan/chan.h"
#include "platform/chan/evicting_chan.h"
#include "platform/result/result.h"

namespace zyproxy_client {

// One queued upload.
struct HttpPost {
  std::string Url;  // before the query
  std::string Data;
  int64_t RecordCount = 0;
  std::string ContentType;
  uint32_t AppProtocol = 0;
  std::string SenderId;
  std::string UserEmail;
  std::string UserPassword;
  int64_t CompanyId = 0;
  uint32_t DeviceId = 0;
  int64_t ServerId = 0;
};

// Bytes of upload batches a client holds for its senders at most. The batch bound (1,500) alone
// lets the queue grow with the size of batches: with an ingest that takes nothing, metric pushes
// filled one client's queue at 8 MB a second to 784 MB, and a host runs a client per device.
// 256 MiB holds half a minute of such a client's uploads, more than the senders' tries of a
// batch last, while a hundred stalled clients stay within the memory of the host.
inline constexpr size_t kHttpQueueBytes = size_t{256} << 20;

// What a queued batch holds in memory: its buffer.
struct HttpPostBytes {
  size_t operator()(const HttpPost& post) const { return post.Data.capacity(); }
};

// The queue between the packer and the senders, bounded in batches and in bytes: past the bytes,
// the oldest batches make room for the new one (see EvictingChan).
class HttpQueue : public platform::EvictingChan<HttpPost, HttpPostBytes> {
 public:
  explicit HttpQueue(size_t capacity, size_t byte_limit = kHttpQueueBytes)
      : EvictingChan(capacity, byte_limit) {}
};

// Batches and records the senders gave up at a close, and those in their hands now (lost too
// when the process ends before they are done); shared by the senders of a client. One lock, so
// that a batch moving from hand to lost is never counted twice or not at all.
class UploadLosses {
 public:
  struct Counts {
    int64_t batches = 0, records = 0;
  };
  // A batch of `records` comes into a sender's hands.
  void Take(int64_t records) {
    std::lock_guard lock(mu_);
    in_hand_.batches += 1;
    in_hand_.records += records;
  }
  // It leaves them: posted or given up for good (`lost` false), or given up at the close.
  void Leave(int64_t records, bool lost) {
    std::lock_guard lock(mu_);
    in_hand_.batches -= 1;
    in_hand_.records -= records;
    if (!lost) return;
    lost_.batches += 1;
    lost_.records += records;
  }
  Counts Lost() const {
    std::lock_guard lock(mu_);
    return lost_;
  }
  // Lost, with those still in hand.
  Counts LostOrInHand() const {
    std::lock_guard lock(mu_);
    return {lost_.batches + in_hand_.batches, lost_.records + in_hand_.records};
  }

 private:
  mutable std::mutex mu_;
  Counts lost_, in_hand_;
};

using Transport = common::tx::http::RoundTripper;

inline constexpr int kMaxSendTries = 5;
// The senders' time for queued batches after a close, unless the client says otherwise: within a
// process's stop of 30 s, with time left for the stages ahead of them and the logs.
inline constexpr std::chrono::seconds kCloseGrace{15};

// Waits `d` on the real clock, or until `stop` is requested; false when stopped.
bool StopSleep(std::chrono::nanoseconds d, std::stop_token stop);

// Time and chance as the senders see them; tests put fakes in their place.
struct SenderClock {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Waits `d`, or less when `stop` is requested first; false when `stop` cut the wait short
  // (or was requested before it).
  std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)> sleep = StopSleep;
  // A uniformly random number in [0, bound).
  std::function<uint64_t(uint64_t bound)> uniform;
};

struct SenderSettings {
  SenderClock clock;
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(1);
  // The longest pause between two tries, whatever a Retry-After asks for: the upload time-out.
  std::chrono::nanoseconds max_pause = common::tx::http::API_TIMEOUT();
  // Requested when the client closes. A pause in progress then ends at once; the batch in hand
  // gets one more try, and every batch still queued one try, without pauses. A batch whose try
  // after the close fails is counted lost.
  std::stop_token stop;
  // How long after the close the senders still try queued batches; later ones are counted lost
  // without a try. A try in flight when it ends is cut (within about a second), and a try that
  // starts after the close is limited to what is left of it, so the senders end within it
  // whatever the ingest does.
  std::chrono::nanoseconds close_grace = kCloseGrace;
  // Where the senders add what they gave up at the close; may be null.
  std::shared_ptr<UploadLosses> losses;
  // Where posted batch buffers go back for reuse; may be null.
  std::shared_ptr<BufferPool> buffers;
};

// Query escaping: letters, digits and "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// The POST request of `post`, or "<url>: <cause>" when its URL is not usable.
platform::Result<common::tx::http::Request> createRequest(const HttpPost& post);
// The same without the body, which the caller moves in for the try.
platform::Result<common::tx::http::Request> createRequestHead(const HttpPost& post);

// The pause that a Retry-After value asks for: a whole number of seconds (with an optional sign)
// or an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") less `now`. Empty when the text is neither.
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view text,
                                                        std::chrono::system_clock::time_point now);

// now + 300 s + a random part below 150 s: when a sender's connection is next renewed.
std::chrono::system_clock::time_point jitteredClientMaxConnAgeTime(const SenderClock& clock);

// One sender task: registers its meters "<prefix>HttpSenderOKPost^cid=..^did=..^sender_id=<id>"
// and "<prefix>HttpSenderFailedPost..." and posts until the queue is closed and empty. Batches
// lost to a close are logged ("runHttpSender: giving up POST at close" for the batch in hand,
// "runHttpSender: left behind at close" with the totals) and marked on the failed meter.
void RunHttpSenders(std::string_view meter_prefix, int sender_id, HttpQueue& queue,
                    Transport& transport, std::string_view client_id,
                    const kit::v1::logger::Logger& log, const SenderSettings& settings = {});

// The upload transport: in capability mode (the agent's id, e-mail and token are all in the
// environment) the proxy comes from the environment; otherwise from `proxy_url`, or none.
// Dial time-out API_TIMEOUT, keep-alive 60 s, TLS handshake 10 s, idle connections closed after
// 300 s, each exchange limited to API_TIMEOUT, redirects never followed, HTTP/1.1 only (the
// connection-age renewal by "Connection: Close" and one connection per sender rely on it).
struct UploadTransportOptions {
  std::string proxy_url{};
  std::string ca_file{};
  std::string cert_file{};
  std::string key_file{};
};
std::shared_ptr<Transport> MakeUploadTransport(const UploadTransportOptions& options,
                                               const kit::v1::logger::Logger& log);

// The client's "/hc" handler: 200 and "OK".
void handleHealthCheck(const client::listen::HttpRequest& request,
                       client::listen::HttpResponse& response);

}  // namespace zyproxy_client
