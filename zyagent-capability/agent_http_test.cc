#include "zyagent-capability/agent_http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/zlog/writer.h"
#include "test/fakes/fake_service.h"
#include "zyagent-capability/testing_net.h"

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;
namespace http = common::tx::http;
using test::fakes::FakeService;

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        setenv(k, v, 1);
      } else {
        unsetenv(k);
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lines of the process-wide logger while it lives.
class CapturedDefault {
 public:
  CapturedDefault() : old_(*kit::v1::logger::Default()) {
    platform::zlog::SetDefault(kit::v1::logger::Logger(out_));
  }
  ~CapturedDefault() { platform::zlog::SetDefault(old_); }
  std::string Text() const { return out_->Text(); }

 private:
  std::shared_ptr<platform::zlog::StringWriter> out_ =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger old_;
};

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zy_agent_httpXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int CountCerts(const std::string& pem) {
  int n = 0;
  for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1)) {
    ++n;
  }
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(UserAgent, FromTheCapabilityEnvironment) {
  struct Case {
    const char *name, *version, *company, *agent;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zyproxy", "v1.2.3", "42", "a1", {}, "zyproxy/v1.2.3 (linux; amd64; company_id:42; agent_id:a1)"},
      {nullptr, nullptr, nullptr, nullptr, {}, "capability/v0.0.0 (linux; amd64)"},
      {"", "", "", "", {}, "capability/v0.0.0 (linux; amd64)"},
      {nullptr, nullptr, nullptr, "a9", {}, "capability/v0.0.0 (linux; amd64; agent_id:a9)"},
      {"n", nullptr, "7", nullptr, {"x", "y z"}, "n/v0.0.0 (linux; amd64; x; y z; company_id:7)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"TARVEX_CAPABILITY_NAME", c.name},
                   {"TARVEX_CAPABILITY_VERSION", c.version},
                   {"TARVEX_COMPANY_ID", c.company},
                   {"TARVEX_AGENT_ID", c.agent}});
    EXPECT_EQ(UserAgent(c.extra), c.want);
  }
}

TEST(CertificatePool, SystemRootsPlusTheSharedCa) {
  TempDir dir;
  auto files = test::fakes::MakeTlsFiles(dir.path, {"api.test"}, {});
  ASSERT_TRUE(files) << files.error().What();
  const int roots = CountCerts(ReadAll(X509_get_default_cert_file()));
  ASSERT_GT(roots, 0) << "no system roots";
  TempDir shared, empty;
  {
    // One good certificate and one block that does not parse.
    std::ofstream ca(shared.path + "/ca.crt");
    ca << ReadAll(files->ca_cert)
       << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  }
  struct Case {
    const char* path;
    std::optional<int> certs;
    bool logged;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {empty.path.c_str(), std::nullopt, true},
      {shared.path.c_str(), roots + 1, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"TARVEX_AGENT_SHARED_CONFIG_PATH", c.path}});
    CapturedDefault log;
    auto pool = SetupCertificatePoolFromSharedConfig();
    const std::string label = c.path ? c.path : "(unset)";
    ASSERT_EQ(pool.has_value(), c.certs.has_value()) << label;
    if (pool) {
      EXPECT_EQ(CountCerts(*pool), *c.certs) << label;
    }
    EXPECT_EQ(log.Text().find("\"l\":\"error\"") != std::string::npos &&
                  log.Text().find("\"m\":\"read file err\"") != std::string::npos,
              c.logged)
        << label << ": " << log.Text();
  }
}

// The web API stand-in over https on 127.0.0.2 with a certificate for api.test from our CA, and a
// private reliable dialer whose resolver never answers: api.test is reached only through the map.
class AgentTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = test::fakes::MakeTlsFiles(certs_.path, {"api.test"}, {"127.0.0.1"});
    ASSERT_TRUE(files) << files.error().What();
    files_ = *files;
    std::filesystem::copy_file(files_.ca_cert, shared_.path + "/ca.crt");
    nlohmann::json script = {
        {"routes",
         {{{"method", "GET"}, {"path", "/api/internal/zyproxy"}, {"responses", {{{"status", 200}, {"body", "ok"}}}}}}}};
    auto api = FakeService::Start(FakeService::Kind::kWebApi, script,
                                  {"127.0.0.2", files_.cert, files_.key});
    ASSERT_TRUE(api) << api.error().What();
    api_ = std::move(*api);
    ReliableHostMapConfig c;
    c.delay = 0ms;
    ReliableHostMapOptions o;
    o.config = c;
    rhm_ = std::make_unique<ReliableHostMap>(
        "tarvex", ParseHostMap("api.test:127.0.0.2"), false,
        kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>()), o);
    PlainDialerOptions po;
    po.resolver = std::make_shared<DnsResolver>(silent_.Server());
    dialer_ = std::make_unique<ReliableDialer>(std::make_shared<PlainDialer>(po), rhm_.get());
  }

  // The agent client's settings with our dialer in place of the process-wide one.
  http::TransportOptions Options() {
    http::TransportOptions o = NewUserAgentRoundTripper(UserAgent(), false, OptimalHTTPTransportOptions());
    ReliableDialer* d = dialer_.get();
    o.dial = [d](const std::string& hp, std::stop_token stop,
                 std::chrono::milliseconds limit) -> platform::Result<int> {
      auto [ctx, cancel] =
          platform::context::Context::Background().WithStopToken(stop).WithTimeout(limit);
      auto fd = d->DialContext(ctx, "tcp", hp);
      cancel();
      if (!fd) return platform::Fail(fd.error());
      return fd->Release();
    };
    return o;
  }

  std::string Url() const {
    return "https://api.test:" + std::to_string(api_->port()) + "/api/internal/zyproxy";
  }

  TempDir certs_, shared_;
  test::fakes::TlsFiles files_;
  testing::SilentDns silent_;
  std::unique_ptr<FakeService> api_;
  std::unique_ptr<ReliableHostMap> rhm_;
  std::unique_ptr<ReliableDialer> dialer_;
};

TEST_F(AgentTransportTest, MappedHostWithTheSharedCaAndTheCapabilityUserAgent) {
  ScopedEnv env({{"TARVEX_CAPABILITY_NAME", "zyproxy"},
                 {"TARVEX_CAPABILITY_VERSION", "v1.2.3"},
                 {"TARVEX_COMPANY_ID", "42"},
                 {"TARVEX_AGENT_ID", "a1"},
                 {"TARVEX_AGENT_SHARED_CONFIG_PATH", shared_.path.c_str()},
                 {"HTTPS_PROXY", nullptr},
                 {"https_proxy", nullptr}});
  http::RoundTripper rt(Options());
  http::Request plain;
  plain.url = Url();
  http::Request own = plain;
  own.AddHeader("User-Agent", "mine/1");
  for (const http::Request* r : {&plain, &own}) {
    auto resp = rt.RoundTrip(*r);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_FALSE(plain.Header("User-Agent"));  // the caller's request is left as it was
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "zyproxy/v1.2.3 (linux; amd64; company_id:42; agent_id:a1)");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "mine/1");
  EXPECT_EQ(reqs[0].Header("Host"), "api.test:" + std::to_string(api_->port()));
}

TEST_F(AgentTransportTest, WithoutTheSharedCaTheSystemRootsRejectTheServer) {
  TempDir nothing;
  ScopedEnv env({{"TARVEX_AGENT_SHARED_CONFIG_PATH", nothing.path.c_str()},
                 {"HTTPS_PROXY", nullptr},
                 {"https_proxy", nullptr}});
  CapturedDefault log;
  http::RoundTripper rt(Options());
  EXPECT_NE(log.Text().find("read file err"), std::string::npos);
  http::Request r;
  r.url = Url();
  auto resp = rt.RoundTrip(r);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().What().find("certificate"), std::string::npos) << resp.error().What();
  EXPECT_TRUE(api_->Requests().empty());
}

// A process started in a mount namespace of its own, with `hosts` in place of /etc/hosts.
pid_t StartWithHosts(const std::string& hosts, const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const std::string script = "mount --bind " + hosts + " /etc/hosts && exec " + command;
    execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
          script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool WaitPort(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int FreePort() {
  testing::Listener l("127.0.0.1", 0);
  return l.port();
}

TEST_F(AgentTransportTest, HttpsProxyFromTheEnvironmentWithCredentials) {
  TempDir dir;
  const int port = FreePort();
  const std::string log_file = dir.path + "/tinyproxy.log";
  {
    std::ofstream conf(dir.path + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_file
         << "\"\nLogLevel Info\nMaxClients 20\nBasicAuth zyuser s3cr3t\n";
    std::ofstream hosts(dir.path + "/hosts");
    hosts << "127.0.0.1 localhost\n127.0.0.2 api.test\n";
  }
  const pid_t pid =
      StartWithHosts(dir.path + "/hosts", "/usr/bin/tinyproxy -d -c " + dir.path + "/tinyproxy.conf");
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  ASSERT_TRUE(WaitPort(port, 10s)) << "tinyproxy did not start";
  const std::string proxy = "http://zyuser:s3cr3t@127.0.0.1:" + std::to_string(port);
  ScopedEnv env({{"TARVEX_AGENT_SHARED_CONFIG_PATH", shared_.path.c_str()},
                 {"HTTPS_PROXY", proxy.c_str()},
                 {"NO_PROXY", nullptr},
                 {"no_proxy", nullptr}});
  http::RoundTripper rt(Options());
  http::Request r;
  r.url = Url();
  auto resp = rt.RoundTrip(r);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(api_->Requests().size(), 1u);
  EXPECT_NE(ReadAll(log_file).find("CONNECT api.test:" + std::to_string(api_->port())),
            std::string::npos)
      << ReadAll(log_file);

  // Wrong credentials: the proxy refuses, and the error shows no password.
  const std::string bad = "http://zyuser:wrong@127.0.0.1:" + std::to_string(port);
  ScopedEnv env2({{"HTTPS_PROXY", bad.c_str()}});
  http::RoundTripper rt2(Options());
  auto refused = rt2.RoundTrip(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What().find("wrong"), std::string::npos) << refused.error().What();
}

TEST(FipsMode, PinsTlsOneTwo) {
  TempDir dir;
  auto files = test::fakes::MakeTlsFiles(dir.path, {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(files) << files.error().What();
  TempDir shared;
  std::filesystem::copy_file(files->ca_cert, shared.path + "/ca.crt");
  const int port = FreePort();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-www", "-tls1_3", "-accept",
          accept.c_str(), "-cert", files->cert.c_str(), "-key", files->key.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  ASSERT_TRUE(WaitPort(port, 10s)) << "openssl s_server did not start";
  ScopedEnv env({{"TARVEX_AGENT_SHARED_CONFIG_PATH", shared.path.c_str()},
                 {"HTTPS_PROXY", nullptr},
                 {"https_proxy", nullptr}});
  http::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (bool fips : {true, false}) {
    SetFipsEnabledForTesting(fips);
    http::RoundTripper rt(OptimalHTTPTransportOptions());
    EXPECT_EQ(rt.options().tls12_only, fips);
    auto resp = rt.RoundTrip(r);
    if (fips) {
      EXPECT_FALSE(resp) << "a TLS 1.3-only server answered in FIPS mode";
    } else {
      ASSERT_TRUE(resp) << resp.error().What();
      EXPECT_EQ(resp->status, 200);
    }
  }
  SetFipsEnabledForTesting(std::nullopt);
}

}  // namespace
}  // namespace zyagent_capability
