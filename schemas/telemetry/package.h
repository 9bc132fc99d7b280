// Start-up of the Cisco IOS-XR model-driven telemetry schemas: "telemetry.proto" (package
// telemetry, the envelope of every dial-out message) and "ifstatsbag_generic.proto" (the generic
// interface counters), and schema2message, which names the keys and content messages of each
// sensor path the program reads.
//
// The generated C++ types carry their oneofs themselves (a case getter per oneof, a getter per
// member that answers the member only when it is the one set); the encode, decode and size
// helper triples of the older Go generator have no counterpart here and are not needed.
#pragma once

#include <compare>
#include <map>
#include <string>

#include "pkg/schema/package.h"

namespace google::protobuf {
class Message;
}

namespace schemas::telemetry {

extern schema::FileHandle File_telemetry_proto;
extern schema::FileHandle File_ifstatsbag_generic_proto;

// The packages' files with their slot counts, for schema::StartPackage: "telemetry" and then
// the generic-counters package.
const schema::PackageSpec& Package();
const schema::PackageSpec& GenericCountersPackage();

// The sensor path of the IOS-XR generic interface counters.
inline constexpr const char* kGenericCountersPath =
    "Cisco-IOS-XR-infra-statsd-oper:infra-statistics/interfaces/interface/latest/"
    "generic-counters";

// A sensor path and its model version.
struct ProtoKey {
  std::string EncodingPath;
  std::string Version;
  auto operator<=>(const ProtoKey&) const = default;
};

// The content and keys message types of one sensor path, as their default instances.
struct MessagePair {
  const google::protobuf::Message* content = nullptr;
  const google::protobuf::Message* keys = nullptr;
};

// Built once, on first use: the generic-counters path with an empty version, mapped to
// (ifstatsbag_generic, ifstatsbag_generic_KEYS).
const std::map<ProtoKey, MessagePair>& schema2message();

// Looks (path, version) up; null when the table has no entry.
const MessagePair* LookupSchema(const std::string& path, const std::string& version = "");

}  // namespace schemas::telemetry
