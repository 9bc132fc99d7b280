#include "schemas/tarvex/zyagent/proxy/v202312/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyagent/proxy/v202312/device_profile.pb.h"
#include "tarvex/zyagent/proxy/v202312/http_proxy.pb.h"
#include "tarvex/zyagent/proxy/v202312/liveprobe.pb.h"
#include "tarvex/zyagent/proxy/v202312/mcp_proto.pb.h"
#include "tarvex/zyagent/proxy/v202312/pprof.pb.h"
#include "tarvex/zyagent/proxy/v202312/scamper.pb.h"
#include "tarvex/zyagent/proxy/v202312/tollen.pb.h"
#include "tarvex/zyagent/proxy/v202312/zyagent.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydns.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.pb.h"
#include "tarvex/zyagent/proxy/v202312/zymeta.pb.h"
#include "tarvex/zyagent/proxy/v202312/zyptr.pb.h"
#include "tarvex/zyagent/proxy/v202312/zysnmp.pb.h"
#include "tarvex/zyagent/proxy/v202312/zysqueegee.pb.h"

namespace schemas::tarvex::zyagent::proxy::v202312 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::proxy::v202312;

schema::FileHandle File_tarvex_zyagent_proxy_v202312_device_profile_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_http_proxy_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zyagent_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydns_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydummy_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zymeta_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zyptr_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zysnmp_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_zysqueegee_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_liveprobe_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_mcp_proto_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_pprof_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_tollen_proto;
schema::FileHandle File_tarvex_zyagent_proxy_v202312_scamper_proto;

namespace {

template <typename M>
const pb::FileDescriptor* FileOf() {
  return M::descriptor()->file();
}

// zymeta.proto declares a service and nothing else: its generated descriptor table is the one
// symbol that links its code in, and the generated pool then finds it by its path.
const pb::FileDescriptor* ZymetaFile() {
  return pb::DescriptorPool::generated_pool()->FindFileByName(
      descriptor_table_tarvex_2fzyagent_2fproxy_2fv202312_2fzymeta_2eproto.filename);
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.zyagent.proxy.v202312",
      {
          {"tarvex/zyagent/proxy/v202312/device_profile.proto", 2, 0,
           FileOf<gen::DeviceProfileNotificationRequest>,
           &File_tarvex_zyagent_proxy_v202312_device_profile_proto},
          {"tarvex/zyagent/proxy/v202312/http_proxy.proto", 4, 0, FileOf<gen::HttpProxyRequest>,
           &File_tarvex_zyagent_proxy_v202312_http_proxy_proto},
          {"tarvex/zyagent/proxy/v202312/zyagent.proto", 33, 0, FileOf<gen::StreamTestRequest>,
           &File_tarvex_zyagent_proxy_v202312_zyagent_proto},
          {"tarvex/zyagent/proxy/v202312/zydns.proto", 3, 0, FileOf<gen::ListInterfacesRequest>,
           &File_tarvex_zyagent_proxy_v202312_zydns_proto},
          {"tarvex/zyagent/proxy/v202312/zydummy.proto", 16, 0, FileOf<gen::EchoRequest>,
           &File_tarvex_zyagent_proxy_v202312_zydummy_proto},
          {"tarvex/zyagent/proxy/v202312/zymeta.proto", 0, 0, ZymetaFile,
           &File_tarvex_zyagent_proxy_v202312_zymeta_proto},
          {"tarvex/zyagent/proxy/v202312/zyptr.proto", 2, 0, FileOf<gen::ResolveAddressesRequest>,
           &File_tarvex_zyagent_proxy_v202312_zyptr_proto},
          {"tarvex/zyagent/proxy/v202312/zysnmp.proto", 6, 0, FileOf<gen::PollAsyncRequest>,
           &File_tarvex_zyagent_proxy_v202312_zysnmp_proto},
          {"tarvex/zyagent/proxy/v202312/zysqueegee.proto", 4, 0,
           FileOf<gen::ExecuteCommandRequest>, &File_tarvex_zyagent_proxy_v202312_zysqueegee_proto},
          {"tarvex/zyagent/proxy/v202312/liveprobe.proto", 2, 0, FileOf<gen::RunAsyncTestRequest>,
           &File_tarvex_zyagent_proxy_v202312_liveprobe_proto},
          {"tarvex/zyagent/proxy/v202312/mcp_proto.proto", 4, 0, FileOf<gen::McpProxyRequest>,
           &File_tarvex_zyagent_proxy_v202312_mcp_proto_proto},
          {"tarvex/zyagent/proxy/v202312/pprof.proto", 11, 0, FileOf<gen::CmdlineRequest>,
           &File_tarvex_zyagent_proxy_v202312_pprof_proto},
          {"tarvex/zyagent/proxy/v202312/tollen.proto", 42, 4, FileOf<gen::SNMPOptions>,
           &File_tarvex_zyagent_proxy_v202312_tollen_proto},
          {"tarvex/zyagent/proxy/v202312/scamper.proto", 25, 0, FileOf<gen::ScamperCommand>,
           &File_tarvex_zyagent_proxy_v202312_scamper_proto},
      },
      {},
      schema::FilterRule::kFirstComponent,
      schema::FileOrder::kListed};
  return spec;
}

}  // namespace schemas::tarvex::zyagent::proxy::v202312
