// The Protocol Buffers runtime's own log lines (for instance on a string field that holds
// invalid UTF-8) go to the process's default logger instead of straight to standard error.
#pragma once

namespace schema {

// Installs the runtime's log handler; a second call changes nothing. Each runtime line becomes
// one event of the default logger at the line's level (a fatal line at level error: the runtime
// itself ends the process after it), with the runtime's source position under "file" and
// "line" and its text as the message.
void RouteRuntimeLogs();

}  // namespace schema
