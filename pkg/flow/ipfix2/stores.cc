/*
 * Keeps options data and template descriptions in memory within fixed bounds. Every options setter
 * passes through Store, which takes the lock alone and adds what the map evicted or refused to one
 * shared counter; the getters copy entries out under a shared lock. Template descriptions live
 * apart, under their own mutex, with a running byte total that must change together with the map.
 */
#include "pkg/flow/ipfix2/stores.h"

namespace flow::ipfix2 {

namespace {

// Weighs the texts only; the key is not part of this sum.
size_t AppBytes(const NbarApp& a) {
  return a.appName.size() + a.appCategory.size() + a.appSubcategory.size() + a.appGroup.size() +
         a.appTrafficClass.size() + a.appBusinessRelevance.size();
}

}  // namespace

// A cap of 0 is raised to 1 so that each map can hold an entry. Only app_ids_ has keys of varying
// length, hence the key limit on it alone.
OptionsTracker::OptionsTracker(size_t cap_per_map, size_t max_bytes_per_map)
    : app_ids_({.max_entries = cap_per_map < 1 ? 1 : cap_per_map,
                .max_bytes = max_bytes_per_map,
                .max_key_bytes = kMaxKeyBytes},
               AppBytes),
      samplers_({.max_entries = cap_per_map < 1 ? 1 : cap_per_map, .max_bytes = max_bytes_per_map},
                [](const SamplerDetails& d) { return d.samplerName.size(); }),
      paths_({.max_entries = cap_per_map < 1 ? 1 : cap_per_map, .max_bytes = max_bytes_per_map},
             [](const std::string& name) { return name.size(); }) {}

template <typename Map, typename Key, typename Value>
void OptionsTracker::Store(Map& map, const Key& key, Value value) {
  std::unique_lock lock(mu_);
  // The map's counters are running totals, so the difference across Put is what this store cost.
  // Both reads need the lock, or another store's evictions would be counted twice.
  const uint64_t before = map.evictions() + map.refused();
  map.Put(key, std::move(value));
  evictions_.fetch_add(map.evictions() + map.refused() - before, std::memory_order_relaxed);
}

SamplerDetails OptionsTracker::GetSampler(uint32_t key) const {
  std::shared_lock lock(mu_);
  const SamplerDetails* d = samplers_.Peek(key);
  // Copied while the lock is held, since a later store may replace or evict the entry that d
  // points to.
  return d == nullptr ? SamplerDetails{} : *d;
}

void OptionsTracker::SetSampler(uint32_t key, SamplerDetails details) {
  Store(samplers_, key, std::move(details));
}

size_t OptionsTracker::GetSamplerCount() const {
  std::shared_lock lock(mu_);
  return samplers_.size();
}

// Tells an absent sampler (none) from one stored with interval 0, which GetSampler alone cannot.
std::optional<uint32_t> OptionsTracker::RetrieveSamplerInterval(uint32_t key) const {
  std::shared_lock lock(mu_);
  const SamplerDetails* d = samplers_.Peek(key);
  if (d == nullptr) return std::nullopt;
  return d->samplerInterval;
}

std::optional<NbarApp> OptionsTracker::GetAppID(const std::string& key) const {
  std::shared_lock lock(mu_);
  const NbarApp* a = app_ids_.Peek(key);
  if (a == nullptr) return std::nullopt;
  return *a;
}

void OptionsTracker::SetAppID(const std::string& key, NbarApp app) {
  Store(app_ids_, key, std::move(app));
}

std::optional<std::string> OptionsTracker::GetPath(uint64_t path_id) const {
  std::shared_lock lock(mu_);
  const std::string* name = paths_.Peek(path_id);
  if (name == nullptr) return std::nullopt;
  return *name;
}

void OptionsTracker::SetPath(uint64_t path_id, std::string name) {
  Store(paths_, path_id, std::move(name));
}

size_t OptionsTracker::Bytes() const {
  std::shared_lock lock(mu_);
  return app_ids_.bytes() + samplers_.bytes() + paths_.bytes();
}

TemplateTracker::Added TemplateTracker::AddTemplate(uint32_t source_id, uint16_t template_id,
                                                    std::string description) {
  // The template id fills the low 16 bits, so pairs cannot collide: source 1 with template 256
  // gives 65792.
  const uint64_t key = (uint64_t{source_id} << 16) | template_id;
  std::lock_guard lock(mu_);
  auto it = templates_.find(key);
  const size_t before = it == templates_.end() ? 0 : it->second.size();
  // The old description's bytes are released first. With a bound of 100, 90 held and 30 of them in
  // this slot, a new 35 makes 95 and fits.
  if (bytes_ - before + description.size() > max_bytes_) {
    Added out;
    if (it != templates_.end()) out.previous = it->second;
    out.dropped = true;
    return out;
  }
  bytes_ = bytes_ - before + description.size();
  if (it != templates_.end()) {
    Added out{std::move(it->second)};
    it->second = std::move(description);
    return out;
  }
  Added out;
  // Only a new slot can pass the cap. The victim is whichever entry the hash map lists first, not
  // the oldest; evicting before the insert keeps the new entry from being chosen.
  if (templates_.size() >= cap_) {
    bytes_ -= templates_.begin()->second.size();
    templates_.erase(templates_.begin());
    out.evicted = true;
  }
  templates_.emplace(key, std::move(description));
  return out;
}

size_t TemplateTracker::Size() const {
  std::lock_guard lock(mu_);
  return templates_.size();
}

size_t TemplateTracker::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace flow::ipfix2
