#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/zyproxy/entry.h"
#include "zyagent-capability/rhm_resolver.h"
#include "zyagent-capability/runtime.h"

int main(int argc, char** argv) {
  // The runtime snapshot comes first, before anything can change the environment.
  zyagent_capability::InitRuntimeConfig(argc, argv, environ);
  // The "trvx" resolver, when TARVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER asks for it.
  zyagent_capability::InitReliableResolverRegistration();
  std::vector<std::string> args(argv, argv + argc);
  cmd::zyproxy::Runtime rt = cmd::zyproxy::ProcessRuntime();
  cmd::zyproxy::Main(args, rt);
}
