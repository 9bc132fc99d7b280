#include "zyagent-capability/agent_http.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zyagent_capability {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> ReadFile(const std::string& path, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *err = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The certificates of a PEM text that parse, written out again.
std::string GoodCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  std::string out;
  size_t at = pem.find(kBegin);
  while (at != std::string::npos) {
    const size_t next = pem.find(kBegin, at + kBegin.size());
    const std::string block = pem.substr(at, next == std::string::npos ? std::string::npos : next - at);
    BIO* in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (cert != nullptr) {
      BIO* o = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(o, cert);
      char* data = nullptr;
      const long len = BIO_get_mem_data(o, &data);
      out.append(data, static_cast<size_t>(len));
      BIO_free(o);
      X509_free(cert);
    }
    at = next;
  }
  return out;
}

std::atomic<int> g_fips_override{-1};

}  // namespace

std::string UserAgent(const std::vector<std::string>& extra) {
  std::vector<std::string> comments = {"linux", "amd64"};
  comments.insert(comments.end(), extra.begin(), extra.end());
  if (auto id = Env("TARVEX_COMPANY_ID"); !id.empty()) comments.push_back("company_id:" + id);
  if (auto id = Env("TARVEX_AGENT_ID"); !id.empty()) comments.push_back("agent_id:" + id);
  std::string name = Env("TARVEX_CAPABILITY_NAME");
  if (name.empty()) name = "capability";
  std::string version = Env("TARVEX_CAPABILITY_VERSION");
  if (version.empty()) version = "v0.0.0";
  std::string joined;
  for (size_t i = 0; i < comments.size(); ++i) joined += (i ? "; " : "") + comments[i];
  return name + "/" + version + " (" + joined + ")";
}

std::optional<std::string> SetupCertificatePoolFromSharedConfig() {
  const std::string dir = Env("TARVEX_AGENT_SHARED_CONFIG_PATH");
  if (dir.empty()) return std::nullopt;
  std::string err;
  auto ca = ReadFile(dir + "/ca.crt", &err);
  if (!ca) {
    kit::v1::logger::Default()->Error().Str("error", err).Msg("read file err");
    return std::nullopt;
  }
  std::string ignored;
  auto roots = ReadFile(X509_get_default_cert_file(), &ignored);
  if (!roots) return std::nullopt;
  std::string pool = *roots;
  if (!pool.empty() && pool.back() != '\n') pool += '\n';
  return pool + GoodCertificates(*ca);
}

bool FipsEnabled() {
  const int o = g_fips_override.load();
  if (o >= 0) return o == 1;
  return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

void SetFipsEnabledForTesting(std::optional<bool> on) {
  g_fips_override.store(on ? (*on ? 1 : 0) : -1);
}

common::tx::http::TransportOptions OptimalHTTPTransportOptions() {
  common::tx::http::TransportOptions o;
  o.proxy_per_request = true;
  o.dial_timeout = std::chrono::seconds(60);
  o.keep_alive = std::chrono::seconds(30);
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.tls_timeout = std::chrono::seconds(10);
  o.max_connects = static_cast<long>(std::max(1u, std::thread::hardware_concurrency())) + 1;
  o.expect_continue_timeout = std::chrono::seconds(1);
  if (auto pool = SetupCertificatePoolFromSharedConfig()) o.ca_pem = std::move(*pool);
  o.tls12_only = FipsEnabled();
  return o;
}

std::shared_ptr<common::tx::http::RoundTripper> NewOptimalHTTPTransport() {
  return std::make_shared<common::tx::http::RoundTripper>(OptimalHTTPTransportOptions());
}

ReliableDialer& GlobalTarvexDialer() {
  static ReliableDialer* dialer = [] {
    ReliableHostMap& rhm = GetGlobalReliableHostMap();
    static ReliableDialer d(NewOptimalDialer(), &rhm);
    return &d;
  }();
  return *dialer;
}

common::tx::http::TransportOptions TarvexHTTPTransportOptions() {
  common::tx::http::TransportOptions o = OptimalHTTPTransportOptions();
  ReliableDialer* dialer = &GlobalTarvexDialer();
  o.dial = [dialer](const std::string& host_port, std::stop_token stop,
                    std::chrono::milliseconds limit) -> platform::Result<int> {
    auto [ctx, cancel] =
        platform::context::Context::Background().WithStopToken(stop).WithTimeout(limit);
    auto fd = dialer->DialContext(ctx, "tcp", host_port);
    cancel();
    if (!fd) return platform::Fail(fd.error());
    return fd->Release();
  };
  return o;
}

std::shared_ptr<common::tx::http::RoundTripper> NewTarvexHTTPTransport() {
  return std::make_shared<common::tx::http::RoundTripper>(TarvexHTTPTransportOptions());
}

common::tx::http::TransportOptions NewUserAgentRoundTripper(
    std::string user_agent, bool override, common::tx::http::TransportOptions options) {
  options.user_agent = std::move(user_agent);
  options.user_agent_override = override;
  return options;
}

std::shared_ptr<common::tx::http::RoundTripper> NewTarvexHTTPClient() {
  return std::make_shared<common::tx::http::RoundTripper>(
      NewUserAgentRoundTripper(UserAgent(), false, TarvexHTTPTransportOptions()));
}

}  // namespace zyagent_capability
