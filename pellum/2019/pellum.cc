/*
 * Turns populator requests and dimension definitions into JSON and exchanges them with a web API
 * over HTTP. Rules and upserts are first built as an ordered JSON tree, then dumped to text,
 * either leniently for direct encoding or strictly when a request is prepared as parts. Callers
 * encode a request, wrap each part with NewRequest and pass it to Do. EnsureDimensions runs that
 * same pair itself, once to list and then once per dimension it has to create. The client's
 * members are set at construction and only read afterwards, and copies of a client share one
 * transport.
 */
#include "pellum/2019/pellum.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

namespace pellum::v2019 {
namespace {

using ordered = nlohmann::ordered_json;

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order. A
// rule with nothing set becomes {}.
ordered RuleJSON(const Rule& r) {
  ordered j = ordered::object();
  const auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  if (!r.Dir.empty()) j["direction"] = r.Dir;
  list("port", r.Ports);
  if (!r.Protocols.empty()) j["protocol"] = r.Protocols;
  list("asn", r.ASNs);
  list("vlans", r.VLanRanges);
  list("lasthop_as_name", r.LastHopASNNames);
  list("nexthop_asn", r.NextHopASNs);
  list("nexthop_as_name", r.NextHopASNNames);
  list("bgp_aspath", r.BGPASPaths);
  list("bgp_community", r.BGPCommunities);
  if (r.TCPFlags != 0) j["tcp_flags"] = r.TCPFlags;
  list("addr", r.IPAddresses);
  list("mac", r.MACAddresses);
  list("country", r.CountryCodes);
  list("site", r.SiteNames);
  list("device_type", r.DeviceTypes);
  list("interface_name", r.InterfaceNames);
  list("device_name", r.DeviceNames);
  list("nexthop", r.NextHopIPAddresses);
  return j;
}

ordered ReqJSON(const Req& r) {
  ordered j = ordered::object();
  j["replace_all"] = r.Replace;
  j["complete"] = r.Complete;
  j["ttl_minutes"] = r.TTLMinutes;
  if (!r.Upserts.empty()) {
    ordered ups = ordered::array();
    for (const Upsert& u : r.Upserts) {
      ordered uj = ordered::object();
      uj["value"] = u.Val;
      if (!u.Rules.empty()) {
        uj["criteria"] = ordered::array();
        for (const Rule& rule : u.Rules) uj["criteria"].push_back(RuleJSON(rule));
      }
      ups.push_back(std::move(uj));
    }
    j["upserts"] = std::move(ups);
  }
  if (!r.Deletes.empty()) {
    j["deletes"] = ordered::array();
    // The inner pair of braces makes a key and value, so each delete becomes an object such as
    // {"value":"x"}.
    for (const Delete& d : r.Deletes) j["deletes"].push_back(ordered{{"value", d.Val}});
  }
  return j;
}

// Strict handling makes dump throw on a string that is not valid UTF-8; the catch turns that into
// a failed Result, so no exception leaves EncodeReq.
platform::Result<std::string> Dump(const ordered& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return platform::Fail(std::string("json: ") + e.what());
  }
}

}  // namespace

// Unlike Dump, this cannot fail on invalid UTF-8: the bad bytes are replaced with U+FFFD.
std::string EncodeJSON(const Req& r) {
  return ReqJSON(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeJSON(const CustomDimension& d) {
  ordered j = ordered::object();
  j["id"] = d.ID;
  j["display_name"] = d.DisplayName;
  j["name"] = d.Name;
  j["type"] = d.Type;
  j["is_bulk"] = d.IsBulk;
  j["internal"] = d.IsInternal;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Zero counts as unset here; a nonzero bound from the caller is kept.
common::tx::http::TransportOptions Bounded(common::tx::http::TransportOptions options) {
  if (options.max_body_bytes == 0) options.max_body_bytes = kMaxAnswerBytes;
  return options;
}

}  // namespace

Client::Client(std::string agent, std::string email, std::string token,
               common::tx::http::TransportOptions options)
    : http_(std::make_shared<common::tx::http::RoundTripper>(Bounded(std::move(options)))),
      agent_(std::move(agent)),
      email_(std::move(email)),
      token_(std::move(token)) {}

platform::Result<common::tx::http::Request> Client::NewRequest(const std::string& method,
                                                               const std::string& url,
                                                               std::string body) const {
  if (url.empty()) return platform::Fail("parse \"\": empty url");
  common::tx::http::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.AddHeader("Content-Type", "application/json");
  r.AddHeader("Accept", "application/json");
  r.AddHeader("User-Agent", agent_);
  r.AddHeader("X-BV-Auth-Email", email_);
  r.AddHeader("X-BV-Auth-API-Token", token_);
  return r;
}

platform::Result<std::string> Client::Do(std::stop_token stop,
                                         const common::tx::http::Request& request) const {
  if (stop.stop_requested()) return platform::Fail("context canceled");
  auto resp = http_->RoundTrip(request);
  if (!resp) {
    // The token is not handed to RoundTrip, so a stop during the exchange does not interrupt it.
    // It only changes the error reported if the exchange fails; a reply that arrives is still
    // handled normally.
    if (stop.stop_requested()) return platform::Fail("context canceled");
    return tl::unexpected(resp.error());
  }
  if (resp->status < 300) return std::move(resp->body);
  return platform::Fail(
      fmt::format("http error {}: {}", resp->status, common::tx::http::BodyExcerpt(resp->body)));
}

platform::Result<EncodedReq> Client::EncodeReq(const Req& r) const {
  // The whole request is encoded first to learn its size in bytes, which decides whether to split.
  auto whole = Dump(ReqJSON(r));
  if (!whole) return tl::unexpected(whole.error());
  EncodedReq out;
  out.upserts = r.Upserts.size();
  if (whole->size() < MAX_PELLUM_SIZE) {
    out.parts.push_back(std::move(*whole));
    return out;
  }
  // Upserts are shared out by count, not by bytes. For 7,000,000 bytes and 10 upserts, parts is 2
  // + 1 = 3 and share is 3, so the parts take 3, 3 and 4. A size of exactly 3,000,000 already
  // gives 2 parts.
  const size_t parts = whole->size() / MAX_PELLUM_SIZE + 1;
  const size_t share = r.Upserts.size() / parts;
  size_t next = 0;
  for (size_t i = 0; i < parts; ++i) {
    Req part;
    part.Replace = r.Replace;
    part.TTLMinutes = r.TTLMinutes;
    const bool last = i + 1 == parts;
    part.Complete = last;
    // The last part runs to the end, picking up the remainder of the division.
    const size_t end = last ? r.Upserts.size() : next + share;
    part.Upserts.assign(r.Upserts.begin() + static_cast<ptrdiff_t>(next),
                        r.Upserts.begin() + static_cast<ptrdiff_t>(end));
    next = end;
    auto encoded = Dump(ReqJSON(part));
    if (!encoded) return tl::unexpected(encoded.error());
    out.parts.push_back(std::move(*encoded));
  }
  return out;
}

platform::Result<int> Client::EnsureDimensions(
    const std::string& api_host, const std::map<std::string, std::string>& required) const {
  // Starts with every required name and loses those the API lists; what remains is created, in
  // name order.
  std::set<std::string> missing;
  for (const auto& [name, display] : required) missing.insert(name);
  auto list_req = NewRequest("GET", fmt::format("{}/api/internal/customdimensions", api_host), "");
  if (!list_req) return tl::unexpected(list_req.error());
  // An empty stop token never reports a stop, so these calls cannot be cancelled.
  auto body = Do({}, *list_req);
  if (!body) return tl::unexpected(body.error());
  try {
    const nlohmann::json j = nlohmann::json::parse(*body);
    if (!j.is_object()) return platform::Fail("json: cannot unmarshal into CustomDimensionList");
    // An absent or null list counts as empty, so every required name is created. A value that is
    // not an array makes get throw, which ends as a json error.
    if (auto it = j.find("customDimensions"); it != j.end() && !it->is_null()) {
      for (const auto& d : it->get<std::vector<nlohmann::json>>()) {
        if (!d.is_object()) continue;
        if (auto name = d.find("name"); name != d.end() && name->is_string()) {
          missing.erase(name->get<std::string>());
        }
      }
    }
  } catch (const std::exception& e) {
    return platform::Fail(std::string("json: ") + e.what());
  }
  int created = 0;
  for (const std::string& name : missing) {
    CustomDimension d;
    d.DisplayName = required.at(name);
    d.Name = name;
    d.Type = "string";
    d.IsBulk = true;
    // True only when the name begins with tv_, since rfind from position 0 can match nowhere else.
    d.IsInternal = name.rfind("tv_", 0) == 0;
    auto req =
        NewRequest("POST", fmt::format("{}/api/internal/customdimension", api_host), EncodeJSON(d));
    if (!req) return tl::unexpected(req.error());
    // The first failure ends the run without undoing dimensions already created, and their count
    // is not returned.
    if (auto done = Do({}, *req); !done) return tl::unexpected(done.error());
    ++created;
  }
  return created;
}

}  // namespace pellum::v2019
