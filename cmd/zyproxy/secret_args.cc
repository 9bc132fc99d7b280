#include "cmd/zyproxy/secret_args.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/util/redact.h"

namespace cmd::zyproxy {

void HideSecretArgs(int argc, char** argv) {
  if (argv == nullptr) return;
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  const std::vector<std::string> shown = util::RedactCommandLine(args);
  for (size_t i = 0; i < args.size() && i < shown.size(); ++i) {
    if (shown[i] == args[i]) continue;
    const size_t room = args[i].size();
    const size_t n = std::min(room, shown[i].size());
    std::memcpy(argv[i], shown[i].data(), n);
    std::memset(argv[i] + n, 0, room - n);
  }
}

}  // namespace cmd::zyproxy
