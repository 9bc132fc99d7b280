// The translator: a template session together with the element dictionary.
//
// The IPFIX and NetFlow v9 readers make one per datagram; it owns nothing and passes template
// operations through to its session, so it stands wherever a session is expected.
#pragma once

#include <optional>

#include "netflow/session/session.h"
#include "netflow/translate/convert.h"
#include "netflow/translate/dictionary.h"

namespace netflow::translate {

class Translate : public session::Session {
 public:
  // Both must outlive the translator.
  explicit Translate(session::Session& session, const Dictionary& elements = Builtin())
      : session_(&session), elements_(&elements) {}

  // The entry stored under `key`, or none.
  std::optional<InformationElementEntry> Key(const translate::Key& key) const {
    return elements_->Find(key);
  }

  void AddTemplate(uint32_t source_id, session::TemplatePtr tmpl) override {
    session_->AddTemplate(source_id, std::move(tmpl));
  }
  session::TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override {
    return session_->GetTemplate(source_id, template_id);
  }

  session::Session& session() const { return *session_; }
  const Dictionary& elements() const { return *elements_; }

 private:
  session::Session* session_;
  const Dictionary* elements_;
};

// A translator over `session` and the built-in dictionary.
inline Translate NewTranslate(session::Session& session) { return Translate(session); }

}  // namespace netflow::translate
