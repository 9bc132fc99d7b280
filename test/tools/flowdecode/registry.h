// The registry of flowdecode's commands and message printers.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netflow/decoder.h"
#include "netflow/translate/value.h"

namespace flowdecode {

// One subcommand: `flowdecode <name> <args...>`. `run` gets the arguments after the name and
// returns the exit code.
struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments, as the help shows them
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

// Renders one decoded message into `out` when it is of the printer's kind; false otherwise.
using MessagePrinter = bool (*)(const netflow::Message& message, nlohmann::json& out);

void RegisterCommand(const Command& command);
void RegisterPrinter(MessagePrinter printer);
const std::vector<Command>& Commands();
const std::vector<MessagePrinter>& Printers();

// Static registrars: a file defines one at namespace scope to add its command or printer.
struct CommandRegistrar {
  explicit CommandRegistrar(const Command& command) { RegisterCommand(command); }
};
struct PrinterRegistrar {
  explicit PrinterRegistrar(MessagePrinter printer) { RegisterPrinter(printer); }
};

// The JSON object of one Read result: "version" and "message" (by the first printer that takes
// it) when a message came back, "error" when decoding failed.
nlohmann::json ResultJson(const netflow::ReadResult& result);

// A typed value as JSON: {"kind": ..., "value": ..., "text": ...}; times give "value" in UTC,
// RFC 3339 with nanoseconds, and "text" in the library's local form.
nlohmann::json ValueJson(const netflow::translate::Value& value);

// One JSON value per line; invalid UTF-8 in texts is replaced rather than failing.
void PrintJson(std::ostream& out, const nlohmann::json& j);

}  // namespace flowdecode
