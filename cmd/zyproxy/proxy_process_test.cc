// The proxy run as the real program against the web-API stand-in on loopback: its stop on a
// signal while the web API hangs, and the command line it shows.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zyproxy/program_process.h"
#include "test/fakes/fake_service.h"

namespace cmd::zyproxy {
namespace {

using namespace std::chrono_literals;
using test::fakes::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// One datagram to 127.0.0.1:port from the loopback address 127.0.0.<source>.
void SendFrom(int source, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(source));
  bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char data[] = "\x00\x05\x00\x00";
  sendto(s, data, sizeof data - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

// A web API that answers the proxy's identity but never the lookup of a source, and a burst of
// new sources on top: each signal ends the proxy within its 30 s bound, with the code of an
// orderly stop.
TEST(ProxyProcessTest, SignalEndsTheProxyWhileTheWebApiHangs) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    auto api = FakeService::Start(
        FakeService::Kind::kWebApi,
        {{"identity",
          {{"company_id", "5"}, {"zyproxy_device_name", "px"}, {"zyproxy_device_id", "9"}}},
         {"routes",
          {{{"method", "GET"},
            {"path", "/api/internal/device/*"},
            {"responses", {{{"status", 200}, {"body", "{}"}, {"delay_ms", 120000}}}}}}}});
    ASSERT_TRUE(api) << api.error().What();
    const int port = FreeUdpPort();
    ProgramProcess proxy({"-host=127.0.0.1", "-port=" + std::to_string(port), "-healthcheck=off",
                          "-api=" + (*api)->BaseUrl() + "/api/internal",
                          "-servers=http://127.0.0.1:9", "-api_email=ops@example.com",
                          "-api_token=tok", "-logstash=DISABLE", "-metrics=none", "-stdout"});
    ASSERT_TRUE(proxy.WaitForLog("Zyproxy Proxy Ready to go", 20s)) << proxy.Log();
    auto asked = [&] {
      for (const auto& r : (*api)->Requests()) {
        if (r.path.find("/device/") != std::string::npos) return true;
      }
      return false;
    };
    // Datagrams until a lookup hangs in the web API; then a burst from 200 more sources.
    ASSERT_TRUE(Eventually(
        [&] {
          SendFrom(1, port);
          return asked();
        },
        20s))
        << proxy.Log();
    for (int round = 0; round < 5; ++round) {
      for (int source = 2; source <= 201; ++source) SendFrom(source, port);
    }
    proxy.Signal(signo);
    const int code = proxy.Wait(40s);
    EXPECT_EQ(code, 0) << proxy.Log();
    EXPECT_THAT(proxy.Log(), HasSubstr("proxy process shutting down"));
  }
}

// The token and the password of the servers' URL, given on the command line, are gone from the
// command line that /proc shows once the proxy runs; the masks stand in their place.
TEST(ProxyProcessTest, CommandLineShowsNoSecret) {
  auto api = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"identity",
        {{"company_id", "5"}, {"zyproxy_device_name", "px"}, {"zyproxy_device_id", "9"}}}});
  ASSERT_TRUE(api) << api.error().What();
  ProgramProcess proxy({"-host=127.0.0.1", "-port=" + std::to_string(FreeUdpPort()),
                        "-healthcheck=off", "-api=" + (*api)->BaseUrl() + "/api/internal",
                        "-servers=http://user:pw-5ecr3t@127.0.0.1:9", "-api_email=ops@example.com",
                        "-api_token=tok-5ecr3t", "-logstash=DISABLE", "-metrics=none", "-stdout"});
  ASSERT_TRUE(proxy.WaitForLog("Zyproxy Proxy Ready to go", 20s)) << proxy.Log();
  const std::string cmdline = proxy.Cmdline();
  EXPECT_THAT(cmdline, HasSubstr("-api_token=*****"));
  EXPECT_THAT(cmdline, HasSubstr("-servers=http://*****@127.0.0.1:9"));
  EXPECT_THAT(cmdline, HasSubstr("-api_email=ops@example.com"));
  EXPECT_THAT(cmdline, Not(HasSubstr("5ecr3t")));
}

}  // namespace
}  // namespace cmd::zyproxy
