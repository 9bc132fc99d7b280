/*
 * Ties two generated protobuf files to schema start-up and maps a sensor path to the message types
 * that decode it. Each package spec names a file, a function that fetches its descriptor and the
 * handle that belongs to it. The specs and the lookup table are function-local statics, built on
 * the first call and shared by later callers. LookupSchema reads the table that schema2message
 * builds.
 */
#include "schemas/telemetry/package.h"

#include <google/protobuf/descriptor.h>

#include "ifstatsbag_generic.pb.h"
#include "telemetry.pb.h"

namespace schemas::telemetry {

namespace pb = ::google::protobuf;
namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
    generic_counters;

schema::FileHandle File_telemetry_proto;
schema::FileHandle File_ifstatsbag_generic_proto;

namespace {

// A file is reached through a message it declares; naming that message also makes the generated
// code a link dependency.
const pb::FileDescriptor* Desc_telemetry_proto() {
  return ::telemetry::Telemetry::descriptor()->file();
}

const pb::FileDescriptor* Desc_ifstatsbag_generic_proto() {
  return gc::ifstatsbag_generic::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "telemetry",
      {{"telemetry.proto", 4, 0, Desc_telemetry_proto, &File_telemetry_proto}},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

const schema::PackageSpec& GenericCountersPackage() {
  static const schema::PackageSpec spec{
      "cisco_ios_xr_infra_statsd_oper.infra_statistics.interfaces.interface.latest."
      "generic_counters",
      {{"ifstatsbag_generic.proto", 2, 0, Desc_ifstatsbag_generic_proto,
        &File_ifstatsbag_generic_proto}},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

const std::map<ProtoKey, MessagePair>& schema2message() {
  // The default instances have static lifetime, so the raw pointers stay valid and nobody frees
  // them.
  static const std::map<ProtoKey, MessagePair> table{
      {ProtoKey{kGenericCountersPath, ""},
       MessagePair{&gc::ifstatsbag_generic::default_instance(),
                   &gc::ifstatsbag_generic_KEYS::default_instance()}},
  };
  return table;
}

const MessagePair* LookupSchema(const std::string& path, const std::string& version) {
  const auto& table = schema2message();
  // Both key parts must match exactly, with no fallback from one version to another. A hit points
  // into the static table, so the caller does not own it.
  auto it = table.find(ProtoKey{path, version});
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace schemas::telemetry
