/*
 * Runs a gRPC server and client in one process over loopback and checks that a text and its length
 * come back from a real call.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zy/schematest/echo.grpc.pb.h"
#include "zy/schematest/echo.pb.h"

namespace schema::testproto {
namespace {

class EchoImpl final : public zy::schematest::EchoService::Service {
  grpc::Status Echo(grpc::ServerContext*, const zy::schematest::EchoRequest* req,
                    zy::schematest::EchoReply* reply) override {
    reply->set_text(req->text());
    // size() counts bytes, not characters: "flowspec" gives 8, while "é" in UTF-8 would give 2.
    reply->set_count(static_cast<uint32_t>(req->text().size()));
    return grpc::Status::OK;
  }
};

TEST(EchoServiceTest, AnswersOverLoopback) {
  // Declared before the server so that it outlives it; the builder keeps only a pointer.
  EchoImpl service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart stores in `port`.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = zy::schematest::EchoService::NewStub(channel);
  grpc::ClientContext ctx;
  // Without a deadline an unanswered call would hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  zy::schematest::EchoRequest req;
  req.set_text("flowspec");
  zy::schematest::EchoReply reply;
  grpc::Status status = stub->Echo(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "flowspec");
  EXPECT_EQ(reply.count(), 8u);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace schema::testproto
