// flowdecode convert TYPE HEX: a field's bytes converted by a type name (or a type number).
#include <charconv>
#include <string>
#include <vector>

#include "netflow/translate/convert.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

// Appends one byte per pair of digits, so "0a1f" gives 0x0a and 0x1f. Empty text succeeds with no
// bytes. When it returns false, out may already hold the pairs before the bad one.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars stops quietly at the first non-digit: "4g" parses as 4 without an error, and only
    // the end check rejects it.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::vector<uint8_t> bytes;
  if (args.size() != 2 || !ParseHex(args[1], bytes)) {
    err << "usage: flowdecode convert TYPE HEX (TYPE a type name or 0-255; HEX pairs of digits)\n";
    return 2;
  }
  namespace tr = netflow::translate;
  tr::FieldType type = tr::UnmarshalText(args[0]);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), number);
  // A number replaces the name lookup's result only if the whole argument is digits and at most
  // 255; "6x" or "300" keeps whatever the lookup gave.
  if (ec == std::errc() && end == args[0].data() + args[0].size() && number <= 255) {
    type = tr::FieldType(number);
  }
  nlohmann::json j = ValueJson(tr::Bytes(bytes, type));
  auto name = tr::TypeName(type);
  j["type"] = name.empty() ? "unknown" : std::string(name);
  PrintJson(out, j);
  return 0;
}

const CommandRegistrar kRegistrar({"convert", "TYPE HEX", &Run});

}  // namespace
}  // namespace flowdecode
