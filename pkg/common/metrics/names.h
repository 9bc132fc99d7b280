// Meter names: a base name followed by tags, each "^key=value", with nothing between them. Keys
// and values are written as they stand; the registry treats a whole name as opaque text, so the
// order of the tags is part of the name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace common::metrics {

// Tags by key; iteration is in ascending byte order of the keys.
using Tags = std::map<std::string, std::string>;

// "^k1=v1^k2=v2..." with the keys in ascending byte order; empty for no tags.
std::string AsTagString(const Tags& tags);

// {"cid": company id, "did": device id}, both in decimal. The client keeps 32-bit device ids,
// the proxy 64-bit ones.
Tags CreateCompanyAndDeviceTags(int64_t company_id, int64_t device_id);
Tags CreateCompanyAndDeviceTags(int64_t company_id, uint32_t device_id);

// "^cid=<company>^did=<device>".
std::string MkCidDidTags(int64_t company_id, int64_t device_id);
std::string MkCidDidTags(int64_t company_id, uint32_t device_id);

}  // namespace common::metrics
