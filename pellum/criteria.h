// The tag-criteria library: brings a TagCriteria into canonical form, checks it for a populator
// or a tag, hashes it, fills it from a user's JSON object and tells which side its direction
// covers. Content problems are values: a flag with a map from the JSON key of the field at
// fault ("" for "Missing criteria") to one message.
//
//   pellum::Normalize(c);                         // sorted, re-parsed, direction "EITHER"
//   auto [ok, errors] = pellum::Validate(c, /*isPopulator=*/true);
//   std::string h = pellum::GenerateHash(c);      // 32 lowercase hex digits
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "pellum/tagging.h"
#include "platform/result/result.h"

namespace pellum {

using ErrorMap = std::map<std::string, std::string>;

// Rewrites the record in canonical form: range lists re-parsed and sorted numerically, text lists
// sorted by bytes, addresses with "/32" or "/128" added, Str00 to Str16 lower-cased and sorted,
// the direction "SRC", "DST" or "EITHER". Rejected entries disappear without a message.
void Normalize(TagCriteria& c);
// (true, {}) or (false, the messages by JSON key). The record is not changed.
std::pair<bool, ErrorMap> Validate(const TagCriteria& c, bool isPopulator);
// The MD5 of String() of the record after normalising it in place.
std::string GenerateHash(TagCriteria& c);
// Replaces the fields whose keys are present with valid values; the others get a message.
std::pair<bool, ErrorMap> UpdateFromUserJSON(TagCriteria& c,
                                             const nlohmann::json::object_t& fields);
bool DirectionAppliesToSource(const TagCriteria& c);
bool DirectionAppliesToDestination(const TagCriteria& c);

// Lower-cases Action and Value.
void Normalize(FlexStringCriteria& c);
// (true, "") or (false, "value cannot be empty").
std::pair<bool, std::string> Validate(const TagDelete& d);

// The entries that pass, unchanged and in input order; one message per failing entry.
std::vector<std::string> SanitizeBGPASPaths(const std::vector<std::string>& bgpASPaths,
                                            std::string* errMsg);
std::vector<std::string> SanitizeBGPCommunities(const std::vector<std::string>& bgpCommunities,
                                                std::string* errMsg);
// Hardware addresses of 6, 8 or 20 octets: "xx:xx:..", "xx-xx-.." or "xxxx.xxxx..".
std::vector<std::string> SanitizeMACAddresses(const std::vector<std::string>& macAddresses,
                                              std::string* errMsg);
// Sets *errMsg to "invalid tcp flags: must be 0-255" when tcpFlags is above 255.
void SanitizeTCPFlags(uint32_t tcpFlags, std::string* errMsg);

std::pair<bool, std::string> validateFlexStringCriteria(
    const std::vector<FlexStringCriteria>& flexCriteria);
// An address without "/" gets "/32" (IPv4) or "/128" (IPv6); one with a valid prefix stays.
platform::Result<std::string> ensureCIDR(const std::string& address);
// ensureCIDR of each entry, keeping an entry unchanged where it fails.
std::vector<std::string> ensureCIDRs(const std::vector<std::string>& addresses);
// Makes an absent list present; normalises every element and sorts stably by Action, Value.
void ensureAndSortFlexStringMatchArray(List<FlexStringCriteria>& flexCritArray);
// Make an absent list present; the last three also sort it by bytes.
void ensureStringArray(List<std::string>& list);
void ensureAndSortStringArray(List<std::string>& list);
void ensureAndSortFlex32RangeArray(List<std::string>& list);
void ensureAndSortFlex64RangeArray(List<std::string>& list);
// A JSON array of texts; of values that render as unsigned 32-bit decimals. nullopt otherwise.
std::optional<std::vector<std::string>> toStringArray(const nlohmann::json& in);
std::optional<std::vector<uint32_t>> toUint32Array(const nlohmann::json& in);

// Compile the two patterns; run once at start, in this order (later calls change nothing).
// Failures: "Error compiling BGP validation regexp", "Cannot compile validTagValueRegexp: <why>".
platform::Status initValidationRegexes();
platform::Status initTagBatch();

}  // namespace pellum
