/*
 * Stores flow templates in Redis as complete messages and reads back those that are still current.
 * On the way in, DeviceManager adds the device's ids and decides under its lock whether the key
 * expiry is due; Manager then has the message built for the template's version and writes it and
 * its expiry in one pipeline. On the way out, Manager reads both keys, returns the hash entries
 * that have a current score and deletes what is left over. The hash and the sorted set are joined
 * only by the shared field string. Store errors end in the log, and a failed read gives an empty
 * list.
 */
#include "pkg/proxy/flow/template/cache.h"

#include <array>
#include <map>

#include "pkg/proxy/flow/template/header.h"

namespace proxy::flow::template_ {
namespace {

using namespace std::chrono_literals;

constexpr auto kStoreTimeout = 5s;
// Stores made in between leave the keys' expiry where it was. With a cacheTTL of 24 hours, a
// template stored 5 hours after a refresh gets a score 29 hours from that refresh, while the keys
// still end at 24.
constexpr auto kExpirationRefresh = 6h;

// Domain 42 and template 256 give "42:256". The domain is included because the same template id
// may be in use in several domains of one device.
std::string FieldOf(uint32_t odid, uint16_t id) {
  return std::to_string(odid) + ":" + std::to_string(id);
}

// Writes message header, set header and record into a string that already has its final size, with
// buf as a view of the string's own memory. A 12-byte record gives 16 + 4 + 12 = 32 bytes for
// IPFIX and 20 + 4 + 12 = 36 for NetFlow v9.
platform::Result<std::string> Build(const Info& info, bool ipfix) {
  const size_t header = ipfix ? kIpfixHeaderLen : kNetflow9HeaderLen;
  const size_t total = info.Data.size() + header + 4;
  // The length fields are 16 bits wide, so this has to come before the casts below, which would
  // cut off a larger value. The largest IPFIX record is 65535 - 20 = 65515 bytes.
  if (total > 0xffff) {
    return platform::Fail("template of " + std::to_string(info.Data.size()) +
                          " bytes does not fit a message");
  }
  std::string out(total, '\0');
  FixedBuffer buf(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  // A set's length includes its own 4-byte header.
  const auto set_len = static_cast<uint16_t>(info.Data.size() + 4);
  platform::Status st;
  if (ipfix) {
    st = WriteIpfixHeader(buf, 10, static_cast<uint16_t>(total), 0, 0, info.ObservationDomainID);
    if (st) {
      st =
          Write("IPFIX Set Header", buf, {Field::U16(info.IsOptions ? 3 : 2), Field::U16(set_len)});
    }
  } else {
    // The second header field of NetFlow v9 is a record count, where IPFIX has the total length,
    // hence the 1 for the single template.
    st = WriteNetflow9Header(buf, 9, 1, 0, 0, 0, info.ObservationDomainID);
    if (st) {
      st = Write("Netflow9 Set Header", buf,
                 {Field::U16(info.IsOptions ? 1 : 0), Field::U16(set_len)});
    }
  }
  if (st) {
    st =
        buf.Append(std::span(reinterpret_cast<const uint8_t*>(info.Data.data()), info.Data.size()));
  }
  // One check is enough for the whole chain, since each later write runs only while st is still
  // good.
  if (!st) return platform::Fail(st.error());
  return out;
}

// Drops fractions of a second. Expiry and cutoff both go through here, so they are compared in the
// same whole seconds.
int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

platform::Result<std::string> CreateIpfixMessage(const Info& info) {
  // flowMessage picks the builder by version already; this guards direct callers, whose NetFlow v9
  // record would otherwise go out under an IPFIX header.
  if (info.Version != 10) {
    return platform::Fail("unsupported IPFIX version: " + std::to_string(info.Version));
  }
  return Build(info, true);
}

platform::Result<std::string> CreateNetflow9Message(const Info& info) {
  if (info.Version != 9) {
    return platform::Fail("unsupported netflow version: " + std::to_string(info.Version));
  }
  return Build(info, false);
}

platform::Result<std::string> Info::flowMessage() const {
  switch (Version) {
    case 9:
      return CreateNetflow9Message(*this);
    case 10:
      return CreateIpfixMessage(*this);
    default:
      return platform::Fail("unsupported version: " + std::to_string(Version));
  }
}

std::string DataKey(int64_t company_id, int64_t device_id) {
  return "flow_template:data:" + std::to_string(company_id) + ":" + std::to_string(device_id);
}

std::string TtlKey(int64_t company_id, int64_t device_id) {
  return "flow_template:ttl:" + std::to_string(company_id) + ":" + std::to_string(device_id);
}

// The manager keeps the bare clock pointer, so a clock passed in has to outlive it.
Manager::Manager(kit::v1::logger::Logger log, platform::trace::Tracer tracer,
                 std::shared_ptr<platform::redis::Client> client, std::chrono::seconds cacheTTL,
                 kit::legacy::tick::Clock* clock)
    : log_(std::move(log)),
      tracer_(std::move(tracer)),
      client_(std::move(client)),
      cacheTTL_(cacheTTL),
      clock_(clock != nullptr ? clock : &kit::legacy::tick::SystemClock()) {}

// Builds the message first, so a template with an unknown version or too much data is logged and
// never reaches the store. Storing the same domain and id again replaces the message and moves its
// score.
void Manager::CacheTemplate(const Info& info, bool setExpiration) {
  auto span = tracer_.Start("template.Manager.CacheTemplate",
                            {{"company_id", info.CompanyID}, {"device_id", info.DeviceID}});
  const auto log = log_.With()
                       .Int("company_id", info.CompanyID)
                       .Int("device_id", info.DeviceID)
                       .Int("observation_domain_id", info.ObservationDomainID)
                       .Int("template_id", info.Id)
                       .Logger();
  // Durations use the steady clock and expiries clock_, so a fake clock can move expiries without
  // distorting the logged elapsed time.
  const auto start = std::chrono::steady_clock::now();
  const std::string expiry = std::to_string(Seconds(clock_->Now() + cacheTTL_));
  auto msg = info.flowMessage();
  if (!msg) {
    log.Error().Err(msg.error()).Msg("cache_template.error.failed_to_serialize_template");
    return;
  }
  const std::string data_key = DataKey(info.CompanyID, info.DeviceID);
  const std::string ttl_key = TtlKey(info.CompanyID, info.DeviceID);
  const std::string field = FieldOf(info.ObservationDomainID, info.Id);
  std::vector<platform::redis::Command> cmds = {
      {"HSET", data_key, field, *msg},
      {"ZADD", ttl_key, expiry, field},
  };
  // EXPIREAT does nothing on a key that does not exist, so on a device's first template these have
  // to follow the writes that create the keys.
  if (setExpiration) {
    cmds.push_back({"EXPIREAT", data_key, expiry});
    cmds.push_back({"EXPIREAT", ttl_key, expiry});
  }
  auto replies = client_->Pipeline(cmds, kStoreTimeout);
  std::optional<platform::Error> err;
  if (!replies) {
    err = replies.error();
  } else {
    // A pipeline can succeed as a whole while a single command in it is refused, so each reply is
    // looked at and the first error is reported.
    for (const auto& r : *replies) {
      if (r.kind == platform::redis::Reply::kError) {
        err = platform::Error(r.str);
        break;
      }
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    log.Error()
        .Err(*err)
        .Dur("elapsed", elapsed)
        .Msg("cache_template.error.failed_to_cache_template");
  } else {
    log.Debug().Dur("elapsed", elapsed).Msg("cache_template.success");
  }
}

std::vector<std::string> Manager::RetrieveTemplates(int64_t company_id, int64_t device_id) {
  using platform::redis::Reply;
  auto span = tracer_.Start("template.Manager.RetrieveTemplates",
                            {{"company_id", company_id}, {"device_id", device_id}});
  const auto log = log_.With().Int("company_id", company_id).Int("device_id", device_id).Logger();
  log.Info().Msg("retrieve_templates.start");
  const auto start = std::chrono::steady_clock::now();
  const std::string data_key = DataKey(company_id, device_id);
  const std::string ttl_key = TtlKey(company_id, device_id);
  auto replies = client_->Pipeline(
      {{"HGETALL", data_key}, {"ZRANGE", ttl_key, "0", "-1", "WITHSCORES"}}, kStoreTimeout);
  // Both replies are indexed below, so anything but two is treated as a failure.
  if (!replies || replies->size() != 2) {
    log.Error()
        .Err(replies ? platform::Error("short reply") : replies.error())
        .Msg("retrieve_templates.error.failed_to_retrieve_templates");
    return {};
  }
  const Reply& hash = (*replies)[0];
  const Reply& ttls = (*replies)[1];
  if (hash.kind == Reply::kNil) {
    log.Info().Msg("retrieve_templates.complete.no_templates_found");
    return {};
  }
  // The reply is a flat list of field, value, field, value, so an odd length cannot be paired. A
  // device without a hash answers with an empty list, which passes and ends in an empty result.
  if (hash.kind != Reply::kArray || hash.elements.size() % 2 != 0) {
    log.Error().Str("error", hash.str).Msg("retrieve_templates.error.failed_to_get_templates");
    return {};
  }
  if (ttls.kind != Reply::kArray || ttls.elements.size() % 2 != 0) {
    log.Error().Str("error", ttls.str).Msg("retrieve_templates.error.failed_to_get_ttls");
    return {};
  }
  const int64_t cutoff = Seconds(clock_->Now());
  std::map<std::string, bool> valid;  // member -> not expired
  std::vector<std::string> expired;
  for (size_t i = 0; i + 1 < ttls.elements.size(); i += 2) {
    const std::string& member = ttls.elements[i].str;
    // Scores arrive as text. Text that is no number becomes 0 and so counts as long expired.
    const double score = std::strtod(ttls.elements[i + 1].str.c_str(), nullptr);
    // The comparison is strict: a template stored at second 1000 with a cacheTTL of 3600 is still
    // returned at 4600 and expired at 4601.
    if (score < static_cast<double>(cutoff)) {
      expired.push_back(member);
    } else {
      valid[member] = true;
    }
  }
  std::vector<std::string> out;
  std::vector<std::string> to_delete;
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    const std::string& field = hash.elements[i].str;
    // A field without a current score is dropped, whether its score has passed or it has none at
    // all.
    if (valid.count(field) > 0) {
      out.push_back(hash.elements[i + 1].str);
    } else {
      to_delete.push_back(field);
    }
  }
  // Adds the expired members that have no hash field, which the loop above cannot see. An expired
  // template that does have one is then listed twice; HDEL and ZREM ignore the repeat, but the
  // logged deleted count includes it.
  to_delete.insert(to_delete.end(), expired.begin(), expired.end());
  bool deleted_ok = true;
  std::optional<platform::Error> delete_err;
  if (!to_delete.empty()) {
    platform::redis::Command hdel = {"HDEL", data_key};
    platform::redis::Command zrem = {"ZREM", ttl_key};
    hdel.insert(hdel.end(), to_delete.begin(), to_delete.end());
    zrem.insert(zrem.end(), to_delete.begin(), to_delete.end());
    auto del = client_->Pipeline({hdel, zrem}, kStoreTimeout);
    if (!del) {
      delete_err = del.error();
    } else {
      for (const auto& r : *del) {
        if (r.kind == Reply::kError) delete_err = platform::Error(r.str);
      }
    }
    // A failed deletion does not change the result: the current templates are still returned, and
    // the leftovers are met again at the next retrieval.
    if (delete_err) {
      deleted_ok = false;
      log.Error()
          .Err(*delete_err)
          .Msg("retrieve_templates.error.failed_to_delete_expired_templates");
    }
  }
  span.AddEvent("templates_retrieved",
                {{"success", deleted_ok}, {"template_count", static_cast<int64_t>(out.size())}});
  auto event = deleted_ok ? log.Info() : log.Error();
  if (delete_err) event.Err(*delete_err);
  event.Int("template_count", out.size())
      .Int("deleted_template_count", to_delete.size())
      .Int("expired_template_count", expired.size())
      .Int("valid_template_count", valid.size())
      .Int("missing_template_count", to_delete.size() - expired.size())
      .Dur("elapsed", std::chrono::steady_clock::now() - start)
      .Msg("retrieve_templates.complete");
  return out;
}

void Manager::Close() {
  if (auto st = client_->Close(); !st) {
    log_.Error().Err(st.error()).Msg("failed to close redis client");
  }
}

void DeviceManager::CacheTemplate(uint32_t observationDomainID, bool isOptions, uint16_t id,
                                  uint16_t version, std::string data) {
  bool setExpiration = false;
  {
    // The lock covers only the decision, so a slow store does not hold up other threads caching
    // for this device. The time is set before the store, so of several first calls at once only
    // one sends the EXPIREAT commands.
    std::lock_guard lock(mut_);
    const auto now = manager_.clock_->Now();
    // The zero time point means not set yet. It is tested by itself because a clock that starts
    // near the epoch would not pass the 6-hour test.
    if (expirationLastSet_ == std::chrono::system_clock::time_point{} ||
        now - expirationLastSet_ > kExpirationRefresh) {
      setExpiration = true;
      expirationLastSet_ = now;
    }
  }
  Info info{companyID_, deviceID_, observationDomainID, isOptions, id, version, std::move(data)};
  manager_.CacheTemplate(info, setExpiration);
}

std::vector<std::string> DeviceManager::RetrieveTemplates() {
  return manager_.RetrieveTemplates(companyID_, deviceID_);
}

}  // namespace proxy::flow::template_
