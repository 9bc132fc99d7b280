// One-line text rendering of messages for diagnostics.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace schema {

// The message in the text format on one line, undeclared fields included. The values of
// fields named password, apiPassword and apiToken, at any depth, show as "*****". Nothing
// parses this text; it is for logs and error texts only (never print DebugString, which shows
// secrets).
std::string OneLine(const google::protobuf::Message& message);

inline constexpr char kMask[] = "*****";

}  // namespace schema
