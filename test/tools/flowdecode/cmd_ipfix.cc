// flowdecode ipfix|v9 [-columns NAME=ID,...] [-rate N] FILE...: each file holds one datagram;
// prints the records the client's IPFIX and NetFlow v9 decoder makes of them, one JSON object a
// line, in file order, decoded by one decoder (templates and options data of earlier files serve
// later ones). The decoder's log lines go to standard error. Custom values are written for the
// columns given (by default dscp=1, flow_start_timestamp=2, flow_end_timestamp=3,
// flow_duration=4, device_sample_rate=5); -rate is the configured sample rate (default 1). Exit
// code 1 when a file cannot be read or a datagram is rejected.
#include <charconv>
#include <string>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/ipfix2/ipfix2.h"
#include "test/tools/flowdecode/records.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] = "usage: flowdecode ipfix|v9 [-columns NAME=ID,...] [-rate N] FILE...\n";

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  customs::ColumnMap columns = {{"dscp", 1},
                                {"flow_start_timestamp", 2},
                                {"flow_end_timestamp", 3},
                                {"flow_duration", 4},
                                {"device_sample_rate", 5}};
  uint32_t rate = 1;
  while (args.size() >= 2 && (args[0] == "-columns" || args[0] == "-rate")) {
    if (args[0] == "-columns") {
      columns.clear();
      if (!ParseColumns(args[1], columns)) {
        err << kUsage;
        return 2;
      }
    } else {
      auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), rate);
      if (ec != std::errc() || end != args[1].data() + args[1].size()) {
        err << kUsage;
        return 2;
      }
    }
    args = args.subspan(2);
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  flow::ipfix2::Config config;
  config.CustomCols = customs::NewCustomColumn(std::move(columns));
  config.ConfiguredSampleRate = rate;
  auto log = ErrorStreamLogger(err);
  auto ipfix = flow::ipfix2::NewIPFix(log, "", std::move(config));
  if (!ipfix) {
    err << "flowdecode: " << ipfix.error().What() << "\n";
    return 1;
  }

  return PrintRecords(**ipfix, args, out, err);
}

const CommandRegistrar kIpfix({"ipfix", "[-columns NAME=ID,...] [-rate N] FILE...", &Run});
const CommandRegistrar kV9({"v9", "[-columns NAME=ID,...] [-rate N] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
