#include "schemas/tarvex/zyagent/proxy/v202312/package.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/schema/legacy.h"
#include "pkg/schema/registry.h"
#include "tarvex/zyagent/proxy/v202312/liveprobe.pb.h"
#include "tarvex/zyagent/proxy/v202312/pprof.grpc.pb.h"
#include "tarvex/zyagent/proxy/v202312/scamper.pb.h"
#include "tarvex/zyagent/proxy/v202312/tollen.pb.h"
#include "tarvex/zyagent/proxy/v202312/zyagent.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.grpc.pb.h"
#include "tarvex/zyagent/proxy/v202312/zysnmp.pb.h"
#include "tarvex/zyagent/proxy/v202312/zysqueegee.pb.h"

namespace schemas::tarvex::zyagent::proxy::v202312 {
namespace {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::proxy::v202312;
using ::testing::ElementsAre;

std::vector<int> Numbers(const pb::Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

std::vector<std::string> Messages(const pb::FileDescriptor* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->message_type_count(); ++i) out.push_back(f->message_type(i)->name());
  return out;
}

TEST(TestAndProfilingSchemasTest, DeclarationOrders) {
  EXPECT_THAT(Messages(gen::EchoRequest::descriptor()->file()),
              ElementsAre("EchoRequest", "EchoResponse", "MisbehaveRequest", "MisbehaveResponse",
                          "ServerDiagnostics", "ErrorBehavior", "BidiStreamRequest",
                          "BidiStreamResponse", "ClientStreamRequest", "ClientStreamResponse",
                          "ServerStreamRequest", "ServerStreamResponse"));
  EXPECT_THAT(Messages(gen::CmdlineRequest::descriptor()->file()),
              ElementsAre("CmdlineRequest", "CmdlineResponse", "CPUProfileRequest",
                          "CPUProfileResponse", "TraceRequest", "TraceResponse", "LookupRequest",
                          "LookupResponse", "ProfilesRequest", "ProfilesResponse", "Profile"));
  EXPECT_THAT(Numbers(gen::MisbehaveRequest::descriptor()), ElementsAre(1, 2, 3, 4, 6, 5, 7, 8, 9));
  EXPECT_THAT(Numbers(gen::ErrorBehavior::descriptor()), ElementsAre(1, 2, 3, 4, 5));
}

// Method paths and call shapes as a client of either service sees them.
TEST(TestAndProfilingSchemasTest, MethodsInOrderWithTheirStreaming) {
  auto methods = [](const pb::ServiceDescriptor* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      out.push_back("/" + s->full_name() + "/" + m->name() +
                    (m->client_streaming() ? " client" : "") +
                    (m->server_streaming() ? " server" : ""));
    }
    return out;
  };
  const pb::ServiceDescriptor* dummy = gen::EchoRequest::descriptor()->file()->service(0);
  EXPECT_THAT(methods(dummy),
              ElementsAre("/tarvex.zyagent.proxy.v202312.ZydummyService/Echo",
                          "/tarvex.zyagent.proxy.v202312.ZydummyService/Misbehave",
                          "/tarvex.zyagent.proxy.v202312.ZydummyService/ClientStream client",
                          "/tarvex.zyagent.proxy.v202312.ZydummyService/ServerStream server",
                          "/tarvex.zyagent.proxy.v202312.ZydummyService/BidiStream client server"));
  const pb::ServiceDescriptor* pprof = gen::CmdlineRequest::descriptor()->file()->service(0);
  EXPECT_THAT(methods(pprof), ElementsAre("/tarvex.zyagent.proxy.v202312.PprofService/Cmdline",
                                          "/tarvex.zyagent.proxy.v202312.PprofService/CPUProfile",
                                          "/tarvex.zyagent.proxy.v202312.PprofService/Trace",
                                          "/tarvex.zyagent.proxy.v202312.PprofService/Lookup",
                                          "/tarvex.zyagent.proxy.v202312.PprofService/Profiles"));
  EXPECT_EQ(gen::ZydummyService::service_full_name(), dummy->full_name());
  EXPECT_EQ(gen::PprofService::service_full_name(), pprof->full_name());

  // The profiling methods each carry an (empty) options block, the test methods none.
  pb::FileDescriptorProto dummy_file, pprof_file;
  dummy->file()->CopyTo(&dummy_file);
  pprof->file()->CopyTo(&pprof_file);
  for (const auto& m : dummy_file.service(0).method()) EXPECT_FALSE(m.has_options()) << m.name();
  for (const auto& m : pprof_file.service(0).method()) {
    EXPECT_TRUE(m.has_options()) << m.name();
    EXPECT_EQ(m.options().ByteSizeLong(), 0u) << m.name();
  }
}

TEST(TestAndProfilingSchemasTest, EchoResponseJsonNamesTheMetadataValues) {
  gen::EchoResponse r;
  r.set_message("hi");
  (*r.mutable_metadata())["k"].add_values("v");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(r, &json).ok());
  EXPECT_EQ(json, R"({"message":"hi","metadata":{"k":{"values":["v"]}}})");
}

// Requests of the served services arrive from the socket: what the runtime must refuse.
TEST(TestAndProfilingSchemasTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    std::string wire;
  };
  const Case cases[] = {
      {"truncated length", std::string("\x0a\x05\x61\x62", 4)},
      {"truncated varint", std::string("\x10\xff", 2)},
      {"text that is not UTF-8", std::string("\x0a\x01\xff", 3)},
      {"end of a group never begun", std::string("\x0c", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  for (const Case& c : cases) {
    gen::EchoRequest echo;
    EXPECT_FALSE(echo.ParseFromString(c.wire)) << c.what;
    gen::LookupRequest lookup;
    EXPECT_FALSE(lookup.ParseFromString(c.wire)) << c.what;
  }
  // A duration cut short inside the request.
  gen::CPUProfileRequest cpu;
  EXPECT_FALSE(cpu.ParseFromString(std::string("\x0a\x04\x08\x01", 4)));
  EXPECT_TRUE(cpu.ParseFromString(std::string("\x0a\x02\x08\x01", 4)));
  EXPECT_EQ(cpu.duration().seconds(), 1);
}

std::vector<std::string> Paths(const schema::Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) out.push_back(f->name());
  return out;
}

// The package alone into a fresh registry (the files of other packages it imports are not this
// registry's concern): the order of its list, scamper.proto pulled in by liveprobe.proto.
TEST(ProxyPackageTest, RegistersInListedOrderWithScamperBeforeLiveprobe) {
  schema::Registry r;
  ASSERT_TRUE(schema::RegisterFile(Package(), "tarvex/zyagent/proxy/v202312/liveprobe.proto", r));
  EXPECT_THAT(Paths(r), ElementsAre("tarvex/zyagent/proxy/v202312/scamper.proto",
                                    "tarvex/zyagent/proxy/v202312/liveprobe.proto"));
  EXPECT_TRUE(File_tarvex_zyagent_proxy_v202312_scamper_proto);

  schema::Registry all;
  ASSERT_TRUE(schema::StartPackage(Package(), all));
  const std::vector<std::string> want = {"tarvex/zyagent/proxy/v202312/device_profile.proto",
                                         "tarvex/zyagent/proxy/v202312/http_proxy.proto",
                                         "tarvex/zyagent/proxy/v202312/zyagent.proto",
                                         "tarvex/zyagent/proxy/v202312/zydns.proto",
                                         "tarvex/zyagent/proxy/v202312/zydummy.proto",
                                         "tarvex/zyagent/proxy/v202312/zymeta.proto",
                                         "tarvex/zyagent/proxy/v202312/zyptr.proto",
                                         "tarvex/zyagent/proxy/v202312/zysnmp.proto",
                                         "tarvex/zyagent/proxy/v202312/zysqueegee.proto",
                                         "tarvex/zyagent/proxy/v202312/scamper.proto",
                                         "tarvex/zyagent/proxy/v202312/liveprobe.proto",
                                         "tarvex/zyagent/proxy/v202312/mcp_proto.proto",
                                         "tarvex/zyagent/proxy/v202312/pprof.proto",
                                         "tarvex/zyagent/proxy/v202312/tollen.proto"};
  EXPECT_EQ(Paths(all), want);
  ASSERT_TRUE(schema::StartPackage(Package(), all));
  ASSERT_TRUE(schema::RegisterFile(Package(), "tarvex/zyagent/proxy/v202312/zymeta.proto", all));
  EXPECT_EQ(Paths(all), want);

  EXPECT_EQ(all.OwnerOf("tarvex.zyagent.proxy.v202312.TollenService"),
            "tarvex/zyagent/proxy/v202312/tollen.proto");
  EXPECT_EQ(all.OwnerOf("tarvex.zyagent.proxy.v202312.ZymetaService"),
            "tarvex/zyagent/proxy/v202312/zymeta.proto");
  const pb::FileDescriptor* meta = File_tarvex_zyagent_proxy_v202312_zymeta_proto.get();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->message_type_count(), 0);
  ASSERT_EQ(meta->service_count(), 1);
  EXPECT_EQ(meta->service(0)->method_count(), 0);
  // The only tables are tollen.proto's enums.
  EXPECT_NE(all.FindEnumTable("tarvex.zyagent.proxy.v202312.GNMICFormat"), nullptr);
  const schema::EnumTable* privacy =
      all.FindEnumTable("tarvex.zyagent.proxy.v202312.SNMPv3PrivacyType");
  ASSERT_NE(privacy, nullptr);
  EXPECT_EQ(privacy->names.size(), 8u);
  EXPECT_EQ(privacy->values.at("SNM_PV3_PRIVACY_TYPE_AES256C"), 7);
}

// Every message and enum of the package asked for its legacy descriptor: one gzip copy per
// file that has a message or an enum, none for zymeta.proto, and each copy made once.
TEST(ProxyPackageTest, CompressedCopiesOnlyWhenAskedAndNoneForAFileWithoutTypes) {
  std::vector<const pb::FileDescriptor*> files;
  for (const schema::FileSpec& f : Package().files) files.push_back(f.descriptor());
  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
  auto walk = [&](auto&& self, const pb::Descriptor* d) -> void {
    messages.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) self(self, d->nested_type(i));
  };
  for (const pb::FileDescriptor* f : files) {
    for (int i = 0; i < f->message_type_count(); ++i) walk(walk, f->message_type(i));
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
  }
  ASSERT_EQ(messages.size(), 154u);
  ASSERT_EQ(enums.size(), 4u);

  uint64_t before = schema::LegacyCopiesMade();
  std::set<const std::string*> copies;
  for (const pb::Descriptor* m : messages) copies.insert(schema::LegacyMessageDescriptor(m).gzip);
  for (const pb::EnumDescriptor* e : enums) copies.insert(schema::LegacyEnumDescriptor(e).gzip);
  EXPECT_EQ(copies.size(), 13u);
  EXPECT_EQ(schema::LegacyCopiesMade() - before, 13u);
  for (const pb::Descriptor* m : messages) schema::LegacyMessageDescriptor(m);
  EXPECT_EQ(schema::LegacyCopiesMade() - before, 13u);
}

TEST(ProxyPackageTest, LegacyIndexPaths) {
  struct Case {
    const pb::Descriptor* message;
    std::vector<int> path;
  };
  const Case cases[] = {
      {gen::GetAsyncResultResponse::descriptor(), {33}},
      {gen::GetComponentStateResponse_Snapshot::descriptor(), {29, 0}},
      {gen::DebugResponse::descriptor()->FindNestedTypeByName("MetadataEntry"), {5, 1}},
      {gen::ScamperCommand_Adhoc::descriptor(), {3, 0}},
      {gen::ScamperCommand_Ping::descriptor(), {3, 1}},
      {gen::RunScamperCommandResponse_Result::descriptor(), {4, 7}},
      {gen::ScamperCommandResult_MPLSLabel::descriptor(), {5, 6}},
      {gen::ErrorBehavior::descriptor()->FindNestedTypeByName("SetResponseTrailersEntry"), {5, 1}},
      {gen::PollLegacyMetadataResponse::descriptor(), {41}},
      {gen::RunAsyncTestResponse::descriptor(), {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema::LegacyMessageDescriptor(c.message).path, c.path) << c.message->full_name();
  }
  EXPECT_THAT(schema::LegacyEnumDescriptor(gen::GNMIEncoding_descriptor()).path, ElementsAre(2));
  EXPECT_THAT(schema::LegacyEnumDescriptor(gen::SNMPv3AuthenticationType_descriptor()).path,
              ElementsAre(0));
}

// The oneofs through the generated accessors: the member set last is the one held, and the
// getters of the others answer their default instance.
TEST(ProxyPackageTest, OneofMembersReplaceEachOther) {
  gen::ScamperCommand cmd;
  EXPECT_EQ(cmd.command_case(), gen::ScamperCommand::COMMAND_NOT_SET);
  EXPECT_EQ(&cmd.ping(), &gen::ScamperCommand_Ping::default_instance());
  EXPECT_EQ(cmd.SerializeAsString(), "");
  cmd.mutable_ping()->mutable_ttl()->set_value(3);
  cmd.mutable_trace();
  EXPECT_EQ(cmd.command_case(), gen::ScamperCommand::kTrace);
  EXPECT_FALSE(cmd.has_ping());
  EXPECT_EQ(cmd.SerializeAsString(), std::string("\x1a\x00", 2));

  gen::PollAsyncRequest poll;
  poll.set_device_id("d");
  poll.mutable_group();
  poll.mutable_table();
  EXPECT_EQ(poll.source_case(), gen::PollAsyncRequest::kTable);
  EXPECT_EQ(&poll.group(), &::tarvex::nms::v202606::SNMPGroup::default_instance());
  EXPECT_EQ(poll.SerializeAsString(), std::string("\x0a\x01"
                                                  "d"
                                                  "\x22\x00",
                                                  5));

  gen::RunScamperCommandResponse_Result result;
  result.set_target("t");
  result.mutable_adhoc();
  result.mutable_ping();
  EXPECT_EQ(result.result_type_case(), gen::RunScamperCommandResponse_Result::kPing);
  EXPECT_EQ(result.target(), "t");
}

// Wrapper settings keep a set zero apart from an unset one; proto3 scalars do not.
TEST(ProxyPackageTest, PresenceOfWrappersAndEmbeddedMessages) {
  gen::ScamperCommand_Ping ping;
  EXPECT_EQ(ping.SerializeAsString(), "");
  ping.mutable_ttl()->set_value(0);
  EXPECT_EQ(ping.SerializeAsString(), std::string("\x42\x00", 2));
  gen::ScamperCommand_Ping back;
  ASSERT_TRUE(back.ParseFromString(ping.SerializeAsString()));
  EXPECT_TRUE(back.has_ttl());
  EXPECT_FALSE(back.has_mtu());

  gen::ExecuteCommandRequest exec;
  exec.mutable_timeout();
  EXPECT_EQ(exec.SerializeAsString(), std::string("\x1a\x00", 2));
  EXPECT_FALSE(exec.has_signature());

  gen::HealthResponse health;
  EXPECT_EQ(health.capability_version(), "");
  EXPECT_FALSE(health.has_health());
}

}  // namespace
}  // namespace schemas::tarvex::zyagent::proxy::v202312
