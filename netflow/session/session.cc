/*
 * Stores templates in a hash map threaded with two kinds of age list, one over all keys and one
 * per source id, so the oldest entry is found and a re-sent one made youngest without a search.
 * AddTemplate updates map, lists and specifier sum together under the exclusive lock; lookups
 * share the lock. Evicted keys are gathered under the lock, then counted and passed to the hook
 * after its release.
 */
#include "netflow/session/session.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "pkg/common/metrics/named.h"

namespace netflow::session {
namespace {

// Every eviction of every session of the process; enters the registry on the first one.
common::metrics::DeferredMeter& EvictionMeter() {
  static common::metrics::DeferredMeter meter("client_NetflowTemplateEvictions");
  return meter;
}

}  // namespace

// The floor of 1 on total matters: with 0, the first add would take the front of an empty age
// list.
BasicSession::BasicSession(Limits limits, EvictionHook on_evict)
    : limits_{std::max<size_t>(limits.per_source, 1), std::max<size_t>(limits.total, 1),
              limits.total_fields},
      on_evict_(std::move(on_evict)) {}

// The entry holds the iterators into both age lists, so it must be erased last. A source left
// without templates is dropped, which keeps sources_ from growing with every id ever seen.
void BasicSession::Erase(Key key) {
  auto it = templates_.find(key);
  if (it == templates_.end()) return;
  auto source_id = static_cast<uint32_t>(key >> 16);
  auto source = sources_.find(source_id);
  source->second.erase(it->second.source_age);
  if (source->second.empty()) sources_.erase(source);
  age_.erase(it->second.age);
  fields_ -= it->second.fields;
  templates_.erase(it);
}

void BasicSession::AddTemplate(uint32_t source_id, TemplatePtr tmpl) {
  if (tmpl == nullptr) return;
  std::vector<Key> evicted;
  {
    std::unique_lock lock(mutex_);
    const uint16_t template_id = tmpl->ID();
    const Key key = MakeKey(source_id, template_id);
    const size_t fields = tmpl->FieldCount();
    if (auto it = templates_.find(key); it != templates_.end()) {
      // A replacement: the key becomes the youngest of its source and of the session.
      auto& source = sources_[source_id];
      fields_ = fields_ - it->second.fields + fields;
      it->second.tmpl = std::move(tmpl);
      it->second.fields = fields;
      // Splicing relinks the node in place, so the iterators stored in the entry stay valid.
      age_.splice(age_.end(), age_, it->second.age);
      source.splice(source.end(), source, it->second.source_age);
    } else {
      // One eviction is enough for both caps, since removing a source's oldest also lowers the
      // total by one.
      if (auto source = sources_.find(source_id);
          source != sources_.end() && source->second.size() >= limits_.per_source) {
        evicted.push_back(MakeKey(source_id, source->second.front()));
      } else if (templates_.size() >= limits_.total) {
        evicted.push_back(age_.front());
      }
      if (!evicted.empty()) Erase(evicted.back());
      // Looked up only after Erase, which may have removed this source's list; a reference taken
      // earlier would dangle when per_source is 1.
      auto& list = sources_[source_id];
      list.push_back(template_id);
      age_.push_back(key);
      fields_ += fields;
      templates_.emplace(
          key, Entry{std::move(tmpl), fields, std::prev(age_.end()), std::prev(list.end())});
    }
    // Then the oldest go until the specifiers fit, the template just added excepted.
    while (fields_ > limits_.total_fields && age_.front() != key) {
      evicted.push_back(age_.front());
      Erase(evicted.back());
    }
  }
  if (evicted.empty()) return;
  evictions_.fetch_add(evicted.size(), std::memory_order_relaxed);
  EvictionMeter().Mark(static_cast<int64_t>(evicted.size()));
  if (on_evict_) {
    // The key splits back into its parts: 0x10101 gives source 1 and template 257.
    for (Key k : evicted) on_evict_(static_cast<uint32_t>(k >> 16), static_cast<uint16_t>(k));
  }
}

TemplatePtr BasicSession::GetTemplate(uint32_t source_id, uint16_t template_id) const {
  std::shared_lock lock(mutex_);
  auto it = templates_.find(MakeKey(source_id, template_id));
  // The shared pointer is copied under the lock, so the template outlives a later eviction for as
  // long as the caller holds it.
  return it == templates_.end() ? nullptr : it->second.tmpl;
}

size_t BasicSession::Size() const {
  std::shared_lock lock(mutex_);
  return templates_.size();
}

size_t BasicSession::FieldCount() const {
  std::shared_lock lock(mutex_);
  return fields_;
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
