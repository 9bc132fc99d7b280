// Start-up of package queue (the message-part envelope, queue/message_part.rec.h).
#pragma once

#include "platform/result/result.h"

namespace schema {
class LegacyRegistry;
}  // namespace schema

namespace schemas::queue {

// Made for a message-queue reader that this program does not have; nothing returns it.
inline constexpr platform::ErrorKind ErrNoMoreMessages{"No more messages to read"};

// Registers "queue.MessagePart", then "queue/message_part.proto".
void Start(schema::LegacyRegistry& registry);

}  // namespace schemas::queue
