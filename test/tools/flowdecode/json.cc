// JSON helpers shared by the commands.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <type_traits>

#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings every
// operator() into one overload set, so the alternative's type picks the lambda; an exact
// non-template match wins over the generic one.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string Rfc3339Utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, which keeps nanos between 0 and 999999999: half a second
  // before the epoch becomes second -1 plus 500000000 ns, printed as 1969-12-31T23:59:59.5Z.
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then ".005"
    // once the trailing zeros are cut.
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

nlohmann::json ValueJson(const netflow::translate::Value& value) {
  namespace tr = netflow::translate;
  nlohmann::json j;
  j["kind"] = std::string(tr::KindName(value));
  j["text"] = tr::ToString(value);
  j["value"] = std::visit(
      Overloaded{
          [](const tr::RawBytes& b) {
            return nlohmann::json(std::vector<int>(b.bytes.begin(), b.bytes.end()));
          },
          [](const tr::HardwareAddr& a) { return nlohmann::json(tr::HardwareAddrString(a.bytes)); },
          [](const tr::IpAddr& a) { return nlohmann::json(tr::IpAddrString(a.bytes)); },
          [](const tr::TimePoint& t) { return nlohmann::json(Rfc3339Utc(t.time)); },
          [](const std::string& s) { return nlohmann::json(s); },
          [](auto v) {
            if constexpr (std::is_integral_v<decltype(v)> && !std::is_same_v<decltype(v), bool>) {
              // The unary plus promotes narrow integers to int, so they print as numbers; bool is
              // kept out so that it stays true or false.
              return nlohmann::json(+v);
            } else {
              return nlohmann::json(v);
            }
          },
      },
      value);
  return j;
}

nlohmann::json ResultJson(const netflow::ReadResult& result) {
  nlohmann::json j = nlohmann::json::object();
  if (result.message != nullptr) {
    j["version"] = result.message->Version();
    // The first printer that accepts the message wins. Each one gets a fresh m, so anything
    // written by a printer that then declines is dropped. If none accepts, only the version is
    // printed.
    for (auto printer : Printers()) {
      nlohmann::json m;
      if (printer(*result.message, m)) {
        j["message"] = std::move(m);
        break;
      }
    }
  }
  if (result.error) j["error"] = result.error->What();
  return j;
}

void PrintJson(std::ostream& out, const nlohmann::json& j) {
  // An indent of -1 keeps the object on one line, and the replace handler substitutes invalid
  // UTF-8, where the default would throw.
  out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace flowdecode
