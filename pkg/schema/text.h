// One-line text rendering of messages for diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace schema {

// The message in the text format on one line, undeclared fields included. The values of
// credential fields (IsCredentialField), at any depth, show as "*****". Nothing parses this
// text; it is for logs and error texts only (never print DebugString, which shows secrets).
std::string OneLine(const google::protobuf::Message& message);

// Whether a string or bytes field of this name holds a credential. The name is compared with
// letter case and the separators "_" and "-" ignored (private_key, privateKey and PrivateKey are
// one name), against a fixed set of whole names: passwords and pass phrases (password, passwd,
// passphrase, apiPassword, and the SNMP v3 authPassword, privPassword, authPassphrase,
// privPassphrase), keys (privateKey, authKey, privKey, apiKey, secretKey), tokens (token,
// apiToken, accessToken, refreshToken, authToken, bearerToken, provisioningToken), secrets
// (secret, clientSecret, sharedSecret), SNMP communities (community, snmpCommunity) and
// credential, credentials. Whole names only: pageToken, public_key and credential_name are not
// credentials. A message field is never masked as a whole; its own credential fields are.
bool IsCredentialField(std::string_view name);

inline constexpr char kMask[] = "*****";

}  // namespace schema
