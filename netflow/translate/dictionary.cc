/*
 * Keeps information elements in a hash map under a packed enterprise and element number, and
 * builds the shared instance from the generated tables. Load turns rows into Store calls, and
 * DeriveReverseElements stores a renamed copy of the eligible enterprise-0 entries. Store replaces
 * an earlier entry with the same key, so load order decides which row wins and which entries get a
 * reverse element.
 */
#include "netflow/translate/dictionary.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace netflow::translate {
namespace {

// Counters and identifiers of the exporting and collecting process, which have no direction.
constexpr uint16_t kNonReversible[] = {40,  41,  42,  130, 131, 137, 145, 148, 149, 163, 164, 165,
                                       166, 167, 168, 173, 210, 211, 212, 213, 214, 215, 216, 217};

}  // namespace

std::span<const uint16_t> NonReversibleElements() { return kNonReversible; }

void Dictionary::Store(Key key, std::string_view name, uint16_t field_id, uint32_t enterprise_id,
                       FieldType type) {
  // A deque does not move its elements when it grows at the end, so the view kept in the entry
  // stays valid. Replacing an entry leaves its old name stored.
  const std::string& stored = names_.emplace_back(name);
  entries_.insert_or_assign(Pack(key),
                            InformationElementEntry{stored, field_id, enterprise_id, type});
}

void Dictionary::Load(std::span<const tables::TableRow> rows) {
  for (const auto& row : rows) {
    Store(Key{row.enterprise, row.id}, row.name, row.id, 0, UnmarshalText(row.type));
  }
}

void Dictionary::DeriveReverseElements() {
  // Collect first: entries stored during the visit must not become sources.
  std::vector<std::pair<uint16_t, InformationElementEntry>> sources;
  for (const auto& [packed, entry] : entries_) {
    if ((packed >> 16) != 0) continue;
    auto id = static_cast<uint16_t>(packed & 0xffff);
    if (std::find(std::begin(kNonReversible), std::end(kNonReversible), id) !=
        std::end(kNonReversible)) {
      continue;
    }
    sources.emplace_back(id, entry);
  }
  for (const auto& [id, src] : sources) {
    // Without a name there would be no character at index 7 to capitalize.
    if (src.name.empty()) continue;
    std::string name = "reverse";
    name += src.name;
    // Index 7 is the first character after the prefix: octetDeltaCount becomes
    // reverseOctetDeltaCount.
    name[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[7])));
    Store(Key{kReversePEN, id}, name, src.field_id, kReversePEN, src.type);
  }
}

std::optional<InformationElementEntry> Dictionary::Find(Key key) const {
  auto it = entries_.find(Pack(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t Dictionary::CountEnterprise(uint32_t enterprise_id) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return (e.first >> 16) == enterprise_id;
  }));
}

const Dictionary& Builtin() {
  // Built once, even if several threads arrive together, and never destroyed, so references stay
  // valid until the process ends.
  static const Dictionary* const builtin = [] {
    auto* d = new Dictionary();
    for (auto table : {tables::A10(), tables::Cert(), tables::Cisco(), tables::Gigamon(),
                       tables::Juniper(), tables::Nprobe(), tables::Paloalto()}) {
      d->Load(table);
    }
    d->Load(tables::Rfc5102());
    // Runs before the remaining tables load, so their rows get no reverse elements.
    d->DeriveReverseElements();
    for (auto table : {tables::Silverpeak(), tables::Velocloud(), tables::Versa(),
                       tables::Viptela(), tables::Vmware()}) {
      d->Load(table);
    }
    return d;
  }();
  return *builtin;
}

}  // namespace netflow::translate
