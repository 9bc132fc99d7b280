// flowdecode sflow-parse FILE...: each file holds one sFlow datagram; prints one JSON object per
// file with the samples the parser passed on (with their VXLAN layers, MPLS labels and RoCEv2
// fields), the number of flow and counter samples it read, its warnings and, when it abandoned
// the datagram, the error.
//
// flowdecode sflow-count FILE...: the proxy's sample count of each file: flows, counters, error.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/flow/sflow/count_flows.h"
#include "pkg/flow/sflow/sflow.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

using flow::sflow::FormatMessage;
using flow::sflow::SFLAddress;
using flow::sflow::SFSample;

// IPv6 is written as eight full groups with no "::" shortening, so ::1 comes out as
// 0:0:0:0:0:0:0:1. An address whose type is neither IPv4 nor IPv6 gives an empty string.
std::string AddressText(const SFLAddress& a) {
  char buf[64];
  if (a.type == flow::sflow::SFLADDRESSTYPE_IP_V4) {
    const uint8_t* b = a.address.ip_v4;
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (a.type == flow::sflow::SFLADDRESSTYPE_IP_V6) {
    std::string out;
    for (int i = 0; i < 16; i += 2) {
      // Two bytes form one group without leading zeros: 0x0d and 0xb8 make 0x0db8, printed as
      // "db8". The separator is written before each group but the first.
      std::snprintf(buf, sizeof buf, "%s%x", i == 0 ? "" : ":",
                    a.address.ip_v6[i] << 8 | a.address.ip_v6[i + 1]);
      out += buf;
    }
    return out;
  }
  return "";
}

// Reads exactly six bytes from m, which carries no length of its own. The text takes 17 characters
// plus the terminator, so it fits in buf.
std::string MacText(const uint8_t* m) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

nlohmann::json Rocev2(const SFSample& l) {
  return {{"opcode", l.rocev2_opcode},     {"dst_qp", l.rocev2_dst_qp},
          {"src_qp", l.rocev2_src_qp},     {"pkey", l.rocev2_pkey},
          {"psn", l.rocev2_psn},           {"aeth_syn", l.rocev2_aeth_syn},
          {"aeth_msn", l.rocev2_aeth_msn}, {"reth_vaddr", l.rocev2_reth_vaddr},
          {"reth_len", l.rocev2_reth_len}};
}

// Collects what sflow_decode reports about one datagram through its callbacks, for RunDump to
// print afterwards. Nothing here resets the lists and counters, so every datagram needs a fresh
// Dump. Each callback turns its arguments into strings or JSON values at once and keeps no pointer
// to the parser's data.
class Dump : public flow::sflow::Callbacks {
 public:
  // Expects an array of kSampleLayers entries, not a single sample. The top-level fields come from
  // entry 0, and "layers" then repeats a smaller set of fields for entry 0 and each used entry
  // after it.
  int callback_sflow_sample(const SFSample* layers) override {
    const SFSample& s = layers[0];
    nlohmann::json j = {
        {"sequence", s.samplesGenerated},
        {"source_class", s.ds_class},
        {"source_index", s.ds_index},
        {"sampling_rate", s.meanSkipCount},
        {"sample_pool", s.samplePool},
        {"drops", s.dropEvents},
        {"input", s.inputPort},
        {"output", s.outputPort},
        {"packet_size", s.sampledPacketSize},
        {"header_protocol", s.headerProtocol},
        {"src", AddressText(s.ipsrc)},
        {"dst", AddressText(s.ipdst)},
        {"protocol", s.dcd_ipProtocol},
        {"tos", s.dcd_ipTos},
        {"src_port", s.dcd_sport},
        {"dst_port", s.dcd_dport},
        {"tcp_flags", s.dcd_tcpFlags},
        {"eth_type", s.eth_type},
        {"src_mac", MacText(s.eth_src)},
        {"dst_mac", MacText(s.eth_dst)},
        {"in_vlan", s.in_vlan},
        {"extended", s.extended_data_tag},
    };
    j["ttl"] = s.dcd_ipTTL;
    j["mpls_labels"] = {s.mpls_labels[0], s.mpls_labels[1], s.mpls_labels[2]};
    j["rocev2"] = Rocev2(s);
    nlohmann::json inner = nlohmann::json::array();
    for (int i = 0; i < flow::sflow::kSampleLayers; ++i) {
      const SFSample& l = layers[i];
      // Entry 0 is listed whatever its vxlan_layer is; from entry 1 on, a zero marks the end of
      // the used entries. Values of 0, 1, 0 therefore give two layers.
      if (i > 0 && l.vxlan_layer == 0) break;
      inner.push_back({{"vxlan_vni", l.vxlan_vni},
                       {"src", AddressText(l.ipsrc)},
                       {"dst", AddressText(l.ipdst)},
                       {"protocol", l.dcd_ipProtocol},
                       {"src_port", l.dcd_sport},
                       {"dst_port", l.dcd_dport},
                       {"udp_length", l.udp_pduLen},
                       {"src_mac", MacText(l.eth_src)},
                       {"dst_mac", MacText(l.eth_dst)},
                       {"rocev2", Rocev2(l)}});
    }
    j["layers"] = std::move(inner);
    samples.push_back(std::move(j));
    return 0;
  }
  // The four MPLS callbacks carry no data, so a fixed note records that each one occurred, in the
  // order of the calls.
  void callback_sflow_mpls_tunnel() override { notes.push_back("mpls tunnel"); }
  void callback_sflow_mpls_vc() override { notes.push_back("mpls vc"); }
  void callback_sflow_mpls_ftn() override { notes.push_back("mpls ftn"); }
  void callback_sflow_mpls_ldp_fec() override { notes.push_back("mpls ldp fec"); }
  // Warnings pile up in call order and leave error untouched, so a datagram can show warnings and
  // still count as decoded.
  void callback_sflow_unknown_warning(const char* format, const char* kind, const char* tag,
                                      uint32_t length) override {
    warnings.push_back(FormatMessage(format, {kind, tag, uint64_t{length}}));
  }
  void callback_sflow_non_ip_warning(uint32_t ethertype, const char*) override {
    warnings.push_back("non-IP ethertype " + std::to_string(ethertype));
  }
  // This and the other bad_packet and mispad callbacks all write to the same error string, so a
  // later call replaces an earlier one. They differ only in the arguments their format takes; the
  // dump text is used here but dropped by the variants that leave that parameter unnamed.
  void callback_sflow_bad_packet_SS(const char* format, const char* text,
                                    const char* dump) override {
    error = FormatMessage(format, {text, dump});
  }
  void callback_sflow_bad_packet_SII(const char* format, const char* kind, uint32_t expected,
                                     uint32_t found) override {
    error = FormatMessage(format, {kind, uint64_t{expected}, uint64_t{found}});
  }
  void callback_sflow_bad_packet_II(const char* format, uint32_t i, uint32_t n) override {
    error = FormatMessage(format, {uint64_t{i}, uint64_t{n}});
  }
  void callback_sflow_bad_packet_IDump(const char* format, uint32_t at, const char*) override {
    error = FormatMessage(format, {uint64_t{at}});
  }
  void callback_sflow_bad_packet_IIIDump(const char* format, uint64_t n, uint32_t at,
                                         uint32_t length, const char*) override {
    error = FormatMessage(format, {n, uint64_t{at}, uint64_t{length}});
  }
  void callback_sflow_mispad_IIIDump(const char* format, uint64_t n, uint32_t at, uint32_t length,
                                     const char*) override {
    error = FormatMessage(format, {n, uint64_t{at}, uint64_t{length}});
  }
  void callback_sflow_mispad_SIIDump(const char* format, const char* tag, uint32_t at, uint32_t i,
                                     const char*) override {
    error = FormatMessage(format, {tag, uint64_t{at}, uint64_t{i}});
  }
  // Does the counting separately from callback_sflow_sample, so flow_samples can differ from the
  // length of "samples". It also copies the agent and version from the sample; if no sample is
  // read, they stay empty and 0 in the output.
  void OnSampleRead(const SFSample& s) override {
    // Version 5 has two flow sample types, the plain one (1) and the expanded one (3); in other
    // versions only 1 is a flow. Type 3 thus counts as a flow under version 5 and as a counter
    // under version 4, as does every type not named here.
    const bool flow =
        s.datagramVersion == 5 ? (s.sampleType == 1 || s.sampleType == 3) : s.sampleType == 1;
    ++(flow ? flows_read : counters_read);
    agent = AddressText(s.agent_addr);
    version = s.datagramVersion;
  }

  std::vector<nlohmann::json> samples;
  std::vector<std::string> notes, warnings;
  // An empty error means that no bad_packet or mispad callback ran; RunDump relies on this to
  // decide whether to print the key.
  std::string error, agent;
  uint32_t version = 0;
  int flows_read = 0, counters_read = 0;
};

// Reports a failed open itself, so callers only have to set their status and go on. On success the
// file's bytes replace whatever out held; an empty file gives an empty vector and still returns
// true.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out, std::ostream& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "flowdecode: cannot open " << path << "\n";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int RunDump(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: flowdecode sflow-parse FILE...\n";
    return 2;
  }
  // Becomes 1 once a file cannot be opened and stays so, while the remaining files are still
  // processed. A decoding error shows up only in that file's JSON and leaves the exit code alone.
  int status = 0;
  for (const auto& path : args) {
    std::vector<uint8_t> datagram;
    if (!ReadFile(path, datagram, err)) {
      status = 1;
      continue;
    }
    Dump d;
    // The callbacks run inside this call, so d is complete when it returns and can be read
    // straight away.
    flow::sflow::sflow_decode(datagram, d);
    nlohmann::json j = {{"file", path},
                        {"version", d.version},
                        {"agent", d.agent},
                        {"flow_samples", d.flows_read},
                        {"counter_samples", d.counters_read},
                        {"samples", d.samples},
                        {"warnings", d.warnings},
                        {"notes", d.notes}};
    // The samples read before the datagram was abandoned are printed along with the error.
    if (!d.error.empty()) j["error"] = d.error;
    PrintJson(out, j);
  }
  return status;
}

// Takes its numbers from CountFlows rather than from the Dump callbacks, so running both commands
// on one file compares two ways of counting. The file handling and exit codes match RunDump.
int RunCount(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: flowdecode sflow-count FILE...\n";
    return 2;
  }
  int status = 0;
  for (const auto& path : args) {
    std::vector<uint8_t> datagram;
    if (!ReadFile(path, datagram, err)) {
      status = 1;
      continue;
    }
    const flow::sflow::FlowCount c = flow::sflow::CountFlows(datagram);
    nlohmann::json j = {{"file", path}, {"flows", c.flows}, {"counters", c.counters}};
    if (c.error) {
      j["error"] = c.error->What();
      // Tells a counting mismatch from the other errors without comparing message text. The key is
      // present only together with "error".
      j["mismatch"] = c.error->Is(flow::sflow::ErrMismatchInCounting);
    }
    PrintJson(out, j);
  }
  return status;
}

const CommandRegistrar kDump({"sflow-parse", "FILE...", &RunDump});
const CommandRegistrar kCount({"sflow-count", "FILE...", &RunCount});

}  // namespace
}  // namespace flowdecode
