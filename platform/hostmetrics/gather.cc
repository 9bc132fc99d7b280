/*
 * Reads stat and meminfo under a given proc root and turns them into metrics, which InfluxLine
 * writes as text. CpuGatherer::Gather parses running counters, compares them with those kept in
 * last_ from the call before, then replaces last_, so percentages need two successful calls.
 * GatherMem keeps no state and works from a single read. The caller supplies the timestamp; no
 * clock is read here.
 */
#include "platform/hostmetrics/gather.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::hostmetrics {
namespace {

// Reads until end of file rather than asking for a size first, because proc files report a size of
// zero. Only a file that cannot be opened gives an empty optional.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Escape(std::string& out, std::string_view s, bool measurement) {
  for (char c : s) {
    if (c == ',' || c == ' ' || (!measurement && c == '=')) out += '\\';
    out += c;
  }
}

// Without a format argument to_chars writes the shortest text that reads back as the same double,
// whatever the locale. That takes at most 24 characters, so the buffer is large enough.
std::string FormatDouble(double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// The pieces are views into `s`, so the text behind it must outlive them. A run of blanks counts
// as one separator: "cpu  10 20" gives three fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Trailing blanks leave i and j both at the end; without this test they would add an empty
    // field.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string InfluxLine(const Metric& m) {
  std::string out;
  Escape(out, m.measurement, true);
  for (const auto& [k, v] : m.tags) {
    out += ',';
    Escape(out, k, false);
    out += '=';
    Escape(out, v, false);
  }
  // A blank parts the tags from the first field and commas part the fields, as in "mem,host=a
  // total=5i,free=2i 7".
  char sep = ' ';
  for (const auto& f : m.fields) {
    out += sep;
    sep = ',';
    Escape(out, f.key, false);
    out += '=';
    if (auto* d = std::get_if<double>(&f.value)) {
      out += FormatDouble(*d);
    } else {
      out += std::to_string(std::get<int64_t>(f.value)) + "i";
    }
  }
  out += ' ';
  out += std::to_string(m.time_ns);
  out += '\n';
  return out;
}

CpuGatherer::CpuGatherer(CpuInput settings, std::string proc_root, std::string host)
    : settings_(settings), proc_root_(std::move(proc_root)), host_(std::move(host)) {}

// Each error returns before last_ is replaced, so after a failed read the next good one is
// measured against the older counters, over the longer span.
Result<std::vector<Metric>> CpuGatherer::Gather(int64_t time_ns) {
  auto text = ReadFile(proc_root_ + "/stat");
  if (!text) return Fail("read " + proc_root_ + "/stat");
  std::map<std::string, Times> now;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("cpu", 0) != 0) continue;
    auto f = Fields(line);
    // Name and at least user, nice, system, idle; older kernels lack the later columns.
    if (f.size() < 5) return Fail("short cpu line in " + proc_root_ + "/stat");
    // Columns missing from the line stay zero; those past the tenth are ignored.
    uint64_t v[10] = {};
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v[i - 1]);
      // The number must fill the whole field: "12x" stops at the x and is refused.
      if (ec != std::errc() || p != f[i].data() + f[i].size()) {
        return Fail("unreadable cpu line in " + proc_root_ + "/stat");
      }
    }
    std::string name(f[0]);
    // The bare name "cpu" is the sum over the host; single CPUs have a number after it, such as
    // "cpu0".
    if (name == "cpu") {
      if (!settings_.totalcpu) continue;
      name = "cpu-total";
    } else if (!settings_.percpu) {
      continue;
    }
    // The values are placed by position, so the column order of the file and the member order of
    // Times must agree.
    now[name] = Times{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  }
  std::vector<Metric> out;
  for (const auto& [name, t] : now) {
    auto it = last_.find(name);
    // A CPU not seen last time has nothing to be compared with. It is recorded below and can be
    // reported from the next call; on the first call this holds for all of them.
    if (it == last_.end()) continue;
    const Times& p = it->second;
    // Guest time is part of user time, guest nice time part of nice time.
    auto user = [](const Times& x) { return double(x.user) - double(x.guest); };
    // Converted to double before subtracting, since an unsigned difference below zero would wrap
    // to a huge value.
    auto nice = [](const Times& x) { return double(x.nice) - double(x.guest_nice); };
    auto total = [&](const Times& x) {
      return user(x) + double(x.system) + nice(x) + double(x.iowait) + double(x.irq) +
             double(x.softirq) + double(x.steal) + double(x.idle);
    };
    double dt = total(t) - total(p);
    // Counters that stood still would divide by zero, and a total that ran backwards would give
    // senseless shares. The new counters still become the next baseline.
    if (!(dt > 0)) continue;
    // With user going from 100 to 130, idle from 500 to 570 and the rest unchanged, dt is 100,
    // usage_user 30 and usage_idle 70.
    auto pct = [&](double a, double b) { return 100 * (a - b) / dt; };
    Metric m{"cpu", {{"cpu", name}, {"host", host_}}, {}, time_ns};
    m.fields = {
        {"usage_user", pct(user(t), user(p))},
        {"usage_system", pct(double(t.system), double(p.system))},
        {"usage_idle", pct(double(t.idle), double(p.idle))},
        {"usage_nice", pct(nice(t), nice(p))},
        {"usage_iowait", pct(double(t.iowait), double(p.iowait))},
        {"usage_irq", pct(double(t.irq), double(p.irq))},
        {"usage_softirq", pct(double(t.softirq), double(p.softirq))},
        {"usage_steal", pct(double(t.steal), double(p.steal))},
        {"usage_guest", pct(double(t.guest), double(p.guest))},
        {"usage_guest_nice", pct(double(t.guest_nice), double(p.guest_nice))},
    };
    out.push_back(std::move(m));
  }
  // Must come after the loop, which reads both maps by reference. A CPU absent from this read is
  // forgotten.
  last_ = std::move(now);
  return out;
}

Result<Metric> GatherMem(const std::string& proc_root, const std::string& host, int64_t time_ns) {
  auto text = ReadFile(proc_root + "/meminfo");
  if (!text) return Fail("read " + proc_root + "/meminfo");
  std::map<std::string, int64_t, std::less<>> kv;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = Fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), n);
    // A line whose value is not a plain non-negative number is passed over, not treated as an
    // error.
    if (ec != std::errc() || p != f[0].data() + f[0].size() || n < 0) continue;
    // Sizes are stored in bytes, so "2 kB" becomes 2048; values without a unit, such as
    // HugePages_Total, stay counts.
    if (f.size() > 1 && f[1] == "kB") {
      // Tested before multiplying, because signed overflow is undefined.
      if (n > INT64_MAX / 1024) continue;
      n *= 1024;
    }
    kv[line.substr(0, colon)] = n;
  }
  // A name the kernel does not list reads as 0, so the metric has the same fields everywhere.
  auto get = [&](std::string_view k) -> int64_t {
    auto it = kv.find(k);
    return it == kv.end() ? 0 : it->second;
  };
  // A zero total is refused as well, since the percentages divide by it.
  if (!kv.count("MemTotal") || get("MemTotal") == 0) {
    return Fail("no MemTotal in " + proc_root + "/meminfo");
  }
  const int64_t total = get("MemTotal");
  // Without MemAvailable the figure is estimated: free 100, buffers 20 and cached 30 give 150.
  int64_t available = kv.count("MemAvailable") ? get("MemAvailable")
                                               : get("MemFree") + get("Buffers") + get("Cached");
  // With total 1000 and available 250, used is 750 and the percentages are 75 and 25.
  const int64_t used = total - available;
  Metric m{"mem", {{"host", host}}, {}, time_ns};
  m.fields = {
      {"total", total},
      {"available", available},
      {"used", used},
      {"used_percent", 100.0 * double(used) / double(total)},
      {"available_percent", 100.0 * double(available) / double(total)},
      {"active", get("Active")},
      {"buffered", get("Buffers")},
      {"cached", get("Cached")},
      {"commit_limit", get("CommitLimit")},
      {"committed_as", get("Committed_AS")},
      {"dirty", get("Dirty")},
      {"free", get("MemFree")},
      {"high_free", get("HighFree")},
      {"high_total", get("HighTotal")},
      {"huge_pages_free", get("HugePages_Free")},
      {"huge_page_size", get("Hugepagesize")},
      {"huge_pages_total", get("HugePages_Total")},
      {"inactive", get("Inactive")},
      {"low_free", get("LowFree")},
      {"low_total", get("LowTotal")},
      {"mapped", get("Mapped")},
      {"page_tables", get("PageTables")},
      {"shared", get("Shmem")},
      {"slab", get("Slab")},
      {"sreclaimable", get("SReclaimable")},
      {"sunreclaim", get("SUnreclaim")},
      {"swap_cached", get("SwapCached")},
      {"swap_free", get("SwapFree")},
      {"swap_total", get("SwapTotal")},
      {"vmalloc_chunk", get("VmallocChunk")},
      {"vmalloc_total", get("VmallocTotal")},
      {"vmalloc_used", get("VmallocUsed")},
      {"write_back_tmp", get("WritebackTmp")},
      {"write_back", get("Writeback")},
  };
  return m;
}

}  // namespace platform::hostmetrics
