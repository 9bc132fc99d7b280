#include "pkg/flow/ipfix2/stores.h"

namespace flow::ipfix2 {

template <typename Map, typename Key, typename Value>
bool OptionsTracker::Store(Map& map, const Key& key, Value value) {
  std::unique_lock lock(mu_);
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
    return false;
  }
  bool evicted = false;
  if (map.size() >= cap_) {
    map.erase(map.begin());
    evicted = true;
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  map.emplace(key, std::move(value));
  return evicted;
}

SamplerDetails OptionsTracker::GetSampler(uint32_t key) const {
  std::shared_lock lock(mu_);
  auto it = samplers_.find(key);
  return it == samplers_.end() ? SamplerDetails{} : it->second;
}

void OptionsTracker::SetSampler(uint32_t key, SamplerDetails details) {
  Store(samplers_, key, std::move(details));
}

size_t OptionsTracker::GetSamplerCount() const {
  std::shared_lock lock(mu_);
  return samplers_.size();
}

std::optional<uint32_t> OptionsTracker::RetrieveSamplerInterval(uint32_t key) const {
  std::shared_lock lock(mu_);
  auto it = samplers_.find(key);
  if (it == samplers_.end()) return std::nullopt;
  return it->second.samplerInterval;
}

std::optional<NbarApp> OptionsTracker::GetAppID(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = app_ids_.find(key);
  if (it == app_ids_.end()) return std::nullopt;
  return it->second;
}

void OptionsTracker::SetAppID(const std::string& key, NbarApp app) {
  Store(app_ids_, key, std::move(app));
}

std::optional<std::string> OptionsTracker::GetPath(uint64_t path_id) const {
  std::shared_lock lock(mu_);
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void OptionsTracker::SetPath(uint64_t path_id, std::string name) {
  Store(paths_, path_id, std::move(name));
}

TemplateTracker::Added TemplateTracker::AddTemplate(uint32_t source_id, uint16_t template_id,
                                                    std::string description) {
  const uint64_t key = (uint64_t{source_id} << 16) | template_id;
  std::lock_guard lock(mu_);
  auto it = templates_.find(key);
  const size_t before = it == templates_.end() ? 0 : it->second.size();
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
