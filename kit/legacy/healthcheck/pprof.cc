/*
 * Answers profiling requests over HTTP under /debug/pprof/. PprofServer::Start opens the listener
 * and hands its descriptor to a thread server whose handler is Impl::Serve; there a connection
 * goes through ReadRequest, Route and SendReply once. Route picks the function that builds an
 * HttpReply, and only SendReply writes to the connection. CPU profiles share one process-wide
 * mutex, and their wait also ends when the Impl's stop source fires. Shutdown comes from the
 * caller's context or from the destructor, and both go through Impl::Stop, whose work runs once.
 */
#include "kit/legacy/healthcheck/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "pkg/util/redact.h"
#include "platform/serve/thread_server.h"

namespace kit::legacy::healthcheck {
namespace {

namespace serve = platform::serve;

constexpr std::string_view kPrefix = "[HealthCheck] ";
// Compared before each read, so the head may pass it by up to one buffer: at exactly 16384 bytes
// another 4096 may still be read.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1 << 20;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// Replies are built by position (status, type, body, disposition). Three of the fields are
// strings, so reordering them would still compile and swap their contents. An empty disposition
// leaves its header out.
struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;
};

const char* StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// Returns the value of the first pair whose key matches, without percent-decoding: "a=1&seconds=5"
// asked for "seconds" gives "5". A missing key and a key without a value both give "".
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

// Reads one request: its first bytes within the idle limit, the whole of it by the request's
// deadline.
bool ReadRequest(serve::ThreadServer::Conn& c, HttpRequest* req) {
  std::string data;
  char buf[4096];
  bool first = true;
  // The head loop and the body loop share this, and with it the flag that sends only the very
  // first read through ReadFirst.
  auto read_some = [&]() -> bool {
    size_t got = 0;
    int err = 0;
    const serve::Io r = first ? c.ReadFirst(buf, sizeof buf, &got, &err)
                              : c.ReadMore(buf, sizeof buf, &got, &err);
    first = false;
    if (r != serve::Io::kOk) return false;
    data.append(buf, got);
    return true;
  };
  size_t head_end;
  // Searches the whole buffer again after each read, so a terminator split between two reads is
  // still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    if (!read_some()) return false;
  }
  std::istringstream head(data.substr(0, head_end));
  std::string target, version;
  head >> req->method >> target >> version;
  if (req->method.empty() || target.empty()) return false;
  const auto q = target.find('?');
  req->path = target.substr(0, q);
  if (q != std::string::npos) req->query = target.substr(q + 1);
  size_t length = 0;
  std::string line;
  // Extraction stopped right after the version, so this consumes the rest of the request line and
  // the loop below begins at the first header.
  std::getline(head, line);
  while (std::getline(head, line)) {
    // 15 is the length of "content-length:". strtoul skips the blank before the number and stops
    // at the '\r' that getline leaves, so "Content-Length: 12\r" gives 12. If the header is
    // repeated, the last one counts.
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  // Checked before the body is read, so a large declared length is turned away without buffering
  // it.
  if (length > kMaxBody) return false;
  // Drops the head and its four-byte terminator; what stays is the part of the body that arrived
  // in the same reads.
  data.erase(0, head_end + 4);
  while (data.size() < length) {
    if (!read_some()) return false;
  }
  // Cuts off bytes beyond the declared length. Without a Content-Length the length is 0 and the
  // body ends up empty.
  data.resize(length);
  req->body = std::move(data);
  return true;
}

void SendReply(serve::ThreadServer::Conn& c, const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (!reply.disposition.empty()) out += "Content-Disposition: " + reply.disposition + "\r\n";
  out += "\r\n";
  out += reply.body;
  int err = 0;
  c.Write(out, &err);
}

// A file that cannot be opened gives an empty string, just like an empty file. Reading to the end
// without asking for the size also suits files under /proc, which report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HttpReply Index() {
  HttpReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this program<br>\n"
      "<a href=\"heap\">heap</a>: a sampling of live allocations (with tcmalloc)<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: CPU profile over the given seconds<br>\n"
      "<a href=\"symbol\">symbol</a>: names of program-counter addresses<br>\n"
      "</body></html>\n";
  return r;
}

// The command line with the values of secret flags masked, as the process log shows it.
HttpReply Cmdline(const std::string& file) {
  std::string s = ReadFile(file);
  // The last argument ends in a NUL too; left in place, it would add an empty argument to the
  // split. "prog\0-v\0" becomes "prog" and "-v".
  if (!s.empty() && s.back() == '\0') s.pop_back();
  std::vector<std::string> args;
  for (size_t at = 0;;) {
    const size_t nul = s.find('\0', at);
    args.push_back(s.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  std::string out;
  for (const std::string& a : util::RedactCommandLine(args)) {
    if (!out.empty()) out.push_back('\0');
    out += a;
  }
  return HttpReply{200, "text/plain; charset=utf-8", out, ""};
}

std::mutex g_cpu_mu;  // one CPU profile at a time in the process

}  // namespace

std::chrono::seconds ProfileSeconds(std::string_view value) {
  // The copy supplies the terminating NUL that strtol needs and a view may lack. Text without a
  // leading number parses as 0 and so takes the default; "5s" gives 5 and "90" is cut to 60.
  const long seconds = std::strtol(std::string(value).c_str(), nullptr, 10);
  if (seconds <= 0) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<long>(seconds, kMaxProfileSeconds.count()));
}

namespace {

HttpReply CpuProfile(const HttpRequest& req, std::stop_token stop) {
  const std::chrono::seconds seconds = ProfileSeconds(QueryValue(req.query, "seconds"));
  // A second request is refused at once instead of queueing. The lock is held until return, so it
  // also covers reading and removing the file.
  std::unique_lock busy(g_cpu_mu, std::try_to_lock);
  if (!busy.owns_lock()) {
    return HttpReply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: cpu profiling already in use\n", ""};
  }
  std::string path = (std::filesystem::temp_directory_path() / "zyproxy-cpu-XXXXXX").string();
  // mkstemp replaces the X's in place, which is why path is mutable. The descriptor is closed
  // because the profiler is given the name; from here on, each way out has to remove the file.
  const int tmp = ::mkstemp(path.data());
  if (tmp < 0) return HttpReply{500, "text/plain", "Could not create profile file\n", ""};
  ::close(tmp);
  if (!ProfilerStart(path.c_str())) {
    std::filesystem::remove(path);
    return HttpReply{500, "text/plain; charset=utf-8", "Could not enable CPU profiling\n", ""};
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false and nothing notifies cv, so only the timeout or a stop request
  // ends the wait; a spurious wakeup goes back to waiting. The mutex guards no data and is there
  // because the wait requires one.
  cv.wait_for(lock, stop, seconds, [] { return false; });
  // Must come before the file is read, since stopping flushes the collected samples to it. A
  // profile cut short by a stop request is still returned with what it gathered.
  ProfilerStop();
  HttpReply r{200, "application/octet-stream", ReadFile(path), "attachment; filename=\"profile\""};
  std::filesystem::remove(path);
  return r;
}

HttpReply HeapProfile() {
  using IsRunning = int (*)();
  using StartFn = void (*)(const char*);
  using GetFn = char* (*)();
  // The functions are looked up at run time, so this code links without tcmalloc; if one of the
  // three is absent the reply is 501.
  auto is_running = reinterpret_cast<IsRunning>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto start = reinterpret_cast<StartFn>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  auto get = reinterpret_cast<GetFn>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (is_running == nullptr || start == nullptr || get == nullptr) {
    return HttpReply{501, "text/plain; charset=utf-8",
                     "heap profiles need the program linked with tcmalloc\n", ""};
  }
  // The first request turns the heap profiler on and nothing here turns it off, so later requests
  // find it running. Allocations made before that start are not in the profile.
  if (!is_running()) {
    const std::string prefix = (std::filesystem::temp_directory_path() / "zyproxy-heap").string();
    start(prefix.c_str());
  }
  // The text is malloc'ed and ours to free. Null gives an empty body, and free accepts null.
  char* text = get();
  HttpReply r{200, "application/octet-stream", text != nullptr ? text : "",
              "attachment; filename=\"heap\""};
  std::free(text);
  return r;
}

// Writes one "address name" line for each address it can resolve. Words that are not numbers and
// addresses without a symbol are left out, so a reply can have fewer lines than the request had
// words.
HttpReply Symbol(const HttpRequest& req) {
  HttpReply r;
  if (req.method != "POST") {
    r.body = "num_symbols: 1\n";
    return r;
  }
  std::string_view body = req.body;
  while (!body.empty()) {
    auto plus = body.find('+');
    std::string word(body.substr(0, plus));
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    char* end = nullptr;
    // Base 0 takes the radix from the prefix: "0x10" is 16 and "10" is ten. The body has already
    // moved past this word, so the continue statements below cannot loop forever.
    const uintptr_t pc = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // Fails for names that are not mangled, such as C functions, and the raw symbol name is then
    // used. The result is malloc'ed, hence the free.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char head[32];
    std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(pc));
    r.body += head;
    r.body += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    r.body += "\n";
    std::free(demangled);
  }
  return r;
}

// The trailing slash is part of the prefix, so "/debug/pprof" gets the 404. Names must match
// exactly, and only Symbol looks at the request method.
HttpReply Route(const HttpRequest& req, std::stop_token stop, const std::string& cmdline_file) {
  constexpr std::string_view kBase = "/debug/pprof/";
  if (req.path.rfind(kBase, 0) != 0)
    return HttpReply{404, "text/plain", "404 page not found\n", ""};
  const std::string name = req.path.substr(kBase.size());
  if (name.empty()) return Index();
  if (name == "cmdline") return Cmdline(cmdline_file);
  if (name == "profile") return CpuProfile(req, stop);
  if (name == "symbol") return Symbol(req);
  if (name == "heap") return HeapProfile();
  if (name == "trace") {
    return HttpReply{501, "text/plain; charset=utf-8",
                     "execution traces are not available for this program\n", ""};
  }
  return HttpReply{404, "text/plain; charset=utf-8", "Unknown profile\n", ""};
}

}  // namespace

// Members are destroyed in reverse order, so the server goes before the listener whose descriptor
// it uses.
struct PprofServer::Impl {
  std::unique_ptr<common::reuse::Listener> listener;
  logging::Logger* log = nullptr;
  std::stop_source stop;  // ends a CPU profile under way
  std::unique_ptr<serve::ThreadServer> server;
  std::optional<std::stop_callback<std::function<void()>>> on_ctx;
  std::once_flag stopped;
  std::string cmdline_file;

  void Serve(serve::ThreadServer::Conn& c) {
    // Profiling requests are few and long (a CPU profile runs for its seconds): a silent
    // connection that a half-open network left behind goes in a few minutes.
    const int one = 1;
    const int period = static_cast<int>(common::reuse::kKeepAlivePeriod.count());
    ::setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    HttpRequest req;
    if (!ReadRequest(c, &req)) return;
    // A request under way is ended to make room only for a newcomer whose address holds fewer
    // connections.
    c.slot().Set(serve::Gate::Phase::kEstablished);
    SendReply(c, Route(req, stop.get_token(), cmdline_file));
  }

  void Stop() {
    // The context callback and the destructor may both get here, even at once; call_once makes the
    // later caller wait until the first has finished.
    std::call_once(stopped, [this] {
      // Comes before the server is stopped, so that a CPU profile under way wakes now instead of
      // running out its remaining seconds.
      stop.request_stop();
      server->Stop();
      log->Infof(kPrefix, "pprof finished");
    });
  }
};

// The logger is kept by address and must outlive the returned server.
std::unique_ptr<PprofServer> PprofServer::Start(std::stop_token ctx,
                                                const common::reuse::ListenFunc& listen,
                                                const std::string& addr, logging::Logger& log,
                                                Options options) {
  auto l = listen("tcp", addr);
  if (!l) {
    log.Errorf(kPrefix, "Healthcheck pprof server listener error: {}", l.error().What());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->listener = std::move(*l);
  impl->log = &log;
  impl->cmdline_file = options.cmdline_file;
  const int fd = impl->listener->Fd();
  // The accept loop waits in poll; an accept that finds the connection gone must not block.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  serve::ThreadServer::Options o;
  // A configured 0 is raised to 1.
  o.limits.max_connections = std::max<size_t>(1, options.max_connections);
  o.limits.idle_timeout = options.read_timeout;
  o.limits.request_timeout = options.read_timeout;
  o.limits.write_timeout = options.write_timeout;
  logging::Logger* lp = &log;
  o.accept_fault = [lp](const std::string& error, uint64_t suppressed) {
    lp->Errorf(kPrefix, "pprof: {} ({} more since the last line)", error, suppressed);
  };
  o.refused = [lp](const std::string& why, size_t open, uint64_t suppressed) {
    lp->Warnf(kPrefix, "pprof: refusing a connection: {}, {} open ({} more since the last line)",
              why, open, suppressed);
  };
  // Stays valid after the return: moving the unique_ptr into the PprofServer hands over ownership
  // without moving the Impl itself.
  Impl* raw = impl.get();
  impl->server = std::make_unique<serve::ThreadServer>(
      fd, std::move(o), [raw](serve::ThreadServer::Conn& c) { raw->Serve(c); });
  if (!impl->server->Start()) {
    log.Errorf(kPrefix, "Healthcheck pprof server listener error: cannot start its thread");
    return nullptr;
  }
  log.Infof(kPrefix, "pprof listening at {}", addr);
  // The caller's context ends serving as well.
  impl->on_ctx.emplace(ctx, std::function<void()>([raw] { raw->Stop(); }));
  // If ctx was already stopped, the callback ran while being registered, and the caller gets a
  // non-null server that has finished.
  return std::unique_ptr<PprofServer>(new PprofServer(std::move(impl)));
}

PprofServer::PprofServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PprofServer::~PprofServer() {
  // Goes first: destroying the callback waits for one running on another thread, so none can touch
  // the Impl afterwards. The Stop that follows does nothing if the context already did the work.
  impl_->on_ctx.reset();
  impl_->Stop();
}

std::string PprofServer::Addr() const { return impl_->listener->Addr(); }

}  // namespace kit::legacy::healthcheck
