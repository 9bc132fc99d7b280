// Prints IPFIX messages for every input command:
//   {"header": {...}, "template_sets": [...], "options_template_sets": [...],
//    "data_sets": [...], "options_data_sets": [...]}
// A field is {"id", "enterprise", "bytes" (hex), and when translated "name" and "value" (see
// ValueJson; null when the dictionary lacks the element)}.
#include <fmt/format.h>

#include "netflow/decoder.h"
#include "netflow/ipfix/ipfix.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

namespace ipfix = netflow::ipfix;

// Two lowercase digits a byte with no separators, so the bytes 0a ff give "0aff" and an empty span
// gives "".
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Serves the scope fields as well as the ordinary ones, keeping their order in the template.
// Starting from array() makes an empty list print as [] and not null.
nlohmann::json Specifiers(const ipfix::FieldSpecifiers& specifiers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : specifiers) {
    // The braces become a JSON object, not an array, because every inner pair begins with a
    // string.
    out.push_back({{"id", s.information_element_id},
                   {"length", s.length},
                   {"enterprise", s.enterprise_number},
                   {"enterprise_bit", s.enterprise_bit_set}});
  }
  return out;
}

// The id and enterprise number are taken from the translation, so a field that was not translated
// shows its bytes alone. Its place in the array still matches its place in the record.
nlohmann::json FieldsJson(const ipfix::Fields& fields) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : fields) {
    nlohmann::json j = {{"bytes", Hex(f.bytes)}};
    if (f.translated) {
      j["id"] = f.translated->information_element_id;
      j["enterprise"] = f.translated->enterprise_number;
      j["name"] = std::string(f.translated->name);
      // Both arms must have the same type, hence the explicit empty json, which prints as null.
      // The "value" key is therefore present on every translated field.
      j["value"] = f.translated->value ? ValueJson(*f.translated->value) : nlohmann::json();
    }
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json SetHeaderJson(const ipfix::SetHeader& h) {
  return {{"id", h.id}, {"length", h.length}};
}

// Declines with false, leaving `out` alone, when the message is not IPFIX. Otherwise it writes the
// header and then the four kinds of set, each set keeping its own header and records, so the
// grouping of the message survives in the output.
bool PrintIpfix(const netflow::Message& message, nlohmann::json& out) {
  const auto* m = message.As<ipfix::Message>();
  if (m == nullptr) return false;
  out["header"] = {{"version", m->header.version},
                   {"length", m->header.length},
                   {"export_time", m->header.export_time},
                   {"sequence_number", m->header.sequence_number},
                   {"observation_domain_id", m->header.observation_domain_id}};
  // The assignment yields the element just stored, so the reference points into `out`. It is used
  // only until the next key is added.
  auto& templates = out["template_sets"] = nlohmann::json::array();
  for (const auto& set : m->template_sets) {
    nlohmann::json j = SetHeaderJson(set.header);
    j["records"] = nlohmann::json::array();
    for (const auto& r : set.records) {
      j["records"].push_back({{"template_id", r->template_id},
                              {"field_count", r->field_count},
                              {"fields", Specifiers(r->fields)}});
    }
    // Moved because `j` can hold a large tree and is not used again.
    templates.push_back(std::move(j));
  }
  auto& options = out["options_template_sets"] = nlohmann::json::array();
  for (const auto& set : m->options_template_sets) {
    nlohmann::json j = SetHeaderJson(set.header);
    j["records"] = nlohmann::json::array();
    for (const auto& r : set.records) {
      // Scope fields get a list of their own, which keeps them apart from the fields they qualify.
      j["records"].push_back({{"template_id", r->template_id},
                              {"field_count", r->field_count},
                              {"scope_field_count", r->scope_field_count},
                              {"scope_fields", Specifiers(r->scope_fields)},
                              {"fields", Specifiers(r->fields)}});
    }
    options.push_back(std::move(j));
  }
  auto& data = out["data_sets"] = nlohmann::json::array();
  for (const auto& set : m->data_sets) {
    nlohmann::json j = SetHeaderJson(set.header);
    // Written for data sets only; an options data set prints just its id and length beside its
    // records.
    j["observation_domain_id"] = set.observation_domain_id;
    j["records"] = nlohmann::json::array();
    for (const auto& r : set.records) {
      // FieldsJson runs on the values here, where the template loops above run Specifiers on the
      // layout.
      j["records"].push_back({{"template_id", r.template_id}, {"fields", FieldsJson(r.fields)}});
    }
    data.push_back(std::move(j));
  }
  auto& options_data = out["options_data_sets"] = nlohmann::json::array();
  for (const auto& set : m->options_data_sets) {
    nlohmann::json j = SetHeaderJson(set.header);
    j["records"] = nlohmann::json::array();
    for (const auto& r : set.records) {
      j["records"].push_back({{"template_id", r.template_id},
                              {"scope_fields", FieldsJson(r.scope_fields)},
                              {"fields", FieldsJson(r.fields)}});
    }
    options_data.push_back(std::move(j));
  }
  return true;
}

const PrinterRegistrar kPrinter(&PrintIpfix);

}  // namespace
}  // namespace flowdecode
