// flowdecode sflow [-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...: each file
// holds one sFlow datagram; prints the records the client's sFlow decoder makes of them, one JSON
// object a line, in file order. The decoder's log lines go to standard error. Custom values are
// written for the columns given (by default dscp=1, ecn=2, flow_start_timestamp=3,
// flow_end_timestamp=4, flow_duration=5, device_sample_rate=6); -extensible takes the device's
// extensible columns as a JSON array of column objects. Exit code 1 when a file cannot be read or
// a datagram is rejected.
#include <string>

#include "pkg/common/customs/customs.h"
#include "pkg/common/util/extensible_columns.h"
#include "pkg/flow/sflow/adaptor.h"
#include "test/tools/flowdecode/records.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] =
    "usage: flowdecode sflow [-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...\n";

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  customs::ColumnMap columns = {{"dscp", 1},
                                {"ecn", 2},
                                {"flow_start_timestamp", 3},
                                {"flow_end_timestamp", 4},
                                {"flow_duration", 5},
                                {"device_sample_rate", 6}};
  std::string extensible;
  bool drop_egress = false;
  while (!args.empty() && args[0].starts_with("-")) {
    if (args[0] == "-drop_egress") {
      drop_egress = true;
      args = args.subspan(1);
    } else if (args.size() >= 2 && args[0] == "-columns") {
      columns.clear();
      if (!ParseColumns(args[1], columns)) {
        err << kUsage;
        return 2;
      }
      args = args.subspan(2);
    } else if (args.size() >= 2 && args[0] == "-extensible") {
      extensible = args[1];
      args = args.subspan(2);
    } else {
      err << kUsage;
      return 2;
    }
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  flow::sflow::Config config;
  config.log = ErrorStreamLogger(err);
  config.client_id = "100:flowdecode:110";
  config.custom_cols = customs::NewCustomColumn(columns);
  config.drop_egress = drop_egress;
  if (!extensible.empty()) {
    common::util::CustomColumnMap map(columns.begin(), columns.end());
    auto set = common::util::NewExtensibleColumnSetFromJson(extensible, map, config.log);
    if (!set) {
      err << "flowdecode: -extensible: " << set.error().What() << "\n";
      return 2;
    }
    config.extensible_cols = *set;
  }
  auto sflow = flow::sflow::NewSflow(std::move(config));

  return PrintRecords(*sflow, args, out, err);
}

const CommandRegistrar kRegistrar(
    {"sflow", "[-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
