#include "pkg/zyproxy/capability/capability.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/zyproxy/capability/supervised_service.h"
#include "platform/prometheus/exposition.h"
#include "platform/zlog/writer.h"
#include "tarvex/zyagent/proxy/v202312/pprof.grpc.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.grpc.pb.h"
#include "tarvex/zyagent/v202312/supervised.grpc.pb.h"
#include "zyagent-capability/runtime.h"

namespace zyproxy::capability {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

struct Logged {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  Logger log{w, kit::v1::logger::Level::kDebug};
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : w->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<nlohmann::json> WithMessage(const std::string& m) const {
    std::vector<nlohmann::json> out;
    for (auto& j : Lines()) {
      if (j.value("m", "") == m) out.push_back(j);
    }
    return out;
  }
};

EnvFunc MapEnv(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(IsCapability, NeedsAllThreeValues) {
  const std::map<std::string, std::string> all{{"TARVEX_AGENT_ID", "a1"},
                                               {"TARVEX_API_EMAIL", "ops@example.com"},
                                               {"TARVEX_API_TOKEN", "t"}};
  EXPECT_TRUE(IsCapability(MapEnv(all)));
  for (const auto& [name, value] : all) {
    auto m = all;
    m[name] = "";
    EXPECT_FALSE(IsCapability(MapEnv(m))) << name << " empty";
    m.erase(name);
    EXPECT_FALSE(IsCapability(MapEnv(m))) << name << " unset";
  }
}

TEST(NewMetricsManager, LabelsFromTheAgentsEnvironment) {
  Logged lg;
  auto m = NewMetricsManager(lg.log, MapEnv({{"TARVEX_AGENT_ID", "a1"},
                                             {"TARVEX_COMPANY_ID", "1001"},
                                             {"TARVEX_CAPABILITY_NAME", "flowrelay"}}));
  auto families = m->Gatherer()->Gather();
  ASSERT_TRUE(families);
  std::string text = platform::prometheus::TextFormat(std::move(*families));
  EXPECT_THAT(text,
              HasSubstr("process_open_fds{agent_id=\"a1\",capability=\"flowrelay\","
                        "capability_version=\"\",company_id=\"1001\",service=\"flowrelay\"} "));
}

v202312::RuntimeConfig Config(std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> env) {
  v202312::RuntimeConfig rt;
  for (auto& a : args) rt.add_args(a);
  for (auto& [n, v] : env) {
    auto* e = rt.add_env();
    e->set_name(n);
    e->set_value(v);
  }
  rt.set_binary("/usr/bin/zyproxy");
  return rt;
}

// Every flag that holds a secret, in both of its forms, is masked where a reload logs the
// arguments and where the profiling service answers the command line.
TEST(SupervisedService, ReloadAndCmdlineMaskEverySecretFlag) {
  constexpr char kMarker[] = "M4rk3r-secret";
  for (const char* flag : {"api_pass", "api_token", "snmp_community", "snmp_v3", "st_v1"}) {
    SCOPED_TRACE(flag);
    const std::string eq = std::string("-") + flag + "=";
    const std::string bare = std::string("--") + flag;
    const std::vector<std::string> before = {eq + kMarker + "-1", bare, std::string(kMarker) + "-2",
                                             "-port=9995"};
    const std::vector<std::string> masked = {eq + "*****", bare, "*****", "-port=9995"};
    EXPECT_EQ(MaskCmdline(before), masked);

    Logged lg;
    std::vector<std::string> reasons;
    SupervisedService s([&](const std::string& r) { reasons.push_back(r); },
                        NewMetricsManager(lg.log, MapEnv({})), nullptr, lg.log, Config(before, {}));
    std::vector<std::string> after = before;
    after[0] = eq + kMarker + "-3";  // only the secret changed
    v202312::ReloadConfigRequest req;
    *req.mutable_runtime() = Config(after, {});
    v202312::ReloadConfigResponse resp;
    ::grpc::ServerContext ctx;
    ASSERT_TRUE(s.ReloadConfig(&ctx, &req, &resp).ok());
    EXPECT_EQ(reasons.size(), 1u);  // the comparison still sees the change
    auto line = lg.WithMessage("updated arg value at index");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["previous"], nlohmann::json(masked));
    EXPECT_EQ(line[0]["updated"], nlohmann::json(masked));
    EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr(kMarker)));
  }
}

TEST(SupervisedService, ReloadComparesArgumentsThenRelevantVariables) {
  const auto start =
      Config({"-api_token=s3cret", "-port=9995"}, {{"HOME", "/root"},
                                                   {"TARVEX_REGION", "US"},
                                                   {"TARVEX_API_TOKEN", "T0K3N-one"},
                                                   {"HTTPS_PROXY", "http://u:pw@proxy:3128"},
                                                   {"HTTP_PROXY", ""}});
  struct Case {
    const char* name;
    std::optional<v202312::RuntimeConfig> pushed;
    std::string want_line;  // "" for no change
    nlohmann::json want_fields;
  };
  const auto same_env =
      std::vector<std::pair<std::string, std::string>>{{"TARVEX_REGION", "US"},
                                                       {"TARVEX_API_TOKEN", "T0K3N-one"},
                                                       {"HTTPS_PROXY", "http://u:pw@proxy:3128"},
                                                       {"HTTP_PROXY", ""}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra,
                  std::vector<std::string> drop = {}) {
    auto env = same_env;
    std::erase_if(
        env, [&](auto& e) { return std::find(drop.begin(), drop.end(), e.first) != drop.end(); });
    env.insert(env.end(), extra.begin(), extra.end());
    return Config({"-api_token=s3cret", "-port=9995"}, env);
  };
  const Case cases[] = {
      {"same, with other variables and a lower-case https_proxy",
       with({{"https_proxy", "http://other:1"}, {"PATH", "/bin"}, {"HOME", "/home"}}),
       "",
       {}},
      {"region changed",
       with({{"TARVEX_REGION", "EU"}}, {"TARVEX_REGION"}),
       "environment variable updated",
       {{"var_name", "TARVEX_REGION"}, {"startup_value", "US"}, {"updated_value", "EU"}}},
      {"a later entry of the same name wins",
       with({{"TARVEX_REGION", "US"}, {"TARVEX_REGION", "EU"}}),
       "environment variable updated",
       {{"var_name", "TARVEX_REGION"}, {"updated_value", "EU"}}},
      {"token changed, both values masked",
       with({{"TARVEX_API_TOKEN", "T0K3N-two"}}, {"TARVEX_API_TOKEN"}),
       "environment variable updated",
       {{"var_name", "TARVEX_API_TOKEN"}, {"startup_value", "*****"}, {"updated_value", "*****"}}},
      {"proxy password masked",
       with({{"HTTPS_PROXY", "http://u:pw2@proxy:3128"}}, {"HTTPS_PROXY"}),
       "environment variable updated",
       {{"startup_value", "http://u:*****@proxy:3128"},
        {"updated_value", "http://u:*****@proxy:3128"}}},
      {"an empty value missing counts as removed",
       with({}, {"HTTP_PROXY"}),
       "environment variable removed",
       {{"var_name", "HTTP_PROXY"}, {"var_value", ""}}},
      {"a relevant variable added",
       with({{"TARVEX_API_EMAIL", "ops@example.com"}}),
       "environment variable added",
       {{"var_name", "TARVEX_API_EMAIL"}, {"var_value", "ops@example.com"}}},
      {"no runtime at all",
       std::nullopt,
       "args added or deleted",
       {{"previous", {"-api_token=*****", "-port=9995"}}, {"updated", nlohmann::json::array()}}},
      {"an argument changed",
       Config({"-api_token=other", "-port=9996"}, same_env),
       "updated arg value at index",
       {{"arg_index", 0},
        {"previous", {"-api_token=*****", "-port=9995"}},
        {"updated", {"-api_token=*****", "-port=9996"}}}},
  };
  for (const auto& tc : cases) {
    Logged lg;
    std::vector<std::string> reasons;
    SupervisedService s([&](const std::string& r) { reasons.push_back(r); },
                        NewMetricsManager(lg.log, MapEnv({})), nullptr, lg.log, start);
    v202312::ReloadConfigRequest req;
    if (tc.pushed) *req.mutable_runtime() = *tc.pushed;
    v202312::ReloadConfigResponse resp;
    ::grpc::ServerContext ctx;
    ASSERT_TRUE(s.ReloadConfig(&ctx, &req, &resp).ok()) << tc.name;
    EXPECT_EQ(resp.ByteSizeLong(), 0u) << tc.name;
    std::vector<std::string> msgs;
    for (auto& j : lg.Lines()) msgs.push_back(j.value("m", ""));
    if (tc.want_line.empty()) {
      EXPECT_TRUE(reasons.empty()) << tc.name;
      EXPECT_THAT(msgs, Contains("found zero relevant updates in reload config request"))
          << tc.name;
      continue;
    }
    EXPECT_EQ(reasons, std::vector<std::string>{"updated capability config"}) << tc.name;
    EXPECT_THAT(msgs, Contains("found updates in reload config request")) << tc.name;
    auto lines = lg.WithMessage(tc.want_line);
    ASSERT_EQ(lines.size(), 1u) << tc.name;
    for (const auto& [k, v] : tc.want_fields.items()) {
      EXPECT_EQ(lines[0][k], v) << tc.name << " " << k;
    }
    EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr("s3cret"))) << tc.name;
    EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr("T0K3N"))) << tc.name;
    EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr(":pw"))) << tc.name;
  }
}

// The server end to end on its socket: the start record, the served operations, and the stop.
TEST(RunServer, ServesTheSupervisedServiceUntilStopped) {
  std::vector<std::string> argv{"zyproxy", "-api_token=s3cret", "--api_token", "s3cret", "-x=1"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  char env0[] = "TARVEX_REGION=US";
  char* envp[] = {env0, nullptr};
  zyagent_capability::InitRuntimeConfig(static_cast<int>(cargv.size()), cargv.data(), envp);

  auto dir =
      std::filesystem::temp_directory_path() / ("capability_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "cap.sock").string();
  Logged lg;
  auto env = MapEnv({{"TARVEX_CAPABILITY_NAME", "flowrelay"},
                     {"TARVEX_AGENT_ID", "a1"},
                     {"TARVEX_API_TOKEN", "t0ken"},
                     {"HTTP_PROXY", "http://user:pw@proxy:3128"}});
  auto manager = NewMetricsManager(lg.log, env);
  std::vector<std::string> reasons;
  std::mutex mu;
  zyagent_capability::ServerOptions o;
  o.socket_path = path;
  std::stop_source stop;
  std::jthread t([&] {
    RunServer(
        stop.get_token(),
        [&](const std::string& r) {
          std::lock_guard lock(mu);
          reasons.push_back(r);
        },
        manager, lg.log, o, env);
  });

  auto stub = v202312::SupervisedService::NewStub(
      ::grpc::CreateChannel("unix:" + path, ::grpc::InsecureChannelCredentials()));
  auto call_ctx = [](::grpc::ClientContext& c) {
    c.set_wait_for_ready(true);
    c.set_deadline(std::chrono::system_clock::now() + 60s);
  };
  {
    ::grpc::ClientContext c;
    call_ctx(c);
    v202312::CapabilityStateResponse resp;
    auto st = stub->CapabilityState(&c, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.state().status(), v202312::CapabilityState::HEALTH_OK);
    EXPECT_EQ(resp.state().metadata().fields().at("version").struct_value().fields().size(), 10u);
  }
  {
    ::grpc::ClientContext c;
    call_ctx(c);
    v202312::GatherMetricsResponse resp;
    ASSERT_TRUE(stub->GatherMetrics(&c, {}, &resp).ok());
    EXPECT_GT(resp.metrics_size(), 0);
  }
  {
    ::grpc::ClientContext c;
    call_ctx(c);
    v202312::ReloadConfigRequest req;
    *req.mutable_runtime() = zyagent_capability::InitialRuntimeConfig();
    v202312::ReloadConfigResponse resp;
    ASSERT_TRUE(stub->ReloadConfig(&c, req, &resp).ok());
  }
  {
    ::grpc::ClientContext c;
    call_ctx(c);
    v202312::ReloadConfigBundleResponse resp;
    auto st = stub->ReloadConfigBundle(&c, {}, &resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "not implemented");
  }
  // The test and the profiling service on the same socket.
  auto channel = ::grpc::CreateChannel("unix:" + path, ::grpc::InsecureChannelCredentials());
  {
    namespace proxypb = ::tarvex::zyagent::proxy::v202312;
    ::grpc::ClientContext c;
    call_ctx(c);
    proxypb::EchoRequest req;
    req.set_message("hello");
    proxypb::EchoResponse resp;
    auto st = proxypb::ZydummyService::NewStub(channel)->Echo(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.message(), "hello");
  }
  {
    using namespace std::string_literals;
    namespace proxypb = ::tarvex::zyagent::proxy::v202312;
    ::grpc::ClientContext c;
    call_ctx(c);
    proxypb::CmdlineResponse resp;
    auto st = proxypb::PprofService::NewStub(channel)->Cmdline(&c, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.command(), "zyproxy\0-api_token=*****\0--api_token\0*****\0-x=1"s);
  }
  stop.request_stop();
  t.join();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(reasons.empty());
  auto start = lg.WithMessage("starting capability server");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["token"], "*****");
  EXPECT_EQ(start[0]["capability"], "flowrelay");
  EXPECT_EQ(start[0]["HTTP_PROXY"], "http://user:*****@proxy:3128");
  EXPECT_EQ(start[0]["args"], (nlohmann::json{"-api_token=*****", "--api_token", "*****", "-x=1"}));
  EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(lg.w->Text(), ::testing::Not(HasSubstr("t0ken")));
  EXPECT_EQ(lg.WithMessage("found zero relevant updates in reload config request").size(), 1u);
  auto bundle = lg.WithMessage("received reload config bundle");
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(bundle[0]["l"], "error");
  EXPECT_TRUE(lg.WithMessage("capability server exited with error").empty());
}

}  // namespace
}  // namespace zyproxy::capability
