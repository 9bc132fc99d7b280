/*
 * Supplies the start-up spec for the single file of tarvex.ingest.interface.v202512alpha1,
 * reaching its descriptor through the generated Interface message.
 */
#include "schemas/tarvex/ingest/interface/v202512alpha1/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/ingest/interface/v202512alpha1/interfaces.pb.h"

namespace schemas::tarvex::ingest::interface::v202512alpha1 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::ingest::interface::v202512alpha1;

schema::FileHandle File_tarvex_ingest_interface_v202512alpha1_interfaces_proto;

namespace {

const pb::FileDescriptor* InterfacesFile() { return gen::Interface::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Being a function-local static, the spec is built on the first call, and the returned reference
  // stays valid afterwards. The counts are 8 messages and no enums.
  static const schema::PackageSpec spec{
      "tarvex.ingest.interface.v202512alpha1",
      {
          {"tarvex/ingest/interface/v202512alpha1/interfaces.proto", 8, 0, InterfacesFile,
           &File_tarvex_ingest_interface_v202512alpha1_interfaces_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::ingest::interface::v202512alpha1
