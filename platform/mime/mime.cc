/*
 * Parses a media type by taking pieces off the front of string views. ParseMediaType cuts the text
 * at the first semicolon, checks the part before it, then reads one parameter a round. The Consume
 * helpers advance the view they are given, so the parser hands them copies and moves its own
 * position only once a parameter has been read whole.
 */
#include "platform/mime/mime.h"

#include <cctype>
#include <optional>

namespace platform::mime {
namespace {

// Printable characters that end a token; a parameter value can hold them only inside quotes.
bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// Blanks, control characters, DEL and bytes from 0x80 up are refused too.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view LeftSpaceTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits a leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; empty optional when neither starts `s`.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Moves past the closing quote, so the caller goes on with what follows the value.
      s.remove_prefix(i + 1);
      return out;
    }
    // The character after a backslash is taken as it stands, so \" adds a quote instead of ending
    // the value.
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold; hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  // Quotes cannot occur in the type itself, so the first semicolon surely ends it. `rest` keeps
  // that semicolon, which the loop expects at the start of each parameter.
  const size_t semi = text.find(';');
  std::string_view base = TrimSpace(text.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);

  std::string_view check = base;
  if (ConsumeToken(check).empty()) return Fail("mime: no media type");
  if (!check.empty()) {
    if (check.front() != '/') return Fail("mime: expected slash after first token");
    check.remove_prefix(1);
    if (ConsumeToken(check).empty()) return Fail("mime: expected token after slash");
    if (!check.empty()) return Fail("mime: unexpected content after media subtype");
  }

  MediaType out;
  out.type = Lower(base);
  while (!rest.empty()) {
    rest = LeftSpaceTrimmed(rest);
    if (rest.empty()) break;
    // `rest` stays at the semicolon while `param` moves ahead, so that the check for a trailing
    // semicolon sees the unread text.
    std::string_view param = rest;
    bool ok = false;
    std::string key;
    std::optional<std::string> value;
    if (param.front() == ';') {
      param = LeftSpaceTrimmed(param.substr(1));
      std::string_view name = ConsumeToken(param);
      param = LeftSpaceTrimmed(param);
      if (!name.empty() && !param.empty() && param.front() == '=') {
        param = LeftSpaceTrimmed(param.substr(1));
        value = ConsumeValue(param);
        if (value) {
          key = Lower(name);
          ok = true;
        }
      }
    }
    if (!ok) {
      // In "a/b; x = y ;" the second round finds ";" with no name after it and stops without an
      // error; ";;" would fail.
      if (TrimSpace(rest) == ";") break;  // a trailing semicolon
      return Fail("mime: invalid media parameter");
    }
    // The key is already lower case here, so "x" and "X" collide.
    if (out.params.contains(key)) return Fail("mime: duplicate parameter name");
    out.params.emplace(std::move(key), std::move(*value));
    rest = param;
  }
  return out;
}

}  // namespace platform::mime
