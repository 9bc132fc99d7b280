// flowdecode pcap [-port N] FILE...: decodes the payload of every UDP datagram in the capture
// files (to port N only, when given), in file order, by one decoder over one session, so that
// templates of earlier datagrams and files serve later ones. Prints one JSON object per datagram:
// the Read result (see raw) with "file", "index" (within the file), "source" and "destination".
#include <string>

#include "netflow/decoder.h"
#include "netflow/session/session.h"
#include "test/tools/flowdecode/pcap.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  int port = -1;
  if (args.size() >= 2 && args[0] == "-port") {
    try {
      port = std::stoi(args[1]);
    } catch (...) {
      port = -2;
    }
    if (port < 0 || port > 65535) {
      err << "flowdecode pcap: bad port " << args[1] << "\n";
      return 2;
    }
    args = args.subspan(2);
  }
  if (args.empty()) {
    err << "usage: flowdecode pcap [-port N] FILE...\n";
    return 2;
  }
  netflow::Decoder decoder = netflow::NewDecoder(netflow::session::New());
  int status = 0;
  for (const auto& path : args) {
    int index = 0;
    auto st = ForEachUdpDatagram(path, [&](const UdpDatagram& d) {
      if (port >= 0 && d.destination_port != port) return;
      nlohmann::json j = ResultJson(decoder.Read(d.payload));
      j["file"] = path;
      j["index"] = index++;
      j["source"] = d.source;
      j["destination"] = d.destination;
      PrintJson(out, j);
    });
    if (!st) {
      err << "flowdecode: " << st.error().What() << "\n";
      status = 1;
    }
  }
  return status;
}

const CommandRegistrar kRegistrar({"pcap", "[-port N] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
