#include "pkg/zyproxy/capability/test_service.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/zyproxy/capability/capability.h"
#include "platform/zlog/writer.h"

namespace zyproxy::capability {
namespace {

using namespace std::chrono_literals;

struct Served {
  Served() : service(Logger(w, kit::v1::logger::Level::kInfo)) {
    ::grpc::ServerBuilder b;
    b.RegisterService(&service);
    server = b.BuildAndStart();
    stub = proxypb::ZydummyService::NewStub(server->InProcessChannel({}));
  }
  ~Served() { server->Shutdown(std::chrono::system_clock::now()); }
  // A client context whose waits end: a call that hangs fails with DEADLINE_EXCEEDED.
  static void Bound(::grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + 60s);
  }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : w->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  CapabilityService service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<proxypb::ZydummyService::Stub> stub;
};

TEST(CapabilityService, Echo) {
  struct Case {
    std::string text;
    ::grpc::StatusCode code;
    std::string log;
  };
  const Case cases[] = {
      {"hello", ::grpc::StatusCode::OK, "echo request received"},
      {"", ::grpc::StatusCode::OK, "echo request received"},
      {"Error", ::grpc::StatusCode::OK, "echo request received"},
      {"ERROR in capitals", ::grpc::StatusCode::OK, "echo request received"},
      {"terrorist", ::grpc::StatusCode::RESOURCE_EXHAUSTED, "returning error on echo request"},
      {"error", ::grpc::StatusCode::RESOURCE_EXHAUSTED, "returning error on echo request"},
      {"an error: with ünïcode", ::grpc::StatusCode::RESOURCE_EXHAUSTED,
       "returning error on echo request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Served s;
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::EchoRequest req;
    req.set_message(c.text);
    proxypb::EchoResponse resp;
    auto st = s.stub->Echo(&ctx, req, &resp);
    ASSERT_EQ(st.error_code(), c.code);
    if (c.code == ::grpc::StatusCode::OK) {
      EXPECT_EQ(resp.message(), c.text);
      EXPECT_TRUE(resp.metadata().empty());
      EXPECT_EQ(st.error_message(), "");
    } else {
      EXPECT_EQ(st.error_message(), c.text);
      EXPECT_EQ(st.error_details(), "");
    }
    auto lines = s.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["m"], c.log);
    EXPECT_EQ(lines[0]["l"], "info");
    EXPECT_EQ(lines[0]["message"], c.text);
  }
}

// Every other method is refused with its own text; the client and bidirectional streams before
// the client has sent anything (the client here never writes nor half-closes, so a server that
// waited for a message would run into the deadline instead).
TEST(CapabilityService, OtherMethodsAreUnimplemented) {
  Served s;
  auto want = [](const ::grpc::Status& st, const std::string& method) {
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << method;
    EXPECT_EQ(st.error_message(), "method " + method + " not implemented");
  };
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::MisbehaveRequest req;
    req.set_print_log_lines(5);
    req.mutable_crash_after()->set_seconds(1);
    proxypb::MisbehaveResponse resp;
    want(s.stub->Misbehave(&ctx, req, &resp), "Misbehave");
  }
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::ClientStreamResponse resp;
    auto writer = s.stub->ClientStream(&ctx, &resp);
    want(writer->Finish(), "ClientStream");
  }
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    auto stream = s.stub->BidiStream(&ctx);
    proxypb::BidiStreamResponse resp;
    EXPECT_FALSE(stream->Read(&resp));
    want(stream->Finish(), "BidiStream");
  }
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::ServerStreamRequest req;
    req.set_response_count(3);
    auto reader = s.stub->ServerStream(&ctx, req);
    proxypb::ServerStreamResponse resp;
    EXPECT_FALSE(reader->Read(&resp));
    want(reader->Finish(), "ServerStream");
  }
  // The base answers Echo the same way; the program's service replaces only Echo.
  UnimplementedZydummyServiceServer base;
  ::grpc::ServerContext sctx;
  proxypb::EchoRequest req;
  proxypb::EchoResponse resp;
  want(base.Echo(&sctx, &req, &resp), "Echo");
  EXPECT_TRUE(s.Lines().empty());
}

TEST(EchoResponse, JsonKeys) {
  proxypb::EchoResponse resp;
  resp.set_message("m");
  (*resp.mutable_metadata())["k"].add_values("v");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp, &json).ok());
  EXPECT_EQ(json, R"({"message":"m","metadata":{"k":{"values":["v"]}}})");
}

TEST(MaskCmdline, MasksTheApiPasswordAndToken) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"/usr/bin/zyproxy", "-api_token=secret", "-region=US"},
       {"/usr/bin/zyproxy", "-api_token=*****", "-region=US"}},
      {{"zyproxy", "-api_pass", "pw", "-api_token", "t", "-api_email=e"},
       {"zyproxy", "-api_pass", "*****", "-api_token", "*****", "-api_email=e"}},
      {{"zyproxy", "-api_pass=", "-port=1"}, {"zyproxy", "-api_pass=*****", "-port=1"}},
      {{"zyproxy"}, {"zyproxy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCmdline(c.in), c.want);
}

}  // namespace
}  // namespace zyproxy::capability
