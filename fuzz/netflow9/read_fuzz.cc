// Fuzzes the NetFlow v9 reader: each input decoded twice over one session (so that templates of
// the first pass serve the data of the second), once over a session that holds a template of
// another kind, and once without a session; every text form and value of the result is rendered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/netflow9/netflow9.h"
#include "netflow/session/session.h"

namespace {

namespace nf9 = netflow::netflow9;

struct Foreign final : netflow::session::Template {
  uint16_t ID() const override { return 300; }
  std::string_view KindName() const override { return "foreign"; }
};

void Render(const nf9::Fields& fields) {
  for (const auto& f : fields) {
    if (f.bytes.size() != f.length) __builtin_trap();
    if (f.translated) (void)f.translated->String();
  }
}

void Render(const nf9::ReadResult& r) {
  if (r.error) (void)r.error->What();
  if (!r.packet) return;
  for (const auto& set : r.packet->template_flow_sets) (void)set.String();
  for (const auto& set : r.packet->options_template_flow_sets) {
    (void)set.String();
    for (const auto& rec : set.records) (void)rec.String();
  }
  for (const auto& set : r.packet->data_flow_sets) {
    (void)set.header.String();
    for (const auto& rec : set.records) Render(rec.fields);
  }
  for (const auto& set : r.packet->options_data_flow_sets) {
    for (const auto& rec : set.records) {
      Render(rec.scope_fields);
      Render(rec.fields);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto session = netflow::session::New();
  for (int pass = 0; pass < 2; ++pass) Render(nf9::Read(input, session.get()));

  auto foreign = netflow::session::New();
  for (uint32_t source : {0u, 1u, 7u}) foreign->AddTemplate(source, std::make_shared<Foreign>());
  Render(nf9::Read(input, foreign.get()));

  Render(nf9::Read(input, nullptr));
  (void)nf9::HexDump(input.first(size < 64 ? size : 64));
  return 0;
}
