/*
 * Records a CPU profile or a trace of thread CPU times, and writes the heap and thread profiles on
 * demand. A start function hands out a Recording that owns the running profiler; its Finish, or
 * else its destructor, stops the profiler so that another can start. The CPU side asks gperftools
 * under CpuMu whether a profile is running, while the trace side claims the g_tracing flag. The
 * trace and the "threads" profile share one path: ReadTasks lists the thread directories,
 * ReadSmallFile loads each stat file and ParseTaskStat picks out the fields.
 */
#include "pkg/common/prof/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>

namespace common::prof {

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Reads the whole file behind `fd` from its start into `out`; 0 or the errno of the failure.
int ReadFd(int fd, std::string& out) {
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // pread takes its own offset, so the read starts at byte 0 wherever the descriptor's file
    // position stands.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

platform::Result<std::string> ReadAll(int fd) {
  std::string out;
  if (int err = ReadFd(fd, out); err != 0) return platform::Fail(Errno("read", err));
  return out;
}

// A small file of /proc; none when it is gone (a thread that ended).
platform::Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
    return platform::Fail(Errno("open " + path, errno));
  }
  std::string text;
  int err = ReadFd(fd, text);
  ::close(fd);
  // The thread can also end between the open and the read, which then fails with ESRCH.
  if (err == ESRCH) return std::optional<std::string>();
  if (err != 0) return platform::Fail(Errno("read " + path, err));
  return std::optional<std::string>(std::move(text));
}

// Accepts only a decimal number from end to end: from_chars takes no sign or leading space for an
// unsigned type, the pointer check rejects a rest as in "1x", and a value beyond 64 bits is an
// error. `out` may have been written even when the result is false.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// ---- CPU profile ----

std::mutex& CpuMu() {
  // Held over the state check and the start together, so that two callers cannot both find the
  // profiler idle; Finish takes it for the stop.
  static std::mutex mu;
  return mu;
}

// Owns the descriptor of the unlinked profile file. A value of -1 marks the recording as finished,
// which makes a second Finish fail and keeps the destructor from stopping a profile started since.
class CpuRecording final : public Recording {
 public:
  explicit CpuRecording(int fd) : fd_(fd) {}
  ~CpuRecording() override {
    if (fd_ >= 0) (void)Finish();
  }

  platform::Result<std::string> Finish() override {
    if (fd_ < 0) return platform::Fail("the CPU profile was finished already");
    {
      std::lock_guard lock(CpuMu());
      ProfilerStop();  // flushes and closes the profiler's own descriptor of the file
    }
    // Read only after the stop, when the file is complete. The lock is no longer needed, as the
    // file belongs to this recording alone.
    auto data = ReadAll(fd_);
    ::close(fd_);
    fd_ = -1;
    return data;
  }

 private:
  int fd_;
};

platform::Result<std::unique_ptr<Recording>> StartGperfCpuProfile() {
  std::lock_guard lock(CpuMu());
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // The state is gperftools' own, so this also catches a profile that was started elsewhere in the
  // process.
  if (state.enabled) return platform::Fail("cpu profiling already in use");
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "zyproxy-cpu.XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return platform::Fail(Errno("create a temporary file in " + dir.string(), errno));
  // Private from here on: the file has no name, only our descriptor, which the profiler reopens
  // through /proc.
  ::unlink(name.c_str());
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!ProfilerStart(path.c_str())) {
    ::close(fd);
    return platform::Fail("the CPU profiler did not start");
  }
  return std::unique_ptr<Recording>(std::make_unique<CpuRecording>(fd));
}

// ---- trace ----

std::atomic<bool> g_tracing{false};

// Samples the threads from a thread of its own. It relies on StartTaskTrace having set g_tracing,
// which Finish clears. The worker has buf_ and error_ to itself until the join, so they need no
// lock: the constructor uses them before the worker starts and Finish after the join.
class TraceRecording final : public Recording {
 public:
  TraceRecording(std::string buf, std::chrono::nanoseconds interval, std::string task_dir)
      : buf_(std::move(buf)), interval_(interval), task_dir_(std::move(task_dir)) {
    char header[256];
    // The interval is written in whole microseconds: 50 ms is held as 50000000 ns and appears as
    // interval_us=50000.
    std::snprintf(header, sizeof header, "%s pid=%d ticks_per_second=%ld interval_us=%lld\n",
                  kTraceHeader, static_cast<int>(::getpid()), ::sysconf(_SC_CLK_TCK),
                  static_cast<long long>(interval_.count() / 1000));
    buf_ += header;
    start_ = std::chrono::steady_clock::now();
    Sample();  // the first one at the start
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~TraceRecording() override {
    if (thread_.joinable()) (void)Finish();
  }

  platform::Result<std::string> Finish() override {
    if (!thread_.joinable()) return platform::Fail("the trace was finished already");
    // The request cuts the current wait short. The flag is cleared only after the join, so the
    // next trace cannot start while this one still samples.
    thread_.request_stop();
    thread_.join();
    g_tracing.store(false);
    // One failed sample fails the whole trace; the lines gathered before it are not returned.
    if (error_) return platform::Fail(*error_);
    return std::move(buf_);
  }

 private:
  void Run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // Nothing notifies this condition variable. The wait ends by time-out or by the stop
        // token, and the constant false sends a spurious wake-up back to waiting.
        cv.wait_for(lock, stop, interval_, [] { return false; });
      }
      Sample();  // every interval, and the last one at the stop
      if (stop.stop_requested()) return;
    }
  }

  void Sample() {
    // The first error sticks: later samples do nothing, and Finish reports it.
    if (error_) return;
    // Taken once per sample, so the lines of one sample share their first number and can be
    // grouped by it.
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                  start_)
                 .count();
    auto tasks = ReadTasks(task_dir_);
    if (!tasks) {
      error_ = tasks.error();
      return;
    }
    // Four numbers of at most 20 characters, one letter and five spaces make 86 characters, so the
    // line is not cut. The name is appended separately and needs no bound.
    char line[128];
    for (const auto& task : *tasks) {
      std::snprintf(line, sizeof line, "%lld %lld %c %llu %llu ", static_cast<long long>(t),
                    static_cast<long long>(task.tid), task.state,
                    static_cast<unsigned long long>(task.utime),
                    static_cast<unsigned long long>(task.stime));
      buf_ += line;
      buf_ += task.name;
      buf_ += '\n';
    }
  }

  std::string buf_;  // the sampling task's until it is joined
  std::chrono::nanoseconds interval_;
  std::string task_dir_;
  std::chrono::steady_clock::time_point start_;
  std::optional<platform::Error> error_;
  // Declared last and so destroyed first, before the members that its worker uses.
  std::jthread thread_;
};

// ---- heap ----

platform::Result<std::string> MallocInfo() {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = ::open_memstream(&data, &size);
  if (f == nullptr) return platform::Fail(Errno("open_memstream", errno));
  int rc = ::malloc_info(0, f);
  // Closing the stream brings `data` and `size` up to date, so they are read only afterwards. The
  // buffer is the caller's to free, which happens before `rc` is looked at so that a failure does
  // not leak it.
  std::fclose(f);
  std::string out(data ? data : "", size);
  std::free(data);
  if (rc != 0) return platform::Fail("malloc_info failed");
  return out;
}

// Counts by plain text search, without parsing the XML: two such tags give 2, none gives 0.
int32_t CountArenas(std::string_view xml) {
  int32_t n = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string_view::npos;
       at = xml.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}

platform::Result<std::string> WriteHeap(int debug) {
  auto xml = MallocInfo();
  if (!xml) return xml;
  if (debug <= 0) return xml;
  // Read after the XML was made, so other threads may have allocated in between and the two parts
  // need not agree exactly.
  struct mallinfo2 mi = ::mallinfo2();
  char line[512];
  std::snprintf(line, sizeof line,
                "mallinfo2: arena=%zu ordblks=%zu hblks=%zu hblkhd=%zu uordblks=%zu "
                "fordblks=%zu keepcost=%zu\n",
                mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
  return std::string(line) + *xml;
}

constexpr char kTaskDir[] = "/proc/self/task";

class ProcessRuntimeImpl final : public Runtime {
 public:
  platform::Result<std::unique_ptr<Recording>> StartCpuProfile() override {
    return StartGperfCpuProfile();
  }
  platform::Result<std::unique_ptr<Recording>> StartTrace(size_t reserve) override {
    return StartTaskTrace(reserve, kTraceInterval, kTaskDir);
  }
  // Entries are added in the order of their names, which is what keeps the list sorted. A count
  // that cannot be read is given as 0 instead of failing the list.
  std::vector<NamedProfile> Profiles() override {
    std::vector<NamedProfile> out;
    auto xml = MallocInfo();
    out.push_back({"heap", xml ? CountArenas(*xml) : 0});
    auto tasks = ReadTasks(kTaskDir);
    out.push_back({"threads", tasks ? static_cast<int32_t>(tasks->size()) : 0});
    return out;
  }
  // The names here must match those that Profiles lists and WriteProfile handles.
  bool HasProfile(std::string_view name) override { return name == "heap" || name == "threads"; }
  platform::Result<std::string> WriteProfile(std::string_view name, int debug) override {
    if (name == "heap") return WriteHeap(debug);
    if (name == "threads") return WriteThreads(kTaskDir, debug);
    return platform::Fail("profile not found");
  }
  void CollectGarbage() override { ::malloc_trim(0); }
};

}  // namespace

std::optional<TaskStat> ParseTaskStat(std::string_view line) {
  // In "17 (a) b (c)) R" the opening is found at 2 and the last ')' at 12, so the name is the 8
  // characters from 4 on, "a) b (c)". The empty name of "5 ()" gives 1 and 3, the smallest
  // distance accepted.
  size_t open = line.find(" (");
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  TaskStat out;
  uint64_t tid = 0;
  if (!ParseUint(line.substr(0, open), tid) || tid > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  out.tid = static_cast<int64_t>(tid);
  out.name = std::string(line.substr(open + 2, close - open - 2));
  // The fields after the name, from the state (field 3) on; utime and stime are fields 14 and 15.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && fields.size() < 13) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // An index is the field number less 3, so utime, field 14, is fields[11], and 13 entries are
  // needed to reach stime.
  if (fields.size() < 13 || fields[0].size() != 1) return std::nullopt;
  out.state = fields[0][0];
  if (!ParseUint(fields[11], out.utime) || !ParseUint(fields[12], out.stime)) return std::nullopt;
  return out;
}

platform::Result<std::vector<TaskStat>> ReadTasks(const std::string& task_dir) {
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return platform::Fail(Errno("open " + task_dir, errno));
  std::vector<int64_t> tids;
  while (dirent* e = ::readdir(dir)) {
    uint64_t tid = 0;
    // Skips ".", ".." and other entries whose name is not a plain number.
    if (ParseUint(e->d_name, tid) && tid <= static_cast<uint64_t>(INT64_MAX)) {
      tids.push_back(static_cast<int64_t>(tid));
    }
  }
  ::closedir(dir);
  // Sorted as numbers, so 7 comes before 12, which a sort of the names would reverse.
  std::sort(tids.begin(), tids.end());
  std::vector<TaskStat> out;
  out.reserve(tids.size());
  for (int64_t tid : tids) {
    const std::string path = task_dir + "/" + std::to_string(tid) + "/stat";
    auto text = ReadSmallFile(path);
    if (!text) return platform::Fail(text.error());
    if (!*text) continue;  // the thread ended
    auto stat = ParseTaskStat(**text);
    if (!stat) return platform::Fail("parse " + path + ": not a stat line");
    out.push_back(std::move(*stat));
  }
  return out;
}

platform::Result<std::unique_ptr<Recording>> StartTaskTrace(size_t reserve,
                                                            std::chrono::nanoseconds interval,
                                                            std::string task_dir) {
  // Sets the flag and learns its old value in one step, so of two simultaneous callers just one
  // goes on. From here on the flag is given back by the failure path below or by the recording's
  // Finish.
  if (g_tracing.exchange(true)) return platform::Fail("tracing is already enabled");
  std::string buf;
  try {
    // Taken up front so that sampling need not reallocate until this room is used up. A size that
    // cannot be had throws.
    buf.reserve(reserve);
  } catch (const std::exception&) {
    g_tracing.store(false);
    return platform::Fail("reserve " + std::to_string(reserve) + " bytes for the trace");
  }
  return std::unique_ptr<Recording>(
      std::make_unique<TraceRecording>(std::move(buf), interval, std::move(task_dir)));
}

platform::Result<std::string> WriteThreads(const std::string& task_dir, int debug) {
  auto tasks = ReadTasks(task_dir);
  if (!tasks) return platform::Fail(tasks.error());
  std::string out = "threads: " + std::to_string(tasks->size()) + "\n";
  if (debug >= 1) {
    // The tick rate lets a reader work out seconds: at 100 ticks per second a utime of 77 is 0.77
    // s.
    out += "# tid state utime stime name (CPU in ticks of 1/" +
           std::to_string(::sysconf(_SC_CLK_TCK)) + " s)\n";
  }
  for (const auto& t : *tasks) {
    out += std::to_string(t.tid);
    if (debug >= 1) {
      out += ' ';
      out += t.state;
      out += ' ' + std::to_string(t.utime) + ' ' + std::to_string(t.stime);
    }
    out += ' ' + t.name + '\n';
  }
  return out;
}

std::shared_ptr<Runtime> ProcessRuntime() {
  static std::shared_ptr<Runtime> runtime = std::make_shared<ProcessRuntimeImpl>();
  return runtime;
}

}  // namespace common::prof
