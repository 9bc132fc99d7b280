/*
 * Hands the message-part record to the older runtime's registry at start-up.
 */
#include "schemas/queue/package.h"

#include "pkg/schema/records.h"
#include "queue/message_part.rec.h"

namespace schemas::queue {

void Start(schema::LegacyRegistry& registry) { RegisterMessagePartProto(registry); }

}  // namespace schemas::queue
