#include "pkg/zyproxy/capability/test_service.h"

#include <string>

namespace zyproxy::capability {

namespace {

::grpc::Status Unimplemented(const char* method) {
  return {::grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented"};
}

}  // namespace

::grpc::Status UnimplementedZydummyServiceServer::Echo(::grpc::ServerContext*,
                                                       const proxypb::EchoRequest*,
                                                       proxypb::EchoResponse*) {
  return Unimplemented("Echo");
}

::grpc::Status UnimplementedZydummyServiceServer::Misbehave(::grpc::ServerContext*,
                                                            const proxypb::MisbehaveRequest*,
                                                            proxypb::MisbehaveResponse*) {
  return Unimplemented("Misbehave");
}

::grpc::Status UnimplementedZydummyServiceServer::ClientStream(
    ::grpc::ServerContext*, ::grpc::ServerReader<proxypb::ClientStreamRequest>*,
    proxypb::ClientStreamResponse*) {
  return Unimplemented("ClientStream");
}

::grpc::Status UnimplementedZydummyServiceServer::ServerStream(
    ::grpc::ServerContext*, const proxypb::ServerStreamRequest*,
    ::grpc::ServerWriter<proxypb::ServerStreamResponse>*) {
  return Unimplemented("ServerStream");
}

::grpc::Status UnimplementedZydummyServiceServer::BidiStream(
    ::grpc::ServerContext*,
    ::grpc::ServerReaderWriter<proxypb::BidiStreamResponse, proxypb::BidiStreamRequest>*) {
  return Unimplemented("BidiStream");
}

::grpc::Status CapabilityService::Echo(::grpc::ServerContext*, const proxypb::EchoRequest* request,
                                       proxypb::EchoResponse* response) {
  const std::string& text = request->message();
  if (text.find("error") == std::string::npos) {
    l_.Info().Str("message", text).Msg("echo request received");
    response->set_message(text);
    return ::grpc::Status::OK;
  }
  l_.Info().Str("message", text).Msg("returning error on echo request");
  return {::grpc::StatusCode::RESOURCE_EXHAUSTED, text};
}

}  // namespace zyproxy::capability
