// Fuzzes the NetFlow v9 reader: each input decoded over a fresh session, again over that session
// (so that templates of the first pass serve data flow sets the first pass skipped), over a
// session that holds a template of another kind, and without a session; every text form and
// value of the result is rendered. A pass may decode as many fields as the reader's bound per
// packet allows, so the second and third passes run only when they can differ from the first.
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

// What a walk over the flow-set headers finds, as the reader walks them (up to the header's count
// and while whole headers and bodies are there): whether a template or options template flow
// set follows a data flow set, and whether a data flow set has the foreign template's id.
struct Walk {
  bool template_after_data = false;
  bool foreign_id = false;
};

Walk WalkFlowSets(std::span<const uint8_t> input) {
  Walk w;
  if (input.size() < 20) return w;
  auto be16 = [&](size_t at) { return static_cast<uint16_t>((input[at] << 8) | input[at + 1]); };
  const uint16_t count = be16(2);
  bool data = false;
  size_t at = 20;
  for (uint16_t i = 0; i < count && input.size() - at >= 4; ++i) {
    const uint16_t id = be16(at);
    const uint16_t length = be16(at + 2);
    if (length <= 4 || length > input.size() - at) break;
    if (id > 1) data = true;
    if (id <= 1 && data) w.template_after_data = true;
    if (id == 300) w.foreign_id = true;
    at += length;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  const Walk walk = WalkFlowSets(input);
  auto session = netflow::session::NewBasic(netflow::session::Limits{});
  Render(nf9::Read(input, session.get()));
  // A second pass differs only when the first skipped a data flow set whose template it then
  // registered from later in the packet.
  if (session->Size() > 0 && walk.template_after_data) {
    Render(nf9::Read(input, session.get()));
  }
  // The foreign templates are looked up only by a data flow set of their id.
  if (walk.foreign_id) {
    auto foreign = netflow::session::New();
    for (uint32_t source : {0u, 1u, 7u}) foreign->AddTemplate(source, std::make_shared<Foreign>());
    Render(nf9::Read(input, foreign.get()));
  }

  Render(nf9::Read(input, nullptr));
  (void)nf9::HexDump(input.first(size < 64 ? size : 64));
  return 0;
}
