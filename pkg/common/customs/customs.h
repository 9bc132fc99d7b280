// The custom-columns index of a device and the custom values collected for one record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zyflow/zyflow.h"

namespace customs {

// Column name (case as configured) to column id.
using ColumnMap = std::unordered_map<std::string, uint32_t>;

class CustomColumn {
 public:
  virtual ~CustomColumn() = default;
  // The id of a name; names match exactly, case included.
  virtual std::optional<uint32_t> LookupColumn(std::string_view name) const = 0;
  // Every entry with its name in upper case (of names that differ only in case, one wins).
  virtual ColumnMap Dump() const = 0;
};

std::shared_ptr<const CustomColumn> NewCustomColumn(ColumnMap columns);

// An address value (4 or 16 bytes in network order).
struct Address {
  std::vector<uint8_t> bytes;
  friend bool operator==(const Address&, const Address&) = default;
};

// One pending value, written into the matching member of the record's custom value union.
using Value = std::variant<uint16_t, uint8_t, uint64_t, uint32_t, std::string, Address>;

// A resolved entry for the record's custom list.
struct Entry {
  uint32_t column_id;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The custom values that enrichment collects for one record. One column gets one value: a
// later Add or AddId for the same column (by name, or by an id a name resolves to) replaces
// the earlier one.
class Updates {
 public:
  void Add(std::string name, Value value);
  void AddId(uint32_t column_id, Value value);
  std::optional<Value> Get(std::string_view name) const;

  // The entries to write: names resolved through `index` (unresolved names dropped), one per
  // column id, the latest set winning; ordered by when each column was last set.
  std::vector<Entry> Resolve(const CustomColumn& index) const;

  // One element of a record's rewritten custom list.
  struct Slot {
    int old_index;               // the element of the current list it comes from, or -1
    std::optional<Entry> value;  // a new value (dimension flag false); none: copy unchanged
  };
  // Plans the rewrite of a record's custom list whose elements have the column ids `old_ids`:
  // every old element in order (one whose column gets a new value takes that value in place),
  // then one element per remaining new column. So a column never gets a second entry.
  std::vector<Slot> PlanList(const std::vector<uint32_t>& old_ids, const CustomColumn& index) const;

  // Writes the pending values into `record`'s custom list as PlanList lays it out; each new
  // value takes the member of its type (32-bit as uint32Val, text as strVal, an address as
  // addrVal, ...). `message` is the one the record lives in: the new list is made there and the
  // old one left behind. With nothing pending, or nothing the index resolves, the list stays as
  // it is.
  void Set(const CustomColumn& index, zyflow::BVF record, zyflow::Message& message) const;
  void Set(const CustomColumn& index, zyflow::Record& record) const {
    Set(index, *record, record.message());
  }

  bool Empty() const { return by_name_.empty() && by_id_.empty(); }

 private:
  struct Pending {
    Value value;
    uint64_t seq;
  };
  std::unordered_map<std::string, Pending> by_name_;
  std::unordered_map<uint32_t, Pending> by_id_;
  uint64_t seq_ = 0;
};

}  // namespace customs
