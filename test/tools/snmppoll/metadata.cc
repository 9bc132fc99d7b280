// `snmppoll metadata`: one interface metadata poll the way a device client makes it, printed as
// the web API's DeviceData JSON on stdout (the walked interfaces, the manufacturer and the
// device's system group). Huawei devices below version 5, and any device with
// -force_huawei_16bit_fix, get their interfaces re-keyed to 16-bit indexes first. The client's
// log lines go to stderr; -stats adds one line "walks W requests R rows N seconds S".
#include "pkg/client/snmp/metadata/metadata.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/flag/flag.h"

namespace {

namespace md = client::snmp::metadata;

// Counts the requests a session writes.
class CountingConn : public mibwire::Conn {
 public:
  // Shares ownership of the wrapped connection: the command replaces the session's own pointer
  // with this object, so the wrapper has to keep the inner connection alive.
  explicit CountingConn(std::shared_ptr<mibwire::Conn> inner) : inner_(std::move(inner)) {}
  platform::Status Write(std::span<const uint8_t> data) override {
    // Counted before the inner write, so a write that fails counts as well.
    ++writes;
    return inner_->Write(data);
  }
  platform::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  platform::Status SetDeadline(Clock::time_point d) override { return inner_->SetDeadline(d); }
  bool Stream() const override { return inner_->Stream(); }
  size_t writes = 0;

 private:
  std::shared_ptr<mibwire::Conn> inner_;
};

// The system group with one GET; what does not read stays empty.
client::api::DeviceMetricsMetadata SystemGroup(mibwire::MibSession& s) {
  // Asks for every OID of the table in one request and matches the answers back by name. There is
  // no error result: a failed GET gives the empty struct, and the command still prints what the
  // poll found.
  client::api::DeviceMetricsMetadata out;
  std::vector<std::string> oids;
  for (const auto& o : md::SNMP_device_metadata_oids) oids.push_back(o.oid);
  auto got = s.Get(oids);
  if (!got) return out;
  for (const auto& pdu : got->Variables) {
    // Matching on the name and not on the position keeps a short or reordered reply from filling
    // the wrong fields.
    for (const auto& o : md::SNMP_device_metadata_oids) {
      if (pdu.Name != o.oid) continue;
      auto [text, ok] = client::snmp::util::ReadOctetString(pdu, client::snmp::util::TRUNCATE);
      if (o.name == md::SNMP_sysDescr) out.SysDescr = text;
      if (o.name == md::SNMP_sysContact) out.SysContact = text;
      if (o.name == md::SNMP_sysName) out.SysName = text;
      if (o.name == md::SNMP_sysLocation) out.SysLocation = text;
      if (o.name == md::SNMP_sysObjectID) {
        // The object id is taken from the value as it stands, without the octet string conversion;
        // a value of another type leaves the field empty.
        if (const auto* v = std::get_if<std::string>(&pdu.Value)) out.SysObjectID = *v;
      }
      if (o.name == md::SNMP_sysServices) {
        out.SysServices = static_cast<int64_t>(mibwire::ToBigInt(pdu.Value));
      }
    }
  }
  return out;
}

}  // namespace

// Opens the session, polls the interfaces through a counting connection, applies the Huawei
// re-keying if it is due, adds the system group and prints the result. Bad flags, a failed
// session, a failed poll or a failed marshalling give exit code 1; trouble in the two later SNMP
// steps does not.
int MetadataCommand(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("snmppoll metadata");
  std::string ip, community, v3;
  int64_t max_reps = 50, timeout = 5, retries = 0, company = 0;
  bool debug = false, copy_logical = false, force_huawei = false, stats = false;
  flags.String(&ip, "snmp_ip", "", "IP Address to poll for SNMP data");
  flags.String(&community, "snmp_community", "", "SNMP community");
  flags.String(&v3, "snmp_v3", "", "SNMP V3 Info");
  flags.Int(&max_reps, "snmp_max_repetitions", 50, "max repetitions of GETBULK");
  flags.Int(&timeout, "snmp_timeout_seconds", 5, "the timeout setting for snmp polling");
  flags.Int(&retries, "snmp_retries", 0, "the retries setting for snmp polling");
  flags.Int(&company, "company_id", 0, "the client's company id");
  flags.Bool(&copy_logical, "copy_interface_metadata_logical", false,
             "if set, copy interface metadata from logical");
  flags.Bool(&force_huawei, "force_huawei_16bit_fix", false,
             "use 16-bit Huawei mapping logic fix on this device");
  flags.Bool(&debug, "debug", false, "debug lines");
  flags.Bool(&stats, "stats", false, "print walks, requests, rows and seconds on stderr");
  if (auto s = flags.Parse(args); !s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  // Logs go to stderr because stdout must hold nothing but the JSON text.
  auto [log, flush] =
      kit::v1::logger::NewLogger({kit::v1::logger::WithLevel(debug ? "debug" : "info"),
                                  kit::v1::logger::WithWriter(platform::zlog::Stderr())});
  auto session =
      client::snmp::util::InitSNMP({}, log, false, community, v3, ip, max_reps, timeout, retries);
  if (!session) {
    flush();
    std::fprintf(stderr, "%s\n", session.error().What().c_str());
    return 1;
  }
  // The session result holds a pointer, hence the two dereferences; the reference is good for as
  // long as `session` lives.
  auto& s = **session;
  auto counting = std::make_shared<CountingConn>(s.Conn);
  // The wrapper goes in after InitSNMP and before the poll, so the count starts with the poll's
  // first request.
  s.Conn = counting;

  md::InterfaceMetadata walker(log, company, copy_logical, force_huawei, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto got = walker.Poll(s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) {
    flush();
    std::fprintf(stderr, "%s\n", got.error().What().c_str());
    return 1;
  }
  // Printed before the re-keying and the system group, so their requests are in neither the count
  // nor the seconds.
  if (stats) {
    flush();
    std::fprintf(stderr, "walks %zu requests %zu rows %zu seconds %.3f\n",
                 walker.LastPollStats().walks, counting->writes, walker.LastPollStats().rows,
                 seconds);
  }
  auto dd = client::api::NewDeviceData();
  dd.Manufacturer = got->manufacturer;
  *dd.InterfaceData = std::move(got->interfaces);
  // This has to wait for the poll, since the manufacturer that decides it comes from the poll's
  // result.
  if (walker.ForceHuawei16BitFix() || md::isHuawei16BitFixRequired(dd.Manufacturer)) {
    // A failed fix is only logged, and the device data is printed all the same.
    if (auto st = walker.UpdateHuaweiMetadataTo16Bit(s, dd); !st) {
      log.Warn().Msgf("huawei 16-bit index fix failed: {}", st.error().What());
    }
  }
  dd.DeviceMetricsMetadata = SystemGroup(s);
  flush();
  auto text = client::api::MarshalDeviceData(dd);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().What().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  std::fflush(stdout);
  return 0;
}
