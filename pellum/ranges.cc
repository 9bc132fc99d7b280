/*
 * Turns range texts into Start/End records by splitting at "-" and parsing each piece as an
 * unsigned decimal. ParseUnbounded serves AS numbers and ports, and ParseVLans adds an upper
 * limit; both keep the good entries and add their messages to the caller's sink. FlexRanges
 * instead gives up at its first problem and returns no list. RangesSlice sorts itself before
 * printing, so asking for its text changes the order of the records.
 */
#include "pellum/ranges.h"

#include <algorithm>

#include "platform/gotext/strconv.h"
#include "platform/gotext/strings.h"

namespace pellum {

namespace {

// Inclusive: the checks use ">", so 4095 itself is accepted.
constexpr uint32_t kMaxVLan = 4095;

// T must hold at least the given number of bits; the parser's limit is what keeps the cast from
// cutting off a value.
template <typename T>
std::pair<T, bool> ParseUnsigned(std::string_view str, int bits) {
  auto v = platform::gotext::ParseUint(platform::gotext::TrimSpace(str), bits);
  if (!v) return {0, false};
  return {static_cast<T>(*v), true};
}

// Gives "7" for both "7" and "7-7", which parse to the same record.
template <typename R>
std::string RecordText(const R& r) {
  if (r.Start == r.End) return std::to_string(r.Start);
  return std::to_string(r.Start) + "-" + std::to_string(r.End);
}

// The only limit is 32 bits; asn merely selects the wording of the messages. A leading "-" makes
// an empty first piece, so "-5" is reported as a bad piece and not read as a negative number.
template <typename R>
RangesSlice<R> ParseUnbounded(const std::vector<std::string>& texts, std::string* errMsg,
                              bool asn) {
  RangesSlice<R> out;
  auto bad_piece = [&](std::string_view piece) {
    if (asn) {
      appendErrorMessage(errMsg, "Invalid ASN: '{}'", piece);
    } else {
      appendErrorMessage(errMsg, "invalid port: {}", piece);
    }
  };
  for (const std::string& text : texts) {
    std::vector<std::string> pieces = platform::gotext::Split(text, '-');
    if (pieces.size() == 1) {
      auto [v, ok] = parseUint32(pieces[0]);
      if (!ok) {
        bad_piece(text);
        continue;
      }
      out.push_back(R{v, v});
    } else if (pieces.size() == 2) {
      auto [a, a_ok] = parseUint32(pieces[0]);
      auto [b, b_ok] = parseUint32(pieces[1]);
      // Both pieces are checked before the text is skipped, so "x-y" yields two messages.
      if (!a_ok) bad_piece(pieces[0]);
      if (!b_ok) bad_piece(pieces[1]);
      if (!a_ok || !b_ok) continue;
      // Reached only when both pieces parsed; a failed piece is 0 and would otherwise look like a
      // reversed range, as in "5-x".
      if (b < a) {
        if (asn) {
          appendErrorMessage(errMsg, "Invalid ASN range: '{}'", text);
        } else {
          appendErrorMessage(errMsg, "invalid port range: start ({}) is greater than end ({})", a,
                             b);
        }
        continue;
      }
      out.push_back(R{a, b});
    } else if (asn) {
      appendErrorMessage(errMsg, "Invalid ASN range: '{}'", text);
    } else {
      appendErrorMessage(errMsg, "invalid port range: '{}'", text);
    }
  }
  return out;
}

// The parse function sets the width. Empty input gives a present, empty list, which callers can
// tell from the nullopt of a failure.
template <typename R, typename T>
std::pair<std::optional<std::vector<R>>, std::string> FlexRanges(
    const std::vector<std::string>& texts, std::pair<T, bool> (*parse)(std::string_view)) {
  std::vector<R> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<std::string> pieces = platform::gotext::Split(text, '-');
    if (pieces.size() == 1) {
      auto [v, ok] = parse(pieces[0]);
      // Records already built from earlier texts are discarded with this return.
      if (!ok) return {std::nullopt, "Invalid input"};
      out.push_back(R{v, v});
    } else if (pieces.size() > 2) {
      return {std::nullopt, "Too many parts to range string: " + text};
    } else {
      auto [a, a_ok] = parse(pieces[0]);
      if (!a_ok) return {std::nullopt, "Invalid start"};
      auto [b, b_ok] = parse(pieces[1]);
      if (!b_ok) return {std::nullopt, "Invalid end"};
      if (b < a) return {std::nullopt, "Start is greater than End"};
      out.push_back(R{a, b});
    }
  }
  return {std::move(out), ""};
}

}  // namespace

std::pair<uint32_t, bool> parseUint32(std::string_view str) {
  return ParseUnsigned<uint32_t>(str, 32);
}

std::pair<uint64_t, bool> parseUint64(std::string_view str) {
  return ParseUnsigned<uint64_t>(str, 64);
}

template <typename R>
void RangesSlice<R>::Sort() {
  // Must agree with Less in the header. Ties on Start fall to End, so "20" comes before "20-21";
  // duplicates stay.
  std::stable_sort(this->begin(), this->end(), [](const R& a, const R& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  });
}

template <typename R>
std::string RangesSlice<R>::String() {
  Sort();
  std::string out;
  for (const R& r : *this) {
    // Works as a test for the first record because the text of a record is never empty.
    if (!out.empty()) out += ',';
    out += RecordText(r);
  }
  return out;
}

template <typename R>
std::vector<std::string> RangesSlice<R>::ToStringArray() {
  Sort();
  std::vector<std::string> out;
  out.reserve(this->size());
  for (const R& r : *this) out.push_back(RecordText(r));
  return out;
}

// The member functions are defined only in this file, so a further record type needs a line here
// and an extern line in the header, or it will not link.
template class RangesSlice<ASNRange>;
template class RangesSlice<PortRange>;
template class RangesSlice<VLanRange>;

ASNRangesSlice ParseASNs(const std::vector<std::string>& asns, std::string* errMsg) {
  return ParseUnbounded<ASNRange>(asns, errMsg, true);
}

PortRangesSlice ParsePorts(const std::vector<std::string>& ports, std::string* errMsg) {
  return ParseUnbounded<PortRange>(ports, errMsg, false);
}

VLanRangesSlice ParseVLans(const std::vector<std::string>& vlans, std::string* errMsg) {
  VLanRangesSlice out;
  for (const std::string& text : vlans) {
    std::vector<std::string> pieces = platform::gotext::Split(text, '-');
    if (pieces.size() == 1) {
      auto [v, ok] = parseUint32(pieces[0]);
      if (!ok) {
        appendErrorMessage(errMsg, "invalid VLAN: {}", text);
      } else if (v > kMaxVLan) {
        // Reported like an id of a two-piece range: a single id out of range must not vanish
        // unnoticed, or a criteria record of only such ids validates and then matches nothing.
        appendErrorMessage(errMsg, "invalid VLAN: {}", v);
      } else {
        out.push_back(VLanRange{v, v});
      }
    } else if (pieces.size() == 2) {
      auto [a, a_ok] = parseUint32(pieces[0]);
      auto [b, b_ok] = parseUint32(pieces[1]);
      // A piece that does not parse counts as 0 in the messages.
      bool good = true;
      // For "x-5000" the sink receives "invalid VLAN: 0" and then "invalid VLAN: 5000".
      if (!a_ok || a > kMaxVLan) {
        appendErrorMessage(errMsg, "invalid VLAN: {}", a);
        good = false;
      }
      if (!b_ok || b > kMaxVLan) {
        appendErrorMessage(errMsg, "invalid VLAN: {}", b);
        good = false;
      }
      // Checked regardless of the two tests above, so "5000-10" is reported both for its id and
      // for its order.
      if (b < a) {
        appendErrorMessage(errMsg, "invalid VLAN range: start ({}) is greater than end ({})", a, b);
        good = false;
      }
      if (good) out.push_back(VLanRange{a, b});
    } else {
      appendErrorMessage(errMsg, "invalid VLAN: {}", text);
    }
  }
  return out;
}

std::vector<uint32_t> ParseProtocols(const std::vector<uint32_t>& protocols, std::string* errMsg) {
  std::vector<uint32_t> out;
  out.reserve(protocols.size());
  for (uint32_t p : protocols) {
    // Duplicates and input order are kept among the values that pass.
    if (p > 255) {
      appendErrorMessage(errMsg, "invalid protocol: {} is not between 0-255", p);
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::pair<std::optional<std::vector<FlexUint32Range>>, std::string> NewFlexUint32RangesFromStrings(
    const std::vector<std::string>& rangeStrs) {
  // The width decides what is accepted: "4294967296" is "Invalid input" here but a valid value for
  // the 64-bit builder.
  return FlexRanges<FlexUint32Range, uint32_t>(rangeStrs, &parseUint32);
}

std::pair<std::optional<std::vector<FlexUint64Range>>, std::string> NewFlexUint64RangesFromStrings(
    const std::vector<std::string>& rangeStrs) {
  return FlexRanges<FlexUint64Range, uint64_t>(rangeStrs, &parseUint64);
}

}  // namespace pellum
