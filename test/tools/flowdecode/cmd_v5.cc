// flowdecode v5 [-columns NAME=ID,...] FILE...: each file holds one NetFlow v5 datagram; prints
// the records the client's v5 decoder makes of them, one JSON object a line, in file order. The
// decoder's log lines go to standard error. Custom values are written for the columns given
// (by default dscp=1, flow_start_timestamp=2, flow_end_timestamp=3, flow_duration=4,
// device_sample_rate=5). Exit code 1 when a file cannot be read or a datagram is rejected.
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/netflowv5/v5.h"
#include "platform/zlog/writer.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] = "usage: flowdecode v5 [-columns NAME=ID,...] FILE...\n";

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
  config.log = kit::v1::logger::Logger(
      std::make_shared<platform::zlog::FuncWriter>([&err](std::string_view line) {
        err << line;
        return platform::Ok();
      }),
      kit::v1::logger::Level::kInfo);
  config.custom_cols = customs::NewCustomColumn(std::move(columns));
  flow::netflowv5::V5 v5(std::move(config));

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
    if (!v5.Decode(datagram, group)) status = 1;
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

const CommandRegistrar kRegistrar({"v5", "[-columns NAME=ID,...] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
