// The client of the tagging service: uploads batches of tag upserts for one custom dimension as
// gzip-compressed JSON parts chained by the batch GUID that the service hands out for the first
// part, and makes sure that custom dimensions exist. Operations run on the caller's thread and
// block for their exchanges; the caller's stop token ends an exchange with "context canceled".
// Nothing is retried, and redirects are not followed: a 3xx answer is an error.
//
//   auto client = pellum::NewPellum(agent, email, token);
//   client->SetSenderInfo("Nokia L2 SAP Description Tagger", "100:r1:110", host);
//   auto [result, err] = client->SendBatch(stop, url, batch);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "pellum/tagging.h"
#include "pkg/common/tx/http/http.h"
#include "platform/result/result.h"

namespace pellum {

// The kind of the error of an answer with status 300 or more ("http error %d: %s").
inline constexpr platform::ErrorKind kHTTPStatusError{"http status"};

// Most bytes of an answer body the client takes in. The answers it reads are a batch GUID with a
// message and the company's list of custom dimensions (a few hundred bytes each): 4 MiB holds
// thousands of dimensions, and a longer answer ends its exchange with an error.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// The transport of NewPellum: the outbound proxy chosen per request from the environment
// (HTTPS_PROXY or HTTP_PROXY by the URL's scheme, NO_PROXY, upper case before lower case),
// connecting within 30 s, TLS handshakes within 10 s, keep-alive every 30 s, idle connections
// closed after 90 s, answers of at most kMaxAnswerBytes, no limit on a whole exchange and no
// redirects followed.
common::tx::http::TransportOptions PellumTransport();

// The progress of one upload.
struct SendBatchResult {
  int64_t PartsSent = 0;
  int64_t UpsertsSent = 0;
  int64_t UpsertsTotal = 0;
  int64_t DeletesSent = 0;  // parts carry no deletes
  int64_t DeletesTotal = 0;
  std::string BatchGUID;

  // "Batch GUID: %s; Progress: %d parts sent, %d/%d upserts, %d/%d deletes"
  std::string String() const;
};

// What SendBatch returns: the result (absent only when an upsert cannot be added) and the error.
struct SendBatchOutcome {
  std::optional<SendBatchResult> result;
  platform::Status error;
};

// What EnsureDimensions returns: the number of dimensions created and the error.
struct EnsureDimensionsOutcome {
  int created = 0;
  platform::Status error;
};

// The time limit of each part's exchange. A part is about OutgoingRequestSize (3 MB) before
// compression and much less after it: even over an uplink of 256 kbit/s the upload of a whole
// uncompressed part is done in about 95 s, so two minutes end only an exchange that stalled, and
// a service that takes a part and never answers no longer holds the sender (and every batch
// after it, whose tags live six hours) for ever.
inline constexpr std::chrono::milliseconds kPartTimeout = std::chrono::minutes(2);

class Client {
 public:
  // Waits the pause after each part; the default sleeps the calling thread.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  Client(std::string user_agent, std::string email, std::string token,
         common::tx::http::TransportOptions transport = PellumTransport());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetSenderInfo(std::string service_name, std::string service_instance, std::string host_name);
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // Compacts the batch, cuts it into parts of about OutgoingRequestSize bytes, posts each
  // gzip-compressed to `url` and pauses 1 s after each. The batch's own Sender is not used.
  SendBatchOutcome SendBatch(std::stop_token stop, const std::string& url,
                             const TagBatchPart& batch);
  // Lists the dimensions at api_host + "/api/internal/customdimensions" and creates each of
  // `required` (name to display name) that is missing. A creation refused by the service with
  // "already in use" counts as present. `limit` bounds the whole call (0: only `stop` does);
  // past it the exchange under way fails, or "context deadline exceeded" between exchanges.
  EnsureDimensionsOutcome EnsureDimensions(std::stop_token stop, const std::string& api_host,
                                           const std::map<std::string, std::string>& required,
                                           std::chrono::milliseconds limit = {});

  // A request with the JSON, gzip, agent and account headers; no body when `body` is empty.
  platform::Result<common::tx::http::Request> NewGzipAPIRequest(const std::string& method,
                                                                const std::string& url,
                                                                std::string body) const;
  // Sends the request: the answer's body for a status below 300, else "http error %d: %s"
  // (kHTTPStatusError) with the body cut to its first 512 bytes; "context canceled" when `stop`
  // ended it. `timeout` limits the exchange (0: none).
  platform::Result<std::string> Do(std::stop_token stop, const common::tx::http::Request& request,
                                   std::chrono::milliseconds timeout = {}) const;

  const std::string UsrAgent;
  const std::string UsrEmail;
  // Sent only in its header, never shown.
  const std::string UsrToken;
  // Desired size of a part body before compression.
  int64_t OutgoingRequestSize = 3000000;
  // How long the exchange of one part may take all told (connection, upload, answer).
  std::chrono::milliseconds PartTimeout = kPartTimeout;

 private:
  std::shared_ptr<common::tx::http::RoundTripper> http_;
  mutable std::shared_mutex lock_;
  TagBatchPartSender sender_;
  Sleeper sleeper_;
};

std::unique_ptr<Client> NewPellum(std::string user_agent, std::string email, std::string token);

// The bytes as one gzip member at the default level.
platform::Result<std::string> gzipCompress(std::string_view data);

// The batch with upserts whose values are equal in lower case merged into one (the last value
// text, the criteria of all in input order), sorted by value.
TagBatchPart compactTagBatchPart(TagBatchPart batch);

}  // namespace pellum
