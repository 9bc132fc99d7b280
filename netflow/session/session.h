// Template sessions: the per-exporter store of NetFlow v9 and IPFIX templates.
//
// A session is keyed by (source id, template id): the IPFIX observation domain id or the NetFlow v9
// source id of the message that carried the template, and the template's own id. Templates of both
// protocols share that key space, so the later of two under one key wins. A stored template is
// immutable and shared: readers keep it without copying and without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace netflow::session {

// Anything a session can store. Implemented by the IPFIX and NetFlow v9 template records.
class Template {
 public:
  virtual ~Template() = default;
  // The template id.
  virtual uint16_t ID() const = 0;
  // The name of the template's kind as errors print it, such as "netflow9.TemplateRecord".
  virtual std::string_view KindName() const = 0;
  // The number of field specifiers it holds, scope ones included: what it costs a session.
  virtual size_t FieldCount() const { return 0; }
};

using TemplatePtr = std::shared_ptr<const Template>;

// A store of templates. The decoders hold it only through this interface.
class Session {
 public:
  virtual ~Session() = default;
  // Stores `tmpl` under (source_id, tmpl->ID()), replacing whatever was stored there. A null
  // template is ignored.
  virtual void AddTemplate(uint32_t source_id, TemplatePtr tmpl) = 0;
  // The template stored under (source_id, template_id), or null when there is none.
  virtual TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const = 0;
};

// Bounds of a basic session. Exporters send a few dozen templates per source id; the bounds only
// keep a misbehaving or hostile exporter from growing the session without end. Values below 1
// count as 1.
struct Limits {
  // Templates per source id (observation domain or NetFlow v9 source id).
  size_t per_source = 4096;
  // Templates of all source ids together.
  size_t total = 32768;
  // Field specifiers of all templates together (as Template::FieldCount gives them), so that a
  // flood of templates of thousands of fields each stays bounded too.
  size_t total_fields = size_t{2} << 20;
};

// Called after a template was evicted to make room, with the evicted key. Runs on the adding
// task, outside the session's lock.
using EvictionHook = std::function<void(uint32_t source_id, uint16_t template_id)>;

// The library's session: a hash map under a reader-writer lock. Safe for concurrent use.
//
// A template stays until it is replaced or evicted. Adding a new key to a source id that holds
// `per_source` templates evicts that source's oldest one; adding a new key when the session holds
// `total` templates evicts the oldest of all; and while the templates hold more than
// `total_fields` specifiers, the oldest go. Age counts from the last AddTemplate of a key, so a
// template its exporter keeps re-sending is never the oldest for long. Lookups leave ages alone
// and take only the shared side of the lock.
class BasicSession final : public Session {
 public:
  explicit BasicSession(Limits limits = {}, EvictionHook on_evict = nullptr);

  void AddTemplate(uint32_t source_id, TemplatePtr tmpl) override;
  TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override;

  // Number of stored templates, in all and under one source id, and of their specifiers.
  size_t Size() const;
  size_t FieldCount() const;
  size_t SourceSize(uint32_t source_id) const;
  // Templates evicted since the session was made. Evictions of all sessions are also counted on
  // the process meter client_NetflowTemplateEvictions.
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  const Limits& limits() const { return limits_; }

 private:
  using Key = uint64_t;
  static Key MakeKey(uint32_t source_id, uint16_t template_id) {
    return (static_cast<Key>(source_id) << 16) | template_id;
  }
  struct Entry {
    TemplatePtr tmpl;
    size_t fields;                             // tmpl->FieldCount()
    std::list<Key>::iterator age;              // place in age_
    std::list<uint16_t>::iterator source_age;  // place in its source's age list
  };

  // Removes the entry of `key`; the caller holds the write lock.
  void Erase(Key key);

  Limits limits_;
  EvictionHook on_evict_;
  std::atomic<uint64_t> evictions_{0};

  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Entry> templates_;
  size_t fields_ = 0;                                          // sum of the entries' fields
  std::list<Key> age_;                                         // all keys, oldest first
  std::unordered_map<uint32_t, std::list<uint16_t>> sources_;  // per source id, oldest first
};

// An empty basic session.
std::shared_ptr<Session> New();
// An empty basic session with the given bounds and eviction hook.
std::shared_ptr<BasicSession> NewBasic(Limits limits, EvictionHook on_evict = nullptr);

}  // namespace netflow::session
