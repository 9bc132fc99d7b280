/*
 * Makes a short-lived certificate, runs a Python TLS server with it as a child process and reads
 * that server's standard output through a pipe. Start consumes the first line, which carries the
 * port, and Headers the lines after it, so a second call to Headers does not return the same lines
 * again.
 */
#include "test/fakes/tls_server.h"

#include <stdlib.h>

#include <filesystem>

#include "test/fakes/fake_service.h"

namespace test::fakes {
namespace {

// End of file and a blank line both come back as "", and either one ends the loop in Headers.
std::string ReadLine(std::FILE* f) {
  char buf[4096];
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

platform::Result<std::unique_ptr<TlsServer>> TlsServer::Start() {
  std::unique_ptr<TlsServer> s(new TlsServer);
  char dir[] = "/tmp/zytlsXXXXXX";
  if (::mkdtemp(dir) == nullptr) return platform::Fail("mkdtemp failed");
  s->dir_ = dir;
  s->cert_ = s->dir_ + "/cert.pem";
  s->key_ = s->dir_ + "/key.pem";
  // The certificate is self-signed and so serves as its own CA file; the subjectAltName matches
  // the address that Url puts in front.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      s->key_ + " -out " + s->cert_ + " >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) return platform::Fail("openssl could not make a cert");
  const std::string serve =
      "/usr/bin/python3 " + FakesDir() + "/alpn_server.py " + s->cert_ + " " + s->key_;
  s->proc_ = ::popen(serve.c_str(), "r");
  if (s->proc_ == nullptr) return platform::Fail("cannot start alpn_server.py");
  std::string line = ReadLine(s->proc_);
  if (line.rfind("PORT ", 0) != 0) return platform::Fail("unexpected server line: " + line);
  s->port_ = line.substr(5);
  return s;
}

TlsServer::~TlsServer() {
  // pclose waits for the server to end, so its files are removed only afterwards.
  if (proc_ != nullptr) ::pclose(proc_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + port_ + path;
}

std::vector<std::string> TlsServer::Headers() {
  std::vector<std::string> out;
  for (std::string line = ReadLine(proc_); !line.empty(); line = ReadLine(proc_)) {
    if (line.rfind("HEADER ", 0) == 0) out.push_back(line.substr(7));
  }
  return out;
}

}  // namespace test::fakes
