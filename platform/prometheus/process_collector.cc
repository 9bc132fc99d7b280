/*
 * Turns the text tables under /proc and the allocator's counters into metric families of one
 * unlabelled sample each. Small parsers split the text and convert numbers strictly, giving an
 * empty optional on failure, and the Collect methods then skip the figure. Describe lists the full
 * set from fixed tables whatever can be read at the moment, so a collector's descriptors do not
 * change between calls. Nothing is cached: each Collect reads its sources again.
 */
#include "platform/prometheus/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::prometheus {
namespace {

// The fixed part of a figure, shared by Describe and Collect so that name and help agree between
// the two.
struct Fig {
  const char* name;
  const char* help;
  ::prometheus::MetricType type;
};

constexpr Fig kCpu{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   ::prometheus::MetricType::Counter};
constexpr Fig kOpenFds{"process_open_fds", "Number of open file descriptors.",
                       ::prometheus::MetricType::Gauge};
constexpr Fig kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                      ::prometheus::MetricType::Gauge};
constexpr Fig kVsize{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                     ::prometheus::MetricType::Gauge};
constexpr Fig kVsizeMax{"process_virtual_memory_max_bytes",
                        "Maximum amount of virtual memory available in bytes.",
                        ::prometheus::MetricType::Gauge};
constexpr Fig kRss{"process_resident_memory_bytes", "Resident memory size in bytes.",
                   ::prometheus::MetricType::Gauge};
constexpr Fig kStart{"process_start_time_seconds",
                     "Start time of the process since unix epoch in seconds.",
                     ::prometheus::MetricType::Gauge};
constexpr Fig kRx{"process_network_receive_bytes_total",
                  "Number of bytes received by the process over the network.",
                  ::prometheus::MetricType::Counter};
constexpr Fig kTx{"process_network_transmit_bytes_total",
                  "Number of bytes sent by the process over the network.",
                  ::prometheus::MetricType::Counter};
constexpr Fig kProcessFigs[] = {kCpu, kOpenFds, kMaxFds, kVsize, kVsizeMax, kRss, kStart, kRx, kTx};

constexpr Fig kThreads{"runtime_threads", "Number of threads of the process.",
                       ::prometheus::MetricType::Gauge};
constexpr Fig kHeapInUse{"runtime_heap_alloc_bytes",
                         "Bytes of heap the allocator has handed out and not got back.",
                         ::prometheus::MetricType::Gauge};
constexpr Fig kHeapHeld{"runtime_heap_sys_bytes", "Bytes of heap the allocator holds.",
                        ::prometheus::MetricType::Gauge};
constexpr Fig kRuntimeFigs[] = {kThreads, kHeapInUse, kHeapHeld};

// Reads to the end of the stream instead of asking for the size, because /proc files usually
// report a size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole text must be one number in the range of N. For uint64_t, "3z", "-5", an empty text and
// an overflowing value all give nullopt.
template <typename N>
std::optional<N> Number(std::string_view s) {
  N v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at runs of blanks, tabs and line feeds. The views point into the text behind s, which
// must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    // Trailing blanks leave i and j both at the end, and this test keeps an empty field from being
    // added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The value of a "Name: value ..." line of a /proc status-like text.
std::optional<std::string_view> Line(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The key counts only at the start of a line. What is returned keeps the blanks after the key,
    // so callers pass it through Fields.
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// The name comes separately because a collector may have put its namespace in front of f.name.
MetricFamily One(const Fig& f, std::string name, double v) {
  MetricFamily fam;
  fam.name = std::move(name);
  fam.help = f.help;
  fam.type = f.type;
  ::prometheus::ClientMetric m;
  // A ClientMetric has a separate member for each kind, so the value must go into the one that
  // matches the family's type.
  if (f.type == ::prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  fam.metric.push_back(std::move(m));
  return fam;
}

}  // namespace

// Values given by the caller win over the system's, which lets figures be computed for a copied or
// made-up process table.
ProcessCollector::ProcessCollector(ProcessCollectorOpts opts) : opts_(std::move(opts)) {
  if (opts_.clock_ticks <= 0) opts_.clock_ticks = sysconf(_SC_CLK_TCK);
  if (opts_.page_size <= 0) opts_.page_size = sysconf(_SC_PAGESIZE);
}

// With the namespace "app", process_open_fds becomes app_process_open_fds. Describe and Collect
// both go through here, so they agree on the names.
std::string ProcessCollector::Name(const char* base) const {
  return opts_.namespace_.empty() ? std::string(base) : opts_.namespace_ + "_" + base;
}

// Pid 0 gives "/proc/self" and pid 42 gives "/proc/42" under the default root.
std::string ProcessCollector::Dir() const {
  return opts_.proc_root + "/" + (opts_.pid == 0 ? std::string("self") : std::to_string(opts_.pid));
}

std::vector<Desc> ProcessCollector::Describe() const {
  std::vector<Desc> out;
  for (const Fig& f : kProcessFigs) out.push_back({Name(f.name), f.help, {}, {}, {}});
  return out;
}

// Each source is handled by itself, so one that is missing costs only the figures that depend on
// it.
std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  const std::string dir = Dir();
  if (auto stat = ReadFile(dir + "/stat")) {
    // The command name is in parentheses and may hold blanks and parentheses itself.
    size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      auto f = Fields(std::string_view(*stat).substr(close + 1));
      // f[0] is the state (field 3); utime is field 14, so f[11].
      if (f.size() >= 22) {
        auto utime = Number<uint64_t>(f[11]);
        auto stime = Number<uint64_t>(f[12]);
        auto start = Number<uint64_t>(f[19]);
        auto vsize = Number<uint64_t>(f[20]);
        auto rss = Number<int64_t>(f[21]);
        const double tick = static_cast<double>(opts_.clock_ticks);
        // Both parts must parse, as a sum of one alone would look like a drop in a counter. They
        // are in clock ticks: 250 + 150 at 100 per second make 4 seconds.
        if (utime && stime) {
          out.push_back(One(kCpu, Name(kCpu.name), static_cast<double>(*utime + *stime) / tick));
        }
        if (vsize) out.push_back(One(kVsize, Name(kVsize.name), static_cast<double>(*vsize)));
        // The kernel gives the resident size in pages, unlike the virtual size, which is in bytes
        // already.
        if (rss) {
          out.push_back(One(kRss, Name(kRss.name),
                            static_cast<double>(*rss) * static_cast<double>(opts_.page_size)));
        }
        // The process's start is in ticks since boot, so the boot time from the system-wide stat
        // file is needed to place it on the epoch.
        if (auto boot = ReadFile(opts_.proc_root + "/stat"); boot && start) {
          if (auto btime = Line(*boot, "btime ")) {
            // The chosen view points into boot, not into the temporary vector, so it is still
            // valid when Number reads it.
            if (auto b = Number<uint64_t>(Fields(*btime).empty() ? "" : Fields(*btime)[0])) {
              out.push_back(One(kStart, Name(kStart.name),
                                static_cast<double>(*b) + static_cast<double>(*start) / tick));
            }
          }
        }
      }
    }
  }
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the descriptors themselves are entries named by number.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // Reading the directory holds a descriptor of its own when the process is this one.
    if (opts_.pid == 0 || opts_.pid == getpid()) --n;
    // The correction above can reach -1 when a substitute directory is empty, so the count is held
    // at 0.
    out.push_back(One(kOpenFds, Name(kOpenFds.name), static_cast<double>(n < 0 ? 0 : n)));
  }
  if (auto limits = ReadFile(dir + "/limits")) {
    // The soft limit is the first field after the key: "Max open files 1024 524288 files" gives
    // 1024. An unlimited value is reported as the largest 64-bit number, rounded to a double.
    auto soft = [&](std::string_view key) -> std::optional<double> {
      auto rest = Line(*limits, key);
      if (!rest) return std::nullopt;
      auto f = Fields(*rest);
      if (f.empty()) return std::nullopt;
      if (f[0] == "unlimited") return 18446744073709551615.0;
      auto v = Number<uint64_t>(f[0]);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    };
    if (auto v = soft("Max open files")) out.push_back(One(kMaxFds, Name(kMaxFds.name), *v));
    if (auto v = soft("Max address space")) {
      out.push_back(One(kVsizeMax, Name(kVsizeMax.name), *v));
    }
  }
  if (auto dev = ReadFile(dir + "/net/dev")) {
    // Two heading lines, then "iface: rx_bytes ... (8 receive fields) tx_bytes ...".
    double rx = 0, tx = 0;
    // One malformed interface line drops both totals, since a sum without that interface would be
    // too low. With no interface line at all the totals are left out instead of reported as 0.
    bool any = false, bad = false;
    std::istringstream lines(*dev);
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
      if (i < 2) continue;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto f = Fields(std::string_view(line).substr(colon + 1));
      // Received bytes are f[0] and sent bytes f[8], so nine fields are the least that will do.
      if (f.size() < 9) {
        bad = true;
        break;
      }
      auto r = Number<uint64_t>(f[0]);
      auto t = Number<uint64_t>(f[8]);
      if (!r || !t) {
        bad = true;
        break;
      }
      rx += static_cast<double>(*r);
      tx += static_cast<double>(*t);
      any = true;
    }
    if (any && !bad) {
      out.push_back(One(kRx, Name(kRx.name), rx));
      out.push_back(One(kTx, Name(kTx.name), tx));
    }
  }
  return out;
}

std::vector<Desc> RuntimeCollector::Describe() const {
  std::vector<Desc> out;
  for (const Fig& f : kRuntimeFigs) out.push_back({f.name, f.help, {}, {}, {}});
  return out;
}

std::vector<MetricFamily> RuntimeCollector::Collect() const {
  std::vector<MetricFamily> out;
  if (auto status = ReadFile(proc_root_ + "/self/status")) {
    if (auto rest = Line(*status, "Threads:")) {
      auto f = Fields(*rest);
      if (!f.empty()) {
        if (auto n = Number<uint64_t>(f[0])) {
          out.push_back(One(kThreads, kThreads.name, static_cast<double>(*n)));
        }
      }
    }
  }
  // Blocks obtained by mmap are counted apart from the arenas, so hblkhd is added to both figures.
  // With arena 1000, uordblks 600 and hblkhd 200, 800 bytes are in use and 1200 are held. These
  // counters cover the calling process, whatever proc_root_ says.
  struct mallinfo2 mi = mallinfo2();
  out.push_back(One(kHeapInUse, kHeapInUse.name, static_cast<double>(mi.uordblks + mi.hblkhd)));
  out.push_back(One(kHeapHeld, kHeapHeld.name, static_cast<double>(mi.arena + mi.hblkhd)));
  return out;
}

}  // namespace platform::prometheus
