// flowdecode sflow [-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...: each file
// holds one sFlow datagram; prints the records the client's sFlow decoder makes of them, one JSON
// object a line, in file order. The decoder's log lines go to standard error. Custom values are
// written for the columns given (by default dscp=1, ecn=2, flow_start_timestamp=3,
// flow_end_timestamp=4, flow_duration=5, device_sample_rate=6); -extensible takes the device's
// extensible columns as a JSON array of column objects. Exit code 1 when a file cannot be read or
// a datagram is rejected.
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/common/customs/customs.h"
#include "pkg/common/util/extensible_columns.h"
#include "pkg/flow/sflow/adaptor.h"
#include "platform/zlog/writer.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

constexpr char kUsage[] =
    "usage: flowdecode sflow [-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...\n";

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
  config.log = kit::v1::logger::Logger(
      std::make_shared<platform::zlog::FuncWriter>([&err](std::string_view line) {
        err << line;
        return platform::Ok();
      }),
      kit::v1::logger::Level::kInfo);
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
    if (!sflow->Decode(datagram, group)) status = 1;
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

const CommandRegistrar kRegistrar(
    {"sflow", "[-columns NAME=ID,...] [-extensible JSON] [-drop_egress] FILE...", &Run});

}  // namespace
}  // namespace flowdecode
