// Plays the histories of a range of seeds and prints one JSON line per history: its seed, its
// events, what its first switch counted and uploaded of ifHCInOctets, and its violations.
//
//   tsdbmodel --from 0 --count 100000 [--brief] [--describe] [--trace]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "test/tools/tsdbmodel/model.h"

namespace m = test::tools::tsdbmodel;

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t from = 0, count = 1;
  bool describe = false, trace = false;
  m::GenOptions gen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
      from = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--describe") == 0) {
      describe = true;
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else if (std::strcmp(argv[i], "--brief") == 0) {
      gen.brief = true;
    } else {
      std::fprintf(stderr, "usage: tsdbmodel [--from N] [--count N] [--brief] [--describe] [--trace]\n");
      return 2;
    }
  }
  for (uint64_t seed = from; seed < from + count; ++seed) {
    const m::History h = m::Generate(seed, gen);
    if (trace) std::cout << m::Describe(h);
    const m::Result r = m::Play(h, trace ? &std::cout : nullptr);
    std::string line = "{\"seed\":" + std::to_string(seed) + ",\"events\":" + Quote(h.name) +
                       ",\"counted\":" + std::to_string(r.counted()) +
                       ",\"uploaded\":" + std::to_string(r.uploaded()) +
                       ",\"lost_s\":" + std::to_string(std::lround(r.LostSeconds(h))) +
                       ",\"allowed_s\":" + std::to_string(std::lround(m::Allowance(h))) +
                       ",\"violations\":[";
    for (size_t i = 0; i < r.violations.size() && i < 5; ++i) {
      line += (i ? "," : "") + Quote(r.violations[i]);
    }
    line += "],\"violation_count\":" + std::to_string(r.violations.size());
    if (describe) line += ",\"history\":" + Quote(m::Describe(h));
    std::cout << line << "}\n";
  }
  return 0;
}
