// IPFIX messages: the wire types, their decoding and the translation of data records.
//
// Read decodes one message from a datagram: its header, the template and options template sets
// (registered in the session as soon as each set is decoded, so later data sets of the same
// message use them), and the data and options data sets whose templates the session holds. Every
// field of a data record gets its element name and typed value from the dictionary, and a field of
// element 293 (subTemplateMultiList) is expanded into one text (subtemplate.h).
//
//   auto session = netflow::session::New();
//   ipfix::ReadResult r = ipfix::Read(datagram, session.get());
//   if (!r.ok()) { drop the datagram }
//   for (const auto& set : r.message->data_sets)
//     for (const auto& record : set.records)
//       for (const auto& field : record.fields) use(field.translated->name,
//       field.translated->value);
//
// A Message keeps one copy of the message body; field bytes and the address and raw-bytes values
// view it, so they live as long as any copy of the message.
#pragma once

#include <array>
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

namespace netflow::ipfix {

inline constexpr uint16_t kVersion = 10;
inline constexpr uint16_t kTemplateSetID = 2;
inline constexpr uint16_t kOptionsTemplateSetID = 3;
inline constexpr uint16_t kMinDataSetID = 256;
// A Field Length of this value announces a variable-length field.
inline constexpr uint16_t kVariableLength = 65535;

// Bounds on what one message may expand into. A crafted template of many zero-length fields
// would otherwise turn each data byte into thousands of decoded fields. At about a hundred bytes
// a field, the bound keeps one message to a few megabytes; any message whose fields average two
// bytes or more stays below it.
inline constexpr size_t kMaxFieldsPerMessage = size_t{1} << 15;
// Failure of a message that would decode into more than kMaxFieldsPerMessage fields.
inline constexpr platform::ErrorKind kTooManyFields{"ipfix message decodes into too many fields"};

struct MessageHeader {
  uint16_t version = 0;
  uint16_t length = 0;
  uint32_t export_time = 0;  // seconds since 1970-01-01 UTC
  uint32_t sequence_number = 0;
  uint32_t observation_domain_id = 0;

  static constexpr size_t Len() { return 16; }
  // Reads the five fields in wire order; the error names the field that was cut short.
  platform::Status Unmarshal(read::Buffer& b);
  // "version=10, length=N, time=<local time>, seq=N, odid=N"
  std::string String() const;
};

struct SetHeader {
  uint16_t id = 0;
  uint16_t length = 0;  // the set's length, these 4 bytes included

  static constexpr size_t Len() { return 4; }
  std::array<uint8_t, 4> Bytes() const;
  platform::Status Unmarshal(read::Buffer& b);
  // "id=N (<kind>) length=N"
  std::string String() const;
};

struct FieldSpecifier {
  uint16_t information_element_id = 0;  // without the enterprise bit
  uint16_t length = 0;                  // kVariableLength for a variable-length field
  uint32_t enterprise_number = 0;       // 0 without the enterprise bit
  bool enterprise_bit_set = false;

  size_t Len() const { return enterprise_bit_set ? 8 : 4; }
  bool IsEnterprise() const { return enterprise_bit_set; }
  bool IsVariableLength() const { return length == kVariableLength; }
  platform::Status Unmarshal(read::Buffer& b);
  // "id=N length=N" and, with the enterprise bit, " enterprise=N"
  std::string String() const;
};

using FieldSpecifiers = std::vector<FieldSpecifier>;
size_t Len(const FieldSpecifiers& specifiers);
// The specifiers' renderings joined by ",".
std::string String(const FieldSpecifiers& specifiers);
// Reads as many specifiers as `specifiers` holds.
platform::Status Unmarshal(FieldSpecifiers& specifiers, read::Buffer& b);

class TemplateRecord final : public session::Template {
 public:
  uint16_t template_id = 0;
  uint16_t field_count = 0;  // as on the wire
  FieldSpecifiers fields;

  uint16_t ID() const override { return template_id; }
  std::string_view KindName() const override { return "ipfix.TemplateRecord"; }
  size_t FieldCount() const override { return fields.size(); }
  size_t Len() const { return 4 + ipfix::Len(fields); }
  // Template ID and Field Count, without the specifiers.
  std::array<uint8_t, 4> Bytes() const;
  platform::Status Unmarshal(read::Buffer& b);
  // "id=N fields=N (<specifiers>)"
  std::string String() const;
};

class OptionsTemplateRecord final : public session::Template {
 public:
  uint16_t template_id = 0;
  uint16_t field_count = 0;  // as on the wire: all specifiers, scope ones included
  FieldSpecifiers fields;    // the non-scope specifiers
  uint16_t scope_field_count = 0;
  FieldSpecifiers scope_fields;

  uint16_t ID() const override { return template_id; }
  std::string_view KindName() const override { return "ipfix.OptionsTemplateRecord"; }
  size_t FieldCount() const override { return fields.size() + scope_fields.size(); }
  // Fails with "protocol error: scope field count S higher than field count F".
  platform::Status Unmarshal(read::Buffer& b);
  // "id=N fields=N (<specifiers>) scope fields=N (<specifiers>)"
  std::string String() const;
};

using TemplateRecordPtr = std::shared_ptr<const TemplateRecord>;
using OptionsTemplateRecordPtr = std::shared_ptr<const OptionsTemplateRecord>;

struct TemplateSet {
  SetHeader header;
  // The same values the session holds once they are registered.
  std::vector<TemplateRecordPtr> records;

  static constexpr size_t Len() { return 4; }
  std::array<uint8_t, 4> Bytes() const { return header.Bytes(); }
  // Reads records until the body ends; a record cut short where a value was to begin is padding.
  platform::Status UnmarshalRecords(read::Buffer& body);
  std::string String() const;
};

struct OptionsTemplateSet {
  SetHeader header;
  std::vector<OptionsTemplateRecordPtr> records;

  // Reads records while more than 4 bytes remain; any record cut short fails the set.
  platform::Status UnmarshalRecords(read::Buffer& body);
  std::string String() const;
};

// A field's name and typed value from the dictionary.
struct TranslatedField {
  std::string_view name;  // empty when the dictionary lacks the element; lives as the dictionary
  uint16_t information_element_id = 0;
  uint32_t enterprise_number = 0;
  // The field's bytes converted by the element's type; absent when the dictionary lacks the
  // element. For element 293 the rendering of the expanded list, as a text.
  std::optional<translate::Value> value;
};

struct Field {
  // The value's bytes (after the size prefix of a variable-length field), viewing the message.
  std::span<const uint8_t> bytes;
  // Absent when the record was not translated.
  std::optional<TranslatedField> translated;

  // Takes the field from an in-memory buffer without copying. Fails with "EOF" when fewer bytes
  // remain than the length, or with the error of the variable-length size prefix.
  platform::Status Unmarshal(read::Buffer& b, const FieldSpecifier& specifier);
};

using Fields = std::vector<Field>;

struct DataRecord {
  uint16_t template_id = 0;
  uint32_t observation_domain_id = 0;
  Fields fields;  // one per specifier, in template order
};

struct OptionsDataRecord {
  uint16_t template_id = 0;
  Fields scope_fields;
  Fields fields;
};

class Translate;

struct DataSet {
  SetHeader header;
  uint32_t observation_domain_id = 0;
  std::vector<DataRecord> records;

  // Decodes records from `body` against `tmpl` until the body ends. A record cut short by "EOF"
  // is padding; a record that takes no bytes ends the set. `translator` may be null.
  platform::Status Unmarshal(read::Buffer& body, const TemplateRecord& tmpl,
                             const Translate* translator);
};

struct OptionsDataSet {
  SetHeader header;
  std::vector<OptionsDataRecord> records;

  platform::Status Unmarshal(read::Buffer& body, const OptionsTemplateRecord& tmpl,
                             const Translate* translator);
};

struct Message {
  MessageHeader header;
  std::vector<TemplateSet> template_sets;
  std::vector<OptionsTemplateSet> options_template_sets;
  std::vector<DataSet> data_sets;
  std::vector<OptionsDataSet> options_data_sets;
  // The message body that field bytes view.
  std::shared_ptr<const std::vector<uint8_t>> body;
};

// The IPFIX translator: the session and the dictionary, with the translation of records.
class Translate final : public session::Session {
 public:
  // Both must outlive the translator and every message decoded with it.
  explicit Translate(session::Session& session,
                     const translate::Dictionary& elements = translate::Builtin())
      : base_(session, elements) {}

  // Attaches a translation to each of `fields` from the specifier at the same position: the
  // element's ids, and its name and converted value when the dictionary holds it. Fields beyond
  // the specifiers, or specifiers beyond the fields, are left alone.
  void Record(uint16_t template_id, std::span<Field> fields,
              std::span<const FieldSpecifier> specifiers) const;

  std::optional<translate::InformationElementEntry> Key(const translate::Key& key) const {
    return base_.Key(key);
  }
  void AddTemplate(uint32_t source_id, session::TemplatePtr tmpl) override {
    base_.AddTemplate(source_id, std::move(tmpl));
  }
  session::TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override {
    return base_.GetTemplate(source_id, template_id);
  }

 private:
  translate::Translate base_;
};

struct ReadResult {
  std::optional<Message> message;  // absent when not even the header could be used
  std::optional<platform::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Decodes one message from the start of `datagram`; bytes beyond the header's Length are not
// read. `session` may be null (templates are then neither registered nor looked up); without a
// translator one is made over the session and the built-in dictionary. On failure the message
// holds the sets decoded before it, and templates registered so far stay in the session.
ReadResult Read(std::span<const uint8_t> datagram, session::Session* session,
                const Translate* translator = nullptr);

// Stores each record of the set in the session under `observation_domain_id`.
void Register(const TemplateSet& set, uint32_t observation_domain_id, session::Session* session);
void Register(const OptionsTemplateSet& set, uint32_t observation_domain_id,
              session::Session* session);

}  // namespace netflow::ipfix
