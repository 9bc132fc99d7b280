// Prints NetFlow v9 packets: the header, the templates and every data and options data record,
// each field with its type, length, raw bytes (hex) and, where translated, name and value.
#include <fmt/format.h>

#include "netflow/netflow9/netflow9.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

namespace nf9 = netflow::netflow9;

// Used for ordinary and scope fields alike; an empty list gives [].
nlohmann::json SpecsJson(const nf9::FieldSpecifiers& specs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : specs) out.push_back({{"type", s.type}, {"length", s.length}});
  return out;
}

// Type and length come from the field itself, so they are printed whether or not it was
// translated; only the name and value depend on the translation.
nlohmann::json FieldsJson(const nf9::Fields& fields) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : fields) {
    nlohmann::json j = {{"type", f.type}, {"length", f.length}};
    std::string hex;
    // The width of two keeps leading zeros, so the bytes 01 0a give "010a" and the text is twice
    // as long as the data.
    for (uint8_t b : f.bytes) hex += fmt::format("{:02x}", b);
    j["hex"] = hex;
    if (f.translated) {
      j["name"] = std::string(f.translated->name);
      // A translated field without a value keeps its name and gets no "value" key at all, rather
      // than a null.
      if (f.translated->value) j["value"] = ValueJson(*f.translated->value);
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Flattens the packet: records of all sets of one kind go into one array in packet order, and the
// set boundaries do not show. Returns false with `out` unchanged for any other kind of message.
bool Print(const netflow::Message& message, nlohmann::json& out) {
  const auto* p = message.As<nf9::Packet>();
  if (p == nullptr) return false;
  const auto& h = p->header;
  out["header"] = {{"version", h.version},          {"count", h.count},
                   {"sys_uptime", h.sys_uptime},    {"unix_secs", h.unix_secs},
                   {"sequence", h.sequence_number}, {"source_id", h.source_id}};
  // Each of the four arrays is created before its loop, so the key is there as [] even when the
  // packet has no such set.
  out["templates"] = nlohmann::json::array();
  for (const auto& set : p->template_flow_sets) {
    for (const auto& r : set.records) {
      out["templates"].push_back({{"id", r.template_id}, {"fields", SpecsJson(r.fields)}});
    }
  }
  out["options_templates"] = nlohmann::json::array();
  for (const auto& set : p->options_template_flow_sets) {
    for (const auto& r : set.records) {
      out["options_templates"].push_back({{"id", r.template_id},
                                          {"scope_fields", SpecsJson(r.scope_fields)},
                                          {"fields", SpecsJson(r.fields)}});
    }
  }
  out["data"] = nlohmann::json::array();
  for (const auto& set : p->data_flow_sets) {
    for (const auto& r : set.records) {
      // The template_id corresponds to the "id" of a template entry, which may have arrived in an
      // earlier packet.
      out["data"].push_back({{"template_id", r.template_id}, {"fields", FieldsJson(r.fields)}});
    }
  }
  out["options_data"] = nlohmann::json::array();
  for (const auto& set : p->options_data_flow_sets) {
    for (const auto& r : set.records) {
      out["options_data"].push_back({{"template_id", r.template_id},
                                     {"scope_fields", FieldsJson(r.scope_fields)},
                                     {"fields", FieldsJson(r.fields)}});
    }
  }
  return true;
}

const PrinterRegistrar kPrinter(&Print);

}  // namespace
}  // namespace flowdecode
