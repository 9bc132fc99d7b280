// flowdecode v5 [-columns NAME=ID,...] FILE...: each file holds one NetFlow v5 datagram; prints
// the records the client's v5 decoder makes of them, one JSON object a line, in file order. The
// decoder's log lines go to standard error. Custom values are written for the columns given
// (by default dscp=1, flow_start_timestamp=2, flow_end_timestamp=3, flow_duration=4,
// device_sample_rate=5). Exit code 1 when a file cannot be read or a datagram is rejected.
#include <string>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/netflowv5/v5.h"
#include "test/tools/flowdecode/records.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] = "usage: flowdecode v5 [-columns NAME=ID,...] FILE...\n";

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  customs::ColumnMap columns = {{"dscp", 1},
                                {"flow_start_timestamp", 2},
                                {"flow_end_timestamp", 3},
                                {"flow_duration", 4},
                                {"device_sample_rate", 5}};
  if (args.size() >= 2 && args[0] == "-columns") {
    columns.clear();
    if (!ParseColumns(args[1], columns)) {
      err << kUsage;
      return 2;
    }
    args = args.subspan(2);
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  flow::netflowv5::Config config;
  config.log = ErrorStreamLogger(err);
  config.custom_cols = customs::NewCustomColumn(std::move(columns));
  flow::netflowv5::V5 v5(std::move(config));

  return PrintRecords(v5, args, out, err);
}

const CommandRegistrar kRegistrar({"v5", "[-columns NAME=ID,...] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
