#include "pkg/zyproxy/launcher/launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "pkg/common/util/client_id.h"
#include "platform/net/net.h"

namespace zyproxy::launcher {
namespace {

using std::chrono::steady_clock;

std::string Errno(int err) { return strerror(err); }

// The program to run: a name without a slash is looked up on the search path.
platform::Result<std::string> LookPath(const std::string& command) {
  if (command.empty()) return platform::Fail("exec: no command");
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + command;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return platform::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", command));
}

// Each name once: the last entry of a name wins and takes the place of that last entry.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    last[env[i].substr(0, env[i].find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

// The platform's description of a signal in lower case ("aborted", "terminated").
std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d != nullptr ? d : fmt::format("signal {}", sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// What a vforked child needs to become a client.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int devnull;
  pid_t parent;
  volatile int* err;  // the errno of a failed start
};

// The child's part of Spawn. Its own frame: the child must not write into the frame of the
// parent, which it shares until the exec. Only async-signal-safe calls, and no writes to the
// parent's memory but *err.
[[noreturn]] __attribute__((noinline)) void RunChild(const ChildStart& c) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) err = errno;
  if (err == 0 && getppid() != c.parent) _exit(1);  // the proxy is gone already
  if (err == 0 && c.devnull >= 0 && dup2(c.devnull, 0) < 0) err = errno;
  if (err == 0) {
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    execve(c.path, c.argv, c.envp);
    err = errno;
  }
  *c.err = err != 0 ? err : EINVAL;
  _exit(127);
}

}  // namespace

std::string ClientHost(std::string_view proxy_host, std::string_view host) {
  if (!proxy_host.empty()) return std::string(proxy_host);
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::" || host == "[::]") return "::1";
  return std::string(host);
}

// ---- ProcessInfo ----

ProcessInfo::ProcessInfo(Logger log, std::string client_int, uint32_t client_port)
    : l_(std::move(log)), clientInt_(std::move(client_int)), clientPort_(client_port) {}

ProcessInfo::~ProcessInfo() = default;

std::string ProcessInfo::Description() const {
  return fmt::format("pid: {}, {}:{}", pid_, clientInt_, clientPort_);
}

util::ClientAddress ProcessInfo::Endpoint() const {
  return util::ClientAddress{clientInt_, clientPort_};
}

void ProcessInfo::Terminate() {
  l_.Info().Msg("signaling client process to terminate");
  if (pid_ <= 0) {
    l_.Warn().Msg("cannot signal client process: process is nil");
    return;
  }
  {
    std::lock_guard lock(reapMu_);
    if (reaped_) {
      l_.Warn().Msg("process already gone");
      return;
    }
    if (kill(pid_, SIGUSR1) != 0) {
      l_.Error().Str("error", Errno(errno)).Msg("failed to signal client process");
      return;
    }
    terminated_.store(true, std::memory_order_release);
  }
  std::call_once(abortOnce_, [this] {
    abortTask_ = std::jthread([this](std::stop_token stop) { AbortAfterGrace(stop); });
  });
}

void ProcessInfo::AbortAfterGrace(std::stop_token stop) {
  const auto start = steady_clock::now();
  if (exitChan_.WaitUntil(start + kGracePeriod, stop)) {
    l_.Info().Dur("elapsed_ms", steady_clock::now() - start).Msg("client process exited in time");
    return;
  }
  if (stop.stop_requested()) return;
  l_.Warn()
      .Int("grace_period_ms", kGracePeriod.count())
      .Msg("grace period exceeded, aborting client process with SIGABRT");
  std::lock_guard lock(reapMu_);
  if (reaped_) return;
  if (kill(pid_, SIGABRT) != 0 && errno != ESRCH) {
    l_.Error().Str("error", Errno(errno)).Msg("failed to send SIGABRT");
  }
}

void ProcessInfo::Kill() {
  std::lock_guard lock(reapMu_);
  if (reaped_ || pid_ <= 0) return;
  l_.Warn().Int("pid", pid_).Msg("client process still running at stop, killing it");
  kill(pid_, SIGCONT);
  if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    l_.Error().Str("error", Errno(errno)).Msg("failed to kill client process");
  }
}

// ---- Launcher ----

Launcher::Launcher(Logger log, std::string proxy_ip, uint16_t base_port,
                   std::chrono::milliseconds listen_wait)
    : l_(std::move(log)),
      proxyIP_(std::move(proxy_ip)),
      listenWait_(listen_wait),
      portTracker_(base_port, 2, common::util::BindableOn(proxyIP_)),
      closing_(eventfd(0, EFD_CLOEXEC)) {
  spawner_ = std::jthread([this](std::stop_token stop) { RunSpawner(stop); });
}

platform::Result<std::unique_ptr<Launcher>> Launcher::NewLauncher(
    std::string proxy_ip, int64_t base_port, Logger log, std::chrono::milliseconds listen_wait) {
  if (base_port < kMinBasePort || base_port > kMaxBasePort) {
    return platform::Fail(fmt::format("base port {} is outside valid range {}-{}", base_port,
                                      kMinBasePort, kMaxBasePort));
  }
  std::unique_ptr<Launcher> l(new Launcher(std::move(log), std::move(proxy_ip),
                                           static_cast<uint16_t>(base_port), listen_wait));
  l->l_.Debug().Msg("New Launcher online");
  return l;
}

void Launcher::StopStarting() {
  std::deque<std::shared_ptr<SpawnJob>> waiting;
  {
    std::lock_guard lock(spawnMu_);
    starting_.request_stop();
    waiting.swap(spawnQueue_);
  }
  for (auto& job : waiting) job->result.set_value(SpawnResult{0, ECANCELED});
}

Launcher::~Launcher() {
  StopStarting();
  spawner_.request_stop();
  { std::lock_guard lock(spawnMu_); }
  spawnCv_.notify_all();
  if (spawner_.joinable()) spawner_.join();
  std::lock_guard lock(waitersMu_);
  for (auto& w : waiters_) w.task.request_stop();
  if (closing_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(closing_, &one, sizeof(one));
    (void)ignored;
  }
  waiters_.clear();
  if (closing_ >= 0) close(closing_);
}

// Runs on the spawner task, which lives as long as the launcher: the parent-death signal of a
// child follows the thread that forked it, so no short-lived task may start clients.
//
// The child is made with vfork: it borrows the proxy's memory until its exec, so nothing is
// copied. A fork would copy the page tables of the whole proxy and mark every page of it
// copy-on-write, so that the proxy pays a page fault for each page it writes afterwards, for
// every client started; on a virtual machine that is milliseconds per client.
Launcher::SpawnResult Launcher::Spawn(const SpawnRequest& r) {
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(r.path.c_str()));
  for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : r.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  // The child runs the proxy's signal handlers on the proxy's memory until it has set them to
  // the default, so every signal stays blocked until then.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // Written by the child only (the parent waits meanwhile); an exec that succeeds leaves it 0.
  volatile int child_err = 0;
  const ChildStart child{r.path.c_str(), argv.data(), envp.data(), devnull, parent, &child_err};
  const pid_t pid = vfork();
  if (pid == 0) RunChild(child);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (devnull >= 0) close(devnull);
  if (pid < 0) return {0, fork_err};
  if (child_err != 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {0, child_err};
  }
  return {pid, 0};
}

void Launcher::RunSpawner(std::stop_token stop) {
  while (true) {
    std::unique_lock lock(spawnMu_);
    spawnCv_.wait(lock, stop, [this] { return !spawnQueue_.empty(); });
    if (spawnQueue_.empty()) return;  // stopped
    auto job = std::move(spawnQueue_.front());
    spawnQueue_.pop_front();
    lock.unlock();
    const SpawnResult started = Spawn(job->request);
    if (started.pid > 0) AwaitListening(starting_.get_token(), started.pid, job->request.port);
    job->result.set_value(started);
  }
}

// Processes that start side by side contend in the kernel for their page faults and mappings,
// which is most of what a client's start costs: on a virtual machine four clients started at
// once used about 150 ms of CPU each, four started one after another about 70 ms each. A client
// listens on its port near the end of its start, and its sender's first health check then finds
// it up.
void Launcher::AwaitListening(std::stop_token stop, pid_t pid, uint32_t port) const {
  if (listenWait_ <= std::chrono::milliseconds::zero()) return;
  constexpr std::chrono::milliseconds kPoll{5};
  const std::string host =
      proxyIP_.find(':') != std::string::npos ? "[" + proxyIP_ + "]" : proxyIP_;
  auto addr = platform::net::Resolve("tcp", fmt::format("{}:{}", host, port));
  if (!addr) return;
  const auto end = steady_clock::now() + listenWait_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // A refused connection fails at once: the address is one of this host's.
    if (platform::net::Dial(*addr, kPoll, kPoll)) return;
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return;
    const auto now = steady_clock::now();
    if (now >= end) return;
    cv.wait_until(lock, stop, std::min(now + kPoll, end), [] { return false; });
  }
}

void Launcher::ReapWaiters() {
  std::lock_guard lock(waitersMu_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

platform::Result<std::shared_ptr<util::Destination>> Launcher::StartClient(
    const util::DeviceInfo& device, const common::proxyclient::ProxyFlowType& flow_type) {
  ReapWaiters();
  Logger log = common::util::DecorateWithDeviceInfo(device, l_);
  size_t refused = 0;
  auto port = portTracker_.GetPort(&refused);
  if (refused > 0) {
    log.Warn().Int("ports", refused).Msg("Passed over client ports in use on the system");
  }
  if (!port) {
    platform::Error err("no free ports available");
    log.Error().Err(err).Msg("Not launching process");
    return platform::Fail(err);
  }
  auto spec = device.Cmdline(proxyIP_, *port, "", flow_type);
  if (!spec) {
    log.Error().Err(spec.error()).Msg("Not launching process");
    portTracker_.FreePort(*port);
    return platform::Fail(spec.error());
  }
  std::shared_ptr<ProcessInfo> p(new ProcessInfo(log, proxyIP_, *port));
  log.Info().Msg(fmt::format("Launching new agent for {} (port {})", spec->client_id, *port));

  auto fail_start = [&](const platform::Error& err) {
    log.Error().Err(err).Msg(
        fmt::format("Error starting agent for {} (port {})", spec->client_id, *port));
    portTracker_.FreePort(*port);
    return platform::Fail(err);
  };
  auto path = LookPath(spec->command);
  if (!path) return fail_start(path.error());

  auto job = std::make_shared<SpawnJob>();
  job->request.path = *path;
  job->request.args = spec->args;
  job->request.env = DedupEnv(spec->envp);
  job->request.port = *port;
  auto future = job->result.get_future();
  {
    std::lock_guard lock(spawnMu_);
    if (spawner_.get_stop_token().stop_requested() || starting_.stop_requested()) {
      return fail_start(platform::Error("launcher closed"));
    }
    spawnQueue_.push_back(job);
  }
  spawnCv_.notify_one();
  const SpawnResult started = future.get();
  if (started.err == ECANCELED) return fail_start(platform::Error("launcher closed"));
  if (started.err != 0) {
    return fail_start(platform::Error(fmt::format("fork/exec {}: {}", *path, Errno(started.err))));
  }
  p->pid_ = started.pid;
  spec->pid = started.pid;

  std::lock_guard lock(waitersMu_);
  Waiter& w = waiters_.emplace_back();
  w.process = p;
  w.task = std::jthread([this, p, wp = &w](std::stop_token stop) { Wait(stop, p, wp); });
  if (clientsStopped_) {
    // The proxy's stop has gathered its clients already: this one must not outlive it. Its
    // wait task reaps it and releases the port.
    p->Kill();
    log.Error().Msg(fmt::format("Error starting agent for {} (port {})", spec->client_id, *port));
    return platform::Fail(platform::Error("launcher closed"));
  }
  return std::shared_ptr<util::Destination>(p);
}

void Launcher::StopClients(std::chrono::milliseconds wait) {
  StopStarting();
  std::vector<std::shared_ptr<ProcessInfo>> running;
  {
    std::lock_guard lock(waitersMu_);
    clientsStopped_ = true;
    for (auto& w : waiters_) {
      if (!w.done.load(std::memory_order_acquire) && !w.process->exitChan_.Ready()) {
        running.push_back(w.process);
      }
    }
  }
  if (running.empty()) return;
  l_.Info().Int("clients", running.size()).Msg("Stopping client processes");
  for (auto& p : running) {
    if (!p->terminated_.load(std::memory_order_acquire)) p->Terminate();
  }
  const auto end = steady_clock::now() + wait;
  for (auto& p : running) p->exitChan_.WaitUntil(end);
  std::vector<std::shared_ptr<ProcessInfo>> left;
  for (auto& p : running) {
    if (p->exitChan_.Ready()) continue;
    p->Kill();
    left.push_back(p);
  }
  const auto reap_end = steady_clock::now() + kReapWait;
  size_t unreaped = 0;
  for (auto& p : left) unreaped += p->exitChan_.WaitUntil(reap_end) ? 0 : 1;
  if (unreaped > 0) {
    l_.Error().Int("clients", unreaped).Msg("Client processes not reaped after SIGKILL");
  }
}

void Launcher::Wait(std::stop_token stop, std::shared_ptr<ProcessInfo> p, Waiter* self) {
  const Logger& log = p->l_;
  // Wait for the end without reaping, so that Terminate never signals a reused process id.
  const int pidfd = PidfdOpen(p->pid_);
  bool ended = false;
  while (!ended && !stop.stop_requested()) {
    if (pidfd >= 0) {
      // Wakes when the process ends or the launcher closes.
      pollfd pfd[2] = {{pidfd, POLLIN, 0}, {closing_, POLLIN, 0}};
      const int n = poll(pfd, closing_ >= 0 ? 2 : 1, closing_ >= 0 ? -1 : 200);
      ended = n > 0 && (pfd[0].revents & POLLIN) != 0;
    } else {
      siginfo_t info{};
      if (waitid(P_PID, p->pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        ended = true;
      } else if (errno == ECHILD) {
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (!ended) {
    self->done.store(true, std::memory_order_release);
    return;  // the launcher is closing
  }
  int status = 0;
  pid_t r;
  {
    std::lock_guard lock(p->reapMu_);
    do {
      r = waitpid(p->pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    p->reaped_ = true;
  }
  if (r < 0) {
    log.Error().Str("error", Errno(errno)).Msg("Failed to wait for client process");
  } else {
    int exit_code = -1;
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
      log.Info().Int("exit_code", exit_code).Msg("client exited");
    } else if (WIFSIGNALED(status)) {
      log.Info().Str("signal", SignalName(WTERMSIG(status))).Msg("client killed (signaled)");
    } else {
      log.Warn().Int("wait_status", status).Msg("client neither exited nor signaled");
    }
    log.Info().Int("exit_code", exit_code).Msg("client process exited");
  }
  log.Info().Int("port", p->clientPort_).Msg("Done with client process");
  portTracker_.FreePort(p->clientPort_);
  p->exitChan_.MakeReady();
  self->done.store(true, std::memory_order_release);
}

}  // namespace zyproxy::launcher
