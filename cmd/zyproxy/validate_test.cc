#include "cmd/zyproxy/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "cmd/zyproxy/region.h"
#include "pkg/zyproxy/webclient/webclient.h"
#include "zyagent-capability/reliable_host_map.h"

namespace cmd::zyproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  Config config;
  std::optional<StartupError> error;
  util::RecordingLog log;
  MapEnv env;
  int identity_calls = 0;
  // BV_HTTP_LOCAL_PROXY when the web API was asked for the proxy's identity.
  std::optional<std::string> local_proxy_at_identity;
  // HTTP_PROXY and HTTPS_PROXY then ("-" when unset).
  std::string http_proxy_at_identity, https_proxy_at_identity;
  // Variables set once the identity request (the first step that may start a task) was made.
  std::vector<std::string> set_after_identity;
};

// The outcome's environment, noting every variable set after the identity request.
class WatchedEnv final : public Env {
 public:
  explicit WatchedEnv(Outcome& out) : out_(out) {}
  std::string Get(std::string_view name) const override { return out_.env.Get(name); }
  bool IsSet(std::string_view name) const override { return out_.env.IsSet(name); }
  void Set(std::string_view name, std::string_view value) override {
    if (out_.identity_calls > 0) out_.set_after_identity.emplace_back(name);
    out_.env.Set(name, value);
  }

 private:
  Outcome& out_;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  bool capability = false;
  std::optional<StartupError> want_error;
  std::function<void(const Outcome&)> check;
};

constexpr char kCreds[] = "-api_email=ops@example.com";

void Validate(const Case& c, Outcome& out) {
  platform::flag::FlagSet fs("zyproxy");
  RegisterFlags(fs, out.config);
  auto parsed = fs.Parse(c.args);
  EXPECT_TRUE(parsed) << parsed.error().What();
  out.env = MapEnv(c.env);
  WatchedEnv env(out);
  ValidationDeps deps;
  deps.env = &env;
  deps.file_exists = [](const std::string& path) { return path == "tmp/7:debugme:8"; };
  deps.fetch_proxy_client_id = [&out](const Config& cfg) -> platform::Result<std::string> {
    ++out.identity_calls;
    if (out.env.IsSet("BV_HTTP_LOCAL_PROXY")) {
      out.local_proxy_at_identity = out.env.Get("BV_HTTP_LOCAL_PROXY");
    }
    out.http_proxy_at_identity = out.env.IsSet("HTTP_PROXY") ? out.env.Get("HTTP_PROXY") : "-";
    out.https_proxy_at_identity = out.env.IsSet("HTTPS_PROXY") ? out.env.Get("HTTPS_PROXY") : "-";
    if (cfg.api_email == "denied@example.com") return platform::Fail("HTTP error 401");
    return std::string("5:edge:9");
  };
  deps.ensure_tagging = [](const Config& cfg) -> platform::Result<std::string> {
    if (cfg.dns == "bad:53") return platform::Fail("resolver unreachable");
    return std::string("10.0.0.0/8");
  };
  out.error = SetOrValidateFlagVars(out.config, c.capability, out.log, deps);
}

bool Logged(const Outcome& o, util::LogLevel level, std::string_view message) {
  for (const auto& l : o.log.lines) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

TEST(ValidateTest, StepsInOrder) {
  const Case cases[] = {
      {"no credentials", {"-type=v9"}, {}, false, StartupError{100, kMissingCredentials}, nullptr},
      {"e-mail without token",
       {"-type=v9", kCreds},
       {},
       false,
       StartupError{100, kMissingCredentials},
       nullptr},
      {"defaults filled in without a region",
       {"-type=v9", kCreds, "-api_pass=tok"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.servers, "https://flow.tarvex.com");
         EXPECT_EQ(o.config.metrics, "influx:https://grpc.api.tarvex.com/agents/v202204/metrics");
         EXPECT_EQ(o.config.logstash, "https://grpc.api.tarvex.com");
         EXPECT_EQ(o.config.api, "https://api.tarvex.com/api/internal");
         EXPECT_EQ(o.config.client_id, "100:default:110");
         EXPECT_EQ(o.identity_calls, 0);
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo, "using local http proxy: \"\""));
         EXPECT_FALSE(o.env.IsSet("HTTP_PROXY"));
         EXPECT_FALSE(o.env.IsSet("BV_HTTP_LOCAL_PROXY"));
       }},
      {"eu region replaces explicit endpoints but keeps explicit logstash",
       {"-type=v9", kCreds, "-api_pass=tok", "-region=eu", "-api=http://mine/api",
        "-servers=http://mine", "-logstash=http://logs", "-tag_url=t", "-metrics=none",
        "-proxy-http-allow=x"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.api, "https://api.tarvex.eu/api/internal");
         EXPECT_EQ(o.config.servers, "https://flow.tarvex.eu");
         EXPECT_EQ(o.config.tag_url,
                   "https://api.tarvex.eu/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags");
         EXPECT_EQ(o.config.metrics, "influx:https://grpc.api.tarvex.eu/agents/v202204/metrics");
         EXPECT_EQ(o.config.proxy_http_allow, ".tarvex.eu");
         EXPECT_EQ(o.config.logstash, "http://logs");
         EXPECT_TRUE(Logged(
             o, util::LogLevel::kInfo,
             "Using \"eu\" region: https://api.tarvex.eu/api/internal "
             "https://api.tarvex.eu/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags "
             "influx:https://grpc.api.tarvex.eu/agents/v202204/metrics https://flow.tarvex.eu "
             ".tarvex.eu http://logs"));
       }},
      {"other region named from its name",
       {"-type=v9", kCreds, "-api_pass=tok", "-region=Ap1"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.api, "https://api.Ap1.tarvex.com/api/internal");
         EXPECT_EQ(o.config.metrics,
                   "influx:https://grpc.api.ap1.tarvex.com/agents/v202204/metrics");
         EXPECT_EQ(o.config.logstash, "https://grpc.api.ap1.tarvex.com");
         EXPECT_EQ(o.config.proxy_http_allow, ".Ap1.tarvex.com");
       }},
      {"localvm region",
       {"-type=v9", kCreds, "-api_pass=tok", "-region=localvm"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.api, "http://localhost:9301/api/internal");
         EXPECT_EQ(o.config.servers, "http://localhost:20014");
         EXPECT_EQ(o.config.logstash, "http://localhost:9301");
         EXPECT_EQ(o.config.proxy_http_allow, "localhost");
       }},
      {"token flag then environment token win over the password flag",
       {"-type=v9", kCreds, "-api_pass=p", "-api_token=flagtok"},
       {{"TARVEX_API_TOKEN", "envtok"}},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.config.api_pass, "envtok"); }},
      {"token flag alone",
       {"-type=v9", kCreds, "-api_token=flagtok"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.config.api_pass, "flagtok"); }},
      {"proxy url in the log hides its password; environment proxy wins",
       {"-type=v9", kCreds, "-api_pass=tok", "-local_proxy=http://u:pw@p:1"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_TRUE(
             Logged(o, util::LogLevel::kInfo, "using local http proxy: \"http://u:xxxxx@p:1\""));
         EXPECT_EQ(o.env.Get("HTTP_PROXY"), "http://u:pw@p:1");
         EXPECT_EQ(o.env.Get("HTTPS_PROXY"), "http://u:pw@p:1");
       }},
      {"passwords of endpoint URLs are masked in the region line and the identity error",
       {"-api_email=denied@example.com", "-api_pass=tok", "-api=http://u:secret@api/api/internal",
        "-servers=http://u:secret@127.0.0.1:9", "-metrics=influx:https://u:secret@grpc/m",
        "-logstash=https://u:secret@logs", "-tag_url=http://u:secret@api/tags"},
       {},
       false,
       StartupError{10,
                    "Invalid API information http://u:xxxxx@api/api/internal: "
                    "denied@example.com -> HTTP error 401"},
       [](const Outcome& o) {
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo,
                            "Using \"\" region: http://u:xxxxx@api/api/internal "
                            "http://u:xxxxx@api/tags influx:https://u:xxxxx@grpc/m "
                            "http://u:xxxxx@127.0.0.1:9 .tarvex.com https://u:xxxxx@logs"));
         for (const auto& l : o.log.lines) EXPECT_THAT(l.message, Not(HasSubstr("secret")));
       }},
      {"proxy from the environment",
       {"-type=v9", kCreds, "-api_pass=tok", "-local_proxy=http://flag:1"},
       {{"TARVEX_LOCAL_PROXY", "http://env:2"}},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.local_proxy, "http://env:2");
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo,
                            "using local http proxy from env var TARVEX_LOCAL_PROXY"));
         EXPECT_EQ(o.env.Get("HTTPS_PROXY"), "http://env:2");
         EXPECT_EQ(o.env.Get("BV_HTTP_LOCAL_PROXY"), "http://env:2");
       }},
      // The proxy's variable is in place before the first step that may start a task.
      {"proxy mode: the local proxy is in the environment before the web API is asked",
       {kCreds, "-api_pass=tok", "-local_proxy=http://flag:1"},
       {{"TARVEX_LOCAL_PROXY", "http://env:2"}},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.identity_calls, 1);
         EXPECT_EQ(o.local_proxy_at_identity, "http://env:2");
         EXPECT_EQ(o.http_proxy_at_identity, "http://env:2");
         EXPECT_EQ(o.https_proxy_at_identity, "http://env:2");
         EXPECT_TRUE(o.set_after_identity.empty());
       }},
      // The identity request of a capability runs over the agent HTTP client, whose dials go on
      // on tasks of their own: the proxy variables are in place before it and never set after.
      {"capability proxy mode: proxy variables set before the identity request, none after",
       {},
       {{"TARVEX_API_EMAIL", "agent@example.com"},
        {"TARVEX_API_TOKEN", "agenttok"},
        {"TARVEX_AGENT_ID", "a1"},
        {"HTTPS_PROXY", "http://u:pw@agentproxy:3128"}},
       true,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.identity_calls, 1);
         EXPECT_EQ(o.config.local_proxy, "http://u:pw@agentproxy:3128");
         EXPECT_EQ(o.http_proxy_at_identity, "http://u:pw@agentproxy:3128");
         EXPECT_EQ(o.https_proxy_at_identity, "http://u:pw@agentproxy:3128");
         EXPECT_EQ(o.env.Get("HTTP_PROXY"), "http://u:pw@agentproxy:3128");
         EXPECT_TRUE(o.set_after_identity.empty());
       }},
      {"capability mode takes the agent's settings",
       {"-type=v9", "-api_email=flag@example.com", "-api_pass=flag", "-region=eu",
        "-local_proxy=http://flag:1", "-healthcheck=0.0.0.0", "-logstash=http://logs"},
       {{"TARVEX_API_EMAIL", "agent@example.com"},
        {"TARVEX_API_TOKEN", "agenttok"},
        {"TARVEX_REGION", ""},
        {"HTTPS_PROXY", ""}},
       true,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.api_email, "agent@example.com");
         EXPECT_EQ(o.config.api_pass, "agenttok");
         EXPECT_EQ(o.config.region, "");
         EXPECT_EQ(o.config.local_proxy, "");
         EXPECT_EQ(o.config.logstash, "DISABLE");
         EXPECT_EQ(o.config.healthcheck, "127.0.0.1");
         EXPECT_EQ(o.config.api, "https://api.tarvex.com/api/internal");
         EXPECT_TRUE(Logged(o, util::LogLevel::kError,
                            "capability config error, overriding 'healthcheck' flag: \"0.0.0.0\" "
                            "--> \"127.0.0.1\""));
       }},
      {"capability data-centre code becomes a region",
       {"-type=v9"},
       {{"TARVEX_API_EMAIL", "a@example.com"},
        {"TARVEX_API_TOKEN", "t"},
        {"TARVEX_REGION", "FRA1"}},
       true,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.region, "EU");
         EXPECT_EQ(o.config.servers, "https://flow.tarvex.eu");
       }},
      {"capability with empty agent credentials",
       {"-type=v9", kCreds, "-api_pass=tok"},
       {},
       true,
       StartupError{100, kMissingCredentials},
       nullptr},
      {"proxy mode takes its own client id",
       {kCreds, "-api_pass=tok"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.client_id, "5:edge:9");
         EXPECT_EQ(o.identity_calls, 1);
       }},
      {"proxy mode with refused identity",
       {"-api_email=denied@example.com", "-api_pass=tok"},
       {},
       false,
       StartupError{10,
                    "Invalid API information https://api.tarvex.com/api/internal: "
                    "denied@example.com -> HTTP error 401"},
       nullptr},
      {"type compared with case: Proxy is a client type",
       {"-type=Proxy", kCreds, "-api_pass=t"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.identity_calls, 0); }},
      {"empty client id",
       {"-type=v9", kCreds, "-api_pass=tok", "-client_id="},
       {},
       false,
       StartupError{10, "Invalid Client ID"},
       nullptr},
      {"dns tagging replaces my_network",
       {kCreds, "-api_pass=tok", "-dns=127.0.0.1:53", "-my_network=1.0.0.0/8"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.my_network, "10.0.0.0/8");
         EXPECT_TRUE(
             Logged(o, util::LogLevel::kInfo,
                    "tagging addresses within \"10.0.0.0/8\" when resolved by 127.0.0.1:53"));
       }},
      {"dns tagging only in proxy mode",
       {"-type=v9", kCreds, "-api_pass=tok", "-dns=bad:53"},
       {},
       false,
       std::nullopt,
       nullptr},
      {"dns tagging failure",
       {kCreds, "-api_pass=tok", "-dns=bad:53"},
       {},
       false,
       StartupError{10, "invalid tagging config: resolver unreachable"},
       nullptr},
      {"auto-create outside capability",
       {"-type=v9", kCreds, "-api_pass=tok", "-auto_create_devices"},
       {},
       false,
       StartupError{10, "-auto_create_devices flag is only valid when running as a capability"},
       nullptr},
      {"auto-create without plan in capability",
       {"-type=v9", "-auto_create_devices", "-auto_create_sample_rate=10"},
       {{"TARVEX_API_EMAIL", "a@example.com"}, {"TARVEX_API_TOKEN", "t"}},
       true,
       StartupError{10, "-auto_create_plan_id is required when -auto_create_devices is enabled"},
       nullptr},
      {"auto-create without sample rate",
       {"-type=v9", "-auto_create_devices", "-auto_create_plan_id=3"},
       {{"TARVEX_API_EMAIL", "a@example.com"}, {"TARVEX_API_TOKEN", "t"}},
       true,
       StartupError{10,
                    "-auto_create_sample_rate is required when -auto_create_devices is enabled"},
       nullptr},
      {"auto-create complete",
       {"-type=v9", "-auto_create_devices", "-auto_create_plan_id=3",
        "-auto_create_sample_rate=10"},
       {{"TARVEX_API_EMAIL", "a@example.com"}, {"TARVEX_API_TOKEN", "t"}},
       true,
       std::nullopt,
       nullptr},
      {"zero sampling interval",
       {"-type=v9", kCreds, "-api_pass=tok", "-sampleInterval=0"},
       {},
       false,
       StartupError{10, "-sampleInterval must be greater than 0, got 0"},
       nullptr},
      {"negative dump period",
       {"-type=v9", kCreds, "-api_pass=tok", "-dump=-5"},
       {},
       false,
       StartupError{10, "-dump must be greater than 0, got -5"},
       nullptr},
      {"zero batch size",
       {"-type=v9", kCreds, "-api_pass=tok", "-max_flows_per_batch=0"},
       {},
       false,
       StartupError{10, "-max_flows_per_batch must be greater than 0, got 0"},
       nullptr},
      {"bad period refused before the web API is asked",
       {kCreds, "-api_pass=tok", "-dump=0"},
       {},
       false,
       StartupError{10, "-dump must be greater than 0, got 0"},
       nullptr},
      {"device secrets from the environment",
       {"-type=v9", kCreds, "-api_pass=tok", "-snmp_community=flag", "-st_v1={}"},
       {{"BV_SNMP_COMM", "envcomm"},
        {"BV_SNMP_V3", "{\"UserName\":\"u\"}"},
        {"BV_ST_V1", "{\"a\":1}"}},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.snmp_community, "envcomm");
         EXPECT_EQ(o.config.snmp_v3, "{\"UserName\":\"u\"}");
         EXPECT_EQ(o.config.st_v1, "{\"a\":1}");
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo, "Overriding SNMP community flag with ENV"));
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo, "Overriding STv1 flag with ENV"));
       }},
      {"servers' user information from the environment",
       {"-type=v9", kCreds, "-api_pass=tok", "-servers=https://flow.example.com:8443/in"},
       {{"BV_SERVERS_USERINFO", "ingest:pa55"}},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_EQ(o.config.servers, "https://ingest:pa55@flow.example.com:8443/in");
       }},
      {"servers started by hand keep their own user information",
       {"-type=v9", kCreds, "-api_pass=tok", "-servers=https://me:mine@flow.example.com"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.config.servers, "https://me:mine@flow.example.com"); }},
      {"stv1 from the environment when the flag is empty",
       {"-type=v9", kCreds, "-api_pass=tok"},
       {{"BV_ST_V1", "{}"}},
       false,
       std::nullopt,
       [](const Outcome& o) {
         EXPECT_TRUE(Logged(o, util::LogLevel::kInfo, "Getting STv1 config from ENV"));
       }},
      {"debug switch file",
       {"-type=v9", kCreds, "-api_pass=tok", "-client_id=7:debugme:8"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.config.log_level, "debug"); }},
      {"no debug switch file",
       {"-type=v9", kCreds, "-api_pass=tok", "-client_id=7:other:8"},
       {},
       false,
       std::nullopt,
       [](const Outcome& o) { EXPECT_EQ(o.config.log_level, "info"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    Validate(c, o);
    EXPECT_EQ(o.error, c.want_error) << (o.error ? o.error->message : "no error");
    if (c.check) c.check(o);
  }
}

// The web-API origins of the region defaults and the web client's API hosts are one set of
// deployment values.
TEST(RegionTest, WebApiOriginsAreTheWebClientHosts) {
  EXPECT_EQ(UsEndpoints().web_api, "https://api.tarvex.com");
  EXPECT_EQ(EuEndpoints().web_api, "https://api.tarvex.eu");
  EXPECT_EQ(UsEndpoints().web_api, "https://" + ::zyproxy::webclient::ApiHost("us"));
  EXPECT_EQ(EuEndpoints().web_api, "https://" + ::zyproxy::webclient::ApiHost("eu"));
  // Host names compare without regard to case; the web client upper-cases the region.
  std::string named = NamedRegionEndpoints("AP1").web_api;
  EXPECT_EQ(named, "https://" + ::zyproxy::webclient::ApiHost("ap1"));
}

// The capability's table of fallback addresses holds exactly the hosts that the region defaults
// have the program dial: a refresh of the table resolves names the program uses, and none that
// it never dials.
TEST(RegionTest, ReliableHostTableHoldsTheDefaultHosts) {
  const Case cases[] = {
      {"no region", {"-type=v9", kCreds, "-api_pass=tok"}, {}, false, std::nullopt, nullptr},
      {"US", {"-type=v9", kCreds, "-api_pass=tok", "-region=US"}, {}, false, std::nullopt, nullptr},
      {"EU", {"-type=v9", kCreds, "-api_pass=tok", "-region=eu"}, {}, false, std::nullopt, nullptr},
      {"capability in a US data centre",
       {"-type=v9"},
       {{"TARVEX_API_EMAIL", "a@example.com"},
        {"TARVEX_API_TOKEN", "t"},
        {"TARVEX_REGION", "iad1"}},
       true,
       std::nullopt,
       nullptr},
      {"capability in an EU data centre",
       {"-type=v9"},
       {{"TARVEX_API_EMAIL", "a@example.com"},
        {"TARVEX_API_TOKEN", "t"},
        {"TARVEX_REGION", "fra1"}},
       true,
       std::nullopt,
       nullptr},
  };
  // The host of "scheme://host[:port]/...", optionally after "influx:".
  const auto host_of = [](std::string url) -> std::optional<std::string> {
    if (url.starts_with("influx:")) url.erase(0, 7);
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const size_t begin = scheme + 3;
    return url.substr(begin, url.find_first_of(":/", begin) - begin);
  };
  std::set<std::string> dialled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    Validate(c, o);
    ASSERT_FALSE(o.error) << o.error->message;
    const Config& cfg = o.config;
    for (const std::string& url : {cfg.api, cfg.tag_url, cfg.metrics, cfg.servers, cfg.logstash}) {
      if (url == "DISABLE") continue;  // no log shipping in capability mode
      auto host = host_of(url);
      ASSERT_TRUE(host) << url;
      dialled.insert(*host);
    }
  }
  std::set<std::string> table;
  for (const auto& [host, entry] : ::zyagent_capability::BuiltinHostMap()) table.insert(host);
  EXPECT_EQ(table, dialled);
  EXPECT_EQ(dialled.size(), 6u) << "API, gRPC API and flow of two regions";
}

TEST(ValidateTest, DebugSwitchLooksOnlyForPlainNames) {
  for (const char* id : {"../etc/passwd", "a/b", "..", "."}) {
    Config c = DefaultConfig();
    c.type = "v9";
    c.api_email = "a@example.com";
    c.api_pass = "t";
    c.client_id = id;
    MapEnv env;
    util::RecordingLog log;
    std::vector<std::string> asked;
    ValidationDeps deps;
    deps.env = &env;
    deps.file_exists = [&asked](const std::string& p) {
      asked.push_back(p);
      return true;
    };
    EXPECT_FALSE(SetOrValidateFlagVars(c, false, log, deps));
    EXPECT_TRUE(asked.empty()) << id;
    EXPECT_EQ(c.log_level, "info");
  }
}

}  // namespace
}  // namespace cmd::zyproxy
