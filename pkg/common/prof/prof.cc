/*
 * Records a CPU profile while profiling is on and writes a heap profile when it is switched off,
 * each into a newly created file. Switch::Toggle starts a thread that calls Profiling::Start or
 * Stop, and Profiling holds its mutex for the whole call, so the profiler and the CPU descriptor
 * change together. A Switch keeps references to its Profiling and log sink, so both must outlive
 * it.
 */
#include "pkg/common/prof/prof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common::prof {
namespace {

class GperfCpuProfiler final : public CpuProfiler {
 public:
  void Start(const std::string& path) override { (void)ProfilerStart(path.c_str()); }
  void Stop() override { ProfilerStop(); }
};

// glibc's account of the heap, as XML.
platform::Status WriteMallocInfo(int fd) {
  // fclose also closes the descriptor under the stream. The stream therefore gets a duplicate, and
  // the caller's fd stays open for the caller to close.
  int copy = dup(fd);
  if (copy < 0) return platform::Fail(std::string("dup: ") + std::strerror(errno));
  std::FILE* f = fdopen(copy, "w");
  if (f == nullptr) {
    close(copy);
    return platform::Fail(std::string("fdopen: ") + std::strerror(errno));
  }
  int rc = malloc_info(0, f);
  std::fclose(f);
  if (rc != 0) return platform::Fail("malloc_info failed");
  return platform::Ok();
}

}  // namespace

std::unique_ptr<CpuProfiler> NewGperfCpuProfiler() { return std::make_unique<GperfCpuProfiler>(); }

std::string SanitizeId(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The ranges are plain ASCII, so the locale has no effect and each byte of a longer character
    // becomes its own '_'. Different ids can give the same text, as a/b and a_b do.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-' || c == ':';
    out += keep ? c : '_';
  }
  return out;
}

platform::Result<int> CreateExclusive(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail("create " + path + ": " + std::strerror(errno));
  return fd;
}

Profiling::Profiling(std::unique_ptr<CpuProfiler> cpu, Options options)
    : cpu_(std::move(cpu)), options_(std::move(options)) {
  // Guarantees that Stop can call write_heap without checking it.
  if (!options_.write_heap) options_.write_heap = WriteMallocInfo;
}

Profiling::~Profiling() {
  if (cpu_fd_ >= 0) close(cpu_fd_);
}

std::string Profiling::FileName(const std::string& id, const char* kind) const {
  // Whole seconds: the same id and kind within one second give the same name, and CreateExclusive
  // then fails.
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
  return options_.dir + "/prof." + SanitizeId(id) + "." + kind + "." + std::to_string(secs) +
         ".pprof";
}

platform::Status Profiling::Start(const std::string& id, util::LogSink& log) {
  std::lock_guard lock(mu_);
  log.Log(util::LogLevel::kInfo, "Starting Profiling");
  // Created before anything else changes, so on failure the profiler is not started and cpu_fd_
  // keeps its value.
  auto fd = CreateExclusive(FileName(id, "cpu"));
  if (!fd) return platform::Fail(fd.error());
  if (cpu_fd_ >= 0) close(cpu_fd_);
  cpu_fd_ = *fd;
  // The profiler opens the file by name; naming our own descriptor keeps it on the file that was
  // created above.
  cpu_->Start("/proc/self/fd/" + std::to_string(cpu_fd_));
  return platform::Ok();
}

platform::Status Profiling::Stop(const std::string& id, util::LogSink& log) {
  std::lock_guard lock(mu_);
  log.Log(util::LogLevel::kInfo, "Ending Profiling");
  // Runs even if no Start succeeded; the heap profile is still attempted then.
  cpu_->Stop();
  if (cpu_fd_ >= 0) {
    close(cpu_fd_);
    cpu_fd_ = -1;
  }
  auto fd = CreateExclusive(FileName(id, "mem"));
  if (!fd) return platform::Fail(fd.error());
  auto st = options_.write_heap(*fd);
  close(*fd);
  return st;
}

Switch::Switch(Profiling& profiling, std::string id, ::util::LogSink& log)
    : profiling_(profiling), id_(std::move(id)), log_(log) {}

Switch::~Switch() {
  std::list<Task> tasks;
  {
    // The lock covers only the swap, so Held does not block while the threads are joined.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

size_t Switch::Held() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void Switch::Toggle() {
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into ended; stepping on from it afterwards
      // would walk the wrong list.
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  ended.clear();  // joins
  const bool stop = on_;
  on_ = !on_;
  // Shared by the thread and its list entry, because the thread may finish before the entry is
  // added.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread task([this, stop, done] {
    if (stop) {
      (void)profiling_.Stop(id_, log_);
    } else {
      (void)profiling_.Start(id_, log_);
    }
    done->store(true);
  });
  std::lock_guard lock(mu_);
  tasks_.push_back(Task{std::move(task), std::move(done)});
}

}  // namespace common::prof
