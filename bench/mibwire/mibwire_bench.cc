// Speed of the SNMP engine's message coding: decoding a GETBULK response of 50 Counter64
// varbinds (the interface counter poll's answer) and encoding a GET of 60 OIDs (the largest
// request a session sends), in ns per message, with the heap allocations and bytes each takes.
// SNMPv3: the password-to-key step cold (a new pass phrase each time) and served by the cache,
// and an authPriv message with a 1,400-byte scoped PDU sent (salt, encryption, HMAC-SHA-96) and
// received (digest check, decryption, decoding) with AES-128-CFB and with DES-CBC.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mibwire/packet.h"
#include "mibwire/usm.h"
#include "test/alloc/alloc.h"

namespace {

using namespace mibwire;

// All values need six content bytes in BER: the smallest, 0x0123456789AB, is already above 2^40,
// and fifty times that is still below 2^47. The varbinds are therefore equally long, and the OIDs
// end in 1001 to 1050, which take two bytes each.
std::vector<uint8_t> BulkResponse() {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "public";
  p.PDUType = PDUType::GetResponse;
  p.RequestID = 0x12345678;
  for (int i = 1; i <= 50; ++i) {
    p.Variables.push_back({".1.3.6.1.2.1.31.1.1.1.6." + std::to_string(1000 + i),
                           Asn1BER::Counter64,
                           uint64_t{0x0123456789AB} * static_cast<uint64_t>(i)});
  }
  return *MarshalMsg(p);
}

// A request names its OIDs with Null values. The last arcs, 1 to 60, stay below 128 and so take
// one byte each, which keeps all the varbinds the same size.
SnmpPacket Get60() {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "public";
  p.PDUType = PDUType::GetRequest;
  p.RequestID = 0x12345678;
  for (int i = 1; i <= 60; ++i) {
    p.Variables.push_back({".1.3.6.1.2.1.2.2.1.10." + std::to_string(i), Asn1BER::Null, {}});
  }
  return p;
}

void BM_DecodeBulk50Counter64(benchmark::State& state) {
  const std::vector<uint8_t> datagram = BulkResponse();
  size_t allocs = 0, bytes = 0;
  for (auto _ : state) {
    // The counter lives for one pass, so it covers a single message, including the packet built to
    // hold it. The figures reported are those of the last pass.
    test::alloc::Counter counter;
    SnmpPacket p;
    auto cursor = UnmarshalHeader(datagram, &p);
    // The payload decoder continues at the cursor the header decoder returned, so the header must
    // succeed first; the short-circuit keeps a failed cursor from being dereferenced. The count
    // check catches a response that decoded only in part.
    if (!cursor || !UnmarshalPayload(datagram, *cursor, p) || p.Variables.size() != 50) {
      state.SkipWithError("response did not decode");
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      break;
    }
    benchmark::DoNotOptimize(p.Variables.back().Value);
    allocs = counter.Allocations();
    bytes = counter.Total();
  }
  state.counters["allocs_per_msg"] = static_cast<double>(allocs);
  state.counters["bytes_per_msg"] = static_cast<double>(bytes);
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
  state.SetItemsProcessed(state.iterations());  // items = messages
}
BENCHMARK(BM_DecodeBulk50Counter64);

void BM_EncodeGet60(benchmark::State& state) {
  // The packet is built once outside the loop, so only its encoding is timed and counted.
  const SnmpPacket p = Get60();
  size_t allocs = 0, bytes = 0, size = 0;
  for (auto _ : state) {
    test::alloc::Counter counter;
    auto msg = MarshalMsg(p);
    if (!msg) {
      state.SkipWithError("request did not encode");
      break;
    }
    size = msg->size();
    benchmark::DoNotOptimize(msg->data());
    allocs = counter.Allocations();
    bytes = counter.Total();
  }
  state.counters["allocs_per_msg"] = static_cast<double>(allocs);
  state.counters["bytes_per_msg"] = static_cast<double>(bytes);
  state.counters["message_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeGet60);

void BM_PasswordToKeyCold(benchmark::State& state) {
  const auto hash = state.range(0) ? UsmHash::SHA1 : UsmHash::MD5;
  uint64_t n = 0;
  for (auto _ : state) {
    auto key = CachedPasswordToKey(
        hash, "cold-pass-phrase-" + std::to_string(++n) + (state.range(0) ? "-sha" : "-md5"));
    if (!key) {
      state.SkipWithError("password to key failed");
      break;
    }
    benchmark::DoNotOptimize(key->data());
  }
  state.SetLabel(state.range(0) ? "SHA-1" : "MD5");
}
BENCHMARK(BM_PasswordToKeyCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PasswordToKeyCached(benchmark::State& state) {
  const auto hash = state.range(0) ? UsmHash::SHA1 : UsmHash::MD5;
  (void)CachedPasswordToKey(hash, "cached-pass-phrase");
  // The call before the loop has already paid for deriving this key, so the loop times repeated
  // requests for the same hash and pass phrase.
  for (auto _ : state) {
    auto key = CachedPasswordToKey(hash, "cached-pass-phrase");
    benchmark::DoNotOptimize(key->data());
  }
  state.SetLabel(state.range(0) ? "SHA-1" : "MD5");
}
BENCHMARK(BM_PasswordToKeyCached)->Arg(0)->Arg(1);

// A v3 GetResponse whose scoped PDU is 1,400 bytes, and the holder of its user's keys.
std::pair<SnmpPacket, std::shared_ptr<UsmSecurityParameters>> AuthPriv1400(
    SnmpV3PrivProtocol priv) {
  auto usm = std::make_shared<UsmSecurityParameters>();
  usm->UserName = "bench";
  usm->AuthenticationProtocol = SnmpV3AuthProtocol::SHA;
  usm->PrivacyProtocol = priv;
  // The explicit length 5 is needed because the second byte is zero: built from the bare literal,
  // the string would end after its first byte.
  usm->AuthoritativeEngineID = std::string("\x80\x00\x1f\x88\x04", 5) + "bench";
  usm->AuthoritativeEngineBoots = 3;
  usm->AuthoritativeEngineTime = 70000;
  // Both keys are localized to the engine ID, so it must be set before this point, and changing it
  // later would leave keys that no longer fit.
  usm->SecretKey = *Genlocalkey(SnmpV3AuthProtocol::SHA, "bench-auth", usm->AuthoritativeEngineID);
  // DES takes its key material from the localized SHA key as it is; the other protocols go through
  // GenlocalPrivKey, which is told the protocol.
  usm->PrivacyKey =
      priv == SnmpV3PrivProtocol::DES
          ? *Genlocalkey(SnmpV3AuthProtocol::SHA, "bench-priv", usm->AuthoritativeEngineID)
          : *GenlocalPrivKey(priv, SnmpV3AuthProtocol::SHA, "bench-priv",
                             usm->AuthoritativeEngineID);
  (void)usm->Init(nullptr);
  SnmpPacket p;
  p.Version = SnmpVersion::Version3;
  p.MsgFlags = SnmpV3MsgFlags::AuthPriv | SnmpV3MsgFlags::Reportable;
  p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  p.ContextEngineID = usm->AuthoritativeEngineID;
  p.PDUType = PDUType::GetResponse;
  p.RequestID = 0x12345678;
  p.MsgID = 0x1234;
  // Fill the varbind so that the whole scoped PDU is 1,400 bytes.
  for (size_t n = 1300; n < 1400; ++n) {
    p.Variables = {{".1.3.6.1.2.1.1.1.0", Asn1BER::OctetString, std::string(n, 'x')}};
    if (MarshalV3ScopedPDU(p)->size() == 1400) break;
  }
  p.SecurityParameters = usm->Copy();
  return {p, usm};
}

void BM_AuthPrivSend1400(benchmark::State& state) {
  const auto priv = static_cast<SnmpV3PrivProtocol>(state.range(0));
  auto [p, usm] = AuthPriv1400(priv);
  size_t size = 0;
  for (auto _ : state) {
    // InitPacket comes before the encoding in every pass because the message is encrypted with the
    // salt it sets; its cost is part of the time.
    if (!usm->InitPacket(p)) {
      state.SkipWithError("no salt");
      break;
    }
    auto msg = MarshalMsg(p);
    if (!msg) {
      state.SkipWithError("message did not encode");
      break;
    }
    size = msg->size();
    benchmark::DoNotOptimize(msg->data());
  }
  state.counters["message_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("HMAC-SHA-96 + " + String(priv));
}
// The argument carries the protocol's enum value as an integer, which the function casts back.
BENCHMARK(BM_AuthPrivSend1400)
    ->Arg(static_cast<int>(SnmpV3PrivProtocol::AES))
    ->Arg(static_cast<int>(SnmpV3PrivProtocol::DES));

void BM_AuthPrivReceive1400(benchmark::State& state) {
  const auto priv = static_cast<SnmpV3PrivProtocol>(state.range(0));
  auto [p, usm] = AuthPriv1400(priv);
  (void)usm->InitPacket(p);
  // The message is encoded once, before the loop, so each pass checks and decrypts the same bytes.
  const Bytes msg = *MarshalMsg(p);
  for (auto _ : state) {
    SnmpPacket got;
    // The packet starts empty, and DecryptScopedPDU is given nothing but the message, the cursor
    // and this packet, so the parameters with the user's keys have to be attached first.
    got.SecurityParameters = usm->Copy();
    auto cursor = UnmarshalHeader(msg, &got);
    // A header that failed to decode becomes a plain false here, so one test covers both failures
    // and the cursor is dereferenced further down only when it is valid.
    auto authentic = cursor ? usm->IsAuthentic(msg, got) : Result<bool>(false);
    if (!authentic || !*authentic) {
      state.SkipWithError("not authentic");
      break;
    }
    auto scoped = DecryptScopedPDU(msg, *cursor, got);
    // Decoding goes on in the decrypted bytes with the cursor that belongs to them; the earlier
    // cursor is a position in the encrypted message.
    if (!scoped || !UnmarshalPayload(scoped->data, scoped->cursor, got)) {
      state.SkipWithError("did not decrypt");
      break;
    }
    benchmark::DoNotOptimize(got.Variables.back().Value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("HMAC-SHA-96 + " + String(priv));
}
BENCHMARK(BM_AuthPrivReceive1400)
    ->Arg(static_cast<int>(SnmpV3PrivProtocol::AES))
    ->Arg(static_cast<int>(SnmpV3PrivProtocol::DES));

}  // namespace
