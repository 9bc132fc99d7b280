/*
 * Uploads tag batches to an HTTP service as gzip-compressed JSON parts and creates the custom
 * dimensions a caller requires. SendBatch merges the batch, hands its upserts to a BatchBuilder
 * and then loops: build a part, compress it, post it, pause. The first answer supplies the GUID
 * that later parts carry, so parts go out strictly one after another. Both operations make
 * requests with NewGzipAPIRequest and send them with Do, which turns an answer into a body or an
 * error. Only the sender is guarded by the lock; set the sleeper, size and time limit before an
 * operation runs.
 */
#include "pellum/client.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "pellum/batch_builder.h"
#include "pellum/tagging_json.h"
#include "pkg/util/redact.h"
#include "platform/gotext/strings.h"

namespace pellum {
namespace {

namespace tx = common::tx::http;
using namespace std::chrono_literals;

constexpr auto kPauseAfterPart = 1s;

}  // namespace

tx::TransportOptions PellumTransport() {
  tx::TransportOptions o;
  o.dial_timeout = 30s;
  o.keep_alive = 30s;
  o.tls_timeout = 10s;
  o.idle_conn_timeout = 90s;
  o.total_timeout = 0ms;  // only the caller's stop token ends an exchange
  // Chosen per request: the library's own environment rule would pass over HTTP_PROXY.
  o.proxy_per_request = true;
  o.follow_redirects = false;  // the account headers never go to another origin
  o.max_body_bytes = kMaxAnswerBytes;
  return o;
}

// SendBatch embeds this line in its error texts, so it shows the progress at the moment of
// failure, for example "1 parts sent, 1/2 upserts" when the second of two parts is refused.
std::string SendBatchResult::String() const {
  return fmt::format("Batch GUID: {}; Progress: {} parts sent, {}/{} upserts, {}/{} deletes",
                     BatchGUID, PartsSent, UpsertsSent, UpsertsTotal, DeletesSent, DeletesTotal);
}

Client::Client(std::string user_agent, std::string email, std::string token,
               tx::TransportOptions transport)
    : UsrAgent(std::move(user_agent)),
      UsrEmail(std::move(email)),
      UsrToken(std::move(token)),
      http_(std::make_shared<tx::RoundTripper>(std::move(transport))),
      sleeper_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::unique_ptr<Client> NewPellum(std::string user_agent, std::string email, std::string token) {
  return std::make_unique<Client>(std::move(user_agent), std::move(email), std::move(token));
}

void Client::SetSenderInfo(std::string service_name, std::string service_instance,
                           std::string host_name) {
  // Excludes the shared lock under which SendBatch copies the sender, so an upload sees the three
  // names of one call and never a mix. An upload already past that copy keeps what it took.
  std::unique_lock lock(lock_);
  sender_ = TagBatchPartSender{std::move(service_name), std::move(service_instance),
                               std::move(host_name)};
}

platform::Result<tx::Request> Client::NewGzipAPIRequest(const std::string& method,
                                                        const std::string& url,
                                                        std::string body) const {
  // The proxy URL parser doubles as the check of the request URL: one it rejects ends the call
  // before a request exists.
  if (auto ok = tx::ParseProxyURL(url); !ok) return tl::unexpected(ok.error());
  tx::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.AddHeader("Content-Type", "application/json");
  // This labels the body but does not compress it: a caller with a body passes the output of
  // gzipCompress. The GET of EnsureDimensions gets the header too, with an empty body.
  r.AddHeader("Content-Encoding", "gzip");
  r.AddHeader("Accept", "application/json");
  r.AddHeader("User-Agent", UsrAgent);
  r.AddHeader("X-BV-Auth-Email", UsrEmail);
  r.AddHeader("X-BV-Auth-API-Token", UsrToken);
  return r;
}

platform::Result<std::string> Client::Do(std::stop_token stop, const tx::Request& request,
                                         std::chrono::milliseconds timeout) const {
  tx::ExchangeLimits limits;
  limits.stop = stop;
  limits.timeout = timeout;
  auto resp = http_->RoundTrip(request, limits);
  if (!resp) {
    // The stop is asked about first, so a failed exchange reads as a cancellation once a stop was
    // requested, whatever the transport's own error says.
    if (stop.stop_requested()) return platform::Fail("context canceled");
    return tl::unexpected(resp.error());
  }
  if (resp->status < 300) return std::move(resp->body);
  // The kind sets a refusal by the service apart from a transport failure; EnsureDimensions relies
  // on it.
  return platform::Fail(fmt::format("http error {}: {}", resp->status, tx::BodyExcerpt(resp->body)),
                        &kHTTPStatusError);
}

platform::Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return platform::Fail(fmt::format("Error gzipping request body: {}", zError(rc)));
  }
  std::string out;
  // deflateBound gives the largest size the output can reach, so the single deflate call below
  // does not run out of room.
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  // Runs before either result is checked, so that zlib's state is released on the failing path
  // too.
  const int end_rc = deflateEnd(&z);
  // With Z_FINISH, only Z_STREAM_END means that the whole input and the gzip trailer were written.
  if (rc != Z_STREAM_END) {
    return platform::Fail(
        fmt::format("Error gzipping request body: {}", z.msg != nullptr ? z.msg : zError(rc)));
  }
  if (end_rc != Z_OK)
    return platform::Fail(fmt::format("Error closing gzip writer: {}", zError(end_rc)));
  out.resize(written);
  return out;
}

// Groups the upserts by lower-cased value through a map from key to index in `merged`, then sorts
// the groups. It works on its own copy, from which it moves strings and lists; the fields other
// than Upserts pass through unchanged.
TagBatchPart compactTagBatchPart(TagBatchPart batch) {
  struct Merged {
    std::string value;
    List<TagCriteria> criteria;
  };
  std::vector<Merged> merged;
  if (batch.Upserts) {
    std::unordered_map<std::string, size_t> by_key;
    by_key.reserve(batch.Upserts->size());
    merged.reserve(batch.Upserts->size());
    for (TagUpsert& u : *batch.Upserts) {
      // merged.size() is the index the next group will get, and try_emplace ignores it for a known
      // key. The values "abc", "b", "ABC" thus map to 0, 1 and 0.
      auto [it, added] = by_key.try_emplace(platform::gotext::ToLower(u.Value), merged.size());
      if (added) merged.emplace_back();
      Merged& m = merged[it->second];
      // Overwritten by each upsert of the group, so the last spelling stays.
      m.value = std::move(u.Value);
      // An absent list adds nothing, and a group in which no upsert has a list keeps an absent
      // one, which is encoded as null rather than [].
      if (!u.Criteria) continue;
      if (!m.criteria) {
        m.criteria = std::move(u.Criteria);  // the first list of the key, taken whole
      } else {
        std::move(u.Criteria->begin(), u.Criteria->end(), std::back_inserter(*m.criteria));
      }
    }
  }
  // Two groups never hold equal values, as their lower-case keys differ, so the unstable sort
  // still gives one fixed order.
  std::sort(merged.begin(), merged.end(),
            [](const Merged& a, const Merged& b) { return a.value < b.value; });
  // Makes the list present even when the input had none; SendBatch dereferences it without a
  // check.
  batch.Upserts.emplace();
  batch.Upserts->reserve(merged.size());
  for (Merged& m : merged)
    batch.Upserts->push_back(TagUpsert{std::move(m.value), std::move(m.criteria)});
  return batch;
}

SendBatchOutcome Client::SendBatch(std::stop_token stop, const std::string& url,
                                   const TagBatchPart& batch) {
  TagBatchPartSender sender;
  {
    // The lock covers just the copy, so SetSenderInfo does not wait for the upload.
    std::shared_lock lock(lock_);
    sender = sender_;
  }
  const TagBatchPart compacted = compactTagBatchPart(batch);
  BatchBuilder builder =
      NewBatchBuilder(OutgoingRequestSize, compacted.ReplaceAll, compacted.TTLMinutes);
  builder.SetSenderInfo(std::move(sender));
  for (const TagUpsert& u : *compacted.Upserts) {
    if (auto ok = builder.AddUpsert(u); !ok) {
      return {std::nullopt, platform::Fail("Error adding upsert: " + ok.error().What())};
    }
  }
  SendBatchOutcome out;
  SendBatchResult& result = out.result.emplace();
  result.UpsertsTotal = static_cast<int64_t>(compacted.Upserts->size());
  // Deletes are counted for the progress text but not handed to the builder.
  result.DeletesTotal = compacted.Deletes ? static_cast<int64_t>(compacted.Deletes->size()) : 0;
  const std::string shown_url = util::RedactUrlPassword(url);
  auto fail = [&](std::string text) {
    out.error = platform::Fail(std::move(text));
    return out;
  };
  for (;;) {
    // Empty on the first turn, which the builder accepts for the first part alone; afterwards it
    // is the GUID from the first answer.
    builder.SetBatchGUID(result.BatchGUID);
    auto part = builder.BuildBatchRequest();
    if (!part) return fail("Error building batch: " + part.error().What());
    // No part is left. A batch without upserts and without ReplaceAll ends here on the first turn,
    // with nothing posted.
    if (!part->body) return out;
    // The body is a view of the builder's buffer, so it has to be used before the next build.
    auto gz = gzipCompress(*part->body);
    if (!gz) return fail("Error gzipping JSON request: " + gz.error().What());
    // Noted now because the next statement moves the bytes away, and the error text needs the
    // size.
    const size_t compressed = gz->size();
    auto request = NewGzipAPIRequest("POST", url, std::move(*gz));
    if (!request) {
      return fail(fmt::format("Error building request to {} - [{}] - underlying error: {}",
                              shown_url, result.String(), request.error().What()));
    }
    auto answer = Do(stop, *request, PartTimeout);
    if (!answer) {
      return fail(
          fmt::format("Error POSTing populators to {} ({} bytes) - [{}] - underlying error: {}",
                      shown_url, compressed, result.String(), answer.error().What()));
    }
    // Later answers count by their status alone; their bodies are not read. The GUID is demanded
    // even if the first part is also the last, and an error text in the answer wins over a GUID
    // beside it.
    if (result.PartsSent == 0) {
      auto response = UnmarshalAPIServerResponse(*answer);
      if (!response) {
        return fail(
            fmt::format("Error unmarshalling API batch response - [{}] - underlying error: {}",
                        result.String(), response.error().What()));
      }
      // The service's texts go into the error as far as an excerpt of a body goes.
      if (!response->Error.empty()) {
        return fail(fmt::format(
            "API response contained an error - [{}] - server message: {}; server error: {}",
            result.String(), tx::BodyExcerpt(response->Message), tx::BodyExcerpt(response->Error)));
      }
      if (response->GUID.empty()) {
        return fail(fmt::format(
            "API response did not include a GUID for subsequent batches - [{}] - server message: "
            "{}; server error: {}",
            result.String(), tx::BodyExcerpt(response->Message), tx::BodyExcerpt(response->Error)));
      }
      result.BatchGUID = response->GUID;
    }
    // Counted only once the answer has been accepted, so a failing part does not appear in its own
    // error text.
    ++result.PartsSent;
    result.UpsertsSent += part->upserts;
    // Also runs after the last part, because the end shows only at the next build. The pause does
    // not look at the stop token.
    sleeper_(kPauseAfterPart);
  }
}

EnsureDimensionsOutcome Client::EnsureDimensions(std::stop_token stop, const std::string& api_host,
                                                 const std::map<std::string, std::string>& required,
                                                 std::chrono::milliseconds limit) {
  EnsureDimensionsOutcome out;
  auto fail = [&](platform::Error e) {
    out.error = tl::unexpected(std::move(e));
    return out;
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // One exchange within what is left of the limit.
  auto exchange = [&](const tx::Request& request) -> platform::Result<std::string> {
    if (limit.count() <= 0) return Do(stop, request);
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left becomes 1 ms. Zero
    // or less must end here, since Do takes a timeout of 0 as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return platform::Fail("context deadline exceeded");
    return Do(stop, request, left);
  };
  auto list_request = NewGzipAPIRequest("GET", api_host + "/api/internal/customdimensions", "");
  if (!list_request) return fail(list_request.error());
  auto listed = exchange(*list_request);
  if (!listed) return fail(listed.error());
  auto list = UnmarshalCustomDimensionList(*listed);
  if (!list) return fail(list.error());
  std::set<std::string> present;
  if (list->Dimensions) {
    for (const auto& d : *list->Dimensions) {
      // Entries of the list may be null. Names compare exactly, so one that differs in case does
      // not count as present.
      if (d && required.count(d->Name) > 0) present.insert(d->Name);
    }
  }
  // The map runs in name order, and the first real failure ends the loop; `created` still reports
  // the creations before it.
  for (const auto& [name, display] : required) {
    if (present.count(name) > 0) continue;
    CustomDimension d;
    d.DisplayName = display;
    d.Name = name;
    d.Type = "string";
    d.IsBulk = true;
    d.IsInternal = name.starts_with("tv_");
    auto gz = gzipCompress(MarshalJSON(d));
    if (!gz) return fail(platform::Error("Error gzipping JSON request: " + gz.error().What()));
    auto request =
        NewGzipAPIRequest("POST", api_host + "/api/internal/customdimension", std::move(*gz));
    if (!request) return fail(request.error());
    auto created = exchange(*request);
    if (created) {
      ++out.created;
      continue;
    }
    // Only the service's refusal says that the dimension exists; a transport error or a
    // cancellation says nothing about it.
    if (created.error().Is(kHTTPStatusError) &&
        created.error().What().find("already in use") != std::string::npos) {
      continue;
    }
    return fail(created.error());
  }
  return out;
}

}  // namespace pellum
