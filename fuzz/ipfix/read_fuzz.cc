// Fuzzes IPFIX Read: the input is a sequence of datagrams, each prefixed by its 16-bit
// big-endian size (a short tail is one last datagram), decoded in order over one session so that
// templates of earlier datagrams serve later ones; then the whole input as one datagram, twice.
// Every decoded template is rendered, and list expansion runs for every element-293 field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/log.h"
#include "netflow/session/session.h"

namespace {

void Touch(const netflow::ipfix::ReadResult& r) {
  if (r.error) (void)r.error->What();
  if (!r.message) return;
  (void)r.message->header.String();
  for (const auto& set : r.message->template_sets) {
    for (const auto& t : set.records) (void)t->String();
  }
  for (const auto& set : r.message->options_template_sets) {
    for (const auto& t : set.records) (void)t->String();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The always-written lines go nowhere, and without a rate limit so that their code runs.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static netflow::debug::LineWriter writer("ipfix: ", /*enabled=*/false, sink,
                                           [] { return std::chrono::system_clock::now(); });
  static bool routed = [] {
    netflow::ipfix::SetLogForTesting(&writer, [] {
      static std::chrono::steady_clock::time_point t;
      return t += std::chrono::minutes(2);
    });
    return true;
  }();
  (void)routed;

  std::span<const uint8_t> input(data, size);
  auto session = netflow::session::NewBasic({.per_source = 64, .total = 256});
  while (input.size() >= 2) {
    size_t n = static_cast<size_t>(input[0]) << 8 | input[1];
    input = input.subspan(2);
    n = std::min(n, input.size());
    Touch(netflow::ipfix::Read(input.first(n), session.get()));
    input = input.subspan(n);
  }
  std::span<const uint8_t> whole(data, size);
  for (int pass = 0; pass < 2; ++pass) Touch(netflow::ipfix::Read(whole, session.get()));
  Touch(netflow::ipfix::Read(whole, nullptr));
  return 0;
}
