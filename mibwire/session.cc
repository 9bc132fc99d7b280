/*
 * Carries out SNMP requests over one connection, along with walks, traps, and encoding and
 * decoding without a socket. Get, GetNext and GetBulk pass through Request, Set and SendTrap build
 * their own varbinds, and they meet in Send, which settles the v3 security parameters and leaves
 * numbering, retries and the matching of answers to SendOneRequest. The session needs a Conn
 * before Send, from Connect or from the caller. Packets work on their own copy of the session's
 * security parameters, so values learned from an answer are first stored in the session and then
 * carried into a packet that is sent again. Walks repeat single requests, starting again from the
 * last name received.
 */
#include "mibwire/session.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <random>

namespace mibwire {

using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

// Stands in where no logger was given, so that the code after it can print without checking for
// null.
class DiscardLogger : public mibwire::Logger {
 public:
  void Print(std::string_view) override {}
};

// Used to recognise a timeout by its text, since Receive passes on socket errors other than the
// end of a stream as newly worded messages.
bool Contains(const Error& e, std::string_view word) {
  return e.What().find(word) != std::string::npos;
}

// Names are compared as text with decoded ones, which begin with a dot, so the dot and the
// instance .0 belong to the constants.
constexpr std::string_view kUsmStatsNotInTimeWindows = ".1.3.6.1.6.3.15.1.1.2.0";
constexpr std::string_view kUsmStatsUnknownEngineIDs = ".1.3.6.1.6.3.15.1.1.4.0";

bool IsSingleVarbind(const SnmpPacket& p, std::string_view name) {
  return p.Variables.size() == 1 && p.Variables[0].Name == name;
}

// The usmStats counters an agent reports a refused v3 message with.
bool IsUsmStatsReport(const SnmpPacket& p) {
  if (p.PDUType != PDUType::Report || p.Variables.size() != 1) return false;
  const std::string& n = p.Variables[0].Name;
  constexpr std::string_view kPrefix = ".1.3.6.1.6.3.15.1.1.";
  if (!n.starts_with(kPrefix) || n.size() != kPrefix.size() + 3) return false;
  const char c = n[kPrefix.size()];
  return c >= '1' && c <= '6' && n.ends_with(".0");
}

}  // namespace

// Fills in defaults in the session's own fields and then checks them. Connect, SnmpEncodePacket
// and SnmpDecodePacket run it first, so an unset field is already replaced when they read it.
Status MibSession::ValidateParameters() {
  if (Logger) {
    logging_enabled_ = true;
  } else {
    Logger = std::make_shared<DiscardLogger>();
    logging_enabled_ = false;
  }
  if (Transport.empty()) Transport = "udp";
  if (MaxOids == 0) MaxOids = kMaxOids;
  // Zero has become the default by now, so what is left to refuse is a negative bound.
  if (MaxOids < 0) return Fail("MaxOids cannot be less than 0");
  if (Version == SnmpVersion::Version3) {
    // Asks the agent to answer a message it cannot accept with a Report; Send relies on these
    // Reports to correct the time values or the engine id.
    MsgFlags = MsgFlags | SnmpV3MsgFlags::Reportable;
    if (auto s = ValidateParametersV3(); !s) return s;
    if (auto s = SecurityParameters->Init(Logger); !s) return s;
  }
  return Ok();
}

Status MibSession::NetConnect() {
  // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart:
  // 2001:db8::1 with port 161 becomes [2001:db8::1]:161.
  const std::string address = Target.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", Target, Port)
                                  : fmt::format("{}:{}", Target, Port);
  auto conn = Dial(Transport, address, Timeout);
  if (!conn) {
    return Fail(fmt::format("error establishing connection to host: {}", conn.error().What()));
  }
  // Replaced after the dial has succeeded, so a failed reconnect leaves the former Conn in place.
  Conn = std::move(*conn);
  return Ok();
}

Status MibSession::Connect(std::string_view suffix) {
  if (auto s = ValidateParameters(); !s) return s;
  // Appended after ValidateParameters has turned an empty Transport into "udp", so that the suffix
  // "4" gives "udp4" and not just "4".
  Transport += suffix;
  if (auto s = NetConnect(); !s) return s;
  // A source of random numbers that is already set is kept. The generator is held through a shared
  // pointer, so copies of the function go on drawing from one sequence.
  if (!random_) {
    auto gen =
        std::make_shared<std::mt19937_64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    random_ = [gen] { return (*gen)(); };
  }
  // Masked to 31 bits because SNMPv3 limits msgID to 0 through 2147483647. Starting at random
  // values keeps answers meant for an earlier session from matching by chance.
  msg_id_.store(static_cast<uint32_t>(random_() & 0x7FFFFFFF));
  request_id_.store(static_cast<uint32_t>(random_()));
  rx_buf_.assign(kRxBufSize, 0);
  return Ok();
}

// Leaves RequestID and MsgID at 0; SendOneRequest and SnmpEncodePacket number the packet shortly
// before it is encoded.
SnmpPacket MibSession::BuildPacket(PDUType type, std::vector<SnmpPDU> pdus, uint8_t non_repeaters,
                                   uint8_t max_repetitions) const {
  SnmpPacket p;
  p.Version = Version;
  p.Community = Community;
  p.MsgFlags = MsgFlags;
  p.SecurityModel = SecurityModel;
  p.ContextEngineID = ContextEngineID;
  p.ContextName = ContextName;
  // A copy, because a packet gets its own salt and must not change the session's parameters by it.
  if (SecurityParameters) p.SecurityParameters = SecurityParameters->Copy();
  p.PDUType = type;
  p.NonRepeaters = non_repeaters;
  p.MaxRepetitions = max_repetitions;
  p.Variables = std::move(pdus);
  return p;
}

Result<SnmpPacket> MibSession::Request(PDUType type, const std::vector<std::string>& oids,
                                       uint8_t non_repeaters, uint8_t max_repetitions) {
  // A session given its socket without Connect still has the default bound.
  const int max_oids = MaxOids == 0 ? kMaxOids : MaxOids;
  // Checked before anything is sent. With MaxOids 10, ten names pass and eleven fail.
  if (static_cast<int64_t>(oids.size()) > max_oids) {
    return Fail(fmt::format("oid count ({}) is greater than MaxOids ({})", oids.size(), max_oids));
  }
  std::vector<SnmpPDU> pdus;
  pdus.reserve(oids.size());
  for (const auto& oid : oids) pdus.push_back(SnmpPDU{oid, Asn1BER::Null, {}});
  return Send(BuildPacket(type, std::move(pdus), non_repeaters, max_repetitions), true);
}

Result<SnmpPacket> MibSession::Get(const std::vector<std::string>& oids) {
  return Request(PDUType::GetRequest, oids, 0, 0);
}
Result<SnmpPacket> MibSession::GetNext(const std::vector<std::string>& oids) {
  return Request(PDUType::GetNextRequest, oids, 0, 0);
}
Result<SnmpPacket> MibSession::GetBulk(const std::vector<std::string>& oids, uint8_t non_repeaters,
                                       uint8_t max_repetitions) {
  return Request(PDUType::GetBulkRequest, oids, non_repeaters, max_repetitions);
}

Result<SnmpPacket> MibSession::Set(const std::vector<SnmpPDU>& pdus) {
  // The type of the first varbind decides. An empty list counts as UnknownType and fails the check
  // below, without pdus[0] being read.
  const Asn1BER first = pdus.empty() ? Asn1BER::UnknownType : pdus[0].Type;
  if (first != Asn1BER::Integer && first != Asn1BER::OctetString && first != Asn1BER::IPAddress &&
      first != Asn1BER::Gauge32) {
    return Fail(
        "ERR:mibwire currently only supports SNMP SETs for Integers, IPAddress and "
        "OctetStrings");
  }
  return Send(BuildPacket(PDUType::SetRequest, pdus, 0, 0), true);
}

Result<SnmpPacket> MibSession::Send(SnmpPacket packet, bool wait) {
  // Exceptions from here down are turned into an error with the prefix "recover", so callers
  // handle failures in one way.
  try {
    if (!Conn) return Fail("&MibSession.Conn is missing. Provide a connection or use Connect()");
    if (!Logger) Logger = std::make_shared<DiscardLogger>();
    // SendOneRequest converts Retries + 1 to an unsigned size for its list of ids; -2 would become
    // a huge number there.
    if (Retries < 0) Retries = 0;
    Debugf("SEND INIT");
    const bool v3 = packet.Version == SnmpVersion::Version3;
    if (v3) {
      Debugf("SEND INIT NEGOTIATE SECURITY PARAMS");
      // Has to come before the request, which cannot be authenticated or encrypted for an agent
      // whose engine id is not known yet.
      if (auto s = NegotiateInitialSecurityParameters(packet); !s) return Fail(s.error());
      Debugf("SEND END NEGOTIATE SECURITY PARAMS");
    }
    auto result = SendOneRequest(packet, wait);
    if (!result) {
      Debugf("SEND Error on the first Request Error: {}", result.error().What());
      return Fail(result.error());
    }
    // Also the way out when no answer is awaited: SendOneRequest then returns an empty packet,
    // whose version is the default Version1, so a v3 trap does not try to store parameters from
    // it.
    if (result->Version != SnmpVersion::Version3) return result;
    Debugf("SEND STORE SECURITY PARAMS from result: {}", result->SafeString());
    // A failure is held back instead of returned, because the answer may be one of the two Reports
    // below, and the re-send then replaces it.
    Status stored = StoreSecurityParameters(*result);
    // One re-send each when the agent reports that the message fell outside its time window
    // (the values just stored put it right) or did not know the engine id.
    auto resend = [&](const char* warning) -> Status {
      Debugf("{}", warning);
      // The packet has its own copy of the parameters. Without this step it would go out with the
      // values that the agent has just refused.
      if (auto s = UpdatePktSecurityParameters(packet); !s) {
        Debugf("ERROR  updatePktSecurityParameters error: {}", s.error().What());
        return s;
      }
      result = SendOneRequest(packet, wait);
      // The held status belonged to the answer that has just been replaced.
      stored = Ok();
      if (!result) return Fail(result.error());
      return Ok();
    };
    if (IsSingleVarbind(*result, kUsmStatsNotInTimeWindows)) {
      if (auto s = resend("WARNING detected out-of-time-window ERROR"); !s) return Fail(s.error());
    }
    // Looks at the current result, which may already come from the re-send above. One call can
    // therefore re-send for both reasons, but at most once for each.
    if (IsSingleVarbind(*result, kUsmStatsUnknownEngineIDs)) {
      if (auto s = resend("WARNING detected unknown enginer id ERROR"); !s) return Fail(s.error());
    }
    if (!stored) return Fail(stored.error());
    return result;
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("recover", Error(e.what())));
  } catch (...) {
    return Fail(Error::Wrap("recover", Error("unknown fault")));
  }
}

Result<Bytes> MibSession::Receive() {
  // Covers a session that was given its Conn without Connect, where the buffer has not been sized.
  if (rx_buf_.size() != kRxBufSize) rx_buf_.assign(kRxBufSize, 0);
  auto n = Conn->Read(rx_buf_);
  if (!n) {
    // Passed on unchanged because SendOneRequest tests for kEof to decide on a reconnect; wrapped
    // as text it would no longer be recognised.
    if (n.error().Is(kEof)) return platform::Fail(n.error());
    return Fail(fmt::format("Failed to read from socket: {}", n.error().What()));
  }
  // A read that fills the whole buffer may have been cut off, so it is refused even if the message
  // happened to fit exactly.
  if (*n >= kRxBufSize) return Fail("response buffer too small");
  return Bytes(rx_buf_.begin(), rx_buf_.begin() + static_cast<ptrdiff_t>(*n));
}

// The outer loop makes the attempts, the inner one reads until an answer fits. Inside the inner
// loop, `continue` drops a datagram and waits for the next under the same deadline, so stray
// datagrams do not prolong the attempt, while `break` gives the attempt up.
Result<SnmpPacket> MibSession::SendOneRequest(SnmpPacket& packet, bool wait) {
  // Collects the ids of this call's attempts, so that a late answer to an earlier attempt still
  // counts.
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(Retries) + 1);
  auto timeout = Timeout;
  std::optional<Error> last;
  // A stream that ends makes the session dial again and repeat the attempt without counting it;
  // a peer that closes every connection at once stops being believed after this many.
  int reconnects_left = Retries + 1;
  bool repeat = false;
  for (int r = 0;; ++r) {
    // Undoes the loop's increment after a reconnect and skips the branch below, so the repeated
    // attempt neither lengthens the timeout nor uses up a retry.
    if (repeat) {
      repeat = false;
      --r;
    } else if (r > 0) {
      Debugf("Retry number {}. Last error was: {}", r, last ? last->What() : "<nil>");
      if (ExponentialTimeout) {
        // Doubles up to kMaxAttemptTimeout (or a longer Timeout), so that many retries neither
        // overflow nor wait for ages.
        const auto cap = std::max<std::chrono::nanoseconds>(Timeout, kMaxAttemptTimeout);
        // Compared with half the cap before doubling, so the product cannot pass the cap or
        // overflow. With a cap of 60 s, 20 s becomes 40 s and 40 s becomes 60 s.
        timeout = timeout < cap / 2 ? timeout * 2 : cap;
      }
      // An attempt cut short by the deadline ends the request with it, not as a timeout.
      if (Context.deadline && *Context.deadline <= Now()) return Fail(kDeadlineExceeded);
      // With Retries 2 the attempts are r = 0, 1 and 2; at r = 3 the request ends and the message
      // says 2 retries. A last error without "timeout" in its text is returned as it is.
      if (r > Retries) {
        if (last && Contains(*last, "timeout")) {
          return Fail(fmt::format("Request timeout (after {} retries)", r - 1));
        }
        return Fail(last ? *last : Error("request failed"));
      }
    }
    // A stop request is noticed here, at the start of an attempt, and not while an answer is being
    // awaited.
    if (Context.stop.stop_requested()) return Fail("context canceled");
    const auto now = Now();
    if (Context.deadline && *Context.deadline <= now) return Fail(kDeadlineExceeded);
    auto deadline = now + timeout;
    // The earlier of the attempt's own deadline and the caller's applies, so the last attempt may
    // be shorter than the timeout.
    if (Context.deadline && *Context.deadline < deadline) deadline = *Context.deadline;
    if (auto s = Conn->SetDeadline(deadline); !s) return Fail(s.error());

    // A new id for every attempt, taken atomically from the session's counter.
    const uint32_t id = request_id_.fetch_add(1) + 1;
    ids.push_back(id);
    packet.RequestID = id;
    const bool v3 = Version == SnmpVersion::Version3;
    if (v3) {
      packet.MsgID = msg_id_.fetch_add(1) + 1;
      // A new salt for each attempt, since an encrypted message must not reuse the salt of the one
      // before. It has to be set before MarshalMsg encrypts the scoped PDU.
      if (WantsPriv(MsgFlags)) {
        if (auto s = InitPacket(packet); !s) return Fail(s.error());
      }
      if (logging_enabled_ && packet.SecurityParameters) packet.SecurityParameters->Log();
    }
    auto bytes = MarshalMsg(packet);
    if (!bytes) return Fail(fmt::format("marshal: {}", bytes.error().What()));
    if (logging_enabled_) Logger->Printf("SENDING PACKET: {}", packet.SafeString());
    // A failed write uses up the attempt, and the outer loop goes on to the next.
    if (auto s = Conn->Write(*bytes); !s) {
      last = s.error();
      continue;
    }
    if (!wait) return SnmpPacket{};

    while (true) {
      Debugf("WAITING RESPONSE...");
      auto got = Receive();
      if (!got) {
        // The counter goes down just for a stream that has ended. With Retries 2 there are three
        // reconnects; after that the end of the stream counts as an ordinary failed attempt.
        if (Conn->Stream() && got.error().Is(kEof) && reconnects_left-- > 0) {
          Debugf("ERROR: EOF. Performing reconnect");
          if (auto s = NetConnect(); !s) return Fail(s.error());
          repeat = true;
          break;
        }
        last = got.error();
        break;
      }
      Debugf("GET RESPONSE OK: {}", got->size());
      SnmpPacket answer;
      answer.Logger = DebugLogger();
      answer.MsgFlags = packet.MsgFlags;
      // Gives the decoder the user's settings while keeping what it reads from the datagram out of
      // the packet that may have to be sent again.
      if (packet.SecurityParameters) answer.SecurityParameters = packet.SecurityParameters->Copy();
      auto cursor = UnmarshalHeader(*got, &answer);
      if (!cursor) {
        Debugf("ERROR on unmarshall header: {}", cursor.error().What());
        continue;
      }
      ByteSpan payload_bytes = *got;
      size_t payload_at = *cursor;
      // Declared outside the v3 branch because payload_bytes points into its data until the
      // payload has been read.
      ScopedPDU scoped;
      if (v3) {
        // Runs on the octets as received, before decryption, because the digest covers the
        // encrypted message. A failure ends this attempt and is kept as the last error.
        if (auto s = TestAuthentication(*got, answer); !s) {
          Debugf("ERROR on Test Authentication on v3: {}", s.error().What());
          last = s.error();
          break;
        }
        auto d = DecryptPacket(*got, *cursor, answer);
        if (!d) {
          Debugf("ERROR on UnmarshalPayload on v3: {}", d.error().What());
          continue;
        }
        scoped = std::move(*d);
        payload_bytes = scoped.data;
        payload_at = scoped.cursor;
      }
      auto payload = UnmarshalPayload(payload_bytes, payload_at, answer);
      if (!payload || answer.Variables.empty()) {
        Debugf("ERROR on UnmarshalPayload on v3: {}",
               payload ? std::string("no variable bindings") : payload.error().What());
        continue;
      }
      if (v3) {
        // An answer that claimed no authentication passed only as a possible Report.
        if (WantsAuth(MsgFlags) && !WantsAuth(answer.MsgFlags) &&
            answer.PDUType != PDUType::Report) {
          last = Error("Incoming packet is not authentic, discarding");
          Debugf("ERROR on Test Authentication on v3: {}", last->What());
          break;
        }
        // Returned before the request ids are compared: the agent may have refused the message
        // without being able to read the id inside it. Send then decides whether to re-send.
        if (IsUsmStatsReport(answer)) {
          answer.Logger = nullptr;
          return answer;
        }
      }
      // If the attempts used ids 41 and 42, a late answer to 41 is accepted during the second one,
      // while 40, left over from an earlier call, is skipped.
      if (answer.RequestID != 0 &&
          std::find(ids.begin(), ids.end(), answer.RequestID) == ids.end()) {
        Debugf("ERROR  out of order");
        continue;
      }
      // The packet holds a bare pointer, so it is cleared before the packet leaves and may outlive
      // the logger.
      answer.Logger = nullptr;
      return answer;
    }
  }
}

// ---------------------------------------------------------------- walks

namespace {

// The octets a row holds beyond its fixed part: its name and a string value.
int64_t HeldBytes(const SnmpPDU& pdu) {
  // A row named .1.3 with 5 octets of value counts 4 + 5 = 9. Numbers add nothing, as they lie
  // within the fixed part.
  int64_t n = static_cast<int64_t>(pdu.Name.size());
  if (const auto* b = std::get_if<Bytes>(&pdu.Value)) n += static_cast<int64_t>(b->size());
  if (const auto* t = std::get_if<std::string>(&pdu.Value)) n += static_cast<int64_t>(t->size());
  return n;
}

}  // namespace

// Asks from the root, hands on the rows below it and asks again from the last name, until a row
// lies outside, an end marker comes or a bound is reached. An error from `fn` ends the walk and is
// returned unchanged.
Status MibSession::WalkBy(PDUType type, std::string_view root_in, const WalkFunc& fn) {
  if (!Logger) Logger = std::make_shared<DiscardLogger>();
  std::string root(root_in);
  if (root.empty() || root == ".") root = ".1.3.6.1.2.1";
  // Decoded names begin with a dot, so the root needs one for the text comparisons below.
  if (root.front() != '.') root.insert(root.begin(), '.');
  const uint8_t reps = MaxRepetitions == 0 ? kDefaultMaxRepetitions : MaxRepetitions;
  // The option "c" turns off the check for rising names, for agents that return rows out of order.
  // An agent that then repeats itself is stopped by the row and byte bounds alone.
  const bool check = !(AppOpts.contains("c") &&
                       (type == PDUType::GetNextRequest || type == PDUType::GetBulkRequest));
  // The closing dot keeps neighbours out: .1.3.6.1.2.10 starts with .1.3.6.1.2.1 but not with
  // .1.3.6.1.2.1. and its dot.
  const std::string prefix = root + ".";
  const int64_t max_rows = MaxWalkRows > 0 ? MaxWalkRows : kMaxWalkRows;
  const int64_t max_bytes = MaxWalkBytes > 0 ? MaxWalkBytes : kMaxWalkBytes;
  int64_t rows = 0;
  int64_t bytes = 0;
  // Every row handed on counts toward the walk's bounds.
  auto deliver = [&](const SnmpPDU& pdu) -> Status {
    const int64_t size = HeldBytes(pdu);
    if (rows >= max_rows) {
      return Fail(fmt::format("walk of {} stopped at its bound of {} rows", root, max_rows),
                  &kWalkTooLarge);
    }
    // Written as a subtraction because `bytes` does not pass max_bytes, whereas bytes + size could
    // overflow. With a bound of 100 and 90 held, a row of 10 passes and one of 11 stops the walk
    // before `fn` sees it.
    if (size > max_bytes - bytes) {
      return Fail(fmt::format("walk of {} stopped at its bound of {} bytes", root, max_bytes),
                  &kWalkTooLarge);
    }
    ++rows;
    bytes += size;
    return fn(pdu);
  };
  std::string asked = root;
  int requests = 0;
  bool first_answer = true;
  while (true) {
    Result<SnmpPacket> answer = Fail("");
    switch (type) {
      case PDUType::GetRequest:
        answer = Get({asked});
        break;
      case PDUType::GetNextRequest:
        answer = GetNext({asked});
        break;
      case PDUType::GetBulkRequest:
        answer = GetBulk({asked}, static_cast<uint8_t>(NonRepeaters), reps);
        break;
      default:
        return Fail(fmt::format("Unsupported request type: {}", static_cast<unsigned>(type)));
    }
    if (!answer) return Fail(answer.error());
    ++requests;
    if (answer->Variables.empty()) break;
    // The way an SNMPv1 agent reports that nothing follows, so it is a normal end and not an
    // error.
    if (answer->Error == SNMPError::NoSuchName) {
      Logger->Print("Walk terminated with NoSuchName");
      break;
    }
    // An agent that answers a GETBULK with more than was asked is taken at its word only so far;
    // the walk goes on from the last row taken.
    if (type == PDUType::GetBulkRequest && answer->Variables.size() > reps) {
      answer->Variables.resize(reps);
    }
    bool done = false;
    // Every name must come after the one before it: the asked OID for an answer's first.
    std::string_view previous = asked;
    for (size_t i = 0; i < answer->Variables.size() && !done; ++i) {
      const SnmpPDU& pdu = answer->Variables[i];
      // These types mark a missing value or the end of the agent's data, so the row is not handed
      // on.
      if (pdu.Type == Asn1BER::EndOfMibView || pdu.Type == Asn1BER::NoSuchObject ||
          pdu.Type == Asn1BER::NoSuchInstance) {
        Logger->Printf("BulkWalk terminated with type 0x{:x}", static_cast<unsigned>(pdu.Type));
        done = true;
        break;
      }
      if (pdu.Name.starts_with(prefix)) {
        // A name that is equal or smaller would make the next request go back over the same rows
        // and the walk might not end.
        if (check && CompareOids(pdu.Name, previous) <= 0) {
          return Fail(fmt::format("OID not increasing: {}", pdu.Name));
        }
        previous = pdu.Name;
        if (auto s = deliver(pdu); !s) return s;
        continue;
      }
      // The root may be a single value. For .1.3.6.1.2.1.1.1.0 the next name is
      // .1.3.6.1.2.1.1.2.0, outside the prefix, so the walk changes to a GET of the root itself.
      // Clearing the list also keeps the step at the loop's end from overwriting `asked`.
      if (first_answer && i == 0) {
        type = PDUType::GetRequest;
        answer->Variables.clear();  // the next request asks for the root itself
        asked = root;
        done = false;
        break;
      }
      // Reached by the GET above: the root's own row is handed on, and then the walk ends.
      if (pdu.Name == root) {
        if (auto s = deliver(pdu); !s) return s;
      }
      done = true;
    }
    first_answer = false;
    if (done) break;
    // Taken after the list was cut to `reps`, so rows dropped there are asked for again.
    if (!answer->Variables.empty()) asked = answer->Variables.back().Name;
  }
  Logger->Printf("BulkWalk completed in {} requests", requests);
  return Ok();
}

// Rows collected before a failure are kept beside the error, so callers have to look at both.
MibSession::Collected MibSession::WalkAllBy(PDUType type, std::string_view root) {
  Collected out;
  auto s = WalkBy(type, root, [&](const SnmpPDU& pdu) {
    out.pdus.push_back(pdu);
    return Ok();
  });
  if (!s) out.error = s.error();
  return out;
}

// ---------------------------------------------------------------- packets without sending

Result<Bytes> MibSession::SnmpEncodePacket(PDUType type, const std::vector<SnmpPDU>& pdus,
                                           uint8_t non_repeaters, uint8_t max_repetitions) {
  // Needed here because a packet may be encoded without Connect, when the defaults have not been
  // filled in yet.
  if (auto s = ValidateParameters(); !s) return Fail(s.error());
  SnmpPacket p = BuildPacket(type, pdus, non_repeaters, max_repetitions);
  p.RequestID = request_id_.fetch_add(1) + 1;
  if (Version == SnmpVersion::Version3) {
    p.MsgID = msg_id_.fetch_add(1) + 1;
    if (auto s = InitPacket(p); !s) return Fail(s.error());
  }
  return MarshalMsg(p);
}

Result<SnmpPacket> MibSession::SnmpDecodePacket(ByteSpan message) {
  SnmpPacket p;
  if (auto s = ValidateParameters(); !s) return Fail(s.error());
  p.Logger = DebugLogger();
  if (SecurityParameters) p.SecurityParameters = SecurityParameters->Copy();
  auto cursor = UnmarshalHeader(message, &p);
  if (!cursor) {
    return Fail(fmt::format("Unable to decode packet header: {}", cursor.error().What()));
  }
  // Starts as the whole message with the cursor at the PDU. For v3 it is replaced by the decrypted
  // octets and their own cursor, so the payload step below is the same for all versions.
  ScopedPDU scoped{Bytes(message.begin(), message.end()), *cursor};
  if (p.Version == SnmpVersion::Version3) {
    auto d = DecryptPacket(message, *cursor, p);
    if (!d) return Fail(d.error());
    scoped = std::move(*d);
  }
  if (auto s = UnmarshalPayload(scoped.data, scoped.cursor, p); !s) {
    return Fail(fmt::format("Unable to decode packet body: {}", s.error().What()));
  }
  p.Logger = nullptr;
  return p;
}

// ---------------------------------------------------------------- values and traps

__int128 ToBigInt(const Value& value) {
  if (const auto* i = std::get_if<Int>(&value)) return i->v;
  if (const auto* u = std::get_if<Uint>(&value)) return static_cast<int64_t>(u->v);
  if (const auto* u = std::get_if<uint64_t>(&value)) return Uint64ToBigInt(*u);
  if (const auto* u = std::get_if<uint32_t>(&value)) return *u;
  if (const auto* u = std::get_if<uint8_t>(&value)) return *u;
  if (const auto* s = std::get_if<std::string>(&value)) {
    int64_t v = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    // std::from_chars does not accept a leading plus sign, so it is skipped: "+12" gives 12.
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    // The whole text has to be a number that fits int64_t. "12x", an empty string and
    // 9223372036854775808 give 0, which callers cannot tell from a real zero.
    if (ec != std::errc() || ptr != e || b == e) return 0;
    return v;
  }
  return 0;
}

// Builds the packet for the session's version and sends it without waiting, so a successful result
// holds an empty packet and not an answer.
Result<SnmpPacket> SendTrap(MibSession& session, const SnmpTrap& trap) {
  if (trap.Variables.empty()) return Fail("SendTrap requires at least 1 PDU");
  const SnmpPDU& first = trap.Variables[0];
  // Checked up front, so that a wrong value type is reported as such instead of failing later
  // during encoding.
  if (first.Type == Asn1BER::TimeTicks && !std::holds_alternative<uint32_t>(first.Value)) {
    return Fail("SendTrap TimeTick must be uint32");
  }
  SnmpPacket p;
  p.Version = session.Version;
  p.Community = session.Community;
  p.MsgFlags = session.MsgFlags;
  p.SecurityModel = session.SecurityModel;
  p.ContextEngineID = session.ContextEngineID;
  p.ContextName = session.ContextName;
  if (session.SecurityParameters) p.SecurityParameters = session.SecurityParameters->Copy();
  switch (session.Version) {
    case SnmpVersion::Version1:
      // The v1 trap header carries the enterprise and the agent address, for which the later
      // versions have no fields; they are therefore required in this case alone.
      if (trap.Enterprise.empty()) return Fail("SendTrap for SNMPV1 requires an Enterprise OID");
      if (trap.AgentAddress.empty()) return Fail("SendTrap for SNMPV1 requires an Agent Address");
      p.PDUType = PDUType::Trap;
      p.SnmpTrap = trap;
      p.Variables = trap.Variables;
      break;
    case SnmpVersion::Version2c:
    case SnmpVersion::Version3:
      p.PDUType = PDUType::SNMPv2Trap;
      // Notifications of v2c and v3 begin with sysUpTime.0. If the caller's list starts with
      // another type, a TimeTicks varbind is put in front, so a list of two becomes three;
      // otherwise the caller's own is used.
      if (first.Type != Asn1BER::TimeTicks) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        p.Variables.push_back(
            SnmpPDU{"1.3.6.1.2.1.1.3.0", Asn1BER::TimeTicks, static_cast<uint32_t>(secs)});
      }
      p.Variables.insert(p.Variables.end(), trap.Variables.begin(), trap.Variables.end());
      break;
    default:
      return Fail(fmt::format("SendTrap doesn't support {}", String(session.Version)));
  }
  return session.Send(std::move(p), false);
}

// Failures give an empty optional, and the reason goes to the log alone.
std::optional<SnmpPacket> UnmarshalTrap(MibSession& session, ByteSpan datagram) {
  SnmpPacket p;
  if (session.SecurityParameters) p.SecurityParameters = session.SecurityParameters->Copy();
  // May be null, since no discarding logger is put in place here, so the error paths below check
  // it before printing.
  mibwire::Logger* log = session.Logger.get();
  p.Logger = log;
  auto cursor = UnmarshalHeader(datagram, &p);
  if (!cursor) {
    if (log) log->Printf("UnmarshalTrap: {}\n", cursor.error().What());
    return std::nullopt;
  }
  ScopedPDU scoped{Bytes(datagram.begin(), datagram.end()), *cursor};
  if (p.Version == SnmpVersion::Version3) {
    if (p.SecurityModel == SnmpV3SecurityModel::UserSecurityModel) {
      // Comes before decryption, as in SendOneRequest, because the digest covers the message in
      // its encrypted form.
      if (auto s = session.TestAuthentication(datagram, p); !s) {
        if (log) log->Printf("UnmarshalTrap v3 auth: {}\n", s.error().What());
        return std::nullopt;
      }
    }
    auto d = session.DecryptPacket(datagram, *cursor, p);
    if (!d) {
      if (log) log->Printf("UnmarshalTrap v3 decrypt: {}\n", d.error().What());
      return std::nullopt;
    }
    scoped = std::move(*d);
  }
  // The PDU type can lie inside the encrypted part, so the check below for a Report has to wait
  // until the payload is read.
  if (auto s = UnmarshalPayload(scoped.data, scoped.cursor, p); !s) {
    if (log) log->Printf("UnmarshalTrap: {}\n", s.error().What());
    return std::nullopt;
  }
  // A session that wants authentication takes an unauthenticated message only as a Report.
  if (p.Version == SnmpVersion::Version3 && WantsAuth(session.MsgFlags) && !WantsAuth(p.MsgFlags) &&
      p.PDUType != PDUType::Report) {
    if (log)
      log->Printf("UnmarshalTrap v3 auth: {}\n", "Incoming packet is not authentic, discarding");
    return std::nullopt;
  }
  p.Logger = nullptr;
  return p;
}

}  // namespace mibwire
