#include "pkg/util/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace util {
namespace {

constexpr std::array<std::string_view, 5> kSecretEnv = {
    "TARVEX_API_TOKEN", "BV_SNMP_COMM", "BV_SNMP_V3", "BV_ST_V1", "BV_SERVERS_USERINFO"};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a URL holds as they are; '%' only as the start of an escape.
bool IsUrlChar(unsigned char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?#[]";
  return std::isalnum(c) || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `rest` (what follows "//") reads as an authority and a path: URL characters and
// complete escapes only, and "[userinfo@]host[:digits]" up to the first '/', '?' or '#'.
bool ParsesAsAuthority(std::string_view rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size() || !IsHex(rest[i + 1]) || !IsHex(rest[i + 2])) return false;
      i += 2;
    } else if (!IsUrlChar(static_cast<unsigned char>(rest[i]))) {
      return false;
    }
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 is 0
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else {
    port = host.substr(std::min(host.find(':'), host.size()));
    if (host.substr(0, host.size() - port.size()).find_first_of("[]") != std::string_view::npos) {
      return false;
    }
  }
  if (!port.empty()) port.remove_prefix(1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The user information of a URL in a text: [begin, end), where `end` is the position of its '@'.
struct Userinfo {
  size_t begin;
  size_t end;
};

// Finds the user information of every URL in `text`. A URL starts after "://" (or, in a text
// without one, after "//", or at the start). Where the rest reads as a URL, its user information
// ends at the last '@' of the authority. Where it does not, nothing of the password may be
// shown: the user information then ends at the last '@' before the next URL, or at the last '@'
// of the whole text when the password seems to run past the next "://".
std::vector<Userinfo> FindUserinfo(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t p = text.find("://"); p != std::string_view::npos; p = text.find("://", p + 3)) {
    starts.push_back(p + 3);
  }
  if (starts.empty()) {
    size_t p = text.find("//");
    starts.push_back(p == std::string_view::npos ? 0 : p + 2);
  }
  std::vector<Userinfo> out;
  size_t taken = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t s = starts[i];
    if (s < taken) continue;  // inside user information already found
    const size_t e = i + 1 < starts.size() ? starts[i + 1] - 3 : text.size();
    std::string_view rest = text.substr(s, e - s);
    size_t at = std::string_view::npos;
    if (ParsesAsAuthority(rest)) {
      at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    } else {
      at = rest.rfind('@');
      size_t colon = rest.find(':');
      if (at == std::string_view::npos && colon != std::string_view::npos) {
        size_t last = text.rfind('@');
        if (last != std::string_view::npos && last > s + colon) at = last - s;
      }
    }
    if (at == std::string_view::npos) continue;
    out.push_back({s, s + at});
    taken = s + at;
  }
  return out;
}

// Rebuilds `text` with each user information replaced by `fn(userinfo)`.
template <class Fn>
std::string RewriteUserinfo(std::string_view text, Fn fn) {
  std::string out;
  size_t pos = 0;
  for (const Userinfo& u : FindUserinfo(text)) {
    out.append(text.substr(pos, u.begin - pos));
    out += fn(text.substr(u.begin, u.end - u.begin));
    pos = u.end;
  }
  out.append(text.substr(pos));
  return out;
}

// A text with neither "://" nor "//" holds user information only as "user:password@host": a
// plain e-mail address is left alone.
bool SchemelessWithoutPassword(std::string_view text, std::string_view userinfo) {
  return text.find("//") == std::string_view::npos && userinfo.find(':') == std::string_view::npos;
}

}  // namespace

const std::vector<std::string>& SecretFlags() {
  static const std::vector<std::string> flags{"api_pass", "api_token", "snmp_community", "snmp_v3",
                                              "st_v1"};
  return flags;
}

bool IsSecretFlag(std::string_view name) {
  for (std::string_view s : SecretFlags()) {
    if (s == name) return true;
  }
  return false;
}

std::string RedactUrlPassword(std::string_view text) {
  return MaskUrlPassword(text, kPasswordMask);
}

std::string MaskUrlPassword(std::string_view text, std::string_view mask) {
  return RewriteUserinfo(text, [mask](std::string_view userinfo) {
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(userinfo);
    return std::string(userinfo.substr(0, colon + 1)) + std::string(mask);
  });
}

std::string HideUrlUserinfo(std::string_view text) {
  return RewriteUserinfo(text, [text](std::string_view userinfo) {
    if (SchemelessWithoutPassword(text, userinfo)) return std::string(userinfo);
    return std::string(kSecretMask);
  });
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
