/*
 * Turns the client's queue lengths, drop counters and meters into the plain text served on its
 * health port, and answers the commands sent there. Data goes one way: DeviceStatusFromMeters
 * reads the meters into plain numbers, the caller puts these in a ClientStatus, and statusToString
 * prints it without touching a meter again. StatusReply and CommandReply form the outer layer,
 * where an exception from a callback or from the formatting becomes reply text. Nothing is kept
 * between calls.
 */
#include "pkg/zyproxy_client/status.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "kit/legacy/healthcheck/healthcheck.h"
#include "pkg/common/proxyclient/proxyclient.h"

namespace zyproxy_client {

namespace {

// A null meter reads as 0, so a device that lacks some meters still gets its full set of lines.
double Rate1(const common::metrics::MeterPtr& m) { return m ? m->Rate1() : 0; }
double Rate15(const common::metrics::MeterPtr& m) { return m ? m->Rate15() : 0; }

MetricRates RatesOf(const common::metrics::MeterPtr& total, const common::metrics::MeterPtr& pkts) {
  return MetricRates{.Rate1M = Rate1(total),
                     .PktsRate1M = Rate1(pkts),
                     .Rate15M = Rate15(total),
                     .PktsRate15M = Rate15(pkts)};
}

// Rounds half away from zero, to the millisecond.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Division truncates toward zero and the remainder takes the sign of `d`, so each sign needs its
  // own test below. 2,500,500,000 ns gives q = 2500 and r = 500,000, which rounds to 2501 ms;
  // -1,500,000 ns gives q = -1 and r = -500,000, which rounds to -2 ms.
  const int64_t ms = nanoseconds(milliseconds(1)).count();
  const int64_t n = d.count();
  const int64_t q = n / ms;
  const int64_t r = n % ms;
  int64_t rounded = q;
  if (r >= ms / 2) ++rounded;
  if (r <= -ms / 2) --rounded;
  return std::chrono::duration_cast<nanoseconds>(milliseconds(rounded));
}

std::string FaultReply(std::string_view what) {
  return fmt::format("HC: recover from panic: {}\n", what);
}

}  // namespace

common::dto::JSONTime LocalJSONTime(std::chrono::system_clock::time_point t) {
  // Whole seconds are enough to look up the zone's offset; the fraction survives because the
  // returned time is taken from `t` itself.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  std::chrono::seconds offset{0};
  // The offset is the one in force at `t`, daylight saving included, not the one in force now. If
  // the conversion fails it stays 0.
  if (localtime_r(&secs, &local) != nullptr) offset = std::chrono::seconds(local.tm_gmtoff);
  return common::dto::JSONTime{.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                               .offset = offset};
}

DeviceStatus DeviceStatusFromMeters(DeviceInfo device,
                                    const common::metrics::ClientDeviceMetrics& metrics,
                                    std::chrono::system_clock::time_point last_seen,
                                    std::chrono::system_clock::time_point now,
                                    std::string enrichment_status) {
  DeviceStatus s;
  s.Device = std::move(device);
  s.UDPMetrics = RatesOf(metrics.UDPTotal, metrics.UDPPkts);
  s.HTTPMetrics = RatesOf(metrics.HTTPTotal, metrics.HTTPPkts);
  s.OtherPacketMetrics = {.PktsRate1M = Rate1(metrics.OtherPkts),
                          .PktsRate15M = Rate15(metrics.OtherPkts)};
  // This meter is dereferenced directly rather than through Rate1 and Rate15, so it needs its own
  // null check; without it OutputMetrics keeps its zeros.
  if (metrics.TotalFlowsOut) {
    s.OutputMetrics = {.Rate1M = metrics.TotalFlowsOut->Rate1(),
                       .Rate15M = metrics.TotalFlowsOut->Rate15()};
  }
  s.LastSeenTime = LocalJSONTime(last_seen);
  // Both times come from the system clock, which can be set back, so the difference may be
  // negative; the rounding treats both signs alike.
  s.LastSeenDuration = {RoundToMillisecond(now - last_seen)};
  s.EnrichmentStatus = std::move(enrichment_status);
  return s;
}

SystemInfo CurrentSystemInfo() {
  SystemInfo info;
  // getenv gives null for an unset variable, and a std::string must not be assigned from null.
  if (const char* addr = std::getenv("PPROF_BIND_ADDR")) info.PprofBindAddr = addr;
  info.MemoryMB = kit::legacy::healthcheck::GetMemStats();
  return info;
}

// TextOfOneDevice in status_test.cc compares this text character for character, so a change of
// wording, spacing or line order here needs the same change there.
std::string statusToString(const ClientStatus& status) {
  std::string out(kit::legacy::healthcheck::GOOD);
  out += "\nConnected\n";
  fmt::format_to(std::back_inserter(out), "\nSending To: {}\n\n", status.Destination);
  const PipelineBuffers& b = status.Buffers;
  fmt::format_to(std::back_inserter(out), "* UdpRaw: {} Parsed: {} Packer: {} HTTP: {}\n", b.UdpRaw,
                 b.Parsed, b.Packer, b.HTTP);
  fmt::format_to(std::back_inserter(out), "* UdpDrops: {}\n", status.UdpDrops);
  fmt::format_to(std::back_inserter(out), "* UdpReadPauses: {} DroppedDuringPauses: {}\n",
                 status.UdpReadPauses, status.UdpDropsDuringPauses);
  fmt::format_to(std::back_inserter(out), "* HttpBytesDrops: {}\n", status.HttpBytesDrops);
  const size_t n = status.Devices.size();
  for (size_t i = 0; i < n; ++i) {
    const DeviceStatus& d = status.Devices[i];
    auto w = std::back_inserter(out);
    // The name goes between the two ids, unlike the field order of DeviceInfo: {100, 110,
    // "edge-1"} prints as 100:edge-1:110.
    fmt::format_to(w, "+ Device {} of {}: {}:{}:{}\n", i + 1, n, d.Device.CompanyId, d.Device.Name,
                   d.Device.DeviceId);
    fmt::format_to(w, "* UDP  Rate1: {:.2f}. Rate15: {:.2f}\n", d.UDPMetrics.Rate1M,
                   d.UDPMetrics.Rate15M);
    fmt::format_to(w, "* UDP  Pkts1: {:.2f}. Pkts15: {:.2f}\n", d.UDPMetrics.PktsRate1M,
                   d.UDPMetrics.PktsRate15M);
    fmt::format_to(w, "* HTTP Rate1: {:.2f}. Rate15: {:.2f}\n", d.HTTPMetrics.Rate1M,
                   d.HTTPMetrics.Rate15M);
    fmt::format_to(w, "* HTTP Pkts1: {:.2f}. Pkts15: {:.2f}\n", d.HTTPMetrics.PktsRate1M,
                   d.HTTPMetrics.PktsRate15M);
    fmt::format_to(w, "* OTHER Pkts1: {:.2f}. Pkts15: {:.2f}\n", d.OtherPacketMetrics.PktsRate1M,
                   d.OtherPacketMetrics.PktsRate15M);
    fmt::format_to(w, "* Rate1Out: {:.2f}. Rate15Out: {:.2f}\n", d.OutputMetrics.Rate1M,
                   d.OutputMetrics.Rate15M);
    fmt::format_to(w, "* Last Seen Pkts: {}\n", d.LastSeenTime.String());
    // No line end is added, so a non-empty status without its own would run into the next line; an
    // empty one leaves no blank line.
    out += d.EnrichmentStatus;
  }
  // Presence decides, not the counts: a receiver that has dropped nothing still prints its line
  // with zeros.
  if (const auto& e = status.ExpoDrops) {
    fmt::format_to(std::back_inserter(out), "* ExpoDrops: QueueFull: {} OverBudget: {}\n",
                   e->QueueFull, e->OverBudget);
  }
  fmt::format_to(std::back_inserter(out), "* PPROF_BIND_ADDR: {}\n", status.System.PprofBindAddr);
  fmt::format_to(std::back_inserter(out), "* Runtime Memory MB: {}\n", status.System.MemoryMB);
  fmt::format_to(std::back_inserter(out), "\n{}\n", status.Version);
  return out;
}

std::string StatusReply(const std::function<ClientStatus()>& build) {
  try {
    // Building and rendering both happen inside the try, so the caller gets either the whole text
    // or the fault reply, never a part of the text.
    return statusToString(build());
  } catch (const std::exception& e) {
    return FaultReply(e.what());
  } catch (...) {
    // What is thrown need not derive from std::exception, and then there is no message to quote.
    return FaultReply("unknown fault");
  }
}

std::string CommandReply(std::string_view command, const std::function<int64_t()>& flows_out) {
  try {
    // Without a space, find gives npos and substr takes the whole command. A leading space makes
    // the first word empty, so it matches nothing.
    const std::string_view first = command.substr(0, command.find(' '));
    // The callback runs only for the matching command, so an unknown one costs no meter read and
    // cannot fail through it. The whole command is passed on below because the reply to an unknown
    // one quotes all of it.
    const int64_t n = first == common::proxyclient::kTotalFlowsOutCommand ? flows_out() : 0;
    return common::proxyclient::FlowsOutCommandReply(command, n);
  } catch (const std::exception& e) {
    return FaultReply(e.what());
  } catch (...) {
    return FaultReply("unknown fault");
  }
}

}  // namespace zyproxy_client
