#include "netflow/session/session.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace netflow::session {

BasicSession::BasicSession(Limits limits, EvictionHook on_evict)
    : limits_{std::max<size_t>(limits.per_source, 1), std::max<size_t>(limits.total, 1)},
      on_evict_(std::move(on_evict)) {}

void BasicSession::Erase(Key key) {
  auto it = templates_.find(key);
  if (it == templates_.end()) return;
  auto source_id = static_cast<uint32_t>(key >> 16);
  auto source = sources_.find(source_id);
  source->second.erase(it->second.source_age);
  if (source->second.empty()) sources_.erase(source);
  age_.erase(it->second.age);
  templates_.erase(it);
}

void BasicSession::AddTemplate(uint32_t source_id, TemplatePtr tmpl) {
  if (tmpl == nullptr) return;
  std::optional<Key> evicted;
  {
    std::unique_lock lock(mutex_);
    const uint16_t template_id = tmpl->ID();
    const Key key = MakeKey(source_id, template_id);
    auto& source = sources_[source_id];
    if (auto it = templates_.find(key); it != templates_.end()) {
      // A replacement: the key becomes the youngest of its source and of the session.
      it->second.tmpl = std::move(tmpl);
      age_.splice(age_.end(), age_, it->second.age);
      source.splice(source.end(), source, it->second.source_age);
      return;
    }
    if (source.size() >= limits_.per_source) {
      evicted = MakeKey(source_id, source.front());
    } else if (templates_.size() >= limits_.total) {
      evicted = age_.front();
    }
    if (evicted) Erase(*evicted);
    // Erase drops a source's list once it is empty, this one's too when its cap is 1: look it up
    // again.
    auto& list = sources_[source_id];
    list.push_back(template_id);
    age_.push_back(key);
    templates_.emplace(key, Entry{std::move(tmpl), std::prev(age_.end()), std::prev(list.end())});
  }
  if (evicted) {
    evictions_.fetch_add(1, std::memory_order_relaxed);
    if (on_evict_)
      on_evict_(static_cast<uint32_t>(*evicted >> 16), static_cast<uint16_t>(*evicted));
  }
}

TemplatePtr BasicSession::GetTemplate(uint32_t source_id, uint16_t template_id) const {
  std::shared_lock lock(mutex_);
  auto it = templates_.find(MakeKey(source_id, template_id));
  return it == templates_.end() ? nullptr : it->second.tmpl;
}

size_t BasicSession::Size() const {
  std::shared_lock lock(mutex_);
  return templates_.size();
}

size_t BasicSession::SourceSize(uint32_t source_id) const {
  std::shared_lock lock(mutex_);
  auto it = sources_.find(source_id);
  return it == sources_.end() ? 0 : it->second.size();
}

std::shared_ptr<Session> New() { return std::make_shared<BasicSession>(); }

std::shared_ptr<BasicSession> NewBasic(Limits limits, EvictionHook on_evict) {
  return std::make_shared<BasicSession>(limits, std::move(on_evict));
}

}  // namespace netflow::session
