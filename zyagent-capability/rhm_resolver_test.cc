/*
 * Checks the path from a target's text to the addresses gRPC dials: splitting host and port,
 * choosing between map and dns, repeating reports to a sink, and the scheme table behind
 * GrpcTarget. A small map with a fixed address order and a recording sink serve as fixtures. The
 * registration test changes process-wide state, so it sets the environment first and ends by
 * registering a builder without a map.
 */
#include "zyagent-capability/rhm_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "platform/zlog/writer.h"

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;

// Updates can arrive from a resolver's refresh while the test thread reads, hence the lock. The
// builder gets a raw pointer, so the sink is declared before the resolver and outlives it.
struct RecordingSink final : AddressSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> updates;
  platform::Status UpdateState(std::vector<std::string> a) override {
    std::lock_guard lock(mu);
    updates.push_back(std::move(a));
    cv.notify_all();
    return platform::Ok();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return updates.size();
  }
  // Reports recorded before the call count too; false means the limit passed with fewer than n.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return updates.size() >= n; });
  }
};

// The one-hour default keeps a refresh from coming due during a test, so a new resolver has
// reported exactly once.
std::unique_ptr<ReliableHostMap> Map(bool enabled, std::chrono::nanoseconds interval = 1h) {
  ReliableHostMapConfig c;
  c.enabled = enabled;
  c.refresh_interval = interval;
  ReliableHostMapOptions o;
  o.config = c;
  o.random = [](size_t) { return 0; };  // stored order
  // localhost is mapped because a target with an empty host, such as ":9", resolves under that
  // name.
  HostMap m = ParseHostMap("a.test:127.0.0.2,127.0.0.3,::1;localhost:127.0.0.7");
  return std::make_unique<ReliableHostMap>(
      "tarvex", std::move(m), false,
      kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>()), o);
}

TEST(ParseTarget, EndpointsAndTheirErrors) {
  struct Case {
    std::string target;
    std::string host, port, error;
  };
  const std::vector<Case> cases = {
      {"trvx:///a.test", "a.test", "443", ""},
      {"trvx:///a.test:8443", "a.test", "8443", ""},
      {"trvx:a.test:9", "a.test", "9", ""},
      {"trvx:///127.0.0.1", "127.0.0.1", "443", ""},
      {"trvx:///::1", "::1", "443", ""},
      {"trvx:///[::1]", "::1", "443", ""},
      {"trvx:///[::1]:80", "::1", "80", ""},
      {"trvx:///:9", "localhost", "9", ""},
      {"trvx:///a.test:", "", "", "address ends with ':'"},
      {"trvx:///", "", "", "missing address"},
      {"trvx://auth", "", "", "missing address"},
      {"trvx:///a:b:c", "", "", "invalid target address a:b:c, error info: "},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(ParseResolverTarget(c.target), "443");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().What();
      EXPECT_EQ(got->first, c.host) << c.target;
      EXPECT_EQ(got->second, c.port) << c.target;
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_TRUE(got.error().What().starts_with(c.error)) << c.target << ": " << got.error().What();
    }
  }
}

TEST(ReliableHostMapResolverBuilder, BuildsFromTheMapOrHandsToDns) {
  auto enabled = Map(true);
  auto disabled = Map(false);
  struct Case {
    ReliableHostMap* rhm;
    std::string target;
    std::string kind;  // "" for an error
    std::vector<std::string> first;
    std::string error;
  };
  const std::vector<Case> cases = {
      {enabled.get(), "trvx:///a.test", "reliable",
       {"127.0.0.2:443", "127.0.0.3:443", "[::1]:443"}, ""},
      {enabled.get(), "trvx:///a.test:8443", "reliable",
       {"127.0.0.2:8443", "127.0.0.3:8443", "[::1]:8443"}, ""},
      {enabled.get(), "trvx:///:9", "reliable", {"127.0.0.7:9"}, ""},
      {enabled.get(), "trvx:///b.test:1", "dns", {}, ""},
      {disabled.get(), "trvx:///a.test", "dns", {}, ""},
      {enabled.get(), "trvx:///a.test:", "", {}, "failed to parse target: address ends with ':'"},
      {enabled.get(), "trvx:///", "", {}, "failed to parse target: missing address"},
      {nullptr, "trvx:///a.test", "", {}, "reliable host map is not initialized"},
  };
  for (const auto& c : cases) {
    ReliableHostMapResolverBuilder b(c.rhm, "trvx");
    EXPECT_EQ(b.Scheme(), "trvx");
    RecordingSink sink;
    auto r = b.Build(ParseResolverTarget(c.target), &sink);
    if (c.kind.empty()) {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().What(), c.error) << c.target;
      continue;
    }
    ASSERT_TRUE(r) << c.target << ": " << r.error().What();
    EXPECT_EQ((*r)->Kind(), c.kind) << c.target;
    if (c.kind == "reliable") {
      // Resolved once before Build returned.
      ASSERT_EQ(sink.Count(), 1u) << c.target;
      EXPECT_EQ(sink.updates[0], c.first) << c.target;
    }
    (*r)->Close();
  }
}

TEST(ReliableHostMapResolver, ReportsEveryIntervalUntilClosed) {
  auto rhm = Map(true, 20ms);
  ReliableHostMapResolverBuilder b(rhm.get(), "trvx");
  RecordingSink sink;
  auto r = b.Build(ParseResolverTarget("trvx:///a.test"), &sink);
  ASSERT_TRUE(r);
  // One report comes from Build and the others from the 20 ms refresh, as ResolveNow has not been
  // called yet.
  ASSERT_TRUE(sink.WaitFor(3, 5s));
  (*r)->ResolveNow();
  (*r)->Close();
  // Taken after Close, so the count includes the last permitted report; neither the ResolveNow
  // below nor a refresh may raise it.
  const size_t after_close = sink.Count();
  (*r)->ResolveNow();
  std::this_thread::sleep_for(60ms);  // three intervals: a running watch would report
  EXPECT_EQ(sink.Count(), after_close);
}

TEST(ResolverRegistration, TrvxOnlyWhenRegistered) {
  // The process start of a test binary: the variable is unset.
  unsetenv("TARVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER");
  // Both values are the opposite of their defaults, to show that neither causes a registration.
  setenv("TARVEX_RELIABLE_DNS_GRPC_OVERRIDE", "false", 1);
  setenv("TARVEX_RELIABLE_DNS_GRPC_OVERRIDE_GLOBAL", "true", 1);
  InitReliableResolverRegistration();
  EXPECT_EQ(LookupResolver("trvx"), nullptr);
  ASSERT_NE(LookupResolver("dns"), nullptr);
  EXPECT_FALSE(GrpcTarget("trvx:///a.test"));

  auto rhm = Map(true);
  RegisterReliableHostMapResolver(rhm.get(), "trvx");
  ASSERT_NE(LookupResolver("trvx"), nullptr);
  struct Case {
    std::string target, want;
  };
  // a.test also has ::1, which an "ipv4:" target cannot carry, so it is left out. A target that is
  // already dns comes back without a default port.
  const std::vector<Case> cases = {
      {"trvx:///a.test", "ipv4:127.0.0.2:443,127.0.0.3:443"},
      {"trvx:///a.test:8443", "ipv4:127.0.0.2:8443,127.0.0.3:8443"},
      {"trvx:///other.test:5", "dns:///other.test:5"},
      {"dns:///x.test", "dns:///x.test"},
  };
  for (const auto& c : cases) {
    auto got = GrpcTarget(c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  auto v6only = std::make_unique<ReliableHostMap>(
      "t", ParseHostMap("six.test:::1,2001:db8::5"), false, kit::v1::logger::Logger(),
      ReliableHostMapOptions{nullptr, [](size_t) { return 0; }, ReliableHostMapConfig{}});
  RegisterReliableHostMapResolver(v6only.get(), "trvx");
  EXPECT_EQ(GrpcTarget("trvx:///six.test"), "ipv6:[::1]:443,[2001:db8::5]:443");
  RegisterReliableHostMapResolver(nullptr, "trvx");  // the maps end with this test
}

}  // namespace
}  // namespace zyagent_capability
