// Template sessions: the per-exporter store of NetFlow v9 and IPFIX templates.
//
// A session is keyed by (source id, template id): the IPFIX observation domain id or the NetFlow v9
// source id of the message that carried the template, and the template's own id. Templates of both
// protocols share that key space, so the later of two under one key wins. A stored template is
// immutable and shared: readers keep it without copying and without a lock.
#pragma once

#include <cstdint>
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

// The library's session: a hash map under a reader-writer lock, holding each template until it is
// replaced or the session is dropped. Safe for concurrent use.
class BasicSession final : public Session {
 public:
  void AddTemplate(uint32_t source_id, TemplatePtr tmpl) override;
  TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override;
  // Number of stored templates.
  size_t Size() const;

 private:
  static uint64_t MakeKey(uint32_t source_id, uint16_t template_id) {
    return (static_cast<uint64_t>(source_id) << 16) | template_id;
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, TemplatePtr> templates_;
};

// An empty basic session.
std::shared_ptr<Session> New();

}  // namespace netflow::session
