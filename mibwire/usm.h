// The user-based security model of SNMPv3 for one user towards one agent: the user's settings,
// keys localised to the agent's engine, the security-parameter block of a message both ways,
// HMAC-MD5-96 / HMAC-SHA-96 digests, and DES-CBC / AES-CFB privacy of the scoped PDU.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mibwire/packet.h"

namespace mibwire {

// 0 is "unset" for both protocols.
enum class SnmpV3AuthProtocol : uint8_t { NoAuth = 1, MD5 = 2, SHA = 3 };
enum class SnmpV3PrivProtocol : uint8_t {
  NoPriv = 1,
  DES = 2,
  AES = 3,
  AES192 = 4,
  AES256 = 5,
  AES192C = 6,  // the 24-byte key extended by localising the first key again
  AES256C = 7,
};

// "NoAuth", "MD5", "SHA"; "NoPriv", "DES", "AES", "AES192", "AES256", "AES192C", "AES256C";
// other values as "Unknown(N)".
std::string String(SnmpV3AuthProtocol p);
std::string String(SnmpV3PrivProtocol p);

class UsmSecurityParameters final : public SnmpV3SecurityParameters {
 public:
  // Byte strings are held in std::string.
  std::string AuthoritativeEngineID;  // empty until discovery
  uint32_t AuthoritativeEngineBoots = 0;
  uint32_t AuthoritativeEngineTime = 0;
  std::string UserName;
  std::string AuthenticationParameters;  // of a received message, as received
  std::string PrivacyParameters;         // the salt of a message (8 bytes when sent)
  SnmpV3AuthProtocol AuthenticationProtocol{};
  SnmpV3PrivProtocol PrivacyProtocol{};
  std::string AuthenticationPassphrase;
  std::string PrivacyPassphrase;
  std::string SecretKey;   // localised authentication key; may be given instead of a pass phrase
  std::string PrivacyKey;  // localised privacy key; may be given instead of a pass phrase
  std::shared_ptr<mibwire::Logger> Logger;

  UsmSecurityParameters() = default;
  UsmSecurityParameters(const UsmSecurityParameters& o);
  UsmSecurityParameters& operator=(const UsmSecurityParameters& o);

  std::unique_ptr<SnmpV3SecurityParameters> Copy() const override;
  void Log() const override;
  std::string SafeString() const override;
  Status Authenticate(Bytes& message) override;
  Result<Bytes> DecryptPacket(ByteSpan message, size_t cursor) const override;
  std::unique_ptr<SnmpPacket> DiscoveryRequired() const override;
  Result<Bytes> EncryptPacket(ByteSpan scoped_pdu) const override;
  std::string GetDefaultContextEngineID() const override { return AuthoritativeEngineID; }
  Status Init(std::shared_ptr<mibwire::Logger> logger) override;
  Status InitPacket(SnmpPacket& packet) override;
  Result<bool> IsAuthentic(ByteSpan message, const SnmpPacket& packet) const override;
  Result<Bytes> Marshal(SnmpV3MsgFlags flags) const override;
  Status SetSecurityParameters(const SnmpV3SecurityParameters& other) override;
  Result<size_t> Unmarshal(SnmpV3MsgFlags flags, ByteSpan message, size_t cursor) override;
  Status Validate(SnmpV3MsgFlags flags) const override;

  // Sets PrivacyParameters from a salt: the 64-bit salt for the AES family; the engine boots
  // and the 32-bit salt for DES. A salt of the wrong width for the protocol is refused.
  Status UsmSetSalt(std::variant<uint32_t, uint64_t> salt);

  // Test seam: the salt counters as they stand.
  uint64_t AesSalt() const { return local_aes_salt_.load(); }
  uint32_t DesSalt() const { return local_des_salt_.load(); }

 private:
  Status DeriveKeys();
  bool IsAesFamily() const;
  // Encrypts or decrypts a scoped PDU under the privacy protocol, key and salt.
  Result<Bytes> CryptPdu(ByteSpan in, bool encrypt) const;

  std::atomic<uint64_t> local_aes_salt_{0};
  std::atomic<uint32_t> local_des_salt_{0};
  // Where the 12-byte authentication parameters of the last unmarshalled message begin; -1
  // when that message claimed no authentication or carried parameters of another length.
  int64_t auth_params_offset_ = -1;
};

// The holder as a UsmSecurityParameters, or the error "SecurityParameters is not of type
// *UsmSecurityParameters".
Result<UsmSecurityParameters*> CastUsmSecParams(SnmpV3SecurityParameters* p);
Result<const UsmSecurityParameters*> CastUsmSecParams(const SnmpV3SecurityParameters* p);

// The hashes of the password-to-key step and of key localisation.
enum class UsmHash : uint8_t { MD5, SHA1 };

// RFC 3414 A.2: the pass phrase repeated to 1 MiB and hashed. Results are kept for the life of
// the process under a reader-writer lock, keyed by hash name and pass phrase; the hashing runs
// outside the lock.
Result<std::string> CachedPasswordToKey(UsmHash hash, std::string_view passphrase);
// How many times the hashing ran (a cache miss); for tests of the cache.
uint64_t PasswordToKeyComputations();

// Ku localised to the engine id: H(Ku || engine id || Ku).
Result<std::string> Md5HMAC(std::string_view passphrase, std::string_view engine_id);
Result<std::string> ShaHMAC(std::string_view passphrase, std::string_view engine_id);
// ShaHMAC for SHA, Md5HMAC for every other protocol.
Result<std::string> Genlocalkey(SnmpV3AuthProtocol auth, std::string_view passphrase,
                                std::string_view engine_id);
// The privacy key of the AES family (AES 16 bytes, AES192/AES192C 24, AES256/AES256C 32).
Result<std::string> GenlocalPrivKey(SnmpV3PrivProtocol priv, SnmpV3AuthProtocol auth,
                                    std::string_view passphrase, std::string_view engine_id);
// The position just after the first 04 0C followed by 12 zero bytes.
Result<size_t> UsmFindAuthParamStart(ByteSpan message);

}  // namespace mibwire
