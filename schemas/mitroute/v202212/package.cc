/*
 * Gives schema::StartPackage the description of two schema files, flowspec and mitigate. For each
 * one Package() records the path, the slot counts, a function that returns the file descriptor and
 * the address of a handle defined here. The description is a local static, made on the first call
 * and reused by later ones.
 */
#include "schemas/mitroute/v202212/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/mitroute/v202212/flowspec.pb.h"
#include "tarvex/mitroute/v202212/mitigate.pb.h"

namespace schemas::mitroute::v202212 {

namespace pb = ::google::protobuf;

// The handles are globals because the spec keeps their addresses for the rest of the program.
schema::FileHandle File_tarvex_mitroute_v202212_flowspec_proto;
schema::FileHandle File_tarvex_mitroute_v202212_mitigate_proto;

namespace {

const pb::FileDescriptor* Desc_tarvex_mitroute_v202212_flowspec_proto() {
  return ::tarvex::mitroute::v202212::Flowspec::descriptor()->file();
}
// StartRequest is used just to reach its file.
const pb::FileDescriptor* Desc_tarvex_mitroute_v202212_mitigate_proto() {
  return ::tarvex::mitroute::v202212::StartRequest::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{"tarvex.mitroute.v202212",
                                        {
                                            {"tarvex/mitroute/v202212/flowspec.proto", 4, 4,
                                             Desc_tarvex_mitroute_v202212_flowspec_proto,
                                             &File_tarvex_mitroute_v202212_flowspec_proto},
                                            {"tarvex/mitroute/v202212/mitigate.proto", 13, 3,
                                             Desc_tarvex_mitroute_v202212_mitigate_proto,
                                             &File_tarvex_mitroute_v202212_mitigate_proto},
                                        },
                                        {},
                                        schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::mitroute::v202212
