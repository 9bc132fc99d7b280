/*
 * Builds and connects SNMP sessions, walks OID subtrees with fallbacks, and turns the returned
 * PDUs into text and maps. InitSNMP settles credentials, timeout and retries, fills the session
 * and connects it last, under a bounded back-off. WalkOID and SessionWalker then read through such
 * a session, and a caller can hand the rows to Fill, which reads each value through
 * ReadOctetString. GetDeviceManufacturer walks once and passes the first value to
 * ManufacturerText. The pauses run on the clock in Seams, or on the system clock when none is
 * given.
 */
#include "pkg/client/snmp/util/util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/backoff/backoff.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/quote.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/unicode.h"

namespace client::snmp::util {

using mibwire::MibSession;
using mibwire::SnmpPDU;
using mibwire::SnmpVersion;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

kit::legacy::tick::Clock& ClockOf(const Seams& seams) {
  return seams.clock ? *seams.clock : kit::legacy::tick::SystemClock();
}

// The cast drops the fraction, so a timeout of 2500 ms shows as 2 in the log lines and as -t2 in
// the walk command.
int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The environment value `name` as a decimal integer, if it is one.
std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Text that is no number counts as unset, so the caller keeps the value from its argument.
  auto n = platform::gotext::ParseInt(v, 64);
  if (!n) return std::nullopt;
  return *n;
}

// Holds no community and no v3 credentials, so the text can go into a log line as it is.
std::string SettingsText(const MibSession& s) {
  return fmt::format(
      "retries {}, timeout {} secs, max repetitions {}, non repeaters {}, max oids {}", s.Retries,
      WholeSeconds(s.Timeout), s.MaxRepetitions, s.NonRepeaters, s.MaxOids);
}

// Standard base64 with padding; line breaks are skipped. Nothing when the text is not that.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // Gives the six-bit value of one character, or -1 outside the alphabet. The padding sign never
  // gets here, since the loop below handles it first.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  // Four characters make one group of up to three bytes, so another length cannot be padded
  // base64. Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the text, in the last one or two places.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A data character after padding in the same group, as in "QQ=A", is malformed.
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // The first character holds the highest bits: "Q2lz" gives 16, 54, 37 and 51, which join to
    // 0x436973, the bytes of "Cis".
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // Each padding sign takes one byte off the end of the group, so "Y28=" gives the two bytes of
    // "co".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Valid UTF-8 whose only control characters are line breaks.
bool IsText(std::string_view s) {
  while (!s.empty()) {
    const auto d = platform::gotext::DecodeRune(s);
    // A width of 1 marks a malformed byte. A U+FFFD that was really sent takes three bytes in
    // UTF-8 and is accepted.
    if (d.width == 1 && d.rune == 0xFFFD) return false;
    const char32_t r = d.rune;
    // The second range is DEL and the C1 controls. A tab is refused too, as only the two line
    // break characters are exempt.
    if ((r < 0x20 && r != '\n' && r != '\r') || (r >= 0x7F && r <= 0x9F)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

// The text as code points (a byte that is not UTF-8 as U+FFFD), trimmed of white space at both
// ends and cut to `limit` code points.
std::u32string TrimmedRunes(std::string_view s, size_t limit) {
  std::u32string runes;
  runes.reserve(s.size());
  while (!s.empty()) {
    const auto d = platform::gotext::DecodeRune(s);
    runes += d.rune;
    s.remove_prefix(d.width);
  }
  size_t b = 0, e = runes.size();
  while (b < e && platform::gotext::IsSpace(runes[b])) ++b;
  while (e > b && platform::gotext::IsSpace(runes[e - 1])) --e;
  // Trimming comes before the cut, so leading blanks do not use up the limit. Text of nothing but
  // blanks leaves b equal to e and gives an empty result.
  return runes.substr(b, std::min(e - b, limit));
}

// Any other alternative gives an empty string, so a caller that must tell "empty" from "wrong
// type" has to check the type first.
std::string BytesText(const mibwire::Value& v) {
  if (const auto* b = std::get_if<mibwire::Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

}  // namespace

// ---- set-up ----

Result<std::unique_ptr<MibSession>> InitSNMP(std::stop_token ctx, const Logger& l,
                                             bool isDebugLogging, const std::string& community,
                                             const std::string& v3string,
                                             const std::string& serverIp, int64_t maxRepetitions,
                                             int64_t timeoutSeconds, int64_t retries,
                                             const Seams& seams) {
  // An empty JSON object counts as no v3 credentials. Other non-empty text selects v3 and then has
  // to parse, even when a community is given as well.
  const bool v2c = v3string.empty() || v3string == "{}";
  if (serverIp.empty() || (v2c && community.empty())) {
    return Fail("SNMP credentials (community/v3) and server IP must be set");
  }
  // The engine sizes a list by the retries and waits in nanoseconds: settings beyond any use are
  // held to bounds that keep both sound.
  auto bounded = [](int64_t v, int64_t limit) { return std::clamp<int64_t>(v, -1, limit); };
  std::chrono::nanoseconds timeout =
      std::chrono::seconds(bounded(timeoutSeconds, kMaxTimeoutSeconds));
  // A numeric environment value replaces the argument and passes through the same bounds. The log
  // line appears only when the override took effect.
  if (auto n = EnvInt("BVF_SNMP_TIMEOUT")) {
    timeout = std::chrono::seconds(bounded(*n, kMaxTimeoutSeconds));
    l.Info().Msgf("Setting timeout to {}", platform::gotext::FormatDuration(timeout));
  }
  int64_t tries = bounded(retries, kMaxRetries);
  if (auto n = EnvInt("BVF_SNMP_RETRY")) {
    tries = bounded(*n, kMaxRetries);
    l.Info().Msgf("Setting retry to {}", tries);
  }

  auto s = std::make_unique<MibSession>();
  s->Port = SNMP_PORT;
  s->Transport = "udp";
  s->MaxOids = 60;
  s->ExponentialTimeout = true;
  s->NonRepeaters = 0;
  s->Target = serverIp;
  s->Timeout = timeout;
  // The value lies between -1 and 100 here, so narrowing it to int loses nothing.
  s->Retries = static_cast<int>(tries);
  s->MaxRepetitions = static_cast<uint8_t>(maxRepetitions);  // modulo 256

  if (v2c) {
    l.Info().Msg("Running with SNMP v2c");
    s->Version = SnmpVersion::Version2c;
    s->Community = community;
  } else {
    auto v3 = unmarshalV3Config(v3string);
    if (!v3) return platform::Wrap("error unmarshalling v3 config", v3.error());
    l.Info().Msg("Running with SNMP v3");
    s->Version = SnmpVersion::Version3;
    s->ContextEngineID = v3->contextEngineID;
    s->ContextName = v3->contextName;
    s->SecurityModel = mibwire::SnmpV3SecurityModel::UserSecurityModel;
    s->MsgFlags = static_cast<mibwire::SnmpV3MsgFlags>(v3->msgFlags);
    s->SecurityParameters = NewUsm(v3->usm);
    // The check reads the flags and the user from the session itself, so it has to come after both
    // are assigned.
    if (auto st = validateV3Config(s.get()); !st) {
      return platform::Wrap("invalid v3 config provided", st.error());
    }
  }
  l.Info().Msgf("running with SNMP settings - {}", SettingsText(*s));
  // The wrapper keeps its own Logger object, so the session does not hold on to the caller's
  // reference.
  if (isDebugLogging) s->Logger = std::make_shared<logWrapper>(l);

  auto& clock = ClockOf(seams);
  platform::backoff::ExponentialBackOff expo(clock, seams.random);
  // Before the random spread the pauses are 1 s, 1.5 s, 2.25 s and so on. The tenth is about 38 s,
  // under the 60 s cap, and all ten add up to about 113 s, well within the 15 minutes.
  expo.InitialInterval = std::chrono::seconds(1);
  expo.Multiplier = 1.5;
  expo.RandomizationFactor = 0.5;
  expo.MaxInterval = std::chrono::seconds(60);
  expo.MaxElapsedTime = std::chrono::minutes(15);
  // The limit counts retries, not calls: ten retries after the first try make up to eleven calls
  // of Connect.
  platform::backoff::WithMaxRetries limited(expo, MAX_CONNECT_TRY);
  int attempt = 0;
  // The callback runs for a failure that is followed by a pause. The last failure is not logged
  // here but returned, so the attempt numbers run from 0 to 9.
  auto st = platform::backoff::RetryNotify(
      [&] { return s->Connect(); }, limited, clock, ctx,
      [&](const Error& e, platform::backoff::Duration) {
        l.Warn().Err(e).Int("attempt", attempt++).Msg("Could not connect to SNMP");
      });
  // The session is destroyed with `s` on this path, so a caller receives only a connected one.
  if (!st) return Fail(st.error());
  return s;
}

// ---- walks ----

std::string GenerateSNMPWalkCommand(const std::string& walkCmd, const std::string& oid,
                                    const MibSession& session) {
  std::string version;
  switch (session.Version) {
    case SnmpVersion::Version1:
      version = "-v1";
      break;
    case SnmpVersion::Version2c:
      version = "-v2c -c <community>";
      break;
    case SnmpVersion::Version3:
      version = "-v3 <creds>";
      break;
  }
  return fmt::format("{} {} {} {} -t{} -r{} -Cr{}", walkCmd, version, session.Target, oid,
                     WholeSeconds(session.Timeout), session.Retries, session.MaxRepetitions);
}

platform::zlog::Throttle::Now ThrottleNow(kit::legacy::tick::Clock& clock) {
  return [&clock] {
    using Throttle = platform::zlog::Throttle;
    // Only the time since the epoch is carried over into the throttle's clock type, so these time
    // points compare only with others made from the same clock.
    return Throttle::Clock::time_point(
        std::chrono::duration_cast<Throttle::Clock::duration>(clock.Now().time_since_epoch()));
  };
}

// Each pass runs one rung of the ladder. Success returns at once, an error that another try cannot
// cure returns at once too, and other errors are logged, kept in `last` and followed by the next
// rung.
Result<std::vector<SnmpPDU>> WalkOID(const std::string& oid, MibSession& session, const Logger& l,
                                     const std::string& logName, std::stop_token stop,
                                     const Seams& seams, platform::zlog::Throttle* boundLog) {
  struct Attempt {
    bool bulk;
    bool pause;
    const char* walkType;
  };
  // walkType is both the wording of the log line and the program name in the printed command, so
  // it has to stay a real net-snmp tool name.
  static constexpr Attempt kLadder[] = {
      {true, false, "snmpbulkwalk"}, {false, false, "snmpwalk"}, {false, true, "snmpwalk"}};
  auto& clock = ClockOf(seams);
  std::optional<Error> last;
  for (int i = 0; i < 3; ++i) {
    const Attempt& a = kLadder[i];
    if (a.pause) {
      // Checked before sleeping: with 60 s or less left, the pause would use up the time that the
      // walk needs. The deadline is read on the session's clock, the pause on the one from
      // `seams`.
      if (session.Context.deadline &&
          *session.Context.deadline - session.Now() <= SNMP_POLL_SLEEP_TIME) {
        return Fail(mibwire::kDeadlineExceeded);
      }
      if (!clock.SleepUntil(clock.Now() + SNMP_POLL_SLEEP_TIME, stop)) {
        return Fail(platform::backoff::kCanceled);
      }
    }
    // Rows gathered before an error are not passed on: a caller gets a whole walk or an error.
    auto got = a.bulk ? session.BulkWalkAll(oid) : session.WalkAll(oid);
    if (!got.error) {
      if (i > 0) {
        l.Info().Str("log_name", logName).Msgf("SNMP retry {} on OID {} succeeded", i, oid);
      }
      return std::move(got.pdus);
    }
    // Tested ahead of the general warning, so that a walk at its bound writes at most the
    // throttled line. `e` is empty without a throttle or when the throttle holds the line back.
    if (got.error->Is(mibwire::kWalkTooLarge)) {
      if (auto e = boundLog ? boundLog->At(l, platform::zlog::Level::kWarn)
                            : std::optional<platform::zlog::Event>()) {
        e->Str("log_name", logName)
            .Msgf("SNMP {} of OID {} dropped: {}. SNMP settings {}.", a.walkType, oid,
                  got.error->What(), SettingsText(session));
      }
      return Fail(*got.error);
    }
    if (got.error->Is(mibwire::kDeadlineExceeded)) return Fail(*got.error);
    // A walk that the stop cut short is no fault of the agent's: no line, and no further try.
    if (stop.stop_requested()) return Fail(platform::backoff::kCanceled);
    l.Warn()
        .Str("log_name", logName)
        .Msgf("SNMP retry {}, walk type {}, poll err '{}' walking OID {}. SNMP settings {}. {}", i,
              a.walkType, got.error->What(), oid, SettingsText(session),
              GenerateSNMPWalkCommand(a.walkType, oid, session));
    last = std::move(got.error);
  }
  l.Warn()
      .Str("log_name", logName)
      .Msgf("SNMP retry on OID {} failed - giving up. SNMP settings {}.", oid,
            SettingsText(session));
  // `last` is set here, because the loop runs out only after three failures that each stored their
  // error.
  return Fail(*last);
}

// One plain walk without ladder, pause or log line; the engine's error goes straight to the
// caller.
Result<std::vector<SnmpPDU>> SessionWalker::WalkAll(const std::string& oid) {
  auto got = s_.WalkAll(oid);
  if (got.error) return Fail(*got.error);
  return std::move(got.pdus);
}

// ---- manufacturer ----

std::string ManufacturerText(std::string_view sysDescr) {
  std::string text(sysDescr);
  // Some devices send their description in base64; take the decoding only when it is text, so
  // that a plain word whose length happens to be a multiple of four stays as it is.
  if (auto decoded = DecodeBase64(text); decoded && IsText(*decoded)) text = std::move(*decoded);
  // Line feeds become slashes and carriage returns vanish, so "\r\n" leaves a single slash. This
  // runs after the decoding, since decoded text can hold line breaks of its own.
  std::string lines;
  lines.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      lines += '/';
    } else if (c != '\r') {
      lines += c;
    }
  }
  std::string cut;
  // The cut counts code points before escaping, so a character that is later written as an escape
  // still counts once.
  for (char32_t r : TrimmedRunes(lines, MAX_SNMP_LEN)) platform::gotext::AppendRune(cut, r);
  std::string quoted = platform::gotext::QuoteToASCII(cut);
  // Takes off the quotes that QuoteToASCII puts around the text. They are there for empty text
  // too, so the length cannot go below zero.
  return quoted.substr(1, quoted.size() - 2);
}

// A failed walk, an empty one and a value that is not bytes all give an empty string. Only the
// first row is used.
std::string GetDeviceManufacturer(SnmpWalker& walker, const Logger& l) {
  auto pdus = walker.WalkAll(SNMP_DEVICE_MANUFACTURER_OID);
  if (!pdus) {
    l.Debug().Err(pdus.error()).Msg("Error retrieving SNMP device manufacturer; ignoring it");
    return {};
  }
  if (pdus->empty()) return {};
  const auto& v = pdus->front().Value;
  if (!std::holds_alternative<mibwire::Bytes>(v)) {
    l.Debug().Msgf("getDeviceManufacturer: received a non-[]byte: {}", mibwire::Plain(v));
    return {};
  }
  return ManufacturerText(BytesText(v));
}

// ---- small readers ----

std::pair<std::string, bool> ReadOctetString(const SnmpPDU& pdu, bool truncate) {
  if (pdu.Type != mibwire::Asn1BER::OctetString) return {"", false};
  std::string s = BytesText(pdu.Value);
  const size_t b = s.find_first_not_of('\0');
  // A value that is empty or all NULs is a valid empty text, hence true and not false.
  if (b == std::string::npos) return {"", true};
  const size_t e = s.find_last_not_of('\0');
  s = s.substr(b, e - b + 1);
  // The cut follows the NUL trimming, so padding does not count towards the limit. NULs inside the
  // text stay.
  if (truncate && s.size() > MAX_SNMP_LEN) s.resize(MAX_SNMP_LEN);
  return {s, true};
}

std::string TrimOidPrefix(const std::string& oid, const std::string& prefix) {
  // The closing dot makes the match end at a whole number: without it "1.3.6" would also match
  // ".1.3.61.5".
  const std::string head = "." + prefix + ".";
  if (oid.starts_with(head)) return oid.substr(head.size());
  return oid;
}

// An empty entry in `subs` matches every text, while an empty list matches none.
bool ContainsAny(std::string_view s, const std::vector<std::string>& subs) {
  for (const auto& sub : subs) {
    if (s.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

Status Fill(SSMap& m, const std::vector<SnmpPDU>& pdus, const std::string& oid, bool truncate) {
  const std::string head = "." + oid + ".";
  for (const auto& pdu : pdus) {
    if (!pdu.Name.starts_with(head)) {
      return Fail(fmt::format("SNMP PDU OID '{}' is not '.{}.*'", pdu.Name, oid));
    }
    auto [text, ok] = ReadOctetString(pdu, truncate);
    if (!ok) {
      return Fail(fmt::format("failed to get string value from '{{Name:{} Type:{} Value:{}}}'",
                              pdu.Name, mibwire::String(pdu.Type), mibwire::Plain(pdu.Value)));
    }
    // The map is not cleared first, and a later PDU with the same index replaces the earlier text.
    m[pdu.Name.substr(head.size())] = std::move(text);
  }
  return Ok();
}

// ---- tracing and logging adaptors ----

void EndSpan(platform::trace::Span& span, const Error* err) {
  // A null `err` leaves the span's status untouched; the span is ended in both cases.
  if (err != nullptr) {
    span.RecordError(err->What());
    span.SetStatus(platform::trace::StatusCode::kError, err->What());
  }
  span.End();
}

// The line is passed as an argument and not as the format, so braces in it are printed as they
// are.
void logWrapper::Print(std::string_view line) { l_.Debug().Msgf("MibSession: {}", line); }

}  // namespace client::snmp::util
