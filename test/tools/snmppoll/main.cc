// snmppoll: requests, walks and traps of the SNMP engine from the command line, for tests
// against real agents and crafted responders.
//
//   snmppoll get|getnext [flags] [-then_get_after FILE] OID...
//   snmppoll walk|bulkwalk [flags] [ROOT]
//   snmppoll trap [flags] [OID TYPE VALUE]...     TYPE: i u c g t s x o a C (Counter64)
//   snmppoll listen -listen HOST:PORT [-count N] [-timeout 5]
//   snmppoll walkoid [client flags] OID
//   snmppoll metadata [client flags] [-company_id N] [-copy_interface_metadata_logical]
//                     [-force_huawei_16bit_fix] [-stats]      (metadata.cc)
//   snmppoll counters [client flags] -custom_cols NAME=id,... (counters.cc)
//
// Flags: -target HOST:PORT (an IPv6 literal in brackets), -v 1|2c|3, -c COMMUNITY, -timeout
// SECONDS, -retries N, -exponential, -max_repetitions N, -non_repeaters N, -no_check (walks
// accept names that do not increase), -tcp, -debug (the engine's debug lines on stderr).
// SNMPv3 flags, named as net-snmp's tools name them: -u USER, -l noAuthNoPriv|authNoPriv|authPriv,
// -a MD5|SHA, -A PASSPHRASE, -x DES|AES|AES-192|AES-256|AES-192-C|AES-256-C, -X PASSPHRASE,
// -n CONTEXT, -e ENGINE-ID (hex; the agent's engine, known without discovery).
// Trap flags: -enterprise OID, -agent ADDRESS, -generic N, -specific N, -uptime TICKS.
//
// Every varbind prints as one line "<oid> <type name> <value>" on stdout; an octet string prints
// as text when it is printable ASCII, else as 0x and hex. A failure prints its error on stderr
// and exits 1. `listen` prints each trap it decodes, field by field, and never the community.
//
// `walkoid` sets up its session the way a device client does (port 161, the environment
// overrides, the v2c or v3 choice) from the client's flags -snmp_ip, -snmp_community, -snmp_v3,
// -snmp_max_repetitions, -snmp_timeout_seconds and -snmp_retries, then reads OID through the
// pollers' walk ladder; the client's log lines go to stderr (-debug adds the engine's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/flag/flag.h"
#include "test/tools/snmppoll/counters.h"

// Turns one command line into SNMP traffic through the mibwire engine and prints the result as
// text lines on stdout. Run picks the command: those that take the device client's flags leave at
// once with their raw arguments, while the rest share one flag set and one MibSession. That
// session is filled from the flags first; listening then binds a socket of its own, and the other
// commands connect and send. Varbinds from replies, walks and traps all reach stdout through
// PrintPdu. Errors travel up as Fail's return value, which becomes the exit code.
int MetadataCommand(const std::vector<std::string>& args);

namespace {

using namespace mibwire;

// Sends the engine's log lines to stderr, so they never mix with the varbind lines on stdout that
// a test reads.
struct StderrLogger : Logger {
  void Print(std::string_view line) override {
    // Written by length because a string_view need not end in a null byte.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
};

// Chooses the text by the type the variant holds, not by the PDU's type tag. Bytes 48 69 give
// "Hi"; bytes 48 0A give 0x and hex, because one byte outside 0x20 to 0x7E makes the whole string
// hex. An empty octet string counts as printable and gives empty text.
std::string ValueText(const SnmpPDU& p) {
  if (const auto* b = std::get_if<Bytes>(&p.Value)) {
    bool printable = true;
    for (uint8_t c : *b) printable = printable && c >= 0x20 && c < 0x7F;
    if (printable) return std::string(b->begin(), b->end());
    return "0x" + Hex(*b);
  }
  // A varbind without a value holds monostate and yields empty text, which PrintPdu takes as a
  // sign to leave the value out.
  if (std::holds_alternative<std::monostate>(p.Value)) return "";
  return Plain(p.Value);
}

void PrintPdu(const SnmpPDU& p) {
  const std::string v = ValueText(p);
  // The separator is printed only when there is a value, so a line without one ends right after
  // the type name with no trailing space.
  std::printf("%s %s%s%s\n", p.Name.c_str(), String(p.Type).c_str(), v.empty() ? "" : " ",
              v.c_str());
}

// Returns 1 so that a command can print its error and end with a single return statement. It is
// distinct from platform::Fail, which builds an error value for functions returning a Result or
// Status.
int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Splits at the last colon, so the colons inside a bracketed IPv6 literal stay with the host:
// "[::1]:161" gives host "::1" and port 161. The port is written only on success, but the host may
// already have changed when this returns false.
bool SplitHostPort(const std::string& hp, std::string& host, uint16_t& port) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // stoi throws on text that does not start with a number, on empty text and on overflow; each of
  // these becomes a plain false.
  try {
    const int p = std::stoi(hp.substr(colon + 1));
    // The range is checked on the int, before narrowing: cast to 16 bits first, 65537 would pass
    // as port 1.
    if (p <= 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

// Builds one varbind from three command line words. The type tag and the C++ type stored in the
// value are chosen together and must stay matched. An unknown letter and a number that fails to
// convert both end in the one error at the bottom.
Result<SnmpPDU> ParseVarbind(const std::string& oid, const std::string& type,
                             const std::string& value) {
  try {
    // Only the first letter counts, and its case matters: c is a 32-bit counter, C a 64-bit one.
    // An empty type is mapped to '?', which no case handles.
    switch (type.empty() ? '?' : type[0]) {
      case 'i':
        return SnmpPDU{oid, Asn1BER::Integer, Int{std::stoll(value)}};
      case 'u':
        return SnmpPDU{oid, Asn1BER::Gauge32, static_cast<uint32_t>(std::stoul(value))};
      case 'g':
        return SnmpPDU{oid, Asn1BER::Gauge32, static_cast<uint32_t>(std::stoul(value))};
      case 'c':
        return SnmpPDU{oid, Asn1BER::Counter32, static_cast<uint32_t>(std::stoul(value))};
      case 't':
        return SnmpPDU{oid, Asn1BER::TimeTicks, static_cast<uint32_t>(std::stoul(value))};
      case 'C':
        return SnmpPDU{oid, Asn1BER::Counter64, uint64_t{std::stoull(value)}};
      case 's':
        return SnmpPDU{oid, Asn1BER::OctetString, value};
      case 'o':
        return SnmpPDU{oid, Asn1BER::ObjectIdentifier, value};
      case 'a':
        return SnmpPDU{oid, Asn1BER::IPAddress, value};
      default:
        break;
    }
  } catch (...) {
  }
  return platform::Fail("bad varbind: " + oid + " " + type + " " + value);
}

// Waits (polling, at most `seconds`) until `path` exists.
bool WaitForFile(const std::string& path, double seconds) {
  // The steady clock keeps the wait unaffected by changes to the system time. The limit may be
  // fractional: 2.5 seconds becomes 2500 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  // The file is tested before the deadline, so one that already exists succeeds even with a limit
  // of zero.
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

// Fills the session's v3 fields from the flag texts and stops at the first one it does not accept.
// Version, model and context are set before the checks and the security parameters last, so after
// a failure the session is only partly filled and must not be used; Run exits in that case.
platform::Status SetV3(MibSession& s, const std::string& user, const std::string& level,
                       const std::string& auth_proto, const std::string& auth_pass,
                       const std::string& priv_proto, const std::string& priv_pass,
                       const std::string& context, const std::string& engine) {
  s.Version = SnmpVersion::Version3;
  s.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  s.ContextName = context;
  if (level == "noAuthNoPriv") {
    s.MsgFlags = SnmpV3MsgFlags::NoAuthNoPriv;
  } else if (level == "authNoPriv") {
    s.MsgFlags = SnmpV3MsgFlags::AuthNoPriv;
  } else if (level == "authPriv") {
    s.MsgFlags = SnmpV3MsgFlags::AuthPriv;
  } else {
    return platform::Fail("-l must be noAuthNoPriv, authNoPriv or authPriv");
  }
  auto usm = std::make_shared<UsmSecurityParameters>();
  usm->UserName = user;
  // Both protocols start as none, so leaving out -a or -x keeps a definite setting.
  usm->AuthenticationProtocol = SnmpV3AuthProtocol::NoAuth;
  usm->PrivacyProtocol = SnmpV3PrivProtocol::NoPriv;
  if (auth_proto == "MD5") {
    usm->AuthenticationProtocol = SnmpV3AuthProtocol::MD5;
  } else if (auth_proto == "SHA" || auth_proto == "SHA1" || auth_proto == "SHA-1") {
    usm->AuthenticationProtocol = SnmpV3AuthProtocol::SHA;
  } else if (!auth_proto.empty()) {
    return platform::Fail("-a must be MD5 or SHA");
  }
  // Several spellings lead to one protocol, such as AES, AES128 and AES-128. The -C names select
  // separate enumerators, not aliases of the plain 192 and 256 ones.
  static const std::map<std::string, SnmpV3PrivProtocol> kPriv = {
      {"DES", SnmpV3PrivProtocol::DES},           {"AES", SnmpV3PrivProtocol::AES},
      {"AES128", SnmpV3PrivProtocol::AES},        {"AES-128", SnmpV3PrivProtocol::AES},
      {"AES-192", SnmpV3PrivProtocol::AES192},    {"AES192", SnmpV3PrivProtocol::AES192},
      {"AES-256", SnmpV3PrivProtocol::AES256},    {"AES256", SnmpV3PrivProtocol::AES256},
      {"AES-192-C", SnmpV3PrivProtocol::AES192C}, {"AES192C", SnmpV3PrivProtocol::AES192C},
      {"AES-256-C", SnmpV3PrivProtocol::AES256C}, {"AES256C", SnmpV3PrivProtocol::AES256C}};
  if (!priv_proto.empty()) {
    auto it = kPriv.find(priv_proto);
    if (it == kPriv.end()) return platform::Fail("-x must be DES, AES, AES-192 or AES-256");
    usm->PrivacyProtocol = it->second;
  }
  usm->AuthenticationPassphrase = auth_pass;
  usm->PrivacyPassphrase = priv_pass;
  if (!engine.empty()) {
    std::string hex = engine.starts_with("0x") ? engine.substr(2) : engine;
    // An even length guarantees that each step of the loop below takes exactly two digits.
    if (hex.size() % 2 != 0) return platform::Fail("-e must be hex");
    for (size_t i = 0; i < hex.size(); i += 2) {
      try {
        // Each pair of digits becomes one raw byte: "0x8000" loses its prefix and is stored as the
        // two bytes 0x80 and 0x00.
        usm->AuthoritativeEngineID.push_back(
            static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      } catch (...) {
        return platform::Fail("-e must be hex");
      }
    }
  }
  s.SecurityParameters = usm;
  return platform::Ok();
}

// Receives datagrams on its own UDP socket and uses the session only to decode them. It returns 0
// once count datagrams have arrived and fails if the time runs out first.
int Listen(MibSession& session, const std::string& where, int64_t count, double timeout_s,
           bool debug) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(where, host, port)) return Fail("bad -listen address: " + where);
  // The brackets are already gone here, so a colon left in the host can only mean an IPv6 address.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  // Zeroed storage large enough for either address family; len records the size of the one really
  // used, which bind needs.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail("bind failed");
  // Tells the caller the socket is ready.
  std::fprintf(stderr, "listening\n");
  if (debug) session.Logger = std::make_shared<StderrLogger>();
  // One deadline covers the whole run, not each trap: with -timeout 5 and a first trap after 3
  // seconds, about 2 seconds remain for the next.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
  // Larger than any UDP payload can be, so recv does not cut a datagram short.
  std::vector<uint8_t> buf(65535);
  for (int64_t got = 0; got < count;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    // The test for left must come first: poll treats a negative timeout as no limit and would wait
    // forever.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
      return Fail("no trap before timeout");
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto trap = UnmarshalTrap(session, ByteSpan(buf.data(), static_cast<size_t>(n)));
    // Counted before the decode result is looked at, so an undecodable datagram also uses up one
    // of count.
    ++got;
    if (!trap) {
      std::printf("undecodable\n");
      continue;
    }
    std::printf("version %s\npdu %s\n", String(trap->Version).c_str(),
                String(trap->PDUType).c_str());
    // Only the v1 trap PDU carries these header fields; for other kinds the varbinds below hold
    // all the detail.
    if (trap->PDUType == PDUType::Trap) {
      const SnmpTrap& t = trap->SnmpTrap;
      std::printf("enterprise %s\nagent %s\ngeneric %lld\nspecific %lld\ntimestamp %llu\n",
                  t.Enterprise.c_str(), t.AgentAddress.c_str(),
                  static_cast<long long>(t.GenericTrap), static_cast<long long>(t.SpecificTrap),
                  static_cast<unsigned long long>(t.Timestamp));
    }
    for (const auto& v : trap->Variables) PrintPdu(v);
    std::printf("end\n");
    // Flushed after each decoded trap, so a reader on a pipe sees it while this process still
    // waits for the next.
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}

// Parses its own flag set, opens the session with InitSNMP, and collects the whole walk before
// printing, so a failed walk prints no varbinds.
int WalkOid(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("snmppoll walkoid");
  std::string ip, community, v3;
  int64_t max_reps = 50, timeout = 5, retries = 0;
  bool debug = false;
  flags.String(&ip, "snmp_ip", "", "IP Address to poll for SNMP data");
  flags.String(&community, "snmp_community", "", "SNMP community");
  flags.String(&v3, "snmp_v3", "", "SNMP V3 Info");
  flags.Int(&max_reps, "snmp_max_repetitions", 50, "max repetitions of GETBULK");
  flags.Int(&timeout, "snmp_timeout_seconds", 5, "the timeout setting for snmp polling");
  flags.Int(&retries, "snmp_retries", 0, "the retries setting for snmp polling");
  flags.Bool(&debug, "debug", false, "the engine's debug lines");
  if (auto s = flags.Parse(args); !s) return Fail(s.error().What());
  if (flags.Args().size() != 1) return Fail("walkoid takes one OID");
  auto [log, flush] =
      kit::v1::logger::NewLogger({kit::v1::logger::WithLevel(debug ? "debug" : "info"),
                                  kit::v1::logger::WithWriter(platform::zlog::Stderr())});
  auto session =
      client::snmp::util::InitSNMP({}, log, debug, community, v3, ip, max_reps, timeout, retries);
  if (!session) {
    // Flushed before the error is printed, so the log lines that led up to it come out first.
    flush();
    return Fail(session.error().What());
  }
  auto pdus = client::snmp::util::WalkOID(flags.Args()[0], **session, log, "walkoid");
  flush();
  if (!pdus) return Fail(pdus.error().What());
  for (const auto& p : *pdus) PrintPdu(p);
  std::fflush(stdout);
  return 0;
}

// Parses, configures, connects and then runs the command, in that order. An unknown command word
// is therefore reported only at the very end, after the flags have parsed and the session has
// connected.
int Run(int argc, char** argv) {
  if (argc < 2) return Fail("usage: snmppoll get|getnext|walk|bulkwalk|trap|listen [flags] ...");
  const std::string command = argv[1];
  // These commands are split off before the shared flag set exists, since their flags, such as
  // -snmp_ip, are not defined in it.
  if (command == "walkoid") return WalkOid(std::vector<std::string>(argv + 2, argv + argc));
  if (command == "metadata") return MetadataCommand({argv + 2, argv + argc});
  if (command == "counters") {
    return snmppoll::Counters(std::vector<std::string>(argv + 2, argv + argc));
  }
  platform::flag::FlagSet flags("snmppoll");
  std::string target, version, community, listen, enterprise, agent, trap_oid;
  double timeout = 0;
  int64_t retries = 0, max_reps = 0, non_reps = 0, generic = 0, specific = 0, uptime = -1,
          count = 1;
  bool exponential = false, no_check = false, tcp = false, debug = false;
  std::string then_get_after;
  std::string user, level, auth_proto, auth_pass, priv_proto, priv_pass, context, engine;
  flags.String(&target, "target", "127.0.0.1:161", "agent HOST:PORT");
  flags.String(&version, "v", "2c", "1, 2c or 3");
  flags.String(&user, "u", "", "v3 security name");
  flags.String(&level, "l", "noAuthNoPriv", "v3 security level");
  flags.String(&auth_proto, "a", "", "v3 authentication protocol (MD5|SHA)");
  flags.String(&auth_pass, "A", "", "v3 authentication pass phrase");
  flags.String(&priv_proto, "x", "", "v3 privacy protocol (DES|AES|AES-192|AES-256|...)");
  flags.String(&priv_pass, "X", "", "v3 privacy pass phrase");
  flags.String(&context, "n", "", "v3 context name");
  flags.String(&engine, "e", "", "v3 authoritative engine id in hex");
  flags.String(&community, "c", "public", "community");
  flags.Float(&timeout, "timeout", 2, "seconds per attempt");
  flags.Int(&retries, "retries", 1, "attempts after the first");
  flags.Bool(&exponential, "exponential", false, "double the wait at each retry");
  flags.Int(&max_reps, "max_repetitions", 0, "GETBULK max-repetitions of walks");
  flags.Int(&non_reps, "non_repeaters", 0, "GETBULK non-repeaters");
  flags.Bool(&no_check, "no_check", false, "walks accept names that do not increase");
  flags.Bool(&tcp, "tcp", false, "use TCP");
  flags.Bool(&debug, "debug", false, "engine debug lines on stderr");
  flags.String(&enterprise, "enterprise", "", "v1 trap enterprise OID");
  flags.String(&agent, "agent", "", "v1 trap agent address");
  flags.Int(&generic, "generic", 6, "v1 generic trap");
  flags.Int(&specific, "specific", 0, "v1 specific trap");
  flags.Int(&uptime, "uptime", -1, "trap time-stamp / sysUpTime.0 in ticks");
  flags.String(&listen, "listen", "", "listen: HOST:PORT to receive traps on");
  flags.String(&then_get_after, "then_get_after", "",
               "get: once FILE exists, send the same request again on the same session");
  flags.Int(&count, "count", 1, "listen: traps to receive");
  std::vector<std::string> args(argv + 2, argv + argc);
  if (auto s = flags.Parse(args); !s) return Fail(s.error().What());
  const auto& rest = flags.Args();
  MibSession s;
  if (version == "1") {
    s.Version = SnmpVersion::Version1;
  } else if (version == "2c") {
    s.Version = SnmpVersion::Version2c;
  } else if (version == "3") {
    if (auto st =
            SetV3(s, user, level, auth_proto, auth_pass, priv_proto, priv_pass, context, engine);
        !st) {
      return Fail(st.error().What());
    }
  } else {
    return Fail("-v must be 1, 2c or 3");
  }
  // Branches off before -target is parsed and before Connect, because listening needs no agent.
  // Version and v3 settings are already in the session, ready for decoding.
  if (command == "listen") return Listen(s, listen, count, timeout, debug);
  if (!SplitHostPort(target, s.Target, s.Port)) return Fail("bad -target: " + target);
  s.Community = community;
  // Fractions of a second survive the conversion: 0.25 becomes 250000000 ns.
  s.Timeout = std::chrono::nanoseconds(static_cast<int64_t>(timeout * 1e9));
  s.Retries = static_cast<int>(retries);
  s.ExponentialTimeout = exponential;
  s.MaxRepetitions = static_cast<uint8_t>(max_reps);
  s.NonRepeaters = static_cast<int>(non_reps);
  if (no_check) s.AppOpts["c"] = "";
  if (tcp) s.Transport = "tcp";
  // Walks log their summary line through the logger; without -debug only those lines show.
  s.Logger = debug ? std::shared_ptr<Logger>(std::make_shared<StderrLogger>()) : nullptr;
  // Comes after all the settings above, so the connection is opened with them in place.
  if (auto st = s.Connect(); !st) return Fail(st.error().What());
  if (!debug) s.Logger = std::make_shared<StderrLogger>();  // walk summaries only: no debug gate

  if (command == "get" || command == "getnext") {
    // One round normally, two with -then_get_after. The second reuses the same connected session,
    // which is the point of the flag; its wait is ten times -timeout, so 20 seconds by default.
    for (int round = 0; round < (then_get_after.empty() ? 1 : 2); ++round) {
      if (round == 1 && !WaitForFile(then_get_after, timeout * 10)) {
        return Fail("no " + then_get_after + " before timeout");
      }
      auto p = command == "get" ? s.Get(rest) : s.GetNext(rest);
      if (!p) return Fail(p.error().What());
      // A reply did arrive here, but the agent refused the request; this is separate from the
      // failure above, where Get or GetNext itself returned an error.
      if (p->Error != SNMPError::NoError) {
        return Fail("error-status " + String(p->Error) + " index " + std::to_string(p->ErrorIndex));
      }
      for (const auto& v : p->Variables) PrintPdu(v);
      // Flushed in each round, so a test can read the first answer before it creates the file that
      // releases the second.
      std::fflush(stdout);
    }
    return 0;
  }
  if (command == "walk" || command == "bulkwalk") {
    const std::string root = rest.empty() ? "" : rest[0];
    // Prints each varbind as the walk hands it over; returning Ok tells the walk to go on.
    auto fn = [](const SnmpPDU& p) {
      PrintPdu(p);
      return platform::Ok();
    };
    auto st = command == "walk" ? s.Walk(root, fn) : s.BulkWalk(root, fn);
    // Flushed before the status is checked, so varbinds received ahead of a failure are still
    // written out before the error text.
    std::fflush(stdout);
    if (!st) return Fail(st.error().What());
    return 0;
  }
  if (command == "trap") {
    SnmpTrap trap;
    trap.Enterprise = enterprise;
    trap.AgentAddress = agent;
    trap.GenericTrap = generic;
    trap.SpecificTrap = specific;
    // The default of -1 means no time was given, while 0 is a valid time-stamp and is sent.
    if (uptime >= 0) {
      trap.Timestamp = static_cast<uint64_t>(uptime);
      // SNMPv2 notifications carry the uptime as their first varbind, sysUpTime.0, so it must be
      // added before the command line varbinds below. With -uptime 100 the list starts with
      // TimeTicks 100.
      if (s.Version == SnmpVersion::Version2c) {
        trap.Variables.push_back(
            {"1.3.6.1.2.1.1.3.0", Asn1BER::TimeTicks, static_cast<uint32_t>(uptime)});
      }
    }
    // Checked up front so the loop can read three words at a time: six words make two varbinds,
    // four are refused, and none at all is allowed.
    if (rest.size() % 3 != 0) return Fail("trap varbinds come as OID TYPE VALUE");
    for (size_t i = 0; i < rest.size(); i += 3) {
      auto vb = ParseVarbind(rest[i], rest[i + 1], rest[i + 2]);
      if (!vb) return Fail(vb.error().What());
      trap.Variables.push_back(*vb);
    }
    auto st = SendTrap(s, trap);
    if (!st) return Fail(st.error().What());
    return 0;
  }
  return Fail("unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
