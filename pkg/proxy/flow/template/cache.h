// A cache of the IPFIX and NetFlow v9 templates of each device in a Redis store, so that the
// templates a device once sent can be replayed to a new client as complete template messages.
//
// Store layout, per device of company c and device d:
//   "flow_template:data:c:d"  hash        field "odid:template_id" -> the rebuilt template message
//   "flow_template:ttl:c:d"   sorted set  member "odid:template_id", score: expiry (Unix seconds)
// RetrieveTemplates returns the messages whose expiry has not passed and removes the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/v1/logger/logger.h"
#include "platform/redis/redis.h"
#include "platform/result/result.h"
#include "platform/trace/trace.h"

namespace proxy::flow::template_ {

// One template as received.
struct Info {
  int64_t CompanyID = 0;
  int64_t DeviceID = 0;
  uint32_t ObservationDomainID = 0;
  bool IsOptions = false;
  uint16_t Id = 0;
  uint16_t Version = 0;  // 9 or 10
  std::string Data;      // the template record: its header and field specifiers

  // The template as a message of its own version.
  platform::Result<std::string> flowMessage() const;
};

// An IPFIX message (version 10, export time and sequence 0) holding the template in one set of id
// 3 (options) or 2.
platform::Result<std::string> CreateIpfixMessage(const Info& info);
// A NetFlow v9 packet (count 1, times and sequence 0, source id = observation domain) holding
// the template in one flow set of id 1 (options) or 0.
platform::Result<std::string> CreateNetflow9Message(const Info& info);

// Hash key, sorted-set key and field of a template.
std::string DataKey(int64_t company_id, int64_t device_id);
std::string TtlKey(int64_t company_id, int64_t device_id);

class Manager {
 public:
  // `clock` gives "now" for expiries; the system clock when null.
  Manager(kit::v1::logger::Logger log, platform::trace::Tracer tracer,
          std::shared_ptr<platform::redis::Client> client, std::chrono::seconds cacheTTL,
          kit::legacy::tick::Clock* clock = nullptr);

  // Stores the template with an expiry of now + cacheTTL; with `setExpiration` both keys of the
  // device expire then too. Failures are logged.
  void CacheTemplate(const Info& info, bool setExpiration);
  // The messages of the device's templates that have not expired; expired ones are removed.
  std::vector<std::string> RetrieveTemplates(int64_t company_id, int64_t device_id);
  // Closes the store client.
  void Close();

 private:
  friend class DeviceManager;
  kit::v1::logger::Logger log_;
  platform::trace::Tracer tracer_;
  std::shared_ptr<platform::redis::Client> client_;
  std::chrono::seconds cacheTTL_;
  kit::legacy::tick::Clock* clock_;
};

// The cache of one device. Safe for concurrent use.
class DeviceManager {
 public:
  DeviceManager(int64_t companyID, int64_t deviceID, Manager& manager)
      : companyID_(companyID), deviceID_(deviceID), manager_(manager) {}

  // Caches the template, refreshing the keys' expiry when more than 6 hours passed since this
  // device manager last did (and on its first call).
  void CacheTemplate(uint32_t observationDomainID, bool isOptions, uint16_t id, uint16_t version,
                     std::string data);
  std::vector<std::string> RetrieveTemplates();

 private:
  int64_t companyID_;
  int64_t deviceID_;
  Manager& manager_;
  std::chrono::system_clock::time_point expirationLastSet_{};
  std::mutex mut_;
};

}  // namespace proxy::flow::template_
