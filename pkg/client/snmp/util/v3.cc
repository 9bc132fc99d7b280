// The v3 credentials JSON of the SNMP settings and the checks of a v3 user.
#include <nlohmann/json.hpp>

#include "kit/v1/encoding/json/codec.h"
#include "mibwire/usm.h"
#include "pkg/client/snmp/util/util.h"

namespace client::snmp::util {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Turns the JSON text of v3 credentials into V3Settings, and checks that a USM user has what its
// security level needs. unmarshalV3Config reads the text through ParseV3, then maps the protocol
// names to constants and a message level, without running the user checks. NewUsm copies a
// UsmConfig into the library's parameter object; validateV3Config copies the other way, out of a
// session, and leaves the verdict to validateUsmSecurityParameters. Nothing is shared between
// calls.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a non-ASCII byte can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A field that the JSON leaves out or sets to null stays empty.
struct V3SNMPConfig {
  std::string UserName, AuthenticationProtocol, AuthenticationPassphrase, PrivacyProtocol,
      PrivacyPassphrase, ContextEngineID, ContextName;
};

// Reads the credentials object. Errors say where the text is wrong, never what it holds.
Result<V3SNMPConfig> ParseV3(const std::string& v) {
  auto parsed = kit::v1::encoding::json::Parse(v);
  if (!parsed) return Fail("invalid v3 config passed: " + parsed.error().What());
  nlohmann::json doc = std::move(*parsed);
  V3SNMPConfig c;
  // A JSON null gives an empty config, not an error.
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    return Fail("invalid v3 config passed: json: cannot unmarshal " + std::string(doc.type_name()) +
                " into the v3 settings");
  }
  // The pointers lead into c, so the table is of use only while c lives.
  const std::pair<const char*, std::string*> fields[] = {
      {"UserName", &c.UserName},
      {"AuthenticationProtocol", &c.AuthenticationProtocol},
      {"AuthenticationPassphrase", &c.AuthenticationPassphrase},
      {"PrivacyProtocol", &c.PrivacyProtocol},
      {"PrivacyPassphrase", &c.PrivacyPassphrase},
      {"ContextEngineID", &c.ContextEngineID},
      {"ContextName", &c.ContextName}};
  for (const auto& [name, field] : fields) {
    // The exact key first, else one that differs in letter case only.
    const nlohmann::json* value = nullptr;
    if (auto it = doc.find(name); it != doc.end()) {
      value = &*it;
    } else {
      // Keys are visited in sorted order, capitals first: without an exact "UserName", "USERNAME"
      // wins over "username".
      for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
        if (SameLetters(it2.key(), name)) {
          value = &*it2;
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) continue;
    // Numbers and booleans are refused, not converted; the error gives only the type and the
    // field.
    if (!value->is_string()) {
      return Fail(std::string("invalid v3 config passed: json: cannot unmarshal ") +
                  value->type_name() + " into field " + name + " of type string");
    }
    *field = value->get<std::string>();
  }
  return c;
}

}  // namespace

Result<V3Settings> unmarshalV3Config(const std::string& v) {
  if (v == "{}") return Fail("invalid nil v3 config passed: " + v);
  auto c = ParseV3(v);
  if (!c) return Fail(c.error());
  V3Settings out;
  out.usm.userName = c->UserName;
  out.usm.authenticationPassphrase = c->AuthenticationPassphrase;
  out.usm.privacyPassphrase = c->PrivacyPassphrase;
  out.contextEngineID = c->ContextEngineID;
  out.contextName = c->ContextName;
  // Starts from the highest level; only "NoPriv" and "NoAuth" lower it. Protocol names match in
  // exact case, and one that is not listed sets nothing and raises no error here.
  out.msgFlags = kAuthPriv;
  if (c->PrivacyProtocol == "AES") {
    out.usm.privacyProtocol = kPrivAES;
  } else if (c->PrivacyProtocol == "DES") {
    out.usm.privacyProtocol = kPrivDES;
  } else if (c->PrivacyProtocol == "NoPriv") {
    out.usm.privacyProtocol = kPrivNone;
    out.msgFlags = kAuthNoPriv;
  }
  // Must follow the privacy choice, so that "NoAuth" has the last word on the level: "NoPriv" with
  // "SHA" stays at kAuthNoPriv, while "AES" with "NoAuth" ends at kNoAuthNoPriv, with kPrivAES
  // still set.
  if (c->AuthenticationProtocol == "MD5") {
    out.usm.authenticationProtocol = kAuthMD5;
  } else if (c->AuthenticationProtocol == "SHA") {
    out.usm.authenticationProtocol = kAuthSHA;
  } else if (c->AuthenticationProtocol == "NoAuth") {
    out.usm.authenticationProtocol = kAuthNone;
    out.msgFlags = kNoAuthNoPriv;
  }
  return out;
}

// Reports the first failure only: the protocols the level demands, then the user name, then the
// secrets.
Status validateUsmSecurityParameters(const UsmConfig* params, uint8_t msgFlags) {
  if (params == nullptr) return Fail("params is nil");
  auto authOk = [&] {
    return params->authenticationProtocol > kAuthNone
               ? Ok()
               : Status(Fail("SecurityParameters.AuthenticationProtocol is required"));
  };
  // Only the two low bits carry the level, so the reportable flag is ignored: 0x7 is judged as
  // 0x3. Privacy without authentication, 0x2, falls to the default.
  switch (msgFlags & 0x3) {
    case kNoAuthNoPriv:
      break;
    case kAuthNoPriv:
      if (auto s = authOk(); !s) return s;
      break;
    case kAuthPriv:
      // Tested before authentication, so when both protocols are missing the error names privacy.
      if (params->privacyProtocol <= kPrivNone) {
        return Fail("SecurityParameters.PrivacyProtocol is required");
      }
      if (auto s = authOk(); !s) return s;
      break;
    default:
      return Fail("MsgFlags must be populated with an appropriate security level");
  }
  if (params->userName.empty()) return Fail("SecurityParameters.UserName is required");
  // Depends on the protocol, not on the level: a privacy protocol needs a key or a passphrase even
  // at kNoAuthNoPriv. Either one is enough.
  if (params->privacyProtocol > kPrivNone && params->privacyKey.empty() &&
      params->privacyPassphrase.empty()) {
    return Fail(
        "securityParameters.PrivacyPassphrase is required when a privacy protocol is specified");
  }
  if (params->authenticationProtocol > kAuthNone && params->secretKey.empty() &&
      params->authenticationPassphrase.empty()) {
    return Fail(
        "securityParameters.AuthenticationPassphrase is required when an authentication "
        "protocol is specified");
  }
  return Ok();
}

// Copies without checking. The protocols are cast by number, so the constants here must keep the
// same values as the library's enums.
std::shared_ptr<mibwire::SnmpV3SecurityParameters> NewUsm(const UsmConfig& c) {
  auto usm = std::make_shared<mibwire::UsmSecurityParameters>();
  usm->UserName = c.userName;
  usm->AuthenticationProtocol = static_cast<mibwire::SnmpV3AuthProtocol>(c.authenticationProtocol);
  usm->PrivacyProtocol = static_cast<mibwire::SnmpV3PrivProtocol>(c.privacyProtocol);
  usm->AuthenticationPassphrase = c.authenticationPassphrase;
  usm->PrivacyPassphrase = c.privacyPassphrase;
  usm->SecretKey = c.secretKey;
  usm->PrivacyKey = c.privacyKey;
  return usm;
}

Status validateV3Config(const mibwire::MibSession* session) {
  if (session == nullptr) return Fail("server is nil");
  const auto* usm =
      dynamic_cast<const mibwire::UsmSecurityParameters*>(session->SecurityParameters.get());
  // Parameters that are absent or of another security model also give null here, and pass
  // unchecked.
  if (usm == nullptr) return Ok();
  UsmConfig c;
  c.userName = usm->UserName;
  c.authenticationProtocol = static_cast<uint8_t>(usm->AuthenticationProtocol);
  c.privacyProtocol = static_cast<uint8_t>(usm->PrivacyProtocol);
  c.authenticationPassphrase = usm->AuthenticationPassphrase;
  c.privacyPassphrase = usm->PrivacyPassphrase;
  c.secretKey = usm->SecretKey;
  c.privacyKey = usm->PrivacyKey;
  return validateUsmSecurityParameters(&c, static_cast<uint8_t>(session->MsgFlags));
}

}  // namespace client::snmp::util
