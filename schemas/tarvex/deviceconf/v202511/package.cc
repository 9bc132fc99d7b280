/*
 * Builds the start-up table for the five files of tarvex.deviceconf.v202511. Package() hands out a
 * single spec, whose rows point at the getters and handles defined above it. The getters run only
 * when called, so building the table touches no descriptor.
 */
#include "schemas/tarvex/deviceconf/v202511/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/deviceconf/v202511/command.pb.h"
#include "tarvex/deviceconf/v202511/config.pb.h"
#include "tarvex/deviceconf/v202511/device.pb.h"
#include "tarvex/deviceconf/v202511/device_configuration_service.pb.h"
#include "tarvex/deviceconf/v202511/signature.pb.h"

namespace schemas::tarvex::deviceconf::v202511 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::deviceconf::v202511;

// The rows of the spec store the addresses of these handles, so they must have static storage and
// be defined exactly once, here.
schema::FileHandle File_tarvex_deviceconf_v202511_command_proto;
schema::FileHandle File_tarvex_deviceconf_v202511_config_proto;
schema::FileHandle File_tarvex_deviceconf_v202511_device_proto;
schema::FileHandle File_tarvex_deviceconf_v202511_device_configuration_service_proto;
schema::FileHandle File_tarvex_deviceconf_v202511_signature_proto;

namespace {

const pb::FileDescriptor* CommandFile() { return gen::DeviceCommand::descriptor()->file(); }
const pb::FileDescriptor* ConfigFile() { return gen::Snapshot::descriptor()->file(); }
const pb::FileDescriptor* DeviceFile() { return gen::Device::descriptor()->file(); }
// Any type declared in a file leads to that file's descriptor. ExecuteCommandRequest stands for
// the service file, which has 21 messages.
const pb::FileDescriptor* ServiceFile() { return gen::ExecuteCommandRequest::descriptor()->file(); }
const pb::FileDescriptor* SignatureFile() { return gen::MessageSignature::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // The two numbers in a row are messages, then enums: command.proto has 3 and 2. They must change
  // together with the schema.
  static const schema::PackageSpec spec{
      "tarvex.deviceconf.v202511",
      {
          {"tarvex/deviceconf/v202511/command.proto", 3, 2, CommandFile,
           &File_tarvex_deviceconf_v202511_command_proto},
          {"tarvex/deviceconf/v202511/config.proto", 4, 1, ConfigFile,
           &File_tarvex_deviceconf_v202511_config_proto},
          {"tarvex/deviceconf/v202511/device.proto", 3, 1, DeviceFile,
           &File_tarvex_deviceconf_v202511_device_proto},
          {"tarvex/deviceconf/v202511/device_configuration_service.proto", 21, 0, ServiceFile,
           &File_tarvex_deviceconf_v202511_device_configuration_service_proto},
          {"tarvex/deviceconf/v202511/signature.proto", 1, 1, SignatureFile,
           &File_tarvex_deviceconf_v202511_signature_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::deviceconf::v202511
