/*
 * Blanks the host part of source and destination addresses in flows, for the CIDR blocks listed in
 * a text file. NewMasker reads that file once: the first non-blank line sets the v4 and v6 mask
 * lengths, and each later one adds a block to the v4 or v6 tree, tagged as excluded when it starts
 * with '!'. Mask then looks up both sides of each flow in those trees and rewrites matching
 * addresses in place. It changes neither trees nor masks.
 */
#include "pkg/client/ipmask/ipmask.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "patricia/address.h"
#include "pkg/common/util/client_id.h"
#include "platform/gotext/quote.h"

namespace client::ipmask {
namespace {

using platform::gotext::Quote;

// The result points into the argument. In NewMasker both line and block therefore refer to raw and
// are valid until the next ReadLine overwrites it. Stripping '\r' lets files with CRLF line ends
// parse.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one line (without its end) of at most kMaxLine bytes. False at the end of the file;
// an error for a longer line or a failed read.
platform::Result<bool> ReadLine(std::FILE* f, std::string& line) {
  line.clear();
  for (;;) {
    const int c = std::fgetc(f);
    if (c == EOF) {
      // fgetc returns EOF for a failed read as well as at the end, so ferror has to tell them
      // apart.
      if (std::ferror(f)) return platform::Fail(std::string("read: ") + std::strerror(errno));
      // A last line without a newline is still delivered; the next call then finds nothing and
      // returns false.
      return !line.empty();
    }
    if (c == '\n') return true;
    // The check runs before the append, so a line of exactly kMaxLine bytes passes and one more
    // byte fails.
    if (line.size() >= kMaxLine) return platform::Fail("bufio.Scanner: token too long");
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

platform::Result<std::unique_ptr<Masker>> NewMasker(const std::string& mask_file,
                                                    const kit::v1::logger::Logger& l) {
  std::unique_ptr<Masker> m(new Masker());
  m->l_ = l;
  const std::string name = Quote(mask_file);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(mask_file.c_str(), "r"),
                                                       std::fclose);
  if (file == nullptr) {
    // Copied at once, before later calls can change errno.
    const std::string cause = std::strerror(errno);
    return platform::Fail("failed to open " + name + ": open " + mask_file + ": " + cause);
  }
  bool have_masks = false;
  int added = 0;
  std::string raw;
  for (;;) {
    auto more = ReadLine(file.get(), raw);
    if (!more) {
      return platform::Wrap("failure scanning IP mask file " + name, std::move(more.error()));
    }
    if (!*more) break;
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (!have_masks) {
      const size_t comma = line.find(',');
      // Exactly one comma is accepted: both "24" and "24,96,1" are refused.
      if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
        return platform::Fail(fmt::format(
            "bad IP mask file {}: expected comma-separated v4 and v6 CIDR masks (e.g. {}), but "
            "got {}",
            name, Quote("24,96"), Quote(line)));
      }
      auto v4 = common::util::Atoi(line.substr(0, comma));
      if (!v4) {
        return platform::Wrap(
            fmt::format("bad IP mask file {}: invalid v4 CIDR in {}", name, Quote(line)),
            std::move(v4.error()));
      }
      auto v6 = common::util::Atoi(line.substr(comma + 1));
      if (!v6) {
        return platform::Wrap(
            fmt::format("bad IP mask file {}: invalid v6 CIDR in {}", name, Quote(line)),
            std::move(v6.error()));
      }
      // A length outside the family would leave addresses of that family unmasked while the
      // file lists them for masking: refuse it rather than upload what the owner meant to hide.
      if (*v4 < 0 || *v4 > 32) {
        return platform::Fail(fmt::format(
            "bad IP mask file {}: v4 CIDR {} in {} is outside 0 to 32", name, *v4, Quote(line)));
      }
      if (*v6 < 0 || *v6 > 128) {
        return platform::Fail(fmt::format(
            "bad IP mask file {}: v6 CIDR {} in {} is outside 0 to 128", name, *v6, Quote(line)));
      }
      // The range check above keeps this index within 0 to 32.
      m->v4_mask_ = patricia::_leftMasks32[*v4];
      // Sets the leading bits from the top of each byte: a length of 20 gives ff ff f0 and leaves
      // the rest as it was. Bits are only ORed in, so v6_mask_ must start as zeros.
      for (int bit = 0; bit < *v6; ++bit) {
        m->v6_mask_[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
      }
      l.Info().Msg(fmt::format("Added masks: v4={}, v6={}", *v4, *v6));
      have_masks = true;
      continue;
    }
    std::string_view block = line;
    const bool exclusion = block.front() == '!';
    if (exclusion) {
      block.remove_prefix(1);
      l.Info().Msg(fmt::format("Excluding Masking From: {}", block));
    }
    auto parsed = patricia::ParseIPFromString(block);
    if (!parsed) {
      return platform::Wrap(
          fmt::format("bad IP mask file {}: failed to parse IP from {}", name, Quote(block)),
          std::move(parsed.error()));
    }
    // The tag stored with a block is its exclusion flag, which MaskSide reads back as excluded.
    const bool appended = parsed->v4 ? m->tag_tree_v4_.Add(*parsed->v4, exclusion).first
                                     : m->tag_tree_v6_.Add(*parsed->v6, exclusion).first;
    if (appended) ++added;
  }
  l.Info().Msg(fmt::format("Added {} CIDRs to check", added));
  return m;
}

void Masker::Mask(std::span<zyflow::BVF> flows) const {
  for (zyflow::BVF& flow : flows) {
    MaskSide(flow, true);
    MaskSide(flow, false);
  }
}

void Masker::MaskSide(zyflow::BVF& flow, bool source) const {
  const uint32_t v4 = source ? flow.Ipv4SrcAddr() : flow.Ipv4DstAddr();
  if (v4 != 0) {
    const auto [found, excluded] = tag_tree_v4_.FindDeepestTag(patricia::NewIPv4Address(v4, 32));
    if (!found || excluded) return;
    if (source) {
      flow.SetIpv4SrcAddr(v4 & v4_mask_);
    } else {
      flow.SetIpv4DstAddr(v4 & v4_mask_);
    }
    // A nonzero v4 address settles this side, so its v6 field is not looked at.
    return;
  }
  const zyflow::Bytes v6 = source ? flow.Ipv6SrcAddr() : flow.Ipv6DstAddr();
  // Any length but 16 is looked up as the empty prefix, which only a ::/0 entry covers.
  const patricia::IPv6Address key =
      v6.size() == 16 ? patricia::NewIPv6Address(v6, 128) : patricia::IPv6Address{};
  const auto [found, excluded] = tag_tree_v6_.FindDeepestTag(key);
  if (!found || excluded) return;
  std::vector<uint8_t> masked(v6.begin(), v6.end());
  // Bounded by both lengths: an empty address stays empty, and the address keeps its length.
  for (size_t i = 0; i < masked.size() && i < v6_mask_.size(); ++i) masked[i] &= v6_mask_[i];
  if (source) {
    flow.SetIpv6SrcAddr(masked);
  } else {
    flow.SetIpv6DstAddr(masked);
  }
}

}  // namespace client::ipmask
