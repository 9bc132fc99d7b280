/*
 * Lists the four telemetry schema files for schema::StartPackage, with slot counts, descriptor
 * functions and global handles. The descriptor functions each go through one message of their
 * file, and the spec they feed is built on the first call of Package().
 */
#include "schemas/jti/package.h"

#include <google/protobuf/descriptor.h>

#include "logical_port.pb.h"
#include "port.pb.h"
#include "qmon.pb.h"
#include "telemetry_top.pb.h"

namespace schemas::jti {

namespace pb = ::google::protobuf;

schema::FileHandle File_telemetry_top_proto;
schema::FileHandle File_port_proto;
schema::FileHandle File_logical_port_proto;
schema::FileHandle File_qmon_proto;

namespace {

// The generated types sit in the global namespace, so the leading :: names them from there and
// skips schemas::jti.
const pb::FileDescriptor* Desc_telemetry_top_proto() {
  return ::TelemetryStream::descriptor()->file();
}
const pb::FileDescriptor* Desc_port_proto() { return ::Port::descriptor()->file(); }
const pb::FileDescriptor* Desc_logical_port_proto() { return ::LogicalPort::descriptor()->file(); }
const pb::FileDescriptor* Desc_qmon_proto() { return ::QueueMonitor::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "",
      {{"telemetry_top.proto", 5, 0, Desc_telemetry_top_proto, &File_telemetry_top_proto},
       {"port.proto", 6, 0, Desc_port_proto, &File_port_proto},
       {"logical_port.proto", 7, 0, Desc_logical_port_proto, &File_logical_port_proto},
       {"qmon.proto", 4, 0, Desc_qmon_proto, &File_qmon_proto}},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::jti
