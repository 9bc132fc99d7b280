// A stand-in proxy for the launcher's tests: starts clients that record a SIGTERM and then
// waits to be killed.
//
// Usage: launcher_probe BASE_PORT DIR COUNT
// Starts COUNT clients, each from a task that ends right after the start, prints "client <pid>"
// for each and then "ready". A client writes DIR/<pid>.term when it gets SIGTERM and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/zyproxy/launcher/launcher.h"
#include "test/fakes/fake_device.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: launcher_probe BASE_PORT DIR COUNT\n");
    return 2;
  }
  const std::string dir = argv[2];
  auto launcher = zyproxy::launcher::Launcher::NewLauncher("127.0.0.1", std::atoll(argv[1]), {},
                                                           std::chrono::milliseconds::zero());
  if (!launcher) {
    std::fprintf(stderr, "%s\n", launcher.error().What().c_str());
    return 1;
  }
  test::fakes::FakeDevice dev(1, 2, "probe", [&](std::string_view, uint32_t, const auto&) {
    return test::fakes::Spec("/bin/sh", {"-c", "trap 'touch " + dir +
                                                   "/$$.term; exit 0' TERM; "
                                                   "while :; do sleep 0.05; done"});
  });
  std::vector<std::shared_ptr<util::Destination>> clients;
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    std::thread([&] {
      auto p = (*launcher)->StartClient(dev, common::proxyclient::kProxyNetflowV9);
      if (!p) {
        std::fprintf(stderr, "%s\n", p.error().What().c_str());
        std::exit(1);
      }
      clients.push_back(*p);
    }).join();
  }
  // The starting tasks have ended; a client told to stop by their end would have its marker
  // written by the time the test looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& c : clients) {
    std::printf("client %d\n", static_cast<zyproxy::launcher::ProcessInfo&>(*c).Pid());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}
