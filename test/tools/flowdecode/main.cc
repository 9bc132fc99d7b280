// flowdecode: prints what the flow decoding library makes of its input, as JSON.
//
//   flowdecode dict ENTERPRISE ID      one dictionary entry
//   flowdecode convert TYPE HEX        one field value converted by a type
//   flowdecode raw FILE...             each file one datagram, one JSON object per message
//   flowdecode pcap [-port N] FILE...  every UDP datagram of the captures, one session across all
//
// Extending it: every *.cc file in this directory is compiled into the executable. A new
// subcommand is a new file (cmd_<name>.cc) that defines, at namespace scope,
//   const flowdecode::CommandRegistrar kRegistrar({"name", "ARGS", &Run});
// and a decoder's message kind gets printed by `raw` (and any other input command) through
//   const flowdecode::PrinterRegistrar kPrinter(&PrintMyMessage);
// No existing file needs an edit; commands list in name order whatever the link order.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

std::vector<Command>& CommandList() {
  static std::vector<Command> commands;
  return commands;
}

std::vector<MessagePrinter>& PrinterList() {
  static std::vector<MessagePrinter> printers;
  return printers;
}

int Usage(std::ostream& err) {
  err << "usage:\n";
  auto commands = Commands();
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  for (const auto& c : commands) err << "  flowdecode " << c.name << " " << c.usage << "\n";
  return 2;
}

}  // namespace

void RegisterCommand(const Command& command) { CommandList().push_back(command); }
void RegisterPrinter(MessagePrinter printer) { PrinterList().push_back(printer); }
const std::vector<Command>& Commands() { return CommandList(); }
const std::vector<MessagePrinter>& Printers() { return PrinterList(); }

}  // namespace flowdecode

int main(int argc, char** argv) {
  if (argc < 2) return flowdecode::Usage(std::cerr);
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : flowdecode::Commands()) {
    if (c.name == name) return c.run(args, std::cout, std::cerr);
  }
  std::cerr << "flowdecode: unknown command " << name << "\n";
  return flowdecode::Usage(std::cerr);
}
