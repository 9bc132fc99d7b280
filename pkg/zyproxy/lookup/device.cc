#include "pkg/zyproxy/lookup/device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pkg/common/dto/dto.h"
#include "platform/flag/flag.h"
#include "platform/gotext/quote.h"

extern char** environ;

namespace zyproxy::lookup {
namespace {

using Json = nlohmann::ordered_json;
using platform::Result;
using platform::Status;

constexpr int kDefaultMaxFlowsPerBatch = 4000;

// Field readers: a missing key or null leaves the target as it is; a value of another JSON type
// fails with the key named.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  void Text(const char* key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key, "a string");
      out = v->get<std::string>();
    }
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Bad(key, "a bool");
      out = v->get<bool>();
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Bad(key, "an int64");
        out = static_cast<int64_t>(v->get<uint64_t>());
      } else if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        return Bad(key, "an integer");
      }
    }
  }
  void TextList(const char* key, std::vector<std::string>& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Bad(key, "a list of strings");
      for (const auto& e : *v) {
        if (e.is_null()) {
          out.emplace_back();
        } else if (e.is_string()) {
          out.push_back(e.get<std::string>());
        } else {
          return Bad(key, "a list of strings");
        }
      }
    }
  }
  void Time(const char* key, std::optional<TimePoint>& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key, "an RFC 3339 time");
      auto t = common::dto::ParseRFC3339(v->get<std::string>());
      if (!t) return Bad(key, "an RFC 3339 time (" + t.error().What() + ")");
      out = t->time;
    }
  }
  // The raw JSON text, also for null; none without the key.
  void Raw(const char* key, std::optional<std::string>& out) {
    auto it = obj_.find(key);
    if (it != obj_.end()) out = it->dump();
  }
  // An object read by `read`, or none for null.
  template <typename F>
  void Object(const char* key, F&& read) {
    if (const Json* v = Find(key)) {
      if (!v->is_object()) return Bad(key, "an object");
      Reader inner(*v);
      read(inner);
      if (!inner.error_.empty() && error_.empty()) error_ = inner.error_;
    }
  }

  const std::string& error() const { return error_; }

 private:
  const Json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const std::string& want) {
    if (error_.empty()) error_ = "\"" + std::string(key) + "\" is not " + want;
  }

  const Json& obj_;
  std::string error_;
};

Result<DeviceRecord> ReadRecord(const Json& doc) {
  DeviceRecord r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return platform::Fail("device record is not an object");
  Reader in(doc);
  in.Text("company_id", r.company_id_base);
  in.Text("device_agent_type", r.agent_type);
  in.Text("device_name", r.device_name);
  in.Text("device_sample_rate", r.device_sample_rate);
  in.Text("device_snmp_community", r.snmp_community);
  in.Text("device_snmp_ip", r.snmp_ip);
  in.Bool("minimize_snmp", r.snmp_low);
  in.Object("device_snmp_v3_conf", [&r](Reader& v3) {
    V3SNMPConfig c;
    v3.Text("UserName", c.UserName);
    v3.Text("AuthenticationProtocol", c.AuthenticationProtocol);
    v3.Text("AuthenticationPassphrase", c.AuthenticationPassphrase);
    v3.Text("PrivacyProtocol", c.PrivacyProtocol);
    v3.Text("PrivacyPassphrase", c.PrivacyPassphrase);
    v3.Text("ContextEngineID", c.ContextEngineID);
    v3.Text("ContextName", c.ContextName);
    r.snmp_v3 = std::move(c);
  });
  in.Text("snmp_max_repetitions", r.snmp_max_repetitions);
  in.Text("snmp_timeout_seconds", r.snmp_timeout_seconds);
  in.Text("snmp_retries", r.snmp_retries);
  in.Text("id", r.device_id_base);
  in.Int("max_flow_rate", r.plan_max_fps);
  in.Int("max_big_flow_rate", r.plan_max_big_fps);
  in.Time("updated_date", r.last_update);
  in.Text("custom_columns", r.custom_columns);
  in.TextList("sending_ips", r.device_ips);
  in.Raw("extensible_columns", r.extensible_columns);
  in.Text("sflow_drop_egress", r.sflow_drop_egress);
  in.Text("interface_metadata_comparison", r.interface_metadata_comparison);
  in.Text("copy_interface_metadata_logical", r.copy_interface_metadata_logical);
  in.Text("force_huawei_16bit_fix", r.force_huawei_16bit_fix);
  in.Object("plan", [&r](Reader& plan) { plan.Int("id", r.plan_id); });
  in.Int("max_interface_check", r.max_interface_check);
  in.Text("downsampling_method", r.downsampling_method);
  in.Text("max_flows_per_batch", r.max_flows_per_batch);
  in.Text("device_subtype", r.device_subtype);
  if (!in.error().empty()) return platform::Fail(in.error());
  return r;
}

Result<Json> ParseDoc(std::string_view text) {
  auto doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::Fail("invalid JSON");
  return doc;
}

// Decimal text, as Go's strconv.Atoi reads it; 0 for anything else.
int64_t IdOf(const std::string& text) {
  auto v = common::util::Atoi(text);
  return v ? *v : 0;
}

std::string Name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Keeps the last entry of each name: a child's getenv reads the first, so a later entry could
// otherwise never win.
std::vector<std::string> LastOfEachName(std::vector<std::string> env) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[Name(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[Name(env[i])] == i) out.push_back(std::move(env[i]));
  }
  return out;
}

}  // namespace

std::string V3SNMPConfig::ToJSON() const {
  Json j = Json::object();
  j["UserName"] = UserName;
  j["AuthenticationProtocol"] = AuthenticationProtocol;
  j["AuthenticationPassphrase"] = AuthenticationPassphrase;
  j["PrivacyProtocol"] = PrivacyProtocol;
  j["PrivacyPassphrase"] = PrivacyPassphrase;
  if (!ContextEngineID.empty()) j["ContextEngineID"] = ContextEngineID;
  if (!ContextName.empty()) j["ContextName"] = ContextName;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DeviceRecord::SetIds() {
  if (device_id == 0) device_id = IdOf(device_id_base);
  if (company_id == 0) company_id = IdOf(company_id_base);
}

Result<DeviceRecord> ParseDeviceRecord(std::string_view json_text) {
  auto doc = ParseDoc(json_text);
  if (!doc) return tl::unexpected(doc.error());
  return ReadRecord(*doc);
}

Result<DeviceRecord> ParseOneDeviceWrapper(std::string_view json_text) {
  auto doc = ParseDoc(json_text);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->is_null()) return DeviceRecord{};
  if (!doc->is_object()) return platform::Fail("answer is not an object");
  auto it = doc->find("device");
  if (it == doc->end()) return DeviceRecord{};
  return ReadRecord(*it);
}

Result<std::vector<DeviceRecord>> ParseDeviceInfoWrapper(std::string_view json_text) {
  auto doc = ParseDoc(json_text);
  if (!doc) return tl::unexpected(doc.error());
  std::vector<DeviceRecord> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return platform::Fail("answer is not an object");
  auto it = doc->find("devices");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return platform::Fail("\"devices\" is not a list");
  for (const auto& d : *it) {
    auto r = ReadRecord(d);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

namespace {

// The user information of one URL: [begin, end) before its '@' (at `end`), none for a text
// without "://" or without '@' in its authority.
std::optional<std::pair<size_t, size_t>> UrlUserinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t begin = scheme + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", begin), url.size());
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return std::pair{begin, at};
}

// Calls fn on each comma-separated piece of `list` and joins what it returns with commas.
template <typename Fn>
std::string EachUrl(std::string_view list, Fn fn) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    if (start > 0) out += ',';
    out += fn(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

ServersSplit SplitServersUserinfo(std::string_view servers) {
  ServersSplit out;
  out.servers = EachUrl(servers, [&out](std::string_view url) {
    auto ui = UrlUserinfo(url);
    if (!ui) return std::string(url);
    if (out.userinfo.empty())
      out.userinfo = std::string(url.substr(ui->first, ui->second - ui->first));
    return std::string(url.substr(0, ui->first)) + std::string(url.substr(ui->second + 1));
  });
  return out;
}

std::string JoinServersUserinfo(std::string_view servers, std::string_view userinfo) {
  if (userinfo.empty()) return std::string(servers);
  return EachUrl(servers, [userinfo](std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || UrlUserinfo(url)) return std::string(url);
    return std::string(url.substr(0, scheme + 3)) + std::string(userinfo) + "@" +
           std::string(url.substr(scheme + 3));
  });
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string ClientIdName(std::string_view device_name) {
  std::string out(device_name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

Status AgentDevice::Normalize(util::LogSink& log) {
  if (!record_.max_flows_per_batch.empty()) {
    auto n = common::util::Atoi(record_.max_flows_per_batch);
    if (!n) {
      log.Log(util::LogLevel::kWarn,
              "ignoring non-integer MaxFlowsPerBatch, defaulting to " +
                  std::to_string(kDefaultMaxFlowsPerBatch),
              {{"error", n.error().What()}});
      record_.max_flows_per_batch.clear();
    } else if (*n < 1) {
      log.Log(util::LogLevel::kWarn,
              "ignoring invalid (i.e. <1) MaxFlowsPerBatch: " + std::to_string(*n) +
                  ", defaulting to " + std::to_string(kDefaultMaxFlowsPerBatch));
      record_.max_flows_per_batch.clear();
    }
  }
  const std::string who = std::to_string(IdOf(record_.company_id_base)) + ":" +
                          ClientIdName(record_.device_name) + ":" +
                          std::to_string(IdOf(record_.device_id_base));
  if (record_.custom_columns.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return platform::Fail(
        who + " has no custom columns: " + platform::gotext::Quote(record_.custom_columns));
  }
  // The client reads -sample_rate as an unsigned number and needs it above 0.
  auto rate = platform::flag::ParseUint(record_.device_sample_rate);
  if (!rate || *rate == 0) {
    std::string text = who + " has an invalid sample rate " +
                       platform::gotext::Quote(record_.device_sample_rate) +
                       " (want a whole number above 0)";
    log.Log(util::LogLevel::kError, "refusing device: " + text,
            {{"client_id", who}, {"sample_rate", record_.device_sample_rate}});
    return platform::Fail(std::move(text));
  }
  return platform::Ok();
}

Result<util::ClientCmdspec> AgentDevice::Cmdline(
    std::string_view host, uint32_t port, std::string_view /*unused*/,
    const common::proxyclient::ProxyFlowType& flow_type) const {
  auto type = common::proxyclient::ProxyFlowTypeToClientFlowType(flow_type);
  if (!type) return platform::Wrap("invalid flow type", type.error());
  const AgentConfig& c = *config_;
  const DeviceRecord& r = record_;
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const auto n = [](int64_t v) { return std::to_string(v); };

  util::ClientCmdspec spec;
  spec.client_id = common::util::GetClientIDExternal(*this);
  // The user information of the ingest URLs is a secret: it goes to the environment.
  const ServersSplit servers = SplitServersUserinfo(c.servers);
  const std::string host_text(host);
  spec.args = {
      "-type=" + type->String(),
      "-client_id=" + spec.client_id,
      "-host=" + host_text,
      "-port=" + std::to_string(port),
      "-geo=" + c.geo,
      "-servers=" + servers.servers,
      "-metrics=" + c.metrics,
      "-log_level=" + c.log_level,
      "-tag_url=" + c.tag_url,
      "-api=" + c.orig_api,
      "-api_email=" + c.email,
      "-healthcheck=" + c.healthcheck,
      "-num_http_send=" + n(c.num_http_send),
      "-max=" + n(r.plan_max_fps),
      "-max_big=" + n(r.plan_max_big_fps),
      "-exit_low_traffic=true",
      "-sample_rate=" + r.device_sample_rate,
      "-tls_cert_file=" + c.tls_cert_file,
      "-tls_key_file=" + c.tls_key_file,
      "-tls_ca_file=" + c.tls_ca_file,
      "-mask_file=" + c.ip_mask_file,
      "-dns=" + c.dns_resolv,
      "-rpki_cache=" + c.rpki,
      "-st_dialout_listener=" + c.dialout_server,
      "-sample_metric=" + n(c.sample_rate_metric),
      "-my_network=" + c.my_network,
      "-geo_small=" + b(c.small_geo),
      "-stdout=" + b(c.stdout_),
      "-syslog=" + b(c.syslog),
      "-logstash=" + c.logstash,
  };
  auto& args = spec.args;
  for (const auto& [flag, text] : {std::pair{"-snmp_max_repetitions=", &r.snmp_max_repetitions},
                                   std::pair{"-snmp_timeout_seconds=", &r.snmp_timeout_seconds},
                                   std::pair{"-snmp_retries=", &r.snmp_retries}}) {
    auto v = common::util::Atoi(*text);
    if (v && *v != 0) args.push_back(flag + n(*v));
  }
  if (r.max_interface_check != 0) args.push_back("-snmp_max_cycle=" + n(r.max_interface_check));
  if (!c.http_udr.empty()) {
    args.push_back("-http_udr=" +
                   (c.http_udr == "auto" ? host_text + ":" + std::to_string(port) : c.http_udr));
  }
  if (!c.tsdb_udr.empty()) args.push_back("-tsdb_udr=" + c.tsdb_udr);
  if (!r.custom_columns.empty()) args.push_back("-custom_cols=" + r.custom_columns);
  if (r.extensible_columns && !r.extensible_columns->empty()) {
    args.push_back("-extensible_cols=" + *r.extensible_columns);
  }

  // SNMP and telemetry settings: the settings file, when it has a row for the device, replaces
  // the record's as a whole. Secrets go to the environment only.
  std::vector<std::string> device_env;
  const auto snmp_args = [&](const std::string& ip, bool low) {
    if (!c.proxy_snmp.empty()) args.push_back("-snmp=" + c.proxy_snmp);
    if (!ip.empty()) args.push_back("-snmp_ip=" + ip);
    if (low) args.push_back("-snmp_low=true");
  };
  std::optional<proxy::lookup::snmp::SNMPRow> row;
  std::optional<proxy::lookup::snmp::STRow> st_row;
  if (c.watcher) std::tie(row, st_row) = c.watcher->GetDeviceInfo(r.device_id);
  if (row) {
    device_env.push_back("BV_SNMP_COMM=" + row->community);
    if (!row->v3.empty()) device_env.push_back("BV_SNMP_V3=" + row->v3);
    snmp_args(row->ip, row->snmp_low);
  } else if (st_row) {
    device_env.push_back("BV_ST_V1=" + st_row->config);
  } else {
    const bool has_v3 = r.snmp_v3 && !r.snmp_v3->UserName.empty();
    if (!r.snmp_community.empty() || has_v3) {
      device_env.push_back("BV_SNMP_COMM=" + r.snmp_community);
      if (has_v3) device_env.push_back("BV_SNMP_V3=" + r.snmp_v3->ToJSON());
      snmp_args(r.snmp_ip, r.snmp_low);
    }
  }

  if (r.sflow_drop_egress == "true") args.push_back("-sflow_drop_egress=true");
  if (r.copy_interface_metadata_logical == "true") {
    args.push_back("-copy_interface_metadata_logical=true");
  }
  if (r.force_huawei_16bit_fix == "true") args.push_back("-force_huawei_16bit_fix=true");
  if (!r.interface_metadata_comparison.empty()) {
    args.push_back("-interface_metadata_comparison=" + r.interface_metadata_comparison);
  }
  if (!r.max_flows_per_batch.empty()) {
    args.push_back("-max_flows_per_batch=" + r.max_flows_per_batch);
  }
  if (!r.device_subtype.empty()) args.push_back("-device_subtype=" + r.device_subtype);

  // The environment: the API token, the proxy's own environment without its PPROF_BIND_ADDR,
  // without the agent's id and e-mail (a client never runs as a capability, even when the
  // proxy does) and without an inherited servers' user information, then the user information
  // of -servers and the device's own settings, so that an inherited variable never replaces
  // them, and last the profiling address.
  std::vector<std::string> env;
  env.push_back("TARVEX_API_TOKEN=" + c.pass);
  for (auto& e : c.environment ? c.environment() : ProcessEnvironment()) {
    const std::string name = Name(e);
    if (name != "PPROF_BIND_ADDR" && name != "TARVEX_AGENT_ID" && name != "TARVEX_API_EMAIL" &&
        name != kServersUserinfoEnv) {
      env.push_back(std::move(e));
    }
  }
  env.push_back("TARVEX_LOCAL_PROXY=" + c.local_proxy);
  if (!servers.userinfo.empty()) {
    env.push_back(std::string(kServersUserinfoEnv) + "=" + servers.userinfo);
  }
  env.insert(env.end(), device_env.begin(), device_env.end());
  if (!c.forked_pprof_host.empty()) {
    env.push_back("PPROF_BIND_ADDR=" + c.forked_pprof_host + ":" + std::to_string(port + 1ull));
  }
  spec.envp = LastOfEachName(std::move(env));
  spec.command = c.program;
  spec.started = std::chrono::system_clock::now();
  return spec;
}

Result<std::string> AgentDevice::LaunchSpecHash() const {
  auto spec = Cmdline("zyproxy-launch-spec-hash", 0, "", common::proxyclient::kProxyNetflowV9);
  if (!spec) return platform::Wrap("building launch spec to hash", spec.error());
  std::vector<std::string> env = spec->envp;
  std::sort(env.begin(), env.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return platform::Fail("building launch spec to hash: SHA-256 unavailable");
  }
  const char zero = 0;
  for (const auto* list : {&spec->args, &env}) {
    for (const auto& s : *list) {
      EVP_DigestUpdate(ctx.get(), s.data(), s.size());
      EVP_DigestUpdate(ctx.get(), &zero, 1);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace zyproxy::lookup
