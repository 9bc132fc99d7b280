/*
 * Chooses a version decoder from the first two bytes of a datagram and passes it the caller's
 * bytes and the session. Template calls go to that same session, so a decoder can itself be used
 * as one.
 */
#include "netflow/decoder.h"

#include <string>

#include "netflow/read/read.h"

namespace netflow {

Decoder::Decoder(std::shared_ptr<session::Session> session, ReaderLookup readers)
    : session_(std::move(session)), readers_(std::move(readers)) {}

ReadResult Decoder::Read(std::span<const uint8_t> datagram) const {
  read::Buffer buffer(datagram);
  uint16_t version = 0;
  if (auto st = read::Uint16(version, buffer); !st) {
    return {nullptr,
            platform::Error::Wrap("failed to read netflow version number", std::move(st.error()))};
  }
  // An empty lookup is treated like one that finds nothing, which gives the unsupported-version
  // error instead of std::bad_function_call.
  VersionReader reader = readers_ ? readers_(version) : nullptr;
  if (reader == nullptr) {
    return {nullptr, platform::Error("netflow: unsupported version " + std::to_string(version))};
  }
  // The version decoder reads the message from its first byte, version included.
  return reader(datagram, session_.get());
}

void Decoder::AddTemplate(uint32_t source_id, session::TemplatePtr tmpl) {
  // Without a session the template is dropped, and GetTemplate answers null.
  if (session_) session_->AddTemplate(source_id, std::move(tmpl));
}

session::TemplatePtr Decoder::GetTemplate(uint32_t source_id, uint16_t template_id) const {
  return session_ ? session_->GetTemplate(source_id, template_id) : nullptr;
}

}  // namespace netflow
