// Hiding secrets in texts that go to logs: flag values, command lines, environment entries and
// URLs with user information.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// What a hidden secret prints as.
inline constexpr char kSecretMask[] = "*****";
// What a URL password prints as where only the password is hidden.
inline constexpr char kPasswordMask[] = "xxxxx";

// The flags whose values are secrets, names without dashes: api_pass, api_token,
// snmp_community, snmp_v3 and st_v1. The one list every place that masks a command line uses.
const std::vector<std::string>& SecretFlags();
// True for a name in SecretFlags.
bool IsSecretFlag(std::string_view name);

// The one way to show a URL (or a text holding URLs, such as an error that quotes one) in a log
// line, an error or a health reply: the password of every URL ("scheme://user:password@host")
// becomes "xxxxx" and the user name stays. A text without a scheme but of the form
// "user:password@host" is treated the same way. Where a URL does not parse (bad escapes, a
// space, a port that is not a number, ...), everything from the first ':' after "//" to the last
// '@' is masked, so that no part of a password survives however malformed the text is.
std::string RedactUrlPassword(std::string_view text);
// The same with the password written as `mask`.
std::string MaskUrlPassword(std::string_view text, std::string_view mask);

// Replaces the whole user information of every URL in `text` by "*****", by the same rules.
std::string HideUrlUserinfo(std::string_view text);

// A flag value as it may be logged: "*****" for a secret flag (an empty value stays empty),
// otherwise the value with URL user information hidden.
std::string RedactFlagValue(std::string_view name, std::string_view value);

// A command line as it may be logged: the values of secret flags ("-name=value" and
// "-name value", one or two dashes) become "*****" and URL user information is hidden in every
// argument.
std::vector<std::string> RedactCommandLine(const std::vector<std::string>& args);

// An environment entry "NAME=value" as it may be logged: the values of TARVEX_API_TOKEN,
// BV_SNMP_COMM, BV_SNMP_V3 and BV_ST_V1 become "*****"; URL user information is hidden in
// every other value.
std::string RedactEnvEntry(std::string_view entry);

}  // namespace util
