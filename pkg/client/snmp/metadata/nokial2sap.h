// The layer-2 SAP tagger of a Nokia layer-2 device: after each metadata poll it walks the SAP
// description column and hands the descriptions, as "src" and "dst" tag upserts, to its sending
// task, which uploads them as populators of the dimensions tv_src_sap and tv_dst_sap with a
// lifetime of six hours.
//
//   auto t = metadata::NewL2SapTagger("100:r1:110", "https://api.example.com", email, token, log);
//   std::jthread send([&](std::stop_token st) { (*t)->ReadAndSend(st); });
//   (*t)->TagDescriptions(session);   // on the metadata poller's task; never waits
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pellum/client.h"
#include "pkg/client/snmp/metadata/metadata.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/result/result.h"

namespace client::snmp::metadata {

inline constexpr char l2SAPDescriptionOID[] = "1.3.6.1.4.1.6527.3.1.2.4.3.2.1.5";
inline constexpr std::chrono::hours ttl{6};
inline constexpr char kL2SapPopulatorsPath[] = "/api/internal/batch/customdimensions";

struct sapIndex {
  std::string Port;
  std::string VLAN;
  auto operator<=>(const sapIndex&) const = default;
};

// Direction ("src", "dst") -> upserts.
using UpsertsByDirection = std::map<std::string, std::vector<pellum::TagUpsert>>;

// `root` with the path elements joined onto its path, cleaned of empty and dot elements.
platform::Result<std::string> JoinURLPath(const std::string& root,
                                          const std::vector<std::string>& elems);

class L2SapTagger final : public L2SapTaggerHook {
 public:
  // The sending task: hands each set of upserts to the tagging service until `ctx` ends.
  void ReadAndSend(std::stop_token ctx);
  // Walks the descriptions and hands them to the sending task when it waits for a set; a busy
  // sending task makes this poll's set be dropped.
  void TagDescriptions(mibwire::MibSession& session) override;

  std::map<sapIndex, std::string> extractDescriptions(const std::vector<mibwire::SnmpPDU>& pdus);
  UpsertsByDirection makeUpsertsByDirection(const std::map<sapIndex, std::string>& descs) const;
  platform::Status sendUpserts(std::stop_token ctx, const UpsertsByDirection& upserts);

  const std::string& apiRoot() const { return apiRoot_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::map<std::string, std::string>& apiByDirection() const { return apiByDirection_; }
  pellum::Client& pellum() { return *pellum_; }
  // Test seams of the walk ladder.
  void SetSeams(util::Seams seams) { seams_ = std::move(seams); }

 private:
  friend platform::Result<std::unique_ptr<L2SapTagger>> NewL2SapTagger(const std::string&,
                                                                       const std::string&,
                                                                       const std::string&,
                                                                       const std::string&,
                                                                       const Logger&);
  L2SapTagger() = default;

  std::string apiRoot_;
  std::string deviceName_;
  std::unique_ptr<pellum::Client> pellum_;
  std::map<std::string, std::string> apiByDirection_;
  Logger l_;
  util::Seams seams_;

  // The hand-over: a set is taken only while the sending task waits for one.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ = false;
  bool done_ = false;
  std::stop_token ctx_;
  std::optional<UpsertsByDirection> handed_;
};

platform::Result<std::unique_ptr<L2SapTagger>> NewL2SapTagger(const std::string& clientID,
                                                              const std::string& apiRoot,
                                                              const std::string& apiEmail,
                                                              const std::string& apiToken,
                                                              const Logger& log);

}  // namespace client::snmp::metadata
