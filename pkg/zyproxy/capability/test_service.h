// The test service of the capability socket: Echo answers the text it is sent (a text holding
// "error" is answered with RESOURCE_EXHAUSTED instead); every other method answers
// UNIMPLEMENTED "method <Name> not implemented" without reading more than the call shape forces.
//
// This header pulls in the generated service code; include it only where the service is served.
#pragma once

#include "kit/v1/logger/logger.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.grpc.pb.h"

namespace zyproxy::capability {

namespace proxypb = ::tarvex::zyagent::proxy::v202312;

// Answers every method with UNIMPLEMENTED (code 12) and "method <Name> not implemented": the
// unary ones at once, the client and bidirectional streams before reading any message, the
// server stream after its one request.
class UnimplementedZydummyServiceServer : public proxypb::ZydummyService::Service {
 public:
  ::grpc::Status Echo(::grpc::ServerContext* context, const proxypb::EchoRequest* request,
                      proxypb::EchoResponse* response) override;
  ::grpc::Status Misbehave(::grpc::ServerContext* context, const proxypb::MisbehaveRequest* request,
                           proxypb::MisbehaveResponse* response) override;
  ::grpc::Status ClientStream(::grpc::ServerContext* context,
                              ::grpc::ServerReader<proxypb::ClientStreamRequest>* reader,
                              proxypb::ClientStreamResponse* response) override;
  ::grpc::Status ServerStream(::grpc::ServerContext* context,
                              const proxypb::ServerStreamRequest* request,
                              ::grpc::ServerWriter<proxypb::ServerStreamResponse>* writer) override;
  ::grpc::Status BidiStream(
      ::grpc::ServerContext* context,
      ::grpc::ServerReaderWriter<proxypb::BidiStreamResponse, proxypb::BidiStreamRequest>* stream)
      override;
};

// The program's test service: Echo only.
class CapabilityService final : public UnimplementedZydummyServiceServer {
 public:
  explicit CapabilityService(kit::v1::logger::Logger l) : l_(std::move(l)) {}

  ::grpc::Status Echo(::grpc::ServerContext* context, const proxypb::EchoRequest* request,
                      proxypb::EchoResponse* response) override;

 private:
  kit::v1::logger::Logger l_;
};

}  // namespace zyproxy::capability
