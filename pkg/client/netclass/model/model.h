// Kinds of cloud subnets and the classification codes of network rules.
#pragma once

#include <cstdint>
#include <string>

namespace client::netclass::model {

enum class DeviceSubtype : int {
  DeviceSubtypeNotCloud = 0,
  DeviceSubtypeAWS = 1,
  DeviceSubtypeAzure = 2,
  DeviceSubtypeGCP = 3,
  DeviceSubtypeIBM = 4,
  DeviceSubtypeOCI = 5,
};

// "aws_subnet", "azure_subnet", ...; "" for not-cloud; other values as their decimal number.
inline std::string String(DeviceSubtype s) {
  switch (s) {
    case DeviceSubtype::DeviceSubtypeNotCloud:
      return "";
    case DeviceSubtype::DeviceSubtypeAWS:
      return "aws_subnet";
    case DeviceSubtype::DeviceSubtypeAzure:
      return "azure_subnet";
    case DeviceSubtype::DeviceSubtypeGCP:
      return "gcp_subnet";
    case DeviceSubtype::DeviceSubtypeIBM:
      return "ibm_subnet";
    case DeviceSubtype::DeviceSubtypeOCI:
      return "oci_subnet";
  }
  return std::to_string(static_cast<int>(s));
}

// The classification code kept as a tag in the rule tries and the AS table.
enum Match : uint32_t {
  MatchNone = 0,
  MatchPrivateIP = 1,
  MatchInternalIP = 2,
  MatchAWSSubnet = 3,
  MatchAzureSubnet = 4,
  MatchGCPSubnet = 5,
  MatchInternalASN = 6,
  MatchPrivateASN = 7,
  MatchIBMSubnet = 8,
  MatchOCISubnet = 9,
};

}  // namespace client::netclass::model
