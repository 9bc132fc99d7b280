#include "pkg/zyproxy/lookup/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kit/legacy/tick/clock.h"
#include "pkg/util/redact.h"

namespace zyproxy::lookup {
namespace {

using common::proxyclient::kProxyNetflowV5;
using common::proxyclient::kProxyNetflowV9;
using common::proxyclient::ProxyFlowType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRecord[] = R"({
  "company_id": "5", "device_agent_type": "x", "device_name": "edge-1",
  "device_sample_rate": "100", "device_snmp_community": "", "device_snmp_ip": "10.9.9.9",
  "minimize_snmp": false, "device_snmp_v3_conf": null, "id": "42",
  "max_flow_rate": 2000, "max_big_flow_rate": 30, "updated_date": "2026-12-01T10:00:00Z",
  "custom_columns": "APP=3", "sending_ips": ["10.0.0.1"], "plan": {"id": 11},
  "downsampling_method": "fair", "unknown_key": [1, 2, 3]})";

AgentConfig TestConfig() {
  AgentConfig c;
  c.geo = "/geo.csv";
  c.servers = "https://flow.example.com";
  c.metrics = "none";
  c.log_level = "info";
  c.tag_url = "https://api.example.com/tags";
  c.orig_api = "https://api.example.com/api/internal";
  c.email = "ops@example.com";
  c.pass = "s3cret-token";
  c.healthcheck = "127.0.0.1";
  c.local_proxy = "";
  c.num_http_send = 5;
  c.proxy_snmp = "10.1.1.1";
  c.sample_rate_metric = 1;
  c.program = "/usr/bin/zyproxy";
  c.environment = [] { return std::vector<std::string>{"PATH=/usr/bin", "LANG=C"}; };
  return c;
}

AgentDevice Device(std::string json, AgentConfig config = TestConfig()) {
  auto r = ParseDeviceRecord(json);
  EXPECT_TRUE(r) << r.error().What();
  AgentDevice d(r.value_or(DeviceRecord{}), std::make_shared<const AgentConfig>(std::move(config)),
                "10.0.0.1");
  d.SetIds();
  return d;
}

// The record with one key replaced (or added).
std::string With(const std::string& key, const std::string& value_json) {
  auto j = nlohmann::json::parse(kRecord);
  j[key] = nlohmann::json::parse(value_json);
  return j.dump();
}

TEST(DeviceRecordTest, ParsesTheFieldsItUses) {
  auto r = ParseOneDeviceWrapper(std::string(R"({"device":)") + kRecord + "}");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->company_id_base, "5");
  EXPECT_EQ(r->device_id_base, "42");
  EXPECT_EQ(r->device_id, 0);  // only SetIds fills it
  EXPECT_EQ(r->plan_max_fps, 2000);
  EXPECT_EQ(r->plan_id, 11);
  EXPECT_THAT(r->device_ips, ElementsAre("10.0.0.1"));
  ASSERT_TRUE(r->last_update);
  EXPECT_EQ(r->last_update->time_since_epoch(), std::chrono::seconds(1796119200));
  EXPECT_FALSE(r->snmp_v3);
  EXPECT_FALSE(r->extensible_columns);
  // Extensible columns pass on as their JSON text, keys in the order received.
  auto ext = ParseDeviceRecord(R"({"extensible_columns": {"b": 1, "a": [2, {"d": null}]}})");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->extensible_columns, R"({"b":1,"a":[2,{"d":null}]})");
  auto list =
      ParseDeviceInfoWrapper(std::string(R"({"devices":[)") + kRecord + "," + kRecord + "]}");
  ASSERT_TRUE(list) << list.error().What();
  EXPECT_EQ(list->size(), 2u);
}

// Answers of the web API are outside input: each of these must fail as a whole, not crash.
TEST(DeviceRecordTest, MalformedRecordsFailToParse) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": 42})", "\"id\" is not a string"},
      {R"({"company_id": 5})", "\"company_id\" is not a string"},
      {R"({"device_name": ["a"]})", "\"device_name\" is not a string"},
      {R"({"max_flow_rate": "2000"})", "\"max_flow_rate\" is not an integer"},
      {R"({"max_flow_rate": 1.5})", "\"max_flow_rate\" is not an integer"},
      {R"({"max_flow_rate": 18446744073709551615})", "\"max_flow_rate\" is not an int64"},
      {R"({"minimize_snmp": "true"})", "\"minimize_snmp\" is not a bool"},
      {R"({"updated_date": "yesterday"})", "\"updated_date\" is not an RFC 3339 time"},
      {R"({"updated_date": 1700000000})", "\"updated_date\" is not an RFC 3339 time"},
      {R"({"sending_ips": "10.0.0.1"})", "\"sending_ips\" is not a list of strings"},
      {R"({"sending_ips": [1]})", "\"sending_ips\" is not a list of strings"},
      {R"({"plan": 11})", "\"plan\" is not an object"},
      {R"({"plan": {"id": "11"}})", "\"id\" is not an integer"},
      {R"({"device_snmp_v3_conf": {"UserName": 1}})", "\"UserName\" is not a string"},
      {R"({"device_snmp_v3_conf": "u"})", "\"device_snmp_v3_conf\" is not an object"},
      {R"([])", "device record is not an object"},
      {R"("device")", "device record is not an object"},
      {R"({"id": "1")", "invalid JSON"},
      {"", "invalid JSON"},
      {"{\"id\": \"\xff\"}", "invalid JSON"},
  };
  for (const auto& [text, error] : cases) {
    auto r = ParseDeviceRecord(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().What().rfind(error, 0), 0u) << text << ": " << r.error().What();
  }
  for (const char* envelope :
       {R"({"device": 5})", R"([{"device": {}}])", R"({"device": {"id": 4}})"}) {
    EXPECT_FALSE(ParseOneDeviceWrapper(envelope)) << envelope;
  }
  for (const char* envelope :
       {R"({"devices": {}})", R"({"devices": [{"id": 4}]})", R"({"devices": [5]})"}) {
    EXPECT_FALSE(ParseDeviceInfoWrapper(envelope)) << envelope;
  }
  // Missing keys and nulls leave fields empty.
  auto empty = ParseOneDeviceWrapper(R"({"device": {"id": null, "max_flow_rate": null}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->device_id_base, "");
  EXPECT_TRUE(ParseOneDeviceWrapper("{}"));
}

TEST(DeviceRecordTest, SetIdsReadsDecimalTextOnly) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"42", 42}, {"x", 0}, {"", 0}, {"4 2", 0}, {"99999999999999999999", 0}, {"-3", -3}}) {
    DeviceRecord r;
    r.device_id_base = text;
    r.company_id_base = text;
    r.SetIds();
    EXPECT_EQ(r.device_id, want) << text;
    EXPECT_EQ(r.company_id, want) << text;
  }
}

TEST(NormalizeTest, MaxFlowsPerBatchCustomColumnsAndSampleRate) {
  struct Case {
    std::string key, value;
    std::string error;    // empty: accepted
    std::string warning;  // expected log line, if any
    std::string batch;    // max_flows_per_batch after Normalize
  };
  const Case cases[] = {
      {"max_flows_per_batch", R"("2000")", "", "", "2000"},
      {"max_flows_per_batch", R"("abc")", "",
       "ignoring non-integer MaxFlowsPerBatch, defaulting to 4000", ""},
      {"max_flows_per_batch", R"("0")", "",
       "ignoring invalid (i.e. <1) MaxFlowsPerBatch: 0, defaulting to 4000", ""},
      {"max_flows_per_batch", R"("-5")", "",
       "ignoring invalid (i.e. <1) MaxFlowsPerBatch: -5, defaulting to 4000", ""},
      {"custom_columns", R"("")", "5:edge-1:42 has no custom columns: \"\"", "", ""},
      {"custom_columns", R"(" \t\n")", "5:edge-1:42 has no custom columns: \" \\t\\n\"", "", ""},
      {"device_sample_rate", R"("")",
       "5:edge-1:42 has an invalid sample rate \"\" (want a whole number above 0)",
       "refusing device: 5:edge-1:42 has an invalid sample rate \"\" (want a whole number above 0)",
       ""},
      {"device_sample_rate", R"("0")",
       "5:edge-1:42 has an invalid sample rate \"0\" (want a whole number above 0)", "", ""},
      {"device_sample_rate", R"("-10")",
       "5:edge-1:42 has an invalid sample rate \"-10\" (want a whole number above 0)", "", ""},
      {"device_sample_rate", R"("1.5")",
       "5:edge-1:42 has an invalid sample rate \"1.5\" (want a whole number above 0)", "", ""},
      {"device_sample_rate", R"("ten")",
       "5:edge-1:42 has an invalid sample rate \"ten\" (want a whole number above 0)", "", ""},
      {"device_sample_rate", R"("1")", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    AgentDevice d = Device(With(c.key, c.value));
    util::RecordingLog log;
    auto st = d.Normalize(log);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
    if (!c.warning.empty()) {
      ASSERT_FALSE(log.lines.empty());
      EXPECT_EQ(log.lines[0].message, c.warning);
    }
    if (c.key == "max_flows_per_batch") {
      EXPECT_EQ(d.record().max_flows_per_batch, c.batch);
    }
  }
}

TEST(ServersUserinfoTest, SplitForTheCommandLineAndJoinedBack) {
  struct Case {
    const char* in;
    const char* servers;   // on the command line
    const char* userinfo;  // in the environment
  };
  const Case cases[] = {
      {"https://flow.example.com", "https://flow.example.com", ""},
      {"https://user:pa55@flow.example.com", "https://flow.example.com", "user:pa55"},
      {"https://tok3n@flow.example.com:8443/in?x=a@b", "https://flow.example.com:8443/in?x=a@b",
       "tok3n"},
      {"https://u:p%40ss@h1,https://u:p%40ss@h2", "https://h1,https://h2", "u:p%40ss"},
      {"http://localhost:20014", "http://localhost:20014", ""},
      {"", "", ""},
      {"flow.example.com", "flow.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const ServersSplit split = SplitServersUserinfo(c.in);
    EXPECT_EQ(split.servers, c.servers);
    EXPECT_EQ(split.userinfo, c.userinfo);
    EXPECT_EQ(JoinServersUserinfo(split.servers, split.userinfo), c.in);
  }
  // A URL that has its own user information keeps it.
  EXPECT_EQ(JoinServersUserinfo("https://me:mine@h,https://h2", "u:p"),
            "https://me:mine@h,https://u:p@h2");
}

// The -servers user information reaches a client through its environment: the command line (and
// so /proc/PID/cmdline) carries none, and an inherited value never replaces it.
TEST(CmdlineTest, ServersUserinfoGoesToTheEnvironment) {
  AgentConfig config = TestConfig();
  config.servers = "https://ingest:pa55w0rd@flow.example.com/chf";
  config.environment = [] {
    return std::vector<std::string>{"PATH=/usr/bin", "BV_SERVERS_USERINFO=inherited:x"};
  };
  AgentDevice d = Device(kRecord, config);
  auto spec = d.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
  ASSERT_TRUE(spec) << spec.error().What();
  EXPECT_THAT(spec->args, ::testing::Contains("-servers=https://flow.example.com/chf"));
  for (const auto& a : spec->args) EXPECT_THAT(a, Not(HasSubstr("pa55w0rd")));
  EXPECT_THAT(spec->envp,
              ElementsAre("TARVEX_API_TOKEN=s3cret-token", "PATH=/usr/bin",
                          "TARVEX_LOCAL_PROXY=", "BV_SERVERS_USERINFO=ingest:pa55w0rd"));
  for (const auto& a : spec->LoggableCommandLine()) EXPECT_THAT(a, Not(HasSubstr("pa55w0rd")));
  // The secret flags, masked in every log, are none of the client's arguments: their values go
  // to the environment as well.
  for (const auto& a : spec->args) {
    for (const auto& flag : util::SecretFlags()) EXPECT_THAT(a, Not(HasSubstr("-" + flag + "=")));
  }
}

TEST(CmdlineTest, FixedArgumentsAndEnvironment) {
  AgentDevice d = Device(kRecord);
  auto spec = d.Cmdline("10.0.0.5", 40012, "ignored", kProxyNetflowV5);
  ASSERT_TRUE(spec) << spec.error().What();
  EXPECT_EQ(spec->command, "/usr/bin/zyproxy");
  EXPECT_EQ(spec->client_id, "5:edge-1:42");
  EXPECT_EQ(spec->pid, 0);
  EXPECT_THAT(spec->args, ElementsAreArray<std::string>({
                              "-type=v5",
                              "-client_id=5:edge-1:42",
                              "-host=10.0.0.5",
                              "-port=40012",
                              "-geo=/geo.csv",
                              "-servers=https://flow.example.com",
                              "-metrics=none",
                              "-log_level=info",
                              "-tag_url=https://api.example.com/tags",
                              "-api=https://api.example.com/api/internal",
                              "-api_email=ops@example.com",
                              "-healthcheck=127.0.0.1",
                              "-num_http_send=5",
                              "-max=2000",
                              "-max_big=30",
                              "-exit_low_traffic=true",
                              "-sample_rate=100",
                              "-tls_cert_file=",
                              "-tls_key_file=",
                              "-tls_ca_file=",
                              "-mask_file=",
                              "-dns=",
                              "-rpki_cache=",
                              "-st_dialout_listener=",
                              "-sample_metric=1",
                              "-my_network=",
                              "-geo_small=false",
                              "-stdout=false",
                              "-syslog=false",
                              "-logstash=",
                              "-custom_cols=APP=3",
                          }));
  EXPECT_THAT(spec->envp, ElementsAre("TARVEX_API_TOKEN=s3cret-token", "PATH=/usr/bin", "LANG=C",
                                      "TARVEX_LOCAL_PROXY="));
  auto bad = d.Cmdline("h", 1, "", ProxyFlowType("netflow.v8"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid flow type: unsupported ProxyFlowType: netflow.v8");
}

// A proxy run by the host agent has the agent's id and e-mail in its environment; its clients
// must not inherit them, or each client would take itself for a capability too. Names that only
// begin alike are inherited as usual.
TEST(CmdlineTest, ClientsNeverInheritTheAgentIdentity) {
  AgentConfig config = TestConfig();
  config.environment = [] {
    return std::vector<std::string>{"TARVEX_AGENT_ID=a1",
                                    "PATH=/usr/bin",
                                    "TARVEX_API_EMAIL=agent@example.com",
                                    "TARVEX_AGENT_ID_FILE=/run/id",
                                    "TARVEX_API_EMAILS=x",
                                    "TARVEX_CAPABILITY_NAME=zyproxy",
                                    "TARVEX_AGENT_ID="};
  };
  AgentDevice d = Device(kRecord, config);
  auto spec = d.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
  ASSERT_TRUE(spec) << spec.error().What();
  EXPECT_THAT(spec->envp, ElementsAre("TARVEX_API_TOKEN=s3cret-token", "PATH=/usr/bin",
                                      "TARVEX_AGENT_ID_FILE=/run/id", "TARVEX_API_EMAILS=x",
                                      "TARVEX_CAPABILITY_NAME=zyproxy", "TARVEX_LOCAL_PROXY="));
}

// The arguments after the thirty fixed ones, for records and settings that switch them on.
TEST(CmdlineTest, ConditionalArguments) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::function<void(AgentConfig&)> config;
    std::vector<std::string> want;
  };
  const auto none = [](AgentConfig&) {};
  const Case cases[] = {
      {{{"snmp_max_repetitions", R"("07")"},
        {"snmp_timeout_seconds", R"("-3")"},
        {"snmp_retries", R"("0")"}},
       none,
       {"-snmp_max_repetitions=7", "-snmp_timeout_seconds=-3", "-custom_cols=APP=3"}},
      {{{"snmp_retries", R"("x")"}, {"max_interface_check", "250"}},
       none,
       {"-snmp_max_cycle=250", "-custom_cols=APP=3"}},
      {{},
       [](AgentConfig& c) {
         c.http_udr = "auto";
         c.tsdb_udr = "127.0.0.1:4242";
       },
       {"-http_udr=10.0.0.5:40012", "-tsdb_udr=127.0.0.1:4242", "-custom_cols=APP=3"}},
      {{},
       [](AgentConfig& c) { c.http_udr = "0.0.0.0:9000"; },
       {"-http_udr=0.0.0.0:9000", "-custom_cols=APP=3"}},
      {{{"extensible_columns", "null"}}, none, {"-custom_cols=APP=3", "-extensible_cols=null"}},
      {{{"extensible_columns", R"({"a": [2]})"}},
       none,
       {"-custom_cols=APP=3", R"(-extensible_cols={"a":[2]})"}},
      {{{"sflow_drop_egress", R"("TRUE")"},
        {"copy_interface_metadata_logical", R"("true")"},
        {"force_huawei_16bit_fix", R"("true ")"}},
       none,
       {"-custom_cols=APP=3", "-copy_interface_metadata_logical=true"}},
      {{{"sflow_drop_egress", R"("true")"},
        {"force_huawei_16bit_fix", R"("true")"},
        {"interface_metadata_comparison", R"("name")"},
        {"max_flows_per_batch", R"("2000")"},
        {"device_subtype", R"("router")"}},
       none,
       {"-custom_cols=APP=3", "-sflow_drop_egress=true", "-force_huawei_16bit_fix=true",
        "-interface_metadata_comparison=name", "-max_flows_per_batch=2000",
        "-device_subtype=router"}},
      {{{"device_snmp_community", R"("pub")"}, {"minimize_snmp", "true"}},
       none,
       {"-custom_cols=APP=3", "-snmp=10.1.1.1", "-snmp_ip=10.9.9.9", "-snmp_low=true"}},
      {{{"device_snmp_v3_conf", R"({"UserName": "u"})"}, {"device_snmp_ip", R"("")"}},
       [](AgentConfig& c) { c.proxy_snmp = ""; },
       {"-custom_cols=APP=3"}},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(kRecord);
    for (const auto& [k, v] : c.keys) j[k] = nlohmann::json::parse(v);
    AgentConfig config = TestConfig();
    c.config(config);
    AgentDevice d = Device(j.dump(), config);
    util::RecordingLog log;
    ASSERT_TRUE(d.Normalize(log));
    auto spec = d.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
    ASSERT_TRUE(spec) << spec.error().What();
    ASSERT_GE(spec->args.size(), 30u);
    EXPECT_EQ(spec->args[0], "-type=v9");
    EXPECT_EQ(spec->args[15], "-exit_low_traffic=true");
    std::vector<std::string> tail(spec->args.begin() + 30, spec->args.end());
    EXPECT_EQ(tail, c.want) << j.dump();
  }
}

class SnmpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("device_test_snmp." + std::to_string(::getpid()) + ".json"))
                .string();
    std::ofstream(path_) << R"({"devices": [{"device_id": 42, "snmp_comm": "", "snmp_ip": "",
                                              "minimize_snmp": true, "snmp_v3": "v3-file"}],
                              "devices_st": [{"device_id": 43, "config": "st-config"}]})";
    watcher_ = proxy::lookup::snmp::NewSNMPWatcher(path_, std::chrono::seconds(60), log_, clock_);
  }
  void TearDown() override {
    watcher_.reset();
    std::filesystem::remove(path_);
  }
  std::string path_;
  util::RecordingLog log_;
  kit::legacy::tick::FakeClock clock_;
  std::shared_ptr<proxy::lookup::snmp::SNMPWatcher> watcher_;
};

TEST_F(SnmpFileTest, FileRowsReplaceTheRecordsSettings) {
  AgentConfig config = TestConfig();
  config.watcher = watcher_;
  config.local_proxy = "http://proxy:3128";
  config.forked_pprof_host = "127.0.0.1";
  // The proxy's own environment holds stale values of the device settings and of the profiler.
  config.environment = [] {
    return std::vector<std::string>{"BV_SNMP_COMM=inherited", "PPROF_BIND_ADDR=0.0.0.0:6060",
                                    "TARVEX_LOCAL_PROXY=http://old:1", "BV_ST_V1=inherited-st",
                                    "HOME=/root"};
  };
  const std::string record = With("device_snmp_community", R"("rec-comm")");

  // A "devices" row, even with an empty community, replaces the record's community, address and
  // v3 settings.
  AgentDevice d42 = Device(record, config);
  auto spec = d42.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
  ASSERT_TRUE(spec);
  std::vector<std::string> tail(spec->args.begin() + 30, spec->args.end());
  EXPECT_THAT(tail, ElementsAre("-custom_cols=APP=3", "-snmp=10.1.1.1", "-snmp_low=true"));
  // The device's own values come after the inherited environment and replace it; an inherited
  // PPROF_BIND_ADDR never reaches the client.
  EXPECT_THAT(spec->envp, ElementsAre("TARVEX_API_TOKEN=s3cret-token", "BV_ST_V1=inherited-st",
                                      "HOME=/root", "TARVEX_LOCAL_PROXY=http://proxy:3128",
                                      "BV_SNMP_COMM=", "BV_SNMP_V3=v3-file",
                                      "PPROF_BIND_ADDR=127.0.0.1:40013"));

  // A "devices_st" row alone gives BV_ST_V1 and no SNMP entries.
  auto j = nlohmann::json::parse(record);
  j["id"] = "43";
  AgentDevice d43 = Device(j.dump(), config);
  spec = d43.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->args.size(), 31u);
  EXPECT_THAT(spec->envp, ElementsAre("TARVEX_API_TOKEN=s3cret-token", "BV_SNMP_COMM=inherited",
                                      "HOME=/root", "TARVEX_LOCAL_PROXY=http://proxy:3128",
                                      "BV_ST_V1=st-config", "PPROF_BIND_ADDR=127.0.0.1:40013"));

  // No row: the record's own settings, v3 as JSON.
  j["id"] = "44";
  j["device_snmp_v3_conf"] = {{"UserName", "u"},
                              {"AuthenticationProtocol", "SHA"},
                              {"AuthenticationPassphrase", "ap"},
                              {"ContextName", "ctx"}};
  AgentDevice d44 = Device(j.dump(), config);
  spec = d44.Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
  ASSERT_TRUE(spec);
  tail.assign(spec->args.begin() + 30, spec->args.end());
  EXPECT_THAT(tail, ElementsAre("-custom_cols=APP=3", "-snmp=10.1.1.1", "-snmp_ip=10.9.9.9"));
  EXPECT_THAT(
      spec->envp,
      ElementsAre(
          "TARVEX_API_TOKEN=s3cret-token", "BV_ST_V1=inherited-st", "HOME=/root",
          "TARVEX_LOCAL_PROXY=http://proxy:3128", "BV_SNMP_COMM=rec-comm",
          R"(BV_SNMP_V3={"UserName":"u","AuthenticationProtocol":"SHA","AuthenticationPassphrase":"ap","PrivacyProtocol":"","PrivacyPassphrase":"","ContextName":"ctx"})",
          "PPROF_BIND_ADDR=127.0.0.1:40013"));
  // No credential in the arguments or in the command line as logged.
  for (const auto* s : {&d42, &d43, &d44}) {
    auto sp = s->Cmdline("10.0.0.5", 40012, "", kProxyNetflowV9);
    for (const auto& a : sp->LoggableCommandLine()) {
      EXPECT_THAT(a, Not(HasSubstr("s3cret-token")));
      EXPECT_THAT(a, Not(HasSubstr("rec-comm")));
      EXPECT_THAT(a, Not(HasSubstr("v3-file")));
      EXPECT_THAT(a, Not(HasSubstr("st-config")));
    }
  }
}

TEST(ClientIdTest, NamesCannotChangeTheDeviceId) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"edge:99", "5:edge_99:42"},
           {std::string("edge\0:99", 8), "5:edge__99:42"},
           {"a\nb\x7f", "5:a_b_:42"},
           {"zyproxy-auto-2001:db8::1", "5:zyproxy-auto-2001_db8__1:42"},
           {"r\xc3\xa9seau", "5:r\xc3\xa9seau:42"},
       }) {
    auto j = nlohmann::json::parse(kRecord);
    j["device_name"] = name;
    AgentDevice d = Device(j.dump());
    auto spec = d.Cmdline("h", 1, "", kProxyNetflowV9);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->client_id, want);
    EXPECT_EQ(spec->args[1], "-client_id=" + want);
    auto parsed = common::util::ParseDeviceId(spec->client_id);
    ASSERT_TRUE(parsed) << parsed.error().What();
    EXPECT_EQ(parsed->device_id, 42u);
    EXPECT_EQ(parsed->company_id, 5);
  }
}

TEST(LaunchSpecHashTest, FingerprintFollowsTheSpecOnly) {
  auto hash = [](const std::string& json, AgentConfig config = TestConfig()) {
    auto h = Device(json, std::move(config)).LaunchSpecHash();
    EXPECT_TRUE(h) << h.error().What();
    return h.value_or("");
  };
  const std::string base = hash(kRecord);
  // SHA-256 of the arguments and sorted environment, each followed by a zero byte, computed
  // independently with Python's hashlib from the literal spec.
  EXPECT_EQ(base, "a9af2feeb53211399da1aa00e6296c896a13b914a14be1735ecb87340c916e83");
  EXPECT_EQ(hash(kRecord), base);
  EXPECT_EQ(hash(With("plan", R"({"id": 12})")), base);
  EXPECT_EQ(hash(With("downsampling_method", R"("other")")), base);
  EXPECT_EQ(hash(With("updated_date", R"("2027-01-01T00:00:00Z")")), base);
  EXPECT_EQ(hash(With("sending_ips", R"(["10.0.0.2"])")), base);
  EXPECT_NE(hash(With("device_name", R"("edge-2")")), base);
  EXPECT_NE(hash(With("max_flow_rate", "2001")), base);
  AgentConfig other_env = TestConfig();
  other_env.environment = [] { return std::vector<std::string>{"LANG=C", "PATH=/usr/bin"}; };
  EXPECT_EQ(hash(kRecord, other_env), base);  // order of the environment does not count
  other_env.environment = [] { return std::vector<std::string>{"LANG=C"}; };
  EXPECT_NE(hash(kRecord, other_env), base);
}

}  // namespace
}  // namespace zyproxy::lookup
