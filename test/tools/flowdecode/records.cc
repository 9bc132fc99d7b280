/*
 * Turns files of one datagram each into JSON lines through a caller's adaptor, with helpers for
 * the column list and the logger such an adaptor may need. PrintRecords carries on after a failure
 * and remembers it in the exit status, so one bad file does not hide the records of the others.
 */
#include "test/tools/flowdecode/records.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/zlog/writer.h"

namespace flowdecode {

// Takes one item per pass: "a=1,b=2" stores a as 1, then b as 2. Empty text and a trailing comma
// are accepted, and a repeated name keeps its last ID. Items before a malformed one stay in `out`.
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
    // The end check rejects trailing characters, as in "a=1x"; an ID beyond 32 bits fails through
    // `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    out[std::string(item.substr(0, eq))] = id;
  }
  return true;
}

kit::v1::logger::Logger ErrorStreamLogger(std::ostream& err) {
  // The writer captures `err` by reference, so the stream must outlive the logger.
  return kit::v1::logger::Logger(
      std::make_shared<platform::zlog::FuncWriter>([&err](std::string_view line) {
        err << line;
        return platform::Ok();
      }),
      kit::v1::logger::Level::kInfo);
}

int PrintRecords(common::flowadaptor::FlowAdaptor& adaptor, std::span<const std::string> paths,
                 std::ostream& out, std::ostream& err) {
  int status = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      err << "flowdecode: cannot open " << path << "\n";
      status = 1;
      continue;
    }
    std::vector<uint8_t> datagram((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    common::flowadaptor::RecordGroup group;
    // A rejected datagram sets the status, but records already in the group are still printed.
    if (!adaptor.Decode(datagram, group)) status = 1;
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

}  // namespace flowdecode
