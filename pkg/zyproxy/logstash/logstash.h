// The program's log shipper: the kit's batching writer configured for the log collector of the
// system (endpoint and path, credentials, identity headers, outbound proxy, time-outs).
//
//   auto w = zyproxy::logstash::NewWriteCloser(base_log, cfg, "zyproxy");
//   if (w) chain.push_back(*w);  ... on the way out: (*w)->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/v1/logger/adapter/logstash/logstash.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace zyproxy::logstash {

struct Config {
  struct {
    std::string Email;
    std::string Token;
    std::string ClientId;
    int64_t SiteId = 0;
  } Ident;
  struct {
    std::string Server;
    std::string Proxy;
  } Endpoint;
};

inline constexpr platform::ErrorKind ErrInvalidProxy{"invalid outbound endpoint"};
inline constexpr char kPathEnv[] = "ZYPROXY_LOGSTASH_END_PT_PATH";
inline constexpr char kDefaultPath[] = "agents/v202204/logs";

// The path of the collector: $ZYPROXY_LOGSTASH_END_PT_PATH without surrounding blanks, or the
// default; says which on `log`.
std::string getPath(util::LogSink& log);

// Builds the configured writer, or fails with ErrInvalidProxy when the outbound proxy does not
// parse. Batches go to Server + "/" + path.
platform::Result<std::shared_ptr<kit::v1::logger::adapter::logstash::Writer>> NewWriteCloser(
    util::LogSink& log, const Config& cfg, const std::string& proc_name,
    std::vector<kit::v1::logger::adapter::logstash::Option> extra = {});

}  // namespace zyproxy::logstash
