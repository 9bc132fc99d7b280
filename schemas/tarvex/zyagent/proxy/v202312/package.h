// Start-up of the schema package tarvex.zyagent.proxy.v202312: the capability APIs that the host
// agent proxies. Two of its services are served on the capability socket (their gRPC code is in
// zydummy.grpc.pb.h and pprof.grpc.pb.h); the other twelve are only registered.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyagent::proxy::v202312 {

extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_device_profile_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_http_proxy_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zyagent_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydns_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydummy_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zymeta_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zyptr_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zysnmp_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zysqueegee_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_liveprobe_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_mcp_proto_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_pprof_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_tollen_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_scamper_proto;

// The package's files with their slot counts, for schema::StartPackage. They register in the
// order listed, each after the file of the package it imports (liveprobe.proto pulls
// scamper.proto in first).
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyagent::proxy::v202312
