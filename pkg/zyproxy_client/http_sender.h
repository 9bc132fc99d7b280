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
#include <utility>
#include <vector>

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
// 256 MiB holds half a minute of such a client's uploads, and 8 to 10 minutes of a client taking
// 6,000 flow records a second (75 to 90 bytes a record packed): more than the senders' tries of a
// batch last, while a hundred stalled clients stay within the memory of the host.
inline constexpr size_t kHttpQueueBytes = size_t{256} << 20;

// What a queued batch holds in memory: its buffer, spare room included. The queue gives back
// the spare room as a batch comes in, so this is the batch's size.
struct HttpPostBytes {
  size_t operator()(const HttpPost& post) const { return post.Data.capacity(); }
};

// The queue between the packer and the senders, bounded in batches and in bytes: past the bytes,
// the oldest batches make room for the new one (see EvictingChan). A batch's buffer is cut to its
// bytes on the way in, so that the bound weighs the batches, not room reserved while they were
// written.
class HttpQueue : public platform::EvictingChan<HttpPost, HttpPostBytes> {
 public:
  using Base = platform::EvictingChan<HttpPost, HttpPostBytes>;
  explicit HttpQueue(size_t capacity, size_t byte_limit = kHttpQueueBytes)
      : Base(capacity, byte_limit) {}

  platform::SendStatus TrySend(HttpPost&& post, std::vector<HttpPost>* evicted = nullptr) {
    post.Data.shrink_to_fit();
    return Base::TrySend(std::move(post), evicted);
  }
  bool Send(HttpPost&& post, std::stop_token stop = {}, std::vector<HttpPost>* evicted = nullptr) {
    post.Data.shrink_to_fit();
    return Base::Send(std::move(post), std::move(stop), evicted);
  }
};

// The upload stage's account of batches that have not been posted: those queued for the senders,
// those in a sender's hands (between tries, or with a request out), those lost (taken out of the
// queue for its bytes, refused by a full queue, given up after the tries, refused by the ingest,
// or given up at a close), and those whose request was out with no answer when the senders gave
// them up at the end of the grace after a close: in flight, which the ingest may or may not have
// taken. Shared by the packer and the senders of a client. One lock, so that a batch moving from
// queue to hand to its end is never counted twice or not at all.
class UploadLosses {
 public:
  struct Counts {
    int64_t batches = 0, records = 0;
  };
  // How a batch leaves a sender's hands.
  enum class End { kPosted, kLost, kInFlight };
  // A batch of `records` goes into the queue; whoever queues a batch for the senders counts it
  // here first.
  void Queue(int64_t records) {
    std::lock_guard lock(mu_);
    Add(queued_, 1, records);
  }
  // A queued batch leaves the queue without reaching a sender: lost.
  void Unqueue(int64_t records) {
    std::lock_guard lock(mu_);
    Add(queued_, -1, -records);
    Add(lost_, 1, records);
  }
  // A batch of `records` leaves the queue for a sender's hands.
  void Take(int64_t records) {
    std::lock_guard lock(mu_);
    Add(queued_, -1, -records);
    Add(in_hand_, 1, records);
  }
  // The request of a batch in hand starts to go out (`out` true), or its try ends (false).
  void Out(int64_t records, bool out) {
    std::lock_guard lock(mu_);
    const int64_t sign = out ? 1 : -1;
    Add(in_hand_, -sign, -sign * records);
    Add(out_, sign, sign * records);
  }
  // It leaves them, with its request out or not.
  void Leave(int64_t records, bool out, End end) {
    std::lock_guard lock(mu_);
    Add(out ? out_ : in_hand_, -1, -records);
    if (end == End::kLost) Add(lost_, 1, records);
    if (end == End::kInFlight) Add(in_flight_, 1, records);
  }
  Counts Lost() const {
    std::lock_guard lock(mu_);
    return lost_;
  }
  // Lost, with those still in hand.
  Counts LostOrInHand() const {
    std::lock_guard lock(mu_);
    return {lost_.batches + in_hand_.batches + out_.batches,
            lost_.records + in_hand_.records + out_.records};
  }
  // Every batch that has not been posted, in one reading: in flight (given up so with its request
  // out, or with its request out still), and dropped (lost, queued, or in hand between tries).
  struct Unposted {
    Counts dropped, in_flight;
  };
  Unposted NotLeft() const {
    std::lock_guard lock(mu_);
    return {{lost_.batches + in_hand_.batches + queued_.batches,
             lost_.records + in_hand_.records + queued_.records},
            {in_flight_.batches + out_.batches, in_flight_.records + out_.records}};
  }

 private:
  static void Add(Counts& c, int64_t batches, int64_t records) {
    c.batches += batches;
    c.records += records;
  }
  mutable std::mutex mu_;
  Counts lost_, in_hand_, out_, in_flight_, queued_;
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
  // whatever the ingest does. A batch whose request had gone out when its try was cut so is
  // counted in flight, not lost: the ingest may have it.
  std::chrono::nanoseconds close_grace = kCloseGrace;
  // Where the senders count each batch they take from the queue, and each they give up; may be
  // null. Each batch in the queue must have been counted there when it was queued.
  std::shared_ptr<UploadLosses> losses;
  // Where posted batch buffers go back for reuse; may be null. The packer takes it as the pool of
  // the buffers it writes batches in, and gives its senders none.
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
// "runHttpSender: left behind at close" with the totals) and marked on the failed meter; a batch
// in flight at the end of the grace is logged ("runHttpSender: in flight at close") and counted
// in the totals apart.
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
