/*
 * Builds the tag part of meter names from a sorted map, with the company and device helpers
 * feeding their two tags through AsTagString.
 */
#include "pkg/common/metrics/names.h"

namespace common::metrics {

std::string AsTagString(const Tags& tags) {
  size_t size = 0;
  // The 2 is for '^' and '=': cid=1001 needs 3 + 4 + 2 = 9 bytes.
  for (const auto& [k, v] : tags) size += k.size() + v.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& [k, v] : tags) {
    out += '^';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

Tags CreateCompanyAndDeviceTags(int64_t company_id, int64_t device_id) {
  return {{"cid", std::to_string(company_id)}, {"did", std::to_string(device_id)}};
}

Tags CreateCompanyAndDeviceTags(int64_t company_id, uint32_t device_id) {
  // Widening keeps the full unsigned range, so 4000000000 stays positive.
  return CreateCompanyAndDeviceTags(company_id, static_cast<int64_t>(device_id));
}

std::string MkCidDidTags(int64_t company_id, int64_t device_id) {
  return AsTagString(CreateCompanyAndDeviceTags(company_id, device_id));
}

std::string MkCidDidTags(int64_t company_id, uint32_t device_id) {
  return AsTagString(CreateCompanyAndDeviceTags(company_id, device_id));
}

}  // namespace common::metrics
