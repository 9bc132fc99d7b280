/*
 * Collects custom column values for one record and writes them into its custom list. Values wait
 * in two maps, one keyed by name and one by column id, which number their writes from one shared
 * counter so that any two can be compared by age. Set drives the writing: it reads the ids in the
 * current list, and PlanList calls Resolve to turn names into ids and keep the newest write per
 * id. The resulting slots say which old elements to copy and which values to write. Names meet the
 * index only at that point, so adding needs none.
 */
#include "pkg/common/customs/customs.h"

#include <algorithm>
#include <cctype>

namespace customs {
namespace {

class ColumnNameIndex final : public CustomColumn {
 public:
  explicit ColumnNameIndex(ColumnMap columns) : columns_(std::move(columns)) {}

  std::optional<uint32_t> LookupColumn(std::string_view name) const override {
    auto it = columns_.find(std::string(name));
    if (it == columns_.end()) return std::nullopt;
    return it->second;
  }

  ColumnMap Dump() const override {
    ColumnMap out;
    for (const auto& [name, id] : columns_) {
      std::string upper = name;
      // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
      // bytes, hence the unsigned char cast.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out[upper] = id;
    }
    return out;
  }

 private:
  ColumnMap columns_;
};

}  // namespace

std::shared_ptr<const CustomColumn> NewCustomColumn(ColumnMap columns) {
  return std::make_shared<ColumnNameIndex>(std::move(columns));
}

void Updates::Add(std::string name, Value value) {
  // Replacing a value also renews its number: adding a, b, a resolves in the order b, a.
  by_name_.insert_or_assign(std::move(name), Pending{std::move(value), seq_++});
}

void Updates::AddId(uint32_t column_id, Value value) {
  by_id_.insert_or_assign(column_id, Pending{std::move(value), seq_++});
}

// Sees only what Add stored; a value set through AddId is not found, even if some name maps to
// that id.
std::optional<Value> Updates::Get(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second.value;
}

std::vector<Entry> Updates::Resolve(const CustomColumn& index) const {
  std::unordered_map<uint32_t, const Pending*> latest;
  const auto offer = [&](uint32_t id, const Pending& p) {
    auto [it, fresh] = latest.try_emplace(id, &p);
    // Numbers are unique across both maps, so the outcome does not depend on the order in which
    // the maps are walked.
    if (!fresh && it->second->seq < p.seq) it->second = &p;
  };
  for (const auto& [name, p] : by_name_) {
    if (auto id = index.LookupColumn(name)) offer(*id, p);
  }
  for (const auto& [id, p] : by_id_) offer(id, p);
  std::vector<std::pair<uint32_t, const Pending*>> order(latest.begin(), latest.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
  std::vector<Entry> out;
  out.reserve(order.size());
  for (const auto& [id, p] : order) out.push_back(Entry{id, p->value});
  return out;
}

std::vector<Updates::Slot> Updates::PlanList(const std::vector<uint32_t>& old_ids,
                                             const CustomColumn& index) const {
  std::vector<Entry> entries = Resolve(index);
  std::vector<bool> placed(entries.size(), false);
  std::vector<Slot> plan;
  plan.reserve(old_ids.size() + entries.size());
  for (size_t i = 0; i < old_ids.size(); ++i) {
    Slot slot{static_cast<int>(i), std::nullopt};
    for (size_t e = 0; e < entries.size(); ++e) {
      // Resolve yields each id once, and `placed` keeps an entry from being used twice. With old
      // ids {2, 4} and entries for 2 and 3, slot 0 takes the new value, slot 1 is a copy and 3 is
      // appended.
      if (entries[e].column_id == old_ids[i] && !placed[e]) {
        slot.value = entries[e];
        placed[e] = true;
        break;
      }
    }
    plan.push_back(std::move(slot));
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!placed[e]) plan.push_back(Slot{-1, entries[e]});
  }
  return plan;
}

namespace {

void WriteValue(zyflow::CustomValue out, const Value& value) {
  // Each alternative of Value has an exact overload, so a uint8_t is not widened into another
  // member.
  struct Writer {
    zyflow::CustomValue& out;
    void operator()(uint16_t v) { out.SetUint16Val(v); }
    void operator()(uint8_t v) { out.SetUint8Val(v); }
    void operator()(uint64_t v) { out.SetUint64Val(v); }
    void operator()(uint32_t v) { out.SetUint32Val(v); }
    void operator()(const std::string& v) { out.SetStrVal(v); }
    void operator()(const Address& v) { out.SetAddrVal(v.bytes); }
  };
  std::visit(Writer{out}, value);
}

}  // namespace

void Updates::Set(const CustomColumn& index, zyflow::BVF record, zyflow::Message& message) const {
  if (Empty()) return;
  const zyflow::Custom_List old = record.Custom();
  std::vector<uint32_t> old_ids(static_cast<size_t>(old.Len()));
  for (int i = 0; i < old.Len(); ++i) old_ids[static_cast<size_t>(i)] = old.At(i).Id();
  const std::vector<Slot> plan = PlanList(old_ids, index);
  const bool unchanged =
      plan.size() == old_ids.size() &&
      std::none_of(plan.begin(), plan.end(), [](const Slot& s) { return s.value.has_value(); });
  // Reached when none of the pending names resolves; returning here avoids building an identical
  // list in the message.
  if (unchanged) return;

  zyflow::Custom_List list = zyflow::NewCustomList(message, static_cast<int>(plan.size()));
  for (size_t i = 0; i < plan.size(); ++i) {
    const int at = static_cast<int>(i);
    const Slot& slot = plan[i];
    if (!slot.value) {
      list.Set(at, old.At(slot.old_index));
      continue;
    }
    zyflow::Custom entry = list.At(at);
    entry.SetId(slot.value->column_id);
    WriteValue(entry.Value(), slot.value->value);
  }
  // Attached last, because the loop above still copies elements out of the old list by index.
  record.SetCustom(list);
}

}  // namespace customs
