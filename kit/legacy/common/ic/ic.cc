/*
 * Holds constant tables that translate between numeric codes and their texts, plus one that maps
 * traffic profile names to number pairs. The forward tables are written by hand and the
 * name-to-number ones are computed from them during static initialization, so a new code is added
 * in one place. Within this file objects are initialized in order of definition, which is why each
 * source table must stand above the table built from it. Static initializers in other source files
 * cannot count on these maps being filled yet.
 */
#include "kit/legacy/common/ic/ic.h"

namespace kit::legacy::common::ic {
namespace {

// Needs distinct values to be a true inverse. emplace keeps the first entry and the map is walked
// in ascending key order, so {1: "a", 2: "a"} would give only {"a": 1}.
template <class K, class V>
std::map<V, K> Reverse(const std::map<K, V>& m) {
  std::map<V, K> out;
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

// For tables where several codes share a text: {1: "a", 2: "a"} gives {"a": [1, 2]}, with the
// codes in ascending order.
std::map<std::string, std::vector<uint32_t>> ReverseMulti(
    const std::map<uint32_t, std::string>& m) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const auto& [k, v] : m) out[v].push_back(k);
  return out;
}

// Must stay above trafficProfileNumbersByName, which copies it. The "cloud internal" and
// "multi-cloud" entries spell these numbers out, so a change here has to be made there as well.
const std::vector<uint32_t> kCloud = {80, 90, 100, 110, 120};

}  // namespace

const std::map<int, std::string> NETWORK_BOUNDARY_INT_TO_NAME = {{NB_EXTERNAL, "external"},
                                                                 {NB_INTERNAL, "internal"}};
const std::map<std::string, int> NETWORK_BOUNDARY_NAME_TO_INT =
    Reverse(NETWORK_BOUNDARY_INT_TO_NAME);

const std::map<uint32_t, std::string> NETWORK_CLASS_INT_TO_NAME = {
    {NETWORK_SRC_INTERNAL, "inside"},
    {NETWORK_SRC_EXTERNAL, "outside"},
    {NETWORK_DIR_IN, "in"},
    {NETWORK_DIR_OUT, "out"},
    {NETWORK_DIR_NOT_HOST, "not_a_host"},
    {NETWORK_DIR_ERR, "error"},
    {NETWORK_SRC_CLOUD_AWS, "aws"},
    {NETWORK_SRC_CLOUD_AZURE, "azure"},
    {NETWORK_SRC_CLOUD_GCP, "gcp"},
    {NETWORK_SRC_CLOUD_IBM, "ibm"},
    {NETWORK_SRC_CLOUD_OCI, "oci"}};
const std::map<std::string, uint32_t> NETWORK_CLASS_NAME_TO_INT =
    Reverse(NETWORK_CLASS_INT_TO_NAME);

const std::map<int, std::string> CONNECTIVITY_TYPE_INT_TO_NAME = {
    {CT_FREE_PNI, "free_pni"},
    {CT_CUSTOMER, "customer"},
    {CT_HOST, "host"},
    {CT_BACKBONE, "backbone"},
    {CT_PAID_PNI, "paid_pni"},
    {CT_OTHER, "other"},
    {CT_TRANSIT, "transit"},
    {CT_IX, "ix"},
    {CT_RESERVED, "reserved"},
    {CT_AVAILABLE, "available"},
    {CT_DC_IC, "datacenter_interconnect"},
    {CT_AGG_IC, "aggregation_interconnect"},
    {CT_EMBEDDED_CACHE_IC, "embedded_cache"},
    {CT_CLOUD_IX, "cloud_interconnect"},
    {CT_DC_FABRIC, "datacenter_fabric"},
    {CT_VIRTUAL_CROSS_CONNECT, "virtual_cross_connect"},
    {CT_IPX_IC, "ipx_interconnect"},
    {CT_SIP_IC, "sip_interconnect"},
    {CT_DDOS_INT_IC, "ddos_appliance"},
    {CT_DDOS_EXT_IC, "ddos_cloud"},
    {CT_MGT_IC, "management"}};
const std::map<std::string, int> CONNECTIVITY_TYPE_NAME_TO_INT =
    Reverse(CONNECTIVITY_TYPE_INT_TO_NAME);

// The text for RPKI_INVALID holds a literal %d that is not filled in here. RPKI_NAME_TO_INT has
// the same literal in its key, so a text with a real AS number in it is not found there.
const std::map<uint32_t, std::string> RPKI_INT_TO_NAME = {
    {RPKI_NOT_FOUND, "RPKI Unknown"},
    {RPKI_EXPLICIT_INVALID, "RPKI Invalid: explicit ASN 0"},
    {RPKI_INVALID_PREFIX, "RPKI Invalid: prefix length out of bounds"},
    {RPKI_INVALID, "RPKI Invalid: incorrect Origin ASN (should be AS%d)"},
    {RPKI_VALID, "RPKI Valid"},
    {RPKI_INVALID_COVERING, "RPKI Invalid: valid covering prefix"},
    {RPKI_COVERING_NOT_FOUND, "RPKI Invalid: unknown covering prefix"},
    {RPKI_ERROR, "RPKI Error"},
    {RPKI_INTERNAL, ""}};
const std::map<std::string, uint32_t> RPKI_NAME_TO_INT = Reverse(RPKI_INT_TO_NAME);

// Coarser texts for the same codes: three share "Will be dropped" and two share "covering
// Valid/Unknown".
const std::map<uint32_t, std::string> RPKI_INT_TO_MIN_NAME = {
    {RPKI_NOT_FOUND, "RPKI Unknown"},
    {RPKI_EXPLICIT_INVALID, "RPKI Invalid - Will be dropped"},
    {RPKI_INVALID_PREFIX, "RPKI Invalid - Will be dropped"},
    {RPKI_INVALID, "RPKI Invalid - Will be dropped"},
    {RPKI_VALID, "RPKI Valid"},
    {RPKI_INVALID_COVERING, "RPKI Invalid - covering Valid/Unknown"},
    {RPKI_COVERING_NOT_FOUND, "RPKI Invalid - covering Valid/Unknown"},
    {RPKI_ERROR, "RPKI Error"},
    {RPKI_INTERNAL, ""}};
// Plain Reverse would keep one code per text. Here "RPKI Invalid - Will be dropped" leads to all
// three codes that carry it.
const std::map<std::string, std::vector<uint32_t>> RPKI_MIN_NAME_TO_INT =
    ReverseMulti(RPKI_INT_TO_MIN_NAME);

// Each name lists alternative pairs, from-side numbers first and to-side numbers second, as the
// two inside/outside entries show by swapping 10 and 20. "cloud internal" needs five pairs, since
// kCloud against kCloud would also admit 80 to 90, which belongs to "multi-cloud". The pairs of
// "multi-cloud" overlap: 80 to 90 matches both the pair that starts from 80 and the one that ends
// at 90, so pairs must be read as alternatives and not added up.
const std::map<std::string, std::vector<TrafficProfileNumbers>> trafficProfileNumbersByName = {
    {"internal", {{{10}, {10}}}},
    {"through", {{{20}, {20}}}},
    {"from outside, terminated inside", {{{20}, {10}}}},
    {"originated inside, to outside", {{{10}, {20}}}},
    {"cloud internal",
     {{{80}, {80}}, {{90}, {90}}, {{100}, {100}}, {{110}, {110}}, {{120}, {120}}}},
    {"multi-cloud",
     {{{80}, {90, 100, 110, 120}},
      {{90}, {80, 100, 110, 120}},
      {{100}, {80, 90, 110, 120}},
      {{110}, {80, 90, 100, 120}},
      {{90, 100, 110, 120}, {80}},
      {{80, 100, 110, 120}, {90}},
      {{80, 90, 110, 120}, {100}},
      {{80, 90, 100, 120}, {110}},
      {{120}, {80, 90, 100, 110}},
      {{80, 90, 100, 110}, {120}}}},
    {"from outside to cloud", {{{20}, kCloud}}},
    {"from cloud to outside", {{kCloud, {20}}}},
    {"from cloud to inside", {{kCloud, {10}}}},
    {"from inside to cloud", {{{10}, kCloud}}},
    {"", {}}};

}  // namespace kit::legacy::common::ic
