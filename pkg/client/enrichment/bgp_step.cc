/*
 * Adds routing data to flow records. Enrich applies the default AS rule outside agents, reads the
 * route distinguishers of the record's input and output interfaces and passes them to doEnrich,
 * which calls enrichDir for the source and then for the destination. There the configured strategy
 * decides which route tables are asked and in what order, and a hit goes through writeRoute into
 * record fields and custom columns. NewBGP sets the strategy, column ids and config before records
 * arrive, and Enrich changes none of them. A missing route is counted on the meters and is not an
 * error.
 */
#include "pkg/client/enrichment/bgp_step.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "patricia/address.h"

namespace client::enrichment {
namespace {

using common::bgp::BGP;
using common::bgp::Found;
using common::metrics::MeterPtr;

// Texts are compared exactly, so case matters. The empty text has its own entry, which lets an
// unset option mean auto without the warning.
constexpr std::pair<std::string_view, bgpLookupStrategy> kStrategies[] = {
    {"auto", BGP_LOOKUP_AUTO},
    {"", BGP_LOOKUP_AUTO},
    {"global_only", BGP_LOOKUP_GLOBAL_ONLY},
    {"vrf_only", BGP_LOOKUP_VRF_ONLY},
    {"lu_only", BGP_LOOKUP_LU_ONLY},
    {"global_fallback", BGP_LOOKUP_GLOBAL_FALLBACK},
    {"lu_global_fallback", BGP_LOOKUP_LU_GLOBAL_FALLBACK},
    {"bidir_global", BGP_LOOKUP_BIDIR_GLOBAL},
    {"bidir_lu_global", BGP_LOOKUP_BIDIR_LU_GLOBAL},
};

// Tells whether an address is all zeros. A 16-byte address with an IPv4 form is judged by its four
// IPv4 bytes, so the bytes of the mapping prefix do not make it look specified. Lengths other than
// 4 and 16, the empty address included, give false and go on to the lookup.
bool Unspecified(std::span<const uint8_t> a) {
  if (a.size() != 4 && a.size() != 16) return false;
  // Declared outside the branch because the span may end up pointing into it for the loop below.
  std::array<uint8_t, 4> four;
  if (a.size() == 16 && patricia::IPv4Form(a, &four)) a = four;
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

uint32_t BigEndian32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

bgpLookupStrategy parseLookupStrategy(const Logger& l, const std::string& text) {
  for (const auto& [name, value] : kStrategies) {
    if (name == text) return value;
  }
  l.Warn().Msg(fmt::format("Unrecognized bgp_lookup_strategy {}, using auto instead", text));
  return BGP_LOOKUP_AUTO;
}

std::shared_ptr<BGPEnrichmentStep> NewBGP(const Logger& l,
                                          std::shared_ptr<const customs::CustomColumn> columns,
                                          std::shared_ptr<const interfaces::InterfaceLookup> ifc,
                                          BGPConfig config) {
  // The constructor is private and NewBGP is a friend, so the object is made with new here;
  // make_shared could not reach the constructor.
  std::shared_ptr<BGPEnrichmentStep> s(new BGPEnrichmentStep());
  s->l_ = l;
  s->asn_from_flow_ = common::metrics::NewLogOnceLogger(
      "client_", "ASNFromFlow" + config.MetricsTags, l, common::metrics::LogLevel::kInfo);
  s->ifc_resolver_ = std::move(ifc);
  s->strategy_ = parseLookupStrategy(l, config.LookupStrategy);
  // Shows the configured text beside the value chosen, so a text that fell back to auto appears
  // with (0).
  l.Info().Msg(fmt::format("Using lookup strategy: {} ({})", config.LookupStrategy,
                           static_cast<int>(s->strategy_)));
  // With an empty catalogue the lookups below leave the column ids unset, and the writers then
  // skip those columns.
  if (columns == nullptr) columns = customs::NewCustomColumn({});
  const auto col = [&](std::string_view name) { return columns->LookupColumn(std::string(name)); };
  // Filled by position: the order must match the declaration in Columns. The members share one
  // type, so two swapped entries would still compile and send values to the wrong column.
  s->cols_ = {col("DST_SR_SID"),
              col("dst_rpki"),
              col("src_bgp_origin"),
              col("dst_bgp_origin"),
              col("src_bgp_ext_community"),
              col("dst_bgp_ext_community"),
              col("src_bgp_large_community"),
              col("dst_bgp_large_community"),
              col("src_aspath_noprepend"),
              col("dst_aspath_noprepend"),
              col("src_secondhop_asn_noprepend"),
              col("dst_secondhop_asn_noprepend"),
              col("src_thirdhop_asn_noprepend"),
              col("dst_thirdhop_asn_noprepend")};
  // Moved last, since the tags and the strategy text are read from config above.
  s->c_ = std::move(config);
  return s;
}

BGPEnrichmentStep::~BGPEnrichmentStep() { common::metrics::Unregister(asn_from_flow_); }

// The default AS rule runs before the lookups so that a route found later overwrites the zeros it
// sets. The result is success even when neither side has a route.
platform::Status BGPEnrichmentStep::Enrich(zyflow::BVF record, State& state) const {
  if (!c_.IsAgent) setDefaultAS(record);
  if (c_.IPv4Session == nullptr && c_.IPv6Session == nullptr) return {};
  // 0 stands for no VRF. It stays 0 without a resolver or when the port lookup fails, and
  // enrichDir then does no VRF lookup for it.
  uint64_t in_vrf = 0, out_vrf = 0;
  if (ifc_resolver_ != nullptr) {
    const interfaces::PortInterfaces p = ifc_resolver_->LookupNetClassForDevicePort(
        record.DeviceId(), record.InputPort(), record.OutputPort());
    if (p.in_ok) in_vrf = p.in.VRF.RouteDistinguisher;
    if (p.out_ok) out_vrf = p.out.VRF.RouteDistinguisher;
  }
  doEnrich(record, state.Customs, in_vrf, out_vrf);
  return {};
}

// A record with an AS path on either side is left alone. Otherwise both AS numbers are reset,
// unless UseASNFromFlow is set, there is no session and at least one number is nonzero: source
// 65001 with destination 0 is kept, but is zeroed once a session exists.
void BGPEnrichmentStep::setDefaultAS(zyflow::BVF& record) const {
  if (!record.SrcBgpAsPath().empty() || !record.DstBgpAsPath().empty()) return;
  if (c_.UseASNFromFlow && c_.IPv4Session == nullptr && c_.IPv6Session == nullptr &&
      (record.SrcAs() != 0 || record.DstAs() != 0)) {
    asn_from_flow_->LogOnceAndUpdateMetric("UseASNFromFlow. src: {}, dst: {}", record.SrcAs(),
                                           record.DstAs());
    return;
  }
  record.SetSrcAs(DEFAULT_ASN);
  record.SetDstAs(DEFAULT_ASN);
}

bool BGPEnrichmentStep::doEnrich(zyflow::BVF& record, customs::Updates& u, uint64_t in_vrf,
                                 uint64_t out_vrf) const {
  const common::metrics::BGPEnrichment& m = *c_.Metrics;
  // One nonzero IPv4 address makes the whole record IPv4; the IPv6 fields are read only when both
  // IPv4 addresses are 0.
  const uint32_t src4 = record.Ipv4SrcAddr(), dst4 = record.Ipv4DstAddr();
  // The spans src and dst point into these arrays, which must therefore live as long as both
  // enrichDir calls.
  std::array<uint8_t, 4> s4{}, d4{};
  std::span<const uint8_t> src, dst;
  bool is6 = false;
  if (src4 != 0 || dst4 != 0) {
    s4 = {static_cast<uint8_t>(src4 >> 24), static_cast<uint8_t>(src4 >> 16),
          static_cast<uint8_t>(src4 >> 8), static_cast<uint8_t>(src4)};
    d4 = {static_cast<uint8_t>(dst4 >> 24), static_cast<uint8_t>(dst4 >> 16),
          static_cast<uint8_t>(dst4 >> 8), static_cast<uint8_t>(dst4)};
    src = s4;
    dst = d4;
  } else {
    src = record.Ipv6SrcAddr();
    dst = record.Ipv6DstAddr();
    // Returns before the meters, so a record without addresses counts neither as a lookup nor as a
    // missing route.
    if (src.empty() && dst.empty()) return false;
    is6 = true;
  }
  // The distinguishers are crossed: the source is looked up first in the output interface's VRF,
  // the destination in the input interface's. With input 100 and output 200 the source gets 200 as
  // pri_rd and 100 as sec_rd.
  const bool src_match = enrichDir(record, u, src, out_vrf, in_vrf, is6, Dir::kSrc);
  if (!src_match) common::metrics::MarkOne(is6 ? m.NoRoute6 : m.NoRoute);
  const bool dst_match = enrichDir(record, u, dst, in_vrf, out_vrf, is6, Dir::kDst);
  if (!dst_match) common::metrics::MarkOne(is6 ? m.NoRoute6 : m.NoRoute);
  return src_match || dst_match;
}

bool BGPEnrichmentStep::enrichDir(zyflow::BVF& record, customs::Updates& u,
                                  std::span<const uint8_t> address, uint64_t pri_rd,
                                  uint64_t sec_rd, bool is6, Dir dir) const {
  const common::metrics::BGPEnrichment& m = *c_.Metrics;
  // Marked once per direction, however many tables the strategy goes through.
  common::metrics::MarkOne(is6 ? m.Lookups6 : m.Lookups);
  if (Unspecified(address)) return false;
  // The record's address family picks the primary session. One of the two may be null and is still
  // handed to the static lookup functions.
  const BGP* primary = is6 ? c_.IPv6Session.get() : c_.IPv4Session.get();
  const BGP* secondary = is6 ? c_.IPv4Session.get() : c_.IPv6Session.get();

  // Each table lookup tries the primary session, then the secondary.
  const auto lookup = [&](auto&& find) -> std::pair<Found, const BGP*> {
    // Both sessions are asked for one table before the strategy moves to the next table, so a VRF
    // route in the secondary session wins over a global route in the primary.
    for (const BGP* s : {primary, secondary}) {
      Found f = find(s);
      if (f.found) return {std::move(f), s};
    }
    return {Found{}, nullptr};
  };
  const auto apply = [&](std::pair<Found, const BGP*> hit, bool lu) {
    const Found& f = hit.first;
    const common::bgp::RpkiCheck rpki =
        BGP::LookupRPKI(hit.second, f.route, f.network, static_cast<uint8_t>(f.length), f.cidr);
    // Both directions write the same label column, source first, so the source's label remains
    // when only the source matches.
    if (lu && cols_.srSID && *cols_.srSID != 0) u.AddId(*cols_.srSID, f.label);
    writeRoute(record, u, f, rpki, is6, dir);
  };
  const auto vrf = [&](uint64_t rd) {
    if (rd == 0) return false;
    auto hit = lookup([&](const BGP* s) { return BGP::LookupVRF(s, address, rd); });
    if (!hit.first.found) return false;
    apply(std::move(hit), false);
    return true;
  };
  const auto global = [&] {
    auto hit = lookup([&](const BGP* s) { return BGP::LookupGlobal(s, address); });
    if (!hit.first.found) return false;
    apply(std::move(hit), false);
    return true;
  };
  const auto lu = [&] {
    auto hit = lookup([&](const BGP* s) { return BGP::LookupLU(s, address); });
    if (!hit.first.found) return false;
    apply(std::move(hit), true);
    return true;
  };
  const MeterPtr& vrf_meter = is6 ? m.VrfMatches6 : m.VrfMatches;
  const MeterPtr& lu_meter = is6 ? m.LuMatches6 : m.LuMatches;
  const MeterPtr& uni_meter = is6 ? m.UnicastMatches6 : m.UnicastMatches;
  // Runs one lookup and marks its table's meter when it matched.
  const auto decide = [&](bool matched, const MeterPtr& meter) {
    if (matched) common::metrics::MarkOne(meter);
    return matched;
  };
  switch (strategy_) {
    // With a VRF on the interface there is no fallback: if the VRF lacks the route, the global
    // table is not asked.
    case BGP_LOOKUP_AUTO:
      if (pri_rd != 0) return decide(vrf(pri_rd), vrf_meter);
      return decide(global(), uni_meter);
    case BGP_LOOKUP_GLOBAL_ONLY:
      return decide(global(), uni_meter);
    case BGP_LOOKUP_VRF_ONLY:
      return decide(vrf(pri_rd), vrf_meter);
    case BGP_LOOKUP_LU_ONLY:
      return decide(lu(), lu_meter);
    case BGP_LOOKUP_GLOBAL_FALLBACK:
      // The || stops at the first match. This matters because a matching lookup also writes the
      // record, and a later one would overwrite it.
      return decide(vrf(pri_rd), vrf_meter) || decide(global(), uni_meter);
    case BGP_LOOKUP_LU_GLOBAL_FALLBACK:
      return decide(vrf(pri_rd), vrf_meter) || decide(lu(), lu_meter) ||
             decide(global(), uni_meter);
    // With a primary VRF, the global table is asked only if there is no secondary VRF; when both
    // exist and both miss, the direction has no route. Without a primary VRF, the global table
    // comes before the secondary VRF.
    case BGP_LOOKUP_BIDIR_GLOBAL:
      if (pri_rd != 0) {
        if (decide(vrf(pri_rd), vrf_meter)) return true;
        if (sec_rd != 0) return decide(vrf(sec_rd), vrf_meter);
        return decide(global(), uni_meter);
      }
      return decide(global(), uni_meter) || decide(vrf(sec_rd), vrf_meter);
    case BGP_LOOKUP_BIDIR_LU_GLOBAL:
      if (pri_rd != 0) {
        if (decide(vrf(pri_rd), vrf_meter)) return true;
        if (sec_rd != 0) return decide(vrf(sec_rd), vrf_meter);
        return decide(lu(), lu_meter) || decide(global(), uni_meter);
      }
      return decide(lu(), lu_meter) || decide(global(), uni_meter) ||
             decide(vrf(sec_rd), vrf_meter);
  }
  // Reached when strategy_ holds none of the values above. doEnrich then also marks the direction
  // as having no route.
  common::metrics::MarkOne(m.Errors);
  return false;
}

void BGPEnrichmentStep::writeRoute(zyflow::BVF& record, customs::Updates& u, const Found& f,
                                   common::bgp::RpkiCheck rpki, bool is6, Dir dir) const {
  const common::bgp::BGPRoute& r = f.route;
  const bool src = dir == Dir::kSrc;
  const auto str = [&](const std::optional<uint32_t>& col, const std::string& v) {
    // A column that is absent from the catalogue or has id 0 is skipped silently.
    if (col && *col != 0) u.AddId(*col, v);
  };
  const auto u32 = [&](const std::optional<uint32_t>& col, uint32_t v) {
    if (col && *col != 0) u.AddId(*col, v);
  };
  std::array<uint8_t, 4> four;
  const bool hop4 = patricia::IPv4Form(r.NextHop, &four);
  // A network is used for an IPv4 record only when it is stored in four bytes, whereas the next
  // hop may also be a 16-byte address with an IPv4 form. If either test fails, that field keeps
  // its earlier value.
  const bool net4 = f.network.size() == 4;
  if (src) {
    record.SetSrcBgpCommunity(r.Community);
    if (!is6 && hop4) record.SetIpv4SrcNextHop(BigEndian32(four));
    if (is6) record.SetIpv6SrcNextHop(r.NextHop);
    record.SetSrcBgpAsPath(r.ASPath.String);
    record.SetSrcAs(r.SrcAS);
    record.SetSrcNextHopAs(r.NextHopAS);
    record.SetSrcSecondAsn(r.ASPath.SecondHopAS);
    record.SetSrcThirdAsn(r.ASPath.ThirdHopAS);
    if (!is6 && net4) record.SetSrcRoutePrefix(BigEndian32(f.network));
    if (is6) record.SetIpv6SrcRoutePrefix(f.network);
    record.SetSrcRouteLength(static_cast<uint8_t>(f.length));
    // The columns take the path without repeated AS numbers, while the record fields above take
    // the full one: "40 40" in the record, "40" in the column.
    str(cols_.srcPath, r.ASPathClean.String);
    u32(cols_.srcSecond, r.ASPathClean.SecondHopAS);
    u32(cols_.srcThird, r.ASPathClean.ThirdHopAS);
    str(cols_.srcOrigin, r.Origin);
    if (c_.EnableExtendedCols) {
      str(cols_.srcExt, r.ExtCommunity);
      str(cols_.srcLrg, r.LrgCommunity);
    }
    return;
  }
  record.SetDstBgpCommunity(r.Community);
  if (!is6 && hop4) record.SetIpv4DstNextHop(BigEndian32(four));
  if (is6) record.SetIpv6DstNextHop(r.NextHop);
  record.SetDstBgpAsPath(r.ASPath.String);
  // SrcAS of the route belongs to the looked-up address, whichever side that is, so the
  // destination AS is taken from it too.
  record.SetDstAs(r.SrcAS);
  record.SetDstNextHopAs(r.NextHopAS);
  record.SetDstSecondAsn(r.ASPath.SecondHopAS);
  record.SetDstThirdAsn(r.ASPath.ThirdHopAS);
  if (!is6 && net4) record.SetDstRoutePrefix(BigEndian32(f.network));
  if (is6) record.SetIpv6DstRoutePrefix(f.network);
  record.SetDstRouteLength(static_cast<uint8_t>(f.length));
  str(cols_.dstPath, r.ASPathClean.String);
  u32(cols_.dstSecond, r.ASPathClean.SecondHopAS);
  u32(cols_.dstThird, r.ASPathClean.ThirdHopAS);
  str(cols_.dstOrigin, r.Origin);
  if (c_.EnableExtendedCols) {
    str(cols_.dstExt, r.ExtCommunity);
    str(cols_.dstLrg, r.LrgCommunity);
  }
  // Written for the destination only; the source branch has returned above.
  u32(cols_.rpki, rpki.state);
}

std::string BGPEnrichmentStep::GetStatus() const {
  // Rates are cut to whole numbers, so 0.9 per second is shown as 0. A null meter also gives 0.
  const auto whole = [](const MeterPtr& m) {
    return m == nullptr ? int64_t{0} : static_cast<int64_t>(m->Rate1());
  };
  const common::metrics::BGPEnrichment* m = c_.Metrics;
  if (m == nullptr) return " - BGP: Lookups: 0, NoRoute: 0, Errors: 0\n";
  return fmt::format(" - BGP: Lookups: {}, NoRoute: {}, Errors: {}\n", whole(m->Lookups),
                     whole(m->NoRoute), whole(m->Errors));
}

}  // namespace client::enrichment
