// The profiling service of the capability socket: the command line (secret flag values masked),
// a CPU profile or a trace over a requested time, the named profiles and their list, from the
// process's profilers (pkg/common/prof).
//
// Durations are whole seconds: a missing, zero or negative duration takes the default (30 s for
// a CPU profile, 1 s for a trace); otherwise the seconds are truncated (2.9 s waits 2 s, below
// 1 s waits not at all). A call whose client goes away or whose deadline passes stops its
// recording at once.
//
// This header pulls in the generated service code; include it only where the service is served.
#pragma once

#include <google/protobuf/duration.pb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/prof/runtime.h"
#include "tarvex/zyagent/proxy/v202312/pprof.grpc.pb.h"

namespace zyagent_capability {

namespace proxypb = ::tarvex::zyagent::proxy::v202312;

inline constexpr std::chrono::seconds kDefaultCpuProfileTime{30};
inline constexpr std::chrono::seconds kDefaultTraceTime{1};
// Room reserved for a trace before it starts.
inline constexpr size_t kTraceReserve = 100u << 20;
// How often a waiting call looks whether its client is still there.
inline constexpr std::chrono::milliseconds kCancelPoll{5};

// The wait of a request's duration (absent: nullptr), by the rules above.
std::chrono::seconds RequestedWait(const google::protobuf::Duration* d,
                                   std::chrono::seconds fallback);

// Waits `d`, or less when the call ends first; returns at once for d <= 0.
void SleepCall(::grpc::ServerContext* ctx, std::chrono::seconds d);

// The command line as Cmdline answers it: the arguments joined by NUL, no NUL at the end.
std::string JoinCmdline(const std::vector<std::string>& args);

struct PprofOptions {
  // Default: the process's profilers.
  std::shared_ptr<common::prof::Runtime> runtime;
  // The process's arguments, program path first. Default: the runtime snapshot, or
  // /proc/self/cmdline when no snapshot was taken.
  std::function<std::vector<std::string>()> args;
  // Masks secret values in the arguments before they are answered. Default: every secret flag
  // of the program (util::RedactCommandLine).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> mask_args;
  // The wait of a recording. Default: SleepCall.
  std::function<void(::grpc::ServerContext*, std::chrono::seconds)> sleep;
};

class BasePprofService : public proxypb::PprofService::Service {
 public:
  explicit BasePprofService(PprofOptions options = {});

  ::grpc::Status Cmdline(::grpc::ServerContext* context, const proxypb::CmdlineRequest* request,
                         proxypb::CmdlineResponse* response) override;
  // INTERNAL "Could not enable CPU profiling: ..." when a CPU profile runs already.
  ::grpc::Status CPUProfile(::grpc::ServerContext* context,
                            const proxypb::CPUProfileRequest* request,
                            proxypb::CPUProfileResponse* response) override;
  // INTERNAL "Could not enable tracing: ..." when a trace runs already.
  ::grpc::Status Trace(::grpc::ServerContext* context, const proxypb::TraceRequest* request,
                       proxypb::TraceResponse* response) override;
  // NOT_FOUND "profile not found" for a name Profiles does not list.
  ::grpc::Status Lookup(::grpc::ServerContext* context, const proxypb::LookupRequest* request,
                        proxypb::LookupResponse* response) override;
  ::grpc::Status Profiles(::grpc::ServerContext* context, const proxypb::ProfilesRequest* request,
                          proxypb::ProfilesResponse* response) override;

 private:
  PprofOptions options_;
};

}  // namespace zyagent_capability
