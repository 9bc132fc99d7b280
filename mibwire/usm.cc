/*
 * Implements the User Security Model of SNMPv3: turning pass phrases into keys, signing and
 * checking messages, encrypting scoped PDUs, and coding the security parameters on the wire. A
 * pass phrase is hashed into a long-lived key, cached for the whole process, and then bound to one
 * engine id; the results live in SecretKey and PrivacyKey. Init prepares keys and random salt
 * counters, and DeriveKeys runs again whenever a new engine id is learnt. For an outgoing packet,
 * InitPacket must set the salt before encryption and marshalling, and Authenticate comes last
 * because its digest covers the finished bytes. For an incoming one, Unmarshal records where the
 * digest sits, which IsAuthentic needs, and DecryptPacket relies on the engine values and salt
 * held by the object.
 */
#include "mibwire/usm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace mibwire {

using platform::Fail;
using platform::Ok;

// A value outside the enumeration is still printable: 9 gives "Unknown(9)".
std::string String(SnmpV3AuthProtocol p) {
  switch (p) {
    case SnmpV3AuthProtocol::NoAuth:
      return "NoAuth";
    case SnmpV3AuthProtocol::MD5:
      return "MD5";
    case SnmpV3AuthProtocol::SHA:
      return "SHA";
  }
  return fmt::format("Unknown({})", static_cast<unsigned>(p));
}

std::string String(SnmpV3PrivProtocol p) {
  switch (p) {
    case SnmpV3PrivProtocol::NoPriv:
      return "NoPriv";
    case SnmpV3PrivProtocol::DES:
      return "DES";
    case SnmpV3PrivProtocol::AES:
      return "AES";
    case SnmpV3PrivProtocol::AES192:
      return "AES192";
    case SnmpV3PrivProtocol::AES256:
      return "AES256";
    case SnmpV3PrivProtocol::AES192C:
      return "AES192C";
    case SnmpV3PrivProtocol::AES256C:
      return "AES256C";
  }
  return fmt::format("Unknown({})", static_cast<unsigned>(p));
}

namespace {

// Reports the oldest queued error and drops the rest, so that a leftover entry cannot be blamed
// for a later, unrelated failure.
std::string OpensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* Md(UsmHash h) { return h == UsmHash::SHA1 ? EVP_sha1() : EVP_md5(); }
// Everything other than SHA maps to MD5, NoAuth included, so callers decide beforehand whether
// authentication applies at all.
UsmHash HashOf(SnmpV3AuthProtocol p) {
  return p == SnmpV3AuthProtocol::SHA ? UsmHash::SHA1 : UsmHash::MD5;
}

// The result is raw bytes in a string, not hex: 16 for MD5, 20 for SHA-1.
Result<std::string> Digest(UsmHash h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, Md(h), nullptr) != 1) {
    return Fail(fmt::format("hash failed: {}", OpensslError()));
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> Hmac(UsmHash h, std::string_view key, ByteSpan data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(Md(h), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n) ==
      nullptr) {
    return Fail(fmt::format("HMAC failed: {}", OpensslError()));
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// DES-CBC lives in OpenSSL's legacy provider. It is loaded, with the default provider beside
// it, once per process into a library context of its own, so the process-wide default context
// keeps its implicit providers. Null when DES is unavailable.
EVP_CIPHER* DesCbc() {
  // The initialiser of a function-local static runs once even with several threads calling. A
  // failure is remembered too: after a null result DES stays unavailable until the process
  // restarts.
  static EVP_CIPHER* cipher = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    // A library context with an explicitly loaded provider no longer falls back to the default one
    // by itself, so it is loaded by name.
    OSSL_PROVIDER* base = legacy ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    EVP_CIPHER* c = base ? EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr) : nullptr;
    // Failing to find the legacy provider is an expected outcome, so its errors must not linger in
    // the queue for OpensslError to pick up.
    ERR_clear_error();
    // Only the failure path releases the providers and the context. On success they have to
    // outlive the cipher, which is kept for the life of the process.
    if (c == nullptr) {
      if (base) OSSL_PROVIDER_unload(base);
      if (legacy) OSSL_PROVIDER_unload(legacy);
      OSSL_LIB_CTX_free(ctx);
    }
    return c;
  }();
  return cipher;
}

constexpr const char* kNoDes =
    "DES privacy is unavailable: OpenSSL's legacy provider (DES-CBC) could not be loaded";

// Runs one cipher over `in` without padding.
Result<Bytes> Crypt(const EVP_CIPHER* cipher, std::string_view key, const uint8_t* iv, ByteSpan in,
                    bool encrypt) {
  // Only pointers reach OpenSSL, so `key` and `iv` must be at least as long as the cipher
  // requires; CryptPdu checks the key length before calling.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(fmt::format("cipher context: {}", OpensslError()));
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                        iv, encrypt ? 1 : 0) != 1) {
    return Fail(fmt::format("cipher refused the key: {}", OpensslError()));
  }
  // Set after the init call, once the context has its cipher, and before any data. With padding
  // off, a CBC input that is not a whole number of blocks makes the final step fail, while CFB
  // accepts any length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare room covers block-wise writes; the resize below cuts the buffer to the bytes really
  // produced.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    return Fail(fmt::format("cipher failed: {}", OpensslError()));
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// INTEGER with one length byte: big-endian without leading zero bytes, a 00 in front when the
// top bit is set.
void AppendUint32Field(Bytes& out, uint32_t v) {
  // The extra leading byte stays zero and serves as the sign byte. For 128 the scan stops at b[4]
  // = 80, the top bit moves start back to 3, and the field is 02 02 00 80. Zero keeps its last
  // byte and gives 02 01 00; 0xFFFFFFFF needs all five bytes.
  uint8_t b[5] = {0};
  PutBE32(b + 1, v);
  size_t start = 1;
  while (start < 4 && b[start] == 0) ++start;
  if (b[start] & 0x80) --start;
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(5 - start));
  out.insert(out.end(), b + start, b + 5);
}

// The mask has a fixed width so that it does not reveal the secret's length, while an empty result
// still shows that nothing is set.
std::string Masked(const std::string& s) { return s.empty() ? "" : "*****"; }

// Guards PasswordKeyHashCache: shared for lookups, exclusive for inserts.
std::shared_mutex password_key_hash_mutex;
std::map<std::string, std::string, std::less<>>& PasswordKeyHashCache() {
  // Allocated once and not destroyed, so a thread still deriving keys during process exit does not
  // meet a dead map.
  static auto* cache = new std::map<std::string, std::string, std::less<>>();
  return *cache;
}
// Counts derivations actually started, that is cache misses; hits leave it alone.
std::atomic<uint64_t> password_to_key_runs{0};

// Relies on the enumerators from AES to AES256C being contiguous. A new protocol placed between
// them would be treated as AES everywhere, and one placed outside would take the DES path in
// CryptPdu.
bool AesFamily(SnmpV3PrivProtocol p) {
  return p >= SnmpV3PrivProtocol::AES && p <= SnmpV3PrivProtocol::AES256C;
}

// Key length in bytes. The default branch is meant for plain AES but answers 16 for non-AES
// protocols too, so callers test the family first.
size_t AesKeyLength(SnmpV3PrivProtocol p) {
  switch (p) {
    case SnmpV3PrivProtocol::AES192:
    case SnmpV3PrivProtocol::AES192C:
      return 24;
    case SnmpV3PrivProtocol::AES256:
    case SnmpV3PrivProtocol::AES256C:
      return 32;
    default:
      return 16;
  }
}

const EVP_CIPHER* AesCfb(size_t key_length) {
  switch (key_length) {
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return EVP_aes_128_cfb128();
  }
}

}  // namespace

// ---------------------------------------------------------------- keys

Result<std::string> CachedPasswordToKey(UsmHash hash, std::string_view passphrase) {
  // An empty phrase would also make the modulo in the fill loop below divide by zero.
  if (passphrase.empty()) return Fail("a key cannot be derived from an empty pass phrase");
  // The hash name is part of the cache key because the same phrase gives different keys under MD5
  // and SHA-1.
  std::string cache_key = hash == UsmHash::SHA1 ? "SHA1:" : "MD5:";
  cache_key.append(passphrase);
  {
    // The lock covers the lookup only, and the slow hashing below runs unlocked. Two threads
    // missing on the same phrase may both compute it, which costs time but is harmless since they
    // store the same value.
    std::shared_lock lock(password_key_hash_mutex);
    auto& cache = PasswordKeyHashCache();
    if (auto it = cache.find(cache_key); it != cache.end()) return it->second;
  }
  password_to_key_runs.fetch_add(1);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Md(hash), nullptr) != 1) {
    return Fail(fmt::format("password to key: {}", OpensslError()));
  }
  uint8_t chunk[64];
  size_t index = 0;
  // Hashes exactly 1048576 bytes, the phrase repeated end to end, in 16384 chunks of 64. `index`
  // runs on across chunks, so the repetition is not restarted at a chunk border: with a 10-byte
  // phrase the first chunk ends on its 4th byte and the second begins with the 5th.
  for (size_t count = 0; count < 1048576; count += 64) {
    for (uint8_t& c : chunk) c = static_cast<uint8_t>(passphrase[index++ % passphrase.size()]);
    if (EVP_DigestUpdate(ctx.get(), chunk, sizeof chunk) != 1) {
      return Fail(fmt::format("password to key: {}", OpensslError()));
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    return Fail(fmt::format("password to key: {}", OpensslError()));
  }
  std::string key(reinterpret_cast<char*>(out), n);
  {
    std::unique_lock lock(password_key_hash_mutex);
    PasswordKeyHashCache()[cache_key] = key;
  }
  return key;
}

uint64_t PasswordToKeyComputations() { return password_to_key_runs.load(); }

namespace {

// Binds the pass phrase key to one engine by hashing key, engine id and key again. With SHA-1 and
// an 11-byte engine id that is 20 + 11 + 20 = 51 bytes in and 20 out. Only the first step is
// costly, and it is cached, so further engines with the same phrase are cheap.
Result<std::string> Localise(UsmHash hash, std::string_view passphrase,
                             std::string_view engine_id) {
  auto ku = CachedPasswordToKey(hash, passphrase);
  if (!ku) return ku;
  std::string buf;
  buf.reserve(ku->size() * 2 + engine_id.size());
  buf.append(*ku).append(engine_id).append(*ku);
  return Digest(hash, buf);
}

}  // namespace

Result<std::string> Md5HMAC(std::string_view passphrase, std::string_view engine_id) {
  return Localise(UsmHash::MD5, passphrase, engine_id);
}

Result<std::string> ShaHMAC(std::string_view passphrase, std::string_view engine_id) {
  return Localise(UsmHash::SHA1, passphrase, engine_id);
}

// Any protocol but SHA is derived with MD5. The result is 16 or 20 bytes, which is enough for DES
// and AES-128 but not for the longer AES keys.
Result<std::string> Genlocalkey(SnmpV3AuthProtocol auth, std::string_view passphrase,
                                std::string_view engine_id) {
  if (auth == SnmpV3AuthProtocol::SHA) return ShaHMAC(passphrase, engine_id);
  return Md5HMAC(passphrase, engine_id);
}

// Builds an AES key of the length the protocol needs. The localised key is too short for 24 or 32
// bytes, so it is extended first in one of two ways and then cut. Peers must use the same way, as
// the two give different keys for the same pass phrase.
Result<std::string> GenlocalPrivKey(SnmpV3PrivProtocol priv, SnmpV3AuthProtocol auth,
                                    std::string_view passphrase, std::string_view engine_id) {
  if (auth != SnmpV3AuthProtocol::MD5 && auth != SnmpV3AuthProtocol::SHA) {
    return Fail(
        fmt::format("the {} privacy key needs MD5 or SHA authentication to be derived, not {}",
                    String(priv), String(auth)));
  }
  if (!AesFamily(priv)) {
    return Fail(fmt::format("{} is not a privacy protocol of the AES family", String(priv)));
  }
  auto l1 = Genlocalkey(auth, passphrase, engine_id);
  if (!l1) return l1;
  const size_t want = AesKeyLength(priv);
  std::string key = *l1;
  // Extends by the hash of the localised key. With SHA this makes 20 + 20 = 40 bytes, cut to 24 or
  // 32; with MD5 it makes 16 + 16 = 32, just enough for AES256.
  if (priv == SnmpV3PrivProtocol::AES192 || priv == SnmpV3PrivProtocol::AES256) {
    auto h = Digest(HashOf(auth), *l1);
    if (!h) return h;
    key += *h;
  } else if (priv == SnmpV3PrivProtocol::AES192C || priv == SnmpV3PrivProtocol::AES256C) {
    // Extends by running the whole derivation again with the localised key as the pass phrase. As
    // that key depends on the engine id, each new engine costs another full pass over the 1048576
    // bytes.
    auto l2 = Genlocalkey(auth, *l1, engine_id);
    if (!l2) return l2;
    key += *l2;
  }
  // For plain AES this trims a 20-byte SHA key to 16. In the other cases the extension has already
  // made the key long enough, so the call does not pad with zeros.
  key.resize(want);
  return key;
}

// Finds the first octet string of twelve zero bytes, header 04 0C, and returns the index of its
// first content byte. It therefore works only while the field still holds the placeholder that
// Marshal writes when AuthenticationParameters is empty.
Result<size_t> UsmFindAuthParamStart(ByteSpan message) {
  static constexpr uint8_t kPlaceholder[14] = {0x04, 0x0C};
  // The addition is on the left so that a message shorter than the 14-byte pattern ends the loop
  // at once, where a subtraction from the unsigned size would wrap around.
  for (size_t i = 0; i + sizeof kPlaceholder <= message.size(); ++i) {
    if (std::memcmp(message.data() + i, kPlaceholder, sizeof kPlaceholder) == 0) return i + 2;
  }
  return Fail("Unable to locate the position in packet to write authentication key");
}

// ---------------------------------------------------------------- the holder

UsmSecurityParameters::UsmSecurityParameters(const UsmSecurityParameters& o)
    : SnmpV3SecurityParameters() {
  *this = o;
}

// Written out because the atomic salt counters cannot be copied by a defaulted operator. A field
// added to the class must be added here as well, or Copy and the copy constructor lose it
// silently.
UsmSecurityParameters& UsmSecurityParameters::operator=(const UsmSecurityParameters& o) {
  if (this == &o) return *this;
  AuthoritativeEngineID = o.AuthoritativeEngineID;
  AuthoritativeEngineBoots = o.AuthoritativeEngineBoots;
  AuthoritativeEngineTime = o.AuthoritativeEngineTime;
  UserName = o.UserName;
  AuthenticationParameters = o.AuthenticationParameters;
  PrivacyParameters = o.PrivacyParameters;
  AuthenticationProtocol = o.AuthenticationProtocol;
  PrivacyProtocol = o.PrivacyProtocol;
  AuthenticationPassphrase = o.AuthenticationPassphrase;
  PrivacyPassphrase = o.PrivacyPassphrase;
  SecretKey = o.SecretKey;
  PrivacyKey = o.PrivacyKey;
  Logger = o.Logger;
  local_aes_salt_.store(o.local_aes_salt_.load());
  local_des_salt_.store(o.local_des_salt_.load());
  auth_params_offset_ = o.auth_params_offset_;
  return *this;
}

// A null pointer fails the cast like a foreign type does, so callers may pass the result of get()
// unchecked. The returned pointer does not own the object.
Result<UsmSecurityParameters*> CastUsmSecParams(SnmpV3SecurityParameters* p) {
  auto* usm = dynamic_cast<UsmSecurityParameters*>(p);
  if (usm == nullptr) return Fail("SecurityParameters is not of type *UsmSecurityParameters");
  return usm;
}

Result<const UsmSecurityParameters*> CastUsmSecParams(const SnmpV3SecurityParameters* p) {
  const auto* usm = dynamic_cast<const UsmSecurityParameters*>(p);
  if (usm == nullptr) return Fail("SecurityParameters is not of type *UsmSecurityParameters");
  return usm;
}

bool UsmSecurityParameters::IsAesFamily() const { return AesFamily(PrivacyProtocol); }

std::unique_ptr<SnmpV3SecurityParameters> UsmSecurityParameters::Copy() const {
  return std::make_unique<UsmSecurityParameters>(*this);
}

// Text for logs: pass phrases and keys are masked, while the engine id, digest and salt, which
// travel in the message header anyway, are shown in hex.
std::string UsmSecurityParameters::SafeString() const {
  return fmt::format(
      "&mibwire.UsmSecurityParameters{{localAESSalt:{}, localDESSalt:{}, "
      "AuthoritativeEngineID:0x{}, AuthoritativeEngineBoots:{}, AuthoritativeEngineTime:{}, "
      "UserName:\"{}\", AuthenticationParameters:0x{}, PrivacyParameters:0x{}, "
      "AuthenticationProtocol:{}, PrivacyProtocol:{}, AuthenticationPassphrase:\"{}\", "
      "PrivacyPassphrase:\"{}\", SecretKey:\"{}\", PrivacyKey:\"{}\"}}",
      local_aes_salt_.load(), local_des_salt_.load(),
      Hex(ByteSpan(reinterpret_cast<const uint8_t*>(AuthoritativeEngineID.data()),
                   AuthoritativeEngineID.size())),
      AuthoritativeEngineBoots, AuthoritativeEngineTime, UserName,
      Hex(ByteSpan(reinterpret_cast<const uint8_t*>(AuthenticationParameters.data()),
                   AuthenticationParameters.size())),
      Hex(ByteSpan(reinterpret_cast<const uint8_t*>(PrivacyParameters.data()),
                   PrivacyParameters.size())),
      String(AuthenticationProtocol), String(PrivacyProtocol), Masked(AuthenticationPassphrase),
      Masked(PrivacyPassphrase), Masked(SecretKey), Masked(PrivacyKey));
}

void UsmSecurityParameters::Log() const {
  if (Logger) Logger->Printf("SECURITY PARAMETERS:{}", SafeString());
}

Status UsmSecurityParameters::Validate(SnmpV3MsgFlags flags) const {
  // Keeps the two security bits and drops the reportable bit. 0 is no security, 1 authentication,
  // 3 authentication with privacy; 2 would be privacy without authentication, which SNMPv3 does
  // not allow.
  const uint8_t level = static_cast<uint8_t>(flags) & 0x3;
  if (level != 0) {
    if (level == 0x2) return Fail("MsgFlags must be populated with an appropriate security level");
    if (level == 0x3 && PrivacyProtocol < SnmpV3PrivProtocol::DES) {
      return Fail("SecurityParameters.PrivacyProtocol is required");
    }
    if (AuthenticationProtocol < SnmpV3AuthProtocol::MD5) {
      return Fail("SecurityParameters.AuthenticationProtocol is required");
    }
  }
  if (UserName.empty()) return Fail("SecurityParameters.UserName is required");
  // From here on the flags no longer matter: a protocol that is set needs a key or a pass phrase
  // even at level 0. Either one is enough, since DeriveKeys fills in only an empty key.
  if (PrivacyProtocol >= SnmpV3PrivProtocol::DES && PrivacyKey.empty() &&
      PrivacyPassphrase.empty()) {
    return Fail(
        "securityParameters.PrivacyPassphrase is required when a privacy protocol is specified");
  }
  if (AuthenticationProtocol >= SnmpV3AuthProtocol::MD5 && SecretKey.empty() &&
      AuthenticationPassphrase.empty()) {
    return Fail(
        "securityParameters.AuthenticationPassphrase is required when an authentication protocol "
        "is specified");
  }
  return Ok();
}

// Call before the first InitPacket, which merely counts on from the salt seeded here. The random
// start makes it unlikely that a restarted process repeats salts it has already used with the same
// key.
Status UsmSecurityParameters::Init(std::shared_ptr<mibwire::Logger> logger) {
  Logger = std::move(logger);
  // An engine id given up front skips discovery, which would otherwise have derived the keys.
  if (!AuthoritativeEngineID.empty()) {
    if (auto s = DeriveKeys(); !s) return s;
  }
  if (PrivacyProtocol == SnmpV3PrivProtocol::DES) {
    // Checked here so that a missing DES provider shows up at set-up and not with the first
    // encrypted packet.
    if (DesCbc() == nullptr) return Fail(kNoDes);
    uint8_t b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
      return Fail(
          fmt::format("error creating a cryptographically secure salt: {}", OpensslError()));
    }
    local_des_salt_.store(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
  } else if (IsAesFamily()) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) {
      return Fail(
          fmt::format("error creating a cryptographically secure salt: {}", OpensslError()));
    }
    uint64_t v = 0;
    // Puts the first random byte in the top position: 01 02 and so on up to 08 gives
    // 0x0102030405060708.
    for (uint8_t c : b) v = v << 8 | c;
    local_aes_salt_.store(v);
  }
  return Ok();
}

// Returns null once an engine id is known. Otherwise it builds a GetRequest with neither
// authentication nor privacy, because keys cannot be localised before the agent has revealed its
// id.
std::unique_ptr<SnmpPacket> UsmSecurityParameters::DiscoveryRequired() const {
  if (!AuthoritativeEngineID.empty()) return nullptr;
  auto p = std::make_unique<SnmpPacket>();
  p->Version = SnmpVersion::Version3;
  p->MsgFlags = SnmpV3MsgFlags::Reportable;
  p->SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  // The request carries a blank parameters object, without user name, protocols or keys. It also
  // shares ownership of the logger, which keeps the raw pointer given to the packet below valid.
  auto empty = std::make_shared<UsmSecurityParameters>();
  empty->Logger = Logger;
  p->SecurityParameters = std::move(empty);
  p->PDUType = PDUType::GetRequest;
  p->Logger = Logger.get();
  return p;
}

// Fills only keys that are empty, so one supplied by the caller is kept. AuthoritativeEngineID
// must be set first, as both keys are localised with it.
Status UsmSecurityParameters::DeriveKeys() {
  if (AuthenticationProtocol >= SnmpV3AuthProtocol::MD5 && SecretKey.empty()) {
    auto k = Genlocalkey(AuthenticationProtocol, AuthenticationPassphrase, AuthoritativeEngineID);
    if (!k) return Fail(k.error());
    SecretKey = std::move(*k);
  }
  if (PrivacyProtocol >= SnmpV3PrivProtocol::DES && PrivacyKey.empty()) {
    // The DES key is derived like an authentication key, only from the privacy pass phrase. It
    // yields at least 16 bytes: eight for the cipher key and eight for the IV.
    auto k = IsAesFamily()
                 ? GenlocalPrivKey(PrivacyProtocol, AuthenticationProtocol, PrivacyPassphrase,
                                   AuthoritativeEngineID)
                 : Genlocalkey(AuthenticationProtocol, PrivacyPassphrase, AuthoritativeEngineID);
    if (!k) return Fail(k.error());
    PrivacyKey = std::move(*k);
  }
  return Ok();
}

// Takes over engine id, boots and time only; user, protocols and pass phrases stay as they are.
// The id is assigned before DeriveKeys because the derivation reads it from this object.
Status UsmSecurityParameters::SetSecurityParameters(const SnmpV3SecurityParameters& other) {
  auto o = CastUsmSecParams(&other);
  if (!o) return Fail(o.error());
  const UsmSecurityParameters& from = **o;
  if (from.AuthoritativeEngineID != AuthoritativeEngineID) {
    AuthoritativeEngineID = from.AuthoritativeEngineID;
    if (auto s = DeriveKeys(); !s) return s;
  }
  AuthoritativeEngineBoots = from.AuthoritativeEngineBoots;
  AuthoritativeEngineTime = from.AuthoritativeEngineTime;
  return Ok();
}

// Writes the salt to PrivacyParameters as eight big-endian bytes. AES takes a 64-bit value and DES
// a 32-bit one, and the variant's type must match this object's protocol, or the call fails
// without changing anything.
Status UsmSecurityParameters::UsmSetSalt(std::variant<uint32_t, uint64_t> salt) {
  if (IsAesFamily()) {
    const uint64_t* s = std::get_if<uint64_t>(&salt);
    if (s == nullptr) {
      return Fail(
          "salt provided to usmSetSalt is not the correct type for the AES privacy protocol");
    }
    std::string p(8, '\0');
    for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(*s >> (56 - 8 * i));
    PrivacyParameters = std::move(p);
    return Ok();
  }
  const uint32_t* s = std::get_if<uint32_t>(&salt);
  if (s == nullptr) {
    return Fail("salt provided to usmSetSalt is not the correct type for the DES privacy protocol");
  }
  uint8_t p[8];
  // The engine boots form the first half, so they must be current by now. Boots 5 with salt 9
  // gives 00 00 00 05 00 00 00 09.
  PutBE32(p, AuthoritativeEngineBoots);
  PutBE32(p + 4, *s);
  PrivacyParameters.assign(reinterpret_cast<char*>(p), 8);
  return Ok();
}

Status UsmSecurityParameters::InitPacket(SnmpPacket& packet) {
  std::variant<uint32_t, uint64_t> salt;
  if (IsAesFamily()) {
    // The atomic increment gives concurrent callers different values. The counter belongs to this
    // object while the salt is written to the packet's parameters, so packets served by one object
    // do not share a salt until the counter wraps.
    salt = local_aes_salt_.fetch_add(1) + 1;
  } else {
    salt = local_des_salt_.fetch_add(1) + 1;
  }
  if (!WantsPriv(packet.MsgFlags)) return Ok();
  auto usm = CastUsmSecParams(packet.SecurityParameters.get());
  if (!usm) return Fail(usm.error());
  return (*usm)->UsmSetSalt(salt);
}

// Writes the six fields in the order Unmarshal reads them. With privacy on, InitPacket must have
// run before, since PrivacyParameters goes out as it stands.
Result<Bytes> UsmSecurityParameters::Marshal(SnmpV3MsgFlags flags) const {
  Bytes content;
  content.reserve(64 + AuthoritativeEngineID.size() + UserName.size());
  AppendOctets(content, AuthoritativeEngineID);
  AppendUint32Field(content, AuthoritativeEngineBoots);
  AppendUint32Field(content, AuthoritativeEngineTime);
  AppendOctets(content, UserName);
  if (WantsAuth(flags)) {
    if (!AuthenticationParameters.empty()) {
      AppendOctets(content, AuthenticationParameters);
    } else {
      // Twelve zero bytes reserve room for the digest. Authenticate later searches for this
      // pattern and overwrites it in place, so the message length does not change after signing.
      content.push_back(0x04);
      content.push_back(0x0C);
      content.insert(content.end(), 12, 0);
    }
  } else {
    content.push_back(0x04), content.push_back(0x00);
  }
  if (WantsPriv(flags)) {
    AppendOctets(content, PrivacyParameters);
  } else {
    content.push_back(0x04), content.push_back(0x00);
  }
  Bytes out;
  out.reserve(content.size() + 4);
  out.push_back(kSequence);
  // The content is built first because the sequence header needs its final length.
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Result<size_t> UsmSecurityParameters::Unmarshal(SnmpV3MsgFlags flags, ByteSpan message,
                                                size_t cursor) {
  constexpr const char* kBad = "error parsing SNMPV3 User Security Model parameters";
  constexpr const char* kTruncated =
      "error parsing SNMPV3 User Security Model parameters: truncated packet";
  // Cleared first so that a reused object cannot keep the digest position of an earlier message if
  // parsing stops early or the field is absent.
  auth_params_offset_ = -1;
  if (cursor >= message.size() || message[cursor] != kSequence) return Fail(kBad);
  auto len = ParseLength(message.subspan(cursor));
  if (!len) return Fail(kTruncated);
  cursor += static_cast<size_t>(len->offset);
  if (cursor > message.size()) return Fail(kTruncated);

  static constexpr const char* kNames[6] = {
      "msgAuthoritativeEngineID",    "msgAuthoritativeEngineBoots",
      "msgAuthoritativeEngineTime",  "msgUserName",
      "msgAuthenticationParameters", "msgPrivacyParameters"};
  mibwire::Logger* log = Logger.get();
  for (int i = 0; i < 6; ++i) {
    if (cursor >= message.size()) return Fail(kTruncated);
    auto raw = ParseRawField(message.subspan(cursor));
    if (!raw) {
      return Fail(fmt::format("Error parsing SNMPV3 User Security Model {}: {}", kNames[i],
                              raw.error().What()));
    }
    // `start` keeps the field's first byte, its tag, while the cursor already moves on to the next
    // field.
    const size_t start = cursor;
    cursor += static_cast<size_t>(raw->length);
    if (cursor > message.size()) return Fail(kTruncated);
    const std::string* text = std::get_if<std::string>(&raw->value);
    const int64_t* number = std::get_if<int64_t>(&raw->value);
    auto hex = [](const std::string& s) {
      return Hex(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    switch (i) {
      case 0:
        // Keys are derived only when the id differs from the one held, so answers from a known
        // engine skip that work.
        if (text && *text != AuthoritativeEngineID) {
          AuthoritativeEngineID = *text;
          if (log) log->Printf("Parsed authoritativeEngineID {}", hex(*text));
          if (auto s = DeriveKeys(); !s) return Fail(s.error());
        }
        break;
      case 1:
        if (number) {
          AuthoritativeEngineBoots = static_cast<uint32_t>(*number);
          if (log) log->Printf("Parsed authoritativeEngineBoots {}", AuthoritativeEngineBoots);
        }
        break;
      case 2:
        if (number) {
          AuthoritativeEngineTime = static_cast<uint32_t>(*number);
          if (log) log->Printf("Parsed authoritativeEngineTime {}", AuthoritativeEngineTime);
        }
        break;
      case 3:
        if (text) {
          UserName = *text;
          if (log) log->Printf("Parsed userName {}", UserName);
        }
        break;
      case 4:
        if (text) {
          AuthenticationParameters = *text;
          if (log) log->Printf("Parsed authenticationParameters {}", hex(*text));
          if (WantsAuth(flags) && text->size() == 12) {
            // The digest is the last twelve bytes of the field, whatever the length of its header.
            // A field at 50 with header 04 0C has length 14, so the offset is 50 + 14 - 12 = 52.
            auth_params_offset_ = static_cast<int64_t>(start + raw->length - 12);
          }
        }
        break;
      case 5:
        if (text) {
          PrivacyParameters = *text;
          if (log) log->Printf("Parsed privacyParameters {}", hex(*text));
        }
        break;
    }
  }
  return cursor;
}

// Signs a finished message in place. The digest is computed while the field is still zero, as the
// receiver will do, and its first 12 bytes are then written there. Changing the message after this
// call invalidates the digest.
Status UsmSecurityParameters::Authenticate(Bytes& message) {
  auto digest = Hmac(HashOf(AuthenticationProtocol), SecretKey, message);
  if (!digest) return Fail(digest.error());
  auto at = UsmFindAuthParamStart(message);
  if (!at) return Fail(at.error());
  std::memcpy(message.data() + *at, digest->data(), 12);
  return Ok();
}

Result<bool> UsmSecurityParameters::IsAuthentic(ByteSpan message, const SnmpPacket& packet) const {
  auto usm = CastUsmSecParams(packet.SecurityParameters.get());
  if (!usm) return Fail(usm.error());
  const UsmSecurityParameters& got = **usm;
  if (!WantsAuth(packet.MsgFlags)) {
    // Only a Report may come so; the caller checks the PDU once it is decoded.
    return true;
  }
  // A digest of the wrong size or an unusable position counts as not authentic, not as an error.
  // The offset refers to the buffer given to Unmarshal, so `message` must be those same bytes.
  if (got.AuthenticationParameters.size() != 12 || got.auth_params_offset_ < 0 ||
      static_cast<size_t>(got.auth_params_offset_) + 12 > message.size()) {
    return false;
  }
  Bytes zeroed(message.begin(), message.end());
  // The sender computed its digest over zeros in this field, so they are put back, in a copy
  // because the input is read-only.
  std::memset(zeroed.data() + got.auth_params_offset_, 0, 12);
  // The hash comes from this object's protocol but the key from the packet's parameters, which
  // must therefore hold a derived key by now.
  auto digest = Hmac(HashOf(AuthenticationProtocol), got.SecretKey, zeroed);
  if (!digest) return Fail(digest.error());
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(digest->data(), got.AuthenticationParameters.data(), 12) == 0;
}

// AES runs in CFB-128 with engine boots, engine time and the salt as IV; DES in CBC with the
// second half of the key XOR the salt as IV (the input a whole number of blocks).
Result<Bytes> UsmSecurityParameters::CryptPdu(ByteSpan in, bool encrypt) const {
  if (IsAesFamily()) {
    const size_t key_length = AesKeyLength(PrivacyProtocol);
    if (PrivacyKey.size() < key_length) {
      return Fail(fmt::format("{} privacy key is {} bytes, needs {}", String(PrivacyProtocol),
                              PrivacyKey.size(), key_length));
    }
    uint8_t iv[16] = {0};
    // Boots 1 and time 2 give 00 00 00 01 00 00 00 02, followed by the eight salt bytes. Both
    // sides must use the same three values, so boots and time may not change between marshalling
    // and encrypting a packet.
    PutBE32(iv, AuthoritativeEngineBoots);
    PutBE32(iv + 4, AuthoritativeEngineTime);
    std::memcpy(iv + 8, PrivacyParameters.data(), std::min<size_t>(8, PrivacyParameters.size()));
    return Crypt(AesCfb(key_length), std::string_view(PrivacyKey).substr(0, key_length), iv, in,
                 encrypt);
  }
  const EVP_CIPHER* des = DesCbc();
  if (des == nullptr) return Fail(kNoDes);
  // Bytes 0 to 7 are the DES key and bytes 8 to 15 go into the IV; the last four bytes of a
  // 20-byte SHA key stay unused.
  if (PrivacyKey.size() < 16) return Fail("DES privacy key shorter than 16 bytes");
  if (PrivacyParameters.size() < 8) return Fail("DES privacy parameters shorter than 8 bytes");
  uint8_t iv[8];
  for (int i = 0; i < 8; ++i)
    iv[i] = static_cast<uint8_t>(PrivacyKey[8 + i] ^ PrivacyParameters[i]);
  return Crypt(des, std::string_view(PrivacyKey).substr(0, 8), iv, in, encrypt);
}

Result<Bytes> UsmSecurityParameters::EncryptPacket(ByteSpan scoped_pdu) const {
  // Only a starting value; both branches below replace it.
  Result<Bytes> cipher = Fail("");
  if (IsAesFamily()) {
    cipher = CryptPdu(scoped_pdu, true);
  } else {
    Bytes padded(scoped_pdu.begin(), scoped_pdu.end());
    // Adds one to eight zero bytes: 13 grows to 16, and 16 to 24, since a full block is added even
    // when the length already fits.
    padded.resize(padded.size() + 8 - padded.size() % 8, 0);
    cipher = CryptPdu(padded, true);
  }
  if (!cipher) return cipher;
  Bytes out;
  out.reserve(cipher->size() + 6);
  out.push_back(0x04);
  AppendLength(out, cipher->size());
  out.insert(out.end(), cipher->begin(), cipher->end());
  return out;
}

// Returns the message with its encrypted part replaced by the plain scoped PDU. The bytes before
// `cursor` are kept, so the same cursor then points at the start of the plain text. The engine
// values and salt held here must be those of this message.
Result<Bytes> UsmSecurityParameters::DecryptPacket(ByteSpan message, size_t cursor) const {
  constexpr const char* kTruncated = "error decrypting ScopedPDU: truncated packet";
  if (cursor >= message.size()) return Fail(kTruncated);
  auto len = ParseLength(message.subspan(cursor));
  if (!len) return Fail(kTruncated);
  const size_t start = cursor + static_cast<size_t>(len->offset);
  if (start > message.size()) return Fail(kTruncated);
  // Everything after the octet string header is taken as ciphertext, up to the end of the message.
  const ByteSpan ciphertext = message.subspan(start);
  if (!IsAesFamily() && ciphertext.size() % 8 != 0) {
    return Fail("error decrypting ScopedPDU: not multiple of des block size");
  }
  Result<Bytes> plain = CryptPdu(ciphertext, false);
  if (!plain) return plain;
  Bytes out(message.begin(), message.begin() + static_cast<ptrdiff_t>(cursor));
  // For DES the zero padding added by the sender is still at the end of this result.
  out.insert(out.end(), plain->begin(), plain->end());
  return out;
}

}  // namespace mibwire
