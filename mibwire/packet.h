// One SNMP message: the v1/v2c wrapper with version and community, the PDU with its request-id,
// error or bulk fields, the v1 trap header, the varbind list and each varbind; encoding into
// octets and decoding of a received datagram.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mibwire/ber.h"

namespace mibwire {

enum class PDUType : uint8_t {
  GetRequest = 0xA0,
  GetNextRequest = 0xA1,
  GetResponse = 0xA2,
  SetRequest = 0xA3,
  Trap = 0xA4,
  GetBulkRequest = 0xA5,
  InformRequest = 0xA6,
  SNMPv2Trap = 0xA7,
  Report = 0xA8,
};

// SNMPv3 message flags: bit 0 authentication, bit 1 privacy, bit 2 reportable.
enum class SnmpV3MsgFlags : uint8_t {
  NoAuthNoPriv = 0x0,
  AuthNoPriv = 0x1,
  AuthPriv = 0x3,
  Reportable = 0x4,
};
constexpr SnmpV3MsgFlags operator|(SnmpV3MsgFlags a, SnmpV3MsgFlags b) {
  return static_cast<SnmpV3MsgFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr SnmpV3MsgFlags operator&(SnmpV3MsgFlags a, SnmpV3MsgFlags b) {
  return static_cast<SnmpV3MsgFlags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
// Whether the flags ask for authentication (bit 0) and for privacy (bit 1).
constexpr bool WantsAuth(SnmpV3MsgFlags f) { return (static_cast<uint8_t>(f) & 0x1) != 0; }
constexpr bool WantsPriv(SnmpV3MsgFlags f) { return (static_cast<uint8_t>(f) & 0x2) != 0; }

// The SNMPv3 security model; only the user-based one exists.
enum class SnmpV3SecurityModel : uint8_t { UserSecurityModel = 3 };

struct SnmpPacket;

// The security state of a v3 session or message. `UsmSecurityParameters` (mibwire/usm.h) is the
// only implementation; an operation given another holder first checks that it is one.
class SnmpV3SecurityParameters {
 public:
  virtual ~SnmpV3SecurityParameters() = default;
  // A field-by-field copy, salts, keys and logger included.
  virtual std::unique_ptr<SnmpV3SecurityParameters> Copy() const = 0;
  // Writes the parameters to the logger, pass phrases and keys masked.
  virtual void Log() const = 0;
  // The parameters for a debug line, with pass phrases and keys shown as "*****".
  virtual std::string SafeString() const = 0;
  // Writes the digest of the whole outgoing message into its placeholder.
  virtual Status Authenticate(Bytes& message) = 0;
  // The message with the encrypted scoped PDU at `cursor` replaced by its plaintext (padding
  // kept); the OCTET STRING's tag and length are gone.
  virtual Result<Bytes> DecryptPacket(ByteSpan message, size_t cursor) const = 0;
  // The engine-discovery request when no engine id is known yet, else null.
  virtual std::unique_ptr<SnmpPacket> DiscoveryRequired() const = 0;
  // The encoded scoped PDU encrypted and wrapped as an OCTET STRING.
  virtual Result<Bytes> EncryptPacket(ByteSpan scoped_pdu) const = 0;
  virtual std::string GetDefaultContextEngineID() const = 0;
  // Keeps the logger and draws the salt counter of the privacy protocol.
  virtual Status Init(std::shared_ptr<mibwire::Logger> logger) = 0;
  // Gives a packet that is to be encrypted a new salt.
  virtual Status InitPacket(SnmpPacket& packet) = 0;
  // Whether a received message, whose header was read into `packet`, is authentic.
  virtual Result<bool> IsAuthentic(ByteSpan message, const SnmpPacket& packet) const = 0;
  // The security-parameter block of an outgoing message.
  virtual Result<Bytes> Marshal(SnmpV3MsgFlags flags) const = 0;
  // Takes over the engine id (localising keys), boots and time of `other`.
  virtual Status SetSecurityParameters(const SnmpV3SecurityParameters& other) = 0;
  // Reads the block at `cursor` of a received message; the position after it.
  virtual Result<size_t> Unmarshal(SnmpV3MsgFlags flags, ByteSpan message, size_t cursor) = 0;
  // Checks the user's settings against the security level.
  virtual Status Validate(SnmpV3MsgFlags flags) const = 0;
};

// The fields of an SNMPv1 trap.
struct SnmpTrap {
  std::vector<SnmpPDU> Variables;  // what SendTrap sends
  std::string Enterprise;
  std::string AgentAddress;
  int64_t GenericTrap = 0;
  int64_t SpecificTrap = 0;
  uint64_t Timestamp = 0;  // hundredths of a second
};

struct SnmpPacket {
  SnmpVersion Version = SnmpVersion::Version1;
  SnmpV3MsgFlags MsgFlags = SnmpV3MsgFlags::NoAuthNoPriv;
  SnmpV3SecurityModel SecurityModel{};
  std::shared_ptr<SnmpV3SecurityParameters> SecurityParameters;
  std::string ContextEngineID;
  std::string ContextName;
  std::string Community;
  mibwire::PDUType PDUType = mibwire::PDUType::GetRequest;
  uint32_t MsgID = 0;
  uint32_t RequestID = 0;
  uint32_t MsgMaxSize = 0;
  SNMPError Error = SNMPError::NoError;
  uint8_t ErrorIndex = 0;
  uint8_t NonRepeaters = 0;
  uint8_t MaxRepetitions = 0;
  std::vector<SnmpPDU> Variables;
  mibwire::Logger* Logger = nullptr;  // debug lines while decoding; none when null
  mibwire::SnmpTrap SnmpTrap;

  // The packet for a debug line, with the community shown as "*****".
  std::string SafeString() const;
};

std::string String(PDUType t);

Result<Bytes> MarshalMsg(const SnmpPacket& packet);
Result<Bytes> MarshalPDU(const SnmpPacket& packet);
Result<Bytes> MarshalSNMPV1TrapHeader(const SnmpPacket& packet);
Result<Bytes> MarshalVBL(const SnmpPacket& packet);
Result<Bytes> MarshalVarbind(const SnmpPDU& pdu);

// ---- SNMPv3 message layer (v3.cc) ----
// Appends msgGlobalData, the security parameters and the (encrypted when the flags ask for
// privacy) scoped PDU to `out`, which holds the version field.
Status MarshalV3(const SnmpPacket& packet, Bytes& out);
// The contents of msgGlobalData: msgID, msgMaxSize, msgFlags, msgSecurityModel.
Result<Bytes> MarshalV3Header(const SnmpPacket& packet);
// contextEngineID, contextName and the PDU; and those wrapped as the scoped-PDU SEQUENCE.
Result<Bytes> PrepareV3ScopedPDU(const SnmpPacket& packet);
Result<Bytes> MarshalV3ScopedPDU(const SnmpPacket& packet);
// The whole encoded message with its digest written in, for a v3 packet that asks for
// authentication; other messages come back unchanged. Never returns an undigested v3 message.
Result<Bytes> Authenticate(const SnmpPacket& packet, Bytes message);
// Reads msgGlobalData and the security parameters after the version field at `cursor`; the
// cursor of the scoped PDU. Debug lines go to packet.Logger.
Result<size_t> UnmarshalV3Header(ByteSpan data, size_t cursor, SnmpPacket& packet);
// Locates the scoped PDU at `cursor` and decrypts it when it is encrypted; the (possibly
// rewritten and cut) octets and the cursor of the PDU after contextEngineID and contextName.
struct ScopedPDU {
  Bytes data;
  size_t cursor = 0;
};
Result<ScopedPDU> DecryptScopedPDU(ByteSpan data, size_t cursor, SnmpPacket& packet);

// Reads the message header into `packet`; returns the offset of the PDU.
Result<size_t> UnmarshalHeader(ByteSpan datagram, SnmpPacket* packet);
// Reads the PDU that begins at `cursor`.
Status UnmarshalPayload(ByteSpan datagram, size_t cursor, SnmpPacket& packet);
Status UnmarshalResponse(ByteSpan pdu, SnmpPacket& packet);
Status UnmarshalTrapV1(ByteSpan pdu, SnmpPacket& packet);
Status UnmarshalVBL(ByteSpan vbl, SnmpPacket& packet);

}  // namespace mibwire
