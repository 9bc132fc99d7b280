// flowdecode raw FILE...: each file holds one datagram; prints one JSON object per datagram, in
// order, decoded by one decoder over one session (templates of earlier files serve later ones).
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "netflow/decoder.h"
#include "netflow/session/session.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: flowdecode raw FILE...\n";
    return 2;
  }
  netflow::Decoder decoder = netflow::NewDecoder(netflow::session::New());
  int status = 0;
  for (const auto& path : args) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      err << "flowdecode: cannot open " << path << "\n";
      status = 1;
      continue;
    }
    std::vector<uint8_t> datagram((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    nlohmann::json j = ResultJson(decoder.Read(datagram));
    j["file"] = path;
    PrintJson(out, j);
  }
  return status;
}

const CommandRegistrar kRegistrar({"raw", "FILE...", &Run});

}  // namespace
}  // namespace flowdecode
