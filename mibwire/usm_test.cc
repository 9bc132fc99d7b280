/*
 * Checks the user-based security model against fixed bytes: published key vectors, hand-written
 * BER blocks, and digests and ciphertext worked out again with OpenSSL. The tests share one
 * process-wide state, the password-to-key cache and its counter of hashing runs, so counts are
 * compared with a value read just before, and a phrase meant to miss must be new to the process.
 * The message tests follow the path of a real answer: a holder is marshalled into a message, a
 * copy of the session's holder takes in the header, and the session then judges the bytes. Byte
 * strings are compared as hex text, so a failure prints something readable.
 */
#include "mibwire/usm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>

namespace mibwire {
namespace {

// Takes two digits per byte and drops an odd last digit. Spaces are not skipped as separators: a
// pair such as " 0" still parses and shifts all that follows, so the tables that space out their
// fields erase the blanks first. A pair with no hex digit at its start makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Two overloads are needed because keys and salts are held in std::string while messages are
// Bytes. The expected texts are lower case, and so must be the output of Hex.
std::string HexOf(std::string_view s) {
  return Hex(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
std::string HexOf(const Bytes& b) { return Hex(b); }

const std::string kRfcEngine = Unhex("000000000000000000000002");

// Runs both hashes through the two steps separately, so a failure shows whether the
// repeated-phrase hash (ku) or the binding to the engine id (kul) went wrong. MD5 gives 16 bytes
// and SHA-1 gives 20.
TEST(Usm, PasswordToKeyAndLocalisationMatchRfc3414) {
  // RFC 3414 appendix A.3.1 and A.3.2.
  struct Case {
    UsmHash hash;
    SnmpV3AuthProtocol auth;
    const char* ku;
    const char* kul;
  } cases[] = {
      {UsmHash::MD5, SnmpV3AuthProtocol::MD5, "9faf3283884e92834ebc9847d8edd963",
       "527cd6c33166676ce127404e62603443"},
      {UsmHash::SHA1, SnmpV3AuthProtocol::SHA, "9fb5cc0381497b3793528939ff788d5d79145211",
       "66601d078ded15c201cd9c0d751b652881f35eba"},
  };
  for (const auto& c : cases) {
    auto ku = CachedPasswordToKey(c.hash, "maplesyrup");
    ASSERT_TRUE(ku) << ku.error().What();
    EXPECT_EQ(HexOf(*ku), c.ku);
    auto kul = Genlocalkey(c.auth, "maplesyrup", kRfcEngine);
    ASSERT_TRUE(kul);
    EXPECT_EQ(HexOf(*kul), c.kul);
    // The second derivation is served by the cache.
    const uint64_t runs = PasswordToKeyComputations();
    auto again = CachedPasswordToKey(c.hash, "maplesyrup");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ku);
    EXPECT_EQ(PasswordToKeyComputations(), runs);
  }
  // The direct functions must give the same keys that Genlocalkey gave when it chose by protocol.
  auto md5 = Md5HMAC("maplesyrup", kRfcEngine);
  auto sha = ShaHMAC("maplesyrup", kRfcEngine);
  ASSERT_TRUE(md5 && sha);
  EXPECT_EQ(HexOf(*md5), "527cd6c33166676ce127404e62603443");
  EXPECT_EQ(HexOf(*sha), "66601d078ded15c201cd9c0d751b652881f35eba");
  // An empty pass phrase has nothing to repeat up to 1 MiB, so an error is expected rather than a
  // key.
  EXPECT_FALSE(CachedPasswordToKey(UsmHash::MD5, ""));
}

// The phrase must not have been derived earlier in the process, since the first call has to miss.
// The count then goes from before to before + 1, stays there on the repeat, and reaches before + 2
// for SHA1, which shows that the same phrase under another hash is a separate entry.
TEST(Usm, CacheKeysByHashAndPassphrase) {
  const uint64_t before = PasswordToKeyComputations();
  ASSERT_TRUE(CachedPasswordToKey(UsmHash::MD5, "cache-probe-phrase"));
  EXPECT_EQ(PasswordToKeyComputations(), before + 1);
  ASSERT_TRUE(CachedPasswordToKey(UsmHash::MD5, "cache-probe-phrase"));
  EXPECT_EQ(PasswordToKeyComputations(), before + 1);
  ASSERT_TRUE(CachedPasswordToKey(UsmHash::SHA1, "cache-probe-phrase"));
  EXPECT_EQ(PasswordToKeyComputations(), before + 2);
}

TEST(Usm, ConcurrentDerivationsAgree) {
  // Tasks that miss at once may each hash, and all get the same key; the RFC 3414 pass phrase
  // with SHA-1 is the A.3.2 key whoever computes it.
  std::vector<std::string> got(8);
  {
    // The inner scope ends the life of the jthreads, whose destructors join. The results are read
    // after that, when no task can still be writing.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < got.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto k = CachedPasswordToKey(i % 2 ? UsmHash::SHA1 : UsmHash::MD5,
                                     i % 2 ? "maplesyrup" : "concurrent-phrase");
        // A failed derivation leaves its slot empty, and the checks below then report it on the
        // main thread.
        if (k) got[i] = *k;
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (i % 2) {
      EXPECT_EQ(HexOf(got[i]), "9fb5cc0381497b3793528939ff788d5d79145211");
    } else {
      // Comparing with slot 0 alone would also pass if every even slot were empty, so the size
      // check for a 16-byte MD5 key goes with it.
      EXPECT_EQ(got[i], got[0]);
      EXPECT_EQ(got[i].size(), 16u);
    }
  }
}

// The rows show where the two ways of lengthening part: both start with the whole localised key
// and differ from there on, after 16 bytes with MD5 and after 20 with SHA. AES192 under SHA thus
// shares 20 bytes with AES192C and differs in the last 4, while plain AES cuts the 20-byte SHA key
// to 16.
TEST(Usm, AesFamilyKeysAgreeWithPysnmp) {
  // From pysnmp's rfc3826 and eso modules (AesBlumenthal192/256 for AES192/256, the Reeder
  // Aes192/Aes256 for the C variants), pass phrase "maplesyrup", the RFC 3414 engine id.
  struct Case {
    SnmpV3PrivProtocol priv;
    SnmpV3AuthProtocol auth;
    const char* key;
  } cases[] = {
      {SnmpV3PrivProtocol::AES, SnmpV3AuthProtocol::MD5, "527cd6c33166676ce127404e62603443"},
      {SnmpV3PrivProtocol::AES192, SnmpV3AuthProtocol::MD5,
       "527cd6c33166676ce127404e62603443fa24a92467426c2f"},
      {SnmpV3PrivProtocol::AES256, SnmpV3AuthProtocol::MD5,
       "527cd6c33166676ce127404e62603443fa24a92467426c2f4b09192be10dfaec"},
      {SnmpV3PrivProtocol::AES192C, SnmpV3AuthProtocol::MD5,
       "527cd6c33166676ce127404e6260344379eff44a90650ee0"},
      {SnmpV3PrivProtocol::AES256C, SnmpV3AuthProtocol::MD5,
       "527cd6c33166676ce127404e6260344379eff44a90650ee0a3a40abfac5acc12"},
      {SnmpV3PrivProtocol::AES, SnmpV3AuthProtocol::SHA, "6695febc9288e36282235fc7151f1284"},
      {SnmpV3PrivProtocol::AES192, SnmpV3AuthProtocol::SHA,
       "66601d078ded15c201cd9c0d751b652881f35eba505e07eb"},
      {SnmpV3PrivProtocol::AES256, SnmpV3AuthProtocol::SHA,
       "66601d078ded15c201cd9c0d751b652881f35eba505e07eb9af25568fa1f5dbe"},
      {SnmpV3PrivProtocol::AES192C, SnmpV3AuthProtocol::SHA,
       "66601d078ded15c201cd9c0d751b652881f35eba9b8b6d78"},
      {SnmpV3PrivProtocol::AES256C, SnmpV3AuthProtocol::SHA,
       "66601d078ded15c201cd9c0d751b652881f35eba9b8b6d78936ba6e7d19dfd9c"},
  };
  for (const auto& c : cases) {
    auto key = GenlocalPrivKey(c.priv, c.auth, "maplesyrup", kRfcEngine);
    ASSERT_TRUE(key) << String(c.priv);
    EXPECT_EQ(HexOf(*key), c.key) << String(c.priv) << " " << String(c.auth);
  }
  // Covers both the explicit NoAuth and the unset value 0: neither names a hash to derive with, so
  // the call must fail instead of falling back to MD5.
  for (auto auth : {SnmpV3AuthProtocol::NoAuth, SnmpV3AuthProtocol{}}) {
    auto key = GenlocalPrivKey(SnmpV3PrivProtocol::AES, auth, "maplesyrup", kRfcEngine);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().What().find("needs MD5 or SHA"), std::string::npos);
  }
}

TEST(Usm, ValidateChecksSettingsAgainstTheLevel) {
  using F = SnmpV3MsgFlags;
  using A = SnmpV3AuthProtocol;
  using P = SnmpV3PrivProtocol;
  // Each failing row has a single fault, so the exact text expected does not depend on the order
  // of the checks. Flag value 2 is privacy without authentication, which is not a level. The
  // NoAuthNoPriv row with MD5 shows that a chosen protocol needs its pass phrase even when the
  // level does not use it, and the Reportable row that this bit does not disturb the level.
  struct Case {
    F flags;
    A auth;
    P priv;
    const char* user;
    const char* auth_pass;
    const char* priv_pass;
    const char* error;  // empty: valid
  } cases[] = {
      {F::AuthPriv, A::SHA, P::NoPriv, "u", "a", "p",
       "SecurityParameters.PrivacyProtocol is required"},
      {static_cast<F>(2), A::SHA, P::AES, "u", "a", "p",
       "MsgFlags must be populated with an appropriate security level"},
      {F::NoAuthNoPriv, A::MD5, P::NoPriv, "u", "", "",
       "securityParameters.AuthenticationPassphrase is required when an authentication protocol "
       "is specified"},
      {F::AuthNoPriv, A::NoAuth, P::NoPriv, "u", "a", "",
       "SecurityParameters.AuthenticationProtocol is required"},
      {F::AuthPriv, A::SHA, P::AES, "", "a", "p", "SecurityParameters.UserName is required"},
      {F::AuthPriv, A::SHA, P::DES, "u", "a", "",
       "securityParameters.PrivacyPassphrase is required when a privacy protocol is specified"},
      {F::AuthPriv | F::Reportable, A::SHA, P::AES, "u", "a", "p", ""},
      {F::AuthNoPriv, A::MD5, P::NoPriv, "u", "a", "", ""},
      {F::NoAuthNoPriv, A::NoAuth, P::NoPriv, "u", "", "", ""},
  };
  for (const auto& c : cases) {
    UsmSecurityParameters u;
    u.AuthenticationProtocol = c.auth;
    u.PrivacyProtocol = c.priv;
    u.UserName = c.user;
    u.AuthenticationPassphrase = c.auth_pass;
    u.PrivacyPassphrase = c.priv_pass;
    auto s = u.Validate(c.flags);
    if (*c.error == 0) {
      EXPECT_TRUE(s) << s.error().What();
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().What(), c.error);
    }
  }
  // A key given instead of a pass phrase is enough.
  UsmSecurityParameters k;
  k.UserName = "u";
  k.AuthenticationProtocol = A::SHA;
  // 20 bytes is the length of a SHA-1 key; the pass phrase stays empty.
  k.SecretKey = std::string(20, 'k');
  EXPECT_TRUE(k.Validate(F::AuthNoPriv));
}

// One holder serves all rows, so the flags alone decide the last two fields. The salt is set
// throughout but written just for AuthPriv, and the auth flag brings twelve zero bytes, which are
// filled with the digest later. Integers are signed in BER: 128 is written as 00 80, and
// 0xFFFFFFFF takes five bytes. The length in the second row, 0x27, is 7 + 4 + 7 + 5 + 14 + 2 = 39.
TEST(Usm, MarshalWritesTheBlock) {
  UsmSecurityParameters u;
  u.AuthoritativeEngineID = Unhex("8000000001");
  u.UserName = "bob";
  u.PrivacyParameters = Unhex("0001020304050607");
  struct Case {
    uint32_t boots, time;
    SnmpV3MsgFlags flags;
    const char* want;
  } cases[] = {
      {0, 0, SnmpV3MsgFlags::NoAuthNoPriv,
       "3016 04058000000001 020100 020100 0403626f62 0400 0400"},
      {128, 0xFFFFFFFF, SnmpV3MsgFlags::AuthNoPriv,
       "3027 04058000000001 02020080 020500ffffffff 0403626f62 040c000000000000000000000000 0400"},
      {1, 300, SnmpV3MsgFlags::AuthPriv | SnmpV3MsgFlags::Reportable,
       "302b 04058000000001 020101 0202012c 0403626f62 040c000000000000000000000000 "
       "04080001020304050607"},
  };
  for (const auto& c : cases) {
    u.AuthoritativeEngineBoots = c.boots;
    u.AuthoritativeEngineTime = c.time;
    auto b = u.Marshal(c.flags);
    ASSERT_TRUE(b);
    std::string want = c.want;
    // The blanks are there to set the fields apart for the reader; the hex of the result has none.
    std::erase(want, ' ');
    EXPECT_EQ(HexOf(*b), want) << c.boots;
  }
}

// Decrypts with OpenSSL directly, given the IV as the test spells it out.
Bytes Decrypt(const char* cipher_name, std::string_view key, const std::string& iv_hex,
              ByteSpan data) {
  // A library context of the test's own, with DES's legacy provider, freed again below.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
  // with "legacy" loaded the default provider must be asked for by name or AES could not be
  // fetched.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(lib, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, cipher_name, nullptr);
  // Frees in reverse order of creation: the cipher comes from a provider and the providers belong
  // to the library context. It is called on both ways out.
  auto release = [&] {
    EVP_CIPHER_free(cipher);
    if (base) OSSL_PROVIDER_unload(base);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(lib);
  };
  // An ASSERT macro does a bare return, which does not compile in a function that returns Bytes;
  // hence EXPECT followed by a return by hand.
  EXPECT_NE(cipher, nullptr) << cipher_name;
  if (cipher == nullptr) {
    release();
    return {};
  }
  const std::string iv = Unhex(iv_hex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL takes the key and IV lengths from the cipher, not from the strings, so callers must
  // pass enough bytes: an 8-byte IV for DES-CBC and 16 for AES-CFB.
  EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     reinterpret_cast<const uint8_t*>(iv.data()));
  // With padding left on, OpenSSL would look for PKCS padding in the last CBC block and fail on
  // the zero bytes used here. It has to be set before the final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One AES block of spare room, as an update may write up to a block more than its input; the
  // real length is set from n + m afterwards.
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  release();
  return out;
}

// The 16-byte privacy key splits in two: bytes 00..07 are the DES key and 08..0f the pre-IV. XORed
// with the salt 00000001 00000002, the pre-IV changes in its fourth and eighth bytes: 0b becomes
// 0a and 0f becomes 0d.
TEST(Usm, DesPadsToWholeBlocksUnderKeyXorSaltIv) {
  UsmSecurityParameters u;
  u.PrivacyProtocol = SnmpV3PrivProtocol::DES;
  u.PrivacyKey = Unhex("000102030405060708090a0b0c0d0e0f");
  u.PrivacyParameters = Unhex("0000000100000002");
  // 40 is already a multiple of 8 and still grows by a whole block, to 48; 41 grows by 7 to the
  // same size. Code that padded just partial blocks would fail on the first size.
  for (size_t size : {40u, 41u}) {
    Bytes scoped(size);
    for (size_t i = 0; i < size; ++i) scoped[i] = static_cast<uint8_t>(i * 7);
    auto enc = u.EncryptPacket(scoped);
    ASSERT_TRUE(enc) << enc.error().What();
    ASSERT_EQ(enc->size(), 50u) << size;  // 04 30 and 48 bytes
    EXPECT_EQ((*enc)[0], 0x04);
    EXPECT_EQ((*enc)[1], 48);
    // The pre-IV 08..0f XOR the salt.
    Bytes plain = Decrypt("DES-CBC", Unhex("0001020304050607"), "08090a0a0c0d0e0d",
                          ByteSpan(*enc).subspan(2));
    Bytes padded = scoped;
    padded.resize(48, 0);
    EXPECT_EQ(plain, padded) << size;
    // And back through the holder, in place of the OCTET STRING.
    Bytes message{0xAA, 0xBB};
    message.insert(message.end(), enc->begin(), enc->end());
    auto back = u.DecryptPacket(message, 2);
    ASSERT_TRUE(back);
    Bytes want{0xAA, 0xBB};
    want.insert(want.end(), padded.begin(), padded.end());
    EXPECT_EQ(*back, want);
  }
  // Key and salt are still good here, so the five-byte content is the one reason to fail.
  Bytes odd{0x04, 0x05, 1, 2, 3, 4, 5};
  auto bad = u.DecryptPacket(odd, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "error decrypting ScopedPDU: not multiple of des block size");
  u.PrivacyParameters = "short";
  EXPECT_FALSE(u.EncryptPacket(Bytes(8)));
  // The good salt is put back so that the next refusal can come from the key alone, which has 9
  // bytes where 16 are needed.
  u.PrivacyParameters = Unhex("0000000100000002");
  u.PrivacyKey = "too short";
  EXPECT_FALSE(u.EncryptPacket(Bytes(8)));
}

// The 16-byte IV is four bytes of boots, four of time and the eight of salt, all big-endian: 3 is
// 00000003 and 70000 is 00011170. Both ends must therefore use the same boots and time, or the
// text does not decrypt.
TEST(Usm, AesIvIsBootsTimeAndSalt) {
  UsmSecurityParameters u;
  u.PrivacyProtocol = SnmpV3PrivProtocol::AES;
  u.PrivacyKey = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  u.AuthoritativeEngineBoots = 3;
  u.AuthoritativeEngineTime = 70000;
  u.PrivacyParameters = Unhex("0102030405060708");
  // 37 is not a multiple of 16, which shows that CFB needs no padding: 37 bytes plus the two-byte
  // OCTET STRING header make 39.
  Bytes scoped(37);
  for (size_t i = 0; i < scoped.size(); ++i) scoped[i] = static_cast<uint8_t>(0x30 + i);
  auto enc = u.EncryptPacket(scoped);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 39u);  // no padding
  Bytes plain = Decrypt("AES-128-CFB", u.PrivacyKey, "00000003000111700102030405060708",
                        ByteSpan(*enc).subspan(2));
  EXPECT_EQ(plain, scoped);
  auto back = u.DecryptPacket(*enc, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, scoped);
  // The wider keys pick the wider cipher.
  u.PrivacyProtocol = SnmpV3PrivProtocol::AES256;
  u.PrivacyKey = std::string(32, '\x11');
  enc = u.EncryptPacket(scoped);
  ASSERT_TRUE(enc);
  EXPECT_EQ(Decrypt("AES-256-CFB", u.PrivacyKey, "00000003000111700102030405060708",
                    ByteSpan(*enc).subspan(2)),
            scoped);
  // A 16-byte key would fit AES-128, but the protocol is still AES256, so the call must refuse it
  // and not choose a cipher by key length.
  u.PrivacyKey = std::string(16, '\x11');
  EXPECT_FALSE(u.EncryptPacket(scoped));
}

// InitPacket advances the session's counter and puts the salt in the packet's own holder, so each
// packet needs its copy in place before the call. Going back to the same session for the next
// packet is what keeps salts from repeating.
TEST(Usm, SaltsMoveByOnePerPacket) {
  for (auto priv : {SnmpV3PrivProtocol::AES, SnmpV3PrivProtocol::DES}) {
    UsmSecurityParameters session;
    session.UserName = "u";
    session.PrivacyProtocol = priv;
    session.AuthoritativeEngineBoots = 0x0A0B0C0D;
    ASSERT_TRUE(session.Init(nullptr));
    std::vector<std::string> salts;
    for (int i = 0; i < 2; ++i) {
      SnmpPacket p;
      p.MsgFlags = SnmpV3MsgFlags::AuthPriv;
      p.SecurityParameters = session.Copy();
      ASSERT_TRUE(session.InitPacket(p));
      salts.push_back(static_cast<UsmSecurityParameters&>(*p.SecurityParameters).PrivacyParameters);
    }
    ASSERT_EQ(salts[0].size(), 8u);
    ASSERT_EQ(salts[1].size(), 8u);
    // Reads the bytes from the given position to the end as one big-endian number.
    auto tail = [&](const std::string& s, size_t from) {
      uint64_t v = 0;
      for (size_t i = from; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
      return v;
    };
    // For DES the counter is the last four bytes, behind the engine boots; for the AES family it
    // fills all eight.
    const size_t from = priv == SnmpV3PrivProtocol::DES ? 4 : 0;
    // The mask lets the DES counter wrap: after 0xFFFFFFFF the sum is 0x100000000, which masks to
    // 0, as the 32-bit counter does. The 64-bit sum wraps by itself.
    EXPECT_EQ(tail(salts[1], from), (tail(salts[0], from) + 1) & (from ? 0xFFFFFFFF : ~0ull));
    if (priv == SnmpV3PrivProtocol::DES) {
      EXPECT_EQ(HexOf(salts[0].substr(0, 4)), "0a0b0c0d");  // the engine boots
    }
  }
  // A packet that does not ask for privacy moves the counter and gets no salt.
  UsmSecurityParameters s;
  s.PrivacyProtocol = SnmpV3PrivProtocol::AES;
  SnmpPacket p;
  p.MsgFlags = SnmpV3MsgFlags::AuthNoPriv;
  p.SecurityParameters = s.Copy();
  const uint64_t before = s.AesSalt();
  ASSERT_TRUE(s.InitPacket(p));
  EXPECT_EQ(s.AesSalt(), before + 1);
  EXPECT_TRUE(static_cast<UsmSecurityParameters&>(*p.SecurityParameters).PrivacyParameters.empty());
}

// The typed values pick the alternative that the variant holds; a plain 1 would select neither.
// The number itself does not matter, as the width alone decides the refusal.
TEST(Usm, SaltOfTheWrongWidthIsRefused) {
  UsmSecurityParameters aes;
  aes.PrivacyProtocol = SnmpV3PrivProtocol::AES;
  auto s = aes.UsmSetSalt(uint32_t{1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "salt provided to usmSetSalt is not the correct type for the AES privacy protocol");
  UsmSecurityParameters des;
  des.PrivacyProtocol = SnmpV3PrivProtocol::DES;
  s = des.UsmSetSalt(uint64_t{1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "salt provided to usmSetSalt is not the correct type for the DES privacy protocol");
}

// The rows cut the block off one field later each time, and the message must name the field where
// reading stopped. The declared length 0x10 exceeds what follows in these rows, so the fields are
// read until one fails. The last row has an integer that declares nine bytes, too wide for the
// boots.
TEST(Usm, UnmarshalRefusesMalformedBlocks) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "error parsing SNMPV3 User Security Model parameters"},
      {"31020400", "error parsing SNMPV3 User Security Model parameters"},
      {"30", "error parsing SNMPV3 User Security Model parameters: truncated packet"},
      {"3084ffffffff", "error parsing SNMPV3 User Security Model parameters: truncated packet"},
      {"3010", "error parsing SNMPV3 User Security Model parameters: truncated packet"},
      {"30100409", "Error parsing SNMPV3 User Security Model msgAuthoritativeEngineID: "},
      {"3010040100 02", "Error parsing SNMPV3 User Security Model msgAuthoritativeEngineBoots: "},
      {"3010040100 020100 0209",
       "Error parsing SNMPV3 User Security Model msgAuthoritativeEngineTime: "},
      {"3010040100 020100 020100 04", "Error parsing SNMPV3 User Security Model msgUserName: "},
      {"3010040100 020100 020100 0400 040c00",
       "Error parsing SNMPV3 User Security Model msgAuthenticationParameters: "},
      {"3010040100 020100 020100 0400 0400 0481",
       "Error parsing SNMPV3 User Security Model msgPrivacyParameters: "},
      {"3010040100 020900000000000000000001",
       "Error parsing SNMPV3 User Security Model msgAuthoritativeEngineBoots: "},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    const std::string raw = Unhex(hex);
    const Bytes b(raw.begin(), raw.end());
    UsmSecurityParameters u;
    auto got = u.Unmarshal(SnmpV3MsgFlags::AuthPriv, b, 0);
    ASSERT_FALSE(got) << c.hex;
    // Just the start is compared, because a text from the lower-level parser may follow the colon.
    EXPECT_TRUE(got.error().What().starts_with(c.error)) << c.hex << ": " << got.error().What();
  }
  // A good block: every field lands, the cursor stops behind it.
  const std::string raw =
      Unhex("ff302404058000000001020203e80202012c0403626f62040c0102030405060708090a0b0c0400ee");
  const Bytes b(raw.begin(), raw.end());
  UsmSecurityParameters u;
  auto got = u.Unmarshal(SnmpV3MsgFlags::AuthNoPriv, b, 1);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, b.size() - 1);
  EXPECT_EQ(HexOf(u.AuthoritativeEngineID), "8000000001");
  EXPECT_EQ(u.AuthoritativeEngineBoots, 1000u);
  EXPECT_EQ(u.AuthoritativeEngineTime, 300u);
  EXPECT_EQ(u.UserName, "bob");
  EXPECT_EQ(HexOf(u.AuthenticationParameters), "0102030405060708090a0b0c");
  EXPECT_TRUE(u.PrivacyParameters.empty());
}

// A v3 GetResponse from `agent`, authenticated when the flags say so.
Bytes AgentMessage(const UsmSecurityParameters& agent, SnmpV3MsgFlags flags,
                   const std::string& auth_params = "") {
  SnmpPacket p;
  p.Version = SnmpVersion::Version3;
  p.MsgFlags = flags;
  p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  // A copy, so that setting the parameters for this message leaves the caller's session as it was.
  auto usm = std::make_shared<UsmSecurityParameters>(agent);
  usm->AuthenticationParameters = auth_params;
  p.SecurityParameters = usm;
  p.PDUType = PDUType::GetResponse;
  p.MsgID = 9;
  p.RequestID = 77;
  p.Variables = {{".1.3.6.1.2.1.1.5.0", Asn1BER::OctetString, std::string("agent")}};
  auto m = MarshalMsg(p);
  EXPECT_TRUE(m) << m.error().What();
  // EXPECT does not stop the test, so a failed marshal yields an empty message, which the caller
  // has to check for.
  return m ? *m : Bytes{};
}

// The localised key is given directly, so neither a pass phrase nor a derivation takes part, and a
// failure here points to the digest or its position.
TEST(Usm, DigestIsWrittenOverThePlaceholderAndVerified) {
  UsmSecurityParameters session;
  session.UserName = "bob";
  session.AuthenticationProtocol = SnmpV3AuthProtocol::SHA;
  session.AuthoritativeEngineID = Unhex("8000000001");
  session.SecretKey = Unhex("66601d078ded15c201cd9c0d751b652881f35eba");
  const Bytes good = AgentMessage(session, SnmpV3MsgFlags::AuthNoPriv);
  ASSERT_FALSE(good.empty());
  auto at = UsmFindAuthParamStart(good);
  EXPECT_FALSE(at) << "the placeholder was left in place";

  // The answer gets a new copy of the holder for each message, and UnmarshalHeader must run first
  // because it stores the received digest there. The session parses nothing itself: it supplies
  // the key, and the received values come with the answer.
  auto judge = [&](const Bytes& msg) -> Result<bool> {
    SnmpPacket answer;
    answer.SecurityParameters = session.Copy();
    auto cursor = UnmarshalHeader(msg, &answer);
    if (!cursor) return platform::Fail(cursor.error());
    return session.IsAuthentic(msg, answer);
  };
  auto ok = judge(good);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_TRUE(*ok);

  // The digest is HMAC-SHA-1 over the message with the 12 bytes zeroed, cut to 12 bytes.
  {
    SnmpPacket answer;
    answer.SecurityParameters = session.Copy();
    ASSERT_TRUE(UnmarshalHeader(good, &answer));
    const std::string& held =
        static_cast<UsmSecurityParameters&>(*answer.SecurityParameters).AuthenticationParameters;
    const Bytes digest(held.begin(), held.end());
    Bytes zeroed = good;
    // Finds the digest by its value, so the check does not depend on the offset the holder worked
    // out.
    auto pos = std::search(zeroed.begin(), zeroed.end(), digest.begin(), digest.end());
    ASSERT_NE(pos, zeroed.end());
    std::fill(pos, pos + 12, 0);
    // SHA-1 yields 20 bytes, of which the message carries the first 12.
    uint8_t mac[20];
    size_t n = sizeof mac;
    ASSERT_NE(
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, session.SecretKey.data(),
                  session.SecretKey.size(), zeroed.data(), zeroed.size(), mac, sizeof mac, &n),
        nullptr);
    EXPECT_EQ(Hex(digest), Hex(ByteSpan(mac, 12)));
  }

  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool authentic;
  } cases[] = {
      {"one digest byte flipped",
       [&] {
         Bytes m = good;
         SnmpPacket a;
         a.SecurityParameters = session.Copy();
         EXPECT_TRUE(UnmarshalHeader(m, &a));
         const std::string& held =
             static_cast<UsmSecurityParameters&>(*a.SecurityParameters).AuthenticationParameters;
         const Bytes d(held.begin(), held.end());
         auto pos = std::search(m.begin(), m.end(), d.begin(), d.end());
         pos[3] ^= 1;
         return m;
       },
       false},
      {"one value byte flipped",
       [&] {
         Bytes m = good;
         // The message ends with the value "agent", so this turns its n into an o. The lengths
         // stay intact and the header still parses, which leaves the digest as the one thing that
         // can notice.
         m[m.size() - 2] ^= 1;
         return m;
       },
       false},
      {"auth flag, empty parameters",
       [&] { return AgentMessage(session, SnmpV3MsgFlags::NoAuthNoPriv); }, true},
  };
  for (const auto& c : cases) {
    Bytes m = c.make();
    if (std::string(c.what) == "auth flag, empty parameters") {
      // A message that claims no authentication passes here; the caller then insists on a
      // Report. Claiming authentication without parameters does not pass.
      auto r = judge(m);
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r) << c.what;
      // The offset holds while both outer lengths fit in one byte and the message id is written in
      // four; the two assertions that follow catch a change of layout before a wrong byte is
      // overwritten.
      const size_t flags_at = 20;  // 30 L 02 01 03 30 L 02 04 id(4) 02 03 00 ff ff 04 01 [flags]
      ASSERT_EQ(m[flags_at - 2], 0x04);
      ASSERT_EQ(m[flags_at - 1], 0x01);
      m[flags_at] = 0x01;
      r = judge(m);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r) << "auth flag with empty parameters";
      continue;
    }
    auto r = judge(m);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.authentic) << c.what;
  }
}

TEST(Usm, AuthenticateNeedsThePlaceholder) {
  UsmSecurityParameters u;
  u.AuthenticationProtocol = SnmpV3AuthProtocol::MD5;
  u.SecretKey = std::string(16, 'k');
  // Has the 04 0C header but a single zero byte after it, so a search for the header alone would
  // wrongly accept it. The key is set, which leaves the missing placeholder as the cause.
  Bytes m{0x30, 0x03, 0x04, 0x0C, 0x00};
  auto s = u.Authenticate(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "Unable to locate the position in packet to write authentication key");
}

// Another implementation of the interface whose calls all succeed, so an error in the test below
// must come from the check of the holder's type.
struct OtherHolder : SnmpV3SecurityParameters {
  std::unique_ptr<SnmpV3SecurityParameters> Copy() const override {
    return std::make_unique<OtherHolder>();
  }
  void Log() const override {}
  std::string SafeString() const override { return "other"; }
  Status Authenticate(Bytes&) override { return platform::Ok(); }
  Result<Bytes> DecryptPacket(ByteSpan, size_t) const override { return Bytes{}; }
  std::unique_ptr<SnmpPacket> DiscoveryRequired() const override { return nullptr; }
  Result<Bytes> EncryptPacket(ByteSpan) const override { return Bytes{}; }
  std::string GetDefaultContextEngineID() const override { return ""; }
  Status Init(std::shared_ptr<mibwire::Logger>) override { return platform::Ok(); }
  Status InitPacket(SnmpPacket&) override { return platform::Ok(); }
  Result<bool> IsAuthentic(ByteSpan, const SnmpPacket&) const override { return true; }
  Result<Bytes> Marshal(SnmpV3MsgFlags) const override { return Bytes{}; }
  Status SetSecurityParameters(const SnmpV3SecurityParameters&) override { return platform::Ok(); }
  Result<size_t> Unmarshal(SnmpV3MsgFlags, ByteSpan, size_t) override { return size_t{0}; }
  Status Validate(SnmpV3MsgFlags) const override { return platform::Ok(); }
};

TEST(Usm, OtherHoldersAreRefused) {
  UsmSecurityParameters u;
  // With privacy chosen and asked for by the flags, InitPacket has a salt to store and so must
  // look at the packet's holder.
  u.PrivacyProtocol = SnmpV3PrivProtocol::AES;
  OtherHolder other;
  auto s = u.SetSecurityParameters(other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "SecurityParameters is not of type *UsmSecurityParameters");
  SnmpPacket p;
  p.MsgFlags = SnmpV3MsgFlags::AuthPriv;
  p.SecurityParameters = std::make_shared<OtherHolder>();
  s = u.InitPacket(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "SecurityParameters is not of type *UsmSecurityParameters");
}

// Both secrets use one phrase, hash and engine id, so the DES privacy key equals the
// authentication key. Its 16 bytes are just what DES needs, 8 for the key and 8 for the pre-IV.
TEST(Usm, EngineIdBringsKeysOnceAndBootsAndTimeAlways) {
  UsmSecurityParameters session;
  session.UserName = "u";
  session.AuthenticationProtocol = SnmpV3AuthProtocol::MD5;
  session.AuthenticationPassphrase = "maplesyrup";
  session.PrivacyProtocol = SnmpV3PrivProtocol::DES;
  session.PrivacyPassphrase = "maplesyrup";
  UsmSecurityParameters agent;
  agent.AuthoritativeEngineID = kRfcEngine;
  agent.AuthoritativeEngineBoots = 4;
  agent.AuthoritativeEngineTime = 99;
  ASSERT_TRUE(session.SetSecurityParameters(agent));
  EXPECT_EQ(HexOf(session.SecretKey), "527cd6c33166676ce127404e62603443");
  EXPECT_EQ(HexOf(session.PrivacyKey), "527cd6c33166676ce127404e62603443");
  EXPECT_EQ(session.AuthoritativeEngineBoots, 4u);
  EXPECT_EQ(session.AuthoritativeEngineTime, 99u);
  // Another engine: the held keys stay, the engine values move.
  agent.AuthoritativeEngineID = "other";
  agent.AuthoritativeEngineBoots = 5;
  ASSERT_TRUE(session.SetSecurityParameters(agent));
  EXPECT_EQ(HexOf(session.SecretKey), "527cd6c33166676ce127404e62603443");
  EXPECT_EQ(session.AuthoritativeEngineBoots, 5u);
  // An engine id given before Init brings its keys at Init.
  UsmSecurityParameters preset;
  preset.UserName = "u";
  preset.AuthenticationProtocol = SnmpV3AuthProtocol::SHA;
  preset.AuthenticationPassphrase = "maplesyrup";
  preset.AuthoritativeEngineID = kRfcEngine;
  ASSERT_TRUE(preset.Init(nullptr));
  EXPECT_EQ(HexOf(preset.SecretKey), "66601d078ded15c201cd9c0d751b652881f35eba");
}

// Collects the output in memory, one line per call, so that the test can search it.
struct Lines : Logger {
  void Print(std::string_view line) override { text += std::string(line) + "\n"; }
  std::string text;
};

TEST(Usm, LogMasksPassPhrasesAndKeys) {
  auto log = std::make_shared<Lines>();
  UsmSecurityParameters u;
  u.UserName = "bob";
  u.AuthenticationProtocol = SnmpV3AuthProtocol::SHA;
  u.PrivacyProtocol = SnmpV3PrivProtocol::AES;
  u.AuthenticationPassphrase = "auth-secret-phrase";
  u.PrivacyPassphrase = "priv-secret-phrase";
  u.SecretKey = Unhex("66601d078ded15c201cd9c0d751b652881f35eba");
  u.PrivacyKey = Unhex("527cd6c33166676ce127404e62603443");
  // Init hands over the logger, so it must come before Log. The first check below also requires
  // that Init itself printed nothing ahead of the heading.
  ASSERT_TRUE(u.Init(log));
  u.Log();
  EXPECT_TRUE(log->text.starts_with("SECURITY PARAMETERS:")) << log->text;
  EXPECT_NE(log->text.find("UserName:\"bob\""), std::string::npos);
  // The keys are looked for as hex, and also by their first four bytes, so that a shortened print
  // of a key is caught too.
  for (const char* secret :
       {"auth-secret-phrase", "priv-secret-phrase", "66601d078ded15c201cd9c0d751b652881f35eba",
        "527cd6c33166676ce127404e62603443", "6695febc", "526f5eed"}) {
    EXPECT_EQ(log->text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log->text.find("AuthenticationPassphrase:\"*****\""), std::string::npos);
  EXPECT_NE(log->text.find("SecretKey:\"*****\""), std::string::npos);
}

TEST(Usm, ProtocolNames) {
  EXPECT_EQ(String(SnmpV3AuthProtocol::SHA), "SHA");
  // The value 0 is the unset state and has no name, unlike NoAuth, which is 1; it prints as a
  // number.
  EXPECT_EQ(String(SnmpV3AuthProtocol{}), "Unknown(0)");
  EXPECT_EQ(String(SnmpV3PrivProtocol::AES256C), "AES256C");
  EXPECT_EQ(String(SnmpV3PrivProtocol::DES), "DES");
}

}  // namespace
}  // namespace mibwire
