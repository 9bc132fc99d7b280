/*
 * Turns device identities into text and back, with logging and URL helpers beside that.
 * GetClientIDExternal joins the three parts with colons; ParseDeviceId splits such text at its
 * outer colons and hands both number fields to Atoi, whose errors it passes on unchanged.
 * DecorateWithDeviceInfo puts the same joined text on a child logger. LogStartStop and BaseURL
 * stand apart from these, and nothing here keeps state between calls.
 */
#include "pkg/common/util/client_id.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "platform/gotext/quote.h"

namespace common::util {

std::string GetClientIDExternal(const IDable& device) {
  return fmt::format("{}:{}:{}", device.CompanyID(), device.DeviceName(), device.DeviceID());
}

platform::Result<int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto fail = [&](std::string_view why) {
    return platform::Fail(
        fmt::format("strconv.Atoi: parsing {}: {}", platform::gotext::Quote(text), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Syntax is judged before range: on overflow from_chars still moves past all the digits, so a
  // stray character after a too-long number gives "invalid syntax".
  if (ptr != digits.data() + digits.size()) return fail("invalid syntax");
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  // Negating in unsigned arithmetic keeps the lowest value defined: for 2^63, 0 - magnitude is
  // 2^63 again, which converts to the int64_t minimum.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

platform::Result<ClientID> ParseDeviceId(std::string_view text) {
  const auto invalid = [&] { return platform::Fail(fmt::format("Invalid device id: {}", text)); };
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  // A single colon makes first and last equal, so "1:a" is refused, while "1::2" has colons at 1
  // and 2 and yields an empty name.
  if (first == std::string_view::npos || first == last || first == 0) return invalid();
  auto company = Atoi(text.substr(0, first));
  if (!company) return tl::unexpected(company.error());
  auto device = Atoi(text.substr(last + 1));
  if (!device) return tl::unexpected(device.error());
  // Both numbers are parsed before either range is checked, so "0:a:y" reports the syntax error of
  // "y" and not the company id.
  if (*company <= 0) return platform::Fail(fmt::format("Invalid company id: {}", text));
  if (*device < 1 || *device > 0xFFFFFFFFll) return invalid();
  return ClientID{*company, std::string(text.substr(first + 1, last - first - 1)),
                  static_cast<uint32_t>(*device)};
}

platform::zlog::Logger DecorateWithDeviceInfo(const IDable& device,
                                              const platform::zlog::Logger& log) {
  return log.With()
      .Str("client_id", GetClientIDExternal(device))
      .Int("company_id", device.CompanyID())
      .Int("device_id", device.DeviceID())
      .Str("device_name", device.DeviceName())
      .Logger();
}

void LogStartStop(std::string_view name, const std::function<void()>& op,
                  const platform::zlog::Logger& log) {
  platform::zlog::Logger l =
      log.With().Str("util_component", "LogStartStop").Str("operation_name", name).Logger();
  l.Info().Msgf("[LogStartStop] CALL {}", name);
  const auto start = std::chrono::steady_clock::now();
  // Logs from its destructor, so the DONE line comes out on a normal return and during unwinding
  // alike. The logger l is declared earlier and so outlives it.
  struct Done {
    const platform::zlog::Logger& l;
    std::string_view name;
    std::chrono::steady_clock::time_point start;
    ~Done() {
      l.Info()
          .Dur("elapsed_ms", std::chrono::steady_clock::now() - start)
          .Msgf("[LogStartStop] DONE {}", name);
    }
  } done{l, name, start};
  op();
}

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

platform::Result<std::string> BaseURL(std::string_view url) {
  const auto fail = [&](std::string_view cause) {
    return platform::Fail(fmt::format("cannot extract base URL from {}: parse {}: {} ",
                                      platform::gotext::Quote(url), platform::gotext::Quote(url),
                                      cause));
  };
  // Runs before the other checks, so a control character fails even in an absolute path.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("net/url: invalid control character in URL");
    }
  }
  if (url.empty()) return fail("empty url");
  if (url[0] == '/') return std::string();  // an absolute path: no scheme, no host
  // Stops at the first character a scheme can't hold: in "relative/path" that is the slash at
  // index 8, not a colon, so the text is refused.
  size_t colon = 0;
  while (colon < url.size() && url[colon] != ':' && IsSchemeChar(url[colon], colon == 0)) ++colon;
  if (colon == url.size() || url[colon] != ':') return fail("invalid URI for request");
  if (colon == 0) return fail("missing protocol scheme");
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return scheme + ":";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // Drops user and password; the last @ counts, so "u:p@q@h" leaves "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return fail(fmt::format("invalid character {} in host name",
                              platform::gotext::Quote(std::string_view(&c, 1))));
    }
  }
  return scheme + "://" + std::string(authority);
}

}  // namespace common::util
