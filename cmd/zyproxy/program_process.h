// The program run as a child process for the tests that start it whole: its output goes to a
// file the test reads, and a run still going at the end of a test is killed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cmd::zyproxy {

// Whether `pred` holds within `limit`, asked every 20 ms.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A UDP port on loopback that was free a moment ago.
inline int FreeUdpPort() {
  const int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  close(u);
  return ntohs(a.sin_port);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the program (ZY_PROGRAM) with `args` and the extra environment entries `env`
// ("NAME=value").
class ProgramProcess {
 public:
  explicit ProgramProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    char tmpl[] = "/tmp/zyprocessXXXXXX";
    const int fd = mkstemp(tmpl);
    log_path_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      // A fatal exit waits 20 s before the process ends; no test needs the wait.
      static char fatal_wait[] = "ZYPROXY_TEST_FATAL_WAIT_MS=100";
      putenv(fatal_wait);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      std::string program = ZY_PROGRAM;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fd);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;
  ~ProgramProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_path_.c_str());
  }

  std::string Log() const { return ReadFile(log_path_); }
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  void Signal(int signo) const { kill(pid_, signo); }
  // The command line the process shows, its arguments each ended by a NUL.
  std::string Cmdline() const { return ReadFile("/proc/" + std::to_string(pid_) + "/cmdline"); }
  // The exit code (128 + the signal for a process a signal ended), or -1 when the process is
  // still running after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    int status = 0;
    if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string log_path_;
};

}  // namespace cmd::zyproxy
