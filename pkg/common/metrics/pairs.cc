/*
 * Builds the tagged names of split meters, registers the meters and spreads marks over them. The
 * per-protocol types make their meters through a ProtocolTable on the first mark of a protocol,
 * then mark both that entry and a total kept outside the registry. Unregistering takes names out
 * of the registry but leaves table and meters in place, so marks may still arrive afterwards.
 */
#include "pkg/common/metrics/pairs.h"

namespace common::metrics {

MeterPair::MeterPair(std::string http_name, std::shared_ptr<lm::Meter> http,
                     std::string direct_name, std::shared_ptr<lm::Meter> direct)
    : http_name_(std::move(http_name)),
      http_(std::move(http)),
      direct_name_(std::move(direct_name)),
      direct_(std::move(direct)) {}

// Works by name, so other pairs built on the same names lose their registration too. The pair
// keeps its meters and can still be marked and read.
void MeterPair::Unregister() {
  lm::Unregister(http_name_);
  lm::Unregister(direct_name_);
}

std::shared_ptr<MeterPair> NewMeterPair(std::string_view name, int64_t cid, int64_t did,
                                        uint64_t plan_id, std::string_view direct_transport) {
  return NewMeterPairWithLabels(name, cid, did, plan_id, direct_transport, {});
}

std::shared_ptr<MeterPair> NewMeterPairWithLabels(std::string_view name, int64_t cid, int64_t did,
                                                  uint64_t plan_id,
                                                  std::string_view direct_transport,
                                                  const Tags& further_labels) {
  Tags labels = {{"cid", std::to_string(cid)},
                 {"did", std::to_string(did)},
                 {"planid", std::to_string(plan_id)}};
  // Assignment overwrites, so a further label cid=9 wins over the cid argument. Because ft is set
  // after this loop, a further ft label has no effect.
  for (const auto& [k, v] : further_labels) labels[k] = v;
  Tags direct = labels;
  direct["ft"] = std::string(direct_transport);
  // The labels are moved only after direct has taken its copy; swapping the two steps would leave
  // direct without them.
  Tags http = std::move(labels);
  http["ft"] = std::string(kHTTPTransport);
  std::string direct_name = std::string(name) + AsTagString(direct);
  std::string http_name = std::string(name) + AsTagString(http);
  // An existing meter is shared, so two pairs of equal names add to the same counts.
  auto http_meter = lm::GetOrRegisterMeter(http_name);
  auto direct_meter = lm::GetOrRegisterMeter(direct_name);
  return std::make_shared<MeterPair>(std::move(http_name), std::move(http_meter),
                                     std::move(direct_name), std::move(direct_meter));
}

void ProtocolMeter::MarkAppProtocol(AppProtocolID p, int64_t n) {
  // The factory runs under the table's lock, at most once per protocol, which keeps racing first
  // marks from registering a name twice. The reference outlives the call because table entries are
  // not removed.
  NamedMeter& m = *meters_.GetOrMake(
      p, [&] { return RegisterMeter(name_ + "^app_protocol=" + std::to_string(p)); });
  m.Mark(n);
  total_->Mark(n);
}

void ProtocolMeter::Unregister() {
  meters_.ForEach([](AppProtocolID, std::shared_ptr<NamedMeter>& m) { m->Unregister(); });
  // The total has no name to remove and only needs stopping.
  total_->Stop();
}

std::shared_ptr<ProtocolMeter> RegisterProtocolMeterWithTotal(std::string_view name,
                                                              std::shared_ptr<lm::Meter> total) {
  return std::make_shared<ProtocolMeter>(std::string(name), std::move(total));
}

MeterPairByAppProtocol::MeterPairByAppProtocol(std::string name, int64_t cid, int64_t did,
                                               uint64_t plan_id, std::string direct_transport)
    : name_(std::move(name)),
      cid_(cid),
      did_(did),
      plan_id_(plan_id),
      direct_transport_(std::move(direct_transport)),
      total_(lm::NewMeter()) {}

void MeterPairByAppProtocol::Mark(AppProtocolID p, int64_t n, const Markable& item) {
  // A new pair registers both its HTTP and its direct name, whichever of them this item marks.
  MeterPair& pair = *meters_.GetOrMake(p, [&] {
    return NewMeterPairWithLabels(name_, cid_, did_, plan_id_, direct_transport_,
                                  {{"app_protocol", std::to_string(p)}});
  });
  pair.Mark(n, item);
  total_->Mark(n);
}

void MeterPairByAppProtocol::Unregister() {
  // The pairs stay in the table, so a later mark of a known protocol finds its old pair and does
  // not bring the names back.
  meters_.ForEach([](AppProtocolID, std::shared_ptr<MeterPair>& pair) { pair->Unregister(); });
  total_->Stop();
}

std::shared_ptr<MeterPairByAppProtocol> NewMeterPairByAppProtocol(
    std::string_view name, int64_t cid, int64_t did, uint64_t plan_id,
    std::string_view direct_transport) {
  return std::make_shared<MeterPairByAppProtocol>(std::string(name), cid, did, plan_id,
                                                  std::string(direct_transport));
}

}  // namespace common::metrics
