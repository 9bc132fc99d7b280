/*
 * Checks two things a peer of SupervisedService can observe: whether an embedded message counts as
 * present, and what the unimplemented base answers. The second test runs a real server and sends
 * one call per operation through a generated stub, so routing, status code and message text are
 * covered together.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "schemas/tarvex/zyagent/v202312/supervised_service.h"
#include "tarvex/zyagent/v202312/supervised.grpc.pb.h"

namespace schemas::tarvex::zyagent::v202312 {
namespace {

namespace gen = ::tarvex::zyagent::v202312;

TEST(ReloadConfigRequestTest, RuntimeIsPresentOnlyWhenWritten) {
  gen::ReloadConfigRequest req;
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_FALSE(req.has_runtime());
  EXPECT_EQ(req.runtime().args_size(), 0);  // the absent message's getters answer zero values
  // Field 1 with length 0: the message is empty but was written, so it counts as present. The
  // length 2 is needed because the second byte is zero.
  ASSERT_TRUE(req.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_TRUE(req.has_runtime());
}

// Served over a real in-process channel, so the service description (its four paths) and the
// base's answers are what a client sees.
TEST(UnimplementedSupervisedServiceServerTest, EveryOperationAnswersUnimplementedByName) {
  // Declared before the server because the builder keeps a pointer to it; the service has to
  // outlive the server.
  UnimplementedSupervisedServiceServer service;
  ::grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // No listening port is added; the in-process channel is the only way in.
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = gen::SupervisedService::NewStub(server->InProcessChannel({}));

  struct Case {
    const char* want;
    ::grpc::Status (*call)(gen::SupervisedService::Stub&, ::grpc::ClientContext*);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"method GatherMetrics not implemented",
       [](gen::SupervisedService::Stub& s, ::grpc::ClientContext* c) {
         gen::GatherMetricsResponse r;
         return s.GatherMetrics(c, {}, &r);
       }},
      {"method ReloadConfig not implemented",
       [](gen::SupervisedService::Stub& s, ::grpc::ClientContext* c) {
         gen::ReloadConfigResponse r;
         return s.ReloadConfig(c, {}, &r);
       }},
      {"method ReloadConfigBundle not implemented",
       [](gen::SupervisedService::Stub& s, ::grpc::ClientContext* c) {
         gen::ReloadConfigBundleResponse r;
         return s.ReloadConfigBundle(c, {}, &r);
       }},
      {"method CapabilityState not implemented",
       [](gen::SupervisedService::Stub& s, ::grpc::ClientContext* c) {
         gen::CapabilityStateResponse r;
         return s.CapabilityState(c, {}, &r);
       }},
  };
  for (const Case& c : cases) {
    ::grpc::ClientContext ctx;
    // The deadline turns a hung call into a failed check. The context is new in each round because
    // a ClientContext serves one call only.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::grpc::Status st = c.call(*stub, &ctx);
    // 12 is the numeric value of UNIMPLEMENTED, as clients in other languages see it.
    EXPECT_EQ(st.error_code(), 12) << c.want;
    EXPECT_EQ(st.error_message(), c.want);
  }
  server->Shutdown();
}

}  // namespace
}  // namespace schemas::tarvex::zyagent::v202312
