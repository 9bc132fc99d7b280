/*
 * Supplies the start-up spec for the single file of tarvex.network_class.v202109alpha1.
 */
#include "schemas/tarvex/network_class/v202109alpha1/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/network_class/v202109alpha1/network_class.pb.h"

namespace schemas::tarvex::network_class::v202109alpha1 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::network_class::v202109alpha1;

schema::FileHandle File_tarvex_network_class_v202109alpha1_network_class_proto;

namespace {

// The function shares its name with the generated message, which is why the message is written
// with gen:: in front.
const pb::FileDescriptor* NetworkClass() { return gen::NetworkClass::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // The counts are 6 messages and 1 enum, in that order.
  static const schema::PackageSpec spec{
      "tarvex.network_class.v202109alpha1",
      {
          {"tarvex/network_class/v202109alpha1/network_class.proto", 6, 1, NetworkClass,
           &File_tarvex_network_class_v202109alpha1_network_class_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::network_class::v202109alpha1
