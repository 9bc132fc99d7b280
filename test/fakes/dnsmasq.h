// A DNS server on loopback for tests: dnsmasq on 127.0.0.1 at a free port, answering only from
// the records it is given and logging every query to a file.
//
//   auto dns = test::fakes::Dnsmasq::Start({"--host-record=a.test,127.0.0.5",
//                                           "--ptr-record=9.0.0.127.in-addr.arpa,edge.example"});
//   resolver.Use(dns->Server());  // "127.0.0.1:<port>"
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test::fakes {

class Dnsmasq {
 public:
  // `records`: dnsmasq options such as "--host-record=..." or "--ptr-record=...". The port is
  // chosen before dnsmasq binds it (UDP and TCP), so another process may take it meanwhile: a
  // start that fails is tried again on another port. Null when dnsmasq never came up.
  static std::unique_ptr<Dnsmasq> Start(const std::vector<std::string>& records) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int port = BindLoopback(SOCK_DGRAM, 0);
      if (port == 0 || BindLoopback(SOCK_STREAM, port) == 0) continue;
      if (auto d = StartOn(port, records)) return d;
    }
    return nullptr;
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  int port() const { return port_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // What dnsmasq logged so far (with --log-queries: every question).
  std::string Log() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  Dnsmasq() = default;

  // Binds a loopback socket of `type` to `port` (0: any) and answers the port, or 0 when taken.
  static int BindLoopback(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
  }

  static std::unique_ptr<Dnsmasq> StartOn(int port, const std::vector<std::string>& records) {
    std::unique_ptr<Dnsmasq> d(new Dnsmasq());
    char log_path[] = "/tmp/zy_dnsmasq_logXXXXXX";
    const int log_fd = mkstemp(log_path);
    if (log_fd < 0) return nullptr;
    close(log_fd);
    d->log_path_ = log_path;
    d->port_ = port;
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "-k",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port),
                                     "--user=root",
                                     "--group=root",
                                     "--pid-file=",
                                     "--log-queries",
                                     "--log-facility=" + d->log_path_};
    for (const std::string& r : records) args.push_back(r);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    d->pid_ = fork();
    if (d->pid_ < 0) return nullptr;
    if (d->pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Ready once the log shows it started; gone at once when it could not bind.
    for (int i = 0; i < 400; ++i) {
      if (waitpid(d->pid_, nullptr, WNOHANG) == d->pid_) {
        d->pid_ = -1;
        return nullptr;
      }
      if (d->Log().find("started") != std::string::npos) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

}  // namespace test::fakes
