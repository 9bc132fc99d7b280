/*
 * Turns SAP description rows into tag upserts and uploads them, with two threads sharing one
 * mutex-guarded slot. NewL2SapTagger prepares an upload URL per direction and the device name. On
 * the polling side TagDescriptions walks the column, reduces the rows to one text per port and
 * VLAN, builds the src and dst sets and puts them in the slot. On the sending side ReadAndSend
 * empties the slot and uploads outside the lock. The slot takes a set only while the sender waits,
 * so ReadAndSend has to be running before a poll can deliver, and once it has ended, polls are
 * refused.
 */
#include "pkg/client/snmp/metadata/nokial2sap.h"

#include <fmt/format.h>
#include <unistd.h>

#include "pkg/client/snmp/metadata/text.h"
#include "pkg/common/util/client_id.h"
#include "pkg/version/version.h"
#include "platform/gotext/quote.h"

namespace client::snmp::metadata {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

std::string HostName() {
  char buf[256] = {};
  // The size passed leaves the last byte of the zeroed buffer alone, so a name cut to fit still
  // ends in a null.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

Result<std::string> JoinURLPath(const std::string& root, const std::vector<std::string>& elems) {
  for (char c : root) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(fmt::format("parse {}: net/url: invalid control character in URL",
                              platform::gotext::Quote(root)));
    }
  }
  // scheme://host stays as it is; what follows is the path.
  size_t pathFrom = 0;
  if (auto scheme = root.find("://"); scheme != std::string::npos) {
    pathFrom = root.find('/', scheme + 3);
    // Without a slash after the host the path is empty, and substr at root.size() is still valid.
    if (pathFrom == std::string::npos) pathFrom = root.size();
  }
  const std::string prefix = root.substr(0, pathFrom);
  std::vector<std::string> parts;
  auto add = [&parts](const std::string& p) {
    for (const std::string& seg : Split(p, "/")) {
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(seg);
    }
  };
  add(root.substr(pathFrom));
  for (const auto& e : elems) add(e);
  std::string out = prefix;
  for (const auto& p : parts) out += "/" + p;
  // The last element alone decides about a trailing slash; one at the end of root is lost in the
  // splitting.
  if (!elems.empty() && elems.back().ends_with("/")) out += "/";
  return out;
}

Result<std::unique_ptr<L2SapTagger>> NewL2SapTagger(const std::string& clientID,
                                                    const std::string& apiRoot,
                                                    const std::string& apiEmail,
                                                    const std::string& apiToken,
                                                    const Logger& log) {
  // The constructor is private and open to this friend function but not to std::make_unique, hence
  // the plain new.
  std::unique_ptr<L2SapTagger> t(new L2SapTagger());
  t->l_ = log.With()
              .Str("component", "snmp-nokia-l2sap-tagger")
              .Str("oid", l2SAPDescriptionOID)
              .Logger();
  t->apiRoot_ = apiRoot;
  const std::string agent =
      "Tarvex: " + ::version::GetUserAgentBase() + ": " + kL2SapPopulatorsPath;
  t->pellum_ = pellum::NewPellum(agent, apiEmail, apiToken);
  t->pellum_->SetSenderInfo("Nokia L2 SAP Description Tagger", clientID, HostName());
  for (const auto& [direction, dimension] : cdByDirection) {
    auto url = JoinURLPath(apiRoot, {kL2SapPopulatorsPath, dimension, "populators"});
    if (!url) return platform::Wrap("failed to join URL path", url.error());
    t->apiByDirection_[direction] = *url;
  }
  // An ID that does not parse is no error here; the name then stays empty.
  if (auto id = common::util::ParseDeviceId(clientID)) t->deviceName_ = id->device_name;
  t->l_.Info().Msg("tagger created");
  return t;
}

void L2SapTagger::ReadAndSend(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  ctx_ = ctx;
  while (true) {
    waiting_ = true;
    // A stop request ends the wait too, but the predicate has the last word: a set handed over
    // before the stop is still sent, and an empty slot ends the loop.
    cv_.wait(lock, ctx, [this] { return handed_.has_value(); });
    waiting_ = false;
    if (!handed_) break;  // the context ended
    UpsertsByDirection set = std::move(*handed_);
    handed_.reset();
    // The upload runs unlocked so that a poll never blocks on it; waiting_ is already false, which
    // keeps new sets out meanwhile.
    lock.unlock();
    // Both directions hold one upsert per description, so the size of src speaks for both.
    const auto src = set.find("src");
    l_.Info()
        .Int("count", static_cast<int64_t>(src == set.end() ? 0 : src->second.size()))
        .Msg("sending L2 SAP descriptions in both directions");
    // A failed set is not put back; the loop goes on to wait for the next poll's set.
    if (Status st = sendUpserts(ctx, set); !st) {
      l_.Error().Err(st.error()).Msg("failed to send upserts");
    }
    lock.lock();
  }
  done_ = true;
  lock.unlock();
  l_.Warn().Msg("context canceled, tagging stopped");
}

void L2SapTagger::TagDescriptions(mibwire::MibSession& session) {
  std::stop_token ctx;
  {
    // Until ReadAndSend has stored its token, ctx_ is a default one that never reports a stop. The
    // copy lets the walk run without the lock.
    std::lock_guard lock(mu_);
    if (done_) {
      l_.Warn().Msg("will not tag any more, tagger is done");
      return;
    }
    ctx = ctx_;
  }
  l_.Info().Msg("retrieving L2 SAP descriptions");
  auto rows = util::WalkOID(l2SAPDescriptionOID, session, l_, "l2SAPDescription", ctx, seams_);
  if (!rows) {
    l_.Error().Err(rows.error()).Msg("failed to walk OID, tagging skipped");
    return;
  }
  if (rows->empty()) {
    l_.Info().Msg("no results from walking OID, tagging skipped");
    return;
  }
  auto descs = extractDescriptions(*rows);
  if (descs.empty()) {
    l_.Info().Msg("all descriptions are empty, tagging skipped");
    return;
  }
  UpsertsByDirection set = makeUpsertsByDirection(descs);
  const auto count = static_cast<int64_t>(descs.size());
  {
    std::lock_guard lock(mu_);
    // waiting_ stays true until the sender wakes up, so the check for an empty slot keeps a second
    // poll from overwriting a set not yet taken.
    if (waiting_ && !handed_ && !done_) {
      handed_ = std::move(set);
      cv_.notify_all();
      l_.Info().Int("count", count).Msg("tagging L2 SAP descriptions");
      return;
    }
  }
  l_.Warn().Int("count", count).Msg("dropping upserts, channel is full");
}

std::map<sapIndex, std::string> L2SapTagger::extractDescriptions(
    const std::vector<mibwire::SnmpPDU>& pdus) {
  std::map<sapIndex, std::string> out;
  for (const mibwire::SnmpPDU& pdu : pdus) {
    std::string index;
    if (auto at = pdu.Name.find(l2SAPDescriptionOID); at != std::string::npos) {
      index = pdu.Name.substr(at + std::string_view(l2SAPDescriptionOID).size());
    }
    // The index keeps its leading dot, so .7.1610612736.100 splits into an empty part, 7,
    // 1610612736 and 100. A name without the column OID yields one empty part and is ignored too.
    const auto parts = Split(index, ".");
    if (parts.size() != 4) {
      l_.Warn()
          .Int("parts", static_cast<int64_t>(parts.size()))
          .Str("index", index)
          .Msg("ignoring PDU: unexpected SAP index format, expected 4 parts");
      continue;
    }
    auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
    if (!ok || text.empty()) continue;
    // parts[1] is not in the key, so rows differing only there share an entry and the later
    // non-empty text wins.
    out[sapIndex{parts[2], parts[3]}] = std::move(text);
  }
  return out;
}

UpsertsByDirection L2SapTagger::makeUpsertsByDirection(
    const std::map<sapIndex, std::string>& descs) const {
  UpsertsByDirection out;
  // References into a std::map survive insertions, so src stays valid when dst is added.
  auto& src = out["src"];
  auto& dst = out["dst"];
  for (const auto& [idx, desc] : descs) {
    pellum::TagCriteria s;
    s.Direction = "src";
    s.DeviceSubtypeRegexes = std::vector<std::string>{"nokialayer2"};
    s.DeviceNameRegexes = std::vector<std::string>{deviceName_};
    s.Int00 = std::vector<std::string>{idx.Port};
    s.Int02 = std::vector<std::string>{idx.VLAN};
    src.push_back({desc, std::vector<pellum::TagCriteria>{std::move(s)}});
    pellum::TagCriteria d;
    d.Direction = "dst";
    d.DeviceSubtypeRegexes = std::vector<std::string>{"nokialayer2"};
    d.DeviceNameRegexes = std::vector<std::string>{deviceName_};
    d.Int01 = std::vector<std::string>{idx.Port};
    d.Int04 = std::vector<std::string>{idx.VLAN};
    dst.push_back({desc, std::vector<pellum::TagCriteria>{std::move(d)}});
  }
  return out;
}

Status L2SapTagger::sendUpserts(std::stop_token ctx, const UpsertsByDirection& upserts) {
  // The map is ordered, so dst goes out before src, and a failure there returns without trying
  // src.
  for (const auto& [direction, list] : upserts) {
    pellum::TagBatchPart batch;
    batch.IsComplete = true;
    batch.Upserts = list;
    batch.TTLMinutes = static_cast<uint32_t>(std::chrono::minutes(ttl).count());
    const std::string& url = apiByDirection_[direction];
    auto outcome = pellum_->SendBatch(ctx, url, batch);
    // The error member converts to true on success, so the negation selects a failed call.
    if (!outcome.error) {
      return platform::Wrap(fmt::format("API {} failed", platform::gotext::Quote(url)),
                            outcome.error.error());
    }
  }
  return Ok();
}

}  // namespace client::snmp::metadata
