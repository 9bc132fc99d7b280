// Arbitrary bytes as one OpenTSDB line (without its line feed): decoding never crashes, and its
// answer agrees with what the line is. A decoded line begins "put ", is one of the three counter
// metrics and has a host tag; every refusal is a parser error whose text names the line (at most
// its first kExcerptBytes), or the silent CPU-metric drop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/client/tsdb/tsdb.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(ok) CheckAt((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = client::tsdb;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The listener cuts lines at their line feeds: none reaches the decoder with one inside.
  const size_t lf = line.find('\n');
  if (lf != std::string_view::npos && lf + 1 != line.size()) return 0;
  auto s = t::decode(line);
  if (s) {
    Check(line.starts_with("put "));
    Check(s->mtype == t::metricPortId || s->mtype == t::metricPortCounter ||
          s->mtype == t::metricPktCounter);
    Check(s->tags.contains("host") && !s->tags.at("host").empty());
    return 0;
  }
  if (s.error().Is(t::errDropUnknownMetric)) {
    Check(line.find("cpu.utilization") != std::string_view::npos);
    return 0;
  }
  Check(s.error().Is(t::ParserError));
  const std::string text = s.error().What();
  // The line closes the text, whole or as its first kExcerptBytes with the length it had.
  const std::string cut = line.size() <= t::kExcerptBytes
                              ? std::string(line)
                              : std::string(line.substr(0, t::kExcerptBytes)) + "... (" +
                                    std::to_string(line.size()) + " bytes)";
  Check(text.starts_with("Parsing error: ") && text.ends_with(cut));
  Check(text.size() <= 2 * t::kExcerptBytes + 100);
  return 0;
}
