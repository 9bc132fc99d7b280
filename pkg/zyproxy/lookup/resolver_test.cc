#include "pkg/zyproxy/lookup/resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "test/fakes/dnsmasq.h"

namespace zyproxy::lookup {
namespace {

using namespace std::chrono_literals;

// With the descriptor limit raised, the resolver's sockets may be numbered past select(2)'s
// ceiling of 1,024; a lookup then still waits on them and gets its answer.
TEST(ResolverTest, LookupWithSocketsNumberedAboveOneThousandTwentyFour) {
  auto dns = ::test::fakes::Dnsmasq::Start({"--ptr-record=9.0.0.127.in-addr.arpa,edge.example."});
  ASSERT_NE(dns, nullptr);
  auto resolver = NewServerResolver(dns->Server());
  ASSERT_TRUE(resolver) << resolver.error().What();
  // dnsmasq answers (a bounded wait for it to come up).
  bool up = false;
  for (int i = 0; i < 20 && !up; ++i)
    up = (*resolver)->LookupAddr({}, "127.0.0.9", 500ms).has_value();
  ASSERT_TRUE(up);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, 2048u) << "the hard limit leaves no room above 1,024";
  rlimit raised = saved;
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Every descriptor below 1,100 is taken, so the resolver's next socket is numbered above.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  const bool above = !fillers.empty() && fillers.back() >= 1100;
  auto names = (*resolver)->LookupAddr({}, "127.0.0.9", 5s);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(above);
  ASSERT_TRUE(names) << names.error().What();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->front(), "edge.example");
}

}  // namespace
}  // namespace zyproxy::lookup
