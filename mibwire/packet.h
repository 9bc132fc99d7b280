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

// The user-based security state of a v3 message. Only the seam exists so far: v3 message
// processing fills it in.
class SnmpV3SecurityParameters {
 public:
  virtual ~SnmpV3SecurityParameters() = default;
  virtual std::unique_ptr<SnmpV3SecurityParameters> Copy() const = 0;
  // The parameters for a debug line, with pass phrases and keys shown as "*****".
  virtual std::string SafeString() const = 0;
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
  uint8_t MsgFlags = 0;
  uint8_t SecurityModel = 0;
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

// Reads the message header into `packet`; returns the offset of the PDU.
Result<size_t> UnmarshalHeader(ByteSpan datagram, SnmpPacket* packet);
// Reads the PDU that begins at `cursor`.
Status UnmarshalPayload(ByteSpan datagram, size_t cursor, SnmpPacket& packet);
Status UnmarshalResponse(ByteSpan pdu, SnmpPacket& packet);
Status UnmarshalTrapV1(ByteSpan pdu, SnmpPacket& packet);
Status UnmarshalVBL(ByteSpan vbl, SnmpPacket& packet);

}  // namespace mibwire
