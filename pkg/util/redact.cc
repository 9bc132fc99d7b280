#include "pkg/util/redact.h"

#include <array>

namespace util {
namespace {

constexpr std::array<std::string_view, 5> kSecretFlags = {"api_pass", "api_token", "snmp_community",
                                                          "snmp_v3", "st_v1"};
constexpr std::array<std::string_view, 4> kSecretEnv = {"TARVEX_API_TOKEN", "BV_SNMP_COMM",
                                                        "BV_SNMP_V3", "BV_ST_V1"};

// Calls `fn(userinfo_begin, userinfo_end)` for the user information of each URL in `text` and
// builds the result from its replacements.
template <class Fn>
std::string RewriteUserinfo(std::string_view text, Fn fn) {
  std::string out;
  size_t pos = 0;
  bool any_scheme = false;
  while (true) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    any_scheme = true;
    size_t start = sep + 3;
    size_t end = text.find_first_of("/?# ", start);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos && at >= start && at < end) {
      out += fn(text.substr(start, at - start));
      pos = at;
    } else {
      pos = start;
    }
  }
  if (!any_scheme) {
    // "user:password@host" without a scheme; an e-mail address has no colon before its '@'.
    size_t at = text.find('@');
    if (at != std::string_view::npos && text.substr(0, at).find(':') != std::string_view::npos &&
        text.substr(0, at).find_first_of("/ ") == std::string_view::npos) {
      return fn(text.substr(0, at)) + std::string(text.substr(at));
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool IsSecretFlag(std::string_view name) {
  for (std::string_view s : kSecretFlags) {
    if (s == name) return true;
  }
  return false;
}

std::string RedactUrlPassword(std::string_view text) {
  return RewriteUserinfo(text, [](std::string_view userinfo) {
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(userinfo);
    return std::string(userinfo.substr(0, colon + 1)) + kPasswordMask;
  });
}

std::string HideUrlUserinfo(std::string_view text) {
  return RewriteUserinfo(text, [](std::string_view) { return std::string(kSecretMask); });
}

std::string RedactFlagValue(std::string_view name, std::string_view value) {
  if (IsSecretFlag(name)) return value.empty() ? std::string() : std::string(kSecretMask);
  return HideUrlUserinfo(value);
}

std::vector<std::string> RedactCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const std::string& arg : args) {
    if (mask_next) {
      out.emplace_back(kSecretMask);
      mask_next = false;
      continue;
    }
    std::string_view a = arg;
    if (a.size() >= 2 && a[0] == '-' && a != "--") {
      std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (IsSecretFlag(name)) {
        if (eq == std::string_view::npos) {
          out.push_back(arg);
          mask_next = true;
        } else {
          out.push_back(std::string(a.substr(0, a.size() - body.size())) + std::string(name) + "=" +
                        kSecretMask);
        }
        continue;
      }
    }
    out.push_back(HideUrlUserinfo(arg));
  }
  return out;
}

std::string RedactEnvEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::string(entry);
  std::string_view name = entry.substr(0, eq);
  for (std::string_view s : kSecretEnv) {
    if (s == name) return std::string(name) + "=" + kSecretMask;
  }
  return std::string(name) + "=" + HideUrlUserinfo(entry.substr(eq + 1));
}

}  // namespace util
