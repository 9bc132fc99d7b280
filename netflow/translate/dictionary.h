// The information-element dictionary: (enterprise number, element id) to name and value type.
//
// Builtin() is the process's dictionary, filled on first use from the generated tables in a
// fixed order (A10, CERT, Cisco, Gigamon, Juniper, nProbe, Palo Alto; IANA followed by the
// derived RFC 5103 reverse elements; Silver Peak, VeloCloud, Versa, Viptela, VMware) and
// read-only afterwards, so any number of decoding tasks read it without a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "netflow/translate/field_type.h"
#include "netflow/translate/tables.h"

namespace netflow::translate {

// The private enterprise number under which reverse (biflow) elements are filed.
inline constexpr uint32_t kReversePEN = 29305;

// The dictionary key: enterprise 0 for IANA elements and NetFlow v9 field types.
struct Key {
  uint32_t enterprise_id = 0;
  uint16_t field_id = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// One entry. Lookups go by key alone: the entry's own ids are informational (table rows hold
// enterprise 0 whatever their key's enterprise; reverse elements hold kReversePEN).
struct InformationElementEntry {
  std::string_view name;  // never empty for a stored entry; lives as long as its dictionary
  uint16_t field_id = 0;
  uint32_t enterprise_id = 0;
  FieldType type = FieldType::kUnknown;
};

class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Stores an entry under `key`, replacing whatever was there. The name is copied.
  void Store(Key key, std::string_view name, uint16_t field_id, uint32_t enterprise_id,
             FieldType type);
  // Stores each row under its key with entry enterprise 0 and its type name resolved.
  void Load(std::span<const tables::TableRow> rows);
  // Adds under (kReversePEN, id) the reverse element of every enterprise-0 entry stored now,
  // except the elements that describe the export process itself.
  void DeriveReverseElements();

  std::optional<InformationElementEntry> Find(Key key) const;
  size_t Size() const { return entries_.size(); }
  // Number of entries whose key has the given enterprise number.
  size_t CountEnterprise(uint32_t enterprise_id) const;

 private:
  static uint64_t Pack(Key k) {
    return (static_cast<uint64_t>(k.enterprise_id) << 16) | k.field_id;
  }

  std::unordered_map<uint64_t, InformationElementEntry> entries_;
  std::deque<std::string> names_;  // stable storage of the entries' names
};

// The element ids that get no reverse element.
std::span<const uint16_t> NonReversibleElements();

// The process's dictionary.
const Dictionary& Builtin();

}  // namespace netflow::translate
