// Name resolution of "trvx" targets through the reliable host map, for gRPC clients.
//
// The gRPC C++ library of this platform has no public registry for resolvers of our own, so the
// builder, the per-target resolver and the scheme table live here over an address sink of our
// own, and GrpcTarget() turns a "trvx" target into a target gRPC dials by itself: "ipv4:" or
// "ipv6:" with the map's addresses, or "dns:///" for a host the map does not hold. A resolver made
// by Build reports the map's addresses to its sink at once and again every refresh interval.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result/result.h"
#include "zyagent-capability/reliable_host_map.h"

namespace zyagent_capability {

inline constexpr char kReliableScheme[] = "trvx";
inline constexpr char kDefaultTargetPort[] = "443";

// A target as "scheme://authority/path" or "scheme:opaque".
struct ResolverTarget {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string opaque;
};
ResolverTarget ParseResolverTarget(std::string_view text);

// The host and port of a target's endpoint (its path, or its opaque part when the path is empty,
// without one leading "/"), the port defaulting to `default_port`. Errors: "missing address",
// "address ends with ':'", "invalid target address <endpoint>, error info: <reason>".
platform::Result<std::pair<std::string, std::string>> ParseTarget(const ResolverTarget& target,
                                                                  std::string_view default_port);

// Receives a resolver's address lists ("ip:port", "[ip]:port").
class AddressSink {
 public:
  virtual ~AddressSink() = default;
  virtual platform::Status UpdateState(std::vector<std::string> addresses) = 0;
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Resolves now and reports to the sink.
  virtual void ResolveNow() = 0;
  // Stops reporting; nothing reaches the sink after it returns.
  virtual void Close() = 0;
  // "reliable" or "dns": which resolver this is.
  virtual std::string Kind() const = 0;
};

class ResolverBuilder {
 public:
  virtual ~ResolverBuilder() = default;
  virtual platform::Result<std::unique_ptr<NameResolver>> Build(const ResolverTarget& target,
                                                                AddressSink* sink) = 0;
  virtual std::string Scheme() const = 0;
};

// The scheme table. "dns" holds a builder that resolves through the system resolver.
void RegisterResolver(std::shared_ptr<ResolverBuilder> builder);
std::shared_ptr<ResolverBuilder> LookupResolver(std::string_view scheme);

// Resolves a mapped host from the map; hands every other target (and all while the map is
// disabled) to the "dns" builder captured when the first builder was made.
class ReliableHostMapResolverBuilder final : public ResolverBuilder {
 public:
  ReliableHostMapResolverBuilder(ReliableHostMap* rhm, std::string scheme);
  platform::Result<std::unique_ptr<NameResolver>> Build(const ResolverTarget& target,
                                                        AddressSink* sink) override;
  std::string Scheme() const override { return scheme_; }

 private:
  ReliableHostMap* rhm_;
  std::string scheme_;
  std::shared_ptr<ResolverBuilder> dns_;
};

std::shared_ptr<ResolverBuilder> NewReliableHostMapResolverBuilder(ReliableHostMap* rhm,
                                                                   std::string scheme);
// Builds the builder and puts it in the scheme table, replacing one of the same scheme.
void RegisterReliableHostMapResolver(ReliableHostMap* rhm, std::string scheme);
// The process-wide map under "trvx".
void RegisterGlobalReliableHostMapResolver();

struct RhmGRPCConfig {
  bool auto_register = false;  // TARVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER
  bool override_ = true;       // TARVEX_RELIABLE_DNS_GRPC_OVERRIDE (read, acted on nowhere)
  bool override_global = false;  // TARVEX_RELIABLE_DNS_GRPC_OVERRIDE_GLOBAL (likewise)
};
// Read once per process.
const RhmGRPCConfig& GetRhmGRPCConfig();
// The process-start step: registers the global resolver when auto_register is set. Once.
void InitReliableResolverRegistration();

// A "trvx" target as a target gRPC resolves by itself: "ipv4:a:p,b:p" (or "ipv6:[a]:p,..." when
// the host has IPv6 addresses only) from the map when the scheme is registered, the map enabled
// and the host mapped; "dns:///host:port" otherwise. Targets of other schemes are returned as
// they are; endpoint errors as Build reports them.
platform::Result<std::string> GrpcTarget(std::string_view target);

}  // namespace zyagent_capability
