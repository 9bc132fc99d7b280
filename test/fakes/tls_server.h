// A one-request TLS server on loopback (alpn_server.py) with a fresh self-signed certificate, for
// tests that need to see what a client sends over https.
//
//   auto s = test::fakes::TlsServer::Start();
//   ... post to s->Url("/x") with TransportOptions{.ca_file = s->CaFile()} ...
//   auto headers = s->Headers();  // "Name: value" lines of the request
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/result/result.h"

namespace test::fakes {

class TlsServer {
 public:
  static platform::Result<std::unique_ptr<TlsServer>> Start();
  ~TlsServer();
  std::string Url(const std::string& path) const;
  const std::string& CaFile() const { return cert_; }
  // Waits for the request and returns its header lines (the server then ends).
  std::vector<std::string> Headers();

 private:
  TlsServer() = default;
  std::string dir_, cert_, key_, port_;
  std::FILE* proc_ = nullptr;
};

}  // namespace test::fakes
