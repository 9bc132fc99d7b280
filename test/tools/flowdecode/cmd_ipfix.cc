// flowdecode ipfix|v9 [-columns NAME=ID,...] [-rate N] FILE...: each file holds one datagram;
// prints the records the client's IPFIX and NetFlow v9 decoder makes of them, one JSON object a
// line, in file order, decoded by one decoder (templates and options data of earlier files serve
// later ones). The decoder's log lines go to standard error. Custom values are written for the
// columns given (by default dscp=1, flow_start_timestamp=2, flow_end_timestamp=3,
// flow_duration=4, device_sample_rate=5); -rate is the configured sample rate (default 1). Exit
// code 1 when a file cannot be read or a datagram is rejected.
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/ipfix2/ipfix2.h"
#include "platform/zlog/writer.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] = "usage: flowdecode ipfix|v9 [-columns NAME=ID,...] [-rate N] FILE...\n";

bool ParseColumns(std::string_view text, customs::ColumnMap& out) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    uint32_t id = 0;
    const std::string_view digits = item.substr(eq + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    out[std::string(item.substr(0, eq))] = id;
  }
  return true;
}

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
  auto log = kit::v1::logger::Logger(
      std::make_shared<platform::zlog::FuncWriter>([&err](std::string_view line) {
        err << line;
        return platform::Ok();
      }),
      kit::v1::logger::Level::kInfo);
  auto ipfix = flow::ipfix2::NewIPFix(log, "", std::move(config));
  if (!ipfix) {
    err << "flowdecode: " << ipfix.error().What() << "\n";
    return 1;
  }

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
    common::flowadaptor::RecordGroup group;
    if (!(*ipfix)->Decode(datagram, group)) status = 1;
    for (const auto& entry : group.entries()) {
      auto json = entry.record.MarshalJSON();
      if (!json) {
        err << "flowdecode: " << path << ": " << json.error().What() << "\n";
        status = 1;
        continue;
      }
      out << *json << "\n";
    }
  }
  return status;
}

const CommandRegistrar kIpfix({"ipfix", "[-columns NAME=ID,...] [-rate N] FILE...", &Run});
const CommandRegistrar kV9({"v9", "[-columns NAME=ID,...] [-rate N] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
