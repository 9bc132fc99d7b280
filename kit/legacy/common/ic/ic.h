// Code-name vocabularies of interface classification: network boundary, network class,
// connectivity type, RPKI validation states, and the traffic profiles over network classes.
// Built once at start and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kit::legacy::common::ic {

// Network boundary.
inline constexpr int NB_EXTERNAL = 10;
inline constexpr int NB_INTERNAL = 20;

// Network class.
inline constexpr uint32_t NETWORK_SRC_INTERNAL = 10;
inline constexpr uint32_t NETWORK_SRC_EXTERNAL = 20;
inline constexpr uint32_t NETWORK_DIR_IN = 40;
inline constexpr uint32_t NETWORK_DIR_OUT = 50;
inline constexpr uint32_t NETWORK_DIR_NOT_HOST = 60;
inline constexpr uint32_t NETWORK_DIR_ERR = 70;
inline constexpr uint32_t NETWORK_SRC_CLOUD_AWS = 80;
inline constexpr uint32_t NETWORK_SRC_CLOUD_AZURE = 90;
inline constexpr uint32_t NETWORK_SRC_CLOUD_GCP = 100;
inline constexpr uint32_t NETWORK_SRC_CLOUD_IBM = 110;
inline constexpr uint32_t NETWORK_SRC_CLOUD_OCI = 120;

// Connectivity type.
inline constexpr int CT_FREE_PNI = 5;
inline constexpr int CT_CUSTOMER = 15;
inline constexpr int CT_HOST = 25;
inline constexpr int CT_BACKBONE = 35;
inline constexpr int CT_PAID_PNI = 45;
inline constexpr int CT_OTHER = 55;
inline constexpr int CT_TRANSIT = 65;
inline constexpr int CT_IX = 75;
inline constexpr int CT_RESERVED = 85;
inline constexpr int CT_AVAILABLE = 95;
inline constexpr int CT_DC_IC = 105;
inline constexpr int CT_AGG_IC = 115;
inline constexpr int CT_EMBEDDED_CACHE_IC = 125;
inline constexpr int CT_CLOUD_IX = 135;
inline constexpr int CT_DC_FABRIC = 145;
inline constexpr int CT_VIRTUAL_CROSS_CONNECT = 155;
inline constexpr int CT_IPX_IC = 165;
inline constexpr int CT_SIP_IC = 175;
inline constexpr int CT_DDOS_INT_IC = 185;
inline constexpr int CT_DDOS_EXT_IC = 195;
inline constexpr int CT_MGT_IC = 205;

// RPKI validation states.
inline constexpr uint32_t RPKI_NOT_FOUND = 1;
inline constexpr uint32_t RPKI_EXPLICIT_INVALID = 2;
inline constexpr uint32_t RPKI_INVALID_PREFIX = 3;
inline constexpr uint32_t RPKI_INVALID = 4;
inline constexpr uint32_t RPKI_VALID = 5;
inline constexpr uint32_t RPKI_INVALID_COVERING = 6;
inline constexpr uint32_t RPKI_COVERING_NOT_FOUND = 7;
inline constexpr uint32_t RPKI_ERROR = 8;
inline constexpr uint32_t RPKI_INTERNAL = 9;
inline constexpr uint32_t RPKI_MAX_NUM = 32;
inline constexpr int NONE_INT = 0;

extern const std::map<int, std::string> NETWORK_BOUNDARY_INT_TO_NAME;
extern const std::map<std::string, int> NETWORK_BOUNDARY_NAME_TO_INT;
extern const std::map<uint32_t, std::string> NETWORK_CLASS_INT_TO_NAME;
extern const std::map<std::string, uint32_t> NETWORK_CLASS_NAME_TO_INT;
extern const std::map<int, std::string> CONNECTIVITY_TYPE_INT_TO_NAME;
extern const std::map<std::string, int> CONNECTIVITY_TYPE_NAME_TO_INT;
// Full names ("RPKI Invalid: incorrect Origin ASN (should be AS%d)" has a place for the AS).
extern const std::map<uint32_t, std::string> RPKI_INT_TO_NAME;
extern const std::map<std::string, uint32_t> RPKI_NAME_TO_INT;
// Short names, several states sharing one.
extern const std::map<uint32_t, std::string> RPKI_INT_TO_MIN_NAME;
extern const std::map<std::string, std::vector<uint32_t>> RPKI_MIN_NAME_TO_INT;

// Pairs of network classes at the origin and the destination of traffic.
struct TrafficProfileNumbers {
  std::vector<uint32_t> OriginationNumbers;
  std::vector<uint32_t> DestinationNumbers;
};
extern const std::map<std::string, std::vector<TrafficProfileNumbers>> trafficProfileNumbersByName;

}  // namespace kit::legacy::common::ic
