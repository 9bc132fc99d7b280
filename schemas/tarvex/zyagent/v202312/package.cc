/*
 * Describes the two files of tarvex.zyagent.v202312 for start-up, giving each path its slot
 * counts, a descriptor getter and a handle.
 */
#include "schemas/tarvex/zyagent/v202312/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyagent/v202312/capability_state.pb.h"
#include "tarvex/zyagent/v202312/supervised.pb.h"

namespace schemas::tarvex::zyagent::v202312 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::v202312;

schema::FileHandle File_tarvex_zyagent_v202312_capability_state_proto;
schema::FileHandle File_tarvex_zyagent_v202312_supervised_proto;

namespace {

// The getter shares its name with the message: gen:: selects the message, while the bare name in
// Package() means this function.
const pb::FileDescriptor* CapabilityState() { return gen::CapabilityState::descriptor()->file(); }
// RuntimeConfig is just a way into supervised.proto; another message of that file would do.
const pb::FileDescriptor* Supervised() { return gen::RuntimeConfig::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // The entries receive the handles' addresses, so building the spec reads no handle.
  static const schema::PackageSpec spec{
      "tarvex.zyagent.v202312",
      {
          {"tarvex/zyagent/v202312/capability_state.proto", 2, 1, CapabilityState,
           &File_tarvex_zyagent_v202312_capability_state_proto},
          {"tarvex/zyagent/v202312/supervised.proto", 10, 0, Supervised,
           &File_tarvex_zyagent_v202312_supervised_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::zyagent::v202312
