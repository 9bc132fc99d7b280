/*
 * Adds to each record the point where its traffic leaves the network, as custom values in the
 * State handed in by the caller. For flow records the destination next hop is resolved to a
 * device. A port on it is then taken from the record itself or drawn from per-AS packet counts,
 * and that pair is classified. For metric records the measurement id selects rules, and each rule
 * turns an address held as text into an interface. Both steps return success when they have
 * nothing to add, so a missing resolver or an unknown address leaves the record as it was.
 */
#include "pkg/client/enrichment/ultimate_exit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "patricia/address.h"

namespace client::enrichment {
namespace {

// A valid address that is not unspecified, loopback, multicast, link-local or (IPv4) the
// broadcast address; private ranges count.
bool GlobalUnicast4(uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if ((a >> 24) == 127) return false;     // loopback
  if ((a >> 28) == 0xE) return false;     // multicast
  if ((a >> 16) == 0xA9FE) return false;  // 169.254/16
  return true;
}
bool GlobalUnicast6(std::span<const uint8_t> b) {
  // Enrich passes an empty span when there is no IPv6 next hop, so this length check must come
  // before the indexing below.
  if (b.size() != 16) return false;
  bool zero = true;
  for (uint8_t c : b) zero = zero && c == 0;
  if (zero) return false;  // unspecified
  bool loop = b[15] == 1;
  for (int i = 0; i < 15; ++i) loop = loop && b[i] == 0;
  if (loop) return false;                                   // ::1
  if (b[0] == 0xFF) return false;                           // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

// The text value of the last custom entry of `column`, or empty.
std::string ReadStringColumn(const zyflow::BVF& record, uint32_t column) {
  const auto list = record.Custom().ToArray();
  // Walking from the back makes the last entry of the column decide. If that entry is not a string
  // the result is empty, and earlier entries are not tried.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Id() != column) continue;
    const zyflow::CustomValue v = it->Value();
    if (v.Which() != zyflow::CUSTOMVALUE_STRVAL) return "";
    return std::string(v.StrVal());
  }
  return "";
}

}  // namespace

uint64_t _randInt64n(uint64_t n) {
  // Without this check n - 1 would wrap to the largest uint64_t and the draw would span the whole
  // range.
  if (n == 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is shared by all callers and changes its state on each draw, so draws must be
  // serialized.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

UltimateExit::UltimateExit(UltimateExitConfig config) : c_(std::move(config)) {
  // Enrich calls randInt64n without a null check, so the default has to be in place from
  // construction on.
  if (!c_.randInt64n) c_.randInt64n = _randInt64n;
}

platform::Status UltimateExit::Enrich(zyflow::BVF record, State& state) const {
  if (c_.UseUEFromFlow || !state.InterfaceResult.OkIC || c_.UEResolver == nullptr) return {};
  uint32_t v4 = record.Ipv4DstNextHop();
  std::span<const uint8_t> v6 = record.Ipv6DstNextHop();
  std::array<uint8_t, 4> four;
  // A 16-byte next hop that stands for an IPv4 address replaces v4. Clearing v6 then makes the
  // lookup a pure IPv4 one.
  if (v6.size() == 16 && patricia::IPv4Form(v6, &four)) {
    v4 = patricia::NewIPv4AddressFromBytes(four, 32).Address;
    v6 = {};
  }
  // The IPv6 field may also hold a 4-byte address, which is judged by the IPv4 rules but still
  // passed on in v6.
  const bool v6_global = v6.size() == 4
                             ? GlobalUnicast4(patricia::NewIPv4AddressFromBytes(v6, 32).Address)
                             : GlobalUnicast6(v6);
  // One usable next hop is enough. The lookup then receives both values, including the one that
  // did not qualify.
  if (!GlobalUnicast4(v4) && !v6_global) return {};
  const auto [exit_if, found] = c_.UEResolver->LookupInterfaceForIP(v4, v6);
  if (!found) return {};

  // These zeros are written out as they are when a later lookup finds nothing.
  uint32_t ue_device = exit_if.DeviceId, ue_port = 0, net_class = 0, conn_type = 0, market = 0;
  uint32_t flags = 0;
  // Captures by reference, so it classifies whatever ue_port holds at the call. Both branches must
  // settle the port first.
  const auto classify = [&] {
    const interfaces::PortInterfaces p =
        c_.UEResolver->LookupNetClassForDevicePort(ue_device, ue_port, 0);
    if (p.in_ok) {
      net_class = p.in.NetworkBoundary;
      conn_type = p.in.ConnectivityType;
    }
  };
  // The record's own device is the exit, so its output port is the answer and the port of the
  // resolved interface is not used.
  if (ue_device == record.DeviceId()) {
    ue_port = record.OutputPort();
    market = state.SiteMarketID;
    flags = UE_FLAG_DEVICE_ID_SAME | UE_FLAG_SITE_ID_SAME | UE_FLAG_SITE_MARKET_ID_SAME;
    classify();
    common::metrics::MarkOne(c_.EnrichedFlows);
  } else {
    if (auto [site, ok] = c_.UEResolver->LookupSiteIDByDevice(ue_device); ok) {
      // The record's device must have a known site too; two failed lookups do not count as the
      // same site. An equal site also sets the market flag, without comparing markets.
      if (auto [own, own_ok] = c_.UEResolver->LookupSiteIDByDevice(record.DeviceId());
          own_ok && own == site) {
        flags |= UE_FLAG_SITE_ID_SAME | UE_FLAG_SITE_MARKET_ID_SAME;
      }
    }
    if (auto stats = c_.UEResolver->LookupASNStatsForDeviceASN(ue_device, record.DstNextHopAs());
        stats != nullptr) {
      // The candidates, each with its cumulative count as it stood in the full list.
      std::vector<std::pair<const datastore::Interface*, uint64_t>> all, kept;
      // Stops at the shorter of the two lists, because an interface and its count are paired by
      // index.
      for (size_t i = 0; i < stats->Interfaces.size() && i < stats->Pkts.size(); ++i) {
        if (stats->Interfaces[i] != nullptr)
          all.emplace_back(stats->Interfaces[i].get(), stats->Pkts[i]);
      }
      const uint64_t rd = state.InterfaceResult.InputVRFRD;
      // The VRF filter only narrows a real choice: with a single candidate, or no input VRF, the
      // full list stands.
      if (rd != 0 && all.size() >= 2) {
        for (const auto& c : all) {
          if (c.first->VRF.RouteDistinguisher == rd) kept.push_back(c);
        }
      }
      // When no candidate is in the input VRF, the choice falls back to all of them.
      if (kept.empty()) kept = all;
      // An empty list leaves the port at 0.
      if (kept.size() == 1) {
        ue_port = kept.front().first->SNMPId;
      } else if (kept.size() >= 2) {
        // The bound is the last kept cumulative count. With counts 10, 30, 60 and the first
        // filtered out, the draw is still below 60, and a draw of 5 picks the candidate at 30.
        const uint64_t r = c_.randInt64n(kept.back().second);
        // The binary search relies on the cumulative counts never falling along the list.
        auto it = std::lower_bound(kept.begin(), kept.end(), r,
                                   [](const auto& c, uint64_t v) { return c.second < v; });
        // A draw above every count, which a supplied randInt64n may return, takes the last
        // candidate.
        if (it == kept.end()) --it;
        ue_port = it->first->SNMPId;
      }
      common::metrics::MarkOne(c_.EnrichedFlows);
      classify();
    }
    if (auto [m, ok] = c_.UEResolver->LookupSiteMarketByDevice(ue_device); ok) {
      market = m;
      // Market 0 means unknown here, so two zeros do not set the flag.
      if (state.SiteMarketID != 0 && state.SiteMarketID == m) flags |= UE_FLAG_SITE_MARKET_ID_SAME;
    }
  }
  // From here the six values are written together, zeros included; a reader can take any one of
  // them as a sign that an exit device was found.
  state.Customs.Add("ULT_EXIT_DEVICE_ID", ue_device);
  state.Customs.Add("ULT_EXIT_PORT", ue_port);
  state.Customs.Add("ULT_EXIT_NETWORK_BNDRY", net_class);
  state.Customs.Add("ULT_EXIT_CONNECT_TYPE", conn_type);
  state.Customs.Add("ULT_EXIT_SITE_MARKET_ID", market);
  state.Customs.Add("FLOW_FLAGS", flags);
  return {};
}

uint64_t ReadMeasurementID(const zyflow::BVF& record, uint32_t column) {
  const auto list = record.Custom().ToArray();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Id() != column) continue;
    const zyflow::CustomValue v = it->Value();
    if (v.Which() == zyflow::CUSTOMVALUE_UINT64VAL) return v.Uint64Val();
    if (v.Which() == zyflow::CUSTOMVALUE_UINT32VAL) return v.Uint32Val();
    // A last entry of another type gives 0, which Enrich treats like a missing id.
    return 0;
  }
  return 0;
}

TransportAddressEnricher::TransportAddressEnricher(
    std::shared_ptr<const interfaces::InterfaceLookup> resolver, uint32_t zym_measurement_id,
    const common::metrics::TransportAddressEnrichment& metrics)
    : ifc_resolver_(std::move(resolver)), zym_measurement_id_(zym_measurement_id) {
  metrics_.LocalAttempts = metrics.LocalAttempts;
  metrics_.LocalHits = metrics.LocalHits;
  metrics_.RemoteAttempts = metrics.RemoteAttempts;
  metrics_.RemoteHits = metrics.RemoteHits;
}

platform::Status TransportAddressEnricher::Enrich(zyflow::BVF record, State& state) const {
  // Loading once keeps this index alive for the whole loop, even if SetIndex replaces it
  // meanwhile.
  const std::shared_ptr<const EnrichmentIndex> index = index_.load();
  if (index == nullptr || ifc_resolver_ == nullptr) return {};
  const uint64_t measurement = ReadMeasurementID(record, zym_measurement_id_);
  if (measurement == 0) return {};
  auto rules = index->rules.find(measurement);
  if (rules == index->rules.end()) return {};
  for (const EnrichmentRule& rule : rules->second) {
    const std::string text = ReadStringColumn(record, rule.columnID);
    if (text.empty()) continue;
    std::array<uint8_t, 16> b{};
    std::span<const uint8_t> addr;
    if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
      addr = std::span(b.data(), 4);
    } else if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
      addr = std::span(b.data(), 16);
    } else {
      // Text that is no address is skipped before the meters, so it does not count as an attempt.
      continue;
    }
    if (rule.enrichmentType == enrichmentLocalAddress) {
      common::metrics::MarkOne(metrics_.LocalAttempts);
      const auto [iface, ok] = ifc_resolver_->LookupInterfaceByExactIP(addr);
      // A local address must belong to the device that sent the record. The remote branch has no
      // such condition.
      if (!ok || iface.DeviceId != record.DeviceId()) continue;
      common::metrics::MarkOne(metrics_.LocalHits);
      // The record is a handle passed by value, so this changes the caller's record.
      record.SetInputPort(iface.SNMPId);
      state.Customs.Add("src_network_bndry", iface.NetworkBoundary);
      state.Customs.Add("src_connect_type", iface.ConnectivityType);
    } else if (rule.enrichmentType == enrichmentRemoteAddress) {
      common::metrics::MarkOne(metrics_.RemoteAttempts);
      const auto [iface, ok] = ifc_resolver_->LookupInterfaceByExactIP(addr);
      if (!ok) continue;
      common::metrics::MarkOne(metrics_.RemoteHits);
      state.Customs.Add("ULT_EXIT_PORT", iface.SNMPId);
      state.Customs.Add("ULT_EXIT_DEVICE_ID", iface.DeviceId);
      state.Customs.Add("ULT_EXIT_NETWORK_BNDRY", iface.NetworkBoundary);
      state.Customs.Add("ULT_EXIT_CONNECT_TYPE", iface.ConnectivityType);
    }
  }
  return {};
}

}  // namespace client::enrichment
