/*
 * Describes two one-file packages, telemetry and authentication, each with its own spec function,
 * so starting one does not cover the other.
 */
#include "schemas/telemetry/openconfig/package.h"

#include <google/protobuf/descriptor.h>

#include "openconfig/authentication.pb.h"
#include "openconfig/telemetry.pb.h"

namespace schemas::telemetry::openconfig {

namespace pb = ::google::protobuf;

schema::FileHandle File_openconfig_telemetry_proto;
schema::FileHandle File_openconfig_authentication_proto;

namespace {

// The leading :: is required: inside schemas::telemetry, a plain telemetry would name the
// enclosing namespace and not the generated one.
const pb::FileDescriptor* Telemetry() { return ::telemetry::OpenConfigData::descriptor()->file(); }
const pb::FileDescriptor* Authentication() {
  return ::authentication::LoginRequest::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  // The package name is "telemetry" although the path begins with openconfig/; the two are given
  // separately.
  static const schema::PackageSpec spec{
      "telemetry",
      {{"openconfig/telemetry.proto", 7, 0, Telemetry, &File_openconfig_telemetry_proto}},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

// Same form as Package(), with a separate static object of its own.
const schema::PackageSpec& AuthenticationPackage() {
  static const schema::PackageSpec spec{"authentication",
                                        {{"openconfig/authentication.proto", 2, 0, Authentication,
                                          &File_openconfig_authentication_proto}},
                                        {},
                                        schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::telemetry::openconfig
