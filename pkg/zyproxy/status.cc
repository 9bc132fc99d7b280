// The proxy's status text and its periodic health and process logs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>

#include "kit/v1/version/version.h"
#include "pkg/util/redact.h"
#include "pkg/zyproxy/proxy.h"
#include "platform/gotext/duration.h"

namespace zyproxy {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// A caller-supplied tick wins and the period is then unused for waiting. Otherwise the wait is
// built from the period, which duration_cast truncates to whole milliseconds, so 2.5 ms becomes 2
// ms.
util::logged_wg::TickWait OrEvery(util::logged_wg::TickWait tick, std::chrono::nanoseconds period) {
  if (tick) return tick;
  return util::logged_wg::EveryPeriod(
      std::chrono::duration_cast<std::chrono::milliseconds>(period));
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm rather than the static one gmtime shares between threads. It
  // yields UTC, which is what makes the literal "+0000 UTC" in the format true.
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

}  // namespace

StatusList ConnectedList(const ZyproxyForwarder& fwdr) {
  StatusList list;
  // The call also fills list.total. Readers of a StatusList take total as the full count and
  // entries as the part that is listed, so the two may differ.
  list.entries = fwdr.GetSendersForHealthcheck(kStatusListMax, list.total);
  return list;
}

StatusList UnregisteredList(const ZyproxyForwarder& fwdr) {
  StatusList list;
  list.entries = fwdr.GetRecentFails(kStatusListMax, list.total);
  return list;
}

// With both totals at zero the result is "GOOD", a blank line, "0 Connected Devices", a blank
// line, "0 Unregistered Devices" and a closing blank line.
std::string StatusText(const StatusList& connected, const StatusList& unregistered) {
  std::string out = "GOOD\n";
  bool first = true;
  for (const auto& [name, list] :
       {std::pair<const char*, const StatusList*>{"Connected", &connected},
        {"Unregistered", &unregistered}}) {
    // Only the first section needs a blank line put before it; each section ends with its own,
    // which separates it from what follows.
    if (first) out += "\n";
    out += fmt::format("{} {} Devices\n", list->total, name);
    first = false;
    // A list with no entries but a nonzero total does not stop here: it goes on to print the "more
    // not listed" line.
    if (list->entries.empty() && list->total == 0) {
      out += "\n";
      continue;
    }
    out += Joined(list->entries);
    // The sizes are unsigned, so this test also keeps the subtraction from wrapping. A total of
    // 120 with 100 entries gives "... 20 more not listed".
    if (list->total > list->entries.size()) {
      if (!list->entries.empty()) out += "\n";
      out += fmt::format("... {} more not listed", list->total - list->entries.size());
    }
    out += "\n\n";
  }
  return out;
}

// The headline comes from QueueDrops and the device lines from a separate, earlier call, so the
// lines need not add up to it: devices may be left out, and drops may be counted in between.
std::string QueueDropsText(const ZyproxyForwarder& fwdr) {
  size_t devices = 0;
  const auto largest = fwdr.QueueDropsByDevice(kStatusListMax, devices);
  std::string out = fmt::format("{} Datagrams Dropped At Full Sender Queues\n", fwdr.QueueDrops());
  for (const auto& d : largest) out += fmt::format("* {}: {}\n", d.name, d.total);
  if (devices > largest.size()) {
    out += fmt::format("... {} more not listed\n", devices - largest.size());
  }
  return out;
}

// Without a listener the flow socket lines are still printed, from a value-initialized UdpDrops,
// so the layout of the text stays the same.
std::string ZyproxyProxy::GetStatus() const {
  // Then what the kernel dropped at the flow socket, with the pauses its reader took and what was
  // dropped during them (a pause that let the buffer overflow, not a reader that fell behind),
  // the memory blocks its reader had to map itself (its reserve used up), and what the senders'
  // queues refused: datagrams that no list counts.
  const ZyproxyListener::UdpDrops drops =
      listener_ ? listener_->GetUdpDrops() : ZyproxyListener::UdpDrops{};
  return StatusText(ConnectedList(*fwdr_), UnregisteredList(*fwdr_)) +
         fmt::format(
             "{} Datagrams Dropped At The Flow Socket\n"
             "{} Pauses Of The Flow Socket's Reader, {} Datagrams Dropped During Them\n"
             "{} Memory Blocks The Flow Socket's Reader Mapped Itself, Its Reserve Used Up\n",
             drops.flow, drops.flow_pauses, drops.flow_during_pauses, drops.flow_blocks_mapped) +
         QueueDropsText(*fwdr_);
}

// Three connected and 120 unregistered devices, 100 of them listed, give the message "3 connected,
// 120 unregistered (20 not listed)". The integer fields carry the totals, not the lengths of the
// joined lists.
void logStatusLists(const StatusList& connected, const StatusList& unregistered, const Logger& l) {
  // The counts lead: a long list is cut by the logger, never they.
  std::string msg;
  for (const auto& [name, list] :
       {std::pair<const char*, const StatusList*>{"connected", &connected},
        {"unregistered", &unregistered}}) {
    if (!msg.empty()) msg += ", ";
    msg += fmt::format("{} {}", list->total, name);
    if (list->total > list->entries.size()) {
      msg += fmt::format(" ({} not listed)", list->total - list->entries.size());
    }
  }
  l.Info()
      .Str("prefix", "[HC]")
      .Int("connected", static_cast<int64_t>(connected.total))
      .Int("unregistered", static_cast<int64_t>(unregistered.total))
      .Str("connected_list", fmt::format("{}", fmt::join(connected.entries, "; ")))
      .Str("unregistered_list", fmt::format("{}", fmt::join(unregistered.entries, "; ")))
      .Msg(msg);
}

void logStatuses(const ZyproxyForwarder& fwdr, const Logger& l) {
  logStatusLists(ConnectedList(fwdr), UnregisteredList(fwdr), l);
}

// Runs on the calling thread and returns only once tick returns false. The body comes before the
// first wait, so the statuses are logged at least once, even if a stop was already requested.
void ZyproxyProxy::StartHCLogTicker(std::stop_token ctx, std::chrono::nanoseconds period,
                                    util::logged_wg::TickWait tick) {
  tick = OrEvery(std::move(tick), period);
  l_.Info()
      .Str("prefix", "[HC]")
      .Msg("started HC logging every " + platform::gotext::FormatDuration(period));
  do {
    logStatuses(*fwdr_, l_);
  } while (tick(ctx));
  l_.Info().Str("prefix", "[HC]").Msg("stopped HC logging");
}

void ZyproxyProxy::StartProcessLogTicker(std::stop_token ctx,
                                         const std::vector<std::string>& cliArgs,
                                         const std::vector<std::string>& redactFlags,
                                         std::chrono::nanoseconds period,
                                         util::logged_wg::TickWait tick) {
  tick = OrEvery(std::move(tick), period);
  l_.Info()
      .Str("prefix", "[HC]")
      .Msg("logging flags and build version every " + platform::gotext::FormatDuration(period));
  // The wall clock gives the start time to show; the steady clock measures uptime, so adjusting
  // the system time cannot make uptime jump or go negative.
  const auto start_wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  std::string cmdline;
  // Only the sanitized arguments reach the log, and they are prepared once, since they don't
  // change between ticks. They are joined by plain spaces without quoting, so an argument that
  // contains a space looks like two.
  for (const auto& a : sanitize(cliArgs, redactFlags)) {
    if (!cmdline.empty()) cmdline += " ";
    cmdline += a;
  }
  const std::string build = kit::v1::version::NewBuildInfo().String();
  do {
    l_.Info().Str("prefix", "[HC][flags]").Msg(cmdline);
    l_.Info().Str("prefix", "[HC][build]").Msg(build);
    const auto up = std::chrono::steady_clock::now() - start;
    l_.Info()
        .Str("prefix", "[HC][uptime]")
        .Int("start",
             std::chrono::duration_cast<std::chrono::milliseconds>(start_wall.time_since_epoch())
                 .count())
        .Str("utc_start", UtcText(start_wall))
        .Dur("uptime_ms", up)
        .Str("uptime", platform::gotext::FormatDuration(up))
        .Msg("");
  } while (tick(ctx));
  l_.Info().Str("prefix", "[HC]").Msg("stopped logging flags and build version");
}

// Returns exactly one element per argument, in order. With "token" as a flag to redact,
// "--token=abc" becomes "-token=" plus the mask, while "--token", "abc" keeps the flag and masks
// the second element.
std::vector<std::string> sanitize(const std::vector<std::string>& cliArgs,
                                  const std::vector<std::string>& redactFlags) {
  std::vector<std::string> out;
  out.reserve(cliArgs.size());
  for (size_t i = 0; i < cliArgs.size(); ++i) {
    const std::string& arg = cliArgs[i];
    bool done = false;
    for (const auto& name : redactFlags) {
      const std::string needle = "-" + name + "=";
      // The needle may sit anywhere in the argument, which is how one dash covers the "--" form
      // too. The whole argument is replaced, so text before the needle is lost as well.
      if (arg.find(needle) != std::string::npos) {
        out.push_back(needle + util::kSecretMask);
        done = true;
        break;
      }
    }
    if (done) continue;
    if (i > 0) {
      // The previous argument is read from the input, not from the output, so earlier masking
      // cannot hide a flag name. The name must match in full, and whatever follows it is masked,
      // even if it looks like another flag.
      const std::string& prev = cliArgs[i - 1];
      for (const auto& name : redactFlags) {
        if (prev == "-" + name || prev == "--" + name) {
          out.emplace_back(util::kSecretMask);
          done = true;
          break;
        }
      }
    }
    if (done) continue;
    // Arguments tied to no listed flag still pass through HideUrlUserinfo, as a URL can carry
    // credentials itself.
    out.push_back(util::HideUrlUserinfo(arg));
  }
  return out;
}

// sanitize puts the dashes on itself, so names in a list passed to it must be bare.
std::vector<std::string> DefaultRedactFlags() { return util::SecretFlags(); }

}  // namespace zyproxy
