/*
 * Settles the list of internal networks used for DNS tagging. Ensure decides from the flag's list
 * and the "internal:" marker whether the web API is needed; if not, the list goes back untouched.
 * Otherwise InvokeApi fetches the answer, ParseNetworkClassResponse checks it strictly and takes
 * out the internal IPs, and Ensure merges these with the flag's entries. SettleTagging is the
 * start-up path: it runs EnsureDimensions first, whose failures do not stop it, and returns what
 * Ensure gives. Errors travel as Result values, with context put in front at each level.
 */
#include "pkg/zyproxy/tagger/ensurer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/common/tx/http/status_text.h"
#include "pkg/zyproxy/tagger/tagger.h"

namespace zyproxy::tagger {
namespace {

using nlohmann::json;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Checks an object's keys against the message's fields (JSON name or field name); returns the
// value of each known field by its JSON name.
platform::Result<std::map<std::string, json>> Fields(
    const json& j, const std::string& message,
    const std::vector<std::pair<std::string, std::string>>& names) {
  if (!j.is_object()) return platform::Fail(message + ": not an object");
  std::map<std::string, json> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const auto& [json_name, field_name] : names) {
      if (it.key() == json_name || it.key() == field_name) {
        // Keys of a parsed object are unique, so a field given twice means both spellings are
        // present, such as "internalIps" and "internal_ips".
        if (out.count(json_name)) {
          return platform::Fail(fmt::format("{}: field {} given twice", message, json_name));
        }
        out[json_name] = it.value();
        known = true;
      }
    }
    if (!known) return platform::Fail(fmt::format("{}: unknown field \"{}\"", message, it.key()));
  }
  return out;
}

// Checks that v is a list of strings and appends them to out if given; without out it only checks.
// Null passes as an empty list. On an error, out may already hold the strings before the bad
// element.
platform::Status StringList(const json& v, const std::string& what,
                            std::vector<std::string>* out = nullptr) {
  if (v.is_null()) return {};
  if (!v.is_array()) return platform::Fail(what + ": not a list");
  for (const json& e : v) {
    if (!e.is_string()) return platform::Fail(what + ": not a string");
    if (out != nullptr) out->push_back(e.get<std::string>());
  }
  return {};
}

class Ensurer final : public NetworkEnsurer {
 public:
  Ensurer(bool tagging_internal, std::string og, webclient::Params params, std::string url)
      : tagging_internal_(tagging_internal),
        og_private_network_(std::move(og)),
        params_(std::move(params)),
        api_url_(std::move(url)) {}

  platform::Result<std::string> Ensure() override {
    if (!UseApi()) return og_private_network_;
    auto ips = InvokeApi();
    if (!ips) return platform::Wrap("API invoke failure", ips.error());
    std::set<std::string> merged;
    size_t start = 0;
    for (;;) {
      const size_t comma = og_private_network_.find(',', start);
      // After the last comma, comma is npos and the count is far too large; substr cuts it to the
      // end of the string.
      std::string e = og_private_network_.substr(start, comma - start);
      // The marker itself is no network and must not reach the result. Empty entries, as from an
      // empty flag, are left out too.
      if (!e.empty() && Lower(e) != "netclass") merged.insert(e);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    merged.insert(ips->begin(), ips->end());
    // With "internal:" in the resolver setting an empty list is fine, since NewTagger then counts
    // private subnets as internal. Without it nothing could be tagged, so this is an error.
    if (merged.empty() && !tagging_internal_) {
      return platform::Fail(
          "no IP list found for tagging, either:\n"
          "a) omit '-dns' flag (i.e. disable tagging)\n"
          "b) any combination of c, d and e\n"
          "c) include \"internal\" in '-dns' flag\n"
          "d) specify IP list via '-my_network' flag\n"
          "e) configure \"Internal IPs\" list in Portal->Settings->Network Classification");
    }
    std::string out;
    for (const std::string& e : merged) out += (out.empty() ? "" : ",") + e;
    return out;
  }

 private:
  // An explicit source, either the "internal:" marker or a non-empty list, means the service is
  // asked only if the list contains "netclass" in any case. With neither, the service is the one
  // source left and is asked.
  bool UseApi() const {
    const std::string lower = Lower(og_private_network_);
    if (tagging_internal_ || !lower.empty()) return lower.find("netclass") != std::string::npos;
    return true;
  }

  // Makes one GET without a retry. Any status below 300 goes on to the parser, and the errors get
  // the prefix "API invoke failure" from Ensure.
  platform::Result<std::vector<std::string>> InvokeApi() const {
    common::tx::http::Request req;
    req.method = "GET";
    req.url = api_url_;
    webclient::AddRequiredHeaders(req, params_);
    auto client = webclient::NewClient(params_.Proxy);
    if (!client) return platform::Wrap("failed to create http client", client.error());
    auto resp = (*client)->RoundTrip(req);
    if (!resp) return tl::unexpected(resp.error());
    if (resp->status >= 300) {
      return platform::Fail(
          fmt::format("non-2xx status code: {}({})", resp->status, StatusText(resp->status)));
    }
    auto ips = ParseNetworkClassResponse(resp->body);
    if (!ips) return platform::Wrap("parse response body failed", ips.error());
    return ips;
  }

  // The status as the response states it: code and reason ("404 Not Found"), the code alone
  // when no standard reason names it.
  static std::string StatusText(long status) {
    // The qualified name is needed: inside the class, plain StatusText means this method.
    const std::string_view reason = common::tx::http::StatusText(status);
    std::string out = std::to_string(status);
    if (!reason.empty()) out.append(" ").append(reason);
    return out;
  }

  bool tagging_internal_;
  std::string og_private_network_;
  webclient::Params params_;
  std::string api_url_;
};

}  // namespace

// Checks the whole answer, including the fields that are not used, but returns only internalIps.
// One bad field anywhere refuses the answer, so a caller never gets a partial list.
platform::Result<std::vector<std::string>> ParseNetworkClassResponse(const std::string& body) {
  json j;
  try {
    // json::parse throws on bad syntax; the catch turns that into an error value like the others.
    j = json::parse(body);
  } catch (const std::exception& e) {
    return platform::Fail(std::string("syntax error: ") + e.what());
  }
  auto top = Fields(j, "GetNetworkClassResponse", {{"networkClass", "network_class"}});
  if (!top) return tl::unexpected(top.error());
  std::vector<std::string> ips;
  auto nc_it = top->find("networkClass");
  // A missing or null networkClass is a valid answer with no IPs, not an error.
  if (nc_it == top->end() || nc_it->second.is_null()) return ips;
  auto nc = Fields(nc_it->second, "NetworkClass",
                   {{"internalAsns", "internal_asns"},
                    {"internalIps", "internal_ips"},
                    {"usePrivateAsns", "use_private_asns"},
                    {"usePrivateSubnets", "use_private_subnets"},
                    {"cloudSubnets", "cloud_subnets"}});
  if (!nc) return tl::unexpected(nc.error());
  for (const auto& [name, v] : *nc) {
    if (name == "internalIps") {
      if (auto ok = StringList(v, name, &ips); !ok) return tl::unexpected(ok.error());
    } else if (name == "internalAsns") {
      // No output vector here: the list is checked and then dropped.
      if (auto ok = StringList(v, name); !ok) return tl::unexpected(ok.error());
    } else if (name == "usePrivateAsns" || name == "usePrivateSubnets") {
      if (!v.is_null() && !v.is_boolean()) return platform::Fail(name + ": not a bool");
    } else if (name == "cloudSubnets" && !v.is_null()) {
      if (!v.is_array()) return platform::Fail("cloudSubnets: not a list");
      for (const json& cs : v) {
        auto f = Fields(cs, "CloudSubnet", {{"type", "type"}, {"subnets", "subnets"}});
        if (!f) return tl::unexpected(f.error());
        if (auto t = f->find("type"); t != f->end() && !t->second.is_null()) {
          // An enum value may come as one of these names or as an integer. Integers are not
          // compared with known values, so a new number passes while a new name is refused.
          static const std::set<std::string> kNames = {"CLOUD_TYPE_UNSPECIFIED", "CLOUD_TYPE_AWS",
                                                       "CLOUD_TYPE_AZURE", "CLOUD_TYPE_GCE",
                                                       "CLOUD_TYPE_IBM"};
          const bool ok = (t->second.is_string() && kNames.count(t->second.get<std::string>())) ||
                          t->second.is_number_integer();
          if (!ok) return platform::Fail("CloudType: invalid value");
        }
        if (auto s = f->find("subnets"); s != f->end()) {
          // Cloud subnets are checked for shape only and do not join the returned IPs.
          if (auto ok = StringList(s->second, "subnets"); !ok) return tl::unexpected(ok.error());
        }
      }
    }
  }
  return ips;
}

std::unique_ptr<NetworkEnsurer> NewNetworkEnsurerWithURL(const std::string& cidrList,
                                                         const std::string& dnsResolver,
                                                         webclient::Params params,
                                                         std::string apiUrl) {
  return std::make_unique<Ensurer>(dnsResolver.find("internal:") != std::string::npos, cidrList,
                                   std::move(params), std::move(apiUrl));
}

std::unique_ptr<NetworkEnsurer> NewNetworkEnsurer(const std::string& cidrList,
                                                  const std::string& dnsResolver,
                                                  const std::string& region,
                                                  const std::string& proxy, const std::string& user,
                                                  const std::string& token) {
  // Filled by position, so this order must match the order of the fields in Params.
  webclient::Params params{region, proxy, user, token};
  std::string url =
      "https://" + webclient::ApiHost(region) + "/network_class/v202109alpha1/network_class";
  return NewNetworkEnsurerWithURL(cidrList, dnsResolver, std::move(params), std::move(url));
}

platform::Result<std::string> SettleTagging(const TaggingSettings& s,
                                            const kit::v1::logger::Logger& log) {
  // Returns nothing and only logs its failures, so the list below is settled either way.
  EnsureDimensions(s.tagURL, s.email, s.token, log);
  return NewNetworkEnsurer(s.myNetwork, s.dns, s.region, s.proxy, s.email, s.token)->Ensure();
}

}  // namespace zyproxy::tagger
