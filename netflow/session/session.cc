#include "netflow/session/session.h"

#include <mutex>

namespace netflow::session {

void BasicSession::AddTemplate(uint32_t source_id, TemplatePtr tmpl) {
  if (tmpl == nullptr) return;
  std::unique_lock lock(mutex_);
  templates_.insert_or_assign(MakeKey(source_id, tmpl->ID()), std::move(tmpl));
}

TemplatePtr BasicSession::GetTemplate(uint32_t source_id, uint16_t template_id) const {
  std::shared_lock lock(mutex_);
  auto it = templates_.find(MakeKey(source_id, template_id));
  return it == templates_.end() ? nullptr : it->second;
}

size_t BasicSession::Size() const {
  std::shared_lock lock(mutex_);
  return templates_.size();
}

std::shared_ptr<Session> New() { return std::make_shared<BasicSession>(); }

}  // namespace netflow::session
