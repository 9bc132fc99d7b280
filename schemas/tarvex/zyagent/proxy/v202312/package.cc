/*
 * Describes the test and profiling schemas of tarvex.zyagent.proxy.v202312 for start-up, pairing
 * each .proto path and its slot counts with a descriptor getter and a handle.
 */
#include "schemas/tarvex/zyagent/proxy/v202312/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyagent/proxy/v202312/pprof.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.pb.h"

namespace schemas::tarvex::zyagent::proxy::v202312 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::proxy::v202312;

schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydummy_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_pprof_proto;

namespace {

// One getter per message type: FileOf<gen::EchoRequest> leads to zydummy.proto,
// FileOf<gen::CmdlineRequest> to pprof.proto.
template <typename M>
const pb::FileDescriptor* FileOf() {
  return M::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  // With kListed the order of the entries matters: zydummy.proto stands before pprof.proto, so
  // sorting them by path would change the registration order.
  static const schema::PackageSpec spec{
      "tarvex.zyagent.proxy.v202312",
      {
          {"tarvex/zyagent/proxy/v202312/zydummy.proto", 16, 0, FileOf<gen::EchoRequest>,
           &File_tarvex_zyagent_proxy_v202312_zydummy_proto},
          {"tarvex/zyagent/proxy/v202312/pprof.proto", 11, 0, FileOf<gen::CmdlineRequest>,
           &File_tarvex_zyagent_proxy_v202312_pprof_proto},
      },
      {},
      schema::FilterRule::kFirstComponent,
      schema::FileOrder::kListed};
  return spec;
}

}  // namespace schemas::tarvex::zyagent::proxy::v202312
