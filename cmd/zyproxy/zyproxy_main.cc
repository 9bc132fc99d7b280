#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/zyproxy/entry.h"
#include "cmd/zyproxy/secret_args.h"
#include "platform/serve/fd_limit.h"
#include "zyagent-capability/rhm_resolver.h"
#include "zyagent-capability/runtime.h"

int main(int argc, char** argv) {
  // Before anything else, so that no thread or library starts with the inherited limit: a few
  // hundred idle peers on each port use up the usual 1,024.
  const platform::serve::FdLimit fd_limit = platform::serve::RaiseFdLimit();
  // The runtime snapshot comes first, before anything can change the environment.
  zyagent_capability::InitRuntimeConfig(argc, argv, environ);
  // The "trvx" resolver, when TARVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER asks for it.
  zyagent_capability::InitReliableResolverRegistration();
  std::vector<std::string> args(argv, argv + argc);
  cmd::zyproxy::Runtime rt = cmd::zyproxy::ProcessRuntime();
  // Both copies are taken: from here on /proc/PID/cmdline shows no token or password. A
  // supervising agent reads the command line of the process it started to tell a changed
  // configuration on reload, so a supervised process keeps the one its agent gave it.
  if (!cmd::zyproxy::IsCapability(*rt.env)) cmd::zyproxy::HideSecretArgs(argc, argv);
  rt.fd_limit = fd_limit;
  cmd::zyproxy::Main(args, rt);
}
