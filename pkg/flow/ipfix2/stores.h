// The adaptor's two stores: what options data announced (samplers, applications, SD-WAN paths)
// and the last template description of every (source id, template id).
//
// Both are bounded: an exporter that announces keys without end evicts older entries, and every
// eviction is counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/bounded/bounded_map.h"

namespace flow::ipfix2 {

struct SamplerDetails {
  uint32_t samplerID = 0;  // 0 when last stored from a record scoped by an observation domain
  std::string samplerName;
  uint8_t samplerMode = 0;
  uint32_t samplerInterval = 0;
};

struct NbarApp {
  std::string appName;
  std::string appCategory;
  std::string appSubcategory;
  std::string appGroup;
  std::string appTrafficClass;
  std::string appBusinessRelevance;
};

// Options data of one device. Lookups share the lock; stores take it alone.
//
// Each of the three maps is bounded by count and by the bytes its keys and texts hold (the texts
// come from the exporter, each up to a datagram long): a store past either bound evicts the
// entries stored least recently, and an entry whose key passes 256 bytes, or that alone passes
// the byte bound, is not kept. A real exporter's applications (some thousands, a few hundred
// bytes each) fit in the default 4 MiB a map.
class OptionsTracker {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{4} << 20;
  static constexpr size_t kMaxKeyBytes = 256;

  // The most entries and bytes of each of the three maps.
  explicit OptionsTracker(size_t cap_per_map = 4096, size_t max_bytes_per_map = kDefaultMaxBytes);

  // The zero entry when the key is absent.
  SamplerDetails GetSampler(uint32_t key) const;
  void SetSampler(uint32_t key, SamplerDetails details);
  size_t GetSamplerCount() const;
  // The stored interval, or none.
  std::optional<uint32_t> RetrieveSamplerInterval(uint32_t key) const;

  std::optional<NbarApp> GetAppID(const std::string& key) const;
  void SetAppID(const std::string& key, NbarApp app);

  std::optional<std::string> GetPath(uint64_t path_id) const;
  void SetPath(uint64_t path_id, std::string name);

  // Entries evicted, or not kept, to keep a map within its bounds.
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  // Bytes held by the three maps, as their bounds count them.
  size_t Bytes() const;

 private:
  // Inserts or replaces under the write lock, evicting to keep the map's bounds.
  template <typename Map, typename Key, typename Value>
  void Store(Map& map, const Key& key, Value value);

  mutable std::shared_mutex mu_;
  platform::bounded::BoundedMap<std::string, NbarApp> app_ids_;
  platform::bounded::BoundedMap<uint32_t, SamplerDetails> samplers_;
  platform::bounded::BoundedMap<uint64_t, std::string> paths_;
  std::atomic<uint64_t> evictions_{0};
};

// The last template description of each (source id, template id), for the log lines that tell
// a new or modified template apart from one resent unchanged.
//
// Bounded twice: by count (a new slot past `cap` evicts another) and by the bytes of the
// descriptions held, that is of the templates' field lists (a description that would take them
// past `max_bytes` is dropped, not stored, and the slot keeps what it had).
class TemplateTracker {
 public:
  // One description takes some 10 to 20 bytes a field: a real exporter's few dozen templates of
  // tens of fields take some KiB, 1 MiB holds tens of thousands of fields. The count alone let
  // 32768 templates of 16,000 fields (a 64 KiB set each) hold some 8 GiB.
  static constexpr size_t kDefaultMaxBytes = size_t{1} << 20;

  explicit TemplateTracker(size_t cap = 32768, size_t max_bytes = kDefaultMaxBytes)
      : cap_(cap < 1 ? 1 : cap), max_bytes_(max_bytes) {}

  struct Added {
    std::string previous;  // the slot's description before (empty when there was none)
    bool evicted = false;  // storing it evicted another slot
    bool dropped = false;  // not stored: the byte bound had no room for it
  };
  Added AddTemplate(uint32_t source_id, uint16_t template_id, std::string description);
  size_t Size() const;
  // Bytes of the descriptions held.
  size_t Bytes() const;

 private:
  const size_t cap_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::string> templates_;
  size_t bytes_ = 0;
};

}  // namespace flow::ipfix2
