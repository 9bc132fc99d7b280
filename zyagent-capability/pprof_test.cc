/*
 * Tests the two pure helpers directly, then drives the service through an in-process gRPC server
 * as a client would. A fake runtime notes the requests it gets in one locked list, and most tests
 * replace the wait with a note in the same list, so start, wait and finish can be compared as one
 * sequence without real delay. The test of ended calls keeps the real wait, and the last test uses
 * the process's own profiler as well; both poll or wait with time limits, so that a fault fails
 * the test instead of hanging it.
 */
#include "zyagent-capability/pprof.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Sets both parts as given, without normalising, so a case can have negative nanos alone.
google::protobuf::Duration Dur(int64_t s, int32_t n) {
  google::protobuf::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return d;
}

TEST(RequestedWait, WholeSecondsOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<google::protobuf::Duration> d;
    int64_t want;  // with a default of 30 s
  };
  // Half a second expects 0 and not 30, since the default is for sums of zero or less. The last
  // case expects the cap, INT64_MAX / 1000000000 = 9223372036.
  const Case cases[] = {
      {"absent", std::nullopt, 30},
      {"zero", Dur(0, 0), 30},
      {"negative", Dur(-1, 0), 30},
      {"negative nanos only", Dur(0, -500000000), 30},
      {"half a second", Dur(0, 500000000), 0},
      {"just under a second", Dur(0, 999999999), 0},
      {"one and a half", Dur(1, 500000000), 1},
      {"two point nine", Dur(2, 900000000), 2},
      {"one", Dur(1, 0), 1},
      {"a minute", Dur(60, 0), 60},
      {"beyond 64-bit nanoseconds", Dur(INT64_MAX, 0), 9223372036},
  };
  for (const auto& c : cases) {
    // An empty optional becomes a null pointer, the form in which the service passes a missing
    // duration.
    EXPECT_EQ(RequestedWait(c.d ? &*c.d : nullptr, 30s).count(), c.want) << c.name;
  }
}

TEST(JoinCmdline, NulBetweenArgumentsOnly) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The s suffix keeps the characters after the first NUL; a plain literal converted to a string
  // would stop there.
  const Case cases[] = {
      {{}, ""},
      {{"/usr/bin/zyproxy"}, "/usr/bin/zyproxy"},
      {{"/usr/bin/zyproxy", "-a=1", "-b"}, "/usr/bin/zyproxy\0-a=1\0-b"s},
      {{"p", ""}, "p\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinCmdline(c.args), c.want);
}

// A runtime that records what the service asks of it.
class FakeRuntime final : public common::prof::Runtime {
 public:
  // Keeps a raw pointer to the runtime that made it, so the runtime must outlive its recordings.
  struct Rec final : common::prof::Recording {
    Rec(FakeRuntime* rt, std::string data) : rt(rt), data(std::move(data)) {}
    platform::Result<std::string> Finish() override {
      rt->Note("finish");
      return data;
    }
    FakeRuntime* rt;
    std::string data;
  };

  platform::Result<std::unique_ptr<common::prof::Recording>> StartCpuProfile() override {
    Note("cpu");
    // The note comes before the refusal, so a test can see that a start was tried even when it
    // failed.
    if (refuse) return platform::Fail("cpu profiling already in use");
    return std::unique_ptr<common::prof::Recording>(std::make_unique<Rec>(this, "cpu-bytes"));
  }
  platform::Result<std::unique_ptr<common::prof::Recording>> StartTrace(size_t reserve) override {
    // The amount is part of the note, which lets a test check the value the service passes.
    Note("trace " + std::to_string(reserve));
    if (refuse) return platform::Fail("tracing is already enabled");
    return std::unique_ptr<common::prof::Recording>(std::make_unique<Rec>(this, "trace-bytes"));
  }
  std::vector<common::prof::NamedProfile> Profiles() override {
    return {{"heap", 3}, {"threads", 17}};
  }
  // Must accept the same names that Profiles lists, because the service asks this one before a
  // lookup. It leaves no note, so lookups show up in the list by their collection and write alone.
  bool HasProfile(std::string_view name) override { return name == "heap" || name == "threads"; }
  platform::Result<std::string> WriteProfile(std::string_view name, int debug) override {
    Note("write " + std::string(name) + " " + std::to_string(debug));
    if (fail_write) return platform::Fail("disk on fire");
    // The result is built from both arguments, such as "threads@1", so the reply shows that name
    // and debug level arrived unchanged.
    return std::string(name) + "@" + std::to_string(debug);
  }
  void CollectGarbage() override { Note("gc"); }

  // Called on server threads while the test thread reads the list, hence the lock; the
  // notification wakes WaitFor.
  void Note(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
    cv.notify_all();
  }
  // Waits (bounded) until `what` was noted.
  bool WaitFor(const std::string& what, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mu);
    // Searches the whole list, so a note made before the wait began also counts. Gives false when
    // the time runs out.
    return cv.wait_for(lock, bound,
                       [&] { return std::find(calls.begin(), calls.end(), what) != calls.end(); });
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the caller can compare it while handlers go on
    // noting.
    std::lock_guard lock(mu);
    return calls;
  }

  // The two switches are read without the lock, so set them before a call is made.
  bool refuse = false;
  bool fail_write = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
};

// The service behind an in-process gRPC server, as a client sees it.
struct Served {
  explicit Served(PprofOptions o) : service(std::move(o)) {
    ::grpc::ServerBuilder b;
    b.RegisterService(&service);
    // The server keeps a pointer to the service, and the stub talks to it over a channel inside
    // the process, with no port opened.
    server = b.BuildAndStart();
    stub = proxypb::PprofService::NewStub(server->InProcessChannel({}));
  }
  // A deadline of now cancels calls that still run, instead of letting a recording use up its
  // wait.
  ~Served() { server->Shutdown(std::chrono::system_clock::now()); }
  static void Bound(::grpc::ClientContext& c) {
    // Turns a stuck handler into a failed call after 60 s.
    c.set_deadline(std::chrono::system_clock::now() + 60s);
  }
  // Declared before the server and so destroyed after it, because the server refers to it until it
  // is gone.
  BasePprofService service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<proxypb::PprofService::Stub> stub;
};

// Keeps its own share of the runtime, so a test can read the notes after the options have moved
// into the service.
struct Recorded {
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
  PprofOptions Options() {
    PprofOptions o;
    o.runtime = rt;
    o.sleep = [this](::grpc::ServerContext*, std::chrono::seconds d) {
      rt->Note("sleep " + std::to_string(d.count()));
    };
    o.args = [] {
      return std::vector<std::string>{"/opt/zyproxy", "-api_token=secret", "-region=US"};
    };
    return o;
  }
};

TEST(BasePprofService, RecordingsWaitTheRequestedTimeBetweenStartAndFinish) {
  struct Case {
    const char* name;
    bool trace;
    std::optional<google::protobuf::Duration> d;
    std::vector<std::string> calls;
    std::string data;
  };
  // kTraceReserve written out: 100 * 1048576 = 104857600.
  const std::string reserve = "trace 104857600";
  // The half-second case expects "sleep 0": the service calls its wait function for a zero wait
  // too, and it is SleepCall that returns at once.
  const Case cases[] = {
      {"cpu, default", false, std::nullopt, {"cpu", "sleep 30", "finish"}, "cpu-bytes"},
      {"cpu, 1.5 s", false, Dur(1, 500000000), {"cpu", "sleep 1", "finish"}, "cpu-bytes"},
      {"cpu, 0.5 s", false, Dur(0, 500000000), {"cpu", "sleep 0", "finish"}, "cpu-bytes"},
      {"trace, default", true, std::nullopt, {reserve, "sleep 1", "finish"}, "trace-bytes"},
      {"trace, 2.9 s", true, Dur(2, 900000000), {reserve, "sleep 2", "finish"}, "trace-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new runtime and server, so its list of notes starts empty.
    Recorded r;
    Served s(r.Options());
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    std::string data;
    ::grpc::Status st;
    if (c.trace) {
      proxypb::TraceRequest req;
      // Without a value the field stays unset, so has_duration is false and the default applies: 1
      // s here, 30 s for the CPU profile.
      if (c.d) *req.mutable_duration() = *c.d;
      proxypb::TraceResponse resp;
      st = s.stub->Trace(&ctx, req, &resp);
      data = resp.data();
    } else {
      proxypb::CPUProfileRequest req;
      if (c.d) *req.mutable_duration() = *c.d;
      proxypb::CPUProfileResponse resp;
      st = s.stub->CPUProfile(&ctx, req, &resp);
      data = resp.data();
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(data, c.data);
    // Compares the full sequence, so an extra call or a finish before the wait fails as well.
    EXPECT_EQ(r.rt->Calls(), c.calls);
  }
}

TEST(BasePprofService, ARecordingThatCannotStartIsInternalAndWaitsNothing) {
  Recorded r;
  r.rt->refuse = true;
  Served s(r.Options());
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::CPUProfileResponse resp;
    auto st = s.stub->CPUProfile(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Could not enable CPU profiling: cpu profiling already in use");
  }
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::TraceResponse resp;
    auto st = s.stub->Trace(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Could not enable tracing: tracing is already enabled");
  }
  // Just the two attempts to start: after a refusal there is neither a wait nor a finish.
  EXPECT_THAT(r.rt->Calls(), ElementsAre("cpu", "trace 104857600"));
}

TEST(BasePprofService, LookupAndProfiles) {
  struct Case {
    const char* name;
    proxypb::LookupRequest req;
    bool fail_write;
    ::grpc::StatusCode code;
    std::string message, data;
    std::vector<std::string> calls;
  };
  // Sets all three fields, so each row shows the name, the debug level and whether a collection
  // comes first.
  auto req = [](std::string name, int debug, bool gc) {
    proxypb::LookupRequest r;
    r.set_name(std::move(name));
    r.set_debug(debug);
    r.set_gc_before_heap(gc);
    return r;
  };
  // The unknown name asks for a collection yet expects no notes, which proves that the name is
  // checked first. The threads case expects the collection before the write. The write failure
  // still notes the write, since the fake notes before it fails.
  const Case cases[] = {
      {"heap",
       req("heap", 0, false),
       false,
       ::grpc::StatusCode::OK,
       "",
       "heap@0",
       {"write heap 0"}},
      {"threads at debug 1 after a collection",
       req("threads", 1, true),
       false,
       ::grpc::StatusCode::OK,
       "",
       "threads@1",
       {"gc", "write threads 1"}},
      {"unknown",
       req("nope", 0, true),
       false,
       ::grpc::StatusCode::NOT_FOUND,
       "profile not found",
       "",
       {}},
      {"names are case-sensitive",
       req("Heap", 0, false),
       false,
       ::grpc::StatusCode::NOT_FOUND,
       "profile not found",
       "",
       {}},
      {"write failure",
       req("heap", 2, false),
       true,
       ::grpc::StatusCode::INTERNAL,
       "Could not write profile data: disk on fire",
       "",
       {"write heap 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    // Set before the server starts, so no handler can read it while it changes.
    r.rt->fail_write = c.fail_write;
    Served s(r.Options());
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::LookupResponse resp;
    auto st = s.stub->Lookup(&ctx, c.req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(resp.data(), c.data);
    EXPECT_EQ(r.rt->Calls(), c.calls);
  }

  // The list needs no wait and no failure case, so one call on a new server is enough.
  Recorded r;
  Served s(r.Options());
  ::grpc::ClientContext ctx;
  Served::Bound(ctx);
  proxypb::ProfilesResponse resp;
  ASSERT_TRUE(s.stub->Profiles(&ctx, {}, &resp).ok());
  // Stops the test here on a wrong size, because the entries below are read by index.
  ASSERT_EQ(resp.profiles_size(), 2);
  EXPECT_EQ(resp.profiles(0).name(), "heap");
  EXPECT_EQ(resp.profiles(0).count(), 3);
  EXPECT_EQ(resp.profiles(1).name(), "threads");
  EXPECT_EQ(resp.profiles(1).count(), 17);
}

TEST(BasePprofService, CmdlineIsMasked) {
  using namespace std::string_literals;
  Recorded r;
  auto o = r.Options();
  // Covers both ways to pass a secret: joined with '=' as in -api_token=secret, and as a following
  // argument, as in --api_pass pw. The region is no secret and must come through unchanged.
  o.args = [] {
    return std::vector<std::string>{"/opt/zyproxy", "-api_token=secret",
                                    "-region=US",   "--api_pass",
                                    "pw",           "-snmp_community=public"};
  };
  Served s(std::move(o));  // the default mask: every secret flag of the program
  ::grpc::ClientContext ctx;
  Served::Bound(ctx);
  proxypb::CmdlineResponse resp;
  ASSERT_TRUE(s.stub->Cmdline(&ctx, {}, &resp).ok());
  // The separate value "pw" is replaced while its flag stays, so the number of arguments does not
  // change.
  EXPECT_EQ(
      resp.command(),
      "/opt/zyproxy\0-api_token=*****\0-region=US\0--api_pass\0*****\0-snmp_community=*****"s);
}

// A recording whose call ends (cancelled by the client, or past its deadline) stops at once,
// long before its 30 s.
TEST(BasePprofService, ACallThatEndsStopsItsRecording) {
  // With cancel the deadline is 600 s, far off, so that the cancellation is what ends the call;
  // without it the 1 s deadline does.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto rt = std::make_shared<FakeRuntime>();
    PprofOptions o;
    // No sleep function is set, so the constructor installs SleepCall, and the empty request below
    // asks for the default 30 s.
    o.runtime = rt;  // the real wait
    Served s(std::move(o));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (cancel ? 600s : 1s));
    // The stub call blocks until the status arrives, so it runs on another thread and leaves this
    // one free to cancel it.
    auto call = std::async(std::launch::async, [&] {
      proxypb::CPUProfileResponse resp;
      return s.stub->CPUProfile(&ctx, {}, &resp);
    });
    // Makes sure the handler has started its recording; a cancellation sent earlier could end the
    // call before there was anything to stop.
    ASSERT_TRUE(rt->WaitFor("cpu"));
    if (cancel) ctx.TryCancel();
    // The client can get its status while the handler is still in its wait, so the end of the
    // recording is checked separately.
    auto st = call.get();
    EXPECT_EQ(st.error_code(),
              cancel ? ::grpc::StatusCode::CANCELLED : ::grpc::StatusCode::DEADLINE_EXCEEDED);
    // The server side finishes the recording on its own, bounded well below the 30 s asked.
    ASSERT_TRUE(rt->WaitFor("finish", 15s));
  }
}

// With the process's own profiler: a second CPU profile while one runs is refused, and ending
// the first call frees the profiler for the next one.
TEST(BasePprofService, OneCpuProfileAtATimeInTheProcess) {
  // Empty options give the process's profilers and the real wait, so the first call would record
  // for 30 s if left alone.
  Served s(PprofOptions{});
  ::grpc::ClientContext first;
  // Far beyond the 30 s recording, so the deadline plays no part in how the first call ends.
  first.set_deadline(std::chrono::system_clock::now() + 600s);
  auto call = std::async(std::launch::async, [&] {
    proxypb::CPUProfileResponse resp;
    return s.stub->CPUProfile(&first, {}, &resp);
  });
  // Wait (bounded) until the first call's profile runs.
  ProfilerState state{};
  // At most 6000 rounds of 10 ms, about 60 s. The state is read after each sleep, and the loop
  // stops as soon as a profile is running.
  for (int i = 0; i < 6000 && !state.enabled; ++i) {
    std::this_thread::sleep_for(10ms);
    ProfilerGetCurrentState(&state);
  }
  ASSERT_TRUE(state.enabled);
  {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    proxypb::CPUProfileResponse resp;
    auto st = s.stub->CPUProfile(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    // The fake runtime refuses with the same text, so the tests built on it expect what the real
    // one answers.
    EXPECT_EQ(st.error_message(), "Could not enable CPU profiling: cpu profiling already in use");
  }
  first.TryCancel();
  // Says that the client's side has ended; the server may still be recording for a moment.
  EXPECT_EQ(call.get().error_code(), ::grpc::StatusCode::CANCELLED);
  // The server stops the first profile within its poll; the next call then records.
  ::grpc::Status st;
  proxypb::CPUProfileResponse resp;
  // Retries because the first profile may not have stopped yet, in which case the call is refused.
  // The pauses alone allow about 6 s.
  for (int i = 0; i < 600; ++i) {
    ::grpc::ClientContext ctx;
    Served::Bound(ctx);
    // Half a second is cut to no wait, so the try that succeeds finishes right after it starts.
    proxypb::CPUProfileRequest req;
    *req.mutable_duration() = Dur(0, 500000000);
    st = s.stub->CPUProfile(&ctx, req, &resp);
    if (st.ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st.ok()) << st.error_message();
  // With 8-byte pointers this asks for at least 40 bytes. Such a short recording may have caught
  // no samples, so the test checks the size and not the content.
  EXPECT_GE(resp.data().size(), 5 * sizeof(uintptr_t));
}

}  // namespace
}  // namespace zyagent_capability
