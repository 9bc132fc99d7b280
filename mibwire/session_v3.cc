// The SNMPv3 steps of a session: validation, engine discovery, storing the agent's engine values,
// refreshing a packet's security parameters, salts, and the authenticity test of an answer.
#include "mibwire/session.h"
#include "mibwire/usm.h"

namespace mibwire {

using platform::Fail;
using platform::Ok;

// Settles the security model first, then leaves it to the parameters object to check its own
// fields against the security level in MsgFlags.
Status MibSession::ValidateParametersV3() {
  if (SecurityModel != SnmpV3SecurityModel::UserSecurityModel) {
    return Fail(
        "The SNMPV3 User Security Model is the only SNMPV3 security model currently implemented");
  }
  if (!SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  return SecurityParameters->Validate(MsgFlags);
}

// Asks the packet's own parameters for a discovery request and, if there is one, sends it. The
// answer's engine values go into the session first and are copied from there into `packet`, so
// later packets can draw on the same values without another round trip.
Status MibSession::NegotiateInitialSecurityParameters(SnmpPacket& packet) {
  if (Version != SnmpVersion::Version3 || packet.Version != SnmpVersion::Version3) {
    return Fail("negotiateInitialSecurityParameters called with non Version3 connection or packet");
  }
  if (SecurityModel != packet.SecurityModel) {
    return Fail("connection security model does not match security model defined in packet");
  }
  if (!packet.SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  std::unique_ptr<SnmpPacket> discovery = packet.SecurityParameters->DiscoveryRequired();
  // Null means the packet's parameters already hold an engine id; `packet` is then left untouched.
  if (!discovery) return Ok();
  discovery->ContextName = ContextName;
  auto answer = SendOneRequest(*discovery, true);
  if (!answer) return Fail(answer.error());
  if (auto s = StoreSecurityParameters(*answer); !s) return s;
  return UpdatePktSecurityParameters(packet);
}

Status MibSession::StoreSecurityParameters(const SnmpPacket& answer) {
  if (Version != SnmpVersion::Version3 || answer.Version != SnmpVersion::Version3) {
    return Fail("storeParameters called with non Version3 connection or packet");
  }
  if (SecurityModel != answer.SecurityModel) {
    return Fail("connection security model does not match security model extracted from packet");
  }
  if (!SecurityParameters || !answer.SecurityParameters) {
    return Fail("SNMPV3 SecurityParameters must be set");
  }
  // An id that is already set, by the caller or by an earlier answer, is kept over the agent's
  // default.
  if (ContextEngineID.empty()) {
    ContextEngineID = answer.SecurityParameters->GetDefaultContextEngineID();
  }
  // Besides boots and time, a differing engine id also makes the session derive the keys it still
  // lacks.
  return SecurityParameters->SetSecurityParameters(*answer.SecurityParameters);
}

Status MibSession::UpdatePktSecurityParameters(SnmpPacket& packet) {
  if (Version != SnmpVersion::Version3 || packet.Version != SnmpVersion::Version3) {
    return Fail("updatePktSecurityParameters called with non Version3 connection or packet");
  }
  if (SecurityModel != packet.SecurityModel) {
    return Fail("connection security model does not match security model extracted from packet");
  }
  if (!SecurityParameters || !packet.SecurityParameters) {
    return Fail("SNMPV3 SecurityParameters must be set");
  }
  // Has to run before InitPacket: a DES salt is built from the engine boots held by the packet's
  // parameters.
  if (auto s = packet.SecurityParameters->SetSecurityParameters(*SecurityParameters); !s) return s;
  if (packet.ContextEngineID.empty()) packet.ContextEngineID = ContextEngineID;
  return Ok();
}

// Without privacy no salt is drawn. Otherwise the counter that moves is the session's, not one
// held by the packet.
Status MibSession::InitPacket(SnmpPacket& packet) {
  if (!WantsPriv(MsgFlags)) return Ok();
  if (!SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  return SecurityParameters->InitPacket(packet);
}

Status MibSession::TestAuthentication(ByteSpan message, const SnmpPacket& answer) {
  if (Version != SnmpVersion::Version3) {
    return Fail("testAuthentication called with non Version3 connection");
  }
  if (!WantsAuth(MsgFlags)) return Ok();
  if (!SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  // Two failures are kept apart here: a digest that could not be computed, and one that was
  // computed but does not match.
  auto authentic = SecurityParameters->IsAuthentic(message, answer);
  if (!authentic) return Fail(authentic.error());
  if (!*authentic) return Fail("Incoming packet is not authentic, discarding");
  return Ok();
}

Result<ScopedPDU> MibSession::DecryptPacket(ByteSpan message, size_t cursor, SnmpPacket& answer) {
  return DecryptScopedPDU(message, cursor, answer);
}

}  // namespace mibwire
