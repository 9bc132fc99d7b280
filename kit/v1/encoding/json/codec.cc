/*
 * Turns nlohmann::json values into text and back. Both marshal calls build a fresh Encoder, which
 * walks the value recursively and appends to one string; the first value it cannot write ends the
 * walk, and the partial text is dropped. Keys and strings go through AppendString, which does the
 * escaping, while Unmarshal goes through Parse, which reduces a syntax error to its position.
 */
#include "kit/v1/encoding/json/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/zlog/json_text.h"

namespace kit::v1::encoding::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// MarshalIndent fills this by position, so the order of the fields matters. prefix and indent are
// views into the caller's text and must stay valid during the encoding.
struct Encoder {
  std::string_view prefix;
  std::string_view indent;
  bool pretty = false;
  std::string out;

  void NewLine(int depth) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  }

  platform::Status Encode(const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded:
        out += "null";
        break;
      case T::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        fmt::format_to(std::back_inserter(out), "{}", v.get<int64_t>());
        break;
      // Unsigned values have their own case because those above the int64_t maximum, such as
      // 18446744073709551615, would not survive the signed one.
      case T::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", v.get<uint64_t>());
        break;
      case T::number_float: {
        double d = v.get<double>();
        if (std::isnan(d) || std::isinf(d)) {
          std::string text;
          platform::zlog::AppendFloatText(text, d);
          return platform::Fail("json: unsupported value: " + text);
        }
        platform::zlog::AppendFloatText(out, d);
        break;
      }
      case T::string:
        AppendString(out, v.get_ref<const std::string&>());
        break;
      case T::binary:
        return platform::Fail("json: unsupported type: binary");
      case T::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          if (pretty) NewLine(depth + 1);
          if (auto s = Encode(item, depth + 1); !s) return s;
        }
        // An empty array gets no line break and stays "[]" even when indented.
        if (pretty && !v.empty()) NewLine(depth);
        out += ']';
        break;
      }
      case T::object: {
        out += '{';
        bool first = true;
        // Nothing is sorted here: the key order comes from the std::map behind nlohmann::json and
        // would be lost with an insertion-ordered type.
        for (const auto& [key, item] : v.items()) {
          if (!first) out += ',';
          first = false;
          if (pretty) NewLine(depth + 1);
          AppendString(out, key);
          out += pretty ? ": " : ":";
          if (auto s = Encode(item, depth + 1); !s) return s;
        }
        if (pretty && !v.empty()) NewLine(depth);
        out += '}';
        break;
      }
    }
    return platform::Ok();
  }
};

class StdCodec final : public Codec {
 public:
  platform::Result<std::string> Marshal(const nlohmann::json& value) const override {
    Encoder e;
    if (auto s = e.Encode(value, 0); !s) return tl::unexpected(s.error());
    return std::move(e.out);
  }
  platform::Result<std::string> MarshalIndent(const nlohmann::json& value, std::string_view prefix,
                                              std::string_view indent) const override {
    Encoder e{prefix, indent, true, {}};
    if (auto s = e.Encode(value, 0); !s) return tl::unexpected(s.error());
    return std::move(e.out);
  }
  platform::Result<nlohmann::json> Unmarshal(std::string_view text) const override {
    return Parse(text);
  }
};

}  // namespace

std::string SyntaxErrorAt(std::string_view text, size_t byte) {
  // The parser counts from 1 and may point one past the end (unexpected end of input).
  const size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "json: syntax error at line " + std::to_string(line) + ", column " +
         std::to_string(column) + " (byte " + std::to_string(byte) + ")";
}

platform::Result<nlohmann::json> Parse(std::string_view text) {
  // parse_error derives from the library's general exception, so it must be caught first or the
  // position would be lost. The second handler takes the rest, such as a number out of range like
  // 1e999.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text ends with what it read last ("last read: '...'"): left out.
    return platform::Fail(SyntaxErrorAt(text, e.byte));
  } catch (const nlohmann::json::exception&) {
    return platform::Fail("json: unreadable text");
  }
}

const Codec& Default() {
  static const StdCodec codec;
  return codec;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = platform::zlog::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 ends in 0xA8 and U+2029 in 0xA9, so masking the lowest bit catches both. They are
      // escaped even when escape_html is off.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

}  // namespace kit::v1::encoding::json
