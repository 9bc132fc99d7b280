// Fuzzes the sFlow datagram parser and the proxy's sample counter, and checks what they must
// agree on: references handed out point inside the datagram, nothing is reported after a
// datagram is abandoned, and where both read a version-5 datagram cleanly they count the same
// samples.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/flow/sflow/adaptor.h"
#include "pkg/flow/sflow/count_flows.h"
#include "pkg/flow/sflow/sflow.h"

namespace {

using flow::sflow::SFSample;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every callback ends in Live or Abandon, so the object follows one datagram from its first report
// to its abandonment, if any. The totals it gathers are read by the entry point once sflow_decode
// returns, so a new datagram needs a new Checker.
class Checker : public flow::sflow::Callbacks {
 public:
  Checker(const uint8_t* data, size_t size) : begin_(data), end_(data + size) {}

  int callback_sflow_sample(const SFSample* layers) override {
    Live();
    ++passed_on;
    for (int i = 0; i < flow::sflow::kSampleLayers; ++i) {
      const SFSample& l = layers[i];
      // A layer with no header holds no pointer to test, so it is skipped and the later layers are
      // still looked at.
      if (l.header == nullptr) continue;
      // The end may equal end_, so a header that runs up to the last byte of the datagram passes,
      // as does an empty one placed there.
      Check(l.headerLen >= 0 && l.header >= begin_ && l.header + l.headerLen <= end_);
    }
    const SFSample& s = layers[0];
    // The length counts 4-byte entries. The product is taken in 64 bits because in 32 bits a
    // length of 0x40000000 would wrap to 0 and pass.
    if (s.communities_len > 0) Check(s.communities + 4 * uint64_t{s.communities_len} <= end_);
    if (s.dst_as_path_len > 0) Check(s.dst_as_path + 4 * uint64_t{s.dst_as_path_len} <= end_);
    // A zero in the last byte of each array means the text in it ends within the array, however
    // long the input's string was.
    Check(s.src_user[sizeof s.src_user - 1] == '\0' && s.url[sizeof s.url - 1] == '\0');
    Check(s.gotIPV4 || s.gotIPV4Struct || s.gotIPV6 || s.gotIPV6Struct);
    return 0;
  }
  void callback_sflow_mpls_tunnel() override { Live(); }
  void callback_sflow_mpls_vc() override { Live(); }
  void callback_sflow_mpls_ftn() override { Live(); }
  void callback_sflow_mpls_ldp_fec() override { Live(); }
  void callback_sflow_unknown_warning(const char*, const char*, const char*, uint32_t) override {
    Live();
  }
  void callback_sflow_non_ip_warning(uint32_t, const char*) override { Live(); }
  // The bad-packet and mispad reports both abandon the datagram, while the non-IP and unknown
  // warnings leave it live.
  void callback_sflow_bad_packet_SS(const char*, const char*, const char*) override { Abandon(); }
  void callback_sflow_bad_packet_SII(const char*, const char*, uint32_t, uint32_t) override {
    Abandon();
  }
  void callback_sflow_bad_packet_II(const char*, uint32_t, uint32_t) override { Abandon(); }
  void callback_sflow_bad_packet_IDump(const char*, uint32_t, const char*) override { Abandon(); }
  void callback_sflow_bad_packet_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                         const char*) override {
    Abandon();
  }
  void callback_sflow_mispad_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                     const char*) override {
    Abandon();
  }
  void callback_sflow_mispad_SIIDump(const char*, const char*, uint32_t, uint32_t,
                                     const char*) override {
    Abandon();
  }
  void OnSampleRead(const SFSample& s) override {
    Live();
    Check(s.datap >= begin_ && s.datap <= end_);
    // The conditional picks which member to increment. Types 1 and 3 are the plain and expanded
    // flow samples; any other type goes to counters. Other datagram versions are left out because
    // the totals are compared for version 5 only.
    if (s.datagramVersion == 5) ++(s.sampleType == 1 || s.sampleType == 3 ? flows : counters);
  }

  bool abandoned = false;
  size_t passed_on = 0;
  bool warned = false;
  int64_t flows = 0, counters = 0;

 private:
  void Live() { Check(!abandoned); }
  void Abandon() {
    // Checked before the flag is set, so a second abandonment of the same datagram also aborts.
    Live();
    abandoned = true;
  }
  const uint8_t* begin_;
  const uint8_t* end_;
};

// The client's decoders: one without extensible columns and one for each layout of the tunnel
// and RoCEv2 columns, with MPLS label bit ranges, each with every named custom column.
std::vector<std::shared_ptr<flow::sflow::Sflow>>& Decoders() {
  // Built on the first call and kept for the whole process, so the same decoders serve every later
  // input.
  static std::vector<std::shared_ptr<flow::sflow::Sflow>> decoders = [] {
    using flow::sflow::TARVEX_IANA_ENTERPRISE_ID;
    customs::ColumnMap names = {{"dscp", 1},
                                {"ecn", 2},
                                {"flow_start_timestamp", 3},
                                {"flow_end_timestamp", 4},
                                {"flow_duration", 5},
                                {"device_sample_rate", 6},
                                {"RETRANSMITTED_OUT_PKTS", 7},
                                {"CLIENT_NW_LATENCY_MS", 8}};
    for (uint32_t i = 1; i <= 60; ++i) names["E" + std::to_string(i)] = 100 + i;
    // The right side is evaluated before the new key goes in. With 68 names already present, L0
    // gets 268, L1 269, L2 270 and TTL 271, clear of the 101 to 160 given to E1 to E60.
    for (const char* n : {"L0", "L1", "L2", "TTL"}) names[n] = 200 + names.size();
    const std::vector<std::vector<uint16_t>> layouts = {{}, {29}, {8}, {33}};
    std::vector<std::shared_ptr<flow::sflow::Sflow>> out;
    for (const auto& layout : layouts) {
      std::vector<common::util::ExtensibleColumn> cols;
      auto add = [&](uint32_t enterprise, uint16_t element, std::string name, bool bits = false,
                     uint8_t low = 0, uint8_t high = 0) {
        common::util::ExtensibleColumn c;
        c.ColumnName = std::move(name);
        c.Enterprise = enterprise;
        c.Field = element;
        c.Bitfield = bits;
        c.Low = low;
        c.High = high;
        cols.push_back(c);
      };
      if (!layout.empty()) {
        for (uint16_t e = 1; e <= 41; ++e) {
          const bool chosen = e == layout[0];
          // Elements 29, 8 and 33 exclude one another. Layout {29} leaves out 8 and 33 and so adds
          // 39 of the 41 elements.
          const bool other_layout = (e == 29 || e == 8 || e == 33) && !chosen;
          if (!other_layout) add(TARVEX_IANA_ENTERPRISE_ID, e, "E" + std::to_string(e));
        }
      }
      // These four are added for the empty layout too. L0 and L1 share element 70, one without and
      // one with a bit range.
      add(0, 70, "L0");
      add(0, 70, "L1", true, 0, 20);
      add(0, 71, "L2", true, 20, 23);
      add(0, 192, "TTL");
      flow::sflow::Config config;
      config.client_id = "1:fuzz:2";
      config.custom_cols = customs::NewCustomColumn(names);
      common::util::CustomColumnMap map(names.begin(), names.end());
      config.extensible_cols =
          common::util::NewExtensibleColumnSet(cols, map, platform::zlog::Logger());
      // out.size() is the index of the decoder being built, so the second and fourth, layouts {29}
      // and {33}, drop egress.
      config.drop_egress = out.size() % 2 == 1;
      // A fixed clock keeps the result of an input from depending on when it runs.
      config.now = [] { return int64_t{1700000000000000000}; };
      out.push_back(flow::sflow::NewSflow(std::move(config)));
    }
    return out;
  }();
  return decoders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  Checker checker(data, size);
  flow::sflow::sflow_decode(data, static_cast<int32_t>(size), checker);

  const flow::sflow::FlowCount count = flow::sflow::CountFlows({data, size});
  Check(count.counters >= 0 && count.flows >= 0);
  // After a counting error only the counter total is pinned, to zero; the flow total is not
  // compared with the parser's.
  if (count.error) {
    // The size test comes before data[3], the low byte of the big-endian version word, is read.
    Check(count.counters == 0);
  } else if (!checker.abandoned && size >= 8 && data[3] == 5) {
    // Both walked the same sample headers.
    Check(count.flows == checker.flows && count.counters == checker.counters);
  }

  // All or nothing: an abandoned datagram gives no record; an accepted one at most one record
  // per sample passed on, each a record of one sampled packet.
  for (const auto& decoder : Decoders()) {
    common::flowadaptor::RecordGroup group;
    const bool accepted = decoder->Decode({data, size}, group);
    // The decoder must accept exactly what the bare parse did not abandon, except that empty input
    // must be refused.
    Check(accepted == (size > 0 && !checker.abandoned));
    Check(accepted || group.empty());
    // Only an upper bound, so a decoder may give fewer records than samples passed on.
    Check(group.size() <= checker.passed_on);
    for (const auto& entry : group.entries()) {
      Check(entry.record.InPkts() == 1);
      Check(entry.record.Custom().Len() <= 64);
    }
  }
  return 0;
}
