// Small helpers on the walk's interface records, shared by its files.
#pragma once

#include <map>
#include <string>

#include "pkg/client/snmp/metadata/metadata.h"

namespace client::snmp::metadata {

// The record under `key`, or null.
Record Find(const ifDataMap& m, const std::string& key);
// The record's extra information, made empty first when it has none.
std::map<std::string, std::string>& Extra(api::InterfaceData& r);
// A route-target type by name: "1" import, "2" export, "3" both; any other text as it is.
std::string RTTypeName(const std::string& t);

}  // namespace client::snmp::metadata
