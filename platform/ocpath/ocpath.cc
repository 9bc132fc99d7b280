/*
 * Turns path text into elements and back. The parser makes one pass with a single index: each turn
 * of the outer loop reads a name, then its bracketed keys, then the separator, and the first error
 * ends the parse. The writer adds the backslashes that the parser takes off, so the two must agree
 * on which characters are special.
 */
#include "platform/ocpath/ocpath.h"

namespace platform::ocpath {

namespace {

platform::Error ParseError(std::string_view text, size_t at, std::string_view what) {
  return platform::Error("path " + std::string(text) + ": " + std::string(what) + " at offset " +
                         std::to_string(at));
}

}  // namespace

platform::Result<Path> StringToStructuredPath(std::string_view text) {
  Path out;
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '/') ++i;
  while (i < n) {
    PathElem elem;
    // The name, up to "/" or "[".
    while (i < n && text[i] != '/' && text[i] != '[') {
      char c = text[i];
      if (c == ']' || c == '=') return tl::unexpected(ParseError(text, i, "unexpected character"));
      if (c == '\\') {
        if (++i == n) return tl::unexpected(ParseError(text, i, "trailing backslash"));
        // The index now stands on the escaped character, which is added without the checks above;
        // this is how b\/c becomes the one name "b/c".
        c = text[i];
      }
      elem.name += c;
      ++i;
    }
    // For "//" the first slash is skipped above, the second ends the name loop at once, and the
    // error is given at offset 1.
    if (elem.name.empty()) return tl::unexpected(ParseError(text, i, "empty element name"));
    // Key parts.
    while (i < n && text[i] == '[') {
      const size_t open = i++;
      std::string key;
      while (i < n && text[i] != '=' && text[i] != ']') {
        char c = text[i];
        if (c == '\\') {
          if (++i == n) return tl::unexpected(ParseError(text, i, "trailing backslash"));
          c = text[i];
        }
        key += c;
        ++i;
      }
      // This error points at the opening bracket, not at where the scan stopped: for "/a[kv]" that
      // is offset 2.
      if (i == n || text[i] != '=')
        return tl::unexpected(ParseError(text, open, "key without '='"));
      if (key.empty()) return tl::unexpected(ParseError(text, open, "empty key name"));
      ++i;  // '='
      std::string value;
      bool closed = false;
      while (i < n) {
        char c = text[i];
        if (c == ']') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          if (++i == n) return tl::unexpected(ParseError(text, i, "trailing backslash"));
          c = text[i];
        }
        value += c;
        ++i;
      }
      if (!closed) return tl::unexpected(ParseError(text, open, "unterminated key"));
      if (!elem.key.emplace(std::move(key), std::move(value)).second) {
        return tl::unexpected(ParseError(text, open, "repeated key"));
      }
    }
    if (i < n && text[i] != '/') {
      return tl::unexpected(ParseError(text, i, "unexpected character after key"));
    }
    out.push_back(std::move(elem));
    if (i < n) ++i;  // '/'; a trailing one ends the loop
  }
  return out;
}

namespace {

void Escaped(std::string& out, std::string_view s, std::string_view specials) {
  for (char c : s) {
    if (c == '\\' || specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

}  // namespace

std::string ToString(const Path& path) {
  std::string out;
  for (const PathElem& e : path) {
    out += '/';
    Escaped(out, e.name, "/[]=");
    for (const auto& [k, v] : e.key) {
      out += '[';
      Escaped(out, k, "/[]=");
      out += '=';
      // Only "]" and the backslash have a meaning inside a value when it is parsed, so x/y is
      // written as it stands.
      Escaped(out, v, "]");
      out += ']';
    }
  }
  return out.empty() ? "/" : out;
}

}  // namespace platform::ocpath
