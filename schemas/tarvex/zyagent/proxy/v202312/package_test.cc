/*
 * Pins down what the generated code for zydummy.proto and pprof.proto exposes: declaration orders,
 * method paths and streaming, JSON form, and the refusal of malformed input. The first two tests
 * flatten descriptors into lists of numbers or strings, so that ElementsAre checks content and
 * order at once; the other two work on message objects. No test calls Package(), so they depend on
 * the linked generated code alone, and they share no state.
 */
#include "schemas/tarvex/zyagent/proxy/v202312/package.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/zyagent/proxy/v202312/pprof.grpc.pb.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.grpc.pb.h"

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

// Covers top-level messages only; nested types, such as the entry type protobuf makes for a map
// field, are left out.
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
  // The field numbered 6 is declared ahead of 5. Moving declarations fails this check even though
  // the binary encoding identifies fields by number.
  EXPECT_THAT(Numbers(gen::MisbehaveRequest::descriptor()), ElementsAre(1, 2, 3, 4, 6, 5, 7, 8, 9));
  EXPECT_THAT(Numbers(gen::ErrorBehavior::descriptor()), ElementsAre(1, 2, 3, 4, 5));
}

// Method paths and call shapes as a client of either service sees them.
TEST(TestAndProfilingSchemasTest, MethodsInOrderWithTheirStreaming) {
  auto methods = [](const pb::ServiceDescriptor* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      // The suffixes follow the path, client first: BidiStream ends in " client server", while a
      // unary method such as Echo stays a bare path.
      out.push_back("/" + s->full_name() + "/" + m->name() +
                    (m->client_streaming() ? " client" : "") +
                    (m->server_streaming() ? " server" : ""));
    }
    return out;
  };
  // Index 0 is the first service declared in the file; another one declared ahead of it would be
  // picked up instead.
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
  // The gRPC classes carry their own copy of the service name, so it is compared with the one in
  // the descriptor.
  EXPECT_EQ(gen::ZydummyService::service_full_name(), dummy->full_name());
  EXPECT_EQ(gen::PprofService::service_full_name(), pprof->full_name());

  // The profiling methods each carry an (empty) options block, the test methods none.
  pb::FileDescriptorProto dummy_file, pprof_file;
  // A method descriptor's options() answers a default instance when the block is absent, which
  // looks the same as an empty block. The copied proto keeps the difference in has_options().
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
  // Each map value is a message around a repeated field, so "k" maps to an object with "values"
  // and not to a bare array.
  EXPECT_EQ(json, R"({"message":"hi","metadata":{"k":{"values":["v"]}}})");
}

// Requests of the served services arrive from the socket: what the runtime must refuse.
TEST(TestAndProfilingSchemasTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    std::string wire;
  };
  // Lengths are explicit because a string built from a bare literal stops at the first zero byte,
  // which would drop both bytes of the last case. A tag is the field number times 8 plus the wire
  // type: 0x0a is field 1, length-delimited, and in the first case it announces 5 bytes where 2
  // follow.
  const Case cases[] = {
      {"truncated length", std::string("\x0a\x05\x61\x62", 4)},
      {"truncated varint", std::string("\x10\xff", 2)},
      {"text that is not UTF-8", std::string("\x0a\x01\xff", 3)},
      {"end of a group never begun", std::string("\x0c", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  // Both messages get the same bytes. The UTF-8 case needs field 1 to be checked as text in each;
  // a bytes field would accept 0xff.
  for (const Case& c : cases) {
    gen::EchoRequest echo;
    EXPECT_FALSE(echo.ParseFromString(c.wire)) << c.what;
    gen::LookupRequest lookup;
    EXPECT_FALSE(lookup.ParseFromString(c.wire)) << c.what;
  }
  // A duration cut short inside the request.
  gen::CPUProfileRequest cpu;
  // The duration announces 4 bytes but 2 follow. The next line announces 2, and they decode as
  // seconds = 1. The argument 4 is the size of the whole buffer, tag and length byte included.
  EXPECT_FALSE(cpu.ParseFromString(std::string("\x0a\x04\x08\x01", 4)));
  // ParseFromString clears the message first, so nothing from the failed parse remains in cpu.
  EXPECT_TRUE(cpu.ParseFromString(std::string("\x0a\x02\x08\x01", 4)));
  EXPECT_EQ(cpu.duration().seconds(), 1);
}

}  // namespace
}  // namespace schemas::tarvex::zyagent::proxy::v202312
