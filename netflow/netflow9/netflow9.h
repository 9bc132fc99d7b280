// NetFlow version 9 export packets: a 20-byte header and flow sets of templates, options
// templates, data and options data.
//
// Read decodes one packet against a template session: template and options template records are
// registered under the header's source id as their flow sets are decoded, and data flow sets are
// decoded against the templates found there (so a template serves later flow sets of its own
// packet and later packets). The header's Count bounds the number of flow sets read; bytes after
// the Count-th flow set are ignored.
//
//   auto session = netflow::session::New();
//   netflow9::ReadResult r = netflow9::Read(datagram, session.get());
//   if (r.packet) for (const auto& set : r.packet->data_flow_sets) ...
//
// A failed packet comes back with the error and everything decoded before the failure; templates
// registered before it stay in the session. Every field of a data record is named and typed
// through the element dictionary under enterprise 0 and its field type.
//
// A Packet owns its bytes: one copy of the datagram's flow sets, shared by its records, so a
// record (or a copy of one) stays valid after its packet is gone. Field bytes and the byte-like
// values of their translations view that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netflow/read/read.h"
#include "netflow/session/session.h"
#include "netflow/translate/translate.h"
#include "netflow/translate/value.h"
#include "platform/result/result.h"

namespace netflow::netflow9 {

inline constexpr uint16_t kVersion = 9;

// Flow-set ids below 256 that are not data.
inline constexpr uint16_t kTemplateFlowSetID = 0;
inline constexpr uint16_t kOptionsTemplateFlowSetID = 1;

// Bound on the data and options data fields one packet decodes into, so that a packet costs at
// most a few megabytes however its templates are made: a template of many zero-length fields and
// one 1-byte field would otherwise turn every data byte into a record of thousands of fields.
// Any packet whose fields average two bytes or more stays below it.
inline constexpr size_t kMaxFieldsPerPacket = size_t{1} << 15;
// Failure of a packet that would decode into more than kMaxFieldsPerPacket fields.
inline constexpr platform::ErrorKind kTooManyFields{"netflow9 packet decodes into too many fields"};

struct PacketHeader {
  uint16_t version = 0;
  uint16_t count = 0;
  uint32_t sys_uptime = 0;
  uint32_t unix_secs = 0;
  uint32_t sequence_number = 0;
  uint32_t source_id = 0;

  static constexpr size_t Len() { return 20; }
  // Reads the six fields in order; a failed read names the field ("netflow9 header truncated
  // while reading count field: EOF").
  platform::Status Unmarshal(read::Buffer& b);
};

struct FlowSetHeader {
  uint16_t id = 0;
  uint16_t length = 0;  // of the whole flow set, these four bytes included

  static constexpr size_t Len() { return 4; }
  platform::Status Unmarshal(read::Buffer& b);
  // "id=0 (template flow set) length=24", "(option template flow set)", "(reserved future use)"
  // for 2 to 255, "(data set)" from 256.
  std::string String() const;
};

struct FieldSpecifier {
  uint16_t type = 0;    // the element id
  uint16_t length = 0;  // in bytes

  platform::Status Unmarshal(read::Buffer& b);
  std::string String() const;  // "type=8 length=4"
};

using FieldSpecifiers = std::vector<FieldSpecifier>;

// Reads as many specifiers as `specs` has entries.
platform::Status UnmarshalSpecifiers(FieldSpecifiers& specs, read::Buffer& b);
// The specifiers' texts joined by ",".
std::string String(const FieldSpecifiers& specs);

struct TemplateRecord final : session::Template {
  uint16_t template_id = 0;
  uint16_t field_count = 0;
  FieldSpecifiers fields;

  uint16_t ID() const override { return template_id; }
  std::string_view KindName() const override { return "netflow9.TemplateRecord"; }
  // The specifiers it holds: what it costs a session that bounds its templates' size.
  size_t FieldCount() const override { return fields.size(); }
  // The byte size of one data record: the sum of the specifiers' lengths.
  size_t Size() const;
  // Reads the id, the count and that many specifiers.
  platform::Status Unmarshal(read::Buffer& b);
  std::string String() const;  // "id=256 fields=2 (type=8 length=4,type=12 length=4)"
};

struct OptionsTemplateRecord final : session::Template {
  uint16_t template_id = 0;
  uint16_t scope_field_count = 0;  // specifiers, not bytes
  FieldSpecifiers scope_fields;
  uint16_t field_count = 0;  // specifiers, not bytes
  FieldSpecifiers fields;

  uint16_t ID() const override { return template_id; }
  std::string_view KindName() const override { return "netflow9.OptionsTemplateRecord"; }
  size_t FieldCount() const override { return scope_fields.size() + fields.size(); }
  // Reads the id and the two lengths (each stored divided by 4), then the specifiers from
  // whatever remains of `b`, which it consumes whole.
  platform::Status Unmarshal(read::Buffer& b);
  // "id=257 fields=2 (...) scope fields=1 (...)"
  std::string String() const;
};

// The name and typed value of one data field.
struct TranslatedField {
  std::string_view name;  // empty when the dictionary has no entry; lives as long as the process
  uint16_t type = 0;
  std::optional<translate::Value> value;  // absent when the dictionary has no entry

  std::string String() const;  // "name=value"
};

struct Field {
  uint16_t type = 0;
  uint16_t length = 0;
  std::optional<TranslatedField> translated;  // absent when no translator took part
  std::span<const uint8_t> bytes;             // exactly `length` bytes

  // Takes the next `length` bytes; fewer (even some) fail with "EOF".
  platform::Status Unmarshal(read::Buffer& b);
};

using Fields = std::vector<Field>;

// The bytes a packet's records view; shared by every record cut from them.
using Storage = std::shared_ptr<const std::vector<uint8_t>>;

class Translate;

struct DataRecord {
  uint16_t template_id = 0;
  Fields fields;
  Storage storage;

  // One field per specifier, in order, as long as `b` lasts: the record ends quietly when the
  // bytes run out at a field boundary; a field cut short fails with "EOF".
  platform::Status Unmarshal(read::Buffer& b, const FieldSpecifiers& specs, Translate* translator);
};

struct OptionsDataRecord {
  uint16_t template_id = 0;
  Fields scope_fields;
  Fields fields;
  Storage storage;

  platform::Status Unmarshal(read::Buffer& b, const FieldSpecifiers& scope_specs,
                             const FieldSpecifiers& option_specs, Translate* translator);
};

struct TemplateFlowSet {
  FlowSetHeader header;
  std::vector<TemplateRecord> records;

  // Records until the body ends or a record with no fields; a record cut short at a value
  // boundary is dropped, one cut inside a value fails with "unexpected EOF".
  platform::Status UnmarshalRecords(read::Buffer& b);
  std::string String() const;  // "{<header> [<record> <record>]}"
};

struct OptionsTemplateFlowSet {
  FlowSetHeader header;
  std::vector<OptionsTemplateRecord> records;  // at most one: the first record takes the body

  platform::Status UnmarshalRecords(read::Buffer& b);
  std::string String() const;  // "<header> (1 records)"
};

struct DataFlowSet {
  FlowSetHeader header;
  std::vector<DataRecord> records;

  // Cuts the body into records of the template's size; a short last piece that ends at a field
  // boundary is a record of those fields, one that does not is dropped. Fields are counted
  // against `fields_left` (the packet's budget; null: a budget of kMaxFieldsPerPacket for this
  // flow set alone); one beyond it fails with kTooManyFields.
  platform::Status Unmarshal(read::Buffer& b, const TemplateRecord& tmpl, Translate* translator,
                             const Storage& storage = nullptr, size_t* fields_left = nullptr);
};

struct OptionsDataFlowSet {
  FlowSetHeader header;
  std::vector<OptionsDataRecord> records;

  // Records of the scope fields then the option fields; padding shorter than a whole record
  // yields none. Fields are counted against `fields_left` as for DataFlowSet.
  platform::Status Unmarshal(read::Buffer& b, const OptionsTemplateRecord& tmpl,
                             Translate* translator, const Storage& storage = nullptr,
                             size_t* fields_left = nullptr);
};

struct Packet {
  PacketHeader header;
  // Each list keeps its flow sets in packet order; skipped flow sets are in none.
  std::vector<TemplateFlowSet> template_flow_sets;
  std::vector<OptionsTemplateFlowSet> options_template_flow_sets;
  std::vector<DataFlowSet> data_flow_sets;
  std::vector<OptionsDataFlowSet> options_data_flow_sets;

  // Decodes the flow sets from the rest of `b`, registering templates in `session` and
  // translating fields with `translator` (each may be null). A packet that would decode into more
  // than kMaxFieldsPerPacket fields fails at the data flow set that passes the bound.
  platform::Status UnmarshalFlowSets(read::Buffer& b, session::Session* session,
                                     Translate* translator);
};

// The library translator (a session and the element dictionary) as this decoder uses it.
class Translate : public session::Session {
 public:
  // Both must outlive the translator.
  explicit Translate(session::Session& session,
                     const translate::Dictionary& elements = translate::Builtin())
      : inner_(session, elements) {}

  void AddTemplate(uint32_t source_id, session::TemplatePtr tmpl) override {
    inner_.AddTemplate(source_id, std::move(tmpl));
  }
  session::TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override {
    return inner_.GetTemplate(source_id, template_id);
  }
  std::optional<translate::InformationElementEntry> Key(const translate::Key& key) const {
    return inner_.Key(key);
  }

  // Gives fields[i] its name and value for each specifier i (up to the number of fields), looked
  // up under enterprise 0 and the specifier's type. `specs` null: nothing to translate with.
  platform::Status Record(uint16_t template_id, Fields& fields, const FieldSpecifiers* specs) const;

 private:
  translate::Translate inner_;
};

// A translator over `session` and the built-in dictionary.
inline Translate NewTranslate(session::Session& session) { return Translate(session); }

struct ReadResult {
  std::optional<Packet> packet;  // absent when the header failed
  std::optional<platform::Error> error;
};

// Decodes one packet from the rest of `b`. Without a translator but with a session, fields are
// translated by one made over the session and the built-in dictionary. Without a session nothing
// is registered and data flow sets are skipped.
ReadResult Read(read::Buffer& b, session::Session* session, Translate* translator = nullptr);
inline ReadResult Read(std::span<const uint8_t> datagram, session::Session* session,
                       Translate* translator = nullptr) {
  read::Buffer b(datagram);
  return Read(b, session, translator);
}

// "version N is not a valid NetFlow packet version"
platform::Error ErrInvalidVersion(uint16_t version);

// The canonical hex dump of `bytes`: per sixteen bytes the offset, the bytes in hex in two groups
// of eight and the printable characters between bars; empty for no bytes.
std::string HexDump(std::span<const uint8_t> bytes);

}  // namespace netflow::netflow9
