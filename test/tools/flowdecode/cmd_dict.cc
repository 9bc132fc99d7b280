// flowdecode dict ENTERPRISE ID: the built-in dictionary's entry under (ENTERPRISE, ID).
#include <charconv>
#include <string>

#include "netflow/translate/dictionary.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

// The width of T sets the accepted range: with uint16_t, "65536" fails as out of range instead of
// wrapping to 0. Empty text, a sign or trailing characters fail too.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  uint32_t enterprise = 0;
  uint16_t id = 0;
  if (args.size() != 2 || !ParseNumber(args[0], enterprise) || !ParseNumber(args[1], id)) {
    err << "usage: flowdecode dict ENTERPRISE ID (ENTERPRISE 0-4294967295, ID 0-65535)\n";
    return 2;
  }
  namespace tr = netflow::translate;
  nlohmann::json j = {{"enterprise", enterprise}, {"id", id}};
  auto entry = tr::Builtin().Find(tr::Key{enterprise, id});
  // A miss is still an answer: the JSON goes to standard output with the requested key, and exit
  // code 1 sets it apart from the 2 of a usage error.
  if (!entry) {
    j["error"] = "not found";
    PrintJson(out, j);
    return 1;
  }
  auto type_name = tr::TypeName(entry->type);
  j["name"] = std::string(entry->name);
  j["type"] = type_name.empty() ? "unknown" : std::string(type_name);
  // The entry's own identifiers are printed beside the requested ones, so the output shows which
  // entry answered the lookup.
  j["entry_enterprise"] = entry->enterprise_id;
  j["entry_id"] = entry->field_id;
  PrintJson(out, j);
  return 0;
}

const CommandRegistrar kRegistrar({"dict", "ENTERPRISE ID", &Run});

}  // namespace
}  // namespace flowdecode
