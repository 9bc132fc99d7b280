// The decoding library's entry point: one Decoder over one template session per exporter.
//
// Read takes one datagram, reads its version number and hands the whole datagram, first byte
// included, to the decoder of that version (see versions.cc). The result is the version's own
// message type (an IPFIX message, a NetFlow v9 packet, ...) behind a Message; the caller tells the
// kind apart with As<T>():
//
//   auto result = decoder.Read(datagram);
//   if (!result.ok()) { drop the datagram; }
//   if (const auto* m = result.As<ipfix::Message>()) { ... }
//
// Read may run on several tasks at once over one decoder; the session is its only shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "netflow/session/session.h"
#include "platform/result/result.h"

namespace netflow {

// A decoded message of any version.
class Message {
 public:
  virtual ~Message() = default;
  // The version number the datagram began with.
  uint16_t Version() const { return version_; }
  // The message as the version's own type T, or null when it is of another type.
  template <typename T>
  const T* As() const;
  template <typename T>
  T* As();

 protected:
  explicit Message(uint16_t version) : version_(version) {}

 private:
  uint16_t version_;
};

template <typename T>
class MessageOf final : public Message {
 public:
  MessageOf(uint16_t version, T value) : Message(version), value_(std::move(value)) {}
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  T value_;
};

template <typename T>
const T* Message::As() const {
  const auto* of = dynamic_cast<const MessageOf<T>*>(this);
  return of == nullptr ? nullptr : &of->value();
}
template <typename T>
T* Message::As() {
  auto* of = dynamic_cast<MessageOf<T>*>(this);
  return of == nullptr ? nullptr : &of->value();
}

// Wraps a version decoder's message.
template <typename T>
std::unique_ptr<Message> MakeMessage(uint16_t version, T value) {
  return std::make_unique<MessageOf<T>>(version, std::move(value));
}

// The outcome of decoding one datagram. On failure `error` is set and `message`, when present,
// holds what was decoded before the failure (callers in the system drop it).
struct ReadResult {
  std::unique_ptr<Message> message;
  std::optional<platform::Error> error;

  bool ok() const { return !error.has_value(); }
  template <typename T>
  const T* As() const {
    return message == nullptr ? nullptr : message->As<T>();
  }
};

// A version decoder: decodes one whole datagram against `session` (null: none).
using VersionReader = ReadResult (*)(std::span<const uint8_t> datagram, session::Session* session);
// Finds the decoder of a version, or null when the version is not supported.
using ReaderLookup = std::function<VersionReader(uint16_t version)>;

// The library's version decoders.
VersionReader ReaderFor(uint16_t version);

class Decoder : public session::Session {
 public:
  explicit Decoder(std::shared_ptr<session::Session> session, ReaderLookup readers = ReaderFor);

  // Decodes one datagram. Errors of its own: "failed to read netflow version number: EOF" (or
  // "unexpected EOF") for fewer than 2 bytes, "netflow: unsupported version N"; all others come
  // from the version decoder.
  ReadResult Read(std::span<const uint8_t> datagram) const;

  // Passed to the session.
  void AddTemplate(uint32_t source_id, session::TemplatePtr tmpl) override;
  session::TemplatePtr GetTemplate(uint32_t source_id, uint16_t template_id) const override;

  const std::shared_ptr<session::Session>& GetSession() const { return session_; }

 private:
  std::shared_ptr<session::Session> session_;
  ReaderLookup readers_;
};

// A decoder over `session`.
inline Decoder NewDecoder(std::shared_ptr<session::Session> session) {
  return Decoder(std::move(session));
}

}  // namespace netflow
