// A DNS server on loopback for tests: dnsmasq answering PTR questions from a table and logging
// every query to a file.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zyproxy::tagger::testing {

// A DNS server on loopback (dnsmasq) with PTR records, logging every query to a file.
class Dnsmasq {
 public:
  // Hands out a server only once its log says it has started, and null otherwise. On a failure
  // after the log file exists, the destructor removes that file and stops a child already forked.
  static std::unique_ptr<Dnsmasq> Start(const std::vector<std::string>& ptrs) {
    auto d = std::unique_ptr<Dnsmasq>(new Dnsmasq());
    char log_path[] = "/tmp/dnsmasq_logXXXXXX";
    const int log_fd = mkstemp(log_path);
    if (log_fd < 0) return nullptr;
    close(log_fd);
    d->log_path_ = log_path;
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The
    // socket is closed so that dnsmasq can bind the same number.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      return nullptr;
    }
    d->port_ = ntohs(a.sin_port);
    close(fd);
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "-k",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(d->port_),
                                     "--user=root",
                                     "--group=root",
                                     "--pid-file=",
                                     "--log-queries",
                                     "--log-facility=" + d->log_path_};
    for (const std::string& p : ptrs) args.push_back("--ptr-record=" + p);
    // argv points into the strings of args, so args must be complete here and stay alive until
    // execv.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    d->pid_ = fork();
    if (d->pid_ < 0) return nullptr;
    if (d->pid_ == 0) {
      // Ends the server when the test process dies. A parent that died before this call would send
      // no signal, so the parent's pid is compared next.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit skips the destructors and exit handlers copied from
      // the test process.
      _exit(127);
    }
    // Ready once the log shows it started.
    for (int i = 0; i < 400; ++i) {
      if (d->Log().find("started") != std::string::npos) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so no zombie stays and the log is unlinked only after the server has
      // ended.
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_path_.c_str());
  }
  int port() const { return port_; }
  std::string Log() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  Dnsmasq() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

}  // namespace zyproxy::tagger::testing
