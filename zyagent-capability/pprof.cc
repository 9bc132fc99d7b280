/*
 * Answers profiling calls over gRPC with the help of a runtime and three replaceable functions
 * kept in the options. The constructor fills whichever options are empty, so the handlers use them
 * without checking. A recording call works out its wait, starts the recorder, waits, then finishes
 * it and returns the bytes, while the other calls answer without waiting. A failure reported by
 * the runtime becomes an INTERNAL status with a fixed prefix and the error's text.
 */
#include "zyagent-capability/pprof.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/util/redact.h"
#include "tarvex/zyagent/v202312/supervised.pb.h"
#include "zyagent-capability/runtime.h"

namespace zyagent_capability {

namespace {

// The longest wait a duration can ask for: the largest number of whole seconds that fits in
// signed 64-bit nanoseconds.
constexpr int64_t kMaxWaitSeconds = INT64_MAX / 1000000000;

// A snapshot counts as taken when it has a program path or at least one argument. Otherwise the
// kernel's copy is split, and a file that cannot be read gives an empty list.
std::vector<std::string> ProcessArgs() {
  const auto& rt = InitialRuntimeConfig();
  if (!rt.binary().empty() || rt.args_size() > 0) {
    std::vector<std::string> out{rt.binary()};
    out.insert(out.end(), rt.args().begin(), rt.args().end());
    return out;
  }
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Each argument ends with NUL, so "p\0-a\0" gives "p" and "-a"; two NULs in a row give an
    // empty argument, which is kept.
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

::grpc::Status Internal(const std::string& what, const platform::Error& e) {
  return {::grpc::StatusCode::INTERNAL, what + ": " + e.What()};
}

}  // namespace

std::chrono::seconds RequestedWait(const google::protobuf::Duration* d,
                                   std::chrono::seconds fallback) {
  double secs = 0;
  // Both parts are added before the sign is tested, so 0 s with -500000000 ns counts as -0.5 s and
  // takes the fallback.
  if (d != nullptr) secs = static_cast<double>(d->seconds()) + d->nanos() / 1e9;
  if (!(secs > 0)) return fallback;
  // Must come before the cast below: INT64_MAX seconds becomes 2^63 as a double, which int64_t
  // cannot hold. Such a request returns 9223372036.
  if (secs >= static_cast<double>(kMaxWaitSeconds)) return std::chrono::seconds(kMaxWaitSeconds);
  return std::chrono::seconds(static_cast<int64_t>(std::trunc(secs)));
}

// Blocks the thread that serves the call for the whole wait.
void SleepCall(::grpc::ServerContext* ctx, std::chrono::seconds d) {
  if (d <= std::chrono::seconds::zero()) return;
  const auto end = std::chrono::steady_clock::now() + d;
  while (!ctx->IsCancelled()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Sleeps in short slices so that a cancelled call is noticed within about one poll. The last
    // slice is cut to the time left: 12 ms is slept as roughly 5, 5 and 2.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kCancelPoll));
  }
}

std::string JoinCmdline(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Placed before each argument but the first, so a trailing empty argument still shows: "p" and
    // "" give "p\0".
    if (i > 0) out += '\0';
    out += args[i];
  }
  return out;
}

BasePprofService::BasePprofService(PprofOptions options) : options_(std::move(options)) {
  if (!options_.runtime) options_.runtime = common::prof::ProcessRuntime();
  if (!options_.args) options_.args = ProcessArgs;
  if (!options_.mask_args) options_.mask_args = util::RedactCommandLine;
  if (!options_.sleep) options_.sleep = SleepCall;
}

::grpc::Status BasePprofService::Cmdline(::grpc::ServerContext*, const proxypb::CmdlineRequest*,
                                         proxypb::CmdlineResponse* response) {
  // Masking comes before joining because a flag and its secret value can be two separate
  // arguments.
  response->set_command(JoinCmdline(options_.mask_args(options_.args())));
  return ::grpc::Status::OK;
}

::grpc::Status BasePprofService::CPUProfile(::grpc::ServerContext* context,
                                            const proxypb::CPUProfileRequest* request,
                                            proxypb::CPUProfileResponse* response) {
  auto wait = RequestedWait(request->has_duration() ? &request->duration() : nullptr,
                            kDefaultCpuProfileTime);
  auto rec = options_.runtime->StartCpuProfile();
  if (!rec) return Internal("Could not enable CPU profiling", rec.error());
  options_.sleep(context, wait);
  // Reached after a shortened wait too, so a cancelled call still ends its recording. A return
  // added between the start and this line would skip that.
  auto data = (*rec)->Finish();
  if (!data) return Internal("Could not read the CPU profile", data.error());
  response->set_data(std::move(*data));
  return ::grpc::Status::OK;
}

::grpc::Status BasePprofService::Trace(::grpc::ServerContext* context,
                                       const proxypb::TraceRequest* request,
                                       proxypb::TraceResponse* response) {
  auto wait =
      RequestedWait(request->has_duration() ? &request->duration() : nullptr, kDefaultTraceTime);
  // Asks for 100u << 20, that is 104857600, up front; the order of start, wait and finish is that
  // of CPUProfile.
  auto rec = options_.runtime->StartTrace(kTraceReserve);
  if (!rec) return Internal("Could not enable tracing", rec.error());
  options_.sleep(context, wait);
  auto data = (*rec)->Finish();
  if (!data) return Internal("Could not read the trace", data.error());
  response->set_data(std::move(*data));
  return ::grpc::Status::OK;
}

::grpc::Status BasePprofService::Lookup(::grpc::ServerContext*,
                                        const proxypb::LookupRequest* request,
                                        proxypb::LookupResponse* response) {
  // Checked first, so an unknown name triggers no collection and is told apart from a profile that
  // fails to write.
  if (!options_.runtime->HasProfile(request->name())) {
    return {::grpc::StatusCode::NOT_FOUND, "profile not found"};
  }
  // Runs before the write so that the profile shows the state after collection. It applies to
  // whichever known profile is asked for, not just the heap.
  if (request->gc_before_heap()) options_.runtime->CollectGarbage();
  auto data = options_.runtime->WriteProfile(request->name(), request->debug());
  if (!data) return Internal("Could not write profile data", data.error());
  response->set_data(std::move(*data));
  return ::grpc::Status::OK;
}

::grpc::Status BasePprofService::Profiles(::grpc::ServerContext*, const proxypb::ProfilesRequest*,
                                          proxypb::ProfilesResponse* response) {
  for (const auto& p : options_.runtime->Profiles()) {
    auto* out = response->add_profiles();
    out->set_name(p.name);
    out->set_count(p.count);
  }
  return ::grpc::Status::OK;
}

}  // namespace zyagent_capability
